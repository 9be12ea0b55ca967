#pragma once

// The bad day's fixture: one installed service against every real peer, and the faults they meet in the
// field one after another, each as it happens (slapd reconfigured live through cn=config, stopped and
// started; the simulated server's forced errors, dropped sessions and refused logins; the SMTP server
// answering 4xx and going away; the service stopped while mail waits or a long run creates). After
// every fault the server still holds what it held (nothing locked, disabled, unpaired, removed or
// duplicated), every mail arrives once, and the service goes on by itself. Two test files use it
// (test/test_e2e_directory_mail_faults.cpp, test/test_e2e_server_faults.cpp), each a process and a Wine
// session of its own, so that the two halves run side by side.
//
// One set of peers and one service for each file's tests (a start of the peers and the first run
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

namespace NVelE2EFaults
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
	// A run of the bundled directory takes seconds; the bound is for a loaded machine. The least bound of
	// a run: a run of a directory the tests grew is bounded by the pace the machine showed (f_RunBound).
	constexpr double mc_RunSeconds = 180.0;
	// A run counts as stuck after this many times the slowest pace measured (seconds per directory entry).
	constexpr double mc_PaceFactor = 4.0;
	// The mailer waits 30 s before it connects again after a failure.
	constexpr double mc_MailSeconds = 240.0;
	// The long rows: people added to the directory for a first run of that many creations.
	constexpr int mc_nLongUsers = 2500;

	// Where the directory's access rules start from (slapd.conf's, as cn=config holds them).
	constexpr char const *mc_pAclPassword = "to attrs=userPassword by self write by anonymous auth by * none";
	constexpr char const *mc_pAclRead = "to * by * read";

	inline std::string fg_AclLdif(std::string const &_Hiding)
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
	inline std::string fg_HidePeople()
	{
		return fg_AclLdif(std::string("to dn.children=\"") + mc_pPeople + "\" by dn.exact=\"" + mc_pBindDN + "\" none by * break");
	}
	// The branch and everything below it hidden (the search's base is no longer there).
	inline std::string fg_HidePeopleBranch()
	{
		return fg_AclLdif(std::string("to dn.subtree=\"") + mc_pPeople + "\" by dn.exact=\"" + mc_pBindDN + "\" none by * break");
	}
	inline std::string fg_ShowAll()
	{
		return fg_AclLdif({});
	}
	inline std::string fg_RestrictRead()
	{
		return "dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\nadd: olcRestrict\nolcRestrict: read\n\n";
	}
	inline std::string fg_Unrestrict()
	{
		return "dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\ndelete: olcRestrict\n\n";
	}
	// The standard access rules and no restriction, whatever the server held before (the configuration
	// refuses to delete a restriction that is not there: one is set, then deleted, in one change).
	inline std::string fg_StandardDirectoryConfig()
	{
		std::string Ldif = fg_ShowAll();
		Ldif.resize(Ldif.size() - 1);
		return Ldif + "-\nreplace: olcRestrict\nolcRestrict: read\n-\ndelete: olcRestrict\n\n";
	}

	// People with mail addresses below ou=People; _Prefix keeps every batch apart.
	inline std::string fg_PeopleLdif(std::string const &_Prefix, int _nUsers, uint32_t _Seed)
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

	inline std::vector<std::string> fg_Recipients(std::string const &_Prefix, int _nUsers)
	{
		std::vector<std::string> Recipients;
		for (int i = 0; i < _nUsers; ++i)
			Recipients.push_back(_Prefix + std::to_string(i) + "@vel.test");
		return Recipients;
	}

	inline size_t fg_Count(std::string const &_Text, std::string const &_What)
	{
		size_t Count = 0;
		for (size_t Pos = _Text.find(_What); Pos != std::string::npos; Pos = _Text.find(_What, Pos + _What.size()))
			++Count;
		return Count;
	}

	inline std::string fg_Lower(std::string _Text)
	{
		for (char &Char : _Text)
			Char = char(tolower((unsigned char)Char));
		return _Text;
	}

	using NVelTest::fg_Split;

	// Until _fDone(), as long as _fProgress() moves: false once it has stood still for _fStallSeconds()
	// (asked at each look: the bound may grow meanwhile). A wait for the service's work is bounded by the
	// work it sees done, never by a time sized for a quiet machine.
	inline bool fg_WaitWhileMoving(std::function<bool()> const &_fDone, std::function<int64_t()> const &_fProgress, std::function<double()> const &_fStallSeconds)
	{
		int64_t Last = _fProgress();
		auto LastMove = Clock::now();
		for (;;)
		{
			if (_fDone())
				return true;
			int64_t Now = _fProgress();
			if (Now != Last)
			{
				Last = Now;
				LastMove = Clock::now();
			}
			else if (std::chrono::duration<double>(Clock::now() - LastMove).count() > _fStallSeconds())
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
	}

	inline bool fg_WaitUntil(std::function<bool()> const &_fDone, double _Seconds)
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

	inline double fg_SecondsSince(Clock::time_point _Start)
	{
		return std::chrono::duration<double>(Clock::now() - _Start).count();
	}

	// A login program's answer and how long it took.
	inline std::string fg_Timed(std::function<std::string()> const &_fLogin, double &o_Seconds)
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
			// The out folder is a temporary one, removed at the end: nothing to collect into it (thousands of
			// mails copied one by one under Wine took minutes after the faults suites).
			Options.m_bCollectFiles = false;
			Options.m_UpdateInterval = mc_UpdateInterval;
			Options.m_SlapdConfig = CSlapd::fs_LiveConfig();
			// The bundled directory and an account of its own for the synchronisation to bind with.
			Options.m_DirectoryLdif = NVelTest::fg_ReadRaw(NVelTest::CPeerProcess::fs_ToWindowsPath(NVelTest::CPeerProcess::fs_RepoRoot() + "/e2e/data/directory.ldif"))
				+ "\n\ndn: " + mc_pBindDN + "\nobjectClass: person\ncn: syncreader\nsn: syncreader\nuserPassword: " + mc_pBindPassword + "\n\n";
			Options.m_fEditSettings = [](std::string &io_Text) { ms_SettingsText = fs_EditSettings(io_Text, mc_UpdateInterval); io_Text = ms_SettingsText; };
			Options.m_fProgress = [](std::string const &_Text) { fs_Say(_Text); };
			ms_nEntries = int(fg_Count("\n" + Options.m_DirectoryLdif, "\ndn:"));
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
			Server.f_ControlOk(R"({"control":"call_delay","call":"*","seconds":0})");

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
				// claimed); it goes on while it creates.
				ASSERT_TRUE(fg_WaitWhileMoving([&] { return Mails().f_CountFrom(0, mc_pChangeLog) > 0; }, [&] { return f_Call("ResourceCreate") + f_Enums(); },
					[&] { return f_RunBound(); }))
					<< "no change log, and no creation for " << f_RunBound() << " s\n" << f_LogTail();
				ms_bFirstRunEnded = true;
			}
			ASSERT_TRUE(f_WaitForQuietRun()) << "no run without a server write\n" << f_LogTail();
			ms_Baseline = f_Snapshot();
			ASSERT_EQ(ms_Baseline.f_GetInvariantFault(), "");
		}

		// Until a whole run has gone by without writing to the server: at most _nTries times two runs, each
		// bounded by f_RunBound. The quiet run is the machine's pace (its server enumeration to the next).
		bool f_WaitForQuietRun(int _nTries = 4)
		{
			for (int i = 0; i < _nTries; ++i)
			{
				int64_t Writes = f_Writes();
				int64_t Enums = f_Enums();
				if (!f_WaitForRuns(Enums, 1))
					return false;
				auto Begun = Clock::now();
				if (!f_WaitForRuns(Enums, 2))
					return false;
				if (f_Writes() == Writes)
				{
					fp_RecordRun(fg_SecondsSince(Begun));
					return true;
				}
			}
			return false;
		}

		// How long a run of the directory as it is now may go without ending before it counts as stuck: the
		// slowest pace the machine showed, mc_PaceFactor times over, never less than mc_RunSeconds. A run of
		// a few thousand people took 92 s on two loaded cores, where a bound sized for a quiet machine
		// (three such runs in 180 s) failed.
		double f_RunBound() const
		{
			return std::max(mc_RunSeconds, mc_PaceFactor * ms_RunSecondsPerEntry * ms_nEntries);
		}
		// A whole run of the directory as it is now took _Seconds (one server enumeration to the next).
		void fp_RecordRun(double _Seconds)
		{
			double PerEntry = _Seconds / std::max(1, ms_nEntries);
			if (PerEntry > ms_RunSecondsPerEntry)
			{
				ms_RunSecondsPerEntry = PerEntry;
				char Text[160];
				snprintf(Text, sizeof(Text), "pace: a run of %d entries took %.1f s; a run is bounded by %.0f s", ms_nEntries, _Seconds, f_RunBound());
				fs_Say(Text);
			}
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
		// Where a slow login's time went: the server's record of its clients' last steps (seconds ago,
		// client, step, seconds the request waited for the server's lock) and the service's logs.
		std::string f_SlowLoginTrace()
		{
			return "\nthe server's client steps: " + Env().f_Server().f_Control(R"({"control":"client_events"})") + "\nthe service's logs:\n" + f_LogTail();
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
		// of them has then ended. False when no run begins it within f_RunBound.
		bool f_WaitForRuns(int64_t _Before, int _nRuns)
		{
			return fg_WaitWhileMoving([&] { return f_Enums() >= _Before + _nRuns; }, [&] { return f_Enums(); }, [&] { return f_RunBound(); });
		}
		// Until the server has taken _nCreations more resource creations than _Before: false when none comes
		// within f_RunBound (before the first, the run reads the directory).
		bool f_WaitForCreations(int64_t _Before, int64_t _nCreations)
		{
			return fg_WaitWhileMoving([&] { return f_Call("ResourceCreate") >= _Before + _nCreations; }, [&] { return f_Call("ResourceCreate"); },
				[&] { return f_RunBound(); });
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
			ms_nEntries += _nUsers;
		}
		// Until the server holds _nPaired paired resources: false when none is paired within f_RunBound.
		bool f_WaitForPaired(int _nPaired)
		{
			int Paired = 0;
			return fg_WaitWhileMoving([&] { return (Paired = Env().f_ServerCounts().m_nPaired) >= _nPaired; }, [&] { return int64_t(Paired); },
				[&] { return f_RunBound(); });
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
		// Until every recipient has a welcome mail from mail _From on and the administrator as many copies: false
		// when no mail arrives within mc_MailSeconds, or f_RunBound when longer (the mails follow the
		// creations).
		bool f_WaitForWelcomeMails(int _From, std::vector<std::string> const &_Recipients)
		{
			return fg_WaitWhileMoving(
				[&] {
					auto Counts = Mails().f_PerRecipient(_From, mc_pWelcome);
					size_t nReached = 0;
					for (auto const &Recipient : _Recipients)
						nReached += Counts.count(Recipient) != 0;
					return nReached == _Recipients.size() && Mails().f_CountFrom(_From, mc_pWelcomeCopy, mc_pAdmin) >= int(_Recipients.size());
				},
				[&] { return int64_t(Mails().f_Update()); }, [&] { return std::max(mc_MailSeconds, f_RunBound()); });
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
		CServerSnapshot f_ExpectEachCreatedOnce(int _MailMark, int64_t _Creates, int _nPaired, char const *_pPrefix, int _nUsers)
		{
			EXPECT_TRUE(f_WaitForPaired(_nPaired + _nUsers)) << f_LogTail();
			auto Recipients = fg_Recipients(_pPrefix, _nUsers);
			EXPECT_TRUE(f_WaitForWelcomeMails(_MailMark, Recipients)) << f_LogTail();
			CServerSnapshot Now = f_Snapshot();
			EXPECT_EQ(Now.f_GetInvariantFault(), "");
			EXPECT_EQ(Now.f_LostSince(ms_Baseline), "");
			EXPECT_EQ(Now.f_AddedSince(ms_Baseline).size(), size_t(_nUsers));
			EXPECT_EQ(f_Call("ResourceCreate") - _Creates, _nUsers) << "an account was created twice";
			EXPECT_EQ(f_WelcomeMailFault(_MailMark, Recipients), "");
			return Now;
		}

		// Whether the last mail from _From on of the report _Subject or of its end is the end.
		bool f_LastMailIsEnd(int _From, std::string const &_Subject)
		{
			bool bEnd = false;
			std::string const End = _Subject + " - Resolved";
			for (int i = _From; i < Mails().f_Update(); ++i)
			{
				if (Mails().f_Mail(i).m_Subject == _Subject)
					bEnd = false;
				else if (Mails().f_Mail(i).m_Subject == End)
					bEnd = true;
			}
			return bEnd;
		}

		// Empty when every mail of _Subject from _From on after the first names a line that no earlier one
		// of them named (a report that comes again says something new); else the repeats that do not.
		std::string f_RepeatedReportFault(int _From, std::string const &_Subject)
		{
			std::set<std::string> Named;
			std::string Fault;
			int nSeen = 0;
			for (int i = _From; i < Mails().f_Update(); ++i)
			{
				NVelE2E::CE2EMail const &Mail = Mails().f_Mail(i);
				if (Mail.m_Subject != _Subject)
					continue;
				bool bNew = false;
				for (std::string Line : fg_Split(Mail.m_Text, '\n'))
				{
					if (!Line.empty() && Line.back() == '\r')
						Line.pop_back();
					bNew |= !Line.empty() && Named.insert(Line).second;
				}
				if (nSeen++ > 0 && !bNew)
					Fault += "mail " + std::to_string(i) + " repeats what earlier ones said; ";
			}
			return Fault;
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

		inline static CE2EEnvironment *ms_pEnvironment = nullptr;
		inline static NVelE2E::CE2EMailBook *ms_pMails = nullptr;
		inline static NVelE2E::CE2ELogins *ms_pLogins = nullptr;
		inline static std::string ms_SettingsText;
		// The server in the standard state the test started from, extended by every row that adds people.
		inline static CServerSnapshot ms_Baseline;
		inline static bool ms_bFirstRunEnded = false;
		// The machine's pace (fp_RecordRun): the seconds of a whole run per directory entry, the slowest of the
		// quiet runs and no-change runs measured; and the directory's entries (the bundled ones and the people
		// the tests added).
		inline static double ms_RunSecondsPerEntry = 0.0;
		inline static int ms_nEntries = 0;
		// The settings the service runs with (ms_SettingsText is the standard).
		inline static std::string ms_RunningSettings;
		inline static std::string ms_StartFailure;
		inline static Clock::time_point ms_SuiteStart;
	};
}
