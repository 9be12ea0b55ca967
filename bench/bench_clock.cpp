#include "bench_runner.h"

#include <windows.h>

#include <thread>
#include <vector>

#include "vel/runtime/time/clock.h"

using NVel::mint;
using NVel::NTime::CTime;

namespace
{
	constexpr mint c_nCalls = 2000000;
	constexpr int c_nThreads = 8;
	constexpr mint c_nCallsPerThread = 500000;

	// The three ways to ask for "now", each as one call producing a value to keep.
	struct CReadClock
	{
		static void fs_Run(mint _nCalls)
		{
			NVel::NTime::CRuntimeClock &Clock = NVel::NTime::fg_GetRuntimeClock();
			CTime Time;
			for (mint i = 0; i < _nCalls; ++i)
			{
				Clock.f_GetTime(Time);
				NVelBench::fg_Keep(Time.m_Fraction);
			}
		}
	};

	struct CReadCounter
	{
		static void fs_Run(mint _nCalls)
		{
			LARGE_INTEGER Value;
			for (mint i = 0; i < _nCalls; ++i)
			{
				QueryPerformanceCounter(&Value);
				NVelBench::fg_Keep(Value.QuadPart);
			}
		}
	};

	struct CReadPreciseTime
	{
		static void fs_Run(mint _nCalls)
		{
			FILETIME Value;
			for (mint i = 0; i < _nCalls; ++i)
			{
				GetSystemTimePreciseAsFileTime(&Value);
				NVelBench::fg_Keep(Value.dwLowDateTime);
			}
		}
	};

	template <typename t_CRead>
	double fg_PerCall()
	{
		return NVelBench::fg_TimeBest([] { t_CRead::fs_Run(c_nCalls); }, 3) / double(c_nCalls);
	}

	// Wall time of all threads reading at once, per call of one thread.
	template <typename t_CRead>
	double fg_PerCallThreads()
	{
		return NVelBench::fg_TimeBest(
				   []
				   {
					   std::vector<std::thread> Threads;
					   for (int i = 0; i < c_nThreads; ++i)
						   Threads.emplace_back([] { t_CRead::fs_Run(c_nCallsPerThread); });
					   for (auto &Thread : Threads)
						   Thread.join();
				   },
				   3)
			/ double(c_nCallsPerThread);
	}
}

VEL_BENCH(clock_get_time)
{
	NVel::NTime::fg_GetRuntimeClock().f_GetTime(); // calibrated outside the timing

	double Clock = fg_PerCall<CReadClock>();
	double Counter = fg_PerCall<CReadCounter>();
	double Precise = fg_PerCall<CReadPreciseTime>();
	NVelBench::fg_Report("f_GetTime, 1 thread", Clock, "QueryPerformanceCounter", Counter);
	NVelBench::fg_Report("f_GetTime, 1 thread", Clock, "GetSystemTimePreciseAsFileTime", Precise);

	double ClockThreads = fg_PerCallThreads<CReadClock>();
	double CounterThreads = fg_PerCallThreads<CReadCounter>();
	double PreciseThreads = fg_PerCallThreads<CReadPreciseTime>();
	NVelBench::fg_Report("f_GetTime, 8 threads", ClockThreads, "QueryPerformanceCounter", CounterThreads);
	NVelBench::fg_Report("f_GetTime, 8 threads", ClockThreads, "GetSystemTimePreciseAsFileTime", PreciseThreads);
	// A slew in progress makes every read take the clock lock; shown so that a slow run can be told apart.
	NVelBench::fg_Note("slew rate at the end", NVel::NTime::fg_GetRuntimeClock().f_GetSlewRate(), "ticks/tick");
}
