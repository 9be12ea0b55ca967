/*
 * Exercises CHeap_Tracked, which sends a request to a small, medium or large engine by its size,
 * and CAllocator_Heap, the allocator policy on top of the process-wide instance. Allocating and
 * resizing calls take the size by reference and write the usable size back, so the tests hand in a
 * copy and then check or fill up to the value returned. Block contents are followed with a seeded
 * byte pattern, and the engines are walked under the heap's lock to show that the bookkeeping
 * still holds. The fixture supplies a new heap per test; the teardown and thread tests build their
 * own.
 */
#include "vel/core/memory/heap_combined.h"

#include "vel/core/memory/exception.h"
#include "vel/core/memory/heap_walker.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace NVel;
using namespace NVel::NMem;

namespace
{
	using EEngine = CHeap_Tracked::EEngine;

	// Walks all three engines under the heap's lock.
	void fg_CheckHeap(CHeap_Tracked &_Heap)
	{
		// Held across the three walks so that they see one consistent state. A failed ASSERT_TRUE
		// returns from this helper only, with the lock released by scope, and the calling test
		// carries on.
		NThread::TCLock<CHeap_Tracked::CLock> Lock(_Heap.f_GetLock());
		auto Small = fg_WalkHeap(_Heap.f_GetSmallEngine());
		ASSERT_TRUE(Small) << "small engine: " << Small.f_GetError();
		auto Medium = fg_WalkHeap(_Heap.f_GetMediumEngine());
		ASSERT_TRUE(Medium) << "medium engine: " << Medium.f_GetError();
		auto Large = fg_WalkHeap(_Heap.f_GetLargeEngine());
		ASSERT_TRUE(Large) << "large engine: " << Large.f_GetError();
	}

	// Writes a pattern that depends on position: seed 9 gives 9, 16, 23 and so on, modulo 256.
	// Since 7 is odd the sequence repeats only after 256 bytes, so data copied to a slightly wrong
	// offset shows up in fg_Holds. Only the low byte of the seed matters.
	void fg_Fill(void *_pBlock, umint _Size, unsigned _Seed)
	{
		auto *p = static_cast<unsigned char *>(_pBlock);
		for (umint i = 0; i < _Size; ++i)
			p[i] = (unsigned char)(_Seed + i * 7);
	}

	bool fg_Holds(void const *_pBlock, umint _Size, unsigned _Seed)
	{
		auto *p = static_cast<unsigned char const *>(_pBlock);
		for (umint i = 0; i < _Size; ++i)
		{
			if (p[i] != (unsigned char)(_Seed + i * 7))
				return false;
		}
		return true;
	}

	// The engines share one chunk tree, so chunks are told apart by the engine address stored in
	// m_pHeap. Callers must pass the address of the engine object itself.
	mint fg_CountChunks(CHeap_Tracked &_Heap, void const *_pEngine)
	{
		NThread::TCLock<CHeap_Tracked::CLock> Lock(_Heap.f_GetLock());
		mint nChunks = 0;
		for (CHeapStartTree::CIterator Iter(_Heap.f_GetChunkTree()); Iter; ++Iter)
		{
			if (CHeap_Tracked::CChunkBase::fs_FromLink(Iter.f_GetNode())->m_pHeap == _pEngine)
				++nChunks;
		}
		return nChunks;
	}

	// Adds up sizes instead of counting, because neighbouring reservations can join into one chunk
	// and a count would then understate what an engine holds.
	umint fg_ChunkBytes(CHeap_Tracked &_Heap, void const *_pEngine)
	{
		NThread::TCLock<CHeap_Tracked::CLock> Lock(_Heap.f_GetLock());
		umint Bytes = 0;
		for (CHeapStartTree::CIterator Iter(_Heap.f_GetChunkTree()); Iter; ++Iter)
		{
			auto *pChunk = CHeap_Tracked::CChunkBase::fs_FromLink(Iter.f_GetNode());
			if (pChunk->m_pHeap == _pEngine)
				Bytes += pChunk->m_Size;
		}
		return Bytes;
	}

	class CHeapCombinedTest : public ::testing::Test
	{
	protected:
		CHeap_Tracked m_Heap;
	};
}

TEST_F(CHeapCombinedTest, RoutesBySizeWithTheEnginesUsableSizes)
{
	struct CCase
	{
		umint m_Request;
		EEngine m_Engine;
		umint m_Usable;
	};
	// The rows sit on both sides of each boundary: 1998 is the last small request and 524236 the
	// last medium one. Usable sizes are what rounding to 16 leaves after the engine's overhead: 31
	// needs a 48-byte small block and yields 46, while 1999 needs 2016 bytes in the medium engine
	// and yields 2012.
	CCase const Cases[] = {
		{0, EEngine::EEngine_Small, 30},
		{1, EEngine::EEngine_Small, 30},
		{30, EEngine::EEngine_Small, 30},
		{31, EEngine::EEngine_Small, 46},
		{1998, EEngine::EEngine_Small, 1998},
		{1999, EEngine::EEngine_Medium, 2012},
		{524236, EEngine::EEngine_Medium, 524236},
		{524237, EEngine::EEngine_Large, 524240},
		{10 << 20, EEngine::EEngine_Large, 10 << 20},
	};
	// Blocks stay allocated until the table is done, so later rows are served, and the heap
	// walked, with the earlier blocks still in use.
	std::vector<void *> Blocks;
	for (auto const &Case : Cases)
	{
		umint Size = Case.m_Request;
		void *p = m_Heap.f_Alloc(Size);
		ASSERT_NE(p, nullptr);
		Blocks.push_back(p);
		EXPECT_EQ(Size, Case.m_Usable) << Case.m_Request;
		EXPECT_EQ(m_Heap.f_GetSize(p), Case.m_Usable) << Case.m_Request;
		EXPECT_EQ(m_Heap.f_GetEngineIndex(p), Case.m_Engine) << Case.m_Request;
		EXPECT_EQ(uintptr_t(p) % 16, 0u) << Case.m_Request;
		std::memset(p, 0xCD, Size); // the whole usable size is writable
		fg_CheckHeap(m_Heap);
	}
	for (void *p : Blocks)
		m_Heap.f_Free(p);
	fg_CheckHeap(m_Heap);
	EXPECT_EQ(m_Heap.f_GetGranularity(), 32u);
	EXPECT_EQ(CAllocator_Heap::f_GetGranularity(), 32u);
}

TEST_F(CHeapCombinedTest, OversizeRaisesTheHeapsMessageAndTheHeapStaysUsable)
{
	// One more than 0xFFFFFFFFFFFFFFB0, which is the first size tried in the loop further down.
	// This one is turned down with the heap's own message.
	umint Size = 0xFFFFFFFFFFFFFFB1ull;
	try
	{
		m_Heap.f_Alloc(Size);
		FAIL() << "no exception";
	}
	catch (NException::CExceptionMemory const &_Exception)
	{
		// The strings are compared character by character, so the path and the full type spelling,
		// including the 4194304-byte chunk size, are part of what is pinned.
		EXPECT_STREQ(_Exception.f_GetMessage(), "Memory of size requested is bigger than heap supports");
		EXPECT_STREQ(_Exception.f_GetFile(), "core/general/vel_memory_heap_combined.imp");
		EXPECT_STREQ(_Exception.f_GetFunction(),
			"NVel::NMem::TCHeap_Combined<-1,class NVel::NMem::TCHeapParams<4194304,class NVel::NMem::CAllocator_Virtual,2,4,class "
			"NVel::NThread::TMutual<class NVel::NThread::CEventAutoResetAggregate,0> >,class NVel::NMem::TCHeapParams<4194304,class "
			"NVel::NMem::CAllocator_Virtual,2,4,class NVel::NThread::TMutual<class NVel::NThread::CEventAutoResetAggregate,0> >,7>::fp_Alloc");
	}

	// Sizes the routing passes to the large engine but no chunk can hold, and one Windows refuses:
	// an exception, never a null block.
	for (umint Huge : {0xFFFFFFFFFFFFFFB0ull, umint(1) << 62})
	{
		umint HugeSize = Huge;
		EXPECT_THROW(m_Heap.f_Alloc(HugeSize), NException::CExceptionMemory) << Huge;
	}

	// The lock was released as the exception left: another thread gets through.
	EXPECT_EQ(m_Heap.f_GetLock().f_GetLockCount(), 0);
	// A second thread is needed because a lock left behind by this one might not stop this one.
	// Were it still held, the new thread would wait in f_Alloc and the join would not return.
	void *pOther = nullptr;
	std::thread Thread([&] {
		umint Small = 100;
		pOther = m_Heap.f_Alloc(Small);
	});
	Thread.join();
	ASSERT_NE(pOther, nullptr);
	m_Heap.f_Free(pOther);
	fg_CheckHeap(m_Heap);
}

TEST_F(CHeapCombinedTest, NullAndForeignPointers)
{
	m_Heap.f_Free(nullptr);
	EXPECT_EQ(m_Heap.f_GetSize(nullptr), 0u);

	// A stack address lies in no chunk, so each query has to report it as unknown without treating
	// it as a block.
	int Local = 0;
	EXPECT_FALSE(m_Heap.f_TryFree(&Local));
	EXPECT_FALSE(m_Heap.f_Owns(&Local));
	EXPECT_EQ(m_Heap.f_GetEngineIndex(&Local), EEngine::EEngine_None);
	umint Size = 100;
	// Starts as true so that the false expected below can only come from f_TryResize writing it.
	bool bOwned = true;
	EXPECT_EQ(m_Heap.f_TryResize(&Local, Size, bOwned), nullptr);
	EXPECT_FALSE(bOwned);

	// A pointer just past a chunk's end belongs to no chunk.
	umint Request = 100;
	void *p = m_Heap.f_Alloc(Request);
	{
		// A chunk covers m_Start up to but not including m_Start + m_Size. The chunk pointer is
		// only used inside this scope, while the lock keeps the tree from changing.
		NThread::TCLock<CHeap_Tracked::CLock> Lock(m_Heap.f_GetLock());
		auto *pChunk = CHeap_Tracked::CChunkBase::fs_Find(m_Heap.f_GetChunkTree(), umint(p));
		ASSERT_NE(pChunk, nullptr);
		EXPECT_EQ(m_Heap.f_GetEngineIndex(reinterpret_cast<void *>(pChunk->m_Start + pChunk->m_Size)), EEngine::EEngine_None);
	}
	m_Heap.f_Free(p);
	fg_CheckHeap(m_Heap);
}

TEST_F(CHeapCombinedTest, ResizeKeepsContentsWithinAndAcrossEngines)
{
	struct CCase
	{
		umint m_From;
		umint m_To;
		EEngine m_Engine;
	};
	// Growing moves a block to the engine that fits the new size, but shrinking leaves it in the
	// engine it came from: 3000 to 10 stays medium although a fresh 10-byte request would be
	// small.
	CCase const Cases[] = {
		{100, 5000, EEngine::EEngine_Medium},
		{100, 600000, EEngine::EEngine_Large},
		{5000, 600000, EEngine::EEngine_Large},
		{100, 50, EEngine::EEngine_Small},
		{3000, 10, EEngine::EEngine_Medium},       // never to a smaller engine
		{600000, 100, EEngine::EEngine_Large},
		{2000000, 6000000, EEngine::EEngine_Large}, // beyond one chunk
	};
	unsigned Seed = 1;
	for (auto const &Case : Cases)
	{
		umint OldSize = Case.m_From;
		void *pOld = m_Heap.f_Alloc(OldSize);
		// OldSize is now the usable size, so the slack beyond the request is filled and later
		// checked too. For 100 to 50 that means 110 bytes filled and the first 62 compared.
		fg_Fill(pOld, OldSize, Seed);
		umint NewSize = Case.m_To;
		void *pNew = m_Heap.f_Resize(pOld, NewSize);
		ASSERT_NE(pNew, nullptr);
		EXPECT_NE(pNew, pOld) << "the new block is taken before the old one is freed";
		EXPECT_GE(NewSize, Case.m_To);
		EXPECT_EQ(m_Heap.f_GetEngineIndex(pNew), Case.m_Engine) << Case.m_From << " -> " << Case.m_To;
		// The smaller of the two usable sizes is copied (a 100-byte request is a 110-byte block).
		EXPECT_TRUE(fg_Holds(pNew, OldSize < NewSize ? OldSize : NewSize, Seed)) << Case.m_From << " -> " << Case.m_To;
		// Only the new block is freed here; f_Resize has already released the old one.
		m_Heap.f_Free(pNew);
		fg_CheckHeap(m_Heap);
		++Seed;
	}

	// Resize of null allocates.
	umint Size = 40;
	void *p = m_Heap.f_Resize(nullptr, Size);
	EXPECT_EQ(m_Heap.f_GetEngineIndex(p), EEngine::EEngine_Small);
	m_Heap.f_Free(p);
}

TEST_F(CHeapCombinedTest, FailedResizeKeepsTheOldBlockAndItsContents)
{
	// One starting size per engine, since each has to leave its block alone when the replacement
	// cannot be had.
	for (umint From : {umint(100), umint(5000), umint(600000)})
	{
		umint Size = From;
		void *p = m_Heap.f_Alloc(Size);
		fg_Fill(p, Size, 9);
		// Beyond what the heap takes, and a size Windows refuses.
		for (umint To : {0xFFFFFFFFFFFFFFB1ull, umint(1) << 62})
		{
			umint NewSize = To;
			EXPECT_THROW(m_Heap.f_Resize(p, NewSize), NException::CExceptionMemory) << From << " -> " << To;
			EXPECT_TRUE(m_Heap.f_Owns(p));
			// Size still holds the usable size from f_Alloc, because the failing call was given
			// NewSize instead.
			EXPECT_EQ(m_Heap.f_GetSize(p), Size);
			EXPECT_TRUE(fg_Holds(p, Size, 9)) << From << " -> " << To;
			fg_CheckHeap(m_Heap);
		}
		m_Heap.f_Free(p);
	}
	fg_CheckHeap(m_Heap);
}

// Checks placement and size only. Contents are not compared after f_Realloc, here or in the thread
// test, which rewrites its pattern instead; f_Resize is the call tested for keeping them.
TEST_F(CHeapCombinedTest, ReallocStaysInItsEngineOrMovesUp)
{
	struct CCase
	{
		umint m_From;
		umint m_To;
		EEngine m_Engine;
	};
	CCase const Cases[] = {
		{3000, 10, EEngine::EEngine_Medium},
		{100, 3000, EEngine::EEngine_Medium},
		{100, 10, EEngine::EEngine_Small},
		{100, 1998, EEngine::EEngine_Small},
		{100, 600000, EEngine::EEngine_Large},
		{3000, 524236, EEngine::EEngine_Medium},
		{3000, 524237, EEngine::EEngine_Large},
		{600000, 10, EEngine::EEngine_Large},
	};
	for (auto const &Case : Cases)
	{
		umint Size = Case.m_From;
		void *p = m_Heap.f_Alloc(Size);
		umint NewSize = Case.m_To;
		void *pNew = m_Heap.f_Realloc(p, NewSize);
		ASSERT_NE(pNew, nullptr);
		EXPECT_GE(NewSize, Case.m_To);
		EXPECT_EQ(m_Heap.f_GetEngineIndex(pNew), Case.m_Engine) << Case.m_From << " -> " << Case.m_To;
		m_Heap.f_Free(pNew);
		fg_CheckHeap(m_Heap);
	}

	// Null allocates; an oversize request throws with the block still there.
	umint Size = 64;
	void *p = m_Heap.f_Realloc(nullptr, Size);
	ASSERT_NE(p, nullptr);
	umint Huge = 0xFFFFFFFFFFFFFFB1ull;
	EXPECT_THROW(m_Heap.f_Realloc(p, Huge), NException::CExceptionMemory);
	EXPECT_TRUE(m_Heap.f_Owns(p));
	m_Heap.f_Free(p);
	fg_CheckHeap(m_Heap);
}

// The freed block is expected back at the same address for the next request of its size, so no
// other small request may come between the free and the second allocation.
TEST_F(CHeapCombinedTest, SmallBlocksComeBackThroughTheLazyList)
{
	umint Size = 50; // a 64-byte block
	void *p = m_Heap.f_Alloc(Size);
	m_Heap.f_Free(p);
	umint Again = 50;
	EXPECT_EQ(m_Heap.f_Alloc(Again), p);
	m_Heap.f_Free(p);
	fg_CheckHeap(m_Heap);
}

TEST_F(CHeapCombinedTest, AfterFreeingEverythingAtMostOneSpareChunkPerEngine)
{
	std::vector<void *> Blocks;
	// Several chunks in every engine.
	for (umint Request : {umint(1500), umint(400000), umint(3 << 20)})
	{
		for (int i = 0; i < 12; ++i)
		{
			umint Size = Request;
			Blocks.push_back(m_Heap.f_Alloc(Size));
		}
	}
	// More than one chunk's worth; reservations that land side by side join one chunk.
	EXPECT_GT(fg_ChunkBytes(m_Heap, &m_Heap.f_GetMediumEngine()), umint(4) << 20);
	// Twelve blocks of 3 MiB make exactly 36 MiB, hence the lower bound. The medium blocks come to
	// 12 * 400000 = 4800000 bytes, more than the 4194304 of a single chunk.
	EXPECT_GE(fg_ChunkBytes(m_Heap, &m_Heap.f_GetLargeEngine()), umint(36) << 20);
	for (void *p : Blocks)
		m_Heap.f_Free(p);
	fg_CheckHeap(m_Heap);
	// An engine may keep one empty chunk or none, so these are upper bounds and not exact counts.
	EXPECT_LE(fg_CountChunks(m_Heap, &m_Heap.f_GetSmallEngine()), 1);
	EXPECT_LE(fg_CountChunks(m_Heap, &m_Heap.f_GetMediumEngine()), 1);
	EXPECT_LE(fg_CountChunks(m_Heap, &m_Heap.f_GetLargeEngine()), 1);
	// A kept chunk that had joined several reservations keeps one.
	EXPECT_LE(fg_ChunkBytes(m_Heap, &m_Heap.f_GetMediumEngine()), umint(4) << 20);
	EXPECT_LE(fg_ChunkBytes(m_Heap, &m_Heap.f_GetLargeEngine()), umint(4) << 20);
}

TEST(CHeapCombined, FlushAndTeardownGiveEveryChunkBack)
{
	// Held by pointer so the heap can be destroyed in the middle of the test and its address range
	// examined afterwards.
	auto pHeap = std::make_unique<CHeap_Tracked>();
	// Start addresses are noted while the blocks are live, as the tree no longer has them after
	// the flush. Two requests may share a chunk; its address is then simply checked twice.
	std::vector<umint> ChunkStarts;
	for (umint Request : {umint(10), umint(1000), umint(100000), umint(5 << 20)})
	{
		umint Size = Request;
		void *p = pHeap->f_Alloc(Size);
		NThread::TCLock<CHeap_Tracked::CLock> Lock(pHeap->f_GetLock());
		ChunkStarts.push_back(CHeap_Tracked::CChunkBase::fs_Find(pHeap->f_GetChunkTree(), umint(p))->m_Start);
	}

	// Flush: every chunk goes, blocks in use or not, and the heap serves again.
	pHeap->f_Flush();
	// f_GetChunkTree returns the address of the root link, so a null there means the tree is
	// empty.
	EXPECT_EQ(*pHeap->f_GetChunkTree(), nullptr);
	for (umint Start : ChunkStarts)
	{
		// VirtualQuery only asks about the address and does not read through it. This runs before
		// the next f_Alloc, which could reserve the same range again and make it look unreleased.
		MEMORY_BASIC_INFORMATION Info;
		ASSERT_NE(VirtualQuery(reinterpret_cast<void *>(Start), &Info, sizeof(Info)), 0u);
		EXPECT_EQ(Info.State, umint(MEM_FREE)) << std::hex << Start;
	}
	umint Size = 100;
	void *p = pHeap->f_Alloc(Size);
	ASSERT_NE(p, nullptr);
	// Must be read before the reset, since the tree goes away with the heap.
	umint Start;
	{
		NThread::TCLock<CHeap_Tracked::CLock> Lock(pHeap->f_GetLock());
		Start = CHeap_Tracked::CChunkBase::fs_Find(pHeap->f_GetChunkTree(), umint(p))->m_Start;
	}

	// Teardown with a block still in use.
	pHeap.reset();
	MEMORY_BASIC_INFORMATION Info;
	ASSERT_NE(VirtualQuery(reinterpret_cast<void *>(Start), &Info, sizeof(Info)), 0u);
	EXPECT_EQ(Info.State, umint(MEM_FREE));
}

TEST(CHeapCombined, EightThreadSoakThenEveryEngineWalks)
{
	CHeap_Tracked Heap;
	constexpr int c_nThreads = 8;
	// Kept short: under Wine every contended hand-over of the heap's lock is a semaphore round trip.
	constexpr int c_nSteps = 3000;
	std::atomic<int> nErrors{0};
	std::vector<std::thread> Threads;
	for (int t = 0; t < c_nThreads; ++t)
	{
		// The thread number is captured by value because the loop changes it; the rest is by
		// reference and outlives the threads, which are joined below. Mismatches go into the
		// atomic counter and are asserted once after the joins.
		Threads.emplace_back([&, t] {
			// m_Size is the number of patterned bytes, at most 64, not the size of the block.
			struct CLive
			{
				void *m_p;
				umint m_Size;
				unsigned m_Seed;
			};
			std::vector<CLive> Live;
			Live.reserve(256);
			// Xorshift would stay at zero forever if started there. An odd constant times 1 to 8
			// is never zero modulo 2^32, and it gives each thread its own repeatable sequence.
			uint32_t Random = 0x9E3779B9u * (t + 1);
			auto fRandom = [&] {
				Random ^= Random << 13;
				Random ^= Random >> 17;
				Random ^= Random << 5;
				return Random;
			};
			// Mostly small, some medium, a few large.
			auto fSize = [&]() -> umint {
				// Shares are 70% for 0 to 199 bytes, 25% for 200 to 4199, 4% for 4000 to 603999,
				// which straddles the medium limit, and 1% from 524237 up, which is always large.
				uint32_t Kind = fRandom() % 100;
				if (Kind < 70)
					return fRandom() % 200;
				if (Kind < 95)
					return 200 + fRandom() % 4000;
				if (Kind < 99)
					return 4000 + fRandom() % 600000;
				return 524237 + fRandom() % (3 << 20);
			};
			for (int Step = 0; Step < c_nSteps; ++Step)
			{
				uint32_t Op = fRandom() % 100;
				// Below 8 live blocks this always allocates, which also keeps Live.size() from
				// being zero in the modulo of the other branches. At 200 blocks the allocating
				// share falls through to the resize branch.
				if (Live.size() < 8 || (Op < 45 && Live.size() < 200))
				{
					umint Size = fSize();
					void *p = Heap.f_Alloc(Size);
					unsigned Seed = fRandom();
					umint Touched = Size < 64 ? Size : 64;
					fg_Fill(p, Touched, Seed);
					Live.push_back({p, Touched, Seed});
				}
				else if (Op < 75)
				{
					size_t i = fRandom() % Live.size();
					umint Size = fSize();
					void *p = Heap.f_Resize(Live[i].m_p, Size);
					// Only bytes present in both blocks can be checked. Once a 64-byte pattern has
					// passed through a 30-byte block, 30 is what is tracked, even if the block
					// later grows.
					umint Kept = Live[i].m_Size < Size ? Live[i].m_Size : Size;
					if (!fg_Holds(p, Kept, Live[i].m_Seed))
						++nErrors;
					// Restores the pattern after a mismatch, so one damaged block is not counted
					// again at later steps.
					fg_Fill(p, Kept, Live[i].m_Seed);
					Live[i] = {p, Kept, Live[i].m_Seed};
				}
				else if (Op < 80)
				{
					size_t i = fRandom() % Live.size();
					umint Size = fSize();
					void *p = Heap.f_Realloc(Live[i].m_p, Size);
					umint Touched = Size < 64 ? Size : 64;
					// Writes the pattern afresh without checking the old bytes, as no claim is
					// made about them after f_Realloc.
					fg_Fill(p, Touched, Live[i].m_Seed);
					Live[i] = {p, Touched, Live[i].m_Seed};
				}
				else
				{
					size_t i = fRandom() % Live.size();
					if (!fg_Holds(Live[i].m_p, Live[i].m_Size, Live[i].m_Seed))
						++nErrors;
					if (Heap.f_GetSize(Live[i].m_p) < Live[i].m_Size)
						++nErrors;
					Heap.f_Free(Live[i].m_p);
					// Fills the gap with the last entry, which is cheap since order does not
					// matter. If i is the last entry it is assigned to itself and then removed.
					Live[i] = Live.back();
					Live.pop_back();
				}
			}
			for (auto &Entry : Live)
			{
				if (!fg_Holds(Entry.m_p, Entry.m_Size, Entry.m_Seed))
					++nErrors;
				Heap.f_Free(Entry.m_p);
			}
		});
	}
	for (auto &Thread : Threads)
		Thread.join();
	EXPECT_EQ(nErrors.load(), 0);
	fg_CheckHeap(Heap);
	EXPECT_EQ(Heap.f_GetLock().f_GetLockCount(), 0);
}

TEST(CHeapCombined, AllocatorPolicyReachesTheProcessHeap)
{
	// 300 bytes plus 2 of overhead round up to a 304-byte block, which leaves 302 usable.
	umint Size = 300;
	void *p = CAllocator_Heap::f_Alloc(Size);
	EXPECT_EQ(Size, 302u);
	EXPECT_TRUE(fg_GetTrackedHeap().f_Owns(p));
	EXPECT_EQ(CAllocator_Heap::f_GetSize(p), 302u);
	umint NewSize = 5000;
	std::memset(p, 0x5A, 302);
	p = CAllocator_Heap::f_Resize(p, NewSize);
	// Index 301 is the last usable byte of the old block, beyond the 300 requested, so this shows
	// that the whole usable size was copied into the medium block.
	EXPECT_EQ(static_cast<unsigned char *>(p)[301], 0x5A);
	EXPECT_EQ(fg_GetTrackedHeap().f_GetEngineIndex(p), EEngine::EEngine_Medium);
	CAllocator_Heap::f_Free(p);
	CAllocator_Heap::f_Free(nullptr);
	EXPECT_EQ(CAllocator_Heap::f_GetSize(nullptr), 0u);
	EXPECT_STREQ(fg_GetTypeName<CAllocator_Heap>(), "class NVel::NMem::CAllocator_Heap");
	// Both calls must yield the same object, or blocks could be freed to a heap other than the one
	// they came from.
	EXPECT_EQ(&fg_GetTrackedHeap(), &fg_GetTrackedHeap());
}
