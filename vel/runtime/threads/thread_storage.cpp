/*
 * Allocates, frees, reads and writes thread-local slots, both for the calling thread and for other
 * threads of the process. Allocation takes a bit from one of the process block's two bitmaps,
 * while freeing goes through TlsFree. The plain functions count from the first expansion slot and
 * the Fast ones from the first primary slot; the ForOtherThread functions take the system's index,
 * where expansion slots follow the primary ones. To reach another thread, its handle is opened,
 * the thread is suspended, its cell is accessed through its thread block, and it is resumed.
 */
#include "vel/runtime/threads/thread_storage.h"

#include <windows.h>

#include "vel/core/memory/exception.h"
#include "vel/runtime/start/start_state.h"

namespace
{
	using namespace NVel;
	using namespace NVel::NSys::NLayout;

	constexpr ULONG mc_NotFound = ~ULONG(0);
	constexpr ULONG mc_ThreadBasicInformation = 0;

	// Zeroed, so slots not yet written read as null. The block either becomes part of a thread or
	// goes back to the same heap.
	void **fg_NewExpansionBlock() noexcept
	{
		return static_cast<void **>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, mc_ExpansionBlockSize));
	}

	// Under the process block's lock, like the system's own TLS functions. Returns the slot or mc_NotFound
	// with the last error set.
	ULONG fg_AllocSlot(bool _bExpansion) noexcept
	{
		auto const &Functions = NMSVCRuntime::fg_GetOptionalFunctions();
		// Checked before the lock is taken, so this exit has nothing to release or undo.
		if (!Functions.m_fRtlAcquirePebLock || !Functions.m_fRtlReleasePebLock || !Functions.m_fRtlFindClearBitsAndSet || !Functions.m_fRtlClearBits)
		{
			SetLastError(ERROR_PROC_NOT_FOUND);
			return mc_NotFound;
		}

		CThreadBlock *pThread = fg_GetCurrentThreadBlock();
		CProcessBlock *pProcess = pThread->m_pProcess;
		// Each bitmap numbers its slots from 0, so an expansion slot is returned without the
		// primary slots added.
		CBitmap *pBitmap = _bExpansion ? pProcess->m_pTlsExpansionBitmap : pProcess->m_pTlsBitmap;

		Functions.m_fRtlAcquirePebLock();
		// Finds and sets one bit, searching from 0. Both happen under the lock, so two threads
		// can't get the same slot.
		ULONG Slot = Functions.m_fRtlFindClearBitsAndSet(pBitmap, 1, 0);
		DWORD Error = ERROR_SUCCESS;
		if (Slot == mc_NotFound)
			Error = ERROR_NO_MORE_ITEMS;
		else if (!_bExpansion)
			pThread->m_TlsSlots[Slot] = nullptr;
		else
		{
			// Only the calling thread gets its block here; another thread gets one when a value is
			// first written for it.
			if (!pThread->m_pTlsExpansionSlots)
				pThread->m_pTlsExpansionSlots = fg_NewExpansionBlock();
			if (pThread->m_pTlsExpansionSlots)
				pThread->m_pTlsExpansionSlots[Slot] = nullptr;
			else
			{
				// Gives the bit back, or the slot would stay taken with no owner to free it.
				Functions.m_fRtlClearBits(pBitmap, Slot, 1);
				Slot = mc_NotFound;
				Error = ERROR_NOT_ENOUGH_MEMORY;
			}
		}
		Functions.m_fRtlReleasePebLock();

		// Set after the lock is released, so that call can't overwrite it.
		if (Slot == mc_NotFound)
			SetLastError(Error);
		return Slot;
	}

	// Reads or writes one cell of a suspended thread. Returns false when the access failed.
	bool fg_AccessSuspendedThread(HANDLE _hThread, umint _OSIndex, bool _bSet, void *&io_pValue, void **&io_pSpareBlock) noexcept
	{
		auto fQuery = NMSVCRuntime::fg_GetOptionalFunctions().m_fNtQueryInformationThread;
		if (!fQuery)
			return false;
		CThreadBasicInformation Information = {};
		// A negative status means the query failed.
		if (fQuery(_hThread, mc_ThreadBasicInformation, &Information, sizeof(Information), nullptr) < 0 || !Information.m_pThreadBlock)
			return false;

		CThreadBlock *pThread = Information.m_pThreadBlock;
		// Primary cells are part of the thread block itself, so they need no allocation.
		if (_OSIndex < mc_nPrimarySlots)
		{
			if (_bSet)
				pThread->m_TlsSlots[_OSIndex] = io_pValue;
			else
				io_pValue = pThread->m_TlsSlots[_OSIndex];
			return true;
		}
		// With 64 primary and 1024 expansion slots, 1088 is the first index past the end. A write
		// there is dropped and still counts as done; a read gives null.
		if (_OSIndex >= mc_nPrimarySlots + mc_nExpansionSlots)
		{
			if (!_bSet)
				io_pValue = nullptr;
			return true;
		}

		void **pExpansion = pThread->m_pTlsExpansionSlots;
		if (!_bSet)
		{
			// A thread without a block has had no expansion value written, so null is the right
			// answer and nothing is allocated.
			io_pValue = pExpansion ? pExpansion[_OSIndex - mc_nPrimarySlots] : nullptr;
			return true;
		}
		if (!pExpansion)
		{
			// The block was allocated before the thread was suspended: the suspended thread may hold
			// the process heap's lock.
			if (!io_pSpareBlock)
				return false;
			pExpansion = io_pSpareBlock;
			pThread->m_pTlsExpansionSlots = pExpansion;
			// The block now belongs to the thread; null keeps the caller from freeing it.
			io_pSpareBlock = nullptr;
		}
		// System index 70 is expansion cell 70 - 64 = 6.
		pExpansion[_OSIndex - mc_nPrimarySlots] = io_pValue;
		return true;
	}

	// The calling thread's own cell by operating-system index (suspending oneself would never return).
	bool fg_AccessOwnCell(umint _OSIndex, bool _bSet, void *&io_pValue) noexcept
	{
		if (_OSIndex >= mc_nPrimarySlots + mc_nExpansionSlots)
		{
			if (!_bSet)
				io_pValue = nullptr;
			return true;
		}
		// TlsSetValue creates the expansion block if the thread lacks one, so only the read below
		// has to cope with a missing block.
		if (_bSet)
			return TlsSetValue(DWORD(_OSIndex), io_pValue) != 0;
		CThreadBlock *pThread = fg_GetCurrentThreadBlock();
		if (_OSIndex < mc_nPrimarySlots)
			io_pValue = pThread->m_TlsSlots[_OSIndex];
		else
			io_pValue = pThread->m_pTlsExpansionSlots ? pThread->m_pTlsExpansionSlots[_OSIndex - mc_nPrimarySlots] : nullptr;
		return true;
	}

	// Keeps a thread that can't be opened, which callers report quietly with 0 or null, apart from
	// a failed access, which they normally throw for.
	enum class EOtherResult
	{
		mc_NotOpened,
		mc_Failed,
		mc_Done,
	};

	EOtherResult fg_AccessOtherThread(umint _ThreadId, umint _OSIndex, bool _bSet, void *&io_pValue, BOOL &o_CloseResult) noexcept
	{
		// Query access is for finding the thread block, context access for waiting until the
		// thread has stopped.
		HANDLE hThread = OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, DWORD(_ThreadId));
		if (!hThread)
			return EOtherResult::mc_NotOpened;

		void **pSpareBlock = nullptr;
		// Whether the target already has a block is not known yet, so each write to an expansion
		// slot brings a spare. If this allocation fails, the write fails only when the target
		// turns out to need it.
		if (_bSet && _OSIndex >= mc_nPrimarySlots && _OSIndex < mc_nPrimarySlots + mc_nExpansionSlots)
			pSpareBlock = fg_NewExpansionBlock();

		bool bDone = false;
		if (SuspendThread(hThread) != DWORD(-1))
		{
			// Suspension is asynchronous; reading the context waits until the thread really stopped.
			alignas(16) CONTEXT Context = {};
			// The registers are not used, so the smallest set is enough.
			Context.ContextFlags = CONTEXT_CONTROL;
			GetThreadContext(hThread, &Context);
			bDone = fg_AccessSuspendedThread(hThread, _OSIndex, _bSet, io_pValue, pSpareBlock);
			ResumeThread(hThread);
		}
		// Still non-null if the target did not take it. It is freed after the resume, because
		// HeapFree needs the same heap lock the suspended thread might hold.
		if (pSpareBlock)
			HeapFree(GetProcessHeap(), 0, pSpareBlock);
		o_CloseResult = CloseHandle(hThread);
		return bDone ? EOtherResult::mc_Done : EOtherResult::mc_Failed;
	}
}

// Returns nonzero on success and 0 when the thread can't be opened. Other failures throw, except
// while the process is detaching.
int32_t fg_SetThreadStorageForOtherThread(NVel::umint _ThreadId, NVel::umint _OSIndex, void *_pValue)
{
	void *pValue = _pValue;
	if (_ThreadId == GetCurrentThreadId())
	{
		if (fg_AccessOwnCell(_OSIndex, true, pValue))
			return TRUE;
		if (NMSVCRuntime::g_bProcessDetaching)
			return FALSE;
		DVelThrow(NVel::NException::CException, "Failed to set thread storage for another thread!");
	}

	BOOL CloseResult = FALSE;
	EOtherResult Result = fg_AccessOtherThread(_ThreadId, _OSIndex, true, pValue, CloseResult);
	if (Result == EOtherResult::mc_NotOpened)
		return 0;
	// The result of closing the handle is the return value here, also for a failed access during
	// detach.
	if (Result == EOtherResult::mc_Done || NMSVCRuntime::g_bProcessDetaching)
		return CloseResult;
	DVelThrow(NVel::NException::CException, "Failed to set thread storage for another thread!");
}

// Null may be the stored value, but also means a thread that can't be opened, a missing expansion
// block or an index past the end.
void *fg_GetThreadStorageForOtherThread(NVel::umint _ThreadId, NVel::umint _OSIndex)
{
	void *pValue = nullptr;
	if (_ThreadId == GetCurrentThreadId())
	{
		fg_AccessOwnCell(_OSIndex, false, pValue);
		return pValue;
	}

	BOOL CloseResult = FALSE;
	EOtherResult Result = fg_AccessOtherThread(_ThreadId, _OSIndex, false, pValue, CloseResult);
	if (Result == EOtherResult::mc_NotOpened)
		return nullptr;
	if (Result == EOtherResult::mc_Done)
		return pValue;
	DVelThrow(NVel::NException::CException, "Failed to set thread storage for another thread!");
}

namespace NVel::NSys
{
	umint fg_Thread_AllocStorage()
	{
		ULONG Slot = fg_AllocSlot(true);
		if (Slot == mc_NotFound)
			DVelThrow(NException::CExceptionSystemImplementation, "Thread_AllocStorage: Out of indices");
		return Slot;
	}

	void fg_Thread_FreeStorage(umint _Index)
	{
		// The range is checked on the full value, because the cast keeps 32 bits: 0x100000000
		// would become 0 and free expansion slot 0. TlsFree refuses a slot that is not allocated,
		// so freeing twice throws.
		if (_Index >= mc_nExpansionSlots || !TlsFree(DWORD(_Index + mc_nPrimarySlots)))
			DVelThrow(NException::CExceptionSystemImplementation, "Thread_FreeStorage: Failed to free Thread Storage Index");
	}

	int32_t fg_Thread_SetStorage(umint _ThreadId, umint _Index, void *_pValue)
	{
		// Checked before the thread is looked at, so a bad index throws even for a thread that
		// doesn't exist.
		if (_Index >= mc_nExpansionSlots)
			DVelThrow(NException::CExceptionSystemImplementation, "Thread_FreeStorage: Failed to set Thread Storage Value");
		if (_ThreadId == GetCurrentThreadId())
		{
			if (!TlsSetValue(DWORD(_Index + mc_nPrimarySlots), _pValue))
				DVelThrow(NException::CExceptionSystemImplementation, "Thread_FreeStorage: Failed to set Thread Storage Value");
			return TRUE;
		}
		return fg_SetThreadStorageForOtherThread(_ThreadId, _Index + mc_nPrimarySlots, _pValue);
	}

	umint fg_Thread_AllocStorageFast()
	{
		// A primary slot number is already the system's index, so the Fast functions add no
		// offset.
		ULONG Slot = fg_AllocSlot(false);
		if (Slot == mc_NotFound)
			DVelThrow(NException::CExceptionSystemImplementation, "fg_Thread_AllocStorageFast: Out of indices");
		return Slot;
	}

	void fg_Thread_FreeStorageFast(umint _Index)
	{
		if (_Index >= mc_nPrimarySlots || !TlsFree(DWORD(_Index)))
			DVelThrow(NException::CExceptionSystemImplementation, "fg_Thread_FreeStorageFast: Failed to free Thread Storage Index");
	}

	int32_t fg_Thread_SetStorageFast(umint _ThreadId, umint _Index, void *_pValue)
	{
		// A primary index only: anything above would land in some expansion slot.
		if (_Index >= mc_nPrimarySlots)
			DVelThrow(NException::CExceptionSystemImplementation, "fg_Thread_SetStorageFast: Failed to set Thread Storage Value");
		if (_ThreadId == GetCurrentThreadId())
		{
			if (!TlsSetValue(DWORD(_Index), _pValue))
				DVelThrow(NException::CExceptionSystemImplementation, "fg_Thread_SetStorageFast: Failed to set Thread Storage Value");
			return TRUE;
		}
		return fg_SetThreadStorageForOtherThread(_ThreadId, _Index, _pValue);
	}
}
