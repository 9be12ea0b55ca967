// The service end to end: the real program installed as a service under Wine's service manager,
// against slapd with the bundled directory, the SMTP server and the simulated project server. One
// environment for the whole program (each peer starts once); the tests run in order and each
// leaves the system running for the next.
//
// What is checked is what the peers hold: the simulator's state and call counts, the mails the SMTP
// server parsed, the program's own log files.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/e2e_logins.h"

namespace
{
	using NVelE2E::CE2EEnvironment;
	using NVelE2E::CServerCounts;

	// The bundled directory: 300 accounts, every 17th of user002..user299 disabled (17 of them), 7 groups.
	constexpr int mc_nAccounts = 300;
	constexpr int mc_nDisabled = 17;
	constexpr int mc_nGroups = 7;
	// Seeded resources the directory does not claim: "Build Robot" (never managed: left alone) and
	// "Former Employee" (managed, its directory user gone: locked).
	constexpr int mc_nUnclaimed = 2;
	constexpr int mc_nLocked = 1;

	std::map<std::string, int64_t> fg_Calls(CE2EEnvironment &_Environment)
	{
		return _Environment.f_ServerCalls();
	}

	int64_t fg_Writes(std::map<std::string, int64_t> const &_Calls)
	{
		return CE2EEnvironment::fs_Writes(_Calls);
	}

	// The end of the service's logs, where a failure's cause is.
	std::string fg_LogTail(std::string const &_Logs)
	{
		constexpr size_t mc_Tail = 20000;
		return _Logs.size() > mc_Tail ? _Logs.substr(_Logs.size() - mc_Tail) : _Logs;
	}

	// The calls whose counts differ between two readings ("Name: before -> after, ..."), for a failure's text.
	std::string fg_CallsChanged(std::map<std::string, int64_t> const &_Before, std::map<std::string, int64_t> const &_After)
	{
		std::string Text;
		for (auto const &[Name, Count] : _After)
		{
			auto pBefore = _Before.find(Name);
			int64_t Was = pBefore == _Before.end() ? 0 : pBefore->second;
			if (Was != Count)
				Text += (Text.empty() ? "" : ", ") + Name + ": " + std::to_string(Was) + " -> " + std::to_string(Count);
		}
		return Text;
	}

	class CServiceEndToEnd : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			static NVelTest::CTempFolder s_Out;
			NVelE2E::CE2EOptions Options;
			Options.m_OutFolder = s_Out.f_Windows() + L"\\run";
			// The out folder is a temporary one, removed at the end: nothing to collect into it (thousands of
			// mails copied one by one under Wine took minutes after the faults suites).
			Options.m_bCollectFiles = false;
			Options.m_UpdateInterval = 5.0;
			ms_pEnvironment = new CE2EEnvironment(Options);
			ms_pEnvironment->f_StartPeers();
			ms_pLogins = new NVelE2E::CE2ELogins(*ms_pEnvironment);
			// The realm starts with an empty ticket cache: the service names its own account from that
			// cache when it starts, and a stale ticket would give it a domain the typed names do not have.
			ms_pLogins->f_StartRealm();
			ms_pEnvironment->f_SeedServer();
			ms_pEnvironment->f_WriteSettings();
			ms_pEnvironment->f_StageProgram();
			ms_pEnvironment->f_InstallAndStartService();
		}
		static void TearDownTestSuite()
		{
			delete ms_pLogins;
			ms_pLogins = nullptr;
			delete ms_pEnvironment;
			ms_pEnvironment = nullptr;
		}

		CE2EEnvironment &Env()
		{
			return *ms_pEnvironment;
		}

		// The synchronised state that later tests must find unchanged.
		static CServerCounts ms_Synchronised;
		static CE2EEnvironment *ms_pEnvironment;
		static NVelE2E::CE2ELogins *ms_pLogins;
	};
	NVelE2E::CE2ELogins *CServiceEndToEnd::ms_pLogins = nullptr;
	CServerCounts CServiceEndToEnd::ms_Synchronised;
	CE2EEnvironment *CServiceEndToEnd::ms_pEnvironment = nullptr;

	TEST_F(CServiceEndToEnd, FirstRunBuildsTheServerFromTheDirectory)
	{
		int ChangeLog = Env().f_WaitForMail("Corvane Auth Integration Change Log", 1, 300.0);
		ASSERT_NE(ChangeLog, 0) << "no change log within 300 s\n" << Env().f_ReadLogs();

		CServerCounts Counts = Env().f_ServerCounts();
		// Every enabled account has a resource: three existing ones were claimed (alice by name, USER003
		// in another case, the ghost user004), the rest created; disabled accounts got none.
		EXPECT_EQ(Counts.m_nResources, mc_nAccounts - mc_nDisabled + mc_nUnclaimed);
		// "Former Employee" is locked by a run after the first (one run that misses a user locks nobody);
		// until then it still carries its pairing, so the paired count is read after that run too.
		ASSERT_TRUE(Env().f_WaitForRuns(fg_Calls(Env())["ResourceEnum"], 2, 300.0));
		Counts = Env().f_ServerCounts();
		EXPECT_EQ(Counts.m_nPaired, mc_nAccounts - mc_nDisabled);
		EXPECT_EQ(Counts.m_nLocked, mc_nLocked);
		// Seven directory groups; "Sales" existed and was claimed, not created twice.
		EXPECT_EQ(Counts.m_nGroups, mc_nGroups);
		EXPECT_TRUE(Counts.m_bChannel);
		EXPECT_GE(Counts.m_nPluginFiles, 1);

		auto Subjects = Env().f_MailSubjects();
		int nStartup = 0, nWelcome = 0;
		for (auto const &Subject : Subjects)
		{
			nStartup += Subject == "Corvane Auth Integration Startup Report";
			nWelcome += Subject.find("Welcome to the project server") != std::string::npos;
		}
		EXPECT_EQ(nStartup, 1);
		EXPECT_GT(nWelcome, 0);

		std::string State = Env().f_ServerState();
		EXPECT_EQ(State.find("\"name\":\"user017\""), std::string::npos) << "a disabled account got a resource";
		ms_Synchronised = Env().f_ServerCounts();
	}

	// As a user of the server logs in: the login program with the plug-in the service published.
	TEST_F(CServiceEndToEnd, DirectoryUsersLogIn)
	{
		struct CCase
		{
			char const *m_pUser;
			char const *m_pPassword;
			char const *m_pExpected;
		};
		// The directory's principal names are the distinguished names, bob's excepted: the service binds the
		// DN of the entry a principal name finds (slapd binds only DNs), so bob logs in by his.
		for (CCase const &Case : {CCase{"cn=alice,ou=People,dc=vel,dc=test", "alice-pw", "Logged in as: alice"},
				 CCase{"bob@VEL.TEST", "bob-pw", "Logged in as: bob"}, CCase{"bob@VEL.TEST", "alice-pw", nullptr},
				 CCase{"cn=user005,ou=People,dc=vel,dc=test", "pwuser005", "Logged in as: user005"},
				 CCase{"cn=USER003,ou=People,dc=vel,dc=test", "pwuser003", "Logged in as: "},
				 CCase{"cn=alice,ou=People,dc=vel,dc=test", "wrong", nullptr}, CCase{"cn=user017,ou=People,dc=vel,dc=test", "pwuser017", nullptr},
				 CCase{"cn=nobody,ou=People,dc=vel,dc=test", "x", nullptr}})
		{
			std::string Line = ms_pLogins->f_PasswordLogin(Case.m_pUser, Case.m_pPassword);
			if (Case.m_pExpected)
				EXPECT_EQ(Line.rfind(Case.m_pExpected, 0), 0u) << Case.m_pUser << ": " << Line;
			else
				EXPECT_EQ(Line.find("Logged in as"), std::string::npos) << Case.m_pUser << ": " << Line;
		}
	}

	// Kerberos: the user's ticket from the KDC, the plug-in's client context, the service's server context.
	TEST_F(CServiceEndToEnd, DirectoryUserLogsInWithWindows)
	{
		if (!NVelE2E::CE2ELogins::fs_HasKerberos())
			GTEST_SKIP() << "no Kerberos environment (the test runner sets one)";
		EXPECT_EQ(ms_pLogins->f_WindowsLogin("bob", "bob-pw"), "Logged in as: bob") << Env().f_ReadLogs();
	}

	TEST_F(CServiceEndToEnd, NoChangeRunWritesNothing)
	{
		auto Before = fg_Calls(Env());
		int nMails = Env().f_Smtp().f_GetMessageCount();
		ASSERT_TRUE(Env().f_WaitForRuns(Before["ResourceEnum"], 2, 120.0));
		auto After = fg_Calls(Env());
		EXPECT_EQ(fg_Writes(After), fg_Writes(Before));
		EXPECT_EQ(Env().f_Smtp().f_GetMessageCount(), nMails);
		CServerCounts Counts = Env().f_ServerCounts();
		EXPECT_EQ(Counts.m_nResources, ms_Synchronised.m_nResources);
		EXPECT_EQ(Counts.m_nPaired, ms_Synchronised.m_nPaired);
	}

	TEST_F(CServiceEndToEnd, RestartedServiceMakesNoDuplicates)
	{
		Env().f_StopService();
		Env().f_StartService();
		ASSERT_NE(Env().f_WaitForMail("Corvane Auth Integration Startup Report", 2, 120.0), 0);
		auto Before = fg_Calls(Env());
		ASSERT_TRUE(Env().f_WaitForRuns(Before["ResourceEnum"], 2, 120.0));
		CServerCounts Counts = Env().f_ServerCounts();
		EXPECT_EQ(Counts.m_nResources, ms_Synchronised.m_nResources);
		EXPECT_EQ(Counts.m_nGroups, ms_Synchronised.m_nGroups);
		EXPECT_EQ(Counts.m_nPaired, ms_Synchronised.m_nPaired);
	}

	TEST_F(CServiceEndToEnd, DirectoryGoneMidRunChangesNothingAndRecovers)
	{
		// Settled first: after a restart the users' choices wait for a run that confirms a departure and
		// are then registered once, which must not count as a write during the outage.
		std::map<std::string, int64_t> Before;
		for (int iRun = 0;; ++iRun)
		{
			Before = fg_Calls(Env());
			ASSERT_TRUE(Env().f_WaitForRuns(Before["ResourceEnum"], 1, 120.0));
			if (fg_Writes(fg_Calls(Env())) == fg_Writes(Before))
				break;
			ASSERT_LT(iRun, 5) << "the service still writes after five runs without a change";
		}
		int nMails = Env().f_Smtp().f_GetMessageCount();
		Before = fg_Calls(Env());
		Env().f_Slapd().f_Kill();
		int Report = Env().f_WaitForMail("Corvane Auth Integration LDAP Login Error Report", nMails + 1, 120.0);
		// The run ends before it pairs or changes anything: no account is locked for want of its directory.
		CServerCounts During = Env().f_ServerCounts();
		EXPECT_EQ(During.m_nLocked, ms_Synchronised.m_nLocked);
		auto DuringCalls = fg_Calls(Env());
		EXPECT_EQ(fg_Writes(DuringCalls), fg_Writes(Before)) << fg_CallsChanged(Before, DuringCalls) << "\n" << fg_LogTail(Env().f_ReadLogs());
		Env().f_Slapd().f_Restart();
		EXPECT_NE(Report, 0) << Env().f_ReadLogs();
		EXPECT_NE(Env().f_WaitForMail("Corvane Auth Integration LDAP Login Error Report - Resolved", Report + 1, 120.0), 0);
		auto Resumed = fg_Calls(Env());
		ASSERT_TRUE(Env().f_WaitForRuns(Resumed["ResourceEnum"], 2, 120.0));
		CServerCounts After = Env().f_ServerCounts();
		EXPECT_EQ(After.m_nResources, ms_Synchronised.m_nResources);
		EXPECT_EQ(After.m_nLocked, ms_Synchronised.m_nLocked);
	}

	TEST_F(CServiceEndToEnd, ServerKilledSessionReopenedNothingTwice)
	{
		auto Before = fg_Calls(Env());
		Env().f_Server().f_Kill();
		Env().f_Server().f_Restart();
		// The calls counted by the new process start from zero.
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		while (fg_Calls(Env())["CommunicationChannelRegister"] < 1 && std::chrono::steady_clock::now() < Deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		ASSERT_TRUE(Env().f_WaitForRuns(0, 2, 120.0));
		auto After = fg_Calls(Env());
		EXPECT_EQ(After["SessionOpen"], 1);
		EXPECT_EQ(After["CommunicationChannelRegister"], 1);
		CServerCounts Counts = Env().f_ServerCounts();
		EXPECT_TRUE(Counts.m_bChannel);
		EXPECT_EQ(Counts.m_nResources, ms_Synchronised.m_nResources);
		EXPECT_EQ(Counts.m_nGroups, ms_Synchronised.m_nGroups);
		(void)Before;
	}

	TEST_F(CServiceEndToEnd, MailServerDownForAWhileMailsArriveLater)
	{
		int nMails = Env().f_Smtp().f_GetMessageCount();
		Env().f_Smtp().f_Kill();
		// A restart of the service mails a start-up report while nobody listens.
		Env().f_StopService();
		Env().f_StartService();
		std::this_thread::sleep_for(std::chrono::seconds(3));
		ASSERT_TRUE(Env().f_Smtp().f_Restart());
		// The mailer tries again after its reconnect pause (30 s).
		EXPECT_NE(Env().f_WaitForMail("Corvane Auth Integration Startup Report", nMails + 1, 90.0), 0);
	}

	TEST_F(CServiceEndToEnd, BrokenSettingsFileReportedThenTakenWhenFixed)
	{
		std::wstring Settings = Env().f_OutFolder() + L"\\program\\AuthIntegrationSettings";
		std::string Good = NVelTest::fg_ReadRaw(Settings);
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Settings, Good + "\n}\n"));
		Env().f_StopService();
		auto Before = fg_Calls(Env());
		int nMails = Env().f_Smtp().f_GetMessageCount();
		// The start says that the service runs without settings, with an exit code of its own.
		NVelTest::CTempFolder Folder;
		std::wstring Output = Folder.f_WindowsOf("output.txt");
		EXPECT_EQ(NVelTest::fg_RunProgram(L"\"" + Env().f_ProgramPath() + L"\" -StartService " + NVelTest::fg_WideAscii(Env().f_ServiceName()), 120.0, Output),
			3);
		std::string Printed = NVelTest::fg_ReadRaw(Output);
		EXPECT_NE(Printed.find("The service runs without settings"), std::string::npos) << Printed;
		EXPECT_NE(Printed.find("AuthIntegrationSettings("), std::string::npos) << Printed;
		ASSERT_TRUE(NVelTest::fg_WaitServiceState(Env().f_ServiceName(), SERVICE_RUNNING, 60.0));
		// The error is mailed with the mail settings kept from the start before, a process ago.
		int Error = Env().f_WaitForMail("Corvane Auth Integration Error Report", nMails + 1, 60.0);
		EXPECT_NE(Error, 0) << Env().f_ReadLogs();
		// Nothing synchronises while the file does not parse, and the log names the file and line.
		std::this_thread::sleep_for(std::chrono::seconds(8));
		EXPECT_EQ(fg_Calls(Env())["ResourceEnum"], Before["ResourceEnum"]);
		EXPECT_NE(Env().f_ReadLogs().find("AuthIntegrationSettings("), std::string::npos);

		ASSERT_TRUE(NVelTest::fg_WriteRaw(Settings, Good));
		EXPECT_TRUE(Env().f_WaitForRuns(Before["ResourceEnum"], 2, 120.0)) << Env().f_ReadLogs();
		CServerCounts Counts = Env().f_ServerCounts();
		EXPECT_EQ(Counts.m_nResources, ms_Synchronised.m_nResources);
	}
}
