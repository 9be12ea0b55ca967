/*
 * Times the conversion of doubles to text by TCFormat, with three patterns, against snprintf and
 * two forms of std::to_chars. Each candidate is a callable that formats one value and returns the
 * text's length; fg_TimePerValue runs it over one shared set of values and returns the best time
 * per value. The lengths are summed and handed to fg_Keep, so the formatting has a result that is
 * used.
 */
#include "bench_runner.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "vel/format/format.h"

using namespace NVel;
using namespace NVel::NStr;

namespace
{
	constexpr mint c_nValues = 4096;
	constexpr int c_nRounds = 50;

	// Mixed magnitudes: random mantissas from 1e-30 to 1e30, both signs, with some whole numbers,
	// short decimals and zeros among them, as log lines and reports would have them.
	std::vector<double> const &fg_Values()
	{
		// Built once, on the first call, from a fixed seed, so the candidates all format the same
		// numbers in the same order.
		static std::vector<double> s_Values = []
		{
			std::mt19937_64 Random(20261214);
			std::uniform_real_distribution<double> Mantissa(1.0, 10.0);
			std::uniform_int_distribution<int> Exponent(-30, 30);
			std::uniform_int_distribution<int> Kind(0, 9);
			std::vector<double> Values(c_nValues);
			for (double &Value : Values)
			{
				// Of ten equally likely kinds, 0 gives a whole number, 1 a value with at most two
				// decimals, 2 a zero, and the other seven a random mantissa and exponent.
				int Which = Kind(Random);
				if (Which == 0)
					Value = double(Random() % 100000);
				else if (Which == 1)
					Value = double(Random() % 10000) / 100.0;
				else if (Which == 2)
					Value = 0.0;
				else
					Value = Mantissa(Random) * std::pow(10.0, Exponent(Random));
				// Zeros are negated too, so some of them are -0.0.
				if (Random() & 1)
					Value = -Value;
			}
			return Values;
		}();
		return s_Values;
	}

	template <typename t_FFormat>
	double fg_TimePerValue(t_FFormat &&_fFormat)
	{
		// Fetched before the clock starts, so building the set is not timed.
		std::vector<double> const &Values = fg_Values();
		mint Total = 0;
		double Time = NVelBench::fg_TimeBest(
			[&]
			{
				for (int Round = 0; Round < c_nRounds; ++Round)
				{
					for (double Value : Values)
						Total += _fFormat(Value);
				}
			},
			5);
		NVelBench::fg_Keep(Total);
		// One pass makes 4,096 * 50 = 204,800 calls.
		return Time / double(c_nValues * c_nRounds);
	}

	// One format object per value, as a caller builds it; the variable is read at rendering.
	template <mint t_Capacity>
	mint fg_OurFormat(char const *_pPattern, double _Value)
	{
		TCFormat<TCStrImp_Fixed<char, t_Capacity>> Format(_pPattern);
		Format.f_AddArgument(_Value);
		TCStrImp_Fixed<char, t_Capacity> Output;
		Format.f_FormatInto(Output);
		return Output.f_GetLen();
	}
}

VEL_BENCH(format_float)
{
	double const Ours = fg_TimePerValue([](double _Value) { return fg_OurFormat<256>("{}", _Value); });
	double const OursLong = fg_TimePerValue([](double _Value) { return fg_OurFormat<256>("{fdb}", _Value); });
	double const OursExponent = fg_TimePerValue([](double _Value) { return fg_OurFormat<256>("{ffe}", _Value); });

	double const Printf = fg_TimePerValue(
		[](double _Value)
		{
			char Buffer[64];
			return mint(snprintf(Buffer, sizeof(Buffer), "%.17g", _Value));
		});
	double const Shortest = fg_TimePerValue(
		[](double _Value)
		{
			char Buffer[64];
			// to_chars writes no terminating null, so the length comes from the returned end
			// pointer.
			return mint(std::to_chars(Buffer, Buffer + sizeof(Buffer), _Value).ptr - Buffer);
		});
	double const General17 = fg_TimePerValue(
		[](double _Value)
		{
			char Buffer[64];
			return mint(std::to_chars(Buffer, Buffer + sizeof(Buffer), _Value, std::chars_format::general, 17).ptr - Buffer);
		});

	// As the labels show, the pairs differ in digits or notation, so the ratios compare the cost
	// per value, not the cost of identical text.
	NVelBench::fg_Report("double \"{}\" (15 digits, fixed)", Ours, "snprintf %.17g", Printf);
	NVelBench::fg_Report("double \"{}\" (15 digits, fixed)", Ours, "to_chars shortest", Shortest);
	NVelBench::fg_Report("double \"{fdb}\" (19 digits, fixed)", OursLong, "snprintf %.17g", Printf);
	NVelBench::fg_Report("double \"{fdb}\" (19 digits, fixed)", OursLong, "to_chars general 17", General17);
	NVelBench::fg_Report("double \"{ffe}\" (15 digits, exponent)", OursExponent, "to_chars general 17", General17);
}
