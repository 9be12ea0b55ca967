#pragma once

// The calendar: the seconds of a time as year, month, day and time of day, and back to year starts.
// Gregorian rules counted backwards from year 1; year 0 is a common year of 365 days.

#include <cstdint>

#include "vel/runtime/time/time.h"

namespace NVel::NTime
{
	struct CCalendar
	{
		int64_t m_Year = 0;
		int64_t m_Month = 1;      // 1..12
		int64_t m_DayOfYear = 0;  // 0 = January 1
		int64_t m_DayOfMonth = 1; // 1-based
		int64_t m_DayOfWeek = 0;  // 0 = Monday .. 6 = Sunday
		int64_t m_Hour = 0;
		int64_t m_Minute = 0;
		int64_t m_Second = 0;
		double m_Fraction = 0.0;  // of the second, 0 <= f < 1
		int32_t m_bLeapYear = 0;

		bool operator==(CCalendar const &) const noexcept = default;
	};

	inline constexpr int64_t mc_SecondsPerDay = 86400;
	inline constexpr int64_t mc_SecondsPerCommonYear = 31536000;
	inline constexpr int64_t mc_SecondsPerLeapYear = 31622400;
	// 365.2425 days: the estimate of the year from the seconds.
	inline constexpr int64_t mc_SecondsPerAverageYear = 31556952;

	constexpr bool fg_IsLeapYear(int64_t _Year) noexcept
	{
		return _Year != 0 && (_Year % 4) == 0 && ((_Year % 100) != 0 || (_Year % 400) == 0);
	}

	constexpr int64_t fg_GetYearLengthSeconds(int64_t _Year) noexcept
	{
		return fg_IsLeapYear(_Year) ? mc_SecondsPerLeapYear : mc_SecondsPerCommonYear;
	}

	// Seconds value (epoch offset included) of 00:00:00 on January 1 of the year.
	constexpr umint fg_GetYearStartSeconds(int64_t _Year) noexcept
	{
		int64_t Before = _Year > 0 ? _Year - 1 : (_Year < 0 ? _Year + 1 : 0);
		int64_t LeapDays = Before / 400 + Before / 4 - Before / 100;
		return umint(LeapDays * mc_SecondsPerDay) + umint(_Year) * umint(mc_SecondsPerCommonYear) + mc_CalendarEpoch;
	}

	// Fills the record from seconds since the epoch; the fraction comes from the time.
	void fg_SecondsToCalendar(CTime const &_Time, umint _SecondsSinceEpoch, CCalendar &o_Calendar) noexcept;

	// "Mon".."Sun" for 0..6, "" otherwise. Constant texts.
	char const *fg_GetDayOfWeekShortName(int32_t _DayOfWeek) noexcept;
	// "Jan".."Dec" for 1..12, "" otherwise. Constant texts.
	char const *fg_GetMonthShortName(int32_t _Month) noexcept;
}
