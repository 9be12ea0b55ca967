#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "vel/core/containers/linked_list.h"
#include "vel/core/containers/sentinel_list.h"

using namespace NVel;
using namespace NVel::NContainer;

namespace
{
	// A record in two one-word-head lists and one sentinel list at once; the links sit at
	// non-zero offsets so that finding the record from a link is really exercised.
	struct CItem
	{
		explicit CItem(int _Value = 0)
			: m_Value(_Value)
		{
		}

		int m_Value;
		CLinkedListLink m_Link;
		CLinkedListLink m_OtherLink;
		CSentinelListLink m_SentinelLink;
	};

	using CList = TCLinkedList<&CItem::m_Link>;
	using COtherList = TCLinkedList<&CItem::m_OtherLink>;
	using CSList = TCSentinelList<&CItem::m_SentinelLink>;

	std::uintptr_t fg_Address(void const *_p)
	{
		return reinterpret_cast<std::uintptr_t>(_p);
	}

	template <typename t_CList>
	std::vector<int> fg_Forward(t_CList const &_List)
	{
		std::vector<int> Values;
		for (auto const &Item : _List)
			Values.push_back(Item.m_Value);
		return Values;
	}

	template <typename t_CList>
	std::vector<int> fg_Backward(t_CList const &_List)
	{
		std::vector<int> Values;
		_List.f_ForEachBackward([&](CItem &_Item) { Values.push_back(_Item.m_Value); });
		return Values;
	}

	char const *fg_Validate(CLinkedListHead const &_List, mint *_pCount)
	{
		return fg_ValidateLinkedList(_List, _pCount);
	}
	char const *fg_Validate(CSentinelListHead const &_List, mint *_pCount)
	{
		return fg_ValidateSentinelList(_List, _pCount);
	}

	// The validator passes, the list holds exactly the expected order both ways, and the typed
	// first/last/next/prev helpers agree with it.
	template <typename t_CList>
	::testing::AssertionResult fg_ListIs(t_CList const &_List, std::vector<int> const &_Expected)
	{
		mint nMembers = -1;
		if (char const *pError = fg_Validate(_List, &nMembers))
			return ::testing::AssertionFailure() << "validator: " << pError;
		if (nMembers != mint(_Expected.size()))
			return ::testing::AssertionFailure() << "validator counted " << nMembers << ", expected " << _Expected.size();

		std::vector<int> Forward = fg_Forward(_List);
		if (Forward != _Expected)
			return ::testing::AssertionFailure() << "forward walk differs";
		std::vector<int> Backward = fg_Backward(_List);
		std::reverse(Backward.begin(), Backward.end());
		if (Backward != _Expected)
			return ::testing::AssertionFailure() << "backward walk differs";

		std::vector<int> Stepped;
		for (CItem *pItem = _List.f_GetFirstMember(); pItem; pItem = t_CList::fs_GetNextMember(pItem))
			Stepped.push_back(pItem->m_Value);
		if (Stepped != _Expected)
			return ::testing::AssertionFailure() << "next-member steps differ";
		Stepped.clear();
		for (CItem *pItem = _List.f_GetLastMember(); pItem; pItem = t_CList::fs_GetPrevMember(pItem))
			Stepped.push_back(pItem->m_Value);
		std::reverse(Stepped.begin(), Stepped.end());
		if (Stepped != _Expected)
			return ::testing::AssertionFailure() << "prev-member steps differ";

		if (_Expected.empty() != _List.f_IsEmpty())
			return ::testing::AssertionFailure() << "f_IsEmpty disagrees";
		return ::testing::AssertionSuccess();
	}

	bool fg_IsZero(CLinkedListLink const &_Link)
	{
		return _Link.m_Next == 0 && _Link.m_Prev == 0;
	}
	bool fg_IsZero(CSentinelListLink const &_Link)
	{
		return _Link.m_Next == 0 && _Link.m_Prev == 0;
	}

	// Items 0..n-1 with the list holding them in index order.
	struct CLinkedFixture : public ::testing::Test
	{
	protected:
		void fp_Fill(int _nItems)
		{
			m_Items.clear();
			m_Items.reserve(_nItems);
			for (int i = 0; i < _nItems; ++i)
				m_Items.emplace_back(i);
			for (auto &Item : m_Items)
				m_List.f_InsertLast(&Item);
		}

		std::vector<CItem> m_Items; // Declared first: outlives the list, whose destructor clears the links
		CList m_List;
	};
}

// One-word-head list

TEST(LinkedList, NewHeadIsItsOwnAddressMarked)
{
	CList List;
	EXPECT_EQ(List.m_Head, fg_Address(&List.m_Head) | 1);
	EXPECT_EQ(List.f_GetFirst(), nullptr);
	EXPECT_EQ(List.f_GetLast(), nullptr);
	List.f_Clear();
	EXPECT_EQ(List.m_Head, fg_Address(&List.m_Head) | 1);
	EXPECT_TRUE(fg_ListIs(List, {}));
}

TEST(LinkedList, SingleMemberWords)
{
	CItem M(7);
	CList List;
	List.f_Insert(&M);
	EXPECT_EQ(List.m_Head, fg_Address(&M.m_Link) | 1);
	EXPECT_EQ(M.m_Link.m_Next, fg_Address(&List.m_Head));
	EXPECT_EQ(M.m_Link.m_Prev, fg_Address(&M.m_Link));
	EXPECT_TRUE(fg_ListIs(List, {7}));
	EXPECT_EQ(CList::fs_GetMember(List.f_GetFirst()), &M);

	M.m_Link.f_Unlink();
	EXPECT_EQ(List.m_Head, fg_Address(&List.m_Head) | 1);
	EXPECT_TRUE(fg_IsZero(M.m_Link));
	EXPECT_TRUE(fg_ListIs(List, {}));
}

TEST(LinkedList, InsertAtHeadAndAfterMembers)
{
	CItem A(1), B(2), C(3), D(4), E(5);
	CList List;
	List.f_Insert(&A);
	EXPECT_TRUE(fg_ListIs(List, {1}));
	List.f_Insert(&B);
	EXPECT_TRUE(fg_ListIs(List, {2, 1}));
	List.f_Insert(&C);
	EXPECT_TRUE(fg_ListIs(List, {3, 2, 1}));
	CList::fs_InsertAfter(&D, &B);
	EXPECT_TRUE(fg_ListIs(List, {3, 2, 4, 1}));
	// After the last member: the first member's prev must follow to the new last.
	CList::fs_InsertAfter(&E, &A);
	EXPECT_TRUE(fg_ListIs(List, {3, 2, 4, 1, 5}));
	EXPECT_EQ(C.m_Link.m_Prev, fg_Address(&E.m_Link));
	EXPECT_EQ(E.m_Link.m_Next, fg_Address(&List.m_Head));
	EXPECT_EQ(List.f_GetLastMember(), &E);
}

TEST(LinkedList, InsertAtARawPositionWord)
{
	// The general insert takes a head word or a member's first word as its position.
	CItem A(1), B(2), C(3);
	CList List;
	CList::fs_Insert(&A.m_Link, &List.m_Head);
	CList::fs_Insert(&B.m_Link, &List.m_Head);
	CList::fs_Insert(&C.m_Link, &B.m_Link.m_Next);
	EXPECT_TRUE(fg_ListIs(List, {2, 3, 1}));
}

struct CUnlinkCase
{
	char const *m_pName;
	int m_iUnlink;
	std::vector<int> m_Expected;
};

TEST_F(CLinkedFixture, UnlinkFirstMiddleLastKeepsBothWalks)
{
	CUnlinkCase const Cases[] = {
		{"first", 0, {1, 2, 3}},
		{"middle", 2, {0, 1, 3}},
		{"last", 3, {0, 1, 2}},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		m_List.f_Clear();
		fp_Fill(4);
		ASSERT_TRUE(fg_ListIs(m_List, {0, 1, 2, 3}));
		m_Items[Case.m_iUnlink].m_Link.f_Unlink();
		EXPECT_TRUE(fg_IsZero(m_Items[Case.m_iUnlink].m_Link));
		EXPECT_TRUE(fg_ListIs(m_List, Case.m_Expected));
		// first.prev is always the last member
		EXPECT_EQ(m_List.f_GetFirst()->m_Prev, fg_Address(m_List.f_GetLast()));
	}
}

TEST_F(CLinkedFixture, UnlinkOfAnUnlinkedLinkChangesNothing)
{
	fp_Fill(3);
	CItem Loose(9);
	Loose.m_Link.f_Unlink();
	Loose.m_Link.f_Unlink();
	EXPECT_TRUE(fg_IsZero(Loose.m_Link));

	m_Items[1].m_Link.f_Unlink();
	m_Items[1].m_Link.f_Unlink(); // Second time: no-op
	EXPECT_TRUE(fg_ListIs(m_List, {0, 2}));

	// A next word of 1 also reads as not linked.
	Loose.m_Link.m_Next = 1;
	Loose.m_Link.m_Prev = fg_Address(&m_Items[0].m_Link);
	Loose.m_Link.f_Unlink();
	EXPECT_EQ(Loose.m_Link.m_Next, 1u);
	EXPECT_TRUE(fg_ListIs(m_List, {0, 2}));
}

TEST_F(CLinkedFixture, ClearZeroesEveryLinkAndKeepsTheMembers)
{
	fp_Fill(3);
	m_List.f_Clear();
	EXPECT_EQ(m_List.m_Head, fg_Address(&m_List.m_Head) | 1);
	for (auto &Item : m_Items)
		EXPECT_TRUE(fg_IsZero(Item.m_Link));
	EXPECT_EQ(m_Items[2].m_Value, 2);
	EXPECT_TRUE(fg_ListIs(m_List, {}));
}

TEST(LinkedList, DestroyedHeadLeavesMembersUnlinked)
{
	CItem A(1), B(2);
	{
		CList List;
		List.f_Insert(&A);
		List.f_Insert(&B);
	}
	EXPECT_TRUE(fg_IsZero(A.m_Link));
	EXPECT_TRUE(fg_IsZero(B.m_Link));
	A.m_Link.f_Unlink(); // Safe after the head is gone
}

TEST(LinkedList, ARecordInTwoListsMovesIndependently)
{
	CItem A(1), B(2), C(3);
	CList List;
	COtherList Other;
	for (CItem *pItem : {&A, &B, &C})
	{
		List.f_InsertLast(pItem);
		Other.f_Insert(pItem);
	}
	EXPECT_TRUE(fg_ListIs(List, {1, 2, 3}));
	EXPECT_TRUE(fg_ListIs(Other, {3, 2, 1}));
	B.m_Link.f_Unlink();
	EXPECT_TRUE(fg_ListIs(List, {1, 3}));
	EXPECT_TRUE(fg_ListIs(Other, {3, 2, 1}));
	EXPECT_EQ(COtherList::fs_GetMember(&B.m_OtherLink), &B);
}

TEST_F(CLinkedFixture, WalkersLetTheVisitedMemberUnlinkItself)
{
	fp_Fill(6);
	m_List.f_ForEach(
		[](CItem &_Item)
		{
			if (_Item.m_Value % 2)
				_Item.m_Link.f_Unlink();
		});
	EXPECT_TRUE(fg_ListIs(m_List, {0, 2, 4}));
	m_List.f_ForEachBackward(
		[](CItem &_Item)
		{
			if (_Item.m_Value != 2)
				_Item.m_Link.f_Unlink();
		});
	EXPECT_TRUE(fg_ListIs(m_List, {2}));
}

TEST(LinkedList, ValidatorCatchesCorruption)
{
	struct CCorruption
	{
		char const *m_pName;
		void (*m_fCorrupt)(CList &_List, CItem *_pItems);
	};
	CCorruption const Cases[] = {
		{"head mark cleared", [](CList &_List, CItem *) { _List.m_Head &= ~std::uintptr_t(1); }},
		{"member prev marked", [](CList &, CItem *_pItems) { _pItems[1].m_Link.m_Prev |= 1; }},
		{"first.prev not last", [](CList &, CItem *_pItems) { _pItems[0].m_Link.m_Prev = fg_Address(&_pItems[1].m_Link); }},
		{"middle prev wrong", [](CList &, CItem *_pItems) { _pItems[2].m_Link.m_Prev = fg_Address(&_pItems[0].m_Link); }},
		{"next skips a member", [](CList &, CItem *_pItems) { _pItems[0].m_Link.m_Next = fg_Address(&_pItems[2].m_Link); }},
		{"next cycle", [](CList &, CItem *_pItems) { _pItems[2].m_Link.m_Next = fg_Address(&_pItems[1].m_Link); }},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CItem Items[3] = {CItem(0), CItem(1), CItem(2)};
		CList List;
		for (auto &Item : Items)
			List.f_InsertLast(&Item);
		ASSERT_EQ(fg_ValidateLinkedList(List), nullptr);
		Case.m_fCorrupt(List, Items);
		EXPECT_NE(fg_ValidateLinkedList(List), nullptr);
		// Leave nothing for the destructor to follow.
		List.m_Head = fg_Address(&List.m_Head) | 1;
	}
}

// Sentinel list

TEST(SentinelList, NewHeadIsEmptyWithMarkedPrev)
{
	CSList List;
	CSentinelListLink const *pHead = List.f_GetSentinel();
	EXPECT_EQ(pHead->m_Next, fg_Address(pHead));
	EXPECT_EQ(pHead->m_Prev, fg_Address(pHead) | 1);
	EXPECT_EQ(List.f_GetFirst(), nullptr);
	EXPECT_TRUE(fg_ListIs(List, {}));
}

TEST(SentinelList, InsertsKeepOrderAndNeverMoveTheHeadMark)
{
	CItem A(1), B(2), C(3), D(4), E(5);
	CSList List;
	CSentinelListLink const *pHead = List.f_GetSentinel();
	auto fHeadMarked = [&] { return (pHead->m_Prev & 1) != 0; };

	List.f_InsertLast(&A);
	EXPECT_TRUE(fHeadMarked());
	EXPECT_EQ(pHead->m_Next, fg_Address(&A.m_SentinelLink));
	EXPECT_EQ(A.m_SentinelLink.m_Prev, fg_Address(pHead)); // first.prev = head, unmarked
	EXPECT_EQ(A.m_SentinelLink.m_Next, fg_Address(pHead));
	EXPECT_EQ(pHead->m_Prev, fg_Address(&A.m_SentinelLink) | 1);

	List.f_InsertLast(&B);
	List.f_InsertLast(&C);
	EXPECT_TRUE(fHeadMarked());
	EXPECT_TRUE(fg_ListIs(List, {1, 2, 3}));

	List.f_InsertFirst(&D);
	EXPECT_TRUE(fHeadMarked());
	EXPECT_TRUE(fg_ListIs(List, {4, 1, 2, 3}));

	CSList::fs_InsertAfter(&E, &C); // After the last: writes the head's prev
	EXPECT_TRUE(fHeadMarked());
	EXPECT_TRUE(fg_ListIs(List, {4, 1, 2, 3, 5}));
	EXPECT_EQ(pHead->m_Prev, fg_Address(&E.m_SentinelLink) | 1);
}

TEST(SentinelList, UnlinkFirstMiddleLastAndTwice)
{
	CUnlinkCase const Cases[] = {
		{"first", 0, {1, 2, 3}},
		{"middle", 1, {0, 2, 3}},
		{"last", 3, {0, 1, 2}},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CItem Items[4] = {CItem(0), CItem(1), CItem(2), CItem(3)};
		CSList List;
		for (auto &Item : Items)
			List.f_InsertLast(&Item);
		Items[Case.m_iUnlink].m_SentinelLink.f_Unlink();
		EXPECT_TRUE(fg_IsZero(Items[Case.m_iUnlink].m_SentinelLink));
		EXPECT_TRUE(fg_ListIs(List, Case.m_Expected));
		Items[Case.m_iUnlink].m_SentinelLink.f_Unlink();
		EXPECT_TRUE(fg_ListIs(List, Case.m_Expected));

		// A next word of 1 also reads as not linked, as in the one-word-head list.
		CItem Loose(9);
		Loose.m_SentinelLink.m_Next = 1;
		Loose.m_SentinelLink.m_Prev = fg_Address(&Items[0].m_SentinelLink);
		EXPECT_FALSE(Loose.m_SentinelLink.f_IsLinked());
		Loose.m_SentinelLink.f_Unlink();
		EXPECT_EQ(Loose.m_SentinelLink.m_Next, 1u);
		EXPECT_TRUE(fg_ListIs(List, Case.m_Expected));
		EXPECT_EQ(fg_Validate(List, nullptr), nullptr);
		Loose.m_SentinelLink.m_Next = 0;
		Loose.m_SentinelLink.m_Prev = 0;
		List.f_UnlinkAll();
	}
}

TEST(SentinelList, UnlinkAllEmptiesAndZeroesEveryLink)
{
	CItem Items[3] = {CItem(0), CItem(1), CItem(2)};
	CSList List;
	List.f_UnlinkAll(); // Empty: nothing
	EXPECT_TRUE(fg_ListIs(List, {}));
	for (auto &Item : Items)
		List.f_InsertLast(&Item);
	List.f_UnlinkAll();
	CSentinelListLink const *pHead = List.f_GetSentinel();
	EXPECT_EQ(pHead->m_Next, fg_Address(pHead));
	EXPECT_EQ(pHead->m_Prev, fg_Address(pHead) | 1);
	for (auto &Item : Items)
		EXPECT_TRUE(fg_IsZero(Item.m_SentinelLink));
	EXPECT_TRUE(fg_ListIs(List, {}));
}

TEST(SentinelList, ValidatorCatchesCorruption)
{
	struct CCorruption
	{
		char const *m_pName;
		void (*m_fCorrupt)(CSList &_List, CItem *_pItems);
	};
	CCorruption const Cases[] = {
		{"head mark cleared", [](CSList &_List, CItem *) { _List.m_Sentinel.m_Prev &= ~std::uintptr_t(1); }},
		{"member prev marked", [](CSList &, CItem *_pItems) { _pItems[1].m_SentinelLink.m_Prev |= 1; }},
		{"head prev not last", [](CSList &_List, CItem *_pItems) { _List.m_Sentinel.m_Prev = fg_Address(&_pItems[1].m_SentinelLink) | 1; }},
		{"first prev not head", [](CSList &, CItem *_pItems) { _pItems[0].m_SentinelLink.m_Prev = fg_Address(&_pItems[2].m_SentinelLink); }},
		{"next cycle", [](CSList &, CItem *_pItems) { _pItems[2].m_SentinelLink.m_Next = fg_Address(&_pItems[1].m_SentinelLink); }},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CItem Items[3] = {CItem(0), CItem(1), CItem(2)};
		CSList List;
		for (auto &Item : Items)
			List.f_InsertLast(&Item);
		ASSERT_EQ(fg_ValidateSentinelList(List), nullptr);
		Case.m_fCorrupt(List, Items);
		EXPECT_NE(fg_ValidateSentinelList(List), nullptr);
	}
}

// Random soak: both list kinds over the same records, checked against a plain vector after every step.
TEST(Lists, RandomSoakAgainstAReference)
{
	constexpr int c_nItems = 48;
	constexpr int c_nSteps = 20000;
	std::mt19937_64 Random(0x5eed1234);
	std::vector<CItem> Items;
	Items.reserve(c_nItems);
	for (int i = 0; i < c_nItems; ++i)
		Items.emplace_back(i);

	CList List;
	CSList SList;
	std::vector<int> Expected;
	std::vector<int> SExpected;

	auto fPick = [&](int _n) { return int(Random() % unsigned(_n)); };
	auto fInsert = [&](auto &_List, std::vector<int> &_Expected, int _iItem)
	{
		using CListType = std::remove_reference_t<decltype(_List)>;
		CItem *pItem = &Items[_iItem];
		int Where = _Expected.empty() ? fPick(2) * 2 : fPick(3);
		if (Where == 0)
		{
			if constexpr (std::is_same_v<CListType, CList>)
				_List.f_Insert(pItem);
			else
				_List.f_InsertFirst(pItem);
			_Expected.insert(_Expected.begin(), _iItem);
		}
		else if (Where == 1)
		{
			size_t iAfter = size_t(fPick(int(_Expected.size())));
			CListType::fs_InsertAfter(pItem, &Items[_Expected[iAfter]]);
			_Expected.insert(_Expected.begin() + iAfter + 1, _iItem);
		}
		else
		{
			_List.f_InsertLast(pItem);
			_Expected.push_back(_iItem);
		}
	};

	for (int iStep = 0; iStep < c_nSteps; ++iStep)
	{
		SCOPED_TRACE(iStep);
		int iItem = fPick(c_nItems);
		int Operation = fPick(100);
		if (Operation == 0)
		{
			List.f_Clear();
			Expected.clear();
		}
		else if (Operation == 1)
		{
			SList.f_UnlinkAll();
			SExpected.clear();
		}
		else if (Operation < 50)
		{
			// One-word-head list: insert when free, else unlink.
			if (!Items[iItem].m_Link.f_IsLinked())
				fInsert(List, Expected, iItem);
			else
			{
				Items[iItem].m_Link.f_Unlink();
				Expected.erase(std::find(Expected.begin(), Expected.end(), iItem));
			}
		}
		else
		{
			if (!Items[iItem].m_SentinelLink.f_IsLinked())
				fInsert(SList, SExpected, iItem);
			else
			{
				Items[iItem].m_SentinelLink.f_Unlink();
				SExpected.erase(std::find(SExpected.begin(), SExpected.end(), iItem));
			}
		}

		ASSERT_TRUE(fg_ListIs(List, Expected));
		ASSERT_TRUE(fg_ListIs(SList, SExpected));
		for (int i = 0; i < c_nItems; ++i)
		{
			bool bInList = std::find(Expected.begin(), Expected.end(), i) != Expected.end();
			bool bInSList = std::find(SExpected.begin(), SExpected.end(), i) != SExpected.end();
			ASSERT_EQ(Items[i].m_Link.f_IsLinked(), bInList) << i;
			ASSERT_EQ(Items[i].m_SentinelLink.f_IsLinked(), bInSList) << i;
			if (!bInList)
			{
				ASSERT_TRUE(fg_IsZero(Items[i].m_Link)) << i;
			}
			if (!bInSList)
			{
				ASSERT_TRUE(fg_IsZero(Items[i].m_SentinelLink)) << i;
			}
		}
	}
	SList.f_UnlinkAll();
}
