// The program as a service under Wine's Service Control Manager: two instances side by side,
// installed, started, paused, resumed, stopped and removed with the program's own switches and with
// sc, their state read back from the SCM; an add of a name in use, from the service's own folder and
// from another installation; what -StartService says of the files beside the service's program.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testenv/program_run.h"
#include "testenv/service_control.h"
#include "testenv/temp_folder.h"

namespace
{
	using NVelTest::fg_RunProgram;
	using NVelTest::CServiceCleanup;
	using NVelTest::CServiceState;

	std::wstring fg_Wide(std::string const &_Text)
	{
		return NVelTest::fg_WideAscii(_Text);
	}
	CServiceState fg_Query(std::string const &_Name)
	{
		return NVelTest::fg_QueryService(_Name);
	}
	bool fg_Control(std::string const &_Name, DWORD _Control)
	{
		return NVelTest::fg_ControlService(_Name, _Control);
	}
	bool fg_WaitState(std::string const &_Name, DWORD _State, double _Seconds = 30.0)
	{
		return NVelTest::fg_WaitServiceState(_Name, _State, _Seconds);
	}

	std::wstring fg_Program()
	{
		return L"\"" + NVelTest::fg_FindBuildProgram(L"KVXAuthIntegration.exe") + L"\"";
	}

	// sc's text for a command (its standard output).
	std::string fg_Sc(std::wstring const &_Arguments)
	{
		NVelTest::CTempFolder Folder;
		std::wstring Output = Folder.f_WindowsOf("sc.txt");
		fg_RunProgram(L"sc.exe " + _Arguments, 60.0, Output);
		return NVelTest::fg_ReadRaw(Output);
	}

	using NVelTest::CProgramOutput;
	using NVelTest::fg_RunProgramWithOutput;

	std::string fg_Narrow(std::wstring const &_Text)
	{
		return std::string(_Text.begin(), _Text.end());
	}

	// An installation of its own: a copy of the program in a temporary folder, with the files a service
	// needs beside it when asked (an empty settings file reads as every default).
	struct CInstallation
	{
		NVelTest::CTempFolder m_Folder;

		explicit CInstallation(bool _bSettings = true, bool _bLibrary = true)
		{
			EXPECT_TRUE(CopyFileW(NVelTest::fg_FindBuildProgram(L"KVXAuthIntegration.exe").c_str(), f_Program().c_str(), FALSE));
			if (_bSettings)
			{
				EXPECT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("AuthIntegrationSettings"), ""));
			}
			if (_bLibrary)
			{
				std::wstring Library = NVelTest::fg_FindBuildProgram(L"sdkstandin\\dll\\KVXSdk.x64.dll");
				EXPECT_FALSE(Library.empty());
				EXPECT_TRUE(CopyFileW(Library.c_str(), m_Folder.f_WindowsOf("KVXSdk.x64.dll").c_str(), FALSE));
			}
		}
		std::wstring f_Program() const
		{
			return m_Folder.f_WindowsOf("KVXAuthIntegration.exe");
		}
		std::wstring f_Quoted() const
		{
			return L"\"" + f_Program() + L"\"";
		}
	};

	// A name in use is refused, whoever's service it is, and that service is left as it was: running
	// or stopped, registered as before, and it still stops and starts (a deleted registration would
	// vanish at its next stop, and the start after it would find no service).
	TEST(ServiceUnderScm, AddServiceRefusesANameInUse)
	{
		std::string const Name = "VelUse" + std::to_string(GetCurrentProcessId());
		CServiceCleanup Cleanup{{Name}};
		CInstallation First;
		CInstallation Second;
		std::wstring const FirstFolder = First.m_Folder.f_Windows();

		CProgramOutput Added = fg_RunProgramWithOutput(First.f_Quoted() + L" -AddService " + fg_Wide(Name));
		ASSERT_EQ(Added.m_ExitCode, 0) << Added.m_Text;
		EXPECT_EQ(Added.m_Text, "Added the service " + Name + " (\"Corvane Authorization Integration Services [" + Name
			+ "]\"), started automatically with the system: " + fg_Narrow(First.f_Quoted()) + " -Service " + Name + "\n");
		CProgramOutput Started = fg_RunProgramWithOutput(First.f_Quoted() + L" -StartService " + fg_Wide(Name));
		ASSERT_EQ(Started.m_ExitCode, 0) << Started.m_Text;
		CServiceState const Registered = fg_Query(Name);
		ASSERT_EQ(Registered.m_State, DWORD(SERVICE_RUNNING));

		struct CCase
		{
			char const *m_pWho;
			std::wstring m_Program;
			std::string m_Hint;
		} const Cases[] = {
			{"the same folder", First.f_Quoted(), "That is this program's folder: -AddServiceIfNotAdded keeps it"},
			{"another installation", Second.f_Quoted(), "This program is in " + fg_Narrow(Second.m_Folder.f_Windows()) + ": to add it as well"},
		};
		for (bool bRunning : {true, false})
		{
			for (auto const &Case : Cases)
			{
				SCOPED_TRACE(std::string(Case.m_pWho) + (bRunning ? ", running" : ", stopped"));
				CServiceState Before = fg_Query(Name);
				CProgramOutput Refused = fg_RunProgramWithOutput(Case.m_Program + L" -AddService " + fg_Wide(Name));
				EXPECT_EQ(Refused.m_ExitCode, 1);
				std::string const State = bRunning ? "running, process " + std::to_string(Before.m_ProcessId) : std::string("stopped");
				EXPECT_EQ(Refused.m_Text.find("The service " + Name + " exists already (" + State + "), its program in " + fg_Narrow(FirstFolder)
							  + ": it is left as it is.\n"),
					0u)
					<< Refused.m_Text;
				EXPECT_NE(Refused.m_Text.find(Case.m_Hint), std::string::npos) << Refused.m_Text;

				CServiceState After = fg_Query(Name);
				ASSERT_TRUE(After.m_bExists);
				EXPECT_EQ(After.m_State, Before.m_State);
				EXPECT_EQ(After.m_ProcessId, Before.m_ProcessId);
				EXPECT_EQ(After.m_BinaryPath, Registered.m_BinaryPath);
				EXPECT_EQ(After.m_DisplayName, Registered.m_DisplayName);
			}
			// The service still stops and starts again; the second round meets it stopped.
			DWORD ProcessId = fg_Query(Name).m_ProcessId;
			CProgramOutput Stopped = fg_RunProgramWithOutput(First.f_Quoted() + L" -StopService " + fg_Wide(Name));
			EXPECT_EQ(Stopped.m_ExitCode, 0) << Stopped.m_Text;
			EXPECT_TRUE(NVelTest::fg_WaitProcessEnd(ProcessId, 30.0));
			ASSERT_TRUE(fg_Query(Name).m_bExists) << "the stop removed the service";
			if (bRunning)
				continue;
			CProgramOutput Again = fg_RunProgramWithOutput(First.f_Quoted() + L" -StartService " + fg_Wide(Name));
			EXPECT_EQ(Again.m_ExitCode, 0) << Again.m_Text;
			EXPECT_EQ(fg_Query(Name).m_State, DWORD(SERVICE_RUNNING));
		}
		if (HasFailure())
			return;
		// The first round's stop left it stopped for the second; it ran again after that round.
		CProgramOutput Removed = fg_RunProgramWithOutput(First.f_Quoted() + L" -RemoveService " + fg_Wide(Name));
		EXPECT_EQ(Removed.m_ExitCode, 0) << Removed.m_Text;
		EXPECT_NE(Removed.m_Text.find("Removed the service " + Name + ".\n"), std::string::npos) << Removed.m_Text;
		EXPECT_FALSE(fg_Query(Name).m_bExists);
		CProgramOutput Again = fg_RunProgramWithOutput(First.f_Quoted() + L" -RemoveService " + fg_Wide(Name));
		EXPECT_EQ(Again.m_ExitCode, 0);
		EXPECT_EQ(Again.m_Text, "There is no service " + Name + "; nothing to remove.\n");
	}

	// -StartService checks the files beside the registered service's program, wherever the program that
	// runs the switch is, and names each one missing with exit code 3; the service runs either way.
	TEST(ServiceUnderScm, StartServiceNamesMissingFiles)
	{
		std::string const Name = "VelFiles" + std::to_string(GetCurrentProcessId());
		CServiceCleanup Cleanup{{Name}};
		std::string const NoSettings = "The service runs without settings: there is no settings file ";
		std::string const NoLibrary = "The service cannot reach the server: there is no SDK library KVXSdk.x64.dll beside its program in ";
		struct CCase
		{
			bool m_bSettings;
			bool m_bLibrary;
			long m_ExitCode;
		} const Cases[] = {{true, true, 0}, {false, false, 3}}; // each file alone: test_program_entry
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(std::string(Case.m_bSettings ? "settings" : "no settings") + (Case.m_bLibrary ? ", library" : ", no library"));
			CInstallation Installation(Case.m_bSettings, Case.m_bLibrary);
			std::string const Folder = fg_Narrow(Installation.m_Folder.f_Windows());
			ASSERT_EQ(fg_RunProgram(Installation.f_Quoted() + L" -AddService " + fg_Wide(Name)), 0);
			// Started by the build's program, whose own folder has neither file.
			CProgramOutput Started = fg_RunProgramWithOutput(fg_Program() + L" -StartService " + fg_Wide(Name));
			EXPECT_EQ(Started.m_ExitCode, Case.m_ExitCode) << Started.m_Text;
			EXPECT_EQ(fg_Query(Name).m_State, DWORD(SERVICE_RUNNING));
			EXPECT_EQ(Started.m_Text.find(NoSettings + Folder + "\\AuthIntegrationSettings. ") != std::string::npos, !Case.m_bSettings)
				<< Started.m_Text;
			EXPECT_EQ(Started.m_Text.find(NoLibrary + Folder + ". ") != std::string::npos, !Case.m_bLibrary) << Started.m_Text;
			EXPECT_EQ(fg_RunProgram(fg_Program() + L" -RemoveService " + fg_Wide(Name)), 0);
			ASSERT_FALSE(fg_Query(Name).m_bExists);
		}
	}

	// An instance name is used whole or the command is refused: every command that reads one, given a
	// name with "-", "." or a space, run from another installation's folder, says why and exits 1, and the
	// running service whose name the old cut made of it ("Sales-1" was "Sales") is left running as it
	// was; nothing of the name given is registered. A name of 80 characters is used whole by every
	// command, the service manager's "-Service <name>" included (the start).
	TEST(ServiceUnderScm, InstanceNamesAreUsedWholeOrRefused)
	{
		std::string const Base = "VelSales" + std::to_string(GetCurrentProcessId());
		std::string const Long = Base + std::string(80 - Base.size(), 'x');
		ASSERT_EQ(Long.size(), 80u);
		struct CName
		{
			std::string m_Given; // as typed after the switch
			std::string m_Name;  // as the refusal names it
			char const *m_pFault;
		} const Names[] = {
			{Base + "-1", Base + "-1", "it holds '-'"},
			{Base + ".EMEA", Base + ".EMEA", "it holds '.'"},
			{Base + " EMEA", Base + " EMEA", "it holds a space"},
			{"\"" + Base + " EMEA\"", Base + " EMEA", "it holds a space"},
			{Long.substr(0, 79) + "-", Long.substr(0, 79) + "-", "it holds '-'"},
		};
		CServiceCleanup Cleanup{{Base, Long, Base + "-1", Base + ".EMEA", Base + " EMEA", Long.substr(0, 79) + "-"}};
		CInstallation First;
		CInstallation Second;
		ASSERT_EQ(fg_RunProgram(First.f_Quoted() + L" -AddService " + fg_Wide(Base)), 0);
		ASSERT_EQ(fg_RunProgram(First.f_Quoted() + L" -StartService " + fg_Wide(Base)), 0);
		CServiceState const Running = fg_Query(Base);
		ASSERT_EQ(Running.m_State, DWORD(SERVICE_RUNNING));
		auto fBaseUntouched = [&] {
			CServiceState Now = fg_Query(Base);
			EXPECT_TRUE(Now.m_bExists);
			EXPECT_EQ(Now.m_State, DWORD(SERVICE_RUNNING));
			EXPECT_EQ(Now.m_ProcessId, Running.m_ProcessId);
			EXPECT_EQ(Now.m_BinaryPath, Running.m_BinaryPath);
		};

		for (auto const &Name : Names)
		{
			for (char const *pSwitch : {"-AddServiceIfNotAdded", "-AddService", "-RemoveService", "-StartService", "-StopService"})
			{
				SCOPED_TRACE(std::string(pSwitch) + " " + Name.m_Given);
				CProgramOutput Refused = fg_RunProgramWithOutput(Second.f_Quoted() + L" " + fg_Wide(pSwitch) + L" " + fg_Wide(Name.m_Given));
				EXPECT_EQ(Refused.m_ExitCode, 1) << Refused.m_Text;
				EXPECT_EQ(Refused.m_Text, "The instance name \"" + Name.m_Name + "\" cannot be used as given: " + Name.m_pFault
						+ ". An instance name is made of letters (A-Z, a-z, and characters of code 127 and above) and digits (0-9), at most 211 of "
						  "them, and is used whole. No service was touched.\n");
				fBaseUntouched();
				EXPECT_FALSE(fg_Query(Name.m_Name).m_bExists);
			}
		}

		// The long name, whole, through every command; the other service runs on meanwhile.
		std::string const Display = "Corvane Authorization Integration Services [" + Long + "]";
		CProgramOutput Added = fg_RunProgramWithOutput(Second.f_Quoted() + L" -AddService " + fg_Wide(Long));
		EXPECT_EQ(Added.m_ExitCode, 0) << Added.m_Text;
		EXPECT_EQ(Added.m_Text, "Added the service " + Long + " (\"" + Display + "\"), started automatically with the system: " + fg_Narrow(Second.f_Quoted())
				+ " -Service " + Long + "\n");
		CServiceState State = fg_Query(Long);
		ASSERT_TRUE(State.m_bExists);
		EXPECT_EQ(State.m_DisplayName, fg_Wide(Display));
		EXPECT_EQ(State.m_BinaryPath, Second.f_Quoted() + L" -Service " + fg_Wide(Long));
		CProgramOutput Kept = fg_RunProgramWithOutput(Second.f_Quoted() + L" -AddServiceIfNotAdded " + fg_Wide(Long));
		EXPECT_EQ(Kept.m_ExitCode, 0) << Kept.m_Text;
		EXPECT_EQ(Kept.m_Text.find("The service " + Long + " exists already (stopped) with this program"), 0u) << Kept.m_Text;
		CProgramOutput Started = fg_RunProgramWithOutput(Second.f_Quoted() + L" -StartService " + fg_Wide(Long));
		EXPECT_EQ(Started.m_ExitCode, 0) << Started.m_Text;
		State = fg_Query(Long);
		EXPECT_EQ(State.m_State, DWORD(SERVICE_RUNNING));
		EXPECT_NE(State.m_ProcessId, Running.m_ProcessId);
		CProgramOutput Stopped = fg_RunProgramWithOutput(Second.f_Quoted() + L" -StopService " + fg_Wide(Long));
		EXPECT_EQ(Stopped.m_ExitCode, 0) << Stopped.m_Text;
		EXPECT_EQ(fg_Query(Long).m_State, DWORD(SERVICE_STOPPED));
		CProgramOutput Removed = fg_RunProgramWithOutput(Second.f_Quoted() + L" -RemoveService " + fg_Wide(Long));
		EXPECT_EQ(Removed.m_ExitCode, 0) << Removed.m_Text;
		EXPECT_NE(Removed.m_Text.find("Removed the service " + Long + ".\n"), std::string::npos) << Removed.m_Text;
		EXPECT_FALSE(fg_Query(Long).m_bExists);
		fBaseUntouched();
	}

	// A registration whose "-Service" names an instance the program refuses (made by hand: the program
	// never registers one) does not start, and the service of the name a cut would have made of it runs
	// on untouched.
	TEST(ServiceUnderScm, ServiceSwitchWithARefusedNameDoesNotStart)
	{
		std::string const Base = "VelSvc" + std::to_string(GetCurrentProcessId());
		std::string const ByHand = "VelByHand" + std::to_string(GetCurrentProcessId());
		CServiceCleanup Cleanup{{Base, ByHand}};
		CInstallation Installation;
		ASSERT_EQ(fg_RunProgram(Installation.f_Quoted() + L" -AddService " + fg_Wide(Base)), 0);
		ASSERT_EQ(fg_RunProgram(Installation.f_Quoted() + L" -StartService " + fg_Wide(Base)), 0);
		CServiceState const Running = fg_Query(Base);
		ASSERT_EQ(Running.m_State, DWORD(SERVICE_RUNNING));

		std::wstring const BinaryPath = Installation.f_Quoted() + L" -Service " + fg_Wide(Base) + L"-1";
		SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
		ASSERT_NE(hManager, nullptr);
		SC_HANDLE hService = CreateServiceW(hManager, fg_Wide(ByHand).c_str(), fg_Wide(ByHand).c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
			SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, BinaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
		ASSERT_NE(hService, nullptr) << GetLastError();
		auto Start = std::chrono::steady_clock::now();
		BOOL bStarted = StartServiceW(hService, 0, nullptr);
		DWORD Error = bStarted ? 0 : GetLastError();
		std::printf("  StartService: %d, error %lu after %.1f s\n", int(bStarted), Error,
			std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
		CloseServiceHandle(hService);
		CloseServiceHandle(hManager);
		EXPECT_FALSE(bStarted);
		EXPECT_TRUE(fg_WaitState(ByHand, SERVICE_STOPPED));

		CServiceState Now = fg_Query(Base);
		EXPECT_EQ(Now.m_State, DWORD(SERVICE_RUNNING));
		EXPECT_EQ(Now.m_ProcessId, Running.m_ProcessId);
		EXPECT_TRUE(NVelTest::fg_IsProcessAlive(Running.m_ProcessId));
	}

	TEST(ServiceUnderScm, TwoInstancesSideBySide)
	{
		std::string const NameA = "VelA" + std::to_string(GetCurrentProcessId());
		std::string const NameB = "VelB" + std::to_string(GetCurrentProcessId());
		CServiceCleanup Cleanup{{NameA, NameB}};

		// Install: one with each add switch.
		ASSERT_EQ(fg_RunProgram(fg_Program() + L" -AddService " + fg_Wide(NameA)), 0);
		ASSERT_EQ(fg_RunProgram(fg_Program() + L" -AddServiceIfNotAdded " + fg_Wide(NameB)), 0);
		for (auto const &Name : {NameA, NameB})
		{
			CServiceState State = fg_Query(Name);
			ASSERT_TRUE(State.m_bExists) << Name;
			EXPECT_EQ(State.m_State, DWORD(SERVICE_STOPPED));
			EXPECT_EQ(State.m_BinaryPath, fg_Program() + L" -Service " + fg_Wide(Name));
			EXPECT_EQ(State.m_DisplayName, L"Corvane Authorization Integration Services [" + fg_Wide(Name) + L"]");
		}

		// Start A with sc and B with the switch, which returns once the service is no longer start-pending
		// (the build's folder has no settings file and no SDK library: it runs, but cannot work yet).
		EXPECT_EQ(fg_RunProgram(L"sc.exe start " + fg_Wide(NameA)), 0);
		EXPECT_EQ(fg_RunProgram(fg_Program() + L" -StartService " + fg_Wide(NameB)), 3);
		EXPECT_EQ(fg_Query(NameB).m_State, DWORD(SERVICE_RUNNING));
		ASSERT_TRUE(fg_WaitState(NameA, SERVICE_RUNNING));
		CServiceState StateA = fg_Query(NameA);
		CServiceState StateB = fg_Query(NameB);
		EXPECT_NE(StateA.m_ProcessId, 0u);
		EXPECT_NE(StateA.m_ProcessId, StateB.m_ProcessId) << "each instance has its own process";
		EXPECT_NE(fg_Sc(L"query " + fg_Wide(NameA)).find("RUNNING"), std::string::npos);

		// Starting a running service again is no error (it still lacks its files).
		EXPECT_EQ(fg_RunProgram(fg_Program() + L" -StartService " + fg_Wide(NameA)), 3);

		// Pause and continue A; B stays running.
		ASSERT_TRUE(fg_Control(NameA, SERVICE_CONTROL_PAUSE));
		EXPECT_TRUE(fg_WaitState(NameA, SERVICE_PAUSED));
		EXPECT_EQ(fg_Query(NameB).m_State, DWORD(SERVICE_RUNNING));
		ASSERT_TRUE(fg_Control(NameA, SERVICE_CONTROL_CONTINUE));
		EXPECT_TRUE(fg_WaitState(NameA, SERVICE_RUNNING));

		// Stop A with sc while paused, B with the switch; both processes end.
		ASSERT_TRUE(fg_Control(NameA, SERVICE_CONTROL_PAUSE));
		ASSERT_TRUE(fg_WaitState(NameA, SERVICE_PAUSED));
		HANDLE hProcessA = OpenProcess(SYNCHRONIZE, FALSE, StateA.m_ProcessId);
		HANDLE hProcessB = OpenProcess(SYNCHRONIZE, FALSE, StateB.m_ProcessId);
		fg_Sc(L"stop " + fg_Wide(NameA));
		EXPECT_TRUE(fg_WaitState(NameA, SERVICE_STOPPED));
		EXPECT_EQ(fg_RunProgram(fg_Program() + L" -StopService " + fg_Wide(NameB)), 0);
		EXPECT_EQ(fg_Query(NameB).m_State, DWORD(SERVICE_STOPPED));
		EXPECT_EQ(fg_Query(NameA).m_Win32ExitCode, 0u);
		EXPECT_EQ(fg_Query(NameB).m_Win32ExitCode, 0u);
		if (hProcessA)
		{
			EXPECT_EQ(WaitForSingleObject(hProcessA, 30000), WAIT_OBJECT_0);
			CloseHandle(hProcessA);
		}
		if (hProcessB)
		{
			// -StopService waits for the process itself.
			EXPECT_EQ(WaitForSingleObject(hProcessB, 0), WAIT_OBJECT_0);
			CloseHandle(hProcessB);
		}

		// Stop of a stopped service is no error; remove both.
		EXPECT_EQ(fg_RunProgram(fg_Program() + L" -StopService " + fg_Wide(NameA)), 0);
		EXPECT_EQ(fg_RunProgram(fg_Program() + L" -RemoveService " + fg_Wide(NameA)), 0);
		EXPECT_EQ(fg_RunProgram(fg_Program() + L" -RemoveService " + fg_Wide(NameB)), 0);
		EXPECT_FALSE(fg_Query(NameA).m_bExists);
		EXPECT_FALSE(fg_Query(NameB).m_bExists);
	}
}
