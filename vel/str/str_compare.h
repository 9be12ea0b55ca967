#pragma once

// Case-insensitive comparison of NUL-terminated texts. Units are read as unsigned code points, never
// decoded; one case fold everywhere: A-Z and 0xC0-0xDF gain 0x20, units above 0xFF never fold. The
// result's sign orders left against right: 2 × (left − right) at the first differing pair, −1 when only
// the left text ends, +1 when only the right one does, 0 when both end together.

#include <cstdint>
#include <type_traits>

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
}
