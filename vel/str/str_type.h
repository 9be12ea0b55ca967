#pragma once

#include <cstdint>

#include "vel/core/types.h"

namespace NVel::NStr
{
	// Encoding tag of a string block or of text handed to an append. It lives in the top two
	// bits of a string's 64-bit length word.
	enum EStrType : uint32_t
	{
		EStrType_Ansi = 0,      // the system's ANSI code page
		EStrType_OneUnit = 1,   // one unit per character: Latin-1 (8-bit), UCS-2 (16-bit)
		EStrType_Unicode = 2,   // UTF-8 (8-bit), UTF-16 (16-bit)
		EStrType_Raw = 3        // never converted
	};

	// Length word: bits 0-61 the length in units (all ones: not yet counted), bits 62-63 the tag.
	inline constexpr umint mc_StrLengthMask = 0x3FFFFFFFFFFFFFFFull;
	inline constexpr umint mc_StrLengthUncounted = mc_StrLengthMask;
	inline constexpr uint32_t mc_StrTypeShift = 62;

	constexpr umint fg_StrLengthWord(umint _Length, EStrType _Type) noexcept
	{
		return (_Length & mc_StrLengthMask) | (umint(_Type) << mc_StrTypeShift);
	}

	constexpr EStrType fg_StrLengthWordType(umint _LengthWord) noexcept
	{
		return EStrType(_LengthWord >> mc_StrTypeShift);
	}

	constexpr umint fg_StrLengthWordLength(umint _LengthWord) noexcept
	{
		return _LengthWord & mc_StrLengthMask;
	}
}
