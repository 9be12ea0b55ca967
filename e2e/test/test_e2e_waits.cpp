// Waits block nobody, on the installed service: while a run waits for a directory that does not answer
// its search, password and Windows logins are answered in their usual time and -StopService ends the
// service within seconds; left alone, the waiting search still ends as "Timeout", the stage line booking
// the wait where it happened.
//
// Two ways a directory stops answering mid-search:
//   - over LDAPS, an answer the client cannot read: the ranging proxy (testenv/range_proxy.h) speaks TLS
//     in front of slapd in records of 8 KB sent apart, and a group of about 12 KB added after the first
//     runs spans two of them; Wine's client then waits for ever while the server answers everyone else
//     (the connection gives the call up after its 60 s and 2 s). Logins are answered from a second
//     connection and succeed.
//   - over plain LDAP, slapd stopped with SIGSTOP as a run begins: nothing answers anybody; logins are
//     answered "the directory cannot be reached" within the login's own time limit (8 s), not held.
//
// The bundled directory (e2e/data/directory.ldif) and its settings; the directory's entries all fit one
// record of 8 KB, so the first runs read everything over LDAPS.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/e2e_logins.h"
#include "testenv/log_follower.h"
#include "testenv/program_run.h"
#include "testenv/range_proxy.h"
#include "testenv/service_control.h"
#include "testenv/slapd.h"
#include "testenv/temp_folder.h"

namespace
{
	using NVelE2E::CE2EEnvironment;
	using Clock = std::chrono::steady_clock;

	constexpr char const *mc_pAlice = "cn=alice,ou=People,dc=vel,dc=test";
	constexpr char const *mc_pHangGroup = "cn=Hang,ou=Groups,dc=vel,dc=test";
	constexpr char const *mc_pStoppedLine = "The integration has stopped.";
	constexpr char const *mc_pRunStopped = "The synchronisation run was stopped at a safe point";
	constexpr char const *mc_pErrorSubject = "Corvane Auth Integration Error Report";
	constexpr int mc_RecordBytes = 8192;
	// A run of the bundled directory over LDAPS (one entry a page) ends in seconds; the bound is for a
	// loaded machine. A waiting search ends after its 60 s (and 2 s over SSL).
	constexpr double mc_RunSeconds = 300.0;
	constexpr double mc_WaitSeconds = 62.0;

	// A login's directory search waits at most this long (the connection's login time limit).
	constexpr double mc_LoginTimeLimit = 8.0;

	// The two ports the directory is reached at: slapd's own, and the proxy's LDAPS.
	int g_SlapdPort = 0;
	int g_ProxyPort = 0;

	double fg_Since(Clock::time_point _Start)
	{
		return std::chrono::duration<double>(Clock::now() - _Start).count();
	}

	void fg_Replace(std::string &io_Text, std::string const &_From, std::string const &_To)
	{
		size_t Position = io_Text.find(_From);
		if (Position == std::string::npos)
			throw std::runtime_error("not in the settings: " + _From);
		io_Text.replace(Position, _From.size(), _To);
	}

	// The group whose answer spans two records of 8 KB: 290 members, about 12 KB.
	std::string fg_HangGroupLdif()
	{
		std::string Ldif = std::string("dn: ") + mc_pHangGroup + "\nobjectClass: groupOfNames\nobjectClass: directoryAccount\ncn: Hang\nobjectGUID:: "
			+ NVelTest::CSlapd::fs_Base64(std::string(16, '\x6b')) + "\n";
		char Member[64];
		for (int i = 2; i < 292; ++i)
		{
			snprintf(Member, sizeof(Member), "member: cn=user%03d,ou=People,dc=vel,dc=test\n", i);
			Ldif += Member;
		}
		return Ldif + "\n";
	}

	class CServiceWaits : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			static NVelTest::CTempFolder s_Out;
			NVelE2E::CE2EOptions Options;
			Options.m_OutFolder = s_Out.f_Windows() + L"\\waits";
			// The out folder is a temporary one, removed at the end: nothing to collect into it (thousands of
			// mails copied one by one under Wine took minutes after the faults suites).
			Options.m_bCollectFiles = false;
			Options.m_UpdateInterval = 5.0;
			// The directory over LDAPS, through the proxy of small records.
			Options.m_fEditSettings = [](std::string &io_Text) {
				fg_Replace(io_Text, "ServersUseSSL 0", "ServersUseSSL 1");
				fg_Replace(io_Text, "ServersPort " + std::to_string(g_SlapdPort) + "\n", "ServersPort " + std::to_string(g_ProxyPort) + "\n");
			};
			Options.m_fProgress = [](std::string const &_Text) { printf("[waits] %s\n", _Text.c_str()); };
			ms_pEnvironment = new CE2EEnvironment(Options);
			ms_pEnvironment->f_StartPeers();
			ms_pProxy = new NVelTest::CRangeProxy(
				ms_pEnvironment->f_Slapd().f_Port(), 1000000, NVelTest::CRangeProxy::fs_TLS(ms_pEnvironment->f_Slapd(), mc_RecordBytes));
			g_SlapdPort = ms_pEnvironment->f_Slapd().f_Port();
			g_ProxyPort = ms_pProxy->f_Port();
			ms_pLogins = new NVelE2E::CE2ELogins(*ms_pEnvironment);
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
			delete ms_pProxy;
			ms_pProxy = nullptr;
		}

		CE2EEnvironment &Env()
		{
			return *ms_pEnvironment;
		}

		int64_t f_Call(char const *_pName)
		{
			return Env().f_ServerCalls()[_pName];
		}

		// A login through the login program: how long the program took, and the service's part of it as
		// the server recorded it (what is bounded: the program's start is the machine's, seconds on
		// loaded cores).
		struct CLogin
		{
			std::string m_Line;
			double m_Seconds = 0;
			double m_ServiceSeconds = -1;
		};
		CLogin f_PasswordLogin(char const *_pUser, char const *_pPassword)
		{
			auto Start = Clock::now();
			CLogin Login{ms_pLogins->f_PasswordLogin(_pUser, _pPassword)};
			Login.m_Seconds = fg_Since(Start);
			Login.m_ServiceSeconds = ms_pLogins->f_ServiceSecondsOfLastLogin();
			return Login;
		}
		CLogin f_WindowsLogin()
		{
			auto Start = Clock::now();
			CLogin Login{ms_pLogins->f_WindowsLogin("bob", "bob-pw")};
			Login.m_Seconds = fg_Since(Start);
			Login.m_ServiceSeconds = ms_pLogins->f_ServiceSecondsOfLastLogin();
			return Login;
		}

		// -StopService as an operator types it: its exit code, how long it took, and the service's
		// process ended with it.
		void f_StopWithProgram(double _MaxSeconds)
		{
			DWORD ProcessId = NVelTest::fg_QueryService(Env().f_ServiceName()).m_ProcessId;
			NVelTest::CTempFolder Folder;
			auto Start = Clock::now();
			long ExitCode = NVelTest::fg_RunProgram(
				L"\"" + Env().f_ProgramPath() + L"\" -StopService " + NVelTest::fg_WideAscii(Env().f_ServiceName()), 120.0, Folder.f_WindowsOf("out.txt"));
			double Seconds = fg_Since(Start);
			printf("[waits] -StopService during the wait: %.2f s\n", Seconds);
			EXPECT_EQ(ExitCode, 0) << NVelTest::fg_ReadRaw(Folder.f_WindowsOf("out.txt"));
			EXPECT_LT(Seconds, _MaxSeconds);
			EXPECT_EQ(NVelTest::fg_QueryService(Env().f_ServiceName()).m_State, DWORD(SERVICE_STOPPED));
			EXPECT_TRUE(NVelTest::fg_WaitProcessEnd(ProcessId, 30.0));
		}

		// Until the log gained every one of _Wanted (read as it grows); what it gained, and whether all came.
		static bool fs_WaitForLog(NVelTest::CLogFollower &_Log, std::string &io_Seen, std::vector<std::string> const &_Wanted, double _Seconds)
		{
			auto Deadline = Clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			for (;;)
			{
				io_Seen += _Log.f_ReadNew();
				bool bAll = true;
				for (auto const &Wanted : _Wanted)
					bAll = bAll && io_Seen.find(Wanted) != std::string::npos;
				if (bAll)
					return true;
				if (Clock::now() >= Deadline)
					return false;
				std::this_thread::sleep_for(std::chrono::milliseconds(500));
			}
		}

		// The seconds the last stage line gives a stage; -1 when it names none.
		static double fs_StageSeconds(std::string const &_Log, std::string const &_Stage)
		{
			size_t Line = _Log.rfind("The synchronisation's stages took (seconds, wall/processor): ");
			if (Line == std::string::npos)
				return -1;
			std::string Text = _Log.substr(Line, _Log.find('\n', Line) - Line);
			std::smatch Match;
			if (!std::regex_search(Text, Match, std::regex("(?:: |, )" + _Stage + " ([0-9.]+)/")))
				return -1;
			return std::stod(Match[1]);
		}

		static CE2EEnvironment *ms_pEnvironment;
		static NVelE2E::CE2ELogins *ms_pLogins;
		static NVelTest::CRangeProxy *ms_pProxy;
	};
	CE2EEnvironment *CServiceWaits::ms_pEnvironment = nullptr;
	NVelE2E::CE2ELogins *CServiceWaits::ms_pLogins = nullptr;
	NVelTest::CRangeProxy *CServiceWaits::ms_pProxy = nullptr;

	// The case: a run waits over LDAPS for an answer the client cannot read. Logins made meanwhile
	// succeed in their usual time (before: "no answer from the service"), and -StopService ends the service
	// within seconds (before: 28 s). After a start the same wait ends as "Timeout" after 62 s, with the
	// likely cause, in its own stage of the stage line, and mailed.
	TEST_F(CServiceWaits, OverLDAPSLoginsAndAStopAreAnsweredDuringTheWait)
	{
		ASSERT_NE(Env().f_WaitForMail("Corvane Auth Integration Change Log", 1, mc_RunSeconds), 0) << Env().f_ReadLogs();
		ASSERT_TRUE(Env().f_WaitForRuns(f_Call("ResourceEnum"), 2, mc_RunSeconds)) << Env().f_ReadLogs();
		EXPECT_EQ(ms_pProxy->f_SplitAnswers(), 0) << "the bundled directory fits the records";

		// The usual time: logins of the idle service.
		CLogin IdlePassword = f_PasswordLogin(mc_pAlice, "alice-pw");
		ASSERT_EQ(IdlePassword.m_Line, "Logged in as: alice");
		CLogin IdleWindows;
		if (NVelE2E::CE2ELogins::fs_HasKerberos())
		{
			IdleWindows = f_WindowsLogin();
			ASSERT_EQ(IdleWindows.m_Line, "Logged in as: bob");
		}

		// The next run meets the group the client cannot read, and waits.
		Env().f_Slapd().f_AddLdif(fg_HangGroupLdif());
		auto Deadline = Clock::now() + std::chrono::seconds(int(mc_RunSeconds));
		while (ms_pProxy->f_SplitAnswers() == 0 && Clock::now() < Deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		ASSERT_GT(ms_pProxy->f_SplitAnswers(), 0) << "no run read the group";
		auto WaitBegan = Clock::now();
		int64_t Enums = f_Call("ResourceEnum");

		for (int i = 0; i < 2; ++i)
		{
			CLogin Password = f_PasswordLogin(mc_pAlice, "alice-pw");
			EXPECT_EQ(Password.m_Line, "Logged in as: alice");
			EXPECT_GE(Password.m_ServiceSeconds, 0.0);
			EXPECT_LT(Password.m_ServiceSeconds, IdlePassword.m_ServiceSeconds + 5.0);
			printf("[waits] password login during the wait: %.2f s, the service's part %.2f s (idle %.2f s, %.2f s)\n", Password.m_Seconds,
				Password.m_ServiceSeconds, IdlePassword.m_Seconds, IdlePassword.m_ServiceSeconds);
		}
		if (NVelE2E::CE2ELogins::fs_HasKerberos())
		{
			CLogin Windows = f_WindowsLogin();
			EXPECT_EQ(Windows.m_Line, "Logged in as: bob");
			EXPECT_GE(Windows.m_ServiceSeconds, 0.0);
			EXPECT_LT(Windows.m_ServiceSeconds, IdleWindows.m_ServiceSeconds + 5.0);
			printf("[waits] Windows login during the wait: %.2f s, the service's part %.2f s (idle %.2f s, %.2f s)\n", Windows.m_Seconds,
				Windows.m_ServiceSeconds, IdleWindows.m_Seconds, IdleWindows.m_ServiceSeconds);
		}
		// Still inside the wait: the run has not gone past its reading.
		EXPECT_EQ(f_Call("ResourceEnum"), Enums);
		ASSERT_LT(fg_Since(WaitBegan), mc_WaitSeconds - 10.0) << "the logins took the wait's whole time";

		NVelTest::CLogFollower Log(Env().f_LogFolder());
		std::string Seen;
		f_StopWithProgram(10.0);
		EXPECT_EQ(f_Call("ResourceEnum"), Enums);
		EXPECT_TRUE(fs_WaitForLog(Log, Seen, {mc_pRunStopped, mc_pStoppedLine}, 30.0)) << Seen;
		Seen.clear();

		// Left alone, the wait ends as before: "Timeout" with the likely cause, mailed, booked to the group
		// queries (not to the state file, where it went before).
		int Mails = Env().f_Smtp().f_GetMessageCount();
		Env().f_StartService();
		EXPECT_TRUE(fs_WaitForLog(Log, Seen, {"so the connection was given up", "The synchronisation's stages took"}, mc_RunSeconds + mc_WaitSeconds)) << Seen;
		int Report = Env().f_WaitForMail(mc_pErrorSubject, Mails + 1, 60.0);
		ASSERT_NE(Report, 0) << Seen;
		auto Fields = Env().f_Smtp().f_WaitForMessage(Report, 5.0);
		ASSERT_TRUE(Fields);
		EXPECT_NE((*Fields)["text/plain"].find("BaseDN: 'ou=Groups,dc=vel,dc=test'"), std::string::npos) << (*Fields)["text/plain"];
		EXPECT_NE((*Fields)["text/plain"].find("so the connection was given up"), std::string::npos) << (*Fields)["text/plain"];
		EXPECT_GE(fs_StageSeconds(Seen, "group queries"), mc_WaitSeconds - 1.0) << Seen;
		EXPECT_LT(fs_StageSeconds(Seen, "state file"), 5.0) << Seen;
	}

	// A directory that answers nobody (slapd stopped as a run begins, over plain LDAP): the logins made
	// meanwhile are answered "the directory cannot be reached" within the login's time limit (8 s), the
	// search ends as "Timeout" after its 60 s, and a stop during the next run's bind ends the service
	// within seconds.
	TEST_F(CServiceWaits, OverPlainLDAPAFrozenDirectoryHoldsNobody)
	{
		// Plain LDAP to slapd, without the group the proxy's records cannot carry (a plain search reads it).
		if (NVelTest::fg_QueryService(Env().f_ServiceName()).m_State != SERVICE_STOPPED)
			Env().f_StopService();
		std::string Settings = Env().f_SettingsText();
		fg_Replace(Settings, "ServersUseSSL 1", "ServersUseSSL 0");
		fg_Replace(Settings, "ServersPort " + std::to_string(g_ProxyPort) + "\n", "ServersPort " + std::to_string(g_SlapdPort) + "\n");
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Env().f_OutFolder() + L"\\program\\AuthIntegrationSettings", Settings));
		Env().f_StartService();
		ASSERT_TRUE(Env().f_WaitForRuns(f_Call("ResourceEnum"), 2, mc_RunSeconds)) << Env().f_ReadLogs();
		CLogin Idle = f_PasswordLogin(mc_pAlice, "alice-pw");
		ASSERT_EQ(Idle.m_Line, "Logged in as: alice");

		// Stopped as the next run begins (each run reads the server's group map first).
		NVelTest::CLogFollower Log(Env().f_LogFolder());
		std::string Seen;
		Log.f_ReadNew();
		int64_t Maps = f_Call("GlobalGetCustomSettingsValue");
		auto Deadline = Clock::now() + std::chrono::seconds(int(mc_RunSeconds));
		while (f_Call("GlobalGetCustomSettingsValue") == Maps && Clock::now() < Deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		NVelTest::CFrozenSlapd Frozen(Env().f_Slapd(), 300.0);
		int64_t Enums = f_Call("ResourceEnum");
		int Mails = Env().f_Smtp().f_GetMessageCount();

		CLogin Password = f_PasswordLogin(mc_pAlice, "alice-pw");
		printf("[waits] password login, directory frozen: %.2f s, the service's part %.2f s\n", Password.m_Seconds, Password.m_ServiceSeconds);
		EXPECT_EQ(Password.m_Line, "Authentication failed (the directory cannot be reached)");
		EXPECT_GE(Password.m_ServiceSeconds, 0.0);
		EXPECT_LT(Password.m_ServiceSeconds, Idle.m_ServiceSeconds + mc_LoginTimeLimit + 4.0);
		if (NVelE2E::CE2ELogins::fs_HasKerberos())
		{
			CLogin Windows = f_WindowsLogin();
			printf("[waits] Windows login, directory frozen: %.2f s, the service's part %.2f s\n", Windows.m_Seconds, Windows.m_ServiceSeconds);
			// Refused, with the look-up's failure (the directory's silence), and answered: not the login
			// program's "no answer from the service".
			EXPECT_EQ(Windows.m_Line.find("Logged in as"), std::string::npos) << Windows.m_Line;
			EXPECT_NE(Windows.m_Line.find("unique ID lookup"), std::string::npos) << Windows.m_Line;
			EXPECT_GE(Windows.m_ServiceSeconds, 0.0);
			EXPECT_LT(Windows.m_ServiceSeconds, Idle.m_ServiceSeconds + mc_LoginTimeLimit + 4.0);
		}
		EXPECT_EQ(f_Call("ResourceEnum"), Enums);

		// The frozen search ends as it did: "Timeout", mailed; the next run's bind waits for the server too.
		EXPECT_TRUE(fs_WaitForLog(Log, Seen, {"An exception occurred during processing", "Timeout"}, mc_WaitSeconds + 30.0)) << Seen;
		EXPECT_NE(Env().f_WaitForMail(mc_pErrorSubject, Mails + 1, 60.0), 0) << Seen;
		EXPECT_EQ(f_Call("ResourceEnum"), Enums);
		f_StopWithProgram(10.0);
		EXPECT_TRUE(fs_WaitForLog(Log, Seen, {mc_pStoppedLine}, 30.0)) << Seen;
		Frozen.f_Thaw();
		EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	}
}
