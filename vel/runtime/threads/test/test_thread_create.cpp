#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>

#include "vel/core/memory/exception.h"
#include "vel/runtime/start/loader_lock.h"
#include "vel/runtime/start/process_layout.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/threads/thread_create.h"
#include "vel/runtime/threads/thread_storage.h"

using namespace NVel;
using namespace NVel::NSys;

namespace
{
	// What a created thread saw of itself.
	struct CThreadReport
	{
		void *m_pCreator = nullptr;
		int m_Priority = 12345;
		DWORD_PTR m_AffinityBefore = 0;
		bool m_bCheckAffinity = false;
		void *m_pArgumentSeen = nullptr;
		DWORD m_ThreadId = 0;
	};

	uint32_t fg_ReportThread(void *_pReport)
	{
		CThreadReport &Report = *static_cast<CThreadReport *>(_pReport);
		Report.m_pArgumentSeen = _pReport;
		Report.m_ThreadId = GetCurrentThreadId();
		Report.m_Priority = GetThreadPriority(GetCurrentThread());
		if (NMSVCRuntime::g_RuntimeSlotIndex < NLayout::mc_nExpansionSlots)
			Report.m_pCreator = fg_Thread_GetStorage(NMSVCRuntime::g_RuntimeSlotIndex);
		if (Report.m_bCheckAffinity)
			Report.m_AffinityBefore = SetThreadAffinityMask(GetCurrentThread(), Report.m_AffinityBefore);
		return 42;
	}

	CThreadReport fg_RunReportThread(umint _Priority, umint _Affinity = 0, char const *_pName = nullptr, bool _bCheckAffinity = false)
	{
		CThreadReport Report;
		Report.m_bCheckAffinity = _bCheckAffinity;
		// Set again by the thread: the call answers the mask the thread had.
		Report.m_AffinityBefore = _Affinity;
		uint32_t ThreadId = 0;
		void *hThread = fg_Thread_Create(fg_ReportThread, &Report, _Priority, 0, _pName, _Affinity, ThreadId);
		EXPECT_NE(ThreadId, 0u);
		EXPECT_EQ(GetThreadId(hThread), ThreadId);
		WaitForSingleObject(hThread, INFINITE);
		DWORD ExitCode = 0;
		GetExitCodeThread(hThread, &ExitCode);
		EXPECT_EQ(ExitCode, 42u);
		EXPECT_EQ(Report.m_pArgumentSeen, &Report);
		CloseHandle(hThread);
		return Report;
	}

	// The runtime slot as start-up sets it, for the length of one test.
	class CRuntimeSlot
	{
	public:
		CRuntimeSlot()
		{
			NMSVCRuntime::g_RuntimeSlotIndex = fg_Thread_AllocStorage();
		}
		~CRuntimeSlot()
		{
			fg_Thread_FreeStorage(NMSVCRuntime::g_RuntimeSlotIndex);
			NMSVCRuntime::g_RuntimeSlotIndex = NMSVCRuntime::mc_NoRuntimeSlot;
		}
	};

	DWORD WINAPI fg_PlainReportThread(void *_pReport)
	{
		return fg_ReportThread(_pReport);
	}

	using FGetThreadDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
	FGetThreadDescription fg_GetThreadDescriptionFunction()
	{
		return reinterpret_cast<FGetThreadDescription>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
	}

	std::wstring fg_ThreadDescription(HANDLE _hThread)
	{
		PWSTR pDescription = nullptr;
		if (FAILED(fg_GetThreadDescriptionFunction()(_hThread, &pDescription)) || !pDescription)
			return L"<failed>";
		std::wstring Description = pDescription;
		LocalFree(pDescription);
		return Description;
	}

	// Joining from inside the loader lock: the thread-detach callback of one chosen thread joins a
	// target thread. The loader lock is held around every TLS callback.
	struct CJoinUnderLock
	{
		DWORD m_JoinerId = 0;
		HANDLE m_hTarget = nullptr;
		bool m_bJoined = false;
		bool m_bResult = false;
		uint32_t m_bLockHeld = 0;
		double m_Milliseconds = 0;
	};
	CJoinUnderLock g_JoinUnderLock;

	double fg_Milliseconds()
	{
		LARGE_INTEGER Counter, Frequency;
		QueryPerformanceCounter(&Counter);
		QueryPerformanceFrequency(&Frequency);
		return double(Counter.QuadPart) * 1000.0 / double(Frequency.QuadPart);
	}

	// What each thread found in its runtime slot at its very first code, the thread attach.
	struct CAttachRecord
	{
		DWORD m_ThreadId;
		void *m_pCreator;
	};
	CAttachRecord g_AttachRecords[256];
	LONG g_nAttachRecords = 0;

	void *fg_CreatorSeenAtAttach(DWORD _ThreadId)
	{
		LONG nRecords = std::min<LONG>(__atomic_load_n(&g_nAttachRecords, __ATOMIC_ACQUIRE), 256);
		for (LONG i = 0; i < nRecords; ++i)
		{
			if (g_AttachRecords[i].m_ThreadId == _ThreadId)
				return g_AttachRecords[i].m_pCreator;
		}
		return reinterpret_cast<void *>(~uintptr_t(0));
	}

	void NTAPI fg_TestTlsCallback(void *, DWORD _Reason, void *)
	{
		if (_Reason == DLL_THREAD_ATTACH && NMSVCRuntime::g_RuntimeSlotIndex < NLayout::mc_nExpansionSlots)
		{
			void *pCreator = fg_Thread_GetStorage(NMSVCRuntime::g_RuntimeSlotIndex);
			LONG Index = InterlockedIncrement(&g_nAttachRecords) - 1;
			if (Index < 256)
				g_AttachRecords[Index] = {GetCurrentThreadId(), pCreator};
		}
		CJoinUnderLock &Join = g_JoinUnderLock;
		if (_Reason != DLL_THREAD_DETACH || !Join.m_JoinerId || GetCurrentThreadId() != Join.m_JoinerId)
			return;
		fg_IsLoaderLockHeld(&Join.m_bLockHeld);
		double Start = fg_Milliseconds();
		Join.m_bResult = fg_Thread_Join(Join.m_hTarget);
		Join.m_Milliseconds = fg_Milliseconds() - Start;
		Join.m_bJoined = true;
	}

	DWORD WINAPI fg_ReturnAtOnce(void *)
	{
		return 0;
	}

	DWORD WINAPI fg_WaitForEvent(void *_hEvent)
	{
		WaitForSingleObject(_hEvent, INFINITE);
		return 0;
	}

	// Runs a thread whose detach callback joins _hTarget.
	CJoinUnderLock fg_JoinFromDetach(HANDLE _hTarget)
	{
		g_JoinUnderLock = {};
		g_JoinUnderLock.m_hTarget = _hTarget;
		HANDLE hJoiner = CreateThread(nullptr, 0, fg_ReturnAtOnce, nullptr, CREATE_SUSPENDED, &g_JoinUnderLock.m_JoinerId);
		ResumeThread(hJoiner);
		WaitForSingleObject(hJoiner, INFINITE);
		CloseHandle(hJoiner);
		CJoinUnderLock Result = g_JoinUnderLock;
		g_JoinUnderLock = {};
		return Result;
	}
}

extern "C"
{
	__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK g_pVelTestThreadCreateTlsCallback = fg_TestTlsCallback;
}

TEST(ThreadCreate, PriorityMap)
{
	struct CCase
	{
		umint m_Priority;
		int32_t m_Expected;
	};
	CCase const Cases[] = {
		{0, THREAD_PRIORITY_IDLE},
		{0x1FFF, THREAD_PRIORITY_IDLE},
		{0x2000, THREAD_PRIORITY_LOWEST},
		{0x3FFF, THREAD_PRIORITY_LOWEST},
		{0x4000, THREAD_PRIORITY_BELOW_NORMAL},
		{0x7FFF, THREAD_PRIORITY_BELOW_NORMAL},
		{0x8000, THREAD_PRIORITY_NORMAL},
		{0xBFFF, THREAD_PRIORITY_NORMAL},
		{0xC000, THREAD_PRIORITY_ABOVE_NORMAL},
		{0xDFFF, THREAD_PRIORITY_ABOVE_NORMAL},
		{0xE000, THREAD_PRIORITY_HIGHEST},
		{0xFFFF, THREAD_PRIORITY_HIGHEST},
		{0x10000, THREAD_PRIORITY_TIME_CRITICAL},
		{~umint(0), THREAD_PRIORITY_TIME_CRITICAL},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_Thread_MapPriority(Case.m_Priority), Case.m_Expected) << std::hex << Case.m_Priority;
}

// The mapped level is what the new thread runs with from its first instruction.
TEST(ThreadCreate, PriorityApplied)
{
	struct CCase
	{
		umint m_Priority;
		int m_Expected;
	};
	CCase const Cases[] = {
		{0x1FFF, THREAD_PRIORITY_IDLE},
		{0x2000, THREAD_PRIORITY_LOWEST},
		{0x7FFF, THREAD_PRIORITY_BELOW_NORMAL},
		{0x8000, THREAD_PRIORITY_NORMAL},
		{0xBFFF, THREAD_PRIORITY_NORMAL},
		{0xC000, THREAD_PRIORITY_ABOVE_NORMAL},
		{0xFFFF, THREAD_PRIORITY_HIGHEST},
		{0x10000, THREAD_PRIORITY_TIME_CRITICAL},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_RunReportThread(Case.m_Priority).m_Priority, Case.m_Expected) << std::hex << Case.m_Priority;

	// And afterwards, on a running thread.
	HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE hThread = CreateThread(nullptr, 0, fg_WaitForEvent, hEvent, 0, nullptr);
	fg_Thread_SetPriority(hThread, 0xC000);
	EXPECT_EQ(GetThreadPriority(hThread), THREAD_PRIORITY_ABOVE_NORMAL);
	SetEvent(hEvent);
	WaitForSingleObject(hThread, INFINITE);
	CloseHandle(hThread);
	CloseHandle(hEvent);
}

TEST(ThreadCreate, CreatorRecorded)
{
	CRuntimeSlot RuntimeSlot;

	CThreadReport Report = fg_RunReportThread(0x8000);
	EXPECT_EQ(Report.m_pCreator, reinterpret_cast<void *>(umint(GetCurrentThreadId())));
	// Already there at the thread's first code: the thread attach.
	EXPECT_EQ(fg_CreatorSeenAtAttach(Report.m_ThreadId), reinterpret_cast<void *>(umint(GetCurrentThreadId())));

	// A thread created by another framework thread names that thread.
	struct CNested
	{
		DWORD m_CreatorId = 0;
		CThreadReport m_Report;
	} Nested;
	HANDLE hMiddle = CreateThread(
		nullptr, 0,
		[](void *_pNested) -> DWORD
		{
			CNested &Nested = *static_cast<CNested *>(_pNested);
			Nested.m_CreatorId = GetCurrentThreadId();
			Nested.m_Report = fg_RunReportThread(0x8000);
			return 0;
		},
		&Nested, 0, nullptr);
	WaitForSingleObject(hMiddle, INFINITE);
	CloseHandle(hMiddle);
	EXPECT_EQ(Nested.m_Report.m_pCreator, reinterpret_cast<void *>(umint(Nested.m_CreatorId)));
	EXPECT_NE(Nested.m_CreatorId, GetCurrentThreadId());

	// Threads created by other means report no creator.
	CThreadReport Plain;
	HANDLE hPlain = CreateThread(nullptr, 0, fg_PlainReportThread, &Plain, 0, nullptr);
	WaitForSingleObject(hPlain, INFINITE);
	CloseHandle(hPlain);
	EXPECT_EQ(Plain.m_pCreator, nullptr);
	EXPECT_EQ(fg_CreatorSeenAtAttach(Plain.m_ThreadId), nullptr);
}

TEST(ThreadCreate, ArgumentAffinityAndName)
{
	// The first processor the process may run on (a run pinned to other processors has no processor 0).
	DWORD_PTR ProcessMask = 0, SystemMask = 0;
	ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &ProcessMask, &SystemMask));
	DWORD_PTR const First = ProcessMask & (~ProcessMask + 1);
	CThreadReport Report = fg_RunReportThread(0x8000, First, "Vel_Test_Affinity", true);
	EXPECT_EQ(Report.m_AffinityBefore, First);

	if (!fg_GetThreadDescriptionFunction())
		GTEST_SKIP() << "no GetThreadDescription";

	struct CName
	{
		std::wstring m_Description;
	};
	struct CCase
	{
		char const *m_pName;
		std::wstring m_Expected;
	};
	CCase const Cases[] = {
		{"VX_AuthIntegration", L"VX_AuthIntegration"},
		{"Gr\xC3\xBC\xC3\x9F" "e", L"Gr\u00FC\u00DFe"}, // names are UTF-8
		{nullptr, L""},
	};
	for (CCase const &Case : Cases)
	{
		CName Name;
		uint32_t ThreadId = 0;
		void *hThread = fg_Thread_Create(
			[](void *_pName) -> uint32_t
			{
				static_cast<CName *>(_pName)->m_Description = fg_ThreadDescription(GetCurrentThread());
				return 0;
			},
			&Name, 0x8000, 0, Case.m_pName, 0, ThreadId);
		WaitForSingleObject(hThread, INFINITE);
		CloseHandle(hThread);
		EXPECT_EQ(Name.m_Description, Case.m_Expected);
	}
}

// With a debugger attached the name also goes out as the debugger's naming exception, which must come
// back to the caller and reach no other handler (the flag is faked: no debugger consumes it here).
TEST(ThreadCreate, NamingExceptionResumes)
{
	static int s_nOtherHandlerCalls = 0;
	void *pObserver = AddVectoredExceptionHandler(0,
		[](EXCEPTION_POINTERS *_pPointers) -> LONG
		{
			if (_pPointers->ExceptionRecord->ExceptionCode == 0x406D1388)
				++s_nOtherHandlerCalls;
			return EXCEPTION_CONTINUE_SEARCH;
		});
	NLayout::CProcessBlock *pProcess = NLayout::fg_GetProcessBlock();
	uint8_t bWasDebugged = pProcess->m_bBeingDebugged;
	pProcess->m_bBeingDebugged = 1;
	NMSVCRuntime::fg_SetThreadNameForDebugger(GetCurrentThreadId(), "Vel_Named_Under_Debugger");
	pProcess->m_bBeingDebugged = bWasDebugged;
	RemoveVectoredExceptionHandler(pObserver);
	EXPECT_EQ(s_nOtherHandlerCalls, 0);
	if (fg_GetThreadDescriptionFunction())
	{
		EXPECT_EQ(fg_ThreadDescription(GetCurrentThread()), L"Vel_Named_Under_Debugger");
	}
}

TEST(ThreadCreate, WaitingHandleAndJoin)
{
	HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	uint32_t ThreadId = 0;
	void *hThread = fg_Thread_Create(
		[](void *_hEvent) -> uint32_t
		{
			WaitForSingleObject(_hEvent, INFINITE);
			return 7;
		},
		hEvent, 0x8000, 0, "Vel_Test_Join", 0, ThreadId);
	void *hWait = fg_Thread_BeginDestroy(hThread);
	ASSERT_NE(hWait, nullptr);
	EXPECT_NE(hWait, hThread);
	// Only waiting is allowed through the second handle.
	EXPECT_FALSE(SetThreadPriority(hWait, THREAD_PRIORITY_LOWEST));
	EXPECT_EQ(WaitForSingleObject(hWait, 0), DWORD(WAIT_TIMEOUT));

	SetEvent(hEvent);
	EXPECT_TRUE(fg_Thread_Join(hWait));
	DWORD ExitCode = 0;
	GetExitCodeThread(hThread, &ExitCode);
	EXPECT_EQ(ExitCode, 7u);

	fg_CloseAndClearHandle(hWait);
	fg_CloseAndClearHandle(hThread);
	EXPECT_EQ(hWait, nullptr);
	EXPECT_EQ(hThread, nullptr);
	fg_CloseAndClearHandle(hThread); // null: nothing to close
	EXPECT_TRUE(fg_Thread_Join(INVALID_HANDLE_VALUE));
	CloseHandle(hEvent);
}

// Under the loader lock a join cannot wait: it returns after about 10 ms and says whether the thread
// has ended, so that an owner never frees what a still running thread uses.
TEST(ThreadCreate, JoinUnderLoaderLock)
{
	HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	uint32_t ThreadId = 0;
	void *hRunning = fg_Thread_Create([](void *_hEvent) -> uint32_t { return fg_WaitForEvent(_hEvent); }, hEvent, 0x8000, 0, nullptr, 0, ThreadId);

	CJoinUnderLock Join = fg_JoinFromDetach(hRunning);
	ASSERT_TRUE(Join.m_bJoined);
	EXPECT_EQ(Join.m_bLockHeld, 1u);
	EXPECT_FALSE(Join.m_bResult);
	EXPECT_GE(Join.m_Milliseconds, 9.0);
	EXPECT_LT(Join.m_Milliseconds, 1000.0);
	EXPECT_EQ(WaitForSingleObject(hRunning, 0), DWORD(WAIT_TIMEOUT));

	SetEvent(hEvent);
	EXPECT_TRUE(fg_Thread_Join(hRunning));

	// A thread that has already ended counts as joined even under the lock.
	Join = fg_JoinFromDetach(hRunning);
	ASSERT_TRUE(Join.m_bJoined);
	EXPECT_TRUE(Join.m_bResult);

	CloseHandle(hRunning);
	CloseHandle(hEvent);
}

TEST(ThreadCreate, Failures)
{
	struct CCase
	{
		void (*m_fCall)();
		char const *m_pPrefix;
		char const *m_pFunction;
	};
	CCase const Cases[] = {
		{[]
			{
				uint32_t ThreadId = 0;
				fg_Thread_Create(fg_ReportThread, nullptr, 0x8000, umint(1) << 46, "Vel_Too_Big", 0, ThreadId);
			},
			"Windows returned an error from CreateThread: ", "NVel::NSys::fg_Thread_Create"},
		{[] { fg_Thread_SetPriority(nullptr, 0x8000); }, "Windows returned an error from SetThreadPriority: ", "NVel::NSys::fg_Thread_SetPriority"},
		{[] { fg_Thread_BeginDestroy(nullptr); }, "Windows returned an error from DuplicateHandle: ", "NVel::NSys::fg_Thread_BeginDestroy"},
	};
	for (CCase const &Case : Cases)
	{
		bool bThrown = false;
		try
		{
			Case.m_fCall();
		}
		catch (NException::CExceptionSystemImplementation const &_Exception)
		{
			bThrown = true;
			std::string Message = _Exception.f_GetMessage();
			EXPECT_EQ(Message.rfind(Case.m_pPrefix, 0), 0u) << Message;
			EXPECT_GT(Message.size(), std::string(Case.m_pPrefix).size()) << "the system's text follows";
			EXPECT_STREQ(_Exception.f_GetFunction(), Case.m_pFunction);
		}
		EXPECT_TRUE(bThrown) << Case.m_pPrefix;
	}
}

// When the new thread cannot be prepared (here: its creator cannot be recorded because the thread
// query is unavailable), the suspended thread is ended before it runs and nothing is left behind.
TEST(ThreadCreate, FailedPreparationLeavesNothing)
{
	CRuntimeSlot RuntimeSlot;
	NMSVCRuntime::fg_ResolveOptionalFunctions();
	auto fQuery = NMSVCRuntime::g_OptionalFunctions.m_fNtQueryInformationThread;
	NMSVCRuntime::g_OptionalFunctions.m_fNtQueryInformationThread = nullptr;

	static bool s_bRan = false;
	DWORD HandlesBefore = 0, HandlesAfter = 0;
	GetProcessHandleCount(GetCurrentProcess(), &HandlesBefore);
	bool bThrown = false;
	try
	{
		uint32_t ThreadId = 0;
		fg_Thread_Create(
			[](void *) -> uint32_t
			{
				s_bRan = true;
				return 0;
			},
			nullptr, 0x8000, 0, "Vel_Never_Runs", 0, ThreadId);
	}
	catch (NException::CException const &_Exception)
	{
		bThrown = true;
		EXPECT_STREQ(_Exception.f_GetMessage(), "Failed to set thread storage for another thread!");
	}
	NMSVCRuntime::g_OptionalFunctions.m_fNtQueryInformationThread = fQuery;
	GetProcessHandleCount(GetCurrentProcess(), &HandlesAfter);

	EXPECT_TRUE(bThrown);
	Sleep(20);
	EXPECT_FALSE(s_bRan);
	EXPECT_EQ(HandlesAfter, HandlesBefore);
}
