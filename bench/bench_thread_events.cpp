/*
 * Measures how quickly one thread wakes another through CEventAutoResetAggregate, and how evenly a
 * 0.1 s timer wakes a waiting thread, each beside the plain Windows object for the same job. The
 * two templates hold the loops and take the signal and wait steps as lambdas, so both sides of a
 * comparison run the same code around different calls. Times are in seconds and go to fg_Report in
 * pairs.
 */
#include "bench_runner.h"

#include <windows.h>

#include <cmath>
#include <thread>
#include <vector>

#include "vel/core/threads/event_aggregate.h"
#include "vel/core/threads/timer_context.h"

using NVel::mint;
using NVel::NThread::CEventAutoResetAggregate;

namespace
{
	constexpr mint c_nRoundTrips = 20000;
	constexpr double c_TimerPeriod = 0.1;
	constexpr double c_TimerSeconds = 10.0;

	// Ping-pong between two threads: each side signals the other's event and waits on its own. The
	// result is seconds per signal-to-wake (half a round trip).
	template <typename tf_FSignalPing, typename tf_FWaitPing, typename tf_FSignalPong, typename tf_FWaitPong>
	double fg_PingPong(tf_FSignalPing &&_fSignalPing, tf_FWaitPing &&_fWaitPing, tf_FSignalPong &&_fSignalPong, tf_FWaitPong &&_fWaitPong)
	{
		// One run makes 20000 round trips, which is 40000 signals, so a run of 0.4 s comes out as
		// 10 microseconds per signal.
		return NVelBench::fg_TimeBest(
				   [&] {
					   // The ponger waits first and the caller signals first; if both waited
					   // first, neither would ever wake. Each side signals again only after its
					   // own wait returns, so no event holds more than one pending signal. Both
					   // loops need the same count, or the join would hang.
					   std::thread Ponger([&] {
						   for (mint i = 0; i < c_nRoundTrips; ++i)
						   {
							   _fWaitPing();
							   _fSignalPong();
						   }
					   });
					   for (mint i = 0; i < c_nRoundTrips; ++i)
					   {
						   _fSignalPing();
						   _fWaitPong();
					   }
					   Ponger.join();
				   },
				   3)
			/ double(2 * c_nRoundTrips);
	}

	void fg_Wait(void *_hHandle)
	{
		WaitForSingleObject(_hHandle, INFINITE);
	}

	// Mean and largest deviation of the intervals between wake-ups from the period, in seconds.
	struct CJitter
	{
		double m_Mean = 0.0;
		double m_Max = 0.0;
		mint m_nIntervals = 0;
	};

	template <typename tf_FWaitTick>
	CJitter fg_MeasureJitter(tf_FWaitTick &&_fWaitTick)
	{
		CJitter Jitter;
		// The first wake-up only sets the starting point, so the delay between starting the timer
		// and its first tick is not counted as an interval.
		_fWaitTick();
		double Last = NVelBench::fg_Now();
		double End = Last + c_TimerSeconds;
		double Sum = 0.0;
		while (Last < End)
		{
			_fWaitTick();
			double Now = NVelBench::fg_Now();
			// Wake-ups at 0.100, 0.205 and 0.300 s give intervals of 0.105 and 0.095, so one late
			// wake-up adds a deviation of 0.005 twice.
			double Deviation = std::fabs(Now - Last - c_TimerPeriod);
			Sum += Deviation;
			if (Deviation > Jitter.m_Max)
				Jitter.m_Max = Deviation;
			++Jitter.m_nIntervals;
			Last = Now;
		}
		Jitter.m_Mean = Jitter.m_nIntervals ? Sum / double(Jitter.m_nIntervals) : 0.0;
		return Jitter;
	}
}

VEL_BENCH(event_signal_to_wake)
{
	CEventAutoResetAggregate Ping, Pong;
	double Ours = fg_PingPong([&] { Ping.f_Signal(); }, [&] { fg_Wait(Ping.f_GetSemaphoreHandle()); }, [&] { Pong.f_Signal(); },
		[&] { fg_Wait(Pong.f_GetSemaphoreHandle()); });

	// Each side waits on an aggregate its source is linked into: one more semaphore release per signal.
	CEventAutoResetAggregate PingSource, PongSource, PingAggregate, PongAggregate;
	PingSource.f_AddAggregate(PingAggregate);
	PongSource.f_AddAggregate(PongAggregate);
	double Linked = fg_PingPong([&] { PingSource.f_Signal(); }, [&] { fg_Wait(PingAggregate.f_GetSemaphoreHandle()); },
		[&] { PongSource.f_Signal(); }, [&] { fg_Wait(PongAggregate.f_GetSemaphoreHandle()); });

	// Auto-reset and initially unsignalled: each wait consumes one signal, and the first wait
	// cannot pass before a signal is sent.
	HANDLE hPing = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	HANDLE hPong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	double Plain = fg_PingPong([&] { SetEvent(hPing); }, [&] { fg_Wait(hPing); }, [&] { SetEvent(hPong); }, [&] { fg_Wait(hPong); });
	CloseHandle(hPing);
	CloseHandle(hPong);

	NVelBench::fg_Report("event signal-to-wake", Ours, "auto-reset Windows event", Plain);
	NVelBench::fg_Report("event signal-to-wake through an aggregate", Linked, "auto-reset Windows event", Plain);
}

VEL_BENCH(timer_jitter_100ms)
{
	NVel::NSystem::CTimerContext &Context = NVel::NSystem::fg_GetTimerContext();
	CEventAutoResetAggregate Aggregate;
	NVel::NSystem::CTimerContext::CTimer *pTimer = Context.f_AddTimer(&Aggregate, c_TimerPeriod);
	CJitter Ours = fg_MeasureJitter([&] { fg_Wait(Aggregate.f_GetSemaphoreHandle()); });
	// The timer was given the address of Aggregate, so it is removed while that local still
	// exists.
	Context.f_RemoveTimer(pTimer);

	// The FALSE makes the timer auto-reset, so a wait consumes the tick; a manual-reset timer
	// would stay signalled and the loop would spin.
	HANDLE hTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
	LARGE_INTEGER Due;
	// A negative due time is relative, in units of 100 ns: 0.1 s becomes -1000000. The period in
	// the next call is in milliseconds, 100.
	Due.QuadPart = -LONGLONG(c_TimerPeriod * 1e7);
	SetWaitableTimer(hTimer, &Due, LONG(c_TimerPeriod * 1000), nullptr, nullptr, FALSE);
	CJitter Theirs = fg_MeasureJitter([&] { fg_Wait(hTimer); });
	CancelWaitableTimer(hTimer);
	CloseHandle(hTimer);

	NVelBench::fg_Report("0.1 s timer, mean |interval - period|", Ours.m_Mean, "periodic waitable timer", Theirs.m_Mean);
	NVelBench::fg_Report("0.1 s timer, largest |interval - period|", Ours.m_Max, "periodic waitable timer", Theirs.m_Max);
	NVelBench::fg_Note("0.1 s timer intervals measured", double(Ours.m_nIntervals), "intervals");
}
