#include <gtest/gtest.h>

#include <windows.h>

#include "vel/runtime/start/loader_lock.h"

namespace
{
	// A chosen thread asks the probe from inside its thread-attach callback, where the loader lock
	// is held, and may stay there until released.
	struct CInsideCallback
	{
		DWORD m_ThreadId = 0;
		int32_t m_Result = -1;
		uint32_t m_bHeld = 7;
		HANDLE m_hInside = nullptr;
		HANDLE m_hRelease = nullptr;
	};
	CInsideCallback g_Inside;

	void NTAPI fg_TestTlsCallback(void *, DWORD _Reason, void *)
	{
		if (_Reason != DLL_THREAD_ATTACH || !g_Inside.m_ThreadId || GetCurrentThreadId() != g_Inside.m_ThreadId)
			return;
		g_Inside.m_Result = fg_IsLoaderLockHeld(&g_Inside.m_bHeld);
		if (g_Inside.m_hInside)
		{
			SetEvent(g_Inside.m_hInside);
			WaitForSingleObject(g_Inside.m_hRelease, INFINITE);
		}
	}

	DWORD WINAPI fg_Nothing(void *)
	{
		return 0;
	}

	// Starts a thread whose attach callback is the chosen one (created suspended to know its id first).
	HANDLE fg_StartChosenThread()
	{
		HANDLE hThread = CreateThread(nullptr, 0, fg_Nothing, nullptr, CREATE_SUSPENDED, &g_Inside.m_ThreadId);
		ResumeThread(hThread);
		return hThread;
	}
}

extern "C"
{
	__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK g_pVelTestLoaderLockTlsCallback = fg_TestTlsCallback;
}

// First in this file: nothing has initialised the probe yet.
TEST(LoaderLock, AskingBeforeInitialisationFails)
{
	uint32_t bHeld = 7;
	SetLastError(0);
	EXPECT_FALSE(fg_IsLoaderLockHeld(&bHeld));
	EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
	EXPECT_EQ(bHeld, 7u);
}

TEST(LoaderLock, HeldOnlyByTheOwner)
{
	ASSERT_TRUE(fg_InitLoaderLockProbe());
	EXPECT_TRUE(fg_InitLoaderLockProbe());

	uint32_t bHeld = 7;
	ASSERT_TRUE(fg_IsLoaderLockHeld(&bHeld));
	EXPECT_EQ(bHeld, 0u);

	// Inside a TLS callback the calling thread holds it.
	g_Inside = {};
	HANDLE hThread = fg_StartChosenThread();
	WaitForSingleObject(hThread, INFINITE);
	CloseHandle(hThread);
	EXPECT_EQ(g_Inside.m_Result, TRUE);
	EXPECT_EQ(g_Inside.m_bHeld, 1u);

	// Held by another thread is not held by us.
	g_Inside = {};
	g_Inside.m_hInside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	g_Inside.m_hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	hThread = fg_StartChosenThread();
	WaitForSingleObject(g_Inside.m_hInside, INFINITE);
	bHeld = 7;
	EXPECT_TRUE(fg_IsLoaderLockHeld(&bHeld));
	EXPECT_EQ(bHeld, 0u);
	SetEvent(g_Inside.m_hRelease);
	WaitForSingleObject(hThread, INFINITE);
	CloseHandle(hThread);
	EXPECT_EQ(g_Inside.m_bHeld, 1u);
	CloseHandle(g_Inside.m_hInside);
	CloseHandle(g_Inside.m_hRelease);
	g_Inside = {};
}
