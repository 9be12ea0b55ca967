#pragma once

#include "vel/core/types.h"

namespace NVel::NThread
{
	// The framework's auto-reset event; the mutex only carries it in its type name.
	class CEventAutoResetAggregate;

	// Recursive mutex. Uncontended lock and unlock are one atomic add each; the kernel semaphore
	// (initial 0, maximum 1) is created only when a second thread first has to wait, so the many
	// mutexes embedded in pools and records cost four words and no kernel object.
	//
	// Lock word: bits 0..61 count the threads that hold the mutex or wait for it (the owner once,
	// however deep its recursion); bit 62 = semaphore creation claimed; bit 63 = semaphore ready.
	// Bits 62 and 63 are never cleared while the mutex lives.
	//
	// Hand-over: an unlock that sees waiters first offers the mutex in user space, by writing
	// mc_OwnerHandOff into the owner word for a short while; a waiter that is still spinning takes it
	// with one compare-exchange and becomes the owner. Only when nobody takes the offer does the
	// unlocker withdraw it (the same compare-exchange decides) and release the semaphore, so each
	// hand-over goes to exactly one waiter and at most one release is outstanding. Waiters spin for a
	// bounded time before the kernel wait: under load the kernel round trip is what the spin avoids.
	//
	// Never allocates from any heap: the heaps themselves are built on it.
	template <typename t_CEvent, bool t_bFlag>
	class TMutual
	{
	public:
		static constexpr mint mc_CountMask = mint((umint(1) << 62) - 1);
		static constexpr mint mc_CreationClaimed = mint(umint(1) << 62);
		static constexpr mint mc_SemaphoreReady = mint(umint(1) << 63);
		// Owner word while an unlocking thread offers the mutex to a spinning waiter; thread ids are
		// multiples of 4, so it is never a real owner.
		static constexpr umint mc_OwnerHandOff = 1;

		constexpr TMutual() noexcept = default;
		~TMutual()
		{
			if (m_hSemaphore)
				fp_CloseSemaphore();
		}

		TMutual(TMutual const &) = delete;
		TMutual &operator=(TMutual const &) = delete;

		void f_Lock() noexcept
		{
			umint ThreadId = fs_GetCurrentThreadId();
			if (__atomic_load_n(&m_Owner, __ATOMIC_RELAXED) == ThreadId)
			{
				++m_Recursion;
				return;
			}

			mint Old = __atomic_fetch_add(&m_LockWord, 1, __ATOMIC_SEQ_CST);
			if (Old & mc_CountMask)
				fp_WaitForHandOff(ThreadId);

			__atomic_store_n(&m_Owner, ThreadId, __ATOMIC_RELAXED);
			m_Recursion = 1;
		}

		// Takes the mutex only when that needs no wait: the owner deepens its recursion, anyone else
		// succeeds only while nobody holds or waits (bits 62 and 63 are kept as they are).
		bool f_TryLock() noexcept
		{
			umint ThreadId = fs_GetCurrentThreadId();
			if (__atomic_load_n(&m_Owner, __ATOMIC_RELAXED) == ThreadId)
			{
				++m_Recursion;
				return true;
			}

			mint Old = __atomic_load_n(&m_LockWord, __ATOMIC_RELAXED);
			do
			{
				if (Old & mc_CountMask)
					return false;
			}
			while (!__atomic_compare_exchange_n(&m_LockWord, &Old, Old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));

			__atomic_store_n(&m_Owner, ThreadId, __ATOMIC_RELAXED);
			m_Recursion = 1;
			return true;
		}

		void f_Unlock() noexcept
		{
			if (--m_Recursion != 0)
				return;

			__atomic_store_n(&m_Owner, umint(0), __ATOMIC_RELAXED);
			mint Old = __atomic_fetch_sub(&m_LockWord, 1, __ATOMIC_SEQ_CST);
			if ((Old & mc_CountMask) <= 1)
				return; // Nobody waits

			fp_HandOver();
		}

		// Read-only views for diagnostics and tests.
		bool f_HasSemaphore() const noexcept
		{
			return __atomic_load_n(&m_hSemaphore, __ATOMIC_ACQUIRE) != nullptr;
		}
		void *f_GetSemaphoreHandle() const noexcept
		{
			return __atomic_load_n(&m_hSemaphore, __ATOMIC_ACQUIRE);
		}
		mint f_GetLockWord() const noexcept
		{
			return __atomic_load_n(&m_LockWord, __ATOMIC_SEQ_CST);
		}
		mint f_GetLockCount() const noexcept
		{
			return f_GetLockWord() & mc_CountMask;
		}
		bool f_IsOwnedByCurrentThread() const noexcept
		{
			return __atomic_load_n(&m_Owner, __ATOMIC_RELAXED) == fs_GetCurrentThreadId();
		}

		// The operating system's id of the calling thread, read from its environment block.
		static umint fs_GetCurrentThreadId() noexcept
		{
			umint ThreadId;
			__asm__("movq %%gs:0x48, %0" : "=r"(ThreadId));
			return ThreadId;
		}

	private:
		void fp_WaitForHandOff(umint _ThreadId) noexcept;
		void fp_HandOver() noexcept;
		void fp_Wait() noexcept;
		void fp_CreateSemaphore() noexcept;
		void fp_WakeWaiter() noexcept;
		void fp_CloseSemaphore() noexcept;
		void fp_SpinUntilReady() const noexcept;

		static void fs_WaitSemaphore(void *_hSemaphore) noexcept;
		static void fs_ReleaseSemaphore(void *_hSemaphore) noexcept;

		mint m_LockWord = 0;
		umint m_Owner = 0;
		mint m_Recursion = 0;
		void *m_hSemaphore = nullptr;
	};

	// The slow paths live in mutual.cpp, instantiated for both flags.
	extern template class TMutual<CEventAutoResetAggregate, false>;
	extern template class TMutual<CEventAutoResetAggregate, true>;

	// Flag false: the heaps' locks; flag true: the static pools' and debug-help heap's locks.
	using CMutual = TMutual<CEventAutoResetAggregate, false>;
	using CMutualPool = TMutual<CEventAutoResetAggregate, true>;

	// Scope lock: locks on construction, unlocks on destruction, so a throw out of the region releases.
	template <typename t_CMutual = CMutual>
	class TCLock
	{
	public:
		explicit TCLock(t_CMutual *_pMutual) noexcept
			: m_pMutual(_pMutual)
		{
			m_pMutual->f_Lock();
		}
		explicit TCLock(t_CMutual &_Mutual) noexcept
			: TCLock(&_Mutual)
		{
		}
		~TCLock()
		{
			m_pMutual->f_Unlock();
		}

		TCLock(TCLock const &) = delete;
		TCLock &operator=(TCLock const &) = delete;

	private:
		t_CMutual *m_pMutual;
	};

	// Semaphore creation hook and counter, process-wide. The hook stands in for the system call (a
	// test can make creation fail); it returns a semaphore handle of initial 0, maximum 1, or null.
	using FMutualCreateSemaphore = void *(*)();
	FMutualCreateSemaphore fg_Mutual_SetCreateSemaphoreHook(FMutualCreateSemaphore _fHook) noexcept;
	// Number of semaphores the mutexes of this process have created so far.
	mint fg_Mutual_GetSemaphoresCreated() noexcept;
}
