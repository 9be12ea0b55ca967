#include "bench_runner.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/test/sync_scenario_host.h"
#include "testenv/flat_directory.h"
#include "testenv/loopback_server.h"
#include "testenv/refusing_port.h"
#include "testenv/temp_folder.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// What the mail spool costs a first run: a full synchronisation that creates every user of a flat
// directory (VEL_BENCH_SPOOL_USERS, default 2,500) in an empty simulated server, each creation
// queueing its welcome mail and the administrator's copy, with the mailer delivering to the local
// SMTP server meanwhile. Each mail queued is written into the spool before the creation goes on;
// the run is timed with the spool and without it (the mailer as before, memory only), twice each in
// alternation, every run on a fresh server.

namespace
{
	std::string fg_Settings(int _Port)
	{
		std::string Suffix = NVelTest::CSlapd::mc_pSuffix;
		return "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(_Port)
			+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + NVelTest::CSlapd::mc_pRootDN + ":"
			+ NVelTest::CSlapd::mc_pRootPassword
			+ "\"\n\tAutocreateResources\n\t{\n\t\tSearchBase \"ou=People," + Suffix
			+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n\t\tEmailAttribute mail\n\t\tResourceNameAttribute "
			  "sAMAccountName\n\t\tResourceGUIDAttribute objectGUID\n\t\tSendPasswordEmailToResource 1\n\t\tSendPasswordEmailToAdmin 1\n\t}\n}\n";
	}

	struct CRun
	{
		double m_Seconds = -1.0;
		int64_t m_nCreated = 0;
		NVel::mint m_nQueued = 0;
	};

	CRun fg_FirstRun(NVelTest::CSlapd &_Slapd, int _SMTPPort, bool _bSpool)
	{
		CRun Run;
		NVelTest::CSimServer Server;
		Server.f_ControlOk(R"({"control":"persist","on":false})");
		Server.f_ControlOk(R"({"control":"set_default","identifier":"corvane.authintegration","path":"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton","value":"Unset"})");
		NVelTest::CTempFolder Folder;
		NVel::NQE::CQEEmailSMTP Mailer;
		if (_bSpool)
			Mailer.f_SetSpoolFolder(NVel::NStr::CStr(Folder.f_Framework().c_str()));
		NSyncTest::CScenarioHost::fs_ConfigureMailer(Mailer, _SMTPPort);
		{
			NSyncTest::CScenarioHost Host(Server, Mailer, fg_Settings(_Slapd.f_Port()));
			NAuthIntegration::CDirectorySync Sync(Host);
			double Start = NVelBench::fg_Now();
			Sync.f_FullSync();
			Run.m_Seconds = NVelBench::fg_Now() - Start;
			Run.m_nQueued = Mailer.f_GetPendingCount();
			Run.m_nCreated = NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"counts"})"), "resources");
		}
		// Not timed: the mails leave, so that the next run starts with an idle mail server.
		if (!Mailer.f_WaitForQueue(600.0))
			std::printf("mail_spool: the mailer did not finish\n");
		return Run;
	}

	// f_SendMail alone, 5,000 times, into a mailer whose server is away (nothing leaves the queue):
	// seconds per mail.
	double fg_QueueMails(bool _bSpool)
	{
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		Message.f_AddLinkLines(NVel::NStr::CStr(std::string(1200, 'w').c_str()));
		NVelTest::CTempFolder Folder;
		NVelTest::CWinSockUser WinSock;
		NVelTest::CRefusingPort const Refusing;
		NVel::NQE::CQEEmailSMTP Mailer;
		if (_bSpool)
			Mailer.f_SetSpoolFolder(NVel::NStr::CStr(Folder.f_Framework().c_str()));
		NVel::NQE::CQEEmailSMTP::CSettings Settings;
		Settings.m_ServerHost = "127.0.0.1";
		Settings.m_ServerPort = Refusing.f_GetPort();
		Settings.m_SenderAddress = "integration@corp.test";
		Mailer.f_SetSettings(Settings);
		constexpr int nMails = 5000;
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < nMails; ++i)
			Mailer.f_SendMail(NVel::NStr::CStr("User"), NVel::NStr::CStr("user@corp.test"), NVel::NStr::CStr("Welcome to the project server"), Message, 0);
		return (NVelBench::fg_Now() - Start) / nMails;
	}
}

VEL_BENCH(sync_first_run_mail_spool)
{
	int nUsers = 2500;
	if (char const *pUsers = std::getenv("VEL_BENCH_SPOOL_USERS"))
		nUsers = std::atoi(pUsers);
	try
	{
		NVelTest::CSlapd Slapd;
		Slapd.f_AddLdif(NVelTest::fg_FlatDirectoryLdif(nUsers, 0));
		NVelTest::CTempFolder MailOut;
		std::string OutUnix = NVelTest::CPeerProcess::fs_ToUnixPath(MailOut.f_Windows());
		int Port = NVelTest::CPeerProcess::fs_FreePort();
		NVelTest::CPeerProcess Smtp("exec /usr/bin/python3 " + NVelTest::CPeerProcess::fs_RepoRoot() + "/testenv/peers/smtp_peer.py --port "
			+ std::to_string(Port) + " --mode plain --discard --out " + OutUnix);
		if (!NVelTest::CPeerProcess::fs_WaitForPort(Port, 20.0))
		{
			std::printf("mail_spool: the SMTP server did not start\n");
			return;
		}
		for (int Round = 1; Round <= 2; ++Round)
		{
			double Off = fg_QueueMails(false);
			double On = fg_QueueMails(true);
			NVelBench::fg_Report("f_SendMail of a welcome-size mail, server away: spool on", On, "spool off (memory only)", Off);
		}
		for (int Round = 1; Round <= 2; ++Round)
		{
			CRun Off = fg_FirstRun(Slapd, Port, false);
			CRun On = fg_FirstRun(Slapd, Port, true);
			char What[160];
			std::snprintf(What, sizeof(What), "first run, %d creations with welcome mails, round %d: spool on", nUsers, Round);
			NVelBench::fg_Report(What, On.m_Seconds, "spool off (memory only)", Off.m_Seconds, "s");
			std::snprintf(What, sizeof(What), "  per creation, round %d: spool on", Round);
			NVelBench::fg_Report(What, On.m_Seconds / double(nUsers), "spool off", Off.m_Seconds / double(nUsers));
			std::printf("  resources created: spool on %lld, off %lld; mails still queued at the run's end: on %lld, off %lld\n",
				(long long)On.m_nCreated, (long long)Off.m_nCreated, (long long)On.m_nQueued, (long long)Off.m_nQueued);
		}
	}
	catch (std::exception const &_Exception)
	{
		std::printf("sync_first_run_mail_spool: %s\n", _Exception.what());
	}
}
