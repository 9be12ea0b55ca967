#pragma once

// Comparison, search and case of framework text of one unit width. Units are read as unsigned code
// points, never decoded; tags are never compared. One case fold everywhere: A-Z and 0xC0-0xDF gain
// 0x20, units above 0xFF never fold. A comparison's sign orders left against right: 2 × (left − right)
// at the first differing pair, −1 when only the left text ends, +1 when only the right one does, 0 when
// both end together. A search gives the position in units of its match, or -1. The exact comparison and
// search across widths (fg_StrCmp, fg_StrFind) are in str_cross_width.h.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vel/str/str.h"

namespace NVel::NStr
{
	template <typename t_CUnit>
	constexpr uint32_t fg_FoldCase(t_CUnit _Unit) noexcept
	{
		uint32_t Unit = uint32_t(std::make_unsigned_t<t_CUnit>(_Unit));
		if (Unit >= 0x41 && Unit <= 0x5A)
			Unit += 0x20;
		if (Unit >= 0xC0 && Unit <= 0xDF)
			Unit += 0x20;
		return Unit;
	}

	// The 8-bit case rules: a-z and 0xE0-0xFF lose 0x20 (0xF7 becomes 0xD7); A-Z and 0xC0-0xDF gain it.
	constexpr uint32_t fg_UpperCaseUnit(uint32_t _Unit) noexcept
	{
		return ((_Unit >= 0x61 && _Unit <= 0x7A) || (_Unit >= 0xE0 && _Unit <= 0xFF)) ? _Unit - 0x20 : _Unit;
	}
	constexpr uint32_t fg_LowerCaseUnit(uint32_t _Unit) noexcept
	{
		return ((_Unit >= 0x41 && _Unit <= 0x5A) || (_Unit >= 0xC0 && _Unit <= 0xDF)) ? _Unit + 0x20 : _Unit;
	}

	namespace NPrivate
	{
		template <typename t_CResult, typename t_CLeft, typename t_CRight>
		t_CResult fg_StrCmpNoCaseWalk(t_CLeft const *_pLeft, t_CRight const *_pRight) noexcept
		{
			for (;; ++_pLeft, ++_pRight)
			{
				uint32_t Left = fg_FoldCase(*_pLeft);
				uint32_t Right = fg_FoldCase(*_pRight);
				if (Left == 0)
					return Right == 0 ? 0 : -1;
				if (Right == 0)
					return 1;
				if (Left != Right)
					return t_CResult(2) * (t_CResult(Left) - t_CResult(Right));
			}
		}

		template <typename t_CText>
		mint fg_StrFindCharReverseWalk(t_CText const *_pText, char _Char) noexcept
		{
			if (!_pText)
				return -1;
			auto Sought = std::make_unsigned_t<t_CText>(uint8_t(_Char));
			mint Found = -1;
			for (mint i = 0; _pText[i]; ++i)
			{
				if (std::make_unsigned_t<t_CText>(_pText[i]) == Sought)
					Found = i;
			}
			return Found;
		}
	}

	inline int32_t fg_StrCmpNoCase(char const *_pLeft, char const *_pRight) noexcept
	{
		return NPrivate::fg_StrCmpNoCaseWalk<int32_t>(_pLeft, _pRight);
	}
	inline int32_t fg_StrCmpNoCase(wchar_t const *_pLeft, char const *_pRight) noexcept
	{
		return NPrivate::fg_StrCmpNoCaseWalk<int32_t>(_pLeft, _pRight);
	}
	inline int32_t fg_StrCmpNoCase(wchar_t const *_pLeft, wchar_t const *_pRight) noexcept
	{
		return NPrivate::fg_StrCmpNoCaseWalk<int32_t>(_pLeft, _pRight);
	}
	inline int32_t fg_StrCmpNoCase(char const *_pLeft, wchar_t const *_pRight) noexcept
	{
		return NPrivate::fg_StrCmpNoCaseWalk<int32_t>(_pLeft, _pRight);
	}

	// At most n pairs compared; the first pair always is, so n = 0 behaves as n = 1.
	int32_t fg_StrCmpN(wchar_t const *_pLeft, char const *_pRight, mint _Count) noexcept;

	// Byte order of 8-bit strings (a null string reads as the empty text; a proper prefix first).
	template <typename t_CTraits>
		requires(sizeof(typename t_CTraits::CChar) == 1)
	bool operator<(TCStr<t_CTraits> const &_Left, TCStr<t_CTraits> const &_Right) noexcept
	{
		return strcmp(_Left.f_GetStr(), _Right.f_GetStr()) < 0; // strcmp compares bytes as unsigned
	}

	// Same bytes up to the first NUL of each; tags are ignored.
	template <typename t_CTraits>
		requires(sizeof(typename t_CTraits::CChar) == 1)
	bool operator==(TCStr<t_CTraits> const &_Left, TCStr<t_CTraits> const &_Right) noexcept
	{
		if (_Left.f_GetBlock() == _Right.f_GetBlock())
			return true;
		return strcmp(_Left.f_GetStr(), _Right.f_GetStr()) == 0;
	}

	// Last occurrence of the sought text; an empty text or sought text gives -1.
	mint fg_StrFindReverse(char const *_pText, char const *_pSought) noexcept;
	// First occurrence under the case fold; an empty sought text gives -1.
	mint fg_StrFindNoCase(char const *_pText, char const *_pSought) noexcept;

	// Last unit equal to the character's code point (0 to 0xFF).
	inline mint fg_StrFindCharReverse(wchar_t const *_pText, char _Char) noexcept
	{
		return NPrivate::fg_StrFindCharReverseWalk(_pText, _Char);
	}

	// Copies at most n units case-changed and a NUL (the destination holds n + 1 bytes); a 16-bit unit is
	// written as its low byte, changed only when the unit lies in the rule's ranges.
	char *fg_StrCopyUpper(char *o_pDestination, char const *_pSource, mint _Count) noexcept;
	char *fg_StrCopyLower(char *o_pDestination, char const *_pSource, mint _Count) noexcept;
	char *fg_StrCopyUpper(char *o_pDestination, wchar_t const *_pSource, mint _Count) noexcept;
	char *fg_StrCopyLower(char *o_pDestination, wchar_t const *_pSource, mint _Count) noexcept;

	// Cuts the string at the first occurrence of the separator: returns the text before it trimmed on both
	// sides and leaves the (untrimmed) text after it in the string. Without an occurrence (or with an empty
	// separator) returns the whole text trimmed and leaves the string empty.
	template <typename t_CTraits>
		requires(sizeof(typename t_CTraits::CChar) <= 2)
	TCStr<t_CTraits> fg_GetStrSep(TCStr<t_CTraits> &io_String, char const *_pSeparator);
}
