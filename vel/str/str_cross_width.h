#pragma once

// Comparison, search and copying between texts of two unit widths (8, 16, 32 bits). Units are read as
// unsigned code points and never decoded, so equal code points match whatever their widths. Results
// follow the same-width rules: 2 × (left − right) at the first differing pair, −1 when only the left
// text ends, +1 when only the right one does; searches give a position or −1.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/str/str.h"
#include "vel/str/str_compare.h"

namespace NVel::NStr
{
	namespace NPrivate
	{
		template <typename t_CUnit>
		constexpr uint32_t fg_UnitCodePoint(t_CUnit _Unit) noexcept
		{
			return uint32_t(std::make_unsigned_t<t_CUnit>(_Unit));
		}

		// 64 bits where a 32-bit unit takes part, so 2 × the difference cannot overflow.
		template <typename t_CLeft, typename t_CRight>
		using TCStrCmpResult = std::conditional_t<(sizeof(t_CLeft) == 4 || sizeof(t_CRight) == 4), int64_t, int32_t>;

		template <typename t_CResult, typename t_CLeft, typename t_CRight>
		t_CResult fg_StrCmpWalk(t_CLeft const *_pLeft, t_CRight const *_pRight) noexcept
		{
			for (;; ++_pLeft, ++_pRight)
			{
				uint32_t Left = fg_UnitCodePoint(*_pLeft);
				uint32_t Right = fg_UnitCodePoint(*_pRight);
				if (Left == 0)
					return Right == 0 ? 0 : -1;
				if (Right == 0)
					return 1;
				if (Left != Right)
					return t_CResult(2) * (t_CResult(Left) - t_CResult(Right));
			}
		}
	}

	// Exact comparison of two NUL-terminated texts of any widths; null reads as the empty text.
	template <typename t_CLeft, typename t_CRight>
	NPrivate::TCStrCmpResult<t_CLeft, t_CRight> fg_StrCmp(t_CLeft const *_pLeft, t_CRight const *_pRight) noexcept
	{
		static constexpr t_CLeft c_EmptyLeft[1] = {};
		static constexpr t_CRight c_EmptyRight[1] = {};
		return NPrivate::fg_StrCmpWalk<NPrivate::TCStrCmpResult<t_CLeft, t_CRight>>(
			_pLeft ? _pLeft : c_EmptyLeft, _pRight ? _pRight : c_EmptyRight);
	}

	// The case-insensitive pairs where a 32-bit text takes part (the others are in str_compare.h).
	inline int64_t fg_StrCmpNoCase(char const *_pLeft, unsigned long const *_pRight) noexcept
	{
		return NPrivate::fg_StrCmpNoCaseWalk<int64_t>(_pLeft, _pRight);
	}
	inline int64_t fg_StrCmpNoCase(wchar_t const *_pLeft, unsigned long const *_pRight) noexcept
	{
		return NPrivate::fg_StrCmpNoCaseWalk<int64_t>(_pLeft, _pRight);
	}
	inline int64_t fg_StrCmpNoCase(unsigned long const *_pLeft, char const *_pRight) noexcept
	{
		return NPrivate::fg_StrCmpNoCaseWalk<int64_t>(_pLeft, _pRight);
	}
	inline int64_t fg_StrCmpNoCase(unsigned long const *_pLeft, wchar_t const *_pRight) noexcept
	{
		return NPrivate::fg_StrCmpNoCaseWalk<int64_t>(_pLeft, _pRight);
	}
	inline int64_t fg_StrCmpNoCase(unsigned long const *_pLeft, unsigned long const *_pRight) noexcept
	{
		return NPrivate::fg_StrCmpNoCaseWalk<int64_t>(_pLeft, _pRight);
	}

	// First occurrence of the sought text in the searched one, in units of the searched text, or −1
	// (also for an empty text on either side). Naive: once the searched text runs out during a partial
	// match, no later start can match either.
	template <typename t_CSearched, typename t_CSought>
	mint fg_StrFind(t_CSearched const *_pSearched, t_CSought const *_pSought) noexcept
	{
		if (!_pSearched || !_pSought || !*_pSearched || !*_pSought)
			return -1;
		uint32_t First = NPrivate::fg_UnitCodePoint(*_pSought);
		for (mint i = 0; _pSearched[i]; ++i)
		{
			if (NPrivate::fg_UnitCodePoint(_pSearched[i]) != First)
				continue;
			for (mint j = 1;; ++j)
			{
				uint32_t Sought = NPrivate::fg_UnitCodePoint(_pSought[j]);
				if (!Sought)
					return i;
				uint32_t Searched = NPrivate::fg_UnitCodePoint(_pSearched[i + j]);
				if (!Searched)
					return -1;
				if (Searched != Sought)
					break;
			}
		}
		return -1;
	}

	// Copies at most _Size − 1 units of the source and terminates; the two may overlap (used to move a
	// kept tail to the front in place). A size below 1 writes nothing.
	template <typename t_CChar>
	void fg_StrCopyBounded(t_CChar *o_pDestination, t_CChar const *_pSource, mint _Size) noexcept
	{
		static_assert(sizeof(t_CChar) == 2 || sizeof(t_CChar) == 4);
		if (_Size < 1)
			return;
		mint Length = NPrivate::fg_TextLengthMax(_pSource, _Size - 1);
		memmove(o_pDestination, _pSource, size_t(Length) * sizeof(t_CChar));
		o_pDestination[Length] = 0;
	}

	// Appends count units of another width to a string, each zero-extended or cut to the string's width;
	// the string keeps its tag. Nothing changes for an empty source; the closing step follows as after
	// every build.
	template <typename t_CTraits, typename t_CUnit>
	void fg_StrAddUnitsCast(TCStr<t_CTraits> &io_String, t_CUnit const *_pText, mint _Count)
	{
		using CChar = typename t_CTraits::CChar;
		using CUnit = std::make_unsigned_t<CChar>;
		if (_Count <= 0 || !_pText)
			return;
		mint Position = io_String.f_GetLen();
		// A text that lives in the string's own block would move under the reserve; hold the block,
		// but only then: a second reference forces the reserve to copy, which made appends quadratic.
		uintptr_t Begin = uintptr_t(io_String.f_GetStr());
		uintptr_t Text = uintptr_t(_pText);
		TCStr<t_CTraits> Keep;
		if (Text >= Begin && Text < Begin + uintptr_t(Position + 1) * sizeof(CChar))
			Keep = io_String;
		io_String.f_Reserve(Position + _Count + 1);
		CChar *pOut = io_String.f_GetBuffer() + Position;
		for (mint i = 0; i < _Count; ++i)
			pOut[i] = CChar(CUnit(NPrivate::fg_UnitCodePoint(_pText[i])));
		io_String.f_SetLen(Position + _Count);
	}

	// 32-bit units into an 8-bit or 16-bit string, each as its low bits; the tag stays.
	template <typename t_CTraits>
	void fg_StrAddRaw(TCStr<t_CTraits> &io_String, unsigned long const *_pText, mint _Count)
		requires(sizeof(typename t_CTraits::CChar) != 4)
	{
		fg_StrAddUnitsCast(io_String, _pText, _Count);
	}

	// A new 8-bit string of the low bytes of 16-bit text (tag 1); count −1: up to the NUL. Empty gives null.
	inline CStr fg_StrCreateRaw(wchar_t const *_pText, mint _Count = -1)
	{
		CStr Result;
		if (_Count < 0)
			_Count = NPrivate::fg_TextLength(_pText);
		fg_StrAddUnitsCast(Result, _pText, _Count);
		return Result;
	}

	// An 8-bit or 16-bit string appended to a wider one, converted by its tag (tag 1: one unit each).
	template <typename t_CTraits, typename t_COtherTraits>
	void fg_StrAddWidened(TCStr<t_CTraits> &io_String, TCStr<t_COtherTraits> const &_Other)
		requires(sizeof(typename t_CTraits::CChar) > sizeof(typename t_COtherTraits::CChar))
	{
		if (_Other.f_IsEmpty())
			return;
		if (_Other.f_GetType() == EStrType_OneUnit || _Other.f_GetType() == EStrType_Raw)
		{
			fg_StrAddUnitsCast(io_String, _Other.f_GetStr(), _Other.f_GetLen());
			return;
		}
		io_String += TCStr<t_CTraits>(_Other);
	}
}
