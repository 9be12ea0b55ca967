#pragma once

// Text pieces of the registry reader and writer: multi-width strings made from units of any width
// without decoding, in the narrowest width that holds them.

#include <cstdint>

#include "vel/core/types.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"
#include "vel/str/str_cross_width.h"

namespace NVel::NRegistry::NPrivate
{
	// A copy of n units as text of the narrowest width. A leading byte-order mark is kept as a
	// character: the string conversions would take it for an encoding mark and drop it.
	template <typename t_CChar>
	NStr::CMStr fg_MStrFromUnits(t_CChar const *_pText, mint _Count)
	{
		using namespace NStr;
		if (_Count <= 0)
			return CMStr();
		uint32_t Max = 0;
		if constexpr (sizeof(t_CChar) > 1)
		{
			for (mint i = 0; i < _Count; ++i)
			{
				uint32_t Char = NStr::NPrivate::fg_UnitCodePoint(_pText[i]);
				Max = Char > Max ? Char : Max;
			}
		}
		if (Max < 0x100)
		{
			CStr Narrow;
			fg_StrAddUnitsCast(Narrow, _pText, _Count);
			if (_Count >= 3 && uint8_t(Narrow.f_GetStr()[0]) == 0xEF && uint8_t(Narrow.f_GetStr()[1]) == 0xBB && uint8_t(Narrow.f_GetStr()[2]) == 0xBF)
				return CMStr(Narrow.f_GetStr());
			return CMStr(Narrow);
		}
		if (Max < 0x10000 && NStr::NPrivate::fg_UnitCodePoint(_pText[0]) != 0xFEFF)
		{
			CWStr Wide;
			fg_StrAddUnitsCast(Wide, _pText, _Count);
			return CMStr(Wide);
		}
		CUStr Wide32;
		fg_StrAddUnitsCast(Wide32, _pText, _Count);
		return CMStr(Wide32);
	}
}
