#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "vel/core/memory/exception.h"
#include "vel/runtime/start/process_layout.h"
#include "vel/runtime/threads/thread_storage.h"

using namespace NVel;
using namespace NVel::NSys;

namespace
{
	// A thread that parks until told to read its own cells, then reports them and ends.
	class CParkedThread
	{
	public:
		CParkedThread()
		{
			m_hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
			m_hThread = CreateThread(nullptr, 0, fs_Run, this, 0, &m_ThreadId);
		}
		~CParkedThread()
		{
			f_Finish();
			CloseHandle(m_hThread);
			CloseHandle(m_hGo);
		}

		// Lets the thread read the given slots and waits for its end.
		void f_Finish()
		{
			SetEvent(m_hGo);
			WaitForSingleObject(m_hThread, INFINITE);
		}

		DWORD m_ThreadId = 0;
		umint m_ExpansionIndex = ~umint(0);
		umint m_FastIndex = ~umint(0);
		void *m_pExpansionValue = nullptr;
		void *m_pFastValue = nullptr;
		bool m_bHadExpansionBlock = false;

	private:
		static DWORD WINAPI fs_Run(void *_pThis)
		{
			CParkedThread &This = *static_cast<CParkedThread *>(_pThis);
			WaitForSingleObject(This.m_hGo, INFINITE);
			This.m_bHadExpansionBlock = NLayout::fg_GetCurrentThreadBlock()->m_pTlsExpansionSlots != nullptr;
			if (This.m_ExpansionIndex < NLayout::mc_nExpansionSlots)
				This.m_pExpansionValue = fg_Thread_GetStorage(This.m_ExpansionIndex);
			if (This.m_FastIndex < NLayout::mc_nPrimarySlots)
				This.m_pFastValue = fg_Thread_GetStorageFast(This.m_FastIndex);
			return 0;
		}

		HANDLE m_hGo = nullptr;
		HANDLE m_hThread = nullptr;
	};

	void *fg_Value(umint _Value)
	{
		return reinterpret_cast<void *>(_Value);
	}

	template <typename t_FAlloc>
	std::vector<umint> fg_AllocUntilFailure(t_FAlloc _fAlloc, umint _Limit, std::string &o_Message, std::string &o_Function, std::string &o_Class)
	{
		std::vector<umint> Slots;
		for (umint i = 0; i <= _Limit; ++i)
		{
			try
			{
				Slots.push_back(_fAlloc());
			}
			catch (NException::CExceptionBase const &_Exception)
			{
				o_Message = _Exception.f_GetMessage();
				o_Function = _Exception.f_GetFunction();
				o_Class = _Exception.f_GetClassName();
				break;
			}
		}
		return Slots;
	}
}

// Exhausting the primary slots: the failure text, then the system's own TlsAlloc sees the same
// bitmap (it can only hand out expansion slots), and everything is given back for the other tests.
TEST(ThreadStorage, FastSlotsRunOut)
{
	std::string Message, Function, Class;
	std::vector<umint> Slots = fg_AllocUntilFailure(fg_Thread_AllocStorageFast, 64, Message, Function, Class);
	ASSERT_FALSE(Slots.empty());
	EXPECT_LE(Slots.size(), 64u);
	EXPECT_EQ(Message, "fg_Thread_AllocStorageFast: Out of indices");
	EXPECT_EQ(Function, "NVel::NSys::fg_Thread_AllocStorageFast");
	EXPECT_EQ(Class, "CExceptionSystemImplementation");
	EXPECT_EQ(std::set<umint>(Slots.begin(), Slots.end()).size(), Slots.size());
	EXPECT_LT(*std::max_element(Slots.begin(), Slots.end()), 64u);

	DWORD SystemSlot = TlsAlloc();
	ASSERT_NE(SystemSlot, TLS_OUT_OF_INDEXES);
	EXPECT_GE(SystemSlot, 64u);
	TlsFree(SystemSlot);

	for (umint Slot : Slots)
		EXPECT_NO_THROW(fg_Thread_FreeStorageFast(Slot));
	umint Again = fg_Thread_AllocStorageFast();
	EXPECT_EQ(Again, *std::min_element(Slots.begin(), Slots.end()));
	fg_Thread_FreeStorageFast(Again);
}

TEST(ThreadStorage, ExpansionSlotsRunOut)
{
	std::string Message, Function, Class;
	std::vector<umint> Slots = fg_AllocUntilFailure(fg_Thread_AllocStorage, 1024, Message, Function, Class);
	ASSERT_FALSE(Slots.empty());
	EXPECT_LE(Slots.size(), 1024u);
	EXPECT_EQ(Message, "Thread_AllocStorage: Out of indices");
	EXPECT_EQ(Function, "NVel::NSys::fg_Thread_AllocStorage");
	EXPECT_EQ(Class, "CExceptionSystemImplementation");
	EXPECT_LT(*std::max_element(Slots.begin(), Slots.end()), 1024u);
	EXPECT_EQ(std::set<umint>(Slots.begin(), Slots.end()).size(), Slots.size());
	for (umint Slot : Slots)
		EXPECT_NO_THROW(fg_Thread_FreeStorage(Slot));
}

// Own values go through the system's cells: what TlsGetValue reads is what the direct read sees, and a
// slot handed out again starts at null even though its previous owner left a value.
TEST(ThreadStorage, OwnValues)
{
	umint Expansion = fg_Thread_AllocStorage();
	umint Fast = fg_Thread_AllocStorageFast();
	EXPECT_EQ(fg_Thread_GetStorage(Expansion), nullptr);
	EXPECT_EQ(fg_Thread_GetStorageFast(Fast), nullptr);

	EXPECT_NE(fg_Thread_SetStorage(GetCurrentThreadId(), Expansion, fg_Value(0x1234)), 0);
	EXPECT_NE(fg_Thread_SetStorageFast(GetCurrentThreadId(), Fast, fg_Value(0x5678)), 0);
	EXPECT_EQ(fg_Thread_GetStorage(Expansion), fg_Value(0x1234));
	EXPECT_EQ(fg_Thread_GetStorageFast(Fast), fg_Value(0x5678));
	EXPECT_EQ(TlsGetValue(DWORD(Expansion + 64)), fg_Value(0x1234));
	EXPECT_EQ(TlsGetValue(DWORD(Fast)), fg_Value(0x5678));
	// The same cells from the other-thread accessors, called for oneself.
	EXPECT_EQ(fg_GetThreadStorageForOtherThread(GetCurrentThreadId(), Expansion + 64), fg_Value(0x1234));

	fg_Thread_FreeStorage(Expansion);
	fg_Thread_FreeStorageFast(Fast);
	umint ExpansionAgain = fg_Thread_AllocStorage();
	umint FastAgain = fg_Thread_AllocStorageFast();
	EXPECT_EQ(ExpansionAgain, Expansion);
	EXPECT_EQ(FastAgain, Fast);
	EXPECT_EQ(fg_Thread_GetStorage(ExpansionAgain), nullptr);
	EXPECT_EQ(fg_Thread_GetStorageFast(FastAgain), nullptr);
	fg_Thread_FreeStorage(ExpansionAgain);
	fg_Thread_FreeStorageFast(FastAgain);
}

// Values written into a parked thread's slots are what it reads for itself; its expansion block is
// created by the writer, and reading before that gives null.
TEST(ThreadStorage, OtherThreadSlots)
{
	umint Expansion = fg_Thread_AllocStorage();
	umint Fast = fg_Thread_AllocStorageFast();
	{
		CParkedThread Thread;
		Thread.m_ExpansionIndex = Expansion;
		Thread.m_FastIndex = Fast;

		EXPECT_EQ(fg_GetThreadStorageForOtherThread(Thread.m_ThreadId, Expansion + 64), nullptr);
		EXPECT_NE(fg_Thread_SetStorage(Thread.m_ThreadId, Expansion, fg_Value(0xABC0)), 0);
		EXPECT_NE(fg_Thread_SetStorageFast(Thread.m_ThreadId, Fast, fg_Value(0xDEF0)), 0);
		EXPECT_EQ(fg_GetThreadStorageForOtherThread(Thread.m_ThreadId, Expansion + 64), fg_Value(0xABC0));
		EXPECT_EQ(fg_GetThreadStorageForOtherThread(Thread.m_ThreadId, Fast), fg_Value(0xDEF0));
		// Our own cells are untouched.
		EXPECT_EQ(fg_Thread_GetStorage(Expansion), nullptr);
		EXPECT_EQ(fg_Thread_GetStorageFast(Fast), nullptr);

		// Indices past the expansion block are ignored, and read as null.
		EXPECT_NE(fg_SetThreadStorageForOtherThread(Thread.m_ThreadId, 1088, fg_Value(1)), 0);
		EXPECT_EQ(fg_GetThreadStorageForOtherThread(Thread.m_ThreadId, 1088), nullptr);

		Thread.f_Finish();
		EXPECT_TRUE(Thread.m_bHadExpansionBlock);
		EXPECT_EQ(Thread.m_pExpansionValue, fg_Value(0xABC0));
		EXPECT_EQ(Thread.m_pFastValue, fg_Value(0xDEF0));
	}
	fg_Thread_FreeStorage(Expansion);
	fg_Thread_FreeStorageFast(Fast);
}

// Freeing a slot clears it in every thread, so a slot handed out again never shows another
// thread's stale value.
TEST(ThreadStorage, FreeClearsOtherThreads)
{
	CParkedThread Thread;
	umint Expansion = fg_Thread_AllocStorage();
	fg_Thread_SetStorage(Thread.m_ThreadId, Expansion, fg_Value(0x77));
	fg_Thread_FreeStorage(Expansion);
	umint Again = fg_Thread_AllocStorage();
	ASSERT_EQ(Again, Expansion);
	Thread.m_ExpansionIndex = Again;
	Thread.f_Finish();
	EXPECT_EQ(Thread.m_pExpansionValue, nullptr);
	fg_Thread_FreeStorage(Again);
}

TEST(ThreadStorage, Failures)
{
	// A thread that does not exist: silent, 0 and null.
	DWORD const NoThread = 0xFFFFFFF0;
	EXPECT_EQ(fg_SetThreadStorageForOtherThread(NoThread, 70, fg_Value(1)), 0);
	EXPECT_EQ(fg_GetThreadStorageForOtherThread(NoThread, 70), nullptr);
	EXPECT_EQ(fg_Thread_SetStorage(NoThread, 6, fg_Value(1)), 0);

	struct CCase
	{
		void (*m_fCall)();
		char const *m_pMessage;
		char const *m_pFunction;
	};
	static umint s_FreeSlot;
	s_FreeSlot = fg_Thread_AllocStorage();
	fg_Thread_FreeStorage(s_FreeSlot);
	CCase const Cases[] = {
		{[] { fg_Thread_FreeStorage(s_FreeSlot); }, "Thread_FreeStorage: Failed to free Thread Storage Index", "NVel::NSys::fg_Thread_FreeStorage"},
		{[] { fg_Thread_FreeStorage(5000); }, "Thread_FreeStorage: Failed to free Thread Storage Index", "NVel::NSys::fg_Thread_FreeStorage"},
		{[] { fg_Thread_SetStorage(GetCurrentThreadId(), 5000, nullptr); }, "Thread_FreeStorage: Failed to set Thread Storage Value",
			"NVel::NSys::fg_Thread_SetStorage"},
		{[] { fg_Thread_SetStorageFast(GetCurrentThreadId(), 64, nullptr); }, "fg_Thread_SetStorageFast: Failed to set Thread Storage Value",
			"NVel::NSys::fg_Thread_SetStorageFast"},
		// Out-of-range indices are refused for other threads too, before any thread is touched.
		{[] { fg_Thread_SetStorageFast(0xFFFFFFF0, 64, nullptr); }, "fg_Thread_SetStorageFast: Failed to set Thread Storage Value",
			"NVel::NSys::fg_Thread_SetStorageFast"},
		{[] { fg_Thread_SetStorage(0xFFFFFFF0, 1024, nullptr); }, "Thread_FreeStorage: Failed to set Thread Storage Value",
			"NVel::NSys::fg_Thread_SetStorage"},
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
			EXPECT_STREQ(_Exception.f_GetMessage(), Case.m_pMessage);
			EXPECT_STREQ(_Exception.f_GetFunction(), Case.m_pFunction);
		}
		EXPECT_TRUE(bThrown) << Case.m_pMessage;
	}
}

// Writing into a thread that keeps taking the process heap's lock: the expansion block it lacks is
// allocated before it is suspended, so the writer never waits on a lock held by a suspended thread.
TEST(ThreadStorage, OtherThreadHoldingTheHeapLock)
{
	umint Expansion = fg_Thread_AllocStorage();
	struct CContext
	{
		volatile LONG m_bStop = 0;
		umint m_Expansion = 0;
		void *m_pSeen = nullptr;
	};
	for (int i = 0; i < 50; ++i)
	{
		CContext Context;
		Context.m_Expansion = Expansion;
		HANDLE hThread = CreateThread(
			nullptr, 0,
			[](void *_pContext) -> DWORD
			{
				CContext &Context = *static_cast<CContext *>(_pContext);
				while (!Context.m_bStop)
				{
					HeapLock(GetProcessHeap());
					for (int Spin = 0; Spin < 2000; ++Spin)
						YieldProcessor();
					HeapUnlock(GetProcessHeap());
				}
				Context.m_pSeen = fg_Thread_GetStorage(Context.m_Expansion);
				return 0;
			},
			&Context, 0, nullptr);

		// A writer that would hang stays stuck on its own thread: the test then resumes the target
		// (which frees the heap) and fails instead of hanging.
		struct CWrite
		{
			DWORD m_TargetId;
			umint m_Expansion;
			int32_t m_Result;
		} Write = {GetThreadId(hThread), Expansion, 0};
		HANDLE hWriter = CreateThread(
			nullptr, 0,
			[](void *_pWrite) -> DWORD
			{
				CWrite &Write = *static_cast<CWrite *>(_pWrite);
				Write.m_Result = fg_Thread_SetStorage(Write.m_TargetId, Write.m_Expansion, fg_Value(0x4400));
				return 0;
			},
			&Write, 0, nullptr);
		bool bStuck = WaitForSingleObject(hWriter, 10000) != WAIT_OBJECT_0;
		if (bStuck)
		{
			ResumeThread(hThread);
			WaitForSingleObject(hWriter, INFINITE);
		}
		CloseHandle(hWriter);
		EXPECT_FALSE(bStuck) << "writer stuck in round " << i;
		EXPECT_NE(Write.m_Result, 0);

		InterlockedExchange(&Context.m_bStop, 1);
		WaitForSingleObject(hThread, INFINITE);
		CloseHandle(hThread);
		EXPECT_EQ(Context.m_pSeen, fg_Value(0x4400));
	}
	fg_Thread_FreeStorage(Expansion);
}
