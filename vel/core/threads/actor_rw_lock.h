#pragma once

// The read/write lock of an actor holder: shared while reports run, exclusive while the actor object
// is deleted. Readers never block each other; a writer announces itself, lets the readers inside drain
// and keeps new ones out until it leaves. The exclusive side is recursive.
//
// State word: bits 0..60 count the readers inside; bit 63 a writer holds or waits; bit 62 a reader
// asked for the release event to be reset; bit 61 that reset is done. Bits 62 and 61 start set,
// matching the release event, which starts not signalled.

#include "vel/core/threads/mutual.h"
#include "vel/core/types.h"

namespace NVel::NConcurrency
{
	class CActorRWLock
	{
	public:
		static constexpr umint mc_Writer = umint(1) << 63;
		static constexpr umint mc_ResetAsked = umint(1) << 62;
		static constexpr umint mc_ResetDone = umint(1) << 61;
		static constexpr umint mc_ReaderMask = mc_ResetDone - 1;

		// Throws CExceptionSystemImplementation when the event or the semaphore cannot be created.
		CActorRWLock();
		~CActorRWLock();

		CActorRWLock(CActorRWLock const &) = delete;
		CActorRWLock &operator=(CActorRWLock const &) = delete;

		void f_LockExclusive() noexcept;
		void f_UnlockExclusive() noexcept;
		void f_LockShared() noexcept;
		void f_UnlockShared() noexcept;

		umint f_GetState() const noexcept
		{
			return __atomic_load_n(&m_State, __ATOMIC_SEQ_CST);
		}

		template <void (CActorRWLock::*t_fLock)() noexcept, void (CActorRWLock::*t_fUnlock)() noexcept>
		class TCScopeLock
		{
		public:
			explicit TCScopeLock(CActorRWLock &_Lock) noexcept
				: m_Lock(_Lock)
			{
				(m_Lock.*t_fLock)();
			}
			~TCScopeLock()
			{
				(m_Lock.*t_fUnlock)();
			}
			TCScopeLock(TCScopeLock const &) = delete;
			TCScopeLock &operator=(TCScopeLock const &) = delete;

		private:
			CActorRWLock &m_Lock;
		};
		using CSharedLock = TCScopeLock<&CActorRWLock::f_LockShared, &CActorRWLock::f_UnlockShared>;
		using CExclusiveLock = TCScopeLock<&CActorRWLock::f_LockExclusive, &CActorRWLock::f_UnlockExclusive>;

	private:
		NThread::CMutual m_ExclusiveLock;
		umint m_State = mc_ResetAsked | mc_ResetDone;
		void *m_hReleaseEvent = nullptr;
		void *m_hDrainSemaphore = nullptr;
		umint m_Owner = 0;
		mint m_Recursion = 0;
	};
}
