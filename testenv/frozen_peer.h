#pragma once

// A Linux peer that hangs: SIGSTOP to its process group, SIGCONT when the scope ends (also when a
// test fails) or at f_Thaw. The peer keeps its connections open and answers nothing meanwhile, as a
// hung server does; its control requests hang too, so a test asks it nothing until it is thawed.
//
//   {
//       NVelTest::CFrozenPeer Frozen(Server.f_Peer());
//       ...  // calls to the server get no answer
//   }

#include "testenv/peer_process.h"

#include <stdexcept>
#include <string>

namespace NVelTest
{
	class CFrozenPeer
	{
	public:
		// Throws std::runtime_error when the signal cannot be sent.
		explicit CFrozenPeer(CPeerProcess &_Peer)
			: m_Group(std::to_string(_Peer.f_Pid()))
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

	private:
		void fp_Signal(char const *_pSignal)
		{
			// procps' kill: the shell's own takes no "--" before a negative (group) id.
			CPeerProcess Kill(std::string("/bin/kill -s ") + _pSignal + " -- -" + m_Group);
			auto ExitCode = Kill.f_WaitExit(30.0);
			if (!ExitCode || *ExitCode != 0)
				throw std::runtime_error(std::string("cannot send SIG") + _pSignal + " to the peer's group " + m_Group);
		}

		std::string m_Group;
		bool m_bFrozen = true;
	};
}
