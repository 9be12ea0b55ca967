#pragma once

#include <cstdint>

#include "vel/core/containers/list_member.h"
#include "vel/core/types.h"

// Heads (one word) and links (two words) are reached through the same word addresses; after
// inlining the compiler cannot prove which is which, while the list's shape ensures that only
// links ever get their prev word written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"

namespace NVel::NContainer
{
	// Intrusive doubly linked list with a one-word head.
	//
	// Bit 0 set in a word marks a list head: following a pointer, code tells the head from a member
	// by bit 0 of the word it lands on (a link's first word is its next word, which never has it).
	//   head word:  first | 1, or its own address | 1 when empty
	//   first.prev: the last member (the prev words ring through the members only)
	//   last.next:  the head word's address (bit 0 clear)
	// An unlinked link holds next = 0 and prev = 0; a next word of 0 or 1 reads as not linked.
	// No locks: the owner of a list guards it.

	class CLinkedListLink
	{
	public:
		constexpr CLinkedListLink() noexcept = default;
		// A copied record starts unlinked; links are tied to their address.
		CLinkedListLink(CLinkedListLink const &) noexcept
		{
		}
		CLinkedListLink &operator=(CLinkedListLink const &) noexcept
		{
			return *this;
		}

		bool f_IsLinked() const noexcept
		{
			return m_Next > 1;
		}

		// Removes the link from whatever list holds it; no-op when not linked, so destructors may always call it.
		void f_Unlink() noexcept
		{
			if (m_Next <= 1)
				return;

			std::uintptr_t Next = m_Next & ~std::uintptr_t(1);
			CLinkedListLink *pPrev = fs_Link(m_Prev);
			std::uintptr_t PrevNext = pPrev->m_Next & ~std::uintptr_t(1);
			bool bNextIsHead = fs_IsHeadAt(Next);

			if (fs_IsHeadAt(PrevNext))
			{
				// First member: prev is the last member, whose next is the head word that points here.
				std::uintptr_t &HeadWord = fs_Word(PrevNext);
				if (bNextIsHead)
					HeadWord = PrevNext | 1; // The only member: the head holds its own address again
				else
				{
					fs_Link(Next)->m_Prev = m_Prev;
					HeadWord = Next | (HeadWord & 1);
				}
			}
			else if (bNextIsHead)
			{
				// Last member, not first: the first member's prev moves back to our prev.
				fs_Link(fs_Word(Next) & ~std::uintptr_t(1))->m_Prev = m_Prev;
				pPrev->m_Next = m_Next;
			}
			else
			{
				fs_Link(Next)->m_Prev = m_Prev;
				pPrev->m_Next = m_Next;
			}

			m_Next = 0;
			m_Prev = 0;
		}

		// Raw words, for owners that rebuild lists wholesale (sorting) and for validators.
		std::uintptr_t m_Next = 0;
		std::uintptr_t m_Prev = 0;

		static CLinkedListLink *fs_Link(std::uintptr_t _Address) noexcept
		{
			return reinterpret_cast<CLinkedListLink *>(_Address);
		}
		static std::uintptr_t &fs_Word(std::uintptr_t _Address) noexcept
		{
			return *reinterpret_cast<std::uintptr_t *>(_Address);
		}
		static bool fs_IsHeadAt(std::uintptr_t _Address) noexcept
		{
			return fs_Word(_Address) & 1;
		}

	};

	static_assert(sizeof(CLinkedListLink) == 2 * sizeof(std::uintptr_t));

	class CLinkedListHead
	{
	public:
		using CLink = CLinkedListLink;

		CLinkedListHead() noexcept
			: m_Head(fp_Self() | 1)
		{
		}
		~CLinkedListHead()
		{
			f_Clear();
		}

		CLinkedListHead(CLinkedListHead const &) = delete;
		CLinkedListHead &operator=(CLinkedListHead const &) = delete;

		bool f_IsEmpty() const noexcept
		{
			return (m_Head & ~std::uintptr_t(1)) == fp_Self();
		}

		CLink *f_GetFirst() const noexcept
		{
			return f_IsEmpty() ? nullptr : CLink::fs_Link(m_Head & ~std::uintptr_t(1));
		}

		CLink *f_GetLast() const noexcept
		{
			CLink *pFirst = f_GetFirst();
			return pFirst ? CLink::fs_Link(pFirst->m_Prev) : nullptr;
		}

		// Following member, or null after the last one.
		static CLink *fs_GetNext(CLink const *_pLink) noexcept
		{
			std::uintptr_t Next = _pLink->m_Next & ~std::uintptr_t(1);
			return CLink::fs_IsHeadAt(Next) ? nullptr : CLink::fs_Link(Next);
		}

		// Preceding member, or null for the first one (whose prev is the last member, whose next is the head).
		static CLink *fs_GetPrev(CLink const *_pLink) noexcept
		{
			CLink *pPrev = CLink::fs_Link(_pLink->m_Prev);
			return CLink::fs_IsHeadAt(pPrev->m_Next & ~std::uintptr_t(1)) ? nullptr : pPrev;
		}

		// The link becomes the first member.
		void f_Insert(CLink *_pLink) noexcept
		{
			fs_Insert(_pLink, &m_Head);
		}

		// The link becomes the last member.
		void f_InsertLast(CLink *_pLink) noexcept
		{
			if (f_IsEmpty())
				fs_Insert(_pLink, &m_Head);
			else
				fs_Insert(_pLink, &f_GetLast()->m_Next);
		}

		// The link goes right after a member.
		static void fs_InsertAfter(CLink *_pLink, CLink *_pPosition) noexcept
		{
			fs_Insert(_pLink, &_pPosition->m_Next);
		}

		// Insert at a position word: a head word (the link becomes first) or a member link's first word
		// (the link goes right after that member).
		static void fs_Insert(CLink *_pLink, std::uintptr_t *_pPosition) noexcept
		{
			std::uintptr_t Link = reinterpret_cast<std::uintptr_t>(_pLink);
			std::uintptr_t Position = reinterpret_cast<std::uintptr_t>(_pPosition);
			std::uintptr_t Word = *_pPosition;

			if ((Word & ~std::uintptr_t(1)) == Position)
			{
				// Empty head
				_pLink->m_Prev = Link;
				_pLink->m_Next = Position;
				*_pPosition = Link | (Word & 1);
			}
			else if (Word & 1)
			{
				// Head with members: in front of the first one
				CLink *pFirst = CLink::fs_Link(Word & ~std::uintptr_t(1));
				_pLink->m_Prev = pFirst->m_Prev;
				_pLink->m_Next = Word & ~std::uintptr_t(1);
				pFirst->m_Prev = Link;
				*_pPosition = Link | 1;
			}
			else
			{
				// After a member
				CLink *pPosition = CLink::fs_Link(Position);
				std::uintptr_t Next = Word & ~std::uintptr_t(1);
				_pLink->m_Prev = Position;
				_pLink->m_Next = Next;
				if (CLink::fs_IsHeadAt(Next))
					CLink::fs_Link(CLink::fs_Word(Next) & ~std::uintptr_t(1))->m_Prev = Link; // New last: first.prev
				else
					CLink::fs_Link(Next)->m_Prev = Link;
				pPosition->m_Next = Link;
			}
		}

		// Unlinks every member, first to last, leaving each link zero; the members themselves are untouched.
		void f_Clear() noexcept
		{
			while (!CLink::fs_IsHeadAt(m_Head & ~std::uintptr_t(1)))
				CLink::fs_Link(m_Head & ~std::uintptr_t(1))->f_Unlink();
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
			CLink *pFirst = f_GetFirst();
			if (!pFirst)
				return;
			for (CLink *pLink = CLink::fs_Link(pFirst->m_Prev);;)
			{
				bool bFirst = pLink == pFirst;
				CLink *pPrev = CLink::fs_Link(pLink->m_Prev);
				_fVisit(pLink);
				if (bFirst)
					break;
				pLink = pPrev;
			}
		}

		// Raw head word, for owners that rebuild the list wholesale (sorting) and for validators.
		std::uintptr_t m_Head;

	protected:
		std::uintptr_t fp_Self() const noexcept
		{
			return reinterpret_cast<std::uintptr_t>(&m_Head);
		}
	};

	// Checks the whole list: head mark, next/prev words free of bit 0, prev consistent with next,
	// first.prev = last, last.next = this head, the backward walk matching the forward one, no cycle.
	// Returns null when sound, else what is wrong; the member count goes to *_pCount.
	char const *fg_ValidateLinkedList(CLinkedListHead const &_Head, mint *_pCount = nullptr) noexcept;

	// Typed list: TCLinkedList<&CRecord::m_Link> reaches the records holding the links.
	// TCLinkedList<> is the untyped head.
	template <auto t_pLink = nullptr>
	class TCLinkedList : public NPrivate::TCTypedList<CLinkedListHead, t_pLink>
	{
	public:
		using CMember = typename NPrivate::TCTypedList<CLinkedListHead, t_pLink>::CMember;

		// The front insert is named per kind, so it is typed here rather than in the shared layer.
		using CLinkedListHead::f_Insert;

		void f_Insert(CMember *_pMember) noexcept
		{
			f_Insert(this->fs_GetLink(_pMember));
		}
	};

	template <>
	class TCLinkedList<nullptr> : public CLinkedListHead
	{
	};
}

#pragma GCC diagnostic pop
