#pragma once

// When the worker tries again: the sums of a time and a span that its schedules use, and the login
// back-off for a server that cannot be reached.
//
// Sums saturate at the largest span the clock holds instead of wrapping: a wrapped sum is a time in
// the past, which would make a schedule due on every cycle.
//
// Login back-off (a failed attempt moves the next one away; a success clears it):
//
//   clear --failed at t--> next = t + 1 s --failed--> next = t' + 2 s --> 4 s --> ... --> cap
//     ^                                                                               |
//     +-------------------------------- succeeded -----------------------------------+
//
// The first step is one second: a server that was only restarting is found again almost at once,
// while one that stays away costs a handful of attempts a minute at first and one per cap after the
// first minute. The cap is the error retry span (ErrorRetryTime), never less than the first step.
// A clock set back by more than the cap makes the next attempt due at once rather than far away.

#include <cstdint>

#include "vel/runtime/time/time.h"

namespace NAuthIntegration
{
	// _Time + _Span; a result beyond the clock's range is held at its largest time. An invalid time
	// stays invalid.
	NVel::NTime::CTime fg_AddSaturating(NVel::NTime::CTime const &_Time, NVel::NTime::CTime const &_Span) noexcept;
	// _Time + _Seconds (any double: huge, infinite or NaN values saturate or count as 0).
	NVel::NTime::CTime fg_AddSecondsSaturating(NVel::NTime::CTime const &_Time, double _Seconds) noexcept;

	class CLoginBackoff
	{
	public:
		static constexpr double mc_FirstStepSeconds = 1.0;

		// Whether a login may be tried now: no failure pending, or its wait has passed.
		bool f_IsDue(NVel::NTime::CTime const &_Now) const noexcept;
		// A failed attempt at _Now; _Cap is the longest wait (the error retry span).
		void f_Failed(NVel::NTime::CTime const &_Now, NVel::NTime::CTime const &_Cap) noexcept;
		void f_Succeeded() noexcept;

		// Invalid while no failure is pending.
		NVel::NTime::CTime const &f_GetNextAttempt() const noexcept
		{
			return m_NextAttempt;
		}
		// The wait set by the last failure (0 while none is pending).
		double f_GetStepSeconds() const noexcept
		{
			return m_StepSeconds;
		}

		// Null when sound.
		char const *f_GetInvariantFault() const noexcept;

	private:
		NVel::NTime::CTime m_NextAttempt;
		double m_StepSeconds = 0.0;
		double m_CapSeconds = 0.0;
	};
}
