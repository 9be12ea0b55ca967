#pragma once

// The default order of keys and elements (CSort_Default): integers numerically, signed or unsigned as
// they are; other types by their TCSortDefaultLess specialisation (strings: units as unsigned values,
// the null string as the empty text; see vel/core/str_order.h), else their own `<`.

#include <type_traits>

namespace NVel
{
	template <typename t_CType>
	struct TCSortDefaultLess
	{
		template <typename t_CLeft, typename t_CRight>
		static bool fs_Less(t_CLeft const &_Left, t_CRight const &_Right)
		{
			return _Left < _Right;
		}
	};

	struct CSort_Default
	{
		template <typename t_CLeft, typename t_CRight>
		bool operator()(t_CLeft const &_Left, t_CRight const &_Right) const
		{
			// The stored key's type picks the order, whichever side it is on.
			if constexpr (std::is_same_v<t_CLeft, t_CRight> || !std::is_class_v<t_CRight>)
				return TCSortDefaultLess<t_CLeft>::fs_Less(_Left, _Right);
			else
				return TCSortDefaultLess<t_CRight>::fs_Less(_Left, _Right);
		}
	};
}
