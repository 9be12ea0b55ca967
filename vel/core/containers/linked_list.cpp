/*
 * Checks a linked list's raw words without changing them, returning null when they agree or a
 * fixed text for the first mismatch. The head word is tested first, then a forward walk checks and
 * counts the members, and a backward walk must take as many steps. Nothing is locked, so the list
 * must stay unchanged during the call.
 */
#include "vel/core/containers/linked_list.h"

namespace NVel::NContainer
{
	char const *fg_ValidateLinkedList(CLinkedListHead const &_Head, mint *_pCount) noexcept
	{
		using CLink = CLinkedListLink;
		constexpr std::uintptr_t c_Bit0 = 1;
		constexpr std::uintptr_t c_AlignMask = alignof(CLink) - 1;

		// Zeroed up front, so every failure return leaves the count at 0.
		if (_pCount)
			*_pCount = 0;

		std::uintptr_t Self = reinterpret_cast<std::uintptr_t>(&_Head.m_Head);
		std::uintptr_t HeadWord = _Head.m_Head;
		if (!(HeadWord & c_Bit0))
			return "head word lacks bit 0";
		if ((HeadWord & ~c_Bit0) == Self)
			return nullptr; // Empty

		std::uintptr_t First = HeadWord & ~c_Bit0;
		if (!First || (First & c_AlignMask))
			return "head word does not hold an aligned link";

		// Forward: every member's words are plain addresses and prev names the member before.
		mint nMembers = 0;
		std::uintptr_t Link = First;
		std::uintptr_t Previous = 0;
		std::uintptr_t Slow = First; // Advances at half speed: meeting it again means a cycle
		while (true)
		{
			CLink const *pLink = CLink::fs_Link(Link);
			// Tested before bit 0, so a next word of 1 is reported as unlinked.
			if (pLink->m_Next <= 1)
				return "member in list reads as unlinked";
			if (pLink->m_Next & c_Bit0)
				return "member next word carries bit 0";
			if (!pLink->m_Prev)
				return "member prev word is 0";
			if (pLink->m_Prev & c_Bit0)
				return "member prev word carries bit 0";
			if ((pLink->m_Next & c_AlignMask) || (pLink->m_Prev & c_AlignMask))
				return "member word is not an aligned address";
			// The first member is exempt: its prev names the last member, known only after the
			// walk.
			if (Previous && pLink->m_Prev != Previous)
				return "member prev does not name the preceding member";
			++nMembers;

			std::uintptr_t Next = pLink->m_Next;
			if (CLink::fs_IsHeadAt(Next))
			{
				if (Next != Self)
					return "last member's next is not this list's head";
				break;
			}
			Previous = Link;
			Link = Next;
			// In a ring of three, Link and Slow meet after the fifth member counted.
			if (!(nMembers & 1))
				Slow = CLink::fs_Link(Slow)->m_Next;
			if (Link == Slow)
				return "next words form a cycle that skips the head";
		}

		std::uintptr_t Last = Link;
		if (CLink::fs_Link(First)->m_Prev != Last)
			return "first member's prev is not the last member";

		// Backward: from the last member the prev words reach the first in as many steps.
		mint nBackward = 1;
		// With one member, Last equals First and the count stays 1.
		for (std::uintptr_t Back = Last; Back != First; Back = CLink::fs_Link(Back)->m_Prev)
		{
			if (++nBackward > nMembers)
				return "backward walk does not reach the first member";
		}
		if (nBackward != nMembers)
			return "backward walk is shorter than the forward walk";

		if (_pCount)
			*_pCount = nMembers;
		return nullptr;
	}
}
