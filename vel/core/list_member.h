#pragma once

#include <cstddef>
#include <cstdint>

namespace NVel::NContainer::NPrivate
{
	// From a link member pointer (CLink CMember::*) to the member type; nullptr names an untyped list.
	template <typename t_CPointer>
	struct TCListMemberTraits;

	template <typename t_CLink, typename t_CMember>
	struct TCListMemberTraits<t_CLink t_CMember::*>
	{
		using CMember = t_CMember;
		using CLink = t_CLink;
	};

	template <>
	struct TCListMemberTraits<std::nullptr_t>
	{
		using CMember = void;
		using CLink = void;
	};

	// Position of a link inside its member record; members are found from their links by subtracting it.
	template <auto t_pLink>
	inline std::uintptr_t fg_LinkOffset() noexcept
	{
		using CMember = typename TCListMemberTraits<decltype(t_pLink)>::CMember;
		// A dummy non-null address: no object is touched, only the member's displacement is taken.
		constexpr std::uintptr_t c_Base = 4096;
		return reinterpret_cast<std::uintptr_t>(&(reinterpret_cast<CMember const *>(c_Base)->*t_pLink)) - c_Base;
	}
}
