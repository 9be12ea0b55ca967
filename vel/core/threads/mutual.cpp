#include "vel/core/threads/mutual.h"

#include <cstdint>

#include <windows.h>

namespace NVel::NThread
{
	namespace
	{
		void *fg_CreateSemaphoreSystem()
		{
			return CreateSemaphoreW(nullptr, 0, 1, nullptr);
		}

		FMutualCreateSemaphore g_fCreateSemaphore = &fg_CreateSemaphoreSystem;
		mint g_nSemaphoresCreated = 0;

		// Pause hints first; if the wait drags on (the creator may be retrying a refused creation, or be
		// descheduled) give the processor away so the creator can finish.
		struct CBackoff
		{
			void f_Pause() noexcept
			{
				if (m_nSpins < 256)
				{
					++m_nSpins;
					__builtin_ia32_pause();
				}
				else if (m_nSpins < 512)
				{
					++m_nSpins;
					SwitchToThread();
				}
				else
					Sleep(1);
			}

			unsigned m_nSpins = 0;
		};
	}

	namespace
	{
		// Spin bounds in time-stamp counter ticks (about 2.1 GHz here: some 0.2 ms, 25 us, 50 us and
		// 1 us). A waiter spins longer than a kernel wait and wake-up cost on a busy machine, yielding
		// past the first stretch. An unlocking owner keeps its offer up for a quarter of that, yielding
		// after the first microsecond: a waiter that is not running when the offer is made is most often
		// one that yielded or was preempted, and giving it the processor is far cheaper than the
		// semaphore path, whose release and wake-up are each a server round trip under Wine and leave
		// the mutex idle until the woken waiter runs (measured: the semaphore path was most of the
		// eight-thread time with a 10 us offer).
		constexpr uint64_t mc_WaiterSpinTicks = 400000;
		constexpr uint64_t mc_WaiterYieldTicks = mc_WaiterSpinTicks / 8;
		constexpr uint64_t mc_OfferTicks = 100000;
		constexpr uint64_t mc_OfferYieldTicks = 2000;

		inline uint64_t fg_Ticks() noexcept
		{
			return __builtin_ia32_rdtsc();
		}
	}

	FMutualCreateSemaphore fg_Mutual_SetCreateSemaphoreHook(FMutualCreateSemaphore _fHook) noexcept
	{
		if (!_fHook)
			_fHook = &fg_CreateSemaphoreSystem;
		return __atomic_exchange_n(&g_fCreateSemaphore, _fHook, __ATOMIC_SEQ_CST);
	}

	mint fg_Mutual_GetSemaphoresCreated() noexcept
	{
		return __atomic_load_n(&g_nSemaphoresCreated, __ATOMIC_SEQ_CST);
	}

	template <typename t_CEvent, bool t_bFlag>
	void TMutual<t_CEvent, t_bFlag>::fp_SpinUntilReady() const noexcept
	{
		CBackoff Backoff;
		// A full-barrier read (locked no-op) each pass, as the creator publishes with a locked or.
		mint Value = 0;
		while (true)
		{
			__atomic_compare_exchange_n(const_cast<mint *>(&m_LockWord), &Value, Value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
			if (Value & mc_SemaphoreReady)
				return;
			Backoff.f_Pause();
		}
	}

	template <typename t_CEvent, bool t_bFlag>
	void TMutual<t_CEvent, t_bFlag>::fp_CreateSemaphore() noexcept
	{
		mint Old = __atomic_load_n(&m_LockWord, __ATOMIC_RELAXED);
		while (!__atomic_compare_exchange_n(&m_LockWord, &Old, Old | mc_CreationClaimed, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		{
		}

		if (Old & mc_CreationClaimed)
		{
			// Another thread claimed the creation: wait for it to publish the handle.
			fp_SpinUntilReady();
			return;
		}

		if (!__atomic_load_n(&m_hSemaphore, __ATOMIC_ACQUIRE))
		{
			// The mutex cannot block without its semaphore and must never let a second thread in, so a
			// refused creation is retried until the system grants it; the waiters keep waiting meanwhile.
			void *hSemaphore = nullptr;
			while (!(hSemaphore = __atomic_load_n(&g_fCreateSemaphore, __ATOMIC_ACQUIRE)()))
				Sleep(1); // A refusal is not cleared by spinning
			__atomic_fetch_add(&g_nSemaphoresCreated, 1, __ATOMIC_SEQ_CST);
			__atomic_store_n(&m_hSemaphore, hSemaphore, __ATOMIC_RELEASE);
		}

		__atomic_fetch_or(&m_LockWord, mc_SemaphoreReady, __ATOMIC_SEQ_CST);
	}

	template <typename t_CEvent, bool t_bFlag>
	void TMutual<t_CEvent, t_bFlag>::fp_WaitForHandOff(umint _ThreadId) noexcept
	{
		// Counted as a waiter: the mutex comes either as an offer in the owner word or, once the
		// offer has been withdrawn, through the semaphore.
		uint64_t Start = fg_Ticks();
		uint64_t Elapsed = 0;
		do
		{
			for (int i = 0; i < 16; ++i)
			{
				umint Owner = mc_OwnerHandOff;
				if (__atomic_load_n(&m_Owner, __ATOMIC_RELAXED) == mc_OwnerHandOff
					&& __atomic_compare_exchange_n(&m_Owner, &Owner, _ThreadId, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
					return;
				__builtin_ia32_pause();
			}
			Elapsed = fg_Ticks() - Start;
			// Past the first stretch, give the processor away between looks: on a busy machine the owner
			// (or the system's server) may need it, and a yield costs far less than a kernel wait.
			if (Elapsed > mc_WaiterYieldTicks)
				SwitchToThread();
		}
		while (Elapsed < mc_WaiterSpinTicks);

		fp_Wait();
	}

	template <typename t_CEvent, bool t_bFlag>
	void TMutual<t_CEvent, t_bFlag>::fp_HandOver() noexcept
	{
		// The unlock has left the waiters' counts in place: one of them becomes the owner.
		__atomic_store_n(&m_Owner, mc_OwnerHandOff, __ATOMIC_RELEASE);
		uint64_t Start = fg_Ticks();
		uint64_t Elapsed = 0;
		do
		{
			for (int i = 0; i < 8; ++i)
			{
				if (__atomic_load_n(&m_Owner, __ATOMIC_RELAXED) != mc_OwnerHandOff)
					return; // Taken by a spinning waiter
				__builtin_ia32_pause();
			}
			Elapsed = fg_Ticks() - Start;
			if (Elapsed > mc_OfferYieldTicks)
				SwitchToThread(); // Lets a yielded or preempted waiter run and take the offer
		}
		while (Elapsed < mc_OfferTicks);

		umint Owner = mc_OwnerHandOff;
		if (!__atomic_compare_exchange_n(&m_Owner, &Owner, umint(0), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return; // Taken at the last moment

		// Withdrawn: the hand-over goes through the semaphore to a sleeping (or soon sleeping) waiter.
		fp_WakeWaiter();
	}

	template <typename t_CEvent, bool t_bFlag>
	void TMutual<t_CEvent, t_bFlag>::fp_Wait() noexcept
	{
		if (!(__atomic_load_n(&m_LockWord, __ATOMIC_SEQ_CST) & mc_SemaphoreReady))
			fp_CreateSemaphore();
		fs_WaitSemaphore(__atomic_load_n(&m_hSemaphore, __ATOMIC_ACQUIRE));
	}

	template <typename t_CEvent, bool t_bFlag>
	void TMutual<t_CEvent, t_bFlag>::fp_WakeWaiter() noexcept
	{
		// The waiters may all still be spinning, or one may be creating the semaphore: make sure it
		// exists (creating it here or waiting for its creator) rather than wait for a waiter to sleep.
		if (!(__atomic_load_n(&m_LockWord, __ATOMIC_SEQ_CST) & mc_SemaphoreReady))
			fp_CreateSemaphore();
		fs_ReleaseSemaphore(__atomic_load_n(&m_hSemaphore, __ATOMIC_ACQUIRE));
	}

	template <typename t_CEvent, bool t_bFlag>
	void TMutual<t_CEvent, t_bFlag>::fp_CloseSemaphore() noexcept
	{
		CloseHandle(m_hSemaphore);
		m_hSemaphore = nullptr;
	}

	template <typename t_CEvent, bool t_bFlag>
	void TMutual<t_CEvent, t_bFlag>::fs_WaitSemaphore(void *_hSemaphore) noexcept
	{
		// Only a signalled wait may hand over ownership; anything else (not expected on a valid
		// handle) is waited again rather than letting the caller in.
		while (WaitForSingleObject(_hSemaphore, INFINITE) != WAIT_OBJECT_0)
			Sleep(1);
	}

	template <typename t_CEvent, bool t_bFlag>
	void TMutual<t_CEvent, t_bFlag>::fs_ReleaseSemaphore(void *_hSemaphore) noexcept
	{
		ReleaseSemaphore(_hSemaphore, 1, nullptr);
	}

	template class TMutual<CEventAutoResetAggregate, false>;
	template class TMutual<CEventAutoResetAggregate, true>;
}
