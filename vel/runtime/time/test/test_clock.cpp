/*
 * Drives CRuntimeClock with a fake source whose counter, system time, tick count and zone are set
 * by hand, then reads the clock and compares the result with the system time the fake reports. The
 * first use calibrates the clock; later reads follow the counter and, once a second has passed,
 * compare with the system time, which leads to no change, a slew or a jump. Tests therefore set
 * the source up before the first call and advance it between reads. A few tests at the end use the
 * process clock, which is shared and keeps its state from one test to the next.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/clock.h"
#include "vel/runtime/time/time_stamp_counter.h"

using namespace NVel;
using namespace NVel::NTime;

namespace
{
	// Ten million ticks a second makes one counter tick as long as one file time unit, 100 ns.
	constexpr int64_t gc_Frequency = 10000000;
	constexpr umint gc_FileTimePerSecond = 10000000;
	// 2024-06-01 00:00:00 UTC in file time units.
	constexpr umint gc_StartFileTime = 133616832000000000ull;

	// Stands in for the system clocks. The fields are public so that a test can move one clock
	// without the others, which is how drift, a backward counter and a timer wrap are produced.
	class CFakeSource : public ICClockSource
	{
	public:
		bool f_QueryCounter(int64_t &o_Value) override
		{
			o_Value = m_Counter;
			return true;
		}
		bool f_QueryFrequency(int64_t &o_Frequency) override
		{
			o_Frequency = m_Frequency;
			// A frequency of 0 makes the query fail, which is how a test plays a machine without a
			// performance counter.
			return m_Frequency != 0;
		}
		umint f_GetSystemFileTime() override
		{
			return m_FileTime;
		}
		uint32_t f_GetMilliseconds() override
		{
			return m_Milliseconds;
		}
		void f_BeginMillisecondPeriod() override
		{
			++m_nBeginPeriod;
		}
		void f_GetTimeZone(CClockZoneInfo &o_Zone) override
		{
			o_Zone = m_Zone;
			++m_nZoneReads;
		}
		umint f_GetTickMilliseconds() override
		{
			return m_TickMilliseconds;
		}

		// Every clock moves on together by that many seconds.
		void f_Advance(double _Seconds)
		{
			// m_Milliseconds is not moved here, so a test running on the millisecond timer adds to
			// it itself. Rounding keeps a step such as 0.2 s from losing a tick to its binary
			// form.
			m_Counter += int64_t(std::llround(_Seconds * double(m_Frequency)));
			m_FileTime += umint(std::llround(_Seconds * double(gc_FileTimePerSecond)));
			m_TickMilliseconds += umint(std::llround(_Seconds * 1000.0));
		}

		// Not 0, so a base tick taken from the counter can be told from one never set.
		int64_t m_Counter = 5000;
		int64_t m_Frequency = gc_Frequency;
		umint m_FileTime = gc_StartFileTime;
		uint32_t m_Milliseconds = 1000;
		umint m_TickMilliseconds = 777000;
		int m_nBeginPeriod = 0;
		int m_nZoneReads = 0;
		CClockZoneInfo m_Zone;
	};

	// What a file time is on the clock's scale.
	CTime fg_FileTimeToTime(umint _FileTime)
	{
		// Whole seconds and the rest are split as integers first. A present-day file time is about
		// 1.3e17, beyond the 2^53 a double holds exactly, while the rest is below 1e7.
		CTime Since1601(int64_t(_FileTime / gc_FileTimePerSecond), CTime::fs_FractionToUnits(double(_FileTime % gc_FileTimePerSecond) / 1e7));
		return CTime::fs_FromCalendar(1601, 0.0).f_Add(Since1601);
	}

	double fg_SecondsBetween(CTime const &_Later, CTime const &_Earlier)
	{
		// Subtracts before converting, so the double holds a small span and not two large times
		// whose small difference would be lost.
		return _Later.f_Subtract(_Earlier).f_GetSecondsDouble();
	}

	class CClockTest : public ::testing::Test
	{
	protected:
		CFakeSource m_Source;
		// Declared after the source whose address it takes, so the source is built first and
		// destroyed last.
		CRuntimeClock m_Clock{&m_Source};
	};
}

TEST_F(CClockTest, CalibratesOnFirstRead)
{
	EXPECT_FALSE(m_Clock.f_IsCalibrated());
	CTime Time = m_Clock.f_GetTime();
	EXPECT_TRUE(m_Clock.f_IsCalibrated());
	EXPECT_EQ(Time, fg_FileTimeToTime(gc_StartFileTime));
	EXPECT_EQ(m_Clock.f_GetFrequency(), gc_Frequency);
	// The drift limits are kept in counter ticks: a tenth of a second is 1000000 and a minute is
	// 600000000.
	EXPECT_EQ(m_Clock.f_GetSmallDrift(), gc_Frequency / 10);
	EXPECT_EQ(m_Clock.f_GetLargeDrift(), gc_Frequency * 60);
	EXPECT_EQ(m_Clock.f_GetBaseTick(), 5000);
	EXPECT_FALSE(m_Clock.f_IsFallbackInUse());

	CCalendar Calendar = Time.f_GetCalendar();
	EXPECT_EQ(Calendar.m_Year, 2024);
	EXPECT_EQ(Calendar.m_Month, 6);
	EXPECT_EQ(Calendar.m_DayOfMonth, 1);

	// Counter steps between syncs give exact elapsed times.
	m_Source.m_Counter += gc_Frequency / 4;
	// The file time was left alone, so the quarter second can have come from nowhere but the
	// counter.
	EXPECT_NEAR(fg_SecondsBetween(m_Clock.f_GetTime(), Time), 0.25, 1e-9);
}

// A wait timed before anything read the time (the first bind of a process) sees the calibrated frequency,
// with a performance counter and without one, never 0 (its deadline would lie in the past).
TEST(CRuntimeClockFirstUse, TimingBeforeAnyReadCalibrates)
{
	for (int64_t CounterFrequency : {gc_Frequency, int64_t(0)})
	{
		SCOPED_TRACE(CounterFrequency);
		// Each pass makes a different call the first one on a new clock. Source and clock are
		// rebuilt because a clock calibrated by one pass could not show the effect of the next.
		for (int iFirst = 0; iFirst < 3; ++iFirst)
		{
			CFakeSource Source;
			Source.m_Frequency = CounterFrequency;
			CRuntimeClock Clock(&Source);
			// Without a counter the clock counts milliseconds, so its frequency is 1000.
			int64_t Expected = CounterFrequency ? CounterFrequency : 1000;
			if (iFirst == 0)
				EXPECT_EQ(Clock.f_GetFrequencyDouble(), double(Expected));
			else if (iFirst == 1)
				EXPECT_EQ(Clock.f_GetFrequency(), Expected);
			else
				Clock.f_GetClockTicks();
			EXPECT_TRUE(Clock.f_IsCalibrated()) << iFirst;
			EXPECT_EQ(Clock.f_GetFrequency(), Expected) << iFirst;
			int64_t Before = Clock.f_GetClockTicks();
			Source.f_Advance(0.5);
			Source.m_Milliseconds += 500;
			// Either way half a second results: 5000000 / 10000000 on the counter, 500 / 1000 on
			// the millisecond timer.
			EXPECT_NEAR(double(Clock.f_GetClockTicks() - Before) / Clock.f_GetFrequencyDouble(), 0.5, 1e-6) << iFirst;
		}
	}
}

TEST_F(CClockTest, SlewTable)
{
	struct CCase
	{
		double m_Drift; // seconds the system time is ahead of the clock
		double m_ExpectedRate;
	};
	// Up to 0.1 s nothing is done. Beyond that the rate is a tenth of the drift with the sign
	// turned, held within 0.5 either way: 0.2 gives -0.02, while 8 would give -0.8 and is held at
	// -0.5. 59 is still under the one-minute limit, so it is slewed and does not jump.
	CCase const Cases[] = {
		{0.05, 0.0},
		{-0.05, 0.0},
		{0.2, -0.02},
		{-0.2, 0.02},
		{1.0, -0.1},
		{8.0, -0.5},
		{-8.0, 0.5},
		{59.0, -0.5},
	};
	for (CCase const &Case : Cases)
	{
		CFakeSource Source;
		CRuntimeClock Clock(&Source);
		Clock.f_GetTime();
		// A whole second has to pass after calibration before the clock looks at the system time
		// again; without it no drift would be seen.
		Source.f_Advance(1.0);
		// A negative drift wraps when made unsigned, and the wrapping addition then subtracts:
		// -0.2 s takes 2000000 units off.
		Source.m_FileTime += umint(int64_t(std::llround(Case.m_Drift * 1e7)));
		CTime Time = Clock.f_GetTime();
		EXPECT_NEAR(Clock.f_GetSlewRate(), Case.m_ExpectedRate, 1e-6) << Case.m_Drift;
		// No jump: the read itself still follows the counter.
		EXPECT_NEAR(fg_SecondsBetween(Time, fg_FileTimeToTime(gc_StartFileTime)), 1.0, 1e-9) << Case.m_Drift;
	}
}

TEST_F(CClockTest, SlewWorksOffTheDrift)
{
	CTime Start = m_Clock.f_GetTime();
	m_Source.f_Advance(1.0);
	m_Source.m_FileTime += umint(2000000); // system 0.2 s ahead
	m_Clock.f_GetTime();
	ASSERT_NEAR(m_Clock.f_GetSlewRate(), -0.02, 1e-6);

	// Half a second on: this read applies the slew, the next one sees it.
	m_Source.m_Counter += gc_Frequency / 2;
	CTime First = m_Clock.f_GetTime();
	CTime Second = m_Clock.f_GetTime();
	EXPECT_NEAR(fg_SecondsBetween(First, Start), 1.5, 1e-9);
	// Half a second at a rate of 0.02 is 0.01 s. The counter did not move between the two reads,
	// so the gap is the correction alone.
	EXPECT_NEAR(fg_SecondsBetween(Second, First), 0.01, 1e-6);

	// Over the seconds that follow the clock closes in on the system time and the slew ends.
	for (int i = 0; i < 60; ++i)
	{
		// Just before this loop the counter alone moved by half a second, so the clock starts
		// about 0.31 s ahead of the system time (1.51 against 1.2) and the slew has to work in the
		// other direction.
		m_Source.m_Counter += gc_Frequency / 2;
		m_Source.m_FileTime += gc_FileTimePerSecond / 2;
		m_Clock.f_GetTime();
	}
	CTime Now = m_Clock.f_GetTime();
	// The slew stops once the drift is within the small limit, so a remainder of up to 0.1 s is
	// expected.
	EXPECT_LE(std::fabs(fg_SecondsBetween(fg_FileTimeToTime(m_Source.m_FileTime), Now)), 0.1 + 1e-6);
	EXPECT_EQ(m_Clock.f_GetSlewRate(), 0.0);
}

TEST_F(CClockTest, LargeDriftJumps)
{
	m_Clock.f_GetTime();
	m_Source.f_Advance(1.0);
	// One second over the one-minute limit, so the clock takes the system time over at once
	// instead of slewing.
	m_Source.m_FileTime += umint(61) * gc_FileTimePerSecond;
	CTime Time = m_Clock.f_GetTime();
	EXPECT_EQ(Time, fg_FileTimeToTime(m_Source.m_FileTime));
	EXPECT_EQ(m_Clock.f_GetSlewRate(), 0.0);
	m_Source.f_Advance(0.5);
	EXPECT_NEAR(fg_SecondsBetween(m_Clock.f_GetTime(), fg_FileTimeToTime(m_Source.m_FileTime)), 0.0, 1e-9);
}

TEST_F(CClockTest, SystemTimeSetBackKeepsTheCounter)
{
	m_Clock.f_GetTime();
	m_Source.f_Advance(5.0);
	m_Clock.f_GetTime();
	// Set back by an hour, far more than has elapsed since calibration.
	m_Source.f_Advance(1.0);
	// Only the system time goes back. The counter has moved on, and the clock must not mistake the
	// negative system time span for a counter running backwards.
	m_Source.m_FileTime -= umint(3600) * gc_FileTimePerSecond;
	CTime Jumped = m_Clock.f_GetTime();
	EXPECT_EQ(Jumped, fg_FileTimeToTime(m_Source.m_FileTime));

	m_Source.f_Advance(0.25);
	CTime Later = m_Clock.f_GetTime();
	EXPECT_FALSE(m_Clock.f_IsFallbackInUse());
	// The millisecond period belongs to the fallback, so a count of 0 confirms that it was never
	// entered.
	EXPECT_EQ(m_Source.m_nBeginPeriod, 0);
	EXPECT_EQ(m_Clock.f_GetFrequency(), gc_Frequency);
	EXPECT_NEAR(fg_SecondsBetween(Later, Jumped), 0.25, 1e-9);
}

// A test's offset is a system clock set back or forward: the wall clock re-anchors at the next
// second's comparison (drifts under a minute are slewed), the monotonic time goes on as time passes.
TEST(CRuntimeClockOffset, MovesTheWallClockNotTheMonotonicTime)
{
	struct CCase
	{
		double m_OffsetSeconds;
		bool m_bJumps;
	} const Cases[] = {
		{-3600.0, true}, {-3 * 3600.0, true}, {-23 * 3600.0, true}, {5 * 3600.0, true}, {2 * 86400.0, true}, {30.0, false}, {-30.0, false},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_OffsetSeconds);
		CFakeSource Source;
		CRuntimeClock Clock(&Source);
		CTime Wall = Clock.f_GetTime();
		CTime Monotonic = Clock.f_GetMonotonicTime();
		// The offset is signed and in file time units of 100 ns: -3600 s is -36000000000.
		int64_t Offset = int64_t(std::llround(Case.m_OffsetSeconds * 1e7));
		Clock.f_SetTestSystemTimeOffset(Offset);
		EXPECT_EQ(Clock.f_GetTestSystemTimeOffset(), Offset);
		// Within the second the clock has not looked at the system time again.
		Source.f_Advance(0.5);
		EXPECT_NEAR(fg_SecondsBetween(Clock.f_GetTime(), Wall), 0.5, 1e-9);
		Source.f_Advance(0.75);
		CTime After = Clock.f_GetTime();
		// 0.5 and 0.75 s together pass the one-second mark, so this read does the comparison. With
		// an offset of -3600 the wall clock has moved by -3598.75 s.
		double Expected = Case.m_bJumps ? 1.25 + Case.m_OffsetSeconds : 1.25;
		EXPECT_NEAR(fg_SecondsBetween(After, Wall), Expected, 1e-6);
		if (Case.m_bJumps)
		{
			EXPECT_EQ(After, fg_FileTimeToTime(umint(int64_t(Source.m_FileTime) + Offset)));
		}
		else
		{
			// 30 s is within the slew range: the read still shows 1.25 s, and the non-zero rate
			// shows that the drift was noticed.
			EXPECT_NE(Clock.f_GetSlewRate(), 0.0);
		}
		EXPECT_NEAR(fg_SecondsBetween(Clock.f_GetMonotonicTime(), Monotonic), 1.25, 1e-9);
		EXPECT_FALSE(Clock.f_IsFallbackInUse());

		// Taken back: the wall clock returns to the system time, the monotonic time still only moves on.
		Clock.f_SetTestSystemTimeOffset(0);
		Source.f_Advance(1.0);
		CTime Back = Clock.f_GetTime();
		if (Case.m_bJumps)
		{
			EXPECT_EQ(Back, fg_FileTimeToTime(Source.m_FileTime));
		}
		// 1.25 s and the last second. Neither setting nor clearing the offset shows in the
		// monotonic time.
		EXPECT_NEAR(fg_SecondsBetween(Clock.f_GetMonotonicTime(), Monotonic), 2.25, 1e-9);
	}
}

TEST(CRuntimeClockOffset, MonotonicTimeFromTheTickCount)
{
	CFakeSource Source;
	CRuntimeClock Clock(&Source);
	Source.m_TickMilliseconds = 86400123;
	CTime Time = Clock.f_GetMonotonicTime();
	// 86400123 ms split into 86400 whole seconds and 123 ms. The monotonic time is the tick count
	// itself and not a calendar date.
	EXPECT_EQ(Time.m_Seconds, 86400);
	EXPECT_NEAR(Time.f_GetFractionDouble(), 0.123, 1e-9);
	// The real process clock: never behind an earlier reading.
	CTime First = fg_GetMonotonicTime();
	// The system tick count usually moves in steps of 10 to 16 ms, so the sleep spans more than
	// one step and the later reading can be required to be strictly greater.
	Sleep(40);
	EXPECT_GT(fg_GetMonotonicTime().f_Subtract(First).f_GetSecondsDouble(), 0.0);
}

TEST_F(CClockTest, CounterRunningBackwardsSwitchesToFallback)
{
	m_Clock.f_GetTime();
	// 4900 lies below the base tick of 5000 taken at calibration. The file time moves on by 3 s so
	// that the check below can tell a new anchor at the system time from the old one.
	m_Source.m_Counter -= 100;
	m_Source.m_FileTime += umint(3) * gc_FileTimePerSecond;
	CTime Switched = m_Clock.f_GetTime();
	EXPECT_TRUE(m_Clock.f_IsFallbackInUse());
	EXPECT_EQ(m_Source.m_nBeginPeriod, 1);
	EXPECT_EQ(m_Clock.f_GetFrequency(), 1000);
	EXPECT_EQ(Switched, fg_FileTimeToTime(m_Source.m_FileTime));

	// The millisecond timer drives it now, its 32-bit wrap absorbed.
	m_Source.m_Milliseconds = 0xFFFFFF00u;
	// A millisecond is 10000 file time units. The system time goes along with the timer so that no
	// drift comes up and disturbs the elapsed time checked at the end.
	m_Source.m_FileTime += umint(0xFFFFFF00u - 1000) * 10000;
	int64_t BeforeWrap = m_Clock.f_GetClockTicks();
	m_Source.m_Milliseconds = 0x100;
	// 0x100 ms up to the wrap and 0x100 after it make 0x200, although the raw value fell.
	EXPECT_EQ(m_Clock.f_GetClockTicks() - BeforeWrap, 0x200);
	// The counter no longer matters.
	m_Source.m_Counter = 0;
	m_Source.m_Milliseconds += 250;
	m_Source.m_FileTime += umint(0x200 + 250) * 10000;
	CTime Later = m_Clock.f_GetTime();
	// The timer steps since the switch, added up across the wrap: nearly 50 days, with the wrap
	// neither lost nor counted twice.
	EXPECT_NEAR(fg_SecondsBetween(Later, Switched), double(0xFFFFFF00u - 1000 + 0x200 + 250) / 1000.0, 1e-9);
}

TEST_F(CClockTest, NoPerformanceCounterUsesFallback)
{
	// Has to be set before the first read, because calibration is where the clock finds out that
	// there is no counter.
	m_Source.m_Frequency = 0;
	CTime Time = m_Clock.f_GetTime();
	EXPECT_TRUE(m_Clock.f_IsFallbackInUse());
	EXPECT_EQ(m_Clock.f_GetFrequency(), 1000);
	EXPECT_EQ(Time, fg_FileTimeToTime(gc_StartFileTime));
	m_Source.m_Milliseconds += 1500;
	// The file time stands still here, so 1.5 s of drift builds up. That is under a minute and so
	// at most slewed, and the read itself still follows the timer.
	EXPECT_NEAR(fg_SecondsBetween(m_Clock.f_GetTime(), Time), 1.5, 1e-9);
}

TEST_F(CClockTest, ZoneOffset)
{
	struct CCase
	{
		uint32_t m_Result;
		int32_t m_Bias;
		int32_t m_DaylightBias;
		int64_t m_Expected;
	};
	// The bias is in minutes and is added to local time to get UTC, so its sign turns in the
	// offset. The daylight bias counts only with result 2: -(-60 - 60) * 60 = 7200 and -(300 - 60)
	// * 60 = -14400, but -300 * 60 = -18000 with result 0.
	CCase const Cases[] = {
		{2, -60, -60, 7200},   // daylight time
		{1, -60, -60, 3600},   // standard time
		{0, 300, -60, -18000}, // no daylight saving
		{2, 300, -60, -14400},
	};
	for (CCase const &Case : Cases)
	{
		CFakeSource Source;
		Source.m_Zone = CClockZoneInfo{Case.m_Result, Case.m_Bias, Case.m_DaylightBias};
		CRuntimeClock Clock(&Source);
		// Calibrating reads the zone as well, so no time has to be read before the offset is
		// valid.
		Clock.f_CalibrateClock();
		EXPECT_EQ(Clock.f_GetZoneOffset(), CTime(Case.m_Expected, 0)) << Case.m_Result << " " << Case.m_Bias;
	}
}

TEST_F(CClockTest, ZoneReadAgainAfterAMinute)
{
	m_Source.m_Zone = CClockZoneInfo{1, -60, -60};
	m_Clock.f_GetTime();
	EXPECT_EQ(m_Clock.f_GetZoneOffset().m_Seconds, 3600);
	m_Source.m_Zone = CClockZoneInfo{2, -60, -60};
	// 30 s after the first zone read the old offset must still be in use; with the next 31 s the
	// minute is over and the zone is read again.
	m_Source.f_Advance(30.0);
	m_Clock.f_GetTime();
	EXPECT_EQ(m_Clock.f_GetZoneOffset().m_Seconds, 3600);
	m_Source.f_Advance(31.0);
	m_Clock.f_GetTime();
	EXPECT_EQ(m_Clock.f_GetZoneOffset().m_Seconds, 7200);
}

TEST(CRuntimeClock, FollowsTheSystemClock)
{
	CRuntimeClock &Clock = fg_GetRuntimeClock();
	CTime Time = Clock.f_GetTime();
	FILETIME FileTime;
	GetSystemTimePreciseAsFileTime(&FileTime);
	CTime System = fg_FileTimeToTime((umint(FileTime.dwHighDateTime) << 32) | FileTime.dwLowDateTime);
	// Leaves room for the 0.1 s of drift the clock does not correct and for the time between the
	// two reads.
	EXPECT_LT(std::fabs(fg_SecondsBetween(System, Time)), 0.5);
	EXPECT_GT(Clock.f_GetFrequency(), 0);
	EXPECT_EQ(Clock.f_GetClockRateFactor(), 1.0);

	CTime Local = fg_GetLocalTime();
	// Local time is the clock's time plus the zone offset, so with the offset taken off just the
	// moment between the two calls is left.
	EXPECT_LT(std::fabs(fg_SecondsBetween(Local, Time) - double(Clock.f_GetZoneOffset().m_Seconds)), 0.5);
}

TEST(CRuntimeClock, ReadsDoNotGoBackOnAnyThread)
{
	CRuntimeClock &Clock = fg_GetRuntimeClock();
	std::atomic<int> nBackwards = 0;
	std::vector<std::thread> Threads;
	for (int i = 0; i < 4; ++i)
	{
		Threads.emplace_back(
			[&]
			{
				// Compared within one thread only. Between threads the order of two readings is
				// not known, so a smaller value there would prove nothing.
				CTime Last = Clock.f_GetTime();
				for (int j = 0; j < 200000; ++j)
				{
					CTime Now = Clock.f_GetTime();
					// The fraction of a difference is never negative, so even the smallest step
					// back borrows a second and shows as -1. Checking the seconds is enough.
					if (Now.f_Subtract(Last).m_Seconds < 0)
						++nBackwards;
					Last = Now;
				}
			});
	}
	// The threads hold references to locals of this test, and the count is final only once they
	// have ended.
	for (auto &Thread : Threads)
		Thread.join();
	EXPECT_EQ(nBackwards.load(), 0);
}

TEST(CTimeStampCounter, Advances)
{
	uint64_t First = NSys::fg_ReadTimeStampCounter();
	// Long enough for the counter to advance well beyond a single step, so strict growth can be
	// required.
	Sleep(2);
	uint64_t Second = NSys::fg_ReadTimeStampCounter();
	EXPECT_GT(Second, First);
}
