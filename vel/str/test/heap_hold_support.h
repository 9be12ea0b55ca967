#pragma once

// Proof that code touches no framework heap: it runs while another thread holds the locks of both the
// tracked and the non-tracked heap, so any allocation or free would block until the holder gives up.

#include <atomic>
#include <chrono>
#include <thread>

#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_standalone.h"

namespace NStrTest
{
	// True when _fWork finished well before the holder's three-second limit, i.e. without waiting for a heap.
	template <typename t_CFunction>
	bool fg_RunWhileHeapsAreHeld(t_CFunction &&_fWork)
	{
		std::atomic<int> State{0};
		std::thread Holder([&State] {
			auto &TrackedLock = NVel::NMem::fg_GetTrackedHeap().f_GetLock();
			auto &NonTrackedLock = NVel::NMem::fg_GetNonTrackedHeap().f_GetLock();
			TrackedLock.f_Lock();
			NonTrackedLock.f_Lock();
			State = 1;
			auto Start = std::chrono::steady_clock::now();
			while (State == 1 && std::chrono::steady_clock::now() - Start < std::chrono::seconds(3))
				std::this_thread::yield();
			NonTrackedLock.f_Unlock();
			TrackedLock.f_Unlock();
		});
		while (State == 0)
			std::this_thread::yield();
		auto Start = std::chrono::steady_clock::now();
		_fWork();
		auto Elapsed = std::chrono::steady_clock::now() - Start;
		State = 2;
		Holder.join();
		return Elapsed < std::chrono::seconds(2);
	}
}
