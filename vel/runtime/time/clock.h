#pragma once

// The runtime clock: the performance counter calibrated against the system time, kept in step with
// it by slewing its rate (small drifts) or re-anchoring (large drifts), and the local zone offset
// re-read once a minute. The one source of "now"; it runs in UTC.
//
// Two kinds of time come from here. f_GetTime is the wall clock: what is shown and stored. It follows
// the system time, so it jumps when somebody sets the system clock back or forward (a time service, a
// daylight error, a virtual machine restored). f_GetMonotonicTime only ever moves on with the time that
// passes: every interval, time-out and schedule that a clock change must neither stall nor hurry is
// measured on it.

#include <cstdint>

#include "vel/core/threads/mutual.h"
#include "vel/core/types.h"
#include "vel/runtime/time/time.h"

namespace NVel::NTime
{
	// What the zone offset needs of GetTimeZoneInformation.
	struct CClockZoneInfo
	{
		uint32_t m_Result = 0; // TIME_ZONE_ID_*
		int32_t m_Bias = 0;
		int32_t m_DaylightBias = 0;
	};

	inline constexpr uint32_t mc_TimeZoneIdDaylight = 2;

	// The clock's view of the system. The clock calls the system directly when it has no source;
	// tests hand it one to drive counter, system time and zone deterministically.
	class ICClockSource
	{
	public:
		virtual ~ICClockSource() = default;
		virtual bool f_QueryCounter(int64_t &o_Value) = 0;        // QueryPerformanceCounter
		virtual bool f_QueryFrequency(int64_t &o_Frequency) = 0;  // QueryPerformanceFrequency
		virtual umint f_GetSystemFileTime() = 0;                  // GetSystemTimeAsFileTime, 100 ns since 1601
		virtual uint32_t f_GetMilliseconds() = 0;                 // timeGetTime
		virtual void f_BeginMillisecondPeriod() = 0;              // timeBeginPeriod(1)
		virtual void f_GetTimeZone(CClockZoneInfo &o_Zone) = 0;   // GetTimeZoneInformation
		virtual umint f_GetTickMilliseconds();                     // GetTickCount64
	};

	class CRuntimeClock
	{
	public:
		using CMutual = NThread::CMutual;

		// Drifts are measured every second; the zone every minute.
		static constexpr double mc_SmallDriftSeconds = 0.1;
		static constexpr double mc_LargeDriftSeconds = 60.0;
		static constexpr double mc_SlewSeconds = 10.0;
		static constexpr double mc_MaxSlewRate = 0.5;

		constexpr CRuntimeClock() noexcept = default;
		explicit constexpr CRuntimeClock(ICClockSource *_pSource) noexcept
			: m_pSource(_pSource)
		{
		}

		CRuntimeClock(CRuntimeClock const &) = delete;
		CRuntimeClock &operator=(CRuntimeClock const &) = delete;

		// The current UTC time. _Flag is 0 for every caller; 1 only for the re-read after a re-anchoring.
		void f_GetTime(CTime &o_Time, uint32_t _Flag = 0) noexcept;
		CTime f_GetTime() noexcept
		{
			CTime Time;
			f_GetTime(Time);
			return Time;
		}

		// A span from an arbitrary origin that moves on only with the time that passes, whatever the
		// system clock does. GetTickCount64: it moves in steps of about 16 ms under Wine, which is
		// fine for intervals; it starts again from nothing only with the machine.
		CTime f_GetMonotonicTime() noexcept;

		// For tests only: seconds (in 100 ns units) added to every system time the clock reads, so that a
		// test moves the process's wall clock the way setting the system clock would (the next second's
		// comparison with the system time re-anchors the clock) while the machine's clock stays as it is.
		void f_SetTestSystemTimeOffset(int64_t _FileTimeUnits) noexcept
		{
			__atomic_store_n(&m_TestSystemTimeOffset, _FileTimeUnits, __ATOMIC_RELAXED);
		}
		int64_t f_GetTestSystemTimeOffset() const noexcept
		{
			return __atomic_load_n(&m_TestSystemTimeOffset, __ATOMIC_RELAXED);
		}

		// The counter as read (ticks of f_GetFrequency per second). Each of these calibrates the clock first
		// when nothing has yet: a caller that times a wait before anything read the time must not see a
		// frequency of 0 (every deadline then lies in the past).
		int64_t f_GetClockTicks() noexcept
		{
			fp_Calibrated();
			return fp_ReadRawCounter();
		}

		int64_t f_GetFrequency() noexcept
		{
			fp_Calibrated();
			return __atomic_load_n(&m_Frequency, __ATOMIC_ACQUIRE);
		}
		double f_GetFrequencyDouble() noexcept
		{
			fp_Calibrated();
			double Value;
			__atomic_load(&m_FrequencyDouble, &Value, __ATOMIC_ACQUIRE);
			return Value;
		}
		// Local time minus UTC, whole seconds (the largest signed value until calibrated).
		CTime f_GetZoneOffset() const noexcept
		{
			return CTime(__atomic_load_n(&m_ZoneOffset.m_Seconds, __ATOMIC_RELAXED), 0);
		}
		// Time-outs of the framework's waits are divided by it; nothing changes it.
		double f_GetClockRateFactor() const noexcept
		{
			return m_ClockRateFactor;
		}
		bool f_IsCalibrated() const noexcept
		{
			return __atomic_load_n(&m_bCalibrated, __ATOMIC_ACQUIRE) != 0;
		}
		bool f_IsFallbackInUse() const noexcept
		{
			return __atomic_load_n(&m_bFallbackInUse, __ATOMIC_ACQUIRE) != 0;
		}

		// Read-only views for diagnostics and tests.
		double f_GetSlewRate() const noexcept
		{
			double Value;
			__atomic_load(&m_SlewRate, &Value, __ATOMIC_RELAXED);
			return Value;
		}
		int64_t f_GetBaseTick() const noexcept
		{
			return __atomic_load_n(&m_BaseTick, __ATOMIC_RELAXED);
		}
		CTime f_GetBaseTime() const noexcept
		{
			return CTime(__atomic_load_n(&m_BaseTime.m_Seconds, __ATOMIC_RELAXED), __atomic_load_n(&m_BaseTime.m_Fraction, __ATOMIC_RELAXED));
		}
		CTime f_Get1601Epoch() const noexcept
		{
			return m_1601Epoch;
		}
		int64_t f_GetSmallDrift() const noexcept
		{
			return m_SmallDrift;
		}
		int64_t f_GetLargeDrift() const noexcept
		{
			return m_LargeDrift;
		}

		// Called by the runtime's start-up (and by the first read when it finds the clock uncalibrated).
		void f_CalibrateClock() noexcept;

	private:
		// The performance counter, or the millisecond total once the fallback is in use.
		int64_t fp_ReadRawCounter() noexcept;
		// Slews, re-anchors, re-reads the zone; may change io_Time.
		void fp_SyncClock(int64_t _Tick, CTime &io_Time, uint32_t _Flag) noexcept;

		struct CSnapshot
		{
			CTime m_BaseTime;
			int64_t m_BaseTick;
			int64_t m_Frequency;
			double m_FrequencyDouble;
		};

		void fp_ReadSnapshot(CSnapshot &o_Snapshot, int64_t &o_Tick) noexcept;
		void fp_SwitchToFallback() noexcept;
		void fp_CalibrateLocked(bool _bSwitchToFallback) noexcept;
		void fp_CalibrateOnce() noexcept;
		void fp_Calibrated() noexcept
		{
			if (__atomic_load_n(&m_Frequency, __ATOMIC_ACQUIRE) == 0)
				fp_CalibrateOnce();
		}
		void fp_ReadZoneOffset() noexcept;
		CTime fp_ReadSystemTime() noexcept;
		int64_t fp_ReadFallbackTotal() noexcept;
		void fp_BeginWrite() noexcept;
		void fp_EndWrite() noexcept;
		void fp_SetBase(CTime const &_BaseTime, int64_t _BaseTick) noexcept;

		bool fp_QueryCounter(int64_t &o_Value) noexcept;
		bool fp_QueryFrequency(int64_t &o_Frequency) noexcept;
		umint fp_GetSystemFileTime() noexcept;
		uint32_t fp_GetMilliseconds() noexcept;
		void fp_BeginMillisecondPeriod() noexcept;
		void fp_GetTimeZone(CClockZoneInfo &o_Zone) noexcept;
		umint fp_GetTickMilliseconds() noexcept;

		ICClockSource *m_pSource = nullptr;
		int64_t m_TestSystemTimeOffset = 0;

		CTime m_BaseTime;
		CTime m_1601Epoch;
		CTime m_ZoneOffset = CTime(0x7FFFFFFFFFFFFFFFll, 0);
		int64_t m_BaseTick = 0;
		int64_t m_Frequency = 0;
		double m_FrequencyDouble = 0.0;
		int64_t m_NextSyncTick = 0;
		int64_t m_NextZoneTick = 0;
		double m_SlewRate = 0.0;
		double m_SlewRemainder = 0.0;
		int64_t m_SmallDrift = 0;
		int64_t m_LargeDrift = 0;
		int64_t m_LastSlewTick = 0;
		double m_ClockRateFactor = 1.0;
		int32_t m_bCalibrated = 0;
		// Odd while base time, base tick and frequency change: readers retry and so see one consistent set.
		umint m_Sequence = 0;
		CMutual m_ClockLock;
		CMutual m_FallbackLock;
		int32_t m_bFallbackInUse = 0;
		umint m_FallbackTotal = 0;
		uint32_t m_FallbackLast = 0;
	};

	// The process's clock (the runtime object reads through it).
	CRuntimeClock &fg_GetRuntimeClock() noexcept;

	// The clock's time plus the zone offset.
	CTime fg_GetLocalTime() noexcept;

	// The process clock's monotonic time (CRuntimeClock::f_GetMonotonicTime).
	CTime fg_GetMonotonicTime() noexcept;
}
