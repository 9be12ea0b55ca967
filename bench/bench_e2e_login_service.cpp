// A password login inside the installed service, idle and during a synchronisation run. The login is
// a client's start packet sent through the simulated server (control request in, SDK callback to the
// service, the service's directory lookup and the user's bind, its success packet back into the
// client's inbox): timed here from the control request to the answer in the inbox (read with a wait on
// a control connection kept open), which the service's own time is inside of. Beside it, measured in
// the same run:
// - the same path without the service: the simulator's own echo of the same bytes into the same
//   inbox (the control request and the inbox read: the loopback hops the login adds to the service);
// - a bare LDAP bind of the same user from here on a connection kept open;
// - logins while the service runs a synchronisation with nothing to change, over the bundled directory
//   and VEL_BENCH_LOGIN_USERS more users (default 10,000): their median, 95th percentile and slowest,
//   beside the same of the logins between runs. The server is seeded without an account whose user has
//   left the directory (its lock would fall in that run), and the run's writes are counted: 0.
//
// The service runs every VEL_BENCH_LOGIN_INTERVAL seconds (default 300: longer than a no-change run
// here, so that an idle stretch follows it). Logins go on, one after the other at spread moments, from
// the end of the first run (the session's first complete run: logins before it wait for it) through
// the next run until it has ended and 20 logins found the service idle. A run is seen to start by the
// server's count of group-map reads (the first call of every run) and to end by its log line, which
// the log writer flushes up to 5 s late: a login answered in the last 6 s before the line was seen is
// counted neither during the run nor idle.

#include "bench_runner.h"
#include "bench_service_watch.h"
#include "bench_sim_logins.h"

#include <windows.h>
#include <winldap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "authintegration/protocol/packet_codec.h"
#include "e2e/environment/e2e_environment.h"
#include "testenv/flat_directory.h"
#include "testenv/sim_state.h"

namespace
{
	constexpr char const *mc_pUser = "cn=alice,ou=People,dc=vel,dc=test";
	constexpr char const *mc_pPassword = "alice-pw";
	constexpr int mc_nIdleLogins = 20;
	constexpr double mc_AnswerSeconds = 120.0;
	// The log writer flushes every 5 s: a run's end line is seen up to that late.
	constexpr double mc_EndLineLag = 6.0;

	std::string fg_StartPacket()
	{
		return NVelBench::fg_PasswordStartPacket(mc_pUser, mc_pPassword, 9);
	}

	using NVelBench::CControlLine;
	using NVelBench::fg_FirstByte;

	// Seconds from the control request to the first packet in the client's inbox (read with the
	// server's wait, so one request waits for it); negative when none came in time. o_Type: that
	// packet's message type.
	double fg_RoundTrip(CControlLine &_Control, int64_t _Client, std::string const &_Request, int &o_Type)
	{
		std::string const Inbox = R"({"control":"client_inbox","wait":10,"client":)" + std::to_string(_Client) + "}";
		double Start = NVelBench::fg_Now();
		_Control.f_Request(_Request);
		o_Type = -1;
		while (NVelBench::fg_Now() - Start < mc_AnswerSeconds)
		{
			auto Reply = _Control.f_Request(Inbox);
			auto const &Packets = Reply.f_Find("packets")->f_Array();
			if (!Packets.empty())
			{
				double Time = NVelBench::fg_Now() - Start;
				o_Type = fg_FirstByte(Packets[0].f_Find("packet")->f_String());
				return Time;
			}
		}
		return -1.0;
	}

	double fg_Percentile(std::vector<double> _Values, double _Fraction)
	{
		if (_Values.empty())
			return 0.0;
		std::sort(_Values.begin(), _Values.end());
		return _Values[size_t(_Fraction * double(_Values.size() - 1) + 0.5)];
	}

	// One login through the service and what the runs did around it.
	struct CLogin
	{
		double m_Seconds = 0.0;
		double m_AnsweredAt = 0.0; // fg_Now() at the answer
		int64_t m_StartedBefore = 0; // runs started (group-map reads) when it was sent
		size_t m_EndedBefore = 0;    // runs whose end line had been seen when it was sent
		int64_t m_StartedAfter = 0;
	};
}

VEL_BENCH(e2e_login_service)
{
	char const *pUsers = std::getenv("VEL_BENCH_LOGIN_USERS");
	int nExtra = pUsers && std::atoi(pUsers) > 0 ? std::atoi(pUsers) : 10000;
	char const *pInterval = std::getenv("VEL_BENCH_LOGIN_INTERVAL");
	double Interval = pInterval && std::atof(pInterval) > 0.0 ? std::atof(pInterval) : 300.0;
	try
	{
		NVelTest::CTempFolder Out;
		NVelE2E::CE2EOptions Options;
		Options.m_OutFolder = Out.f_Windows() + L"\\run";
		Options.m_bCollectFiles = false;
		Options.m_UpdateInterval = Interval;
		// Nothing for the second run to do: no account whose directory user has gone.
		Options.m_bSeedFormerEmployee = false;
		// The bundled directory (alice and her password) and more users without their ou entries.
		std::string Extra = NVelTest::fg_FlatDirectoryLdif(nExtra, 0);
		for (int i = 0; i < 2; ++i)
			Extra.erase(0, Extra.find("\n\n") + 2);
		Options.m_DirectoryLdif =
			NVelTest::fg_ReadRaw(NVelTest::CPeerProcess::fs_ToWindowsPath(NVelTest::CPeerProcess::fs_RepoRoot() + "/e2e/data/directory.ldif")) + "\n" + Extra;
		Extra.clear();
		Options.m_fEditSettings = NVelBench::fg_QuietSettings;
		NVelE2E::CE2EEnvironment Environment(std::move(Options));
		NVelBench::fg_PrepareService(Environment);
		NVelBench::CServiceWatch Watch(Environment);
		NVelBench::CCpuStretch Cpu;
		Environment.f_InstallAndStartService();
		NVelTest::CSimServer &Server = Environment.f_Server();
		if (!Watch.f_WaitForRuns(1, 1800.0))
		{
			NVelBench::fg_Fail("e2e_login_service: no synchronisation within 1800 s: nothing measured\n");
			return;
		}

		int64_t Client = NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"open_client"})"), "client");
		CControlLine Control(Server.f_Port());
		std::string const Packet = fg_StartPacket();
		std::string const Send = R"({"control":"client_send","channel":"corvane.authintegration","client":)" + std::to_string(Client)
			+ R"(,"packet":")" + Packet + "\"}";
		std::string const Echo = R"({"control":"client_echo","channel":"corvane.authintegration","client":)" + std::to_string(Client)
			+ R"(,"packet":")" + Packet + "\"}";
		// Runs started: the group map is read first by every run and by nothing else.
		auto fStarted = [&] {
			auto Calls = Control.f_Request(R"({"control":"calls"})");
			auto const *pCount = Calls.f_Find("calls")->f_Find("GlobalGetCustomSettingsValue");
			return pCount ? pCount->f_Integer() : int64_t(0);
		};

		// Logins from the end of the first run through the next run, until it has ended and enough found
		// the service idle (or the run after it began).
		std::vector<CLogin> Logins;
		// The server's calls from the first run's end to the second's: that run's writes.
		auto CallsBefore = Environment.f_ServerCalls();
		std::map<std::string, int64_t> CallsAfter;
		// When each run's end line was seen, by run number from 1 (the first run's: now).
		std::vector<double> EndSeenAt = {0.0, NVelBench::fg_Now()};
		uint32_t Spread = 12345;
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3600);
		int nIdle = 0;
		int Type = -1;
		for (;;)
		{
			// Spread moments: a login sent right after an answer would meet the run at the same phase.
			Spread = Spread * 1103515245u + 12345u;
			std::this_thread::sleep_for(std::chrono::milliseconds(10 + (Spread >> 16) % 50));
			CLogin Login;
			Login.m_StartedBefore = fStarted();
			Login.m_EndedBefore = Watch.f_SyncTimes().size();
			Login.m_Seconds = fg_RoundTrip(Control, Client, Send, Type);
			Login.m_AnsweredAt = NVelBench::fg_Now();
			if (Login.m_Seconds < 0.0 || Type != NAuthIntegration::NMessages::EMessageType_PasswordSuccess)
			{
				NVelBench::fg_Fail("e2e_login_service: a login was not accepted (answer type %d): nothing measured\n", Type);
				return;
			}
			Login.m_StartedAfter = fStarted();
			Logins.push_back(Login);
			size_t nEnded = Watch.f_SyncTimes().size();
			Watch.f_Poll();
			while (EndSeenAt.size() < Watch.f_SyncTimes().size() + 1)
				EndSeenAt.push_back(NVelBench::fg_Now());
			nIdle += Login.m_StartedBefore == int64_t(Login.m_EndedBefore) && Login.m_StartedAfter == Login.m_StartedBefore && nEnded == Login.m_EndedBefore;
			bool bRunDone = Watch.f_SyncTimes().size() >= 2;
			if (bRunDone && CallsAfter.empty())
				CallsAfter = Environment.f_ServerCalls();
			if ((bRunDone && nIdle >= mc_nIdleLogins) || (bRunDone && fStarted() >= 3) || std::chrono::steady_clock::now() >= Deadline)
				break;
		}
		Cpu.f_End(Watch);

		// During a run: sent while one was under way, answered before its end line could have been written.
		std::vector<double> During, Idle;
		int nBoundary = 0;
		for (CLogin const &Login : Logins)
		{
			int64_t Run = Login.m_StartedBefore; // 1-based number of the latest run started at sending
			bool bRunning = Run > int64_t(Login.m_EndedBefore);
			if (bRunning && size_t(Run) < EndSeenAt.size() && Login.m_AnsweredAt < EndSeenAt[size_t(Run)] - mc_EndLineLag)
				During.push_back(Login.m_Seconds);
			else if (bRunning && size_t(Run) >= EndSeenAt.size())
				During.push_back(Login.m_Seconds); // its end was never seen: under way throughout
			else if (!bRunning && Login.m_StartedAfter == Login.m_StartedBefore)
				Idle.push_back(Login.m_Seconds);
			else
				++nBoundary;
		}

		std::vector<double> Echoes;
		for (int i = 0; i < mc_nIdleLogins; ++i)
			Echoes.push_back(fg_RoundTrip(Control, Client, Echo, Type));
		std::wstring const WideUser(mc_pUser, mc_pUser + strlen(mc_pUser));
		std::wstring const WidePassword(mc_pPassword, mc_pPassword + strlen(mc_pPassword));
		LDAP *pLdap = ldap_initW(const_cast<PWSTR>(L"127.0.0.1"), ULONG(Environment.f_Slapd().f_Port()));
		ULONG Version = LDAP_VERSION3;
		ldap_set_optionW(pLdap, LDAP_OPT_PROTOCOL_VERSION, &Version);
		std::vector<double> Binds;
		int nBound = 0;
		for (int i = 0; i < mc_nIdleLogins; ++i)
		{
			double Start = NVelBench::fg_Now();
			nBound += ldap_simple_bind_sW(pLdap, const_cast<PWSTR>(WideUser.c_str()), const_cast<PWSTR>(WidePassword.c_str())) == LDAP_SUCCESS;
			Binds.push_back(NVelBench::fg_Now() - Start);
		}
		ldap_unbind(pLdap);
		if (nBound != mc_nIdleLogins)
			NVelBench::fg_Fail("e2e_login_service: %d of %d bare binds accepted\n", nBound, mc_nIdleLogins);
		Environment.f_StopService();

		NVelBench::fg_Note("e2e login service: users in the directory (bundled and generated)", double(300 + nExtra), "users");
		NVelBench::fg_Note("e2e login service: logins made", double(Logins.size()), "logins");
		NVelBench::fg_Note("e2e login service: of those during a run", double(During.size()), "logins");
		NVelBench::fg_Note("e2e login service: of those on the idle service", double(Idle.size()), "logins");
		NVelBench::fg_Note("e2e login service: of those at a run's start or end (neither)", double(nBoundary), "logins");
		NVelBench::fg_Report("e2e login service: this benchmark's CPU", Cpu.m_Own, "the service's CPU (its process)", Cpu.m_Service, "s");
		if (CallsAfter.empty())
			NVelBench::fg_Fail("  e2e login service: the second run's end was not seen: its writes not counted\n");
		else
		{
			NVelBench::fg_Note("e2e login service: resource and group writes of the no-change run (must be 0)",
				double(NVelBench::fg_SyncWrites(CallsBefore, CallsAfter)), "writes");
			for (auto const &[Name, Count] : CallsAfter)
			{
				auto iBefore = CallsBefore.find(Name);
				int64_t Change = Count - (iBefore == CallsBefore.end() ? 0 : iBefore->second);
				// The writes counted above (the logins' own calls are the channel's, not writes of a resource).
				if (Change && Name.rfind("Resource", 0) == 0 && NVelE2E::CE2EEnvironment::fs_IsWrite(Name))
					std::printf("  e2e login service: the no-change run called %s %lld times\n", Name.c_str(), (long long)Change);
			}
		}
		if (Idle.empty())
		{
			NVelBench::fg_Fail("  e2e login service: no login found the service idle (a run longer than VEL_BENCH_LOGIN_INTERVAL?)\n");
			return;
		}
		double const Login = fg_Percentile(Idle, 0.5);
		double const Bind = fg_Percentile(Binds, 0.5);
		NVelBench::fg_Report("password login in the service, idle (send to answer, median)", Login, "bare LDAP bind of the user (median)", Bind);
		NVelBench::fg_Report("password login in the service, idle (send to answer, median)", Login, "simulator echo of the packet (median)",
			fg_Percentile(Echoes, 0.5));
		NVelBench::fg_Note("password login in the service minus echo minus bare bind (target under 5 ms)",
			(Login - fg_Percentile(Echoes, 0.5) - Bind) * 1000.0 * 1000.0, "us");
		if (During.empty())
		{
			NVelBench::fg_Fail("  e2e login service: no login was answered during a run\n");
			return;
		}
		NVelBench::fg_Report("password login during a run (median)", fg_Percentile(During, 0.5), "the same on the idle service", Login);
		NVelBench::fg_Report("password login during a run (95th percentile, target 50 ms)", fg_Percentile(During, 0.95),
			"the same on the idle service", fg_Percentile(Idle, 0.95));
		NVelBench::fg_Report("password login during a run (slowest, target 150 ms)", fg_Percentile(During, 1.0), "the same on the idle service",
			fg_Percentile(Idle, 1.0));
		int nOver50 = 0, nOver150 = 0;
		for (double Seconds : During)
		{
			nOver50 += Seconds > 0.05;
			nOver150 += Seconds > 0.15;
		}
		std::printf("  %-44s %14.1f %% over 50 ms, %.1f %% over 150 ms\n", "password logins during a run", 100.0 * nOver50 / During.size(),
			100.0 * nOver150 / During.size());
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("e2e_login_service: %s\n", _Exception.what());
	}
}
