#pragma once

// Number readers over NUL-terminated text of any unit width. A reader starts at the cursor, advances
// it past what it read and never throws: text without an acceptable number gives the caller's default.
// Integers wrap in the result's width; no overflow is reported. Leading blanks are not skipped.
//
// Stop characters end the number wherever they stand between the reader's steps (never inside a run of
// digits). After the number only the end, a stop character or a blank (space, backspace, tab, line
// feed, carriage return) may follow unless trailing text is allowed; other text refuses the number.

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/str/str.h"

namespace NVel::NStr
{
	namespace NPrivate
	{
		template <typename t_CChar>
		constexpr bool fg_IsStopChar(t_CChar _Char, t_CChar const *_pStopChars) noexcept
		{
			if (!_pStopChars)
				return false;
			for (; *_pStopChars; ++_pStopChars)
			{
				if (*_pStopChars == _Char)
					return true;
			}
			return false;
		}

		// Units are compared by their full value: only the ASCII codes are digits.
		template <typename t_CChar>
		constexpr uint32_t fg_NumberUnit(t_CChar _Char) noexcept
		{
			return uint32_t(std::make_unsigned_t<t_CChar>(_Char));
		}

		// Bases below 0 read as 10, 0 to 2 as 2, 36 and above as 36.
		constexpr int32_t fg_ClampBase(int32_t _Base) noexcept
		{
			if (_Base < 0)
				return 10;
			if (_Base <= 2)
				return 2;
			if (_Base >= 36)
				return 36;
			return _Base;
		}

		// The unit's value in the base, or -1.
		constexpr int32_t fg_DigitValue(uint32_t _Unit, int32_t _Base) noexcept
		{
			int32_t Value = 99;
			if (_Unit >= '0' && _Unit <= '9')
				Value = int32_t(_Unit - '0');
			else if (_Unit >= 'a' && _Unit <= 'z')
				Value = int32_t(_Unit - 'a') + 10;
			else if (_Unit >= 'A' && _Unit <= 'Z')
				Value = int32_t(_Unit - 'A') + 10;
			return Value < _Base ? Value : -1;
		}
	}

	// Integers: base 2 to 36 (clamped), a 0x, 0b or 0o prefix replacing it; signs may repeat, the last one
	// counts. A number starts with a decimal digit (or, in base 16, a hexadecimal one).
	template <typename t_CValue, typename t_CChar>
		requires std::is_integral_v<t_CValue>
	t_CValue fg_ParseNumber(
		t_CChar const *&io_pCursor, t_CValue _Default, t_CChar const *_pStopChars, int32_t _bTrailingText, int32_t _Base) noexcept
	{
		using namespace NPrivate;
		using CUnsigned = std::make_unsigned_t<t_CValue>;
		t_CChar const *pCursor = io_pCursor;
		if (!pCursor)
			return _Default;
		int32_t Base = fg_ClampBase(_Base);
		bool bNegative = false;
		CUnsigned Value = 0;
		bool bDigits = false;
		bool bStarted = false;

		for (;;)
		{
			uint32_t Unit = fg_NumberUnit(*pCursor);
			if (Unit == 0 || fg_IsStopChar(*pCursor, _pStopChars))
				break;
			if (!bStarted)
			{
				if (Unit == '+' || Unit == '-')
				{
					bNegative = Unit == '-';
					++pCursor;
					continue;
				}
				bool bStart = (Unit >= '0' && Unit <= '9') || (Base == 16 && fg_DigitValue(Unit, 16) >= 0);
				if (!bStart)
					break;
				bStarted = true;
				if (Unit == '0')
				{
					uint32_t Next = fg_NumberUnit(pCursor[1]);
					int32_t PrefixBase = 0;
					if (Next == 'x' || Next == 'X')
						PrefixBase = 16;
					else if (Next == 'b' || Next == 'B')
						PrefixBase = 2;
					else if (Next == 'o' || Next == 'O')
						PrefixBase = 8;
					if (PrefixBase)
					{
						Base = PrefixBase;
						pCursor += 2;
					}
				}
				int32_t Digit;
				while ((Digit = fg_DigitValue(fg_NumberUnit(*pCursor), Base)) >= 0)
				{
					Value = CUnsigned(Value * CUnsigned(Base) + CUnsigned(Digit));
					bDigits = true;
					++pCursor;
				}
				continue; // the unit after the digits: end, stop character or what follows the number
			}
			// After the digits.
			if (!fg_IsTrimCharacter(*pCursor) && !_bTrailingText)
			{
				io_pCursor = pCursor;
				return _Default;
			}
			break;
		}
		io_pCursor = pCursor;
		if (!bDigits)
			return _Default;
		return t_CValue(bNegative ? CUnsigned(CUnsigned(0) - Value) : Value);
	}

	template <typename t_CValue, typename t_CChar>
		requires std::is_integral_v<t_CValue>
	t_CValue fg_ParseNumberDec(t_CChar const *&io_pCursor, t_CValue _Default, t_CChar const *_pStopChars = nullptr, int32_t _bTrailingText = 1) noexcept
	{
		return fg_ParseNumber<t_CValue, t_CChar>(io_pCursor, _Default, _pStopChars, _bTrailingText, 10);
	}

	// Floating point, base 10: sign, integer part, fraction, exponent (e or E; its signs may stand among
	// its digits, the last one counts). An exponent without digits gives the default (5e) unless a
	// fraction mark came first (5.e reads 5); a lone exponent reads as 1 (e5 reads 100000). A refused
	// text leaves the cursor where it was.
	template <typename t_CValue, typename t_CChar>
		requires std::is_floating_point_v<t_CValue>
	t_CValue fg_ParseNumber(t_CChar const *&io_pCursor, t_CValue _Default, t_CChar const *_pStopChars, int32_t _bTrailingText) noexcept
	{
		using namespace NPrivate;
		enum EState
		{
			EState_Start,
			EState_Integer,
			EState_Fraction,
			EState_Exponent
		};
		t_CChar const *pCursor = io_pCursor;
		if (!pCursor)
			return _Default;
		t_CValue Sign = 1, Integer = 0, Fraction = 0, Divisor = 1, ExponentSign = 1, Exponent = 0;
		bool bDigits = false;
		EState State = EState_Start;

		for (;; ++pCursor)
		{
			uint32_t Unit = fg_NumberUnit(*pCursor);
			if (Unit == 0 || fg_IsStopChar(*pCursor, _pStopChars))
				break;
			bool bDigit = Unit >= '0' && Unit <= '9';
			t_CValue Digit = t_CValue(int32_t(Unit) - '0');
			if (State == EState_Start)
			{
				if (Unit == '+' || Unit == '-')
					Sign = Unit == '-' ? -1 : 1;
				else if (Unit == 'e' || Unit == 'E')
				{
					Integer = 1;
					State = EState_Exponent;
				}
				else if (bDigit)
				{
					Integer = Digit;
					bDigits = true;
					State = EState_Integer;
				}
				else if (Unit == '.')
					State = EState_Fraction;
				else
					break;
				continue;
			}
			if (bDigit)
			{
				if (State == EState_Integer)
					Integer = Integer * 10 + Digit;
				else if (State == EState_Fraction)
				{
					Divisor *= 10;
					Fraction += Digit / Divisor;
				}
				else
					Exponent = Exponent * 10 + Digit;
				bDigits = true;
				continue;
			}
			if (State == EState_Exponent && (Unit == '+' || Unit == '-'))
			{
				ExponentSign = Unit == '-' ? -1 : 1;
				continue;
			}
			if (Unit == 'e' || Unit == 'E')
			{
				if (State != EState_Fraction)
					bDigits = false; // after integer digits the exponent needs digits of its own
				State = EState_Exponent;
				continue;
			}
			if (Unit == '.')
			{
				State = EState_Fraction;
				continue;
			}
			if (fg_IsTrimCharacter(*pCursor) || _bTrailingText)
				break;
			return _Default; // refused: the cursor stays where it was
		}
		io_pCursor = pCursor;
		if (!bDigits)
			return _Default;
		t_CValue Scale;
		if constexpr (std::is_same_v<t_CValue, float>)
			Scale = powf(10.0f, ExponentSign * Exponent);
		else
			Scale = t_CValue(pow(10.0, double(ExponentSign * Exponent)));
		return Scale * (Integer + Fraction) * Sign;
	}
}
