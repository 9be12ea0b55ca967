#pragma once

#include "vel/str/str.h"

namespace NVel::NSys
{
	namespace NPrivate
	{
		// Where the arguments start: after the program name (a quoted part may hold blanks) and the blanks
		// that follow it; at the terminator when there are none.
		wchar_t const *fg_SkipProgramName(wchar_t const *_pCommandLine) noexcept;
	}

	// The process's command line after the program name; "" when there is nothing after it.
	NStr::CStr fg_Process_GetCommandLine();
}
