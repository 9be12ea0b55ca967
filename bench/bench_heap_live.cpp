// What an allocation costs as the heap holds more live blocks: alloc/free pairs of mixed sizes (16 to
// 4,000 bytes, as a run's texts, records and pages ask) through operator new, timed while 1,000,000
// small blocks stay live (what a run of 100,000 users holds), beside the same with 50,000 live.
// A cost that grows with the live blocks makes a run grow faster than its users.

#include "bench_runner.h"

#include <random>
#include <vector>

namespace
{
	double fg_ChurnWithLive(size_t _nLive)
	{
		std::mt19937 Random(12345);
		std::uniform_int_distribution<size_t> SmallSize(16, 200);
		std::vector<char *> Live;
		Live.reserve(_nLive);
		for (size_t i = 0; i < _nLive; ++i)
			Live.push_back(new char[SmallSize(Random)]);
		// Every other one freed: a heap that lived through runs has holes between what it keeps.
		for (size_t i = 0; i < Live.size(); i += 2)
		{
			delete[] Live[i];
			Live[i] = nullptr;
		}
		std::uniform_int_distribution<size_t> ChurnSize(16, 4000);
		std::vector<char *> Window(64, nullptr);
		constexpr int c_nPairs = 400000;
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < c_nPairs; ++i)
		{
			char *&pSlot = Window[size_t(i) & 63];
			delete[] pSlot;
			pSlot = new char[ChurnSize(Random)];
		}
		double Seconds = (NVelBench::fg_Now() - Start) / c_nPairs;
		for (char *pBlock : Window)
			delete[] pBlock;
		for (char *pBlock : Live)
			delete[] pBlock;
		return Seconds;
	}
}

VEL_BENCH(heap_live_blocks)
{
	double Few = fg_ChurnWithLive(50000);
	double Many = fg_ChurnWithLive(1000000);
	NVelBench::fg_Report("alloc/free, 1,000,000 live blocks", Many, "50,000 live", Few);
}
