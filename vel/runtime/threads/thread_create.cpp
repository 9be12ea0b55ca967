/*
 * Starts a thread suspended, prepares it from outside and then resumes it; the rest sets
 * priorities, names threads for tools and waits for their end. fg_Thread_Create packs the
 * function, argument and a copy of the name into one heap block, which fg_ThreadStartRoutine
 * reads, frees and leaves behind before it calls the function. Until ResumeThread the creator owns
 * that block and frees it on failure; afterwards the new thread does. Windows errors become
 * exceptions, except in the noexcept naming, joining and closing helpers.
 */
#include "vel/runtime/threads/thread_create.h"

#include <windows.h>

#include <new>

#include "vel/core/memory/exception.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/format/format.h"
#include "vel/runtime/start/loader_lock.h"
#include "vel/runtime/start/process_layout.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_error.h"
#include "vel/runtime/threads/thread_storage.h"

namespace
{
	using namespace NVel;

	// Lives on the non-tracked heap from creation until the new thread has read it; the name follows
	// the record in the same block.
	struct CThreadStartRecord
	{
		NSys::FThreadFunction m_fFunction;
		void *m_pArgument;
		char const *m_pName;
	};

	constexpr ULONG mc_ThreadBasicInformation = 0;
	constexpr DWORD mc_NameException = 0x406D1388;
	// Limits the wait by number of polls, not by time.
	constexpr mint mc_ThreadBlockPolls = 10000000;

	[[noreturn]] void fg_ThrowWindowsError(char const *_pPattern, DWORD _Error, int32_t _Line, char const *_pFunction)
	{
		NStr::TCStrImp_Fixed<char, 256> ErrorText = NSys::fg_GetSystemErrorStr(_Error);
		NStr::TCFormat<NStr::TCStrImp_Fixed<char, 512>> Format(_pPattern);
		Format.f_AddArgument(ErrorText);
		throw NException::CExceptionSystemImplementation(NException::CExceptionSystemImplementation::mc_pClassName, __FILE__, _Line, _pFunction,
			Format.f_GetStr());
	}

	// A suspended thread's thread-local cells must exist before they are written; the system reports
	// the thread block as soon as they do.
	void fg_WaitForThreadBlock(HANDLE _hThread) noexcept
	{
		// Without the query function there is nothing to poll. The later write into the new
		// thread's slot needs the same function and reports its absence.
		auto fQuery = NMSVCRuntime::fg_GetOptionalFunctions().m_fNtQueryInformationThread;
		if (!fQuery)
			return;
		for (mint i = 0; i < mc_ThreadBlockPolls; ++i)
		{
			NSys::NLayout::CThreadBasicInformation Information = {};
			if (fQuery(_hThread, mc_ThreadBasicInformation, &Information, sizeof(Information), nullptr) >= 0 && Information.m_pThreadBlock)
				return;
			YieldProcessor();
		}
	}

	// Naming exception for an attached debugger. Without structured exception handling in this
	// compiler, a vectored handler installed around the raise plays the guarded block: it resumes
	// exactly this exception, so no other handler sees it.
	LONG WINAPI fg_NameExceptionHandler(EXCEPTION_POINTERS *_pPointers)
	{
		// The code, the argument count and the type value must all match; anything else is passed
		// on to the other handlers.
		EXCEPTION_RECORD const *pRecord = _pPointers->ExceptionRecord;
		if (pRecord->ExceptionCode == mc_NameException && pRecord->NumberParameters == 3 && pRecord->ExceptionInformation[0] == 0x1000)
			return EXCEPTION_CONTINUE_EXECUTION;
		return EXCEPTION_CONTINUE_SEARCH;
	}

	struct CThreadNameInfo
	{
		uint32_t m_Type;
		char const *m_pName;
		uint32_t m_ThreadId;
		uint32_t m_Flags;
	};
	// The record is passed as an array of pointer-sized arguments: 4 bytes plus 4 of padding, 8, 4
	// and 4 make 24, so 24 / 8 = 3 arguments, the count the handler checks for.
	static_assert(sizeof(CThreadNameInfo) == 24);

	void fg_RaiseNameException(uint32_t _ThreadId, char const *_pName) noexcept
	{
		// The 1 puts the handler first in the list. If it can't be installed the raise is skipped,
		// since nothing here would then resume the exception.
		void *pHandler = AddVectoredExceptionHandler(1, fg_NameExceptionHandler);
		if (!pHandler)
			return;
		CThreadNameInfo Info = {0x1000, _pName, _ThreadId, 0};
		RaiseException(mc_NameException, 0, sizeof(Info) / sizeof(ULONG_PTR), reinterpret_cast<ULONG_PTR const *>(&Info));
		RemoveVectoredExceptionHandler(pHandler);
	}

	using FSetThreadDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);

	void fg_SetThreadDescription(uint32_t _ThreadId, char const *_pName) noexcept
	{
		static FSetThreadDescription s_fSetThreadDescription = nullptr;
		static int32_t s_bResolved = 0;
		if (!__atomic_load_n(&s_bResolved, __ATOMIC_ACQUIRE))
		{
			HMODULE hKernel32 = GetModuleHandleW(L"kernel32.dll");
			void *pFunction = hKernel32 ? reinterpret_cast<void *>(GetProcAddress(hKernel32, "SetThreadDescription")) : nullptr;
			// The pointer is stored before the flag's release store, so a thread that sees the
			// flag set also sees the pointer. Two threads may both resolve it, which is harmless
			// as they store the same address. A null result is cached too.
			__atomic_store_n(&s_fSetThreadDescription, reinterpret_cast<FSetThreadDescription>(pFunction), __ATOMIC_RELAXED);
			__atomic_store_n(&s_bResolved, 1, __ATOMIC_RELEASE);
		}
		FSetThreadDescription fSet = __atomic_load_n(&s_fSetThreadDescription, __ATOMIC_RELAXED);
		if (!fSet)
			return;

		wchar_t Name[256];
		int Length = MultiByteToWideChar(CP_UTF8, 0, _pName, -1, Name, 256);
		if (Length <= 0)
		{
			// Too long: cut, keeping whatever converted.
			Length = MultiByteToWideChar(CP_UTF8, 0, _pName, 255, Name, 255);
			// A name that overflows 256 units has more than 255 bytes, so reading 255 bytes stays
			// inside it, and they give at most 255 units.
			if (Length <= 0)
				return;
			// With an explicit length the conversion writes no terminator; index 255 at most is
			// still inside the array.
			Name[Length] = 0;
		}

		// The current thread's pseudo handle needs no closing, so this flag also decides the
		// CloseHandle below.
		bool bSelf = _ThreadId == GetCurrentThreadId();
		HANDLE hThread = bSelf ? GetCurrentThread() : OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, _ThreadId);
		if (!hThread)
			return;
		fSet(hThread, Name);
		if (!bSelf)
			CloseHandle(hThread);
	}
}

namespace NMSVCRuntime
{
	void fg_SetThreadNameForDebugger(uint32_t _ThreadId, char const *_pName) noexcept
	{
		if (!_pName)
			_pName = "";
		if (NSys::NLayout::fg_GetProcessBlock()->m_bBeingDebugged)
			fg_RaiseNameException(_ThreadId, _pName);
		// An empty name leaves the thread description as it was, though a debugger still gets the
		// exception above.
		if (*_pName)
			fg_SetThreadDescription(_ThreadId, _pName);
	}

	unsigned long __stdcall fg_ThreadStartRoutine(void *_pStartRecord)
	{
		CThreadStartRecord *pRecord = static_cast<CThreadStartRecord *>(_pStartRecord);
		NSys::FThreadFunction fFunction = pRecord->m_fFunction;
		void *pArgument = pRecord->m_pArgument;
		fg_SetThreadNameForDebugger(GetCurrentThreadId(), pRecord->m_pName);
		// The name lies inside this block, so it may be freed only after the naming; the function
		// and argument were copied out first.
		NMem::CAllocator_NonTrackedHeap::f_Free(pRecord);
		return fFunction(pArgument);
	}
}

namespace NVel::NSys
{
	// The caller owns the returned handle. On any exception the thread is gone and the record
	// freed, so there is nothing to clean up.
	void *fg_Thread_Create(FThreadFunction _fFunction, void *_pArgument, umint _Priority, umint _StackSize, char const *_pName, umint _AffinityMask,
		uint32_t &o_ThreadId)
	{
		mint NameLength = NStr::NFixed::fg_TextLength(_pName);
		// The three pointers take 24 bytes, so a name of 6 characters needs 24 + 6 + 1 = 31, the
		// last byte for the terminator.
		umint Size = sizeof(CThreadStartRecord) + umint(NameLength) + 1;
		void *pMemory = NMem::CAllocator_NonTrackedHeap::f_Alloc(Size);
		char *pName = static_cast<char *>(pMemory) + sizeof(CThreadStartRecord);
		__builtin_memcpy(pName, NameLength ? _pName : "", size_t(NameLength) + 1);
		CThreadStartRecord *pRecord = new (pMemory) CThreadStartRecord{_fFunction, _pArgument, pName};

		DWORD ThreadId = 0;
		HANDLE hThread = CreateThread(nullptr, SIZE_T(_StackSize), NMSVCRuntime::fg_ThreadStartRoutine, pRecord, CREATE_SUSPENDED, &ThreadId);
		if (!hThread)
		{
			// Read before the free, which could change the last error.
			DWORD Error = GetLastError();
			NMem::CAllocator_NonTrackedHeap::f_Free(pRecord);
			fg_ThrowWindowsError("Windows returned an error from CreateThread: {}", Error, __LINE__, DVelFunctionName);
		}

		try
		{
			fg_WaitForThreadBlock(hThread);
			umint RuntimeSlot = NMSVCRuntime::g_RuntimeSlotIndex;
			if (RuntimeSlot < NLayout::mc_nExpansionSlots)
			{
				void *pCreator = reinterpret_cast<void *>(umint(GetCurrentThreadId()));
				// The slot index counts from the first expansion slot, so the primary slots are
				// added: 5 becomes 69. The write suspends and resumes the thread itself, taking
				// its suspend count from 1 to 2 and back, so it still does not start.
				fg_SetThreadStorageForOtherThread(ThreadId, RuntimeSlot + NLayout::mc_nPrimarySlots, pCreator);
			}
			o_ThreadId = ThreadId;
			if (_AffinityMask)
				SetThreadAffinityMask(hThread, DWORD_PTR(_AffinityMask));
			fg_Thread_SetPriority(hThread, _Priority);
		}
		catch (...)
		{
			// The thread never ran: end it before it can, and free what it would have freed.
			TerminateThread(hThread, 0);
			// Termination is asynchronous; the wait makes sure the thread is gone before its
			// record is freed.
			WaitForSingleObject(hThread, INFINITE);
			CloseHandle(hThread);
			NMem::CAllocator_NonTrackedHeap::f_Free(pRecord);
			throw;
		}

		// From here the record belongs to the new thread and may already be freed, so it must not
		// be touched again.
		ResumeThread(hThread);
		return hThread;
	}

	void fg_Thread_SetPriority(void *_hThread, umint _Priority)
	{
		if (!SetThreadPriority(_hThread, fg_Thread_MapPriority(_Priority)))
			fg_ThrowWindowsError("Windows returned an error from SetThreadPriority: {}", GetLastError(), __LINE__, DVelFunctionName);
	}

	void *fg_Thread_BeginDestroy(void *_hThread)
	{
		// The original handle stays open, so both handles have to be closed.
		HANDLE hWait = nullptr;
		if (!DuplicateHandle(GetCurrentProcess(), _hThread, GetCurrentProcess(), &hWait, SYNCHRONIZE, FALSE, 0))
			fg_ThrowWindowsError("Windows returned an error from DuplicateHandle: {}", GetLastError(), __LINE__, DVelFunctionName);
		return hWait;
	}

	bool fg_Thread_Join(void *_hWait) noexcept
	{
		// INVALID_HANDLE_VALUE is also the pseudo handle of the current process, and waiting on
		// that without limit would never return.
		bool bNothingToWaitFor = !_hWait || _hWait == INVALID_HANDLE_VALUE;
		fg_InitLoaderLockProbe();
		uint32_t bHeld = 0;
		if (fg_IsLoaderLockHeld(&bHeld) && bHeld)
		{
			// The thread cannot finish its exit while we hold the lock: waiting would deadlock.
			Sleep(10);
			// A zero timeout only asks whether the thread has ended already.
			return bNothingToWaitFor || WaitForSingleObject(_hWait, 0) == WAIT_OBJECT_0;
		}
		if (bNothingToWaitFor)
			return true;
		// A failed wait also gives false, so the caller treats the thread as possibly running.
		return WaitForSingleObject(_hWait, INFINITE) == WAIT_OBJECT_0;
	}

	// Clearing the caller's variable makes a second call do nothing.
	void fg_CloseAndClearHandle(void *&io_hHandle) noexcept
	{
		if (io_hHandle)
			CloseHandle(io_hHandle);
		io_hHandle = nullptr;
	}
}
