#pragma once

// A total order of doubles by their sign-magnitude bit patterns: no floating-point comparison, so
// -0 sorts before +0 and every value (NaN included) has a place.

#include <cstdint>
#include <cstring>

namespace NVel::NMisc
{
	inline bool fg_DoubleLess(double const &_A, double const &_B) noexcept
	{
		uint64_t A;
		uint64_t B;
		std::memcpy(&A, &_A, sizeof(A));
		std::memcpy(&B, &_B, sizeof(B));
		bool bNegativeA = (A >> 63) != 0;
		bool bNegativeB = (B >> 63) != 0;
		if (bNegativeA != bNegativeB)
			return bNegativeA;
		uint64_t MagnitudeA = A & ~(uint64_t(1) << 63);
		uint64_t MagnitudeB = B & ~(uint64_t(1) << 63);
		// Exponent above mantissa: the magnitude bits order like the magnitudes.
		return bNegativeA ? MagnitudeA > MagnitudeB : MagnitudeA < MagnitudeB;
	}

	inline double fg_DoubleMin(double _A, double _B) noexcept
	{
		return fg_DoubleLess(_B, _A) ? _B : _A;
	}

	inline double fg_DoubleMax(double _A, double _B) noexcept
	{
		return fg_DoubleLess(_A, _B) ? _B : _A;
	}
}
