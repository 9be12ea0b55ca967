#pragma once

#include "vel/str/str.h"

namespace NAuthIntegration
{
	inline constexpr uint32_t mc_ProgramVersionMajor = 7;
	inline constexpr uint32_t mc_ProgramVersionMinor = 0x1010;

	// The major and minor version in hexadecimal, the minor right-justified to four characters filled
	// with "0": "7.1010".
	NVel::NStr::CStr fg_GetProgramVersionText();
}
