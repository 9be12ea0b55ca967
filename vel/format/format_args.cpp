#include "vel/format/format_args.h"

#include <cmath>

#include "vel/format/format_options.h"

namespace NVel::NStr::NFormat
{
	namespace
	{
		template <typename t_CChar>
		int fg_DigitValue(t_CChar _Char) noexcept
		{
			if (_Char >= '0' && _Char <= '9')
				return _Char - '0';
			if (_Char >= 'a' && _Char <= 'z')
				return _Char - 'a' + 10;
			if (_Char >= 'A' && _Char <= 'Z')
				return _Char - 'A' + 10;
			return 99;
		}
	}

	template <typename t_CChar>
	static mint fsg_TextToInt(t_CChar const *_pText) noexcept
	{
		if (!_pText)
			return 0;
		t_CChar const *pCursor = _pText;
		bool bNegative = false;
		if (*pCursor == '+' || *pCursor == '-')
		{
			bNegative = *pCursor == '-';
			++pCursor;
		}
		umint Base = 10;
		if (pCursor[0] == '0')
		{
			t_CChar Prefix = pCursor[1];
			if (Prefix == 'x' || Prefix == 'X')
				Base = 16;
			else if (Prefix == 'b' || Prefix == 'B')
				Base = 2;
			else if (Prefix == 'o' || Prefix == 'O')
				Base = 8;
			if (Base != 10)
				pCursor += 2;
		}
		umint Value = 0;
		bool bDigits = false;
		for (;; ++pCursor)
		{
			int Digit = fg_DigitValue(*pCursor);
			if (umint(Digit) >= Base)
				break;
			Value = Value * Base + umint(Digit);
			bDigits = true;
		}
		if (!bDigits)
			return 0;
		return bNegative ? mint(umint(0) - Value) : mint(Value);
	}

	template <typename t_CChar>
	static double fsg_TextToDouble(t_CChar const *_pText) noexcept
	{
		if (!_pText)
			return 0.0;
		t_CChar const *pCursor = _pText;
		bool bNegative = false;
		if (*pCursor == '+' || *pCursor == '-')
		{
			bNegative = *pCursor == '-';
			++pCursor;
		}
		double Integer = 0.0;
		double Fraction = 0.0;
		bool bDigits = false;
		while (*pCursor >= '0' && *pCursor <= '9')
		{
			Integer = Integer * 10.0 + double(*pCursor - '0');
			bDigits = true;
			++pCursor;
		}
		if (*pCursor == '.')
		{
			++pCursor;
			double Scale = 0.1;
			while (*pCursor >= '0' && *pCursor <= '9')
			{
				Fraction += double(*pCursor - '0') * Scale;
				Scale *= 0.1;
				bDigits = true;
				++pCursor;
			}
		}
		double Exponent = 0.0;
		if (*pCursor == 'e' || *pCursor == 'E')
		{
			++pCursor;
			bool bNegativeExponent = false;
			if (*pCursor == '+' || *pCursor == '-')
			{
				bNegativeExponent = *pCursor == '-';
				++pCursor;
			}
			bool bExponentDigits = false;
			while (*pCursor >= '0' && *pCursor <= '9')
			{
				Exponent = Exponent * 10.0 + double(*pCursor - '0');
				bExponentDigits = true;
				++pCursor;
			}
			// An exponent mark without digits is no number.
			if (!bExponentDigits)
				return 0.0;
			if (bNegativeExponent)
				Exponent = -Exponent;
		}
		if (!bDigits)
			return 0.0;
		// Only blanks may follow.
		if (*pCursor && !fg_IsBlank(*pCursor))
			return 0.0;
		double Value = (Integer + Fraction) * std::pow(10.0, Exponent);
		return bNegative ? -Value : Value;
	}

	mint fg_TextToInt(char const *_pText) noexcept
	{
		return fsg_TextToInt(_pText);
	}

	mint fg_TextToInt(wchar_t const *_pText) noexcept
	{
		return fsg_TextToInt(_pText);
	}

	double fg_TextToDouble(char const *_pText) noexcept
	{
		return fsg_TextToDouble(_pText);
	}

	double fg_TextToDouble(wchar_t const *_pText) noexcept
	{
		return fsg_TextToDouble(_pText);
	}
}
