/*
 * Checks the array quick sort, the bitwise order of doubles, the list sorts and the text sorts
 * with their searches. Elements carry the position they started at, so a test can see not only
 * that keys are ordered but what happened to equal ones. The list sorts must keep equal keys in
 * their first order, while the quick sort does so only for short ranges. The text tests sort a
 * vector first and then search it, as the searches need the matching order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vel/core/containers/sort.h"

using NVel::mint;
using NVel::umint;
using NVel::NContainer::CLinkedListLink;
using NVel::NContainer::CSentinelListLink;
using NVel::NContainer::TCLinkedList;
using NVel::NContainer::TCSentinelList;

namespace
{
	// An element that remembers where it started, to see what a sort did to equal keys.
	struct CTagged
	{
		int m_Key;
		// Left out of operator<, so the sort sees equal keys as equal while the test can still
		// tell the elements apart.
		int m_Origin;
		bool operator<(CTagged const &_Other) const
		{
			return m_Key < _Other.m_Key;
		}
	};

	std::vector<CTagged> fg_Tagged(std::vector<int> const &_Keys)
	{
		std::vector<CTagged> Result;
		for (size_t i = 0; i < _Keys.size(); ++i)
			Result.push_back({_Keys[i], int(i)});
		return Result;
	}

	// Takes the keys by value because it sorts its own copy with std::sort as the reference. The
	// size is asserted first, so the indexing that follows stays in range.
	void fg_ExpectSorted(std::vector<CTagged> const &_Elements, std::vector<int> _Keys)
	{
		std::sort(_Keys.begin(), _Keys.end());
		ASSERT_EQ(_Elements.size(), _Keys.size());
		for (size_t i = 0; i < _Keys.size(); ++i)
			ASSERT_EQ(_Elements[i].m_Key, _Keys[i]) << "at " << i;
	}
}

TEST(QuickSort, SortsRangesOfEverySize)
{
	std::mt19937 Random(7);
	// Sizes 12 to 15 lie around the 13 elements that insertion alone handles; 0 and 1 leave
	// nothing to do.
	for (int Size : {0, 1, 2, 3, 12, 13, 14, 15, 27, 100, 1000})
	{
		// A spread of 2 gives only the keys 0 and 1, so nearly all are equal; 1000 gives mostly
		// different ones.
		for (int Spread : {2, 1000})
		{
			std::vector<int> Keys(Size);
			for (int &Key : Keys)
				Key = int(Random() % Spread);
			std::vector<CTagged> Elements = fg_Tagged(Keys);
			// Both bounds are inclusive, so an empty array is the range 0 to -1. This needs a
			// signed index type.
			NVel::fg_QuickSort(Elements.data(), 0, mint(Size) - 1);
			fg_ExpectSorted(Elements, Keys);
		}
	}
}

TEST(QuickSort, InsertionRangeIsStableAndPartitionIsNot)
{
	// 13 elements: insertion alone keeps equal keys in order.
	std::vector<int> Keys13 = {5, 1, 5, 0, 5, 2, 5, 9, 5, 3, 5, 1, 5};
	std::vector<CTagged> Elements = fg_Tagged(Keys13);
	NVel::fg_QuickSort(Elements.data(), 0, 12);
	fg_ExpectSorted(Elements, Keys13);
	for (size_t i = 1; i < Elements.size(); ++i)
		if (Elements[i].m_Key == Elements[i - 1].m_Key)
		{
			// Equal keys are neighbours after sorting, so comparing each pair is enough. The seven
			// 5s started at 0, 2, 4 up to 12 and must still stand in that order.
			EXPECT_LT(Elements[i - 1].m_Origin, Elements[i].m_Origin);
		}

	// 100 equal keys: the partition splits them evenly (the pivot lands in the middle) and so swaps them.
	std::vector<CTagged> Equal = fg_Tagged(std::vector<int>(100, 4));
	// The partition works on a copy, so the full sort below still begins with the elements in
	// their starting order.
	std::vector<CTagged> Copy = Equal;
	mint Low = 0, High = 99;
	auto Less = [](CTagged const &_Left, CTagged const &_Right) { return _Left.m_Key < _Right.m_Key; };
	// The middle of 0 to 99 lies between 49 and 50. If all equal keys went to one side, each step
	// would shorten the range by only one element and the time would grow with the square of the
	// length.
	mint Pivot = NVel::NPrivate::fg_Partition(Copy.data(), Low, High, Less);
	EXPECT_GE(Pivot, 48);
	EXPECT_LE(Pivot, 51);
	NVel::fg_QuickSort(Equal.data(), 0, 99);
	bool bReordered = false;
	for (size_t i = 0; i < Equal.size(); ++i)
		bReordered |= Equal[i].m_Origin != int(i);
	EXPECT_TRUE(bReordered);
}

TEST(QuickSort, SubrangeOnlyAndEmptyRanges)
{
	std::vector<int> Values = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
	// Positions 2 to 6 hold 7, 6, 5, 4, 3 and become 3, 4, 5, 6, 7; the elements on both sides
	// must not move.
	NVel::fg_QuickSort(Values.data(), 2, 6);
	EXPECT_EQ(Values, (std::vector<int>{9, 8, 3, 4, 5, 6, 7, 2, 1, 0}));
	// One element, an empty range and a range with its bounds the wrong way round must all leave
	// the array as it is.
	NVel::fg_QuickSort(Values.data(), 5, 5);
	NVel::fg_QuickSort(Values.data(), 0, -1);
	NVel::fg_QuickSort(Values.data(), 6, 2);
	EXPECT_EQ(Values, (std::vector<int>{9, 8, 3, 4, 5, 6, 7, 2, 1, 0}));
}

TEST(QuickSort, SortsAVector)
{
	NVel::NContainer::TCVector<int> Vector;
	NVel::fg_Sort(Vector); // empty: nothing
	// 37 and 50 share no factor, so i * 37 % 50 gives each number from 0 to 49 once, and the
	// sorted element at i must be i.
	for (int i = 0; i < 50; ++i)
		Vector.f_Insert((i * 37) % 50);
	NVel::fg_Sort(Vector);
	for (int i = 0; i < 50; ++i)
		ASSERT_EQ(Vector[i], i);
}

TEST(DoubleLess, TotalOrderOfBitPatterns)
{
	using NVel::NMisc::fg_DoubleLess;
	double const Inf = std::numeric_limits<double>::infinity();
	double const Denormal = std::numeric_limits<double>::denorm_min();
	// For a double, min() is the smallest positive normal number, not the most negative one. The
	// denormals lie between it and zero.
	double const MinNormal = std::numeric_limits<double>::min();
	struct
	{
		double m_Left;
		double m_Right;
		// The result differs from the built-in < for zeros: -0.0 comes before +0.0 here, though
		// they compare equal. Among negative numbers a larger magnitude comes first, so a plain
		// comparison of the bits would have to be reversed for them.
		bool m_bLess;
	} const Cases[] = {
		{-0.0, +0.0, true},
		{+0.0, -0.0, false},
		{-2.0, -1.0, true},
		{-1.0, -2.0, false},
		{1.0, 2.0, true},
		{2.0, 1.0, false},
		{1.5, 1.5, false},
		{-1e300, 1e-300, true},
		{Denormal, MinNormal, true},
		{MinNormal, Denormal, false},
		{-Denormal, -MinNormal, false},
		{0.0, Denormal, true},
		{1e308, Inf, true},
		{-Inf, -1e308, true},
		{1.0, 1.0000000000000002, true},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_DoubleLess(Case.m_Left, Case.m_Right), Case.m_bLess) << Case.m_Left << " < " << Case.m_Right;
}

namespace
{
	struct CEntry
	{
		CSentinelListLink m_Link;
		mint m_Priority;
		int m_Origin;
	};
	using CEntryList = TCSentinelList<&CEntry::m_Link>;

	struct CScore
	{
		double m_Score;
		int m_Origin;
		// Not the first member, unlike the link in CEntry; the list is given the member pointer
		// and so can work with a link at another offset.
		CLinkedListLink m_Link;
	};
	using CScoreList = TCLinkedList<&CScore::m_Link>;

	// Turns a list into its members' starting positions in list order, which shows both the
	// sorting and the stability in one vector.
	template <typename t_CList>
	std::vector<int> fg_Origins(t_CList const &_List)
	{
		std::vector<int> Result;
		for (auto const &Member : _List)
			Result.push_back(Member.m_Origin);
		return Result;
	}
}

TEST(ListSort, SentinelListByPriority)
{
	struct
	{
		std::vector<mint> m_Keys;
		// Starting positions in sorted order. For 16, 128, 16, 255 the two 16s come first as 0 and
		// 2, then 1 and 3. The last case shows that keys are compared as signed: the minimum, -1,
		// 0, the maximum.
		std::vector<int> m_ExpectedOrigins;
	} const Cases[] = {
		{{}, {}},
		{{5}, {0}},
		{{16, 128, 16, 255}, {0, 2, 1, 3}},
		{{1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7}},
		{{8, 7, 6, 5, 4, 3, 2, 1}, {7, 6, 5, 4, 3, 2, 1, 0}},
		// 9 members: one merge; the equal 3s keep their order across the run boundary.
		{{3, 9, 3, 1, 8, 3, 2, 7, 3}, {3, 6, 0, 2, 5, 8, 7, 4, 1}},
		{{-1, 0, std::numeric_limits<mint>::min(), std::numeric_limits<mint>::max()}, {2, 0, 1, 3}},
	};
	for (auto const &Case : Cases)
	{
		// Sized once before linking, because the list points into the entries and a reallocation
		// would leave those links dangling.
		std::vector<CEntry> Entries(Case.m_Keys.size());
		CEntryList List;
		for (size_t i = 0; i < Entries.size(); ++i)
		{
			Entries[i].m_Priority = Case.m_Keys[i];
			Entries[i].m_Origin = int(i);
			List.f_InsertLast(&Entries[i]);
		}
		NVel::NContainer::fg_SortList<&CEntry::m_Priority>(List);
		// Starts at -1 so that even for the empty list the check proves the validator wrote a
		// count.
		mint Count = -1;
		char const *pFault = NVel::NContainer::fg_ValidateSentinelList(List, &Count);
		EXPECT_EQ(pFault, nullptr) << pFault;
		EXPECT_EQ(Count, mint(Entries.size()));
		EXPECT_EQ(fg_Origins(List), Case.m_ExpectedOrigins);
		// The low bit marks the sentinel's link, so a sort that rewrites the links has to leave it
		// set.
		EXPECT_TRUE(List.f_GetSentinel()->m_Prev & 1);
		List.f_UnlinkAll();
	}
}

TEST(ListSort, LongListsAreStable)
{
	std::mt19937 Random(11);
	// 15, 16 and 17 lie around two runs of eight: 8 + 7, 8 + 8 and 8 + 8 + 1. The larger sizes
	// need more merging.
	for (int Size : {15, 16, 17, 64, 100, 1000})
	{
		std::vector<CEntry> Entries(Size);
		CEntryList List;
		for (int i = 0; i < Size; ++i)
		{
			// Only seven different keys, so even 15 entries must contain equal ones.
			Entries[i].m_Priority = mint(Random() % 7);
			Entries[i].m_Origin = i;
			List.f_InsertLast(&Entries[i]);
		}
		NVel::NContainer::fg_SortList<&CEntry::m_Priority>(List);
		ASSERT_EQ(NVel::NContainer::fg_ValidateSentinelList(List), nullptr);
		std::vector<int> Origins = fg_Origins(List);
		ASSERT_EQ(Origins.size(), size_t(Size));
		for (int i = 1; i < Size; ++i)
		{
			// An origin is also the entry's index in the vector, so it leads back to the entry and
			// its key.
			CEntry const &Previous = Entries[Origins[i - 1]];
			CEntry const &Current = Entries[Origins[i]];
			ASSERT_LE(Previous.m_Priority, Current.m_Priority);
			if (Previous.m_Priority == Current.m_Priority)
			{
				ASSERT_LT(Previous.m_Origin, Current.m_Origin) << "equal keys reordered, size " << Size;
			}
		}
		List.f_UnlinkAll();
	}
}

TEST(ListSort, LinkedListByScore)
{
	struct
	{
		std::vector<double> m_Keys;
		// The zeros show that the sort uses the bitwise order of doubles: 0.0, -0.0, -1.0, 2.0
		// gives 2, 1, 0, 3. With the built-in < the zeros would tie and keep their order, giving
		// 2, 0, 1, 3.
		std::vector<int> m_ExpectedOrigins;
	} const Cases[] = {
		{{}, {}},
		{{0.5}, {0}},
		{{+0.0, -0.0, -1.0, 2.0}, {2, 1, 0, 3}},
		{{0.25, 0.5, 0.25, 0.125, 0.5, 0.25, 1.0, -3.0, 0.25, 0.5}, {7, 3, 0, 2, 5, 8, 1, 4, 9, 6}},
	};
	for (auto const &Case : Cases)
	{
		std::vector<CScore> Scores(Case.m_Keys.size());
		CScoreList List;
		for (size_t i = 0; i < Scores.size(); ++i)
		{
			Scores[i].m_Score = Case.m_Keys[i];
			Scores[i].m_Origin = int(i);
			List.f_InsertLast(&Scores[i]);
		}
		NVel::NContainer::fg_SortList<&CScore::m_Score>(List);
		mint Count = -1;
		char const *pFault = NVel::NContainer::fg_ValidateLinkedList(List, &Count);
		EXPECT_EQ(pFault, nullptr) << pFault;
		EXPECT_EQ(Count, mint(Scores.size()));
		EXPECT_EQ(fg_Origins(List), Case.m_ExpectedOrigins);
		List.f_Clear();
	}
}

// Text elements: byte order and the case-blind order.
#include "vel/core/containers/str_order.h"

namespace
{
	using NVel::NStr::CStr;

	std::vector<std::string> fg_Texts(NVel::NContainer::TCVector<CStr> const &_Vector)
	{
		std::vector<std::string> Result;
		for (CStr const &String : _Vector)
			Result.push_back(String.f_GetStr());
		return Result;
	}

	NVel::NContainer::TCVector<CStr> fg_Vector(std::vector<char const *> const &_Texts)
	{
		NVel::NContainer::TCVector<CStr> Vector;
		// A null pointer stands for a default-built string, so the sort also meets an element made
		// without text.
		for (char const *pText : _Texts)
			Vector.f_Insert(pText ? CStr(pText) : CStr());
		return Vector;
	}
}

TEST(TextSort, ByteOrder)
{
	auto Vector = fg_Vector({"b", "ab", "B", "a", nullptr, "A", "\xE9", "ab", "aB", "\x7F"});
	// A second holder of the text "b". If the sort left an extra copy behind or dropped a
	// reference, the count would no longer be 2 afterwards.
	CStr Shared = Vector[0];
	EXPECT_EQ(Shared.f_GetRefCount(), 2);
	NVel::fg_Sort(Vector);
	EXPECT_EQ(fg_Texts(Vector), (std::vector<std::string>{"", "A", "B", "a", "aB", "ab", "ab", "b", "\x7F", "\xE9"}));
	// Moved, not copied: the shared text still has exactly two holders.
	EXPECT_EQ(Shared.f_GetRefCount(), 2);

	// "ab" stands at 5 and 6 after sorting, and 5 is expected. Searching takes a CStr or plain
	// text, and gives -1 when the text is absent.
	EXPECT_EQ(Vector.f_BinarySearch(CStr("ab")), 5);
	EXPECT_EQ(Vector.f_BinarySearch("A"), 1);
	EXPECT_EQ(Vector.f_BinarySearch(CStr()), 0);
	EXPECT_EQ(Vector.f_BinarySearch("c"), -1);
	NVel::NContainer::TCVector<CStr> Empty;
	EXPECT_EQ(Empty.f_BinarySearch("a"), -1);
}

TEST(TextSort, CaseBlindOrder)
{
	// 20 elements: a partition step and insertion ranges.
	auto Vector = fg_Vector({"b", "A", "c", "a", "B", "\xC9t\xE9", "\xE9T\xC9", "z", "Zebra", "zebra", "ab", "AB", "Ab", "y", "Y", "x", "[", "_", "@", "\xD7"});
	NVel::fg_QuickSortNoCase(Vector, Vector.f_GetArray(), 0, mint(Vector.f_GetLen()) - 1);
	std::vector<std::string> Texts = fg_Texts(Vector);
	auto fFolded = [](std::string const &_Text)
	{
		std::string Result;
		for (char Char : _Text)
			Result.push_back(char(NVel::NStr::fg_FoldCase(Char)));
		return Result;
	};
	// Texts that differ only in case may stand either way round, so neighbours are compared after
	// folding and equality is allowed. std::string compares bytes as unsigned, which puts 0xE9
	// after "z".
	for (size_t i = 1; i < Texts.size(); ++i)
		EXPECT_LE(fFolded(Texts[i - 1]), fFolded(Texts[i])) << Texts[i - 1] << " / " << Texts[i];
	// '[' and '_' lie between the capitals and the small letters in bytes; folded, every letter is small,
	// so both come before all of them.
	auto fIndex = [&](char const *_pText) { return std::find(Texts.begin(), Texts.end(), _pText) - Texts.begin(); };
	// By code: "@" is 0x40, "[" is 0x5B, "_" is 0x5F and a folded "a" is 0x61.
	EXPECT_LT(fIndex("@"), fIndex("["));
	EXPECT_LT(fIndex("["), fIndex("_"));
	EXPECT_LT(fIndex("_"), fIndex("A"));
	EXPECT_LT(fIndex("_"), fIndex("a"));
	EXPECT_LT(fIndex("B"), fIndex("c"));
	EXPECT_LT(fIndex("b"), fIndex("c"));
	// 0xD7 folds to 0xF7, after every letter of the Latin-1 capitals.
	EXPECT_EQ(fIndex("\xD7"), mint(Texts.size()) - 1);

	// "ab", "AB" and "Ab" all match, and their order among themselves is not fixed, so any index
	// from 0 up will do.
	EXPECT_GE(NVel::fg_FindInSortedNoCase(Vector, "aB"), 0);
	EXPECT_EQ(NVel::NStr::CStr(Vector[NVel::fg_FindInSortedNoCase(Vector, "\xE9t\xE9")].f_GetStr()).f_GetLen(), 3);
	EXPECT_EQ(NVel::fg_FindInSortedNoCase(Vector, "q"), -1);
}

TEST(TextSort, CaseFoldAndComparisonValues)
{
	using NVel::NStr::fg_StrCmpNoCase;
	struct
	{
		char const *m_pLeft;
		char const *m_pRight;
		// The exact value is checked, not just the sign. Differing characters give twice the
		// difference of their folded codes, so "a" against "b" is -2. A text that is the beginning
		// of the other gives -1 or 1, which the doubled differences cannot produce.
		int32_t m_Expected;
	} const Cases[] = {
		{"abc", "ABC", 0},
		{"ab", "abc", -1},
		{"abc", "ab", 1},
		{"a", "b", -2},
		{"\xC0", "\xE0", 0},
		{"\xDF", "\xFF", 0},
		{"\xD7", "\xF7", 0},
		{"[", "a", 2 * (0x5B - 0x61)},
		{"", "", 0},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_StrCmpNoCase(Case.m_pLeft, Case.m_pRight), Case.m_Expected) << Case.m_pLeft << " / " << Case.m_pRight;
	// Units above 0xFF never fold; a 16-bit unit equals the 8-bit one of the same code point.
	EXPECT_EQ(fg_StrCmpNoCase(L"\x00C9", "\xE9"), 0);
	// The codes differ by 0x20, just like a capital and its small letter in Latin-1, but they lie
	// above 0xFF and must stay different.
	EXPECT_NE(fg_StrCmpNoCase(L"\x0100", L"\x0120"), 0);
	EXPECT_EQ(fg_StrCmpNoCase(L"\x0141", L"\x0141"), 0);
	// The low bytes of these two codes, 0x41 and 0xC0, would fold on their own; the whole unit has
	// to be looked at, not just its low byte.
	EXPECT_EQ(NVel::NStr::fg_FoldCase(wchar_t(0x141)), 0x141u);
	EXPECT_EQ(NVel::NStr::fg_FoldCase(wchar_t(0x1C0)), 0x1C0u);
}
