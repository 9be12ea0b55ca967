#pragma once

// Intrusive singly linked first-in first-out queue: a head pointer and a pointer to the last link's
// next word (the head itself when empty), so appending is one store. The queue neither allocates nor
// locks; its owner guards it. Not movable: the tail may point into the queue object.

#include "vel/core/containers/list_member.h"
#include "vel/core/types.h"

namespace NVel::NContainer
{
	struct CLinkedQueueLink
	{
		CLinkedQueueLink *m_pNext = nullptr;
	};

	// TCLinkedQueue<&CRecord::m_Link> queues the records that hold the links.
	template <auto t_pLink>
	class TCLinkedQueue
	{
	public:
		using CMember = typename NPrivate::TCListMemberTraits<decltype(t_pLink)>::CMember;
		using CLink = CLinkedQueueLink;

		TCLinkedQueue() noexcept = default;
		TCLinkedQueue(TCLinkedQueue const &) = delete;
		TCLinkedQueue &operator=(TCLinkedQueue const &) = delete;

		bool f_IsEmpty() const noexcept
		{
			return m_pHead == nullptr;
		}

		CMember *f_GetFirst() const noexcept
		{
			return fs_GetMember(m_pHead);
		}

		void f_PushLast(CMember *_pMember) noexcept
		{
			CLink *pLink = &(_pMember->*t_pLink);
			pLink->m_pNext = nullptr;
			*m_ppTail = pLink;
			m_ppTail = &pLink->m_pNext;
		}

		// Null when empty; the taken member's link is cleared.
		CMember *f_PopFirst() noexcept
		{
			CLink *pLink = m_pHead;
			if (!pLink)
				return nullptr;
			m_pHead = pLink->m_pNext;
			if (!m_pHead)
				m_ppTail = &m_pHead;
			pLink->m_pNext = nullptr;
			return fs_GetMember(pLink);
		}

		// Walks the queue (the queues this serves hold a handful of members). False when not found.
		bool f_Remove(CMember *_pMember) noexcept
		{
			CLink *pLink = &(_pMember->*t_pLink);
			for (CLink **ppSlot = &m_pHead; *ppSlot; ppSlot = &(*ppSlot)->m_pNext)
			{
				if (*ppSlot != pLink)
					continue;
				*ppSlot = pLink->m_pNext;
				if (m_ppTail == &pLink->m_pNext)
					m_ppTail = ppSlot;
				pLink->m_pNext = nullptr;
				return true;
			}
			return false;
		}

		// Unlinks every member without freeing it.
		void f_Clear() noexcept
		{
			while (f_PopFirst())
			{
			}
		}

		mint f_GetCount() const noexcept
		{
			mint Count = 0;
			for (CLink *pLink = m_pHead; pLink; pLink = pLink->m_pNext)
				++Count;
			return Count;
		}

		// Null when the tail names the last link's next word (or the head when empty), else what is wrong.
		char const *f_GetInvariantFault() const noexcept
		{
			CLink *const *ppLast = &m_pHead;
			for (CLink *pLink = m_pHead; pLink; pLink = pLink->m_pNext)
				ppLast = &pLink->m_pNext;
			return ppLast == m_ppTail ? nullptr : "Tail does not point at the last link";
		}

		static CMember *fs_GetMember(CLink *_pLink) noexcept
		{
			return _pLink ? reinterpret_cast<CMember *>(reinterpret_cast<std::uintptr_t>(_pLink) - NPrivate::fg_LinkOffset<t_pLink>()) : nullptr;
		}

	private:
		CLink *m_pHead = nullptr;
		CLink **m_ppTail = &m_pHead;
	};
}
