#pragma once

// A new UUID as braced lower-case text: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", 38 characters.

#include <cstdint>

#include "vel/str/str.h"

namespace NVel::NSys
{
	using CUUIDStrFixed = NStr::TCStrImp_Fixed<char, 40>;

	// The fields of a UUID in the system's layout.
	struct CUUIDFields
	{
		uint32_t m_Data1;
		uint16_t m_Data2;
		uint16_t m_Data3;
		uint8_t m_Data4[8];
	};

	CUUIDStrFixed fg_FormatUUID(CUUIDFields const &_UUID) noexcept;

	// Throws CException "Windows returned an error from UuidCreate: {}" for any status but success
	// (a UUID that is unique only on this computer included).
	NStr::CStr fg_System_GenerateUUID();
}
