// The worker's schedule sums and its login back-off, as pure rules: a frozen clock moved by the table.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "authintegration/integration/retry_timing.h"

namespace
{
	using NAuthIntegration::CLoginBackoff;
	using NVel::NTime::CTime;
	using NVel::NTime::mc_MaxSpanSeconds;

	constexpr int64_t mc_Now = 13'400'000'000; // a clock time of the 2020s, in seconds

	TEST(RetryTiming, SumsSaturateInsteadOfWrapping)
	{
		CTime const Half = CTime::fs_FromSeconds(0.5);
		struct CCase
		{
			char const *m_pName;
			CTime m_Time;
			double m_Seconds;
			CTime m_Expected;
		} const Cases[] = {
			{"plain", CTime(mc_Now, 0), 60.0, CTime(mc_Now + 60, 0)},
			{"fraction carries", CTime(mc_Now, Half.m_Fraction), 0.75, CTime(mc_Now + 1, CTime::fs_FromSeconds(0.25).m_Fraction)},
			{"1e308 s", CTime(mc_Now, 0), 1e308, CTime(mc_MaxSpanSeconds, 0)},
			{"infinity", CTime(mc_Now, 0), std::numeric_limits<double>::infinity(), CTime(mc_MaxSpanSeconds, 0)},
			{"the largest span", CTime(mc_Now, 0), double(mc_MaxSpanSeconds), CTime(mc_MaxSpanSeconds, 0)},
			{"just below the end", CTime(mc_MaxSpanSeconds - 10, 0), 5.0, CTime(mc_MaxSpanSeconds - 5, 0)},
			{"NaN adds nothing", CTime(mc_Now, 0), std::nan(""), CTime(mc_Now, 0)},
			{"an invalid time stays invalid", CTime(), 60.0, CTime()},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			CTime Sum = NAuthIntegration::fg_AddSecondsSaturating(Case.m_Time, Case.m_Seconds);
			EXPECT_EQ(Sum.m_Seconds, Case.m_Expected.m_Seconds);
			EXPECT_NEAR(Sum.f_GetFractionDouble(), Case.m_Expected.f_GetFractionDouble(), 1e-9);
		}
		// A saturated schedule is never due: the clock's time is not later than it.
		EXPECT_GT(NAuthIntegration::fg_AddSecondsSaturating(CTime(mc_Now, 0), 1e308).m_Seconds, mc_Now);
	}

	// One script per case: each step moves the clock, then asks whether a login is due and, when the
	// step says so, records the attempt's outcome. The invariant holds after every step.
	TEST(RetryTiming, LoginBackoffDoublesUpToTheSpanAndStartsOverOnSuccess)
	{
		enum EAction
		{
			EAction_None,
			EAction_Fail,
			EAction_Succeed,
		};
		struct CStep
		{
			int64_t m_Advance; // seconds, may be negative (the clock set back)
			bool m_bDue;
			EAction m_Action;
			double m_Step; // the wait after the step
		};
		struct CCase
		{
			char const *m_pName;
			double m_CapSeconds;
			std::vector<CStep> m_Steps;
		} const Cases[] = {
			{"doubling to a 10 s span",
				10.0,
				{{0, true, EAction_Fail, 1}, {0, false, EAction_None, 1}, {1, true, EAction_Fail, 2}, {1, false, EAction_None, 2},
					{1, true, EAction_Fail, 4}, {4, true, EAction_Fail, 8}, {8, true, EAction_Fail, 10}, {9, false, EAction_None, 10},
					{1, true, EAction_Fail, 10}, {10, true, EAction_Succeed, 0}, {0, true, EAction_Fail, 1}}},
			// A span below the first step does not make the attempts more frequent.
			{"span below the first step", 0.25, {{0, true, EAction_Fail, 1}, {0, false, EAction_None, 1}, {1, true, EAction_Fail, 1}}},
			// The clock set back by more than the longest wait: due at once, not an hour later.
			{"clock set back", 8.0, {{0, true, EAction_Fail, 1}, {1, true, EAction_Fail, 2}, {-3600, true, EAction_Fail, 4}, {-2, false, EAction_None, 4}}},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			CLoginBackoff Backoff;
			int64_t Now = mc_Now;
			CTime const Cap = CTime::fs_FromSeconds(Case.m_CapSeconds);
			for (size_t i = 0; i < Case.m_Steps.size(); ++i)
			{
				CStep const &Step = Case.m_Steps[i];
				SCOPED_TRACE(i);
				Now += Step.m_Advance;
				EXPECT_EQ(Backoff.f_IsDue(CTime(Now, 0)), Step.m_bDue);
				if (Step.m_Action == EAction_Fail)
					Backoff.f_Failed(CTime(Now, 0), Cap);
				else if (Step.m_Action == EAction_Succeed)
					Backoff.f_Succeeded();
				EXPECT_EQ(Backoff.f_GetStepSeconds(), Step.m_Step);
				EXPECT_EQ(Backoff.f_GetInvariantFault(), nullptr);
			}
		}
	}
}
