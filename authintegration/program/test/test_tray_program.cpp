// The program run as a program under a virtual X display: the test finds its message-only window
// and drives pause, resume and quit through it, and reads its console. The settings file starts
// broken and is mended while the program runs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testenv/message_window.h"
#include "testenv/program_run.h"
#include "testenv/temp_folder.h"
#include "testenv/virtual_display.h"

namespace
{
	size_t fg_Count(std::string const &_Text, std::string const &_Sought)
	{
		size_t Count = 0;
		for (size_t Position = _Text.find(_Sought); Position != std::string::npos; Position = _Text.find(_Sought, Position + 1))
			++Count;
		return Count;
	}

	// Polls _fCondition until it holds, at most _Seconds.
	template <typename t_FCondition>
	bool fg_WaitFor(t_FCondition &&_fCondition, double _Seconds = 30.0)
	{
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		while (!_fCondition())
		{
			if (std::chrono::steady_clock::now() >= Deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return true;
	}


	TEST(TrayProgram, PauseResumeQuitThroughTheWindow)
	{
		NVelTest::CVirtualDisplay Display;
		ASSERT_TRUE(Display.f_IsReady()) << Display.f_Log();

		// The program in a folder of its own, with a settings file that does not parse.
		NVelTest::CTempFolder Folder;
		std::wstring Program = Folder.f_WindowsOf("KVXAuthIntegration.exe");
		ASSERT_TRUE(CopyFileW(NVelTest::fg_FindBuildProgram(L"KVXAuthIntegration.exe").c_str(), Program.c_str(), FALSE));
		std::wstring Settings = Folder.f_WindowsOf("AuthIntegrationSettings");
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Settings, "CorvaneHost {\n"));
		std::wstring Output = Folder.f_WindowsOf("console.txt");

		std::vector<wchar_t> Environment = NVelTest::fg_EnvironmentWith(L"DISPLAY", Display.f_Display());
		NVelTest::CProgramRun Run(L"\"" + Program + L"\" -RunAsProgram", Output, Environment.data());
		ASSERT_TRUE(Run.f_Started());
		auto fConsole = [&] { return NVelTest::fg_ReadRaw(Output); };

		HWND hWindow = nullptr;
		ASSERT_TRUE(fg_WaitFor([&] { return (hWindow = NVelTest::fg_FindMessageWindow("QEService_ReportWindow", Run.f_ProcessId())) != nullptr; }))
			<< fConsole();

		// The broken file is reported with its line.
		ASSERT_TRUE(fg_WaitFor([&] { return fConsole().find("AuthIntegrationSettings(1): No matching '}' found") != std::string::npos; })) << fConsole();
		EXPECT_NE(fConsole().find("An exception occurred parsing settings file."), std::string::npos) << fConsole();
		EXPECT_NE(fConsole().find("The settings file is read again as soon as it changes."), std::string::npos) << fConsole();

		// Mended while running: read again without a restart; the password never shows.
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Settings, "CorvaneHost srv.example\nCorvanePassword hunter2\nEmailServerLoginPassword smtp-secret\n"));
		ASSERT_TRUE(fg_WaitFor([&] { return fConsole().find("The settings file parses now.") != std::string::npos; })) << fConsole();
		ASSERT_TRUE(fg_WaitFor([&] { return fConsole().find("corvane://@srv.example:50256; password (set)") != std::string::npos; })) << fConsole();

		// Pause ends the worker; resume starts it again, which reads the settings afresh.
		PostMessageW(hWindow, WM_COMMAND, 123, 0);
		ASSERT_TRUE(fg_WaitFor([&] { return fg_Count(fConsole(), "The integration has stopped.") == 1; })) << fConsole();
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Settings, "CorvaneHost other.example\n"));
		PostMessageW(hWindow, WM_COMMAND, 124, 0);
		ASSERT_TRUE(fg_WaitFor([&] { return fg_Count(fConsole(), "starting up on") == 2; })) << fConsole();
		ASSERT_TRUE(fg_WaitFor([&] { return fConsole().find("corvane://@other.example:50256") != std::string::npos; })) << fConsole();

		// Quit: the loop ends, the worker winds down and the process exits with 0.
		PostMessageW(hWindow, WM_COMMAND, 125, 0);
		EXPECT_EQ(Run.f_Wait(30.0), 0) << fConsole();
		EXPECT_EQ(fg_Count(fConsole(), "The integration has stopped."), 2u) << fConsole();
		EXPECT_EQ(NVelTest::fg_FindMessageWindow("QEService_ReportWindow", Run.f_ProcessId()), nullptr);
		std::string Console = fConsole();
		EXPECT_EQ(Console.find("hunter2"), std::string::npos);
		EXPECT_EQ(Console.find("smtp-secret"), std::string::npos);
	}
}
