/*
 * Hands out fixed-size items from large chunks and gives surplus empty chunks back to the page
 * source. A chunk in service sits in the address tree and in one of three lists, full, partial or
 * free; allocating and freeing move it between the lists, and freeing finds it through the tree.
 * Free items are chained through their own first word. Construction has its own lock, while
 * allocating and freeing rely on the caller holding the pool lock.
 */
#include "vel/core/containers/static_pool.h"

#include "vel/core/memory/exception.h"
#include "vel/core/memory/virtual_memory.h"

namespace NVel::NMem
{
	void *TCPoolPageOps<CAllocator_Virtual>::fs_ReserveChunk(umint &io_Size, uint32_t _NumaNode)
	{
		return fg_AllocVirtualMemory(io_Size, NSys::fg_AddressHint(NSys::mc_AddressHintTop), NSys::mc_MemReserve | NSys::mc_MemCommit, _NumaNode, 0);
	}

	void TCPoolPageOps<CAllocator_Virtual>::fs_ReleaseChunk(void *_pChunk, umint _Size)
	{
		if (!NSys::fg_Mem_VirtualFree(_pChunk, _Size))
			DVelThrow(NException::CExceptionMemory, "Windows returned an error from VirtualFree");
	}

	umint TCPoolPageOps<CAllocator_Virtual>::fs_GetGranularity() noexcept
	{
		return NSys::fg_GetAllocationGranularity();
	}
}

namespace NVel::NMem::NPrivate
{
	using CTree = CStaticPoolChunkTree;

	void CStaticPoolBase::fp_Construct(CStaticPoolParams const &_Params)
	{
		// Two threads can both find the pool unbuilt in fs_Get; the second waits here, then sees
		// the flag and returns without building over a live state.
		NThread::TCLock<NThread::CMutual> Lock(fp_ConstructLock());
		if (m_Registration.m_Flags & mc_Constructed)
			return;

		CStaticPoolState *pState = ::new (m_State) CStaticPoolState();
		pState->m_Params = _Params;
		// The header and room for the minimum of items, rounded up to the allocation granularity; the
		// rest of the last granule holds more items.
		umint Granularity = _Params.m_fGetGranularity();
		umint Wanted = mc_ChunkHeaderSize + _Params.m_MinItems * _Params.m_ItemSize;
		// The mask form needs a power-of-two granularity. Example: 128 items of 24 bytes want 56 +
		// 3072 = 3128 bytes; with a granularity of 65536 the chunk becomes 65536 bytes and holds
		// 65480 / 24 = 2728 items, the last 8 bytes unused.
		pState->m_ChunkSize = (Wanted + Granularity - 1) & ~(Granularity - 1);
		pState->m_ItemsPerChunk = (pState->m_ChunkSize - mc_ChunkHeaderSize) / _Params.m_ItemSize;

		m_Registration.m_Link = {};
		m_Registration.m_Priority = mc_Priority;
		m_Registration.m_fDestroy = &fs_Destroy;
		fg_GetStaticObjectRegistry().f_Add(&m_Registration);
		// Set last, with release order: a thread whose acquire load in f_IsConstructed sees the
		// flag also sees the finished state.
		__atomic_or_fetch(&m_Registration.m_Flags, mc_Constructed, __ATOMIC_RELEASE);
	}

	CStaticPoolChunk *CStaticPoolBase::fp_NewChunk()
	{
		CStaticPoolState &State = fp_State();
		umint Size = State.m_ChunkSize;
		auto *pChunk = static_cast<CStaticPoolChunk *>(State.m_Params.m_fReserve(Size, State.m_NumaNode));
		pChunk->m_TreeLink.m_Left = 1;
		pChunk->m_TreeLink.m_Right = 1;
		pChunk->m_ListLink = {};
		pChunk->m_nUsed = 0;
		pChunk->m_Size = Size;
		// Lowest address first, so a fresh chunk hands out its items in address order.
		umint ItemSize = State.m_Params.m_ItemSize;
		unsigned char *pFirst = reinterpret_cast<unsigned char *>(pChunk) + mc_ChunkHeaderSize;
		void *pNext = nullptr;
		// Runs from the last item down to the first. With three items, item 2 stores null, item 1
		// points to item 2 and item 0 to item 1, and the free list starts at item 0.
		for (umint i = State.m_ItemsPerChunk; i > 0; --i)
		{
			void **pItem = reinterpret_cast<void **>(pFirst + (i - 1) * ItemSize);
			*pItem = pNext;
			pNext = pItem;
		}
		pChunk->m_pFreeList = pNext;
		CTree::f_Insert(&State.m_ChunkTree, &pChunk->m_TreeLink);
		return pChunk;
	}

	// Takes the cases f_Alloc leaves: no partial chunk, the chunk's last free item, or an unused
	// chunk. A partial chunk is preferred, then the cached free one, and only then is new memory
	// reserved.
	void *CStaticPoolBase::fp_AllocSlow()
	{
		CStaticPoolState &State = fp_State();
		CStaticPoolChunk *pChunk = State.m_Partial.f_GetFirstMember();
		if (!pChunk || !pChunk->m_pFreeList)
			pChunk = State.m_Free.f_GetFirstMember();
		if (!pChunk)
		{
			pChunk = fp_NewChunk();
			State.m_Partial.f_InsertLast(pChunk);
		}

		void **pItem = static_cast<void **>(pChunk->m_pFreeList);
		pChunk->m_pFreeList = *pItem;
		*pItem = nullptr;
		if (!pChunk->m_pFreeList)
		{
			pChunk->m_ListLink.f_Unlink();
			State.m_Full.f_InsertLast(pChunk);
		}
		else if (pChunk->m_nUsed == 0)
		{
			// From the free list (or new, already at the tail of the partial list).
			pChunk->m_ListLink.f_Unlink();
			State.m_Partial.f_InsertLast(pChunk);
		}
		++pChunk->m_nUsed;
		return pItem;
	}

	void CStaticPoolBase::f_Free(void *_pItem)
	{
		CStaticPoolState &State = fp_State();
		// Chunks do not overlap and items follow their header, so the nearest chunk address at or
		// below the item is its owner. The item must come from this pool, since the result is used
		// as it is.
		auto *pChunk = reinterpret_cast<CStaticPoolChunk *>(CTree::f_FindFloor(&State.m_ChunkTree, reinterpret_cast<umint>(_pItem)));
		void **pItem = static_cast<void **>(_pItem);
		if (!pChunk->m_pFreeList)
		{
			// It was full: to the front of the partial list, so the next allocation reuses this item.
			*pItem = nullptr;
			pChunk->m_pFreeList = pItem;
			--pChunk->m_nUsed;
			pChunk->m_ListLink.f_Unlink();
			State.m_Partial.f_InsertFirst(pChunk);
			return;
		}
		*pItem = pChunk->m_pFreeList;
		pChunk->m_pFreeList = pItem;
		if (--pChunk->m_nUsed > 0)
			return;

		// Empty: it becomes the one cached free chunk, and an older empty chunk goes back to the system.
		// The new one is filed first, so a refused release leaves the lists sound.
		CStaticPoolChunk *pOlder = State.m_Free.f_GetFirstMember();
		pChunk->m_ListLink.f_Unlink();
		// pOlder is read before this: with no older chunk, the first member would now be pChunk
		// itself, and it would be released instead of cached.
		State.m_Free.f_InsertLast(pChunk);
		if (pOlder)
			fp_ReleaseChunk(pOlder);
	}

	void CStaticPoolBase::fs_ClearChunk(CStaticPoolChunk *_pChunk) noexcept
	{
		while (void **pItem = static_cast<void **>(_pChunk->m_pFreeList))
		{
			_pChunk->m_pFreeList = *pItem;
			*pItem = nullptr;
		}
		_pChunk->m_ListLink.f_Unlink();
	}

	void CStaticPoolBase::fp_ReleaseChunk(CStaticPoolChunk *_pChunk)
	{
		CStaticPoolState &State = fp_State();
		// Both links lie inside the chunk, so it leaves list and tree before its memory goes;
		// otherwise neighbours would point into released pages.
		_pChunk->m_ListLink.f_Unlink();
		CTree::f_Remove(&State.m_ChunkTree, &_pChunk->m_TreeLink);
		fs_ClearChunk(_pChunk);
		State.m_Params.m_fRelease(_pChunk, _pChunk->m_Size);
	}

	void CStaticPoolBase::fs_Destroy(CStaticObjectRegistry::CRegistration *_pRegistration)
	{
		auto *pPool = reinterpret_cast<CStaticPoolBase *>(_pRegistration);
		static_assert(offsetof(CStaticPoolBase, m_Registration) == 0, "the registration starts the pool");
		CStaticPoolState &State = pPool->fp_State();
		try
		{
			for (CStaticPoolChunkList *pList : {&State.m_Full, &State.m_Partial, &State.m_Free})
			{
				while (CStaticPoolChunk *pChunk = pList->f_GetFirstMember())
					pPool->fp_ReleaseChunk(pChunk);
			}
		}
		catch (...)
		{
			// The chunks still in the tree are marked detached; the registration stays.
			CTree::f_Clear(&State.m_ChunkTree);
			State.m_Lock.~TMutual();
			::new (&State.m_Lock) NThread::CMutualPool();
			throw;
		}
		State.~CStaticPoolState(); // closes the pool lock's semaphore

		fg_GetStaticObjectRegistry().f_Remove(_pRegistration);
		_pRegistration->m_Link = {};
		// Cleared after the state is destroyed, so the next fs_Get takes the building path and
		// constructs a new state in the same bytes.
		__atomic_and_fetch(&_pRegistration->m_Flags, ~mc_Constructed, __ATOMIC_RELEASE);
		NThread::CMutual &ConstructLock = pPool->fp_ConstructLock();
		ConstructLock.~TMutual();
		::new (&ConstructLock) NThread::CMutual();
	}

	CStaticPoolBase::CCounts CStaticPoolBase::f_GetCounts() const noexcept
	{
		CCounts Counts;
		if (!f_IsConstructed())
			return Counts;
		CStaticPoolState const &State = fp_State();
		auto fCount = [&](CStaticPoolChunkList const &_List, mint &o_nChunks)
		{
			_List.f_ForEach(
				[&](CStaticPoolChunk &_Chunk)
				{
					++o_nChunks;
					Counts.m_nUsedItems += mint(_Chunk.m_nUsed);
				});
		};
		fCount(State.m_Full, Counts.m_nFull);
		fCount(State.m_Partial, Counts.m_nPartial);
		fCount(State.m_Free, Counts.m_nFree);
		return Counts;
	}

	// _List tells which list the chunk was found in: 0 full, 1 partial, 2 free.
	char const *CStaticPoolBase::fp_CheckChunk(CStaticPoolChunk const *_pChunk, int _List) const noexcept
	{
		CStaticPoolState const &State = fp_State();
		umint ItemSize = State.m_Params.m_ItemSize;
		umint First = reinterpret_cast<umint>(_pChunk) + mc_ChunkHeaderSize;
		umint End = First + State.m_ItemsPerChunk * ItemSize;
		if (_pChunk->m_Size != State.m_ChunkSize)
			return "chunk size differs from the pool's";
		if (_pChunk->m_nUsed > State.m_ItemsPerChunk)
			return "chunk uses more items than it holds";
		umint nFree = 0;
		for (void *pItem = _pChunk->m_pFreeList; pItem; pItem = *static_cast<void **>(pItem))
		{
			umint Address = reinterpret_cast<umint>(pItem);
			// Runs before the loop step reads the item's next word, so a stray address is reported
			// and not followed.
			if (Address < First || Address >= End || (Address - First) % ItemSize)
				return "free item outside its chunk's item area";
			// Ends a looping free list: in a chunk of 3 items the fourth step returns.
			if (++nFree > State.m_ItemsPerChunk)
				return "free list longer than the chunk (cycle?)";
		}
		if (nFree + _pChunk->m_nUsed != State.m_ItemsPerChunk)
			return "free items and used items do not add up";
		if (_List == 0 && nFree != 0)
			return "full chunk with free items";
		if (_List == 1 && (nFree == 0 || _pChunk->m_nUsed == 0))
			return "partial chunk that is full or unused";
		if (_List == 2 && _pChunk->m_nUsed != 0)
			return "free chunk with items in use";
		if (!CTree::f_Find(&State.m_ChunkTree, reinterpret_cast<umint>(&_pChunk->m_TreeLink)))
			return "chunk missing from the chunk tree";
		return nullptr;
	}

	char const *CStaticPoolBase::f_GetInvariantFault() const noexcept
	{
		if (!f_IsConstructed())
			return nullptr;
		CStaticPoolState const &State = fp_State();
		mint nChunks = 0;
		CStaticPoolChunkList const *Lists[3] = {&State.m_Full, &State.m_Partial, &State.m_Free};
		for (int i = 0; i < 3; ++i)
		{
			mint nList = 0;
			// Comes before the loop below, which follows the same links and relies on them being
			// sound.
			if (char const *pFault = NContainer::fg_ValidateSentinelList(*Lists[i], &nList))
				return pFault;
			nChunks += nList;
			if (i == 2 && nList > 1)
				return "more than one free chunk";
			for (CStaticPoolChunk const &Chunk : *Lists[i])
			{
				if (char const *pFault = fp_CheckChunk(&Chunk, i))
					return pFault;
			}
		}
		NContainer::CAVLValidation Validation = CTree::fs_Validate(&State.m_ChunkTree);
		if (!Validation)
			return Validation.m_pError;
		// Each listed chunk was found in the tree above, so equal counts mean the tree holds no
		// chunk outside the lists.
		if (Validation.m_nNodes != nChunks)
			return "chunk tree and chunk lists differ";
		return nullptr;
	}
}
