// What a project server that cannot be reached costs the installed service: the service's processor
// time over 60 s while its server port refuses connections, and while the server refuses its login,
// each beside the same service idle and connected (measured in the same run), with the logins the
// server saw. The service runs under Wine's service manager from the end-to-end environment; its
// processor time is read from Linux's account of the Wine process (below), and beside it that of the
// Wine server of this prefix, which does the work of the service's waits and events.
//
// VEL_BENCH_WORKER_PROGRAM names another build of the program to stage instead (a former version,
// for a before-and-after figure).

#include "bench_runner.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_linux_process.h"
#include "e2e/environment/e2e_environment.h"
#include "testenv/refusing_port.h"
#include "sdk/session/sdk_session.h"
#include "testenv/flat_directory.h"

namespace
{
	constexpr double mc_MeasureSeconds = 60.0;
	// After a start, before measuring: start-up (settings, logins, the start-up report) is not the state.
	constexpr double mc_SettleSeconds = 5.0;

	struct CMeasure
	{
		double m_Service = -1.0;    // the service's processor seconds per second of wall time
		double m_WineServer = -1.0; // the same for the Wine server of this prefix (the service's waits and events)
		int64_t m_nLogins = 0;      // SessionOpen calls the server answered meanwhile
	};

	// The installed service's processor share over the measuring time, after it settled.
	CMeasure fg_Measure(NVelE2E::CE2EEnvironment &_Environment, std::string const &_ProgramMarker)
	{
		CMeasure Measure;
		std::this_thread::sleep_for(std::chrono::duration<double>(mc_SettleSeconds));
		int Service = NVelBench::fg_FindLinuxProcess([&](int _Pid) {
			std::string CommandLine = NVelBench::fg_ReadProcText(_Pid, "cmdline");
			return CommandLine.find(_ProgramMarker) != std::string::npos && CommandLine.find("kvxauthintegration.exe") != std::string::npos;
		});
		if (!Service)
		{
			NVelBench::fg_Fail("  the service's Linux process was not found\n");
			return Measure;
		}
		int WineServer = 0;
		if (char const *pPrefix = std::getenv("WINEPREFIX"))
		{
			std::string Entry = std::string("wineprefix=") + pPrefix + " ";
			for (char &Char : Entry)
				Char = char(tolower((unsigned char)Char));
			WineServer = NVelBench::fg_FindLinuxProcess([&](int _Pid) {
				return NVelBench::fg_ReadProcText(_Pid, "comm").rfind("wineserver", 0) == 0 && NVelBench::fg_ReadProcText(_Pid, "environ").find(Entry) != std::string::npos;
			});
		}
		int64_t LoginsBefore = _Environment.f_ServerCalls()["SessionOpen"];
		double ServiceBefore = NVelBench::fg_LinuxProcessSeconds(Service);
		double WineServerBefore = WineServer ? NVelBench::fg_LinuxProcessSeconds(WineServer) : -1.0;
		double Start = NVelBench::fg_Now();
		std::this_thread::sleep_for(std::chrono::duration<double>(mc_MeasureSeconds));
		double ServiceAfter = NVelBench::fg_LinuxProcessSeconds(Service);
		double WineServerAfter = WineServer ? NVelBench::fg_LinuxProcessSeconds(WineServer) : -1.0;
		double Wall = NVelBench::fg_Now() - Start;
		Measure.m_nLogins = _Environment.f_ServerCalls()["SessionOpen"] - LoginsBefore;
		if (ServiceBefore >= 0.0 && ServiceAfter >= 0.0)
			Measure.m_Service = (ServiceAfter - ServiceBefore) / Wall;
		if (WineServerBefore >= 0.0 && WineServerAfter >= 0.0)
			Measure.m_WineServer = (WineServerAfter - WineServerBefore) / Wall;
		return Measure;
	}

	void fg_Replace(std::string &io_Text, std::string const &_From, std::string const &_To)
	{
		size_t Position = io_Text.find(_From);
		if (Position != std::string::npos)
			io_Text.replace(Position, _From.size(), _To);
	}
}

VEL_BENCH(worker_down)
{
	NVelTest::CTempFolder Out;
	NVelE2E::CE2EOptions Options;
	Options.m_OutFolder = Out.f_Windows() + L"\\run";
	// One synchronisation of a small directory at the start, none while measuring.
	Options.m_UpdateInterval = 36000.0;
	Options.m_DirectoryLdif = NVelTest::fg_FlatDirectoryLdif(20, 2);
	// The settings of the state being measured: the server's port or password changed, the default
	// error retry time (one minute) in every state.
	std::string ServerPort, ServerPassword;
	Options.m_fEditSettings = [&](std::string &io_Text) {
		fg_Replace(io_Text, "ErrorRetryTime 0.1", "ErrorRetryTime 1");
		if (!ServerPort.empty())
		{
			size_t Position = io_Text.find("CorvanePort ");
			size_t End = io_Text.find('\n', Position);
			io_Text.replace(Position, End - Position, "CorvanePort " + ServerPort);
		}
		if (!ServerPassword.empty())
		{
			size_t Position = io_Text.find("CorvanePassword ");
			size_t End = io_Text.find('\n', Position);
			io_Text.replace(Position, End - Position, "CorvanePassword \"" + ServerPassword + "\"");
		}
	};
	NVelE2E::CE2EEnvironment Environment(Options);
	Environment.f_StartPeers();
	Environment.f_SeedServer();
	Environment.f_WriteSettings();
	Environment.f_StageProgram();
	if (char const *pProgram = std::getenv("VEL_BENCH_WORKER_PROGRAM"))
	{
		std::wstring Program(pProgram, pProgram + strlen(pProgram));
		if (!CopyFileW(Program.c_str(), Environment.f_ProgramPath().c_str(), FALSE))
		{
			NVelBench::fg_Fail("  cannot stage %s: nothing measured\n", pProgram);
			return;
		}
		std::printf("  program: %s\n", pProgram);
	}
	Environment.f_InstallAndStartService();
	if (!Environment.f_WaitForMail("Corvane Auth Integration Change Log", 1, 600.0))
	{
		NVelBench::fg_Note("no synchronisation within 600 s: nothing measured", 0.0, "");
		return;
	}
	// The program folder's name is unique to this run: it marks the service's process among Wine's.
	std::wstring OutName = Out.f_Windows().substr(Out.f_Windows().find_last_of(L"\\/") + 1);
	std::string Marker(OutName.begin(), OutName.end());
	for (char &Char : Marker)
		Char = char(tolower((unsigned char)Char));
	CMeasure Idle = fg_Measure(Environment, Marker);
	if (Idle.m_Service < 0.0)
	{
		NVelBench::fg_Note("the service's processor time cannot be read: nothing measured", 0.0, "");
		return;
	}

	auto fRestartWith = [&](std::string const &_Port, std::string const &_Password) {
		Environment.f_StopService();
		ServerPort = _Port;
		ServerPassword = _Password;
		Environment.f_WriteSettings();
		Environment.f_StartService();
	};

	NVelTest::CRefusingPort const Refusing;
	fRestartWith(std::to_string(Refusing.f_GetPort()), std::string());
	CMeasure Refused = fg_Measure(Environment, Marker);
	fRestartWith(std::string(), "not-the-password");
	CMeasure LoginRefused = fg_Measure(Environment, Marker);

	NVelBench::fg_Report("service process, server port refuses", Refused.m_Service * 100.0, "idle and connected", Idle.m_Service * 100.0, "% core");
	NVelBench::fg_Report("service process, server refuses the login", LoginRefused.m_Service * 100.0, "idle and connected", Idle.m_Service * 100.0,
		"% core");
	if (Idle.m_WineServer >= 0.0)
	{
		NVelBench::fg_Report("Wine server, server port refuses", Refused.m_WineServer * 100.0, "idle and connected", Idle.m_WineServer * 100.0,
			"% core");
		NVelBench::fg_Report("Wine server, server refuses the login", LoginRefused.m_WineServer * 100.0, "idle and connected",
			Idle.m_WineServer * 100.0, "% core");
	}
	NVelBench::fg_Note("logins the server saw in 60 s while refusing them", double(LoginRefused.m_nLogins), "logins");
	NVelBench::fg_Note("logins the server saw in 60 s while idle and connected", double(Idle.m_nLogins), "logins");
}

// One login attempt at a port that refuses, as the worker makes it while the server is down: the SDK
// library loaded for the attempt and unloaded after it, beside the same attempt while the worker holds
// the library loaded. Wall time per attempt (the refusal itself is a loopback round trip).
VEL_BENCH(worker_login_attempt)
{
	wchar_t Path[MAX_PATH];
	GetModuleFileNameW(nullptr, Path, MAX_PATH);
	std::wstring Folder = Path;
	Folder.resize(Folder.find_last_of(L"\\/"));
	Folder += L"\\sdkstandin\\dll";
	std::wstring const Host = L"127.0.0.1";
	NVelTest::CRefusingPort const Refusing;
	int32_t const Port = Refusing.f_GetPort();
	auto fAttempt = [&] {
		try
		{
			KVXSdk::KVXSdkSession *pSession =
				KVXSdk::KVXSdkSession::SessionOpen(Host, Port, L"db", L"user", L"pw", nullptr, nullptr, std::wstring(), Folder, nullptr);
			pSession->SessionClose();
			delete pSession;
		}
		catch (KVXSdk::KVXSdkException const &)
		{
		}
	};
	constexpr int c_nAttempts = 20;
	double Unloaded = NVelBench::fg_TimeBest(
						  [&] {
							  for (int i = 0; i < c_nAttempts; ++i)
								  fAttempt();
						  },
						  3)
		/ c_nAttempts;
	HMODULE hHold = KVXSdk::fg_LoadSdkLibrary(Folder.c_str());
	double Held = NVelBench::fg_TimeBest(
					  [&] {
						  for (int i = 0; i < c_nAttempts; ++i)
							  fAttempt();
					  },
					  3)
		/ c_nAttempts;
	if (hHold)
		FreeLibrary(hHold);
	NVelBench::fg_Report("failed login, library held loaded", Held, "loaded and unloaded per attempt", Unloaded);
}
