// The installed service synchronising the same directory from Samba's Active Directory domain
// controller and from slapd: 2,300 users in two OUs (17 disabled) and eight groups nested three deep,
// one of 2,000 members (testenv/peers/samba/directory.py, written for each server). For each server
// the first run (every resource and group created) and, after a restart, a run with nothing changed:
// the program's own time of each, set side by side with the ratio Samba/slapd, with the machine's load
// when each run ended.
//
//   e2e_sync_ad     the two servers one after the other, each with a fresh simulated server; the
//                   settings are the Active Directory page's worked file for Samba (a Negotiate bind,
//                   sealed, against the domain controller at its default policy) and the demo's for
//                   slapd (simple), both with the welcome mails and the search-result log lines off
//                   (neither is the directory's cost).

#include "bench_linux_process.h"
#include "bench_runner.h"
#include "bench_service_watch.h"

#include "e2e/environment/e2e_environment.h"
#include "testenv/samba_dc.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
	struct CDirectoryRuns
	{
		bool m_bDone = false;
		double m_Times[2] = {-1.0, -1.0}; // the program's own: first run, no-change run
		std::string m_Load[2];            // /proc/loadavg at the end of each
		NVelE2E::CServerCounts m_Counts;  // after the no-change run
		int64_t m_Writes = 0;             // of the no-change run
	};

	std::string fg_Load()
	{
		std::string Load = NVelBench::fg_ReadLinuxFile("/proc/loadavg");
		size_t End = Load.find(' ', Load.find(' ', Load.find(' ') + 1) + 1);
		return Load.substr(0, End);
	}

	CDirectoryRuns fg_Run(NVelE2E::EDirectory _Directory)
	{
		CDirectoryRuns Runs;
		char const *pName = _Directory == NVelE2E::EDirectory::SambaDC ? "Samba" : "slapd";
		NVelTest::CTempFolder Out;
		NVelE2E::CE2EOptions Options = NVelBench::fg_RestartRunOptions(Out.f_Windows() + L"\\run");
		Options.m_Directory = _Directory;
		if (_Directory == NVelE2E::EDirectory::Slapd)
			Options.m_DirectoryLdif = NVelTest::CSambaDC::fs_SlapdLdif();
		Options.m_fEditSettings = NVelBench::fg_QuietSettings;
		NVelE2E::CE2EEnvironment Environment(std::move(Options));
		NVelBench::fg_PrepareService(Environment);
		NVelBench::CServiceWatch Watch(Environment);

		Environment.f_InstallAndStartService();
		if (!Watch.f_WaitForRuns(1, 1800.0))
		{
			NVelBench::fg_Fail("e2e_sync_ad: no first run against %s within 1800 s\n%s\n", pName, Environment.f_ReadLogs().substr(0, 20000).c_str());
			return Runs;
		}
		Runs.m_Load[0] = fg_Load();
		Environment.f_StopService();
		auto Before = Environment.f_ServerCalls();
		Environment.f_StartService();
		if (!Watch.f_WaitForRuns(2, 1800.0))
		{
			NVelBench::fg_Fail("e2e_sync_ad: no second run against %s within 1800 s\n", pName);
			return Runs;
		}
		Runs.m_Load[1] = fg_Load();
		Runs.m_Writes = NVelBench::fg_SyncWrites(Before, Environment.f_ServerCalls());
		Runs.m_Counts = Environment.f_ServerCounts();
		Environment.f_StopService();
		auto const &Times = Watch.f_SyncTimes();
		for (size_t i = 0; i < 2 && i < Times.size(); ++i)
			Runs.m_Times[i] = Times[i];
		Runs.m_bDone = Times.size() >= 2;
		return Runs;
	}
}

VEL_BENCH(e2e_sync_ad)
{
	try
	{
		std::printf("  e2e sync ad: machine load before (1, 5, 15 min)        %s\n", fg_Load().c_str());
		CDirectoryRuns Samba = fg_Run(NVelE2E::EDirectory::SambaDC);
		CDirectoryRuns Slapd = fg_Run(NVelE2E::EDirectory::Slapd);
		if (!Samba.m_bDone || !Slapd.m_bDone)
			return;
		char const *c_pRuns[2] = {"first run (program's own time)", "no-change run after a restart"};
		for (int i = 0; i < 2; ++i)
		{
			std::string What = std::string("e2e sync ad ") + c_pRuns[i] + ": Samba DC";
			NVelBench::fg_Report(What.c_str(), Samba.m_Times[i], "slapd", Slapd.m_Times[i], "s");
			std::printf("  e2e sync ad %s: load at its end: Samba run %s, slapd run %s\n", c_pRuns[i], Samba.m_Load[i].c_str(), Slapd.m_Load[i].c_str());
		}
		// Both servers gave the server the same accounts and groups, and a no-change run changed nothing.
		NVelBench::fg_Report("e2e sync ad resources paired: Samba DC", double(Samba.m_Counts.m_nPaired), "slapd", double(Slapd.m_Counts.m_nPaired),
			"resources");
		NVelBench::fg_Report("e2e sync ad groups: Samba DC", double(Samba.m_Counts.m_nGroups), "slapd", double(Slapd.m_Counts.m_nGroups), "groups");
		NVelBench::fg_Note("e2e sync ad no-change run's writes, Samba DC (must be 0)", double(Samba.m_Writes), "writes");
		NVelBench::fg_Note("e2e sync ad no-change run's writes, slapd (must be 0)", double(Slapd.m_Writes), "writes");
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("e2e_sync_ad: %s\n", _Exception.what());
	}
}
