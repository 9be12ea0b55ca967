#pragma once

#include "vel/str/str.h"

namespace NVel::NSys
{
	// The variable's value; "" when it is unset or longer than 32,767 characters. Non-tracked throughout,
	// so the crash report writer can ask.
	NStr::CStrNonTracked fg_GetEnvironmentVariableNonTracked(NStr::CStrNonTracked const &_Name);
}
