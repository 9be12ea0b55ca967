/*
 * Times insert, find and remove of a million random keys in two forms of the intrusive AVL tree
 * and in std::set, and reports the times per key side by side. One shared key set gives all
 * containers the same keys in the same three orders. The tree timing is one template, told by a
 * callback which member of a node holds the key. Each run is repeated, the best time of each
 * operation is kept on its own, and a tree run that ends in a wrong state is reported as a
 * failure.
 */
#include "bench_runner.h"

#include "vel/core/containers/avl_tree.h"

#include <algorithm>
#include <random>
#include <set>
#include <vector>

using namespace NVel;
using namespace NVel::NContainer;

namespace
{
	constexpr mint c_nKeys = 1000000;
	constexpr int c_nRepeats = 2;

	// The tree is handed only the address of m_Link and its traits name no key member, so the key
	// must stay directly after the link.
	struct CMapNode
	{
		CAVLLink m_Link;
		umint m_Key;
	};
	// Here the key stands directly before the link, as CSizeTree's traits expect. The bench never
	// touches m_pListHead; it only adds to the size of the record.
	struct CSizeRecord
	{
		umint m_Size;
		CAVLStateLink m_Link;
		void *m_pListHead;
	};

	using CMapTree = TCAVLTree<TCAVLTraits_KeyAfterLink<CAVLLink, umint>>;
	using CSizeTree = TCAVLTree<TCAVLTraits_KeyBeforeLink<CAVLStateLink, umint>>;

	struct CKeys
	{
		std::vector<umint> m_Insert; // distinct keys in random order
		std::vector<umint> m_Find;   // the same keys, another order
		std::vector<mint> m_Remove;  // indexes into m_Insert, a third order

		CKeys()
		{
			// The fixed seed gives the same orders in each run of the bench, so results can be
			// compared between runs.
			std::mt19937_64 Random(12345);
			m_Insert.resize(c_nKeys);
			for (mint i = 0; i < c_nKeys; ++i)
				m_Insert[size_t(i)] = umint(i) * 0x9E3779B97F4A7C15ull; // odd multiplier: distinct
			std::shuffle(m_Insert.begin(), m_Insert.end(), Random);
			m_Find = m_Insert;
			std::shuffle(m_Find.begin(), m_Find.end(), Random);
			m_Remove.resize(c_nKeys);
			for (mint i = 0; i < c_nKeys; ++i)
				m_Remove[size_t(i)] = i;
			std::shuffle(m_Remove.begin(), m_Remove.end(), Random);
		}
	};

	CKeys const &fg_Keys()
	{
		// Built on the first call. Both timing functions fetch the keys before they read the
		// clock, so the shuffling stays out of the results.
		static CKeys s_Keys;
		return s_Keys;
	}

	struct CTimes
	{
		// Larger than a real time, so the first f_Take replaces it.
		double m_Insert = 1e300;
		double m_Find = 1e300;
		double m_Remove = 1e300;

		void f_Take(double _Insert, double _Find, double _Remove)
		{
			m_Insert = std::min(m_Insert, _Insert);
			m_Find = std::min(m_Find, _Find);
			m_Remove = std::min(m_Remove, _Remove);
		}
	};

	// Nodes are built up front; only the tree operations are timed.
	template <typename t_CTree, typename t_CNode, typename t_CKeyOf>
	CTimes fg_TimeTree(t_CKeyOf &&_fKeyOf)
	{
		CKeys const &Keys = fg_Keys();
		std::vector<t_CNode> Nodes(c_nKeys);
		CTimes Times;
		for (int iRepeat = 0; iRepeat < c_nRepeats; ++iRepeat)
		{
			// The nodes are reused by each repeat, so their links are set back to the detached
			// state and their keys are written again, before the clock starts.
			for (mint i = 0; i < c_nKeys; ++i)
			{
				t_CTree::fs_InitDetached(&Nodes[size_t(i)].m_Link);
				_fKeyOf(Nodes[size_t(i)]) = Keys.m_Insert[size_t(i)];
			}
			typename t_CTree::CWord Root{};

			double Start = NVelBench::fg_Now();
			mint nInserted = 0;
			// The results of f_Insert are added up; the check below expects one for each key.
			for (mint i = 0; i < c_nKeys; ++i)
				nInserted += t_CTree::f_Insert(&Root, &Nodes[size_t(i)].m_Link);
			double Insert = NVelBench::fg_Now() - Start;
			NVelBench::fg_Keep(nInserted);

			Start = NVelBench::fg_Now();
			// Summing the found addresses gives the lookups a result that is used, so the compiler
			// can't drop them.
			umint Sum = 0;
			for (umint Key : Keys.m_Find)
				Sum += reinterpret_cast<umint>(t_CTree::f_Find(&Root, Key));
			double Find = NVelBench::fg_Now() - Start;
			NVelBench::fg_Keep(Sum);

			Start = NVelBench::fg_Now();
			for (mint Index : Keys.m_Remove)
				t_CTree::f_Remove(&Root, &Nodes[size_t(Index)].m_Link);
			double Remove = NVelBench::fg_Now() - Start;
			NVelBench::fg_Keep(Root);

			if (nInserted != c_nKeys || !t_CTree::fs_IsEmpty(&Root))
				NVelBench::fg_Fail("  avl tree: unexpected state after the run\n");
			Times.f_Take(Insert, Find, Remove);
		}
		return Times;
	}

	CTimes fg_TimeStdSet()
	{
		CKeys const &Keys = fg_Keys();
		CTimes Times;
		for (int iRepeat = 0; iRepeat < c_nRepeats; ++iRepeat)
		{
			// Unlike the trees above, the set allocates its nodes inside the timed insert and
			// frees them inside the timed erase.
			std::set<umint> Set;

			double Start = NVelBench::fg_Now();
			for (umint Key : Keys.m_Insert)
				Set.insert(Key);
			double Insert = NVelBench::fg_Now() - Start;

			Start = NVelBench::fg_Now();
			umint Sum = 0;
			for (umint Key : Keys.m_Find)
				Sum += *Set.find(Key);
			double Find = NVelBench::fg_Now() - Start;
			NVelBench::fg_Keep(Sum);

			// The set is given a key and must search for it, while the tree is given the link of
			// the node itself.
			Start = NVelBench::fg_Now();
			for (mint Index : Keys.m_Remove)
				Set.erase(Keys.m_Insert[size_t(Index)]);
			double Remove = NVelBench::fg_Now() - Start;
			NVelBench::fg_Keep(Set.size());

			Times.f_Take(Insert, Find, Remove);
		}
		return Times;
	}

	void fg_Report(char const *_pForm, CTimes const &_Ours, CTimes const &_Set)
	{
		char Text[96];
		std::snprintf(Text, sizeof(Text), "avl %s insert 1M random", _pForm);
		NVelBench::fg_Report(Text, _Ours.m_Insert / double(c_nKeys), "std::set insert", _Set.m_Insert / double(c_nKeys));
		std::snprintf(Text, sizeof(Text), "avl %s find 1M random", _pForm);
		NVelBench::fg_Report(Text, _Ours.m_Find / double(c_nKeys), "std::set find", _Set.m_Find / double(c_nKeys));
		std::snprintf(Text, sizeof(Text), "avl %s remove 1M random", _pForm);
		NVelBench::fg_Report(Text, _Ours.m_Remove / double(c_nKeys), "std::set erase(key)", _Set.m_Remove / double(c_nKeys));
	}
}

VEL_BENCH(avl_tree)
{
	CTimes Set = fg_TimeStdSet();
	CTimes Packed = fg_TimeTree<CMapTree, CMapNode>([](CMapNode &_Node) -> umint & { return _Node.m_Key; });
	CTimes State = fg_TimeTree<CSizeTree, CSizeRecord>([](CSizeRecord &_Node) -> umint & { return _Node.m_Size; });
	fg_Report("packed", Packed, Set);
	fg_Report("state", State, Set);
}
