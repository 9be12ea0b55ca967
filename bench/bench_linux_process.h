#pragma once
// Linux's account of a Wine process, read from here: Wine's cross-process GetProcessTimes and
// GetProcessMemoryInfo read as (almost) nothing (measured: 0.000 s over 60 s of a service that runs ten
// cycles a second), so the figures are read where Linux keeps them, the process's /proc files, through
// the drive that maps the Linux root.

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

namespace NVelBench
{
	inline std::string fg_ReadLinuxFile(std::string const &_UnixPath)
	{
		return NVelTest::fg_ReadRaw(NVelTest::CPeerProcess::fs_ToWindowsPath(_UnixPath));
	}

	// A /proc file of a process, NULs as blanks and in lower case.
	inline std::string fg_ReadProcText(int _Pid, char const *_pFile)
	{
		std::string Text = fg_ReadLinuxFile("/proc/" + std::to_string(_Pid) + "/" + _pFile);
		for (char &Char : Text)
			Char = Char == 0 ? ' ' : char(tolower((unsigned char)Char));
		return Text;
	}

	// The first Linux process that _fMatch accepts; 0 when none.
	inline int fg_FindLinuxProcess(std::function<bool(int _Pid)> const &_fMatch)
	{
		WIN32_FIND_DATAW Data;
		HANDLE hFind = FindFirstFileW((NVelTest::CPeerProcess::fs_ToWindowsPath("/proc") + L"\\*").c_str(), &Data);
		if (hFind == INVALID_HANDLE_VALUE)
			return 0;
		int Found = 0;
		do
		{
			int Pid = _wtoi(Data.cFileName);
			if (Pid > 0 && _fMatch(Pid))
				Found = Pid;
		} while (!Found && FindNextFileW(hFind, &Data));
		FindClose(hFind);
		return Found;
	}

	// User and system time of a Linux process in seconds (fields 14 and 15 of its stat, in clock ticks
	// of 1/100 s); negative when it cannot be read. A negative _Pid reads "/proc/self" (the Wine server).
	inline double fg_LinuxProcessSeconds(int _Pid)
	{
		std::string Stat = fg_ReadLinuxFile("/proc/" + (_Pid < 0 ? std::string("self") : std::to_string(_Pid)) + "/stat");
		size_t Position = Stat.rfind(')');
		if (Position == std::string::npos)
			return -1.0;
		std::vector<std::string> Fields;
		std::string Field;
		for (size_t i = Position + 2; i < Stat.size(); ++i)
		{
			if (Stat[i] == ' ')
			{
				Fields.push_back(Field);
				Field.clear();
			}
			else
				Field += Stat[i];
		}
		// After the name: field 3 is the first here, so utime (14) and stime (15) are at 11 and 12.
		if (Fields.size() < 13)
			return -1.0;
		return (std::atof(Fields[11].c_str()) + std::atof(Fields[12].c_str())) / 100.0;
	}

	// A status field of a process in kB (VmHWM: the peak resident set, VmRSS: the resident set now);
	// negative when it cannot be read.
	inline double fg_LinuxProcessStatusKB(int _Pid, char const *_pField)
	{
		std::string Status = fg_ReadLinuxFile("/proc/" + std::to_string(_Pid) + "/status");
		size_t Position = Status.find(std::string(_pField) + ":");
		if (Position == std::string::npos)
			return -1.0;
		return std::atof(Status.c_str() + Position + strlen(_pField) + 1);
	}

	// The Wine process whose command line holds both texts (lower case) and that runs in this program's
	// Wine prefix; 0 when none. Process ids of two prefixes overlap, and so do the folder names made from
	// them: a benchmark beside another in a prefix of its own must not take that one's service for its own.
	inline int fg_FindWineProgram(std::string const &_Marker, std::string const &_Program)
	{
		std::string Prefix;
		if (char const *pPrefix = std::getenv("WINEPREFIX"))
		{
			Prefix = std::string("wineprefix=") + pPrefix + " ";
			for (char &Char : Prefix)
				Char = char(tolower((unsigned char)Char));
		}
		return fg_FindLinuxProcess([&](int _Pid) {
			std::string CommandLine = fg_ReadProcText(_Pid, "cmdline");
			if (CommandLine.find(_Marker) == std::string::npos || CommandLine.find(_Program) == std::string::npos)
				return false;
			return Prefix.empty() || (" " + fg_ReadProcText(_Pid, "environ")).find(" " + Prefix) != std::string::npos;
		});
	}

	// This program's own Linux process (found once by its path: "/proc/self" names the wineserver here,
	// which opens files for the Wine processes); 0 when not found.
	inline int fg_OwnLinuxPid()
	{
		static int s_Pid = [] {
			wchar_t Path[MAX_PATH];
			DWORD Length = GetModuleFileNameW(nullptr, Path, MAX_PATH);
			// Without the drive and with forward slashes: a program started from Linux has its Linux path
			// in its command line, one started by Wine its Windows path.
			std::string Own;
			for (DWORD i = 0; i < Length; ++i)
				Own += Path[i] == L'\\' ? '/' : char(tolower(int(Path[i] < 128 ? Path[i] : '?')));
			if (Own.size() > 2 && Own[1] == ':')
				Own.erase(0, 2);
			// And the arguments, so that two benchmarks of one build running at once are told apart.
			std::wstring Line = GetCommandLineW();
			size_t Start = Line[0] == L'"' ? Line.find(L'"', 1) : Line.find(L' ');
			std::string Arguments;
			for (size_t i = Start == std::wstring::npos ? Line.size() : Start + 1; i < Line.size(); ++i)
				Arguments += char(tolower(int(Line[i] < 128 ? Line[i] : '?')));
			while (!Arguments.empty() && Arguments.front() == ' ')
				Arguments.erase(0, 1);
			return fg_FindLinuxProcess([&](int _Pid) {
				std::string CommandLine = fg_ReadProcText(_Pid, "cmdline");
				for (char &Char : CommandLine)
					Char = Char == '\\' ? '/' : Char;
				size_t Program = CommandLine.find(Own);
				return Program != std::string::npos && CommandLine.find(Arguments, Program + Own.size()) != std::string::npos;
			});
		}();
		return s_Pid;
	}
}
