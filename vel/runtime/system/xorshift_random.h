#pragma once

// Three-word xorshift generator (x, y, z, 32 bits each): cheap unpredictable-enough numbers for
// report file-name suffixes. Not for anything secret. No lock: its owner guards it.

#include <cstdint>

namespace NVel::NMisc
{
	class CXorShiftRandom
	{
	public:
		static constexpr uint32_t mc_DefaultX = 123456789u;
		static constexpr uint32_t mc_DefaultY = 362436069u;
		static constexpr uint32_t mc_DefaultZ = 2521288629u;

		// A zero word takes its default, then the three words are mixed once so that close seeds
		// (successive counter reads) still start far apart.
		void f_Seed(uint32_t _X, uint32_t _Y, uint32_t _Z) noexcept
		{
			if (!_X)
				_X = mc_DefaultX;
			if (!_Y)
				_Y = mc_DefaultY;
			if (!_Z)
				_Z = mc_DefaultZ;
			uint32_t X = _Z ^ _Y ^ fs_Mix(_X);
			uint32_t Y = X ^ _Z ^ fs_Mix(_Y);
			uint32_t Z = Y ^ X ^ fs_Mix(_Z);
			m_X = X;
			m_Y = Y;
			m_Z = Z;
		}

		uint32_t f_Next() noexcept
		{
			uint32_t T = fs_Mix(m_X);
			m_X = m_Y;
			m_Y = m_Z;
			m_Z = m_Z ^ m_X ^ T;
			return m_Z;
		}

		uint32_t f_GetX() const noexcept
		{
			return m_X;
		}
		uint32_t f_GetY() const noexcept
		{
			return m_Y;
		}
		uint32_t f_GetZ() const noexcept
		{
			return m_Z;
		}

	private:
		static uint32_t fs_Mix(uint32_t _Value) noexcept
		{
			_Value ^= _Value << 16;
			_Value ^= _Value >> 5;
			_Value ^= _Value << 1;
			return _Value;
		}

		uint32_t m_X = mc_DefaultX;
		uint32_t m_Y = mc_DefaultY;
		uint32_t m_Z = mc_DefaultZ;
	};
}
