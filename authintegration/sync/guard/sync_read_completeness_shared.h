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

	// Whether a standing hold's clock starts again as it takes _Missing, everything its unit misses now
	// (_nMemory: the unit's memory, which keeps what the hold held). While a hold stands, its unit reads
	// nothing completely: whatever more it misses is held with it, since a fall that grows (an access rule
	// widened, one change met in two runs) cannot be told from departures. Only a held object that came
	// back, or a second fall, sharp against the rest of the memory, starts the clock again; what joins it
	// one by one is released with it.
	inline bool fg_HoldChanged(CHashSet const &_Held, CHashSet const &_Missing, mint _nMemory)
	{
		CHashSet Still = fg_Intersection(_Held, _Missing);
		mint nJoined = mint(_Missing.size()) - mint(Still.size());
		mint nRest = _nMemory - mint(_Held.size());
		return Still.size() != _Held.size() || CReadMemory::fs_SharplyFewer(nRest, nRest - nJoined);
	}

	// A clean-since time ahead of the run's (the clock was set back) counts from the run's.
	inline void fg_ClampToNow(CTime &io_Since, CTime const &_Now)
	{
		if (io_Since.f_IsValid() && _Now.f_Subtract(io_Since).m_Seconds < 0)
			io_Since = _Now;
	}
}
