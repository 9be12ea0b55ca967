/*
 * Compares TCVector and TCMap with their standard counterparts: appends to large and small
 * vectors, then insert, find and clear of a map with a million random keys. The vector cases time
 * a whole lambda, so building, growing and freeing the vector are all included. The map case reads
 * the clock between its phases instead, because each phase needs the map that the one before it
 * left.
 */
#include "bench_runner.h"

#include "vel/core/containers/map.h"
#include "vel/core/containers/vector.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

using namespace NVel;
using namespace NVel::NContainer;

namespace
{
	constexpr mint c_nItems = 1000000;
	constexpr int c_nRepeats = 3;

	std::vector<umint> const &fg_RandomKeys()
	{
		// Filled once, on the first call, from a fixed seed, so both maps get the same keys in the
		// same order. The map bench asks for it before its first clock reading.
		static std::vector<umint> s_Keys = []
		{
			std::vector<umint> Keys(c_nItems);
			for (mint i = 0; i < c_nItems; ++i)
				Keys[size_t(i)] = umint(i) * 0x9E3779B97F4A7C15ull; // odd multiplier: distinct
			std::shuffle(Keys.begin(), Keys.end(), std::mt19937_64(777));
			return Keys;
		}();
		return s_Keys;
	}
}

VEL_BENCH(containers_vector_push_back)
{
	double Ours = NVelBench::fg_TimeBest(
		[]
		{
			TCVector<umint> Vector;
			for (mint i = 0; i < c_nItems; ++i)
				Vector.f_Insert(umint(i));
			// Reading the last element gives the loop a used result, so that the appends can't be
			// optimised away.
			NVelBench::fg_Keep(Vector.f_GetArray()[c_nItems - 1]);
		},
		c_nRepeats);
	double Theirs = NVelBench::fg_TimeBest(
		[]
		{
			std::vector<umint> Vector;
			for (mint i = 0; i < c_nItems; ++i)
				Vector.push_back(umint(i));
			NVelBench::fg_Keep(Vector.data()[c_nItems - 1]);
		},
		c_nRepeats);
	NVelBench::fg_Report("TCVector<umint> append of 1,000,000", Ours / c_nItems, "std::vector push_back", Theirs / c_nItems);

	Ours = NVelBench::fg_TimeBest(
		[]
		{
			TCVector<unsigned char> Vector;
			// The cast wraps, so item 256 stores 0 again; only the number of appends matters here.
			for (mint i = 0; i < c_nItems; ++i)
				Vector.f_Insert((unsigned char)i);
			NVelBench::fg_Keep(Vector.f_GetArray()[c_nItems - 1]);
		},
		c_nRepeats);
	Theirs = NVelBench::fg_TimeBest(
		[]
		{
			std::vector<unsigned char> Vector;
			for (mint i = 0; i < c_nItems; ++i)
				Vector.push_back((unsigned char)i);
			NVelBench::fg_Keep(Vector.data()[c_nItems - 1]);
		},
		c_nRepeats);
	NVelBench::fg_Report("TCVector<unsigned char> append of 1,000,000", Ours / c_nItems, "std::vector push_back", Theirs / c_nItems);

	// Small vectors whose blocks the heap serves again: the append path without fresh pages.
	constexpr mint c_nSmall = 1000;
	Ours = NVelBench::fg_TimeBest(
		[]
		{
			// 1,000 rounds of 1,000 appends make 1,000,000 again, so dividing by c_nItems below
			// still gives the time per append.
			for (mint Round = 0; Round < c_nItems / c_nSmall; ++Round)
			{
				TCVector<umint> Vector;
				for (mint i = 0; i < c_nSmall; ++i)
					Vector.f_Insert(umint(i));
				NVelBench::fg_Keep(Vector.f_GetArray()[c_nSmall - 1]);
			}
		},
		c_nRepeats);
	Theirs = NVelBench::fg_TimeBest(
		[]
		{
			for (mint Round = 0; Round < c_nItems / c_nSmall; ++Round)
			{
				std::vector<umint> Vector;
				for (mint i = 0; i < c_nSmall; ++i)
					Vector.push_back(umint(i));
				NVelBench::fg_Keep(Vector.data()[c_nSmall - 1]);
			}
		},
		c_nRepeats);
	NVelBench::fg_Report("TCVector<umint> 1,000 vectors of 1,000 appends", Ours / c_nItems, "std::vector push_back", Theirs / c_nItems);
}

VEL_BENCH(containers_map_insert_find)
{
	std::vector<umint> const &Keys = fg_RandomKeys();
	// The lookups use an order of their own; in insertion order they could visit nodes in the
	// order they were allocated, which would favour the cache.
	std::vector<umint> FindOrder = Keys;
	std::shuffle(FindOrder.begin(), FindOrder.end(), std::mt19937_64(778));

	double OursInsert = 0, OursFind = 0, OursClear = 0;
	double TheirsInsert = 0, TheirsFind = 0, TheirsClear = 0;
	// The two maps take turns within a repeat, and each lives in its own block, so one is
	// destroyed before the other is built.
	for (int Repeat = 0; Repeat < c_nRepeats; ++Repeat)
	{
		{
			TCMap<umint, umint> Map;
			double Start = NVelBench::fg_Now();
			for (umint Key : Keys)
				Map[Key] = Key;
			double Inserted = NVelBench::fg_Now();
			umint Sum = 0;
			// The result is dereferenced unchecked, which holds because each of these keys was
			// inserted above.
			for (umint Key : FindOrder)
				Sum += *Map.f_Find(Key);
			double Found = NVelBench::fg_Now();
			NVelBench::fg_Keep(Sum);
			Map.f_Clear();
			// Each reading ends one phase and starts the next, so the clear phase also contains
			// the fg_Keep call, here and in the std::map block alike.
			double Cleared = NVelBench::fg_Now();
			// The totals start at 0, which no time could beat, so the first repeat is taken as it
			// is and later ones only when they are shorter.
			auto fBest = [&](double &io_Best, double _Time) { io_Best = (Repeat == 0 || _Time < io_Best) ? _Time : io_Best; };
			fBest(OursInsert, Inserted - Start);
			fBest(OursFind, Found - Inserted);
			fBest(OursClear, Cleared - Found);
		}
		{
			std::map<umint, umint> Map;
			double Start = NVelBench::fg_Now();
			for (umint Key : Keys)
				Map[Key] = Key;
			double Inserted = NVelBench::fg_Now();
			umint Sum = 0;
			for (umint Key : FindOrder)
				Sum += Map.find(Key)->second;
			double Found = NVelBench::fg_Now();
			NVelBench::fg_Keep(Sum);
			Map.clear();
			double Cleared = NVelBench::fg_Now();
			auto fBest = [&](double &io_Best, double _Time) { io_Best = (Repeat == 0 || _Time < io_Best) ? _Time : io_Best; };
			fBest(TheirsInsert, Inserted - Start);
			fBest(TheirsFind, Found - Inserted);
			fBest(TheirsClear, Cleared - Found);
		}
	}
	NVelBench::fg_Report("TCMap<umint,umint> operator[] insert of 1,000,000 random keys", OursInsert / c_nItems, "std::map operator[]", TheirsInsert / c_nItems);
	NVelBench::fg_Report("TCMap<umint,umint> f_Find of 1,000,000 keys", OursFind / c_nItems, "std::map find", TheirsFind / c_nItems);
	NVelBench::fg_Report("TCMap<umint,umint> f_Clear of 1,000,000 nodes", OursClear / c_nItems, "std::map clear", TheirsClear / c_nItems);
}
