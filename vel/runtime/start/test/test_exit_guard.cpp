#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_walker.h"
#include "vel/core/system/static_object_registry.h"
#include "vel/core/system/system.h"
#include "vel/runtime/crash/exception_filter.h"
#include "vel/runtime/start/exit_guard.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_windows.h"
#include "vel/runtime/start/test/startup_child.h"

// Each case runs this program again as a child that ends in its own way; the parent reads the exit
// code, the guard's report (standard error) and what the child traced (standard output).

namespace
{
	using NVelTest::fg_ChildWrite;
	using NVelTest::fg_ChildWriteLine;

	void fg_TraceToOutput(char const *_pMember, bool _bBuilt)
	{
		fg_ChildWrite(_bBuilt ? "+" : "-");
		fg_ChildWrite(_pMember);
		fg_ChildWrite("\n");
	}

	// Blocks and bytes in use in the tracked heap and whether its engines are sound, as a line (written
	// without allocating).
	void fg_WriteHeapUse(char const *_pLabel)
	{
		NVel::NMem::CHeap_Tracked &Heap = NVel::NMem::fg_GetTrackedHeap();
		unsigned long long nUsed = 0;
		unsigned long long UsedBytes = 0;
		bool bSound = true;
		{
			NVel::NThread::TCLock<NVel::NMem::CHeap_Tracked::CLock> Lock(Heap.f_GetLock());
			for (auto const &Walk : {NVel::NMem::fg_WalkHeap(Heap.f_GetSmallEngine()), NVel::NMem::fg_WalkHeap(Heap.f_GetMediumEngine()),
					 NVel::NMem::fg_WalkHeap(Heap.f_GetLargeEngine())})
			{
				nUsed += Walk.m_Stats.m_nUsedBlocks;
				UsedBytes += Walk.m_Stats.m_UsedBytes;
				bSound = bSound && bool(Walk);
			}
		}
		char Line[128];
		snprintf(Line, sizeof(Line), "%s=%llu %llu %s\n", _pLabel, nUsed, UsedBytes, bSound ? "sound" : "broken");
		fg_ChildWrite(Line);
	}

	int32_t g_bWatchHeapAtDetach = 0;

	void fg_TraceWithHeapUse(char const *_pMember, bool _bBuilt)
	{
		fg_TraceToOutput(_pMember, _bBuilt);
		if (!_bBuilt && std::string(_pMember) == "RuntimeSlot")
			fg_WriteHeapUse("HeapAtTeardown");
	}

	void fg_EarlyObjectGone(NVel::CStaticObjectRegistry::CRegistration *)
	{
		fg_ChildWriteLine("-EarlyObject");
	}
	void fg_LateObjectGone(NVel::CStaticObjectRegistry::CRegistration *)
	{
		fg_ChildWriteLine("-LateObject");
	}
	void fg_ExitFunction()
	{
		fg_ChildWriteLine("-ExitFunction");
	}

	std::wstring fg_PeerPath()
	{
		std::wstring Path = NVelTest::fg_ProgramPath();
		return Path.substr(0, Path.find_last_of(L"\\/") + 1) + L"vel_startup_peer.dll";
	}

	NVel::CStaticObjectRegistry::CRegistration g_EarlyObject = {};
	NVel::CStaticObjectRegistry::CRegistration g_LateObject = {};

	int fg_ReturnNormally()
	{
		NVel::CStaticObjectRegistry &Registry = NVel::fg_GetStaticObjectRegistry();
		g_EarlyObject.m_Priority = NVel::CStaticObjectRegistry::mc_PriorityEarly;
		g_EarlyObject.m_fDestroy = &fg_EarlyObjectGone;
		g_LateObject.m_Priority = 16;
		g_LateObject.m_fDestroy = &fg_LateObjectGone;
		Registry.f_Add(&g_EarlyObject);
		Registry.f_Add(&g_LateObject);
		Registry.f_AddExitFunction(&fg_ExitFunction);
		// A runtime thread that the exit must stop first.
		NMSVCRuntime::fg_GetRuntimeObject()->f_GetConcurrencyManager();

		NVel::fg_SetSystemTrace(&fg_TraceWithHeapUse);
		g_bWatchHeapAtDetach = 1;
		// Its process detach calls back (fg_StartupTestAtProcessDetach): Wine gives the program's own TLS
		// callbacks no process detach.
		if (!LoadLibraryW(fg_PeerPath().c_str()))
			return 90;
		return 5;
	}

	DWORD fg_RunSleeper()
	{
		std::wstring Program = NVelTest::fg_ProgramPath();
		std::wstring CommandLine = L"\"" + Program + L"\" --startup-child=sleep";
		STARTUPINFOW StartupInfo = {};
		StartupInfo.cb = sizeof(StartupInfo);
		PROCESS_INFORMATION Process = {};
		if (!CreateProcessW(Program.c_str(), CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &StartupInfo, &Process))
			return 0xFFFFFFFF;
		BOOL bTerminated = TerminateProcess(Process.hProcess, 4);
		WaitForSingleObject(Process.hProcess, 30000);
		DWORD ExitCode = 0;
		GetExitCodeProcess(Process.hProcess, &ExitCode);
		CloseHandle(Process.hThread);
		CloseHandle(Process.hProcess);
		return bTerminated ? ExitCode : 0xFFFFFFFE;
	}

	using FPeerLoad = int64_t (*)();
	using FPeerFree = bool (*)();

	// Calls the program's counter from another module and marks where the runtime threads stop.
	int fg_CountModuleLoads()
	{
		HMODULE hPeer = LoadLibraryW(fg_PeerPath().c_str());
		if (!hPeer)
			return 90;
		auto fLoad = reinterpret_cast<FPeerLoad>(reinterpret_cast<void *>(GetProcAddress(hPeer, "fg_PeerCallLoad")));
		auto fFree = reinterpret_cast<FPeerFree>(reinterpret_cast<void *>(GetProcAddress(hPeer, "fg_PeerCallFree")));
		if (!fLoad || !fFree)
			return 91;

		NVel::fg_SetSystemTrace(&fg_TraceToOutput);
		auto fWriteLoad = [&] {
			fg_ChildWriteLine("Load=" + std::to_string(fLoad()));
		};
		auto fWriteFree = [&] {
			fg_ChildWriteLine(fFree() ? "Free" : "FreeMissing");
		};
		fWriteLoad();
		fWriteFree();
		fWriteLoad();
		fWriteLoad();
		fWriteFree();
		fg_ChildWriteLine("Counter=" + std::to_string(NMSVCRuntime::g_ModuleLoadCounter.f_Load()));
		fg_ChildWriteLine("End");
		NVel::fg_SetSystemTrace(nullptr);
		return 0;
	}
}

// The peer module's process detach, at the very end of the process.
extern "C" __declspec(dllexport) void fg_StartupTestAtProcessDetach()
{
	if (g_bWatchHeapAtDetach)
		fg_WriteHeapUse("HeapAtDetach");
}

namespace
{
	// Stands in for the crash report writer (no dumps, nobody asked): the report's message as a line on
	// standard error, then back to the guard, which ends the process itself.
	int32_t fg_WriteReportToStdErr(NMSVCRuntime::CReportRecord &_Record, NVel::NThread::CThread *)
	{
		std::string Message = _Record.m_pMessage ? _Record.m_pMessage->f_GetStrEncoded().f_GetStr() : "<no message>";
		fg_ChildWrite((Message + "\r\n").c_str(), STD_ERROR_HANDLE);
		return -1;
	}
}

int NVelTest::fg_RunStartupChildMode(char const *_pMode)
{
	NMSVCRuntime::CCrashHandler::fs_SetWriteReport(&fg_WriteReportToStdErr);
	std::string Mode = _pMode;
	if (Mode == "return")
		return fg_ReturnNormally();
	if (Mode == "sleep")
	{
		Sleep(60000);
		return 0;
	}
	if (Mode == "counter")
		return fg_CountModuleLoads();
	if (Mode == "terminate-other")
	{
		fg_ChildWriteLine("Other=" + std::to_string(fg_RunSleeper()));
		return 0;
	}

	// The early ends: nothing of the framework's teardown may run.
	NVel::fg_SetSystemTrace(&fg_TraceToOutput);
	if (Mode == "exit-process-7")
		ExitProcess(7);
	if (Mode == "exit-process-max")
		ExitProcess(4294967295u);
	if (Mode == "crt-exit")
		exit(9);
	if (Mode == "terminate-own")
		TerminateProcess(GetCurrentProcess(), 3);
	if (Mode == "terminate-real-handle")
	{
		HANDLE hOwn = OpenProcess(PROCESS_TERMINATE, FALSE, GetCurrentProcessId());
		TerminateProcess(hOwn, 6);
	}
	return 99;
}

namespace
{
	std::vector<std::string> fg_Lines(std::string const &_Text)
	{
		std::vector<std::string> Lines;
		size_t Start = 0;
		while (Start < _Text.size())
		{
			size_t End = _Text.find('\n', Start);
			if (End == std::string::npos)
				End = _Text.size();
			std::string Line = _Text.substr(Start, End - Start);
			if (!Line.empty() && Line.back() == '\r')
				Line.pop_back();
			Lines.push_back(Line);
			Start = End + 1;
		}
		return Lines;
	}

	// Where the line is, or -1.
	long fg_IndexOf(std::vector<std::string> const &_Lines, std::string const &_Line)
	{
		for (size_t i = 0; i < _Lines.size(); ++i)
		{
			if (_Lines[i] == _Line)
				return long(i);
		}
		return -1;
	}

	std::string fg_ValueOf(std::vector<std::string> const &_Lines, std::string const &_Key)
	{
		for (auto const &Line : _Lines)
		{
			if (Line.compare(0, _Key.size() + 1, _Key + "=") == 0)
				return Line.substr(_Key.size() + 1);
		}
		return "<missing>";
	}
}

TEST(ExitGuard, EarlyEndsAndTerminations)
{
	struct CCase
	{
		char const *m_pMode;
		DWORD m_ExitCode;
		char const *m_pReport; // null: no report
		char const *m_pOut = ""; // what the child traced: nothing of the teardown
	};
	CCase const Cases[] = {
		{"exit-process-7", 7, "ExitProcess was called with exit code 7"},
		{"exit-process-max", 4294967295u, "ExitProcess was called with exit code -1"},
		{"crt-exit", NMSVCRuntime::mc_ExitCodeInvalidDestruction, "Invalid destruction sequence"},
		{"terminate-own", 3, "TerminateProcess was called with exit code 3"},
		// Only the pseudo-handle counts as the own process.
		{"terminate-real-handle", 6, nullptr},
		// Another process's end is not the own process's.
		{"terminate-other", 0, nullptr, "Other=4\n"},
	};
	for (CCase const &Case : Cases)
	{
		NVelTest::CChildRun Run = NVelTest::fg_RunStartupChild(Case.m_pMode);
		SCOPED_TRACE(Case.m_pMode);
		ASSERT_TRUE(Run.m_bFinished);
		EXPECT_EQ(Run.m_ExitCode, Case.m_ExitCode);
		if (Case.m_pReport)
			EXPECT_EQ(Run.m_Err, std::string(Case.m_pReport) + "\r\n");
		else
			EXPECT_EQ(Run.m_Err, "");
		EXPECT_EQ(Run.m_Out, Case.m_pOut);
	}
}

TEST(ExitGuard, NormalReturnTearsDownInOrderAndEndsWithMainsCode)
{
	NVelTest::CChildRun Run = NVelTest::fg_RunStartupChild("return");
	ASSERT_TRUE(Run.m_bFinished);
	EXPECT_EQ(Run.m_ExitCode, 5u);
	EXPECT_EQ(Run.m_Err, "");

	std::vector<std::string> Lines = fg_Lines(Run.m_Out);
	char const *const Order[] = {
		"-EarlyObject",
		"-EarlyStaticObjects",
		"-StopRegistry.Objects",
		"-LazyHolders",
		"-ThreadPoolObject",
		"-ExitFunction",
		"-LateObject",
		"-StaticObjects",
		"-CrashWindowCache",
		"-ExceptionFilterPoller.Thread",
		"-DllNotification",
		"-Logger",
		"+ShutDownMark",
		"-VectoredHandler",
		"-RuntimeSlot",
	};
	long Previous = -1;
	for (char const *pStep : Order)
	{
		long Index = fg_IndexOf(Lines, pStep);
		EXPECT_GT(Index, Previous) << pStep << " in:\n" << Run.m_Out;
		Previous = Index;
	}
	// Between the last teardown step and process detach nothing allocates on the tracked heap, and it
	// stays sound. Frees are allowed: C++ statics that start-up built are destroyed by the C run time
	// after the teardown, into the heap that stays alive until the process ends.
	unsigned long long nAtTeardown = 0, BytesAtTeardown = 0, nAtDetach = 0, BytesAtDetach = 0;
	char SoundAtTeardown[16] = {}, SoundAtDetach[16] = {};
	ASSERT_EQ(sscanf(fg_ValueOf(Lines, "HeapAtTeardown").c_str(), "%llu %llu %15s", &nAtTeardown, &BytesAtTeardown, SoundAtTeardown), 3) << Run.m_Out;
	ASSERT_EQ(sscanf(fg_ValueOf(Lines, "HeapAtDetach").c_str(), "%llu %llu %15s", &nAtDetach, &BytesAtDetach, SoundAtDetach), 3) << Run.m_Out;
	EXPECT_LE(nAtDetach, nAtTeardown);
	EXPECT_LE(BytesAtDetach, BytesAtTeardown);
	EXPECT_STREQ(SoundAtTeardown, "sound");
	EXPECT_STREQ(SoundAtDetach, "sound");
	EXPECT_EQ(Lines.back().rfind("HeapAtDetach=", 0), 0u) << Run.m_Out;
}

TEST(ExitGuard, ModuleLoadCounterFromAnotherModule)
{
	NVelTest::CChildRun Run = NVelTest::fg_RunStartupChild("counter");
	ASSERT_TRUE(Run.m_bFinished);
	EXPECT_EQ(Run.m_ExitCode, 0u) << Run.m_Out;
	std::vector<std::string> Lines = fg_Lines(Run.m_Out);

	// -1 -> 0 -> -1 (nothing stopped) -> 0 -> 1 -> 0: the runtime threads stop on the last decrement only.
	std::vector<std::string> Calls;
	long StopIndex = fg_IndexOf(Lines, "-LazyHolders");
	long nCallsBeforeStop = -1;
	for (long i = 0; i < long(Lines.size()); ++i)
	{
		if (Lines[i].rfind("Load=", 0) == 0 || Lines[i] == "Free" || Lines[i] == "FreeMissing")
		{
			Calls.push_back(Lines[i]);
			if (StopIndex > i)
				nCallsBeforeStop = long(Calls.size());
		}
	}
	EXPECT_EQ(Calls, (std::vector<std::string>{"Load=-1", "Free", "Load=-1", "Load=0", "Free"})) << Run.m_Out;
	ASSERT_GE(StopIndex, 0) << Run.m_Out;
	// The stop is traced inside the fifth call, before its line.
	EXPECT_EQ(nCallsBeforeStop, 4);
	EXPECT_LT(StopIndex, fg_IndexOf(Lines, "Counter=0"));
}

DVelStartupTestMain
