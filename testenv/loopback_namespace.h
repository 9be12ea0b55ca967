#pragma once

// A host whose only addresses are the loopback ones, for tests under Wine: the test program runs one of
// its own tests again inside a network namespace of its own (unshare, as root) in which only "lo" is up
// (127.0.0.1/8 and ::1). There a resolver asked with AI_ADDRCONFIG finds no IPv4 address configured and
// refuses even the literal "127.0.0.1", as on a machine without a network.
//
//   TEST(X, DISABLED_Inside) { ... getenv("PORT") ... }     // runs only in the namespace
//   TEST(X, Outside)
//   {
//       CSomePeer Peer;                                      // started here, outside
//       NVelTest::CLoopbackNamespaceRun Run("X.DISABLED_Inside", 120.0, {{"PORT", std::to_string(Peer.f_GetPort())}});
//       ASSERT_TRUE(Run.f_Passed()) << Run.f_Output();
//       ... the peer's state ...
//   }
//
// What runs where (measured, Wine 8): name resolution runs in the program's own process, so in the
// namespace; Winsock's sockets are made by the wineserver, which the inner run shares with the outer one
// (same prefix; its socket is a file, which a network namespace does not hide), so they connect and
// listen in the outer namespace. Peers are therefore started by the outer test, and the inner run reaches
// them at 127.0.0.1 there; a peer started inside would listen where the inner run's sockets are not. The
// inner run's output goes to a file of the outer test.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

namespace NVelTest
{
	// Set in the inner run's environment.
	inline constexpr char const mc_pLoopbackNamespaceVariable[] = "VEL_TEST_LOOPBACK_ONLY_NAMESPACE";

	inline bool fg_InLoopbackNamespace()
	{
		char const *pValue = std::getenv(mc_pLoopbackNamespaceVariable);
		return pValue && *pValue == '1';
	}

	// The setting such a namespace stands for: a look-up with AI_ADDRCONFIG refuses the literal
	// "127.0.0.1" (the inner test asserts it first, so that it does not pass in a setting without the fault).
	inline bool fg_AddrConfigRefusesLoopbackLiteral()
	{
		WSADATA Data;
		if (WSAStartup(0x0202, &Data) != 0)
			return false;
		ADDRINFOW Hints = {};
		Hints.ai_flags = AI_ADDRCONFIG;
		Hints.ai_family = AF_INET;
		Hints.ai_socktype = SOCK_STREAM;
		ADDRINFOW *pResults = nullptr;
		int Error = GetAddrInfoW(L"127.0.0.1", nullptr, &Hints, &pResults);
		if (Error == 0)
			FreeAddrInfoW(pResults);
		WSACleanup();
		return Error != 0;
	}

	class CLoopbackNamespaceRun
	{
	public:
		// _Filter: the gtest filter of the inner run (disabled tests are run); _Environment: variables added
		// to the inner run's. Waits at most _Seconds.
		CLoopbackNamespaceRun(std::string const &_Filter, double _Seconds, std::map<std::string, std::string> const &_Environment = {})
		{
			std::string Variables;
			for (auto const &[Name, Value] : _Environment)
				Variables += " " + CPeerProcess::fs_ShellQuote(Name + "=" + Value);
			wchar_t Buffer[2048];
			DWORD Length = GetModuleFileNameW(nullptr, Buffer, 2048);
			std::string Program = CPeerProcess::fs_ToUnixPath(std::wstring(Buffer, Length));
			m_LogUnix = CPeerProcess::fs_ToUnixPath(m_Folder.f_WindowsOf("inner.log"));
			// "unshare" failing is the machine's limit (not root), told apart by its own exit code.
			std::string Inner = std::string("ip link set lo up && exec env ") + mc_pLoopbackNamespaceVariable + "=1" + Variables
				+ " WINEDEBUG=-all 'WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe=d' /usr/lib/wine/wine64 \"$0\" --gtest_also_run_disabled_tests"
				  " \"--gtest_filter=$1\"";
			std::string Command = "unshare --net true 2>/dev/null || exit 97; exec unshare --net sh -c " + CPeerProcess::fs_ShellQuote(Inner) + " "
				+ CPeerProcess::fs_ShellQuote(Program) + " " + CPeerProcess::fs_ShellQuote(_Filter);
			m_pRun = std::make_unique<CPeerProcess>(Command, m_LogUnix);
			m_ExitCode = m_pRun->f_WaitExit(_Seconds);
			if (!m_ExitCode)
				m_pRun->f_Kill();
		}

		// The namespace could not be made here (no privilege for it).
		bool f_NoNamespace() const
		{
			return m_ExitCode && *m_ExitCode == 97;
		}

		bool f_Passed() const
		{
			return m_ExitCode && *m_ExitCode == 0 && f_Output().find("[  PASSED  ] 1 test") != std::string::npos;
		}

		std::optional<int> f_ExitCode() const
		{
			return m_ExitCode;
		}

		std::string f_Output() const
		{
			return m_pRun ? m_pRun->f_Log() : std::string();
		}

	private:
		CTempFolder m_Folder;
		std::string m_LogUnix;
		std::unique_ptr<CPeerProcess> m_pRun;
		std::optional<int> m_ExitCode;
	};
}
