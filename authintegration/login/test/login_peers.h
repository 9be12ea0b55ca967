#pragma once

// The peers of a login test program, started once for the program: the simulated server and the
// slapd directories the program makes (each filled by its maker). A maker may prepare other peers
// first (a KDC's principals, say). A failure fails the environment, and every test then finds no peers.
//
//   auto *g_pPeers = NVelTest::fg_AddFileEnvironment(new CLoginPeers({[] { auto p = std::make_unique<CSlapd>(); ...; return p; }}));
//   ASSERT_TRUE(CLoginPeers::fs_Ready());   ... *CLoginPeers::ms_pSim, *CLoginPeers::ms_Directories[0] ...

#include "testenv/sim_server.h"
#include "testenv/slapd.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace NLoginTest
{
	class CLoginPeers : public ::testing::Environment
	{
	public:
		using FMakeDirectory = std::function<std::unique_ptr<NVelTest::CSlapd>()>;

		explicit CLoginPeers(std::vector<FMakeDirectory> _Makers)
			: m_Makers(std::move(_Makers))
		{
		}

		void SetUp() override
		{
			try
			{
				for (auto const &fMake : m_Makers)
					m_Directories.push_back(fMake());
				m_pSim = std::make_unique<NVelTest::CSimServer>();
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			ms_pSim = m_pSim.get();
			for (auto const &pDirectory : m_Directories)
				ms_Directories.push_back(pDirectory.get());
		}

		void TearDown() override
		{
			ms_pSim = nullptr;
			ms_Directories.clear();
			m_pSim.reset();
			m_Directories.clear();
		}

		static bool fs_Ready()
		{
			return ms_pSim != nullptr;
		}

		static inline NVelTest::CSimServer *ms_pSim = nullptr;
		static inline std::vector<NVelTest::CSlapd *> ms_Directories;

	private:
		std::vector<FMakeDirectory> m_Makers;
		std::vector<std::unique_ptr<NVelTest::CSlapd>> m_Directories;
		std::unique_ptr<NVelTest::CSimServer> m_pSim;
	};
}
