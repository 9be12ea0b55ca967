#pragma once

// String instances over the counting allocator: the same template code as the tracked
// instances, with every heap call counted in NMem::g_CountingAllocatorCalls.

#include "vel/core/memory/counting_allocator.h"
#include "vel/str/str.h"

namespace NVel::NStr
{
	struct CParams_Counting
	{
		using CAllocator = NMem::CAllocator_Counting;
		static constexpr char const *mc_pName = "CParams_Counting";
		static constexpr umint fs_GetGranularity() noexcept
		{
			return 32;
		}
	};

	using CCountedStr = TCStr<TCStrTraits<char, CParams_Counting>>;
	using CCountedWStr = TCStr<TCStrTraits<wchar_t, CParams_Counting>>;
	using CCountedUStr = TCStr<TCStrTraits<unsigned long, CParams_Counting>>;
}
