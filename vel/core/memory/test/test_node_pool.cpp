#include "vel/core/memory/node_pool.h"

#include "vel/core/memory/exception.h"
#include "vel/core/memory/heap_standalone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

using namespace NVel;
using namespace NVel::NMem;

namespace
{
	// Block source that counts, records what it handed out and can be told to refuse.
	struct CTestAllocator
	{
		static inline mint ms_nAllocs = 0;
		static inline mint ms_nFrees = 0;
		static inline bool ms_bRefuse = false;
		static inline bool ms_bThrow = false;
		static inline umint ms_Extra = 0;   // granted beyond the request
		static inline std::set<void *> ms_Live;

		static void fs_Reset()
		{
			ms_nAllocs = ms_nFrees = 0;
			ms_bRefuse = ms_bThrow = false;
			ms_Extra = 0;
			ms_Live.clear();
		}

		static void *f_Alloc(umint &io_Size)
		{
			if (ms_bThrow)
				DVelThrow(NException::CExceptionMemory, "refused by test");
			if (ms_bRefuse)
				return nullptr;
			io_Size += ms_Extra;
			void *p = std::malloc(io_Size);
			++ms_nAllocs;
			ms_Live.insert(p);
			return p;
		}
		static void f_Free(void *_p)
		{
			if (!_p)
				return;
			++ms_nFrees;
			ms_Live.erase(_p);
			std::free(_p);
		}
	};

	using CPool24 = TCNodePool<24, CTestAllocator>;

	class CNodePoolTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			CTestAllocator::fs_Reset();
		}
		void TearDown() override
		{
			EXPECT_TRUE(CTestAllocator::ms_Live.empty());
		}

		static void fs_Check(CPool24 const &_Pool)
		{
			char const *pError = _Pool.f_Validate();
			ASSERT_EQ(pError, nullptr) << pError;
		}
	};
}

TEST_F(CNodePoolTest, FirstBlockFillsInAddressOrderThen129thOpensSecond)
{
	CPool24 Pool;
	EXPECT_EQ(CPool24::mc_CellSize, 32u);
	std::vector<char *> Cells;
	for (int i = 0; i < 128; ++i)
	{
		Cells.push_back(static_cast<char *>(Pool.f_Alloc()));
		fs_Check(Pool);
		if (i > 0)
		{
			EXPECT_EQ(Cells[i] - Cells[i - 1], 32) << i; // lowest-addressed cell first
		}
	}
	EXPECT_EQ(CTestAllocator::ms_nAllocs, 1);
	auto Counts = Pool.f_GetCounts();
	EXPECT_EQ(Counts.m_nFull, 1);
	EXPECT_EQ(Counts.m_nPartial, 0);
	EXPECT_EQ(Counts.m_nUsedCells, 128);

	char *p129 = static_cast<char *>(Pool.f_Alloc());
	fs_Check(Pool);
	EXPECT_EQ(CTestAllocator::ms_nAllocs, 2);
	Counts = Pool.f_GetCounts();
	EXPECT_EQ(Counts.m_nFull, 1);
	EXPECT_EQ(Counts.m_nPartial, 1);
	// The first cell of the new block follows the 40-byte block header and the cell's own word.
	EXPECT_EQ(std::uintptr_t(p129) % 8, 0u);

	Pool.f_Free(p129);
	for (char *p : Cells)
		Pool.f_Free(p);
	fs_Check(Pool);
}

TEST_F(CNodePoolTest, FreedCellIsReusedAndFullBlockBecomesFirstCandidate)
{
	CPool24 Pool;
	std::vector<void *> Cells;
	for (int i = 0; i < 200; ++i)
		Cells.push_back(Pool.f_Alloc());
	fs_Check(Pool);

	// Cell 5 lies in the first (full) block; freeing it moves that block in front of the partial one.
	void *pFreed = Cells[5];
	Pool.f_Free(pFreed);
	fs_Check(Pool);
	EXPECT_EQ(Pool.f_GetCounts().m_nFull, 0);
	EXPECT_EQ(Pool.f_GetCounts().m_nPartial, 2);
	EXPECT_EQ(Pool.f_Alloc(), pFreed);
	fs_Check(Pool);

	// Last in, first out within a block.
	Pool.f_Free(Cells[150]);
	Pool.f_Free(Cells[151]);
	EXPECT_EQ(Pool.f_Alloc(), Cells[151]);
	EXPECT_EQ(Pool.f_Alloc(), Cells[150]);
	fs_Check(Pool);

	for (void *p : Cells)
		Pool.f_Free(p);
	fs_Check(Pool);
}

TEST_F(CNodePoolTest, OneEmptyBlockIsKeptTheSecondReleasesIt)
{
	CPool24 Pool;
	std::vector<void *> First, Second;
	for (int i = 0; i < 128; ++i)
		First.push_back(Pool.f_Alloc());
	for (int i = 0; i < 128; ++i)
		Second.push_back(Pool.f_Alloc());
	EXPECT_EQ(CTestAllocator::ms_nAllocs, 2);

	for (void *p : First)
		Pool.f_Free(p);
	fs_Check(Pool);
	EXPECT_EQ(CTestAllocator::ms_nFrees, 0); // kept
	EXPECT_EQ(Pool.f_GetCounts().m_nEmpty, 1);

	for (void *p : Second)
		Pool.f_Free(p);
	fs_Check(Pool);
	EXPECT_EQ(CTestAllocator::ms_nFrees, 1); // the first empty one went back
	EXPECT_EQ(Pool.f_GetCounts().m_nEmpty, 1);

	// The kept block serves again without a heap call, from its last freed cell.
	void *p = Pool.f_Alloc();
	EXPECT_EQ(CTestAllocator::ms_nAllocs, 2);
	EXPECT_EQ(p, Second.back());
	fs_Check(Pool);
	Pool.f_Free(p);

	// A block that repeatedly empties and fills is not returned in between.
	for (int Round = 0; Round < 10; ++Round)
	{
		void *q = Pool.f_Alloc();
		Pool.f_Free(q);
	}
	EXPECT_EQ(CTestAllocator::ms_nAllocs, 2);
	EXPECT_EQ(CTestAllocator::ms_nFrees, 1);
}

TEST_F(CNodePoolTest, GrantedExtraBecomesCells)
{
	CTestAllocator::ms_Extra = 100; // three more 32-byte cells fit
	CPool24 Pool;
	std::vector<void *> Cells;
	for (int i = 0; i < 131; ++i)
		Cells.push_back(Pool.f_Alloc());
	EXPECT_EQ(CTestAllocator::ms_nAllocs, 1);
	fs_Check(Pool);
	Cells.push_back(Pool.f_Alloc());
	EXPECT_EQ(CTestAllocator::ms_nAllocs, 2);
	for (void *p : Cells)
		Pool.f_Free(p);
}

TEST_F(CNodePoolTest, ExhaustionIsReportedNotANullCell)
{
	CPool24 Pool;
	std::vector<void *> Cells;
	for (int i = 0; i < 128; ++i)
		Cells.push_back(Pool.f_Alloc());

	for (bool bThrow : {false, true})
	{
		CTestAllocator::ms_bRefuse = !bThrow;
		CTestAllocator::ms_bThrow = bThrow;
		EXPECT_THROW(Pool.f_Alloc(), NException::CExceptionMemory) << bThrow;
		fs_Check(Pool);
		EXPECT_EQ(Pool.f_GetCounts().m_nUsedCells, 128);
	}

	// Once the heap gives again, the pool goes on.
	CTestAllocator::ms_bRefuse = CTestAllocator::ms_bThrow = false;
	Cells.push_back(Pool.f_Alloc());
	fs_Check(Pool);
	for (void *p : Cells)
		Pool.f_Free(p);
}

TEST_F(CNodePoolTest, FreeNullAndTeardownReleaseEverything)
{
	{
		CPool24 Pool;
		Pool.f_Free(nullptr);
		for (int i = 0; i < 300; ++i)
			Pool.f_Alloc(); // left in use: the pool's teardown releases the blocks
		EXPECT_EQ(CTestAllocator::ms_nAllocs, 3);
		fs_Check(Pool);
	}
	EXPECT_EQ(CTestAllocator::ms_nFrees, 3);
}

TEST_F(CNodePoolTest, RandomTrafficKeepsInvariants)
{
	CPool24 Pool;
	std::vector<std::pair<char *, unsigned char>> Live;
	unsigned Seed = 12345;
	auto fRand = [&] { Seed = Seed * 1103515245u + 12345u; return Seed >> 8; };
	for (int Step = 0; Step < 5000; ++Step)
	{
		if (Live.empty() || fRand() % 100 < 55)
		{
			char *p = static_cast<char *>(Pool.f_Alloc());
			unsigned char Mark = (unsigned char)fRand();
			std::memset(p, Mark, 24);
			Live.push_back({p, Mark});
		}
		else
		{
			size_t i = fRand() % Live.size();
			for (int b = 0; b < 24; ++b)
				ASSERT_EQ((unsigned char)Live[i].first[b], Live[i].second) << "payload overwritten";
			Pool.f_Free(Live[i].first);
			Live[i] = Live.back();
			Live.pop_back();
		}
		if (Step % 97 == 0)
			fs_Check(Pool);
	}
	fs_Check(Pool);
	EXPECT_EQ(Pool.f_GetCounts().m_nUsedCells, mint(Live.size()));
	for (auto &Entry : Live)
		Pool.f_Free(Entry.first);
	fs_Check(Pool);
	EXPECT_LE(Pool.f_GetCounts().m_nEmpty, 1);
}

TEST(NodePoolNonTracked, CellsComeFromTheNonTrackedHeap)
{
	TCNodePool<40> Pool;
	void *p = Pool.f_Alloc();
	ASSERT_NE(p, nullptr);
	// The block holding the cell is a non-tracked heap block.
	EXPECT_TRUE(fg_GetNonTrackedHeap().f_Owns(p));
	std::memset(p, 0xAB, 40);
	ASSERT_EQ(Pool.f_Validate(), nullptr);
	Pool.f_Free(p);
	ASSERT_EQ(Pool.f_Validate(), nullptr);
}
