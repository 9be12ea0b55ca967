#include "vel/core/threads/actor_rw_lock.h"

#include <windows.h>

#include "vel/core/threads/event_aggregate.h"
#include "vel/core/memory/exception.h"

namespace NVel::NConcurrency
{
	namespace
	{
		// A reader that backed off can miss a release: between its own unlock and its wait, the writer may
		// signal and another reader reset the event again without needing to wait itself. Waiting in short
		// slices and trying again closes that gap; it costs only while a writer is in.
		constexpr DWORD mc_ReaderWaitSlice = 1;
	}

	CActorRWLock::CActorRWLock()
	{
		m_hReleaseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		if (!m_hReleaseEvent)
			NThread::NPrivate::fg_ThrowLastSystemError("Windows returned an error from CreateEventW: {}", __FILE__, __LINE__, DVelFunctionName);
		m_hDrainSemaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
		if (!m_hDrainSemaphore)
		{
			CloseHandle(m_hReleaseEvent);
			m_hReleaseEvent = nullptr;
			NThread::NPrivate::fg_ThrowLastSystemError("Windows returned an error from CreateSemaphoreW: {}", __FILE__, __LINE__, DVelFunctionName);
		}
	}

	CActorRWLock::~CActorRWLock()
	{
		if (m_hReleaseEvent)
			CloseHandle(m_hReleaseEvent);
		if (m_hDrainSemaphore)
			CloseHandle(m_hDrainSemaphore);
	}

	void CActorRWLock::f_LockExclusive() noexcept
	{
		umint ThreadId = NThread::CMutual::fs_GetCurrentThreadId();
		if (__atomic_load_n(&m_Owner, __ATOMIC_RELAXED) == ThreadId)
		{
			++m_Recursion;
			return;
		}

		m_ExclusiveLock.f_Lock();
		__atomic_fetch_or(&m_State, mc_Writer, __ATOMIC_SEQ_CST);
		while (__atomic_load_n(&m_State, __ATOMIC_SEQ_CST) & mc_ReaderMask)
		{
			// A wake may be stale (a reader that only passed by); the count decides.
			WaitForSingleObject(m_hDrainSemaphore, INFINITE);
			__atomic_fetch_or(&m_State, mc_Writer, __ATOMIC_SEQ_CST);
		}
		__atomic_store_n(&m_Owner, ThreadId, __ATOMIC_RELAXED);
		m_Recursion = 1;
	}

	void CActorRWLock::f_UnlockExclusive() noexcept
	{
		if (--m_Recursion != 0)
			return;
		__atomic_store_n(&m_Owner, umint(0), __ATOMIC_RELAXED);

		umint Old = __atomic_fetch_and(&m_State, ~mc_Writer, __ATOMIC_SEQ_CST);
		if (Old & mc_ResetAsked)
		{
			// Signalling before the reader's reset would be undone by it.
			while (!(__atomic_load_n(&m_State, __ATOMIC_SEQ_CST) & mc_ResetDone))
				SwitchToThread();
			SetEvent(m_hReleaseEvent);
			__atomic_fetch_and(&m_State, ~(mc_ResetAsked | mc_ResetDone), __ATOMIC_SEQ_CST);
		}
		m_ExclusiveLock.f_Unlock();
	}

	void CActorRWLock::f_LockShared() noexcept
	{
		for (;;)
		{
			umint Old = __atomic_fetch_add(&m_State, 1, __ATOMIC_SEQ_CST);
			if (!(Old & mc_Writer))
				return;

			umint Asked = __atomic_fetch_or(&m_State, mc_ResetAsked, __ATOMIC_SEQ_CST);
			if (!(Asked & mc_ResetAsked))
			{
				ResetEvent(m_hReleaseEvent);
				__atomic_fetch_or(&m_State, mc_ResetDone, __ATOMIC_SEQ_CST);
			}
			if (!(__atomic_load_n(&m_State, __ATOMIC_SEQ_CST) & mc_Writer))
				return; // The writer left meanwhile: our count stands

			f_UnlockShared();
			WaitForSingleObject(m_hReleaseEvent, mc_ReaderWaitSlice);
		}
	}

	void CActorRWLock::f_UnlockShared() noexcept
	{
		umint Old = __atomic_fetch_sub(&m_State, 1, __ATOMIC_SEQ_CST);
		if ((Old & mc_Writer) && (Old & mc_ReaderMask) == 1)
			ReleaseSemaphore(m_hDrainSemaphore, 1, nullptr);
	}
}
