#pragma once

// The orders of framework strings as keys and elements: byte order (units as unsigned values, a proper
// prefix first, the null string as the empty text) as the default order of maps, sets, sorts and binary
// searches, and the case-insensitive order of the case-blind quicksort.

#include <cstdint>
#include <type_traits>

#include "vel/core/sort.h"
#include "vel/core/sort_default.h"
#include "vel/str/str.h"
#include "vel/str/str_compare.h"

namespace NVel::NStr
{
	namespace NPrivate
	{
		// The comparison walk without fold; its sign orders left against right.
		template <typename t_CLeft, typename t_CRight>
		int64_t fg_StrCmpWalk(t_CLeft const *_pLeft, t_CRight const *_pRight) noexcept
		{
			for (;; ++_pLeft, ++_pRight)
			{
				int64_t Left = int64_t(std::make_unsigned_t<t_CLeft>(*_pLeft));
				int64_t Right = int64_t(std::make_unsigned_t<t_CRight>(*_pRight));
				if (Left == 0)
					return Right == 0 ? 0 : -1;
				if (Right == 0)
					return 1;
				if (Left != Right)
					return 2 * (Left - Right);
			}
		}

		template <typename t_CTraits>
		typename TCStr<t_CTraits>::CChar const *fg_Text(TCStr<t_CTraits> const &_String) noexcept
		{
			return _String.f_GetStr();
		}
		template <typename t_CChar>
			requires std::is_integral_v<t_CChar>
		t_CChar const *fg_Text(t_CChar const *_pText) noexcept
		{
			static constexpr t_CChar c_Empty[1] = {};
			return _pText ? _pText : c_Empty;
		}
	}

	// Byte order (unit order for wider strings), across a string and a C text of any width.
	struct CStrLess
	{
		template <typename t_CLeft, typename t_CRight>
		bool operator()(t_CLeft const &_Left, t_CRight const &_Right) const noexcept
		{
			return NPrivate::fg_StrCmpWalk(NPrivate::fg_Text(_Left), NPrivate::fg_Text(_Right)) < 0;
		}
	};

	// The case-insensitive order: A-Z and 0xC0-0xDF fold to lower case.
	struct CStrLessNoCase
	{
		template <typename t_CLeft, typename t_CRight>
		bool operator()(t_CLeft const &_Left, t_CRight const &_Right) const noexcept
		{
			return NPrivate::fg_StrCmpNoCaseWalk<int64_t>(NPrivate::fg_Text(_Left), NPrivate::fg_Text(_Right)) < 0;
		}
	};
}

namespace NVel
{
	template <typename t_CTraits>
	struct TCSortDefaultLess<NStr::TCStr<t_CTraits>>
	{
		template <typename t_CLeft, typename t_CRight>
		static bool fs_Less(t_CLeft const &_Left, t_CRight const &_Right) noexcept
		{
			return NStr::CStrLess()(_Left, _Right);
		}
	};

	// Sorts elements _Low to _High of a string vector without regard to case; nothing happens when
	// _High <= _Low. Equal elements ("a" and "A") may change places: the quicksort is not stable.
	template <typename t_CType, typename... tp_CPolicies>
	void fg_QuickSortNoCase(NContainer::TCVector<t_CType, tp_CPolicies...> &_Vector, t_CType *_pArray, mint _Low, mint _High)
	{
		(void)_Vector;
		fg_QuickSort(_pArray, _Low, _High, NStr::CStrLessNoCase());
	}

	// The index of an element equal to the key without regard to case in a vector sorted that way, or -1.
	template <typename t_CType, typename... tp_CPolicies, typename t_CKey>
	mint fg_FindInSortedNoCase(NContainer::TCVector<t_CType, tp_CPolicies...> const &_Vector, t_CKey const &_Key)
	{
		return _Vector.f_BinarySearch(_Key, NStr::CStrLessNoCase());
	}
}
