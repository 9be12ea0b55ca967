#pragma once

// What the files of CReadCompleteness share (sync_read_completeness*.cpp): the sorted sets of hashes and
// GUIDs they weigh, and the clamp of a clean-since time. Not for other users.

#include <algorithm>
#include <iterator>
#include <vector>

#include "authintegration/sync/guard/sync_read_memory.h"

namespace NAuthIntegration::NReadCompleteness
{
	inline bool fg_Contains(std::vector<CStr> const &_Sorted, CStr const &_GUID)
	{
		return std::binary_search(_Sorted.begin(), _Sorted.end(), _GUID);
	}

	inline CHashSet fg_Intersection(CHashSet const &_Left, CHashSet const &_Right)
	{
		CHashSet Both;
		std::set_intersection(_Left.begin(), _Left.end(), _Right.begin(), _Right.end(), std::back_inserter(Both));
		return Both;
	}

	inline CHashSet fg_Difference(CHashSet const &_Left, CHashSet const &_Right)
	{
		CHashSet Only;
		std::set_difference(_Left.begin(), _Left.end(), _Right.begin(), _Right.end(), std::back_inserter(Only));
		return Only;
	}

	inline CHashSet fg_Union(CHashSet const &_Left, CHashSet const &_Right)
	{
		CHashSet Either;
		std::set_union(_Left.begin(), _Left.end(), _Right.begin(), _Right.end(), std::back_inserter(Either));
		return Either;
	}

	inline void fg_MakeSet(CHashSet &io_Set)
	{
		std::sort(io_Set.begin(), io_Set.end());
		io_Set.erase(std::unique(io_Set.begin(), io_Set.end()), io_Set.end());
	}

	// A clean-since time ahead of the run's (the clock was set back) counts from the run's.
	inline void fg_ClampToNow(CTime &io_Since, CTime const &_Now)
	{
		if (io_Since.f_IsValid() && _Now.f_Subtract(io_Since).m_Seconds < 0)
			io_Since = _Now;
	}
}
