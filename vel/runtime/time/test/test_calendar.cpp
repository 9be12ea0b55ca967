/*
 * Checks seconds-to-date conversion, weekday and month names and the time texts against day counts
 * worked out separately by integer arithmetic. Seconds appear on two scales: fg_Calendar takes
 * them from the calendar epoch, while CTime and fg_GetYearStartSeconds include mc_CalendarEpoch,
 * so the tests subtract or add it when they cross over. The reference helpers feed fg_At, which
 * builds the CTime values for the round trip and the text tests. The reference holds from year 1
 * on, so year 0 is checked with plain day numbers instead.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/time.h"

using namespace NVel;
using namespace NVel::NTime;

namespace
{
	// Days from 1970-01-01 of a proleptic Gregorian date (year 0 is a leap year here).
	int64_t fg_DaysFromCivil(int64_t _Year, int64_t _Month, int64_t _Day)
	{
		// January and February count as the last months of the year before, which puts the leap
		// day at the very end of the shifted year. 2024-02-29 becomes year 2023, month index 11.
		_Year -= _Month <= 2;
		// Division truncates toward zero, so 399 is taken off negative years to round down. Year
		// -1 (January of year 0) gives -400 / 400 = -1, which keeps YearOfEra at 399 and not
		// negative.
		int64_t Era = (_Year >= 0 ? _Year : _Year - 399) / 400;
		int64_t YearOfEra = _Year - Era * 400;
		// Months run from March = 0 to February = 11, and (153 * m + 2) / 5 is the number of days
		// before month m: April gives 155 / 5 = 31, May 308 / 5 = 61.
		int64_t DayOfYear = (153 * (_Month + (_Month > 2 ? -3 : 9)) + 2) / 5 + _Day - 1;
		int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
		// 400 Gregorian years have 146097 days. 719468 is the distance from 0000-03-01, where the
		// shifted count begins, to 1970-01-01.
		return Era * 146097 + DayOfEra - 719468;
	}

	// Reference for years from 1 on: our year 0 has 365 days, so count from 0001-01-01 and add them.
	umint fg_ReferenceSeconds(int64_t _Year, int64_t _Month, int64_t _Day, int64_t _Hour, int64_t _Minute, int64_t _Second)
	{
		// 0001-01-01 comes out as day 365, right after the 365 days of year 0. A date in year 0
		// would be wrong here, because fg_DaysFromCivil gives that year 366 days.
		int64_t Days = fg_DaysFromCivil(_Year, _Month, _Day) - fg_DaysFromCivil(1, 1, 1) + 365;
		return umint(Days * 86400 + _Hour * 3600 + _Minute * 60 + _Second);
	}

	int64_t fg_ReferenceWeekday(int64_t _Year, int64_t _Month, int64_t _Day)
	{
		int64_t Days = fg_DaysFromCivil(_Year, _Month, _Day);
		// The second + 7 and % 7 bring dates before 1970 into 0 to 6: 1969-12-28 is day -4, -1
		// after the first remainder, and ends as 6, a Sunday.
		return ((Days + 3) % 7 + 7) % 7; // 1970-01-01 was a Thursday; 0 = Monday
	}

	int64_t fg_DaysInMonth(int64_t _Year, int64_t _Month)
	{
		constexpr int64_t c_Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
		// The month is 1 to 12 and is not checked. The leap day comes from fg_IsLeapYear, itself
		// under test, so the LeapYears cases have to hold for this to be a usable bound.
		return c_Days[_Month - 1] + (_Month == 2 && fg_IsLeapYear(_Year) ? 1 : 0);
	}

	CCalendar fg_Calendar(umint _SecondsSinceEpoch)
	{
		CCalendar Calendar;
		fg_SecondsToCalendar(CTime(), _SecondsSinceEpoch, Calendar);
		return Calendar;
	}

	std::string fg_Text(CTime const &_Time)
	{
		// The length is passed on, so the comparison covers the whole text the string object
		// reports and not just the part up to a terminator.
		CTimeStrFixed Text = _Time.f_GetTimeStrFixed();
		return std::string(Text.f_GetStr(), size_t(Text.f_GetLen()));
	}

	CTime fg_At(int64_t _Year, int64_t _Month, int64_t _Day, int64_t _Hour, int64_t _Minute, int64_t _Second, double _Fraction)
	{
		// Needs a year from 1 on, like the reference, and a fraction below one second, since the
		// units are stored without a carry into the seconds.
		return CTime(int64_t(mc_CalendarEpoch + fg_ReferenceSeconds(_Year, _Month, _Day, _Hour, _Minute, _Second)), CTime::fs_FractionToUnits(_Fraction));
	}
}

TEST(CCalendar, LeapYears)
{
	struct CCase
	{
		int64_t m_Year;
		bool m_bLeap;
	};
	// Covers the three Gregorian rules: divisible by 4 (2024), by 100 (1900, 2100) and by 400
	// (2000, 1600). Year 0 is the exception, a common year although 400 divides it.
	for (CCase const &Case : {CCase{2000, true}, CCase{2024, true}, CCase{1900, false}, CCase{2100, false}, CCase{2023, false}, CCase{0, false},
			 CCase{4, true}, CCase{400, true}, CCase{1600, true}})
	{
		EXPECT_EQ(fg_IsLeapYear(Case.m_Year), Case.m_bLeap) << Case.m_Year;
		// The year start already includes the epoch, so it is taken off before the conversion,
		// which counts from the epoch.
		CCalendar Calendar = fg_Calendar(fg_GetYearStartSeconds(Case.m_Year) - mc_CalendarEpoch);
		EXPECT_EQ(Calendar.m_bLeapYear, Case.m_bLeap ? 1 : 0) << Case.m_Year;
	}

	// February 29 where it exists; March 1 follows February 28 where it does not.
	for (int64_t Year : {2000, 2024})
	{
		// January and 28 days of February make 59 days, so the zero-based day 59 is February 29 in
		// a leap year and day 60 is March 1.
		CCalendar Calendar = fg_Calendar(fg_GetYearStartSeconds(Year) - mc_CalendarEpoch + 59 * 86400);
		EXPECT_EQ(Calendar.m_Month, 2) << Year;
		EXPECT_EQ(Calendar.m_DayOfMonth, 29) << Year;
		Calendar = fg_Calendar(fg_GetYearStartSeconds(Year) - mc_CalendarEpoch + 60 * 86400);
		EXPECT_EQ(Calendar.m_Month, 3) << Year;
		EXPECT_EQ(Calendar.m_DayOfMonth, 1) << Year;
	}
	for (int64_t Year : {1900, 2100})
	{
		// The same day 59 is already March 1 in a common year.
		CCalendar Calendar = fg_Calendar(fg_GetYearStartSeconds(Year) - mc_CalendarEpoch + 59 * 86400);
		EXPECT_EQ(Calendar.m_Month, 3) << Year;
		EXPECT_EQ(Calendar.m_DayOfMonth, 1) << Year;
		EXPECT_EQ(fg_GetYearStartSeconds(Year + 1) - fg_GetYearStartSeconds(Year), umint(31536000)) << Year;
	}

	// Year 0 is a common year.
	EXPECT_EQ(fg_GetYearStartSeconds(0), mc_CalendarEpoch);
	EXPECT_EQ(fg_GetYearStartSeconds(1) - fg_GetYearStartSeconds(0), umint(365 * 86400));
	// Day numbers count from 0, so 364 is the last day of a 365-day year and 365 the first of year
	// 1.
	CCalendar LastOfYear0 = fg_Calendar(364 * 86400);
	EXPECT_EQ(LastOfYear0.m_Year, 0);
	EXPECT_EQ(LastOfYear0.m_Month, 12);
	EXPECT_EQ(LastOfYear0.m_DayOfMonth, 31);
	CCalendar FirstOfYear1 = fg_Calendar(365 * 86400);
	EXPECT_EQ(FirstOfYear1.m_Year, 1);
	EXPECT_EQ(FirstOfYear1.m_DayOfYear, 0);
}

TEST(CCalendar, YearEstimateSteppedBack)
{
	// The average-year estimate lands on 2037 here.
	umint Seconds = fg_ReferenceSeconds(2036, 12, 31, 23, 59, 59);
	// Guards the premise: these seconds are about 2375 past 2037 average years of 31556952 s, yet
	// the date is still in 2036. If the division gave 2036, the test would no longer reach the
	// step back.
	ASSERT_EQ(Seconds / 31556952, umint(2037));
	CCalendar Calendar = fg_Calendar(Seconds);
	EXPECT_EQ(Calendar.m_Year, 2036);
	EXPECT_EQ(Calendar.m_Month, 12);
	EXPECT_EQ(Calendar.m_DayOfMonth, 31);
	// Zero-based, so 365 is the last day of a year with 366 days.
	EXPECT_EQ(Calendar.m_DayOfYear, 365);
	EXPECT_EQ(Calendar.m_Hour, 23);
	EXPECT_EQ(Calendar.m_Minute, 59);
	EXPECT_EQ(Calendar.m_Second, 59);
	EXPECT_EQ(Calendar.m_bLeapYear, 1);
}

TEST(CCalendar, FirstSecondOfEveryYear)
{
	// Starts at 1 because the reference is not valid for year 0. The second before year 1 still
	// reaches back into year 0 and must give its December 31.
	for (int64_t Year = 1; Year <= 9999; ++Year)
	{
		umint Start = fg_GetYearStartSeconds(Year);
		ASSERT_EQ(Start - mc_CalendarEpoch, fg_ReferenceSeconds(Year, 1, 1, 0, 0, 0)) << Year;
		CCalendar Calendar = fg_Calendar(Start - mc_CalendarEpoch);
		ASSERT_EQ(Calendar.m_Year, Year);
		ASSERT_EQ(Calendar.m_Month, 1) << Year;
		ASSERT_EQ(Calendar.m_DayOfMonth, 1) << Year;
		ASSERT_EQ(Calendar.m_Hour, 0) << Year;
		// The last second of the year before still belongs to it.
		CCalendar Before = fg_Calendar(Start - mc_CalendarEpoch - 1);
		ASSERT_EQ(Before.m_Year, Year - 1);
		ASSERT_EQ(Before.m_Month, 12) << Year;
		ASSERT_EQ(Before.m_DayOfMonth, 31) << Year;
		ASSERT_EQ(Before.m_Second, 59) << Year;
	}
}

TEST(CCalendar, RoundTripAgainstReference)
{
	// A fixed seed makes the sequence the same on each run, so a failing date can be reproduced.
	std::mt19937_64 Random(20261214);
	for (int i = 0; i < 200000; ++i)
	{
		int64_t Year = int64_t(Random() % 9999) + 1;
		int64_t Month = int64_t(Random() % 12) + 1;
		// The bound depends on the year and month just drawn, so those draws have to come first;
		// otherwise dates such as April 31 could arise.
		int64_t Day = int64_t(Random() % umint(fg_DaysInMonth(Year, Month))) + 1;
		int64_t Hour = int64_t(Random() % 24);
		int64_t Minute = int64_t(Random() % 60);
		int64_t Second = int64_t(Random() % 60);
		// 0.25 is exact in binary, so a difference in the fraction found below would come from the
		// conversion and not from the literal.
		CTime Time = fg_At(Year, Month, Day, Hour, Minute, Second, 0.25);
		CCalendar Calendar = Time.f_GetCalendar();
		ASSERT_EQ(Calendar.m_Year, Year);
		ASSERT_EQ(Calendar.m_Month, Month) << Year << "-" << Month << "-" << Day;
		ASSERT_EQ(Calendar.m_DayOfMonth, Day) << Year << "-" << Month << "-" << Day;
		// The difference of two civil dates gives the zero-based day of the year without using the
		// leap year code under test: March 1, 2024 gives 31 + 29 = 60.
		ASSERT_EQ(Calendar.m_DayOfYear, fg_DaysFromCivil(Year, Month, Day) - fg_DaysFromCivil(Year, 1, 1));
		ASSERT_EQ(Calendar.m_DayOfWeek, fg_ReferenceWeekday(Year, Month, Day)) << Year << "-" << Month << "-" << Day;
		ASSERT_EQ(Calendar.m_Hour, Hour);
		ASSERT_EQ(Calendar.m_Minute, Minute);
		ASSERT_EQ(Calendar.m_Second, Second);
		ASSERT_DOUBLE_EQ(Calendar.m_Fraction, 0.25);
		ASSERT_EQ(Calendar.m_bLeapYear, fg_IsLeapYear(Year) ? 1 : 0);
		// And back: the year start and the day and time of day give the seconds again.
		ASSERT_EQ(fg_GetYearStartSeconds(Year) + umint(Calendar.m_DayOfYear * 86400 + Hour * 3600 + Minute * 60 + Second), umint(Time.m_Seconds));
	}
}

TEST(CCalendar, WeekdaysAndNames)
{
	CCalendar Calendar = fg_At(1970, 1, 1, 0, 0, 0, 0.0).f_GetCalendar();
	EXPECT_EQ(Calendar.m_DayOfWeek, 3);
	EXPECT_STREQ(fg_GetDayOfWeekShortName(int32_t(Calendar.m_DayOfWeek)), "Thu");
	EXPECT_EQ(fg_At(2024, 12, 16, 12, 0, 0, 0.0).f_GetCalendar().m_DayOfWeek, 0); // a Monday
	EXPECT_EQ(fg_At(2000, 1, 1, 0, 0, 0, 0.0).f_GetCalendar().m_DayOfWeek, 5);    // a Saturday

	// Weekdays are indexed from 0 and months from 1, so the valid ends are 0 and 6, and 1 and 12.
	// The indices just outside both ranges are tried too.
	EXPECT_STREQ(fg_GetDayOfWeekShortName(0), "Mon");
	EXPECT_STREQ(fg_GetDayOfWeekShortName(6), "Sun");
	EXPECT_STREQ(fg_GetDayOfWeekShortName(7), "");
	EXPECT_STREQ(fg_GetDayOfWeekShortName(-1), "");
	EXPECT_STREQ(fg_GetMonthShortName(1), "Jan");
	EXPECT_STREQ(fg_GetMonthShortName(12), "Dec");
	EXPECT_STREQ(fg_GetMonthShortName(0), "");
	EXPECT_STREQ(fg_GetMonthShortName(13), "");
}

TEST(CCalendar, EmptyRecordForInvalidAndEarlyTimes)
{
	CCalendar Empty;
	EXPECT_EQ(CTime::fs_Invalid().f_GetCalendar(), Empty);
	// One second short of the epoch there is no date to give. The non-zero fraction must not keep
	// the record from matching the default one.
	EXPECT_EQ(CTime(int64_t(mc_CalendarEpoch - 1), 12345).f_GetCalendar(), Empty);
	EXPECT_EQ(CTime(0, 0).f_GetCalendar(), Empty);
	EXPECT_EQ(Empty.m_Month, 1);
	EXPECT_EQ(Empty.m_DayOfMonth, 1);
	EXPECT_EQ(Empty.m_Year, 0);

	// The epoch itself is a real date: year 0, January 1.
	CCalendar Epoch = CTime(int64_t(mc_CalendarEpoch), 0).f_GetCalendar();
	EXPECT_EQ(Epoch.m_Year, 0);
	// Year 1 begins on a Monday; 365 days earlier is 52 weeks and one day back, a Sunday.
	EXPECT_EQ(Epoch.m_DayOfWeek, 6);
}

TEST(CCalendar, LateTimesDoNotOverflow)
{
	// Near the top of the unsigned range the terms of the remainder pass 2^63.
	CTime Late(int64_t(~umint(0) - 1), 0);
	CCalendar Calendar = Late.f_GetCalendar();
	// Rebuilds the seconds from the parts in unsigned arithmetic. As int64_t the time is -2, so
	// the match shows that the calendar reads the seconds as 2^64 - 2.
	umint Back = fg_GetYearStartSeconds(Calendar.m_Year) + umint(Calendar.m_DayOfYear * 86400 + Calendar.m_Hour * 3600 + Calendar.m_Minute * 60 + Calendar.m_Second);
	EXPECT_EQ(Back, umint(Late.m_Seconds));
	// 2^64 seconds divided by 31556952 is about 5.8e11 years, and the epoch offset takes part of
	// that away.
	EXPECT_GT(Calendar.m_Year, int64_t(500000000000));
}

TEST(CTimeStr, DateTimeText)
{
	EXPECT_EQ(fg_Text(CTime::fs_Invalid()), "0-01-01 00:00:00.000");
	// Five seconds on the raw scale lie before the calendar epoch, so the text is that of the
	// empty record.
	EXPECT_EQ(fg_Text(CTime(5, 0)), "0-01-01 00:00:00.000");
	EXPECT_EQ(fg_Text(fg_At(2024, 2, 29, 13, 5, 9, 0.25)), "2024-02-29 13:05:09.250");
	EXPECT_EQ(fg_Text(fg_At(2036, 12, 31, 23, 59, 59, 0.0)), "2036-12-31 23:59:59.000");
	// The year is not padded while the other fields are. 1.5 ms plus 0.5 is cut to 2, so the half
	// rounds up.
	EXPECT_EQ(fg_Text(fg_At(7, 3, 4, 5, 6, 7, 0.0015)), "7-03-04 05:06:07.002");
	// Rounded, but never into the next second.
	EXPECT_EQ(fg_Text(fg_At(2024, 1, 1, 0, 0, 0, 0.9996)), "2024-01-01 00:00:00.999");
	// 0.4 ms plus 0.5 is 0.9, which is cut to 0.
	EXPECT_EQ(fg_Text(fg_At(2024, 1, 1, 0, 0, 0, 0.0004)), "2024-01-01 00:00:00.000");

	CTime Time = fg_At(2024, 2, 29, 13, 5, 9, 0.25);
	auto Text = Time.f_GetTimeStr();
	EXPECT_EQ(std::string(Text.f_GetStr(), size_t(Text.f_GetLen())), "2024-02-29 13:05:09.250");
	auto DateTime = Time.f_GetDateTimeStr();
	EXPECT_EQ(std::string(DateTime.f_GetStr(), size_t(DateTime.f_GetLen())), "2024-02-29 13:05:09.250");
}

TEST(CTimeStr, FileTimeText)
{
	struct CCase
	{
		double m_Fraction;
		char const *m_pExpected;
	};
	// The last field keeps the last three characters of the milliseconds with three decimals.
	for (CCase const &Case : {CCase{0.123456, "2024-02-29_13.05.09.456"}, CCase{0.0005, "2024-02-29_13.05.09.500"}, CCase{0.0, "2024-02-29_13.05.09.000"}})
	{
		CTimeStrFixed Text = fg_At(2024, 2, 29, 13, 5, 9, Case.m_Fraction).f_GetFileTimeStrFixed();
		EXPECT_STREQ(Text.f_GetStr(), Case.m_pExpected) << Case.m_Fraction;
	}
	// The other string type is filled from the fixed text, so both forms have to agree.
	auto Text = fg_At(2024, 2, 29, 13, 5, 9, 0.0).f_GetFileTimeStr();
	EXPECT_EQ(std::string(Text.f_GetStr(), size_t(Text.f_GetLen())), "2024-02-29_13.05.09.000");
}
