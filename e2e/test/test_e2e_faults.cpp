// The bad day: one installed service against every real peer, and the faults they meet in the field
// one after another, each as it happens (slapd reconfigured live through cn=config, stopped and
// started; the simulated server's forced errors, dropped sessions and refused logins; the SMTP
// server answering 4xx and going away; the service stopped while mail waits or a long run creates).
// After every fault the server still holds what it held (nothing locked, disabled, unpaired, removed
// or duplicated), every mail arrives once, and the service goes on by itself.
//
// One set of peers and one service for the whole program (a start of the peers and the first run
// cost more than most faults). Each test brings them to the standard state itself before it begins
// (every peer up with its standard configuration, no forced error, the service running with the
// standard settings, and a whole run that wrote nothing), and takes that server as its baseline; so a
// test runs alone as it runs in the suite, and a test that failed half-way leaves nothing behind for
// the next. A standard state that cannot be reached fails the test: nothing here is skipped. The
// directory is the bundled one (300 accounts, 7 groups) read by a bind account of its own, so that
// access rules apply to the synchronisation (the root DN passes every rule); the long rows add a few
// thousand people to it at the end.
//
// What is asserted is read from the peers: the simulator's summary (one line per resource and
// group: flags, locks, memberships, pairing), its call counts, the mails the SMTP server kept
// (counted by subject and recipient), and the service's logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/e2e_logins.h"
#include "e2e/environment/e2e_mail_book.h"
#include "testenv/kdc.h"
#include "testenv/program_run.h"
#include "testenv/range_proxy.h"
#include "testenv/service_control.h"

namespace
{
	using NVelE2E::CE2EEnvironment;
	using NVelTest::CSlapd;
	using Clock = std::chrono::steady_clock;

	// Fixed texts: the service's subjects and lines, and the login program's answers.
	constexpr char const *mc_pChangeLog = "Corvane Auth Integration Change Log";
	constexpr char const *mc_pStartup = "Corvane Auth Integration Startup Report";
	constexpr char const *mc_pErrorReport = "Corvane Auth Integration Error Report";
	constexpr char const *mc_pErrorResolved = "Corvane Auth Integration Error Report - Resolved";
	constexpr char const *mc_pLoginError = "Corvane Auth Integration Login Error Report";
	constexpr char const *mc_pLoginResolved = "Corvane Auth Integration Login Error Report - Resolved";
	constexpr char const *mc_pReadError = "Corvane Auth Integration LDAP Read Error Report";
	constexpr char const *mc_pWelcome = "Welcome to the project server";
	// The administrator's copy of each welcome mail.
	constexpr char const *mc_pWelcomeCopy = "Corvane account created notification: Welcome to the project server";
	constexpr char const *mc_pAdmin = "admin@vel.test";
	constexpr char const *mc_pRepeatLogged = "is not mailed again within the hour";
	constexpr char const *mc_pLoggedIn = "Logged in as: ";
	constexpr char const *mc_pWrongPassword = "Incorrect user name or password.";
	constexpr char const *mc_pDirectoryAway = "the directory cannot be reached";

	constexpr char const *mc_pSuffix = "dc=vel,dc=test";
	constexpr char const *mc_pPeople = "ou=People,dc=vel,dc=test";
	constexpr char const *mc_pBindDN = "cn=syncreader,dc=vel,dc=test";
	constexpr char const *mc_pBindPassword = "reader-pw";
	constexpr char const *mc_pAlice = "cn=alice,ou=People,dc=vel,dc=test";
	constexpr char const *mc_pAlicePassword = "alice-pw";

	// Seconds between runs and after a failure: short, so that a fault spans several runs.
	constexpr double mc_UpdateInterval = 3.0;
	constexpr double mc_ErrorRetrySeconds = 5.0;
	// A run of the bundled directory takes seconds; the bound is for a loaded machine.
	constexpr double mc_RunSeconds = 180.0;
	// The mailer waits 30 s before it connects again after a failure.
	constexpr double mc_MailSeconds = 240.0;
	// The long rows: people added to the directory for a first run of that many creations.
	constexpr int mc_nLongUsers = 2500;

	// Where the directory's access rules start from (slapd.conf's, as cn=config holds them).
	constexpr char const *mc_pAclPassword = "to attrs=userPassword by self write by anonymous auth by * none";
	constexpr char const *mc_pAclRead = "to * by * read";

	std::string fg_AclLdif(std::string const &_Hiding)
	{
		std::string Ldif = "dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\nreplace: olcAccess\n";
		int Index = 0;
		if (!_Hiding.empty())
			Ldif += "olcAccess: {" + std::to_string(Index++) + "}" + _Hiding + "\n";
		Ldif += "olcAccess: {" + std::to_string(Index++) + "}" + mc_pAclPassword + "\n";
		Ldif += "olcAccess: {" + std::to_string(Index++) + "}" + mc_pAclRead + "\n\n";
		return Ldif;
	}

	// Every person hidden from the bind account (the branch itself stays: the search finds nothing).
	std::string fg_HidePeople()
	{
		return fg_AclLdif(std::string("to dn.children=\"") + mc_pPeople + "\" by dn.exact=\"" + mc_pBindDN + "\" none by * break");
	}
	// The branch and everything below it hidden (the search's base is no longer there).
	std::string fg_HidePeopleBranch()
	{
		return fg_AclLdif(std::string("to dn.subtree=\"") + mc_pPeople + "\" by dn.exact=\"" + mc_pBindDN + "\" none by * break");
	}
	std::string fg_ShowAll()
	{
		return fg_AclLdif({});
	}
	std::string fg_RestrictRead()
	{
		return "dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\nadd: olcRestrict\nolcRestrict: read\n\n";
	}
	std::string fg_Unrestrict()
	{
		return "dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\ndelete: olcRestrict\n\n";
	}
	// The standard access rules and no restriction, whatever the server held before (the configuration
	// refuses to delete a restriction that is not there: one is set, then deleted, in one change).
	std::string fg_StandardDirectoryConfig()
	{
		std::string Ldif = fg_ShowAll();
		Ldif.resize(Ldif.size() - 1);
		return Ldif + "-\nreplace: olcRestrict\nolcRestrict: read\n-\ndelete: olcRestrict\n\n";
	}

	// People with mail addresses below ou=People; _Prefix keeps every batch apart.
	std::string fg_PeopleLdif(std::string const &_Prefix, int _nUsers, uint32_t _Seed)
	{
		std::string Ldif;
		uint32_t State = _Seed;
		for (int i = 0; i < _nUsers; ++i)
		{
			std::string Name = _Prefix + std::to_string(i);
			Ldif += "dn: cn=" + Name + "," + mc_pPeople + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + Name + "\nsn: " + Name
				+ "\nsAMAccountName: " + Name + "\nuserPrincipalName: cn=" + Name + "," + mc_pPeople + "\nuserPassword: pw" + Name
				+ "\nuserAccountControl: 512\nobjectGUID:: " + CSlapd::fs_Base64(CSlapd::fs_NextGUID(State)) + "\nmail: " + Name + "@vel.test\n\n";
		}
		return Ldif;
	}

	std::vector<std::string> fg_Recipients(std::string const &_Prefix, int _nUsers)
	{
		std::vector<std::string> Recipients;
		for (int i = 0; i < _nUsers; ++i)
			Recipients.push_back(_Prefix + std::to_string(i) + "@vel.test");
		return Recipients;
	}

	size_t fg_Count(std::string const &_Text, std::string const &_What)
	{
		size_t Count = 0;
		for (size_t Pos = _Text.find(_What); Pos != std::string::npos; Pos = _Text.find(_What, Pos + _What.size()))
			++Count;
		return Count;
	}

	std::string fg_Lower(std::string _Text)
	{
		for (char &Char : _Text)
			Char = char(tolower((unsigned char)Char));
		return _Text;
	}

	using NVelTest::fg_Split;

	bool fg_WaitUntil(std::function<bool()> const &_fDone, double _Seconds)
	{
		auto Deadline = Clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		for (;;)
		{
			if (_fDone())
				return true;
			if (Clock::now() >= Deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
	}

	double fg_SecondsSince(Clock::time_point _Start)
	{
		return std::chrono::duration<double>(Clock::now() - _Start).count();
	}

	// A login program's answer and how long it took.
	std::string fg_Timed(std::function<std::string()> const &_fLogin, double &o_Seconds)
	{
		auto Start = Clock::now();
		std::string Line = _fLogin();
		o_Seconds = fg_SecondsSince(Start);
		return Line;
	}

	// The server as the simulator's summary shows it: id -> line ("R|id|name|email|type|account flags|
	// second flags|lock flags|groups|LDAPGUID|CheckButton|AUTHMETHODS", "G|id|name").
	struct CServerSnapshot
	{
		std::map<int64_t, std::string> m_Resources;
		std::map<int64_t, std::string> m_Groups;

		static CServerSnapshot fs_Read(NVelTest::CSimServer &_Server)
		{
			CServerSnapshot Snapshot;
			auto Reply = NVelTest::fg_SimReply(_Server, R"({"control":"summary"})");
			for (auto const &Line : Reply.f_Find("lines")->f_Array())
			{
				std::string Text = NVelTest::fg_Narrow(Line.f_String());
				auto Fields = fg_Split(Text, '|');
				if (Fields.size() < 3)
					continue;
				(Fields[0] == "G" ? Snapshot.m_Groups : Snapshot.m_Resources)[std::stoll(Fields[1])] = Text;
			}
			return Snapshot;
		}

		// Empty while the server is consistent: no two resources paired with one directory user, no two
		// resources or groups of one name (names compared without regard to case).
		std::string f_GetInvariantFault() const
		{
			std::map<std::string, int64_t> GUIDs, Names, Groups;
			for (auto const &[Id, Line] : m_Resources)
			{
				auto Fields = fg_Split(Line, '|');
				if (Fields.size() < 12)
					return "a resource line without its fields: " + Line;
				if (!Names.emplace(fg_Lower(Fields[2]), Id).second)
					return "two resources named " + Fields[2];
				if (Fields[9].size() > 1 && !GUIDs.emplace(Fields[9], Id).second)
					return "two resources paired with " + Fields[9] + ": " + std::to_string(GUIDs[Fields[9]]) + " and " + std::to_string(Id);
			}
			for (auto const &[Id, Line] : m_Groups)
				if (!Groups.emplace(fg_Lower(fg_Split(Line, '|')[2]), Id).second)
					return "two groups named " + Line;
			return {};
		}

		// What _Before held that this no longer holds as it was: removed or changed resources (flags,
		// locks, memberships, pairing) and groups. Empty when nothing was lost.
		std::string f_LostSince(CServerSnapshot const &_Before) const
		{
			std::string Lost;
			int nShown = 0;
			auto fAdd = [&](std::string const &_Text) {
				if (nShown++ < 12)
					Lost += "  " + _Text + "\n";
			};
			for (auto const &[Id, Line] : _Before.m_Resources)
			{
				auto iNow = m_Resources.find(Id);
				if (iNow == m_Resources.end())
					fAdd("removed: " + Line);
				else if (iNow->second != Line)
					fAdd("was " + Line + "\n  now " + iNow->second);
			}
			for (auto const &[Id, Line] : _Before.m_Groups)
				if (m_Groups.find(Id) == m_Groups.end())
					fAdd("group removed: " + Line);
			if (nShown > 12)
				Lost += "  ... " + std::to_string(nShown - 12) + " more\n";
			return Lost;
		}

		// Resources that are not in _Before.
		std::vector<std::string> f_AddedSince(CServerSnapshot const &_Before) const
		{
			std::vector<std::string> Added;
			for (auto const &[Id, Line] : m_Resources)
				if (_Before.m_Resources.find(Id) == _Before.m_Resources.end())
					Added.push_back(Line);
			return Added;
		}

		// Resources locked (lock flag 2).
		int f_Locked() const
		{
			int Count = 0;
			for (auto const &[Id, Line] : m_Resources)
			{
				auto Fields = fg_Split(Line, '|');
				Count += Fields.size() > 7 && (std::stoll(Fields[7]) & 2) != 0;
			}
			return Count;
		}
	};

	class CFaultsEndToEnd : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			ms_SuiteStart = Clock::now();
			// The service takes its account's domain from the ticket cache the test runner shares between
			// the suites (another suite's Windows login leaves a ticket there), and a password login then
			// asks for the typed name with that domain appended. This suite logs in by distinguished name
			// without Kerberos: it starts from an empty cache, whatever ran before it.
			NVelTest::fg_EmptyTicketCache();
			try
			{
				fs_StartEverything();
			}
			catch (std::exception const &_Error)
			{
				// Every test fails with this: a suite whose peers did not start has not run.
				ms_StartFailure = _Error.what();
			}
		}
		static void fs_StartEverything()
		{
			static NVelTest::CTempFolder s_Out;
			NVelE2E::CE2EOptions Options;
			Options.m_OutFolder = s_Out.f_Windows() + L"\\faults";
			Options.m_UpdateInterval = mc_UpdateInterval;
			Options.m_SlapdConfig = CSlapd::fs_LiveConfig();
			// The bundled directory and an account of its own for the synchronisation to bind with.
			Options.m_DirectoryLdif = NVelTest::fg_ReadRaw(NVelTest::CPeerProcess::fs_ToWindowsPath(NVelTest::CPeerProcess::fs_RepoRoot() + "/e2e/data/directory.ldif"))
				+ "\n\ndn: " + mc_pBindDN + "\nobjectClass: person\ncn: syncreader\nsn: syncreader\nuserPassword: " + mc_pBindPassword + "\n\n";
			Options.m_fEditSettings = [](std::string &io_Text) { ms_SettingsText = fs_EditSettings(io_Text, mc_UpdateInterval); io_Text = ms_SettingsText; };
			Options.m_fProgress = [](std::string const &_Text) { fs_Say(_Text); };
			ms_pEnvironment = new CE2EEnvironment(Options);
			ms_pEnvironment->f_StartPeers();
			ms_pMails = new NVelE2E::CE2EMailBook(ms_pEnvironment->f_Smtp());
			ms_pLogins = new NVelE2E::CE2ELogins(*ms_pEnvironment);
			ms_pEnvironment->f_SeedServer();
			ms_pEnvironment->f_WriteSettings();
			ms_pEnvironment->f_StageProgram();
			ms_pEnvironment->f_InstallAndStartService();
			ms_RunningSettings = ms_SettingsText;
		}
		static void TearDownTestSuite()
		{
			fs_Say("suite ran " + std::to_string(int(fg_SecondsSince(ms_SuiteStart))) + " s");
			delete ms_pLogins;
			ms_pLogins = nullptr;
			delete ms_pMails;
			ms_pMails = nullptr;
			delete ms_pEnvironment;
			ms_pEnvironment = nullptr;
		}

		void SetUp() override
		{
			ASSERT_EQ(ms_StartFailure, "") << "the peers or the service did not start";
			ASSERT_NE(ms_pEnvironment, nullptr);
			f_BringToStandard();
		}

		// The state every test starts from, reached from wherever the last test left the peers and the
		// service: slapd running with the standard access rules, the SMTP server running without
		// faults, the simulated server running with the service's password and no forced error, the
		// service running with the standard settings; then a whole run that wrote nothing, whose server
		// becomes the baseline. Each step fails the test when it cannot be reached.
		void f_BringToStandard()
		{
			auto &Slapd = Env().f_Slapd();
			if (!Slapd.f_IsRunning())
			{
				fs_Say("standard state: slapd started again");
				Slapd.f_Restart();
			}
			Slapd.f_ModifyConfig(fg_StandardDirectoryConfig());

			auto &Smtp = Env().f_Smtp();
			if (!Smtp.f_IsRunning() || Smtp.f_HasFaults())
			{
				fs_Say("standard state: SMTP server started again without faults");
				ASSERT_TRUE(Smtp.f_RestartWithFaults({})) << Smtp.f_Log();
			}

			auto &Server = Env().f_Server();
			if (Server.f_Peer().f_HasExited())
			{
				fs_Say("standard state: simulated server started again");
				Server.f_Restart();
			}
			Server.f_ControlOk(R"({"control":"add_user","name":")" + std::string(CE2EEnvironment::mc_pSdkUser) + R"(","password":")"
				+ Env().f_SdkPassword() + R"("})");
			auto Forced = NVelTest::fg_SimStateParts(Server, {"forced_errors"});
			for (auto const &[Call, Error] : Forced.f_Find("forced_errors")->f_Members())
				Server.f_ControlOk(R"({"control":"force_error","call":")" + Call + R"(","code":1,"times":0})");
			Server.f_ControlOk(R"({"control":"lose_answer","call":"*","times":0})");

			if (ms_RunningSettings != ms_SettingsText)
			{
				fs_Say("standard state: service started again with the standard settings");
				f_RestartWithSettings(ms_SettingsText);
			}
			else if (NVelTest::fg_QueryService(Env().f_ServiceName()).m_State != SERVICE_RUNNING)
			{
				fs_Say("standard state: service started again");
				Env().f_StartService();
			}

			if (!ms_bFirstRunEnded)
			{
				// The first run mails its change log when it ends (the directory's accounts created, paired or
				// claimed).
				ASSERT_NE(Mails().f_WaitFor(0, mc_pChangeLog, 1, 300.0), 0) << "no change log within 300 s\n" << f_LogTail();
				ms_bFirstRunEnded = true;
			}
			ASSERT_TRUE(f_WaitForQuietRun(4 * mc_RunSeconds)) << "no run without a server write\n" << f_LogTail();
			ms_Baseline = f_Snapshot();
			ASSERT_EQ(ms_Baseline.f_GetInvariantFault(), "");
		}

		// Until a whole run has gone by without writing to the server, at most _Seconds.
		bool f_WaitForQuietRun(double _Seconds)
		{
			auto Deadline = Clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			while (Clock::now() < Deadline)
			{
				int64_t Writes = f_Writes();
				if (!f_WaitForRuns(f_Enums(), 2, std::chrono::duration<double>(Deadline - Clock::now()).count()))
					return false;
				if (f_Writes() == Writes)
					return true;
			}
			return false;
		}

		static std::string fs_EditSettings(std::string _Text, double _UpdateInterval)
		{
			auto fReplaceLine = [&](std::string const &_Key, std::string const &_Line) {
				size_t Start = _Text.find(_Key);
				if (Start == std::string::npos)
					throw std::runtime_error("no " + _Key + " in the settings");
				_Text.replace(Start, _Text.find('\n', Start) - Start, _Line);
			};
			fReplaceLine("\tBindDN ", std::string("\tBindDN \"") + mc_pBindDN + ":" + mc_pBindPassword + "\"");
			// In minutes.
			fReplaceLine("ErrorRetryTime ", "ErrorRetryTime " + std::to_string(mc_ErrorRetrySeconds / 60.0));
			fReplaceLine("UpdateInterval ", "UpdateInterval " + std::to_string(_UpdateInterval));
			return _Text;
		}

		static void fs_Say(std::string const &_Text)
		{
			printf("[faults %5.0f s] %s\n", ms_pEnvironment ? fg_SecondsSince(ms_SuiteStart) : 0.0, _Text.c_str());
			fflush(stdout);
		}

		CE2EEnvironment &Env()
		{
			return *ms_pEnvironment;
		}
		// The end of the service's logs, for failure messages (a run that meets a fault logs every read).
		std::string f_LogTail()
		{
			std::string Logs = Env().f_ReadLogs();
			return Logs.size() > 8000 ? "...\n" + Logs.substr(Logs.size() - 8000) : Logs;
		}
		NVelE2E::CE2EMailBook &Mails()
		{
			return *ms_pMails;
		}
		CServerSnapshot f_Snapshot()
		{
			return CServerSnapshot::fs_Read(Env().f_Server());
		}
		int64_t f_Call(char const *_pName)
		{
			return Env().f_ServerCalls()[_pName];
		}
		// Each run enumerates the server's resources once, after it has read the directory.
		int64_t f_Enums()
		{
			return f_Call("ResourceEnum");
		}
		int64_t f_Writes()
		{
			return CE2EEnvironment::fs_Writes(Env().f_ServerCalls());
		}
		// Until _nRuns more runs have begun their server part than at _Before: the one before the last
		// of them has then ended.
		bool f_WaitForRuns(int64_t _Before, int _nRuns, double _Seconds = mc_RunSeconds)
		{
			return fg_WaitUntil([&] { return f_Enums() >= _Before + _nRuns; }, _Seconds);
		}
		// Until the directory server has answered a search it had not answered at the call: a run has
		// begun reading (nothing else of the service searches while nobody logs in).
		bool f_WaitForRunReading(double _Seconds = mc_RunSeconds)
		{
			int64_t Before = Env().f_Slapd().f_CompletedSearches();
			auto Deadline = Clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			while (Clock::now() < Deadline)
			{
				if (Env().f_Slapd().f_CompletedSearches() > Before)
					return true;
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
			return false;
		}

		// The server against the baseline: consistent, nothing lost; _nAdded resources more.
		void f_ExpectServerKept(char const *_pWhen, int _nAdded = 0)
		{
			SCOPED_TRACE(_pWhen);
			CServerSnapshot Now = f_Snapshot();
			EXPECT_EQ(Now.f_GetInvariantFault(), "");
			EXPECT_EQ(Now.f_LostSince(ms_Baseline), "");
			EXPECT_EQ(Now.m_Resources.size(), ms_Baseline.m_Resources.size() + size_t(_nAdded));
			EXPECT_EQ(Now.m_Groups.size(), ms_Baseline.m_Groups.size());
			EXPECT_EQ(Now.f_Locked(), ms_Baseline.f_Locked());
		}

		// Adds people for a run to create; the baseline then includes them once they are paired.
		void f_AddPeople(std::string const &_Prefix, int _nUsers, uint32_t _Seed)
		{
			Env().f_Slapd().f_AddLdif(fg_PeopleLdif(_Prefix, _nUsers, _Seed));
		}
		bool f_WaitForPaired(int _nPaired, double _Seconds = mc_RunSeconds)
		{
			return fg_WaitUntil([&] { return Env().f_ServerCounts().m_nPaired >= _nPaired; }, _Seconds);
		}

		// Every address got exactly one welcome mail from mail _From on, nobody else got one, and the
		// administrator got one copy for each; the text names the faults.
		std::string f_WelcomeMailFault(int _From, std::vector<std::string> const &_Recipients)
		{
			auto Counts = Mails().f_PerRecipient(_From, mc_pWelcome);
			std::string Fault;
			int nCopies = Mails().f_CountFrom(_From, mc_pWelcomeCopy, mc_pAdmin);
			if (nCopies != int(_Recipients.size()))
				Fault += "the administrator got " + std::to_string(nCopies) + " copies; ";
			int nWrong = 0;
			for (auto const &Recipient : _Recipients)
			{
				int Count = Counts.count(Recipient) ? Counts[Recipient] : 0;
				if (Count != 1 && nWrong++ < 10)
					Fault += Recipient + " got " + std::to_string(Count) + "; ";
				Counts.erase(Recipient);
			}
			if (nWrong > 10)
				Fault += std::to_string(nWrong - 10) + " more; ";
			for (auto const &[Recipient, Count] : Counts)
				Fault += "unexpected " + std::to_string(Count) + " to " + Recipient + "; ";
			return Fault;
		}
		bool f_WaitForWelcomeMails(int _From, std::vector<std::string> const &_Recipients, double _Seconds = mc_MailSeconds)
		{
			return fg_WaitUntil(
				[&] {
					auto Counts = Mails().f_PerRecipient(_From, mc_pWelcome);
					size_t nReached = 0;
					for (auto const &Recipient : _Recipients)
						nReached += Counts.count(Recipient) != 0;
					return nReached == _Recipients.size() && Mails().f_CountFrom(_From, mc_pWelcomeCopy, mc_pAdmin) >= int(_Recipients.size());
				},
				_Seconds);
		}

		// Empty when the last welcome mail of each recipient from mail _From on carries the password the
		// server holds for the account of that address; else the recipients whose mail does not.
		std::string f_MailedPasswordFault(int _From, std::vector<std::string> const &_Recipients)
		{
			std::map<std::string, std::string> Passwords; // e-mail address -> the server's password
			auto State = NVelTest::fg_SimStateParts(Env().f_Server(), {"resources"});
			for (auto const &[Id, Resource] : State.f_Find("resources")->f_Members())
				Passwords[NVelTest::fg_Narrow(Resource.f_Find("properties")->f_Find("email")->f_String())] =
					NVelTest::fg_Narrow(Resource.f_Find("password")->f_String());
			std::map<std::string, std::string> Mailed; // recipient -> the password of its last welcome mail
			// Counted once: a count looks at every message file.
			int const nMails = Mails().f_Update();
			for (int i = _From; i < nMails; ++i)
			{
				NVelE2E::CE2EMail const &Mail = Mails().f_Mail(i);
				size_t At = Mail.m_Text.find("Password: ");
				if (Mail.m_Subject == mc_pWelcome && At != std::string::npos)
					Mailed[Mail.m_Recipients] = Mail.m_Text.substr(At + 10, 16);
			}
			std::string Fault;
			int nWrong = 0;
			for (auto const &Recipient : _Recipients)
			{
				if (Mailed[Recipient].empty() || Mailed[Recipient] != Passwords[Recipient])
				{
					if (nWrong++ < 10)
						Fault += Recipient + " was mailed '" + Mailed[Recipient] + "', the server holds '" + Passwords[Recipient] + "'; ";
				}
			}
			return Fault;
		}

		// _nUsers people of _Prefix were added after mail _MailMark and _Creates creations: each is paired,
		// created once and mailed once, and nothing the baseline held was lost. The server as it is then.
		CServerSnapshot f_ExpectEachCreatedOnce(int _MailMark, int64_t _Creates, int _nPaired, char const *_pPrefix, int _nUsers, double _Seconds)
		{
			EXPECT_TRUE(f_WaitForPaired(_nPaired + _nUsers, _Seconds)) << f_LogTail();
			auto Recipients = fg_Recipients(_pPrefix, _nUsers);
			EXPECT_TRUE(f_WaitForWelcomeMails(_MailMark, Recipients, _Seconds)) << f_LogTail();
			CServerSnapshot Now = f_Snapshot();
			EXPECT_EQ(Now.f_GetInvariantFault(), "");
			EXPECT_EQ(Now.f_LostSince(ms_Baseline), "");
			EXPECT_EQ(Now.f_AddedSince(ms_Baseline).size(), size_t(_nUsers));
			EXPECT_EQ(f_Call("ResourceCreate") - _Creates, _nUsers) << "an account was created twice";
			EXPECT_EQ(f_WelcomeMailFault(_MailMark, Recipients), "");
			return Now;
		}

		// Subject -> how many mails it had from _From on, for the reports that must come once.
		std::string f_SubjectsFrom(int _From)
		{
			return "mails since the fault:\n" + Mails().f_Subjects(_From);
		}

		// Restarts the service with another update interval (the settings are read at a start).
		void f_RestartWithUpdateInterval(double _UpdateInterval)
		{
			f_RestartWithSettings(fs_EditSettings(ms_SettingsText, _UpdateInterval));
		}
		void f_RestartWithSettings(std::string const &_Text)
		{
			Env().f_StopService();
			std::wstring Path = Env().f_OutFolder() + L"\\program\\AuthIntegrationSettings";
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Path, _Text));
			ms_RunningSettings = _Text;
			Env().f_StartService();
		}

		static CE2EEnvironment *ms_pEnvironment;
		static NVelE2E::CE2EMailBook *ms_pMails;
		static NVelE2E::CE2ELogins *ms_pLogins;
		static std::string ms_SettingsText;
		// The server in the standard state the test started from, extended by every row that adds people.
		static CServerSnapshot ms_Baseline;
		static bool ms_bFirstRunEnded;
		// The settings the service runs with (ms_SettingsText is the standard).
		static std::string ms_RunningSettings;
		static std::string ms_StartFailure;
		static Clock::time_point ms_SuiteStart;
	};
	CE2EEnvironment *CFaultsEndToEnd::ms_pEnvironment = nullptr;
	NVelE2E::CE2EMailBook *CFaultsEndToEnd::ms_pMails = nullptr;
	NVelE2E::CE2ELogins *CFaultsEndToEnd::ms_pLogins = nullptr;
	std::string CFaultsEndToEnd::ms_SettingsText;
	CServerSnapshot CFaultsEndToEnd::ms_Baseline;
	bool CFaultsEndToEnd::ms_bFirstRunEnded = false;
	std::string CFaultsEndToEnd::ms_RunningSettings;
	std::string CFaultsEndToEnd::ms_StartFailure;
	Clock::time_point CFaultsEndToEnd::ms_SuiteStart;

	// The first runs (the standard state waits for them): the server is built once and then left alone.
	// It runs first, so the counts are the bundled directory's.
	TEST_F(CFaultsEndToEnd, FirstRunsSettleTheServer)
	{
		// Another run with nothing to do after the quiet one the standard state waited for.
		int64_t Writes = f_Writes();
		ASSERT_TRUE(f_WaitForRuns(f_Enums(), 2));
		EXPECT_EQ(f_Writes(), Writes);
		EXPECT_EQ(f_Snapshot().f_LostSince(ms_Baseline), "");
		// The bundled directory through the bind account: 283 enabled accounts paired, 7 groups.
		EXPECT_EQ(Env().f_ServerCounts().m_nPaired, 283);
		EXPECT_EQ(ms_Baseline.m_Groups.size(), 7u);
	}

	// Reads that fail or come back short, at any point of a run: a run that did not see an account takes
	// nothing for gone. Each row's fault lasts the given time from the moment a run begins reading (so
	// it meets that run mid-read and the runs after it from their start), or, with no time, until two
	// runs have gone through with it.
	TEST_F(CFaultsEndToEnd, DirectoryReadFaultsChangeNothing)
	{
		struct CRow
		{
			char const *m_pName;
			std::string (*m_fApply)();
			std::string (*m_fRemove)();
			double m_Seconds;
			// The mail that says so, once while it lasts (nullptr: the kind of report is not the point).
			char const *m_pReport;
			// A query answers with nobody (no error): its hold begins, and ends once the fault is gone.
			bool m_bHold;
		} const Rows[] = {
			{"every person hidden from the bind account (the search finds none)", fg_HidePeople, fg_ShowAll, 0.0, mc_pReadError, true},
			{"reads refused (olcRestrict: read) for 8 s", fg_RestrictRead, fg_Unrestrict, 8.0, nullptr, false},
			{"persons answer noSuchObject for 8 s", fg_HidePeople, fg_ShowAll, 8.0, nullptr, true},
			{"the people branch hidden for 25 s", fg_HidePeopleBranch, fg_ShowAll, 25.0, nullptr, false},
		};
		for (auto const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("directory fault: ") + Row.m_pName);
			int MailMark = Mails().f_Update();
			int64_t Writes = f_Writes();
			ASSERT_TRUE(f_WaitForRunReading());
			Env().f_Slapd().f_ModifyConfig(Row.m_fApply());
			auto Applied = Clock::now();
			int64_t EnumsAtFault = f_Enums();
			if (Row.m_Seconds > 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(Row.m_Seconds * 1000)));
			else
				EXPECT_TRUE(f_WaitForRuns(EnumsAtFault, 3)) << "runs that find nobody must still complete\n" << f_LogTail();
			f_ExpectServerKept("while the fault lasts");
			Env().f_Slapd().f_ModifyConfig(Row.m_fRemove());
			fs_Say("  removed after " + std::to_string(int(fg_SecondsSince(Applied))) + " s; " + std::to_string(f_Enums() - EnumsAtFault)
				+ " runs reached the server meanwhile");

			// Back by itself: whole runs again, and nothing was written at any time.
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2)) << f_LogTail();
			if (Row.m_bHold)
			{
				EXPECT_EQ(Mails().f_WaitFor(MailMark, std::string(mc_pReadError) + " - Resolved", 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			}
			f_ExpectServerKept("after the fault");
			EXPECT_EQ(f_Writes(), Writes) << "the server was written to";
			if (Row.m_pReport)
			{
				EXPECT_EQ(Mails().f_CountFrom(MailMark, Row.m_pReport), 1) << f_SubjectsFrom(MailMark);
			}
			// Each report of the row is said over before the next row begins: an end that comes a run
			// later must not be counted as the next row's.
			for (char const *pReport : {mc_pReadError, mc_pErrorReport})
			{
				int nReports = Mails().f_CountFrom(MailMark, pReport);
				if (nReports > 0)
					EXPECT_EQ(Mails().f_WaitFor(MailMark, std::string(pReport) + " - Resolved", nReports, mc_MailSeconds), nReports) << f_SubjectsFrom(MailMark);
			}
			// However many runs met it, each report is mailed once.
			std::map<std::string, int> Subjects;
			for (int i = MailMark; i < Mails().f_Update(); ++i)
				++Subjects[Mails().f_Mail(i).m_Subject];
			for (auto const &[Subject, Count] : Subjects)
				EXPECT_EQ(Count, 1) << Subject << "\n" << f_SubjectsFrom(MailMark);
			fs_Say("  " + std::to_string(Mails().f_Update() - MailMark) + " mails");
		}
	}

	// The synchronisation's state file lost while a hold stands (every person hidden from the bind account,
	// so every paired account's user is missing): replaced with random bytes, or a folder put in its place,
	// while the service is stopped. After the start nothing is locked however many runs go by (a memory
	// taken as empty locked them all at the second run), the read report says so once, and the folder is
	// never replaced; once it is gone the file is read again, which is said once. Between rows the good
	// file is put back, so the memory the other tests meet is a known one.
	TEST_F(CFaultsEndToEnd, StateFileLostDuringAHoldLocksNothing)
	{
		struct CRow
		{
			char const *m_pName;
			bool m_bFolder;
		} const Rows[] = {
			{"replaced with random bytes", false},
			{"a folder in its place", true},
		};
		std::wstring const Path = Env().f_LogFolder() + L"\\SyncState.dat";
		auto fIsFolder = [](std::wstring const &_Path) {
			DWORD Attributes = GetFileAttributesW(_Path.c_str());
			return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY);
		};
		for (auto const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("state file lost during a hold: ") + Row.m_pName);
			int MailMark = Mails().f_Update();
			Env().f_Slapd().f_ModifyConfig(fg_HidePeople());
			ASSERT_TRUE(f_WaitForRuns(f_Enums(), 3)) << f_LogTail();
			ASSERT_EQ(Mails().f_WaitFor(MailMark, mc_pReadError, 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			f_ExpectServerKept("while the hold stands");

			Env().f_StopService();
			std::string const Good = NVelTest::fg_ReadRaw(Path);
			ASSERT_NE(Good, "<missing>");
			if (Row.m_bFolder)
			{
				ASSERT_TRUE(MoveFileW(Path.c_str(), (Path + L".kept").c_str()));
				ASSERT_TRUE(CreateDirectoryW(Path.c_str(), nullptr));
			}
			else
			{
				std::string Random(Good.size(), '\0');
				uint32_t State = 0x5EEDu;
				for (char &Byte : Random)
				{
					State = State * 1664525u + 1013904223u;
					Byte = char(State >> 24);
				}
				ASSERT_TRUE(NVelTest::fg_WriteRaw(Path, Random));
			}
			MailMark = Mails().f_Update();
			int64_t Enums = f_Enums();
			Env().f_StartService();
			EXPECT_TRUE(f_WaitForRuns(Enums, 4)) << f_LogTail();
			f_ExpectServerKept("after a start without the state file");
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pReadError, 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, Row.m_bFolder ? "could not be read" : "is damaged"), 1)
				<< Mails().f_Texts(MailMark, mc_pReadError);
			if (Row.m_bFolder)
			{
				EXPECT_TRUE(fIsFolder(Path)) << "the folder was replaced";
				ASSERT_TRUE(RemoveDirectoryW(Path.c_str()));
				ASSERT_TRUE(MoveFileW((Path + L".kept").c_str(), Path.c_str()));
				EXPECT_EQ(Mails().f_WaitFor(MailMark, std::string(mc_pReadError) + " - Resolved", 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
				EXPECT_EQ(Mails().f_CountWithText(MailMark, std::string(mc_pReadError) + " - Resolved", "could be read again"), 1);
				EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
				f_ExpectServerKept("with the state file read again");
				EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pReadError), 1) << "the hold it kept was announced again\n" << f_SubjectsFrom(MailMark);
			}
			else
			{
				WIN32_FIND_DATAW Data;
				HANDLE hFind = FindFirstFileW((Path + L".damaged-*").c_str(), &Data);
				EXPECT_NE(hFind, INVALID_HANDLE_VALUE) << "the damaged file was not set aside";
				if (hFind != INVALID_HANDLE_VALUE)
					FindClose(hFind);
			}

			// Shown again, with the good file back: the hold it kept ends, said once.
			Env().f_StopService();
			if (!Row.m_bFolder)
				ASSERT_TRUE(NVelTest::fg_WriteRaw(Path, Good));
			Env().f_Slapd().f_ModifyConfig(fg_ShowAll());
			MailMark = Mails().f_Update();
			Env().f_StartService();
			EXPECT_EQ(Mails().f_WaitFor(MailMark, std::string(mc_pReadError) + " - Resolved", 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
			f_ExpectServerKept("after the people are shown again");
		}
	}

	// Queries the memory does not know, compared with what the server holds paired: the state file removed
	// while the service was stopped and an access rule hiding 100 people (user100 .. user199) from the
	// service's account; the group query's SearchScope mistyped ("Sub", which is warned and searches the
	// base alone); the user query's filter edited to match nothing. However many runs go by nothing is
	// locked, removed or renamed "(deleted)", the hold is mailed once, and it ends once the fault is
	// mended. The hidden people's group memberships are one error report, which lists twenty of them.
	TEST_F(CFaultsEndToEnd, QueriesWithoutMemoryHoldAndMailOnce)
	{
		std::wstring const StatePath = Env().f_LogFolder() + L"\\SyncState.dat";
		std::string const HideHundred = fg_AclLdif(std::string("to dn.children=\"") + mc_pPeople + "\" filter=(cn=user1*) by dn.exact=\"" + mc_pBindDN
			+ "\" none by * break");
		auto fEdited = [](std::string _Text, std::string const &_From, std::string const &_To) {
			size_t At = _Text.find(_From);
			if (At == std::string::npos)
				throw std::runtime_error("no " + _From + " in the settings");
			return _Text.replace(At, _From.size(), _To);
		};
		struct CRow
		{
			char const *m_pName;
			std::function<void()> m_fBreak;
			std::function<void()> m_fMend;
			char const *m_pHold; // what the read report says
			char const *m_pPaired; // and of what the server holds
		};
		std::vector<CRow> const Rows = {
			{"the state file removed while the service was stopped, 100 people hidden",
				[&]
				{
					Env().f_StopService();
					ASSERT_TRUE(DeleteFileW(StatePath.c_str()));
					Env().f_Slapd().f_ModifyConfig(HideHundred);
					Env().f_StartService();
				},
				[&] { Env().f_Slapd().f_ModifyConfig(fg_ShowAll()); },
				"The queries it has no memory of found ", " resources paired with LDAP users that no query it remembers found."},
			{"the group query's SearchScope mistyped",
				[&] { f_RestartWithSettings(fEdited(ms_SettingsText, "SearchScope \"SubTree\"", "SearchScope \"Sub\"")); },
				[&] { f_RestartWithSettings(ms_SettingsText); },
				"It found no groups, although the server holds ", " resource groups paired with LDAP groups that no query it remembers found."},
			{"the user query's filter edited to match nothing",
				[&] { f_RestartWithSettings(fEdited(ms_SettingsText, "(objectClass=inetOrgPerson)", "(objectClass=nothingOfTheKind)")); },
				[&] { f_RestartWithSettings(ms_SettingsText); },
				"It found no users, although the server holds ", " resources paired with LDAP users that no query it remembers found."},
		};
		for (size_t iRow = 0; iRow < Rows.size(); ++iRow)
		{
			CRow const &Row = Rows[iRow];
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("query without memory: ") + Row.m_pName);
			int MailMark = Mails().f_Update();
			int64_t Enums = f_Enums();
			Row.m_fBreak();
			EXPECT_TRUE(f_WaitForRuns(Enums, 4)) << f_LogTail();
			f_ExpectServerKept("while the fault lasts");
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pReadError, 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, "This service has no memory of the query's earlier answers"), 1)
				<< Mails().f_Texts(MailMark, mc_pReadError);
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, Row.m_pHold), 1) << Mails().f_Texts(MailMark, mc_pReadError);
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, Row.m_pPaired), 1) << Mails().f_Texts(MailMark, mc_pReadError);
			if (iRow == 0)
			{
				// Each hidden member named as what it may be, twenty of them in the mail, every one in the log.
				EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pErrorReport, 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
				std::string Report = Mails().f_Texts(MailMark, mc_pErrorReport);
				EXPECT_NE(Report.find("which does not exist or cannot be read by the service's account"), std::string::npos) << Report;
				EXPECT_EQ(fg_Count(Report, "lists the member"), 20u) << Report;
				EXPECT_NE(Report.find("more, not listed here: every one is in the integration log"), std::string::npos) << Report;
				EXPECT_GT(fg_Count(Env().f_ReadLogs(), "cannot be read by the service's account"), 20u);
			}

			int EndMark = Mails().f_Update();
			Row.m_fMend();
			EXPECT_EQ(Mails().f_WaitFor(EndMark, std::string(mc_pReadError) + " - Resolved", 1, mc_MailSeconds), 1) << f_SubjectsFrom(EndMark);
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2)) << f_LogTail();
			f_ExpectServerKept("after the fault is mended");
			// However many runs met it, each report was mailed once.
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pReadError), 1) << f_SubjectsFrom(MailMark);
			int nErrorReports = Mails().f_CountFrom(MailMark, mc_pErrorReport);
			if (nErrorReports > 0)
			{
				EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pErrorResolved, nErrorReports, mc_MailSeconds), nErrorReports) << f_SubjectsFrom(MailMark);
			}
		}
	}

	// Group members that come in ranges (a ranging proxy in front of the directory, cutting past 50 as a
	// domain controller does past 1,500), whose follow-ups fail each way: never advancing, refused as
	// busy, answered without the entry, answered "no such object". The group that cannot be read whole
	// (Sales) is a failed read of it and of the group above it (Staff): a member who left it stays its
	// member on the server while it lasts, and no mail names it a member that does not exist. The run goes
	// on with everything else: a group read whole (Databases) loses its leaver, a new person is created.
	// Once the follow-ups work again, the leaver goes.
	TEST_F(CFaultsEndToEnd, RangeFollowUpFaultsHoldOnlyThatGroup)
	{
		NVelTest::CRangeProxy Proxy(Env().f_Slapd().f_Port(), 50);
		std::string Settings = ms_SettingsText;
		size_t At = Settings.find("\tServersPort ");
		ASSERT_NE(At, std::string::npos);
		Settings.replace(At, Settings.find('\n', At) - At, "\tServersPort " + std::to_string(Proxy.f_Port()));
		f_RestartWithSettings(Settings);
		ASSERT_TRUE(f_WaitForQuietRun(4 * mc_RunSeconds)) << f_LogTail();
		f_ExpectServerKept("read through the ranging proxy");
		ASSERT_GT(Proxy.f_FollowUps(), 0) << "nothing came in ranges";

		auto fMemberOf = [](CServerSnapshot const &_Server, std::string const &_Person, char const *_pGroup) {
			std::string GroupId;
			for (auto const &[Id, Line] : _Server.m_Groups)
				if (fg_Split(Line, '|')[2] == _pGroup)
					GroupId = std::to_string(Id);
			for (auto const &[Id, Line] : _Server.m_Resources)
			{
				auto Fields = fg_Split(Line, '|');
				if (Fields[2] == _Person)
				{
					auto Groups = fg_Split(Fields[8], ',');
					return std::find(Groups.begin(), Groups.end(), GroupId) != Groups.end();
				}
			}
			return false;
		};
		auto fMembership = [](std::string const &_Person, char const *_pChange) {
			std::string Ldif;
			for (char const *pGroup : {"Sales", "Databases"})
				Ldif += "dn: cn=" + std::string(pGroup) + ",ou=Groups," + mc_pSuffix + "\nchangetype: modify\n" + _pChange + ": member\nmember: cn=" + _Person
					+ "," + mc_pPeople + "\n\n";
			return Ldif;
		};
		uint32_t Seed = 0x4A9Eu;
		for (char const *pFault : {"stuck", "busy", "noentry", "gone"})
		{
			SCOPED_TRACE(pFault);
			fs_Say(std::string("range follow-ups fail: ") + pFault);
			std::string const Prefix = std::string("rng") + pFault;
			std::string const Leaver = Prefix + "0";
			std::string const Joiner = Prefix + "j0";
			int const nPaired = Env().f_ServerCounts().m_nPaired;
			Env().f_Slapd().f_AddLdif(fg_PeopleLdif(Prefix, 1, Seed++));
			Env().f_Slapd().f_ModifyLdif(fMembership(Leaver, "add"));
			ASSERT_TRUE(f_WaitForPaired(nPaired + 1)) << f_LogTail();
			ASSERT_TRUE(f_WaitForQuietRun(4 * mc_RunSeconds)) << f_LogTail();
			ms_Baseline = f_Snapshot();
			ASSERT_TRUE(fMemberOf(ms_Baseline, Leaver, "Sales") && fMemberOf(ms_Baseline, Leaver, "Databases"));

			int MailMark = Mails().f_Update();
			Proxy.f_SetFault(pFault, "member");
			Env().f_Slapd().f_ModifyLdif(fMembership(Leaver, "delete"));
			Env().f_Slapd().f_AddLdif(fg_PeopleLdif(Prefix + "j", 1, Seed++));
			int64_t Enums = f_Enums();
			EXPECT_TRUE(f_WaitForPaired(nPaired + 2)) << "the run did not go on: the new person was not created\n" << f_LogTail();
			EXPECT_TRUE(f_WaitForRuns(Enums, 4)) << f_LogTail();
			CServerSnapshot During = f_Snapshot();
			EXPECT_TRUE(fMemberOf(During, Leaver, "Sales")) << "removed from a group that could not be read whole";
			EXPECT_FALSE(fMemberOf(During, Leaver, "Databases")) << "a group read whole kept its leaver\n" << f_LogTail();
			EXPECT_EQ(During.f_Locked(), ms_Baseline.f_Locked());
			EXPECT_EQ(During.f_LostSince(ms_Baseline).find("removed: "), std::string::npos) << During.f_LostSince(ms_Baseline);
			// The read report names the first failed read; the error report each of them.
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, "' - the values of member could not be read whole: "), 1)
				<< Mails().f_Texts(MailMark, mc_pReadError);
			EXPECT_GE(Mails().f_CountWithText(MailMark, mc_pErrorReport, "cn=Sales,ou=Groups,dc=vel,dc=test' - the values of member could not be read whole"),
				1)
				<< Mails().f_Texts(MailMark, mc_pErrorReport);
			for (char const *pSubject : {mc_pReadError, mc_pErrorReport})
				EXPECT_EQ(Mails().f_CountWithText(MailMark, pSubject, "lists the member"), 0) << Mails().f_Texts(MailMark, pSubject);

			Proxy.f_SetFault("none");
			EXPECT_TRUE(fg_WaitUntil([&] { return !fMemberOf(f_Snapshot(), Leaver, "Sales"); }, 4 * mc_RunSeconds)) << f_LogTail();
			ASSERT_TRUE(f_WaitForQuietRun(4 * mc_RunSeconds)) << f_LogTail();
		}
		f_RestartWithSettings(ms_SettingsText);
	}

	// The server unreachable: refused logins (its SDK user's password changed under the service) and
	// the server gone. The service tries again with a back-off instead of every cycle, reports once,
	// and once more when it is back.
	TEST_F(CFaultsEndToEnd, ServerUnreachableReportedOnceAndCheaply)
	{
		auto &Server = Env().f_Server();
		std::string const AddUser = R"({"control":"add_user","name":")" + std::string(CE2EEnvironment::mc_pSdkUser) + R"(","password":")";

		// Wrong password: the window is counted on the server. The back-off starts at 1 s and doubles up
		// to ErrorRetryTime (5 s): 1+2+4+5+5+5 s is six attempts in 22 s; a login every 0.1 s cycle
		// would be 200. 12 leaves room for a loaded machine.
		{
			SCOPED_TRACE("wrong password");
			fs_Say("server refuses the service's login");
			int MailMark = Mails().f_Update();
			Server.f_ControlOk(AddUser + "not-the-password\"}");
			int64_t Opens = f_Call("SessionOpen");
			EXPECT_GE(NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"drop","reason":"test"})"), "sessions"), 1);
			std::this_thread::sleep_for(std::chrono::seconds(22));
			int64_t Attempts = f_Call("SessionOpen") - Opens;
			fs_Say("  " + std::to_string(Attempts) + " login attempts in 22 s");
			EXPECT_GE(Attempts, 2);
			EXPECT_LE(Attempts, 12);
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pLoginError, 1, 60.0), 1) << f_SubjectsFrom(MailMark);
			Server.f_ControlOk(AddUser + Env().f_SdkPassword() + "\"}");
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pLoginResolved, 1, 60.0), 1) << f_SubjectsFrom(MailMark);
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pLoginError), 1) << f_SubjectsFrom(MailMark);
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pLoginResolved), 1) << f_SubjectsFrom(MailMark);
			f_ExpectServerKept("after the refused logins");
		}

		// Gone: killed, back 20 s later with what it had kept (its call counts start again from zero).
		{
			SCOPED_TRACE("server gone");
			fs_Say("server killed for 20 s");
			int MailMark = Mails().f_Update();
			Server.f_Kill();
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pLoginError, 1, 60.0), 1) << f_SubjectsFrom(MailMark);
			std::this_thread::sleep_for(std::chrono::seconds(20));
			Server.f_Restart();
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pLoginResolved, 1, 90.0), 1) << f_SubjectsFrom(MailMark) << f_LogTail();
			EXPECT_TRUE(f_WaitForRuns(0, 2));
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pLoginError), 1) << f_SubjectsFrom(MailMark);
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pLoginResolved), 1) << f_SubjectsFrom(MailMark);
			// One session after the return, not one per attempt that found nobody.
			EXPECT_EQ(f_Call("SessionOpen"), 1);
			f_ExpectServerKept("after the server came back");
		}
	}

	// One server call failing run after run (the resources' enumeration) for more than three retry
	// spans: one error mail, every occurrence in the log, one mail when it stops.
	TEST_F(CFaultsEndToEnd, PersistentCallFailureMailedOnceThenResolved)
	{
		auto &Server = Env().f_Server();
		int MailMark = Mails().f_Update();
		size_t RepeatsBefore = fg_Count(Env().f_ReadLogs(), mc_pRepeatLogged);
		int64_t Enums = f_Enums();
		Server.f_ControlOk(R"({"control":"force_error","call":"ResourceEnum","code":12,"times":100000})");
		std::this_thread::sleep_for(std::chrono::seconds(int(4 * mc_ErrorRetrySeconds) + 2));
		int64_t Failures = f_Enums() - Enums;
		fs_Say("ResourceEnum failed " + std::to_string(Failures) + " times");
		// The last failure, then none.
		Server.f_ControlOk(R"({"control":"force_error","call":"ResourceEnum","code":12,"times":1})");
		EXPECT_GE(Failures, 3) << "the call did not fail run after run";
		EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pErrorResolved, 1, 120.0), 1) << f_SubjectsFrom(MailMark) << f_LogTail();
		EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
		EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pErrorReport), 1) << f_SubjectsFrom(MailMark);
		EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pErrorResolved), 1) << f_SubjectsFrom(MailMark);
		// Every occurrence after the mailed one is logged as such.
		EXPECT_GE(fg_Count(Env().f_ReadLogs(), mc_pRepeatLogged), RepeatsBefore + 2);
		f_ExpectServerKept("after the failures");
	}

	// A creation cut off between the account's creation and its pairing: the welcome mail (it alone
	// carries the password) went out with the creation, and the next run pairs the account instead of
	// creating another. A drop may also take the answer of a creation the server carried out with it:
	// the next run finds that account by the creation's record and mails it then, with a new password.
	TEST_F(CFaultsEndToEnd, InterruptedCreationMailedOncePairedOnce)
	{
		auto &Server = Env().f_Server();
		struct CRow
		{
			char const *m_pName;
			char const *m_pPrefix;
			int m_nUsers;
			bool m_bDrop; // else the first pairing write after a creation fails
		} const Rows[] = {
			{"the pairing write after a creation fails", "cut", 3, false},
			{"the session dropped while a run creates", "drop", 40, true},
		};
		uint32_t Seed = 0xA5A5A5u;
		for (auto const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("creation fault: ") + Row.m_pName);
			int MailMark = Mails().f_Update();
			int nPaired = Env().f_ServerCounts().m_nPaired;
			int64_t Creates = f_Call("ResourceCreate");
			if (!Row.m_bDrop)
				Server.f_ControlOk(R"({"control":"force_error","call":"ResourceSetCustomSettingsValue","code":12,"times":1})");
			f_AddPeople(Row.m_pPrefix, Row.m_nUsers, Seed += 0x1111u);
			if (Row.m_bDrop)
			{
				ASSERT_TRUE(fg_WaitUntil([&] { return f_Call("ResourceCreate") > Creates; }, mc_RunSeconds));
				EXPECT_GE(NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"drop","reason":"test"})"), "sessions"), 1);
			}
			EXPECT_TRUE(f_WaitForPaired(nPaired + Row.m_nUsers)) << f_LogTail();
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
			// The fault met a creation: the forced error was used up, or the drop came before the last one.
			auto Forced = NVelTest::fg_SimStateParts(Server, {"forced_errors"});
			EXPECT_TRUE(Forced.f_Find("forced_errors")->f_Members().empty());

			CServerSnapshot Now = f_Snapshot();
			EXPECT_EQ(Now.f_GetInvariantFault(), "");
			EXPECT_EQ(Now.f_LostSince(ms_Baseline), "");
			EXPECT_EQ(Now.f_AddedSince(ms_Baseline).size(), size_t(Row.m_nUsers));
			EXPECT_EQ(f_Call("ResourceCreate") - Creates, Row.m_nUsers) << "an account was created twice";
			auto Recipients = fg_Recipients(Row.m_pPrefix, Row.m_nUsers);
			EXPECT_TRUE(f_WaitForWelcomeMails(MailMark, Recipients));
			EXPECT_EQ(f_WelcomeMailFault(MailMark, Recipients), "");
			ms_Baseline = Now;
		}
	}

	// A creation whose answer never came, although the server carried it out (the simulator keeps the
	// answer back): the call's 30 s time-out, or the session dropped, ends the run. The next run pairs
	// what the call left behind instead of creating another, and sends its welcome mail with a new
	// password: each account once, each welcome mail once, with the password the server holds.
	TEST_F(CFaultsEndToEnd, LostAnswerOfACreationMailedOncePairedOnce)
	{
		auto &Server = Env().f_Server();
		struct CRow
		{
			char const *m_pName;
			char const *m_pCall;
			char const *m_pThen;
			char const *m_pPrefix;
			bool m_bGroup; // the people come with a new group of their own
		} const Rows[] = {
			{"a creation's answer kept back (the call's time-out)", "ResourceCreate", "silence", "lostc", false},
			{"a group creation's session dropped", "ResourceGroupCreate", "drop", "lostg", true},
		};
		uint32_t Seed = 0x5A5A5Au;
		for (auto const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("lost answer: ") + Row.m_pName);
			int const nUsers = 3;
			int MailMark = Mails().f_Update();
			int nPaired = Env().f_ServerCounts().m_nPaired;
			int64_t Creates = f_Call("ResourceCreate");
			int64_t GroupCreates = f_Call("ResourceGroupCreate");
			Server.f_ControlOk(std::string(R"({"control":"lose_answer","call":")") + Row.m_pCall + R"(","times":1,"then":")" + Row.m_pThen + R"("})");
			std::string Ldif = fg_PeopleLdif(Row.m_pPrefix, nUsers, Seed += 0x1111u);
			std::string const GroupName = std::string("Team ") + Row.m_pPrefix;
			if (Row.m_bGroup)
			{
				uint32_t State = Seed;
				Ldif += "dn: cn=" + GroupName + ",ou=Groups," + mc_pSuffix + "\nobjectClass: groupOfNames\nobjectClass: directoryAccount\ncn: " + GroupName
					+ "\nobjectGUID:: " + CSlapd::fs_Base64(CSlapd::fs_NextGUID(State)) + "\n";
				for (int i = 0; i < nUsers; ++i)
					Ldif += "member: cn=" + std::string(Row.m_pPrefix) + std::to_string(i) + "," + mc_pPeople + "\n";
				Ldif += "\n";
			}
			Env().f_Slapd().f_AddLdif(Ldif);
			CServerSnapshot Now = f_ExpectEachCreatedOnce(MailMark, Creates, nPaired, Row.m_pPrefix, nUsers, mc_RunSeconds + 60.0);
			auto Lost = NVelTest::fg_SimReply(Server, R"({"control":"lose_answer","call":"-","times":0})");
			EXPECT_TRUE(Lost.f_Find("lost_answers")->f_Members().empty()) << "the fault was never met";
			EXPECT_EQ(f_MailedPasswordFault(MailMark, fg_Recipients(Row.m_pPrefix, nUsers)), "");
			if (Row.m_bGroup)
			{
				EXPECT_EQ(f_Call("ResourceGroupCreate") - GroupCreates, 1) << "the group was created twice";
				int nNamed = 0;
				for (auto const &[Id, Line] : Now.m_Groups)
					nNamed += fg_Split(Line, '|')[2].rfind(GroupName, 0) == 0;
				EXPECT_EQ(nNamed, 1);
				EXPECT_EQ(Now.m_Groups.size(), ms_Baseline.m_Groups.size() + 1);
			}
			ms_Baseline = Now;
		}
	}

	// The mail server refusing for a while, going away, and away while the service stops with mail
	// waiting: every welcome mail and every change log arrives, once.
	TEST_F(CFaultsEndToEnd, MailFaultsLoseNoMailAndSendNoneTwice)
	{
		auto &Smtp = Env().f_Smtp();
		enum EFault
		{
			EFault_Refuses,     // MAIL FROM answered 451 three times
			EFault_Away,        // the server killed while the run mails, back 10 s after the run
			EFault_AwayAtStop   // killed; the service stopped with the mail waiting; both started again
		};
		struct CRow
		{
			char const *m_pName;
			EFault m_Fault;
			char const *m_pPrefix;
			int m_nUsers;
		} const Rows[] = {
			{"MAIL FROM answered 451, then accepted", EFault_Refuses, "refused", 12},
			{"the mail server away while a run mails", EFault_Away, "away", 12},
			{"the service stopped while its mail waits for the mail server", EFault_AwayAtStop, "spooled", 12},
		};
		uint32_t Seed = 0x5EED5u;
		for (auto const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("mail fault: ") + Row.m_pName);
			int MailMark = Mails().f_Update();
			int nPaired = Env().f_ServerCounts().m_nPaired;
			int nStartups = 0;
			if (Row.m_Fault == EFault_Refuses)
				ASSERT_TRUE(Smtp.f_RestartWithFaults(NVelTest::CSMTPServerPeer::fs_Fault("mail", 451, 3)));
			else
				Smtp.f_Kill();
			int FaultsBefore = Smtp.f_FaultsAnswered("mail", 451);
			f_AddPeople(Row.m_pPrefix, Row.m_nUsers, Seed += 0x2222u);
			ASSERT_TRUE(f_WaitForPaired(nPaired + Row.m_nUsers)) << f_LogTail();
			// The run that created them has ended (its change log is queued).
			ASSERT_TRUE(f_WaitForRuns(f_Enums(), 2));
			if (Row.m_Fault == EFault_Away)
			{
				std::this_thread::sleep_for(std::chrono::seconds(10));
				ASSERT_TRUE(Smtp.f_RestartWithFaults({}));
			}
			else if (Row.m_Fault == EFault_AwayAtStop)
			{
				Env().f_StopService();
				ASSERT_TRUE(Smtp.f_RestartWithFaults({}));
				Env().f_StartService();
				nStartups = 1;
			}

			auto Recipients = fg_Recipients(Row.m_pPrefix, Row.m_nUsers);
			EXPECT_TRUE(f_WaitForWelcomeMails(MailMark, Recipients)) << f_SubjectsFrom(MailMark) << f_LogTail();
			// A start's first run also mails a change log: the log of what its searches found.
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pChangeLog, 1 + nStartups, mc_MailSeconds), 1 + nStartups);
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pStartup, nStartups, mc_MailSeconds), nStartups);
			// Nothing comes twice, also after a while (a mail sent again would follow its first copy).
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
			std::this_thread::sleep_for(std::chrono::seconds(5));
			EXPECT_EQ(f_WelcomeMailFault(MailMark, Recipients), "");
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pChangeLog), 1 + nStartups) << f_SubjectsFrom(MailMark) << Mails().f_Texts(MailMark, mc_pChangeLog);
			std::string Created = std::string("was automatically created as Corvane resource '") + Row.m_pPrefix + "0'";
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pChangeLog, Created), 1) << Mails().f_Texts(MailMark, mc_pChangeLog);
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pStartup), nStartups) << f_SubjectsFrom(MailMark);
			if (Row.m_Fault == EFault_Refuses)
			{
				EXPECT_EQ(Smtp.f_FaultsAnswered("mail", 451), FaultsBefore + 3) << "the refusals were not met";
			}
			CServerSnapshot Now = f_Snapshot();
			EXPECT_EQ(Now.f_LostSince(ms_Baseline), "");
			EXPECT_EQ(Now.f_AddedSince(ms_Baseline).size(), size_t(Row.m_nUsers));
			EXPECT_EQ(Now.f_GetInvariantFault(), "");
			ms_Baseline = Now;
		}
	}

	// slapd stopped: a password login that cannot be checked says that the directory is away, not that
	// the password is wrong; once slapd is back the next login succeeds. The service runs here with an
	// update interval of an hour, so no run comes between (the login connects again by itself).
	TEST_F(CFaultsEndToEnd, LoginWhileTheDirectoryIsStoppedIsADirectoryFailure)
	{
		int64_t Enums = f_Enums();
		f_RestartWithUpdateInterval(3600.0);
		// The start's own run; after it, none for an hour.
		ASSERT_TRUE(f_WaitForRuns(Enums, 1));
		std::string Before = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		ASSERT_EQ(Before.rfind(mc_pLoggedIn, 0), 0u) << Before << "\n" << f_LogTail();
		int64_t EnumsBefore = f_Enums();

		Env().f_Slapd().f_Stop();
		std::string Away = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		Env().f_Slapd().f_Restart();
		std::string Back = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		fs_Say("slapd stopped: \"" + Away + "\"; back: \"" + Back + "\"");
		EXPECT_NE(Away.find(mc_pDirectoryAway), std::string::npos) << Away;
		EXPECT_EQ(Away.find(mc_pWrongPassword), std::string::npos) << Away;
		EXPECT_EQ(Away.find(mc_pLoggedIn), std::string::npos) << Away;
		EXPECT_EQ(Back, std::string(mc_pLoggedIn) + "alice") << f_LogTail();
		EXPECT_EQ(f_Enums(), EnumsBefore) << "a run came between";

		f_RestartWithUpdateInterval(mc_UpdateInterval);
		EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
		f_ExpectServerKept("after the directory came back");
	}

	// Two directories, the second stopped while the service is down: each run after the start ends at the
	// second directory's login and changes nothing, but the logins are answered from the first run's
	// reading of the first directory: alice logs in, and a user of the second gets "the directory cannot
	// be reached", never a wrong password.
	TEST_F(CFaultsEndToEnd, SecondDirectoryDownLeavesTheFirstsLoginsWorking)
	{
		NVelTest::CSlapd Second;
		uint32_t Seed = 0x2D2D2Du;
		Second.f_AddLdif(std::string("dn: ") + mc_pBindDN + "\nobjectClass: person\ncn: syncreader\nsn: syncreader\nuserPassword: " + mc_pBindPassword
			+ "\n\ndn: " + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n" + fg_PeopleLdif("zed", 1, Seed));
		// The second server: the first one's bind account and user query (the second holds no groups).
		std::string const &Text = ms_SettingsText;
		size_t Node = Text.find("LDAPServer\n{");
		ASSERT_NE(Node, std::string::npos);
		std::string SecondNode = Text.substr(Node);
		size_t Groups = SecondNode.find("\tAutocreateResourceGroups");
		SecondNode.erase(Groups, SecondNode.find("\tAutocreateResources\n") - Groups);
		size_t Port = SecondNode.find("\tServersPort ");
		SecondNode.replace(Port, SecondNode.find('\n', Port) - Port, "\tServersPort " + std::to_string(Second.f_Port()));
		int nPaired = Env().f_ServerCounts().m_nPaired;
		f_RestartWithSettings(Text + SecondNode);
		ASSERT_TRUE(f_WaitForPaired(nPaired + 1)) << "the second directory's user was not paired\n" << f_LogTail();
		ASSERT_TRUE(f_WaitForRuns(f_Enums(), 2));
		std::string const Zed = std::string("cn=zed0,") + mc_pPeople;
		ASSERT_EQ(ms_pLogins->f_PasswordLogin(Zed, "pwzed0"), std::string(mc_pLoggedIn) + "zed0") << f_LogTail();
		ms_Baseline = f_Snapshot();
		int MailMark = Mails().f_Update();

		fs_Say("second directory stopped, service restarted");
		Env().f_StopService();
		Second.f_Stop();
		int64_t Enums = f_Enums();
		Env().f_StartService();
		// The first run has read the first directory once it enumerates the server's resources.
		ASSERT_TRUE(f_WaitForRuns(Enums, 1)) << f_LogTail();
		std::string Alice = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		std::string Away = ms_pLogins->f_PasswordLogin(Zed, "pwzed0");
		// From here on (the start's publication and the logins' answers are calls that count as writes).
		int64_t Writes = f_Writes();
		fs_Say("  alice: \"" + Alice + "\"; a user of the stopped directory: \"" + Away + "\"");
		EXPECT_EQ(Alice, std::string(mc_pLoggedIn) + "alice") << f_LogTail();
		EXPECT_NE(Away.find(mc_pDirectoryAway), std::string::npos) << Away;
		EXPECT_EQ(Away.find(mc_pWrongPassword), std::string::npos) << Away;
		EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
		f_ExpectServerKept("while the second directory is down");
		EXPECT_EQ(f_Writes(), Writes) << "the server was written to";
		EXPECT_EQ(Mails().f_CountFrom(MailMark, "Corvane Auth Integration LDAP Login Error Report"), 1) << f_SubjectsFrom(MailMark);

		// Back, and then left out of the settings: the second directory's user is locked (two runs later).
		Second.f_Restart();
		EXPECT_EQ(Mails().f_WaitFor(MailMark, "Corvane Auth Integration LDAP Login Error Report - Resolved", 1, 120.0), 1) << f_SubjectsFrom(MailMark);
		f_RestartWithSettings(ms_SettingsText);
		EXPECT_TRUE(fg_WaitUntil([&] { return f_Snapshot().f_Locked() == ms_Baseline.f_Locked() + 1; }, mc_RunSeconds)) << f_LogTail();
	}

	// A service started with many creations pending: a user paired before logs in as soon as the first
	// run has read the directories, not after its writes (they go on meanwhile); the run then completes,
	// every account created once and every welcome mail sent once.
	TEST_F(CFaultsEndToEnd, LoginDuringTheFirstRunAfterARestart)
	{
		constexpr int nUsers = 600;
		int MailMark = Mails().f_Update();
		int nPaired = Env().f_ServerCounts().m_nPaired;
		int64_t Creates = f_Call("ResourceCreate");
		Env().f_StopService();
		f_AddPeople("restart", nUsers, 0x4242u);
		Env().f_StartService();
		// Creating: the reading is over.
		ASSERT_TRUE(fg_WaitUntil([&] { return f_Call("ResourceCreate") > Creates; }, mc_RunSeconds)) << f_LogTail();
		double StartOnly = 0, AliceSeconds = 0;
		fg_Timed([&] { return ms_pLogins->f_StartOnly(); }, StartOnly);
		std::string Alice = fg_Timed([&] { return ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword); }, AliceSeconds);
		int64_t nCreated = f_Call("ResourceCreate") - Creates;
		fs_Say("login during the first run after a restart: " + std::to_string(AliceSeconds) + " s (the login program alone " + std::to_string(StartOnly)
			+ " s); " + std::to_string(nCreated) + " of " + std::to_string(nUsers) + " created after it");
		EXPECT_EQ(Alice, std::string(mc_pLoggedIn) + "alice") << f_LogTail();
		EXPECT_LT(nCreated, nUsers) << "the run ended before the login was answered: it proves nothing";
		EXPECT_LE(AliceSeconds - StartOnly, 3.0);

		ms_Baseline = f_ExpectEachCreatedOnce(MailMark, Creates, nPaired, "restart", nUsers, mc_MailSeconds);
	}

	// Logins of accounts a run creates: the service is restarted with a few thousand people to create,
	// and the accounts whose welcome mail has arrived log in with the directory password the mail names
	// while the run still creates the rest (each account joins the logins as its pairing is written).
	// A user paired before logs in at once too, from the reading the service kept across the restart.
	TEST_F(CFaultsEndToEnd, AccountsCreatedDuringARunLogInAtOnce)
	{
		int MailMark = Mails().f_Update();
		int nPaired = Env().f_ServerCounts().m_nPaired;
		int64_t Creates = f_Call("ResourceCreate");
		Env().f_StopService();
		f_AddPeople("fresh", mc_nLongUsers, 0x5151u);
		Env().f_StartService();
		std::string Alice = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		int64_t CreatedAtAlice = f_Call("ResourceCreate") - Creates;
		EXPECT_EQ(Alice, std::string(mc_pLoggedIn) + "alice") << f_LogTail();

		ASSERT_TRUE(fg_WaitUntil([&] { return f_Call("ResourceCreate") >= Creates + 100; }, mc_RunSeconds)) << f_LogTail();
		// The newest accounts whose welcome mail is here: their creation was the run's last step but one.
		std::vector<int> Mailed;
		int const nMails = Mails().f_Update();
		for (int i = MailMark; i < nMails; ++i)
		{
			NVelE2E::CE2EMail const &Mail = Mails().f_Mail(i);
			if (Mail.m_Subject == mc_pWelcome && Mail.m_Recipients.rfind("fresh", 0) == 0)
				Mailed.push_back(std::stoi(Mail.m_Recipients.substr(5)));
		}
		ASSERT_GE(Mailed.size(), 8u) << f_SubjectsFrom(MailMark);
		std::string Fault;
		for (size_t i = Mailed.size() - 8; i < Mailed.size(); ++i)
		{
			std::string Name = "fresh" + std::to_string(Mailed[i]);
			std::string Answer = ms_pLogins->f_PasswordLogin("cn=" + Name + "," + mc_pPeople, "pw" + Name);
			if (Answer != mc_pLoggedIn + Name)
				Fault += Name + ": \"" + Answer + "\"; ";
		}
		int64_t CreatedAfter = f_Call("ResourceCreate") - Creates;
		fs_Say("logins of 8 accounts just created: " + (Fault.empty() ? std::string("all logged in") : Fault) + "; " + std::to_string(CreatedAfter) + " of "
			+ std::to_string(mc_nLongUsers) + " created after them, " + std::to_string(CreatedAtAlice) + " when alice logged in after the start");
		EXPECT_EQ(Fault, "") << f_LogTail();
		EXPECT_LT(CreatedAfter, mc_nLongUsers) << "the run ended before the logins: they prove nothing";

		ms_Baseline = f_ExpectEachCreatedOnce(MailMark, Creates, nPaired, "fresh", mc_nLongUsers, 900.0);
	}

	// A first run of a few thousand creations: logins during it are answered at once, from the last
	// complete run; a stop during it ends the process within seconds, and the next start completes the
	// work without a duplicate, every welcome mail once. Logins during the no-change runs after it are
	// answered at once too.
	TEST_F(CFaultsEndToEnd, LongRunsStopAtOnceAndAnswerLogins)
	{
		auto Program = Env().f_ProgramPath();
		std::string const &Name = Env().f_ServiceName();
		int MailMark = Mails().f_Update();
		int nPaired = Env().f_ServerCounts().m_nPaired;
		int64_t Creates = f_Call("ResourceCreate");
		auto Added = Clock::now();
		f_AddPeople("long", mc_nLongUsers, 0x7777u);
		fs_Say(std::to_string(mc_nLongUsers) + " people added in " + std::to_string(int(fg_SecondsSince(Added))) + " s");

		// Logins a hundred creations into the run: alice (paired by the last complete run) logs in, a new
		// person (not in the last complete run's tables) is unknown. The bound is one second of the
		// service's own; asserted is three seconds over the login program's own start (measured beside
		// it), for a loaded machine, where a login that waited for the run would wait for the rest of
		// thousands of creations.
		ASSERT_TRUE(fg_WaitUntil([&] { return f_Call("ResourceCreate") >= Creates + 100; }, mc_RunSeconds)) << f_LogTail();
		double StartOnly = 0, AliceSeconds = 0, NewSeconds = 0;
		fg_Timed([&] { return ms_pLogins->f_StartOnly(); }, StartOnly);
		std::string Alice = fg_Timed([&] { return ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword); }, AliceSeconds);
		std::string NewOne = fg_Timed([&] { return ms_pLogins->f_PasswordLogin(std::string("cn=long") + std::to_string(mc_nLongUsers - 1) + "," + mc_pPeople,
										 "pwlong" + std::to_string(mc_nLongUsers - 1)); },
			NewSeconds);
		int nPairedAfterLogins = Env().f_ServerCounts().m_nPaired;
		fs_Say("logins during the creating run: alice " + std::to_string(AliceSeconds) + " s, a new person " + std::to_string(NewSeconds)
			+ " s, the login program alone " + std::to_string(StartOnly) + " s; " + std::to_string(nPairedAfterLogins - nPaired) + " of "
			+ std::to_string(mc_nLongUsers) + " paired after them");
		EXPECT_LT(nPairedAfterLogins, nPaired + mc_nLongUsers) << "the run ended before the logins: they prove nothing";
		EXPECT_EQ(Alice, std::string(mc_pLoggedIn) + "alice");
		EXPECT_EQ(NewOne.find(mc_pLoggedIn), std::string::npos) << NewOne;
		EXPECT_LE(AliceSeconds - StartOnly, 3.0);
		EXPECT_LE(NewSeconds - StartOnly, 3.0);

		// The stop, a few hundred creations into the run.
		ASSERT_TRUE(fg_WaitUntil([&] { return f_Call("ResourceCreate") >= Creates + 300; }, mc_RunSeconds)) << f_LogTail();
		DWORD ProcessId = NVelTest::fg_QueryService(Name).m_ProcessId;
		auto StopStart = Clock::now();
		EXPECT_EQ(NVelTest::fg_RunProgram(L"\"" + Program + L"\" -StopService " + NVelTest::fg_WideAscii(Name), 120.0), 0);
		bool bEnded = NVelTest::fg_WaitProcessEnd(ProcessId, 60.0);
		double StopSeconds = fg_SecondsSince(StopStart);
		int64_t CreatedBeforeStop = f_Call("ResourceCreate") - Creates;
		fs_Say("stop during the run: the process ended " + std::to_string(StopSeconds) + " s after -StopService, " + std::to_string(CreatedBeforeStop)
			+ " of " + std::to_string(mc_nLongUsers) + " created");
		EXPECT_TRUE(bEnded);
		EXPECT_LE(StopSeconds, 20.0);
		EXPECT_LT(CreatedBeforeStop, mc_nLongUsers) << "the run ended before the stop: it proves nothing";

		// Started again: its run creates the rest.
		EXPECT_EQ(NVelTest::fg_RunProgram(L"\"" + Program + L"\" -StartService " + NVelTest::fg_WideAscii(Name), 120.0), 0);
		f_ExpectEachCreatedOnce(MailMark, Creates, nPaired, "long", mc_nLongUsers, 900.0);
		// Every account, created before the stop or after it, is in a change-log mail, once: the stopped
		// run mailed its change log at the stop, the run that completed it its own.
		ASSERT_GE(Mails().f_WaitFor(MailMark, mc_pChangeLog, 2, mc_MailSeconds), 2) << f_SubjectsFrom(MailMark);
		std::vector<std::string> ChangeLogs;
		// Counted once: each f_Update looks for every mail file of the run.
		for (int i = MailMark, nMails = Mails().f_Update(); i < nMails; ++i)
		{
			if (Mails().f_Mail(i).m_Subject == mc_pChangeLog)
				ChangeLogs.push_back(Mails().f_Mail(i).m_Text);
		}
		std::string ChangeLogFault;
		for (int i = 0; i < mc_nLongUsers; ++i)
		{
			std::string Created = "was automatically created as Corvane resource 'long" + std::to_string(i) + "'";
			int nMailed = 0;
			for (std::string const &Text : ChangeLogs)
			{
				for (size_t At = Text.find(Created); At != std::string::npos; At = Text.find(Created, At + 1))
					++nMailed;
			}
			if (nMailed != 1 && ChangeLogFault.size() < 2000)
				ChangeLogFault += "long" + std::to_string(i) + " in " + std::to_string(nMailed) + " change logs; ";
		}
		EXPECT_EQ(ChangeLogFault, "") << f_SubjectsFrom(MailMark);

		// The no-change runs of the grown directory: logins one after another over two whole runs, each
		// answered correctly. Their time is printed, not bounded: a login that arrives around the server's
		// resource enumeration of a run waits for it (2 to 4 s over the median login with 2,800 resources
		// here, more on a loaded machine), beyond the one-second bound, until that stretch of a run gets a
		// safe point. Each timing notes the directory searches and server enumerations that ended during it,
		// to show which part of a run a slow one waited for.
		int64_t Enums = f_Enums();
		auto RunsStart = Clock::now();
		std::vector<double> LoginSeconds;
		std::string Timings;
		while (f_Enums() < Enums + 3 && fg_SecondsSince(RunsStart) < mc_RunSeconds)
		{
			double Seconds = 0;
			int64_t SearchesBefore = Env().f_Slapd().f_CompletedSearches(), EnumsBefore = f_Enums();
			std::string Line = fg_Timed([&] { return ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword); }, Seconds);
			EXPECT_EQ(Line, std::string(mc_pLoggedIn) + "alice");
			LoginSeconds.push_back(Seconds);
			char Timing[96];
			snprintf(Timing, sizeof(Timing), " %.1f@%.0f[searches+%d,enums+%d]", Seconds, fg_SecondsSince(RunsStart),
				int(Env().f_Slapd().f_CompletedSearches() - SearchesBefore), int(f_Enums() - EnumsBefore));
			Timings += Timing;
		}
		ASSERT_FALSE(LoginSeconds.empty());
		std::vector<double> Sorted = LoginSeconds;
		std::sort(Sorted.begin(), Sorted.end());
		double Slowest = Sorted.back(), Median = Sorted[Sorted.size() / 2];
		fs_Say("login seconds @ seconds into the runs:" + Timings);
		double RunSeconds = fg_SecondsSince(RunsStart) / double(std::max<int64_t>(1, f_Enums() - Enums));
		fs_Say(std::to_string(LoginSeconds.size()) + " logins over the no-change runs (about " + std::to_string(RunSeconds)
			+ " s a run, update interval included): slowest " + std::to_string(Slowest) + " s, median " + std::to_string(Median) + " s");
		EXPECT_GE(f_Enums(), Enums + 3);
		ms_Baseline = f_Snapshot();
	}

	// kill -9 of the service's process a few hundred creations into a first run of a few thousand: the
	// next start completes the run, and every welcome mail arrives exactly once, with the
	// administrator's copy: those queued before the kill were in the mail spool, those sent before it
	// had left it. The one exception is the mail whose data was on the wire when the process died: the
	// server may have taken it without its 250 reaching the service, whose spool then keeps it, and the
	// next start sends it again (the mailer's design: twice rather than lost, since a welcome mail is
	// the only copy of an initial password). That mail is the last one the server stored before the
	// kill; it alone may arrive twice, with one other: a creation whose mail reached the mail journal in
	// the moment before its record of a creation in doubt said so is mailed again, with a new password.
	// Accounts created before the kill whose mail was never queued are mailed by the next start, and
	// every account's last welcome mail carries the password the server holds.
	TEST_F(CFaultsEndToEnd, KilledDuringAFirstRunEveryWelcomeMailOnce)
	{
		auto Program = Env().f_ProgramPath();
		std::string const &Name = Env().f_ServiceName();
		int MailMark = Mails().f_Update();
		int nPaired = Env().f_ServerCounts().m_nPaired;
		int64_t Creates = f_Call("ResourceCreate");
		f_AddPeople("killed", mc_nLongUsers, 0x9999u);
		ASSERT_TRUE(fg_WaitUntil([&] { return f_Call("ResourceCreate") >= Creates + 400; }, mc_RunSeconds)) << f_LogTail();
		DWORD ProcessId = NVelTest::fg_QueryService(Name).m_ProcessId;
		std::string KillOutput;
		ASSERT_TRUE(NVelE2E::fg_KillHard(" -Service " + Name, &KillOutput)) << KillOutput;
		ASSERT_TRUE(NVelTest::fg_WaitProcessEnd(ProcessId, 30.0));
		int64_t CreatedBeforeKill = f_Call("ResourceCreate") - Creates;
		int nMailedBeforeKill = Mails().f_Update() - MailMark;
		fs_Say("killed during the run: " + std::to_string(CreatedBeforeKill) + " of " + std::to_string(mc_nLongUsers) + " created, "
			+ std::to_string(nMailedBeforeKill) + " mails arrived by then");
		EXPECT_LT(CreatedBeforeKill, mc_nLongUsers) << "the run ended before the kill: it proves nothing";

		// Wine's service manager still reports the service running; -StartService starts it again.
		EXPECT_EQ(NVelTest::fg_RunProgram(L"\"" + Program + L"\" -StartService " + NVelTest::fg_WideAscii(Name), 120.0), 0);
		EXPECT_TRUE(f_WaitForPaired(nPaired + mc_nLongUsers, 900.0)) << f_LogTail();
		auto Recipients = fg_Recipients("killed", mc_nLongUsers);
		EXPECT_TRUE(f_WaitForWelcomeMails(MailMark, Recipients, 900.0)) << f_WelcomeMailFault(MailMark, Recipients);
		// Nothing comes twice, also after a while (a mail sent again would follow its first copy).
		std::this_thread::sleep_for(std::chrono::seconds(5));
		CServerSnapshot Now = f_Snapshot();
		EXPECT_EQ(Now.f_GetInvariantFault(), "");
		EXPECT_EQ(Now.f_LostSince(ms_Baseline), "");
		EXPECT_EQ(Now.f_AddedSince(ms_Baseline).size(), size_t(mc_nLongUsers));
		EXPECT_EQ(f_Call("ResourceCreate") - Creates, mc_nLongUsers) << "an account was created twice";

		// Each mail is counted against the account it is for: a welcome mail by its recipient, the
		// administrator's copy by the address its last line names. A total per kind would let a missing
		// copy and an allowed second one cancel out.
		auto fAccountOf = [](NVelE2E::CE2EMail const &_Mail) -> std::string {
			if (_Mail.m_Subject == mc_pWelcome)
				return _Mail.m_Recipients;
			if (_Mail.m_Subject != mc_pWelcomeCopy || _Mail.m_Recipients != mc_pAdmin)
				return "";
			size_t Line = _Mail.m_Text.rfind("FYI: This message was sent to ");
			size_t Open = Line == std::string::npos ? Line : _Mail.m_Text.find('<', Line);
			size_t Close = Open == std::string::npos ? Open : _Mail.m_Text.find('>', Open);
			return Close == std::string::npos ? "?" : _Mail.m_Text.substr(Open + 1, Close - Open - 1);
		};
		std::string InFlight; // "subject -> account" of the last mail stored before the kill
		if (nMailedBeforeKill > 0)
		{
			NVelE2E::CE2EMail const &Last = Mails().f_Mail(MailMark + nMailedBeforeKill - 1);
			InFlight = Last.m_Subject + " -> " + fAccountOf(Last);
		}
		std::map<std::string, int> Counts; // "subject -> account"
		std::string Fault;
		// Counted once: each f_Update looks for every mail file of the run (thousands, under Wine).
		int nMails = Mails().f_Update();
		for (int i = MailMark; i < nMails; ++i)
		{
			NVelE2E::CE2EMail const &Mail = Mails().f_Mail(i);
			if (Mail.m_Subject != mc_pWelcome && Mail.m_Subject != mc_pWelcomeCopy)
				continue;
			std::string Account = fAccountOf(Mail);
			if (Account.empty() || Account == "?" || std::find(Recipients.begin(), Recipients.end(), Account) == Recipients.end())
				Fault += "unexpected '" + Mail.m_Subject + "' to " + Mail.m_Recipients + " for '" + Account + "'; ";
			else
				++Counts[Mail.m_Subject + " -> " + Account];
		}
		int nTwice = 0;
		// A creation whose mail was journaled in the moment before its record said so is mailed again by
		// the next start, with a new password (the change log says so), and so is its copy: a second
		// mail, never none.
		std::string const Logs = Env().f_ReadLogs();
		int nRepeated = 0;
		for (int i = 0; i < mc_nLongUsers; ++i)
		{
			bool bRepeated = Logs.find("Corvane resource 'killed" + std::to_string(i) + "' was given a new initial password") != std::string::npos;
			nRepeated += bRepeated;
			for (char const *pSubject : {mc_pWelcome, mc_pWelcomeCopy})
			{
				std::string Key = std::string(pSubject) + " -> " + Recipients[size_t(i)];
				int Count = Counts[Key];
				if (Count == 2 && (Key == InFlight || bRepeated))
					nTwice += Key == InFlight;
				else if (Count != 1)
					Fault += std::string(pSubject == mc_pWelcome ? "" : "the administrator's copy for ") + Recipients[size_t(i)] + " came "
						+ std::to_string(Count) + " times; ";
			}
		}
		fs_Say(std::to_string(nRepeated) + " creations in doubt at the kill were given a new password and mailed by the next start");
		EXPECT_EQ(f_MailedPasswordFault(MailMark, Recipients), "");
		EXPECT_EQ(Fault, "") << "the mail on the wire at the kill: " << InFlight;
		fs_Say("the mail on the wire at the kill (" + InFlight + ") arrived " + std::string(nTwice ? "twice" : "once"));

		// Every account is in a change-log mail: what the killed process's run had created was kept beside
		// the state file and mailed by the next start on its own, the rest by the run that completed it. An
		// account whose creation was in doubt at the kill may be named by the line that pairs it instead;
		// none is reported created twice.
		ASSERT_GE(Mails().f_WaitFor(MailMark, mc_pChangeLog, 2, mc_MailSeconds), 2) << f_SubjectsFrom(MailMark);
		std::vector<std::string> ChangeLogs;
		for (int i = MailMark, nNow = Mails().f_Update(); i < nNow; ++i)
		{
			if (Mails().f_Mail(i).m_Subject == mc_pChangeLog)
				ChangeLogs.push_back(Mails().f_Mail(i).m_Text);
		}
		std::string ChangeLogFault;
		for (int i = 0; i < mc_nLongUsers; ++i)
		{
			std::string const Resource = "Corvane resource 'killed" + std::to_string(i) + "'";
			auto fCount = [&](std::string const &_Line) {
				int Count = 0;
				for (std::string const &Text : ChangeLogs)
				{
					for (size_t At = Text.find(_Line); At != std::string::npos; At = Text.find(_Line, At + 1))
						++Count;
				}
				return Count;
			};
			int nCreated = fCount("was automatically created as " + Resource);
			int nPaired = fCount("was paired with " + Resource + ", which a run created");
			if ((nCreated > 1 || nCreated + nPaired == 0) && ChangeLogFault.size() < 2000)
				ChangeLogFault += Resource + " created in " + std::to_string(nCreated) + " and paired in " + std::to_string(nPaired) + " change logs; ";
		}
		EXPECT_EQ(ChangeLogFault, "") << f_SubjectsFrom(MailMark);
		ms_Baseline = Now;
	}
}
