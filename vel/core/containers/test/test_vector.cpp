/*
 * Checks the growable vector's contents, block sizes, growth policy, error reports and element
 * lifetimes. A counting heap records request sizes, counts frees and can refuse memory, while
 * element types that count or throw on destruction expose a lost, repeated or mistimed destructor
 * call. Most tests drive one operation to its boundaries and then ask the vector for an invariant
 * fault. Near the end, a long random run compares the vector with a standard vector of strings
 * after each step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vel/core/containers/unique_pointer.h"
#include "vel/core/containers/vector.h"

using NVel::mint;
using NVel::umint;
using NVel::NContainer::CExceptionListBoundCheck;
using NVel::NContainer::TCVector;
using NVel::NException::CExceptionMemory;

namespace
{
	// Tracked heap, with every request size recorded and refusals on demand.
	struct CCountingHeap
	{
		// Static because the vector takes its heap as a type; a test that reads these has to call
		// fs_Reset first, or it sees the figures of earlier tests.
		static inline std::vector<umint> ms_Requests;
		static inline mint ms_nFrees = 0;
		static inline bool ms_bRefuse = false;

		static void fs_Reset()
		{
			ms_Requests.clear();
			ms_nFrees = 0;
			ms_bRefuse = false;
		}
		static void *f_Alloc(umint &io_Size)
		{
			// Recorded before the refusal, so an unchanged count proves that the heap was not even
			// asked.
			ms_Requests.push_back(io_Size);
			if (ms_bRefuse)
				DVelThrow(CExceptionMemory, "refused by the test");
			return NVel::NMem::CAllocator_Heap::f_Alloc(io_Size);
		}
		static void f_Free(void *_pBlock) noexcept
		{
			// Null is left out of the count, so ms_nFrees counts real blocks only.
			if (_pBlock)
				++ms_nFrees;
			NVel::NMem::CAllocator_Heap::f_Free(_pBlock);
		}
		static umint f_GetSize(void const *_pBlock) noexcept
		{
			return NVel::NMem::CAllocator_Heap::f_GetSize(_pBlock);
		}
	};

	template <typename t_CType>
	using TCCountedVector = TCVector<t_CType, CCountingHeap>;

	// Stands in for the 16-byte multi-width string: a width tag and a counted handle.
	struct CWideRecord
	{
		// Counts constructed objects, including moved-from ones, until their destructor runs. A
		// test that compares it before and after sees both leaks and double destruction.
		static inline mint ms_nLive = 0;
		umint m_Tag = 0;
		std::string *m_pText = nullptr;

		// A null text is a valid empty record, which f_Text reports as an empty string; the random
		// test relies on this when SetLen adds elements.
		CWideRecord() noexcept
		{
			++ms_nLive;
		}
		explicit CWideRecord(char const *_pText)
			: m_Tag(1)
			, m_pText(new std::string(_pText))
		{
			++ms_nLive;
		}
		// Copies the text itself, so two records do not share a string that both destructors would
		// delete.
		CWideRecord(CWideRecord const &_Other)
			: m_Tag(_Other.m_Tag)
			, m_pText(_Other.m_pText ? new std::string(*_Other.m_pText) : nullptr)
		{
			++ms_nLive;
		}
		// Takes the text over and clears the source, whose destructor then deletes null. Declaring
		// this constructor also leaves the class without usable assignment, so a vector can place
		// these elements only by constructing them.
		CWideRecord(CWideRecord &&_Other) noexcept
			: m_Tag(_Other.m_Tag)
			, m_pText(_Other.m_pText)
		{
			_Other.m_Tag = 0;
			_Other.m_pText = nullptr;
			++ms_nLive;
		}
		~CWideRecord()
		{
			delete m_pText;
			--ms_nLive;
		}
		std::string f_Text() const
		{
			return m_pText ? *m_pText : std::string();
		}
	};
	static_assert(sizeof(CWideRecord) == 16);

	template <typename t_CVector>
	void fg_ExpectSound(t_CVector const &_Vector, bool _bExactAllowed = false)
	{
		// An exact block, whose capacity equals a length such as 20, breaks the usual power-of-two
		// capacity, so tests that ask for one must pass true.
		char const *pFault = _Vector.f_GetInvariantFault(_bExactAllowed);
		EXPECT_EQ(pFault, nullptr) << pFault;
	}

	template <typename t_CVector>
	void fg_FillBytes(t_CVector &_Vector, umint _Count)
	{
		for (umint i = 0; i < _Count; ++i)
		{
			// The value stored is the index it lands on, cut to a byte, so the pattern carries on
			// across calls and tests can compare Vector[i] with i.
			_Vector.f_Insert((unsigned char)_Vector.f_GetLen());
			fg_ExpectSound(_Vector);
		}
	}
}

TEST(Vector, EmptyVectorHasNoBlockAndRefusesIndexes)
{
	TCVector<unsigned char> Vector;
	EXPECT_EQ(Vector.f_GetLen(), 0u);
	EXPECT_EQ(Vector.f_GetArray(), nullptr);
	EXPECT_EQ(Vector.f_GetRange().first, nullptr);
	EXPECT_EQ(Vector.f_GetRange().second, nullptr);
	// Caught by hand instead of with EXPECT_THROW because the fields of the exception are compared
	// too; a change in the reported text or position fails here.
	try
	{
		(void)Vector[0];
		FAIL() << "index 0 of an empty vector was accepted";
	}
	catch (CExceptionListBoundCheck const &_Exception)
	{
		EXPECT_STREQ(_Exception.f_GetMessage(), "Tried to access element outside list");
		EXPECT_STREQ(_Exception.f_GetClassName(), "CExceptionListBoundCheck");
		EXPECT_STREQ(_Exception.f_GetFile(), "core/general/vel_list_vector");
		EXPECT_EQ(_Exception.f_GetLine(), 58);
		EXPECT_STREQ(_Exception.f_GetFunction(), "NVel::NContainer::CVectorBoundsCheck::fs_CheckBounds");
	}
}

TEST(Vector, IndexPastLengthThrowsAndLeavesVector)
{
	TCVector<int> Vector;
	Vector.f_Insert(7);
	Vector.f_Insert(8);
	EXPECT_EQ(Vector[1], 8);
	EXPECT_THROW((void)Vector[2], CExceptionListBoundCheck);
	// The largest index would be -1 in a signed comparison and would wrap to 0 if one were added,
	// so it catches a bounds check done either way.
	EXPECT_THROW((void)Vector[~umint(0)], CExceptionListBoundCheck);
	EXPECT_EQ(Vector.f_GetLen(), 2u);
	fg_ExpectSound(Vector);
}

// The first append asks for a block of capacity 16, rounded to 32 bytes with the header.
template <typename t_CType>
void fg_CheckFirstAppend(umint _ExpectedRequest)
{
	// The inner block ends the vector's life before the frees are counted.
	CCountingHeap::fs_Reset();
	{
		TCCountedVector<t_CType> Vector;
		Vector.f_Insert(t_CType());
		ASSERT_EQ(CCountingHeap::ms_Requests.size(), 1u);
		EXPECT_EQ(CCountingHeap::ms_Requests[0], _ExpectedRequest) << "element size " << sizeof(t_CType);
		EXPECT_EQ(Vector.f_GetCapacity(), 16u);
		fg_ExpectSound(Vector);
	}
	EXPECT_EQ(CCountingHeap::ms_nFrees, 1);
}

TEST(Vector, FirstAppendBlockSizes)
{
	// A block is a 16-byte header plus 16 elements, rounded up to a multiple of 32. Bytes give 16
	// + 16 = 32, 2-byte wchar_t gives 48 and so 64, 8-byte words give 144 and so 160, and 16-byte
	// records give 272 and so 288.
	fg_CheckFirstAppend<unsigned char>(32);
	fg_CheckFirstAppend<wchar_t>(64);
	fg_CheckFirstAppend<umint>(160);
	fg_CheckFirstAppend<CWideRecord>(288);
}

TEST(Vector, AppendsDoubleTheCapacityAt17And33)
{
	CCountingHeap::fs_Reset();
	TCCountedVector<unsigned char> Vector;
	struct
	{
		umint m_Length;
		umint m_Capacity;
		// Total heap requests so far: one for the first block and one more for each doubling.
		umint m_nRequests;
	} const Steps[] = {{1, 16, 1}, {16, 16, 1}, {17, 32, 2}, {32, 32, 2}, {33, 64, 3}, {64, 64, 3}, {65, 128, 4}};
	umint Length = 0;
	for (auto const &Step : Steps)
	{
		// Adds only the difference to the previous step, so one vector lives through the whole
		// table.
		fg_FillBytes(Vector, Step.m_Length - Length);
		Length = Step.m_Length;
		EXPECT_EQ(Vector.f_GetCapacity(), Step.m_Capacity) << "length " << Length;
		EXPECT_EQ(CCountingHeap::ms_Requests.size(), Step.m_nRequests) << "length " << Length;
	}
	for (umint i = 0; i < Length; ++i)
		ASSERT_EQ(Vector[i], (unsigned char)i);
}

TEST(Vector, KeepWindowOfSetLen)
{
	TCVector<unsigned char> Vector;
	Vector.f_SetLen(64);
	ASSERT_EQ(Vector.f_GetCapacity(), 64u);
	unsigned char *pBlock = Vector.f_GetArray();
	// Length 17 needs 32, the next power of two, and a capacity of up to twice the need is kept,
	// so 64 stays.
	Vector.f_SetLen(17);
	EXPECT_EQ(Vector.f_GetCapacity(), 64u);
	EXPECT_EQ(Vector.f_GetArray(), pBlock);
	fg_ExpectSound(Vector);
	// Length 16 needs 16, and 64 is more than twice that, so the contents move to a smaller block.
	Vector.f_SetLen(16);
	EXPECT_EQ(Vector.f_GetCapacity(), 16u);
	EXPECT_EQ(Vector.f_GetLen(), 16u);
	fg_ExpectSound(Vector);

	// Capacity 32 stays for every length from 1 to 32.
	TCVector<unsigned char> Small;
	Small.f_SetLen(32);
	unsigned char *pSmall = Small.f_GetArray();
	// Stops at 1: length 0 gives up the block, which is tested after the loop, and an unsigned
	// counter could not go below it.
	for (umint Length = 32; Length >= 1; --Length)
	{
		Small.f_SetLen(Length);
		ASSERT_EQ(Small.f_GetArray(), pSmall) << Length;
		ASSERT_EQ(Small.f_GetCapacity(), 32u);
		fg_ExpectSound(Small);
	}
	Small.f_SetLen(0);
	EXPECT_EQ(Small.f_GetArray(), nullptr);
}

TEST(Vector, SetLenKeepsContentsAcrossBlocks)
{
	TCVector<int> Vector;
	// 40 elements leave a capacity of 64, so shrinking to 10 has to carry the survivors into
	// another block.
	for (int i = 0; i < 40; ++i)
		Vector.f_Insert(i);
	Vector.f_SetLen(10); // 64 -> 16
	EXPECT_EQ(Vector.f_GetCapacity(), 16u);
	for (int i = 0; i < 10; ++i)
		ASSERT_EQ(Vector[i], i);
	fg_ExpectSound(Vector);
}

TEST(Vector, ExactSetLen)
{
	CCountingHeap::fs_Reset();
	TCCountedVector<unsigned char> Vector;
	// The second argument asks for a capacity of exactly the length, bypassing the rounding to 32.
	Vector.f_SetLen(20, true);
	EXPECT_EQ(Vector.f_GetCapacity(), 20u);
	fg_ExpectSound(Vector, true);
	std::memset(Vector.f_GetArray(), 0x5A, 20);
	size_t nRequests = CCountingHeap::ms_Requests.size();
	Vector.f_SetLen(20, true); // same length: nothing
	EXPECT_EQ(CCountingHeap::ms_Requests.size(), nRequests);
	// The 20-byte block could hold 19, but an exact request does not use the keep window; the fill
	// pattern shows that the contents were carried over.
	Vector.f_SetLen(19, true); // one shorter: still a new block of exactly 19
	EXPECT_EQ(CCountingHeap::ms_Requests.size(), nRequests + 1);
	EXPECT_EQ(Vector.f_GetCapacity(), 19u);
	for (umint i = 0; i < 19; ++i)
		ASSERT_EQ(Vector[i], 0x5A);
	fg_ExpectSound(Vector, true);
}

TEST(Vector, ImpossibleSetLenThrowsBeforeAllocatingAndKeepsVector)
{
	CCountingHeap::fs_Reset();
	TCCountedVector<unsigned char> Vector;
	fg_FillBytes(Vector, 5);
	unsigned char *pBlock = Vector.f_GetArray();
	size_t nRequests = CCountingHeap::ms_Requests.size();

	// With the 16-byte header and rounding to 32, the exact length ending in D1 is the first that
	// fails: D0 + 10 gives E0, already a multiple of 32, while E1 would round up to 2^64 and wrap
	// to 0. Without the exact flag the capacity must be a power of two, and above 2^63 the next
	// one does not fit.
	struct
	{
		umint m_Length;
		bool m_bExact;
	} const Cases[] = {
		{0xFFFFFFFFFFFFFFE0ull, true},
		{0xFFFFFFFFFFFFFFDFull, true}, // its block size would wrap past 2^64
		{0xFFFFFFFFFFFFFFD1ull, true},
		{0x8000000000000001ull, false}, // no power of two in 64 bits
		{~umint(0), false},
	};
	for (auto const &Case : Cases)
	{
		try
		{
			Vector.f_SetLen(Case.m_Length, Case.m_bExact);
			ADD_FAILURE() << "length " << Case.m_Length << " accepted";
		}
		catch (CExceptionMemory const &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetMessage(), "Out of memory trying to allocate objects in vector");
			EXPECT_EQ(_Exception.f_GetLine(), 2222);
			EXPECT_STREQ(_Exception.f_GetFile(), "core/general/vel_list_vector");
			// The text spells out the template arguments, so it names the counting heap here; the
			// f_Grow test expects the ordinary heap in the same place.
			EXPECT_STREQ(_Exception.f_GetFunction(),
				"NVel::NContainer::TCVector<unsigned char,class {anonymous}::CCountingHeap,class NVel::NContainer::CVectorBoundsCheckDefault,class "
				"NVel::NContainer::CVectorData,class NVel::NContainer::TCVectorStaticData_GrowDouble<16> >::f_SetLen");
		}
		// No new request means the length was rejected before the heap was reached, and the old
		// block was not touched.
		EXPECT_EQ(CCountingHeap::ms_Requests.size(), nRequests);
		EXPECT_EQ(Vector.f_GetLen(), 5u);
		EXPECT_EQ(Vector.f_GetArray(), pBlock);
		for (umint i = 0; i < 5; ++i)
			EXPECT_EQ(Vector[i], i);
		fg_ExpectSound(Vector);
	}
}

TEST(Vector, CapacityLimitsPerElementSize)
{
	// The largest capacity whose block size still fits in 64 bits after rounding.
	EXPECT_EQ(TCVector<unsigned char>::mc_MaxCapacity, 0xFFFFFFFFFFFFFFD0ull);
	// 0xFFFFFFFFFFFFFFD records of 16 bytes take 0xFFFFFFFFFFFFFFD0 bytes; the header brings that
	// to 0xFFFFFFFFFFFFFFE0, the last multiple of 32 below 2^64.
	EXPECT_EQ(TCVector<CWideRecord>::mc_MaxCapacity, 0xFFFFFFFFFFFFFFDull);
	EXPECT_EQ(TCVector<CWideRecord>::fs_BlockSize(TCVector<CWideRecord>::mc_MaxCapacity), 0xFFFFFFFFFFFFFFE0ull);
	EXPECT_EQ(TCVector<umint>::fs_BlockSize(TCVector<umint>::mc_MaxCapacity), 0xFFFFFFFFFFFFFFE0ull);
	EXPECT_EQ(TCVector<wchar_t>::fs_BlockSize(TCVector<wchar_t>::mc_MaxCapacity), 0xFFFFFFFFFFFFFFE0ull);
}

TEST(Vector, TracedFunctionTextOfTheTrackedInstance)
{
	TCVector<unsigned char> Vector;
	try
	{
		Vector.f_Grow(0x8000000000000001ull);
		FAIL();
	}
	catch (CExceptionMemory const &_Exception)
	{
		EXPECT_EQ(_Exception.f_GetLine(), 2169);
		EXPECT_STREQ(_Exception.f_GetFunction(),
			"NVel::NContainer::TCVector<unsigned char,class NVel::NMem::CAllocator_Heap,class NVel::NContainer::CVectorBoundsCheckDefault,class "
			"NVel::NContainer::CVectorData,class NVel::NContainer::TCVectorStaticData_GrowDouble<16> >::f_Grow");
	}
	// The failure came before a block existed, so the vector is still empty.
	EXPECT_EQ(Vector.f_GetArray(), nullptr);
}

TEST(Vector, RefusedHeapLeavesVectorUnchanged)
{
	CCountingHeap::fs_Reset();
	TCCountedVector<CWideRecord> Vector;
	// Sixteen records fill the first block exactly, so the next insert must ask the heap for a
	// larger one.
	for (int i = 0; i < 16; ++i)
		Vector.f_Insert(CWideRecord(std::to_string(i).c_str()));
	CCountingHeap::ms_bRefuse = true;
	CWideRecord Extra("extra");
	EXPECT_THROW(Vector.f_Insert(Extra), CExceptionMemory);
	CCountingHeap::ms_bRefuse = false;
	ASSERT_EQ(Vector.f_GetLen(), 16u);
	for (int i = 0; i < 16; ++i)
		EXPECT_EQ(Vector[i].f_Text(), std::to_string(i));
	fg_ExpectSound(Vector);
}

TEST(Vector, Grow)
{
	struct
	{
		umint m_Ask;
		umint m_Expected;
	} const Cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {20, 32}, {33, 64}};
	for (auto const &Case : Cases)
	{
		TCVector<unsigned char> Vector;
		// The result is the new capacity, which also becomes the length: asking for 17 gives 32
		// usable elements. Even 0 gives the minimum of 16.
		EXPECT_EQ(Vector.f_Grow(Case.m_Ask), Case.m_Expected);
		EXPECT_EQ(Vector.f_GetLen(), Case.m_Expected);
		EXPECT_EQ(Vector.f_GetCapacity(), Case.m_Expected);
		fg_ExpectSound(Vector);
	}
	// A kept block: the whole capacity becomes the length, contents stay.
	TCVector<unsigned char> Vector;
	Vector.f_SetLen(40);
	Vector[39] = 0x77;
	// 33 needs 64, which is what the length of 40 had already reserved, so the block stays and the
	// byte at 39 survives.
	EXPECT_EQ(Vector.f_Grow(33), 64u);
	EXPECT_EQ(Vector.f_GetLen(), 64u);
	EXPECT_EQ(Vector[39], 0x77);
	// Shrinking grow moves to the smaller block, keeping the first need bytes.
	Vector[3] = 0x33;
	// 5 needs 16, and 64 lies outside the keep window, so the first five bytes are carried to a
	// new block; index 3 is among them.
	EXPECT_EQ(Vector.f_Grow(5), 16u);
	EXPECT_EQ(Vector.f_GetCapacity(), 16u);
	EXPECT_EQ(Vector[3], 0x33);
	fg_ExpectSound(Vector);
}

TEST(Vector, Remove)
{
	// Whole length frees the block.
	{
		CCountingHeap::fs_Reset();
		TCCountedVector<unsigned char> Vector;
		fg_FillBytes(Vector, 10);
		Vector.f_Remove(0, 10);
		EXPECT_EQ(Vector.f_GetArray(), nullptr);
		EXPECT_EQ(CCountingHeap::ms_nFrees, 1);
	}
	// 17 of capacity 32 minus one keeps the block; the tail moves down.
	{
		TCVector<unsigned char> Vector;
		fg_FillBytes(Vector, 17);
		unsigned char *pBlock = Vector.f_GetArray();
		Vector.f_Remove(3, 1);
		EXPECT_EQ(Vector.f_GetArray(), pBlock);
		EXPECT_EQ(Vector.f_GetCapacity(), 32u);
		ASSERT_EQ(Vector.f_GetLen(), 16u);
		for (umint i = 0; i < 16; ++i)
			ASSERT_EQ(Vector[i], i < 3 ? i : i + 1);
		fg_ExpectSound(Vector);
	}
	// 33 of capacity 128 minus one moves to capacity 32.
	{
		TCVector<CWideRecord> Vector;
		for (int i = 0; i < 33; ++i)
			Vector.f_Insert(CWideRecord(std::to_string(i).c_str()));
		// Going up to 65 and back to 33 leaves a capacity of 128, which appending 33 records would
		// not have reached.
		Vector.f_SetLen(65);
		Vector.f_SetLen(33);
		ASSERT_EQ(Vector.f_GetCapacity(), 128u);
		mint LiveBefore = CWideRecord::ms_nLive;
		Vector.f_Remove(10, 1);
		// One fewer record alive shows that the move to the smaller block destroyed the old copies
		// as well as the removed element.
		EXPECT_EQ(CWideRecord::ms_nLive, LiveBefore - 1);
		EXPECT_EQ(Vector.f_GetCapacity(), 32u);
		ASSERT_EQ(Vector.f_GetLen(), 32u);
		for (int i = 0; i < 32; ++i)
			ASSERT_EQ(Vector[i].f_Text(), std::to_string(i < 10 ? i : i + 1));
		fg_ExpectSound(Vector);
	}
	// Ranges outside the vector, and count 0.
	{
		TCVector<unsigned char> Vector;
		// The start must be an existing index even when nothing is removed, so (0, 0) fails on an
		// empty vector and (4, 0) fails at length 4, while (3, 0) below passes.
		EXPECT_THROW(Vector.f_Remove(0, 0), CExceptionListBoundCheck);
		fg_FillBytes(Vector, 4);
		EXPECT_THROW(Vector.f_Remove(4, 0), CExceptionListBoundCheck);
		EXPECT_THROW(Vector.f_Remove(1, 4), CExceptionListBoundCheck);
		// 2 plus this count wraps around to 1, so a check that simply added them would accept the
		// range.
		EXPECT_THROW(Vector.f_Remove(2, ~umint(0)), CExceptionListBoundCheck);
		Vector.f_Remove(3, 0);
		ASSERT_EQ(Vector.f_GetLen(), 4u);
		for (umint i = 0; i < 4; ++i)
			EXPECT_EQ(Vector[i], i);
		fg_ExpectSound(Vector);
	}
}

TEST(Vector, RecordElementsAreBuiltAndDestroyedOnce)
{
	mint LiveBefore = CWideRecord::ms_nLive;
	{
		TCVector<CWideRecord> Vector;
		for (int i = 0; i < 100; ++i)
		{
			CWideRecord Record(std::to_string(i).c_str());
			if (i & 1)
				Vector.f_InsertMove(Record);
			else
				Vector.f_Insert(Record);
			// Odd records were moved and have lost their text; even ones were copied and keep it.
			EXPECT_EQ(Record.m_pText == nullptr, (i & 1) != 0);
		}
		EXPECT_EQ(CWideRecord::ms_nLive, LiveBefore + 100);
		// Appending a copy of its own element while the block moves.
		Vector.f_SetLen(128);
		// Length and capacity are both 128, so this insert moves to a block of 256 while its
		// argument refers to the old one. The text has to be taken before the old block is given
		// up.
		Vector.f_Insert(Vector[5]);
		EXPECT_EQ(Vector[128].f_Text(), "5");
		// This one fits in the block, and the source is an element of the same vector, left in
		// place but without its text.
		Vector.f_InsertMove(Vector[6]);
		EXPECT_EQ(Vector[129].f_Text(), "6");
		EXPECT_EQ(Vector[6].m_pText, nullptr);
		fg_ExpectSound(Vector);

		TCVector<CWideRecord> Copy(Vector);
		EXPECT_EQ(Copy.f_GetLen(), 130u);
		EXPECT_EQ(Copy[99].f_Text(), "99");
		EXPECT_NE(Copy[99].m_pText, Vector[99].m_pText);
		// The 130 records already in Copy must be destroyed first, or the live count at the end
		// would be too high.
		Copy = Vector; // assignment over existing elements
		EXPECT_EQ(Copy[128].f_Text(), "5");
		TCVector<CWideRecord> Moved(std::move(Copy));
		EXPECT_EQ(Copy.f_GetArray(), nullptr);
		EXPECT_EQ(Moved.f_GetLen(), 130u);
		// Assigning an empty vector must release the old elements as well as reset the length.
		Moved = TCVector<CWideRecord>();
		EXPECT_EQ(Moved.f_GetLen(), 0u);
	}
	EXPECT_EQ(CWideRecord::ms_nLive, LiveBefore);
}

TEST(Vector, InsertArrayIncludingItself)
{
	TCVector<unsigned char> Vector;
	Vector.f_InsertArray(reinterpret_cast<unsigned char const *>("abcdefghij"), 10);
	// The source lies in the vector's own block, so the old block has to live until its bytes have
	// been copied to the new one.
	Vector.f_InsertArray(Vector.f_GetArray() + 2, 10); // 20 bytes: the block moves to 32 while copying
	ASSERT_EQ(Vector.f_GetLen(), 20u);
	EXPECT_EQ(std::memcmp(Vector.f_GetArray(), "abcdefghij", 10), 0);
	EXPECT_EQ(std::memcmp(Vector.f_GetArray() + 10, "cdefghij", 8), 0);
	EXPECT_EQ(Vector.f_GetCapacity(), 32u);
	fg_ExpectSound(Vector);
	std::vector<unsigned char> Standard;
	NVel::NContainer::fg_CopyToStdVector(Standard, Vector);
	EXPECT_EQ(Standard.size(), 20u);
	EXPECT_EQ(Standard[10], 'c');
}

TEST(Vector, BinarySearch)
{
	TCVector<int> Vector;
	EXPECT_EQ(Vector.f_BinarySearch(3), -1);
	for (int Value : {1, 3, 3, 3, 5, 8, 8, 13})
		Vector.f_Insert(Value);
	struct
	{
		int m_Key;
		// Index of the first equal element, or -1 when there is none: key 3 stands at 1 to 3 and
		// gives 1, key 8 at 5 and 6 gives 5. The values were inserted in ascending order, which
		// the search depends on.
		mint m_Expected;
	} const Cases[] = {{0, -1}, {1, 0}, {3, 1}, {4, -1}, {5, 4}, {8, 5}, {13, 7}, {14, -1}};
	for (auto const &Case : Cases)
		EXPECT_EQ(Vector.f_BinarySearch(Case.m_Key), Case.m_Expected) << Case.m_Key;
}

namespace
{
	struct CCountedBase
	{
		static inline mint ms_nDestroyed = 0;
		// Virtual, so that deleting a derived object through the base pointer is well defined and
		// is counted once.
		virtual ~CCountedBase()
		{
			++ms_nDestroyed;
		}
	};
	struct CCountedDerived : public CCountedBase
	{
		umint m_Payload[3] = {};
	};
}

TEST(Vector, OwningPointerElements)
{
	using CPointer = NVel::NPtr::TCUniquePointer<CCountedBase>;
	CCountedBase::ms_nDestroyed = 0;
	{
		TCVector<CPointer> Vector;
		for (int i = 0; i < 20; ++i)
		{
			CPointer Pointer = CPointer::fs_Make<CCountedDerived>();
			Vector.f_InsertMove(Pointer);
		}
		// The twenty owners move to a new block; a count still at 0 shows that the emptied old
		// slots deleted nothing.
		Vector.f_SetLen(25, true); // five new empty pointers
		EXPECT_TRUE(Vector[24].f_IsEmpty());
		EXPECT_EQ(CCountedBase::ms_nDestroyed, 0);
		Vector.f_Remove(0, 5);
		EXPECT_EQ(CCountedBase::ms_nDestroyed, 5);
	}
	// The other fifteen objects go with the vector, and the five empty pointers add nothing.
	EXPECT_EQ(CCountedBase::ms_nDestroyed, 20);
}

// An element whose release throws: destruction stops with the vector holding exactly the rest.
namespace
{
	struct CThrowOnDestroy
	{
		static inline int ms_ThrowAt = -1;
		int m_Value = 0;
		CThrowOnDestroy() = default;
		CThrowOnDestroy(int _Value) : m_Value(_Value) {}
		CThrowOnDestroy(CThrowOnDestroy const &) = default;
		CThrowOnDestroy(CThrowOnDestroy &&) noexcept = default;
		// Destructors are noexcept by default, and a throw from one would end the program;
		// noexcept(false) lets it reach the test.
		~CThrowOnDestroy() noexcept(false)
		{
			if (m_Value == ms_ThrowAt)
			{
				// Disarmed before throwing, so later destructor calls, such as those of the
				// remaining elements, do not throw again.
				ms_ThrowAt = -1;
				throw 1;
			}
		}
	};
}

TEST(Vector, ThrowingReleaseLeavesTheRest)
{
	TCVector<CThrowOnDestroy> Vector;
	for (int i = 0; i < 10; ++i)
		Vector.f_Insert(CThrowOnDestroy(i));
	// Armed only after filling, because the temporary holding 6 is destroyed during the loop and
	// would throw there.
	CThrowOnDestroy::ms_ThrowAt = 6;
	EXPECT_THROW(Vector.f_SetLen(0), int);
	// 9, 8, 7 released; 6 threw while the length already said 6.
	EXPECT_EQ(Vector.f_GetLen(), 6u);
	EXPECT_EQ(Vector[5].m_Value, 5);
}

// Counted string elements: new slots are null strings, removed ones drop their reference.
#include "vel/core/containers/str_order.h"

TEST(Vector, StringElementsSetLen)
{
	using NVel::NStr::CStr;
	CStr Text("argument");
	TCVector<CStr> Vector;
	Vector.f_SetLen(3, true);
	for (umint i = 0; i < 3; ++i)
		EXPECT_EQ(Vector[i].f_GetBlock(), nullptr);
	Vector[1] = Text;
	Vector.f_Insert(Text);
	// One reference for Text, one for slot 1 and one for the new slot 3. That insert also moved
	// from the exact block of 3, without adding references.
	EXPECT_EQ(Text.f_GetRefCount(), 3);
	Vector.f_SetLen(20, true); // carried by moving: no new references
	EXPECT_EQ(Text.f_GetRefCount(), 3);
	EXPECT_STREQ(Vector[3].f_GetStr(), "argument");
	// Drops slot 3 and keeps slot 1, so one reference disappears.
	Vector.f_SetLen(2, true);
	EXPECT_EQ(Text.f_GetRefCount(), 2);
	Vector.f_SetLen(0);
	EXPECT_EQ(Text.f_GetRefCount(), 1);
	EXPECT_EQ(Vector.f_GetArray(), nullptr);
}

// Random operations against a standard vector of the same texts, the invariants checked after each step.
TEST(Vector, RandomOperationsMatchAModel)
{
	// A fixed seed gives the same sequence in each run, so a failing step number can be
	// reproduced.
	std::mt19937 Random(2024);
	TCVector<CWideRecord> Vector;
	std::vector<std::string> Model;
	mint LiveBefore = CWideRecord::ms_nLive;
	int Counter = 0;
	for (int Step = 0; Step < 4000; ++Step)
	{
		umint Length = Model.size();
		umint CapacityBefore = Vector.f_GetCapacity();
		std::string Operation;
		// Two of the seven cases insert by copy and two remove, so the length keeps going up and
		// down across block boundaries.
		switch (Random() % 7)
		{
		case 0:
		case 1:
		{
			std::string Text = std::to_string(Counter++);
			CWideRecord Record(Text.c_str());
			Vector.f_Insert(Record);
			Model.push_back(Text);
			Operation = "f_Insert";
			break;
		}
		case 2:
		{
			std::string Text = std::to_string(Counter++);
			CWideRecord Record(Text.c_str());
			Vector.f_InsertMove(Record);
			Model.push_back(Text);
			Operation = "f_InsertMove";
			break;
		}
		case 3:
		{
			umint NewLength = Random() % 80;
			bool bExact = Random() % 2;
			Vector.f_SetLen(NewLength, bExact);
			// Strings added by the model are empty, matching the default records added by the
			// vector.
			Model.resize(NewLength);
			Operation = "f_SetLen " + std::to_string(NewLength) + (bExact ? " exact" : "");
			break;
		}
		case 4:
		case 5:
		{
			// A removal needs a valid start index even for count 0, so an empty vector skips this
			// step.
			if (Length == 0)
				break;
			umint Start = Random() % Length;
			// From 0 up to everything behind Start, so empty removals and removals reaching the
			// end both occur.
			umint Count = Random() % (Length - Start + 1);
			Vector.f_Remove(Start, Count);
			Model.erase(Model.begin() + mint(Start), Model.begin() + mint(Start + Count));
			Operation = "f_Remove " + std::to_string(Start) + " " + std::to_string(Count);
			break;
		}
		case 6:
		{
			TCVector<CWideRecord> Copy(Vector);
			// Copy and move assignment in one step: the elements are duplicated, the old ones
			// released and the copy's block taken over.
			Vector = std::move(Copy);
			Operation = "copy";
			break;
		}
		}
		// Exact blocks are allowed because the SetLen case may have made one.
		char const *pFault = Vector.f_GetInvariantFault(true);
		ASSERT_EQ(pFault, nullptr) << pFault << " at step " << Step;
		ASSERT_EQ(Vector.f_GetLen(), Model.size()) << "step " << Step;
		if (Vector.f_GetLen())
		{
			// Either an exact block just made for its length, or a block inside the keep window.
			umint Capacity = Vector.f_GetCapacity();
			// For length 50 the need is 64, so a capacity of 50 or one from 64 to 128 passes; an
			// exact block of 51 left in place after a removal would fail.
			umint Need = TCVector<CWideRecord>::CGrow::fs_GetNeed(Vector.f_GetLen());
			ASSERT_TRUE(Capacity == Vector.f_GetLen() || (Need <= Capacity && Capacity <= 2 * Need))
				<< "capacity " << Capacity << " for length " << Vector.f_GetLen() << " after " << Operation << " from capacity " << CapacityBefore
				<< " and length " << Length << " at step " << Step;
		}
		for (umint i = 0; i < Model.size(); ++i)
			ASSERT_EQ(Vector[i].f_Text(), Model[i]) << "index " << i << " step " << Step;
	}
	Vector.f_SetLen(0);
	EXPECT_EQ(CWideRecord::ms_nLive, LiveBefore);
}

TEST(Vector, DestroyRangeClearsEachSlot)
{
	using NVel::NStr::CStr;
	CStr Text("slot");
	// Raw aligned bytes instead of CStr objects, so no destructor runs on the slots at the end of
	// the test and fs_DestroyRange alone accounts for the references.
	alignas(CStr) unsigned char Storage[3 * sizeof(CStr)];
	CStr *pSlots = reinterpret_cast<CStr *>(Storage);
	for (int i = 0; i < 3; ++i)
		::new (pSlots + i) CStr(Text);
	EXPECT_EQ(Text.f_GetRefCount(), 4);
	// Must drop each reference and leave a null string in the slot, so that destroying a slot
	// again would release nothing.
	TCVector<CStr>::fs_DestroyRange(pSlots, 3);
	EXPECT_EQ(Text.f_GetRefCount(), 1);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(pSlots[i].f_GetBlock(), nullptr);
}
