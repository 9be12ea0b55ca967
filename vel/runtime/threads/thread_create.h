#pragma once

// Creation, priority and joining of the framework's operating-system threads. A thread is created
// suspended so that its creator's identifier (in the runtime slot), its affinity and its priority
// are in place before its first code runs.

#include <cstdint>

#include "vel/core/types.h"

namespace NVel::NSys
{
	// The thread's start function; its result becomes the thread's exit code.
	using FThreadFunction = uint32_t (*)(void *_pArgument);

	inline constexpr int32_t mc_ThreadPriority_Idle = -15;
	inline constexpr int32_t mc_ThreadPriority_Lowest = -2;
	inline constexpr int32_t mc_ThreadPriority_BelowNormal = -1;
	inline constexpr int32_t mc_ThreadPriority_Normal = 0;
	inline constexpr int32_t mc_ThreadPriority_AboveNormal = 1;
	inline constexpr int32_t mc_ThreadPriority_Highest = 2;
	inline constexpr int32_t mc_ThreadPriority_TimeCritical = 15;

	// The framework's priority scale (0x8000 normal, 0xE000 highest) as a Windows priority level.
	constexpr int32_t fg_Thread_MapPriority(umint _Priority) noexcept
	{
		if (_Priority < 0x2000)
			return mc_ThreadPriority_Idle;
		if (_Priority < 0x4000)
			return mc_ThreadPriority_Lowest;
		if (_Priority < 0x8000)
			return mc_ThreadPriority_BelowNormal;
		if (_Priority < 0xC000)
			return mc_ThreadPriority_Normal;
		if (_Priority < 0xE000)
			return mc_ThreadPriority_AboveNormal;
		if (_Priority < 0x10000)
			return mc_ThreadPriority_Highest;
		return mc_ThreadPriority_TimeCritical;
	}

	// Returns the thread handle; stack size 0 is the default, affinity 0 none, the name may be null.
	// Throws CExceptionSystemImplementation "Windows returned an error from CreateThread: ...".
	void *fg_Thread_Create(FThreadFunction _fFunction, void *_pArgument, umint _Priority, umint _StackSize, char const *_pName, umint _AffinityMask,
		uint32_t &o_ThreadId);

	void fg_Thread_SetPriority(void *_hThread, umint _Priority);

	// A second handle to the thread with only SYNCHRONIZE access, for waiting.
	void *fg_Thread_BeginDestroy(void *_hThread);

	// Waits for the thread's end. Under the loader lock it cannot end, so then it sleeps 10 ms and
	// does not wait. Returns true when the thread has ended (or there is nothing to wait for); false
	// when it may still run, in which case the caller must keep everything the thread uses alive.
	bool fg_Thread_Join(void *_hWait) noexcept;

	// CloseHandle when non-null, then null.
	void fg_CloseAndClearHandle(void *&io_hHandle) noexcept;
}

namespace NMSVCRuntime
{
	// The routine every framework thread begins in: names the thread, frees the start record and
	// runs the start function.
	unsigned long __stdcall fg_ThreadStartRoutine(void *_pStartRecord);

	// Names the thread for tools: the thread description, and the debugger's naming exception
	// while a debugger is attached.
	void fg_SetThreadNameForDebugger(uint32_t _ThreadId, char const *_pName) noexcept;
}
