#pragma once

// The address-space side of the heap engine (heap.h): chunk objects, the reservations a chunk is
// made of, the page operations of a page-allocator policy, and the page pools that hold the
// bookkeeping objects outside the chunks.

#include <cstdint>

#include "vel/core/containers/avl_tree.h"
#include "vel/core/containers/sentinel_list.h"
#include "vel/core/types.h"
#include "vel/core/memory/virtual_memory.h"

namespace NVel::NMem
{
	// The heap engine's page size, whatever the system reports.
	inline constexpr umint mc_HeapPageSize = 4096;

	inline constexpr umint fg_HeapPageFloor(umint _Address) noexcept
	{
		return _Address & ~(mc_HeapPageSize - 1);
	}

	// Start of the page that follows the page holding the address.
	inline constexpr umint fg_HeapPageAfter(umint _Address) noexcept
	{
		return (_Address + mc_HeapPageSize) & ~(mc_HeapPageSize - 1);
	}

	// Commits without throwing, for the release paths (trimming), which must not throw.
	bool fg_HeapTryCommit(void *_pAddress, umint _Size) noexcept;

	// Page operations of a page-allocator policy as the engine uses them. A policy whose chunks are
	// reserved and committed whole (and never committed or decommitted page by page) says so with
	// `static constexpr bool mc_bReserveCommitted = true;`. Everything on the release side reports
	// failure instead of throwing: a refused decommit leaves the pages committed, a refused release
	// leaves the reservation in place.
	template <typename t_CPageAllocator>
	struct TCHeapPageOpsDefault
	{
		static constexpr bool fs_ReserveCommitted() noexcept
		{
			if constexpr (requires { t_CPageAllocator::mc_bReserveCommitted; })
				return t_CPageAllocator::mc_bReserveCommitted;
			else
				return false;
		}

		static constexpr bool mc_bCommitOnDemand = !fs_ReserveCommitted();

		// Bytes of committed free pages an engine may keep instead of decommitting them (its commit
		// reserve); a policy asks for one with `static constexpr umint mc_CommittedFreeReserve = n;`.
		static constexpr umint fs_CommittedFreeReserve() noexcept
		{
			if constexpr (requires { t_CPageAllocator::mc_CommittedFreeReserve; })
				return mc_bCommitOnDemand ? umint(t_CPageAllocator::mc_CommittedFreeReserve) : 0;
			else
				return 0;
		}

		static constexpr umint mc_CommittedFreeReserve = fs_CommittedFreeReserve();

		// A new chunk: io_Size in, size reserved out. Throws CExceptionMemory.
		static void *fs_ReserveChunk(umint &io_Size, uintptr_t _AddressHint)
		{
			if constexpr (mc_bCommitOnDemand)
				return fg_AllocPages(io_Size, NSys::fg_AddressHint(_AddressHint), mc_AllocPages_ReserveOnly, NSys::mc_NumaNodeNone);
			else
				return NSys::fg_AllocVirtualMemory(io_Size, NSys::fg_AddressHint(_AddressHint), NSys::mc_MemReserve | NSys::mc_MemCommit, NSys::mc_NumaNodeNone, 0);
		}

		// Throws CExceptionMemory "Windows returned an error from VirtualAlloc: {}".
		static void fs_Commit(umint _Address, umint _Size)
		{
			NSys::fg_Mem_VirtualCommit(reinterpret_cast<void *>(_Address), _Size);
		}

		static bool fs_TryCommit(umint _Address, umint _Size) noexcept
		{
			return fg_HeapTryCommit(reinterpret_cast<void *>(_Address), _Size);
		}

		static bool fs_Decommit(umint _Address, umint _Size) noexcept
		{
			return NSys::fg_Mem_VirtualDecommit(reinterpret_cast<void *>(_Address), _Size);
		}

		static bool fs_Release(umint _Address, umint _Size) noexcept
		{
			return NSys::fg_Mem_VirtualFree(reinterpret_cast<void *>(_Address), _Size, 0);
		}
	};

	// Specialise (deriving from TCHeapPageOpsDefault) to change how a policy's pages are handled.
	template <typename t_CPageAllocator>
	struct TCHeapPageOps : public TCHeapPageOpsDefault<t_CPageAllocator>
	{
	};

	// Chunk index and reservation index: separate-state links keyed by the start address that
	// follows the link.
	using CHeapStartTree = NContainer::TCAVLTree<NContainer::TCAVLTraits_KeyAfterLink<NContainer::CAVLStateLink, umint>>;

	// One reservation of a chunk: a chunk is one or more reservations lying next to each other.
	struct CHeapReservation
	{
		NContainer::CAVLStateLink m_Link;
		umint m_Start;
		umint m_Size;

		static CHeapReservation *fs_FromLink(NContainer::CAVLStateLink *_pLink) noexcept
		{
			return reinterpret_cast<CHeapReservation *>(_pLink);
		}
	};

	// Bookkeeping objects (reservation records, chunk objects) in pages of at least 128 items outside
	// the chunks: full, partial and empty page lists, at most one empty page kept, each item preceded
	// by a word naming its page. Pages are reserved and committed whole.
	class CHeapPagePool
	{
	public:
		explicit CHeapPagePool(umint _ItemSize) noexcept;
		~CHeapPagePool();

		CHeapPagePool(CHeapPagePool const &) = delete;
		CHeapPagePool &operator=(CHeapPagePool const &) = delete;

		// Throws CExceptionMemory when a new page cannot be had.
		void *f_Alloc();
		void f_Free(void *_pItem) noexcept;
		// Releases every page; items still in use are gone with them.
		void f_ReleaseAll() noexcept;

		mint f_GetPageCount() const noexcept;
		mint f_GetEmptyPageCount() const noexcept;
		mint f_GetItemsPerPage() const noexcept;
		umint f_GetPageSize() const noexcept;

		uint32_t m_NumaNode = NSys::mc_NumaNodeNone;

	private:
		struct CPage
		{
			NContainer::CSentinelListLink m_Link;
			void *m_pFreeList;
			umint m_nUsed;
			umint m_PageSize;
		};

		using CPageList = NContainer::TCSentinelList<&CPage::m_Link>;

		void fp_ReleasePage(CPage *_pPage) noexcept;

		umint m_Stride;
		CPageList m_Full;
		CPageList m_Partial;
		CPageList m_Empty;
	};

	// The fields of a chunk object that the indexes reach: the chunk-tree link first, so that a link
	// address is the object's address.
	struct CHeapChunkFields
	{
		NContainer::CAVLStateLink m_Link;
		umint m_Start = 0;
		umint m_Size = 0;
		void *m_pHeap = nullptr;
		NContainer::CAVLStateLink *m_pReservations = nullptr;
	};

	// Base of every chunk object. The owning heaps reach a block's engine through these virtual
	// operations without knowing its parameter set; chunks of different engines that share one page
	// policy share one chunk tree.
	template <typename t_CPageAllocator>
	class TCHeapChunk : public CHeapChunkFields
	{
	public:
		using CPageAllocator = t_CPageAllocator;
		using CTree = CHeapStartTree;
		using CTreeRoot = NContainer::CAVLStateLink *;

		virtual ~TCHeapChunk()
		{
		}

		// Base: takes the chunk out of the tree. Engine chunks release the whole chunk.
		virtual void f_Destroy(CTreeRoot *_ppChunkTree) noexcept
		{
			CTree::f_Remove(_ppChunkTree, &m_Link);
		}
		virtual umint f_GetSize(void const *_pBlock) const noexcept = 0;
		virtual umint f_GetSizeAndHeap(void const *_pBlock, void *&o_pHeap) const noexcept = 0;
		virtual float f_GetOverhead() const noexcept = 0;
		virtual void f_Free(void *_pBlock) noexcept = 0;
		virtual void *f_Realloc(void *_pBlock, umint &io_Size) = 0;
		virtual void *f_Resize(void *_pBlock, umint &io_Size) = 0;
		virtual void *f_GetBlockStart(void *_pPointer) const noexcept = 0;
		virtual bool f_Contains(void const *_pPointer) const noexcept = 0;
		virtual void *f_GetHeap() const noexcept = 0;

		static TCHeapChunk *fs_FromLink(NContainer::CAVLStateLink *_pLink) noexcept
		{
			return _pLink ? static_cast<TCHeapChunk *>(reinterpret_cast<CHeapChunkFields *>(_pLink)) : nullptr;
		}

		// The chunk with the greatest start at or below the address.
		static TCHeapChunk *fs_Find(CTreeRoot const *_ppChunkTree, umint _Address) noexcept
		{
			return fs_FromLink(CTree::f_FindFloor(_ppChunkTree, _Address));
		}

		// Owner teardown: destroys every chunk of the tree, whatever engine it belongs to.
		static void fs_DestroyAll(CTreeRoot *_ppChunkTree) noexcept
		{
			while (*_ppChunkTree)
				fs_FromLink(*_ppChunkTree)->f_Destroy(_ppChunkTree);
		}

		umint f_GetEnd() const noexcept
		{
			return m_Start + m_Size;
		}

		mint f_GetReservationCount() const noexcept
		{
			mint Count = 0;
			for (CTree::CIterator Iter(&m_pReservations); Iter; ++Iter)
				++Count;
			return Count;
		}

	protected:
		TCHeapChunk(void *_pHeap, umint _Start, umint _Size) noexcept
		{
			CTree::fs_InitDetached(&m_Link);
			m_Start = _Start;
			m_Size = _Size;
			m_pHeap = _pHeap;
		}
	};
}
