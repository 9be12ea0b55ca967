#pragma once

// Thread-local storage slots taken straight from the process's TLS bitmaps, so that framework and
// system allocations share one namespace and never collide. Primary ("fast") slots 0..63 live in
// the thread block itself; expansion slots 0..1023 in a per-thread block created on demand.
// Reading the calling thread's own value is a plain memory read.

#include <cstdint>

#include "vel/core/types.h"
#include "vel/runtime/start/process_layout.h"

namespace NVel::NSys
{
	// An expansion index, 0..1023. Throws "Thread_AllocStorage: Out of indices".
	umint fg_Thread_AllocStorage();
	// TlsFree of the expansion slot, which clears it in every thread.
	void fg_Thread_FreeStorage(umint _Index);
	// Another thread's slot is written while that thread is suspended. Non-zero on success; 0 when
	// the other thread cannot be opened.
	int32_t fg_Thread_SetStorage(umint _ThreadId, umint _Index, void *_pValue);

	// A primary slot, 0..63. Throws "fg_Thread_AllocStorageFast: Out of indices".
	umint fg_Thread_AllocStorageFast();
	void fg_Thread_FreeStorageFast(umint _Index);
	int32_t fg_Thread_SetStorageFast(umint _ThreadId, umint _Index, void *_pValue);

	// The calling thread's value: no system call, no lock; null while the thread has no expansion block.
	inline void *fg_Thread_GetStorage(umint _Index) noexcept
	{
		void **pExpansion = NLayout::fg_GetCurrentThreadBlock()->m_pTlsExpansionSlots;
		return pExpansion ? pExpansion[_Index] : nullptr;
	}

	inline void *fg_Thread_GetStorageFast(umint _Index) noexcept
	{
		return NLayout::fg_GetCurrentThreadBlock()->m_TlsSlots[_Index];
	}
}

// Another thread's cell by operating-system index (0..63 primary, 64..1087 expansion; higher
// indices are ignored). Set returns CloseHandle's result, 0 when the thread cannot be opened; get
// returns null then. A failed access throws "Failed to set thread storage for another thread!",
// except that a failed set is silent while the process is detaching.
int32_t fg_SetThreadStorageForOtherThread(NVel::umint _ThreadId, NVel::umint _OSIndex, void *_pValue);
void *fg_GetThreadStorageForOtherThread(NVel::umint _ThreadId, NVel::umint _OSIndex);
