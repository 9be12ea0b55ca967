#pragma once

#include <cstdint>

#include "vel/core/containers/list_member.h"
#include "vel/core/types.h"

namespace NVel::NContainer
{
	// Intrusive circular doubly linked list through a two-word sentinel head.
	//   empty:   head.next = head, head.prev = head | 1
	//   members: head.next = first, first.prev = head, last.next = head, head.prev = last | 1
	// Only the head's prev word carries bit 0; every write of a prev word keeps the bit 0 it had, so the
	// mark stays with the head whichever neighbour is written. An unlinked link holds next = prev = 0.
	// No locks: the owner of a list guards it.

	class CSentinelListLink
	{
	public:
		constexpr CSentinelListLink() noexcept = default;
		// A copied record starts unlinked; links are tied to their address.
		CSentinelListLink(CSentinelListLink const &) noexcept
		{
		}
		CSentinelListLink &operator=(CSentinelListLink const &) noexcept
		{
			return *this;
		}

		// A next word of 0 or 1 is not linked, as in the one-word-head list.
		bool f_IsLinked() const noexcept
		{
			return m_Next > 1;
		}

		// Removes the link from its list; no-op when not linked.
		void f_Unlink() noexcept
		{
			if (m_Next <= 1)
				return;
			CSentinelListLink *pNext = fs_Link(m_Next);
			pNext->m_Prev = (m_Prev & ~std::uintptr_t(1)) | (pNext->m_Prev & 1);
			fs_Link(m_Prev & ~std::uintptr_t(1))->m_Next = m_Next;
			m_Next = 0;
			m_Prev = 0;
		}

		// True for the head: the one link whose prev word carries bit 0.
		bool f_IsHead() const noexcept
		{
			return m_Prev & 1;
		}

		static CSentinelListLink *fs_Link(std::uintptr_t _Address) noexcept
		{
			return reinterpret_cast<CSentinelListLink *>(_Address);
		}

		// Raw words, for owners that rebuild lists wholesale (sorting) and for validators.
		std::uintptr_t m_Next = 0;
		std::uintptr_t m_Prev = 0;
	};

	static_assert(sizeof(CSentinelListLink) == 2 * sizeof(std::uintptr_t));

	class CSentinelListHead
	{
	public:
		using CLink = CSentinelListLink;

		CSentinelListHead() noexcept
		{
			m_Sentinel.m_Next = fp_Self();
			m_Sentinel.m_Prev = fp_Self() | 1;
		}

		CSentinelListHead(CSentinelListHead const &) = delete;
		CSentinelListHead &operator=(CSentinelListHead const &) = delete;

		bool f_IsEmpty() const noexcept
		{
			return CLink::fs_Link(m_Sentinel.m_Next)->f_IsHead();
		}

		CLink *f_GetFirst() const noexcept
		{
			return f_IsEmpty() ? nullptr : CLink::fs_Link(m_Sentinel.m_Next);
		}
		CLink *f_GetLast() const noexcept
		{
			return f_IsEmpty() ? nullptr : CLink::fs_Link(m_Sentinel.m_Prev & ~std::uintptr_t(1));
		}

		// Following member, or null after the last one.
		static CLink *fs_GetNext(CLink const *_pLink) noexcept
		{
			CLink *pNext = CLink::fs_Link(_pLink->m_Next);
			return pNext->f_IsHead() ? nullptr : pNext;
		}
		// Preceding member, or null for the first one.
		static CLink *fs_GetPrev(CLink const *_pLink) noexcept
		{
			CLink *pPrev = CLink::fs_Link(_pLink->m_Prev & ~std::uintptr_t(1));
			return pPrev->f_IsHead() ? nullptr : pPrev;
		}

		// Inserts after a position: the head (the link becomes first) or a member.
		static void fs_InsertAfter(CLink *_pLink, CLink *_pPosition) noexcept
		{
			std::uintptr_t Link = reinterpret_cast<std::uintptr_t>(_pLink);
			CLink *pNext = CLink::fs_Link(_pPosition->m_Next);
			_pLink->m_Prev = reinterpret_cast<std::uintptr_t>(_pPosition);
			_pLink->m_Next = _pPosition->m_Next;
			pNext->m_Prev = Link | (pNext->m_Prev & 1);
			_pPosition->m_Next = Link;
		}

		void f_InsertFirst(CLink *_pLink) noexcept
		{
			fs_InsertAfter(_pLink, &m_Sentinel);
		}

		// Appends: after head.prev with its mark cleared.
		void f_InsertLast(CLink *_pLink) noexcept
		{
			fs_InsertAfter(_pLink, CLink::fs_Link(m_Sentinel.m_Prev & ~std::uintptr_t(1)));
		}

		// Unlinks every member, leaving each link zero; the members themselves are untouched.
		void f_UnlinkAll() noexcept
		{
			while (!f_IsEmpty())
				CLink::fs_Link(m_Sentinel.m_Next)->f_Unlink();
		}

		// Walks calling _fVisit(CLink *); the visited link may unlink itself.
		template <typename tf_FVisit>
		void f_ForEachLink(tf_FVisit &&_fVisit) const
		{
			for (CLink *pLink = f_GetFirst(); pLink;)
			{
				CLink *pNext = fs_GetNext(pLink);
				_fVisit(pLink);
				pLink = pNext;
			}
		}
		template <typename tf_FVisit>
		void f_ForEachLinkBackward(tf_FVisit &&_fVisit) const
		{
			for (CLink *pLink = f_GetLast(); pLink;)
			{
				CLink *pPrev = fs_GetPrev(pLink);
				_fVisit(pLink);
				pLink = pPrev;
			}
		}

		CLink *f_GetSentinel() noexcept
		{
			return &m_Sentinel;
		}
		CLink const *f_GetSentinel() const noexcept
		{
			return &m_Sentinel;
		}

		// Raw sentinel, for owners that rebuild the list wholesale (sorting) and for validators.
		CLink m_Sentinel;

	protected:
		std::uintptr_t fp_Self() const noexcept
		{
			return reinterpret_cast<std::uintptr_t>(&m_Sentinel);
		}
	};

	// Checks the whole list: head.prev marked, member prev words unmarked, each prev naming the link
	// before, last.next = head, head.prev = last | 1, the backward walk matching, no cycle.
	// Returns null when sound, else what is wrong; the member count goes to *_pCount.
	char const *fg_ValidateSentinelList(CSentinelListHead const &_Head, mint *_pCount = nullptr) noexcept;

	// Typed list: TCSentinelList<&CRecord::m_Link> reaches the records holding the links.
	// TCSentinelList<> is the untyped head.
	template <auto t_pLink = nullptr>
	class TCSentinelList : public NPrivate::TCTypedList<CSentinelListHead, t_pLink>
	{
	public:
		using CMember = typename NPrivate::TCTypedList<CSentinelListHead, t_pLink>::CMember;

		// The front insert is named per kind, so it is typed here rather than in the shared layer.
		using CSentinelListHead::f_InsertFirst;

		void f_InsertFirst(CMember *_pMember) noexcept
		{
			f_InsertFirst(this->fs_GetLink(_pMember));
		}
	};

	template <>
	class TCSentinelList<nullptr> : public CSentinelListHead
	{
	};
}
