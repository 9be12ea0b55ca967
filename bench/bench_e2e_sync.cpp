// The service end to end at scale: the real program, installed and started under Wine's service
// manager, synchronises a generated directory (VEL_BENCH_SYNC_USERS users, default 10,000, and a
// tenth as many groups of ten) into the simulated server; then the service is stopped and started
// and runs again with nothing changed. Each run's time is the program's own (its log line for a full
// synchronisation that takes longer than a quarter second); the first run's wall time from service
// start is noted beside it. The no-change run is compared with the reading stages alone, run here in
// process with the same settings against the same peers afterwards: a run that changes nothing
// cannot cost less than reading both sides.
//
// The settings are the demo's with the welcome mails and the search-result log lines off (neither
// is the synchronisation's own cost). Takes about ten minutes here.

#include "bench_runner.h"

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

VEL_BENCH(e2e_sync)
{
	int nUsers = NVelTest::fg_SyncBenchUsers();
	int nGroups = nUsers / 10;
	try
	{
		NVelTest::CTempFolder Out;
		NVelE2E::CE2EOptions Options;
		Options.m_OutFolder = Out.f_Windows() + L"\\run";
		// Runs only when started: the second run comes from a restart.
		Options.m_UpdateInterval = 36000.0;
		Options.m_DirectoryLdif = NVelTest::fg_FlatDirectoryLdif(nUsers, nGroups);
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

		double Start = NVelBench::fg_Now();
		Environment.f_InstallAndStartService();
		std::vector<double> Times;
		if (!fg_WaitForSyncs(Environment, 1, 1800.0, Times))
		{
			std::printf("e2e_sync: no synchronisation within 1800 s: nothing measured\n%s\n", Environment.f_ReadLogs().c_str());
			return;
		}
		double FirstWall = NVelBench::fg_Now() - Start;
		NVelE2E::CServerCounts First = Environment.f_ServerCounts();

		Environment.f_StopService();
		auto Before = Environment.f_ServerCalls();
		Environment.f_StartService();
		if (!fg_WaitForSyncs(Environment, 2, 1800.0, Times))
		{
			std::printf("e2e_sync: no second synchronisation within 1800 s\n");
			return;
		}
		auto After = Environment.f_ServerCalls();
		int64_t Writes = fg_SyncWrites(Before, After);
		for (auto const &[Name, Count] : After)
		{
			auto iBefore = Before.find(Name);
			int64_t Delta = Count - (iBefore == Before.end() ? 0 : iBefore->second);
			if (Delta && NVelE2E::CE2EEnvironment::fs_IsWrite(Name))
				std::printf("  e2e sync: the no-change run called %s %lld times\n", Name.c_str(), (long long)Delta);
		}
		Environment.f_StopService();
		if (Writes != 0)
			std::printf("e2e_sync: the no-change run wrote; the service's log:\n%s\n", Environment.f_ReadLogs().c_str());

		// The floor, in process: the same settings, peers and server state.
		NVel::NQE::CQEEmailSMTP Mailer; // never started: the reading stages send nothing
		NSyncTest::CScenarioHost Host(Environment.f_Server(), Mailer, Environment.f_SettingsText());
		Host.m_AdminAddress = "";
		NAuthIntegration::CDirectorySync Sync(Host);
		bool bRead = Sync.f_RunReadingStages();
		Start = NVelBench::fg_Now();
		bRead = Sync.f_RunReadingStages() && bRead;
		double Reading = NVelBench::fg_Now() - Start;

		NVelBench::fg_Note("e2e sync users", double(nUsers), "users");
		NVelBench::fg_Note("e2e sync resources paired after the first run", double(First.m_nPaired), "resources");
		NVelBench::fg_Note("e2e sync groups after the first run", double(First.m_nGroups), "groups");
		NVelBench::fg_Note("e2e sync first run, service start to its end (wall)", FirstWall, "s");
		NVelBench::fg_Report("e2e sync first run (program's own time)", Times[0], "reading stages alone", Reading, "s");
		NVelBench::fg_Note("e2e sync resource and group writes of the no-change run (must be 0)", double(Writes), "writes");
		NVelBench::fg_Report("e2e sync no-change run after a restart (program's own time)", Times[1], "reading stages alone", Reading, "s");
		if (!bRead)
			std::printf("e2e_sync: the in-process reading stages ended early: %s\n", NSyncTest::fg_Std(Sync.f_LastRunEndedEarly()).c_str());
	}
	catch (std::exception const &_Exception)
	{
		std::printf("e2e_sync: %s\n", _Exception.what());
	}
}
