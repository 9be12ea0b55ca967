#pragma once

// Fiber-local storage for systems without FlsAlloc: 128 slots whose per-thread values live in
// thread-local records (one operating-system expansion slot per fiber slot), with the slot's
// callback run for each non-null value when the slot is freed or its thread ends.

#include <cstdint>

#include <windows.h>

#include "vel/core/types.h"

class CFlsEmulator
{
public:
	static constexpr uint32_t mc_nSlots = 128;
	static constexpr DWORD mc_OutOfIndexes = 0xFFFFFFFF;

	struct CAllocator
	{
		// One thread's value of one slot. The record's address sits in the thread's operating-system
		// slot of the fiber slot, so the calling thread finds its own record without a lock.
		struct CThreadLocal
		{
			void *m_pValue;
			PFLS_CALLBACK_FUNCTION m_fCallback;
			CThreadLocal *m_pNext;      // the slot's records of all threads
			CThreadLocal *m_pPrevious;
		};
	};

	// Lazily initialising forms (what the compatibility cells hold before the switch).
	static DWORD WINAPI fs_FlsAlloc(PFLS_CALLBACK_FUNCTION _fCallback);
	static BOOL WINAPI fs_FlsFree(DWORD _Slot);
	static PVOID WINAPI fs_FlsGetValue(DWORD _Slot);
	static BOOL WINAPI fs_FlsSetValue(DWORD _Slot, PVOID _pValue);

	// The same without the initialisation check, for after fs_Init.
	static DWORD WINAPI fs_FlsAllocEmulated(PFLS_CALLBACK_FUNCTION _fCallback);
	static BOOL WINAPI fs_FlsFreeEmulated(DWORD _Slot);
	static PVOID WINAPI fs_FlsGetValueEmulated(DWORD _Slot);
	static BOOL WINAPI fs_FlsSetValueEmulated(DWORD _Slot, PVOID _pValue);

	static void fs_Init() noexcept;
	static bool fs_IsConstructed() noexcept;

	// Thread exit: the calling thread's records are destroyed, each non-null value with a callback
	// passed to it. The thread-detach path calls this; it does nothing before fs_Init.
	static void fs_ThreadDetach() noexcept;

	// Early stage of exit (priority 128): every slot still held is freed, each thread's non-null
	// value passed to the slot's callback. The emulator stays built.
	static void fs_FreeAllSlots() noexcept;

	// Last stage of exit (priority 0): the emulator's lock goes, it leaves the static-object
	// registry and counts as not built again. fs_Init registers both stages.
	static void fs_Destroy() noexcept;
};
