// The installed service through its life: started and stopped again and again while it synchronises
// and mails, and brought back after its process was killed. The real program under Wine's service
// manager against slapd, the SMTP server and the simulated server; one set of peers for all cases.
//
// Every start of the repeated case adds directory users with mail addresses, so each start's first
// run creates resources and mails welcome notices while it still makes SDK calls: that run must end
// (its change log mailed and logged, the next run begun and ended), and every stop must end the
// process with "The integration has stopped." and no restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/environment/e2e_environment.h"
#include "testenv/frozen_peer.h"
#include "testenv/peer_process.h"
#include "testenv/program_run.h"
#include "testenv/service_control.h"
#include "testenv/temp_folder.h"

namespace
{
	using NVelE2E::CE2EEnvironment;

	constexpr char const *mc_pChangeLogSubject = "Corvane Auth Integration Change Log";
	constexpr char const *mc_pStartupSubject = "Corvane Auth Integration Startup Report";
	constexpr char const *mc_pChangeLogLine = "Change Log:";
	constexpr char const *mc_pStoppedLine = "The integration has stopped.";
	// The error report's text for a session that the stand-in library ended as lost.
	constexpr char const *mc_pLostText = "The connection to the server has been lost";
	constexpr char const *mc_pSuffix = "dc=vel,dc=test";

	// Users of the first start, and users added before every later one.
	constexpr int mc_nFirstUsers = 24;
	constexpr int mc_nUsersPerStart = 12;
	constexpr int mc_nStarts = 5;
	// Seconds an SDK call waits for its answer (CorvaneSDKSessionTimeout): short, so that the hung
	// server's case is quick.
	constexpr int mc_SessionTimeout = 3;
	// A run of a few dozen users ends in seconds; the bound is for a loaded machine.
	constexpr double mc_RunSeconds = 150.0;
	// Beside the program: the test-only file whose seconds move the service's wall clock (absent: none).
	constexpr char const *mc_pClockOffsetFile = "clock-offset";
	constexpr char const *mc_pClockMovedLine = "For tests: the wall clock is moved by ";

	// How long the service manager waits for a service to answer a control (ServicesPipeTimeout in
	// milliseconds; Wine reads it as text, Windows as a number; without it Wine waits 10 s, Windows 30 s).
	double fg_ServiceManagerAnswerSeconds()
	{
		wchar_t Text[64] = {};
		DWORD Size = sizeof(Text);
		DWORD Type = 0;
		if (RegGetValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control", L"ServicesPipeTimeout", RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &Type, Text,
				&Size)
			== ERROR_SUCCESS)
		{
			unsigned long Milliseconds = Type == REG_DWORD ? *reinterpret_cast<DWORD const *>(Text) : wcstoul(Text, nullptr, 10);
			if (Milliseconds)
				return Milliseconds / 1000.0;
		}
		return 10.0;
	}

	// A mail's Date header ("Wed, 16 Dec 2026 19:30:00 +0100") as seconds since 1970 (UTC); -1 when it
	// does not read.
	int64_t fg_MailDateSeconds(std::string const &_Date)
	{
		static char const *const c_pMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
		int Day, Year, Hour, Minute, Second, ZoneHours, ZoneMinutes;
		char Month[4] = {}, Sign = 0;
		size_t Comma = _Date.find(", ");
		char const *pText = _Date.c_str() + (Comma == std::string::npos ? 0 : Comma + 2);
		if (sscanf(pText, "%d %3s %d %d:%d:%d %c%2d%2d", &Day, Month, &Year, &Hour, &Minute, &Second, &Sign, &ZoneHours, &ZoneMinutes) != 9)
			return -1;
		int iMonth = 0;
		while (iMonth < 12 && std::string(Month) != c_pMonths[iMonth])
			++iMonth;
		if (iMonth == 12)
			return -1;
		// Days from 1970-01-01 to the date (the proleptic Gregorian calendar, March-based years).
		int64_t y = Year - (iMonth < 2), m = iMonth + 1;
		int64_t Era = (y >= 0 ? y : y - 399) / 400;
		int64_t YearOfEra = y - Era * 400;
		int64_t DayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
		int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
		int64_t Days = Era * 146097 + DayOfEra - 719468;
		int64_t Zone = (ZoneHours * 60 + ZoneMinutes) * 60 * (Sign == '-' ? -1 : 1);
		return Days * 86400 + Hour * 3600 + Minute * 60 + Second - Zone;
	}

	int64_t fg_NowSeconds()
	{
		FILETIME Time;
		GetSystemTimeAsFileTime(&Time);
		return int64_t(((uint64_t(Time.dwHighDateTime) << 32) | Time.dwLowDateTime) / 10000000ull) - 11644473600ll;
	}

	// People with mail addresses (welcome mails), below ou=People; _Prefix keeps every batch apart.
	std::string fg_PeopleLdif(std::string const &_Prefix, int _nUsers, uint32_t _Seed)
	{
		std::string Ldif;
		uint32_t State = _Seed;
		for (int i = 0; i < _nUsers; ++i)
		{
			std::string Name = _Prefix + std::to_string(i);
			Ldif += "dn: cn=" + Name + ",ou=People," + mc_pSuffix + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + Name
				+ "\nsn: " + Name + "\nsAMAccountName: " + Name + "\nuserPrincipalName: cn=" + Name + ",ou=People," + mc_pSuffix
				+ "\nuserPassword: pw" + Name + "\nuserAccountControl: 512\nobjectGUID:: "
				+ NVelTest::CSlapd::fs_Base64(NVelTest::CSlapd::fs_NextGUID(State)) + "\nmail: " + Name + "@vel.test\n\n";
		}
		return Ldif;
	}

	std::string fg_DirectoryLdif()
	{
		std::string Ldif = std::string("dn: ou=People,") + mc_pSuffix + "\nobjectClass: organizationalUnit\nou: People\n\n" + "dn: ou=Groups,"
			+ mc_pSuffix + "\nobjectClass: organizationalUnit\nou: Groups\n\n";
		Ldif += fg_PeopleLdif("first", mc_nFirstUsers, 0x1234567u);
		Ldif += std::string("dn: cn=Staff,ou=Groups,") + mc_pSuffix + "\nobjectClass: groupOfNames\nobjectClass: directoryAccount\ncn: Staff\nobjectGUID:: "
			+ NVelTest::CSlapd::fs_Base64(std::string(16, '\x5a')) + "\nmember: cn=first0,ou=People," + mc_pSuffix + "\n\n";
		return Ldif;
	}

	size_t fg_Count(std::string const &_Text, std::string const &_What)
	{
		size_t Count = 0;
		for (size_t Pos = _Text.find(_What); Pos != std::string::npos; Pos = _Text.find(_What, Pos + _What.size()))
			++Count;
		return Count;
	}

	using NVelTest::CProgramOutput;

	class CServiceLifecycle : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			static NVelTest::CTempFolder s_Out;
			NVelE2E::CE2EOptions Options;
			Options.m_OutFolder = s_Out.f_Windows() + L"\\lifecycle";
			// The out folder is a temporary one, removed at the end: nothing to collect into it (thousands of
			// mails copied one by one under Wine took minutes after the faults suites).
			Options.m_bCollectFiles = false;
			Options.m_UpdateInterval = 3.0;
			Options.m_DirectoryLdif = fg_DirectoryLdif();
			Options.m_fEditSettings = [](std::string &io_Text) {
				io_Text += "CorvaneSDKSessionTimeout " + std::to_string(mc_SessionTimeout) + "\n";
				io_Text += std::string("TestOnlyClockOffsetFile ") + mc_pClockOffsetFile + "\n";
			};
			Options.m_fProgress = [](std::string const &_Text) { printf("[lifecycle] %s\n", _Text.c_str()); };
			ms_pEnvironment = new CE2EEnvironment(Options);
			ms_pEnvironment->f_StartPeers();
			ms_pEnvironment->f_SeedServer();
			ms_pEnvironment->f_WriteSettings();
			ms_pEnvironment->f_StageProgram();
		}
		static void TearDownTestSuite()
		{
			delete ms_pEnvironment;
			ms_pEnvironment = nullptr;
		}

		CE2EEnvironment &Env()
		{
			return *ms_pEnvironment;
		}

		int64_t f_ResourceEnums()
		{
			return Env().f_ServerCalls()["ResourceEnum"];
		}

		// Until the server has seen _nRuns more runs begin than _Before (each run enumerates the
		// resources once): the run before the last one has then ended.
		bool f_WaitForRuns(int64_t _Before, int _nRuns, double _Seconds)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			while (std::chrono::steady_clock::now() < Deadline)
			{
				if (f_ResourceEnums() >= _Before + _nRuns)
					return true;
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
			}
			return false;
		}

		// The service installed and running, whatever the test before left.
		void f_EnsureRunning()
		{
			std::string const &Name = Env().f_ServiceName();
			if (!NVelTest::fg_QueryService(Name).m_bExists)
				Env().f_InstallAndStartService();
			else if (NVelTest::fg_QueryService(Name).m_State != SERVICE_RUNNING)
				Env().f_StartService();
		}

		CProgramOutput f_Switch(char const *_pSwitch, std::string const &_ServiceName)
		{
			return NVelTest::fg_RunProgramWithOutput(L"\"" + Env().f_ProgramPath() + L"\" " + NVelTest::fg_WideAscii(_pSwitch) + L" " + NVelTest::fg_WideAscii(_ServiceName));
		}

		static CE2EEnvironment *ms_pEnvironment;
	};
	CE2EEnvironment *CServiceLifecycle::ms_pEnvironment = nullptr;

	TEST_F(CServiceLifecycle, EveryStartRunsToTheEndAndEveryStopEndsTheProcess)
	{
		int nChangeLogMails = 0;
		int nUsers = mc_nFirstUsers;
		for (int Start = 0; Start < mc_nStarts; ++Start)
		{
			SCOPED_TRACE("start " + std::to_string(Start + 1));
			if (Start > 0)
			{
				Env().f_Slapd().f_AddLdif(fg_PeopleLdif("s" + std::to_string(Start) + "u", mc_nUsersPerStart, 0x9E3779B9u * uint32_t(Start)));
				nUsers += mc_nUsersPerStart;
			}
			int64_t EnumsBefore = f_ResourceEnums();
			int MailsBefore = Env().f_Smtp().f_GetMessageCount();
			if (Start == 0)
				Env().f_InstallAndStartService();
			else
				Env().f_StartService();
			DWORD ProcessId = NVelTest::fg_QueryService(Env().f_ServiceName()).m_ProcessId;

			// The run that creates this start's users ends: its change log is mailed and logged.
			int ChangeLog = Env().f_WaitForMail(mc_pChangeLogSubject, MailsBefore + 1, mc_RunSeconds);
			ASSERT_NE(ChangeLog, 0) << "the run did not end\n" << Env().f_ReadLogs();
			++nChangeLogMails;
			// And the next run begins and ends too: the worker goes on after a run with mails.
			int64_t EnumsAfterRun = f_ResourceEnums();
			EXPECT_GE(EnumsAfterRun, EnumsBefore + 1);
			ASSERT_TRUE(f_WaitForRuns(EnumsAfterRun, 2, mc_RunSeconds)) << "no run after the change log\n" << Env().f_ReadLogs();

			NVelE2E::CServerCounts Counts = Env().f_ServerCounts();
			EXPECT_EQ(Counts.m_nPaired, nUsers);

			auto StopStart = std::chrono::steady_clock::now();
			Env().f_StopService();
			double StopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - StopStart).count();
			ASSERT_EQ(NVelTest::fg_QueryService(Env().f_ServiceName()).m_State, DWORD(SERVICE_STOPPED)) << Env().f_ReadLogs();
			EXPECT_TRUE(NVelTest::fg_WaitProcessEnd(ProcessId, 30.0));
			printf("[lifecycle] start %d: run ended, stopped in %.1f s\n", Start + 1, StopSeconds);
		}

		std::string Logs = Env().f_ReadLogs();
		EXPECT_EQ(fg_Count(Logs, mc_pStoppedLine), size_t(mc_nStarts)) << Logs;
		EXPECT_GE(fg_Count(Logs, mc_pChangeLogLine), size_t(mc_nStarts));
		// No stop turned into a restart: one start-up report per start.
		int nStartups = 0;
		for (auto const &Subject : Env().f_MailSubjects())
			nStartups += Subject == mc_pStartupSubject;
		EXPECT_EQ(nStartups, mc_nStarts);
		EXPECT_EQ(nChangeLogMails, mc_nStarts);
	}

	// kill -9 of the running service's process: Wine's service manager goes on reporting it running,
	// so -StartService starts it again (saying why) and -StopService has it recorded stopped; both
	// print what the service manager reports, and a switch that could not do its work exits non-zero.
	TEST_F(CServiceLifecycle, KilledServiceProcessIsBroughtBack)
	{
		std::string const &Name = Env().f_ServiceName();
		f_EnsureRunning();
		std::string const Fragment = " -Service " + Name;

		struct CCase
		{
			char const *m_pSwitch;
			DWORD m_StateAfter;
			char const *m_pSaysAfter;
		} const Cases[] = {
			{"-StartService", SERVICE_RUNNING, "Started: the service manager reports it running (process "},
			{"-StopService", SERVICE_STOPPED, "Stopped: the service manager reports it stopped."},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pSwitch);
			NVelTest::CServiceState Before = NVelTest::fg_QueryService(Name);
			ASSERT_EQ(Before.m_State, DWORD(SERVICE_RUNNING));
			int nStartups = Env().f_Smtp().f_GetMessageCount();
			ASSERT_TRUE(NVelE2E::fg_KillHard(Fragment));
			ASSERT_TRUE(NVelTest::fg_WaitProcessEnd(Before.m_ProcessId, 30.0));
			// What Wine's service manager makes of it: still running, the dead process named.
			NVelTest::CServiceState Killed = NVelTest::fg_QueryService(Name);
			EXPECT_EQ(Killed.m_State, DWORD(SERVICE_RUNNING));

			CProgramOutput Output = f_Switch(Case.m_pSwitch, Name);
			EXPECT_EQ(Output.m_ExitCode, 0) << Output.m_Text;
			EXPECT_EQ(Output.m_Text.rfind("The service manager reports " + Name + " running (process " + std::to_string(Before.m_ProcessId) + ").", 0), 0u)
				<< Output.m_Text;
			EXPECT_NE(Output.m_Text.find("Its process has ended without reporting stopped"), std::string::npos) << Output.m_Text;
			EXPECT_NE(Output.m_Text.find(Case.m_pSaysAfter), std::string::npos) << Output.m_Text;

			NVelTest::CServiceState After = NVelTest::fg_QueryService(Name);
			EXPECT_EQ(After.m_State, Case.m_StateAfter);
			if (Case.m_StateAfter == SERVICE_RUNNING)
			{
				// Really back: a new process that logs in and mails its start-up report.
				EXPECT_NE(After.m_ProcessId, Before.m_ProcessId);
				EXPECT_TRUE(NVelTest::fg_IsProcessAlive(After.m_ProcessId));
				EXPECT_NE(Env().f_WaitForMail(mc_pStartupSubject, nStartups + 1, 120.0), 0);
			}
		}

		// Plain cases after the recovery: the stop finds it stopped, a start starts it, a stop stops it,
		// and a service that does not exist is a failure.
		struct CPlain
		{
			char const *m_pSwitch;
			char const *m_pService;
			long m_ExitCode;
			char const *m_pSays;
		} const Plain[] = {
			{"-StopService", nullptr, 0, "It is stopped already; nothing to do."},
			{"-StartService", nullptr, 0, "Started: the service manager reports it running (process "},
			{"-StartService", nullptr, 0, "It runs already; nothing to do."},
			{"-StopService", nullptr, 0, "Stopped: the service manager reports it stopped."},
			{"-StartService", "VelNoSuchService", 1, "The service VelNoSuchService cannot be opened"},
			{"-StopService", "VelNoSuchService", 1, "The service VelNoSuchService cannot be opened"},
		};
		for (auto const &Case : Plain)
		{
			std::string Service = Case.m_pService ? Case.m_pService : Name;
			SCOPED_TRACE(std::string(Case.m_pSwitch) + " " + Service);
			CProgramOutput Output = f_Switch(Case.m_pSwitch, Service);
			EXPECT_EQ(Output.m_ExitCode, Case.m_ExitCode) << Output.m_Text;
			EXPECT_NE(Output.m_Text.find(Case.m_pSays), std::string::npos) << Output.m_Text;
		}
		EXPECT_EQ(NVelTest::fg_QueryService(Name).m_State, DWORD(SERVICE_STOPPED));
	}

	// A stop that reaches a service whose process cannot run for a while (frozen here with SIGSTOP, as a
	// starved machine holds it): the service manager stops waiting for the control's answer (Wine's waits
	// 10 s) and says the request timed out, but the request is on its way, and the service stops once it
	// runs again. -StopService says both and reports the stop it then sees: exit code 0.
	TEST_F(CServiceLifecycle, StopOfAServiceThatAnswersLateIsSeenThrough)
	{
		std::string const &Name = Env().f_ServiceName();
		f_EnsureRunning();
		std::string const Fragment = " -Service " + Name;
		NVelTest::CServiceState Before = NVelTest::fg_QueryService(Name);
		ASSERT_EQ(Before.m_State, DWORD(SERVICE_RUNNING));

		constexpr char const *c_pUnanswered = "The service did not answer the stop request in the service manager's time";
		NVelTest::CTempFolder Folder;
		std::wstring OutputFile = Folder.f_WindowsOf("stop.txt");
		// Thawed at f_Thaw, or at the scope's end when a check failed first.
		struct CFrozenService
		{
			std::string m_Fragment;
			std::string m_Output;
			bool m_bFrozen = false;
			bool f_Freeze()
			{
				return m_bFrozen = NVelE2E::fg_SignalProcess(m_Fragment, "STOP", &m_Output);
			}
			void f_Thaw()
			{
				if (m_bFrozen)
					m_bFrozen = !NVelE2E::fg_SignalProcess(m_Fragment, "CONT", &m_Output);
			}
			~CFrozenService()
			{
				f_Thaw();
			}
		} Frozen{Fragment, {}};
		ASSERT_TRUE(Frozen.f_Freeze()) << Frozen.m_Output;

		NVelTest::CProgramRun Stop(L"\"" + Env().f_ProgramPath() + L"\" -StopService " + NVelTest::fg_WideAscii(Name), OutputFile);
		ASSERT_TRUE(Stop.f_Started()) << Stop.f_StartError();
		// Frozen past the service manager's wait for the answer (the prefixes raise Wine's 10 s for slow
		// starts): the program prints only at its end, so the span covers its start (seconds on a loaded
		// machine) and that wait. The program must not end meanwhile: it waits for the stop.
		EXPECT_LT(Stop.f_Wait(fg_ServiceManagerAnswerSeconds() + 10.0), 0) << NVelTest::fg_ReadRaw(OutputFile);
		Frozen.f_Thaw();
		EXPECT_FALSE(Frozen.m_bFrozen) << Frozen.m_Output;
		long ExitCode = Stop.f_Wait(180.0);
		std::string Text = NVelTest::fg_ReadRaw(OutputFile);
		EXPECT_EQ(ExitCode, 0) << Text;
		EXPECT_NE(Text.find(c_pUnanswered), std::string::npos) << Text;
		EXPECT_NE(Text.find("Stopped: the service manager reports it stopped."), std::string::npos) << Text;
		EXPECT_TRUE(NVelTest::fg_WaitProcessEnd(Before.m_ProcessId, 30.0));
		EXPECT_EQ(NVelTest::fg_QueryService(Name).m_State, DWORD(SERVICE_STOPPED));
	}

	// The server hangs while a run creates resources: the call under way gets no answer, so after the
	// session's time-out the session counts as lost (logged and reported), the worker logs in again
	// once the server answers again, and the run that follows creates what was left; the stop ends
	// the process as usual.
	TEST_F(CServiceLifecycle, HungServerEndsTheSessionAndTheRunsGoOn)
	{
		std::string const &Name = Env().f_ServiceName();
		f_EnsureRunning();
		// Idle first: a whole run has begun and ended since now, so nothing is left to create.
		ASSERT_TRUE(f_WaitForRuns(f_ResourceEnums(), 2, mc_RunSeconds));
		int64_t Created = Env().f_ServerCalls()["ResourceCreate"];
		int nPaired = Env().f_ServerCounts().m_nPaired;
		int MailsBefore = Env().f_Smtp().f_GetMessageCount();
		size_t nLostBefore = fg_Count(Env().f_ReadLogs(), mc_pLostText);
		Env().f_Slapd().f_AddLdif(fg_PeopleLdif("hung", mc_nUsersPerStart, 0xC0FFEEu));

		// Mid-run: the first of the new resources has been created.
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(mc_RunSeconds));
		while (Env().f_ServerCalls()["ResourceCreate"] == Created && std::chrono::steady_clock::now() < Deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		ASSERT_GT(Env().f_ServerCalls()["ResourceCreate"], Created) << "no run began";
		{
			NVelTest::CFrozenPeer Frozen(Env().f_Server().f_Peer());
			std::this_thread::sleep_for(std::chrono::seconds(3 * mc_SessionTimeout));
		}

		// Every new user ends up with a resource, and the change log of the run that finished the work
		// goes out.
		Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(mc_RunSeconds));
		while (Env().f_ServerCounts().m_nPaired < nPaired + mc_nUsersPerStart && std::chrono::steady_clock::now() < Deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		EXPECT_EQ(Env().f_ServerCounts().m_nPaired, nPaired + mc_nUsersPerStart) << Env().f_ReadLogs();
		EXPECT_NE(Env().f_WaitForMail(mc_pChangeLogSubject, MailsBefore + 1, mc_RunSeconds), 0);
		EXPECT_EQ(fg_Count(Env().f_ReadLogs(), mc_pLostText), nLostBefore + 1) << Env().f_ReadLogs();
		EXPECT_GE(Env().f_ServerCalls()["SessionOpen"], 2) << "no new session after the loss";

		DWORD ProcessId = NVelTest::fg_QueryService(Name).m_ProcessId;
		Env().f_StopService();
		EXPECT_EQ(NVelTest::fg_QueryService(Name).m_State, DWORD(SERVICE_STOPPED));
		EXPECT_TRUE(NVelTest::fg_WaitProcessEnd(ProcessId, 30.0));
	}

	// The service's wall clock set back and forward by hours while it runs (moved in the service's process
	// only, through the test-only offset file its settings name; the machine's clock stays as it is): the
	// runs go on at the update interval, each new user is created by the next run, what the mails show
	// is the moved clock, and no error is reported for it.
	TEST_F(CServiceLifecycle, RunsKeepTheirPaceWhenTheClockIsSetBackOrForward)
	{
		f_EnsureRunning();
		std::wstring Program = Env().f_ProgramPath();
		std::wstring const OffsetFile = Program.substr(0, Program.find_last_of(L"\\/") + 1) + NVelTest::fg_WideAscii(mc_pClockOffsetFile);
		struct CRemoveAtEnd
		{
			std::wstring m_Path;
			~CRemoveAtEnd()
			{
				DeleteFileW(m_Path.c_str());
			}
		} RemoveAtEnd{OffsetFile};
		ASSERT_TRUE(f_WaitForRuns(f_ResourceEnums(), 2, mc_RunSeconds));
		int const MailsAtStart = Env().f_Smtp().f_GetMessageCount();
		int nPaired = Env().f_ServerCounts().m_nPaired;

		struct CStep
		{
			char const *m_pWhat;
			char const *m_pFile;
			int64_t m_Offset;
		} const Steps[] = {
			{"set back 3 hours", "-10800\n", -10800},
			{"set forward 5 hours", "18000\n", 18000},
			{"set back 23 hours", "-82800\n", -82800},
			{"set right", "0\n", 0},
		};
		int iStep = 0;
		for (CStep const &Step : Steps)
		{
			SCOPED_TRACE(Step.m_pWhat);
			size_t nMoved = fg_Count(Env().f_ReadLogs(), mc_pClockMovedLine);
			ASSERT_TRUE(NVelTest::fg_WriteRaw(OffsetFile, Step.m_pFile));
			// The service has read the file (the log writer flushes every 5 s).
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (fg_Count(Env().f_ReadLogs(), mc_pClockMovedLine) == nMoved && std::chrono::steady_clock::now() < Deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
			ASSERT_EQ(fg_Count(Env().f_ReadLogs(), mc_pClockMovedLine), nMoved + 1) << Env().f_ReadLogs();

			// A new user: the next run creates it and mails its change log, dated on the moved clock.
			int MailsBefore = Env().f_Smtp().f_GetMessageCount();
			++iStep;
			Env().f_Slapd().f_AddLdif(fg_PeopleLdif("clock" + std::to_string(iStep) + "u", 1, 0xABCDEFu + uint32_t(iStep)));
			int ChangeLog = Env().f_WaitForMail(mc_pChangeLogSubject, MailsBefore + 1, mc_RunSeconds);
			ASSERT_NE(ChangeLog, 0) << "no run after the clock was moved\n" << Env().f_ReadLogs();
			EXPECT_EQ(Env().f_ServerCounts().m_nPaired, ++nPaired);
			auto Fields = Env().f_Smtp().f_WaitForMessage(ChangeLog, 5.0);
			ASSERT_TRUE(Fields);
			int64_t Dated = fg_MailDateSeconds((*Fields)["header.Date"]);
			ASSERT_NE(Dated, -1) << (*Fields)["header.Date"];
			EXPECT_LT(std::llabs(Dated - fg_NowSeconds() - Step.m_Offset), 600) << (*Fields)["header.Date"];
			// And the runs go on after it at their interval.
			ASSERT_TRUE(f_WaitForRuns(f_ResourceEnums(), 2, mc_RunSeconds)) << "the runs stopped\n" << Env().f_ReadLogs();
		}
		std::vector<std::string> Subjects = Env().f_MailSubjects();
		for (size_t i = size_t(MailsAtStart); i < Subjects.size(); ++i)
			EXPECT_EQ(Subjects[i].find("Error Report"), std::string::npos) << Subjects[i];
	}
}
