#include "vel/runtime/system/parse_int.h"

namespace NVel::NStr
{
	int32_t fg_ParseLocaleNumber(wchar_t const *_pName) noexcept
	{
		if (!_pName)
			return -1;
		int nDigits = 0;
		uint32_t Value = 0;
		for (; nDigits < 9 && _pName[nDigits]; ++nDigits)
		{
			uint32_t Digit = NPrivate::fg_ParseIntDigit(_pName[nDigits]);
			if (Digit > 15)
				break;
			Value = Value * 16 + Digit;
		}
		if (nDigits == 8 && _pName[8] == 0)
			return int32_t(Value);
		wchar_t const *pPosition = _pName;
		return fg_ParseInt<wchar_t>(pPosition, -1, nullptr, true);
	}
}
