/*
 * Runs the virtual memory functions against the process's real address space and checks the
 * outcome with VirtualQuery or with the same request made directly to Windows. Regions are
 * recorded in the fixture so that teardown can release them; a region that a test frees itself
 * must stay out of that list. A size goes in as the wish and comes back as the reserved size, so a
 * variable used twice carries the rounded value into the second call. Expected error texts are
 * built from the code Windows reports, which keeps them independent of the system's language.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "vel/core/memory/exception.h"
#include "vel/core/memory/virtual_memory.h"
#include "vel/runtime/system/system_error.h"
#include "vel/str/str.h"

using namespace NVel;
using namespace NVel::NSys;
using NVel::NException::CExceptionMemory;

namespace
{
	DWORD fg_State(void const *_pAddress)
	{
		// Zeroed so that a failed query returns state 0, which equals neither MEM_COMMIT nor
		// MEM_RESERVE and fails the caller's comparison as well.
		MEMORY_BASIC_INFORMATION Info = {};
		EXPECT_EQ(VirtualQuery(_pAddress, &Info, sizeof(Info)), sizeof(Info));
		return Info.State;
	}

	// The region that VirtualQuery reports from the address on: same state and protection.
	SIZE_T fg_RegionSize(void const *_pAddress)
	{
		MEMORY_BASIC_INFORMATION Info = {};
		VirtualQuery(_pAddress, &Info, sizeof(Info));
		return Info.RegionSize;
	}

	// Frees what a test reserved, also when an expectation fails on the way.
	class CVirtualMemoryFixture : public ::testing::Test
	{
	protected:
		// Runs after a fatal assertion too. The hint switch is process-wide, so leaving it on
		// would make later tests search from the top whatever hint they pass.
		void TearDown() override
		{
			for (void *pRegion : m_Regions)
				EXPECT_TRUE(fg_Mem_VirtualFree(pRegion));
			fg_SetAddressHintsOff(false);
		}

		// Writes the reserved size back through io_Size. If the allocation throws, nothing is
		// recorded, so teardown has nothing to release for that call.
		void *fp_Alloc(umint &io_Size, void *_pAddress, uint32_t _Type, uint32_t _Node = mc_NumaNodeNone, umint _Alignment = 0)
		{
			void *pRegion = fg_AllocVirtualMemory(io_Size, _pAddress, _Type, _Node, _Alignment);
			EXPECT_NE(pRegion, nullptr);
			m_Regions.push_back(pRegion);
			return pRegion;
		}

		std::vector<void *> m_Regions;
		// Widened from 32 bits to umint, so products such as 4 * m_Granularity are computed in the
		// type the allocator takes.
		umint const m_Granularity = fg_GetAllocationGranularity();
	};

	// The message an impossible request must carry: the prefix and the system's text for the error.
	std::string fg_ExpectedRefusal(char const *_pCall, DWORD _Error)
	{
		return std::string("Windows returned an error from ") + _pCall + ": " + fg_GetSystemErrorStr(_Error).f_GetStr();
	}
}

TEST_F(CVirtualMemoryFixture, SystemValues)
{
	CVirtualMemoryInfo const &Info = fg_GetVirtualMemoryInfo();
	EXPECT_EQ(Info.m_AllocationGranularity, 0x10000u);
	EXPECT_GE(Info.m_LargePageSize, Info.m_PageSize);
	// A power of two shares no bit with its predecessor: 0x200000 & 0x1FFFFF is 0. The rounding
	// mask depends on this.
	EXPECT_EQ(Info.m_LargePageSize & (Info.m_LargePageSize - 1), 0u);
	EXPECT_EQ(fg_GetAllocationUnit(mc_MemReserve), m_Granularity);
	EXPECT_EQ(fg_GetAllocationUnit(mc_MemReserve | mc_MemLargePages), std::max<umint>(Info.m_LargePageSize, m_Granularity));

	umint Rounded = 0;
	EXPECT_TRUE(fg_RoundUpToMultiple(1, 0x10000, Rounded));
	EXPECT_EQ(Rounded, 0x10000u);
	// The mask is 0xFFFF, and a size only 5 below the maximum exceeds the maximum minus 0xFFFF, so
	// the addition would wrap and the function refuses.
	EXPECT_FALSE(fg_RoundUpToMultiple(~umint(0) - 5, 0x10000, Rounded));
}

TEST_F(CVirtualMemoryFixture, SizesRoundToTheGranularity)
{
	struct CCase
	{
		umint m_Size;
		umint m_Expected;
	};
	// Zero, and both sides of the rounding boundary: with 65536, a size of 65535 still fits one
	// unit while 65537 needs two.
	CCase const Cases[] = {
		{0, m_Granularity},
		{1, m_Granularity},
		{m_Granularity - 1, m_Granularity},
		{m_Granularity, m_Granularity},
		{m_Granularity + 1, 2 * m_Granularity},
	};
	for (CCase const &Case : Cases)
	{
		umint Size = Case.m_Size;
		void *pRegion = fp_Alloc(Size, fg_AddressHint(mc_AddressHintTop), mc_MemReserve);
		EXPECT_EQ(Size, Case.m_Expected) << Case.m_Size;
		EXPECT_EQ(reinterpret_cast<uintptr_t>(pRegion) % m_Granularity, 0u);
		EXPECT_EQ(fg_State(pRegion), DWORD(MEM_RESERVE));
		EXPECT_GE(fg_RegionSize(pRegion), SIZE_T(Case.m_Expected));
	}
}

TEST_F(CVirtualMemoryFixture, CommitOnlyOnRequest)
{
	umint Size = 4 * m_Granularity;
	char *pReserved = static_cast<char *>(fp_Alloc(Size, fg_AddressHint(mc_AddressHintTop), mc_MemReserve));
	EXPECT_EQ(fg_State(pReserved), DWORD(MEM_RESERVE));

	// Commits just the second of four units; the first must stay reserved, which shows that the
	// commit does not spread to its neighbour.
	fg_Mem_VirtualCommit(pReserved + m_Granularity, m_Granularity);
	EXPECT_EQ(fg_State(pReserved), DWORD(MEM_RESERVE));
	EXPECT_EQ(fg_State(pReserved + m_Granularity), DWORD(MEM_COMMIT));
	// Exactly one unit, because the pages after it are still only reserved and so end the region.
	EXPECT_EQ(fg_RegionSize(pReserved + m_Granularity), SIZE_T(m_Granularity));
	memset(pReserved + m_Granularity, 0xAB, m_Granularity);

	EXPECT_TRUE(fg_Mem_VirtualDecommit(pReserved + m_Granularity, m_Granularity));
	EXPECT_EQ(fg_State(pReserved + m_Granularity), DWORD(MEM_RESERVE));

	umint CommittedSize = 1;
	char *pCommitted = static_cast<char *>(fp_Alloc(CommittedSize, fg_AddressHint(mc_AddressHintBottom), mc_MemReserve | mc_MemCommit));
	EXPECT_EQ(fg_State(pCommitted), DWORD(MEM_COMMIT));
	// CommittedSize was rounded up from 1, so this writes the last byte of the whole unit and
	// would fault if only the requested byte's page were committed.
	pCommitted[CommittedSize - 1] = 1;
}

TEST_F(CVirtualMemoryFixture, AlignedReservation)
{
	// 4 MiB is far above the 64 KiB granularity, so a base chosen by the system is often
	// misaligned and the allocator's retry path gets used.
	umint const Alignment = 4 * 1024 * 1024;
	struct CCase
	{
		uint32_t m_Type;
		DWORD m_State;
	};
	CCase const Cases[] = {{mc_MemReserve | mc_MemCommit, MEM_COMMIT}, {mc_MemReserve, MEM_RESERVE}};
	for (uintptr_t Hint : {mc_AddressHintTop, mc_AddressHintBottom})
	{
		for (CCase const &Case : Cases)
		{
			umint Size = 1;
			void *pRegion = fp_Alloc(Size, fg_AddressHint(Hint), Case.m_Type, mc_NumaNodeNone, Alignment);
			EXPECT_EQ(reinterpret_cast<uintptr_t>(pRegion) % Alignment, 0u);
			// The alignment also acts as the rounding unit when it is the larger one, so 1 byte
			// becomes 4 MiB.
			EXPECT_EQ(Size, Alignment);
			// An aligned region is reserved first and committed in a separate step; the state
			// shows that the second step happened exactly when it was asked for.
			EXPECT_EQ(fg_State(pRegion), Case.m_State);
			EXPECT_GE(fg_RegionSize(pRegion), SIZE_T(Alignment));
			// Exactly the aligned size: nothing of an over-sized attempt is left reserved behind it.
			MEMORY_BASIC_INFORMATION Info = {};
			VirtualQuery(pRegion, &Info, sizeof(Info));
			EXPECT_EQ(Info.AllocationBase, pRegion);
		}
	}

	// An exact address that is not aligned is given up for an aligned region (and the search ends).
	// The hint has room for the whole request, so an exact reservation there would succeed every time.
	umint Probe = 3 * Alignment;
	// Finds 12 MiB of free space. It is not recorded in m_Regions because it is released at once
	// and serves only as a source of a free address.
	char *pFree = static_cast<char *>(fg_AllocVirtualMemory(Probe, fg_AddressHint(mc_AddressHintTop), mc_MemReserve, mc_NumaNodeNone, 0));
	ASSERT_TRUE(fg_Mem_VirtualFree(pFree));
	// Rounds up to the next 4 MiB boundary, then steps one granularity past it: a free block at
	// 0x10010000 gives 0x10400000 and then 0x10410000. The 4 MiB request from there ends at
	// 0x10810000, inside the 12 MiB that were free.
	uintptr_t FirstAligned = (reinterpret_cast<uintptr_t>(pFree) + Alignment - 1) & ~uintptr_t(Alignment - 1);
	char *pMisaligned = reinterpret_cast<char *>(FirstAligned + m_Granularity);
	umint AlignedSize = 1;
	void *pAligned = fp_Alloc(AlignedSize, pMisaligned, mc_MemReserve | mc_MemCommit, mc_NumaNodeNone, Alignment);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(pAligned) % Alignment, 0u);
	EXPECT_EQ(AlignedSize, Alignment);

	// An alignment below the granularity changes nothing.
	umint Size = 100;
	// The request still takes the aligned path, but 4096 is below the unit, so 100 bytes round to
	// one granularity, and a base on a 64 KiB boundary already satisfies it.
	fp_Alloc(Size, fg_AddressHint(mc_AddressHintTop), mc_MemReserve, mc_NumaNodeNone, 4096);
	EXPECT_EQ(Size, m_Granularity);
}

TEST_F(CVirtualMemoryFixture, LargePagesFallBackToOrdinaryPages)
{
	umint const Unit = fg_GetAllocationUnit(mc_MemLargePages);
	// Windows takes large pages only when reserving and committing together, so the second type
	// exercises the fallback whatever privilege the process holds.
	for (uint32_t Type : {mc_MemReserve | mc_MemCommit | mc_MemLargePages, mc_MemReserve | mc_MemLargePages})
	{
		for (uintptr_t Hint : {mc_AddressHintTop, mc_AddressHintBottom})
		{
			umint Size = 1;
			char *pRegion = static_cast<char *>(fp_Alloc(Size, fg_AddressHint(Hint), Type));
			// Rounding happens before the first attempt, so the size is the large-page unit even
			// when ordinary pages end up behind it.
			EXPECT_EQ(Size, Unit);
			EXPECT_EQ(Size % m_Granularity, 0u);
			// Touching memory that is only reserved would fault, so the first and last byte are
			// written only for committed regions.
			if (Type & mc_MemCommit)
			{
				pRegion[0] = 1;
				pRegion[Size - 1] = 2;
			}
		}
	}

	// Through the heaps' entry point: large pages only with the privilege, memory either way.
	bool bPrivilege = fg_TryEnableLockMemoryPrivilege();
	EXPECT_EQ(fg_TryEnableLockMemoryPrivilege(), bPrivilege);   // remembered
	umint Size = 1;
	void *pPages = NMem::fg_AllocPages(Size, fg_AddressHint(mc_AddressHintTop), NMem::mc_AllocPages_LargePages, mc_NumaNodeNone);
	m_Regions.push_back(pPages);
	EXPECT_EQ(fg_State(pPages), DWORD(MEM_COMMIT));
	// Without the privilege the large-page flag is not passed on, and 1 byte rounds to the plain
	// granularity.
	EXPECT_EQ(Size, bPrivilege ? Unit : m_Granularity);

	Size = 1;
	void *pReserved = NMem::fg_AllocPages(Size, fg_AddressHint(mc_AddressHintTop), NMem::mc_AllocPages_ReserveOnly, mc_NumaNodeNone);
	m_Regions.push_back(pReserved);
	EXPECT_EQ(fg_State(pReserved), DWORD(MEM_RESERVE));
}

TEST_F(CVirtualMemoryFixture, AddressHints)
{
	umint Size = m_Granularity;
	uintptr_t Top = reinterpret_cast<uintptr_t>(fp_Alloc(Size, fg_AddressHint(mc_AddressHintTop), mc_MemReserve));
	uintptr_t Top2 = reinterpret_cast<uintptr_t>(fp_Alloc(Size, fg_AddressHint(mc_AddressHintTop2), mc_MemReserve));
	uintptr_t Bottom = reinterpret_cast<uintptr_t>(fp_Alloc(Size, fg_AddressHint(mc_AddressHintBottom), mc_MemReserve));
	EXPECT_GT(Top, Bottom);
	EXPECT_GT(Top2, Bottom);

	// An exact address that is free is taken; one that is taken falls back to any address.
	umint Probe = m_Granularity;
	// Learns an address that is free right now. The exact-address check below relies on nothing
	// else in the process taking it in between.
	void *pFree = fg_AllocVirtualMemory(Probe, fg_AddressHint(mc_AddressHintTop), mc_MemReserve, mc_NumaNodeNone, 0);
	ASSERT_TRUE(fg_Mem_VirtualFree(pFree));
	void *pExact = fp_Alloc(Size, pFree, mc_MemReserve);
	EXPECT_EQ(pExact, pFree);
	// pExact still occupies this address, so the exact attempt fails and the allocator lets the
	// system choose.
	void *pFallback = fp_Alloc(Size, pFree, mc_MemReserve);
	EXPECT_NE(pFallback, pFree);

	// Late in the teardown every hint searches from the top.
	fg_SetAddressHintsOff(true);
	EXPECT_TRUE(fg_GetAddressHintsOff());
	uintptr_t Late = reinterpret_cast<uintptr_t>(fp_Alloc(Size, fg_AddressHint(mc_AddressHintBottom), mc_MemReserve));
	// The bottom hint is passed but overridden, so the region has to lie above the one that a real
	// bottom search found earlier.
	EXPECT_GT(Late, Bottom);
	EXPECT_NE(reinterpret_cast<void *>(Late), pFree);
}

TEST_F(CVirtualMemoryFixture, NumaNode)
{
	umint Size = 1;
	// Node 0 exists on single-node machines too, so the NUMA call can be tested anywhere; the size
	// rules are the same as without a node.
	void *pRegion = fp_Alloc(Size, fg_AddressHint(mc_AddressHintTop), mc_MemReserve | mc_MemCommit, 0);
	EXPECT_EQ(fg_State(pRegion), DWORD(MEM_COMMIT));
	EXPECT_EQ(Size, m_Granularity);
}

TEST_F(CVirtualMemoryFixture, RefusalCarriesTheSystemText)
{
	// Far more than the address space: Windows refuses, and the message names the call and the reason.
	umint const Impossible = umint(1) << 62;
	// Cleared so that a nonzero code afterwards must come from the refused VirtualAlloc.
	SetLastError(0);
	// Uses the same type bits as the allocator does for a top hint, so both calls should be
	// refused with the same error. The size 2^62 is already a multiple of the unit and reaches
	// Windows unchanged.
	void *pDirect = VirtualAlloc(nullptr, SIZE_T(Impossible), MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE);
	ASSERT_EQ(pDirect, nullptr);
	DWORD Error = GetLastError();
	ASSERT_NE(Error, 0u);

	umint Size = Impossible;
	try
	{
		fg_AllocVirtualMemory(Size, fg_AddressHint(mc_AddressHintTop), mc_MemReserve, mc_NumaNodeNone, 0);
		FAIL() << "no exception";
	}
	catch (CExceptionMemory const &Exception)
	{
		EXPECT_TRUE(Exception.f_CheckInvariants());
		EXPECT_EQ(std::string(Exception.f_GetErrorStr().f_GetStr()), fg_ExpectedRefusal("VirtualAlloc", Error));
		EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionMemory");
		EXPECT_STREQ(Exception.f_GetFunction(), "fg_AllocVirtualMemory");
		EXPECT_GT(Exception.f_GetBackTrace().m_nFrames, 0u);
	}
	EXPECT_EQ(Size, Impossible);   // untouched on failure
}

TEST_F(CVirtualMemoryFixture, SizesNearTheTopOfTheRangeDoNotWrap)
{
	// With 64 KiB units the first two cannot be rounded without wrapping, the second being the
	// smallest such size. The third, 0xFFFFFFFFFFBFFFFF, rounds to 0xFFFFFFFFFFC00000 under both
	// alignments, so Windows itself has to refuse it.
	umint const Sizes[] = {~umint(0), ~umint(0) - m_Granularity + 2, ~umint(0) - (umint(4) << 20)};
	for (umint Wanted : Sizes)
	{
		for (umint Alignment : {umint(0), umint(4) << 20})
		{
			umint Size = Wanted;
			try
			{
				void *pRegion = fg_AllocVirtualMemory(Size, fg_AddressHint(mc_AddressHintTop), mc_MemReserve | mc_MemCommit, mc_NumaNodeNone, Alignment);
				// Recorded even though reaching this point is a failure, so that teardown still
				// releases the region.
				m_Regions.push_back(pRegion);
				ADD_FAILURE() << "a size of " << Wanted << " was served with " << Size << " bytes";
			}
			catch (CExceptionMemory const &Exception)
			{
				// Searching backwards from position 0 makes this a starts-with test. The rest is
				// left open because the error code differs between a rounding refusal and one by
				// Windows.
				EXPECT_EQ(std::string(Exception.f_GetErrorStr().f_GetStr()).rfind("Windows returned an error from VirtualAlloc: ", 0), 0u);
			}
			EXPECT_EQ(Size, Wanted);
		}
	}

	// Page allocations go the same way.
	umint Size = ~umint(0);
	EXPECT_THROW(NMem::fg_AllocPages(Size, fg_AddressHint(mc_AddressHintTop), 0, mc_NumaNodeNone), CExceptionMemory);
}

TEST_F(CVirtualMemoryFixture, AlignmentMustBeAPowerOfTwo)
{
	umint Size = 1;
	// 0x30000 & 0x2FFFF leaves 0x20000, so the request is rejected before anything is reserved.
	EXPECT_THROW(fg_AllocVirtualMemory(Size, fg_AddressHint(mc_AddressHintTop), mc_MemReserve, mc_NumaNodeNone, 3 * 65536), CExceptionMemory);
}

TEST_F(CVirtualMemoryFixture, CommitFailureThrowsFreeingNeverDoes)
{
	umint Size = m_Granularity;
	char *pRegion = static_cast<char *>(fp_Alloc(Size, fg_AddressHint(mc_AddressHintTop), mc_MemReserve));
	ASSERT_TRUE(fg_Mem_VirtualFree(pRegion));
	// The region is already released; left in the list, it would be freed a second time and fail
	// the check in teardown.
	m_Regions.clear();

	// Committing pages that are not reserved.
	SetLastError(0);
	// Makes the same refused commit directly to obtain the error code that the exception text must
	// match.
	ASSERT_EQ(VirtualAlloc(pRegion, m_Granularity, MEM_COMMIT, PAGE_READWRITE), nullptr);
	DWORD Error = GetLastError();
	try
	{
		fg_Mem_VirtualCommit(pRegion, m_Granularity);
		FAIL() << "no exception";
	}
	catch (CExceptionMemory const &Exception)
	{
		EXPECT_EQ(std::string(Exception.f_GetErrorStr().f_GetStr()), fg_ExpectedRefusal("VirtualAlloc", Error));
		EXPECT_STREQ(Exception.f_GetFunction(), "NVel::NSys::fg_Mem_VirtualCommit");
	}

	// A refused decommit or release reports false and throws nothing.
	EXPECT_FALSE(fg_Mem_VirtualDecommit(pRegion, m_Granularity));
	EXPECT_FALSE(fg_Mem_VirtualFree(pRegion));
	EXPECT_TRUE(fg_Mem_VirtualFree(nullptr));
	// Size and flags are ignored, so odd values change nothing for null.
	EXPECT_TRUE(fg_Mem_VirtualFree(nullptr, 123, 1));
}
