#pragma once

// The crash programs' two sides. A test program runs itself as the crashing child with
// "--crash-child=<kind>" (fg_CrashTestMain), and its tests inspect the child's exit code and the files
// it leaves. Two programs share it: the one child that writes a full dump (minutes on a loaded machine)
// has a program and a ctest entry of its own, so that it runs beside the other children rather than
// after them.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "testenv/temp_folder.h"
#include "vel/core/memory/exception.h"
#include "vel/runtime/crash/crash_message.h"
#include "vel/runtime/crash/crash_report.h"
#include "vel/runtime/crash/exception_filter.h"
#include "vel/runtime/files/host_folders.h"
#include "vel/runtime/start/loader_lock.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_windows.h"

namespace NCrashTest
{
	using namespace NVel;
	using NMSVCRuntime::CCrashHandler;
	using NMSVCRuntime::CCrashReportWriter;

	// A child's report is ended by its bound after this long (the raising thread's wait for the report
	// thread); the parent waits that long and some more before it calls the child hung.
	constexpr double mc_ChildReportSeconds = 420.0;
	constexpr DWORD mc_ChildEndGraceMilliseconds = 60000;

	constexpr wchar_t const *mc_pBlockedVariable = L"VEL_CRASH_TEST_BLOCKED";
	constexpr wchar_t const *mc_pFallbackVariable = L"VEL_CRASH_TEST_FALLBACK";

	inline std::string fg_ReadVariable(wchar_t const *_pName)
	{
		wchar_t Buffer[4096];
		DWORD Length = GetEnvironmentVariableW(_pName, Buffer, 4096);
		std::string Result;
		for (DWORD i = 0; i < Length && i < 4096; ++i)
			Result += char(Buffer[i]);
		return Result;
	}

	// Candidate folders of the children that must not find a usable folder but the last one.
	inline void fg_BlockedCandidates(NStr::CStrNonTracked (&o_Candidates)[CCrashReportWriter::mc_nFolderCandidates])
	{
		std::string Blocked = fg_ReadVariable(mc_pBlockedVariable);
		std::string Fallback = fg_ReadVariable(mc_pFallbackVariable);
		for (mint i = 0; i + 1 < CCrashReportWriter::mc_nFolderCandidates; ++i)
			o_Candidates[i] = NStr::CStrNonTracked(Blocked.c_str());
		o_Candidates[CCrashReportWriter::mc_nFolderCandidates - 1] = NStr::CStrNonTracked(Fallback.empty() ? Blocked.c_str() : Fallback.c_str());
	}

	inline int32_t fg_FaultingWriter(NMSVCRuntime::CReportRecord &, NThread::CThread *_pThread)
	{
		if (_pThread)
			*static_cast<int volatile *>(nullptr) = 1;
		return 0;
	}

	inline int32_t fg_HangingWriter(NMSVCRuntime::CReportRecord &, NThread::CThread *)
	{
		Sleep(INFINITE);
		return 0;
	}

	inline int32_t fg_AnswerYes(NStr::CStrNonTracked const &, NStr::CStrNonTracked const &, uint32_t _Flags)
	{
		return _Flags == NSys::CCrashMessage::mc_Flags_YesNo ? NSys::CCrashMessage::mc_AnswerYes : 0;
	}

	[[gnu::noinline]] inline void fg_CrashChildThrow()
	{
		DVelThrow(NException::CException, "crash child boom");
	}

	[[gnu::noinline]] inline void fg_ThrowThroughNoexcept() noexcept
	{
		fg_CrashChildThrow();
	}

	inline void fg_WriteNull()
	{
		*static_cast<int volatile *>(nullptr) = 1;
	}

	inline int fg_RunChild(std::string const &_Kind)
	{
		bool bService = _Kind != "stderr" && _Kind != "breakpoint";
		CSystemWindows *pRuntime = NMSVCRuntime::fg_ConstructRuntimeObject();
		pRuntime->f_InitPaths();
		pRuntime->f_Init();
		pRuntime->f_SetApplicationInfo(NStr::CStr("CrashChild"), NStr::CStr(""), bService ? 1 : 0);
		fg_InitLoaderLockProbe();
		NMSVCRuntime::g_StartState.f_FetchAdd(NMSVCRuntime::mc_StartState_Finished - NMSVCRuntime::g_StartState.f_Load());
		CCrashHandler::fs_InstallVectoredHandler(pRuntime);
		CCrashHandler::fs_InstallCrashHandling(pRuntime);
		// The report's bound, shorter than the service's so that the parent's wait for it stays within
		// ctest's time limit.
		CCrashHandler::fs_SetReportWaitBounds(CCrashHandler::mc_ReportThreadStartSeconds, mc_ChildReportSeconds);
		// A full dump of this process (120 MB) takes from half a minute to over four under Wine, with the
		// machine's load: only the "av" child writes one, in a program of its own.
		if (_Kind != "av")
			CCrashReportWriter::fs_SetDumpTypes(CCrashReportWriter::mc_MiniDumpType, CCrashReportWriter::mc_MiniDumpType);

		if (_Kind == "av" || _Kind == "fault" || _Kind == "stderr")
			fg_WriteNull();
		else if (_Kind == "inline")
		{
			NMSVCRuntime::g_StartState.f_FetchAdd(NMSVCRuntime::mc_StartState_Registered - NMSVCRuntime::g_StartState.f_Load());
			fg_WriteNull();
		}
		else if (_Kind == "framework")
			fg_CrashChildThrow();
		else if (_Kind == "terminate")
			fg_ThrowThroughNoexcept();
		else if (_Kind == "unknown")
			RaiseException(0xE0123456, 0, 0, nullptr);
		else if (_Kind == "nested")
		{
			CCrashHandler::fs_SetWriteReport(&fg_FaultingWriter);
			fg_WriteNull();
		}
		else if (_Kind == "hang")
		{
			CCrashHandler::fs_SetReportWaitBounds(10.0, 1.0);
			CCrashHandler::fs_SetWriteReport(&fg_HangingWriter);
			fg_WriteNull();
		}
		else if (_Kind == "cut")
		{
			// Ended where the report's bound ends a slow full dump: at the full dump.
			CCrashReportWriter::fs_SetBeforeFullDump(&NMSVCRuntime::fg_EndProcessAfterReport);
			fg_WriteNull();
		}
		else if (_Kind == "blocked")
		{
			CCrashReportWriter::fs_SetFolderCandidates(&fg_BlockedCandidates);
			fg_WriteNull();
		}
		else if (_Kind == "breakpoint")
		{
			// No standard error: the question is asked, and answered Yes.
			NSys::fg_SetMessageBoxHook(&fg_AnswerYes);
			__debugbreak();
			return 7;
		}
		else if (_Kind == "raise")
		{
			// A report with a message and a path list goes on and lists what it wrote.
			NMSVCRuntime::CReportPathList Paths;
			CCrashHandler::fs_RaiseReport(NStr::CMStr("Invalid destruction sequence"), NStr::CMStr("second\ntext"), &Paths, 1);
			char const *pOrder[3] = {"/MiniDump_", "/FullDump_", "/CrashLog_"};
			if (Paths.f_GetLen() != 3)
				return 100 + int(Paths.f_GetLen());
			for (umint i = 0; i < 3; ++i)
			{
				if (!std::strstr(Paths[i].f_GetStrEncoded().f_GetStr(), pOrder[i]))
					return 110 + int(i);
			}
			return 7;
		}
		return 99; // the crash did not end the process
	}

	// -------------------------------------------------------------------------------------------------
	// Parent side

	inline std::wstring fg_Widen(std::string const &_Text)
	{
		return std::wstring(_Text.begin(), _Text.end());
	}

	inline std::string fg_Narrow(std::wstring const &_Text)
	{
		std::string Text;
		for (wchar_t Char : _Text)
			Text += Char < 0x80 ? char(Char) : '?';
		return Text;
	}

	struct CChildResult
	{
		DWORD m_ExitCode = 0xFFFFFFFF;
		std::string m_StdErr;
		double m_Seconds = 0.0; // from its start to its end
	};

	inline std::vector<std::wstring> fg_List(std::wstring const &_Folder, std::wstring const &_Pattern)
	{
		std::vector<std::wstring> Names;
		WIN32_FIND_DATAW Data;
		HANDLE hFind = FindFirstFileW((_Folder + L"\\" + _Pattern).c_str(), &Data);
		if (hFind == INVALID_HANDLE_VALUE)
			return Names;
		do
		{
			if (wcscmp(Data.cFileName, L".") && wcscmp(Data.cFileName, L".."))
				Names.push_back(Data.cFileName);
		} while (FindNextFileW(hFind, &Data));
		FindClose(hFind);
		return Names;
	}

	// The files of the report folder a child was given (VelCrashDumpDir), with their sizes.
	inline std::string fg_DescribeFolder(std::vector<std::pair<std::wstring, std::wstring>> const &_Environment)
	{
		for (auto const &[Name, Value] : _Environment)
		{
			if (Name != L"VelCrashDumpDir")
				continue;
			std::string Text;
			WIN32_FIND_DATAW Data;
			HANDLE hFind = FindFirstFileW((Value + L"\\*").c_str(), &Data);
			if (hFind == INVALID_HANDLE_VALUE)
				return "none";
			do
			{
				if (wcscmp(Data.cFileName, L".") && wcscmp(Data.cFileName, L".."))
					Text += " " + fg_Narrow(Data.cFileName) + " (" + std::to_string((uint64_t(Data.nFileSizeHigh) << 32) | Data.nFileSizeLow) + " bytes)";
			} while (FindNextFileW(hFind, &Data));
			FindClose(hFind);
			return Text.empty() ? "empty" : Text;
		}
		return "not given";
	}

	// Runs the child with the environment changes given (empty value: unset) and waits for it.
	// _StdErrFile "-": the child has no standard handles at all.
	inline CChildResult fg_RunCrashChild(std::string const &_Kind, std::vector<std::pair<std::wstring, std::wstring>> const &_Environment,
		std::wstring const &_StdErrFile = {})
	{
		CChildResult Result;
		wchar_t Module[32768];
		GetModuleFileNameW(nullptr, Module, 32768);
		std::wstring CommandLine = L"\"" + std::wstring(Module) + L"\" --crash-child=" + fg_Widen(_Kind);

		std::vector<std::pair<std::wstring, std::wstring>> Saved;
		for (auto const &[Name, Value] : _Environment)
		{
			wchar_t Old[32768];
			DWORD Length = GetEnvironmentVariableW(Name.c_str(), Old, 32768);
			Saved.emplace_back(Name, Length ? std::wstring(Old, Length) : std::wstring());
			SetEnvironmentVariableW(Name.c_str(), Value.empty() ? nullptr : Value.c_str());
		}

		STARTUPINFOW StartupInfo = {};
		StartupInfo.cb = sizeof(StartupInfo);
		HANDLE hStdErr = nullptr;
		if (_StdErrFile == L"-")
			StartupInfo.dwFlags = STARTF_USESTDHANDLES;
		else if (!_StdErrFile.empty())
		{
			SECURITY_ATTRIBUTES Inherit = {sizeof(Inherit), nullptr, TRUE};
			hStdErr = CreateFileW(_StdErrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &Inherit, CREATE_ALWAYS, 0, nullptr);
			StartupInfo.dwFlags = STARTF_USESTDHANDLES;
			StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
			StartupInfo.hStdOutput = hStdErr;
			StartupInfo.hStdError = hStdErr;
		}
		PROCESS_INFORMATION ProcessInfo = {};
		BOOL bCreated = CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, hStdErr ? TRUE : FALSE, 0, nullptr, nullptr, &StartupInfo, &ProcessInfo);
		for (auto const &[Name, Value] : Saved)
			SetEnvironmentVariableW(Name.c_str(), Value.empty() ? nullptr : Value.c_str());
		if (hStdErr)
			CloseHandle(hStdErr);
		if (!bCreated)
		{
			ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
			return Result;
		}
		// The child's end is the event: its report's own bound ends it at the latest (the start bound,
		// then mc_ChildReportSeconds), so a child alive after that is hung, and is described.
		ULONGLONG Start = GetTickCount64();
		DWORD Bound = DWORD((CCrashHandler::mc_ReportThreadStartSeconds + mc_ChildReportSeconds) * 1000.0) + mc_ChildEndGraceMilliseconds;
		if (WaitForSingleObject(ProcessInfo.hProcess, Bound) != WAIT_OBJECT_0)
		{
			ADD_FAILURE() << "crash child " << _Kind << " still runs after " << (GetTickCount64() - Start) / 1000
						  << " s, past its report's bound; its report folder: " << fg_DescribeFolder(_Environment);
			TerminateProcess(ProcessInfo.hProcess, 1);
			WaitForSingleObject(ProcessInfo.hProcess, 10000);
		}
		Result.m_Seconds = double(GetTickCount64() - Start) / 1000.0;
		GetExitCodeProcess(ProcessInfo.hProcess, &Result.m_ExitCode);
		CloseHandle(ProcessInfo.hThread);
		CloseHandle(ProcessInfo.hProcess);
		return Result;
	}

	// The one report in a folder: the crash log's text (empty when there is not exactly one) and
	// whether both dumps are there, named like the log.
	struct CReportFiles
	{
		std::string m_Log;
		std::string m_MiniDump;
		std::string m_FullDump;
		bool m_bOne = false;
	};

	inline CReportFiles fg_ReadReport(std::wstring const &_Folder)
	{
		CReportFiles Files;
		auto Logs = fg_List(_Folder, L"CrashLog_*.txt");
		auto Minis = fg_List(_Folder, L"MiniDump_*.dmp");
		auto Fulls = fg_List(_Folder, L"FullDump_*.dmp");
		EXPECT_EQ(Logs.size(), 1u);
		if (Logs.size() != 1)
			return Files;
		Files.m_bOne = true;
		std::wstring Suffix = Logs[0].substr(9, Logs[0].size() - 9 - 4);
		Files.m_Log = NVelTest::fg_ReadRaw(_Folder + L"\\" + Logs[0]);
		if (Minis.size() == 1 && Minis[0] == L"MiniDump_" + Suffix + L".dmp")
			Files.m_MiniDump = NVelTest::fg_ReadRaw(_Folder + L"\\" + Minis[0]);
		if (Fulls.size() == 1 && Fulls[0] == L"FullDump_" + Suffix + L".dmp")
			Files.m_FullDump = NVelTest::fg_ReadRaw(_Folder + L"\\" + Fulls[0]);
		return Files;
	}

	inline std::string fg_Hex(umint _Value)
	{
		char Text[32];
		snprintf(Text, sizeof(Text), "0x%016llx", static_cast<unsigned long long>(_Value));
		return Text;
	}

	inline std::string fg_ExceptionTypeLine(std::string const &_Log)
	{
		std::string::size_type Start = _Log.find("Exception type: ");
		if (Start == std::string::npos)
			return {};
		std::string::size_type End = _Log.find("\r\n\r\n", Start);
		return _Log.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
	}

	// The program's main: the child when asked for one, else the tests.
	inline int fg_CrashTestMain(int argc, char **argv)
	{
		for (int i = 1; i < argc; ++i)
		{
			if (std::strncmp(argv[i], "--crash-child=", 14) == 0)
				return fg_RunChild(argv[i] + 14);
		}
		::testing::InitGoogleTest(&argc, argv);
		return RUN_ALL_TESTS();
	}
}
