#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "vel/core/memory/exception.h"
#include "vel/core/threads/timer_context.h"
#include "testenv/test_wait.h"

using namespace NVel;
using namespace NVel::NThread;
using NVel::NSystem::CTimerContext;
using NVel::NSystem::CTimerRegistration;
using NVel::NSystem::ICTimerClock;
using NVelTest::fg_RunWithin;

namespace
{
	using CTimer = CTimerContext::CTimer;

	bool fg_WaitUntil(std::function<bool()> const &_fCondition, double _Seconds = 10.0)
	{
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_Seconds);
		while (!_fCondition())
		{
			if (std::chrono::steady_clock::now() > Deadline)
				return false;
			Sleep(1);
		}
		return true;
	}

	bool fg_TakeIfSet(CEventAutoResetAggregate &_Event, DWORD _Milliseconds = 0)
	{
		return WaitForSingleObject(_Event.f_GetSemaphoreHandle(), _Milliseconds) == WAIT_OBJECT_0;
	}

	// Time that moves only when the test moves it.
	class CManualClock : public ICTimerClock
	{
	public:
		int64_t f_GetTicks() noexcept override
		{
			return m_Ticks;
		}
		int64_t f_GetRate() noexcept override
		{
			return m_Rate;
		}
		double f_GetTimeScale() noexcept override
		{
			return 1.0;
		}

		std::atomic<int64_t> m_Ticks = 0;
		std::atomic<int64_t> m_Rate = 1000;
	};

	// A context on a manual clock at 1000 ticks a second. The thread looks at the clock at least once
	// per shortest period (a real wait of that many milliseconds).
	struct CManualContext : public ::testing::Test
	{
		CManualClock m_Clock;
		CTimerContext m_Context{&m_Clock};

		void TearDown() override
		{
			EXPECT_EQ(m_Context.f_Validate(), nullptr);
		}

		// Waits until the thread has re-armed the timer, i.e. its due changed from _Old.
		int64_t f_WaitForNewDue(CTimer *_pTimer, int64_t _Old)
		{
			int64_t Due = _Old;
			fg_WaitUntil([&] { return (Due = m_Context.f_GetDue(_pTimer)) != _Old; });
			return Due;
		}
	};
}

TEST(TimerContext, RealClockTimerFiresTenTimesASecondAndTheThreadFollowsTheTimers)
{
	CTimerContext Context;
	EXPECT_STREQ(Context.f_GetThreadName().f_GetStr(), "Vel_System_TimerContext");
	EXPECT_EQ(Context.f_GetState(), CThread::EState_NeverRun);

	CEventAutoResetAggregate Aggregate;
	CTimer *pTimer = Context.f_AddTimer(&Aggregate, 0.1);
	EXPECT_EQ(Context.f_GetState(), CThread::EState_Running);
	EXPECT_EQ(Aggregate.f_GetSourceLinkCount(), 1);

	int nFired = 0;
	auto End = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (std::chrono::steady_clock::now() < End)
		nFired += fg_TakeIfSet(Aggregate, 20);
	EXPECT_GE(nFired, 10);
	EXPECT_LE(nFired, 30);

	// The last removal stops the thread at once, though its wait has no time-out once the list is empty.
	fg_RunWithin(30, [&] {
		Context.f_RemoveTimer(pTimer);
		EXPECT_EQ(Aggregate.f_GetSourceLinkCount(), 0);
		EXPECT_EQ(WaitForSingleObject(Context.f_GetStoppedEventHandle(), 2000), WAIT_OBJECT_0);
	});
	EXPECT_EQ(Context.f_GetState(), CThread::EState_Ended);
	EXPECT_EQ(Context.f_GetTimerCount(), 0);
}

TEST_F(CManualContext, StalledTimerFiresOnceAndResumesOnePeriodAfterNow)
{
	CEventAutoResetAggregate Aggregate;
	CTimer *pTimer = m_Context.f_AddTimer(&Aggregate, 0.05);
	EXPECT_EQ(m_Context.f_GetDue(pTimer), 50);

	// Twenty periods late, off the period grid: catching up period by period would give 1050.
	m_Clock.m_Ticks = 1025;
	EXPECT_EQ(f_WaitForNewDue(pTimer, 50), 1075);
	EXPECT_TRUE(fg_TakeIfSet(Aggregate, 1000));
	Sleep(150);
	EXPECT_FALSE(fg_TakeIfSet(Aggregate)) << "fired again with the clock standing still";

	// On time: the phase is kept.
	m_Clock.m_Ticks = 1080;
	EXPECT_EQ(f_WaitForNewDue(pTimer, 1075), 1125);
	EXPECT_TRUE(fg_TakeIfSet(Aggregate, 1000));
	m_Context.f_RemoveTimer(pTimer);
}

TEST_F(CManualContext, TimersDueTogetherFireInTheOrderAdded)
{
	CEventAutoResetAggregate Aggregate;
	CTimer *pLater = m_Context.f_AddTimer(&Aggregate, 0.5);
	std::vector<CTimer *> Timers;
	for (int i = 0; i < 4; ++i)
		Timers.push_back(m_Context.f_AddTimer(&Aggregate, 0.1));
	EXPECT_EQ(m_Context.f_GetDuePosition(pLater), 4);

	for (int64_t Ticks : {100, 200, 300})
	{
		int64_t OldDue = m_Context.f_GetDue(Timers.back());
		m_Clock.m_Ticks = Ticks;
		f_WaitForNewDue(Timers.back(), OldDue);
		for (mint i = 0; i < mint(Timers.size()); ++i)
		{
			EXPECT_EQ(m_Context.f_GetDuePosition(Timers[i]), i) << "at " << Ticks;
			EXPECT_EQ(m_Context.f_GetDue(Timers[i]), Ticks + 100);
		}
	}
	for (CTimer *pTimer : Timers)
		m_Context.f_RemoveTimer(pTimer);
	EXPECT_EQ(m_Context.f_GetDuePosition(pLater), 0);
	m_Context.f_RemoveTimer(pLater);
}

TEST_F(CManualContext, ClockRateChangeReArmsEveryTimerOnePeriodAfterNow)
{
	CEventAutoResetAggregate Aggregate;
	CTimer *pShort = m_Context.f_AddTimer(&Aggregate, 1.0);
	CTimer *pLong = m_Context.f_AddTimer(&Aggregate, 2.0);
	EXPECT_EQ(m_Context.f_GetClockRate(), 1000);

	m_Clock.m_Ticks = 100;
	m_Clock.m_Rate = 2000;
	// Another timer wakes the thread at once; it then sees the new rate.
	CTimer *pWake = m_Context.f_AddTimer(&Aggregate, 0.5);
	ASSERT_TRUE(fg_WaitUntil([&] { return m_Context.f_GetClockRate() == 2000; }));
	EXPECT_EQ(m_Context.f_GetDue(pShort), 100 + 2000);
	EXPECT_EQ(m_Context.f_GetDue(pLong), 100 + 4000);
	EXPECT_EQ(m_Context.f_GetDue(pWake), 100 + 1000);
	EXPECT_EQ(m_Context.f_GetDuePosition(pWake), 0);
	for (CTimer *pTimer : {pShort, pLong, pWake})
		m_Context.f_RemoveTimer(pTimer);
}

TEST_F(CManualContext, PeriodsBelowOneTickAdvanceOneTickAndBadPeriodsAreRefused)
{
	CEventAutoResetAggregate Aggregate;
	for (double Period : {0.0, 1e-12, 0.0004})
	{
		fg_RunWithin(30, [&] {
			int64_t Now = m_Clock.m_Ticks;
			CTimer *pTimer = m_Context.f_AddTimer(&Aggregate, Period);
			EXPECT_EQ(m_Context.f_GetDue(pTimer), Now + 1) << Period;
			m_Clock.m_Ticks = Now + 5;
			// One firing per pass, one tick on: the thread does not loop at the same tick under the lock.
			EXPECT_EQ(f_WaitForNewDue(pTimer, Now + 1), Now + 6) << Period;
			EXPECT_TRUE(fg_TakeIfSet(Aggregate, 1000));
			m_Context.f_RemoveTimer(pTimer);
		});
	}

	for (double Period : {-0.1, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
			 std::numeric_limits<double>::quiet_NaN()})
	{
		EXPECT_THROW(m_Context.f_AddTimer(&Aggregate, Period), NException::CException) << Period;
	}
	EXPECT_EQ(m_Context.f_GetTimerCount(), 0);
}

TEST_F(CManualContext, HugePeriodDoesNotOverflowTheDueTime)
{
	CEventAutoResetAggregate Aggregate;
	CTimer *pTimer = m_Context.f_AddTimer(&Aggregate, 1e300);
	EXPECT_GT(m_Context.f_GetDue(pTimer), 0);
	m_Context.f_RemoveTimer(pTimer);
}

TEST(TimerContext, RealZeroPeriodTimerFiresAndCanBeRemoved)
{
	CTimerContext Context;
	CEventAutoResetAggregate Aggregate;
	fg_RunWithin(30, [&] {
		CTimer *pTimer = Context.f_AddTimer(&Aggregate, 0.0);
		EXPECT_TRUE(fg_TakeIfSet(Aggregate, 2000));
		EXPECT_TRUE(fg_TakeIfSet(Aggregate, 2000));
		Context.f_RemoveTimer(pTimer);
		Context.f_Stop(true);
	});
	EXPECT_EQ(Context.f_GetState(), CThread::EState_Ended);
}

TEST(TimerContext, SoakRemovingAndAddingTheLastTimerFromSeveralThreads)
{
	CTimerContext Context;
	CEventAutoResetAggregate Aggregate;
	std::atomic<int> nRestarts = 0;
	fg_RunWithin(120, [&] {
		constexpr int nThreads = 4;
		// Free running, the timer count reaches zero only when the schedule lets it; in lockstep rounds it
		// does every round, so the adders of the next round always meet a thread that is stopping or
		// stopped, however few cores the machine has.
		NVelTest::CTestBarrier Round(nThreads);
		std::vector<std::thread> Threads;
		for (int iThread = 0; iThread < nThreads; ++iThread)
		{
			Threads.emplace_back([&, iThread] {
				for (int i = 0; i < 150; ++i)
				{
					if (Context.f_GetState() != CThread::EState_Running)
						++nRestarts;
					CTimer *pTimer = Context.f_AddTimer(&Aggregate, 0.001 * (1 + (i + iThread) % 3));
					if ((i + iThread) % 4 == 0)
						Sleep(2);
					Context.f_RemoveTimer(pTimer);
				}
				for (int i = 0; i < 50; ++i)
				{
					Round.f_ArriveAndWait();
					if (Context.f_GetState() != CThread::EState_Running)
						++nRestarts;
					CTimer *pTimer = Context.f_AddTimer(&Aggregate, 0.001 * (1 + (i + iThread) % 3));
					Round.f_ArriveAndWait();
					Context.f_RemoveTimer(pTimer);
				}
			});
		}
		for (std::thread &Thread : Threads)
			Thread.join();
		// The last removal stopped the thread: it ends without a further timer.
		EXPECT_EQ(WaitForSingleObject(Context.f_GetStoppedEventHandle(), 5000), WAIT_OBJECT_0);
	});
	EXPECT_EQ(Context.f_GetTimerCount(), 0);
	EXPECT_EQ(Context.f_Validate(), nullptr);
	EXPECT_EQ(Aggregate.f_GetSourceLinkCount(), 0);
	EXPECT_GE(nRestarts, 50) << "a round after the last removal met a running thread";
	// And it starts again for the next timer.
	CTimer *pTimer = Context.f_AddTimer(&Aggregate, 0.01);
	EXPECT_TRUE(fg_TakeIfSet(Aggregate, 2000));
	Context.f_RemoveTimer(pTimer);
}

TEST(TimerContext, RegistrationRemovesTheTimerAtScopeEnd)
{
	CTimerContext Context;
	CEventAutoResetAggregate Aggregate;
	CTimer *pTimer = Context.f_AddTimer(&Aggregate, 1.0);
	{
		CTimerRegistration Registration(pTimer, Context);
		EXPECT_EQ(Context.f_GetTimerCount(), 1);
	}
	EXPECT_EQ(pTimer, nullptr);
	EXPECT_EQ(Context.f_GetTimerCount(), 0);
	EXPECT_EQ(Aggregate.f_GetSourceLinkCount(), 0);

	pTimer = Context.f_AddTimer(&Aggregate, 1.0);
	{
		CTimerRegistration Registration(pTimer, Context);
		Registration.f_Release();
	}
	EXPECT_NE(pTimer, nullptr);
	EXPECT_EQ(Context.f_GetTimerCount(), 1);
	Context.f_RemoveTimer(pTimer);
}

TEST(TimerContext, DestroyingTheContextReleasesRemainingTimers)
{
	CEventAutoResetAggregate Aggregate;
	{
		CTimerContext Context;
		Context.f_AddTimer(&Aggregate, 0.01);
		Context.f_AddTimer(&Aggregate, 5.0);
		EXPECT_EQ(Aggregate.f_GetSourceLinkCount(), 2);
	}
	EXPECT_EQ(Aggregate.f_GetSourceLinkCount(), 0);
}

TEST(TimerContext, ProcessContextServesTimers)
{
	NSystem::CTimerContext &Context = NSystem::fg_GetTimerContext();
	EXPECT_EQ(&Context, &NSystem::fg_GetTimerContext());
	CEventAutoResetAggregate Aggregate;
	CTimer *pTimer = Context.f_AddTimer(&Aggregate, 0.02);
	CTimerRegistration Registration(pTimer);
	EXPECT_TRUE(fg_TakeIfSet(Aggregate, 2000));
}
