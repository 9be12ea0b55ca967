/*
 * Checks the reader/writer lock from outside: its initial state word, who has to wait for whom,
 * recursion of the writer, and exclusion under load. The blocking tests run each competing lock
 * call on a thread of its own through CAttempt and probe with timeouts whether it got in. A false
 * probe is expected while the lock is held, a true one after the last unlock.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testenv/test_wait.h"
#include "vel/core/threads/actor_rw_lock.h"

using namespace NVel;
using namespace NVel::NConcurrency;
using NVelTest::fg_RunWithin;

namespace
{
	// Whether _fTake gets in within _Milliseconds, on a thread of its own; the thread is joined later.
	class CAttempt
	{
	public:
		template <typename tf_FTake>
		explicit CAttempt(tf_FTake _fTake)
			: m_hIn(CreateEventW(nullptr, TRUE, FALSE, nullptr))
			, m_Thread([this, _fTake] {
				_fTake();
				SetEvent(m_hIn);
			})
		{
		}
		// Joins first, because the thread still sets the event; this blocks until _fTake has
		// returned.
		~CAttempt()
		{
			m_Thread.join();
			CloseHandle(m_hIn);
		}
		// The event is manual-reset, so asking does not use it up and the same attempt can be
		// probed repeatedly.
		bool f_IsIn(DWORD _Milliseconds)
		{
			return WaitForSingleObject(m_hIn, _Milliseconds) == WAIT_OBJECT_0;
		}

	private:
		// Declared before m_Thread, so the event exists when the thread starts in the initializer
		// list.
		HANDLE m_hIn;
		std::thread m_Thread;
	};
}

TEST(ActorRWLock, StartsWithTheReleaseEventMarkedReset)
{
	CActorRWLock Lock;
	EXPECT_EQ(Lock.f_GetState(), umint(0x6000000000000000));
}

TEST(ActorRWLock, WriterWaitsForTheReadersInside)
{
	fg_RunWithin(20, [] {
		CActorRWLock Lock;
		Lock.f_LockShared();
		Lock.f_LockShared();
		CAttempt Writer([&] {
			Lock.f_LockExclusive();
			Lock.f_UnlockExclusive();
		});
		EXPECT_FALSE(Writer.f_IsIn(100));
		Lock.f_UnlockShared();
		// One of the two readers is still inside, so the writer has to stay out.
		EXPECT_FALSE(Writer.f_IsIn(50));
		Lock.f_UnlockShared();
		EXPECT_TRUE(Writer.f_IsIn(10000));
	});
}

TEST(ActorRWLock, ReadersWaitForTheWriterAndShareAfterwards)
{
	fg_RunWithin(20, [] {
		CActorRWLock Lock;
		Lock.f_LockExclusive();
		Lock.f_LockExclusive(); // recursive: the owner goes deeper
		HANDLE hBothIn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		std::atomic<int> nIn = 0;
		auto fRead = [&] {
			Lock.f_LockShared();
			if (++nIn == 2)
				SetEvent(hBothIn);
			// Both readers hold the lock together.
			WaitForSingleObject(hBothIn, 10000);
			Lock.f_UnlockShared();
		};
		CAttempt Reader1(fRead);
		CAttempt Reader2(fRead);
		EXPECT_FALSE(Reader1.f_IsIn(100));
		// Undoes only the second, recursive lock; the readers get in after the next unlock.
		Lock.f_UnlockExclusive();
		EXPECT_FALSE(Reader1.f_IsIn(50));
		Lock.f_UnlockExclusive();
		EXPECT_TRUE(Reader1.f_IsIn(10000));
		EXPECT_TRUE(Reader2.f_IsIn(10000));
		EXPECT_EQ(Lock.f_GetState() & CActorRWLock::mc_ReaderMask, 0u);
		CloseHandle(hBothIn);
	});
}

TEST(ActorRWLock, WritersNeverShareUnderContention)
{
	fg_RunWithin(120, [] {
		CActorRWLock Lock;
		std::atomic<int> nReaders = 0;
		std::atomic<int> nWriters = 0;
		std::atomic<bool> bFault = false;
		std::atomic<long> nWrites = 0;
		std::vector<std::thread> Threads;
		for (int t = 0; t < 6; ++t)
		{
			Threads.emplace_back([&, t] {
				for (int i = 0; i < 3000; ++i)
				{
					// Each thread writes on every seventh turn, shifted by its index: thread 0 at
					// i = 0, 7, 14 and thread 1 at i = 6, 13, 20.
					if ((i + t) % 7 == 0)
					{
						Lock.f_LockExclusive();
						// Both sides count themselves before looking at the other's count, so of
						// two threads doing this together at least one notices.
						if (++nWriters != 1 || nReaders != 0)
							bFault = true;
						++nWrites;
						--nWriters;
						Lock.f_UnlockExclusive();
					}
					else
					{
						Lock.f_LockShared();
						++nReaders;
						if (nWriters != 0)
							bFault = true;
						--nReaders;
						Lock.f_UnlockShared();
					}
				}
			});
		}
		for (auto &Thread : Threads)
			Thread.join();
		EXPECT_FALSE(bFault);
		EXPECT_GT(nWrites, 0);
		EXPECT_EQ(Lock.f_GetState() & (CActorRWLock::mc_ReaderMask | CActorRWLock::mc_Writer), 0u);
	});
}
