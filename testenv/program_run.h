#pragma once

// Running a Windows program of the build (or one of Wine's, such as sc.exe) from a test: start it,
// optionally with its standard output and error in a file, and wait for its end within a bound.
// Plain Windows calls only.

#include <windows.h>

#include <string>
#include <vector>

#include "testenv/temp_folder.h"

namespace NVelTest
{
	// The full path of a program or folder of the build: looked for in this test program's folder and the
	// four folders above it (test programs of an application folder sit one level below the build folder,
	// a test file's own program four).
	// Empty when it is in none of them. Tests find the build's files so rather than by a path compiled in:
	// their objects are then the same in every clone, and the compiler cache shares them.
	inline std::wstring fg_FindBuildProgram(std::wstring const &_FileName)
	{
		wchar_t Buffer[2048];
		DWORD Length = GetModuleFileNameW(nullptr, Buffer, 2048);
		std::wstring Folder(Buffer, Length);
		for (int i = 0; i < 5; ++i)
		{
			size_t Slash = Folder.find_last_of(L"\\/");
			if (Slash == std::wstring::npos)
				break;
			Folder.resize(Slash);
			std::wstring Path = Folder + L"\\" + _FileName;
			if (GetFileAttributesW(Path.c_str()) != INVALID_FILE_ATTRIBUTES)
				return Path;
		}
		return {};
	}

	class CProgramRun
	{
	public:
		// _OutputFile: where standard output and error go (empty: inherited); _ErrorFile: where standard
		// error goes instead (empty: with the output); _InputFile: what standard input reads (only with an
		// output file; empty: inherited). The files are the program's own handles, no shell between.
		explicit CProgramRun(std::wstring const &_CommandLine, std::wstring const &_OutputFile = {}, wchar_t const *_pEnvironment = nullptr,
			std::wstring const &_ErrorFile = {}, std::wstring const &_InputFile = {})
		{
			SECURITY_ATTRIBUTES Inherit{sizeof(Inherit), nullptr, TRUE};
			auto fOpen = [&](std::wstring const &_Path) {
				return CreateFileW(_Path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &Inherit, OPEN_ALWAYS, 0, nullptr);
			};
			HANDLE hOutput = nullptr;
			HANDLE hError = nullptr;
			HANDLE hInput = nullptr;
			STARTUPINFOW StartInfo{};
			StartInfo.cb = sizeof(StartInfo);
			if (!_OutputFile.empty())
			{
				hOutput = fOpen(_OutputFile);
				hError = _ErrorFile.empty() ? nullptr : fOpen(_ErrorFile);
				if (!_InputFile.empty())
				{
					hInput = CreateFileW(_InputFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &Inherit, OPEN_EXISTING, 0,
						nullptr);
					if (hInput == INVALID_HANDLE_VALUE)
						hInput = nullptr;
				}
				StartInfo.dwFlags = STARTF_USESTDHANDLES;
				StartInfo.hStdInput = hInput ? hInput : GetStdHandle(STD_INPUT_HANDLE);
				StartInfo.hStdOutput = hOutput;
				StartInfo.hStdError = hError ? hError : hOutput;
			}
			std::wstring CommandLine = _CommandLine;
			PROCESS_INFORMATION Process{};
			if (CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, hOutput != nullptr, _pEnvironment ? CREATE_UNICODE_ENVIRONMENT : 0,
					(void *)_pEnvironment, nullptr, &StartInfo, &Process))
			{
				CloseHandle(Process.hThread);
				m_hProcess = Process.hProcess;
				m_ProcessId = Process.dwProcessId;
			}
			else
				m_StartError = GetLastError();
			if (hInput)
				CloseHandle(hInput);
			if (hOutput)
				CloseHandle(hOutput);
			if (hError)
				CloseHandle(hError);
		}

		~CProgramRun()
		{
			if (m_hProcess)
			{
				if (WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT)
					TerminateProcess(m_hProcess, 99);
				CloseHandle(m_hProcess);
			}
		}

		CProgramRun(CProgramRun const &) = delete;
		CProgramRun &operator=(CProgramRun const &) = delete;

		bool f_Started() const
		{
			return m_hProcess != nullptr;
		}
		// Why CreateProcessW failed (0 when it started).
		DWORD f_StartError() const
		{
			return m_StartError;
		}
		DWORD f_ProcessId() const
		{
			return m_ProcessId;
		}
		HANDLE f_Handle() const
		{
			return m_hProcess;
		}

		// The exit code, or -1 when the program has not ended within the bound.
		long f_Wait(double _Seconds)
		{
			if (!m_hProcess || WaitForSingleObject(m_hProcess, DWORD(_Seconds * 1000)) != WAIT_OBJECT_0)
				return -1;
			DWORD ExitCode = 0;
			GetExitCodeProcess(m_hProcess, &ExitCode);
			return long(ExitCode);
		}

	private:
		HANDLE m_hProcess = nullptr;
		DWORD m_ProcessId = 0;
		DWORD m_StartError = 0;
	};

	// This process's environment as a block for CreateProcessW, with the variable _Name set to _Value, or
	// left out when _Value is empty.
	inline std::vector<wchar_t> fg_EnvironmentWith(std::wstring const &_Name, std::wstring const &_Value)
	{
		std::vector<wchar_t> Block;
		std::wstring Prefix = _Name + L"=";
		wchar_t *pStrings = GetEnvironmentStringsW();
		for (wchar_t const *pEntry = pStrings; *pEntry; pEntry += wcslen(pEntry) + 1)
		{
			if (_wcsnicmp(pEntry, Prefix.c_str(), Prefix.size()) != 0)
				Block.insert(Block.end(), pEntry, pEntry + wcslen(pEntry) + 1);
		}
		FreeEnvironmentStringsW(pStrings);
		if (!_Value.empty())
		{
			std::wstring Entry = Prefix + _Value;
			Block.insert(Block.end(), Entry.c_str(), Entry.c_str() + Entry.size() + 1);
		}
		Block.push_back(0);
		return Block;
	}

	// Runs a program to its end; its exit code, or -1 after the bound.
	inline long fg_RunProgram(std::wstring const &_CommandLine, double _Seconds = 60.0, std::wstring const &_OutputFile = {})
	{
		CProgramRun Run(_CommandLine, _OutputFile);
		return Run.f_Wait(_Seconds);
	}

	// A program run to its end with its standard output and error in a file of its own: the exit code
	// (-1 after the bound) and the text.
	struct CProgramOutput
	{
		long m_ExitCode = -1;
		std::string m_Text;
	};
	inline CProgramOutput fg_RunProgramWithOutput(std::wstring const &_CommandLine, double _Seconds = 180.0)
	{
		CTempFolder Folder;
		std::wstring Output = Folder.f_WindowsOf("output.txt");
		CProgramOutput Result;
		Result.m_ExitCode = fg_RunProgram(_CommandLine, _Seconds, Output);
		Result.m_Text = fg_ReadRaw(Output);
		return Result;
	}
}
