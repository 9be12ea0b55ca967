// What welcome mails cost the installed service's first run: the same 2,300-user directory
// (testenv/peers/samba/directory.py, written for slapd) synchronised by the service into an empty
// simulated server with a welcome mail and the administrator's copy per created account, beside the
// same first run with those mails off, one after the other in the same case. The settings are the
// end-to-end suite's (the search-result log lines as it has them, the simulator keeping its store on
// disk); only the two mail switches differ.
//
//   e2e_sync_mails   per environment: the run's own time (its log line), the wall time from the
//                    service's start to the run's end and to the change log's arrival at the SMTP
//                    server (it is queued after every welcome mail, so it arrives last), the mails
//                    received, and the service's CPU. Then the run's cost per mail queued: (with mails
//                    - without) / mails.

#include "bench_linux_process.h"
#include "bench_runner.h"
#include "bench_service_watch.h"

#include "e2e/environment/e2e_environment.h"
#include "testenv/samba_dc.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace
{
	constexpr char const *mc_pChangeLog = "Corvane Auth Integration Change Log";

	struct CMailRun
	{
		bool m_bDone = false;
		double m_RunSeconds = -1.0;      // the program's own
		double m_WallToRunEnd = -1.0;    // from the service's start
		double m_WallToLastMail = -1.0;  // from the service's start to the change log's arrival
		double m_ServiceCpu = -1.0;      // at the change log's arrival
		int m_nMails = 0;
		int m_nCreated = 0;
		std::string m_Load;
	};

	void fg_MailsOff(std::string &io_Text)
	{
		std::string const From = "EmailAttribute \"mail\"\n";
		size_t Pos = io_Text.find(From);
		if (Pos != std::string::npos)
			io_Text.insert(Pos + From.size(), "\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n");
	}

	CMailRun fg_Run(std::string const &_Ldif, bool _bMails)
	{
		CMailRun Run;
		NVelTest::CTempFolder Out;
		NVelE2E::CE2EOptions Options = NVelBench::fg_RestartRunOptions(Out.f_Windows() + L"\\run");
		Options.m_Directory = NVelE2E::EDirectory::Slapd;
		Options.m_DirectoryLdif = _Ldif;
		if (!_bMails)
			Options.m_fEditSettings = fg_MailsOff;
		NVelE2E::CE2EEnvironment Environment(std::move(Options));
		Environment.f_StartPeers();
		Environment.f_SeedServer();
		Environment.f_WriteSettings();
		Environment.f_StageProgram();
		NVelBench::CServiceWatch Watch(Environment);

		auto Start = std::chrono::steady_clock::now();
		auto fSince = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(); };
		Environment.f_InstallAndStartService();
		if (!Watch.f_WaitForRuns(1, 1800.0, 100))
		{
			NVelBench::fg_Fail("e2e_sync_mails: no first run within 1800 s\n%s\n", Environment.f_ReadLogs().substr(0, 20000).c_str());
			return Run;
		}
		Run.m_WallToRunEnd = fSince();
		Run.m_RunSeconds = Watch.f_SyncTimes()[0];
		if (Environment.f_WaitForMail(mc_pChangeLog, 1, 1800.0) == 0)
		{
			NVelBench::fg_Fail("e2e_sync_mails: no change log within 1800 s of the run\n");
			return Run;
		}
		Run.m_WallToLastMail = fSince();
		Run.m_ServiceCpu = Watch.f_ServiceSeconds();
		Run.m_Load = NVelBench::fg_ReadLinuxFile("/proc/loadavg");
		Run.m_Load = Run.m_Load.substr(0, Run.m_Load.find('\n'));
		Run.m_nMails = Environment.f_Smtp().f_GetMessageCount();
		Run.m_nCreated = Environment.f_ServerCounts().m_nPaired;
		Environment.f_StopService();
		Run.m_bDone = true;
		return Run;
	}
}

VEL_BENCH(e2e_sync_mails)
{
	try
	{
		std::string Ldif = NVelTest::CSambaDC::fs_SlapdLdif();
		CMailRun With = fg_Run(Ldif, true);
		CMailRun Without = fg_Run(Ldif, false);
		if (!With.m_bDone || !Without.m_bDone)
			return;
		NVelBench::fg_Report("e2e first run, program's own time: welcome mails on", With.m_RunSeconds, "mails off", Without.m_RunSeconds, "s");
		NVelBench::fg_Report("e2e first run, service start to the run's end: mails on", With.m_WallToRunEnd, "mails off", Without.m_WallToRunEnd, "s");
		NVelBench::fg_Report(
			"e2e first run, service start to the change log's arrival: mails on", With.m_WallToLastMail, "mails off", Without.m_WallToLastMail, "s");
		NVelBench::fg_Report("e2e first run, service CPU to the change log: mails on", With.m_ServiceCpu, "mails off", Without.m_ServiceCpu, "s");
		int nQueued = With.m_nMails - Without.m_nMails;
		std::printf("  accounts created: mails on %d, off %d; mails received: on %d, off %d\n", With.m_nCreated, Without.m_nCreated, With.m_nMails,
			Without.m_nMails);
		if (nQueued > 0)
		{
			NVelBench::fg_Note("e2e first run's own time per welcome mail queued ((on - off) / mails)", 1e6 * (With.m_RunSeconds - Without.m_RunSeconds) / nQueued,
				"us");
			NVelBench::fg_Note("e2e time to the last mail per welcome mail ((on - off) / mails)", 1e6 * (With.m_WallToLastMail - Without.m_WallToLastMail) / nQueued,
				"us");
			NVelBench::fg_Note("e2e service CPU per welcome mail ((on - off) / mails)", 1e6 * (With.m_ServiceCpu - Without.m_ServiceCpu) / nQueued, "us");
		}
		std::printf("  load at the change log's arrival (1, 5, 15 min): mails on %s; off %s\n", With.m_Load.c_str(), Without.m_Load.c_str());
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("e2e_sync_mails: %s\n", _Exception.what());
	}
}
