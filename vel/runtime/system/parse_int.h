#pragma once

// The integer reader of the locale fallbacks and the expression evaluator: an optional sign, a
// decimal number or one with a 0x, 0b or 0o prefix, accumulated in 32 bits (wrapping).

#include <cstdint>

namespace NVel::NStr
{
	namespace NPrivate
	{
		template <typename t_CChar>
		constexpr bool fg_ParseIntIsStop(t_CChar _Char, char const *_pStopChars) noexcept
		{
			if (!_pStopChars)
				return false;
			for (char const *pStop = _pStopChars; *pStop; ++pStop)
			{
				if (_Char == t_CChar(static_cast<unsigned char>(*pStop)))
					return true;
			}
			return false;
		}

		template <typename t_CChar>
		constexpr bool fg_ParseIntIsBlank(t_CChar _Char) noexcept
		{
			return _Char == t_CChar(8) || _Char == t_CChar(9) || _Char == t_CChar(10) || _Char == t_CChar(13) || _Char == t_CChar(32);
		}

		// The digit's value, or 99 when the character is no digit at all.
		template <typename t_CChar>
		constexpr uint32_t fg_ParseIntDigit(t_CChar _Char) noexcept
		{
			if (_Char >= t_CChar('0') && _Char <= t_CChar('9'))
				return uint32_t(_Char - t_CChar('0'));
			if (_Char >= t_CChar('a') && _Char <= t_CChar('f'))
				return uint32_t(_Char - t_CChar('a')) + 10;
			if (_Char >= t_CChar('A') && _Char <= t_CChar('F'))
				return uint32_t(_Char - t_CChar('A')) + 10;
			return 99;
		}
	}

	// Reads at io_pPosition and leaves it where the reading stopped. A character of _pStopChars ends the
	// reading at once (the value so far, or the default before any digit); after the digits a blank ends
	// it with the value, any other character with the value only when _bTrailingText is set. Leading
	// blanks are not skipped.
	template <typename t_CChar>
	int32_t fg_ParseInt(t_CChar const *&io_pPosition, int32_t _Default, char const *_pStopChars, bool _bTrailingText) noexcept
	{
		using namespace NPrivate;
		t_CChar const *pPosition = io_pPosition;
		if (!pPosition)
			return _Default;

		bool bNegative = false;
		uint32_t Value = 0;
		bool bDigit = false;
		auto fResult = [&]() -> int32_t
		{
			if (!bDigit)
				return _Default;
			return int32_t(bNegative ? uint32_t(0) - Value : Value);
		};

		// The sign part: a later sign replaces an earlier one.
		for (;; ++pPosition)
		{
			t_CChar Char = *pPosition;
			if (Char == 0 || fg_ParseIntIsStop(Char, _pStopChars))
			{
				io_pPosition = pPosition;
				return _Default;
			}
			if (Char == t_CChar('+'))
				bNegative = false;
			else if (Char == t_CChar('-'))
				bNegative = true;
			else if (Char >= t_CChar('0') && Char <= t_CChar('9'))
				break;
			else
			{
				io_pPosition = pPosition;
				return _Default;
			}
		}

		uint32_t Base = 10;
		if (pPosition[0] == t_CChar('0') && !fg_ParseIntIsStop(pPosition[1], _pStopChars))
		{
			t_CChar Prefix = pPosition[1];
			if (Prefix == t_CChar('x') || Prefix == t_CChar('X'))
				Base = 16;
			else if (Prefix == t_CChar('b') || Prefix == t_CChar('B'))
				Base = 2;
			else if (Prefix == t_CChar('o') || Prefix == t_CChar('O'))
				Base = 8;
			if (Base != 10)
				pPosition += 2;
		}

		for (;; ++pPosition)
		{
			t_CChar Char = *pPosition;
			if (Char == 0 || fg_ParseIntIsStop(Char, _pStopChars))
			{
				io_pPosition = pPosition;
				return fResult();
			}
			uint32_t Digit = fg_ParseIntDigit(Char);
			if (Digit >= Base)
				break;
			Value = Value * Base + Digit;
			bDigit = true;
		}

		io_pPosition = pPosition;
		if (fg_ParseIntIsBlank(*pPosition) || _bTrailingText)
			return fResult();
		return _Default;
	}

	// A locale given by number: the system's enumeration writes identifiers as eight hexadecimal digits
	// ("00000409"), which are read as hexadecimal; any other text by fg_ParseInt (default -1, trailing
	// text allowed).
	int32_t fg_ParseLocaleNumber(wchar_t const *_pName) noexcept;
}
