#pragma once

// A heap of one engine with 16-byte block headers, its own chunk tree and its own lock,
// independent of the tracked heap: code that runs while another thread holds the tracked heap's
// lock can still allocate here. Two kinds exist: the non-tracked heap (64 KiB chunks, pages
// committed on demand) and the debug-help heap (4 MiB chunks reserved and committed whole).

#include "vel/core/memory/heap.h"
#include "vel/core/memory/heap_params.h"
#include "vel/core/types.h"

namespace NVel::NMem
{
	namespace NPrivate
	{
		// The function texts of a stand-alone heap's refusals.
		template <typename t_CParams>
		struct TCHeapStandAloneNames
		{
			static constexpr char const *mc_pAlloc = "NVel::NMem::TCHeap_StandAlone::fp_Alloc";
			static constexpr char const *mc_pRealloc = "NVel::NMem::TCHeap_StandAlone::f_Realloc";
			static constexpr char const *mc_pResize = "NVel::NMem::TCHeap_StandAlone::f_Resize";
		};
	}

	template <typename t_CParams>
	class TCHeap_StandAlone
	{
	public:
		using CLock = typename t_CParams::CLock;
		using CPageAllocator = typename t_CParams::CPageAllocator;
		// Top-down reservations (address hint 0).
		using CEngineParams = TCHeapEngineParams<CHeapLayoutArchSize, t_CParams::mc_ChunkSize, CPageAllocator, 0>;
		using CEngine = TCHeap<CEngineParams>;
		using CChunkBase = TCHeapChunk<CPageAllocator>;
		using CTreeRoot = NContainer::CAVLStateLink *;
		using CNames = NPrivate::TCHeapStandAloneNames<t_CParams>;

		static constexpr umint mc_LargestRequest = mc_HeapLargestRequest;
		static constexpr char const *mc_pSourceFile = "core/general/vel_memory_heap_standalone.imp";

		// Allocation-free: nothing is reserved before the first request.
		TCHeap_StandAlone() noexcept
		{
			m_Engine.f_SetChunkTree(&m_pChunkTree);
		}
		~TCHeap_StandAlone()
		{
			f_Flush();
		}

		TCHeap_StandAlone(TCHeap_StandAlone const &) = delete;
		TCHeap_StandAlone &operator=(TCHeap_StandAlone const &) = delete;

		// A block's user pointer (16-byte aligned), never null; the usable size is written back.
		// Throws CExceptionMemory above mc_LargestRequest or when Windows refuses memory.
		void *f_Alloc(umint &io_Size)
		{
			NThread::TCLock<CLock> Lock(m_Lock);
			if (io_Size > mc_LargestRequest)
				NPrivate::fg_ThrowHeapTooLarge(mc_pSourceFile, CNames::mc_pAlloc);
			return fp_AllocChecked(io_Size, CNames::mc_pAlloc);
		}

		// Blocks are 16-byte aligned anyway; the alignment arguments are not used.
		void *f_AllocAligned(umint &io_Size, umint _Alignment, umint _Offset)
		{
			return f_Alloc(io_Size);
		}

		// Null does nothing.
		void f_Free(void *_pBlock) noexcept
		{
			if (!_pBlock)
				return;
			NThread::TCLock<CLock> Lock(m_Lock);
			m_Engine.fp_Free(_pBlock);
		}

		// A block of the new size, contents not kept: the old block is freed first, so the same block
		// may come back. An oversize request throws before the old block is touched.
		void *f_Realloc(void *_pBlock, umint &io_Size)
		{
			NThread::TCLock<CLock> Lock(m_Lock);
			if (io_Size > mc_LargestRequest)
				NPrivate::fg_ThrowHeapTooLarge(mc_pSourceFile, CNames::mc_pRealloc);
			m_Engine.fp_Free(_pBlock);
			return fp_AllocChecked(io_Size, CNames::mc_pRealloc);
		}

		// A block of the new size holding the old contents up to the smaller usable size. The new block
		// is taken first: when that fails the old block and its contents stay as they were.
		void *f_Resize(void *_pBlock, umint &io_Size);

		// Usable size of a block of this heap; 0 for null.
		umint f_GetSize(void const *_pBlock) noexcept
		{
			return _pBlock ? CEngine::fs_GetUsableSize(_pBlock) : 0;
		}

		// Whether a chunk of this heap holds the pointer.
		bool f_Owns(void const *_pPointer) noexcept;

		// Merges the lazily freed blocks.
		void f_FlushPending() noexcept
		{
			NThread::TCLock<CLock> Lock(m_Lock);
			m_Engine.fp_FlushPending();
		}

		// Merges the lazily freed blocks and destroys every chunk; the heap can be used again afterwards.
		void f_Flush() noexcept
		{
			NThread::TCLock<CLock> Lock(m_Lock);
			m_Engine.fp_FlushPending();
			CChunkBase::fs_DestroyAll(&m_pChunkTree);
		}

		// For owners that take the lock themselves and drive the engine (the debug-help context), and for tests.
		CLock &f_GetLock() noexcept
		{
			return m_Lock;
		}
		CEngine &f_GetEngine() noexcept
		{
			return m_Engine;
		}
		CTreeRoot const *f_GetChunkTree() const noexcept
		{
			return &m_pChunkTree;
		}

	private:
		void *fp_AllocChecked(umint &io_Size, char const *_pFunction)
		{
			void *pBlock = m_Engine.fp_Alloc(io_Size);
			if (!pBlock) [[unlikely]]
				NPrivate::fg_ThrowHeapTooLarge(mc_pSourceFile, _pFunction); // no chunk can hold sizes near 2^64
			return pBlock;
		}

		CLock m_Lock;
		CEngine m_Engine;
		CTreeRoot m_pChunkTree = nullptr;
	};

	// The non-tracked heap: 64 KiB chunks, reserved only, top-down.
	using CHeapParams_NonTracked = TCHeapParams<65536, CAllocator_VirtualNoTracking, 2, 4, NThread::TMutual<NThread::CEventAutoResetAggregate, false>>;
	using CHeap_NonTracked = TCHeap_StandAlone<CHeapParams_NonTracked>;

	// The debug-help heap: 4 MiB chunks reserved and committed whole, the pool lock flavour.
	using CHeapParams_DebugHelp = TCHeapParams<4194304, CAllocator_VirtualNoTrackingNoCommit, 2, 4, NThread::TMutual<NThread::CEventAutoResetAggregate, true>>;
	using CHeap_DebugHelp = TCHeap_StandAlone<CHeapParams_DebugHelp>;

	namespace NPrivate
	{
		template <>
		struct TCHeapStandAloneNames<CHeapParams_NonTracked>
		{
			static constexpr char const *mc_pAlloc =
				"NVel::NMem::TCHeap_StandAlone<class NVel::NMem::TCHeapParams<65536,class NVel::NMem::CAllocator_VirtualNoTracking,2,4,class "
				"NVel::NThread::TMutual<class NVel::NThread::CEventAutoResetAggregate,0> > >::fp_Alloc";
			static constexpr char const *mc_pRealloc =
				"NVel::NMem::TCHeap_StandAlone<class NVel::NMem::TCHeapParams<65536,class NVel::NMem::CAllocator_VirtualNoTracking,2,4,class "
				"NVel::NThread::TMutual<class NVel::NThread::CEventAutoResetAggregate,0> > >::f_Realloc";
			static constexpr char const *mc_pResize =
				"NVel::NMem::TCHeap_StandAlone<class NVel::NMem::TCHeapParams<65536,class NVel::NMem::CAllocator_VirtualNoTracking,2,4,class "
				"NVel::NThread::TMutual<class NVel::NThread::CEventAutoResetAggregate,0> > >::f_Resize";
		};

		template <>
		struct TCHeapStandAloneNames<CHeapParams_DebugHelp>
		{
			static constexpr char const *mc_pAlloc =
				"NVel::NMem::TCHeap_StandAlone<class NVel::NMem::TCHeapParams<4194304,class NVel::NMem::CAllocator_VirtualNoTrackingNoCommit,2,4,class "
				"NVel::NThread::TMutual<class NVel::NThread::CEventAutoResetAggregate,1> > >::fp_Alloc";
			static constexpr char const *mc_pRealloc =
				"NVel::NMem::TCHeap_StandAlone<class NVel::NMem::TCHeapParams<4194304,class NVel::NMem::CAllocator_VirtualNoTrackingNoCommit,2,4,class "
				"NVel::NThread::TMutual<class NVel::NThread::CEventAutoResetAggregate,1> > >::f_Realloc";
			static constexpr char const *mc_pResize =
				"NVel::NMem::TCHeap_StandAlone<class NVel::NMem::TCHeapParams<4194304,class NVel::NMem::CAllocator_VirtualNoTrackingNoCommit,2,4,class "
				"NVel::NThread::TMutual<class NVel::NThread::CEventAutoResetAggregate,1> > >::f_Resize";
		};
	}

	extern template class TCHeap_StandAlone<CHeapParams_NonTracked>;
	extern template class TCHeap_StandAlone<CHeapParams_DebugHelp>;

	namespace NPrivate
	{
		extern CHeap_NonTracked *g_pNonTrackedHeap;
		CHeap_NonTracked &fg_ConstructNonTrackedHeap() noexcept;
	}

	// The process's non-tracked heap: static storage, built on first use without allocating, never
	// destroyed (failure reports may need it until the very end).
	inline CHeap_NonTracked &fg_GetNonTrackedHeap() noexcept
	{
		CHeap_NonTracked *pHeap = __atomic_load_n(&NPrivate::g_pNonTrackedHeap, __ATOMIC_ACQUIRE);
		if (pHeap) [[likely]]
			return *pHeap;
		return NPrivate::fg_ConstructNonTrackedHeap();
	}

	// Allocator policy over the non-tracked heap, the counterpart of CAllocator_Heap.
	class CAllocator_NonTrackedHeap
	{
	public:
		static void *f_Alloc(umint &io_Size)
		{
			return fg_GetNonTrackedHeap().f_Alloc(io_Size);
		}
		static void *f_AllocAligned(umint &io_Size, umint _Alignment, umint _Offset)
		{
			return fg_GetNonTrackedHeap().f_AllocAligned(io_Size, _Alignment, _Offset);
		}
		static void f_Free(void *_pBlock) noexcept
		{
			if (_pBlock)
				fg_GetNonTrackedHeap().f_Free(_pBlock);
		}
		static void *f_Realloc(void *_pBlock, umint &io_Size)
		{
			return fg_GetNonTrackedHeap().f_Realloc(_pBlock, io_Size);
		}
		static void *f_Resize(void *_pBlock, umint &io_Size)
		{
			return fg_GetNonTrackedHeap().f_Resize(_pBlock, io_Size);
		}
		static umint f_GetSize(void const *_pBlock) noexcept
		{
			return fg_GetNonTrackedHeap().f_GetSize(_pBlock);
		}
	};
}
