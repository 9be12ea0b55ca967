#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "vel/core/system/system.h"
#include "vel/runtime/crash/exception_filter.h"
#include "vel/runtime/start/exit_guard.h"
#include "vel/runtime/start/import_patch.h"
#include "vel/runtime/start/runtime_start.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_windows.h"
#include "vel/runtime/threads/thread_create.h"
#include "vel/runtime/threads/thread_storage.h"
#include "vel/runtime/start/test/startup_child.h"

using namespace NMSVCRuntime;

// This program links the start-up: its TLS callback started the framework before main.

namespace
{
	NVel::CThreadStorageContext &fg_Context()
	{
		return fg_GetRuntimeObject()->f_GetThreadStorageContext();
	}

	bool fg_IsRegistered(DWORD _ThreadId)
	{
		return fg_Context().f_GetVectorLength(_ThreadId) >= 0;
	}

	// What a started thread saw of itself.
	struct CThreadView
	{
		DWORD m_ThreadId = 0;
		NVel::umint m_CreatorId = ~NVel::umint(0);
		bool m_bRegistered = false;
	};

	void fg_LookAtSelf(CThreadView &o_View)
	{
		o_View.m_ThreadId = GetCurrentThreadId();
		o_View.m_CreatorId = reinterpret_cast<NVel::umint>(NVel::NSys::fg_Thread_GetStorage(g_RuntimeSlotIndex));
		o_View.m_bRegistered = fg_IsRegistered(o_View.m_ThreadId);
	}

	DWORD WINAPI fg_PlainThread(void *_pView)
	{
		fg_LookAtSelf(*static_cast<CThreadView *>(_pView));
		return 0;
	}

	uint32_t fg_FrameworkThread(void *_pView)
	{
		fg_LookAtSelf(*static_cast<CThreadView *>(_pView));
		return 0;
	}

	DWORD WINAPI fg_ReplacementTickCount()
	{
		return 12345;
	}
}

// The import entry itself: the compiler takes import entries for constants and would reuse a stale read.
extern "C" void *__imp_GetTickCount;

namespace
{
	DWORD fg_CallTickCountImport()
	{
		auto fTickCount = reinterpret_cast<DWORD(WINAPI *)()>(*reinterpret_cast<void *volatile *>(&__imp_GetTickCount));
		return fTickCount();
	}
}

TEST(RuntimeStart, StartUpRanBeforeMainAsTheImage)
{
	EXPECT_EQ(g_StartState.f_Load(), mc_StartState_Finished);
	EXPECT_EQ(g_bRuntimeInitialised, 1);
	EXPECT_EQ(g_bIsModule, 0);
	EXPECT_EQ(g_hOwnModule, GetModuleHandleW(nullptr));
	EXPECT_LT(g_RuntimeSlotIndex, NVel::NSys::NLayout::mc_nExpansionSlots);
	ASSERT_NE(fg_GetRuntimeObject(), nullptr);
	EXPECT_EQ(NVel::fg_GetSystem(), fg_GetRuntimeObject());
	EXPECT_EQ(fg_GetRuntimeObject()->f_GetUserCount(), 1);
	EXPECT_FALSE(fg_GetRuntimeObject()->f_GetProgramPath().f_IsEmpty());
	// The start-up thread is this one, registered with no creator.
	EXPECT_TRUE(fg_IsRegistered(GetCurrentThreadId()));
	EXPECT_EQ(NVel::NSys::fg_Thread_GetStorage(g_RuntimeSlotIndex), nullptr);
	EXPECT_EQ(g_ModuleLoadCounter.f_Load(), -1);
}

TEST(RuntimeStart, OwnImportsOfExitProcessAndTerminateProcessAreHooked)
{
	HMODULE hKernel32 = GetModuleHandleW(L"kernel32.dll");
	// The address of an imported function is read from the import entry.
	EXPECT_EQ(reinterpret_cast<void *>(&ExitProcess), reinterpret_cast<void *>(&fg_ExitProcessHook));
	EXPECT_EQ(reinterpret_cast<void *>(&TerminateProcess), reinterpret_cast<void *>(&fg_TerminateProcessHook));
	EXPECT_EQ(g_pSavedExitProcess, reinterpret_cast<void *>(GetProcAddress(hKernel32, "ExitProcess")));
	EXPECT_EQ(g_pSavedTerminateProcess, reinterpret_cast<void *>(GetProcAddress(hKernel32, "TerminateProcess")));
}

TEST(RuntimeStart, CrashHandlingIsInstalled)
{
	// The vectored handler goes in while no framework module has announced a load of this one.
	EXPECT_NE(CCrashHandler::fs_GetVectoredHandler(), nullptr);
	EXPECT_EQ(fg_GetRuntimeObject()->m_pVectoredHandler, CCrashHandler::fs_GetVectoredHandler());
	LPTOP_LEVEL_EXCEPTION_FILTER fCurrent = SetUnhandledExceptionFilter(nullptr);
	SetUnhandledExceptionFilter(fCurrent);
	EXPECT_EQ(reinterpret_cast<void *>(fCurrent), reinterpret_cast<void *>(&fg_UnhandledExceptionFilter));
}

TEST(RuntimeStart, LaterStartCallsChangeNothing)
{
	CSystemWindows *pRuntime = fg_GetRuntimeObject();
	NVel::umint RuntimeSlot = g_RuntimeSlotIndex;
	void *pSavedExit = g_pSavedExitProcess;

	EXPECT_FALSE(fg_RuntimeStartEarly(nullptr, nullptr));
	EXPECT_FALSE(fg_RuntimeStartEarly(nullptr, GetModuleHandleW(nullptr)));
	fg_RuntimeStartFromCrt();
	fg_RuntimeInitFromCrt();
	fg_RuntimeInit();

	EXPECT_EQ(g_StartState.f_Load(), mc_StartState_Finished);
	EXPECT_EQ(fg_GetRuntimeObject(), pRuntime);
	EXPECT_EQ(pRuntime->f_GetUserCount(), 1);
	EXPECT_EQ(g_RuntimeSlotIndex, RuntimeSlot);
	EXPECT_EQ(g_pSavedExitProcess, pSavedExit);
	EXPECT_EQ(NVel::NSys::fg_StartupHook(nullptr, 1, 2), 1);
}

TEST(RuntimeStart, LaterThreadsRegisterOnAttachAndUnregisterOnDetach)
{
	// A plain thread has no creator recorded; a framework thread has its creator's identifier.
	CThreadView Plain;
	HANDLE hPlain = CreateThread(nullptr, 0, &fg_PlainThread, &Plain, 0, nullptr);
	ASSERT_NE(hPlain, nullptr);
	WaitForSingleObject(hPlain, INFINITE);
	CloseHandle(hPlain);
	EXPECT_TRUE(Plain.m_bRegistered);
	EXPECT_EQ(Plain.m_CreatorId, 0u);
	EXPECT_FALSE(fg_IsRegistered(Plain.m_ThreadId));

	CThreadView Framework;
	uint32_t ThreadId = 0;
	void *hFramework = NVel::NSys::fg_Thread_Create(&fg_FrameworkThread, &Framework, 0x8000, 0, "StartupTestThread", 0, ThreadId);
	ASSERT_NE(hFramework, nullptr);
	WaitForSingleObject(hFramework, INFINITE);
	CloseHandle(hFramework);
	EXPECT_TRUE(Framework.m_bRegistered);
	EXPECT_EQ(Framework.m_CreatorId, GetCurrentThreadId());
	EXPECT_FALSE(fg_IsRegistered(ThreadId));

	EXPECT_EQ(fg_Context().f_GetInvariantFault(), nullptr);
}

namespace
{
	struct CUnregisteredThread
	{
		HANDLE m_hUnregistered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		HANDLE m_hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		~CUnregisteredThread()
		{
			CloseHandle(m_hUnregistered);
			CloseHandle(m_hRelease);
		}
	};

	DWORD WINAPI fg_UnregisterAndWait(void *_pState)
	{
		auto &State = *static_cast<CUnregisteredThread *>(_pState);
		fg_Context().f_ThreadDetach();
		SetEvent(State.m_hUnregistered);
		WaitForSingleObject(State.m_hRelease, INFINITE);
		return 0;
	}
}

TEST(RuntimeStart, RegisteringExistingThreadsFindsAThreadTheContextDoesNotKnow)
{
	CUnregisteredThread State;
	DWORD ThreadId = 0;
	HANDLE hThread = CreateThread(nullptr, 0, &fg_UnregisterAndWait, &State, 0, &ThreadId);
	ASSERT_NE(hThread, nullptr);
	WaitForSingleObject(State.m_hUnregistered, INFINITE);
	EXPECT_FALSE(fg_IsRegistered(ThreadId));

	fg_RegisterExistingThreads();
	EXPECT_TRUE(fg_IsRegistered(ThreadId));
	EXPECT_TRUE(fg_IsRegistered(GetCurrentThreadId()));

	SetEvent(State.m_hRelease);
	WaitForSingleObject(hThread, INFINITE);
	CloseHandle(hThread);
	EXPECT_FALSE(fg_IsRegistered(ThreadId));
}

TEST(RuntimeStart, ImportPatchResults)
{
	HMODULE hOwn = GetModuleHandleW(nullptr);
	void *pPrevious = reinterpret_cast<void *>(1);
	struct CCase
	{
		HMODULE m_hModule;
		char const *m_pFunction;
		int32_t m_Expected;
	};
	CCase const Cases[] = {
		{hOwn, "NoSuchFunctionAnywhere", mc_PatchImport_NoFunction},
		{GetModuleHandleW(L"ntdll.dll"), "ExitProcess", mc_PatchImport_NoKernel32}, // imports nothing from kernel32
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_EQ(NPrivate::fg_PatchImport(Case.m_hModule, Case.m_pFunction, nullptr, &pPrevious), Case.m_Expected) << Case.m_pFunction;
		EXPECT_EQ(pPrevious, reinterpret_cast<void *>(1));
	}

	// A real patch, matched without regard to case, then undone with the saved entry.
	DWORD Before = fg_CallTickCountImport();
	ASSERT_EQ(fg_PatchImport("gettickcount", reinterpret_cast<void *>(&fg_ReplacementTickCount), &pPrevious), 0);
	DWORD Patched = fg_CallTickCountImport();
	void *pReplacement = nullptr;
	ASSERT_EQ(fg_PatchImport("GetTickCount", pPrevious, &pReplacement), 0);
	EXPECT_EQ(Patched, 12345u);
	EXPECT_EQ(pReplacement, reinterpret_cast<void *>(&fg_ReplacementTickCount));
	EXPECT_GE(fg_CallTickCountImport(), Before);
}

int NVelTest::fg_RunStartupChildMode(char const *_pMode)
{
	return 2;
}

DVelStartupTestMain
