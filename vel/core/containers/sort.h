#pragma once

// In-place sorts: a quicksort over element arrays (middle pivot, insertion sort for ranges of at most
// 13 elements, recursion only into the smaller side) and a stable merge sort that relinks the members
// of an intrusive list by a key, touching only link words.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "vel/core/containers/linked_list.h"
#include "vel/core/containers/sentinel_list.h"
#include "vel/core/types.h"
#include "vel/core/containers/vector.h"
#include "vel/runtime/time/double_order.h"

namespace NVel
{
	namespace NPrivate
	{
		template <typename t_CType, typename t_CLess>
		void fg_InsertionSort(t_CType *_pArray, mint _Low, mint _High, t_CLess &_Less)
		{
			for (mint i = _Low + 1; i <= _High; ++i)
			{
				t_CType Taken(std::move(_pArray[i]));
				mint j = i;
				// Never past an equal element: this step keeps the order of equal elements.
				for (; j > _Low && _Less(Taken, _pArray[j - 1]); --j)
					_pArray[j] = std::move(_pArray[j - 1]);
				_pArray[j] = std::move(Taken);
			}
		}

		// Elements equal to the pivot stop both scans and are swapped, so runs of equal elements split evenly.
		template <typename t_CType, typename t_CLess>
		mint fg_Partition(t_CType *_pArray, mint _Low, mint _High, t_CLess &_Less)
		{
			mint Middle = _Low + (_High - _Low) / 2;
			t_CType Pivot(std::move(_pArray[Middle]));
			if (Middle != _Low)
				_pArray[Middle] = std::move(_pArray[_Low]);
			mint i = _Low + 1;
			mint j = _High;
			for (;;)
			{
				while (i < j && _Less(_pArray[i], Pivot))
					++i;
				while (j >= i && _Less(Pivot, _pArray[j]))
					--j;
				if (i >= j)
					break;
				std::swap(_pArray[i], _pArray[j]);
				++i;
				--j;
			}
			if (j != _Low)
				_pArray[_Low] = std::move(_pArray[j]);
			_pArray[j] = std::move(Pivot);
			return j;
		}
	}

	// Sorts elements _Low to _High (inclusive) ascending by _Less; nothing happens when _High <= _Low.
	template <typename t_CType, typename t_CLess>
	void fg_QuickSort(t_CType *_pArray, mint _Low, mint _High, t_CLess _Less)
	{
		while (_Low < _High)
		{
			if (_High - _Low <= 12)
			{
				NPrivate::fg_InsertionSort(_pArray, _Low, _High, _Less);
				return;
			}
			mint Pivot = NPrivate::fg_Partition(_pArray, _Low, _High, _Less);
			if (Pivot - _Low > _High - Pivot)
			{
				fg_QuickSort(_pArray, Pivot + 1, _High, _Less);
				_High = Pivot - 1;
			}
			else
			{
				fg_QuickSort(_pArray, _Low, Pivot - 1, _Less);
				_Low = Pivot + 1;
			}
		}
	}

	// Ascending by the default order (bytes for strings).
	template <typename t_CType>
	void fg_QuickSort(t_CType *_pArray, mint _Low, mint _High)
	{
		fg_QuickSort(_pArray, _Low, _High, CSort_Default());
	}

	// The whole vector.
	template <typename t_CType, typename... tp_CPolicies>
	void fg_Sort(NContainer::TCVector<t_CType, tp_CPolicies...> &_Vector)
	{
		fg_QuickSort(_Vector.f_GetArray(), 0, mint(_Vector.f_GetLen()) - 1);
	}
}

namespace NVel::NContainer
{
	namespace NPrivate
	{
		// The orders of the list sort. Floating-point scores: fg_DoubleLess inside runs; in the merge a
		// member is greater than another only when fg_DoubleLess says it is not less and the ordinary
		// comparison says the other is smaller. Integers: the ordinary signed comparison.
		template <typename t_CKey>
		struct TCListSortOrder
		{
			static bool fs_Less(t_CKey const &_Left, t_CKey const &_Right) noexcept
			{
				return _Left < _Right;
			}
			static bool fs_Greater(t_CKey const &_Left, t_CKey const &_Right) noexcept
			{
				return _Right < _Left;
			}
		};

		template <>
		struct TCListSortOrder<double>
		{
			static bool fs_Less(double const &_Left, double const &_Right) noexcept
			{
				return NMisc::fg_DoubleLess(_Left, _Right);
			}
			static bool fs_Greater(double const &_Left, double const &_Right) noexcept
			{
				return !NMisc::fg_DoubleLess(_Left, _Right) && _Right < _Left;
			}
		};

		// Sorts a chain of links joined through m_Next (null-terminated); returns the new first link and
		// the last one in o_pLast. Runs of 8 by insertion, then merges of neighbouring runs of width 8, 16,
		// 32 ... Stable: equal keys keep their order. tf_FKey gives a link's key.
		template <typename t_CLink, typename t_COrder, typename tf_FKey>
		t_CLink *fg_SortChain(t_CLink *_pFirst, tf_FKey &&_fKey, t_CLink *&o_pLast)
		{
			auto fNext = [](t_CLink *_pLink) { return reinterpret_cast<t_CLink *>(_pLink->m_Next); };
			auto fSetNext = [](t_CLink *_pLink, t_CLink *_pNext) { _pLink->m_Next = reinterpret_cast<std::uintptr_t>(_pNext); };

			// Runs.
			t_CLink *pHead = nullptr;
			t_CLink *pTail = nullptr;
			mint nMembers = 0;
			for (t_CLink *pLink = _pFirst; pLink;)
			{
				t_CLink *Run[8];
				mint nRun = 0;
				for (; pLink && nRun < 8; ++nRun)
				{
					t_CLink *pNew = pLink;
					pLink = fNext(pLink);
					mint j = nRun;
					while (j > 0 && t_COrder::fs_Less(_fKey(pNew), _fKey(Run[j - 1])))
					{
						Run[j] = Run[j - 1];
						--j;
					}
					Run[j] = pNew;
				}
				nMembers += nRun;
				for (mint i = 0; i < nRun; ++i)
				{
					if (pTail)
						fSetNext(pTail, Run[i]);
					else
						pHead = Run[i];
					pTail = Run[i];
				}
			}
			if (pTail)
				fSetNext(pTail, nullptr);

			// Merges.
			for (mint Width = 8; Width < nMembers; Width *= 2)
			{
				t_CLink *pRest = pHead;
				pHead = nullptr;
				pTail = nullptr;
				auto fAppend = [&](t_CLink *_pLink)
				{
					if (pTail)
						fSetNext(pTail, _pLink);
					else
						pHead = _pLink;
					pTail = _pLink;
				};
				while (pRest)
				{
					// Cut run A and run B off the rest.
					t_CLink *pA = pRest;
					t_CLink *pALast = pA;
					for (mint i = 1; i < Width && fNext(pALast); ++i)
						pALast = fNext(pALast);
					t_CLink *pB = fNext(pALast);
					fSetNext(pALast, nullptr);
					if (!pB)
					{
						// A final unpaired run goes on unchanged.
						fAppend(pA);
						pTail = pALast;
						pRest = nullptr;
						break;
					}
					t_CLink *pBLast = pB;
					for (mint i = 1; i < Width && fNext(pBLast); ++i)
						pBLast = fNext(pBLast);
					pRest = fNext(pBLast);
					fSetNext(pBLast, nullptr);

					if (!t_COrder::fs_Greater(_fKey(pALast), _fKey(pB)))
					{
						// Already in order: joined as they stand.
						fAppend(pA);
						fSetNext(pALast, pB);
						pTail = pBLast;
						continue;
					}
					while (pA && pB)
					{
						if (t_COrder::fs_Greater(_fKey(pA), _fKey(pB)))
						{
							t_CLink *pTake = pB;
							pB = fNext(pB);
							fAppend(pTake);
						}
						else
						{
							t_CLink *pTake = pA;
							pA = fNext(pA);
							fAppend(pTake);
						}
					}
					if (pA)
					{
						fAppend(pA);
						pTail = pALast;
					}
					else
					{
						fAppend(pB);
						pTail = pBLast;
					}
				}
				if (pTail)
					fSetNext(pTail, nullptr);
			}
			o_pLast = pTail;
			return pHead;
		}

		template <auto t_pKey, typename t_CMember>
		auto const &fg_MemberKey(t_CMember const *_pMember) noexcept
		{
			return _pMember->*t_pKey;
		}
	}

	// Relinks a sentinel list's members in ascending order of the key member t_pKey (a signed 64-bit
	// priority or due time). Stable. The head's prev word keeps its mark.
	template <auto t_pKey, auto t_pLink>
	void fg_SortList(TCSentinelList<t_pLink> &_List)
	{
		using CList = TCSentinelList<t_pLink>;
		using CLink = CSentinelListLink;
		using CKey = std::remove_cvref_t<decltype(std::declval<typename CList::CMember const &>().*t_pKey)>;
		CLink *pFirst = _List.f_GetFirst();
		if (!pFirst)
			return;
		CLink *pSentinel = _List.f_GetSentinel();
		// A null-terminated chain of the members.
		_List.f_GetLast()->m_Next = 0;
		CLink *pLast = nullptr;
		pFirst = NPrivate::fg_SortChain<CLink, NPrivate::TCListSortOrder<CKey>>(
			pFirst, [](CLink *_pLink) -> CKey const & { return CList::fs_GetMember(_pLink)->*t_pKey; }, pLast);

		std::uintptr_t Previous = reinterpret_cast<std::uintptr_t>(pSentinel);
		pSentinel->m_Next = reinterpret_cast<std::uintptr_t>(pFirst);
		for (CLink *pLink = pFirst; pLink; pLink = CLink::fs_Link(pLink->m_Next))
		{
			pLink->m_Prev = Previous | (pLink->m_Prev & 1);
			Previous = reinterpret_cast<std::uintptr_t>(pLink);
			if (pLink == pLast)
			{
				pLink->m_Next = reinterpret_cast<std::uintptr_t>(pSentinel);
				break;
			}
		}
		pSentinel->m_Prev = reinterpret_cast<std::uintptr_t>(pLast) | 1;
	}

	// The same for the one-word-head list (floating-point scores sorted with fg_DoubleLess).
	template <auto t_pKey, auto t_pLink>
	void fg_SortList(TCLinkedList<t_pLink> &_List)
	{
		using CList = TCLinkedList<t_pLink>;
		using CLink = CLinkedListLink;
		using CKey = std::remove_cvref_t<decltype(std::declval<typename CList::CMember const &>().*t_pKey)>;
		CLink *pFirst = _List.f_GetFirst();
		if (!pFirst)
			return;
		_List.f_GetLast()->m_Next = 0;
		CLink *pLast = nullptr;
		pFirst = NPrivate::fg_SortChain<CLink, NPrivate::TCListSortOrder<CKey>>(
			pFirst, [](CLink *_pLink) -> CKey const & { return CList::fs_GetMember(_pLink)->*t_pKey; }, pLast);

		std::uintptr_t HeadWord = reinterpret_cast<std::uintptr_t>(&_List.m_Head);
		_List.m_Head = reinterpret_cast<std::uintptr_t>(pFirst) | 1;
		pFirst->m_Prev = reinterpret_cast<std::uintptr_t>(pLast);
		for (CLink *pLink = pFirst; pLink != pLast;)
		{
			CLink *pNext = CLink::fs_Link(pLink->m_Next);
			pNext->m_Prev = reinterpret_cast<std::uintptr_t>(pLink);
			pLink = pNext;
		}
		pLast->m_Next = HeadWord;
	}
}
