// Saturating time sums and the login back-off; the rules are in the header.

#include "authintegration/integration/retry_timing.h"

#include <cmath>

namespace NAuthIntegration
{
	using NVel::NTime::CTime;
	using NVel::NTime::mc_MaxSpanSeconds;

	namespace
	{
		// _A at or after _B, whole seconds first.
		bool fg_AtOrAfter(CTime const &_A, CTime const &_B) noexcept
		{
			// The fraction decides only between equal whole seconds; equal times count as reached.
			if (_A.m_Seconds != _B.m_Seconds)
				return _A.m_Seconds > _B.m_Seconds;
			return _A.m_Fraction >= _B.m_Fraction;
		}
	}

	CTime fg_AddSaturating(CTime const &_Time, CTime const &_Span) noexcept
	{
		if (!_Time.f_IsValid())
			return _Time;
		// One second of room for the fraction's carry.
		if (_Span.m_Seconds >= 0 && _Time.m_Seconds > mc_MaxSpanSeconds - 1 - _Span.m_Seconds)
			return CTime(mc_MaxSpanSeconds, 0);
		// The span is moved to the limit's side, so a sum that might overflow is never formed.
		// With a span of -10 s, times below -mc_MaxSpanSeconds + 10 are held at the lower limit.
		if (_Span.m_Seconds < 0 && _Time.m_Seconds < -mc_MaxSpanSeconds - _Span.m_Seconds)
			return CTime(-mc_MaxSpanSeconds, 0);
		return _Time.f_Add(_Span);
	}

	CTime fg_AddSecondsSaturating(CTime const &_Time, double _Seconds) noexcept
	{
		if (std::isnan(_Seconds))
			return _Time;
		return fg_AddSaturating(_Time, CTime::fs_FromSeconds(_Seconds));
	}

	bool CLoginBackoff::f_IsDue(CTime const &_Now) const noexcept
	{
		// With a cap of 60 s, a remaining wait of 30 s is sat out, while one of 62 s makes the
		// attempt due.
		if (!m_NextAttempt.f_IsValid() || fg_AtOrAfter(_Now, m_NextAttempt))
			return true;
		// Further away than any wait we set: the clock was set back.
		return m_NextAttempt.f_Subtract(_Now).f_GetSecondsDouble() > m_CapSeconds + 1.0;
	}

	void CLoginBackoff::f_Failed(CTime const &_Now, CTime const &_Cap) noexcept
	{
		double Cap = _Cap.f_GetSecondsDouble();
		// Written as a negation so that a NaN cap also falls back to the first step.
		if (!(Cap >= mc_FirstStepSeconds))
			Cap = mc_FirstStepSeconds;
		// A step of 0 means no failure is pending. With a cap of 5 s, failures in a row wait 1, 2,
		// 4, 5 and 5 s.
		double Step = m_StepSeconds <= 0.0 ? mc_FirstStepSeconds : m_StepSeconds * 2.0;
		if (Step > Cap)
			Step = Cap;
		m_StepSeconds = Step;
		// Kept for f_IsDue, which measures the remaining wait against it.
		m_CapSeconds = Cap;
		m_NextAttempt = fg_AddSecondsSaturating(_Now, Step);
	}

	void CLoginBackoff::f_Succeeded() noexcept
	{
		// Cleared together with the step: f_GetInvariantFault reports one without the other.
		m_NextAttempt.f_SetInvalid();
		m_StepSeconds = 0.0;
		m_CapSeconds = 0.0;
	}

	char const *CLoginBackoff::f_GetInvariantFault() const noexcept
	{
		if (m_NextAttempt.f_IsValid() != (m_StepSeconds > 0.0))
			return "the login back-off has a next attempt without a step, or a step without a next attempt";
		if (m_StepSeconds > 0.0 && (m_StepSeconds < mc_FirstStepSeconds || m_StepSeconds > m_CapSeconds))
			return "the login back-off's step lies outside its first step and its cap";
		return nullptr;
	}
}
