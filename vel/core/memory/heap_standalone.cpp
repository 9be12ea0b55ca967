/*
 * Holds the out-of-line parts of the stand-alone heap: resizing, the ownership test and the
 * one-time construction of the process-wide non-tracked instance. Resizing and ownership lookups
 * run under the heap's own lock, while construction relies on atomics alone.
 */
#include "vel/core/memory/heap_standalone.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace NVel::NMem
{
	template <typename t_CParams>
	void *TCHeap_StandAlone<t_CParams>::f_Resize(void *_pBlock, umint &io_Size)
	{
		NThread::TCLock<CLock> Lock(m_Lock);
		if (io_Size > mc_LargestRequest)
			NPrivate::fg_ThrowHeapTooLarge(mc_pSourceFile, CNames::mc_pResize);
		// When no block can be had this throws and the old block stays, contents and all.
		void *pNew = fp_AllocChecked(io_Size, CNames::mc_pResize);
		if (_pBlock)
		{
			umint OldSize = CEngine::fs_GetUsableSize(_pBlock);
			// io_Size now holds the new block's usable size, so growing from 32 to 64 usable bytes
			// copies 32.
			std::memcpy(pNew, _pBlock, OldSize < io_Size ? OldSize : io_Size);
			m_Engine.fp_Free(_pBlock);
		}
		return pNew;
	}

	template <typename t_CParams>
	bool TCHeap_StandAlone<t_CParams>::f_Owns(void const *_pPointer) noexcept
	{
		NThread::TCLock<CLock> Lock(m_Lock);
		umint Address = reinterpret_cast<umint>(_pPointer);
		CChunkBase *pChunk = CChunkBase::fs_Find(&m_pChunkTree, Address);
		// Both bounds are exclusive: with 65536 bytes at 0x10000, 0x10001 to 0x1FFFF pass.
		return pChunk && pChunk->m_Start < Address && Address < pChunk->m_Start + pChunk->m_Size;
	}

	template class TCHeap_StandAlone<CHeapParams_NonTracked>;
	template class TCHeap_StandAlone<CHeapParams_DebugHelp>;

	namespace NPrivate
	{
		CHeap_NonTracked *g_pNonTrackedHeap = nullptr;

		namespace
		{
			alignas(CHeap_NonTracked) unsigned char g_NonTrackedHeapStorage[sizeof(CHeap_NonTracked)];
			int g_NonTrackedHeapState = 0; // 0 not built, 1 being built, 2 built
		}

		CHeap_NonTracked &fg_ConstructNonTrackedHeap() noexcept
		{
			int Expected = 0;
			// Only the thread that moves the state from 0 to 1 builds; the others wait below.
			if (__atomic_compare_exchange_n(&g_NonTrackedHeapState, &Expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			{
				CHeap_NonTracked *pHeap = new (g_NonTrackedHeapStorage) CHeap_NonTracked();
				// Publishing after construction, with release order, lets acquire loads see a
				// finished heap.
				__atomic_store_n(&g_pNonTrackedHeap, pHeap, __ATOMIC_RELEASE);
				__atomic_store_n(&g_NonTrackedHeapState, 2, __ATOMIC_RELEASE);
				return *pHeap;
			}
			CHeap_NonTracked *pHeap;
			while (!(pHeap = __atomic_load_n(&g_pNonTrackedHeap, __ATOMIC_ACQUIRE)))
				SwitchToThread();
			return *pHeap;
		}
	}
}
