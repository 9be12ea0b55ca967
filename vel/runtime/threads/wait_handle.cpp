/*
 * Turns a duration in seconds into a bounded millisecond count and waits on a handle with it; the
 * sign only decides whether the wait is alertable.
 */
#include "vel/runtime/threads/wait_handle.h"

#include <windows.h>

#include <cmath>

#include "vel/runtime/time/clock.h"

namespace NVel::NSys
{
	uint32_t fg_WaitMilliseconds(double _Seconds, double _RateFactor) noexcept
	{
		double Milliseconds = std::ceil(std::fabs(_Seconds) * 1000.0 / _RateFactor);
		constexpr double c_Longest = double(INFINITE - 1);
		// Negated so that NaN enters too and waits 0 ms.
		if (!(Milliseconds < c_Longest))
			return Milliseconds != Milliseconds ? 0 : uint32_t(INFINITE - 1);
		return uint32_t(Milliseconds);
	}

	bool fg_WaitForHandle(void *_hHandle, double _Seconds) noexcept
	{
		DWORD Milliseconds = fg_WaitMilliseconds(_Seconds, NTime::fg_GetRuntimeClock().f_GetClockRateFactor());
		return WaitForSingleObjectEx(_hHandle, Milliseconds, _Seconds < 0.0) != WAIT_OBJECT_0;
	}
}
