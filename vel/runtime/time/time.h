#pragma once

// Time values: a point in time or a span as whole seconds and a 64-bit binary fraction. Sums and
// differences are exact integer arithmetic; doubles appear only at the edges.

#include <cstdint>

#include "vel/core/types.h"
#include "vel/str/str.h"
#include "vel/str/str_fixed.h"

namespace NVel::NTime
{
	struct CCalendar;

	// One second in fraction units.
	inline constexpr umint mc_FractionUnit = 0x7FFFFFFED032C55Eull;
	// The unit count and its reciprocal as doubles, for the conversions at the edges.
	inline constexpr double mc_FractionUnitDouble = 9.223372031757829e18;
	inline constexpr double mc_FractionUnitReciprocal = 1.0842021730846478e-19;
	// Seconds value of 00:00:00 on January 1 of calendar year 0.
	inline constexpr umint mc_CalendarEpoch = 237148560000000000ull;
	inline constexpr umint mc_InvalidSeconds = ~umint(0);
	// Seconds differences are held at this magnitude.
	inline constexpr int64_t mc_MaxSpanSeconds = 0x7FFFFFFFFFFFFFFEll;

	// The date-time texts fit easily: "-292277026596-12-31 23:59:59.999" is the longest.
	using CTimeStrFixed = NStr::TCStrImp_Fixed<char, 64>;
	using CTimeStrNonTracked = NStr::CStrNonTracked;

	class CTime
	{
	public:
		// Points in time count from the calendar epoch and compare as unsigned; spans are signed.
		int64_t m_Seconds = int64_t(mc_InvalidSeconds);
		umint m_Fraction = 0; // always below mc_FractionUnit

		constexpr CTime() noexcept = default;
		constexpr CTime(int64_t _Seconds, umint _Fraction) noexcept
			: m_Seconds(_Seconds)
			, m_Fraction(_Fraction)
		{
		}

		static constexpr CTime fs_Invalid() noexcept
		{
			return CTime(int64_t(mc_InvalidSeconds), 0);
		}

		constexpr bool f_IsValid() const noexcept
		{
			return umint(m_Seconds) != mc_InvalidSeconds;
		}

		constexpr void f_SetInvalid() noexcept
		{
			m_Seconds = int64_t(mc_InvalidSeconds);
			m_Fraction = 0;
		}

		// this + other; a fraction sum of exactly one second carries.
		constexpr CTime f_Add(CTime const &_Other) const noexcept
		{
			CTime Result;
			Result.m_Seconds = int64_t(umint(m_Seconds) + umint(_Other.m_Seconds));
			umint Room = mc_FractionUnit - m_Fraction;
			if (_Other.m_Fraction < Room)
				Result.m_Fraction = m_Fraction + _Other.m_Fraction;
			else
			{
				Result.m_Seconds = int64_t(umint(Result.m_Seconds) + 1);
				Result.m_Fraction = _Other.m_Fraction - Room;
			}
			return Result;
		}

		// this - other as a signed span; the whole-seconds difference saturates at mc_MaxSpanSeconds.
		constexpr CTime f_Subtract(CTime const &_Other) const noexcept
		{
			umint A = umint(m_Seconds);
			umint B = umint(_Other.m_Seconds);
			int64_t Difference;
			if (A > B)
			{
				umint D = A - B;
				Difference = D > umint(mc_MaxSpanSeconds) ? mc_MaxSpanSeconds : int64_t(D);
			}
			else
			{
				umint D = B - A;
				Difference = -(D > umint(mc_MaxSpanSeconds) ? mc_MaxSpanSeconds : int64_t(D));
			}
			if (_Other.m_Fraction > m_Fraction)
				return CTime(Difference - 1, m_Fraction - _Other.m_Fraction + mc_FractionUnit);
			return CTime(Difference, m_Fraction - _Other.m_Fraction);
		}

		constexpr CTime &operator+=(CTime const &_Other) noexcept
		{
			*this = f_Add(_Other);
			return *this;
		}

		constexpr bool operator==(CTime const &_Other) const noexcept = default;

		// A fraction of a second in [0, 1) as units (truncated), and back.
		static constexpr umint fs_FractionToUnits(double _Fraction) noexcept
		{
			return umint(_Fraction * mc_FractionUnitDouble);
		}
		static constexpr double fs_UnitsToFraction(umint _Units) noexcept
		{
			return double(_Units) * mc_FractionUnitReciprocal;
		}

		double f_GetFractionDouble() const noexcept
		{
			return fs_UnitsToFraction(m_Fraction);
		}

		// A span (or point) as a double count of seconds.
		double f_GetSecondsDouble() const noexcept
		{
			return double(m_Seconds) + f_GetFractionDouble();
		}

		// Seconds truncated toward zero, the rest in units. A negative value with a fractional part
		// borrows a second so that the fraction stays a non-negative part of one second.
		static CTime fs_FromSeconds(double _Seconds) noexcept;
		// Whole parts summed; a fraction outside [0, 1) has its whole seconds moved into the seconds.
		static CTime fs_CreateSpan(int64_t _Weeks, int64_t _Days, int64_t _Hours, int64_t _Minutes, int64_t _Seconds, double _Fraction) noexcept;
		// 00:00:00 on January 1 of the year, plus the fraction.
		static CTime fs_FromCalendar(int64_t _Year, double _Fraction) noexcept;

		// Parts of a span; signed remainders.
		int64_t f_GetSecondsPart() const noexcept
		{
			return ((m_Seconds % 86400) % 3600) % 60;
		}
		int64_t f_GetMinutesPart() const noexcept
		{
			return ((m_Seconds % 86400) % 3600) / 60;
		}

		// Calendar fields (calendar.h); the empty record for an invalid time or one before the epoch.
		CCalendar f_GetCalendar() const noexcept;

		// "2024-02-29 13:05:09.250": the form of log lines and reports.
		CTimeStrFixed f_GetTimeStrFixed() const noexcept;
		CTimeStrNonTracked f_GetTimeStr() const;
		CTimeStrNonTracked f_GetDateTimeStr() const;
		// "2024-02-29_13.05.09.250": the form used in file and folder names.
		CTimeStrFixed f_GetFileTimeStrFixed() const noexcept;
		CTimeStrNonTracked f_GetFileTimeStr() const;
	};
}
