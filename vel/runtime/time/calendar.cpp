/*
 * Breaks a count of seconds into calendar fields and names days and months. A time first loses its
 * epoch offset; then the year is estimated and corrected until the remainder fits inside it. The
 * other fields follow from that year and remainder, except the fraction, taken straight from the
 * time.
 */
#include "vel/runtime/time/calendar.h"

namespace NVel::NTime
{
	namespace
	{
		// Days before each month in a common year.
		constexpr int64_t gc_DaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

		constexpr char const *gc_DayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
		constexpr char const *gc_MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	}

	void fg_SecondsToCalendar(CTime const &_Time, umint _SecondsSinceEpoch, CCalendar &o_Calendar) noexcept
	{
		// The average-year estimate is off by at most one year either way; stepped into place below.
		int64_t Year = int64_t(_SecondsSinceEpoch / umint(mc_SecondsPerAverageYear));
		// Years from 1 up to the one before, for counting leap days: 2024 gives 2023, so 505 - 20
		// + 5 = 490.
		int64_t Before = Year > 0 ? Year - 1 : 0;
		// Wrapping unsigned arithmetic: the terms are near 2^64 late in the range, the remainder is small.
		int64_t Remainder = int64_t(_SecondsSinceEpoch - umint(Year) * umint(mc_SecondsPerCommonYear)
			- umint(mc_SecondsPerDay * (Before / 4 - Before / 100 + Before / 400)));
		while (Remainder < 0)
		{
			--Year;
			Remainder += fg_GetYearLengthSeconds(Year);
		}
		// Second 31536000 is estimated as year 0; this step makes it year 1, remainder 0.
		while (Remainder >= fg_GetYearLengthSeconds(Year))
		{
			Remainder -= fg_GetYearLengthSeconds(Year);
			++Year;
		}

		bool bLeap = fg_IsLeapYear(Year);
		int64_t DayOfYear = Remainder / mc_SecondsPerDay;
		int64_t SecondOfDay = Remainder - DayOfYear * mc_SecondsPerDay;

		int64_t DayNumber = 365 * Year + (Year - 1) / 4 - (Year - 1) / 100 + (Year - 1) / 400 + DayOfYear - 1;
		int64_t DayOfWeek = DayNumber % 7;
		// January 1 of year 0 gives -1, hence 6, Sunday.
		if (DayOfWeek < 0)
			DayOfWeek += 7;

		// Fits leap years to the common-year table: day 59, February 29, becomes 58 like February
		// 28, so the flag must tell them apart below.
		bool bShifted = bLeap && DayOfYear >= 59;
		int64_t CommonDay = bShifted ? DayOfYear - 1 : DayOfYear;
		int64_t Month = 12;
		while (Month > 1 && gc_DaysBeforeMonth[Month - 1] > CommonDay)
			--Month;
		int64_t DayOfMonth;
		if (bShifted && Month == 2)
			DayOfMonth = CommonDay - 29; // February 29
		else
			DayOfMonth = CommonDay - gc_DaysBeforeMonth[Month - 1] + 1;

		o_Calendar.m_Year = Year;
		o_Calendar.m_Month = Month;
		o_Calendar.m_DayOfYear = DayOfYear;
		o_Calendar.m_DayOfMonth = DayOfMonth;
		o_Calendar.m_DayOfWeek = DayOfWeek;
		o_Calendar.m_Hour = SecondOfDay / 3600;
		o_Calendar.m_Minute = (SecondOfDay % 3600) / 60;
		o_Calendar.m_Second = SecondOfDay % 60;
		o_Calendar.m_Fraction = _Time.f_GetFractionDouble();
		o_Calendar.m_bLeapYear = bLeap ? 1 : 0;
	}

	char const *fg_GetDayOfWeekShortName(int32_t _DayOfWeek) noexcept
	{
		if (_DayOfWeek < 0 || _DayOfWeek > 6)
			return "";
		return gc_DayNames[_DayOfWeek];
	}

	char const *fg_GetMonthShortName(int32_t _Month) noexcept
	{
		if (_Month < 1 || _Month > 12)
			return "";
		return gc_MonthNames[_Month - 1];
	}

	CCalendar CTime::f_GetCalendar() const noexcept
	{
		CCalendar Calendar;
		umint Seconds = umint(m_Seconds);
		// Keeps the subtraction below from wrapping; times before the epoch yield the default
		// record.
		if (Seconds == mc_InvalidSeconds || Seconds < mc_CalendarEpoch)
			return Calendar;
		fg_SecondsToCalendar(*this, Seconds - mc_CalendarEpoch, Calendar);
		return Calendar;
	}
}
