// The built program's command line as a person at a terminal meets it: what reaches standard output
// and standard error, and the exit code. The program runs without a display, where its message
// boxes show nothing.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "authintegration/program/program_entry.h"
#include "testenv/program_run.h"
#include "testenv/temp_folder.h"

namespace
{
	struct CConsoleRun
	{
		long m_ExitCode = -1;
		std::string m_Output;
		std::string m_Error;
	};

	// The program with standard output and standard error in two files of their own.
	CConsoleRun fg_Run(std::wstring const &_Arguments)
	{
		NVelTest::CTempFolder Folder;
		std::wstring OutputPath = Folder.f_WindowsOf("out.txt");
		std::wstring ErrorPath = Folder.f_WindowsOf("err.txt");
		std::vector<wchar_t> Environment = NVelTest::fg_EnvironmentWith(L"DISPLAY", L"");
		CConsoleRun Run;
		{
			NVelTest::CProgramRun Program(L"\"" + NVelTest::fg_FindBuildProgram(L"KVXAuthIntegration.exe") + L"\" " + _Arguments, OutputPath,
				Environment.data(), ErrorPath);
			Run.m_ExitCode = Program.f_Wait(60.0);
		}
		Run.m_Output = NVelTest::fg_ReadRaw(OutputPath);
		Run.m_Error = NVelTest::fg_ReadRaw(ErrorPath);
		return Run;
	}

	TEST(ProgramConsole, UsageAndExitCodes)
	{
		// The usage names the settings file beside the program, in the folder the program runs from.
		std::wstring const Program = NVelTest::fg_FindBuildProgram(L"KVXAuthIntegration.exe");
		std::string const Folder(Program.begin(), Program.begin() + Program.find_last_of(L'\\'));
		std::string Usage = NAuthIntegration::mc_pUsageText;
		Usage.replace(Usage.find("{}"), 2, std::to_string(NAuthIntegration::mc_MaxInstanceNameLength));
		Usage.replace(Usage.find("{}"), 2, Folder + "\\AuthIntegrationSettings");
		while (Usage.back() == '\n')
			Usage.pop_back();
		Usage += "\n";
		std::string const Bad = NAuthIntegration::mc_pBadCommandLine;
		struct CCase
		{
			wchar_t const *m_pArguments;
			long m_ExitCode;
			std::string m_Output;
			std::string m_Error;
		} const Cases[] = {
			{L"", 0, Usage, ""},
			{L"--help", 0, Usage, ""},
			{L"/?", 0, Usage, ""},
			{L"-Help", 0, Usage, ""},
			{L"--frobnicate", 2, "", Bad + "--frobnicate\n" + Usage},
			{L"-startservice", 2, "", Bad + "-startservice\n" + Usage}, // switches are case-sensitive
			// A name it cannot use as given: why, on standard output as the other failures, exit 1.
			{L"-RemoveService Sales.EMEA", 1,
				"The instance name \"Sales.EMEA\" cannot be used as given: it holds '.'. An instance name is made of letters (A-Z, a-z, and characters "
				"of code 127 and above) and digits (0-9), at most 211 of them, and is used whole. No service was touched.\n",
				""},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(std::string(Case.m_pArguments, Case.m_pArguments + wcslen(Case.m_pArguments)));
			CConsoleRun Run = fg_Run(Case.m_pArguments);
			EXPECT_EQ(Run.m_ExitCode, Case.m_ExitCode);
			EXPECT_EQ(Run.m_Output, Case.m_Output);
			EXPECT_EQ(Run.m_Error, Case.m_Error);
		}
	}

	// A service-control switch that cannot be carried out says why on the console and exits 1.
	TEST(ProgramConsole, FailedServiceControlExitsOne)
	{
		std::string const Name = "VelNoSuch" + std::to_string(GetCurrentProcessId());
		CConsoleRun Run = fg_Run(L"-StopService " + std::wstring(Name.begin(), Name.end()));
		EXPECT_EQ(Run.m_ExitCode, 1);
		EXPECT_EQ(Run.m_Output, "The service " + Name + " cannot be opened: Service does not exist. (1060)\n");
	}
}
