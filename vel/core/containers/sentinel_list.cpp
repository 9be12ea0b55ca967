/*
 * Checks a sentinel list without changing it, going round once through the next words and once
 * through the prev words. The forward pass returns a text at the first broken rule; the backward
 * pass must then take the same number of steps. No lock is taken, so the caller keeps the list
 * from changing meanwhile.
 */
#include "vel/core/containers/sentinel_list.h"

namespace NVel::NContainer
{
	char const *fg_ValidateSentinelList(CSentinelListHead const &_Head, mint *_pCount) noexcept
	{
		using CLink = CSentinelListLink;
		constexpr std::uintptr_t c_Bit0 = 1;
		constexpr std::uintptr_t c_AlignMask = alignof(CLink) - 1;

		// Zeroed first, so a failed check leaves 0 and not a partial count.
		if (_pCount)
			*_pCount = 0;

		CLink const *pSentinel = _Head.f_GetSentinel();
		std::uintptr_t Self = reinterpret_cast<std::uintptr_t>(pSentinel);
		if (!(pSentinel->m_Prev & c_Bit0))
			return "head prev word lacks bit 0";
		if (!pSentinel->m_Next || (pSentinel->m_Next & c_AlignMask))
			return "head next word is not an aligned address";

		// Forward from head.next back to the head.
		mint nMembers = 0;
		std::uintptr_t Previous = Self;
		std::uintptr_t Link = pSentinel->m_Next;
		std::uintptr_t Slow = Link; // Advances at half speed: meeting it again means a cycle
		while (Link != Self)
		{
			CLink const *pLink = CLink::fs_Link(Link);
			if (pLink->m_Prev & c_Bit0)
				return "walk reached a marked prev word that is not this head's";
			if (pLink->m_Prev != Previous)
				return "member prev does not name the preceding link";
			// Tested before Link takes this value, because the next round dereferences it.
			if (!pLink->m_Next || (pLink->m_Next & c_AlignMask))
				return "member next word is not an aligned address";
			++nMembers;
			Previous = Link;
			Link = pLink->m_Next;
			if (!(nMembers & 1))
				Slow = CLink::fs_Link(Slow)->m_Next;
			if (Link == Slow && Link != Self)
				return "next words form a cycle that skips the head";
		}

		// For an empty list Previous is still Self here, which matches head.prev with its mark
		// cleared.
		if ((pSentinel->m_Prev & ~c_Bit0) != Previous)
			return "head prev is not the last member";

		// Backward from head.prev to the head in as many steps.
		mint nBackward = 0;
		for (std::uintptr_t Back = pSentinel->m_Prev & ~c_Bit0; Back != Self; Back = CLink::fs_Link(Back)->m_Prev & ~c_Bit0)
		{
			if (++nBackward > nMembers)
				return "backward walk does not reach the head";
		}
		if (nBackward != nMembers)
			return "backward walk is shorter than the forward walk";

		if (_pCount)
			*_pCount = nMembers;
		return nullptr;
	}
}
