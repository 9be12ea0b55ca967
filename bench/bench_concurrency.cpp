/*
 * Compares the concurrency manager with the Windows thread pool, once for plain jobs and once for
 * actor calls that report back. In both, the poster sets a countdown, posts a batch and sleeps
 * until the last arrival opens an event. The time per item thus covers posting, running and the
 * final wake-up.
 */
#include "bench_runner.h"

#include <windows.h>

#include "vel/core/threads/concurrency_manager.h"

using NVel::mint;
using namespace NVel::NConcurrency;

namespace
{
	constexpr LONG c_nJobs = 100000;
	constexpr LONG c_nCalls = 20000;

	// Counts down to zero and then opens an event the poster waits on.
	struct CCountDown
	{
		LONG volatile m_Remaining = 0;
		// An auto-reset event that starts closed: each f_Wait uses up the one signal of its round,
		// so f_Reset needs to set only the count.
		HANDLE m_hDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);

		~CCountDown()
		{
			CloseHandle(m_hDone);
		}
		void f_Reset(LONG _Count)
		{
			// Call it before the first post of a round and after the wait of the round before; a
			// late arrival would otherwise count for the new round.
			m_Remaining = _Count;
		}
		void f_Arrive()
		{
			// The decrement is atomic and only one thread can bring the count to zero, so the
			// event is set once per round.
			if (InterlockedDecrement(&m_Remaining) == 0)
				SetEvent(m_hDone);
		}
		void f_Wait()
		{
			WaitForSingleObject(m_hDone, INFINITE);
		}
	};

	void CALLBACK fg_SystemArrive(PTP_CALLBACK_INSTANCE, void *_pCountDown)
	{
		static_cast<CCountDown *>(_pCountDown)->f_Arrive();
	}

	// The comparison for actor calls: the call serialised by a critical section on the system pool,
	// then a second hop to deliver the report, as an actor call makes two hops.
	struct CSystemActor
	{
		CRITICAL_SECTION m_Lock;
		mint m_nCalls = 0;
		CCountDown *m_pCountDown = nullptr;

		static void CALLBACK fs_Call(PTP_CALLBACK_INSTANCE, void *_pThis)
		{
			auto *pThis = static_cast<CSystemActor *>(_pThis);
			EnterCriticalSection(&pThis->m_Lock);
			++pThis->m_nCalls;
			LeaveCriticalSection(&pThis->m_Lock);
			TrySubmitThreadpoolCallback(&fg_SystemArrive, pThis->m_pCountDown, nullptr);
		}
	};

	struct CBenchActor
	{
		mint m_nCalls = 0;
	};
}

VEL_BENCH(concurrency_jobs)
{
	CConcurrencyManager Pool;
	CCountDown CountDown;
	double Ours = NVelBench::fg_TimeBest(
					  [&] {
						  CountDown.f_Reset(c_nJobs);
						  for (LONG i = 0; i < c_nJobs; ++i)
							  Pool.f_PostJob([&CountDown] { CountDown.f_Arrive(); });
						  CountDown.f_Wait();
					  },
					  5)
		/ c_nJobs;
	double System = NVelBench::fg_TimeBest(
						[&] {
							CountDown.f_Reset(c_nJobs);
							for (LONG i = 0; i < c_nJobs; ++i)
								TrySubmitThreadpoolCallback(&fg_SystemArrive, &CountDown, nullptr);
							CountDown.f_Wait();
						},
						5)
		/ c_nJobs;
	NVelBench::fg_Report("post and run a job", Ours, "system thread pool callback", System);
}

VEL_BENCH(concurrency_actor_calls)
{
	CConcurrencyManager Pool;
	CCountDown CountDown;
	double Ours;
	{
		TCActor<CBenchActor> Actor = fg_ConstructActor<CBenchActor>(Pool);
		TCActor<CConcurrentActor> Caller = Pool.f_GetConcurrentActor();
		Ours = NVelBench::fg_TimeBest(
				   [&] {
					   // The countdown is reached by the reports, not by the calls, so a round
					   // ends only when both hops of each call are done.
					   CountDown.f_Reset(c_nCalls);
					   for (LONG i = 0; i < c_nCalls; ++i)
						   Actor->f_Call([](CBenchActor &_Actor) { ++_Actor.m_nCalls; }, Caller,
							   [&CountDown](TCAsyncResult<void> const &) { CountDown.f_Arrive(); });
					   CountDown.f_Wait();
				   },
				   5)
			/ c_nCalls;
	}

	CSystemActor SystemActor;
	InitializeCriticalSection(&SystemActor.m_Lock);
	SystemActor.m_pCountDown = &CountDown;
	double System = NVelBench::fg_TimeBest(
						[&] {
							CountDown.f_Reset(c_nCalls);
							for (LONG i = 0; i < c_nCalls; ++i)
								TrySubmitThreadpoolCallback(&CSystemActor::fs_Call, &SystemActor, nullptr);
							CountDown.f_Wait();
						},
						5)
		/ c_nCalls;
	// Each call leaves the lock before it submits its arrival, so after the last wait no callback
	// still needs the lock.
	DeleteCriticalSection(&SystemActor.m_Lock);
	NVelBench::fg_Report("actor call with report", Ours, "system pool, locked call + report hop", System);
}
