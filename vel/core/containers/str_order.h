#pragma once

// The orders of framework strings as keys and elements: byte order (units as unsigned values, a proper
// prefix first, the null string as the empty text) as the default order of maps, sets, sorts and binary
// searches, and the case-insensitive order of the case-blind quicksort. A multi-width string (CMStr) is
// read in its own width against strings and text of any width, by code point.

#include <cstdint>
#include <type_traits>

#include "vel/core/containers/map.h"
#include "vel/core/containers/sort.h"
#include "vel/core/containers/sort_default.h"
#include "vel/str/mstr.h"
#include "vel/str/mstr_compare.h"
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

	// Sign of a multi-width name against another name of any width, by code point (children of named
	// nodes are ordered by it).
	struct CMStrCompare
	{
		int64_t operator()(CMStr const &_Left, CMStr const &_Right) const noexcept
		{
			return _Left.f_Compare(_Right);
		}
		template <typename t_CTraits>
		int64_t operator()(CMStr const &_Left, TCStr<t_CTraits> const &_Right) const noexcept
		{
			return -fg_Compare(_Right, _Left);
		}
		template <typename t_CChar>
			requires std::is_integral_v<t_CChar>
		int64_t operator()(CMStr const &_Left, t_CChar const *_pRight) const noexcept
		{
			return _Left.f_VisitText([&](auto const *_pLeft) { return int64_t(fg_StrCmp(_pLeft, NPrivate::fg_Text(_pRight))); });
		}
	};

	// Byte order (unit order for wider strings), across a string and a C text of any width.
	struct CStrLess
	{
		template <typename t_CLeft, typename t_CRight>
		bool operator()(t_CLeft const &_Left, t_CRight const &_Right) const noexcept
		{
			return NPrivate::fg_StrCmpWalk(NPrivate::fg_Text(_Left), NPrivate::fg_Text(_Right)) < 0;
		}
		// A multi-width string on either side is read in its own width, by code point.
		bool operator()(CMStr const &_Left, CMStr const &_Right) const noexcept
		{
			return _Left.f_Compare(_Right) < 0;
		}
		template <typename t_CTraits>
		bool operator()(TCStr<t_CTraits> const &_Left, CMStr const &_Right) const noexcept
		{
			return fg_Compare(_Left, _Right) < 0;
		}
		template <typename t_CTraits>
		bool operator()(CMStr const &_Left, TCStr<t_CTraits> const &_Right) const noexcept
		{
			return fg_Compare(_Right, _Left) > 0;
		}
		template <typename t_CChar>
			requires std::is_integral_v<t_CChar>
		bool operator()(t_CChar const *_pLeft, CMStr const &_Right) const noexcept
		{
			return CMStrCompare()(_Right, _pLeft) > 0;
		}
		template <typename t_CChar>
			requires std::is_integral_v<t_CChar>
		bool operator()(CMStr const &_Left, t_CChar const *_pRight) const noexcept
		{
			return CMStrCompare()(_Left, _pRight) < 0;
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
		// A multi-width string on either side is read in its own width (type 0 as the empty text).
		bool operator()(CMStr const &_Left, CMStr const &_Right) const noexcept
		{
			return CLessNoCase()(_Left, _Right);
		}
		template <typename t_CTraits>
		bool operator()(TCStr<t_CTraits> const &_Left, CMStr const &_Right) const noexcept
		{
			return fg_CompareNoCase(_Left, _Right) < 0;
		}
		template <typename t_CTraits>
		bool operator()(CMStr const &_Left, TCStr<t_CTraits> const &_Right) const noexcept
		{
			return fg_CompareNoCase(_Right, _Left) > 0;
		}
		// C text against a multi-width string: the same fold walk, without building a string.
		template <typename t_CChar>
			requires std::is_integral_v<t_CChar>
		bool operator()(t_CChar const *_pLeft, CMStr const &_Right) const noexcept
		{
			return _Right.f_VisitText([&](auto const *_pRight)
				{ return NPrivate::fg_StrCmpNoCaseWalk<int64_t>(NPrivate::fg_Text(_pLeft), _pRight); })
				< 0;
		}
		template <typename t_CChar>
			requires std::is_integral_v<t_CChar>
		bool operator()(CMStr const &_Left, t_CChar const *_pRight) const noexcept
		{
			return _Left.f_VisitText([&](auto const *_pLeft)
				{ return NPrivate::fg_StrCmpNoCaseWalk<int64_t>(_pLeft, NPrivate::fg_Text(_pRight)); })
				< 0;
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

	// Multi-width strings as keys or against stored 8-bit keys: by code point across the widths.
	template <>
	struct TCSortDefaultLess<NStr::CMStr>
	{
		template <typename t_CLeft, typename t_CRight>
		static bool fs_Less(t_CLeft const &_Left, t_CRight const &_Right) noexcept
		{
			return NStr::CStrLess()(_Left, _Right);
		}
	};

	namespace NContainer
	{
		// A set of 8-bit strings stores a multi-width key in its 8-bit form (Latin-1 where possible,
		// else UTF-8).
		template <>
		struct TCMapKeyFromArg<NStr::CStr, NStr::CMStr>
		{
			static NStr::CStr fs_Get(NStr::CMStr const &_Key)
			{
				return _Key.f_GetStrEncoded();
			}
		};
	}

	// Sorts elements _Low to _High of a string vector (one width or CMStr) without regard to case; nothing happens when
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
