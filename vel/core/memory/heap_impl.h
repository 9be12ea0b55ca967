#pragma once

// Slow paths of the heap engine (heap.h includes this at its end): block requests that miss the
// lazy lists, release with merging, chunks, trimming.

#include <cstring>

namespace NVel::NMem
{
	template <typename t_CParams>
	TCHeap<t_CParams>::TCHeap() noexcept
		: m_ReservationPool(sizeof(CHeapReservation))
		, m_ChunkPool(sizeof(CChunk))
	{
	}

	template <typename t_CParams>
	TCHeap<t_CParams>::~TCHeap()
	{
		// The owner has destroyed the chunks; the records go with their pages, so detach them first.
		fp_ClearTrees();
		for (umint &Head : m_LazyLists)
			Head = 0;
		m_bPending = 0;
		m_pSpare = nullptr;
		m_ChunkPool.f_ReleaseAll();
		m_ReservationPool.f_ReleaseAll();
		m_Records.f_ReleaseAll();
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_ClearTrees() noexcept
	{
		CHeapSizeTree::f_Clear(&m_pSizeTree);
		m_pSizeTree = nullptr;
		for (CHeapSizeRecord *&pBin : m_pBins)
			pBin = nullptr;
	}

	template <typename t_CParams>
	umint TCHeap<t_CParams>::fs_GetChunkSize() noexcept
	{
		umint Granularity = NSys::fg_GetAllocationGranularity();
		return (t_CParams::mc_ChunkSize + Granularity - 1) / Granularity * Granularity;
	}

	template <typename t_CParams>
	bool TCHeap<t_CParams>::fs_ChunkSizeFor(umint _BlockSize, umint &o_ChunkSize) noexcept
	{
		umint ChunkSize = fs_GetChunkSize();
		if (ChunkSize - mc_MinBlock >= _BlockSize)
		{
			o_ChunkSize = ChunkSize;
			return true;
		}
		// Sizes this close to 2^64 can never be reserved; refuse them before the rounding wraps.
		constexpr umint c_Step = t_CParams::mc_ChunkSize;
		umint Granularity = NSys::fg_GetAllocationGranularity();
		if (_BlockSize > ~umint(0) - mc_MinBlock)
			return false;
		umint Wanted = _BlockSize + mc_MinBlock;
		umint Steps = Wanted / c_Step + (Wanted % c_Step != 0);
		if (Steps > ~umint(0) / c_Step)
			return false;
		umint Size = Steps * c_Step;
		if (Size > ~umint(0) - (Granularity - 1))
			return false;
		o_ChunkSize = (Size + Granularity - 1) / Granularity * Granularity;
		return true;
	}

	template <typename t_CParams>
	CHeapSizeRecord *TCHeap<t_CParams>::fp_AllocRecord()
	{
		return m_Records.f_Alloc(0);
	}

	template <typename t_CParams>
	umint TCHeap<t_CParams>::fp_ChooseBlock(umint _BlockSize, CHeapSizeRecord *&o_pRecord, umint &o_LowerSize) noexcept
	{
		o_LowerSize = 0;
		if (_BlockSize <= mc_BinLimit)
		{
			if (CHeapSizeRecord *pRecord = fp_Bin(_BlockSize))
			{
				o_pRecord = pRecord;
				return fs_FirstOfList(pRecord);
			}
		}

		// Best fit, and on the same descent the record just below it.
		NContainer::CAVLStateLink *pNode = m_pSizeTree;
		NContainer::CAVLStateLink *pFit = nullptr;
		NContainer::CAVLStateLink *pLower = nullptr;
		while (pNode)
		{
			if (CHeapSizeRecord::fs_FromLink(pNode)->m_Size < _BlockSize)
			{
				pLower = pNode;
				pNode = pNode->m_pRight;
			}
			else
			{
				pFit = pNode;
				pNode = pNode->m_pLeft;
			}
		}
		if (!pFit)
			return 0;

		CHeapSizeRecord *pRecord = CHeapSizeRecord::fs_FromLink(pFit);
		umint Block = fs_FirstOfList(pRecord);
		if constexpr (CLayout::mc_bHasExtended)
		{
			if (pRecord->m_Size == CLayout::mc_ExtendedLimit && _BlockSize + mc_MinSplit > CLayout::mc_ExtendedLimit)
			{
				// Only the largest block gets here: taken whole from an extended block it would not fit its
				// size field, so it needs an extended block that leaves a remainder that can stand alone.
				Block = 0;
				for (CLink *pLink = pRecord->m_List.f_GetFirst(); pLink; pLink = NContainer::CLinkedListHead::fs_GetNext(pLink))
				{
					umint Candidate = reinterpret_cast<umint>(pLink) - CLayout::mc_LinkOffset;
					if (CLayout::fs_GetSize(Candidate) >= _BlockSize + mc_MinSplit)
					{
						Block = Candidate;
						break;
					}
				}
				if (!Block)
					return 0;
			}
		}
		o_pRecord = pRecord;
		if (pLower)
			o_LowerSize = CHeapSizeRecord::fs_FromLink(pLower)->m_Size;
		return Block;
	}

	template <typename t_CParams>
	auto TCHeap<t_CParams>::fp_NewChunk(umint _BlockSize, umint &o_ReservationStart) -> CChunk *
	{
		umint ChunkSize;
		if (!fs_ChunkSizeFor(_BlockSize, ChunkSize))
			return nullptr;
		void *pMemory = CPageOps::fs_ReserveChunk(ChunkSize, t_CParams::mc_AddressHint);
		o_ReservationStart = reinterpret_cast<umint>(pMemory);
		fp_AddChunkMemory(o_ReservationStart, ChunkSize);
		return fp_FindChunk(o_ReservationStart);
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_ReleaseFailedChunk(CChunk *_pChunk, umint _ReservationStart) noexcept
	{
		// Nothing was taken from the new memory: a chunk of its own is one free block between its
		// sentinels, and a joined reservation lies inside the free block at that end of the chunk.
		if (!_pChunk->fp_HasSeveralReservations())
		{
			_pChunk->f_Destroy(m_ppChunkTree);
			return;
		}
		if (_ReservationStart == _pChunk->m_Start)
		{
			umint First = _pChunk->fp_GetFirstBlock();
			if (CLayout::fs_IsFree(First))
				_pChunk->fp_ReleaseLeading(First);
		}
		else
		{
			umint Last = CLayout::fs_GetPrevious(_pChunk->fp_GetEndSentinel());
			if (CLayout::fs_IsFree(Last))
				_pChunk->fp_ReleaseTrailing(Last);
		}
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_PagesFellFree(CChunk *_pChunk, umint _Start, umint _End) noexcept
	{
		if constexpr (mc_ReserveBound > 0)
		{
			bool bKept = m_Reserve.f_Add(_Start, _End, mc_ReserveBound, [this](umint _EvictStart, umint _EvictEnd) {
				fp_FindChunk(_EvictStart)->fp_DecommitRange(_EvictStart, _EvictEnd - _EvictStart);
			});
			if (bKept)
				return;
		}
		_pChunk->fp_DecommitRange(_Start, _End - _Start);
	}

	template <typename t_CParams>
	void *TCHeap<t_CParams>::fp_AllocBlock(umint &io_BlockSize)
	{
		umint BlockSize = io_BlockSize;
		if (BlockSize > mc_LargestBlock)
			return nullptr;
		BlockSize = BlockSize < mc_MinBlock ? mc_MinBlock : (BlockSize + 15) & ~umint(15);
		if (BlockSize > mc_LargestBlock)
			return nullptr;

		if (BlockSize > mc_FlushAbove)
			fp_FlushPending();

		CHeapSizeRecord *pRecord = nullptr;
		umint LowerSize = 0;
		umint Block = fp_ChooseBlock(BlockSize, pRecord, LowerSize);
		CChunk *pNewChunk = nullptr;
		umint NewReservation = 0;
		if (!Block)
		{
			pNewChunk = fp_NewChunk(BlockSize, NewReservation);
			if (!pNewChunk)
				return nullptr;
			Block = fp_ChooseBlock(BlockSize, pRecord, LowerSize);
			if (!Block)
				return nullptr;
		}

		// Everything that can fail comes before the first change: a record for the remainder, then the
		// commit. Memory reserved for this request alone goes back when either fails.
		umint Size = CLayout::fs_GetSize(Block);
		umint Remainder = Size - BlockSize;
		umint CommitStart = fg_HeapPageAfter(Block + fs_KeptBytes(Size) - 1);
		umint CommitEnd = fg_HeapPageFloor(Block + Size);
		if (Remainder >= mc_MinSplit)
		{
			umint RestKeptEnd = fg_HeapPageAfter(Block + BlockSize + fs_KeptBytes(Remainder) - 1);
			if (RestKeptEnd < CommitEnd)
				CommitEnd = RestKeptEnd;
		}
		try
		{
			fp_EnsureRecord();
			if constexpr (CPageOps::mc_bCommitOnDemand)
			{
				if (CommitStart < CommitEnd)
					fp_FindChunk(Block)->fp_CommitRange(CommitStart, CommitEnd - CommitStart);
			}
		}
		catch (...)
		{
			if (pNewChunk)
				fp_ReleaseFailedChunk(pNewChunk, NewReservation);
			throw;
		}

		if (Remainder < mc_MinSplit)
		{
			if (CHeapSizeRecord *pEmptied = fs_UnlinkLink(Block))
				fp_DropRecord(pEmptied);
			CLayout::fs_SetInUse(Block, Size);
			CLayout::fs_SetNextPrevious(Block, Size);
			io_BlockSize = Size;
			return reinterpret_cast<void *>(Block + mc_HeaderSize);
		}

		umint Rest = Block + BlockSize;
		CHeapSizeRecord *pEmptied = fs_UnlinkLink(Block);
		CLayout::fs_WriteFree(Rest, Remainder, BlockSize / 16);
		CLayout::fs_SetNextPrevious(Rest, Remainder);
		fs_ClearLink(Rest);

		umint Filing = fs_FilingSize(Remainder);
		CHeapSizeRecord *pTarget;
		if (Remainder > mc_BinLimit && LowerSize < Filing && pEmptied && pEmptied->m_Size > mc_BinLimit)
		{
			// Nothing lies between the lower neighbour and the old size: rename in place.
			pEmptied->m_Size = Filing;
			pTarget = pEmptied;
		}
		else if (CHeapSizeRecord *pFound = fp_FindRecord(Filing))
		{
			pTarget = pFound;
			if (pEmptied && pEmptied != pFound)
				fp_DropRecord(pEmptied);
		}
		else if (pEmptied)
		{
			fp_UnfileRecord(pEmptied);
			pEmptied->m_Size = Filing;
			fp_FileRecord(pEmptied);
			pTarget = pEmptied;
		}
		else
		{
			pTarget = m_Records.f_Alloc(Filing);
			fp_FileRecord(pTarget);
		}
		pTarget->m_List.f_Insert(fs_GetLink(Rest));

		CLayout::fs_SetInUse(Block, BlockSize);
		io_BlockSize = BlockSize;
		return reinterpret_cast<void *>(Block + mc_HeaderSize);
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_FlushPending() noexcept
	{
		if (!m_bPending)
			return;
		m_bPending = 0;
		for (umint &Head : m_LazyLists)
		{
			while (umint Block = Head)
			{
				Head = NHeapPrivate::fg_LoadWord(Block + CLayout::mc_LinkOffset);
				NHeapPrivate::fg_StoreWord(Block + CLayout::mc_LinkOffset, 0);
				fp_FreeBlock(fp_FindChunk(Block), Block);
			}
		}
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_FreeBlock(CChunk *_pChunk, umint _Block) noexcept
	{
		umint Size = CLayout::fs_GetFieldSize(_Block);
		umint Previous = CLayout::fs_GetPrevious(_Block);
		umint Next = _Block + Size;
		bool bPreviousFree = CLayout::fs_IsFree(Previous);
		bool bNextFree = CLayout::fs_IsFree(Next);
		umint PreviousSize = bPreviousFree ? CLayout::fs_GetSize(Previous) : 0;
		umint NextSize = bNextFree ? CLayout::fs_GetSize(Next) : 0;
		umint Merged = bPreviousFree ? Previous : _Block;
		umint Total = Size + PreviousSize + NextSize;
		umint Filing = fs_FilingSize(Total);

		// The merged block needs a record unless a neighbour leaves one behind or one exists. Make sure
		// before anything changes; when none can be had the block stays in use (lost, heap sound).
		if (!m_Records.f_HasFree())
		{
			bool bNeighbourLeavesRecord = (bPreviousFree && fs_IsSoleMember(Previous)) || (bNextFree && fs_IsSoleMember(Next));
			if (!bNeighbourLeavesRecord && !fp_FindRecord(Filing) && !m_Records.f_TryReserve())
				return;
		}

		umint WindowStart = fg_HeapPageAfter(_Block + fs_KeptBytes(Total) - 1);
		umint WindowEnd = fg_HeapPageFloor(Next);
		CHeapSizeRecord *pKept = nullptr;

		if (bPreviousFree)
		{
			pKept = fs_UnlinkLink(Previous);
			WindowStart = fg_HeapPageFloor(_Block);
			umint PreviousKeptEnd = fg_HeapPageAfter(Previous + fs_KeptBytes(PreviousSize) - 1);
			if (WindowStart < PreviousKeptEnd)
				WindowStart = PreviousKeptEnd;
		}

		if (bNextFree)
		{
			CHeapSizeRecord *pEmptied = fs_UnlinkLink(Next);
			WindowEnd = fg_HeapPageAfter(Next + fs_KeptBytes(NextSize) - 1);
			umint MergedEndPage = fg_HeapPageFloor(Merged + Total);
			if (WindowEnd > MergedEndPage)
				WindowEnd = MergedEndPage;
			if (pEmptied)
			{
				if (!pKept)
					pKept = pEmptied;
				else if (pEmptied->m_Size < pKept->m_Size)
					fp_DropRecord(pEmptied);
				else
				{
					fp_DropRecord(pKept);
					pKept = pEmptied;
				}
			}
		}

		CLayout::fs_SetFree(Merged, Total);
		CLayout::fs_SetNextPrevious(Merged, Total);
		fs_ClearLink(Merged);

		CHeapSizeRecord *pTarget;
		if (pKept)
		{
			CHeapSizeRecord *pExisting = fp_FindRecord(Filing);
			if (pExisting && pExisting != pKept)
			{
				fp_DropRecord(pKept);
				pTarget = pExisting;
			}
			else if (pKept->m_Size == Filing)
				pTarget = pKept;
			else if (pKept->m_Size > mc_BinLimit && Filing > mc_BinLimit
				&& CHeapSizeTree::f_FindFloor(&m_pSizeTree, Filing) == &pKept->m_Link)
			{
				// The kept record is the one just below: renaming it keeps the tree's order.
				pKept->m_Size = Filing;
				pTarget = pKept;
			}
			else
			{
				fp_UnfileRecord(pKept);
				pKept->m_Size = Filing;
				fp_FileRecord(pKept);
				pTarget = pKept;
			}
		}
		else
			pTarget = fp_GetRecordFor(Filing);
		pTarget->m_List.f_Insert(fs_GetLink(Merged));

		if constexpr (CPageOps::mc_bCommitOnDemand)
		{
			if (WindowStart < WindowEnd)
				fp_PagesFellFree(_pChunk, WindowStart, WindowEnd);
		}

		fp_TrimChunk(_pChunk, Merged, Total);
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_TrimChunk(CChunk *_pChunk, umint _Block, umint _Size) noexcept
	{
		bool bAtStart = _Block == _pChunk->fp_GetFirstBlock();
		bool bAtEnd = _Block + _Size == _pChunk->fp_GetEndSentinel();
		if (bAtStart && bAtEnd)
		{
			// Completely free: keep one such chunk as the spare; a second one goes back to Windows.
			if (m_pSpare && m_pSpare != _pChunk && m_pSpare->fp_IsCompletelyFree())
				_pChunk->f_Destroy(m_ppChunkTree);
			else if (_pChunk->fp_KeepAsSpare(_Block))
				m_pSpare = _pChunk;
			return;
		}

		umint ChunkSize = fs_GetChunkSize();
		if (_Size <= 2 * ChunkSize)
			return;
		if (bAtEnd)
		{
			if (_Size >= _pChunk->fp_GetHighestReservation()->m_Size + CLayout::mc_TrailingMargin)
				_pChunk->fp_ReleaseTrailing(_Block);
		}
		else if (bAtStart)
		{
			if (_Size >= _pChunk->fp_GetLowestReservation()->m_Size + CLayout::mc_LeadingMargin)
				_pChunk->fp_ReleaseLeading(_Block);
		}
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_InsertFreeBlock(umint _First, umint _End, umint _Previous) noexcept
	{
		umint Size = _End - _First;
		CLayout::fs_WriteFree(_First, Size, (_First - _Previous) / 16);
		CLayout::fs_SetNextPrevious(_First, Size);
		fs_ClearLink(_First);
		fp_GetRecordFor(fs_FilingSize(Size))->m_List.f_Insert(fs_GetLink(_First));
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_UnlinkFreeBlock(umint _Block) noexcept
	{
		if (CHeapSizeRecord *pEmptied = fs_UnlinkLink(_Block))
			fp_DropRecord(pEmptied);
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_AddChunkMemory(umint _Start, umint _Size)
	{
		try
		{
			fp_AddChunkMemoryImpl(_Start, _Size);
		}
		catch (...)
		{
			CPageOps::fs_Release(_Start, _Size);
			throw;
		}
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::fp_AddChunkMemoryImpl(umint _Start, umint _Size)
	{
		constexpr umint c_Page = mc_HeapPageSize;
		umint End = _Start + _Size;

		// At most one chunk joins, and only one of this engine: the one starting right after, else the
		// one ending right before.
		CChunk *pJoin = nullptr;
		bool bBefore = false;
		if (CChunkBase *pAbove = CChunkBase::fs_Find(m_ppChunkTree, End); pAbove && pAbove->m_Start == End && pAbove->m_pHeap == this)
		{
			pJoin = static_cast<CChunk *>(pAbove);
			bBefore = true;
		}
		else if (CChunkBase *pBelow = CChunkBase::fs_Find(m_ppChunkTree, _Start); pBelow && pBelow->f_GetEnd() == _Start && pBelow->m_pHeap == this)
			pJoin = static_cast<CChunk *>(pBelow);

		// What can fail comes first: a free-size record, the reservation record, the chunk object, commits.
		fp_EnsureRecord();
		auto *pReservation = static_cast<CHeapReservation *>(m_ReservationPool.f_Alloc());
		CHeapStartTree::fs_InitDetached(&pReservation->m_Link);
		pReservation->m_Start = _Start;
		pReservation->m_Size = _Size;

		void *pChunkMemory = nullptr;
		try
		{
			if (!pJoin)
			{
				pChunkMemory = m_ChunkPool.f_Alloc();
				if constexpr (CPageOps::mc_bCommitOnDemand)
				{
					// The start sentinel and the free block's kept bytes; the end sentinel and the back pointer.
					CPageOps::fs_Commit(_Start, c_Page);
					if (End - c_Page > _Start)
						CPageOps::fs_Commit(End - c_Page, c_Page);
				}
			}
			else if (bBefore)
			{
				if constexpr (CPageOps::mc_bCommitOnDemand)
					CPageOps::fs_Commit(_Start, c_Page);
			}
			else
			{
				if constexpr (CPageOps::mc_bCommitOnDemand)
				{
					umint OldEndSentinel = pJoin->fp_GetEndSentinel();
					umint Last = CLayout::fs_GetPrevious(OldEndSentinel);
					umint CommitLowEnd = _Start;
					if (!CLayout::fs_IsFree(Last))
					{
						// The free block starts at the old end sentinel; its kept bytes run into the new range.
						CommitLowEnd = fg_HeapPageAfter(OldEndSentinel + fs_KeptBytes(End - mc_HeaderSize - OldEndSentinel) - 1);
						CPageOps::fs_Commit(_Start, CommitLowEnd - _Start);
					}
					umint CommitHigh = End - c_Page;
					if (CommitHigh < CommitLowEnd)
						CommitHigh = CommitLowEnd;
					if (CommitHigh < End)
						CPageOps::fs_Commit(CommitHigh, End - CommitHigh);
				}
			}
		}
		catch (...)
		{
			if (pChunkMemory)
				m_ChunkPool.f_Free(pChunkMemory);
			m_ReservationPool.f_Free(pReservation);
			throw;
		}

		if (!pJoin)
		{
			CChunk *pChunk = new (pChunkMemory) CChunk(this, _Start, _Size);
			pChunk->fp_AddReservation(pReservation);
			CLayout::fs_WriteStartSentinel(_Start);
			CLayout::fs_WriteEndSentinel(End - mc_HeaderSize);
			CHeapStartTree::f_Insert(m_ppChunkTree, &pChunk->m_Link);
			fp_InsertFreeBlock(pChunk->fp_GetFirstBlock(), pChunk->fp_GetEndSentinel(), pChunk->fp_GetStartSentinel());
			return;
		}

		if (bBefore)
		{
			umint OldStart = pJoin->m_Start;
			umint OldFirst = pJoin->fp_GetFirstBlock();
			bool bFirstFree = CLayout::fs_IsFree(OldFirst);
			umint OldFirstSize = bFirstFree ? CLayout::fs_GetSize(OldFirst) : 0;
			umint FreeEnd = OldFirst + OldFirstSize;
			if (bFirstFree)
				fp_UnlinkFreeBlock(OldFirst);

			CHeapStartTree::f_Remove(m_ppChunkTree, &pJoin->m_Link);
			pJoin->fp_AddReservation(pReservation);
			pJoin->m_Start = _Start;
			pJoin->m_Size += _Size;
			CHeapStartTree::f_Insert(m_ppChunkTree, &pJoin->m_Link);

			CLayout::fs_WriteStartSentinel(_Start);
			fp_InsertFreeBlock(pJoin->fp_GetFirstBlock(), FreeEnd, pJoin->fp_GetStartSentinel());

			if constexpr (CPageOps::mc_bCommitOnDemand)
			{
				// The old first page (old sentinel, old block's kept bytes) is inside the free block now.
				if (bFirstFree)
				{
					umint DecommitEnd = fg_HeapPageAfter(OldFirst + fs_KeptBytes(OldFirstSize) - 1);
					if (DecommitEnd > fg_HeapPageFloor(FreeEnd))
						DecommitEnd = fg_HeapPageFloor(FreeEnd);
					if (OldStart < DecommitEnd)
						pJoin->fp_DecommitRange(OldStart, DecommitEnd - OldStart);
				}
			}
			return;
		}

		umint OldEndSentinel = pJoin->fp_GetEndSentinel();
		umint Last = CLayout::fs_GetPrevious(OldEndSentinel);
		bool bLastFree = CLayout::fs_IsFree(Last);
		umint LastSize = bLastFree ? CLayout::fs_GetSize(Last) : 0;
		umint First = bLastFree ? Last : OldEndSentinel;
		umint Previous = bLastFree ? CLayout::fs_GetPrevious(Last) : Last;
		if (bLastFree)
			fp_UnlinkFreeBlock(Last);

		pJoin->fp_AddReservation(pReservation);
		pJoin->m_Size += _Size;

		CLayout::fs_WriteEndSentinel(End - mc_HeaderSize);
		fp_InsertFreeBlock(First, End - mc_HeaderSize, Previous);

		if constexpr (CPageOps::mc_bCommitOnDemand)
		{
			// The old end sentinel's page is inside the free block now, unless it holds the kept bytes.
			if (bLastFree)
			{
				umint DecommitStart = fg_HeapPageAfter(Last + fs_KeptBytes(LastSize) - 1);
				if (DecommitStart < fg_HeapPageFloor(OldEndSentinel))
					DecommitStart = fg_HeapPageFloor(OldEndSentinel);
				if (DecommitStart < _Start)
					pJoin->fp_DecommitRange(DecommitStart, _Start - DecommitStart);
			}
		}
	}

	// Chunks

	template <typename t_CParams>
	CHeapReservation *TCHeap<t_CParams>::CChunk::fp_GetLowestReservation() const noexcept
	{
		NContainer::CAVLStateLink *pNode = this->m_pReservations;
		while (pNode && pNode->m_pLeft)
			pNode = pNode->m_pLeft;
		return CHeapReservation::fs_FromLink(pNode);
	}

	template <typename t_CParams>
	CHeapReservation *TCHeap<t_CParams>::CChunk::fp_GetHighestReservation() const noexcept
	{
		NContainer::CAVLStateLink *pNode = this->m_pReservations;
		while (pNode && pNode->m_pRight)
			pNode = pNode->m_pRight;
		return CHeapReservation::fs_FromLink(pNode);
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::CChunk::fp_ReleaseReservation(CHeapReservation *_pReservation) noexcept
	{
		fp_TakeFromReserve(_pReservation->m_Start, _pReservation->m_Size);
		CHeapStartTree::f_Remove(&this->m_pReservations, &_pReservation->m_Link);
		CPageOps::fs_Release(_pReservation->m_Start, _pReservation->m_Size);
		fp_GetHeap()->m_ReservationPool.f_Free(_pReservation);
	}

	template <typename t_CParams>
	template <typename tf_COp>
	bool TCHeap<t_CParams>::CChunk::fp_ForEachReservationPart(umint _Address, umint _Size, tf_COp &&_fOp)
	{
		if (_Size <= mc_HeapPageSize)
			return _fOp(_Address, _Size);
		bool bAll = true;
		while (_Size)
		{
			CHeapReservation *pReservation = CHeapReservation::fs_FromLink(CHeapStartTree::f_FindFloor(&this->m_pReservations, _Address));
			umint PartEnd = pReservation ? pReservation->m_Start + pReservation->m_Size : _Address + _Size;
			umint Part = PartEnd - _Address < _Size ? PartEnd - _Address : _Size;
			if (!_fOp(_Address, Part))
				bAll = false;
			_Address += Part;
			_Size -= Part;
		}
		return bAll;
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::CChunk::fp_CommitRange(umint _Address, umint _Size)
	{
		auto fCommit = [](umint _PartAddress, umint _PartSize) {
			CPageOps::fs_Commit(_PartAddress, _PartSize);
			return true;
		};
		if constexpr (mc_ReserveBound > 0)
		{
			CHeapCommitReserve &Reserve = fp_GetHeap()->m_Reserve;
			if (Reserve.f_GetCount())
			{
				// Only what the reserve does not hold goes to Windows; then its pages leave the reserve.
				Reserve.f_ForEachGap(_Address, _Address + _Size, [&](umint _GapStart, umint _GapEnd) {
					fp_ForEachReservationPart(_GapStart, _GapEnd - _GapStart, fCommit);
				});
				fp_TakeFromReserve(_Address, _Size);
				return;
			}
		}
		fp_ForEachReservationPart(_Address, _Size, fCommit);
	}

	template <typename t_CParams>
	bool TCHeap<t_CParams>::CChunk::fp_TryCommitRange(umint _Address, umint _Size) noexcept
	{
		auto fTryCommit = [](umint _PartAddress, umint _PartSize) noexcept {
			return CPageOps::fs_TryCommit(_PartAddress, _PartSize);
		};
		if constexpr (mc_ReserveBound > 0)
		{
			CHeapCommitReserve &Reserve = fp_GetHeap()->m_Reserve;
			if (Reserve.f_GetCount())
			{
				bool bAll = true;
				Reserve.f_ForEachGap(_Address, _Address + _Size, [&](umint _GapStart, umint _GapEnd) noexcept {
					if (!fp_ForEachReservationPart(_GapStart, _GapEnd - _GapStart, fTryCommit))
						bAll = false;
				});
				if (!bAll)
					return false;
				fp_TakeFromReserve(_Address, _Size);
				return true;
			}
		}
		return fp_ForEachReservationPart(_Address, _Size, fTryCommit);
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::CChunk::fp_TakeFromReserve(umint _Address, umint _Size) noexcept
	{
		if constexpr (mc_ReserveBound > 0)
		{
			fp_GetHeap()->m_Reserve.f_Remove(_Address, _Address + _Size, [this](umint _Start, umint _End) {
				fp_DecommitRange(_Start, _End - _Start);
			});
		}
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::CChunk::fp_DecommitRange(umint _Address, umint _Size) noexcept
	{
		fp_ForEachReservationPart(_Address, _Size, [](umint _PartAddress, umint _PartSize) noexcept {
			return CPageOps::fs_Decommit(_PartAddress, _PartSize);
		});
	}

	template <typename t_CParams>
	void *TCHeap<t_CParams>::CChunk::f_Resize(void *_pBlock, umint &io_Size)
	{
		TCHeap *pHeap = fp_GetHeap();
		void *pNew = pHeap->fp_Alloc(io_Size);
		if (!pNew)
		{
			pHeap->fp_Free(_pBlock);
			return nullptr;
		}
		if (_pBlock)
		{
			umint OldSize = fs_GetUsableSize(_pBlock);
			std::memcpy(pNew, _pBlock, OldSize < io_Size ? OldSize : io_Size);
			pHeap->fp_Free(_pBlock);
		}
		return pNew;
	}

	template <typename t_CParams>
	void TCHeap<t_CParams>::CChunk::f_Destroy(CTreeRoot *_ppChunkTree) noexcept
	{
		TCHeap *pHeap = fp_GetHeap();
		if (pHeap->m_pSpare == this)
			pHeap->m_pSpare = nullptr;
		for (umint Block = fp_GetFirstBlock(), End = fp_GetEndSentinel(); Block < End;)
		{
			umint Size = CLayout::fs_GetSize(Block);
			if (CLayout::fs_IsFree(Block))
				pHeap->fp_UnlinkFreeBlock(Block);
			Block += Size;
		}
		fp_TakeFromReserve(this->m_Start, this->m_Size); // Whole, so that no range is cut in two
		CHeapStartTree::f_Remove(_ppChunkTree, &this->m_Link);
		while (this->m_pReservations)
			fp_ReleaseReservation(CHeapReservation::fs_FromLink(this->m_pReservations));
		this->~CChunk();
		pHeap->m_ChunkPool.f_Free(this);
	}

	template <typename t_CParams>
	bool TCHeap<t_CParams>::CChunk::fp_KeepAsSpare(umint _FreeBlock) noexcept
	{
		// One reservation: already one free block between its sentinels.
		if (!fp_HasSeveralReservations())
			return true;

		TCHeap *pHeap = fp_GetHeap();
		CHeapReservation *pKeep = CLayout::mc_bSpareKeepsLowest ? fp_GetLowestReservation() : fp_GetHighestReservation();
		umint KeepStart = pKeep->m_Start;
		umint KeepEnd = KeepStart + pKeep->m_Size;
		if (!pHeap->m_Records.f_TryReserve())
			return false;
		if constexpr (CPageOps::mc_bCommitOnDemand)
		{
			// The kept end already holds its sentinel; the other end gets a new one.
			bool bCommitted = CLayout::mc_bSpareKeepsLowest
				? fp_TryCommitRange(KeepEnd - mc_HeapPageSize, mc_HeapPageSize)
				: fp_TryCommitRange(KeepStart, mc_HeapPageSize);
			if (!bCommitted)
				return false;
		}

		pHeap->fp_UnlinkFreeBlock(_FreeBlock);
		CHeapStartTree::f_Remove(pHeap->m_ppChunkTree, &this->m_Link);
		while (fp_HasSeveralReservations())
			fp_ReleaseReservation(CLayout::mc_bSpareKeepsLowest ? fp_GetHighestReservation() : fp_GetLowestReservation());
		this->m_Start = KeepStart;
		this->m_Size = KeepEnd - KeepStart;
		CHeapStartTree::f_Insert(pHeap->m_ppChunkTree, &this->m_Link);

		CLayout::fs_WriteStartSentinel(this->m_Start);
		CLayout::fs_WriteEndSentinel(fp_GetEndSentinel());
		pHeap->fp_InsertFreeBlock(fp_GetFirstBlock(), fp_GetEndSentinel(), fp_GetStartSentinel());
		return true;
	}

	template <typename t_CParams>
	bool TCHeap<t_CParams>::CChunk::fp_ReleaseTrailing(umint _FreeBlock) noexcept
	{
		TCHeap *pHeap = fp_GetHeap();
		umint NewEnd = this->f_GetEnd();
		for (;;)
		{
			CHeapReservation *pReservation = CHeapReservation::fs_FromLink(CHeapStartTree::f_FindFloor(&this->m_pReservations, NewEnd - 1));
			if (!(_FreeBlock + CLayout::mc_TrailingMargin < pReservation->m_Start))
				break;
			NewEnd = pReservation->m_Start;
		}
		if (NewEnd == this->f_GetEnd())
			return false;

		if (!pHeap->m_Records.f_TryReserve())
			return false;
		if constexpr (CPageOps::mc_bCommitOnDemand)
		{
			if (!fp_TryCommitRange(NewEnd - mc_HeapPageSize, mc_HeapPageSize))
				return false;
		}

		umint Previous = CLayout::fs_GetPrevious(_FreeBlock);
		pHeap->fp_UnlinkFreeBlock(_FreeBlock);
		while (CHeapReservation *pHighest = fp_GetHighestReservation())
		{
			if (pHighest->m_Start < NewEnd)
				break;
			this->m_Size -= pHighest->m_Size;
			fp_ReleaseReservation(pHighest);
		}
		CLayout::fs_WriteEndSentinel(fp_GetEndSentinel());
		pHeap->fp_InsertFreeBlock(_FreeBlock, fp_GetEndSentinel(), Previous);
		return true;
	}

	template <typename t_CParams>
	bool TCHeap<t_CParams>::CChunk::fp_ReleaseLeading(umint _FreeBlock) noexcept
	{
		TCHeap *pHeap = fp_GetHeap();
		umint FreeEnd = _FreeBlock + CLayout::fs_GetSize(_FreeBlock);
		umint NewStart = this->m_Start;
		for (;;)
		{
			CHeapReservation *pReservation = CHeapReservation::fs_FromLink(CHeapStartTree::f_FindFloor(&this->m_pReservations, NewStart));
			umint ReservationEnd = pReservation->m_Start + pReservation->m_Size;
			if (!(ReservationEnd + CLayout::mc_LeadingMargin < FreeEnd))
				break;
			NewStart = ReservationEnd;
		}
		if (NewStart == this->m_Start)
			return false;

		if (!pHeap->m_Records.f_TryReserve())
			return false;
		if constexpr (CPageOps::mc_bCommitOnDemand)
		{
			if (!fp_TryCommitRange(NewStart, mc_HeapPageSize))
				return false;
		}

		pHeap->fp_UnlinkFreeBlock(_FreeBlock);
		CHeapStartTree::f_Remove(pHeap->m_ppChunkTree, &this->m_Link);
		while (CHeapReservation *pLowest = fp_GetLowestReservation())
		{
			if (pLowest->m_Start >= NewStart)
				break;
			this->m_Size -= pLowest->m_Size;
			fp_ReleaseReservation(pLowest);
		}
		this->m_Start = NewStart;
		CHeapStartTree::f_Insert(pHeap->m_ppChunkTree, &this->m_Link);

		CLayout::fs_WriteStartSentinel(NewStart);
		pHeap->fp_InsertFreeBlock(fp_GetFirstBlock(), FreeEnd, fp_GetStartSentinel());
		return true;
	}
}
