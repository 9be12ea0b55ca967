// The service end to end at scale: the real program, installed and started under Wine's service
// manager, synchronises a generated directory (VEL_BENCH_SYNC_USERS users, default 10,000, and a
// tenth as many groups of ten) into the simulated server; then the service is stopped and started
// and runs again with nothing changed. Each run's time is the program's own (its log line for a full
// synchronisation that takes longer than a quarter second); the first run's wall time from service
// start is noted beside it. Each run is set beside its round-trip floor: the SDK calls the simulator
// counted during it, and the LDAP requests of the reading (counted here in process with the same
// settings against the same peers: a run that changes nothing reads and does nothing else), each kind
// timed alone here afterwards (bench_sync_floor.h). The no-change run is also set beside the reading
// stages alone.
//
// Memory: the peak resident set (VmHWM) of the service's Wine process, read from Linux after each run,
// here and at half the size first (VEL_BENCH_SYNC_SMALL_USERS), for the growth per 1,000 users.
//
// The settings are the demo's with the welcome mails and the search-result log lines off (neither
// is the synchronisation's own cost).

#include "bench_linux_process.h"
#include "bench_runner.h"
#include "bench_sync_floor.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/test/sync_scenario_host.h"

#include "e2e/environment/e2e_environment.h"
#include "testenv/flat_directory.h"

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
	constexpr char const *mc_pSyncLine = "Processing of 'Do full sync' took excessive time: ";

	// Seconds of every full synchronisation the log reports, in order.
	std::vector<double> fg_SyncTimes(std::string const &_Log)
	{
		std::vector<double> Times;
		for (size_t Pos = _Log.find(mc_pSyncLine); Pos != std::string::npos; Pos = _Log.find(mc_pSyncLine, Pos + 1))
			Times.push_back(std::strtod(_Log.c_str() + Pos + strlen(mc_pSyncLine), nullptr));
		return Times;
	}

	bool fg_WaitForSyncs(NVelE2E::CE2EEnvironment &_Environment, size_t _nRuns, double _Seconds, std::vector<double> &o_Times)
	{
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		for (;;)
		{
			o_Times = fg_SyncTimes(_Environment.f_ReadLogs());
			if (o_Times.size() >= _nRuns)
				return true;
			if (std::chrono::steady_clock::now() >= Deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
		}
	}

	// Calls that change a resource or a group (their settings and memberships included).
	int64_t fg_SyncWrites(std::map<std::string, int64_t> const &_Before, std::map<std::string, int64_t> const &_After)
	{
		int64_t Writes = 0;
		for (auto const &[Name, Count] : _After)
		{
			if (Name.rfind("Resource", 0) != 0 || !NVelE2E::CE2EEnvironment::fs_IsWrite(Name))
				continue;
			auto iBefore = _Before.find(Name);
			Writes += Count - (iBefore == _Before.end() ? 0 : iBefore->second);
		}
		return Writes;
	}

	void fg_Replace(std::string &io_Text, std::string const &_From, std::string const &_To)
	{
		for (size_t Pos = io_Text.find(_From); Pos != std::string::npos; Pos = io_Text.find(_From, Pos + _To.size()))
			io_Text.replace(Pos, _From.size(), _To);
	}
}

namespace
{
	struct CServiceRun
	{
		bool m_bDone = false;
		double m_FirstWall = 0.0;
		std::vector<double> m_Times;       // the program's own, first and no-change run
		double m_PeakKB[2] = {-1.0, -1.0}; // VmHWM of the service's process at the end of each run
		NVelE2E::CServerCounts m_First;
		NVelBench::CCallCounts m_Calls[2];
		int64_t m_Writes = 0;
		double m_Reading = 0.0;
		int64_t m_nBaseReads = 0; // of the reading stages in process
		int64_t m_nPages = 0;
		NVelBench::CRoundTrips m_RoundTrips;

		double f_PeakKB() const
		{
			return m_PeakKB[0] > m_PeakKB[1] ? m_PeakKB[0] : m_PeakKB[1];
		}
	};

	// The service's Wine process: its folder's name is unique to this run.
	double fg_ServicePeakKB(NVelTest::CTempFolder const &_Out)
	{
		std::wstring OutName = _Out.f_Windows().substr(_Out.f_Windows().find_last_of(L"\\/") + 1);
		std::string Marker(OutName.begin(), OutName.end());
		for (char &Char : Marker)
			Char = char(tolower((unsigned char)Char));
		int Pid = NVelBench::fg_FindWineProgram(Marker, "kvxauthintegration.exe");
		return Pid ? NVelBench::fg_LinuxProcessStatusKB(Pid, "VmHWM") : -1.0;
	}

	CServiceRun fg_RunService(int _nUsers, bool _bFloor)
	{
		CServiceRun Run;
		int nGroups = _nUsers / 10;
		NVelTest::CTempFolder Out;
		NVelE2E::CE2EOptions Options;
		Options.m_OutFolder = Out.f_Windows() + L"\\run";
		// Runs only when started: the second run comes from a restart.
		Options.m_UpdateInterval = 36000.0;
		Options.m_DirectoryLdif = NVelTest::fg_FlatDirectoryLdif(_nUsers, nGroups);
		Options.m_fEditSettings = [](std::string &io_Text)
		{
			fg_Replace(io_Text, "LogSearchResults 1", "LogSearchResults 0");
			fg_Replace(io_Text, "EmailAttribute \"mail\"\n", "EmailAttribute \"mail\"\n\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n");
		};
		NVelE2E::CE2EEnvironment Environment(Options);
		Environment.f_StartPeers();
		// The simulator would rewrite its whole state file after every call.
		Environment.f_Server().f_ControlOk(R"({"control":"persist","on":false})");
		Environment.f_SeedServer();
		Environment.f_WriteSettings();
		Environment.f_StageProgram();

		auto Before = Environment.f_ServerCalls();
		double Start = NVelBench::fg_Now();
		Environment.f_InstallAndStartService();
		if (!fg_WaitForSyncs(Environment, 1, 1800.0, Run.m_Times))
		{
			std::printf("e2e_sync: no synchronisation within 1800 s: nothing measured\n%s\n", Environment.f_ReadLogs().c_str());
			return Run;
		}
		Run.m_FirstWall = NVelBench::fg_Now() - Start;
		Run.m_PeakKB[0] = fg_ServicePeakKB(Out);
		auto After = Environment.f_ServerCalls();
		Run.m_Calls[0] = NVelBench::fg_CallDelta(Before, After);
		Run.m_First = Environment.f_ServerCounts();

		Environment.f_StopService();
		Before = Environment.f_ServerCalls();
		Environment.f_StartService();
		if (!fg_WaitForSyncs(Environment, 2, 1800.0, Run.m_Times))
		{
			std::printf("e2e_sync: no second synchronisation within 1800 s\n");
			return Run;
		}
		Run.m_PeakKB[1] = fg_ServicePeakKB(Out);
		After = Environment.f_ServerCalls();
		Run.m_Calls[1] = NVelBench::fg_CallDelta(Before, After);
		Run.m_Writes = fg_SyncWrites(Before, After);
		for (auto const &[Name, Count] : Run.m_Calls[1])
		{
			if (NVelE2E::CE2EEnvironment::fs_IsWrite(Name))
				std::printf("  e2e sync: the no-change run called %s %lld times\n", Name.c_str(), (long long)Count);
		}
		Environment.f_StopService();
		if (Run.m_Writes != 0)
			std::printf("e2e_sync: the no-change run wrote; the service's log:\n%s\n", Environment.f_ReadLogs().c_str());

		// In process: the same settings, peers and server state.
		NVel::NQE::CQEEmailSMTP Mailer; // never started: the reading stages send nothing
		NSyncTest::CScenarioHost Host(Environment.f_Server(), Mailer, Environment.f_SettingsText());
		Host.m_AdminAddress = "";
		NAuthIntegration::CDirectorySync Sync(Host);
		bool bRead = Sync.f_RunReadingStages();
		{
			NVelBench::CLDAPRequestCount Count(Host);
			Start = NVelBench::fg_Now();
			bRead = Sync.f_RunReadingStages() && bRead;
			Run.m_Reading = NVelBench::fg_Now() - Start;
			Run.m_nBaseReads = Count.f_BaseReads();
			Run.m_nPages = Count.f_Pages();
		}
		if (!bRead)
			std::printf("e2e_sync: the in-process reading stages ended early: %s\n", NSyncTest::fg_Std(Sync.f_LastRunEndedEarly()).c_str());
		if (_bFloor)
		{
			std::string const Suffix = NVelTest::CSlapd::mc_pSuffix;
			Host.f_PrimaryConnections().f_ForEach([&](NAuthIntegration::CLDAPConnection &_Connection) {
				if (Run.m_RoundTrips.m_Page == 0.0)
					Run.m_RoundTrips.f_TimeLDAP(_Connection, "cn=u00000,ou=People," + Suffix, "ou=People," + Suffix, "(objectClass=inetOrgPerson)");
			});
			Run.m_RoundTrips.f_TimeSdk(*Host.f_Session(), Host.f_Identifier());
		}
		Run.m_bDone = true;
		return Run;
	}
}

VEL_BENCH(e2e_sync)
{
	int nUsers = NVelTest::fg_SyncBenchUsers();
	// 0: no smaller run (no growth figure). Half the size by default: the service's start-up peak (about
	// 255 MB here) is above a run's own up to a few thousand users and would hide the growth.
	char const *pSmall = std::getenv("VEL_BENCH_SYNC_SMALL_USERS");
	int nSmall = pSmall ? std::atoi(pSmall) : nUsers / 2;
	try
	{
		CServiceRun Small;
		if (nSmall > 0 && nSmall < nUsers)
			Small = fg_RunService(nSmall, false);
		CServiceRun Run = fg_RunService(nUsers, true);
		if (!Run.m_bDone)
			return;

		NVelBench::fg_Note("e2e sync users", double(nUsers), "users");
		NVelBench::fg_Note("e2e sync resources paired after the first run", double(Run.m_First.m_nPaired), "resources");
		NVelBench::fg_Note("e2e sync groups after the first run", double(Run.m_First.m_nGroups), "groups");
		NVelBench::fg_Note("e2e sync first run, service start to its end (wall)", Run.m_FirstWall, "s");
		NVelBench::fg_Note("e2e sync resource and group writes of the no-change run (must be 0)", double(Run.m_Writes), "writes");
		NVelBench::fg_Report("e2e sync no-change run after a restart (program's own time)", Run.m_Times[1], "reading stages alone (in process)", Run.m_Reading, "s");
		Run.m_RoundTrips.f_Print("e2e sync round trip");
		NVelBench::fg_Note("e2e sync LDAP base reads of a run (counted in process)", double(Run.m_nBaseReads), "requests");
		NVelBench::fg_Note("e2e sync LDAP search pages of a run (counted in process)", double(Run.m_nPages), "requests");
		// The first run reads what the no-change run reads (its creations and writes are SDK calls).
		NVelBench::fg_ReportFloor("e2e sync first run (program's own time)", Run.m_Times[0],
			Run.m_RoundTrips.f_Floor(Run.m_Calls[0], Run.m_nBaseReads, Run.m_nPages));
		NVelBench::fg_ReportFloor("e2e sync no-change run (program's own time)", Run.m_Times[1],
			Run.m_RoundTrips.f_Floor(Run.m_Calls[1], Run.m_nBaseReads, Run.m_nPages));
		for (auto const &[Name, Count] : Run.m_Calls[1])
			std::printf("  e2e sync no-change run: %s x %lld\n", Name.c_str(), (long long)Count);

		if (Run.f_PeakKB() < 0.0)
		{
			std::printf("  e2e sync: the service's Linux process was not found: memory not measured\n");
			return;
		}
		char What[160];
		snprintf(What, sizeof(What), "e2e sync service peak resident set, %d users (first, no-change run)", nUsers);
		NVelBench::fg_Report(What, Run.m_PeakKB[0] / 1024.0, "the no-change run", Run.m_PeakKB[1] / 1024.0, "MB");
		if (Small.m_bDone && Small.f_PeakKB() > 0.0)
		{
			snprintf(What, sizeof(What), "e2e sync service peak resident set, %d users", nUsers);
			char Other[80];
			snprintf(Other, sizeof(Other), "%d users", nSmall);
			NVelBench::fg_Report(What, Run.f_PeakKB() / 1024.0, Other, Small.f_PeakKB() / 1024.0, "MB");
			double PerThousand = (Run.f_PeakKB() - Small.f_PeakKB()) / 1024.0 / double(nUsers - nSmall) * 1000.0;
			// Two decimals: a figure well under 1 MB would print as 0.
			std::printf("  %-44s %14.2f MB\n", "e2e sync service growth per 1,000 users", PerThousand);
			std::printf("  %-44s %14.0f MB (target under 300)\n", "e2e sync service at 100,000 users by that growth",
				Run.f_PeakKB() / 1024.0 + PerThousand * double(100000 - nUsers) / 1000.0);
			NVelBench::fg_Report("e2e sync no-change run, the smaller directory (program's own time)", Small.m_Times.size() > 1 ? Small.m_Times[1] : 0.0,
				"reading stages alone (in process)", Small.m_Reading, "s");
		}
	}
	catch (std::exception const &_Exception)
	{
		std::printf("e2e_sync: %s\n", _Exception.what());
	}
}
