#pragma once

#include <cstdint>

namespace NVel::NSys
{
	// The wait in whole milliseconds for a duration in seconds (its magnitude, rounded up, divided by the
	// clock-rate factor); held below INFINITE so that a long duration never becomes an endless wait.
	uint32_t fg_WaitMilliseconds(double _Seconds, double _RateFactor) noexcept;

	// Waits for the handle; a negative duration waits alertably for its magnitude. True when the wait
	// ended without the handle being signalled (time-out, APC, failure).
	bool fg_WaitForHandle(void *_hHandle, double _Seconds) noexcept;
}
