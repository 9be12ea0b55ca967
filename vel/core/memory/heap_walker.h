#pragma once

// Invariant checker of a heap engine (heap.h), for tests to call after every step. It walks the
// chunk tree, every chunk of the engine block by block, the bins, the size tree, the lazy lists and
// the commit state of every page (through VirtualQuery), and allocates nothing.
//
// Checked: the chunk tree and every reservation tree are sound AVL trees; chunks do not overlap; a
// chunk's reservations lie next to each other, cover it exactly and are real reservations; the start
// and end sentinels; every block's size, its boundary tag (previous-size field, or back pointer for
// an extended predecessor), the extended form exactly for free blocks at or above the limit; no two
// free neighbours; every free block on the list of the record of its filing size and every list
// member a free block of this engine; bins exact, tree records above 512, no empty record; lazy
// blocks in use and of their list's size; sizes summing to the chunk sizes; the pages of in-use
// blocks, sentinels, kept bytes and back pointers committed and every other page decommitted, except
// the engine's commit reserve: page-aligned disjoint ranges within its bounds (bytes and count), each
// inside one free block of the engine beyond the pages that block needs anyway, and committed.

#include <cstdint>

#include "vel/core/memory/heap.h"
#include "vel/core/types.h"

namespace NVel::NMem
{
	enum EHeapWalkFlag : uint32_t
	{
		EHeapWalkFlag_None = 0,
		// No VirtualQuery at all.
		EHeapWalkFlag_SkipCommitState = 1,
		// Pages that should be decommitted may be committed (a refused decommit leaves them so).
		EHeapWalkFlag_AllowExtraCommitted = 2,
	};

	struct CHeapWalkStats
	{
		mint m_nChunks = 0;
		mint m_nReservations = 0;
		mint m_nUsedBlocks = 0;     // in use by their headers, lazily freed ones included
		mint m_nFreeBlocks = 0;
		mint m_nExtendedBlocks = 0;
		mint m_nLazyBlocks = 0;
		mint m_nRecords = 0;        // free-size records in bins and tree
		umint m_ChunkBytes = 0;
		umint m_UsedBytes = 0;
		umint m_FreeBytes = 0;
		umint m_LazyBytes = 0;
		umint m_CommittedBytes = 0; // committed pages of the engine's chunks (when checked)
		mint m_nReserveRanges = 0;  // the commit reserve: ranges and bytes of committed free pages
		umint m_ReserveBytes = 0;
	};

	class CHeapWalkResult
	{
	public:
		explicit operator bool() const noexcept
		{
			return !m_Error[0];
		}
		char const *f_GetError() const noexcept
		{
			return m_Error;
		}
		// Records the first failure only; returns false so callers can `return fp_Fail(...)`.
		bool f_Fail(char const *_pFormat, ...) noexcept __attribute__((format(printf, 2, 3)));

		CHeapWalkStats m_Stats;
		char m_Error[512] = {};
	};

	// Compares the commit state of a chunk's pages with what its blocks need, while the blocks are
	// walked in address order.
	class CHeapCommitChecker
	{
	public:
		// The reservations are checked on the way: every region VirtualQuery reports must belong to the
		// reservation of the tree that holds it.
		CHeapCommitChecker(CHeapWalkResult &_Result, umint _ChunkStart, umint _ChunkEnd, NContainer::CAVLStateLink *const *_ppReservations, uint32_t _Flags) noexcept;

		// Bytes [_Low, _High) must be resident. Calls come in non-decreasing order of _Low.
		void f_Need(umint _Low, umint _High) noexcept;
		// Checks the rest of the chunk; every page not needed must be decommitted.
		void f_Finish() noexcept;

	private:
		void fp_Flush() noexcept;
		void fp_Expect(umint _Start, umint _End, bool _bCommitted) noexcept;

		CHeapWalkResult &m_Result;
		umint m_ChunkEnd;
		NContainer::CAVLStateLink *const *m_ppReservations;
		uint32_t m_Flags;
		umint m_Checked;
		umint m_RunStart = 0;
		umint m_RunEnd = 0;
	};

	// A free-block list: links of the 2- and 4-byte layouts sit at even but not word-aligned places, so
	// only bit 0 is required clear. Checks head mark, next and prev agreeing both ways, first.prev =
	// last, last.next = the head, and at most _MaxMembers members. Null when sound.
	char const *fg_HeapValidateList(NContainer::CLinkedListHead const &_Head, mint _MaxMembers, mint &o_nMembers) noexcept;

	// True when [_Start, _Start + _Size) is exactly one reservation of the process.
	bool fg_HeapIsReservation(umint _Start, umint _Size) noexcept;

	template <typename t_CHeap>
	class TCHeapWalker
	{
	public:
		using CHeap = t_CHeap;
		using CLayout = typename CHeap::CLayout;
		using CChunk = typename CHeap::CChunk;
		using CLink = NContainer::CLinkedListLink;

		static CHeapWalkResult fs_Walk(CHeap const &_Heap, uint32_t _Flags = EHeapWalkFlag_None) noexcept
		{
			CHeapWalkResult Result;
			if (!CHeap::CPageOps::mc_bCommitOnDemand)
				_Flags |= EHeapWalkFlag_AllowExtraCommitted; // checked separately: everything committed
			TCHeapWalker Walker{_Heap, Result, _Flags};
			Walker.fp_Walk();
			return Result;
		}

	private:
		TCHeapWalker(CHeap const &_Heap, CHeapWalkResult &_Result, uint32_t _Flags) noexcept
			: m_Heap(_Heap)
			, m_Result(_Result)
			, m_Flags(_Flags)
		{
		}

		CHeapWalkStats &fp_Stats() noexcept
		{
			return m_Result.m_Stats;
		}

		void fp_Walk() noexcept
		{
			if (!m_Heap.m_ppChunkTree)
			{
				m_Result.f_Fail("no chunk tree");
				return;
			}
			if (!fp_PrepareReserve() || !fp_WalkChunks() || !fp_WalkRecords() || !fp_WalkLazyLists() || !fp_CheckSpare())
				return;
		}

		// The reserve's ranges sorted by address, each checked on its own; where they lie is checked
		// while the free blocks are walked.
		bool fp_PrepareReserve() noexcept
		{
			if constexpr (CHeap::mc_ReserveBound > 0)
			{
				CHeapCommitReserve const &Reserve = m_Heap.m_Reserve;
				mint nRanges = Reserve.f_GetCount();
				if (nRanges < 0 || nRanges > CHeapCommitReserve::mc_MaxRanges)
					return m_Result.f_Fail("commit reserve: %lld ranges", nRanges);
				umint Bytes = 0;
				for (mint i = 0; i < nRanges; ++i)
				{
					CHeapReserveRange Range = Reserve.f_Get(i);
					if (Range.m_Start >= Range.m_End || Range.m_Start % mc_HeapPageSize || Range.m_End % mc_HeapPageSize)
						return m_Result.f_Fail("commit reserve: range 0x%llx-0x%llx is empty or not in whole pages", Range.m_Start, Range.m_End);
					Bytes += Range.m_End - Range.m_Start;
					mint j = i;
					for (; j > 0 && m_Reserve[j - 1].m_Start > Range.m_Start; --j)
						m_Reserve[j] = m_Reserve[j - 1];
					m_Reserve[j] = Range;
				}
				m_nReserve = nRanges;
				for (mint i = 1; i < nRanges; ++i)
				{
					if (m_Reserve[i].m_Start < m_Reserve[i - 1].m_End)
						return m_Result.f_Fail("commit reserve: ranges at 0x%llx and 0x%llx overlap", m_Reserve[i - 1].m_Start, m_Reserve[i].m_Start);
				}
				if (Bytes != Reserve.f_GetBytes())
					return m_Result.f_Fail("commit reserve: ranges hold 0x%llx bytes, the count says 0x%llx", Bytes, Reserve.f_GetBytes());
				if (Bytes > CHeap::mc_ReserveBound)
					return m_Result.f_Fail("commit reserve: 0x%llx bytes above the bound 0x%llx", Bytes, CHeap::mc_ReserveBound);
				fp_Stats().m_nReserveRanges = nRanges;
				fp_Stats().m_ReserveBytes = Bytes;
			}
			return true;
		}

		// The reserve's ranges that start inside the free block: beyond the block's kept bytes and before
		// the page of the next header (which holds a back pointer too), so no page the block needs.
		bool fp_ClaimReserve(umint _Block, umint _Size, CHeapCommitChecker &_Commit, bool _bCheckCommit) noexcept
		{
			umint End = _Block + _Size;
			umint Low = fg_HeapPageAfter(_Block + CHeap::fs_KeptBytes(_Size) - 1);
			umint High = fg_HeapPageFloor(End);
			for (; m_iReserve < m_nReserve && m_Reserve[m_iReserve].m_Start < End; ++m_iReserve)
			{
				CHeapReserveRange const &Range = m_Reserve[m_iReserve];
				if (Range.m_Start < Low || Range.m_End > High)
					return m_Result.f_Fail("commit reserve: range 0x%llx-0x%llx not inside the spare pages 0x%llx-0x%llx of free block 0x%llx", Range.m_Start,
						Range.m_End, Low, High, _Block);
				if (_bCheckCommit)
					_Commit.f_Need(Range.m_Start, Range.m_End);
			}
			return true;
		}

		// Ranges left before the next free block's, or after all of them, lie in no free block.
		bool fp_CheckReserveBefore(umint _Address) noexcept
		{
			if (m_iReserve < m_nReserve && m_Reserve[m_iReserve].m_Start < _Address)
				return m_Result.f_Fail("commit reserve: range 0x%llx-0x%llx lies in no free block of this engine", m_Reserve[m_iReserve].m_Start,
					m_Reserve[m_iReserve].m_End);
			return true;
		}

		bool fp_IsOwnChunk(NContainer::CAVLStateLink const *_pLink) const noexcept
		{
			return CHeap::CChunkBase::fs_FromLink(const_cast<NContainer::CAVLStateLink *>(_pLink))->m_pHeap == &m_Heap;
		}

		// The own chunk holding a block address, or null.
		CChunk const *fp_FindOwnChunk(umint _Block) const noexcept
		{
			auto *pChunk = CHeap::CChunkBase::fs_Find(m_Heap.m_ppChunkTree, _Block);
			if (!pChunk || pChunk->m_pHeap != &m_Heap)
				return nullptr;
			auto *pOwn = static_cast<CChunk const *>(pChunk);
			if (_Block < pOwn->fp_GetFirstBlock() || _Block >= pOwn->fp_GetEndSentinel())
				return nullptr;
			return pOwn;
		}

		bool fp_WalkChunks() noexcept
		{
			NContainer::CAVLValidation Validation = CHeapStartTree::fs_Validate(m_Heap.m_ppChunkTree);
			if (!Validation)
				return m_Result.f_Fail("chunk tree: %s at %p", Validation.m_pError, Validation.m_pNode);

			umint PreviousEnd = 0;
			for (CHeapStartTree::CIterator Iter(m_Heap.m_ppChunkTree); Iter; ++Iter)
			{
				auto *pBase = CHeap::CChunkBase::fs_FromLink(Iter.f_GetNode());
				if (pBase->m_Start < PreviousEnd)
					return m_Result.f_Fail("chunk at 0x%llx overlaps the one before (ending 0x%llx)", pBase->m_Start, PreviousEnd);
				PreviousEnd = pBase->m_Start + pBase->m_Size;
				if (pBase->m_pHeap != &m_Heap)
					continue;
				if (!fp_WalkChunk(*static_cast<CChunk const *>(pBase)))
					return false;
			}
			return fp_CheckReserveBefore(~umint(0));
		}

		bool fp_WalkChunk(CChunk const &_Chunk) noexcept
		{
			umint Start = _Chunk.m_Start;
			umint End = Start + _Chunk.m_Size;
			++fp_Stats().m_nChunks;
			fp_Stats().m_ChunkBytes += _Chunk.m_Size;
			if (Start % mc_HeapPageSize || _Chunk.m_Size % mc_HeapPageSize || _Chunk.m_Size < 2 * mc_HeapPageSize)
				return m_Result.f_Fail("chunk 0x%llx: start or size 0x%llx not in whole pages", Start, _Chunk.m_Size);

			// Reservations: next to each other, covering the chunk, each a real reservation.
			NContainer::CAVLValidation Validation = CHeapStartTree::fs_Validate(&_Chunk.m_pReservations);
			if (!Validation)
				return m_Result.f_Fail("chunk 0x%llx: reservation tree: %s", Start, Validation.m_pError);
			umint Expected = Start;
			for (CHeapStartTree::CIterator Iter(&_Chunk.m_pReservations); Iter; ++Iter)
			{
				auto *pReservation = CHeapReservation::fs_FromLink(Iter.f_GetNode());
				if (pReservation->m_Start != Expected)
					return m_Result.f_Fail("chunk 0x%llx: reservation at 0x%llx, expected one at 0x%llx", Start, pReservation->m_Start, Expected);
				if ((m_Flags & EHeapWalkFlag_SkipCommitState) && !fg_HeapIsReservation(pReservation->m_Start, pReservation->m_Size))
					return m_Result.f_Fail("chunk 0x%llx: 0x%llx+0x%llx is not one reservation", Start, pReservation->m_Start, pReservation->m_Size);
				Expected += pReservation->m_Size;
				++fp_Stats().m_nReservations;
			}
			if (Expected != End)
				return m_Result.f_Fail("chunk 0x%llx: reservations end at 0x%llx, chunk at 0x%llx", Start, Expected, End);

			CHeapCommitChecker Commit(m_Result, Start, End, &_Chunk.m_pReservations, m_Flags);
			bool bCheckCommit = !(m_Flags & EHeapWalkFlag_SkipCommitState);
			if (!CHeap::CPageOps::mc_bCommitOnDemand && bCheckCommit)
				Commit.f_Need(Start, End);

			umint StartSentinel = _Chunk.fp_GetStartSentinel();
			if (!fp_IsStartSentinel(StartSentinel))
				return m_Result.f_Fail("chunk 0x%llx: bad start sentinel", Start);
			if (bCheckCommit)
				Commit.f_Need(StartSentinel, StartSentinel + CHeap::mc_HeaderSize);

			umint EndSentinel = _Chunk.fp_GetEndSentinel();
			umint Previous = StartSentinel;
			umint PreviousSize = CHeap::mc_Unit;
			bool bPreviousFree = false;
			umint Block = _Chunk.fp_GetFirstBlock();
			umint Sum = CHeap::mc_FirstBlockOffset + CHeap::mc_HeaderSize;
			while (Block < EndSentinel)
			{
				if (!CLayout::fs_IsFree(Block) && !CLayout::fs_IsInUse(Block))
					return m_Result.f_Fail("block 0x%llx: sentinel inside the chunk", Block);
				if (!fp_CheckPrevious(Block, Previous, PreviousSize))
					return false;
				umint Size = CLayout::fs_GetSize(Block);
				if (Size < CHeap::mc_MinBlock || Size % CHeap::mc_Unit || Size > EndSentinel - Block)
					return m_Result.f_Fail("block 0x%llx: bad size 0x%llx", Block, Size);
				Sum += Size;
				if (CLayout::fs_IsFree(Block))
				{
					if (bPreviousFree)
						return m_Result.f_Fail("block 0x%llx: free, and so is the block before it", Block);
					if (CLayout::fs_IsExtended(Block) != CHeap::fs_IsExtendedSize(Size))
						return m_Result.f_Fail("free block 0x%llx of 0x%llx bytes: extended form wrong", Block, Size);
					if (!fs_GetLink(Block)->f_IsLinked())
						return m_Result.f_Fail("free block 0x%llx: on no list", Block);
					++fp_Stats().m_nFreeBlocks;
					fp_Stats().m_FreeBytes += Size;
					if (CLayout::fs_IsExtended(Block))
						++fp_Stats().m_nExtendedBlocks;
					if (bCheckCommit)
						Commit.f_Need(Block, Block + CHeap::fs_KeptBytes(Size));
					if (!fp_CheckReserveBefore(Block) || !fp_ClaimReserve(Block, Size, Commit, bCheckCommit))
						return false;
					if (bCheckCommit && CLayout::fs_IsExtended(Block))
						Commit.f_Need(Block + Size - 8, Block + Size);
				}
				else
				{
					if (Size > CHeap::mc_LargestBlock)
						return m_Result.f_Fail("block 0x%llx in use: size 0x%llx above the largest block", Block, Size);
					++fp_Stats().m_nUsedBlocks;
					fp_Stats().m_UsedBytes += Size;
					if (bCheckCommit)
						Commit.f_Need(Block, Block + Size);
				}
				bPreviousFree = CLayout::fs_IsFree(Block);
				Previous = Block;
				PreviousSize = Size;
				Block += Size;
			}
			if (Block != EndSentinel)
				return m_Result.f_Fail("chunk 0x%llx: blocks end at 0x%llx, end sentinel at 0x%llx", Start, Block, EndSentinel);
			if (!fp_IsEndSentinel(EndSentinel))
				return m_Result.f_Fail("chunk 0x%llx: bad end sentinel", Start);
			if (!fp_CheckPrevious(EndSentinel, Previous, PreviousSize))
				return false;
			if (Sum != _Chunk.m_Size)
				return m_Result.f_Fail("chunk 0x%llx: blocks and sentinels sum to 0x%llx of 0x%llx", Start, Sum, _Chunk.m_Size);
			if (bCheckCommit)
			{
				Commit.f_Need(EndSentinel, EndSentinel + CHeap::mc_HeaderSize);
				Commit.f_Finish();
			}
			return bool(m_Result);
		}

		static bool fp_IsStartSentinel(umint _Header) noexcept
		{
			if constexpr (CLayout::mc_bHasExtended)
				return CLayout::fs_Read(_Header) == CLayout::mc_StartSentinelWord;
			else
				return CLayout::fs_Word0(_Header) == 2 && CLayout::fs_Word1(_Header) == 1;
		}

		static bool fp_IsEndSentinel(umint _Header) noexcept
		{
			if constexpr (CLayout::mc_bHasExtended)
				return (CLayout::fs_Read(_Header) & ~CLayout::mc_PrevMask) == CLayout::mc_SentinelBit;
			else
				return CLayout::fs_Word0(_Header) == 0 && (CLayout::fs_Word1(_Header) & 1);
		}

		// The boundary tag of a block (or of the end sentinel) names the block before it.
		bool fp_CheckPrevious(umint _Block, umint _Previous, umint _PreviousSize) noexcept
		{
			umint Field = CLayout::fs_GetPrevField(_Block);
			bool bPreviousExtended = CLayout::fs_IsExtended(_Previous);
			if (bPreviousExtended)
			{
				if (Field != 0 || CLayout::fs_GetBackPointer(_Block) != _Previous)
					return m_Result.f_Fail("block 0x%llx: extended predecessor 0x%llx not named by its back pointer", _Block, _Previous);
				if (CLayout::fs_GetStoredEnd(_Previous) != _Block)
					return m_Result.f_Fail("extended block 0x%llx: stored end 0x%llx, next block at 0x%llx", _Previous, CLayout::fs_GetStoredEnd(_Previous), _Block);
			}
			else if (Field * CHeap::mc_Unit != _PreviousSize)
				return m_Result.f_Fail("block 0x%llx: previous-size field %llu units, previous block 0x%llx has 0x%llx bytes", _Block, Field, _Previous, _PreviousSize);
			return true;
		}

		static CLink *fs_GetLink(umint _Block) noexcept
		{
			return reinterpret_cast<CLink *>(_Block + CLayout::mc_LinkOffset);
		}

		// One record: filed where its size says, its list sound, every member a free block of this
		// engine whose filing size is the record's and whose boundary tag shows it is a real block.
		bool fp_CheckRecord(CHeapSizeRecord const *_pRecord, mint &io_nMembers, umint &io_Bytes) noexcept
		{
			mint nMembers = 0;
			if (char const *pError = fg_HeapValidateList(_pRecord->m_List, fp_Stats().m_nFreeBlocks, nMembers))
				return m_Result.f_Fail("record of size %llu: list: %s", _pRecord->m_Size, pError);
			if (nMembers == 0)
				return m_Result.f_Fail("record of size %llu: empty list", _pRecord->m_Size);
			if (nMembers > fp_Stats().m_nFreeBlocks)
				return m_Result.f_Fail("record of size %llu: more members than free blocks", _pRecord->m_Size);
			for (CLink *pLink = _pRecord->m_List.f_GetFirst(); pLink; pLink = NContainer::CLinkedListHead::fs_GetNext(pLink))
			{
				umint Block = reinterpret_cast<umint>(pLink) - CLayout::mc_LinkOffset;
				CChunk const *pChunk = fp_FindOwnChunk(Block);
				if (!pChunk)
					return m_Result.f_Fail("record of size %llu: member 0x%llx in no chunk of this engine", _pRecord->m_Size, Block);
				if (!CLayout::fs_IsFree(Block))
					return m_Result.f_Fail("record of size %llu: member 0x%llx is not free", _pRecord->m_Size, Block);
				umint Size = CLayout::fs_GetSize(Block);
				if (Size > pChunk->fp_GetEndSentinel() - Block || CHeap::fs_FilingSize(Size) != _pRecord->m_Size)
					return m_Result.f_Fail("record of size %llu: member 0x%llx has size 0x%llx", _pRecord->m_Size, Block, Size);
				umint Next = Block + Size;
				if (CLayout::fs_GetPrevious(Next) != Block)
					return m_Result.f_Fail("record of size %llu: member 0x%llx is not a block start", _pRecord->m_Size, Block);
				io_Bytes += Size;
			}
			io_nMembers += nMembers;
			++fp_Stats().m_nRecords;
			return true;
		}

		bool fp_WalkRecords() noexcept
		{
			mint nMembers = 0;
			umint Bytes = 0;
			for (mint i = 0; i < CHeap::mc_nBins; ++i)
			{
				CHeapSizeRecord const *pRecord = m_Heap.m_pBins[i];
				if (!pRecord)
					continue;
				if (pRecord->m_Size != umint(i + 1) * CHeap::mc_Unit)
					return m_Result.f_Fail("bin %lld holds a record of size %llu", i, pRecord->m_Size);
				if (!fp_CheckRecord(pRecord, nMembers, Bytes))
					return false;
			}

			NContainer::CAVLValidation Validation = CHeapSizeTree::fs_Validate(&m_Heap.m_pSizeTree);
			if (!Validation)
				return m_Result.f_Fail("size tree: %s", Validation.m_pError);
			for (CHeapSizeTree::CIterator Iter(&m_Heap.m_pSizeTree); Iter; ++Iter)
			{
				CHeapSizeRecord const *pRecord = CHeapSizeRecord::fs_FromLink(Iter.f_GetNode());
				if (pRecord->m_Size <= CHeap::mc_BinLimit || pRecord->m_Size % CHeap::mc_Unit)
					return m_Result.f_Fail("size tree holds a record of size %llu", pRecord->m_Size);
				if (!fp_CheckRecord(pRecord, nMembers, Bytes))
					return false;
			}

			if (nMembers != fp_Stats().m_nFreeBlocks || Bytes != fp_Stats().m_FreeBytes)
				return m_Result.f_Fail("lists hold %lld blocks of 0x%llx bytes, chunks %lld free blocks of 0x%llx bytes", nMembers, Bytes, fp_Stats().m_nFreeBlocks, fp_Stats().m_FreeBytes);
			return true;
		}

		bool fp_WalkLazyLists() noexcept
		{
			bool bAny = false;
			for (mint i = 0; i < CHeap::mc_nLazyLists; ++i)
			{
				umint Size = umint(i + 2) * CHeap::mc_Unit;
				mint nBlocks = 0;
				for (umint Block = m_Heap.m_LazyLists[i]; Block; Block = NHeapPrivate::fg_LoadWord(Block + CLayout::mc_LinkOffset))
				{
					if (++nBlocks > fp_Stats().m_nUsedBlocks)
						return m_Result.f_Fail("lazy list of %llu: more blocks than blocks in use (cycle?)", Size);
					if (!fp_FindOwnChunk(Block))
						return m_Result.f_Fail("lazy list of %llu: 0x%llx in no chunk of this engine", Size, Block);
					if (!CLayout::fs_IsInUse(Block) || CLayout::fs_GetFieldSize(Block) != Size)
						return m_Result.f_Fail("lazy list of %llu: 0x%llx is not an in-use block of that size", Size, Block);
					++fp_Stats().m_nLazyBlocks;
					fp_Stats().m_LazyBytes += Size;
					bAny = true;
				}
			}
			if (bAny && !m_Heap.m_bPending)
				return m_Result.f_Fail("lazily freed blocks wait but the pending flag is clear");
			return true;
		}

		bool fp_CheckSpare() noexcept
		{
			CChunk const *pSpare = m_Heap.m_pSpare;
			if (!pSpare)
				return true;
			if (pSpare->m_pHeap != &m_Heap || CHeap::CChunkBase::fs_Find(m_Heap.m_ppChunkTree, pSpare->m_Start) != pSpare)
				return m_Result.f_Fail("spare chunk %p is not a chunk of this engine", static_cast<void const *>(pSpare));
			return true;
		}

		CHeap const &m_Heap;
		CHeapWalkResult &m_Result;
		uint32_t m_Flags;
		CHeapReserveRange m_Reserve[CHeapCommitReserve::mc_MaxRanges] = {};
		mint m_nReserve = 0;
		mint m_iReserve = 0;
	};

	template <typename t_CHeap>
	CHeapWalkResult fg_WalkHeap(t_CHeap const &_Heap, uint32_t _Flags = EHeapWalkFlag_None) noexcept
	{
		return TCHeapWalker<t_CHeap>::fs_Walk(_Heap, _Flags);
	}
}
