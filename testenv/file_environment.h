#pragma once

// A global test environment that belongs to one test file. The test files of a subsystem are linked
// into one program (testenv/test_main.cpp) and each file's tests run as a process of their own; an
// environment registered with gtest directly would be set up in every file's process (peers started
// for nothing, Kerberos files of another test overwritten). Registered here, it is set up only when a
// test of its own file is about to run, and torn down and deleted as gtest does with its own.
//
//   auto *g_pPeers = NVelTest::fg_AddFileEnvironment(new CPeers);   // at namespace scope
//
// The file is where the call stands (its __FILE__, as the tests' own), taken by default.

#include <gtest/gtest.h>

#include <cstring>
#include <source_location>

namespace NVelTest
{
	class CFileEnvironment : public ::testing::Environment
	{
	public:
		CFileEnvironment(char const *_pFile, ::testing::Environment *_pEnvironment)
			: m_pFile(_pFile)
			, m_pEnvironment(_pEnvironment)
		{
		}

		~CFileEnvironment() override
		{
			delete m_pEnvironment;
		}

		void SetUp() override
		{
			m_bActive = fs_AnyTestRunsFrom(m_pFile);
			if (m_bActive)
				m_pEnvironment->SetUp();
		}

		void TearDown() override
		{
			if (m_bActive)
				m_pEnvironment->TearDown();
		}

		// Whether a test defined in _pFile (its __FILE__) is selected to run.
		static bool fs_AnyTestRunsFrom(char const *_pFile)
		{
			auto const &Unit = *::testing::UnitTest::GetInstance();
			for (int i = 0; i < Unit.total_test_suite_count(); ++i)
			{
				auto const &Suite = *Unit.GetTestSuite(i);
				for (int j = 0; j < Suite.total_test_count(); ++j)
				{
					auto const &Info = *Suite.GetTestInfo(j);
					if (Info.should_run() && std::strcmp(Info.file(), _pFile) == 0)
						return true;
				}
			}
			return false;
		}

	private:
		char const *m_pFile;
		::testing::Environment *m_pEnvironment;
		bool m_bActive = false;
	};

	// Takes ownership of _pEnvironment; returns it, as ::testing::AddGlobalTestEnvironment does.
	template <typename t_CEnvironment>
	t_CEnvironment *fg_AddFileEnvironment(t_CEnvironment *_pEnvironment, std::source_location const &_Location = std::source_location::current())
	{
		::testing::AddGlobalTestEnvironment(new CFileEnvironment(_Location.file_name(), _pEnvironment));
		return _pEnvironment;
	}
}
