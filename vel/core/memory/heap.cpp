#include "vel/core/memory/heap.h"

#include <windows.h>

namespace NVel::NMem
{
	namespace
	{
		constexpr umint mc_RecordsPerPageMin = 128;
	}

	CHeapRecordAllocator::~CHeapRecordAllocator()
	{
		f_ReleaseAll();
	}

	umint CHeapRecordAllocator::fs_PageSize() noexcept
	{
		umint Wanted = sizeof(void *) + mc_RecordsPerPageMin * sizeof(CHeapSizeRecord);
		umint Granularity = NSys::fg_GetAllocationGranularity();
		return (Wanted + Granularity - 1) / Granularity * Granularity;
	}

	void CHeapRecordAllocator::fp_AddPage()
	{
		umint PageSize = fs_PageSize();
		void *pPage = NSys::fg_AllocVirtualMemory(PageSize, NSys::fg_AddressHint(NSys::mc_AddressHintTop), NSys::mc_MemReserve | NSys::mc_MemCommit, m_NumaNode, 0);
		fp_ThreadPage(pPage, PageSize);
	}

	bool CHeapRecordAllocator::fp_TryAddPage() noexcept
	{
		// The release paths come here; they must not throw, so no exception is built either.
		umint PageSize = fs_PageSize();
		void *pPage = VirtualAlloc(nullptr, SIZE_T(PageSize), MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
		if (!pPage)
			return false;
		fp_ThreadPage(pPage, PageSize);
		return true;
	}

	void CHeapRecordAllocator::fp_ThreadPage(void *_pPage, umint _PageSize) noexcept
	{
		*static_cast<void **>(_pPage) = m_pPages;
		m_pPages = _pPage;
		auto *pFirst = reinterpret_cast<CHeapSizeRecord *>(static_cast<char *>(_pPage) + sizeof(void *));
		umint nRecords = (_PageSize - sizeof(void *)) / sizeof(CHeapSizeRecord);
		// The lowest record of the page goes out first.
		for (umint i = nRecords; i-- > 0;)
			f_Free(pFirst + i);
	}

	void CHeapRecordAllocator::f_ReleaseAll() noexcept
	{
		while (void *pPage = m_pPages)
		{
			m_pPages = *static_cast<void **>(pPage);
			NSys::fg_Mem_VirtualFree(pPage, fs_PageSize(), 0);
		}
		m_pFree = nullptr;
	}

	mint CHeapRecordAllocator::f_GetPageCount() const noexcept
	{
		mint Count = 0;
		for (void *pPage = m_pPages; pPage; pPage = *static_cast<void **>(pPage))
			++Count;
		return Count;
	}

	mint CHeapRecordAllocator::f_GetFreeCount() const noexcept
	{
		mint Count = 0;
		for (CHeapSizeRecord *pRecord = m_pFree; pRecord; pRecord = reinterpret_cast<CHeapSizeRecord *>(pRecord->m_Link.m_pLeft))
			++Count;
		return Count;
	}
}
