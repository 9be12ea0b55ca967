#pragma once

// The case-insensitive order of multi-width strings: each side read in its own width (type 0 as the
// empty text), folded unit by unit as in str_compare.h.

#include "vel/str/mstr.h"
#include "vel/str/str_compare.h"

namespace NVel::NStr
{
	struct CLessNoCase
	{
		bool operator()(CMStr const &_Left, CMStr const &_Right) const noexcept
		{
			return _Left.f_VisitText(
					   [&](auto const *_pLeft)
					   {
						   return _Right.f_VisitText([&](auto const *_pRight)
							   { return NPrivate::fg_StrCmpNoCaseWalk<int64_t>(_pLeft, _pRight); });
					   })
				< 0;
		}
	};
}
