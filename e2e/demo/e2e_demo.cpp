// The demo behind ./run.sh: the whole system on this machine, with what it did printed as it goes.
//
//   e2e_demo.exe --out <folder> [--keep] [--instance <name>] [--update-interval <seconds>]
//
// Starts the peers, seeds the server, installs and starts the service, waits for its first full
// synchronisation (the change-log mail marks its end), shows the server's state and the mails, logs
// in two directory users with the login program, then stops and removes everything (with --keep
// only after Ctrl-C). The folder keeps the program's logs, the mails and the peers' logs.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/e2e_logins.h"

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

	void fg_SayCounts(NVelE2E::CServerCounts const &_Counts)
	{
		fg_Say("server: " + std::to_string(_Counts.m_nResources) + " resources (" + std::to_string(_Counts.m_nPaired) + " paired with the directory, "
			+ std::to_string(_Counts.m_nLocked) + " locked), " + std::to_string(_Counts.m_nGroups) + " groups, channel "
			+ (_Counts.m_bChannel ? "registered" : "not registered") + ", " + std::to_string(_Counts.m_nPluginFiles) + " plug-in file(s) published");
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

	int fg_Run(NVelE2E::CE2EOptions const &_Options, bool _bKeep)
	{
		NVelE2E::CE2EEnvironment Environment(_Options);
		Environment.f_StartPeers();
		NVelE2E::CE2ELogins Logins(Environment);
		Logins.f_StartRealm();
		if (NVelE2E::CE2ELogins::fs_HasKerberos())
			fg_Say("Kerberos realm VEL.TEST up (users alice and bob)");
		Environment.f_SeedServer();
		Environment.f_WriteSettings();
		Environment.f_StageProgram();
		Environment.f_InstallAndStartService();
		auto ServiceStart = std::chrono::steady_clock::now();

		fg_Say("waiting for the first full synchronisation (its change-log mail marks the end)");
		int ChangeLog = 0;
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
		while (!ChangeLog && std::chrono::steady_clock::now() < Deadline && !g_bInterrupted)
		{
			ChangeLog = Environment.f_WaitForMail("Corvane Auth Integration Change Log", 1, 5.0);
			if (!ChangeLog)
				fg_SayCounts(Environment.f_ServerCounts());
		}
		if (g_bInterrupted)
			return 130;
		if (!ChangeLog)
			fg_Say("no synchronisation finished within 300 s: see the integration log in " + NVelE2E::CE2EEnvironment::fs_Narrow(_Options.m_OutFolder) + "\\program\\Log");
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

		auto Subjects = Environment.f_MailSubjects();
		fg_Say(std::to_string(Subjects.size()) + " mail(s) sent so far (files in " + NVelE2E::CE2EEnvironment::fs_Narrow(_Options.m_OutFolder) + "\\mails):");
		for (size_t i = 0; i < Subjects.size() && i < 12; ++i)
			printf("           %zu.eml  %s\n", i + 1, Subjects[i].c_str());
		if (Subjects.size() > 12)
			printf("           ... and %zu more\n", Subjects.size() - 12);

		fg_Say("password login of alice with the login program: " + Logins.f_PasswordLogin("cn=alice,ou=People,dc=vel,dc=test", "alice-pw"));
		fg_Say("Windows (Kerberos) login of bob with the login program: " + Logins.f_WindowsLogin("bob", "bob-pw"));

		if (_bKeep)
		{
			fg_Say("everything keeps running; press Ctrl-C to stop and remove it");
			printf("%s", Logins.f_TryItYourself().c_str());
			fflush(stdout);
			while (fg_Sleep(1.0))
				;
		}
		Environment.f_StopAndRemoveService();
		Environment.f_CollectFiles();
		fg_Say("logs, mails and peer files kept in " + NVelE2E::CE2EEnvironment::fs_Narrow(_Options.m_OutFolder));
		return 0;
	}
}

int wmain(int _nArgs, wchar_t **_pArgs)
{
	NVelE2E::CE2EOptions Options;
	bool bKeep = false;
	for (int i = 1; i < _nArgs; ++i)
	{
		std::wstring Arg = _pArgs[i];
		if (Arg == L"--keep")
			bKeep = true;
		else if (Arg == L"--out" && i + 1 < _nArgs)
			Options.m_OutFolder = _pArgs[++i];
		else if (Arg == L"--instance" && i + 1 < _nArgs)
			Options.m_ServiceName = NVelE2E::CE2EEnvironment::fs_Narrow(_pArgs[++i]);
		else if (Arg == L"--update-interval" && i + 1 < _nArgs)
			Options.m_UpdateInterval = _wtof(_pArgs[++i]);
		else
		{
			fprintf(stderr, "usage: e2e_demo --out <folder> [--keep] [--instance <name>] [--update-interval <seconds>]\n");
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
		return fg_Run(Options, bKeep);
	}
	catch (std::exception const &_Error)
	{
		fg_Say(std::string("failed: ") + _Error.what());
		return 1;
	}
}
