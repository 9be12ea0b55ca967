#include "bench_runner.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/test/sync_scenario_host.h"
#include "testenv/flat_directory.h"
#include "testenv/loopback_server.h"
#include "testenv/refusing_port.h"
#include "testenv/temp_folder.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

// What the mail spool costs a first run: a full synchronisation that creates every user of a flat
// directory (VEL_BENCH_SPOOL_USERS, default 2,500) in an empty simulated server, each creation
// queueing its welcome mail and the administrator's copy, with the mailer delivering to the local
// SMTP server meanwhile. Each mail queued is written into the spool before the creation goes on;
// the run is timed with the spool and without it (the mailer as before, memory only), twice each in
// alternation, every run on a fresh server.
//
// sync_first_run_doubt: the same first run with the spool, with the records of creations in doubt
// (a record appended before each creation, marked once its welcome mail is in the spool and ended once
// it is paired) and without them, twice each in alternation; beside it what the other form of record
// would have cost: the state file (as that run left it) rewritten whole once per record, against an
// append of one record to the file of creations in doubt.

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

	// The peers of a first run: a flat directory of VEL_BENCH_SPOOL_USERS (default 2,500) users and the
	// local SMTP server, which keeps no mail.
	struct CFirstRunPeers
	{
		CFirstRunPeers()
		{
			if (char const *pUsers = std::getenv("VEL_BENCH_SPOOL_USERS"))
				m_nUsers = std::atoi(pUsers);
			m_Slapd.f_AddLdif(NVelTest::fg_FlatDirectoryLdif(m_nUsers, 0));
			m_pSmtp = std::make_unique<NVelTest::CPeerProcess>("exec /usr/bin/python3 " + NVelTest::CPeerProcess::fs_RepoRoot()
				+ "/testenv/peers/smtp_peer.py --port " + std::to_string(m_Port) + " --mode plain --discard --out "
				+ NVelTest::CPeerProcess::fs_ToUnixPath(m_MailOut.f_Windows()));
			if (!NVelTest::CPeerProcess::fs_WaitForPort(m_Port, 20.0))
				throw std::runtime_error("the SMTP server did not start");
		}

		int m_nUsers = 2500;
		NVelTest::CSlapd m_Slapd;
		NVelTest::CTempFolder m_MailOut;
		int m_Port = NVelTest::CPeerProcess::fs_FreePort();
		std::unique_ptr<NVelTest::CPeerProcess> m_pSmtp;
	};

	struct CRun
	{
		double m_Seconds = -1.0;
		int64_t m_nCreated = 0;
		NVel::mint m_nQueued = 0;
	};

	// _pStateFolder: the run keeps its state file and its records of creations in doubt there (else it
	// keeps none); _bRecords: those records are written.
	CRun fg_FirstRun(NVelTest::CSlapd &_Slapd, int _SMTPPort, bool _bSpool, bool _bRecords = false, NVelTest::CTempFolder *_pStateFolder = nullptr)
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
			if (_pStateFolder)
				Host.m_StateFolder = NVel::NStr::CStr(_pStateFolder->f_Framework().c_str());
			NAuthIntegration::CDirectorySync Sync(Host);
			Sync.f_SetDoubtRecords(_bRecords);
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
	try
	{
		CFirstRunPeers Peers;
		for (int Round = 1; Round <= 2; ++Round)
		{
			double Off = fg_QueueMails(false);
			double On = fg_QueueMails(true);
			NVelBench::fg_Report("f_SendMail of a welcome-size mail, server away: spool on", On, "spool off (memory only)", Off);
		}
		for (int Round = 1; Round <= 2; ++Round)
		{
			CRun Off = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, false);
			CRun On = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, true);
			char What[160];
			std::snprintf(What, sizeof(What), "first run, %d creations with welcome mails, round %d: spool on", Peers.m_nUsers, Round);
			NVelBench::fg_Report(What, On.m_Seconds, "spool off (memory only)", Off.m_Seconds, "s");
			std::snprintf(What, sizeof(What), "  per creation, round %d: spool on", Round);
			NVelBench::fg_Report(What, On.m_Seconds / double(Peers.m_nUsers), "spool off", Off.m_Seconds / double(Peers.m_nUsers));
			std::printf("  resources created: spool on %lld, off %lld; mails still queued at the run's end: on %lld, off %lld\n",
				(long long)On.m_nCreated, (long long)Off.m_nCreated, (long long)On.m_nQueued, (long long)Off.m_nQueued);
		}
	}
	catch (std::exception const &_Exception)
	{
		std::printf("sync_first_run_mail_spool: %s\n", _Exception.what());
	}
}

namespace
{
	// Seconds per save of the state file in _Folder, each with one section changed (so that it writes).
	double fg_StateRewrite(NVelTest::CTempFolder &_Folder, NVel::mint &o_nBytes)
	{
		NAuthIntegration::CSyncStateFile State(NVel::NStr::CStr(_Folder.f_Framework(NAuthIntegration::CSyncStateFile::mc_pFileName).c_str()));
		NVel::NStr::CStr Note;
		if (State.f_Load(Note) != NAuthIntegration::CSyncStateFile::ELoad_Read)
			return -1.0;
		o_nBytes = 0;
		constexpr int nSaves = 200;
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < nSaves; ++i)
		{
			State.f_Set(1000, std::string(64, char('a' + i % 26)));
			NVel::NStr::CStr Error;
			if (!State.f_Save(Error))
				return -1.0;
		}
		double Seconds = (NVelBench::fg_Now() - Start) / nSaves;
		std::string Bytes;
		bool bLonger = false;
		NVel::NStr::CStr Error;
		NVel::NQE::NSMTP::CSpoolFile(State.f_GetPath()).f_Read(NAuthIntegration::CSyncStateFile::mc_MaxBytes, Bytes, bLonger, Error);
		o_nBytes = Bytes.size();
		return Seconds;
	}

	// Seconds per record appended to a file of creations in doubt (a BEGN, then its DONE: two records).
	double fg_RecordAppend()
	{
		NVelTest::CTempFolder Folder;
		NAuthIntegration::CDoubtJournal Journal(NVel::NStr::CStr(Folder.f_Framework(NAuthIntegration::CDoubtJournal::mc_pFileName).c_str()));
		NVel::NStr::CStr Note;
		Journal.f_Load(Note);
		constexpr int nRecords = 2000;
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < nRecords; ++i)
		{
			uint64_t Id = Journal.f_Begin(NAuthIntegration::EDoubtKind_Resource, -1, NVel::NStr::CStr("AAECAwQFBgcICQoLDA0ODw=="), NVel::NStr::CStr("user12345"));
			NVel::NStr::CStr Error;
			Journal.f_Done(Id, Error);
		}
		return (NVelBench::fg_Now() - Start) / (2 * nRecords);
	}
}

VEL_BENCH(sync_first_run_doubt)
{
	try
	{
		CFirstRunPeers Peers;
		for (int Round = 1; Round <= 2; ++Round)
		{
			NVelTest::CTempFolder OffFolder, OnFolder;
			CRun Off = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, true, false, &OffFolder);
			CRun On = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, true, true, &OnFolder);
			char What[160];
			std::snprintf(What, sizeof(What), "first run, %d creations with welcome mails, round %d: records of creations in doubt", Peers.m_nUsers, Round);
			NVelBench::fg_Report(What, On.m_Seconds, "without them", Off.m_Seconds, "s");
			std::snprintf(What, sizeof(What), "  per creation, round %d: records", Round);
			NVelBench::fg_Report(What, On.m_Seconds / double(Peers.m_nUsers), "without", Off.m_Seconds / double(Peers.m_nUsers));
			std::printf("  resources created: records %lld, without %lld\n", (long long)On.m_nCreated, (long long)Off.m_nCreated);
			if (Round == 2)
			{
				NVel::mint nBytes = 0;
				double Rewrite = fg_StateRewrite(OnFolder, nBytes);
				double Append = fg_RecordAppend();
				std::snprintf(What, sizeof(What), "one record: appended to its own file");
				NVelBench::fg_Report(What, Append, "the state file rewritten whole", Rewrite);
				std::printf("  (the state file after the run: %llu bytes; a creation writes 3 records)\n", (unsigned long long)nBytes);
			}
		}
	}
	catch (std::exception const &_Exception)
	{
		std::printf("sync_first_run_doubt: %s\n", _Exception.what());
	}
}
