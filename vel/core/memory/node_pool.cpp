/*
 * Manages the blocks behind a pool of equal-sized cells, where free cells are chained through
 * m_pWord. A block sits on the full, partial or empty list according to its use, and the move
 * functions relink it when that changes. Allocation comes here when the partial list has nothing
 * to offer, and takes a cell from the kept empty block or from a new heap block. At most one empty
 * block is kept, and f_Validate checks this along with the lists and cell chains.
 */
#include "vel/core/memory/node_pool.h"

#include "vel/core/memory/exception.h"

#include <new>

namespace NVel::NMem::NPrivate
{
	void *CNodePoolBase::fp_AllocSlow()
	{
		// The fast path found no free cell in the first partial block: try the kept empty block.
		CBlock *pBlock = m_Empty.f_GetFirstMember();
		if (pBlock && pBlock->m_pFreeCells)
		{
			CCell *pCell = pBlock->m_pFreeCells;
			pBlock->m_pFreeCells = static_cast<CCell *>(pCell->m_pWord);
			CBlockList::fs_Unlink(pBlock);
			// A block with room for a single cell goes straight to the full list, since a partial
			// block must have a free cell.
			if (pBlock->m_pFreeCells)
				m_Partial.f_InsertFirst(pBlock);
			else
				m_Full.f_InsertFirst(pBlock);
			return fs_Use(pBlock, pCell);
		}

		// A new block; the heap may grant more than asked, and every whole cell of it is used.
		umint Size = sizeof(CBlock) + mc_CellsPerBlock * m_CellSize;
		void *pMemory = m_Allocator.m_fAlloc(Size);
		// A grant too small for the header and one cell counts as a failure too, and is handed
		// back before the throw.
		if (!pMemory || Size < sizeof(CBlock) + m_CellSize)
		{
			// The callers go on to use the record, so a missing cell must not come back as null.
			if (pMemory)
				m_Allocator.m_fFree(pMemory);
			throw NException::CExceptionMemory(NException::CExceptionMemory::mc_pClassName, __FILE__, __LINE__, DVelFunctionName,
				"Node pool could not get a block from its heap");
		}

		pBlock = new (pMemory) CBlock{};
		// Set before fp_CellCount, which is given only the block to work from.
		pBlock->m_BlockSize = Size;
		umint nCells = fp_CellCount(pBlock);
		char *pFirst = reinterpret_cast<char *>(pBlock + 1);
		CCell *pNext = nullptr;
		// Linking from the last cell to the first makes the chain hand cells out in rising address
		// order. With three cells of 32 bytes, offsets 64, 32 and 0 are linked in turn, and the
		// cell at offset 0 becomes the head.
		for (umint i = nCells; i-- > 0;)
		{
			CCell *pCell = reinterpret_cast<CCell *>(pFirst + i * m_CellSize);
			pCell->m_pWord = pNext;
			pNext = pCell;
		}
		pBlock->m_pFreeCells = pNext;

		// The size check above left room for at least one cell, so the chain has a head to take.
		CCell *pCell = pBlock->m_pFreeCells;
		pBlock->m_pFreeCells = static_cast<CCell *>(pCell->m_pWord);
		if (pBlock->m_pFreeCells)
			m_Partial.f_InsertFirst(pBlock);
		else
			m_Full.f_InsertFirst(pBlock);
		return fs_Use(pBlock, pCell);
	}

	// Takes a block without free cells out of the way of the next allocation, while m_Full still
	// lets f_Clear and the checks reach it.
	void CNodePoolBase::fp_MoveToFull(CBlock *_pBlock) noexcept
	{
		CBlockList::fs_Unlink(_pBlock);
		m_Full.f_InsertFirst(_pBlock);
	}

	void CNodePoolBase::fp_MoveFullToPartial(CBlock *_pBlock) noexcept
	{
		// The first candidate for the next allocation.
		CBlockList::fs_Unlink(_pBlock);
		m_Partial.f_InsertFirst(_pBlock);
	}

	void CNodePoolBase::fp_BlockEmptied(CBlock *_pBlock) noexcept
	{
		// One unused block is kept to absorb alternating use; a second one releases the first.
		if (CBlock *pKept = m_Empty.f_GetFirstMember())
		{
			// Unlinking comes first because the links lie in the memory about to be freed.
			CBlockList::fs_Unlink(pKept);
			fp_ReleaseBlock(pKept);
		}
		CBlockList::fs_Unlink(_pBlock);
		m_Empty.f_InsertFirst(_pBlock);
	}

	// The block must already be off its list. An exception from the heap is stopped here, since
	// one leaving a noexcept function would end the process.
	void CNodePoolBase::fp_ReleaseBlock(CBlock *_pBlock) noexcept
	{
		_pBlock->m_pFreeCells = nullptr;
		try
		{
			m_Allocator.m_fFree(_pBlock);
		}
		catch (...)
		{
			// The heap could not file the block (no bookkeeping page): it stays lost, the pool is sound.
		}
	}

	// Releases blocks whether or not their cells are in use, so pointers to cells are invalid
	// afterwards. Nothing is destroyed inside the cells. The lists end up empty, and a later
	// allocation starts with a new block.
	void CNodePoolBase::f_Clear() noexcept
	{
		for (CBlockList *pList : {&m_Full, &m_Partial, &m_Empty})
		{
			while (CBlock *pBlock = pList->f_GetFirstMember())
			{
				CBlockList::fs_Unlink(pBlock);
				fp_ReleaseBlock(pBlock);
			}
		}
	}

	// Walks the blocks on every call, so the cost grows with their number.
	CNodePoolBase::CCounts CNodePoolBase::f_GetCounts() const noexcept
	{
		CCounts Counts;
		m_Full.f_ForEach([&](CBlock &_Block) { ++Counts.m_nFull; Counts.m_nUsedCells += mint(_Block.m_nUsed); });
		m_Partial.f_ForEach([&](CBlock &_Block) { ++Counts.m_nPartial; Counts.m_nUsedCells += mint(_Block.m_nUsed); });
		m_Empty.f_ForEach([&](CBlock &_Block) { ++Counts.m_nEmpty; Counts.m_nUsedCells += mint(_Block.m_nUsed); });
		return Counts;
	}

	char const *CNodePoolBase::f_Validate() const noexcept
	{
		// The list links are checked first because the walks below follow them.
		for (CBlockList const *pList : {&m_Full, &m_Partial, &m_Empty})
		{
			if (char const *pError = NContainer::fg_ValidateSentinelList(*pList))
				return pError;
		}

		char const *pError = nullptr;
		auto fCheckBlock = [&](CBlock const &_Block, int _List) {
			// f_ForEach goes on after a failure, so later blocks are skipped here to keep the
			// first error.
			if (pError)
				return;
			umint nCells = fp_CellCount(&_Block);
			if (_Block.m_BlockSize < sizeof(CBlock) + m_CellSize || nCells == 0)
			{
				pError = "block smaller than one cell";
				return;
			}
			char const *pCellsStart = reinterpret_cast<char const *>(&_Block + 1);
			char const *pCellsEnd = pCellsStart + nCells * m_CellSize;
			umint nFree = 0;
			for (CCell const *pCell = _Block.m_pFreeCells; pCell; pCell = static_cast<CCell const *>(pCell->m_pWord))
			{
				char const *pAt = reinterpret_cast<char const *>(pCell);
				// The address is checked before the loop reads the cell's m_pWord, so a stray
				// pointer is reported and not followed.
				if (pAt < pCellsStart || pAt >= pCellsEnd || (pAt - pCellsStart) % mint(m_CellSize) != 0)
				{
					pError = "free cell outside its block";
					return;
				}
				// A cycle among valid cells passes the address check, but the count ends it: in a
				// block of 4 cells, the fifth step fails.
				if (++nFree > nCells)
				{
					pError = "free-cell list longer than the block";
					return;
				}
			}
			// Free and used cells must add up to the whole block: of 8 cells with 3 free, m_nUsed
			// has to be 5.
			if (nFree + _Block.m_nUsed != nCells)
				pError = "use count does not match the free cells";
			else if (_List == 0 && nFree != 0)
				pError = "full block with a free cell";
			else if (_List == 1 && (nFree == 0 || _Block.m_nUsed == 0))
				pError = "partial block without a used and a free cell";
			else if (_List == 2 && _Block.m_nUsed != 0)
				pError = "empty block with a used cell";
		};
		m_Full.f_ForEach([&](CBlock const &_Block) { fCheckBlock(_Block, 0); });
		m_Partial.f_ForEach([&](CBlock const &_Block) { fCheckBlock(_Block, 1); });
		m_Empty.f_ForEach([&](CBlock const &_Block) { fCheckBlock(_Block, 2); });
		if (pError)
			return pError;

		mint nEmpty = 0;
		m_Empty.f_ForEach([&](CBlock const &) { ++nEmpty; });
		// fp_BlockEmptied releases the kept block before it files another, so a second one here
		// breaks that rule.
		if (nEmpty > 1)
			return "more than one empty block kept";
		return nullptr;
	}
}
