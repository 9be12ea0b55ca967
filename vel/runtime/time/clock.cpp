#include "vel/runtime/time/clock.h"

#include <windows.h>
#include <mmsystem.h>

#include <cmath>

#include "vel/runtime/time/double_order.h"

namespace NVel::NTime
{
	namespace
	{
		// Never destroyed: the logger and the exit path read the clock after static destructors have run.
		union CClockHolder
		{
			constexpr CClockHolder() noexcept
				: m_Clock()
			{
			}
			~CClockHolder()
			{
			}
			CRuntimeClock m_Clock;
		};
		constinit CClockHolder g_RuntimeClock;

		constexpr umint gc_FileTimeUnitsPerSecond = 10000000;

		inline void fg_Pause() noexcept
		{
			__builtin_ia32_pause();
		}
	}

	CRuntimeClock &fg_GetRuntimeClock() noexcept
	{
		return g_RuntimeClock.m_Clock;
	}

	CTime fg_GetLocalTime() noexcept
	{
		CRuntimeClock &Clock = fg_GetRuntimeClock();
		CTime Time = CTime::fs_Invalid();
		Clock.f_GetTime(Time);
		return Time.f_Add(Clock.f_GetZoneOffset());
	}

	CTime fg_GetMonotonicTime() noexcept
	{
		return fg_GetRuntimeClock().f_GetMonotonicTime();
	}

	umint ICClockSource::f_GetTickMilliseconds()
	{
		return GetTickCount64();
	}

	CTime CRuntimeClock::f_GetMonotonicTime() noexcept
	{
		umint Milliseconds = fp_GetTickMilliseconds();
		return CTime(int64_t(Milliseconds / 1000), CTime::fs_FractionToUnits(double(Milliseconds % 1000) / 1000.0));
	}

	// The system, directly or through the injected source.

	umint CRuntimeClock::fp_GetTickMilliseconds() noexcept
	{
		if (m_pSource)
			return m_pSource->f_GetTickMilliseconds();
		return GetTickCount64();
	}

	bool CRuntimeClock::fp_QueryCounter(int64_t &o_Value) noexcept
	{
		if (m_pSource)
			return m_pSource->f_QueryCounter(o_Value);
		LARGE_INTEGER Value;
		if (!QueryPerformanceCounter(&Value))
			return false;
		o_Value = Value.QuadPart;
		return true;
	}

	bool CRuntimeClock::fp_QueryFrequency(int64_t &o_Frequency) noexcept
	{
		if (m_pSource)
			return m_pSource->f_QueryFrequency(o_Frequency);
		LARGE_INTEGER Value;
		if (!QueryPerformanceFrequency(&Value))
			return false;
		o_Frequency = Value.QuadPart;
		return true;
	}

	umint CRuntimeClock::fp_GetSystemFileTime() noexcept
	{
		umint Offset = umint(__atomic_load_n(&m_TestSystemTimeOffset, __ATOMIC_RELAXED));
		if (m_pSource)
			return m_pSource->f_GetSystemFileTime() + Offset;
		FILETIME FileTime;
		GetSystemTimeAsFileTime(&FileTime);
		return ((umint(FileTime.dwHighDateTime) << 32) | FileTime.dwLowDateTime) + Offset;
	}

	uint32_t CRuntimeClock::fp_GetMilliseconds() noexcept
	{
		if (m_pSource)
			return m_pSource->f_GetMilliseconds();
		return timeGetTime();
	}

	void CRuntimeClock::fp_BeginMillisecondPeriod() noexcept
	{
		if (m_pSource)
			return m_pSource->f_BeginMillisecondPeriod();
		timeBeginPeriod(1);
	}

	void CRuntimeClock::fp_GetTimeZone(CClockZoneInfo &o_Zone) noexcept
	{
		if (m_pSource)
			return m_pSource->f_GetTimeZone(o_Zone);
		TIME_ZONE_INFORMATION Information = {};
		o_Zone.m_Result = GetTimeZoneInformation(&Information);
		o_Zone.m_Bias = Information.Bias;
		o_Zone.m_DaylightBias = Information.DaylightBias;
	}

	// Base time, base tick and frequency change only between these two, under the clock lock.

	void CRuntimeClock::fp_BeginWrite() noexcept
	{
		__atomic_store_n(&m_Sequence, m_Sequence + 1, __ATOMIC_RELAXED);
		__atomic_thread_fence(__ATOMIC_RELEASE);
	}

	void CRuntimeClock::fp_EndWrite() noexcept
	{
		__atomic_store_n(&m_Sequence, m_Sequence + 1, __ATOMIC_RELEASE);
	}

	void CRuntimeClock::fp_SetBase(CTime const &_BaseTime, int64_t _BaseTick) noexcept
	{
		__atomic_store_n(&m_BaseTime.m_Seconds, _BaseTime.m_Seconds, __ATOMIC_RELAXED);
		__atomic_store_n(&m_BaseTime.m_Fraction, _BaseTime.m_Fraction, __ATOMIC_RELAXED);
		__atomic_store_n(&m_BaseTick, _BaseTick, __ATOMIC_RELAXED);
	}

	int64_t CRuntimeClock::fp_ReadFallbackTotal() noexcept
	{
		NThread::TCLock<CMutual> Lock(m_FallbackLock);
		uint32_t Now = fp_GetMilliseconds();
		// Unsigned 32-bit difference: the millisecond timer's wrap after 49.7 days is absorbed.
		m_FallbackTotal += uint32_t(Now - m_FallbackLast);
		m_FallbackLast = Now;
		return int64_t(m_FallbackTotal);
	}

	int64_t CRuntimeClock::fp_ReadRawCounter() noexcept
	{
		if (__atomic_load_n(&m_bFallbackInUse, __ATOMIC_ACQUIRE))
			return fp_ReadFallbackTotal();
		int64_t Value = 0;
		fp_QueryCounter(Value);
		return Value;
	}

	CTime CRuntimeClock::fp_ReadSystemTime() noexcept
	{
		umint FileTime = fp_GetSystemFileTime();
		CTime Since1601(int64_t(FileTime / gc_FileTimeUnitsPerSecond),
			CTime::fs_FractionToUnits(double(FileTime % gc_FileTimeUnitsPerSecond) / 1e7));
		return m_1601Epoch.f_Add(Since1601);
	}

	void CRuntimeClock::fp_ReadZoneOffset() noexcept
	{
		CClockZoneInfo Zone;
		fp_GetTimeZone(Zone);
		int64_t Minutes = Zone.m_Result == mc_TimeZoneIdDaylight ? -(int64_t(Zone.m_Bias) + Zone.m_DaylightBias) : -int64_t(Zone.m_Bias);
		__atomic_store_n(&m_ZoneOffset.m_Seconds, Minutes * 60, __ATOMIC_RELAXED);
		m_ZoneOffset.m_Fraction = 0;
	}

	void CRuntimeClock::f_CalibrateClock() noexcept
	{
		// Taken even on the first read: two threads that both find the clock uncalibrated must not
		// interleave their writes of the base.
		NThread::TCLock<CMutual> Lock(m_ClockLock);
		fp_CalibrateLocked(false);
	}

	void CRuntimeClock::fp_CalibrateLocked(bool _bSwitchToFallback) noexcept
	{
		int64_t CounterFrequency = 0;
		bool bFallback = _bSwitchToFallback || __atomic_load_n(&m_bFallbackInUse, __ATOMIC_RELAXED) != 0;
		if (!bFallback)
		{
			// No performance counter: the multimedia timer gives the clock its frequency.
			int64_t Probe;
			if (!fp_QueryFrequency(CounterFrequency) || CounterFrequency <= 0 || !fp_QueryCounter(Probe))
				bFallback = true;
		}

		fp_BeginWrite();
		if (bFallback)
		{
			// Switched inside the write, so no reader pairs a millisecond tick with a counter base.
			fp_BeginMillisecondPeriod();
			{
				NThread::TCLock<CMutual> FallbackLock(m_FallbackLock);
				m_FallbackTotal = 0;
				m_FallbackLast = fp_GetMilliseconds();
			}
			__atomic_store_n(&m_bFallbackInUse, 1, __ATOMIC_RELEASE);
		}

		umint FileTime = fp_GetSystemFileTime();
		int64_t BaseTick = fp_ReadRawCounter();
		int64_t Frequency = bFallback ? 1000 : CounterFrequency;
		__atomic_store_n(&m_Frequency, Frequency, __ATOMIC_RELAXED);
		double FrequencyDouble = double(Frequency);
		__atomic_store(&m_FrequencyDouble, &FrequencyDouble, __ATOMIC_RELAXED);
		double Zero = 0.0;
		__atomic_store(&m_SlewRate, &Zero, __ATOMIC_RELAXED);
		m_SlewRemainder = 0.0;

		m_1601Epoch = CTime::fs_FromCalendar(1601, 0.0);
		m_SmallDrift = int64_t(FrequencyDouble * mc_SmallDriftSeconds);
		m_LargeDrift = int64_t(FrequencyDouble * mc_LargeDriftSeconds);
		m_LastSlewTick = BaseTick;

		CTime Since1601(int64_t(FileTime / gc_FileTimeUnitsPerSecond),
			CTime::fs_FractionToUnits(double(FileTime % gc_FileTimeUnitsPerSecond) / 1e7));
		fp_SetBase(m_1601Epoch.f_Add(Since1601), BaseTick);
		fp_EndWrite();

		fp_ReadZoneOffset();
		__atomic_store_n(&m_NextSyncTick, BaseTick + Frequency, __ATOMIC_RELAXED);
		m_NextZoneTick = BaseTick + 60 * Frequency;
		m_ClockRateFactor = 1.0;
		__atomic_store_n(&m_bCalibrated, 1, __ATOMIC_RELEASE);
	}

	void CRuntimeClock::fp_SwitchToFallback() noexcept
	{
		NThread::TCLock<CMutual> Lock(m_ClockLock);
		if (__atomic_load_n(&m_bFallbackInUse, __ATOMIC_RELAXED))
			return; // Another reader switched first
		fp_CalibrateLocked(true);
	}

	void CRuntimeClock::fp_ReadSnapshot(CSnapshot &o_Snapshot, int64_t &o_Tick) noexcept
	{
		for (;;)
		{
			umint Sequence = __atomic_load_n(&m_Sequence, __ATOMIC_ACQUIRE);
			if (Sequence & 1)
			{
				fg_Pause();
				continue;
			}
			o_Snapshot.m_BaseTime.m_Seconds = __atomic_load_n(&m_BaseTime.m_Seconds, __ATOMIC_RELAXED);
			o_Snapshot.m_BaseTime.m_Fraction = __atomic_load_n(&m_BaseTime.m_Fraction, __ATOMIC_RELAXED);
			o_Snapshot.m_BaseTick = __atomic_load_n(&m_BaseTick, __ATOMIC_RELAXED);
			o_Snapshot.m_Frequency = __atomic_load_n(&m_Frequency, __ATOMIC_RELAXED);
			__atomic_load(&m_FrequencyDouble, &o_Snapshot.m_FrequencyDouble, __ATOMIC_RELAXED);
			// Read inside the window, so a switch to the fallback cannot pair a tick of one source with
			// the base of the other.
			o_Tick = fp_ReadRawCounter();
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			if (__atomic_load_n(&m_Sequence, __ATOMIC_RELAXED) == Sequence)
				return;
		}
	}

	void CRuntimeClock::fp_CalibrateOnce() noexcept
	{
		NThread::TCLock<CMutual> Lock(m_ClockLock);
		if (__atomic_load_n(&m_Frequency, __ATOMIC_ACQUIRE) == 0)
			fp_CalibrateLocked(false);
	}

	void CRuntimeClock::f_GetTime(CTime &o_Time, uint32_t _Flag) noexcept
	{
		fp_Calibrated();

		CSnapshot Snapshot;
		int64_t Tick;
		fp_ReadSnapshot(Snapshot, Tick);
		if (Tick < Snapshot.m_BaseTick && !__atomic_load_n(&m_bFallbackInUse, __ATOMIC_ACQUIRE))
		{
			// The counter ran backwards: the multimedia timer from now on, calibrated afresh.
			fp_SwitchToFallback();
			fp_ReadSnapshot(Snapshot, Tick);
		}

		int64_t Elapsed = Tick - Snapshot.m_BaseTick;
		int64_t Whole = Elapsed / Snapshot.m_Frequency;
		int64_t Rest = Elapsed % Snapshot.m_Frequency;
		if (Rest < 0)
		{
			// Keeps the fraction a non-negative part of a second.
			--Whole;
			Rest += Snapshot.m_Frequency;
		}
		CTime Time = Snapshot.m_BaseTime.f_Add(CTime(Whole, CTime::fs_FractionToUnits(double(Rest) / Snapshot.m_FrequencyDouble)));
		fp_SyncClock(Tick, Time, _Flag);
		o_Time = Time;
	}

	void CRuntimeClock::fp_SyncClock(int64_t _Tick, CTime &io_Time, uint32_t _Flag) noexcept
	{
		if (_Tick < __atomic_load_n(&m_NextSyncTick, __ATOMIC_RELAXED) || _Flag)
		{
			if (f_GetSlewRate() == 0.0)
				return;
			NThread::TCLock<CMutual> Lock(m_ClockLock);
			double Rate = m_SlewRate;
			if (Rate == 0.0)
				return;
			double Slew = double(_Tick - m_LastSlewTick) * Rate + m_SlewRemainder;
			double Whole = std::trunc(Slew);
			// Takes effect from the next read.
			fp_BeginWrite();
			__atomic_store_n(&m_BaseTick, m_BaseTick + int64_t(Whole), __ATOMIC_RELAXED);
			fp_EndWrite();
			m_SlewRemainder = Slew - Whole;
			m_LastSlewTick = _Tick;
			return;
		}

		NThread::TCLock<CMutual> Lock(m_ClockLock);
		if (_Tick < m_NextSyncTick)
			return; // Another reader ran this second's pass

		__atomic_store_n(&m_NextSyncTick, _Tick + m_Frequency, __ATOMIC_RELAXED);
		CTime SystemTime = fp_ReadSystemTime();
		CTime Difference = SystemTime.f_Subtract(m_BaseTime);
		// Positive: the system time is ahead of the clock.
		int64_t Drift = Difference.m_Seconds * m_Frequency + int64_t(m_FrequencyDouble * Difference.f_GetFractionDouble()) - (_Tick - m_BaseTick);
		int64_t Magnitude = Drift < 0 ? -Drift : Drift;

		if (Magnitude > m_LargeDrift)
		{
			// Re-anchored at this tick rather than moving the base tick by the drift: a system time set
			// back by more than has elapsed would otherwise put the base tick past the counter, which the
			// next read takes for a counter running backwards.
			fp_BeginWrite();
			fp_SetBase(SystemTime, _Tick);
			fp_EndWrite();
			m_LastSlewTick = _Tick;
			m_SlewRemainder = 0.0;
			f_GetTime(io_Time, 1);
		}
		else if (Magnitude > m_SmallDrift)
		{
			// Worked off over about ten seconds, never faster than half again or slower than half.
			double Rate = -double(Drift) / (m_FrequencyDouble * mc_SlewSeconds);
			Rate = NMisc::fg_DoubleMin(Rate, mc_MaxSlewRate);
			Rate = NMisc::fg_DoubleMax(Rate, -mc_MaxSlewRate);
			__atomic_store(&m_SlewRate, &Rate, __ATOMIC_RELAXED);
			m_LastSlewTick = _Tick;
		}
		else
		{
			double Zero = 0.0;
			__atomic_store(&m_SlewRate, &Zero, __ATOMIC_RELAXED);
		}

		if (_Tick > m_NextZoneTick)
		{
			fp_ReadZoneOffset();
			m_NextZoneTick = _Tick + 60 * m_Frequency;
		}
	}
}
