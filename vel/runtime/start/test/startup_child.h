#pragma once

// Runs this test program again as a child in a named mode ("--startup-child=MODE"), with its standard
// output and standard error in files, and returns its full exit code and both texts. The child's
// main function dispatches on the mode before GoogleTest starts.

#include <windows.h>

#include <cstring>
#include <string>

namespace NVelTest
{
	inline constexpr char const *mc_pStartupChildSwitch = "--startup-child=";

	struct CChildRun
	{
		DWORD m_ExitCode = 0xFFFFFFFF;
		std::string m_Out;
		std::string m_Err;
		bool m_bFinished = false;
	};

	// The mode this process was started in, or null for the ordinary test run.
	inline char const *fg_FindStartupChildMode(int _nArguments, char **_pArguments)
	{
		size_t Length = std::strlen(mc_pStartupChildSwitch);
		for (int i = 1; i < _nArguments; ++i)
		{
			if (std::strncmp(_pArguments[i], mc_pStartupChildSwitch, Length) == 0)
				return _pArguments[i] + Length;
		}
		return nullptr;
	}

	// Unbuffered: the child may end by termination, when buffered text would be lost.
	inline void fg_ChildWrite(char const *_pText, DWORD _StdHandle = STD_OUTPUT_HANDLE)
	{
		DWORD Written = 0;
		WriteFile(GetStdHandle(_StdHandle), _pText, DWORD(std::strlen(_pText)), &Written, nullptr);
	}

	inline void fg_ChildWriteLine(std::string const &_Line)
	{
		fg_ChildWrite((_Line + "\n").c_str());
	}

	inline std::wstring fg_ProgramPath()
	{
		wchar_t Path[MAX_PATH * 4] = {};
		GetModuleFileNameW(nullptr, Path, DWORD(sizeof(Path) / sizeof(Path[0])));
		return Path;
	}

	namespace NPrivate
	{
		inline HANDLE fg_CreateCaptureFile(std::wstring &o_Path)
		{
			wchar_t Folder[MAX_PATH] = {};
			wchar_t Path[MAX_PATH] = {};
			GetTempPathW(MAX_PATH, Folder);
			GetTempFileNameW(Folder, L"vst", 0, Path);
			o_Path = Path;
			SECURITY_ATTRIBUTES Attributes = {sizeof(Attributes), nullptr, TRUE};
			return CreateFileW(Path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &Attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
		}

		inline std::string fg_ReadAndDelete(std::wstring const &_Path)
		{
			std::string Text;
			HANDLE hFile = CreateFileW(_Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
			if (hFile != INVALID_HANDLE_VALUE)
			{
				char Buffer[4096];
				DWORD Read = 0;
				while (ReadFile(hFile, Buffer, sizeof(Buffer), &Read, nullptr) && Read)
					Text.append(Buffer, Read);
				CloseHandle(hFile);
			}
			DeleteFileW(_Path.c_str());
			return Text;
		}
	}

	inline CChildRun fg_RunStartupChild(char const *_pMode, DWORD _TimeoutMs = 60000)
	{
		CChildRun Run;
		std::wstring OutPath;
		std::wstring ErrPath;
		HANDLE hOut = NPrivate::fg_CreateCaptureFile(OutPath);
		HANDLE hErr = NPrivate::fg_CreateCaptureFile(ErrPath);

		std::wstring Program = fg_ProgramPath();
		std::wstring CommandLine = L"\"" + Program + L"\" ";
		for (char const *p = mc_pStartupChildSwitch; *p; ++p)
			CommandLine += wchar_t(*p);
		for (char const *p = _pMode; *p; ++p)
			CommandLine += wchar_t(*p);

		STARTUPINFOW StartupInfo = {};
		StartupInfo.cb = sizeof(StartupInfo);
		StartupInfo.dwFlags = STARTF_USESTDHANDLES;
		StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
		StartupInfo.hStdOutput = hOut;
		StartupInfo.hStdError = hErr;
		PROCESS_INFORMATION Process = {};
		if (CreateProcessW(Program.c_str(), CommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &StartupInfo, &Process))
		{
			Run.m_bFinished = WaitForSingleObject(Process.hProcess, _TimeoutMs) == WAIT_OBJECT_0;
			if (!Run.m_bFinished)
				TerminateProcess(Process.hProcess, 0xDEAD);
			GetExitCodeProcess(Process.hProcess, &Run.m_ExitCode);
			CloseHandle(Process.hThread);
			CloseHandle(Process.hProcess);
		}
		CloseHandle(hOut);
		CloseHandle(hErr);
		Run.m_Out = NPrivate::fg_ReadAndDelete(OutPath);
		Run.m_Err = NPrivate::fg_ReadAndDelete(ErrPath);
		return Run;
	}

	// Runs the tests, or the child mode the process was started in.
	int fg_RunStartupChildMode(char const *_pMode);
}

// The test program's main: the start-up wraps it, so its return is the program's normal end.
#define DVelStartupTestMain                                                        \
	int main(int _nArguments, char **_pArguments)                                    \
	{                                                                                \
		if (char const *pMode = NVelTest::fg_FindStartupChildMode(_nArguments, _pArguments)) \
			return NVelTest::fg_RunStartupChildMode(pMode);                          \
		testing::InitGoogleTest(&_nArguments, _pArguments);                          \
		return RUN_ALL_TESTS();                                                      \
	}
