#include "bench_runner.h"

#include <windows.h>

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "testenv/kdc.h"

namespace NVelBench
{
	namespace
	{
		struct CCase
		{
			char const *m_pName;
			FBench m_fBench;
		};

		// Registration happens during static initialisation: a plain array, no allocation order issues.
		CCase g_Cases[256];
		int g_nCases = 0;

		// The running case could not measure.
		bool g_bFailed = false;

		char const *fg_PickUnit(double &_Value)
		{
			if (_Value >= 1.0)
				return "s";
			if (_Value >= 1e-3)
			{
				_Value *= 1e3;
				return "ms";
			}
			if (_Value >= 1e-6)
			{
				_Value *= 1e6;
				return "us";
			}
			_Value *= 1e9;
			return "ns";
		}
	}

	CRegistrar::CRegistrar(char const *_pName, FBench _fBench)
	{
		if (g_nCases < 256)
			g_Cases[g_nCases++] = {_pName, _fBench};
	}

	double fg_Now()
	{
		static double s_Frequency = []
		{
			LARGE_INTEGER Frequency;
			QueryPerformanceFrequency(&Frequency);
			return double(Frequency.QuadPart);
		}();
		LARGE_INTEGER Counter;
		QueryPerformanceCounter(&Counter);
		return double(Counter.QuadPart) / s_Frequency;
	}

	void fg_Report(char const *_pWhat, double _Ours, char const *_pOther, double _Theirs, char const *_pUnit)
	{
		double Ratio = _Theirs != 0.0 ? _Ours / _Theirs : NAN;
		if (_pUnit)
		{
			std::printf("  %-44s ours %12.3f %s | %-22s %12.3f %s | ours/other %6.3f\n", _pWhat, _Ours, _pUnit, _pOther, _Theirs, _pUnit,
				Ratio);
		}
		else
		{
			double Ours = _Ours, Theirs = _Theirs;
			char const *pOursUnit = fg_PickUnit(Ours);
			char const *pTheirsUnit = fg_PickUnit(Theirs);
			std::printf("  %-44s ours %10.3f %-2s | %-22s %10.3f %-2s | ours/other %6.3f\n", _pWhat, Ours, pOursUnit, _pOther, Theirs,
				pTheirsUnit, Ratio);
		}
		std::fflush(stdout);
	}

	void fg_Note(char const *_pWhat, double _Value, char const *_pUnit)
	{
		std::printf("  %-44s %14.0f %s\n", _pWhat, _Value, _pUnit);
		std::fflush(stdout);
	}

	void fg_Fail(char const *_pFormat, ...)
	{
		va_list Arguments;
		va_start(Arguments, _pFormat);
		std::vprintf(_pFormat, Arguments);
		va_end(Arguments);
		std::fflush(stdout);
		g_bFailed = true;
	}
}

int main(int _nArgs, char **_ppArgs)
{
	char const *pFilter = _nArgs > 1 ? _ppArgs[1] : nullptr;
	std::printf("Benchmarks (per-operation times; ours/other below 1 means ours is faster)\n");
	// A filter that names a case exactly runs that case alone ("login" is part of other cases' names).
	bool bExact = false;
	for (int i = 0; pFilter && i < NVelBench::g_nCases; ++i)
		bExact = bExact || std::strcmp(NVelBench::g_Cases[i].m_pName, pFilter) == 0;
	int nRun = 0;
	char const *Failed[256];
	int nFailed = 0;
	for (int i = 0; i < NVelBench::g_nCases; ++i)
	{
		auto &Case = NVelBench::g_Cases[i];
		if (pFilter && (bExact ? std::strcmp(Case.m_pName, pFilter) != 0 : !std::strstr(Case.m_pName, pFilter)))
			continue;
		std::printf("%s\n", Case.m_pName);
		std::fflush(stdout);
		// Every case starts without a Kerberos ticket: one that an earlier case left (e2e_login's) would
		// give the service an account domain, and its password logins would then type a different name.
		NVelTest::fg_EmptyTicketCache();
		NVelBench::g_bFailed = false;
		Case.m_fBench();
		if (NVelBench::g_bFailed)
			Failed[nFailed++] = Case.m_pName;
		++nRun;
	}
	std::printf("%d benchmark case(s) run\n", nRun);
	if (nFailed == 0)
		return 0;
	std::printf("%d case(s) did not measure:", nFailed);
	for (int i = 0; i < nFailed; ++i)
		std::printf(" %s", Failed[i]);
	std::printf("\n");
	return 1;
}
