#pragma once

// One peer for a whole test program: started before the program's first test, stopped after its last,
// so that a peer that takes seconds to start (a domain controller) is paid for once. A start that throws
// fails the program's set-up with the exception's text, and the tests find no peer.
//
//   NVelTest::TCProgramPeer<CSambaDC> g_Dc;        // at namespace scope
//   TEST(...) { ASSERT_TRUE(g_Dc.f_Get()); ... }
//
// The environment belongs to the file that declares the object (testenv/file_environment.h: a program
// that holds several test files starts the peer only for this file's tests); the test framework owns and
// deletes it, the program-wide object only points at it.

#include "testenv/file_environment.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <source_location>

namespace NVelTest
{
	template <typename t_CPeer>
	class TCProgramPeer
	{
	public:
		// _fStart makes the peer (default: its default constructor).
		explicit TCProgramPeer(std::function<std::unique_ptr<t_CPeer>()> _fStart = [] { return std::make_unique<t_CPeer>(); },
			std::source_location const &_Location = std::source_location::current())
			: m_pEnvironment(fg_AddFileEnvironment(new CEnvironment(std::move(_fStart)), _Location))
		{
		}

		// The peer, or null outside the tests and after a failed start.
		t_CPeer *f_Get() const
		{
			return m_pEnvironment->m_pPeer.get();
		}

	private:
		struct CEnvironment : public ::testing::Environment
		{
			explicit CEnvironment(std::function<std::unique_ptr<t_CPeer>()> _fStart) : m_fStart(std::move(_fStart))
			{
			}
			void SetUp() override
			{
				try
				{
					m_pPeer = m_fStart();
				}
				catch (std::exception const &_Exception)
				{
					FAIL() << _Exception.what();
				}
			}
			void TearDown() override
			{
				m_pPeer.reset();
			}

			std::function<std::unique_ptr<t_CPeer>()> m_fStart;
			std::unique_ptr<t_CPeer> m_pPeer;
		};

		CEnvironment *m_pEnvironment;
	};
}
