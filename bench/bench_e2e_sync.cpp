// The service end to end at scale: the real program, installed and started under Wine's service
// manager, synchronises a generated directory into the simulated server; then the service is stopped
// and started and runs again with nothing changed. Each run's time is the program's own (its log line
// for a full synchronisation that takes longer than a quarter second); the first run's wall time from
// service start is noted beside it.
//
//   e2e_sync        VEL_BENCH_SYNC_USERS users (default 10,000) and a tenth as many groups of ten.
//                   Each run is split by kind of round trip (its LDAP requests timed on the wire, its SDK
//                   calls by the server) beside its floor: the no-change run's searches and calls made
//                   again by native clients right after it, each kind priced by its own requests
//                   (bench_sync_floor.h). The no-change run is also set beside the reading stages alone
//                   (in process, with the same settings against the same peers).
//   e2e_sync_scale  VEL_BENCH_SCALE_USERS users (default 100,000) and a tenth as many groups, beside
//                   VEL_BENCH_SCALE_SMALL_USERS (default 10,000): the peak resident set of each run, and
//                   the time and the service's CPU of each per 1,000 users at both sizes (the larger set
//                   beside the smaller: above 1, the run grows faster than the users), with the stages'
//                   times the service logged for each no-change run, per 1,000 users at both sizes. The
//                   no-change run of the larger size is split by kind beside its floor as in e2e_sync
//                   (VEL_BENCH_SCALE_FLOOR=0 leaves the floor out).
//
// Memory: the peak resident set (VmHWM) of the service's Wine process, read from Linux after each
// run, per 1,000 users, and its growth per 1,000 users from the same runs with a small directory
// (VEL_BENCH_SYNC_BASE_USERS, default 1,000) first. CPU: the service's process and this benchmark's, as Linux
// counts them, over each run; the benchmark reads only what the service's log gained.
//
// The settings are the demo's with the welcome mails and the search-result log lines off (neither is
// the synchronisation's own cost); the change log is mailed. The peers' data (slapd's database, the
// simulator's store) live in temporary folders that go with the case.

#include "bench_linux_process.h"
#include "bench_runner.h"
#include "bench_service_watch.h"
#include "bench_sync_floor.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/test/sync_scenario_host.h"

#include "e2e/environment/e2e_environment.h"
#include "testenv/flat_directory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
	struct CServiceRun
	{
		bool m_bDone = false;
		double m_FirstWall = 0.0;
		std::vector<double> m_Times;       // the program's own, first and no-change run
		double m_PeakKB[2] = {-1.0, -1.0}; // VmHWM of the service's process at the end of each run
		std::vector<double> m_Resident[2];  // its resident set through each run (MB, largest of each twentieth)
		NVelBench::CCpuStretch m_Cpu[2];
		// The stages the service logged for each run (empty when a run was too short to log them).
		NVelBench::CLoggedStages m_Stages[2];
		int64_t m_LogBytesRead = 0;
		NVelE2E::CServerCounts m_First;
		NVelBench::CCallCounts m_Calls[2];
		int64_t m_Writes = 0;
		double m_Reading = 0.0;
		// Each run's round trips by kind, and the no-change run's made by native clients right after it.
		NVelBench::CRunTrips m_Trips[2];
		NVelBench::CNativeFloor m_Native;
	};

	struct CRunOptions
	{
		int m_nUsers = 0;
		// The reading stages in process afterwards.
		bool m_bInProcess = false;
		// The runs' round trips timed (the service's LDAP requests through a wire timer) and made again natively.
		bool m_bFloor = false;
	};

	// The peak of the same service with a small directory (VEL_BENCH_SYNC_BASE_USERS, default 1,000;
	// a run must last a quarter second to be logged): what the growth per 1,000 users is measured above.
	struct CBase
	{
		int m_nUsers = 0;
		double m_PeakKB[2] = {-1.0, -1.0};
	};

	CServiceRun fg_RunService(CRunOptions const &_Options)
	{
		CServiceRun Run;
		int nUsers = _Options.m_nUsers;
		int nGroups = nUsers / 10;
		// A first run creates every resource: about 20 ms a user here under load, so give it room.
		double const WaitSeconds = nUsers * 0.06 > 1800.0 ? nUsers * 0.06 : 1800.0;
		NVelTest::CTempFolder Out;
		std::unique_ptr<NVelTest::CLDAPWireTimer> pWire; // outlives the service
		NVelE2E::CE2EOptions Options = NVelBench::fg_RestartRunOptions(Out.f_Windows() + L"\\run");
		Options.m_DirectoryLdif = NVelTest::fg_FlatDirectoryLdif(nUsers, nGroups);
		Options.m_fEditSettings = [&pWire, bFloor = _Options.m_bFloor](std::string &io_Text) {
			NVelBench::fg_QuietSettings(io_Text);
			if (bFloor)
				pWire = NVelBench::fg_WireTimerInFront(io_Text);
		};
		NVelE2E::CE2EEnvironment Environment(std::move(Options));
		NVelBench::fg_PrepareService(Environment);
		NVelBench::CServiceWatch Watch(Environment);

		auto fWireRequests = [&] { return pWire ? pWire->f_TakeNew() : std::vector<NVelTest::CWireRequest>(); };
		auto Before = Environment.f_ServerCalls();
		auto TimesBefore = NVelBench::fg_SimCallTimes(Environment.f_Server());
		double Start = NVelBench::fg_Now();
		Run.m_Cpu[0] = NVelBench::CCpuStretch();
		Environment.f_InstallAndStartService();
		if (!Watch.f_WaitForRuns(1, WaitSeconds))
		{
			NVelBench::fg_Fail("e2e_sync: no synchronisation within %.0f s: nothing measured\n%s\n", WaitSeconds, Environment.f_ReadLogs().c_str());
			return Run;
		}
		Run.m_FirstWall = NVelBench::fg_Now() - Start;
		Run.m_Cpu[0].f_End(Watch);
		if (!Watch.f_Stages().empty())
			Run.m_Stages[0] = Watch.f_Stages().back();
		size_t nStageLines = Watch.f_Stages().size();
		Run.m_PeakKB[0] = Watch.f_ServiceStatusKB("VmHWM");
		Run.m_Resident[0] = Watch.f_ResidentTrace(20);
		auto After = Environment.f_ServerCalls();
		Run.m_Trips[0] = NVelBench::fg_RunTrips(fWireRequests(), TimesBefore, NVelBench::fg_SimCallTimes(Environment.f_Server()));
		Run.m_Calls[0] = NVelBench::fg_CallDelta(Before, After);
		Run.m_First = Environment.f_ServerCounts();

		Environment.f_StopService();
		fWireRequests(); // between the runs: not the no-change run's
		Before = Environment.f_ServerCalls();
		TimesBefore = NVelBench::fg_SimCallTimes(Environment.f_Server());
		Run.m_Cpu[1] = NVelBench::CCpuStretch();
		Environment.f_StartService();
		if (!Watch.f_WaitForRuns(2, WaitSeconds))
		{
			NVelBench::fg_Fail("e2e_sync: no second synchronisation within %.0f s\n", WaitSeconds);
			return Run;
		}
		Run.m_Cpu[1].f_End(Watch);
		if (Watch.f_Stages().size() > nStageLines)
			Run.m_Stages[1] = Watch.f_Stages().back();
		Run.m_PeakKB[1] = Watch.f_ServiceStatusKB("VmHWM");
		Run.m_Resident[1] = Watch.f_ResidentTrace(20);
		Run.m_Times = Watch.f_SyncTimes();
		Run.m_LogBytesRead = Watch.f_LogBytesRead();
		After = Environment.f_ServerCalls();
		Run.m_Trips[1] = NVelBench::fg_RunTrips(fWireRequests(), TimesBefore, NVelBench::fg_SimCallTimes(Environment.f_Server()));
		Run.m_Calls[1] = NVelBench::fg_CallDelta(Before, After);
		Run.m_Writes = NVelBench::fg_SyncWrites(Before, After);
		for (auto const &[Name, Count] : Run.m_Calls[1])
		{
			if (NVelE2E::CE2EEnvironment::fs_IsWrite(Name))
				std::printf("  e2e sync: the no-change run called %s %lld times\n", Name.c_str(), (long long)Count);
		}
		Environment.f_StopService();
		if (Run.m_Writes != 0)
			std::printf("e2e_sync: the no-change run wrote; the service's log:\n%s\n", Environment.f_ReadLogs().c_str());

		if (_Options.m_bFloor)
		{
			// Right after the run, straight to the peers (not through the timer).
			NVelBench::CNativePeers Peers;
			Peers.m_LDAPPort = Environment.f_Slapd().f_Port();
			Peers.m_BindDN = NVelTest::CSlapd::mc_pRootDN;
			Peers.m_BindPassword = NVelTest::CSlapd::mc_pRootPassword;
			Peers.m_SdkPort = Environment.f_Server().f_Port();
			Peers.m_Database = "db";
			Peers.m_SdkUser = NVelE2E::CE2EEnvironment::mc_pSdkUser;
			Peers.m_SdkPassword = Environment.f_SdkPassword();
			Peers.m_Identifier = NVelE2E::CE2EEnvironment::mc_pIdentifier;
			Peers.m_TimerPort = pWire ? pWire->f_Port() : 0;
			Run.m_Native = NVelBench::fg_NativeReplay(Environment.f_Server(), Peers, Run.m_Trips[1]);
		}

		if (_Options.m_bInProcess)
		{
			// In process: the same settings, peers and server state.
			NVel::NQE::CQEEmailSMTP Mailer; // never started: the reading stages send nothing
			NSyncTest::CScenarioHost Host(Environment.f_Server(), Mailer, Environment.f_SettingsText());
			Host.m_AdminAddress = "";
			NAuthIntegration::CDirectorySync Sync(Host);
			bool bRead = Sync.f_RunReadingStages();
			Start = NVelBench::fg_Now();
			bRead = Sync.f_RunReadingStages() && bRead;
			Run.m_Reading = NVelBench::fg_Now() - Start;
			if (!bRead)
				NVelBench::fg_Fail("e2e_sync: the in-process reading stages ended early: %s\n", NSyncTest::fg_Std(Sync.f_LastRunEndedEarly()).c_str());
		}
		Run.m_bDone = true;
		return Run;
	}

	// Times, CPU and peaks of both runs, each peak per 1,000 users and its growth above the small run's.
	void fg_ReportRuns(char const *_pPrefix, int _nUsers, CServiceRun const &_Run, CBase const &_Base)
	{
		char What[200];
		char const *c_pRunNames[2] = {"first run", "no-change run"};
		snprintf(What, sizeof(What), "%s: users, groups", _pPrefix);
		std::printf("  %-44s %14d users %d groups\n", What, _nUsers, _nUsers / 10);
		snprintf(What, sizeof(What), "%s first run, service start to its end (wall)", _pPrefix);
		NVelBench::fg_Note(What, _Run.m_FirstWall, "s");
		for (int i = 0; i < 2; ++i)
		{
			snprintf(What, sizeof(What), "%s %s (program's own time)", _pPrefix, c_pRunNames[i]);
			NVelBench::fg_Note(What, _Run.m_Times.size() > size_t(i) ? _Run.m_Times[size_t(i)] : -1.0, "s");
			snprintf(What, sizeof(What), "%s %s: this benchmark's CPU", _pPrefix, c_pRunNames[i]);
			NVelBench::fg_Report(What, _Run.m_Cpu[i].m_Own, "the service's CPU (its process)", _Run.m_Cpu[i].m_Service, "s");
		}
		snprintf(What, sizeof(What), "%s: bytes of the service's log read here", _pPrefix);
		NVelBench::fg_Note(What, double(_Run.m_LogBytesRead), "bytes");
		if (_Run.m_PeakKB[0] < 0.0 || _Run.m_PeakKB[1] < 0.0)
		{
			NVelBench::fg_Fail("  %s: the service's Linux process was not found: memory not measured\n", _pPrefix);
			return;
		}
		for (int i = 0; i < 2; ++i)
		{
			std::printf("  %s %s: the service's resident set through it (MB, from its start):", _pPrefix, c_pRunNames[i]);
			for (double MB : _Run.m_Resident[i])
				std::printf(MB < 0.0 ? " -" : " %.0f", MB);
			std::printf("\n");
		}
		snprintf(What, sizeof(What), "%s service peak resident set (first, no-change run)", _pPrefix);
		NVelBench::fg_Report(What, _Run.m_PeakKB[0] / 1024.0, "the no-change run", _Run.m_PeakKB[1] / 1024.0, "MB");
		for (int i = 0; i < 2; ++i)
		{
			// Two decimals: a figure well under 1 MB would print as 0.
			snprintf(What, sizeof(What), "%s %s peak per 1,000 users", _pPrefix, c_pRunNames[i]);
			std::printf("  %-44s %14.2f MB\n", What, _Run.m_PeakKB[i] / 1024.0 / (_nUsers / 1000.0));
			if (_Base.m_PeakKB[i] < 0.0 || _Base.m_nUsers >= _nUsers)
				continue;
			snprintf(What, sizeof(What), "%s %s peak, %d users", _pPrefix, c_pRunNames[i], _Base.m_nUsers);
			NVelBench::fg_Note(What, _Base.m_PeakKB[i] / 1024.0, "MB");
			snprintf(What, sizeof(What), "%s %s growth per 1,000 users (from %d users)", _pPrefix, c_pRunNames[i], _Base.m_nUsers);
			std::printf("  %-44s %14.2f MB\n", What, (_Run.m_PeakKB[i] - _Base.m_PeakKB[i]) / 1024.0 / ((_nUsers - _Base.m_nUsers) / 1000.0));
		}
	}

	CBase fg_RunBase()
	{
		char const *pUsers = std::getenv("VEL_BENCH_SYNC_BASE_USERS");
		CBase Base;
		Base.m_nUsers = pUsers && std::atoi(pUsers) > 0 ? std::atoi(pUsers) : 1000;
		CRunOptions Options;
		Options.m_nUsers = Base.m_nUsers;
		CServiceRun Run = fg_RunService(Options);
		if (Run.m_bDone)
		{
			Base.m_PeakKB[0] = Run.m_PeakKB[0];
			Base.m_PeakKB[1] = Run.m_PeakKB[1];
		}
		return Base;
	}
}

VEL_BENCH(e2e_sync)
{
	int nUsers = NVelTest::fg_SyncBenchUsers();
	try
	{
		CBase Base = fg_RunBase();
		CRunOptions Options;
		Options.m_nUsers = nUsers;
		Options.m_bInProcess = true;
		Options.m_bFloor = true;
		CServiceRun Run = fg_RunService(Options);
		if (!Run.m_bDone)
			return;

		fg_ReportRuns("e2e sync", nUsers, Run, Base);
		NVelBench::fg_Note("e2e sync resources paired after the first run", double(Run.m_First.m_nPaired), "resources");
		NVelBench::fg_Note("e2e sync groups after the first run", double(Run.m_First.m_nGroups), "groups");
		NVelBench::fg_Note("e2e sync resource and group writes of the no-change run (must be 0)", double(Run.m_Writes), "writes");
		NVelBench::fg_Report("e2e sync no-change run after a restart (program's own time)", Run.m_Times[1], "reading stages alone (in process)", Run.m_Reading, "s");
		// The first run's kinds at the no-change run's prices: its creations and writes are not replayed.
		NVelBench::fg_ReportKindFloor("e2e sync first run (program's own time; floor at the no-change run's prices)", Run.m_Times[0], Run.m_Trips[0], Run.m_Native);
		NVelBench::fg_ReportKindFloor("e2e sync no-change run (program's own time)", Run.m_Times[1], Run.m_Trips[1], Run.m_Native);
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("e2e_sync: %s\n", _Exception.what());
	}
}

namespace
{
	// The larger size's figure per 1,000 users beside the smaller's: time and the service's CPU of both runs,
	// and the stages the service logged for the no-change run.
	void fg_ReportGrowth(int _nSmall, CServiceRun const &_Small, int _nLarge, CServiceRun const &_Large)
	{
		char What[200];
		char const *c_pRunNames[2] = {"first run", "no-change run"};
		double const SmallK = _nSmall / 1000.0, LargeK = _nLarge / 1000.0;
		char Other[64];
		snprintf(Other, sizeof(Other), "%d users", _nSmall);
		for (int i = 0; i < 2; ++i)
		{
			if (_Small.m_Times.size() <= size_t(i) || _Large.m_Times.size() <= size_t(i))
				continue;
			snprintf(What, sizeof(What), "e2e sync scale %s per 1,000 users, %d users", c_pRunNames[i], _nLarge);
			NVelBench::fg_Report(What, _Large.m_Times[size_t(i)] / LargeK, Other, _Small.m_Times[size_t(i)] / SmallK, "s");
			snprintf(What, sizeof(What), "e2e sync scale %s service CPU per 1,000 users, %d users", c_pRunNames[i], _nLarge);
			NVelBench::fg_Report(What, _Large.m_Cpu[i].m_Service / LargeK, Other, _Small.m_Cpu[i].m_Service / SmallK, "s");
			snprintf(What, sizeof(What), "e2e sync scale %s Wine server CPU per 1,000 users, %d users", c_pRunNames[i], _nLarge);
			NVelBench::fg_Report(What, _Large.m_Cpu[i].m_WineServer / LargeK, Other, _Small.m_Cpu[i].m_WineServer / SmallK, "s");
		}
		for (NVelBench::CLoggedStage const &Stage : _Large.m_Stages[1])
		{
			NVelBench::CLoggedStage SmallStage;
			for (NVelBench::CLoggedStage const &Candidate : _Small.m_Stages[1])
			{
				if (Candidate.m_Name == Stage.m_Name)
					SmallStage = Candidate;
			}
			// A stage under a millisecond per 1,000 users at both sizes says nothing about growth.
			if (Stage.m_Seconds / LargeK < 0.001 && SmallStage.m_Seconds / SmallK < 0.001)
				continue;
			snprintf(What, sizeof(What), "e2e sync scale no-change %s per 1,000 users: wall", Stage.m_Name.c_str());
			NVelBench::fg_Report(What, Stage.m_Seconds / LargeK * 1000.0, Other, SmallStage.m_Seconds / SmallK * 1000.0, "ms");
			snprintf(What, sizeof(What), "e2e sync scale no-change %s per 1,000 users: CPU", Stage.m_Name.c_str());
			NVelBench::fg_Report(What, Stage.m_CpuSeconds / LargeK * 1000.0, Other, SmallStage.m_CpuSeconds / SmallK * 1000.0, "ms");
		}
		if (_Large.m_Stages[1].empty())
			NVelBench::fg_Fail("  e2e sync scale: the service logged no stages for the %d-user no-change run\n", _nLarge);
	}
}

VEL_BENCH(e2e_sync_scale)
{
	char const *pUsers = std::getenv("VEL_BENCH_SCALE_USERS");
	int nUsers = pUsers && std::atoi(pUsers) > 0 ? std::atoi(pUsers) : 100000;
	char const *pSmallUsers = std::getenv("VEL_BENCH_SCALE_SMALL_USERS");
	int nSmallUsers = pSmallUsers && std::atoi(pSmallUsers) > 0 ? std::atoi(pSmallUsers) : 10000;
	try
	{
		CBase Base = fg_RunBase();
		CRunOptions SmallOptions;
		SmallOptions.m_nUsers = nSmallUsers;
		CServiceRun Small = fg_RunService(SmallOptions);
		if (!Small.m_bDone)
			return;
		fg_ReportRuns("e2e sync scale", nSmallUsers, Small, Base);
		CRunOptions Options;
		Options.m_nUsers = nUsers;
		char const *pFloor = std::getenv("VEL_BENCH_SCALE_FLOOR");
		Options.m_bFloor = !pFloor || std::strcmp(pFloor, "0") != 0;
		CServiceRun Run = fg_RunService(Options);
		if (!Run.m_bDone)
			return;
		fg_ReportRuns("e2e sync scale", nUsers, Run, Base);
		if (Options.m_bFloor)
			NVelBench::fg_ReportKindFloor("e2e sync scale no-change run (program's own time)", Run.m_Times[1], Run.m_Trips[1], Run.m_Native);
		NVelBench::fg_Note("e2e sync scale resources paired after the first run", double(Run.m_First.m_nPaired), "resources");
		NVelBench::fg_Note("e2e sync scale writes of the no-change run (must be 0)", double(Run.m_Writes), "writes");
		for (int i = 0; i < 2; ++i)
		{
			if (Run.m_PeakKB[i] >= 300.0 * 1024.0)
				std::printf("  e2e sync scale: the %s peaked at %.1f MB, above the 300 MB target\n", i ? "no-change run" : "first run", Run.m_PeakKB[i] / 1024.0);
		}
		fg_ReportGrowth(nSmallUsers, Small, nUsers, Run);
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("e2e_sync_scale: %s\n", _Exception.what());
	}
}
