#pragma once

namespace NVel
{
	// Rounds to single precision by the processor's current rounding mode.
	inline void fg_ConvertDoubleToFloat(float &o_Value, double _Value) noexcept
	{
		o_Value = static_cast<float>(_Value);
	}
}
