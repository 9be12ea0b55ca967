#pragma once

#include "vel/str/str.h"

namespace NVel::NSys
{
	// The computer's name; failures are not reported (the name is then empty).
	NStr::CStr fg_System_GetComputerName();
}
