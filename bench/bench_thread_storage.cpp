// Reading one's own thread-storage value: the runtime's direct read of the thread block against
// the system's TlsGetValue, for a primary slot, an expansion slot and a fiber-storage slot.

#include <windows.h>

#include "bench/bench_runner.h"
#include "vel/runtime/start/fls_emulator.h"
#include "vel/runtime/threads/thread_storage.h"

VEL_BENCH(thread_storage_get)
{
	using namespace NVel::NSys;

	NVel::umint Fast = fg_Thread_AllocStorageFast();
	NVel::umint Expansion = fg_Thread_AllocStorage();
	// Both slots are filled for the calling thread before timing, since the reads below run on
	// this same thread.
	fg_Thread_SetStorageFast(GetCurrentThreadId(), Fast, reinterpret_cast<void *>(1));
	fg_Thread_SetStorage(GetCurrentThreadId(), Expansion, reinterpret_cast<void *>(1));

	auto fTime = [](auto _fRead) { return NVelBench::fg_TimePerRead(_fRead); };

	NVelBench::fg_Report("primary slot get", fTime([&] { return fg_Thread_GetStorageFast(Fast); }), "TlsGetValue",
		fTime([&] { return TlsGetValue(DWORD(Fast)); }));
	// Expansion indexes count from 0 here, while the system numbers them after its 64 primary
	// slots, so index 3 is read through TlsGetValue as 67.
	NVelBench::fg_Report("expansion slot get", fTime([&] { return fg_Thread_GetStorage(Expansion); }), "TlsGetValue",
		fTime([&] { return TlsGetValue(DWORD(Expansion + 64)); }));

	// The emulator and the system each hand out their own index, so the two reads use separate
	// slots holding the same value.
	DWORD Emulated = CFlsEmulator::fs_FlsAlloc(nullptr);
	CFlsEmulator::fs_FlsSetValue(Emulated, reinterpret_cast<void *>(1));
	DWORD System = FlsAlloc(nullptr);
	FlsSetValue(System, reinterpret_cast<void *>(1));
	NVelBench::fg_Report("fiber slot get (emulator)", fTime([&] { return CFlsEmulator::fs_FlsGetValueEmulated(Emulated); }), "FlsGetValue",
		fTime([&] { return FlsGetValue(System); }));
	// Each index goes back to the allocator that issued it.
	CFlsEmulator::fs_FlsFree(Emulated);
	FlsFree(System);

	fg_Thread_FreeStorageFast(Fast);
	fg_Thread_FreeStorage(Expansion);
}
