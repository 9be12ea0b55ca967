/*
 * Exercises a static pool allocator while counting how often it reserves and releases chunks. The
 * pool's page operations are specialised for a counting tag, which forwards to the real virtual
 * allocator or throws on request. A scope object resets the counters, builds the pool, checks its
 * invariants after allocations and frees, and destroys it through its registration. The tests
 * follow chunks between the partial, full and free lists, refuse memory on reserve and on release,
 * rebuild after destruction, share a pool between threads, and link pooled nodes into several
 * intrusive lists at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "vel/core/memory/exception.h"
#include "vel/core/containers/static_pool.h"

using NVel::mint;
using NVel::umint;
using NVel::NMem::TCStaticPoolAllocator;

namespace
{
	// Real chunks, with every reservation and release counted and refusals on demand.
	struct CCountingPages
	{
		// Plain statics shared by the pools built on this tag, so a count means something only
		// relative to the last reset.
		static inline mint ms_nReserves = 0;
		static inline mint ms_nReleases = 0;
		static inline bool ms_bRefuseReserve = false;
		static inline bool ms_bRefuseRelease = false;
	};
}

// Selected by the tag type in the pool's allocator parameter, which puts the counters and refusals
// between the pool and the real pages without changing the pool itself.
template <>
struct NVel::NMem::TCPoolPageOps<CCountingPages>
{
	using CReal = TCPoolPageOps<CAllocator_Virtual>;
	static void *fs_ReserveChunk(umint &io_Size, uint32_t _NumaNode)
	{
		// Counted before the refusal, so a refused attempt still shows up as a reserve.
		++CCountingPages::ms_nReserves;
		if (CCountingPages::ms_bRefuseReserve)
			DVelThrow(NVel::NException::CExceptionMemory, "Windows returned an error from VirtualAlloc: refused by the test");
		// The size travels by reference, so a change made to it by the real operation reaches the
		// pool.
		return CReal::fs_ReserveChunk(io_Size, _NumaNode);
	}
	static void fs_ReleaseChunk(void *_pChunk, umint _Size)
	{
		++CCountingPages::ms_nReleases;
		if (CCountingPages::ms_bRefuseRelease)
			DVelThrow(NVel::NException::CExceptionMemory, "Windows returned an error from VirtualFree: refused by the test");
		CReal::fs_ReleaseChunk(_pChunk, _Size);
	}
	static umint fs_GetGranularity() noexcept
	{
		// Forwarded unchanged because the chunks are real ones; the expected chunk sizes below are
		// multiples of 64 KiB.
		return CReal::fs_GetGranularity();
	}
};

namespace
{
	template <umint t_Size>
	struct TCItem
	{
		unsigned char m_Bytes[t_Size];
	};

	// Every test uses its own item type (one pool per type), destroyed at the end.
	template <typename t_CPool>
	struct TCPoolScope
	{
		using CPool = t_CPool;
		// Refers to the pool's static storage, so it stays usable after the pool is destroyed,
		// when f_IsConstructed reports false.
		CPool &m_Pool = CPool::fs_GetPool();

		// Counters and refusals are cleared before fs_Get builds the pool, so that whatever
		// building does is counted too and an earlier test's refusal cannot disturb it.
		TCPoolScope()
		{
			CCountingPages::ms_nReserves = 0;
			CCountingPages::ms_nReleases = 0;
			CCountingPages::ms_bRefuseReserve = false;
			CCountingPages::ms_bRefuseRelease = false;
			CPool::fs_Get();
		}
		~TCPoolScope()
		{
			// Must come first: with the refusal still on, m_fDestroy would throw out of this
			// destructor, which is implicitly noexcept, and end the program.
			CCountingPages::ms_bRefuseRelease = false;
			if (m_Pool.f_IsConstructed())
				m_Pool.f_GetRegistration()->m_fDestroy(m_Pool.f_GetRegistration());
		}

		void *f_Alloc()
		{
			void *pItem = CPool::fs_AllocItem();
			f_Check();
			return pItem;
		}
		void f_Free(void *_pItem)
		{
			CPool::fs_FreeItem(_pItem);
			f_Check();
		}
		// Kept as a separate void function because a gtest ASSERT returns from the function it
		// stands in, which f_Alloc, with its pointer result, could not allow. A failure ends this
		// check but not the calling test.
		void f_Check()
		{
			char const *pFault = m_Pool.f_GetInvariantFault();
			// The message is streamed only on failure, so a null pointer is not printed.
			ASSERT_EQ(pFault, nullptr) << pFault;
		}
		// The head is the chunk that the next allocation draws from; a chunk that drops below full
		// is put here.
		NVel::NMem::NPrivate::CStaticPoolChunk *f_PartialHead()
		{
			return m_Pool.f_GetState().m_Partial.f_GetFirstMember();
		}
		NVel::NMem::NPrivate::CStaticPoolChunk *f_PartialTail()
		{
			return m_Pool.f_GetState().m_Partial.f_GetLastMember();
		}
		// Walks the chunk's free list, in which the first word of a free item holds the address of
		// the next one and null ends the chain.
		static umint fs_FreeCount(NVel::NMem::NPrivate::CStaticPoolChunk *_pChunk)
		{
			umint Count = 0;
			for (void *pItem = _pChunk->m_pFreeList; pItem; pItem = *static_cast<void **>(pItem))
				++Count;
			return Count;
		}
	};

	template <int t_Tag, umint t_Size = 24>
	using TCTestPool = TCStaticPoolAllocator<TCItem<t_Size>, 128, CCountingPages, NVel::NMem::CPoolType_FreeableSmall, NVel::NThread::CMutualPool>;
}

TEST(StaticPool, ItemsPerChunk)
{
	// Chunk: 56-byte header and room for 128 items, rounded up to 64 KiB.
	struct
	{
		umint m_ChunkSize;
		umint m_ItemsPerChunk;
		umint m_ActualChunkSize;
		umint m_ActualItems;
	} Results[4];
	{
		// The figures are copied out inside the block because the scope's destructor tears the
		// pool down at its end.
		TCPoolScope<TCStaticPoolAllocator<TCItem<8>, 128, CCountingPages>> Scope;
		Results[0] = {65536, 8185, Scope.m_Pool.f_GetChunkSize(), Scope.m_Pool.f_GetItemsPerChunk()};
	}
	{
		TCPoolScope<TCStaticPoolAllocator<TCItem<24>, 128, CCountingPages>> Scope;
		// 56 + 128 * 24 = 3128 rounds up to 65536, and (65536 - 56) / 24 leaves room for 2728
		// whole items, far more than the 128 asked for.
		Results[1] = {65536, 2728, Scope.m_Pool.f_GetChunkSize(), Scope.m_Pool.f_GetItemsPerChunk()};
	}
	{
		TCPoolScope<TCStaticPoolAllocator<TCItem<72>, 128, CCountingPages>> Scope;
		Results[2] = {65536, 909, Scope.m_Pool.f_GetChunkSize(), Scope.m_Pool.f_GetItemsPerChunk()};
	}
	{
		TCPoolScope<TCStaticPoolAllocator<TCItem<1000>, 128, CCountingPages>> Scope;
		// 56 + 128 * 1000 = 128056 no longer fits in 64 KiB, so the chunk takes two units, and
		// (131072 - 56) / 1000 gives 131 items.
		Results[3] = {131072, 131, Scope.m_Pool.f_GetChunkSize(), Scope.m_Pool.f_GetItemsPerChunk()};
	}
	for (auto const &Result : Results)
	{
		EXPECT_EQ(Result.m_ActualChunkSize, Result.m_ChunkSize);
		EXPECT_EQ(Result.m_ActualItems, Result.m_ItemsPerChunk);
	}
	// Items smaller than a word still carry the free link.
	EXPECT_EQ((TCStaticPoolAllocator<TCItem<3>, 128, CCountingPages>::mc_ItemSize), 8u);
	// 20 bytes round up to the next multiple of the 8-byte word, which keeps the links of
	// neighbouring items aligned.
	EXPECT_EQ((TCStaticPoolAllocator<TCItem<20>, 128, CCountingPages>::mc_ItemSize), 24u);
}

TEST(StaticPool, FirstChunkFillsAndOverflows)
{
	TCPoolScope<TCTestPool<1>> Scope;
	EXPECT_EQ(CCountingPages::ms_nReserves, 0); // building reserves nothing
	void *pFirst = Scope.f_Alloc();
	EXPECT_EQ(CCountingPages::ms_nReserves, 1);
	auto *pChunk = Scope.f_PartialHead();
	ASSERT_NE(pChunk, nullptr);
	EXPECT_EQ(pChunk->m_Size, 65536u);
	// The first item lies directly behind the 56-byte chunk header.
	EXPECT_EQ(pFirst, reinterpret_cast<unsigned char *>(pChunk) + 56);
	// The link word is cleared when an item is handed out, so no stale free-list address remains
	// in it.
	EXPECT_EQ(*static_cast<void **>(pFirst), nullptr);
	EXPECT_EQ(Scope.fs_FreeCount(pChunk), 2727u);

	std::vector<void *> Items{pFirst};
	// Starts at 1 because pFirst already holds one of the chunk's 2728 items; the loop takes the
	// chunk exactly to full.
	for (int i = 1; i < 2728; ++i)
	{
		void *pItem = Scope.f_Alloc();
		// Address order from a fresh chunk.
		ASSERT_EQ(pItem, static_cast<unsigned char *>(Items.back()) + 24);
		Items.push_back(pItem);
	}
	auto Counts = Scope.m_Pool.f_GetCounts();
	EXPECT_EQ(Counts.m_nFull, 1);
	EXPECT_EQ(Counts.m_nPartial, 0);
	EXPECT_EQ(CCountingPages::ms_nReserves, 1);

	void *pNext = Scope.f_Alloc();
	EXPECT_EQ(CCountingPages::ms_nReserves, 2);
	// The full chunk has left the partial list, so the newly reserved one is its head.
	EXPECT_NE(Scope.f_PartialHead(), pChunk);
	Items.push_back(pNext);

	// Freeing one item of the full chunk puts that chunk in front; the next allocation reuses the item.
	Scope.f_Free(Items[100]);
	EXPECT_EQ(Scope.f_PartialHead(), pChunk);
	EXPECT_EQ(Scope.f_Alloc(), Items[100]);

	// Items of the first chunk come first, so that chunk empties and is kept; pNext then empties
	// the second chunk, which takes over as the spare.
	for (void *pItem : Items)
		Scope.f_Free(pItem);
	Counts = Scope.m_Pool.f_GetCounts();
	EXPECT_EQ(Counts.m_nUsedItems, 0);
	EXPECT_EQ(Counts.m_nFree, 1);
	EXPECT_EQ(Counts.m_nPartial + Counts.m_nFull, 0);
	EXPECT_EQ(CCountingPages::ms_nReleases, 1); // the second chunk to empty released the first
}

TEST(StaticPool, SecondEmptyChunkReleasesTheOlderOne)
{
	TCPoolScope<TCTestPool<2>> Scope;
	std::vector<void *> First, Second;
	for (int i = 0; i < 2728; ++i)
		First.push_back(Scope.f_Alloc());
	// The first chunk is full after 2728 items, so these ten come from a second one.
	for (int i = 0; i < 10; ++i)
		Second.push_back(Scope.f_Alloc());
	// Stepping back over the header from the first item gives the chunk address, which works
	// because a fresh chunk hands out its lowest item first.
	auto *pFirstChunk = reinterpret_cast<unsigned char *>(First[0]) - 56;
	auto *pSecondChunk = reinterpret_cast<unsigned char *>(Second[0]) - 56;

	for (void *pItem : First)
		Scope.f_Free(pItem);
	EXPECT_EQ(Scope.m_Pool.f_GetState().m_Free.f_GetFirstMember(), reinterpret_cast<void *>(pFirstChunk));
	EXPECT_EQ(CCountingPages::ms_nReleases, 0);

	for (void *pItem : Second)
		Scope.f_Free(pItem);
	EXPECT_EQ(CCountingPages::ms_nReleases, 1);
	EXPECT_EQ(Scope.m_Pool.f_GetState().m_Free.f_GetFirstMember(), reinterpret_cast<void *>(pSecondChunk));

	// An allocation takes the free chunk to the tail of the partial list.
	void *pItem = Scope.f_Alloc();
	EXPECT_EQ(reinterpret_cast<unsigned char *>(Scope.f_PartialTail()), pSecondChunk);
	EXPECT_TRUE(Scope.m_Pool.f_GetState().m_Free.f_IsEmpty());
	Scope.f_Free(pItem);
}

TEST(StaticPool, ChurnAroundAChunkBoundaryMakesNoSystemCalls)
{
	TCPoolScope<TCTestPool<3>> Scope;
	std::vector<void *> Items;
	for (int i = 0; i < 2728; ++i)
		Items.push_back(Scope.f_Alloc());
	void *pExtra = Scope.f_Alloc(); // second chunk
	mint Reserves = CCountingPages::ms_nReserves;
	// Freeing pExtra parks the second chunk as the spare, and with the first chunk full the next
	// allocation takes that spare back. Freeing the last item then puts the first chunk at the
	// head of the partial list, where the next allocation refills it. Keeping one empty chunk is
	// what spares a release and a reserve per round.
	for (int i = 0; i < 2000; ++i)
	{
		Scope.f_Free(pExtra); // the second chunk empties and is kept
		pExtra = Scope.f_Alloc();
		Scope.f_Free(Items.back()); // the first chunk drops below full and fills again
		Items.back() = Scope.f_Alloc();
	}
	EXPECT_EQ(CCountingPages::ms_nReserves, Reserves);
	EXPECT_EQ(CCountingPages::ms_nReleases, 0);
	for (void *pItem : Items)
		Scope.f_Free(pItem);
	Scope.f_Free(pExtra);
}

TEST(StaticPool, RefusedChunkLeavesPoolUnchanged)
{
	TCPoolScope<TCTestPool<4>> Scope;
	CCountingPages::ms_bRefuseReserve = true;
	// The reserve throws in the middle of the allocation; the checks after it prove that no
	// half-made chunk was listed and that the lock was released during unwinding.
	EXPECT_THROW(TCTestPool<4>::fs_AllocItem(), NVel::NException::CExceptionMemory);
	Scope.f_Check();
	EXPECT_EQ(Scope.m_Pool.f_GetCounts().m_nPartial, 0);
	EXPECT_EQ(Scope.m_Pool.f_GetLock().f_GetLockCount(), 0); // the scope lock let go
	CCountingPages::ms_bRefuseReserve = false;
	void *pItem = Scope.f_Alloc();
	Scope.f_Free(pItem);
}

TEST(StaticPool, DestroyReleasesEverythingAndRebuildsOnNextUse)
{
	using CPool = TCTestPool<5>;
	// No scope object is used here, because the test itself destroys the pool and lets an ordinary
	// allocation rebuild it; it therefore resets the counter and destroys the rebuilt pool by
	// hand.
	CCountingPages::ms_nReleases = 0;
	CPool::fs_Get();
	CPool &Pool = CPool::fs_GetPool();
	auto &Registry = NVel::fg_GetStaticObjectRegistry();
	auto fIsRegistered = [&]
	{
		bool bFound = false;
		// Compares addresses, so it finds this pool's own registration and not merely one with
		// equal contents.
		Registry.f_GetList().f_ForEach([&](auto &_Registration) { bFound |= &_Registration == Pool.f_GetRegistration(); });
		return bFound;
	};
	EXPECT_TRUE(fIsRegistered());
	EXPECT_EQ(Pool.f_GetRegistration()->m_Priority, 16);

	std::vector<void *> Items;
	for (int i = 0; i < 3000; ++i)
		Items.push_back(CPool::fs_AllocItem()); // one full, one partial chunk; left in use
	// Destroying does not wait for items to come back: 2728 + 272 are still out, and both chunks
	// go. The pointers in Items must not be freed afterwards.
	Pool.f_GetRegistration()->m_fDestroy(Pool.f_GetRegistration());
	EXPECT_EQ(CCountingPages::ms_nReleases, 2);
	EXPECT_FALSE(Pool.f_IsConstructed());
	EXPECT_FALSE(fIsRegistered());

	void *pItem = CPool::fs_AllocItem(); // builds a fresh pool
	EXPECT_TRUE(Pool.f_IsConstructed());
	EXPECT_TRUE(fIsRegistered());
	EXPECT_EQ(Pool.f_GetCounts().m_nUsedItems, 1);
	EXPECT_EQ(Pool.f_GetInvariantFault(), nullptr);
	CPool::fs_FreeItem(pItem);
	Pool.f_GetRegistration()->m_fDestroy(Pool.f_GetRegistration());
}

TEST(StaticPool, RefusedReleaseAtDestroyKeepsTheRegistration)
{
	using CPool = TCTestPool<6>;
	TCPoolScope<CPool> Scope;
	void *pItem = Scope.f_Alloc();
	CCountingPages::ms_bRefuseRelease = true;
	// The exception passes through m_fDestroy, and the pool stays built and registered, so a later
	// destroy can finish; the scope's destructor does just that.
	EXPECT_THROW(Scope.m_Pool.f_GetRegistration()->m_fDestroy(Scope.m_Pool.f_GetRegistration()), NVel::NException::CExceptionMemory);
	EXPECT_TRUE(Scope.m_Pool.f_IsConstructed());
	EXPECT_TRUE(Scope.m_Pool.f_GetRegistration()->m_Link.f_IsLinked());
	// The chunk that could not be released is out of the tree and lists; nothing left to destroy.
	CCountingPages::ms_bRefuseRelease = false;
	EXPECT_EQ(Scope.m_Pool.f_GetCounts().m_nPartial, 0);
	(void)pItem;
}

TEST(StaticPool, ThreadsShareAPool)
{
	TCPoolScope<TCTestPool<7>> Scope;
	// Captures nothing: the threads reach the pool through its static functions. At most 4 * 500 =
	// 2000 items are out at once, fewer than the 2728 in a chunk, so the threads contend for the
	// same chunk.
	auto fWork = [](int _Seed)
	{
		std::vector<void *> Items;
		for (int Round = 0; Round < 20; ++Round)
		{
			for (int i = 0; i < 500; ++i)
			{
				auto *pItem = static_cast<int *>(TCTestPool<7>::fs_AllocItem());
				// The seeds differ between threads, so an item held by two threads at once would
				// show the other's value in the check below.
				pItem[1] = _Seed;
				Items.push_back(pItem);
			}
			for (void *pItem : Items)
			{
				if (static_cast<int *>(pItem)[1] != _Seed)
					ADD_FAILURE() << "an item was handed out twice";
				TCTestPool<7>::fs_FreeItem(pItem);
			}
			Items.clear();
		}
	};
	std::vector<std::thread> Threads;
	for (int i = 0; i < 4; ++i)
		Threads.emplace_back(fWork, i + 1);
	for (auto &Thread : Threads)
		Thread.join();
	// Checked after the joins, when no other thread is changing the pool.
	Scope.f_Check();
	EXPECT_EQ(Scope.m_Pool.f_GetCounts().m_nUsedItems, 0);
}

namespace
{
	struct CPairingTag
	{
	};
	using CPairing = NVel::NMem::TCThreeLinkNode<CPairingTag>;
}

TEST(StaticPool, ThreeLinkNodes)
{
	static_assert(sizeof(CPairing) == 72);
	// The lists are intrusive: each uses a different link member, so one node can be in all three
	// without extra allocation.
	NVel::NContainer::TCLinkedList<&CPairing::m_Link0> First;
	NVel::NContainer::TCLinkedList<&CPairing::m_Link1> Second;
	NVel::NContainer::TCLinkedList<&CPairing::m_Link2> Work;
	std::vector<CPairing *> Nodes;
	for (int i = 0; i < 10; ++i)
	{
		CPairing *pNode = CPairing::fs_AllocZeroed();
		EXPECT_FALSE(pNode->m_Link0.f_IsLinked());
		EXPECT_EQ(pNode->m_Link1.m_Prev, 0u);
		pNode->m_Payload[0] = umint(i);
		First.f_InsertLast(pNode);
		if (i % 2 == 0)
			Second.f_InsertLast(pNode);
		if (i % 3 == 0)
			Work.f_InsertLast(pNode);
		Nodes.push_back(pNode);
	}
	auto &Pool = CPairing::CPool::fs_GetPool();
	EXPECT_EQ(Pool.f_GetCounts().m_nUsedItems, 10);
	// The 72-byte node gives the same 909 items per chunk as the 72-byte item in the ItemsPerChunk
	// test.
	EXPECT_EQ(Pool.f_GetItemsPerChunk(), 909u);

	// Deleting through the second link takes the five even nodes out of all three lists.
	CPairing::fs_DeleteAll(Second);
	EXPECT_TRUE(Second.f_IsEmpty());
	EXPECT_EQ(Pool.f_GetCounts().m_nUsedItems, 5);
	mint nFirst = 0, nWork = 0;
	// The validator checks the links and also returns the number of nodes through its second
	// argument.
	EXPECT_EQ(NVel::NContainer::fg_ValidateLinkedList(First, &nFirst), nullptr);
	EXPECT_EQ(NVel::NContainer::fg_ValidateLinkedList(Work, &nWork), nullptr);
	EXPECT_EQ(nFirst, 5);
	EXPECT_EQ(nWork, 2); // 3 and 9
	// Nodes 3 and 9 are still in Work; deleting them through First must unlink them there too, or
	// Work would point at freed items.
	CPairing::fs_DeleteAll(First);
	EXPECT_TRUE(Work.f_IsEmpty());
	EXPECT_EQ(Pool.f_GetCounts().m_nUsedItems, 0);
	EXPECT_EQ(Pool.f_GetInvariantFault(), nullptr);
}
