// The demo behind ./run.sh: the whole system on this machine, with what it did printed as it goes.
//
//   e2e_demo.exe --out <folder> [--keep | --run-as-program] [--instance <name>] [--update-interval <seconds>]
//
// Starts the peers, seeds the server, installs and starts the service, waits for its first full
// synchronisation (the change-log mail marks its end), shows the server's state and the mails, logs
// in two directory users with the login program, then stops and removes everything (with --keep
// only after Ctrl-C). With --run-as-program the program runs in the foreground as a program instead
// of a service, against the same peers and settings, until Ctrl-C. The folder keeps the program's
// logs, the mails (copied as they arrive) and the peers' logs.
//
// Ctrl-C (CTRL_C_EVENT; ./run.sh sends SIGINT to this process alone, which Wine turns into it) ends
// the step under way at its next check and winds down in order: the service stopped and removed
// with the program's own switches, the files collected, the peers stopped, the temporary folders
// removed. Nothing of it may be skipped by ending the process early.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/e2e_logins.h"
#include "e2e/environment/line_ends.h"
#include "testenv/message_window.h"

namespace
{
	std::atomic<bool> g_bInterrupted{false};

	BOOL WINAPI fg_OnConsoleControl(DWORD _Type)
	{
		if (_Type == CTRL_C_EVENT || _Type == CTRL_BREAK_EVENT || _Type == CTRL_CLOSE_EVENT)
		{
			g_bInterrupted = true;
			return TRUE;
		}
		return FALSE;
	}

	auto g_Start = std::chrono::steady_clock::now();
	constexpr char const *mc_pSyncTimeLine = "Processing of 'Do full sync' took excessive time: ";

	void fg_Say(std::string const &_Text)
	{
		double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_Start).count();
		printf("[%6.1f s] %s\n", Seconds, _Text.c_str());
		fflush(stdout);
	}

	// The resources the server held before the service's first start.
	int g_nSeededResources = 0;

	void fg_SayCounts(NVelE2E::CServerCounts const &_Counts)
	{
		fg_Say("server: " + std::to_string(_Counts.m_nResources) + " resources (" + std::to_string(_Counts.m_nResources - g_nSeededResources)
			+ " created by the service, " + std::to_string(_Counts.m_nPaired) + " paired with the directory, " + std::to_string(_Counts.m_nLocked)
			+ " locked), " + std::to_string(_Counts.m_nGroups) + " groups, channel " + (_Counts.m_bChannel ? "registered" : "not registered") + ", "
			+ std::to_string(_Counts.m_nPluginFiles) + " plug-in file(s) published");
	}

	// Sleeps up to _Seconds in small steps; false when interrupted.
	bool fg_Sleep(double _Seconds)
	{
		auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		while (std::chrono::steady_clock::now() < End)
		{
			if (g_bInterrupted)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return !g_bInterrupted;
	}

	enum class EMode
	{
		// Show everything once, then stop.
		Once,
		// Show everything, then keep it running until Ctrl-C.
		Keep,
		// The program as a program in the foreground, until Ctrl-C.
		RunAsProgram,
	};

	// A folder of the out folder as a person at the terminal names it (a Unix path).
	std::string fg_Folder(NVelE2E::CE2EOptions const &_Options, char const *_pSub = nullptr)
	{
		std::string Folder = NVelTest::CPeerProcess::fs_ToUnixPath(_Options.m_OutFolder);
		return _pSub ? Folder + "/" + _pSub : Folder;
	}

	// The lines to try the system by hand, printed and kept in the out folder (a program's log lines
	// soon scroll them away). Printed as they stand, unindented, so that they paste as they are.
	void fg_ShowTryIt(NVelE2E::CE2EEnvironment &_Environment, NVelE2E::CE2ELogins &_Logins)
	{
		std::string Text = _Logins.f_TryItYourself();
		std::wstring Path = _Environment.f_OutFolder() + L"\\try-it.txt";
		NVelTest::fg_WriteRaw(Path, Text);
		fg_Say("to try it in another terminal, paste the lines between the rules into a fresh shell, or source "
			+ NVelTest::CPeerProcess::fs_ToUnixPath(Path) + " there");
		printf("# -------------------------------------------------------------------------\n%s"
			   "# -------------------------------------------------------------------------\n",
			Text.c_str());
		fflush(stdout);
	}

	// Until Ctrl-C, copying mails as they arrive.
	void fg_KeepRunning(NVelE2E::CE2EEnvironment &_Environment)
	{
		while (fg_Sleep(1.0))
			_Environment.f_CollectMails();
	}

	// The program with -RunAsProgram, its console lines on ours, until Ctrl-C or its own end; then
	// "Quit" from its tray menu, so that it winds down as a person's quit would.
	void fg_RunAsProgram(NVelE2E::CE2EEnvironment &_Environment, NVelE2E::CE2ELogins &_Logins)
	{
		std::wstring CommandLine = L"\"" + _Environment.f_ProgramPath() + L"\" -RunAsProgram";
		fg_ShowTryIt(_Environment, _Logins);
		NVelTest::CProgramRun Program(CommandLine);
		if (!Program.f_Started())
			throw std::runtime_error("the program did not start");
		fg_Say("KVXAuthIntegration.exe -RunAsProgram runs (its log lines follow); press Ctrl-C to quit it");
		while (!g_bInterrupted && WaitForSingleObject(Program.f_Handle(), 1000) == WAIT_TIMEOUT)
			_Environment.f_CollectMails();
		if (WaitForSingleObject(Program.f_Handle(), 0) == WAIT_OBJECT_0)
		{
			fg_Say("the program ended by itself (exit " + std::to_string(Program.f_Wait(0)) + ")");
			return;
		}
		HWND hWindow = NVelTest::fg_FindMessageWindow("QEService_ReportWindow", Program.f_ProcessId());
		fg_Say(hWindow ? "quitting the program through its tray menu" : "the program has no tray window: ending it");
		if (hWindow)
			PostMessageW(hWindow, WM_COMMAND, 125, 0);
		long ExitCode = Program.f_Wait(60.0);
		fg_Say(ExitCode == -1 ? std::string("the program did not end within 60 s: ended") : "the program ended (exit " + std::to_string(ExitCode) + ")");
	}

	int fg_Run(NVelE2E::CE2EOptions const &_Options, EMode _Mode)
	{
		NVelE2E::CE2EEnvironment Environment(_Options);
		// Every step below is checked against Ctrl-C; the environment's destructor does the wind-down.
		auto fInterrupted = [&] {
			if (!g_bInterrupted)
				return false;
			fg_Say("interrupted: stopping and removing everything");
			return true;
		};
		Environment.f_StartPeers();
		NVelE2E::CE2ELogins Logins(Environment);
		Logins.f_StartRealm();
		if (NVelE2E::CE2ELogins::fs_HasKerberos())
			fg_Say("Kerberos realm VEL.TEST up (users alice and bob)");
		if (fInterrupted())
			return 130;
		Environment.f_SeedServer();
		g_nSeededResources = Environment.f_ServerCounts().m_nResources;
		Environment.f_WriteSettings();
		Environment.f_StageProgram();
		fg_Say("program, SDK library and settings in " + fg_Folder(_Options, "program") + "; mails appear in " + fg_Folder(_Options, "mails")
			+ " as they arrive");
		if (fInterrupted())
			return 130;
		if (_Mode == EMode::RunAsProgram)
		{
			fg_RunAsProgram(Environment, Logins);
			Environment.f_CollectFiles();
			fg_Say("logs, mails and peer files kept in " + fg_Folder(_Options));
			return g_bInterrupted ? 130 : 0;
		}
		Environment.f_InstallAndStartService();
		auto ServiceStart = std::chrono::steady_clock::now();
		if (fInterrupted())
		{
			Environment.f_StopAndRemoveWithProgram();
			return 130;
		}

		fg_Say("waiting for the first full synchronisation (its change-log mail marks the end)");
		int ChangeLog = 0;
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
		// Checked every second (Ctrl-C, new mails), the counts said every fifth. Each wait reads only the
		// mails that came after those the waits before it had read.
		int From = 1;
		for (int nWaits = 1; !ChangeLog && std::chrono::steady_clock::now() < Deadline && !g_bInterrupted; ++nWaits)
		{
			int Arrived = Environment.f_Smtp().f_GetMessageCount();
			ChangeLog = Environment.f_WaitForMail("Corvane Auth Integration Change Log", From, 1.0);
			From = std::max(From, Arrived + 1);
			Environment.f_CollectMails();
			if (!ChangeLog && nWaits % 5 == 0)
				fg_SayCounts(Environment.f_ServerCounts());
		}
		if (fInterrupted())
		{
			Environment.f_StopAndRemoveWithProgram();
			return 130;
		}
		if (!ChangeLog)
			fg_Say("no synchronisation finished within 300 s: see the integration log in " + fg_Folder(_Options, "program/Log"));
		else
		{
			double Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - ServiceStart).count();
			char Text[200];
			snprintf(Text, sizeof(Text), "first full synchronisation done: %.1f s from the service's start to its change-log mail", Wall);
			std::string Said = Text;
			// The program's own time of the run, from its log (written for runs over a quarter second).
			std::string Log = Environment.f_ReadLogs();
			size_t Pos = Log.find(mc_pSyncTimeLine);
			if (Pos != std::string::npos)
			{
				snprintf(Text, sizeof(Text), " (the run itself: %.1f s)", std::strtod(Log.c_str() + Pos + strlen(mc_pSyncTimeLine), nullptr));
				Said += Text;
			}
			fg_Say(Said);
		}
		fg_SayCounts(Environment.f_ServerCounts());

		Environment.f_CollectMails();
		auto Subjects = Environment.f_MailSubjects();
		fg_Say(std::to_string(Subjects.size()) + " mail(s) sent so far (files in " + fg_Folder(_Options, "mails") + "):");
		for (size_t i = 0; i < Subjects.size() && i < 12; ++i)
			printf("           %zu.eml  %s\n", i + 1, Subjects[i].c_str());
		if (Subjects.size() > 12)
			printf("           ... and %zu more\n", Subjects.size() - 12);

		if (!g_bInterrupted)
			fg_Say("password login of alice with the login program: " + Logins.f_PasswordLogin("cn=alice,ou=People,dc=vel,dc=test", "alice-pw"));
		if (!g_bInterrupted)
			fg_Say("Windows (Kerberos) login of bob with the login program: " + Logins.f_WindowsLogin("bob", "bob-pw"));

		if (_Mode == EMode::Keep && !g_bInterrupted)
		{
			fg_Say("everything keeps running; press Ctrl-C to stop and remove it");
			fg_ShowTryIt(Environment, Logins);
			fg_KeepRunning(Environment);
		}
		else if (_Mode == EMode::Once && !g_bInterrupted)
			fg_Say("to try the logins yourself, run ./run.sh --keep");
		fInterrupted();
		Environment.f_StopAndRemoveWithProgram();
		Environment.f_CollectFiles();
		fg_Say("logs, mails and peer files kept in " + fg_Folder(_Options));
		return g_bInterrupted ? 130 : 0;
	}
}

int wmain(int _nArgs, wchar_t **_pArgs)
{
	// Through | tee or into a file, "\n" line ends (the try-it lines are copied from there into bash).
	NVelE2E::fg_LineFeedsUnlessConsole(stdout);
	NVelE2E::fg_LineFeedsUnlessConsole(stderr);
	NVelE2E::CE2EOptions Options;
	EMode Mode = EMode::Once;
	for (int i = 1; i < _nArgs; ++i)
	{
		std::wstring Arg = _pArgs[i];
		if (Arg == L"--keep")
			Mode = EMode::Keep;
		else if (Arg == L"--run-as-program")
			Mode = EMode::RunAsProgram;
		else if (Arg == L"--out" && i + 1 < _nArgs)
			Options.m_OutFolder = _pArgs[++i];
		else if (Arg == L"--instance" && i + 1 < _nArgs)
			Options.m_ServiceName = NVelE2E::CE2EEnvironment::fs_Narrow(_pArgs[++i]);
		else if (Arg == L"--update-interval" && i + 1 < _nArgs)
			Options.m_UpdateInterval = _wtof(_pArgs[++i]);
		else
		{
			fprintf(stderr, "usage: e2e_demo --out <folder> [--keep | --run-as-program] [--instance <name>] [--update-interval <seconds>]\n");
			return 2;
		}
	}
	if (Options.m_OutFolder.empty())
	{
		fprintf(stderr, "e2e_demo: --out <folder> is required\n");
		return 2;
	}
	SetConsoleCtrlHandler(fg_OnConsoleControl, TRUE);
	Options.m_fProgress = fg_Say;
	try
	{
		return fg_Run(Options, Mode);
	}
	catch (std::exception const &_Error)
	{
		fg_Say(std::string("failed: ") + _Error.what());
		return 1;
	}
}
