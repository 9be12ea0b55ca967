#include "bench_runner.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/reports/sync_mails.h"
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
// sync_first_run_mail_cost: what queueing the welcome mails costs the run itself: the same first run
// (spool and records of creations in doubt on) without any mail, with the mails going to a server that
// never answers (the mailer thread connects once and then waits: only the queueing is left), and with
// the mails delivered meanwhile (the mailer thread sending beside the worker), in alternation, twice;
// then the difference per mail queued. Beside it, a creation's share: its two welcome mails built
// against the same two queued (f_SendMail into the spool, the server silent), and queued while the
// mailer thread sends (its share of the queue's lock).
//
// sync_first_run_doubt: the same first run with the spool, with the records of creations in doubt
// (a record appended before each creation, marked once its welcome mail is in the spool and ended once
// it is paired) and without them, twice each in alternation; beside it what the other form of record
// would have cost: the state file (as that run left it) rewritten whole once per record, against an
// append of one record to the file of creations in doubt.
//
// mail_queue_password_room: f_SendMail of 5,000 welcome mails (each carrying an initial password) into
// a mailer whose server is away and whose spool limit holds about a sixth of them: the rest stay in
// memory, each known to find no room without writing the spool whole; against the same mails under
// the default limit (every one appended to the spool).

namespace
{
	std::string fg_Settings(int _Port, bool _bMails = true)
	{
		std::string Mails = _bMails ? "1" : "0";
		std::string Suffix = NVelTest::CSlapd::mc_pSuffix;
		return "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(_Port)
			+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + NVelTest::CSlapd::mc_pRootDN + ":"
			+ NVelTest::CSlapd::mc_pRootPassword
			+ "\"\n\tAutocreateResources\n\t{\n\t\tSearchBase \"ou=People," + Suffix
			+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n\t\tEmailAttribute mail\n\t\tResourceNameAttribute "
			  "sAMAccountName\n\t\tResourceGUIDAttribute objectGUID\n\t\tSendPasswordEmailToResource "
			+ Mails + "\n\t\tSendPasswordEmailToAdmin " + Mails + "\n\t}\n}\n";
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

	struct CRunOptions
	{
		bool m_bSpool = true;
		// The records of creations in doubt are written.
		bool m_bRecords = false;
		// The run keeps its state file and its records of creations in doubt there (else it keeps none).
		NVelTest::CTempFolder *m_pStateFolder = nullptr;
		// The welcome mail and the administrator's copy per creation.
		bool m_bMails = true;
		// After the run, the mails leave before the next run (false: a server that never takes them).
		bool m_bDrain = true;
	};

	CRun fg_FirstRun(NVelTest::CSlapd &_Slapd, int _SMTPPort, CRunOptions const &_Options)
	{
		CRun Run;
		NVelTest::CSimServer Server;
		Server.f_ControlOk(R"({"control":"persist","on":false})");
		Server.f_ControlOk(R"({"control":"set_default","identifier":"corvane.authintegration","path":"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton","value":"Unset"})");
		NVelTest::CTempFolder Folder;
		NVel::NQE::CQEEmailSMTP Mailer;
		if (_Options.m_bSpool)
			Mailer.f_SetSpoolFolder(NVel::NStr::CStr(Folder.f_Framework().c_str()));
		NSyncTest::CScenarioHost::fs_ConfigureMailer(Mailer, _SMTPPort);
		{
			NSyncTest::CScenarioHost Host(Server, Mailer, fg_Settings(_Slapd.f_Port(), _Options.m_bMails));
			if (_Options.m_pStateFolder)
				Host.m_StateFolder = NVel::NStr::CStr(_Options.m_pStateFolder->f_Framework().c_str());
			NAuthIntegration::CDirectorySync Sync(Host);
			Sync.f_SetDoubtRecords(_Options.m_bRecords);
			double Start = NVelBench::fg_Now();
			Sync.f_FullSync();
			Run.m_Seconds = NVelBench::fg_Now() - Start;
			Run.m_nQueued = Mailer.f_GetPendingCount();
			Run.m_nCreated = NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"counts"})"), "resources");
		}
		// Not timed: the mails leave, so that the next run starts with an idle mail server.
		if (_Options.m_bDrain && !Mailer.f_WaitForQueue(600.0))
			NVelBench::fg_Fail("mail_spool: the mailer did not finish\n");
		return Run;
	}

	// f_SendMail alone, 5,000 times, into a mailer whose server is away (nothing leaves the queue):
	// seconds per mail. _SpoolLimit: 0 for the default.
	double fg_QueueMails(bool _bSpool, bool _bCarriesPassword = false, NVel::mint _SpoolLimit = 0)
	{
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		Message.f_AddLinkLines(NVel::NStr::CStr(std::string(1200, 'w').c_str()));
		NVelTest::CTempFolder Folder;
		NVelTest::CWinSockUser WinSock;
		NVelTest::CRefusingPort const Refusing;
		NVel::NQE::CQEEmailSMTP Mailer;
		if (_bSpool)
			Mailer.f_SetSpoolFolder(NVel::NStr::CStr(Folder.f_Framework().c_str()));
		if (_SpoolLimit > 0)
			Mailer.f_SetSpoolLimit(_SpoolLimit);
		NVel::NQE::CQEEmailSMTP::CSettings Settings;
		Settings.m_ServerHost = "127.0.0.1";
		Settings.m_ServerPort = Refusing.f_GetPort();
		Settings.m_SenderAddress = "integration@corp.test";
		Mailer.f_SetSettings(Settings);
		constexpr int nMails = 5000;
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < nMails; ++i)
			Mailer.f_SendMail(NVel::NStr::CStr("User"), NVel::NStr::CStr("user@corp.test"), NVel::NStr::CStr("Welcome to the project server"), Message, 0,
				_bCarriesPassword);
		double Seconds = (NVelBench::fg_Now() - Start) / nMails;
		if (Mailer.f_GetPendingCount() != nMails)
			NVelBench::fg_Fail("mail_spool: %lld of %d mails queued\n", (long long)Mailer.f_GetPendingCount(), nMails);
		return Seconds;
	}
}

VEL_BENCH(mail_queue_password_room)
{
	for (int Round = 1; Round <= 2; ++Round)
	{
		double Within = fg_QueueMails(true, true);
		double Past = fg_QueueMails(true, true, 2 * 1024 * 1024);
		NVelBench::fg_Report("f_SendMail of a welcome mail, server away, spool full of welcome mails", Past, "spool with room", Within);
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
			CRunOptions Options;
			Options.m_bSpool = false;
			CRun Off = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, Options);
			Options.m_bSpool = true;
			CRun On = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, Options);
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
		NVelBench::fg_Fail("sync_first_run_mail_spool: %s\n", _Exception.what());
	}
}

namespace
{
	// A creation's welcome mail and the administrator's copy, as the first run builds them (with a text
	// of the usual length, where the run's settings leave it empty).
	NAuthIntegration::CSyncMailList fg_BuildWelcome()
	{
		NAuthIntegration::CSyncMailUser User;
		User.m_WelcomeSubject = "Welcome to the project server";
		User.m_WelcomeText = "Your account on the project server {1} (database {0}) is ready.\r\nAccount: {2}\r\nPassword: {3}\r\nWeb: {4}\r\n";
		User.m_Name = "user01234";
		User.m_SendPasswordEmailToResource = 1;
		User.m_SendPasswordEmailToAdmin = 1;
		NAuthIntegration::CSyncMailCommon const Common{"Demo", "kvx.corp.test", "https://kvx.corp.test/", "Admin", "admin@corp.test"};
		return NAuthIntegration::fg_BuildWelcomeMails(User, Common, NVel::NStr::CStr("user01234"), NVel::NStr::CStr("user01234@corp.test"),
			NVel::NStr::CStr("Abcdefgh1234"), 1);
	}

	// Seconds per creation: its two welcome mails built.
	double fg_WelcomeBuild()
	{
		constexpr int nCreations = 2500;
		NVel::mint nMails = 0;
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < nCreations; ++i)
			nMails += fg_BuildWelcome().f_GetLen();
		if (nMails != 2 * nCreations)
			throw std::runtime_error("a welcome build gave other than two mails");
		return (NVelBench::fg_Now() - Start) / nCreations;
	}

	// Seconds per creation: its two welcome mails queued into the spool of a mailer whose server is at
	// _SMTPPort (not waited for: the mails still queued go with the mailer).
	double fg_WelcomeQueue(int _SMTPPort)
	{
		constexpr int nCreations = 2500;
		NAuthIntegration::CSyncMailList Mails = fg_BuildWelcome();
		NVelTest::CTempFolder Folder;
		NVel::NQE::CQEEmailSMTP Mailer;
		Mailer.f_SetSpoolFolder(NVel::NStr::CStr(Folder.f_Framework().c_str()));
		NSyncTest::CScenarioHost::fs_ConfigureMailer(Mailer, _SMTPPort);
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < nCreations; ++i)
		{
			for (auto const &Mail : Mails)
			{
				if (!Mailer.f_SendMail(Mail.m_RecipientName, Mail.m_RecipientAddress, Mail.m_Subject, Mail.m_Message, Mail.m_Importance))
					throw std::runtime_error("a welcome mail did not reach the spool");
			}
		}
		return (NVelBench::fg_Now() - Start) / nCreations;
	}
}

VEL_BENCH(sync_first_run_mail_cost)
{
	try
	{
		CFirstRunPeers Peers;
		NVelTest::CWinSockUser WinSock;
		NVelTest::CSilentPort const Silent;
		double const nMails = 2.0 * Peers.m_nUsers;
		for (int Round = 1; Round <= 2; ++Round)
		{
			NVelTest::CTempFolder OffFolder, SilentFolder, SentFolder;
			CRunOptions Options;
			Options.m_bRecords = true;
			Options.m_bMails = false;
			Options.m_pStateFolder = &OffFolder;
			CRun Off = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, Options);
			Options.m_bMails = true;
			Options.m_bDrain = false;
			Options.m_pStateFolder = &SilentFolder;
			CRun Quiet = fg_FirstRun(Peers.m_Slapd, Silent.f_GetPort(), Options);
			Options.m_bDrain = true;
			Options.m_pStateFolder = &SentFolder;
			CRun Sent = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, Options);
			char What[160];
			std::snprintf(What, sizeof(What), "first run, %d creations, round %d: mails to a silent server", Peers.m_nUsers, Round);
			NVelBench::fg_Report(What, Quiet.m_Seconds, "no mails", Off.m_Seconds, "s");
			std::snprintf(What, sizeof(What), "first run, %d creations, round %d: mails sent meanwhile", Peers.m_nUsers, Round);
			NVelBench::fg_Report(What, Sent.m_Seconds, "no mails", Off.m_Seconds, "s");
			std::snprintf(What, sizeof(What), "  per mail queued, round %d: silent server", Round);
			NVelBench::fg_Note(What, 1e6 * (Quiet.m_Seconds - Off.m_Seconds) / nMails, "us");
			std::snprintf(What, sizeof(What), "  per mail queued, round %d: mails sent meanwhile", Round);
			NVelBench::fg_Note(What, 1e6 * (Sent.m_Seconds - Off.m_Seconds) / nMails, "us");
			std::printf("  resources created: no mails %lld, silent %lld, sent %lld; mails still queued at the run's end: silent %lld, sent %lld\n",
				(long long)Off.m_nCreated, (long long)Quiet.m_nCreated, (long long)Sent.m_nCreated, (long long)Quiet.m_nQueued, (long long)Sent.m_nQueued);
		}
		double QueueSilent = fg_WelcomeQueue(Silent.f_GetPort());
		double QueueSent = fg_WelcomeQueue(Peers.m_Port);
		NVelBench::fg_Report("a creation's two welcome mails: built", fg_WelcomeBuild(), "queued, silent server", QueueSilent);
		NVelBench::fg_Report("  queued while the mailer sends", QueueSent, "queued, silent server", QueueSilent);
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("sync_first_run_mail_cost: %s\n", _Exception.what());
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
			CRunOptions Options;
			Options.m_pStateFolder = &OffFolder;
			CRun Off = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, Options);
			Options.m_bRecords = true;
			Options.m_pStateFolder = &OnFolder;
			CRun On = fg_FirstRun(Peers.m_Slapd, Peers.m_Port, Options);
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
		NVelBench::fg_Fail("sync_first_run_doubt: %s\n", _Exception.what());
	}
}
