#include "vel/runtime/time/time.h"

#include <cmath>

#include "vel/format/format.h"
#include "vel/runtime/time/calendar.h"
#include "vel/str/str.h"

namespace NVel::NTime
{
	CTime CTime::fs_FromSeconds(double _Seconds) noexcept
	{
		// Beyond the span range (and NaN) the value is held at the limits rather than converted undefined.
		if (!(_Seconds > -double(mc_MaxSpanSeconds)))
			return CTime(_Seconds != _Seconds ? 0 : -mc_MaxSpanSeconds, 0);
		if (!(_Seconds < double(mc_MaxSpanSeconds)))
			return CTime(mc_MaxSpanSeconds, 0);

		double Whole = std::trunc(_Seconds);
		double Fraction = _Seconds - Whole;
		int64_t Seconds = int64_t(Whole);
		if (Fraction < 0.0)
		{
			--Seconds;
			Fraction += 1.0;
		}
		umint Units = fs_FractionToUnits(Fraction);
		if (Units >= mc_FractionUnit)
			Units = mc_FractionUnit - 1;
		return CTime(Seconds, Units);
	}

	CTime CTime::fs_CreateSpan(int64_t _Weeks, int64_t _Days, int64_t _Hours, int64_t _Minutes, int64_t _Seconds, double _Fraction) noexcept
	{
		int64_t Seconds = _Weeks * 604800 + _Days * 86400 + _Hours * 3600 + _Minutes * 60 + _Seconds;
		if (_Fraction >= 0.0 && _Fraction < 1.0)
			return CTime(Seconds, fs_FractionToUnits(_Fraction));
		// A fraction of a second or more would break the fraction's bound: its whole seconds move over.
		return CTime(Seconds, 0).f_Add(fs_FromSeconds(_Fraction));
	}

	CTime CTime::fs_FromCalendar(int64_t _Year, double _Fraction) noexcept
	{
		return CTime(int64_t(fg_GetYearStartSeconds(_Year)), 0).f_Add(fs_FromSeconds(_Fraction));
	}

	CTimeStrFixed CTime::f_GetTimeStrFixed() const noexcept
	{
		CCalendar Calendar = f_GetCalendar();
		// Rounded half away from zero (the fraction is never negative), but never up into the next second.
		int32_t Milliseconds = int32_t(Calendar.m_Fraction * 1000.0 + 0.5);
		if (Milliseconds > 999)
			Milliseconds = 999;
		NStr::TCFormat<CTimeStrFixed> Format("{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}");
		Format.f_AddArgument(Calendar.m_Year);
		Format.f_AddArgument(Calendar.m_Month);
		Format.f_AddArgument(Calendar.m_DayOfMonth);
		Format.f_AddArgument(Calendar.m_Hour);
		Format.f_AddArgument(Calendar.m_Minute);
		Format.f_AddArgument(Calendar.m_Second);
		Format.f_AddArgument(Milliseconds);
		return Format.f_GetStr();
	}

	CTimeStrFixed CTime::f_GetFileTimeStrFixed() const noexcept
	{
		CCalendar Calendar = f_GetCalendar();
		// Not rounded: the field keeps the last three characters of the three-decimal text.
		double Milliseconds = Calendar.m_Fraction * 1000.0;
		NStr::TCFormat<CTimeStrFixed> Format("{}-{sj2,sf0}-{sj2,sf0}_{sj2,sf0}.{sj2,sf0}.{sj2,sf0}.{sj3,sf0,fe3}");
		Format.f_AddArgument(Calendar.m_Year);
		Format.f_AddArgument(Calendar.m_Month);
		Format.f_AddArgument(Calendar.m_DayOfMonth);
		Format.f_AddArgument(Calendar.m_Hour);
		Format.f_AddArgument(Calendar.m_Minute);
		Format.f_AddArgument(Calendar.m_Second);
		Format.f_AddArgument(Milliseconds);
		return Format.f_GetStr();
	}

	CTimeStrNonTracked CTime::f_GetTimeStr() const
	{
		CTimeStrFixed Text = f_GetTimeStrFixed();
		return CTimeStrNonTracked::fs_FromText(Text.f_GetStr(), NStr::EStrType_OneUnit);
	}

	CTimeStrNonTracked CTime::f_GetDateTimeStr() const
	{
		return f_GetTimeStr();
	}

	CTimeStrNonTracked CTime::f_GetFileTimeStr() const
	{
		CTimeStrFixed Text = f_GetFileTimeStrFixed();
		return CTimeStrNonTracked::fs_FromText(Text.f_GetStr(), NStr::EStrType_OneUnit);
	}
}
