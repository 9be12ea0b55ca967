// The bad day, second half: the project server's faults (refused logins, killed, a call failing run
// after run, creations cut off or their answers lost) and the long runs (a restart with thousands of
// creations pending, a stop and a kill -9 during a first run, logins meanwhile).
// The fixture and what every test asserts: e2e/environment/e2e_faults_fixture.h.

#include "e2e/environment/e2e_faults_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
	using namespace NVelE2EFaults;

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
				ASSERT_TRUE(f_WaitForCreations(Creates, 1));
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
			CServerSnapshot Now = f_ExpectEachCreatedOnce(MailMark, Creates, nPaired, Row.m_pPrefix, nUsers);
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
		// The run must outlast two starts of the login program, which take seconds each on a loaded
		// machine: 600 creations went by in 4 s there. Each creation takes 30 ms more at the server.
		Env().f_Server().f_ControlOk(R"({"control":"call_delay","call":"ResourceCreate","seconds":0.03})");
		Env().f_StartService();
		// Creating: the reading is over.
		ASSERT_TRUE(f_WaitForCreations(Creates, 1)) << f_LogTail();
		double StartOnly = 0, AliceSeconds = 0;
		fg_Timed([&] { return ms_pLogins->f_StartOnly(); }, StartOnly);
		std::string Alice = fg_Timed([&] { return ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword); }, AliceSeconds);
		double AliceService = ms_pLogins->f_ServiceSecondsOfLastLogin();
		int64_t nCreated = f_Call("ResourceCreate") - Creates;
		fs_Say("login during the first run after a restart: " + std::to_string(AliceSeconds) + " s, the service's part " + std::to_string(AliceService)
			+ " s (the login program alone " + std::to_string(StartOnly) + " s); " + std::to_string(nCreated) + " of " + std::to_string(nUsers)
			+ " created after it");
		EXPECT_EQ(Alice, std::string(mc_pLoggedIn) + "alice") << f_LogTail();
		EXPECT_LT(nCreated, nUsers) << "the run ended before the login was answered: it proves nothing";
		EXPECT_GE(AliceService, 0.0) << f_SlowLoginTrace();
		EXPECT_LE(AliceService, 3.0) << f_SlowLoginTrace();

		ms_Baseline = f_ExpectEachCreatedOnce(MailMark, Creates, nPaired, "restart", nUsers);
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
		// Nine logins must fit in the run: 15 ms more per creation at the server, as the test above.
		Env().f_Server().f_ControlOk(R"({"control":"call_delay","call":"ResourceCreate","seconds":0.015})");
		Env().f_StartService();
		// Until the new process has registered its channel the server itself refuses a login ("no session
		// listens"): the service manager reports it running before that.
		ASSERT_TRUE(fg_WaitUntil([&] { return Env().f_ServerCounts().m_bChannel; }, mc_RunSeconds)) << f_LogTail();
		std::string Alice = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		int64_t CreatedAtAlice = f_Call("ResourceCreate") - Creates;
		EXPECT_EQ(Alice, std::string(mc_pLoggedIn) + "alice") << f_LogTail();

		ASSERT_TRUE(f_WaitForCreations(Creates, 100)) << f_LogTail();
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
		// Each login's seconds and the creations by its answer: a login that waited for the run shows
		// here (the run then ends before the last login).
		std::string Timings;
		for (size_t i = Mailed.size() - 8; i < Mailed.size(); ++i)
		{
			std::string Name = "fresh" + std::to_string(Mailed[i]);
			double Seconds = 0;
			std::string Answer = fg_Timed([&] { return ms_pLogins->f_PasswordLogin("cn=" + Name + "," + mc_pPeople, "pw" + Name); }, Seconds);
			Timings += " " + std::to_string(Seconds).substr(0, 4) + "@" + std::to_string(f_Call("ResourceCreate") - Creates);
			if (Answer != mc_pLoggedIn + Name)
				Fault += Name + ": \"" + Answer + "\"; ";
		}
		int64_t CreatedAfter = f_Call("ResourceCreate") - Creates;
		fs_Say("logins of 8 accounts just created: " + (Fault.empty() ? std::string("all logged in") : Fault) + "; " + std::to_string(CreatedAfter) + " of "
			+ std::to_string(mc_nLongUsers) + " created after them, " + std::to_string(CreatedAtAlice) + " when alice logged in after the start; seconds@created:"
			+ Timings);
		EXPECT_EQ(Fault, "") << f_LogTail();
		EXPECT_LT(CreatedAfter, mc_nLongUsers) << "the run ended before the logins: they prove nothing" << f_SlowLoginTrace();

		ms_Baseline = f_ExpectEachCreatedOnce(MailMark, Creates, nPaired, "fresh", mc_nLongUsers);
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
		// service's own; asserted is three seconds, for a loaded machine, of the service's part as the
		// server recorded it (from the client's packet reaching the service to its answer), where a login
		// that waited for the run would wait for the rest of thousands of creations. The login program's
		// start is the machine's: on two loaded cores it took 4-5 s before the program opened its session
		// (Wine loads the plug-in and what it links), printed beside the program started alone.
		ASSERT_TRUE(f_WaitForCreations(Creates, 100)) << f_LogTail();
		double StartOnly = 0, AliceSeconds = 0, NewSeconds = 0;
		fg_Timed([&] { return ms_pLogins->f_StartOnly(); }, StartOnly);
		std::string Alice = fg_Timed([&] { return ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword); }, AliceSeconds);
		double AliceService = ms_pLogins->f_ServiceSecondsOfLastLogin();
		std::string NewOne = fg_Timed([&] { return ms_pLogins->f_PasswordLogin(std::string("cn=long") + std::to_string(mc_nLongUsers - 1) + "," + mc_pPeople,
										 "pwlong" + std::to_string(mc_nLongUsers - 1)); },
			NewSeconds);
		double NewService = ms_pLogins->f_ServiceSecondsOfLastLogin();
		int nPairedAfterLogins = Env().f_ServerCounts().m_nPaired;
		fs_Say("logins during the creating run: alice " + std::to_string(AliceSeconds) + " s (the service's part " + std::to_string(AliceService)
			+ " s), a new person " + std::to_string(NewSeconds) + " s (" + std::to_string(NewService) + " s), the login program alone "
			+ std::to_string(StartOnly) + " s; " + std::to_string(nPairedAfterLogins - nPaired) + " of " + std::to_string(mc_nLongUsers)
			+ " paired after them");
		EXPECT_LT(nPairedAfterLogins, nPaired + mc_nLongUsers) << "the run ended before the logins: they prove nothing";
		EXPECT_EQ(Alice, std::string(mc_pLoggedIn) + "alice");
		EXPECT_EQ(NewOne.find(mc_pLoggedIn), std::string::npos) << NewOne;
		for (double Seconds : {AliceService, NewService})
		{
			EXPECT_GE(Seconds, 0.0) << f_SlowLoginTrace();
			EXPECT_LE(Seconds, 3.0) << f_SlowLoginTrace();
		}

		// The stop, a few hundred creations into the run. Timed from the service manager's first report
		// that it is no longer running (the control reached the service, whose handler reports stop-pending
		// at once) to the end of its process: the run stops at its next safe point. How long the control took
		// to arrive (the stop program's start, the service manager's pipe) is the machine's, and printed.
		ASSERT_TRUE(f_WaitForCreations(Creates, 300)) << f_LogTail();
		DWORD ProcessId = NVelTest::fg_QueryService(Name).m_ProcessId;
		auto StopStart = Clock::now();
		NVelTest::CProgramRun StopProgram(L"\"" + Program + L"\" -StopService " + NVelTest::fg_WideAscii(Name));
		ASSERT_TRUE(StopProgram.f_Started()) << StopProgram.f_StartError();
		double ReachedSeconds = -1;
		while (ReachedSeconds < 0 && fg_SecondsSince(StopStart) < 120.0 && NVelTest::fg_IsProcessAlive(ProcessId))
		{
			if (NVelTest::fg_QueryService(Name).m_State != SERVICE_RUNNING)
				ReachedSeconds = fg_SecondsSince(StopStart);
			else
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		if (ReachedSeconds < 0)
			ReachedSeconds = fg_SecondsSince(StopStart);
		bool bEnded = NVelTest::fg_WaitProcessEnd(ProcessId, 60.0);
		double StopSeconds = fg_SecondsSince(StopStart);
		EXPECT_EQ(StopProgram.f_Wait(120.0), 0);
		int64_t CreatedBeforeStop = f_Call("ResourceCreate") - Creates;
		fs_Say("stop during the run: the process ended " + std::to_string(StopSeconds) + " s after -StopService, " + std::to_string(StopSeconds - ReachedSeconds)
			+ " s after the service manager reported the stop under way (" + std::to_string(ReachedSeconds) + " s for the control to arrive), "
			+ std::to_string(CreatedBeforeStop) + " of " + std::to_string(mc_nLongUsers) + " created");
		EXPECT_TRUE(bEnded);
		EXPECT_LE(StopSeconds - ReachedSeconds, 20.0);
		EXPECT_LT(CreatedBeforeStop, mc_nLongUsers) << "the run ended before the stop: it proves nothing";

		// Started again: its run creates the rest.
		EXPECT_EQ(NVelTest::fg_RunProgram(L"\"" + Program + L"\" -StartService " + NVelTest::fg_WideAscii(Name), 120.0), 0);
		f_ExpectEachCreatedOnce(MailMark, Creates, nPaired, "long", mc_nLongUsers);
		// Every account, created before the stop or after it, is in a change-log mail, once: the stopped
		// run mailed its change log at the stop, the run that completed it its own.
		ASSERT_GE(Mails().f_WaitFor(MailMark, mc_pChangeLog, 2, std::max(mc_MailSeconds, f_RunBound())), 2) << f_SubjectsFrom(MailMark);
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
		// answered correctly. Each login's time is printed with the service's part as the server recorded it
		// (from the packet reaching the service to its answer: about 0.01 s, during the server's resource
		// enumeration too); the rest is the login program's start, seconds on a loaded machine. The
		// service's part is bounded as during the first run; each timing notes the directory searches and
		// server enumerations that ended during it, to show which part of a run it met. The runs are
		// counted: each may take up to the run bound (f_RunBound), and a whole one, between two logins that
		// saw one enumeration each, is the machine's pace for the grown directory.
		int64_t Enums = f_Enums();
		auto RunsStart = Clock::now();
		int64_t LastEnums = Enums;
		auto LastEnumSeen = RunsStart;
		std::vector<double> LoginSeconds;
		std::string Timings;
		while (f_Enums() < Enums + 3 && fg_SecondsSince(LastEnumSeen) < f_RunBound())
		{
			double Seconds = 0;
			int64_t SearchesBefore = Env().f_Slapd().f_CompletedSearches(), EnumsBefore = f_Enums();
			std::string Line = fg_Timed([&] { return ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword); }, Seconds);
			EXPECT_EQ(Line, std::string(mc_pLoggedIn) + "alice");
			double ServiceSeconds = ms_pLogins->f_ServiceSecondsOfLastLogin();
			EXPECT_GE(ServiceSeconds, 0.0) << f_SlowLoginTrace();
			EXPECT_LE(ServiceSeconds, 3.0) << f_SlowLoginTrace();
			LoginSeconds.push_back(Seconds);
			char Timing[112];
			snprintf(Timing, sizeof(Timing), " %.1f(%.2f)@%.0f[searches+%d,enums+%d]", Seconds, ServiceSeconds, fg_SecondsSince(RunsStart),
				int(Env().f_Slapd().f_CompletedSearches() - SearchesBefore), int(f_Enums() - EnumsBefore));
			Timings += Timing;
			if (int64_t EnumsNow = f_Enums(); EnumsNow != LastEnums)
			{
				if (EnumsNow == LastEnums + 1 && LastEnums > Enums)
					fp_RecordRun(fg_SecondsSince(LastEnumSeen));
				LastEnums = EnumsNow;
				LastEnumSeen = Clock::now();
			}
		}
		ASSERT_FALSE(LoginSeconds.empty());
		std::vector<double> Sorted = LoginSeconds;
		std::sort(Sorted.begin(), Sorted.end());
		double Slowest = Sorted.back(), Median = Sorted[Sorted.size() / 2];
		fs_Say("login seconds (the service's part) @ seconds into the runs:" + Timings);
		double RunSeconds = fg_SecondsSince(RunsStart) / double(std::max<int64_t>(1, f_Enums() - Enums));
		fs_Say(std::to_string(LoginSeconds.size()) + " logins over the no-change runs (about " + std::to_string(RunSeconds)
			+ " s a run, update interval included): slowest " + std::to_string(Slowest) + " s, median " + std::to_string(Median) + " s");
		EXPECT_GE(f_Enums(), Enums + 3);
		// Where a no-change run of this size spends its time (the service logs it for runs over 5 s).
		std::string Logs = Env().f_ReadLogs();
		size_t Stages = Logs.rfind("The synchronisation's stages took");
		if (Stages != std::string::npos)
			fs_Say(Logs.substr(Stages, Logs.find('\n', Stages) - Stages));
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
		ASSERT_TRUE(f_WaitForCreations(Creates, 400)) << f_LogTail();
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
		EXPECT_TRUE(f_WaitForPaired(nPaired + mc_nLongUsers)) << f_LogTail();
		auto Recipients = fg_Recipients("killed", mc_nLongUsers);
		EXPECT_TRUE(f_WaitForWelcomeMails(MailMark, Recipients)) << f_WelcomeMailFault(MailMark, Recipients);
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
		ASSERT_GE(Mails().f_WaitFor(MailMark, mc_pChangeLog, 2, std::max(mc_MailSeconds, f_RunBound())), 2) << f_SubjectsFrom(MailMark);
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
