// Waits block nobody, on the installed service: while a run waits for a directory that does not answer
// its search, password and Windows logins are answered in their usual time and -StopService ends the
// service within seconds; left alone, the waiting search still ends as "Timeout", the stage line booking
// the wait where it happened.
//
// Two ways a directory stops answering mid-search:
//   - over LDAPS, an answer the client cannot read: the ranging proxy (testenv/range_proxy.h) speaks TLS
//     in front of slapd in records of 8 KB sent apart, and a group of about 12 KB added after the first
//     runs spans two of them; Wine's client then waits for ever while the server answers everyone else
//     (the connection gives the call up after its time limit and 2 s). Logins are answered from a second
//     connection and succeed.
//   - over plain LDAP, slapd stopped with SIGSTOP as a run begins: nothing answers anybody; logins are
//     answered "the directory cannot be reached" within the login's own time limit (8 s), not held: the
//     server's gate finds the silence with a probe of its own while they wait.
//
// And the directory's other ways of holding a run, each with logins made meanwhile and a stop during it
// (plain LDAP; the proxy in front of slapd where the fault needs it):
//   - the run's user search answered with a reference to a port that takes connections and never
//     answers: the reference is not followed, the run ends at once, its branch counted as not read (a
//     person deleted meanwhile is not locked until two runs in a row read the branch whole);
//   - the run's user search answered with a message that announces 2 GB and brings nothing more: the run
//     waits its page's time limit and 2 s and ends as "Timeout";
//   - 32 password logins at once against slapd stopped with SIGSTOP: each answered "the directory cannot
//     be reached" within one login's time-out (8 s and 2 s), the server's gate having probed it; a stop
//     with 32 logins under way (their binds held) in moments;
//   - two directories, the first stopped with SIGSTOP: the second's logins answered in their usual time,
//     the runs read it and cost one time limit each for the first, and nothing changes until both are read.
//
// The bundled directory (e2e/data/directory.ldif) and its settings; the directory's entries all fit one
// record of 8 KB, so the first runs read everything over LDAPS.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/e2e_logins.h"
#include "e2e/environment/e2e_mail_book.h"
#include "testenv/bind_hold_proxy.h"
#include "testenv/frozen_peer.h"
#include "testenv/log_follower.h"
#include "testenv/program_run.h"
#include "testenv/range_proxy.h"
#include "testenv/service_control.h"
#include "testenv/silent_port.h"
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
	// loaded machine. A waiting search ends after its time limit (and 2 s over SSL): the service's 60 s,
	// shortened here to mc_PageTimeLimit (the settings' TestOnlySearchTimeLimit), which still leaves the
	// logins and the stop made during a wait well inside it.
	constexpr double mc_RunSeconds = 300.0;
	constexpr int mc_SearchTimeLimit = 30;
	constexpr double mc_WaitSeconds = mc_SearchTimeLimit + 2.0;

	// A login's directory search waits at most this long (the connection's login time limit).
	constexpr double mc_LoginTimeLimit = 8.0;
	// One login's wait for a silent server: that limit (or the bind's, also 8 s) and the grace after it.
	constexpr double mc_OneLoginTimeOut = mc_LoginTimeLimit + 2.0;
	// A run's page waits at most its time limit and the grace.
	constexpr double mc_PageTimeLimit = mc_SearchTimeLimit;
	// How long the login checks' stop waits for a check still running: a stop that took that much longer
	// than the idle service's waited for one.
	constexpr double mc_ChecksStopWait = 5.0;
	constexpr char const *mc_pUnreachable = "Authentication failed (the directory cannot be reached)";
	constexpr char const *mc_pStopping = "Authentication failed (the service is stopping)";
	constexpr char const *mc_pSlow = "Authentication failed (the directory answered too slowly)";
	constexpr char const *mc_pKnownSilent = "has not answered for";
	constexpr char const *mc_pGivenUp = "so the connection was given up";
	constexpr char const *mc_pReadError = "Corvane Auth Integration LDAP Read Error Report";
	constexpr char const *mc_pPeople = "ou=People,dc=vel,dc=test";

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

	std::string fg_PersonDN(std::string const &_Name)
	{
		return "cn=" + _Name + "," + mc_pPeople;
	}

	// A person of no group, with the password "pw" + name and a GUID of its own (16 bytes of _GUIDByte).
	std::string fg_PersonLdif(std::string const &_Name, char _GUIDByte)
	{
		return "dn: " + fg_PersonDN(_Name) + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + _Name + "\nsn: " + _Name
			+ "\nsAMAccountName: " + _Name + "\nuserPassword: pw" + _Name + "\nuserAccountControl: 512\nobjectGUID:: "
			+ NVelTest::CSlapd::fs_Base64(std::string(16, _GUIDByte)) + "\nmail: " + _Name + "@vel.test\n\n";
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
			Options.m_SearchTimeLimit = mc_SearchTimeLimit;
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
		CLogin f_PasswordLogin(std::string const &_User, std::string const &_Password)
		{
			auto Start = Clock::now();
			CLogin Login{ms_pLogins->f_PasswordLogin(_User, _Password)};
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
		// process ended with it. The seconds the service took from the moment it had the stop (the service
		// manager reports it stopping) to its end: on two busy cores the program's own start under Wine,
		// behind the login programs still starting, took seconds before the service was even asked.
		double f_StopWithProgram(double _MaxSeconds, char const *_pWhen = "during the wait")
		{
			DWORD ProcessId = NVelTest::fg_QueryService(Env().f_ServiceName()).m_ProcessId;
			NVelTest::CTempFolder Folder;
			auto Start = Clock::now();
			std::atomic<bool> bEnded{false};
			std::atomic<double> Asked{-1.0};
			// The stop came after the last query that still found the service running began: counted from
			// there, the service's part is never less than it took (a query waits its turn on a busy machine).
			std::thread Watch([&] {
				for (double Before = 0.0; !bEnded.load(); std::this_thread::sleep_for(std::chrono::milliseconds(20)))
				{
					double QueryStart = fg_Since(Start);
					DWORD State = NVelTest::fg_QueryService(Env().f_ServiceName()).m_State;
					if (State == SERVICE_STOP_PENDING || State == SERVICE_STOPPED)
					{
						Asked = Before;
						return;
					}
					Before = QueryStart;
				}
			});
			long ExitCode = NVelTest::fg_RunProgram(
				L"\"" + Env().f_ProgramPath() + L"\" -StopService " + NVelTest::fg_WideAscii(Env().f_ServiceName()), 120.0, Folder.f_WindowsOf("out.txt"));
			double Seconds = fg_Since(Start);
			bEnded = true;
			Watch.join();
			EXPECT_GE(Asked.load(), 0.0) << "the service manager never reported the service stopping";
			double ServiceSeconds = Seconds - std::max(0.0, Asked.load());
			printf("[waits] -StopService %s: %.2f s, the service's part %.2f s\n", _pWhen, Seconds, ServiceSeconds);
			EXPECT_EQ(ExitCode, 0) << NVelTest::fg_ReadRaw(Folder.f_WindowsOf("out.txt"));
			// What the stop waited for is in the service's log: the stop's own lines and the logins' and the
			// run's around it (a two-core run once took 14 s here with eleven logins under way).
			if (ServiceSeconds >= _MaxSeconds)
			{
				std::string Logs = Env().f_ReadLogs();
				ADD_FAILURE() << "the service's part of the stop took " << ServiceSeconds << " s, more than " << _MaxSeconds
							  << " s; the program said:\n"
							  << NVelTest::fg_ReadRaw(Folder.f_WindowsOf("out.txt")) << "\nthe service's log, its last 12,000 characters:\n"
							  << Logs.substr(Logs.size() > 12000 ? Logs.size() - 12000 : 0);
			}
			EXPECT_EQ(NVelTest::fg_QueryService(Env().f_ServiceName()).m_State, DWORD(SERVICE_STOPPED));
			EXPECT_TRUE(NVelTest::fg_WaitProcessEnd(ProcessId, 30.0));
			return ServiceSeconds;
		}

		// A stop during a wait, weighed against the idle service's stop timed by f_RestartWithSettings on this
		// machine now (most of either is the program's start under Wine): a stop that took mc_ChecksStopWait
		// longer waited for something.
		void f_StopDuringWait()
		{
			ASSERT_GT(m_IdleStopSeconds, 0.0) << "no idle stop was timed";
			f_StopWithProgram(m_IdleStopSeconds + mc_ChecksStopWait, "during the wait (the idle service's took the time above)");
		}

		// The settings with plain LDAP to _Port (slapd's own, or a proxy's before it).
		std::string f_PlainSettings(int _Port)
		{
			std::string Settings = Env().f_SettingsText();
			fg_Replace(Settings, "ServersUseSSL 1", "ServersUseSSL 0");
			fg_Replace(Settings, "ServersPort " + std::to_string(g_ProxyPort) + "\n", "ServersPort " + std::to_string(_Port) + "\n");
			return Settings;
		}

		// The service on these settings after a run with them; then stopped with -StopService and started
		// again, which times the idle service's stop (m_IdleStopSeconds), and one more run awaited. Runs are
		// counted by the group map's reads (the first call of every run, and of nothing else: a run
		// enumerates the server's resources once for each directory it read).
		void f_RestartWithSettings(std::string const &_Settings)
		{
			if (NVelTest::fg_QueryService(Env().f_ServiceName()).m_State != SERVICE_STOPPED)
				Env().f_StopService();
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Env().f_OutFolder() + L"\\program\\AuthIntegrationSettings", _Settings));
			Env().f_StartService();
			ASSERT_TRUE(f_WaitForRunsBegun(f_RunsBegun(), 2, 2 * mc_RunSeconds)) << Env().f_ReadLogs();
			m_IdleStopSeconds = f_StopWithProgram(60.0, "of the idle service");
			int64_t Begun = f_RunsBegun();
			Env().f_StartService();
			ASSERT_TRUE(f_WaitForRunsBegun(Begun, 2, 2 * mc_RunSeconds)) << Env().f_ReadLogs();
		}

		int64_t f_RunsBegun()
		{
			return f_Call("GlobalGetCustomSettingsValue");
		}

		// Until _nRuns more runs than _Before counted have begun (the one before the last has then ended).
		bool f_WaitForRunsBegun(int64_t _Before, int _nRuns, double _Seconds)
		{
			auto Deadline = Clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			while (f_RunsBegun() < _Before + _nRuns)
			{
				if (Clock::now() >= Deadline)
					return false;
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
			}
			return true;
		}

		// Whether _fDone holds by the time _nRuns more runs have ended (checked as each next one begins), each
		// run given at most _RunSeconds.
		template <typename t_FDone>
		bool f_WithinRuns(int _nRuns, double _RunSeconds, t_FDone &&_fDone)
		{
			int64_t Begun = f_RunsBegun();
			for (int i = 0; i <= _nRuns; ++i)
			{
				if (_fDone())
					return true;
				if (!f_WaitForRunsBegun(Begun + i, 1, _RunSeconds))
					return _fDone();
			}
			return _fDone();
		}

		// The next _nRuns runs as the server sees them (its counts polled every 0.1 s): each from its beginning
		// to the next one's (its length and the pause after it), and to the end of its first directory's
		// reading (its first enumeration of the server's resources; -1 when it read none whole). Fewer when
		// they did not all end within _RunSeconds each.
		struct CRunSeen
		{
			double m_Seconds = 0.0;
			double m_ReadSeconds = -1.0;
		};
		std::vector<CRunSeen> f_FollowRuns(int _nRuns, double _RunSeconds)
		{
			std::vector<CRunSeen> Runs;
			// Both counts from one reading each time: a run whose reading ends within a poll of its beginning
			// is seen to have read.
			auto Calls = Env().f_ServerCalls();
			int64_t Begun = Calls["GlobalGetCustomSettingsValue"];
			int64_t Enums = Calls["ResourceEnum"];
			bool bFollowing = false;
			CRunSeen Run;
			auto Since = Clock::now();
			while (int(Runs.size()) < _nRuns && fg_Since(Since) < _RunSeconds)
			{
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
				Calls = Env().f_ServerCalls();
				bool bRead = Calls["ResourceEnum"] > Enums;
				Enums = Calls["ResourceEnum"];
				if (Calls["GlobalGetCustomSettingsValue"] > Begun)
				{
					// The enumeration seen with a beginning is the new run's (runs are seconds apart).
					if (bFollowing)
					{
						Run.m_Seconds = fg_Since(Since);
						Runs.push_back(Run);
					}
					bFollowing = true;
					Run = CRunSeen();
					Since = Clock::now();
					Begun = Calls["GlobalGetCustomSettingsValue"];
				}
				if (bFollowing && bRead && Run.m_ReadSeconds < 0)
					Run.m_ReadSeconds = fg_Since(Since);
			}
			return Runs;
		}

		// Password logins made at once, each by a login program of its own: their lines, in order.
		std::vector<std::string> f_PasswordLoginsAtOnce(std::vector<std::pair<std::string, std::string>> const &_Logins)
		{
			std::vector<std::string> Lines(_Logins.size());
			std::vector<std::thread> Threads;
			for (size_t i = 0; i < _Logins.size(); ++i)
				Threads.emplace_back([&, i] { Lines[i] = ms_pLogins->f_PasswordLogin(_Logins[i].first, _Logins[i].second); });
			for (auto &Thread : Threads)
				Thread.join();
			return Lines;
		}

		// A login made until it is accepted: a server the gate knows silent is asked again by the gate's own
		// probe, and the logins are refused at once meanwhile. The refusals before it.
		int f_LoginUntilAccepted(std::string const &_User, std::string const &_Password, std::string const &_Accepted)
		{
			int nRefused = 0;
			for (auto Start = Clock::now(); fg_Since(Start) < 60.0; ++nRefused)
			{
				std::string Line = ms_pLogins->f_PasswordLogin(_User, _Password);
				if (Line == _Accepted)
					return nRefused;
				EXPECT_EQ(Line, mc_pUnreachable);
			}
			ADD_FAILURE() << "no login of " << _User << " accepted within 60 s";
			return nRefused;
		}

		// A resource of the server by name, as its summary gives it: whether it is locked (lock flag 2) and
		// paired (an LDAPGUID value set); both false when the server has none of that name.
		struct CResourceSeen
		{
			bool m_bLocked = false;
			bool m_bPaired = false;
		};
		CResourceSeen f_Resource(std::string const &_Name)
		{
			CResourceSeen Seen;
			auto Reply = NVelTest::fg_SimReply(Env().f_Server(), R"({"control":"summary"})");
			for (auto const &Line : Reply.f_Find("lines")->f_Array())
			{
				// R|id|name|email|type|account flags|second flags|lock flags|groups|LDAPGUID|CheckButton|AUTHMETHODS
				std::vector<std::string> Fields;
				std::string Text = NVelTest::fg_Narrow(Line.f_String());
				for (size_t Start = 0;;)
				{
					size_t Bar = Text.find('|', Start);
					Fields.push_back(Text.substr(Start, Bar - Start));
					if (Bar == std::string::npos)
						break;
					Start = Bar + 1;
				}
				if (Fields.size() < 10 || Fields[0] != "R" || Fields[2] != _Name)
					continue;
				Seen.m_bLocked = (std::atoi(Fields[7].c_str()) & 2) != 0;
				Seen.m_bPaired = Fields[9].size() > 1;
			}
			return Seen;
		}

		// The server's counts of locked and paired resources.
		std::pair<int, int> f_LockedAndPaired()
		{
			auto Counts = Env().f_ServerCounts();
			return {Counts.m_nLocked, Counts.m_nPaired};
		}

		double m_IdleStopSeconds = 0.0;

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

		// The lines of _Log that hold _What, each with its line end.
		static std::string fs_LinesNaming(std::string const &_Log, std::string const &_What)
		{
			std::string Lines;
			size_t From = 0;
			for (size_t At = _Log.find(_What); At != std::string::npos; At = _Log.find(_What, From))
			{
				size_t Begin = _Log.rfind('\n', At);
				Begin = Begin == std::string::npos ? 0 : Begin + 1;
				size_t End = _Log.find('\n', At);
				From = End == std::string::npos ? _Log.size() : End + 1;
				Lines += _Log.substr(Begin, From - Begin);
			}
			return Lines;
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

	// The issue's case: a run waits over LDAPS for an answer the client cannot read. Logins made meanwhile
	// succeed in their usual time (before: "no answer from the service"), and -StopService ends the service
	// within seconds (before: 28 s). After a start the same wait ends as "Timeout" after its limit and 2 s, with the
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
	// search ends as "Timeout" after its time limit, and a stop during the next run's bind ends the service
	// within seconds.
	TEST_F(CServiceWaits, OverPlainLDAPAFrozenDirectoryHoldsNobody)
	{
		// Plain LDAP to slapd, without the group the proxy's records cannot carry (a plain search reads it); the
		// idle service's stop timed on the way, the stop during the wait's comparison.
		ASSERT_NO_FATAL_FAILURE(f_RestartWithSettings(f_PlainSettings(g_SlapdPort)));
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
			// Refused with the directory's silence, in the words a password login gets, and answered: not
			// the login program's "no answer from the service".
			EXPECT_EQ(Windows.m_Line, "Authentication failed (the directory cannot be reached)");
			EXPECT_GE(Windows.m_ServiceSeconds, 0.0);
			EXPECT_LT(Windows.m_ServiceSeconds, Idle.m_ServiceSeconds + mc_LoginTimeLimit + 4.0);
		}
		EXPECT_EQ(f_Call("ResourceEnum"), Enums);

		// The frozen search ends as it did: "Timeout", mailed; the next run's bind waits for the server too.
		EXPECT_TRUE(fs_WaitForLog(Log, Seen, {"An exception occurred during processing", "Timeout"}, mc_WaitSeconds + 30.0)) << Seen;
		EXPECT_NE(Env().f_WaitForMail(mc_pErrorSubject, Mails + 1, 60.0), 0) << Seen;
		EXPECT_EQ(f_Call("ResourceEnum"), Enums);
		f_StopDuringWait();
		EXPECT_TRUE(fs_WaitForLog(Log, Seen, {mc_pStoppedLine}, 30.0)) << Seen;
		Frozen.f_Thaw();
		EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	}

	// A run's user search answered with a continuation reference to a port that takes connections and never
	// answers (the proxy before slapd refers every search that names userAccountControl, which only the
	// user search asks for): the client does not follow it, so the run neither waits for that port nor
	// reads it. The search's branch counts as not read, and the read report says so: a person deleted
	// meanwhile is not locked while the reference stands (without it, two runs that miss a person lock
	// it), and is once two runs in a row read the branch whole. Logins are answered in their usual time
	// throughout, and a stop as a run begins ends the service in moments.
	TEST_F(CServiceWaits, ReferenceToASilentServerIsNotFollowed)
	{
		NVelTest::CSilentPort Silent;
		NVelTest::CRangeProxy Proxy(g_SlapdPort, 1000000);
		ASSERT_NO_FATAL_FAILURE(f_RestartWithSettings(f_PlainSettings(Proxy.f_Port())));
		Env().f_Slapd().f_AddLdif(fg_PersonLdif("refgone", '\x51'));
		ASSERT_TRUE(f_WithinRuns(3, mc_RunSeconds, [&] { return f_Resource("refgone").m_bPaired; })) << Env().f_ReadLogs();
		CLogin Idle = f_PasswordLogin(mc_pAlice, "alice-pw");
		ASSERT_EQ(Idle.m_Line, "Logged in as: alice");
		auto const [nLocked, nPaired] = f_LockedAndPaired();
		NVelE2E::CE2EMailBook Mails(Env().f_Smtp());
		int const MailMark = Mails.f_Update();
		NVelTest::CLogFollower Log(Env().f_LogFolder());
		Log.f_ReadNew();

		// The person goes and the reference comes while the service is stopped, so that no run reads between
		// the two: one that met the reference with the person still there would mail its read report (once
		// while the reference stands) holding nothing, and two that read the branch whole without the person
		// would lock it rightly. (One such run, then the reference, holds it: a case of the synchronisation's
		// own tests.) The first run after the start knows the person from the state file.
		std::string const URL = "ldap://127.0.0.1:" + std::to_string(Silent.f_GetPort()) + "/" + mc_pPeople;
		Env().f_StopService();
		ASSERT_TRUE(NVelTest::fg_WaitServiceState(Env().f_ServiceName(), SERVICE_STOPPED, mc_RunSeconds));
		Env().f_Slapd().f_ModifyLdif("dn: " + fg_PersonDN("refgone") + "\nchangetype: delete\n\n");
		Proxy.f_Refer(URL, "useraccountcontrol");
		Env().f_StartService();
		std::vector<CRunSeen> Runs = f_FollowRuns(1, mc_RunSeconds);
		for (int i = 0; i < 2; ++i)
		{
			CLogin Password = f_PasswordLogin(mc_pAlice, "alice-pw");
			printf("[waits] password login under the reference: %.2f s, the service's part %.2f s (idle %.2f s, %.2f s)\n", Password.m_Seconds,
				Password.m_ServiceSeconds, Idle.m_Seconds, Idle.m_ServiceSeconds);
			EXPECT_EQ(Password.m_Line, "Logged in as: alice");
			EXPECT_GE(Password.m_ServiceSeconds, 0.0);
			EXPECT_LT(Password.m_ServiceSeconds, Idle.m_ServiceSeconds + mc_OneLoginTimeOut / 2);
		}
		for (CRunSeen const &Run : f_FollowRuns(2, mc_RunSeconds))
			Runs.push_back(Run);
		ASSERT_EQ(Runs.size(), 3u) << Env().f_ReadLogs();
		for (CRunSeen const &Run : Runs)
		{
			printf("[waits] a run under the reference: %.2f s to the end of its reading, %.2f s to the next run\n", Run.m_ReadSeconds, Run.m_Seconds);
			// Read to its end, and sooner than a page's wait for the referred server would have let it.
			EXPECT_GE(Run.m_ReadSeconds, 0.0);
			EXPECT_LT(Run.m_ReadSeconds, mc_PageTimeLimit);
		}
		EXPECT_GE(Proxy.f_References(), 3) << "the proxy sent no reference: the row shows nothing";
		EXPECT_EQ(Silent.f_Connections(), 0) << "the client followed the reference";
		EXPECT_EQ(f_LockedAndPaired(), std::make_pair(nLocked, nPaired)) << "a person of a branch not read whole was locked";
		// The read report names the branch and the lock it holds (Wine's client cannot take a reference's
		// URL apart, so the report cannot name where it pointed).
		for (char const *pText : {"BaseDN: 'ou=People,dc=vel,dc=test' - the answer refers to", "which the service does not follow", "Held back for it now: 1 locks"})
			EXPECT_EQ(Mails.f_CountWithText(MailMark, mc_pReadError, pText), 1) << pText << "\n" << Mails.f_Subjects(MailMark) << Mails.f_Texts(MailMark, mc_pReadError);
		std::string Seen = Log.f_ReadNew();
		EXPECT_EQ(Seen.find(mc_pGivenUp), std::string::npos) << Seen;

		// A stop as the next run begins.
		ASSERT_TRUE(f_WaitForRunsBegun(f_RunsBegun(), 1, mc_RunSeconds));
		f_StopDuringWait();
		EXPECT_TRUE(fs_WaitForLog(Log, Seen, {mc_pStoppedLine}, 30.0)) << Seen;
		EXPECT_EQ(Silent.f_Connections(), 0);

		// The branch read whole again: the deleted person is locked by the second such run.
		Proxy.f_SetFault("none");
		Env().f_StartService();
		EXPECT_TRUE(f_WithinRuns(3, mc_RunSeconds, [&] { return f_Resource("refgone").m_bLocked; })) << Log.f_ReadNew();
		EXPECT_EQ(f_LockedAndPaired().first, nLocked + 1);
	}

	// A run's user search answered with a message cut short: the proxy's first message announces 2 GB and
	// brings nothing more, on a connection it keeps open (every search that names userAccountControl, which
	// only the user search asks for). The run waits, while logins are answered from their own connections
	// in their usual time; left alone the wait ends within the page's time limit and 2 s as "Timeout", booked to
	// the user searches, and changes nothing (a person deleted meanwhile is not locked). The next run's
	// search is cut short too, and a stop during that wait ends the service in moments.
	TEST_F(CServiceWaits, MessageCutShortEndsTheRunWithinItsPageLimit)
	{
		NVelTest::CRangeProxy Proxy(g_SlapdPort, 1000000);
		ASSERT_NO_FATAL_FAILURE(f_RestartWithSettings(f_PlainSettings(Proxy.f_Port())));
		Env().f_Slapd().f_AddLdif(fg_PersonLdif("cutgone", '\x52'));
		ASSERT_TRUE(f_WithinRuns(3, mc_RunSeconds, [&] { return f_Resource("cutgone").m_bPaired; })) << Env().f_ReadLogs();
		CLogin Idle = f_PasswordLogin(mc_pAlice, "alice-pw");
		ASSERT_EQ(Idle.m_Line, "Logged in as: alice");
		auto const [nLocked, nPaired] = f_LockedAndPaired();
		NVelTest::CLogFollower Log(Env().f_LogFolder());
		Log.f_ReadNew();
		std::string Seen;

		Proxy.f_SetFault("cut", "useraccountcontrol");
		Env().f_Slapd().f_ModifyLdif("dn: " + fg_PersonDN("cutgone") + "\nchangetype: delete\n\n");
		auto Deadline = Clock::now() + std::chrono::seconds(int(mc_RunSeconds));
		while (Proxy.f_Cuts() == 0 && Clock::now() < Deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		ASSERT_GT(Proxy.f_Cuts(), 0) << "no run's search was cut short";
		auto WaitBegan = Clock::now();
		int64_t Enums = f_Call("ResourceEnum");
		for (int i = 0; i < 2; ++i)
		{
			CLogin Password = f_PasswordLogin(mc_pAlice, "alice-pw");
			printf("[waits] password login during the cut message's wait: %.2f s, the service's part %.2f s (idle %.2f s, %.2f s)\n", Password.m_Seconds,
				Password.m_ServiceSeconds, Idle.m_Seconds, Idle.m_ServiceSeconds);
			EXPECT_EQ(Password.m_Line, "Logged in as: alice");
			EXPECT_GE(Password.m_ServiceSeconds, 0.0);
			EXPECT_LT(Password.m_ServiceSeconds, Idle.m_ServiceSeconds + mc_OneLoginTimeOut / 2);
		}
		EXPECT_EQ(f_Call("ResourceEnum"), Enums);
		ASSERT_LT(fg_Since(WaitBegan), mc_WaitSeconds - 10.0) << "the logins took the wait's whole time";

		// Left alone: "Timeout" within the page's limit and the grace, booked to the user searches (under Wine
		// the client's own time limit ends this wait, at about the limit: the call is not given up).
		EXPECT_TRUE(fs_WaitForLog(Log, Seen, {"SearchFilter: '(objectClass=inetOrgPerson)' ServerError: '' - Timeout", "The synchronisation's stages took"},
			mc_WaitSeconds + mc_RunSeconds))
			<< Seen;
		double Waited = fs_StageSeconds(Seen, "user searches");
		printf("[waits] the run's wait for the cut message: %.2f s (the page's limit and the grace: %.0f s)\n", Waited, mc_WaitSeconds);
		EXPECT_GE(Waited, mc_PageTimeLimit / 2) << "the run did not wait for the message\n" << Seen;
		EXPECT_LT(Waited, mc_WaitSeconds + 3.0) << Seen;
		EXPECT_EQ(f_Call("ResourceEnum"), Enums);
		EXPECT_EQ(f_LockedAndPaired(), std::make_pair(nLocked, nPaired));
		// The time-out went to the server's gate, whose own probe the server answers (it cuts only the user
		// search): slow, not silent, and no login is refused for it.
		EXPECT_EQ(f_LoginUntilAccepted(mc_pAlice, "alice-pw", "Logged in as: alice"), 0);

		// The next run's search is cut short as well: a stop during that wait.
		int nCuts = Proxy.f_Cuts();
		Deadline = Clock::now() + std::chrono::seconds(int(mc_RunSeconds));
		while (Proxy.f_Cuts() == nCuts && Clock::now() < Deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		ASSERT_GT(Proxy.f_Cuts(), nCuts) << "the next run's search was not cut short";
		f_StopDuringWait();
		EXPECT_TRUE(fs_WaitForLog(Log, Seen, {mc_pRunStopped, mc_pStoppedLine}, 30.0)) << Seen;
		EXPECT_EQ(f_LockedAndPaired(), std::make_pair(nLocked, nPaired));

		// Whole answers again: the deleted person is locked now.
		Proxy.f_SetFault("none");
		Env().f_StartService();
		EXPECT_TRUE(f_WithinRuns(3, mc_RunSeconds, [&] { return f_Resource("cutgone").m_bLocked; })) << Log.f_ReadNew();
		EXPECT_EQ(f_LockedAndPaired().first, nLocked + 1);
	}

	// 32 password logins at once (32 login programs) while slapd is stopped with SIGSTOP (behind a proxy that
	// holds binds when told, and otherwise passes everything): at most ConcurrentLoginChecks (8) of them wait
	// for it, the server's gate probes it meanwhile, finds it silent and refuses them all with its reason.
	// Each is answered "the directory cannot be reached" within one login's time-out (8 s and 2 s), by the
	// service's part as the server recorded it (32 Wine programs starting at once take their time on a loaded
	// machine; it is not the service's). Thawed, logins are accepted again. Then the binds held far past their
	// time-out (the checks under way for as long as the test needs, the queue unbounded): -StopService with 32
	// logins under way and queued answers every one that reached the service ("the service is stopping") and
	// ends the service in moments.
	TEST_F(CServiceWaits, ThirtyTwoLoginsAtOnceAgainstAFrozenDirectory)
	{
		constexpr int nLogins = 32;
		NVelTest::CBindHoldProxy Hold(g_SlapdPort);
		std::string Settings = f_PlainSettings(Hold.f_Port());
		size_t Node = Settings.find("LDAPServer\n{\n");
		ASSERT_NE(Node, std::string::npos);
		Settings.insert(Node + 13, "\tLoginQueueSeconds 0\n");
		ASSERT_NO_FATAL_FAILURE(f_RestartWithSettings(Settings));
		// The logins' connections are kept from here.
		CLogin Idle = f_PasswordLogin(mc_pAlice, "alice-pw");
		ASSERT_EQ(Idle.m_Line, "Logged in as: alice");
		std::vector<std::pair<std::string, std::string>> Logins;
		char Name[16];
		// Enabled accounts only: the bundled directory disables every seventeenth user, whom the service
		// refuses at once from what the look-up read (no bind to hold), stopping or not.
		for (int n = 2; int(Logins.size()) < nLogins; ++n)
		{
			if (n % 17 == 0)
				continue;
			snprintf(Name, sizeof(Name), "user%03d", n);
			Logins.emplace_back(fg_PersonDN(Name), std::string("pw") + Name);
		}
		NVelTest::CLogFollower Log(Env().f_LogFolder());
		Log.f_ReadNew();

		{
			NVelTest::CFrozenSlapd Frozen(Env().f_Slapd(), 600.0);
			int64_t Newest = ms_pLogins->f_NewestClient();
			auto Start = Clock::now();
			std::vector<std::string> Lines = f_PasswordLoginsAtOnce(Logins);
			double Programs = fg_Since(Start);
			auto Parts = ms_pLogins->f_ServiceSecondsOfLogins(Newest);
			for (size_t i = 0; i < Lines.size(); ++i)
				EXPECT_EQ(Lines[i], mc_pUnreachable) << Logins[i].first;
			ASSERT_EQ(Parts.size(), size_t(nLogins));
			double Slowest = 0.0;
			for (auto const &[Client, Part] : Parts)
			{
				EXPECT_TRUE(Part.m_bSent) << Client;
				EXPECT_GE(Part.m_Seconds, 0.0) << Client;
				Slowest = std::max(Slowest, Part.m_Seconds);
			}
			std::string Seen;
			fs_WaitForLog(Log, Seen, {"Refused password login"}, 10.0);
			size_t nKnownSilent = 0;
			for (size_t At = Seen.find(mc_pKnownSilent); At != std::string::npos; At = Seen.find(mc_pKnownSilent, At + 1))
				++nKnownSilent;
			printf("[waits] %d password logins at once, directory frozen: slowest service's part %.2f s (one login's time-out %.0f s), "
				   "%zu refused as known silent; the programs took %.2f s\n",
				nLogins, Slowest, mc_OneLoginTimeOut, nKnownSilent, Programs);
			EXPECT_LT(Slowest, mc_OneLoginTimeOut) << "a login waited out its own time-out";
			EXPECT_GE(nKnownSilent, size_t(nLogins)) << "a login was not refused with the gate's finding\n" << Seen;
			EXPECT_NE(Seen.find("does not answer"), std::string::npos) << "the gate's finding is not in the log\n" << Seen;
			EXPECT_EQ(Seen.find("Incorrect user name or password"), std::string::npos) << Seen;
			EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
		}
		f_LoginUntilAccepted(mc_pAlice, "alice-pw", "Logged in as: alice");

		{
			Hold.f_Hold(600.0);
			int64_t Newest = ms_pLogins->f_NewestClient();
			std::vector<std::string> Lines(Logins.size());
			std::thread Batch([&] { Lines = f_PasswordLoginsAtOnce(Logins); });
			// Under way: more than the server's places, the binds of eight held.
			size_t nUnderWay = 0;
			for (auto Start = Clock::now(); fg_Since(Start) < 120.0; std::this_thread::sleep_for(std::chrono::milliseconds(100)))
			{
				nUnderWay = 0;
				for (auto const &[Client, Part] : ms_pLogins->f_ServiceSecondsOfLogins(Newest))
					nUnderWay += Part.m_bSent && Part.m_Seconds < 0;
				if (nUnderWay > 8 && Hold.f_Held() >= 8)
					break;
			}
			printf("[waits] -StopService with %zu logins under way, %d binds held\n", nUnderWay, Hold.f_Held());
			EXPECT_GT(nUnderWay, size_t(8)) << "the logins were not under way: the stop shows nothing";
			f_StopDuringWait();
			Batch.join();
			std::string ServiceLog;
			fs_WaitForLog(Log, ServiceLog, {mc_pStoppedLine}, 30.0);
			// The stop's own word that it waited for a check held at its bind.
			EXPECT_EQ(ServiceLog.find("did not end within seconds of the stop"), std::string::npos) << ServiceLog;
			int nStopping = 0;
			for (size_t i = 0; i < Lines.size(); ++i)
			{
				nStopping += Lines[i] == mc_pStopping;
				// Answered by the stop, as too slow before it (a check held past its time-out), or not taken by the
				// server once the service had gone.
				EXPECT_TRUE(Lines[i] == mc_pStopping || Lines[i] == mc_pSlow || Lines[i].rfind("Login failed: the server did not take the packet", 0) == 0)
					<< Logins[i].first << ": " << Lines[i] << "\nthe service's lines of the account:\n" << fs_LinesNaming(ServiceLog, Logins[i].first);
			}
			for (auto const &[Client, Part] : ms_pLogins->f_ServiceSecondsOfLogins(Newest))
				EXPECT_TRUE(!Part.m_bSent || Part.m_Seconds >= 0.0) << "a login that reached the service was not answered: " << Client;
			EXPECT_GE(nStopping, 1);
			Hold.f_Hold(0.0);
		}
	}

	// Two directories, the first (a second slapd with four people of its own) stopped with SIGSTOP. Its
	// logins are answered "the directory cannot be reached" within one login's time-out; the second's are
	// answered in their usual time, also when a probe of the first is due. The runs go on: each waits one
	// time limit for the first (its kept connection's search, then the bind of a new one) and reads the
	// second, and changes nothing while the first is not read (its people keep their pairs; a person new
	// in the second is created once both are read again). A stop during a run's wait ends the service in
	// moments.
	TEST_F(CServiceWaits, TwoDirectoriesOneFrozenHoldsNothingOfTheOther)
	{
		NVelTest::CSlapd First;
		std::string Ldif = std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n";
		for (int i = 0; i < 4; ++i)
			Ldif += fg_PersonLdif("zed" + std::to_string(i), char(0x61 + i));
		First.f_AddLdif(Ldif);
		// The first directory: the bundled one's node without its group query, before it.
		std::string Settings = f_PlainSettings(g_SlapdPort);
		size_t Node = Settings.find("LDAPServer\n{");
		ASSERT_NE(Node, std::string::npos);
		std::string FirstNode = Settings.substr(Node);
		size_t Groups = FirstNode.find("\tAutocreateResourceGroups");
		FirstNode.erase(Groups, FirstNode.find("\tAutocreateResources\n") - Groups);
		fg_Replace(FirstNode, "ServersPort " + std::to_string(g_SlapdPort) + "\n", "ServersPort " + std::to_string(First.f_Port()) + "\n");
		Settings.insert(Node, FirstNode + "\n");
		ASSERT_NO_FATAL_FAILURE(f_RestartWithSettings(Settings));
		auto fZedsPaired = [&] {
			bool bAll = true;
			for (int i = 0; i < 4; ++i)
				bAll = bAll && f_Resource("zed" + std::to_string(i)).m_bPaired;
			return bAll;
		};
		ASSERT_TRUE(f_WithinRuns(3, mc_RunSeconds, fZedsPaired)) << Env().f_ReadLogs();
		std::vector<CRunSeen> IdleRuns = f_FollowRuns(2, mc_RunSeconds);
		ASSERT_EQ(IdleRuns.size(), 2u);
		double IdleRun = std::max(IdleRuns[0].m_Seconds, IdleRuns[1].m_Seconds);
		CLogin IdleAlice = f_PasswordLogin(mc_pAlice, "alice-pw");
		ASSERT_EQ(IdleAlice.m_Line, "Logged in as: alice");
		CLogin IdleZed = f_PasswordLogin(fg_PersonDN("zed0"), "pwzed0");
		ASSERT_EQ(IdleZed.m_Line, "Logged in as: zed0");
		auto const [nLocked, nPaired] = f_LockedAndPaired();
		NVelTest::CLogFollower Log(Env().f_LogFolder());
		Log.f_ReadNew();
		std::string Seen;

		{
			NVelTest::CFrozenSlapd Frozen(First, 900.0);
			CLogin Zed = f_PasswordLogin(fg_PersonDN("zed1"), "pwzed1");
			printf("[waits] a login of the frozen directory: %.2f s, the service's part %.2f s\n", Zed.m_Seconds, Zed.m_ServiceSeconds);
			EXPECT_EQ(Zed.m_Line, mc_pUnreachable);
			EXPECT_GE(Zed.m_ServiceSeconds, 0.0);
			EXPECT_LT(Zed.m_ServiceSeconds, 1.5 * mc_OneLoginTimeOut);
			// The first directory known silent: the second's logins (a distinguished name is asked of the
			// directories in order) are not held by it, whether or not its probe is due.
			for (int i = 0; i < 3; ++i)
			{
				CLogin Alice = f_PasswordLogin(mc_pAlice, "alice-pw");
				printf("[waits] a login of the other directory: %.2f s, the service's part %.2f s (idle %.2f s, %.2f s)\n", Alice.m_Seconds,
					Alice.m_ServiceSeconds, IdleAlice.m_Seconds, IdleAlice.m_ServiceSeconds);
				EXPECT_EQ(Alice.m_Line, "Logged in as: alice");
				EXPECT_GE(Alice.m_ServiceSeconds, 0.0);
				EXPECT_LT(Alice.m_ServiceSeconds, IdleAlice.m_ServiceSeconds + mc_OneLoginTimeOut / 2);
				// Past the gate's probe interval (3 s) before the next.
				std::this_thread::sleep_for(std::chrono::milliseconds(3500));
			}

			// A person new in the second directory once a run has begun with the first frozen (a run under
			// way at the freeze may have read the first before it, and would create her).
			ASSERT_TRUE(f_WaitForRunsBegun(f_RunsBegun(), 1, 2 * IdleRun + mc_WaitSeconds + mc_RunSeconds));
			Env().f_Slapd().f_AddLdif(fg_PersonLdif("newbie", '\x53'));

			// Each run waits one time limit for the first directory and reads the second.
			std::vector<CRunSeen> Runs = f_FollowRuns(3, 2 * IdleRun + mc_WaitSeconds + mc_RunSeconds);
			ASSERT_EQ(Runs.size(), 3u) << Env().f_ReadLogs();
			int nRead = 0;
			for (CRunSeen const &Run : Runs)
			{
				printf("[waits] a run with the first directory frozen: %.2f s to the second's reading, %.2f s to the next run (idle: %.2f s)\n",
					Run.m_ReadSeconds, Run.m_Seconds, IdleRun);
				EXPECT_LT(Run.m_Seconds, 2 * IdleRun + mc_WaitSeconds + 6.0);
				nRead += Run.m_ReadSeconds >= 0.0;
			}
			// The first after the freeze may end at its kept connection's search ("Timeout"); the next bind anew.
			EXPECT_GE(nRead, 2);
			EXPECT_EQ(f_LockedAndPaired(), std::make_pair(nLocked, nPaired)) << "a run changed the server with a directory not read";
			EXPECT_FALSE(f_Resource("newbie").m_bPaired);

			// A stop as a run begins (its first wait is the frozen directory's).
			ASSERT_TRUE(f_WaitForRunsBegun(f_RunsBegun(), 1, 2 * IdleRun + mc_WaitSeconds + mc_RunSeconds));
			f_StopDuringWait();
			EXPECT_TRUE(fs_WaitForLog(Log, Seen, {mc_pStoppedLine}, 30.0)) << Seen;
			EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
		}

		// Both read again: the new person is created, and the first directory's people kept their pairs.
		Env().f_StartService();
		EXPECT_TRUE(f_WithinRuns(3, mc_RunSeconds, [&] { return f_Resource("newbie").m_bPaired; })) << Log.f_ReadNew();
		EXPECT_TRUE(fZedsPaired());
		EXPECT_EQ(f_LockedAndPaired(), std::make_pair(nLocked, nPaired + 1));
		EXPECT_EQ(ms_pLogins->f_PasswordLogin(fg_PersonDN("zed2"), "pwzed2"), "Logged in as: zed2");
		Env().f_StopService();
	}
}
