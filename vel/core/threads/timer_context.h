#pragma once

// The process's periodic timers, served by one thread ("Vel_System_TimerContext") that runs while at
// least one timer exists. A caller hands in an event aggregate and a period; the context signals the
// aggregate once per period until the timer is removed. Missed periods are dropped, not fired in a
// burst. Time is counted in ticks of the runtime clock.
//
// Lock order: the context's lock, then the aggregate-graph lock.

#include "vel/core/threads/event_aggregate.h"
#include "vel/core/containers/linked_list.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/memory/node_pool.h"
#include "vel/core/threads/thread.h"
#include "vel/core/types.h"

namespace NVel::NSystem
{
	// Where the context reads time; the default reads the runtime clock. Tests substitute their own.
	class ICTimerClock
	{
	public:
		virtual ~ICTimerClock() = default;
		virtual int64_t f_GetTicks() noexcept = 0;
		// Ticks per second; may change when the clock is recalibrated.
		virtual int64_t f_GetRate() noexcept = 0;
		// How much faster the clock's ticks run than real time (waits are divided by it).
		virtual double f_GetTimeScale() noexcept = 0;
	};

	class CTimerContext : public NThread::CThread
	{
	public:
		struct CTimer
		{
			NContainer::CLinkedListLink m_DueLink;
			NThread::CEventAutoResetAggregate m_Event; // linked into the caller's aggregate
			int64_t m_Due;                             // clock ticks of the next firing
			double m_Period;                           // seconds
		};

		using CDueList = NContainer::TCLinkedList<&CTimer::m_DueLink>;

		// The longest wait of the thread while a timer exists.
		static constexpr double mc_MaxWaitSeconds = 10.0;

		// Null clock: the runtime clock. The thread is not started.
		explicit CTimerContext(ICTimerClock *_pClock = nullptr);
		~CTimerContext() override;

		// Signals _pAggregate every _Period seconds from now on; returns the timer's handle. A period
		// shorter than one clock tick (0 included) fires once per tick at most; a negative, infinite
		// or NaN period throws CException. Starts the thread when it does not run.
		CTimer *f_AddTimer(NThread::CEventAutoResetAggregate *_pAggregate, double _Period);
		// The handle is invalid afterwards. Removing the last timer asks the thread to stop.
		void f_RemoveTimer(CTimer *_pTimer);

		mint f_ThreadMain() override;
		NStr::CStr f_GetThreadName() override;

		// Diagnostics, under the lock.
		mint f_GetTimerCount() noexcept;
		int64_t f_GetDue(CTimer const *_pTimer) noexcept;
		// Place in the due list counted from 0 (the next to fire), -1 when not in it.
		mint f_GetDuePosition(CTimer const *_pTimer) noexcept;
		int64_t f_GetClockRate() noexcept;
		// Due list ascending by due and equal to the pool's count of used cells. Null when sound.
		char const *f_Validate() noexcept;

	private:
		// Ticks between firings: at least 1, bounded so that due times cannot overflow.
		static int64_t fs_PeriodTicks(double _Period, int64_t _Rate) noexcept;
		// After every entry whose due is not greater than its own.
		void fp_InsertByDue(CTimer *_pTimer) noexcept;
		void fp_DestroyTimer(CTimer *_pTimer) noexcept;

		NMem::TCNodePool<sizeof(CTimer)> m_Pool;
		CDueList m_DueList;
		int64_t m_ClockRate = 0;
		NThread::CEventAutoResetAggregate m_WakeEvent;
		NThread::CMutual m_Lock;
		ICTimerClock *m_pClock;
	};

	// The process's timer context, built on first use and never destroyed with the statics (threads and
	// events of other statics may still use it); shutdown stops its thread with f_Stop(true).
	CTimerContext &fg_GetTimerContext();

	// Removes the timer held in a variable when the scope ends and nulls the variable.
	class CTimerRegistration
	{
	public:
		CTimerRegistration(CTimerContext::CTimer *&_pTimerVariable, CTimerContext &_Context = fg_GetTimerContext()) noexcept
			: m_ppTimer(&_pTimerVariable)
			, m_pContext(&_Context)
		{
		}
		~CTimerRegistration();

		CTimerRegistration(CTimerRegistration const &) = delete;
		CTimerRegistration &operator=(CTimerRegistration const &) = delete;

		// The variable is no longer removed at the end of the scope.
		void f_Release() noexcept
		{
			m_bOwning = 0;
		}

	private:
		CTimerContext::CTimer **m_ppTimer;
		CTimerContext *m_pContext;
		int32_t m_bOwning = 1;
	};
}
