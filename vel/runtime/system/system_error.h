#pragma once

#include <cstdint>

#include "vel/str/str_fixed.h"

namespace NVel::NSys
{
	// The system's text for a Windows error code (0: the calling thread's last error), trimmed of
	// surrounding blanks and line breaks; "0x" and eight hexadecimal digits when the system has none.
	// Built in a fixed buffer: usable when no framework heap may be touched.
	NStr::TCStrImp_Fixed<char, 256> fg_GetSystemErrorStr(uint32_t _ErrorCode = 0) noexcept;
}
