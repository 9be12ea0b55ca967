#include "vel/runtime/start/fls_emulator.h"

#include <new>

#include "vel/core/memory/heap_standalone.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/system/static_object_registry.h"
#include "vel/runtime/threads/thread_storage.h"

namespace
{
	using NVel::umint;
	using CThreadLocal = CFlsEmulator::CAllocator::CThreadLocal;

	struct CSlot
	{
		PFLS_CALLBACK_FUNCTION m_fCallback;
		umint m_StorageIndex;      // expansion slot holding each thread's record
		CThreadLocal *m_pRecords;  // every thread's record of this slot
	};

	struct CState
	{
		NVel::NThread::CMutual m_Lock;
		uint8_t m_Summary = 0;     // bit k: bitmap word k is full
		umint m_Bitmap[2] = {};
		CSlot m_Slots[CFlsEmulator::mc_nSlots] = {};
	};

	// Built in place on first use and never destroyed by the C run time's own exit: thread detaches
	// that follow it still find the emulator. The registry tears it down in two stages: the slots at
	// priority 128 (their values go to their callbacks), the state itself last, at priority 0.
	alignas(CState) unsigned char g_StateStorage[sizeof(CState)];
	CState *g_pState = nullptr;
	int32_t g_OnceState = 0; // 0 not built, 1 being built, 2 built

	NVel::CStaticObjectRegistry::CRegistration g_SlotsRegistration = {};
	NVel::CStaticObjectRegistry::CRegistration g_StateRegistration = {};

	CState &fg_State() noexcept
	{
		return *__atomic_load_n(&g_pState, __ATOMIC_ACQUIRE);
	}

	bool fg_IsInUse(CState const &_State, DWORD _Slot) noexcept
	{
		return _Slot < CFlsEmulator::mc_nSlots && ((__atomic_load_n(&_State.m_Bitmap[_Slot / 64], __ATOMIC_RELAXED) >> (_Slot % 64)) & 1);
	}

	void fg_RunAndFree(CThreadLocal *_pRecords) noexcept
	{
		while (_pRecords)
		{
			CThreadLocal *pNext = _pRecords->m_pNext;
			if (_pRecords->m_pValue && _pRecords->m_fCallback)
				_pRecords->m_fCallback(_pRecords->m_pValue);
			NVel::NMem::CAllocator_NonTrackedHeap::f_Free(_pRecords);
			_pRecords = pNext;
		}
	}

	void fg_Unlink(CSlot &_Slot, CThreadLocal *_pRecord) noexcept
	{
		if (_pRecord->m_pPrevious)
			_pRecord->m_pPrevious->m_pNext = _pRecord->m_pNext;
		else
			_Slot.m_pRecords = _pRecord->m_pNext;
		if (_pRecord->m_pNext)
			_pRecord->m_pNext->m_pPrevious = _pRecord->m_pPrevious;
	}

	// Under the emulator lock: gives the slot up and returns its records of every thread, for the
	// caller to hand to their callbacks.
	CThreadLocal *fg_FreeSlotLocked(CState &_State, DWORD _Slot) noexcept
	{
		CSlot &Slot = _State.m_Slots[_Slot];
		CThreadLocal *pRecords = Slot.m_pRecords;
		Slot.m_pRecords = nullptr;
		try
		{
			// Clears every thread's cell of the slot.
			NVel::NSys::fg_Thread_FreeStorage(Slot.m_StorageIndex);
		}
		catch (...)
		{
		}
		uint32_t Word = _Slot / 64;
		__atomic_store_n(&_State.m_Bitmap[Word], _State.m_Bitmap[Word] & ~(umint(1) << (_Slot % 64)), __ATOMIC_RELAXED);
		_State.m_Summary &= uint8_t(~(1u << Word));
		return pRecords;
	}

	// Priority 128: every slot still held is freed as FlsFree would free it.
	void fg_DestroySlots(NVel::CStaticObjectRegistry::CRegistration *) noexcept
	{
		CFlsEmulator::fs_FreeAllSlots();
	}

	// Priority 0: the emulator's lock goes and it counts as not built.
	void fg_DestroyState(NVel::CStaticObjectRegistry::CRegistration *) noexcept
	{
		CFlsEmulator::fs_Destroy();
	}
}

void CFlsEmulator::fs_Init() noexcept
{
	for (;;)
	{
		int32_t State = __atomic_load_n(&g_OnceState, __ATOMIC_ACQUIRE);
		if (State == 2)
			return;
		if (State == 0 && __atomic_compare_exchange_n(&g_OnceState, &State, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		{
			CState *pState = new (g_StateStorage) CState;
			NVel::CStaticObjectRegistry &Registry = NVel::fg_GetStaticObjectRegistry();
			g_StateRegistration.m_Priority = 0;
			g_StateRegistration.m_fDestroy = &fg_DestroyState;
			Registry.f_Add(&g_StateRegistration);
			g_SlotsRegistration.m_Priority = NVel::CStaticObjectRegistry::mc_PriorityEarly;
			g_SlotsRegistration.m_fDestroy = &fg_DestroySlots;
			Registry.f_Add(&g_SlotsRegistration);
			__atomic_store_n(&g_pState, pState, __ATOMIC_RELEASE);
			__atomic_store_n(&g_OnceState, 2, __ATOMIC_RELEASE);
			return;
		}
		Sleep(0);
	}
}

bool CFlsEmulator::fs_IsConstructed() noexcept
{
	return __atomic_load_n(&g_pState, __ATOMIC_ACQUIRE) != nullptr;
}

void CFlsEmulator::fs_Destroy() noexcept
{
	int32_t Built = 2;
	if (!__atomic_compare_exchange_n(&g_OnceState, &Built, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		return;
	// Called directly or by the registry; either way both registrations leave it.
	NVel::CStaticObjectRegistry &Registry = NVel::fg_GetStaticObjectRegistry();
	Registry.f_Remove(&g_SlotsRegistration);
	Registry.f_Remove(&g_StateRegistration);
	CState *pState = __atomic_exchange_n(&g_pState, nullptr, __ATOMIC_ACQ_REL);
	pState->~CState();
	__atomic_store_n(&g_OnceState, 0, __ATOMIC_RELEASE);
}

void CFlsEmulator::fs_FreeAllSlots() noexcept
{
	if (!fs_IsConstructed())
		return;
	CState &State = fg_State();
	CThreadLocal *pAll = nullptr;
	{
		NVel::NThread::TCLock<> Lock(State.m_Lock);
		for (DWORD iSlot = 0; iSlot < mc_nSlots; ++iSlot)
		{
			if (!fg_IsInUse(State, iSlot))
				continue;
			CThreadLocal *pRecords = fg_FreeSlotLocked(State, iSlot);
			while (pRecords)
			{
				CThreadLocal *pNext = pRecords->m_pNext;
				pRecords->m_pNext = pAll;
				pAll = pRecords;
				pRecords = pNext;
			}
		}
	}
	fg_RunAndFree(pAll);
}

DWORD WINAPI CFlsEmulator::fs_FlsAlloc(PFLS_CALLBACK_FUNCTION _fCallback)
{
	fs_Init();
	return fs_FlsAllocEmulated(_fCallback);
}

BOOL WINAPI CFlsEmulator::fs_FlsFree(DWORD _Slot)
{
	fs_Init();
	return fs_FlsFreeEmulated(_Slot);
}

PVOID WINAPI CFlsEmulator::fs_FlsGetValue(DWORD _Slot)
{
	fs_Init();
	return fs_FlsGetValueEmulated(_Slot);
}

BOOL WINAPI CFlsEmulator::fs_FlsSetValue(DWORD _Slot, PVOID _pValue)
{
	fs_Init();
	return fs_FlsSetValueEmulated(_Slot, _pValue);
}

DWORD WINAPI CFlsEmulator::fs_FlsAllocEmulated(PFLS_CALLBACK_FUNCTION _fCallback)
{
	CState &State = fg_State();
	NVel::NThread::TCLock<> Lock(State.m_Lock);
	if ((State.m_Summary & 3) == 3)
	{
		SetLastError(ERROR_NO_MORE_ITEMS);
		return mc_OutOfIndexes;
	}

	umint Storage;
	try
	{
		Storage = NVel::NSys::fg_Thread_AllocStorage();
	}
	catch (...)
	{
		// A C interface: out of thread storage is out of fiber slots, never an exception.
		SetLastError(ERROR_NO_MORE_ITEMS);
		return mc_OutOfIndexes;
	}

	uint32_t Word = (State.m_Summary & 1) ? 1 : 0;
	uint32_t Bit = uint32_t(__builtin_ctzll(~State.m_Bitmap[Word]));
	__atomic_store_n(&State.m_Bitmap[Word], State.m_Bitmap[Word] | (umint(1) << Bit), __ATOMIC_RELAXED);
	if (State.m_Bitmap[Word] == ~umint(0))
		State.m_Summary |= uint8_t(1u << Word);

	DWORD Slot = Word * 64 + Bit;
	State.m_Slots[Slot] = {_fCallback, Storage, nullptr};
	return Slot;
}

BOOL WINAPI CFlsEmulator::fs_FlsFreeEmulated(DWORD _Slot)
{
	CState &State = fg_State();
	if (_Slot >= mc_nSlots)
	{
		SetLastError(ERROR_INVALID_PARAMETER);
		return FALSE;
	}

	NVel::NThread::TCLock<> Lock(State.m_Lock);
	if (!fg_IsInUse(State, _Slot))
	{
		// Freeing a slot nobody holds would free whatever thread storage its stale entry names.
		SetLastError(ERROR_INVALID_PARAMETER);
		return FALSE;
	}

	CThreadLocal *pRecords = fg_FreeSlotLocked(State, _Slot);
	// Every thread's value goes to the callback, as the system's FlsFree does.
	fg_RunAndFree(pRecords);
	return TRUE;
}

PVOID WINAPI CFlsEmulator::fs_FlsGetValueEmulated(DWORD _Slot)
{
	CState &State = fg_State();
	if (!fg_IsInUse(State, _Slot))
	{
		SetLastError(ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	CThreadLocal *pRecord = static_cast<CThreadLocal *>(NVel::NSys::fg_Thread_GetStorage(State.m_Slots[_Slot].m_StorageIndex));
	return pRecord ? pRecord->m_pValue : nullptr;
}

BOOL WINAPI CFlsEmulator::fs_FlsSetValueEmulated(DWORD _Slot, PVOID _pValue)
{
	CState &State = fg_State();
	if (!fg_IsInUse(State, _Slot))
	{
		SetLastError(ERROR_INVALID_PARAMETER);
		return FALSE;
	}

	CSlot &Slot = State.m_Slots[_Slot];
	CThreadLocal *pRecord = static_cast<CThreadLocal *>(NVel::NSys::fg_Thread_GetStorage(Slot.m_StorageIndex));
	if (!pRecord)
	{
		if (!_pValue)
			return TRUE; // a missing record reads as null already

		NVel::NThread::TCLock<> Lock(State.m_Lock);
		if (!fg_IsInUse(State, _Slot))
		{
			SetLastError(ERROR_INVALID_PARAMETER);
			return FALSE;
		}
		try
		{
			umint Size = sizeof(CThreadLocal);
			pRecord = new (NVel::NMem::CAllocator_NonTrackedHeap::f_Alloc(Size)) CThreadLocal{nullptr, nullptr, nullptr, nullptr};
			NVel::NSys::fg_Thread_SetStorage(GetCurrentThreadId(), Slot.m_StorageIndex, pRecord);
		}
		catch (...)
		{
			NVel::NMem::CAllocator_NonTrackedHeap::f_Free(pRecord);
			SetLastError(ERROR_NOT_ENOUGH_MEMORY);
			return FALSE;
		}
		pRecord->m_pNext = Slot.m_pRecords;
		if (Slot.m_pRecords)
			Slot.m_pRecords->m_pPrevious = pRecord;
		Slot.m_pRecords = pRecord;
	}

	pRecord->m_fCallback = Slot.m_fCallback;
	pRecord->m_pValue = _pValue;
	return TRUE;
}

void CFlsEmulator::fs_ThreadDetach() noexcept
{
	if (!fs_IsConstructed())
		return;

	CState &State = fg_State();
	CThreadLocal *pOwn = nullptr;
	{
		NVel::NThread::TCLock<> Lock(State.m_Lock);
		for (DWORD iSlot = 0; iSlot < mc_nSlots; ++iSlot)
		{
			if (!fg_IsInUse(State, iSlot))
				continue;
			CSlot &Slot = State.m_Slots[iSlot];
			CThreadLocal *pRecord = static_cast<CThreadLocal *>(NVel::NSys::fg_Thread_GetStorage(Slot.m_StorageIndex));
			if (!pRecord)
				continue;
			fg_Unlink(Slot, pRecord);
			TlsSetValue(DWORD(Slot.m_StorageIndex + 64), nullptr);
			pRecord->m_pNext = pOwn;
			pOwn = pRecord;
		}
	}
	fg_RunAndFree(pOwn);
}
