#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vel/core/threads/atomic.h"
#include "vel/core/threads/mutual.h"

using namespace NVel;
using namespace NVel::NThread;

namespace
{
	// Polls until the condition holds; false after 10 s so a broken mutex fails instead of hanging.
	bool fg_WaitUntil(std::function<bool()> const &_fCondition)
	{
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!_fCondition())
		{
			if (std::chrono::steady_clock::now() > Deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}

	// A semaphore handed back is signalled only if some unlock released it once too often.
	bool fg_IsSignalled(void *_hSemaphore)
	{
		return WaitForSingleObject(_hSemaphore, 0) == WAIT_OBJECT_0;
	}

	// Runs a thread that locks, records that it owns the mutex, and unlocks.
	struct CLocker
	{
		explicit CLocker(CMutual &_Mutual)
			: m_Thread(
				  [this, &_Mutual]
				  {
					  _Mutual.f_Lock();
					  m_bOwned = _Mutual.f_IsOwnedByCurrentThread();
					  m_bAcquired = true;
					  _Mutual.f_Unlock();
				  })
		{
		}
		~CLocker()
		{
			if (m_Thread.joinable())
				m_Thread.join();
		}

		std::atomic<bool> m_bAcquired{false};
		std::atomic<bool> m_bOwned{false};
		std::thread m_Thread;
	};
}

struct CAtomicCase
{
	char const *m_pName;
	mint m_Start;
	std::function<mint(TCAtomic<mint> &)> m_fOperation;
	mint m_ExpectedAfter;
};

TEST(Atomic, EveryOperationReturnsTheValueBefore)
{
	CAtomicCase const Cases[] = {
		{"f_Load", 42, [](TCAtomic<mint> &_Atomic) { return _Atomic.f_Load(); }, 42},
		{"f_Increment", 5, [](TCAtomic<mint> &_Atomic) { return _Atomic.f_Increment(); }, 6},
		{"f_Increment relaxed", -1, [](TCAtomic<mint> &_Atomic) { return _Atomic.f_Increment(std::memory_order_relaxed); }, 0},
		{"operator+=", 10, [](TCAtomic<mint> &_Atomic) { return _Atomic += 7; }, 17},
		{"f_FetchAdd", 10, [](TCAtomic<mint> &_Atomic) { return _Atomic.f_FetchAdd(32, std::memory_order_acquire); }, 42},
		{"f_FetchAdd negative", 10, [](TCAtomic<mint> &_Atomic) { return _Atomic.f_FetchAdd(-15); }, -5},
		{"f_Decrement of 1", 1, [](TCAtomic<mint> &_Atomic) { return _Atomic.f_Decrement(std::memory_order_release); }, 0},
		{"operator-- of 1", 1, [](TCAtomic<mint> &_Atomic) { return --_Atomic; }, 0},
		{"f_Decrement below 0", 0, [](TCAtomic<mint> &_Atomic) { return _Atomic.f_Decrement(); }, -1},
		{"f_FetchAdd 64-bit", mint(1) << 40, [](TCAtomic<mint> &_Atomic) { return _Atomic.f_FetchAdd(mint(1) << 40); }, mint(1) << 41},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		TCAtomic<mint> Atomic(Case.m_Start);
		EXPECT_EQ(Case.m_fOperation(Atomic), Case.m_Start);
		EXPECT_EQ(Atomic.f_Load(), Case.m_ExpectedAfter);
	}
}

TEST(Atomic, ConcurrentIncrementsAndDecrementsLoseNothing)
{
	constexpr int c_nThreads = 8;
	constexpr mint c_nPerThread = 200000;
	TCAtomic<mint> Counter(0);
	std::atomic<mint> nSawOne{0}; // The release idiom: exactly one decrement may see 1 on the way down
	std::vector<std::thread> Threads;
	for (int i = 0; i < c_nThreads; ++i)
		Threads.emplace_back(
			[&]
			{
				for (mint j = 0; j < c_nPerThread; ++j)
					Counter.f_Increment(std::memory_order_relaxed);
			});
	for (auto &Thread : Threads)
		Thread.join();
	EXPECT_EQ(Counter.f_Load(), c_nThreads * c_nPerThread);

	Threads.clear();
	for (int i = 0; i < c_nThreads; ++i)
		Threads.emplace_back(
			[&]
			{
				for (mint j = 0; j < c_nPerThread; ++j)
				{
					if (Counter.f_Decrement() == 1)
						++nSawOne;
				}
			});
	for (auto &Thread : Threads)
		Thread.join();
	EXPECT_EQ(Counter.f_Load(), 0);
	EXPECT_EQ(nSawOne.load(), 1);
}

TEST(Mutual, ThreadIdComesFromTheEnvironmentBlock)
{
	EXPECT_EQ(CMutual::fs_GetCurrentThreadId(), umint(GetCurrentThreadId()));
	umint OtherId = 0;
	umint OtherSystemId = 0;
	std::thread(
		[&]
		{
			OtherId = CMutual::fs_GetCurrentThreadId();
			OtherSystemId = GetCurrentThreadId();
		})
		.join();
	EXPECT_EQ(OtherId, OtherSystemId);
	EXPECT_NE(OtherId, CMutual::fs_GetCurrentThreadId());
}

TEST(Mutual, FourWordsAndFreeAtStart)
{
	static_assert(sizeof(CMutual) == 4 * sizeof(void *));
	static_assert(sizeof(CMutualPool) == 4 * sizeof(void *));
	CMutual Mutual;
	EXPECT_EQ(Mutual.f_GetLockWord(), 0);
	EXPECT_FALSE(Mutual.f_HasSemaphore());
	EXPECT_FALSE(Mutual.f_IsOwnedByCurrentThread());
}

TEST(Mutual, RecursiveLockReleasesOnlyAtTheLastUnlock)
{
	CMutual Mutual;
	Mutual.f_Lock();
	Mutual.f_Lock();
	Mutual.f_Lock();
	EXPECT_EQ(Mutual.f_GetLockCount(), 1); // The owner counts once however deep

	CLocker Other(Mutual);
	ASSERT_TRUE(fg_WaitUntil([&] { return Mutual.f_GetLockCount() == 2; })); // The other thread waits

	Mutual.f_Unlock();
	Mutual.f_Unlock();
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_FALSE(Other.m_bAcquired.load()) << "another thread got in after two of three unlocks";
	EXPECT_TRUE(Mutual.f_IsOwnedByCurrentThread());
	EXPECT_EQ(Mutual.f_GetLockCount(), 2);

	Mutual.f_Unlock();
	Other.m_Thread.join();
	EXPECT_TRUE(Other.m_bAcquired.load());
	EXPECT_TRUE(Other.m_bOwned.load());
	EXPECT_FALSE(Mutual.f_IsOwnedByCurrentThread());
	EXPECT_EQ(Mutual.f_GetLockCount(), 0);
	EXPECT_FALSE(fg_IsSignalled(Mutual.f_GetSemaphoreHandle()));
}

TEST(Mutual, UncontendedUseNeverCreatesASemaphore)
{
	mint nCreatedBefore = fg_Mutual_GetSemaphoresCreated();
	CMutual Mutual;
	CMutualPool PoolMutual;
	for (int i = 0; i < 1000; ++i)
	{
		TCLock Lock(Mutual);
		Mutual.f_Lock();
		PoolMutual.f_Lock();
		EXPECT_TRUE(PoolMutual.f_TryLock());
		PoolMutual.f_Unlock();
		PoolMutual.f_Unlock();
		Mutual.f_Unlock();
	}
	// Several threads, one after another: handed over without ever overlapping.
	for (int i = 0; i < 4; ++i)
		std::thread(
			[&]
			{
				TCLock Lock(&Mutual);
			})
			.join();

	EXPECT_FALSE(Mutual.f_HasSemaphore());
	EXPECT_FALSE(PoolMutual.f_HasSemaphore());
	EXPECT_EQ(Mutual.f_GetLockWord(), 0);
	EXPECT_EQ(PoolMutual.f_GetLockWord(), 0);
	EXPECT_EQ(fg_Mutual_GetSemaphoresCreated(), nCreatedBefore);
}

// Two threads start waiting on a held mutex at the same moment, racing to create the semaphore.
// Repeated on fresh mutexes to hit both orders of the race.
TEST(Mutual, TwoSimultaneousWaitersCreateExactlyOneSemaphore)
{
	for (int iRound = 0; iRound < 100; ++iRound)
	{
		SCOPED_TRACE(iRound);
		std::optional<CMutual> Mutual(std::in_place);
		Mutual->f_Lock();

		std::atomic<bool> bGo{false};
		std::atomic<int> nReady{0};
		std::atomic<int> nOwnedInTurn{0};
		std::atomic<int> nInside{0};
		std::atomic<bool> bOverlap{false};
		auto fWaiter = [&]
		{
			++nReady;
			while (!bGo.load())
			{
			}
			Mutual->f_Lock();
			if (++nInside != 1)
				bOverlap = true;
			if (Mutual->f_IsOwnedByCurrentThread())
				++nOwnedInTurn;
			std::this_thread::yield();
			--nInside;
			Mutual->f_Unlock();
		};
		std::thread A(fWaiter);
		std::thread B(fWaiter);
		// Thread start-up allocates, and contention on the heap's own mutex creates a semaphore
		// too: count only from the moment both waiters are running.
		ASSERT_TRUE(fg_WaitUntil([&] { return nReady.load() == 2; }));
		mint nCreatedBefore = fg_Mutual_GetSemaphoresCreated();
		bGo = true;

		ASSERT_TRUE(fg_WaitUntil([&] { return Mutual->f_GetLockCount() == 3 && (Mutual->f_GetLockWord() & CMutual::mc_SemaphoreReady); }));
		void *hSemaphore = Mutual->f_GetSemaphoreHandle();
		ASSERT_NE(hSemaphore, nullptr);
		EXPECT_EQ(fg_Mutual_GetSemaphoresCreated() - nCreatedBefore, 1);

		Mutual->f_Unlock();
		A.join();
		B.join();

		EXPECT_EQ(nOwnedInTurn.load(), 2);
		EXPECT_FALSE(bOverlap.load());
		// The process-wide count is no use past this point: the exiting threads free their start-up
		// state together and may contend on the heap's mutex. A second semaphore for this mutex
		// would have replaced the handle.
		EXPECT_EQ(Mutual->f_GetSemaphoreHandle(), hSemaphore);
		EXPECT_EQ(Mutual->f_GetLockCount(), 0);
		EXPECT_EQ(Mutual->f_GetLockWord(), CMutual::mc_CreationClaimed | CMutual::mc_SemaphoreReady);
		EXPECT_FALSE(fg_IsSignalled(hSemaphore)) << "an unlock released the semaphore with nobody waiting";

		// Destruction closes the handle.
		Mutual.reset();
		DWORD Flags = 0;
		EXPECT_FALSE(GetHandleInformation(hSemaphore, &Flags));
	}
}

TEST(Mutual, EightThreadsCountExactlyUnderTheLock)
{
	constexpr int c_nThreads = 8;
	constexpr mint c_nPerThread = 20000;
	CMutual Mutual;
	mint Counter = 0; // Deliberately not atomic: only the mutex protects it
	std::atomic<int> nInside{0};
	std::atomic<bool> bOverlap{false};
	std::vector<std::thread> Threads;
	for (int i = 0; i < c_nThreads; ++i)
		Threads.emplace_back(
			[&]
			{
				for (mint j = 0; j < c_nPerThread; ++j)
				{
					TCLock Lock(&Mutual);
					if (++nInside != 1)
						bOverlap = true;
					mint Value = Counter;
					if (j % 8 == 0)
					{
						// Recursion under contention: nested regions must not release early.
						TCLock Inner(&Mutual);
						Value += 0;
					}
					Counter = Value + 1;
					--nInside;
				}
			});
	for (auto &Thread : Threads)
		Thread.join();

	EXPECT_EQ(Counter, c_nThreads * c_nPerThread);
	EXPECT_FALSE(bOverlap.load());
	EXPECT_EQ(Mutual.f_GetLockCount(), 0);
	if (Mutual.f_HasSemaphore())
	{
		EXPECT_FALSE(fg_IsSignalled(Mutual.f_GetSemaphoreHandle()));
	}
}

TEST(Mutual, ScopeLockReleasesWhenAnExceptionLeaves)
{
	CMutual Mutual;
	EXPECT_THROW(
		{
			TCLock Lock(&Mutual);
			Mutual.f_Lock(); // One extra level released by hand before the throw
			Mutual.f_Unlock();
			throw std::runtime_error("leave");
		},
		std::runtime_error);
	EXPECT_EQ(Mutual.f_GetLockWord(), 0);
	CLocker Other(Mutual);
	Other.m_Thread.join();
	EXPECT_TRUE(Other.m_bAcquired.load());
}

TEST(Mutual, TryLockTakesOnlyAFreeMutexAlsoAfterContention)
{
	CMutual Mutual;
	EXPECT_TRUE(Mutual.f_TryLock());
	EXPECT_TRUE(Mutual.f_TryLock()); // The owner deepens
	bool bOtherTook = true;
	std::thread([&] { bOtherTook = Mutual.f_TryLock(); }).join();
	EXPECT_FALSE(bOtherTook);

	// Contend once so that bits 62 and 63 are set for good.
	{
		CLocker Other(Mutual);
		ASSERT_TRUE(fg_WaitUntil([&] { return Mutual.f_GetLockWord() & CMutual::mc_SemaphoreReady; }));
		Mutual.f_Unlock();
		Mutual.f_Unlock();
	}
	ASSERT_TRUE(Mutual.f_HasSemaphore());
	EXPECT_EQ(Mutual.f_GetLockCount(), 0);

	bOtherTook = false;
	std::thread(
		[&]
		{
			bOtherTook = Mutual.f_TryLock();
			if (bOtherTook)
				Mutual.f_Unlock();
		})
		.join();
	EXPECT_TRUE(bOtherTook) << "a free mutex with a semaphore must still be taken by f_TryLock";
	EXPECT_EQ(Mutual.f_GetLockCount(), 0);
}

namespace
{
	std::atomic<int> g_nRefusalsLeft{0};
	std::atomic<int> g_nCreateCalls{0};

	void *fg_RefusingCreate()
	{
		++g_nCreateCalls;
		if (g_nRefusalsLeft.load() > 0)
		{
			--g_nRefusalsLeft;
			SetLastError(ERROR_NOT_ENOUGH_MEMORY);
			return nullptr;
		}
		return CreateSemaphoreW(nullptr, 0, 1, nullptr);
	}

	struct CRefusingCreateHook
	{
		CRefusingCreateHook()
		{
			m_fPrevious = fg_Mutual_SetCreateSemaphoreHook(&fg_RefusingCreate);
		}
		~CRefusingCreateHook()
		{
			fg_Mutual_SetCreateSemaphoreHook(m_fPrevious);
		}
		FMutualCreateSemaphore m_fPrevious;
	};
}

// While the system refuses the semaphore the waiters keep waiting; nobody gets in beside the owner.
TEST(Mutual, RefusedSemaphoreCreationNeverLetsASecondThreadIn)
{
	g_nRefusalsLeft = 1000000;
	g_nCreateCalls = 0;
	CRefusingCreateHook Hook;
	mint nCreatedBefore = fg_Mutual_GetSemaphoresCreated();

	CMutual Mutual;
	Mutual.f_Lock();
	CLocker First(Mutual);
	ASSERT_TRUE(fg_WaitUntil([&] { return g_nCreateCalls.load() >= 3; }));
	CLocker Second(Mutual); // Arrives while the creation is still being refused
	ASSERT_TRUE(fg_WaitUntil([&] { return Mutual.f_GetLockCount() == 3; }));

	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(First.m_bAcquired.load());
	EXPECT_FALSE(Second.m_bAcquired.load());
	EXPECT_FALSE(Mutual.f_HasSemaphore());
	EXPECT_TRUE(Mutual.f_IsOwnedByCurrentThread());

	// The owner lets go while the waiters still have no semaphore: its wake waits until one exists.
	std::thread Granter(
		[]
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			g_nRefusalsLeft = 0;
		});
	Mutual.f_Unlock();
	EXPECT_TRUE(Mutual.f_HasSemaphore());
	Granter.join();

	First.m_Thread.join();
	Second.m_Thread.join();
	EXPECT_TRUE(First.m_bAcquired.load());
	EXPECT_TRUE(Second.m_bAcquired.load());
	EXPECT_EQ(fg_Mutual_GetSemaphoresCreated() - nCreatedBefore, 1);
	EXPECT_EQ(Mutual.f_GetLockCount(), 0);
	EXPECT_FALSE(fg_IsSignalled(Mutual.f_GetSemaphoreHandle()));
}
