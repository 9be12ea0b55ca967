#pragma once
// A small benchmark runner: cases register themselves, time with the performance counter,
// and print each result beside its comparison from the same run.
//
//   VEL_BENCH(mutex_uncontended)
//   {
//       double ours = NVelBench::fg_TimeBest([&] { ... }, 5) / N;   // seconds per op
//       double crit = NVelBench::fg_TimeBest([&] { ... }, 5) / N;
//       NVelBench::fg_Report("lock+unlock", ours, "CRITICAL_SECTION", crit);
//   }
//
// Cases run in registration order; `vel_bench.exe <filter>` runs the cases whose name
// contains the filter, or only the case of that exact name when there is one.

#include <cstdint>
#include <cstdio>

namespace NVelBench
{
	using FBench = void (*)();

	struct CRegistrar
	{
		CRegistrar(char const *_pName, FBench _fBench);
	};

	// Seconds since an arbitrary start, from QueryPerformanceCounter.
	double fg_Now();

	// Best (smallest) wall time in seconds of _nRepeats calls of _Function.
	template <typename t_CFunction>
	double fg_TimeBest(t_CFunction &&_Function, int _nRepeats = 5)
	{
		double Best = 1e300;
		for (int i = 0; i < _nRepeats; ++i)
		{
			double Start = fg_Now();
			_Function();
			double Time = fg_Now() - Start;
			if (Time < Best)
				Best = Time;
		}
		return Best;
	}

	// Seconds per call of a pointer-sized read, best of 5 runs of _nReads calls; each call is a real
	// read (the barrier keeps the loop from being folded).
	template <typename t_CRead>
	double fg_TimePerRead(t_CRead &&_fRead, int _nReads = 1000000)
	{
		return fg_TimeBest(
				   [&]
				   {
					   unsigned long long Sum = 0;
					   for (int i = 0; i < _nReads; ++i)
					   {
						   Sum += (unsigned long long)(_fRead());
						   asm volatile("" ::: "memory");
					   }
					   asm volatile("" : : "r,m"(Sum) : "memory");
				   },
				   5)
			/ _nReads;
	}

	// Prints "what: ours <v> | <other> <v> | ours/other <ratio>". Values are seconds per
	// operation unless a unit is given; a ratio below 1 means ours took less.
	void fg_Report(char const *_pWhat, double _Ours, char const *_pOther, double _Theirs, char const *_pUnit = nullptr);

	// A plain value line (counts, bytes) with no comparison.
	void fg_Note(char const *_pWhat, double _Value, char const *_pUnit);

	// The running case could not measure: prints the text (printf's format) and marks the case failed; the
	// program then exits 1 naming every such case.
	void fg_Fail(char const *_pFormat, ...) __attribute__((format(gnu_printf, 1, 2)));

	// Keeps a value alive so the optimiser cannot drop the work that made it.
	template <typename t_CType>
	inline void fg_Keep(t_CType const &_Value)
	{
		asm volatile("" : : "r,m"(_Value) : "memory");
	}
}

#define VEL_BENCH_CONCAT2(a, b) a##b
#define VEL_BENCH_CONCAT(a, b) VEL_BENCH_CONCAT2(a, b)
#define VEL_BENCH(name) \
	static void VEL_BENCH_CONCAT(fVelBench_, name)(); \
	static ::NVelBench::CRegistrar VEL_BENCH_CONCAT(gVelBenchReg_, name)(#name, &VEL_BENCH_CONCAT(fVelBench_, name)); \
	static void VEL_BENCH_CONCAT(fVelBench_, name)()
