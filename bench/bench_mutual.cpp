/*
 * Compares the cost of CMutual with a Windows CRITICAL_SECTION and an SRWLOCK, with one thread,
 * with an owner re-entering, and with eight threads competing. Small wrappers give the locks the
 * same f_Lock and f_Unlock, and the template functions take a wrapper as their parameter and
 * return seconds per lock and unlock pair. The contended run also checks mutual exclusion: it
 * counts under the lock and reports through a flag whether the total came out exact.
 */
#include "bench_runner.h"

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vel/core/threads/mutual.h"

using NVel::mint;
using NVel::NThread::CMutual;

namespace
{
	constexpr mint c_nUncontended = 5000000;
	constexpr int c_nThreads = 8;
	constexpr mint c_nContendedPerThread = 20000;

	// The three locks behind one interface, so each loop is the same code.
	struct CLockTMutual
	{
		void f_Lock()
		{
			m_Mutual.f_Lock();
		}
		void f_Unlock()
		{
			m_Mutual.f_Unlock();
		}
		CMutual m_Mutual;
	};

	// A CRITICAL_SECTION must be initialised before its first use and deleted after its last, so
	// the wrapper ties both to its own lifetime.
	struct CLockCriticalSection
	{
		CLockCriticalSection()
		{
			InitializeCriticalSection(&m_Section);
		}
		~CLockCriticalSection()
		{
			DeleteCriticalSection(&m_Section);
		}
		void f_Lock()
		{
			EnterCriticalSection(&m_Section);
		}
		void f_Unlock()
		{
			LeaveCriticalSection(&m_Section);
		}
		CRITICAL_SECTION m_Section;
	};

	// An SRWLOCK needs no cleanup, but it is not recursive: a thread that acquires it again while
	// holding it deadlocks. This wrapper must therefore not be passed to fg_Nested.
	struct CLockSRW
	{
		void f_Lock()
		{
			AcquireSRWLockExclusive(&m_Lock);
		}
		void f_Unlock()
		{
			ReleaseSRWLockExclusive(&m_Lock);
		}
		SRWLOCK m_Lock = SRWLOCK_INIT;
	};

	template <typename t_CLock>
	double fg_Uncontended()
	{
		t_CLock Lock;
		mint Counter = 0;
		double Time = NVelBench::fg_TimeBest(
			[&]
			{
				for (mint i = 0; i < c_nUncontended; ++i)
				{
					Lock.f_Lock();
					++Counter;
					Lock.f_Unlock();
				}
			},
			5);
		NVelBench::fg_Keep(Counter);
		return Time / double(c_nUncontended);
	}

	// Owner re-entering a lock it holds (the heap allocates under its own lock).
	template <typename t_CLock>
	double fg_Nested()
	{
		t_CLock Lock;
		mint Counter = 0;
		// Held across all timed runs, so the pairs inside the loop measure re-entry and not a
		// first acquisition.
		Lock.f_Lock();
		double Time = NVelBench::fg_TimeBest(
			[&]
			{
				for (mint i = 0; i < c_nUncontended; ++i)
				{
					Lock.f_Lock();
					++Counter;
					Lock.f_Unlock();
				}
			},
			5);
		Lock.f_Unlock();
		NVelBench::fg_Keep(Counter);
		return Time / double(c_nUncontended);
	}

	// Eight threads released together, each doing N lock/increment/unlock; seconds per operation.
	template <typename t_CLock>
	double fg_Contended(bool &_bExact)
	{
		// Set once before the repeats and only cleared inside them, so a wrong count in one run is
		// not hidden by a later good one.
		_bExact = true;
		return NVelBench::fg_TimeBest(
				   [&]
				   {
					   // The lock, counter and threads are new for each repeat, so the time
					   // includes starting and joining the threads, spread over 8 * 20000 = 160000
					   // operations.
					   t_CLock Lock;
					   mint Counter = 0;
					   std::atomic<bool> bGo{false};
					   std::atomic<int> nReady{0};
					   std::vector<std::thread> Threads;
					   for (int i = 0; i < c_nThreads; ++i)
						   Threads.emplace_back(
							   [&]
							   {
								   ++nReady;
								   // Waiting here keeps the threads that start first from
								   // finishing their loops uncontended before the last ones exist.
								   while (!bGo.load())
									   std::this_thread::yield();
								   for (mint j = 0; j < c_nContendedPerThread; ++j)
								   {
									   Lock.f_Lock();
									   ++Counter;
									   Lock.f_Unlock();
								   }
							   });
					   while (nReady.load() != c_nThreads)
						   std::this_thread::yield();
					   bGo = true;
					   // The threads use this frame's locals by reference, so they must be joined
					   // before it ends; joining also makes the plain Counter safe to read.
					   for (auto &Thread : Threads)
						   Thread.join();
					   // Counter is not atomic, so a lock that let two threads in together could
					   // lose increments and leave the total below 160000.
					   if (Counter != c_nThreads * c_nContendedPerThread)
						   _bExact = false;
				   },
				   3)
			/ double(c_nThreads * c_nContendedPerThread);
	}
}

VEL_BENCH(mutual_uncontended)
{
	double Ours = fg_Uncontended<CLockTMutual>();
	double Critical = fg_Uncontended<CLockCriticalSection>();
	double SRW = fg_Uncontended<CLockSRW>();
	NVelBench::fg_Report("lock+unlock, one thread", Ours, "CRITICAL_SECTION", Critical);
	NVelBench::fg_Report("lock+unlock, one thread", Ours, "SRWLOCK", SRW);

	double OursNested = fg_Nested<CLockTMutual>();
	double CriticalNested = fg_Nested<CLockCriticalSection>();
	NVelBench::fg_Report("nested lock+unlock by the owner", OursNested, "CRITICAL_SECTION", CriticalNested);
}

VEL_BENCH(mutual_contended)
{
	bool bOursExact, bCriticalExact, bSRWExact;
	double Ours = fg_Contended<CLockTMutual>(bOursExact);
	double Critical = fg_Contended<CLockCriticalSection>(bCriticalExact);
	double SRW = fg_Contended<CLockSRW>(bSRWExact);
	NVelBench::fg_Report("8 threads lock+inc+unlock, per op", Ours, "CRITICAL_SECTION", Critical);
	NVelBench::fg_Report("8 threads lock+inc+unlock, per op", Ours, "SRWLOCK", SRW);
	if (!bOursExact || !bCriticalExact || !bSRWExact)
		NVelBench::fg_Fail("  COUNT MISMATCH: ours %d, CRITICAL_SECTION %d, SRWLOCK %d\n", int(bOursExact), int(bCriticalExact), int(bSRWExact));
}
