/*
 * Checks CTime arithmetic and conversions and the bitwise ordering of doubles at their edges. A
 * CTime is whole seconds plus a fraction counted in units that stays below mc_FractionUnit;
 * negative values keep a non-negative fraction and borrow from the seconds. Most cases here test
 * that bound: where a sum carries, a difference borrows, or rounding could reach a full second.
 * The ordering functions are tested alongside because the clock limits its slew with them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/double_order.h"
#include "vel/runtime/time/time.h"

using namespace NVel;
using namespace NVel::NTime;

TEST(CTime, AddCarriesExactlyOneSecond)
{
	CTime A(10, mc_FractionUnit / 2);
	// Written as the unit minus its half, so the two fractions add up to exactly one second even
	// if the unit is odd. 10 + 5 and the carry give 16.
	CTime B(5, mc_FractionUnit - mc_FractionUnit / 2);
	EXPECT_EQ(A.f_Add(B), CTime(16, 0));
	EXPECT_EQ(A.f_Add(CTime(0, 1)), CTime(10, mc_FractionUnit / 2 + 1));
	// The largest possible fractions add up to 2 * unit - 2, so a single carry is enough to bring
	// any sum back under the bound.
	EXPECT_EQ(CTime(1, mc_FractionUnit - 1).f_Add(CTime(0, mc_FractionUnit - 1)), CTime(2, mc_FractionUnit - 2));
	// Spans are signed.
	EXPECT_EQ(CTime(10, 0).f_Add(CTime(-3, 5)), CTime(7, 5));
}

TEST(CTime, Subtract)
{
	struct CCase
	{
		CTime m_A;
		CTime m_B;
		CTime m_Expected;
	};
	// A negative fraction borrows a second: 40 - 100 is -60 and 20 - 50 is below 0, which gives
	// -61 and the unit less 30. In the limit cases -1 stands for the largest unsigned second
	// count. The last one is held at the limit first and borrows after, so it ends one second
	// beyond.
	CCase const Cases[] = {
		{CTime(100, 50), CTime(40, 20), CTime(60, 30)},
		// A later time from an earlier one with a larger fraction.
		{CTime(40, 20), CTime(100, 50), CTime(-61, 20 - 50 + mc_FractionUnit)},
		{CTime(100, 20), CTime(40, 50), CTime(59, mc_FractionUnit - 30)},
		{CTime(7, 5), CTime(7, 9), CTime(-1, mc_FractionUnit - 4)},
		{CTime(7, 9), CTime(7, 9), CTime(0, 0)},
		// Differences beyond the limit are held there.
		{CTime(-1, 0), CTime(0, 0), CTime(mc_MaxSpanSeconds, 0)},
		{CTime(0, 0), CTime(-1, 0), CTime(-mc_MaxSpanSeconds, 0)},
		{CTime(0, 0), CTime(-1, 1), CTime(-mc_MaxSpanSeconds - 1, mc_FractionUnit - 1)},
	};
	for (CCase const &Case : Cases)
	{
		CTime Result = Case.m_A.f_Subtract(Case.m_B);
		EXPECT_EQ(Result.m_Seconds, Case.m_Expected.m_Seconds) << Case.m_A.m_Seconds << " - " << Case.m_B.m_Seconds;
		EXPECT_EQ(Result.m_Fraction, Case.m_Expected.m_Fraction) << Case.m_A.m_Seconds << " - " << Case.m_B.m_Seconds;
		EXPECT_LT(Result.m_Fraction, mc_FractionUnit);
	}
}

TEST(CTime, FromSecondsAndSpans)
{
	CTime Time = CTime::fs_FromSeconds(1.5);
	EXPECT_EQ(Time.m_Seconds, 1);
	EXPECT_NEAR(Time.f_GetFractionDouble(), 0.5, 1e-15);

	// A negative value keeps its fraction within one second.
	Time = CTime::fs_FromSeconds(-1.25);
	// Truncation gives -1 and -0.25; the borrow turns that into -2 and 0.75.
	EXPECT_EQ(Time.m_Seconds, -2);
	EXPECT_NEAR(Time.f_GetFractionDouble(), 0.75, 1e-15);
	EXPECT_LT(Time.m_Fraction, mc_FractionUnit);
	// A whole negative number has no fraction left, so nothing is borrowed and it stays -3.
	EXPECT_EQ(CTime::fs_FromSeconds(-3.0), CTime(-3, 0));
	// Adding 1.0 to -1e-300 rounds to exactly 1.0, a full second of units. It has to be held one
	// unit below to keep the bound.
	EXPECT_LT(CTime::fs_FromSeconds(-1e-300).m_Fraction, mc_FractionUnit);
	EXPECT_EQ(CTime::fs_FromSeconds(1e300).m_Seconds, mc_MaxSpanSeconds);
	EXPECT_EQ(CTime::fs_FromSeconds(-1e300).m_Seconds, -mc_MaxSpanSeconds);
	// NaN fails both range comparisons, so it needs its own answer: zero and not one of the
	// limits.
	EXPECT_EQ(CTime::fs_FromSeconds(std::numeric_limits<double>::quiet_NaN()), CTime(0, 0));

	Time = CTime::fs_CreateSpan(1, 2, 3, 4, 5, 0.5);
	EXPECT_EQ(Time.m_Seconds, 604800 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5);
	EXPECT_EQ(Time.m_Fraction, CTime::fs_FractionToUnits(0.5));
	// A fraction of a second or more moves its whole seconds over instead of breaking the bound.
	Time = CTime::fs_CreateSpan(0, 0, 0, 0, 5, 2.25);
	// 2.25 splits into two seconds, which join the five, and a quarter left as the fraction.
	EXPECT_EQ(Time.m_Seconds, 7);
	EXPECT_NEAR(Time.f_GetFractionDouble(), 0.25, 1e-15);

	Time = CTime::fs_FromCalendar(1601, 0.5);
	EXPECT_EQ(umint(Time.m_Seconds), fg_GetYearStartSeconds(1601));
	EXPECT_NEAR(Time.f_GetFractionDouble(), 0.5, 1e-15);
	CCalendar Calendar = Time.f_GetCalendar();
	EXPECT_EQ(Calendar.m_Year, 1601);
	EXPECT_EQ(Calendar.m_DayOfWeek, 0); // 1601-01-01 was a Monday
}

TEST(CTime, SpanParts)
{
	struct CCase
	{
		int64_t m_Seconds;
		int64_t m_Minutes;
		int64_t m_SecondsPart;
	};
	// The parts are remainders that keep the sign of the span: -942 s is -15 minutes and -42
	// seconds. Whole hours and days drop out, so 3600 gives 0 and 0.
	for (CCase const &Case : {CCase{3 * 86400 + 2 * 3600 + 15 * 60 + 42, 15, 42}, CCase{59, 0, 59}, CCase{-(15 * 60 + 42), -15, -42}, CCase{3600, 0, 0}})
	{
		CTime Span(Case.m_Seconds, 0);
		EXPECT_EQ(Span.f_GetMinutesPart(), Case.m_Minutes) << Case.m_Seconds;
		EXPECT_EQ(Span.f_GetSecondsPart(), Case.m_SecondsPart) << Case.m_Seconds;
	}
}

TEST(CTime, FractionConversions)
{
	EXPECT_EQ(CTime::fs_FractionToUnits(0.0), umint(0));
	// The literal is the largest double below 1. If it converted to a full unit, a valid fraction
	// would break the bound.
	EXPECT_LT(CTime::fs_FractionToUnits(0.9999999999999999), mc_FractionUnit);
	EXPECT_NEAR(CTime::fs_UnitsToFraction(mc_FractionUnit / 4), 0.25, 1e-15);
	EXPECT_NEAR(CTime::fs_UnitsToFraction(mc_FractionUnit), 1.0, 1e-15);
}

TEST(CDoubleOrder, TotalOrderOfBitPatterns)
{
	struct CCase
	{
		double m_A;
		double m_B;
		bool m_bLess;
	};
	double const Denormal = std::numeric_limits<double>::denorm_min();
	double const Infinity = std::numeric_limits<double>::infinity();
	// The sign decides first, so -0.0 comes before 0.0. Between two negatives the larger magnitude
	// is the smaller value, and equal values are not less either way, as a strict order needs.
	CCase const Cases[] = {
		{-0.0, 0.0, true},
		{0.0, -0.0, false},
		{-2.0, -1.0, true},
		{-1.0, -2.0, false},
		{1.0, 1.0, false},
		{-1.0, -1.0, false},
		{1.0, 2.0, true},
		{-1e300, 1e-300, true},
		{0.0, Denormal, true},
		{Denormal, std::numeric_limits<double>::min(), true},
		{-Denormal, -0.0, true},
		{1e308, Infinity, true},
		{-Infinity, -1e308, true},
		{0.5, -0.5, false},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(NMisc::fg_DoubleLess(Case.m_A, Case.m_B), Case.m_bLess) << Case.m_A << " < " << Case.m_B;

	// The slew limits as the clock applies them.
	EXPECT_EQ(NMisc::fg_DoubleMax(NMisc::fg_DoubleMin(-0.8, 0.5), -0.5), -0.5);
	// The inner minimum caps the value at 0.5 and the outer maximum keeps it from falling below
	// -0.5. 0.8 is cut to 0.5, while -0.02 lies between the limits and passes unchanged.
	EXPECT_EQ(NMisc::fg_DoubleMax(NMisc::fg_DoubleMin(0.8, 0.5), -0.5), 0.5);
	EXPECT_EQ(NMisc::fg_DoubleMax(NMisc::fg_DoubleMin(-0.02, 0.5), -0.5), -0.02);
}
