// What a reservation of virtual memory costs as the process holds more of them: a 64 KB reservation
// (committed, from the top of the address space, as the framework's pools and heaps take their chunks)
// and its release, timed while the process holds 100 and 10,000 such reservations, top-down beside
// bottom-up. A run of 100,000 users holds thousands of pool chunks: a cost that grows with their
// number makes a run grow faster than its users.

#include "bench_runner.h"

#include <windows.h>

#include <vector>

namespace
{
	constexpr SIZE_T c_ChunkSize = 64 * 1024;

	// Seconds per reservation and release while _nHeld others are held.
	double fg_TimeWithHeld(int _nHeld, DWORD _Direction)
	{
		std::vector<void *> Held;
		for (int i = 0; i < _nHeld; ++i)
			Held.push_back(VirtualAlloc(nullptr, c_ChunkSize, MEM_RESERVE | MEM_COMMIT | _Direction, PAGE_READWRITE));
		constexpr int c_nRounds = 2000;
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < c_nRounds; ++i)
		{
			void *pChunk = VirtualAlloc(nullptr, c_ChunkSize, MEM_RESERVE | MEM_COMMIT | _Direction, PAGE_READWRITE);
			VirtualFree(pChunk, 0, MEM_RELEASE);
		}
		double Seconds = (NVelBench::fg_Now() - Start) / c_nRounds;
		for (void *pChunk : Held)
			VirtualFree(pChunk, 0, MEM_RELEASE);
		return Seconds;
	}
}

VEL_BENCH(virtual_views)
{
	for (DWORD Direction : {DWORD(MEM_TOP_DOWN), DWORD(0)})
	{
		char const *pName = Direction ? "top-down" : "bottom-up";
		double Few = fg_TimeWithHeld(100, Direction);
		double Many = fg_TimeWithHeld(10000, Direction);
		char What[120];
		snprintf(What, sizeof(What), "64 KB reservation, %s, 10,000 held", pName);
		NVelBench::fg_Report(What, Many, "100 held", Few);
	}
}
