/*
 * Tests the worker pool itself: one named thread per processor, delivery of posted jobs, joining
 * of the workers, and what the destructor does with leftover jobs and the pool's own actors.
 * Several tests close a scope around the pool and check afterwards, because the behaviour under
 * test happens in its destructor. Whatever the jobs or cancel functions write to there is declared
 * outside that scope.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testenv/test_wait.h"
#include "vel/core/threads/concurrency_manager.h"

using namespace NVel;
using namespace NVel::NConcurrency;
using NVelTest::CTestLatch;
using NVelTest::fg_RunWithin;

namespace
{
	mint fg_ProcessorCount()
	{
		SYSTEM_INFO Info;
		GetSystemInfo(&Info);
		return Info.dwNumberOfProcessors;
	}

	std::string fg_WorkerName(mint _Index)
	{
		return "VELThreadPool " + std::to_string(_Index);
	}
}

TEST(ConcurrencyManager, OneNamedWorkerPerProcessor)
{
	fg_RunWithin(60, [] {
		CConcurrencyManager Pool;
		mint nWorkers = Pool.f_GetWorkerCount();
		ASSERT_EQ(nWorkers, fg_ProcessorCount());
		std::set<std::string> Expected;
		for (mint i = 0; i < nWorkers; ++i)
		{
			EXPECT_STREQ(Pool.f_GetWorker(i).f_GetThreadNameText(), fg_WorkerName(i).c_str());
			Expected.insert(fg_WorkerName(i));
		}

		// One job per worker, each waiting for all the others: every worker is busy with one, and each
		// reports the name the system knows its thread by.
		struct CShared
		{
			explicit CShared(long _nWorkers)
				: m_AllIn(_nWorkers)
				, m_AllDone(_nWorkers)
			{
			}
			CTestLatch m_AllIn;
			CTestLatch m_AllDone;
			std::mutex m_Mutex;
			std::set<std::string> m_Seen;
			bool m_bAllIn = true;
		} Shared{long(nWorkers)};
		for (mint i = 0; i < nWorkers; ++i)
		{
			Pool.f_PostJob([&Shared] {
				bool bIn = Shared.m_AllIn.f_ArriveAndWait();
				{
					std::lock_guard Lock(Shared.m_Mutex);
					Shared.m_Seen.insert(NVelTest::fg_GetOwnThreadDescription());
					Shared.m_bAllIn = Shared.m_bAllIn && bIn;
				}
				// Comes last, after the name is stored and the mutex released, because the test
				// thread goes on to read the results once all jobs have arrived here.
				Shared.m_AllDone.f_Arrive();
			});
		}
		ASSERT_TRUE(Shared.m_AllDone.f_Wait(20));
		EXPECT_TRUE(Shared.m_bAllIn);
		// A job holds its worker until all jobs are in, so no worker can take two, and a set with
		// every expected name proves that each worker ran one.
		EXPECT_EQ(Shared.m_Seen, Expected);
	});
}

TEST(ConcurrencyManager, MoreJobsThanTheSemaphoreCountAllRun)
{
	fg_RunWithin(60, [] {
		CConcurrencyManager Pool;
		Sleep(50); // every worker asleep on the semaphore
		// Far more posts than there are workers to wake: 8 workers get 163 jobs, so workers must
		// go on taking jobs without one wake-up for each.
		long const nJobs = long(Pool.f_GetWorkerCount()) * 20 + 3;
		CTestLatch Done(nJobs);
		for (long i = 0; i < nJobs; ++i)
			Pool.f_PostJob([&] { Done.f_Arrive(); });
		EXPECT_TRUE(Done.f_Wait(20));
	});
}

TEST(ConcurrencyManager, DestroyingAnIdlePoolJoinsItsWorkers)
{
	fg_RunWithin(60, [] {
		std::vector<HANDLE> Threads;
		{
			CConcurrencyManager Pool;
			for (mint i = 0; i < Pool.f_GetWorkerCount(); ++i)
			{
				// Opened while the worker still runs; the handle stays valid after the thread has
				// ended and can then be waited on.
				HANDLE hThread = OpenThread(SYNCHRONIZE, FALSE, DWORD(Pool.f_GetWorker(i).f_GetThreadId()));
				ASSERT_NE(hThread, nullptr);
				Threads.push_back(hThread);
			}
		}
		for (HANDLE hThread : Threads)
		{
			// A timeout of 0 does not wait, so this passes only if the thread had already ended
			// when the pool's destructor returned.
			EXPECT_EQ(WaitForSingleObject(hThread, 0), WAIT_OBJECT_0);
			CloseHandle(hThread);
		}
	});
}

TEST(ConcurrencyManager, JobsLeftAtDestructionRunOnTheDestroyingThreadInOrder)
{
	fg_RunWithin(60, [] {
		// Filled while the pool is being destroyed, so both vectors have to outlive it. They need
		// no lock, since the pool has no workers.
		std::vector<int> Order;
		std::vector<DWORD> Threads;
		{
			CConcurrencyManager Pool(0); // no workers: every job is still queued at destruction
			auto fRecord = [&](int _Index) {
				Order.push_back(_Index);
				Threads.push_back(GetCurrentThreadId());
			};
			for (int i = 0; i < 3; ++i)
				Pool.f_PostJob([&fRecord, &Pool, i] {
					fRecord(i);
					if (i == 0)
						Pool.f_PostJob([&fRecord] { fRecord(10); }); // posted while the pool shuts down
				});
			EXPECT_TRUE(Order.empty());
		}
		// Job 0 posts 10 while 1 and 2 are still queued, so 10 runs after them, and the shutdown
		// must also pick up jobs added while it drains the queue.
		EXPECT_EQ(Order, (std::vector<int>{0, 1, 2, 10}));
		for (DWORD ThreadId : Threads)
			EXPECT_EQ(ThreadId, GetCurrentThreadId());
	});
}

TEST(ConcurrencyManager, ConcurrentActorIsOneAndGoesAtShutdown)
{
	fg_RunWithin(60, [] {
		CConcurrencyManager Pool;
		{
			TCActor<CConcurrentActor> First = Pool.f_GetConcurrentActor();
			TCActor<CConcurrentActor> Second = Pool.f_GetConcurrentActor();
			ASSERT_TRUE(First);
			EXPECT_EQ(First.f_Get(), Second.f_Get());
			// The actor object points back to its holder and to its pool.
			EXPECT_EQ(First->f_GetActor()->m_pHolder, First.f_Get());
			EXPECT_EQ(First->f_GetActor()->m_pPool, &Pool);
			// The pool's handle, the object's own reference and ours.
			EXPECT_EQ(First->f_GetRefCount(), 4);
		}
		// Our two handles are gone, but the pool's own handle keeps the actor registered.
		EXPECT_EQ(Pool.f_GetActorCount(), 1);
		// The destructor hands off its deletion and then waits for it.
	});
}

TEST(ConcurrencyManager, ShutdownCleansUpTheTimerActorThenDeletesIt)
{
	// Declared outside the lambda because the cancel functions run in the pool's destructor, after
	// the last statement of the body.
	std::atomic<int> nCancelled = 0;
	fg_RunWithin(60, [&] {
		CConcurrencyManager Pool;
		{
			TCActor<CTimerActor> TimerActor = Pool.f_GetTimerActor();
			EXPECT_EQ(TimerActor.f_Get(), Pool.f_GetTimerActor().f_Get());
			CTestLatch Added(1);
			TimerActor->f_Call(
				[&](CTimerActor &_Actor) {
					_Actor.f_AddCancel([&] { ++nCancelled; });
					_Actor.f_AddCancel([&] { ++nCancelled; });
				},
				nullptr, [&](TCAsyncResult<void> const &) { Added.f_Arrive(); });
			ASSERT_TRUE(Added.f_Wait());
			// Adding a cancel function does not run it.
			EXPECT_EQ(nCancelled, 0);
		}
		// Only the timer actor is registered; this test never asked for the concurrent one.
		EXPECT_EQ(Pool.f_GetActorCount(), 1);
	});
	EXPECT_EQ(nCancelled, 2);
}
