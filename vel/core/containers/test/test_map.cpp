/*
 * Checks the AVL-tree containers: the map and set that own their nodes, and the bare tree whose
 * nodes belong to the caller. The tests drive a container through inserts, lookups and removals,
 * then judge it by its own invariant check, by walks in key order and by pool counts. The node
 * pool is reached through a static function of the allocator, so a test compares a count with one
 * it took earlier, not with zero. Value types with a live counter or a throwing destructor show
 * when nodes are destroyed. The child tests order by name and sequence number but search by name
 * alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vel/core/containers/linked_list.h"
#include "vel/core/containers/map.h"

using NVel::mint;
using NVel::umint;
using NVel::NContainer::TCMap;
using NVel::NContainer::TCSet;

namespace
{
	template <typename t_CMap>
	void fg_ExpectSound(t_CMap const &_Map)
	{
		// Null means sound; otherwise the text names the broken rule, and it is streamed only when
		// the expectation fails.
		char const *pFault = _Map.f_GetInvariantFault();
		EXPECT_EQ(pFault, nullptr) << pFault;
	}

	template <typename t_CMap>
	mint fg_PoolUse()
	{
		auto &Pool = t_CMap::CAllocator::fs_GetPool();
		return Pool.f_GetCounts().m_nUsedItems;
	}

	// Stand-in for the resource records of the later subsystems: built in place by operator[], with a
	// list link it unlinks, a member list, a nested map of group identifiers and an owned text.
	struct CResourceRecord
	{
		// Raised in the constructor and lowered in the destructor, so a difference of two readings
		// tells how many records a container still holds.
		static inline mint ms_nLive = 0;
		NVel::NContainer::CLinkedListLink m_Link;
		NVel::NContainer::TCLinkedList<> m_Members;
		TCMap<int32_t, int32_t> m_Groups;
		int32_t m_Identifier = -1;
		std::string *m_pText = nullptr;
		umint m_Flags = 1;

		CResourceRecord()
		{
			++ms_nLive;
		}
		~CResourceRecord()
		{
			// Must happen before the node's memory is given up, or the neighbours in the list
			// would keep pointing at a dead record.
			m_Link.f_Unlink();
			m_Members.f_Clear();
			delete m_pText;
			--ms_nLive;
		}
	};
}

// Runs the same random operations on a std::map and compares the results: each removal's answer at
// once, contents and order at the end.
TEST(Map, IntegerKeysInsertFindRemoveInOrder)
{
	using CMap = TCMap<int32_t, int32_t>;
	mint UseBefore = fg_PoolUse<CMap>();
	{
		CMap Map;
		EXPECT_TRUE(Map.f_IsEmpty());
		EXPECT_EQ(Map.f_Find(0), nullptr);
		std::map<int32_t, int32_t> Expected;
		std::mt19937 Random(3);
		for (int i = 0; i < 2000; ++i)
		{
			// Keys run from -750 to 749. The cast comes before the subtraction because the
			// generator's result is unsigned and would wrap below zero. With 2000 steps on 1500
			// keys, both overwrites and removals of absent keys occur.
			int32_t Key = int32_t(Random() % 1500) - 750;
			if (Random() % 3 == 0)
			{
				EXPECT_EQ(Map.f_Remove(Key), Expected.erase(Key) == 1) << Key;
			}
			else
			{
				Map[Key] = i;
				Expected[Key] = i;
			}
			// Checks the tree at steps 0, 97, 194 and so on, so a fault shows near the operation
			// that caused it.
			if (i % 97 == 0)
				fg_ExpectSound(Map);
		}
		fg_ExpectSound(Map);
		EXPECT_EQ(Map.f_CountNodes(), mint(Expected.size()));
		// One pool item for each key: overwriting takes none and removing gives one back.
		EXPECT_EQ(fg_PoolUse<CMap>() - UseBefore, mint(Expected.size()));
		auto ExpectedIterator = Expected.begin();
		for (auto &Node : Map)
		{
			// Stops the test before an extra node would make the next lines dereference the end
			// iterator. Missing nodes are caught by the count above.
			ASSERT_NE(ExpectedIterator, Expected.end());
			EXPECT_EQ(Node.m_Key, ExpectedIterator->first);
			EXPECT_EQ(Node.m_Value, ExpectedIterator->second);
			++ExpectedIterator;
		}
		for (auto const &[Key, Value] : Expected)
		{
			ASSERT_NE(Map.f_Find(Key), nullptr);
			EXPECT_EQ(*Map.f_Find(Key), Value);
			EXPECT_TRUE(Map.f_Contains(Key));
		}
	}
	EXPECT_EQ(fg_PoolUse<CMap>(), UseBefore); // the destructor gave every node back
}

TEST(Map, OperatorIndexMakesOneNode)
{
	using CMap = TCMap<int32_t, int32_t>;
	CMap Map;
	mint UseBefore = fg_PoolUse<CMap>();
	Map[5] = 50;
	EXPECT_EQ(fg_PoolUse<CMap>(), UseBefore + 1);
	// Indexing an existing key must return the value inside its node, at the address f_Find gives,
	// without taking a second item from the pool.
	int32_t &Value = Map[5];
	EXPECT_EQ(Value, 50);
	EXPECT_EQ(&Value, Map.f_Find(5));
	EXPECT_EQ(fg_PoolUse<CMap>(), UseBefore + 1);
	EXPECT_FALSE(Map.f_Remove(6));
	EXPECT_EQ(fg_PoolUse<CMap>(), UseBefore + 1);
	EXPECT_TRUE(Map.f_Remove(5));
	EXPECT_EQ(fg_PoolUse<CMap>(), UseBefore);
	EXPECT_TRUE(Map.f_IsEmpty());
	fg_ExpectSound(Map);
}

TEST(Map, KeyOrders)
{
	TCMap<int32_t, int> Signed;
	// The extremes catch a comparison done by subtraction: 2147483647 - (-1) overflows. The
	// minimum is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
	for (int32_t Key : {0, -1, 2147483647, -2147483647 - 1, 5})
		Signed[Key] = 1;
	std::vector<int32_t> SignedOrder;
	for (auto &Node : Signed)
		SignedOrder.push_back(Node.m_Key);
	EXPECT_EQ(SignedOrder, (std::vector<int32_t>{-2147483647 - 1, -1, 0, 5, 2147483647}));

	// 64-bit identifiers are unsigned: all ones orders last.
	TCMap<umint, int> Identifiers;
	// Compared as signed numbers, 1 << 63 would come first and all ones, as -1, would come before
	// 0.
	for (umint Key : {~umint(0), umint(0), umint(1) << 63, umint(42)})
		Identifiers[Key] = 1;
	std::vector<umint> IdentifierOrder;
	for (auto &Node : Identifiers)
		IdentifierOrder.push_back(Node.m_Key);
	EXPECT_EQ(IdentifierOrder, (std::vector<umint>{0, 42, umint(1) << 63, ~umint(0)}));
}

TEST(Map, NodeLayout)
{
	using CSmall = NVel::NContainer::TCMapTreeMember<int32_t, int32_t>;
	using CWide = NVel::NContainer::TCMapTreeMember<int32_t, umint>;
	// The offsets matter to code that steps from a value back to its node, as the clear guard test
	// does. The narrow value sits at 16 + 4 = 20; the wide one is rounded up from 20 to 24.
	EXPECT_EQ(offsetof(CSmall, m_Key), 16u);
	EXPECT_EQ(offsetof(CSmall, m_Value), 20u); // directly after a 32-bit key
	EXPECT_EQ(offsetof(CWide, m_Value), 24u);  // the next 8-byte boundary
	CSmall Node(7);
	// A low bit of 1 in both link words is the detached state.
	EXPECT_EQ(Node.m_Link.m_Left, 1u); // built detached
	EXPECT_EQ(Node.m_Link.m_Right, 1u);
}

TEST(Map, RemoveAtMovesToTheNextKey)
{
	TCMap<umint, umint> Map;
	// Keys are 0, 3, 6 up to 597, so key / 3 is the position in order. Even positions are removed,
	// leaving 3, 9, 15 up to 597: 100 nodes.
	for (umint i = 0; i < 200; ++i)
		Map[i * 3] = i;
	// Remove every other node while walking; each removal may rebalance.
	auto Iterator = Map.f_GetIterator();
	umint Expected = 0;
	while (Iterator)
	{
		ASSERT_EQ(Iterator.f_GetKey(), Expected);
		if ((Expected / 3) % 2 == 0)
		{
			// The removal itself moves the iterator to the following key, so this branch must not
			// increment it as well, or a key would be skipped.
			Map.f_RemoveAt(Iterator);
			fg_ExpectSound(Map);
			if (Iterator)
			{
				ASSERT_EQ(Iterator.f_GetKey(), Expected + 3);
			}
		}
		else
			++Iterator;
		Expected += 3;
	}
	EXPECT_EQ(Map.f_CountNodes(), 100);
	// The last node in order: the iterator ends.
	auto Last = Map.f_GetIterator();
	// 99 steps from the first of 100 nodes reach the last, key 597. It had the odd position 199,
	// so the loop kept it.
	for (mint i = 0; i < 99; ++i)
		++Last;
	ASSERT_EQ(Last.f_GetKey(), 199u * 3);
	Map.f_RemoveAt(Last);
	EXPECT_FALSE(Last.f_IsValid());
	EXPECT_EQ(Map.f_CountNodes(), 99);
	fg_ExpectSound(Map);
}

TEST(Map, RecordValuesAreBuiltAndDestroyed)
{
	using CMap = TCMap<int32_t, CResourceRecord>;
	mint LiveBefore = CResourceRecord::ms_nLive;
	// Declared outside the map's scope, so the list is still alive whenever a record's destructor
	// unlinks from it.
	NVel::NContainer::TCLinkedList<&CResourceRecord::m_Link> WorkList;
	{
		CMap Map;
		for (int32_t Id = 0; Id < 50; ++Id)
		{
			CResourceRecord &Record = Map[Id];
			EXPECT_EQ(Record.m_Identifier, -1);
			EXPECT_EQ(Record.m_Flags, 1u);
			Record.m_Identifier = Id;
			Record.m_pText = new std::string(std::to_string(Id));
			Record.m_Groups[Id] = Id * 2;
			// Linking by address relies on a record staying where it was built while later
			// insertions and removals rebalance the tree.
			WorkList.f_InsertLast(&Record);
		}
		EXPECT_EQ(CResourceRecord::ms_nLive, LiveBefore + 50);
		EXPECT_TRUE(Map.f_Remove(10));
		EXPECT_EQ(CResourceRecord::ms_nLive, LiveBefore + 49);
		mint Count = 0;
		NVel::NContainer::fg_ValidateLinkedList(WorkList, &Count);
		EXPECT_EQ(Count, 49); // the record unlinked itself
		Map.f_Clear();
		EXPECT_TRUE(Map.f_IsEmpty());
		EXPECT_TRUE(WorkList.f_IsEmpty());
		EXPECT_EQ(CResourceRecord::ms_nLive, LiveBefore);
		Map.f_Clear(); // empty: nothing
		// Builds one record just by indexing, so that the map's destructor, and not only f_Clear,
		// has something to destroy.
		Map[1];
	}
	EXPECT_EQ(CResourceRecord::ms_nLive, LiveBefore);
}

namespace
{
	struct CThrowingValue
	{
		static inline int ms_ThrowAt = -1;
		int m_Id = 0;
		// A destructor is noexcept by default, and a throw from it would end the program;
		// noexcept(false) lets the exception reach the test.
		~CThrowingValue() noexcept(false)
		{
			if (m_Id == ms_ThrowAt)
			{
				// Reset before throwing, so only one value throws. No value has the identifier -1.
				ms_ThrowAt = -1;
				throw 7;
			}
		}
	};
}

// Makes one value's destructor throw in the middle of f_Clear, then looks at the nodes through
// pointers saved beforehand, since the emptied map no longer leads to them.
TEST(Map, ClearGuardLeavesRestDetachedAndMapEmpty)
{
	using CMap = TCMap<int32_t, CThrowingValue>;
	CMap Map;
	std::vector<CMap::CNode *> Nodes;
	for (int i = 1; i <= 20; ++i)
	{
		Map[i].m_Id = i;
		// f_Find gives the address of the value; subtracting the offset of m_Value gives the node
		// around it.
		Nodes.push_back(reinterpret_cast<CMap::CNode *>(reinterpret_cast<unsigned char *>(Map.f_Find(i)) - offsetof(CMap::CNode, m_Value)));
	}
	// Key and m_Id are equal in each node, so the root's key selects the root's value as the one
	// that throws.
	CThrowingValue::ms_ThrowAt = int(reinterpret_cast<CMap::CNode const *>(NVel::NContainer::TCAVLLinkForm<NVel::NContainer::CAVLLink>::fs_GetPtr(*Map.f_GetRoot()))->m_Key);
	EXPECT_THROW(Map.f_Clear(), int);
	EXPECT_TRUE(Map.f_IsEmpty());
	mint nDetached = 0;
	for (CMap::CNode *pNode : Nodes)
	{
		// Both words must carry the low bit, as in a freshly built node; one alone does not count.
		if ((pNode->m_Link.m_Left & 1) && (pNode->m_Link.m_Right & 1))
			++nDetached;
	}
	EXPECT_EQ(nDetached, 20); // the thrower was removed before deletion, the rest marked detached
}

TEST(Set, InsertFindAndInsertNew)
{
	using CSet = TCSet<umint>;
	CSet Set;
	mint UseBefore = fg_PoolUse<CSet>();
	// Inserting a key that is present returns its existing node. f_InsertNew also returns a
	// pointer to the stored key, plus a flag that is false for a duplicate.
	CSet::CNode *pNode = Set.f_Insert(umint(9));
	EXPECT_EQ(pNode->m_Key, 9u);
	EXPECT_EQ(Set.f_Insert(umint(9)), pNode);
	EXPECT_EQ(Set.f_Find(umint(9)), pNode);
	EXPECT_EQ(Set.f_Find(umint(8)), nullptr);
	auto [pKey, bAdded] = Set.f_InsertNew(umint(9));
	EXPECT_EQ(pKey, &pNode->m_Key);
	EXPECT_FALSE(bAdded);
	auto [pKey2, bAdded2] = Set.f_InsertNew(umint(3));
	EXPECT_EQ(*pKey2, 3u);
	EXPECT_TRUE(bAdded2);
	// Five calls that insert or look up 9 and one that inserts 3 leave just two nodes.
	EXPECT_EQ(fg_PoolUse<CSet>(), UseBefore + 2);
	std::vector<umint> Order;
	for (auto &Node : Set)
		Order.push_back(Node.m_Key);
	EXPECT_EQ(Order, (std::vector<umint>{3, 9}));
	Set.f_ClearNoGuard();
	EXPECT_EQ(fg_PoolUse<CSet>(), UseBefore);
	fg_ExpectSound(Set);
}

// Children of a named node, with a stand-in child of a text name and a sequence number.
namespace
{
	struct CChild
	{
		// Has to stay the first member: the traits and tests cast a link pointer straight to
		// CChild.
		NVel::NContainer::CAVLLink m_Link;
		// Not owned; the text must outlive the child. The tests pass string literals.
		char const *m_pName;
		uint32_t m_Sequence;
	};

	struct CChildTraits
	{
		using CLink = NVel::NContainer::CAVLLink;
		struct CKey
		{
			char const *m_pName;
			uint32_t m_Sequence;
		};
		static CKey fs_GetKey(CLink const *_pLink)
		{
			auto *pChild = reinterpret_cast<CChild const *>(_pLink);
			return {pChild->m_pName, pChild->m_Sequence};
		}
		static bool fs_Less(CKey const &_Left, CKey const &_Right)
		{
			int Compare = std::strcmp(_Left.m_pName, _Right.m_pName);
			// The number decides only between equal names, so children of one name stand side by
			// side in the tree, lowest number first.
			return Compare < 0 || (Compare == 0 && _Left.m_Sequence < _Right.m_Sequence);
		}
		static int fs_CompareName(CLink const *_pChild, char const *const &_pName)
		{
			// Ignores the number, so it gives 0 for the whole run of children with that name. It
			// agrees with fs_Less on names, as a search down the tree needs.
			return std::strcmp(reinterpret_cast<CChild const *>(_pChild)->m_pName, _pName);
		}
		static uint32_t fs_GetSequence(CLink const *_pChild)
		{
			return reinterpret_cast<CChild const *>(_pChild)->m_Sequence;
		}
	};
	using CChildTree = NVel::NContainer::TCAVLTree<CChildTraits>;

	// A parent whose children are added as the registry adds them: the next number for a repeated name.
	struct CParent
	{
		umint m_ChildrenRoot = 0;
		// Holds pointers, not children, because the tree keeps link addresses that must not change
		// when the vector grows.
		std::vector<std::unique_ptr<CChild>> m_Children;
		std::map<std::string, uint32_t> m_NextSequence;

		CChild *f_Add(char const *_pName)
		{
			auto pChild = std::make_unique<CChild>();
			pChild->m_pName = _pName;
			// Name and number are set before the insertion because the tree reads them to find the
			// place. A new name starts at 0: adding b, a, b gives b0, a0, b1.
			pChild->m_Sequence = m_NextSequence[_pName]++;
			CChildTree::f_Insert(&m_ChildrenRoot, &pChild->m_Link);
			m_Children.push_back(std::move(pChild));
			// Read back from the vector, as pChild is null after the move.
			return m_Children.back().get();
		}
	};
}

TEST(RegistryChildren, FindFirstGivesTheFirstAdded)
{
	CParent Parent;
	char const *pName = "b";
	EXPECT_EQ((NVel::NContainer::fg_FindFirstChild<CChildTraits>(&Parent.m_ChildrenRoot, pName)), nullptr);
	CChild *pFirstB = Parent.f_Add("b");
	Parent.f_Add("a");
	CChild *pSecondB = Parent.f_Add("b");
	EXPECT_EQ((NVel::NContainer::fg_FindFirstChild<CChildTraits>(&Parent.m_ChildrenRoot, pName)), &pFirstB->m_Link);
	char const *pMissing = "c";
	EXPECT_EQ((NVel::NContainer::fg_FindFirstChild<CChildTraits>(&Parent.m_ChildrenRoot, pMissing)), nullptr);

	CChildTree::CIterator Iterator;
	NVel::NContainer::fg_FindFirstChildIterator<CChildTraits>(Iterator, &Parent.m_ChildrenRoot, pName);
	std::vector<CChild *> Visited;
	// The name test ends the walk at the end of the run; without it the iterator would go on into
	// later names.
	for (; Iterator && CChildTraits::fs_CompareName(Iterator.f_GetNode(), pName) == 0; ++Iterator)
		Visited.push_back(reinterpret_cast<CChild *>(Iterator.f_GetNode()));
	EXPECT_EQ(Visited, (std::vector<CChild *>{pFirstB, pSecondB}));

	// Reuses an iterator that has already walked, so a missing name must leave it invalid whatever
	// it held before.
	NVel::NContainer::fg_FindFirstChildIterator<CChildTraits>(Iterator, &Parent.m_ChildrenRoot, pMissing);
	EXPECT_FALSE(Iterator.f_IsValid());
}

TEST(RegistryChildren, ManyRepeatedNames)
{
	// Later children with a name whose first one was removed: the lowest remaining number is first.
	CParent Parent;
	// Repeats c four times and m three times. In tree order: a0, c0 to c3, m0 to m2, x0, z0.
	char const *Names[] = {"m", "c", "x", "c", "a", "m", "c", "z", "m", "c"};
	for (char const *pName : Names)
		Parent.f_Add(pName);
	ASSERT_TRUE(CChildTree::fs_Validate(&Parent.m_ChildrenRoot));
	for (char const *pName : {"a", "c", "m", "x", "z"})
	{
		auto *pFound = reinterpret_cast<CChild *>(NVel::NContainer::fg_FindFirstChild<CChildTraits>(&Parent.m_ChildrenRoot, pName));
		ASSERT_NE(pFound, nullptr);
		EXPECT_STREQ(pFound->m_pName, pName);
		EXPECT_EQ(pFound->m_Sequence, 0u);
	}
	CChild *pFirstC = reinterpret_cast<CChild *>(NVel::NContainer::fg_FindFirstChild<CChildTraits>(&Parent.m_ChildrenRoot, "c"));
	// Takes c0 out of the tree only; m_Children still owns it. The search must then give c1, and
	// the walk 1, 2, 3.
	CChildTree::f_Remove(&Parent.m_ChildrenRoot, &pFirstC->m_Link);
	auto *pNext = reinterpret_cast<CChild *>(NVel::NContainer::fg_FindFirstChild<CChildTraits>(&Parent.m_ChildrenRoot, "c"));
	ASSERT_NE(pNext, nullptr);
	EXPECT_EQ(pNext->m_Sequence, 1u);
	CChildTree::CIterator Iterator;
	NVel::NContainer::fg_FindFirstChildIterator<CChildTraits>(Iterator, &Parent.m_ChildrenRoot, "c");
	std::vector<uint32_t> Sequences;
	for (; Iterator && CChildTraits::fs_CompareName(Iterator.f_GetNode(), "c") == 0; ++Iterator)
		Sequences.push_back(CChildTraits::fs_GetSequence(Iterator.f_GetNode()));
	EXPECT_EQ(Sequences, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(IntrusiveTree, RemoveAllNoFreeLeavesNodesDetached)
{
	CParent Parent;
	for (char const *pName : {"q", "w", "e", "r", "t", "y"})
		Parent.f_Add(pName);
	// Only unlinks: the children belong to m_Children, so their links can still be read below.
	NVel::NContainer::fg_RemoveAllNoFree<CChildTree>(&Parent.m_ChildrenRoot);
	EXPECT_TRUE(CChildTree::fs_IsEmpty(&Parent.m_ChildrenRoot));
	for (auto &pChild : Parent.m_Children)
		EXPECT_TRUE(CChildTree::fs_IsDetached(&pChild->m_Link));
	int A = 0;
	int *p1 = &A, *p2 = &A;
	EXPECT_TRUE(NVel::NContainer::fg_EqualPointers(p1, p2));
}

// Text keys.
#include "vel/core/containers/str_order.h"

TEST(Map, TextKeysInByteOrder)
{
	using NVel::NStr::CStr;
	using CMap = TCMap<CStr, int>;
	mint UseBefore = fg_PoolUse<CMap>();
	{
		CMap Map;
		CStr Key("ab");
		Map[Key] = 1;
		EXPECT_EQ(Key.f_GetRefCount(), 2); // the node holds a reference
		Map[CStr("a")] = 2;
		Map[CStr("A")] = 3;
		Map[CStr()] = 4;
		// Byte 0xE9 must order last as 233; as a signed char it would be -23 and come before "A".
		Map[CStr("\xE9")] = 5;
		Map[CStr("ab")] = 6; // same key: same node
		fg_ExpectSound(Map);
		std::vector<std::string> Order;
		for (auto &Node : Map)
			Order.push_back(Node.m_Key.f_GetStr());
		EXPECT_EQ(Order, (std::vector<std::string>{"", "A", "a", "ab", "\xE9"}));
		ASSERT_NE(Map.f_Find("ab"), nullptr);
		EXPECT_EQ(*Map.f_Find("ab"), 6);
		EXPECT_EQ(Map.f_Find("b"), nullptr);
		EXPECT_TRUE(Map.f_Contains(CStr("A")));
		// Six assignments but five nodes, because "ab" was assigned twice. The empty text counts
		// as a key like the others.
		EXPECT_EQ(fg_PoolUse<CMap>(), UseBefore + 5);
		EXPECT_TRUE(Map.f_Remove("ab"));
		EXPECT_EQ(Key.f_GetRefCount(), 1); // released with its node
		EXPECT_FALSE(Map.f_Remove("ab"));
		fg_ExpectSound(Map);
	}
	EXPECT_EQ(fg_PoolUse<CMap>(), UseBefore);
}

TEST(Set, TextSetReportsWhetherAdded)
{
	using NVel::NStr::CStr;
	TCSet<CStr> Set;
	std::set<std::string> Expected;
	std::mt19937 Random(5);
	// 500 draws from 300 possible texts must repeat, so both answers of the flag are exercised.
	// For a duplicate, pKey still points to the stored key.
	for (int i = 0; i < 500; ++i)
	{
		std::string Text = std::to_string(Random() % 300);
		auto [pKey, bAdded] = Set.f_InsertNew(CStr(Text.c_str()));
		EXPECT_EQ(bAdded, Expected.insert(Text).second);
		EXPECT_STREQ(pKey->f_GetStr(), Text.c_str());
	}
	fg_ExpectSound(Set);
	auto Iterator = Expected.begin();
	for (auto &Node : Set)
	{
		ASSERT_NE(Iterator, Expected.end());
		// Both sides order the digits as text, so "10" comes before "2".
		EXPECT_EQ(Node.m_Key.f_GetStr(), *Iterator++);
	}
	EXPECT_EQ(Iterator, Expected.end());
	EXPECT_NE(Set.f_Find("17"), nullptr);
	EXPECT_EQ(Set.f_Find("x"), nullptr);
	Set.f_Clear();
	EXPECT_TRUE(Set.f_IsEmpty());
}
