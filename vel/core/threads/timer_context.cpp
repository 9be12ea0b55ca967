#include "vel/core/threads/timer_context.h"

#include <windows.h>

#include <cmath>
#include <new>

#include "vel/core/memory/exception.h"
#include "vel/core/containers/sort.h"
#include "vel/runtime/time/clock.h"
#include "vel/runtime/threads/wait_handle.h"

namespace NVel::NSystem
{
	namespace
	{
		class CRuntimeTimerClock final : public ICTimerClock
		{
		public:
			int64_t f_GetTicks() noexcept override
			{
				return fp_Clock().f_GetClockTicks();
			}
			int64_t f_GetRate() noexcept override
			{
				return fp_Clock().f_GetFrequency();
			}
			double f_GetTimeScale() noexcept override
			{
				return fp_Clock().f_GetClockRateFactor();
			}

		private:
			static NTime::CRuntimeClock &fp_Clock() noexcept
			{
				NTime::CRuntimeClock &Clock = NTime::fg_GetRuntimeClock();
				if (!Clock.f_IsCalibrated())
					Clock.f_GetTime(); // The first read calibrates: until then the rate is 0.
				return Clock;
			}
		};

		CRuntimeTimerClock g_RuntimeTimerClock;

		// Far beyond any real period (centuries at 10 MHz), and small enough that due + period never overflows.
		constexpr int64_t mc_MaxPeriodTicks = int64_t(1) << 60;
		// While stop is pending, how long an adder sleeps between looks at the state.
		constexpr DWORD mc_StopPollMilliseconds = 20;
	}

	CTimerContext::CTimerContext(ICTimerClock *_pClock)
		: m_pClock(_pClock ? _pClock : &g_RuntimeTimerClock)
	{
		// A stop request must wake the loop wherever it waits, also when no timer is left and the
		// wait has no time-out.
		f_GetThreadEvent().f_AddAggregate(m_WakeEvent);
	}

	CTimerContext::~CTimerContext()
	{
		f_Stop(true);
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		while (CTimer *pTimer = m_DueList.f_GetFirstMember())
			fp_DestroyTimer(pTimer);
	}

	NStr::CStr CTimerContext::f_GetThreadName()
	{
		return NStr::CStr("Vel_System_TimerContext");
	}

	int64_t CTimerContext::fs_PeriodTicks(double _Period, int64_t _Rate) noexcept
	{
		double Ticks = _Period * double(_Rate);
		// Less than one tick (zero included) would fire again at the same tick, forever.
		if (!(Ticks >= 1.0))
			return 1;
		if (Ticks >= double(mc_MaxPeriodTicks))
			return mc_MaxPeriodTicks;
		return int64_t(Ticks);
	}

	void CTimerContext::fp_InsertByDue(CTimer *_pTimer) noexcept
	{
		// From the back: a re-armed or new timer is usually due after most others.
		for (CTimer *pTimer = m_DueList.f_GetLastMember(); pTimer; pTimer = CDueList::fs_GetPrevMember(pTimer))
		{
			if (pTimer->m_Due <= _pTimer->m_Due)
			{
				CDueList::fs_InsertAfter(_pTimer, pTimer);
				return;
			}
		}
		m_DueList.f_Insert(_pTimer);
	}

	void CTimerContext::fp_DestroyTimer(CTimer *_pTimer) noexcept
	{
		_pTimer->m_Event.~CEventAutoResetAggregate();
		_pTimer->m_DueLink.f_Unlink();
		m_Pool.f_Free(_pTimer);
	}

	auto CTimerContext::f_AddTimer(NThread::CEventAutoResetAggregate *_pAggregate, double _Period) -> CTimer *
	{
		if (!(_Period >= 0.0) || std::isinf(_Period))
			DVelThrow(NException::CException, "A timer's period must be a finite number of seconds, not negative");

		for (;;)
		{
			{
				NThread::TCLock<NThread::CMutual> Lock(m_Lock);
				mint State = f_GetState();
				if (State != EState_StopRequested)
				{
					bool bStart = State != EState_Running;
					if (bStart)
						m_ClockRate = m_pClock->f_GetRate();

					CTimer *pTimer = static_cast<CTimer *>(m_Pool.f_Alloc());
					::new (&pTimer->m_DueLink) NContainer::CLinkedListLink;
					try
					{
						::new (&pTimer->m_Event) NThread::CEventAutoResetAggregate;
					}
					catch (...)
					{
						m_Pool.f_Free(pTimer);
						throw;
					}
					pTimer->m_Period = _Period;
					pTimer->m_Due = m_pClock->f_GetTicks() + fs_PeriodTicks(_Period, m_ClockRate);
					try
					{
						if (_pAggregate)
							pTimer->m_Event.f_AddAggregate(_pAggregate);
						fp_InsertByDue(pTimer);
						if (bStart)
							f_Start(mc_PriorityNormal, 0, 0, false, false);
					}
					catch (...)
					{
						fp_DestroyTimer(pTimer);
						throw;
					}
					m_WakeEvent.f_Signal(1);
					return pTimer;
				}
			}
			// The thread is finishing its loop after the last timer went: let it end, then start it
			// again. The stopped event may be set and reset by another adder meanwhile, so the wait
			// is bounded and the state looked at again.
			WaitForSingleObject(f_GetStoppedEventHandle(), mc_StopPollMilliseconds);
		}
	}

	void CTimerContext::f_RemoveTimer(CTimer *_pTimer)
	{
		if (!_pTimer)
			return;
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		fp_DestroyTimer(_pTimer);
		if (m_DueList.f_IsEmpty())
			f_Stop(false);
	}

	mint CTimerContext::f_ThreadMain()
	{
		if (f_GetState() == EState_StopRequested)
			return 0;
		do
		{
			DWORD WaitMilliseconds = INFINITE;
			{
				NThread::TCLock<NThread::CMutual> Lock(m_Lock);
				int64_t Now = m_pClock->f_GetTicks();
				int64_t Rate = m_pClock->f_GetRate();
				if (Rate != m_ClockRate)
				{
					if (m_ClockRate != 0)
					{
						for (CTimer &Timer : m_DueList)
							Timer.m_Due = Now + fs_PeriodTicks(Timer.m_Period, Rate);
						NContainer::fg_SortList<&CTimer::m_Due>(m_DueList);
					}
					m_ClockRate = Rate;
				}

				// Every re-armed entry is due after now, so each fires at most once a pass.
				while (CTimer *pTimer = m_DueList.f_GetFirstMember())
				{
					if (pTimer->m_Due > Now)
						break;
					pTimer->m_DueLink.f_Unlink();
					pTimer->m_Event.f_Signal(1);
					int64_t Period = fs_PeriodTicks(pTimer->m_Period, Rate);
					pTimer->m_Due += Period;
					if (pTimer->m_Due <= Now)
						pTimer->m_Due = Now + Period; // Missed periods are dropped, not fired in a burst.
					fp_InsertByDue(pTimer);
				}

				if (CTimer *pFirst = m_DueList.f_GetFirstMember())
				{
					double Remaining = Rate > 0 ? double(pFirst->m_Due - m_pClock->f_GetTicks()) / double(Rate) : 0.0;
					if (!(Remaining > 0.0))
						Remaining = 0.0;
					if (Remaining > mc_MaxWaitSeconds)
						Remaining = mc_MaxWaitSeconds;
					WaitMilliseconds = NSys::fg_WaitMilliseconds(Remaining, m_pClock->f_GetTimeScale());
				}
			}
			WaitForSingleObject(m_WakeEvent.f_GetSemaphoreHandle(), WaitMilliseconds);
		}
		while (f_GetState() != EState_StopRequested);
		return 0;
	}

	mint CTimerContext::f_GetTimerCount() noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		mint Count = 0;
		for ([[maybe_unused]] CTimer &Timer : m_DueList)
			++Count;
		return Count;
	}

	int64_t CTimerContext::f_GetDue(CTimer const *_pTimer) noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		return _pTimer->m_Due;
	}

	mint CTimerContext::f_GetDuePosition(CTimer const *_pTimer) noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		mint Position = 0;
		for (CTimer &Timer : m_DueList)
		{
			if (&Timer == _pTimer)
				return Position;
			++Position;
		}
		return -1;
	}

	int64_t CTimerContext::f_GetClockRate() noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		return m_ClockRate;
	}

	char const *CTimerContext::f_Validate() noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		mint Count = 0;
		if (char const *pError = NContainer::fg_ValidateLinkedList(m_DueList, &Count))
			return pError;
		CTimer const *pPrevious = nullptr;
		for (CTimer &Timer : m_DueList)
		{
			if (pPrevious && Timer.m_Due < pPrevious->m_Due)
				return "Due list out of order";
			pPrevious = &Timer;
		}
		if (Count != m_Pool.f_GetCounts().m_nUsedCells)
			return "Pool cells in use differ from the due list";
		return nullptr;
	}

	CTimerContext &fg_GetTimerContext()
	{
		alignas(CTimerContext) static unsigned char s_Storage[sizeof(CTimerContext)];
		static CTimerContext *s_pContext = ::new (s_Storage) CTimerContext;
		return *s_pContext;
	}

	CTimerRegistration::~CTimerRegistration()
	{
		if (m_bOwning && *m_ppTimer)
		{
			m_pContext->f_RemoveTimer(*m_ppTimer);
			*m_ppTimer = nullptr;
		}
	}
}
