#pragma once

// A Linux peer that hangs: SIGSTOP to its process group, SIGCONT when the scope ends (also when a
// test fails) or at f_Thaw. The peer keeps its connections open and answers nothing meanwhile, as a
// hung server does; its control requests hang too, so a test asks it nothing until it is thawed.
//
//   {
//       NVelTest::CFrozenPeer Frozen(Server.f_Peer());
//       ...  // calls to the server get no answer
//   }
//
// A server fixture with f_Freeze and f_Thaw of its own (CSlapd, CSambaDC) is frozen for a scope with a
// deadline by TCFrozenServer (CFrozenSlapd, CFrozenSambaDC):
//   { NVelTest::CFrozenSambaDC Frozen(Dc, 60.0); ... }  // thawed at the scope's end, or after 60 s at the latest

#include "testenv/peer_process.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace NVelTest
{
	class CFrozenPeer
	{
	public:
		// Throws std::runtime_error when the signal cannot be sent.
		explicit CFrozenPeer(CPeerProcess &_Peer)
			: m_Peer(_Peer)
		{
			fp_Signal("STOP");
		}
		~CFrozenPeer()
		{
			try
			{
				f_Thaw();
			}
			catch (...)
			{
			}
		}

		CFrozenPeer(CFrozenPeer const &) = delete;
		CFrozenPeer &operator=(CFrozenPeer const &) = delete;

		void f_Thaw()
		{
			if (m_bFrozen)
				fp_Signal("CONT");
			m_bFrozen = false;
		}

		// A signal ("STOP", "CONT") to a peer's whole process group.
		static void fs_Signal(CPeerProcess &_Peer, char const *_pSignal)
		{
			std::string Group = std::to_string(_Peer.f_Pid());
			// procps' kill: the shell's own takes no "--" before a negative (group) id.
			CPeerProcess Kill(std::string("/bin/kill -s ") + _pSignal + " -- -" + Group);
			auto ExitCode = Kill.f_WaitExit(30.0);
			if (!ExitCode || *ExitCode != 0)
				throw std::runtime_error(std::string("cannot send SIG") + _pSignal + " to the peer's group " + Group);
		}

	private:
		void fp_Signal(char const *_pSignal)
		{
			fs_Signal(m_Peer, _pSignal);
		}

		CPeerProcess &m_Peer;
		bool m_bFrozen = true;
	};

	// A server frozen for the life of this object, and thawed at the latest _MaxSeconds after it was
	// frozen, from a thread of its own: a test of code that would wait for a frozen server forever then
	// fails on its time bound instead of hanging. Only this object thaws the server while it lives.
	template <typename t_CServer>
	class TCFrozenServer
	{
	public:
		TCFrozenServer(t_CServer &_Server, double _MaxSeconds)
			: m_Server(_Server)
		{
			m_Server.f_Freeze();
			m_Watchdog = std::thread([this, _MaxSeconds] {
				std::unique_lock<std::mutex> Lock(m_Lock);
				if (!m_Done.wait_for(Lock, std::chrono::milliseconds(int64_t(_MaxSeconds * 1000)), [this] { return m_bThawed; }))
				{
					m_bByWatchdog = true;
					fp_ThawLocked();
				}
			});
		}

		~TCFrozenServer()
		{
			try
			{
				f_Thaw();
			}
			catch (...)
			{
			}
			if (m_Watchdog.joinable())
				m_Watchdog.join();
		}

		TCFrozenServer(TCFrozenServer const &) = delete;
		TCFrozenServer &operator=(TCFrozenServer const &) = delete;

		// Thaws now (nothing when thawed already).
		void f_Thaw()
		{
			{
				std::lock_guard<std::mutex> Lock(m_Lock);
				fp_ThawLocked();
			}
			m_Done.notify_all();
		}

		// Whether the deadline passed before the test thawed the server.
		bool f_ThawedByWatchdog()
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			return m_bByWatchdog;
		}

	private:
		void fp_ThawLocked()
		{
			if (m_bThawed)
				return;
			m_bThawed = true;
			m_Server.f_Thaw();
		}

		t_CServer &m_Server;
		std::mutex m_Lock;
		std::condition_variable m_Done;
		bool m_bThawed = false;
		bool m_bByWatchdog = false;
		std::thread m_Watchdog;
	};
}
