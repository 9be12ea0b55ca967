#include "vel/core/memory/heap_chunk.h"

#include <initializer_list>
#include <new>

#include <windows.h>

namespace NVel::NMem
{
	bool fg_HeapTryCommit(void *_pAddress, umint _Size) noexcept
	{
		return VirtualAlloc(_pAddress, SIZE_T(_Size), MEM_COMMIT, PAGE_READWRITE) != nullptr;
	}

	namespace
	{
		constexpr umint mc_PoolMinItems = 128;

		umint fg_PoolStride(umint _ItemSize) noexcept
		{
			// The page word in front of each item, items kept word aligned.
			return sizeof(void *) + ((_ItemSize + sizeof(void *) - 1) & ~(sizeof(void *) - 1));
		}
	}

	CHeapPagePool::CHeapPagePool(umint _ItemSize) noexcept
		: m_Stride(fg_PoolStride(_ItemSize))
	{
	}

	CHeapPagePool::~CHeapPagePool()
	{
		f_ReleaseAll();
	}

	umint CHeapPagePool::f_GetPageSize() const noexcept
	{
		umint Wanted = sizeof(CPage) + mc_PoolMinItems * m_Stride;
		umint Granularity = NSys::fg_GetAllocationGranularity();
		return (Wanted + Granularity - 1) / Granularity * Granularity;
	}

	mint CHeapPagePool::f_GetItemsPerPage() const noexcept
	{
		return mint((f_GetPageSize() - sizeof(CPage)) / m_Stride);
	}

	void *CHeapPagePool::f_Alloc()
	{
		CPage *pPage = m_Partial.f_GetFirstMember();
		bool bFromEmpty = false;
		if (!pPage || !pPage->m_pFreeList)
		{
			pPage = m_Empty.f_GetFirstMember();
			bFromEmpty = pPage != nullptr;
		}
		if (!pPage || !pPage->m_pFreeList)
		{
			umint PageSize = f_GetPageSize();
			void *pMemory = NSys::fg_AllocVirtualMemory(PageSize, NSys::fg_AddressHint(NSys::mc_AddressHintTop), NSys::mc_MemReserve | NSys::mc_MemCommit, m_NumaNode, 0);
			pPage = static_cast<CPage *>(pMemory);
			new (&pPage->m_Link) NContainer::CSentinelListLink();
			pPage->m_nUsed = 0;
			pPage->m_PageSize = PageSize;
			// Threaded so that the lowest item goes out first.
			umint First = reinterpret_cast<umint>(pPage) + sizeof(CPage);
			umint nItems = (PageSize - sizeof(CPage)) / m_Stride;
			void *pNext = nullptr;
			for (umint i = nItems; i-- > 0;)
			{
				void **pItem = reinterpret_cast<void **>(First + i * m_Stride);
				*pItem = pNext;
				pNext = pItem;
			}
			pPage->m_pFreeList = pNext;
			m_Partial.f_InsertFirst(pPage);
			bFromEmpty = false;
		}

		void **pItem = static_cast<void **>(pPage->m_pFreeList);
		pPage->m_pFreeList = *pItem;
		if (!pPage->m_pFreeList)
		{
			CPageList::fs_Unlink(pPage);
			m_Full.f_InsertFirst(pPage);
		}
		else if (bFromEmpty)
		{
			CPageList::fs_Unlink(pPage);
			m_Partial.f_InsertFirst(pPage);
		}
		++pPage->m_nUsed;
		*pItem = pPage;
		return pItem + 1;
	}

	void CHeapPagePool::f_Free(void *_pItem) noexcept
	{
		if (!_pItem)
			return;
		void **pItem = static_cast<void **>(_pItem) - 1;
		CPage *pPage = static_cast<CPage *>(*pItem);
		bool bWasFull = !pPage->m_pFreeList;
		*pItem = pPage->m_pFreeList;
		pPage->m_pFreeList = pItem;
		--pPage->m_nUsed;
		if (bWasFull)
		{
			CPageList::fs_Unlink(pPage);
			m_Partial.f_InsertFirst(pPage);
		}
		if (pPage->m_nUsed == 0)
		{
			// Keep one unused page to absorb alternating use; a second one releases the first.
			if (CPage *pKept = m_Empty.f_GetFirstMember())
			{
				CPageList::fs_Unlink(pKept);
				fp_ReleasePage(pKept);
			}
			CPageList::fs_Unlink(pPage);
			m_Empty.f_InsertFirst(pPage);
		}
	}

	void CHeapPagePool::fp_ReleasePage(CPage *_pPage) noexcept
	{
		NSys::fg_Mem_VirtualFree(_pPage, _pPage->m_PageSize, 0);
	}

	void CHeapPagePool::f_ReleaseAll() noexcept
	{
		for (CPageList *pList : {&m_Full, &m_Partial, &m_Empty})
		{
			while (CPage *pPage = pList->f_GetFirstMember())
			{
				CPageList::fs_Unlink(pPage);
				fp_ReleasePage(pPage);
			}
		}
	}

	mint CHeapPagePool::f_GetPageCount() const noexcept
	{
		mint Count = 0;
		for (CPageList const *pList : {&m_Full, &m_Partial, &m_Empty})
			pList->f_ForEachLink([&](NContainer::CSentinelListLink *) { ++Count; });
		return Count;
	}

	mint CHeapPagePool::f_GetEmptyPageCount() const noexcept
	{
		mint Count = 0;
		m_Empty.f_ForEachLink([&](NContainer::CSentinelListLink *) { ++Count; });
		return Count;
	}
}
