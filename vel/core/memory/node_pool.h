#pragma once

// Cell pool for the system object's own bookkeeping records (event links, timer entries,
// thread-storage records, class-registry records). Blocks of 128 cells come from the
// non-tracked heap, so this bookkeeping never touches the tracked heap. Each cell carries the
// address of its block, so freeing needs no search. No lock: the owner of the pool guards it.
//
//   block: list link (2 words) | free-cell head | cells in use | granted size | cells...
//   cell:  word (owning block while in use, next free cell while free) | payload

#include "vel/core/containers/sentinel_list.h"
#include "vel/core/types.h"

namespace NVel::NMem
{
	class CAllocator_NonTrackedHeap;

	namespace NPrivate
	{
		struct CNodePoolCell
		{
			void *m_pWord;
		};

		struct CNodePoolBlock
		{
			NContainer::CSentinelListLink m_Link;
			CNodePoolCell *m_pFreeCells;
			umint m_nUsed;
			umint m_BlockSize;
		};

		static_assert(sizeof(CNodePoolBlock) == 40);

		// Where a pool's blocks come from: the heap's allocate (size in/out, null or throw when it
		// cannot) and free.
		struct CNodePoolAllocator
		{
			void *(*m_fAlloc)(umint &io_Size);
			void (*m_fFree)(void *_pBlock);
		};

		// The size-independent part; TCNodePool fixes the cell size and the allocator.
		class CNodePoolBase
		{
		public:
			using CBlock = CNodePoolBlock;
			using CCell = CNodePoolCell;
			using CBlockList = NContainer::TCSentinelList<&CNodePoolBlock::m_Link>;

			static constexpr umint mc_CellsPerBlock = 128;

			CNodePoolBase(umint _CellSize, CNodePoolAllocator _Allocator) noexcept
				: m_CellSize(_CellSize)
				, m_Allocator(_Allocator)
			{
			}
			~CNodePoolBase()
			{
				f_Clear();
			}

			CNodePoolBase(CNodePoolBase const &) = delete;
			CNodePoolBase &operator=(CNodePoolBase const &) = delete;

			// A payload address; never null. Throws CExceptionMemory when no block can be had.
			void *f_Alloc()
			{
				CBlock *pBlock = m_Partial.f_GetFirstMember();
				if (pBlock && pBlock->m_pFreeCells) [[likely]]
				{
					CCell *pCell = pBlock->m_pFreeCells;
					pBlock->m_pFreeCells = static_cast<CCell *>(pCell->m_pWord);
					if (!pBlock->m_pFreeCells)
						fp_MoveToFull(pBlock);
					return fs_Use(pBlock, pCell);
				}
				return fp_AllocSlow();
			}

			// Null is ignored.
			void f_Free(void *_pPayload) noexcept
			{
				if (!_pPayload)
					return;
				CCell *pCell = static_cast<CCell *>(_pPayload) - 1;
				CBlock *pBlock = static_cast<CBlock *>(pCell->m_pWord);
				bool bHadFree = pBlock->m_pFreeCells != nullptr;
				pCell->m_pWord = pBlock->m_pFreeCells;
				pBlock->m_pFreeCells = pCell;
				if (--pBlock->m_nUsed == 0)
					fp_BlockEmptied(pBlock);
				else if (!bHadFree)
					fp_MoveFullToPartial(pBlock);
			}

			// Releases every block; cells still in use are gone with them.
			void f_Clear() noexcept;

			umint f_GetCellSize() const noexcept
			{
				return m_CellSize;
			}

			// Block counts of the three lists, for tests and diagnostics.
			struct CCounts
			{
				mint m_nFull = 0;
				mint m_nPartial = 0;
				mint m_nEmpty = 0;
				mint m_nUsedCells = 0;
			};
			CCounts f_GetCounts() const noexcept;

			// Checks every list and block: list shape, use counts against free lists, each free cell
			// inside its block, full blocks without free cells, partial blocks with both used and free
			// cells, at most one empty block. Null when sound, else what is wrong.
			char const *f_Validate() const noexcept;

		private:
			static void *fs_Use(CBlock *_pBlock, CCell *_pCell) noexcept
			{
				++_pBlock->m_nUsed;
				_pCell->m_pWord = _pBlock;
				return _pCell + 1;
			}

			umint fp_CellCount(CBlock const *_pBlock) const noexcept
			{
				return (_pBlock->m_BlockSize - sizeof(CBlock)) / m_CellSize;
			}

			void *fp_AllocSlow();
			void fp_MoveToFull(CBlock *_pBlock) noexcept;
			void fp_MoveFullToPartial(CBlock *_pBlock) noexcept;
			void fp_BlockEmptied(CBlock *_pBlock) noexcept;
			void fp_ReleaseBlock(CBlock *_pBlock) noexcept;

			umint m_CellSize;
			CNodePoolAllocator m_Allocator;
			CBlockList m_Full;
			CBlockList m_Partial;
			CBlockList m_Empty;
		};
	}

	// Pool of cells with t_PayloadSize bytes of payload (8-byte aligned). The allocator policy gives
	// static f_Alloc(umint &io_Size) and f_Free(void *); the system's pools use the non-tracked heap.
	template <mint t_PayloadSize, typename t_CAllocator = CAllocator_NonTrackedHeap>
	class TCNodePool : public NPrivate::CNodePoolBase
	{
	public:
		static_assert(t_PayloadSize > 0);
		static constexpr umint mc_CellSize = (sizeof(NPrivate::CNodePoolCell) + umint(t_PayloadSize) + 7) & ~umint(7);
		static constexpr umint mc_BlockRequest = sizeof(NPrivate::CNodePoolBlock) + mc_CellsPerBlock * mc_CellSize;

		TCNodePool() noexcept
			: CNodePoolBase(mc_CellSize, {&fs_Alloc, &fs_Free})
		{
		}

	private:
		static void *fs_Alloc(umint &io_Size)
		{
			return t_CAllocator::f_Alloc(io_Size);
		}
		static void fs_Free(void *_pBlock)
		{
			t_CAllocator::f_Free(_pBlock);
		}
	};
}
