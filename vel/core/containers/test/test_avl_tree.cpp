#include "vel/core/containers/avl_tree.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace NVel;
using namespace NVel::NContainer;

namespace
{
	// The layouts the system uses: map node (key after the link), record with the key in the word
	// before the link, heap size record (separate state, key before) and heap chunk (separate state,
	// key after the state word).
	struct CNodePackedAfter
	{
		CAVLLink m_Link;
		umint m_Key = 0;
		umint m_Value = 0;
	};
	struct CNodePackedBefore
	{
		umint m_Key = 0;
		CAVLLink m_Link;
	};
	struct CNodeStateBefore
	{
		umint m_Key = 0;
		CAVLStateLink m_Link;
		void *m_pListHead = nullptr;
	};
	struct CNodeStateAfter
	{
		CAVLStateLink m_Link;
		umint m_Key = 0;
		umint m_Size = 0;
	};

	static_assert(offsetof(CNodePackedAfter, m_Key) - offsetof(CNodePackedAfter, m_Link) == sizeof(CAVLLink));
	static_assert(offsetof(CNodePackedBefore, m_Link) - offsetof(CNodePackedBefore, m_Key) == sizeof(umint));
	static_assert(offsetof(CNodeStateBefore, m_Link) - offsetof(CNodeStateBefore, m_Key) == sizeof(umint));
	static_assert(offsetof(CNodeStateAfter, m_Key) - offsetof(CNodeStateAfter, m_Link) == 3 * sizeof(umint));

	template <typename t_CNode, typename t_CTraits, bool t_bKeyAfter>
	struct TCConfig
	{
		using CNode = t_CNode;
		using CTree = TCAVLTree<t_CTraits>;
		static constexpr bool mc_bKeyAfter = t_bKeyAfter;
	};

	using CConfigs = ::testing::Types<TCConfig<CNodePackedAfter, TCAVLTraits_KeyAfterLink<CAVLLink, umint>, true>,
		TCConfig<CNodePackedBefore, TCAVLTraits_KeyBeforeLink<CAVLLink, umint>, false>,
		TCConfig<CNodeStateBefore, TCAVLTraits_KeyBeforeLink<CAVLStateLink, umint>, false>,
		TCConfig<CNodeStateAfter, TCAVLTraits_KeyAfterLink<CAVLStateLink, umint>, true>>;

	class CConfigNames
	{
	public:
		template <typename t_CConfig>
		static std::string GetName(int _Index)
		{
			static char const *const s_Names[] = {"PackedKeyAfter", "PackedKeyBefore", "StateKeyBefore", "StateKeyAfter"};
			return s_Names[_Index];
		}
	};

	// Nodes are preallocated, node i holding key i; the packed root carries the owner's bit 0 set so
	// that any write dropping it shows.
	template <typename t_CConfig>
	class CAVLTreeTest : public ::testing::Test
	{
	protected:
		using CNode = typename t_CConfig::CNode;
		using CTree = typename t_CConfig::CTree;
		using CLink = typename CTree::CTreeLink;
		using CWord = typename CTree::CWord;
		using CForm = typename CTree::CForm;
		static constexpr bool mc_bPacked = CForm::mc_bPacked;

		std::vector<CNode> m_Nodes;
		CWord m_Root{};
		mint m_OwnerBit = 0;

		void SetUp() override
		{
			fp_Reset(64, 1);
		}

		void fp_Reset(mint _nNodes, mint _OwnerBit)
		{
			m_Nodes.assign(size_t(_nNodes), CNode{});
			for (mint i = 0; i < _nNodes; ++i)
				m_Nodes[size_t(i)].m_Key = umint(i);
			m_OwnerBit = _OwnerBit;
			if constexpr (mc_bPacked)
				m_Root = umint(_OwnerBit);
			else
				m_Root = nullptr;
		}

		CLink *fp_Link(umint _Key)
		{
			return &m_Nodes[size_t(_Key)].m_Link;
		}

		static umint fs_Key(CLink const *_pLink)
		{
			return CTree::CTraits::fs_GetKey(_pLink);
		}

		bool fp_Insert(umint _Key)
		{
			return CTree::f_Insert(&m_Root, fp_Link(_Key));
		}

		void fp_InsertAll(std::vector<umint> const &_Keys)
		{
			for (umint Key : _Keys)
				ASSERT_TRUE(fp_Insert(Key)) << Key;
		}

		void fp_Remove(umint _Key)
		{
			CTree::f_Remove(&m_Root, fp_Link(_Key));
		}

		CAVLValidation fp_Validate()
		{
			return CTree::fs_Validate(&m_Root, mc_bPacked ? m_OwnerBit : -1);
		}

		// "key state (left,right)" with state '<' left-heavy, '>' right-heavy, '=' balanced, '!' other.
		std::string fp_Shape(CLink const *_pNode) const
		{
			if (!_pNode)
				return "-";
			static char const s_States[] = "<>=!";
			std::string Text = std::to_string(fs_Key(_pNode)) + s_States[CTree::fs_GetState(_pNode) & 3];
			CLink *pLeft = CTree::fs_GetChild(_pNode, 0);
			CLink *pRight = CTree::fs_GetChild(_pNode, 1);
			if (pLeft || pRight)
				Text += "(" + fp_Shape(pLeft) + "," + fp_Shape(pRight) + ")";
			return Text;
		}
		std::string fp_Shape() const
		{
			return CTree::fs_GetPtr(m_Root) ? fp_Shape(CTree::fs_GetPtr(m_Root)) : "";
		}

		std::vector<umint> fp_Walk() const
		{
			std::vector<umint> Keys;
			for (typename CTree::CIterator It(&m_Root); It; It.f_Next())
				Keys.push_back(fs_Key(It.f_GetNode()));
			return Keys;
		}

		// A detached member reads 1 and 1 (separate state: state 3); pointer parts are not looked at.
		static bool fs_IsDetachedWords(CLink const *_pLink)
		{
			if constexpr (mc_bPacked)
				return (_pLink->m_Left & 1) && (_pLink->m_Right & 1);
			else
				return _pLink->m_State == mc_AVLDetached;
		}
		static bool fs_IsFreshDetached(CLink const *_pLink)
		{
			if constexpr (mc_bPacked)
				return _pLink->m_Left == 1 && _pLink->m_Right == 1;
			else
				return !_pLink->m_pLeft && !_pLink->m_pRight && _pLink->m_State == mc_AVLDetached;
		}
		static bool fs_IsBalancedLeafWords(CLink const *_pLink)
		{
			if constexpr (mc_bPacked)
				return _pLink->m_Left == 0 && _pLink->m_Right == 1;
			else
				return !_pLink->m_pLeft && !_pLink->m_pRight && _pLink->m_State == mc_AVLBalanced;
		}
		mint fp_RootBit() const
		{
			if constexpr (mc_bPacked)
				return mint(m_Root & 1);
			else
				return 0;
		}
	};

	TYPED_TEST_SUITE(CAVLTreeTest, CConfigs, CConfigNames);
}

TYPED_TEST(CAVLTreeTest, InsertIntoEmptyMakesBalancedLeafAndKeepsOwnerBit)
{
	for (mint OwnerBit : {0, 1})
	{
		this->fp_Reset(4, OwnerBit);
		EXPECT_TRUE(this->fs_IsFreshDetached(this->fp_Link(2)));
		EXPECT_TRUE(this->fp_Insert(2));
		EXPECT_EQ(TestFixture::CTree::fs_GetPtr(this->m_Root), this->fp_Link(2));
		EXPECT_EQ(this->fp_RootBit(), this->mc_bPacked ? OwnerBit : 0);
		EXPECT_TRUE(this->fs_IsBalancedLeafWords(this->fp_Link(2)));
		auto Result = this->fp_Validate();
		EXPECT_TRUE(Result) << Result.m_pError;
		EXPECT_EQ(Result.m_nNodes, 1);
	}
}

TYPED_TEST(CAVLTreeTest, EqualKeyIsRefusedAndLeavesBothUntouched)
{
	this->fp_InsertAll({10, 5, 20});
	std::string Before = this->fp_Shape();

	// A second member with key 5.
	this->m_Nodes[30].m_Key = 5;
	auto *pOffered = this->fp_Link(30);
	EXPECT_FALSE(TestFixture::CTree::f_Insert(&this->m_Root, pOffered));
	EXPECT_TRUE(this->fs_IsFreshDetached(pOffered));
	EXPECT_EQ(this->fp_Shape(), Before);
	auto Result = this->fp_Validate();
	EXPECT_TRUE(Result) << Result.m_pError;
	EXPECT_EQ(Result.m_nNodes, 3);

	// The member already in the tree is refused too.
	EXPECT_FALSE(this->fp_Insert(20));
	EXPECT_EQ(this->fp_Shape(), Before);
}

TYPED_TEST(CAVLTreeTest, InsertionRotations)
{
	struct CCase
	{
		std::vector<umint> m_Keys;
		char const *m_pShape;
	};
	CCase const Cases[] = {
		{{1, 2, 3}, "2=(1=,3=)"},                                // single, right side
		{{3, 2, 1}, "2=(1=,3=)"},                                // single, left side
		{{1, 3, 2}, "2=(1=,3=)"},                                // double, G a leaf
		{{3, 1, 2}, "2=(1=,3=)"},                                // double, G a leaf
		{{5, 2, 8, 1, 3, 4}, "3=(2<(1=,-),5=(4=,8=))"},          // double, G right-heavy
		{{5, 2, 8, 1, 4, 3}, "4=(2=(1=,3=),5>(-,8=))"},          // double, G left-heavy
		{{4, 7, 1, 8, 6, 5}, "6=(4=(1=,5=),7>(-,8=))"},          // mirror of G right-heavy
		{{1, 2, 3, 4, 5, 6, 7}, "4=(2=(1=,3=),6=(5=,7=))"},      // ascending gives a perfect tree
		{{7, 6, 5, 4, 3, 2, 1}, "4=(2=(1=,3=),6=(5=,7=))"},
	};
	for (auto const &Case : Cases)
	{
		this->fp_Reset(16, 1);
		this->fp_InsertAll(Case.m_Keys);
		EXPECT_EQ(this->fp_Shape(), Case.m_pShape);
		auto Result = this->fp_Validate();
		EXPECT_TRUE(Result) << Result.m_pError;
		EXPECT_EQ(Result.m_nNodes, mint(Case.m_Keys.size()));
	}
}

TYPED_TEST(CAVLTreeTest, RemovalCases)
{
	struct CCase
	{
		std::vector<umint> m_Keys;
		umint m_Remove;
		char const *m_pShape;
	};
	CCase const Cases[] = {
		{{1, 2, 3, 4, 5, 6, 7}, 4, "3=(2<(1=,-),6=(5=,7=))"}, // predecessor takes the root's place
		{{2, 1, 3, 4}, 3, "2=(1=,4=)"},                       // only child a right leaf moves up
		{{2, 1, 3, 0}, 1, "2=(0=,3=)"},                       // only child a left leaf moves up
		{{2, 1}, 2, "1="},
		{{2, 1, 3, 4}, 1, "3=(2=,4=)"},                       // C right-heavy: single rotation
		{{2, 1, 4, 3}, 1, "3=(2=,4=)"},                       // C left-heavy: double rotation
		{{2, 1, 4, 3, 5}, 1, "4<(2>(-,3=),5=)"},              // C balanced: single, height kept
		{{4, 2, 6, 1, 3, 5, 7, 8}, 4, "3>(2<(1=,-),6>(5=,7>(-,8=)))"},
		{{2, 1, 3, 4}, 2, "3=(1=,4=)"},                       // predecessor is the left child; retrace rotates at the top
		// Predecessor below the left child: the inner retrace rotates under the removed node
		// (balanced C, height kept) before the predecessor takes its place.
		{{8, 4, 12, 2, 6, 10, 14, 1, 3}, 8, "6<(2>(1=,4<(3=,-)),12=(10=,14=))"},
		// Predecessor with a left child of its own, which takes the predecessor's slot.
		{{8, 4, 12, 2, 7, 10, 14, 1, 3, 6, 9, 11, 13, 15, 16}, 8, "7>(4<(2=(1=,3=),6=),12>(10=(9=,11=),14>(13=,15>(-,16=))))"},
	};
	for (auto const &Case : Cases)
	{
		this->fp_Reset(32, 1);
		this->fp_InsertAll(Case.m_Keys);
		this->fp_Remove(Case.m_Remove);
		EXPECT_EQ(this->fp_Shape(), Case.m_pShape) << "removing " << Case.m_Remove;
		EXPECT_TRUE(this->fs_IsDetachedWords(this->fp_Link(Case.m_Remove)));
		auto Result = this->fp_Validate();
		EXPECT_TRUE(Result) << Result.m_pError;
		EXPECT_EQ(Result.m_nNodes, mint(Case.m_Keys.size()) - 1);
	}
}

TYPED_TEST(CAVLTreeTest, RemovedNodeKeepsPointerParts)
{
	this->fp_InsertAll({1, 2, 3, 4, 5, 6, 7});
	this->fp_Remove(4);
	auto *pRemoved = this->fp_Link(4);
	// Its children at the time of removal were 2 and 6.
	EXPECT_EQ(TestFixture::CTree::fs_GetChild(pRemoved, 0), this->fp_Link(2));
	EXPECT_EQ(TestFixture::CTree::fs_GetChild(pRemoved, 1), this->fp_Link(6));
	EXPECT_TRUE(TestFixture::CTree::fs_IsDetached(pRemoved));

	// A removed member can go back in.
	EXPECT_TRUE(this->fp_Insert(4));
	EXPECT_EQ(this->fp_Walk(), (std::vector<umint>{1, 2, 3, 4, 5, 6, 7}));
	auto Result = this->fp_Validate();
	EXPECT_TRUE(Result) << Result.m_pError;
}

TYPED_TEST(CAVLTreeTest, RemovingTheOnlyNodeEmptiesTree)
{
	this->fp_Insert(9);
	this->fp_Remove(9);
	EXPECT_TRUE(TestFixture::CTree::fs_IsEmpty(&this->m_Root));
	EXPECT_EQ(this->fp_RootBit(), this->mc_bPacked ? 1 : 0);
	EXPECT_TRUE(this->fs_IsFreshDetached(this->fp_Link(9)));
	EXPECT_TRUE(this->fp_Validate());
}

TYPED_TEST(CAVLTreeTest, RemovingANodeNotInTheTreeChangesNothing)
{
	this->fp_InsertAll({1, 2, 3, 4, 5});
	std::string Before = this->fp_Shape();
	this->fp_Remove(9); // detached, never inserted
	EXPECT_EQ(this->fp_Shape(), Before);
	EXPECT_TRUE(this->fs_IsFreshDetached(this->fp_Link(9)));

	// A member with the key of a node in the tree but another address is not that node.
	this->m_Nodes[20].m_Key = 3;
	TestFixture::CTree::f_Remove(&this->m_Root, this->fp_Link(20));
	EXPECT_EQ(this->fp_Shape(), Before);
	EXPECT_TRUE(this->fp_Validate());
}

TYPED_TEST(CAVLTreeTest, ClearMarksEveryNodeDetachedAndKeepsRootWord)
{
	this->fp_InsertAll({1, 2, 3});
	auto RootBefore = this->m_Root;
	TestFixture::CTree::f_Clear(&this->m_Root);
	EXPECT_EQ(this->m_Root, RootBefore);
	EXPECT_EQ(TestFixture::CTree::fs_GetPtr(this->m_Root), this->fp_Link(2));
	for (umint Key : {1, 2, 3})
		EXPECT_TRUE(TestFixture::CTree::fs_IsDetached(this->fp_Link(Key))) << Key;
	// Pointer parts are kept.
	EXPECT_EQ(TestFixture::CTree::fs_GetChild(this->fp_Link(2), 0), this->fp_Link(1));
	EXPECT_EQ(TestFixture::CTree::fs_GetChild(this->fp_Link(2), 1), this->fp_Link(3));
	auto Result = this->fp_Validate();
	EXPECT_FALSE(Result); // the validator sees detached nodes still reachable from the root

	// Clearing an empty tree touches nothing.
	this->fp_Reset(4, 1);
	TestFixture::CTree::f_Clear(&this->m_Root);
	EXPECT_TRUE(TestFixture::CTree::fs_IsEmpty(&this->m_Root));
	EXPECT_EQ(this->fp_RootBit(), this->mc_bPacked ? 1 : 0);
}

TYPED_TEST(CAVLTreeTest, Iterator)
{
	typename TestFixture::CTree::CIterator Empty(&this->m_Root);
	EXPECT_EQ(Empty.m_iTop, -1);
	EXPECT_FALSE(Empty);

	this->fp_InsertAll({4, 6, 2, 7, 1, 3, 5});
	EXPECT_EQ(this->fp_Walk(), (std::vector<umint>{1, 2, 3, 4, 5, 6, 7}));

	typename TestFixture::CTree::CIterator It(&this->m_Root);
	// First node 1 under 2 under 4: three entries.
	EXPECT_EQ(It.m_iTop, 2);
	if constexpr (TypeParam::mc_bKeyAfter)
	{
		// The payload is the key that follows the link.
		EXPECT_EQ(It.f_GetValue(), static_cast<void *>(&this->m_Nodes[1].m_Key));
		It.f_Next();
		EXPECT_EQ(*static_cast<umint *>(It.f_GetValue()), 2u);
	}

	// f_Begin repositions an iterator that was walked to the end.
	while (It)
		It.f_Next();
	It.f_Begin(&this->m_Root);
	ASSERT_TRUE(It);
	EXPECT_EQ(this->fs_Key(It.f_GetNode()), 1u);
}

TYPED_TEST(CAVLTreeTest, Searches)
{
	// Keys 10, 20, 30, 40, 50 as 20 (10, 40 (30, 50)): the node before an exact match lies in the
	// match's left subtree (40 -> 30) or above it (30 -> 20).
	this->fp_InsertAll({20, 10, 40, 30, 50});
	struct CCase
	{
		umint m_Key;
		mint m_Find, m_Floor, m_LowerBound, m_Previous; // -1: null
	};
	CCase const Cases[] = {
		{5, -1, -1, 10, -1},
		{10, 10, 10, 10, -1},
		{15, -1, 10, 20, 10},
		{20, 20, 20, 20, 10},
		{25, -1, 20, 30, 20},
		{30, 30, 30, 30, 20},
		{40, 40, 40, 40, 30},
		{45, -1, 40, 50, 40},
		{50, 50, 50, 50, 40},
		{55, -1, 50, -1, 50},
	};
	auto fResult = [&](auto *_pLink) -> mint { return _pLink ? mint(this->fs_Key(_pLink)) : -1; };
	for (auto const &Case : Cases)
	{
		EXPECT_EQ(fResult(TestFixture::CTree::f_Find(&this->m_Root, Case.m_Key)), Case.m_Find) << Case.m_Key;
		EXPECT_EQ(fResult(TestFixture::CTree::f_FindFloor(&this->m_Root, Case.m_Key)), Case.m_Floor) << Case.m_Key;
		EXPECT_EQ(fResult(TestFixture::CTree::f_FindLowerBound(&this->m_Root, Case.m_Key)), Case.m_LowerBound) << Case.m_Key;
		typename TestFixture::CLink *pPrevious = this->fp_Link(0); // must be overwritten
		EXPECT_EQ(fResult(TestFixture::CTree::f_FindLowerBoundAndPrevious(&this->m_Root, Case.m_Key, pPrevious)), Case.m_LowerBound)
			<< Case.m_Key;
		EXPECT_EQ(fResult(pPrevious), Case.m_Previous) << Case.m_Key;
	}

	this->fp_Reset(4, 0);
	EXPECT_EQ(TestFixture::CTree::f_Find(&this->m_Root, umint(1)), nullptr);
	EXPECT_EQ(TestFixture::CTree::f_FindFloor(&this->m_Root, umint(1)), nullptr);
	EXPECT_EQ(TestFixture::CTree::f_FindLowerBound(&this->m_Root, umint(1)), nullptr);
}

// Random inserts, duplicate offers and removals against std::set, validating after every step.
TYPED_TEST(CAVLTreeTest, RandomSoakAgainstStdSet)
{
	constexpr mint c_nKeys = 2001;
	constexpr mint c_nSteps = 150000; // about 130,000 inserts and removals
	this->fp_Reset(c_nKeys + 1, 1);
	auto *pSpare = &this->m_Nodes[c_nKeys]; // offered with keys already present

	std::mt19937_64 Random(0x5eed1234);
	std::set<umint> Reference;
	for (mint iStep = 0; iStep < c_nSteps; ++iStep)
	{
		umint Key = Random() % c_nKeys;
		auto *pLink = this->fp_Link(Key);
		bool bPresent = Reference.count(Key) != 0;
		ASSERT_EQ(TestFixture::CTree::fs_IsDetached(pLink), !bPresent) << "step " << iStep;
		if (!bPresent)
		{
			ASSERT_TRUE(TestFixture::CTree::f_Insert(&this->m_Root, pLink)) << "step " << iStep;
			Reference.insert(Key);
		}
		else if (Random() % 4 == 0)
		{
			pSpare->m_Key = Key;
			TestFixture::CTree::fs_InitDetached(&pSpare->m_Link);
			ASSERT_FALSE(TestFixture::CTree::f_Insert(&this->m_Root, &pSpare->m_Link)) << "step " << iStep;
			ASSERT_TRUE(this->fs_IsFreshDetached(&pSpare->m_Link));
		}
		else
		{
			TestFixture::CTree::f_Remove(&this->m_Root, pLink);
			ASSERT_TRUE(this->fs_IsDetachedWords(pLink)) << "step " << iStep;
			Reference.erase(Key);
		}

		auto Result = this->fp_Validate();
		ASSERT_TRUE(Result) << "step " << iStep << ": " << Result.m_pError;
		ASSERT_EQ(Result.m_nNodes, mint(Reference.size())) << "step " << iStep;

		// In-order walk against the reference (validate already checked strict order).
		typename TestFixture::CTree::CIterator It(&this->m_Root);
		for (umint Expected : Reference)
		{
			ASSERT_TRUE(It) << "step " << iStep;
			ASSERT_EQ(this->fs_Key(It.f_GetNode()), Expected) << "step " << iStep;
			It.f_Next();
		}
		ASSERT_FALSE(It) << "step " << iStep;

		// One random query of each search.
		umint Query = Random() % (c_nKeys + 2);
		auto pFound = TestFixture::CTree::f_Find(&this->m_Root, Query);
		ASSERT_EQ(pFound != nullptr, Reference.count(Query) != 0);
		auto iLower = Reference.lower_bound(Query);
		auto pLower = TestFixture::CTree::f_FindLowerBound(&this->m_Root, Query);
		ASSERT_EQ(pLower ? mint(this->fs_Key(pLower)) : -1, iLower == Reference.end() ? -1 : mint(*iLower));
		typename TestFixture::CLink *pPrevious = nullptr;
		ASSERT_EQ(TestFixture::CTree::f_FindLowerBoundAndPrevious(&this->m_Root, Query, pPrevious), pLower);
		ASSERT_EQ(pPrevious ? mint(this->fs_Key(pPrevious)) : -1, iLower == Reference.begin() ? -1 : mint(*std::prev(iLower)));
		auto iAbove = Reference.upper_bound(Query);
		auto pFloor = TestFixture::CTree::f_FindFloor(&this->m_Root, Query);
		ASSERT_EQ(pFloor ? mint(this->fs_Key(pFloor)) : -1, iAbove == Reference.begin() ? -1 : mint(*std::prev(iAbove)));
	}
}

namespace
{
	// Registry children: text and insertion sequence number, kept before the link.
	struct CRegistryChild
	{
		char const *m_pName;
		uint32_t m_Sequence;
		CAVLLink m_Link;
	};
	struct CRegistryTraits
	{
		using CLink = CAVLLink;
		static CRegistryChild const &fs_GetKey(CLink const *_pLink)
		{
			return *reinterpret_cast<CRegistryChild const *>(reinterpret_cast<char const *>(_pLink) - offsetof(CRegistryChild, m_Link));
		}
		static bool fs_Less(CRegistryChild const &_Left, CRegistryChild const &_Right)
		{
			int Compare = std::strcmp(_Left.m_pName, _Right.m_pName);
			if (Compare != 0)
				return Compare < 0;
			return _Left.m_Sequence < _Right.m_Sequence;
		}
	};
	using CRegistryTree = TCAVLTree<CRegistryTraits>;
}

TEST(CAVLTreeKeys, RegistryChildrenKeepInsertionOrderAndRefuseDuplicates)
{
	CRegistryChild Children[] = {{"b", 1, {}}, {"a", 1, {}}, {"b", 2, {}}, {"b", 1, {}}, {"c", 0, {}}};
	umint Root = 1;
	EXPECT_TRUE(CRegistryTree::f_Insert(&Root, &Children[0].m_Link));
	EXPECT_TRUE(CRegistryTree::f_Insert(&Root, &Children[1].m_Link));
	EXPECT_TRUE(CRegistryTree::f_Insert(&Root, &Children[2].m_Link));
	EXPECT_FALSE(CRegistryTree::f_Insert(&Root, &Children[3].m_Link));
	EXPECT_TRUE(CRegistryTree::fs_IsDetached(&Children[3].m_Link));
	EXPECT_EQ(Children[3].m_Link.m_Left, 1u);
	EXPECT_EQ(Children[3].m_Link.m_Right, 1u);
	EXPECT_TRUE(CRegistryTree::f_Insert(&Root, &Children[4].m_Link));

	auto Result = CRegistryTree::fs_Validate(&Root, 1);
	EXPECT_TRUE(Result) << Result.m_pError;
	EXPECT_EQ(Result.m_nNodes, 4);

	std::vector<CRegistryChild const *> Order;
	for (CRegistryTree::CIterator It(&Root); It; It.f_Next())
		Order.push_back(&CRegistryTraits::fs_GetKey(It.f_GetNode()));
	std::vector<CRegistryChild const *> Expected{&Children[1], &Children[0], &Children[2], &Children[4]};
	EXPECT_EQ(Order, Expected);

	// The first "b": lower bound of ("b", 0).
	CRegistryChild Probe{"b", 0, {}};
	EXPECT_EQ(CRegistryTree::f_FindLowerBound(&Root, Probe), &Children[0].m_Link);
}

TEST(CAVLTreeKeys, LinkAddressKeyFindsTheChunkOfAnItem)
{
	// Pool chunks keyed by the address of their first member, the link.
	struct CChunk
	{
		CAVLLink m_Link;
		char m_Items[240];
	};
	using CChunkTree = TCAVLTree<TCAVLTraits_LinkAddress<CAVLLink>>;
	static CChunk s_Chunks[9];
	umint Root = 0;
	for (int i : {4, 1, 7, 0, 8, 2, 6, 3, 5})
		ASSERT_TRUE(CChunkTree::f_Insert(&Root, &s_Chunks[i].m_Link));
	EXPECT_TRUE(CChunkTree::fs_Validate(&Root, 0));
	for (int i = 0; i < 9; ++i)
	{
		EXPECT_EQ(CChunkTree::f_FindFloor(&Root, umint(&s_Chunks[i].m_Items[100])), &s_Chunks[i].m_Link) << i;
		EXPECT_EQ(CChunkTree::f_FindFloor(&Root, umint(&s_Chunks[i])), &s_Chunks[i].m_Link) << i;
	}
	EXPECT_EQ(CChunkTree::f_FindFloor(&Root, umint(&s_Chunks[0]) - 1), nullptr);
}
