#pragma once

// Process start-up of the runtime layer. The image's TLS callback starts the framework on process
// attach, before the C run time: processor check, kernel32 fallbacks, loader-lock probe, optional
// entry points, the own ExitProcess and TerminateProcess imports hooked, the runtime object built and
// started, every existing thread registered. Later threads register themselves on thread attach and
// unregister on thread detach. The C run time's start finds the work done.
//
// Only programs that link the start-up (the CMake function vel_link_runtime_startup) run any of this.

#include <cstdint>

#include <windows.h>

namespace NMSVCRuntime
{
	// The image's TLS callback.
	void NTAPI fg_TlsCallback(PVOID _hModule, DWORD _Reason, PVOID _pReserved);

	// True when this call performed the start-up, false when another call had claimed it already.
	bool fg_RuntimeStartEarly(void *_pReserved, HMODULE _hModule);
	// The second start step; returns the start-up hook's result.
	int32_t fg_RuntimeStart(void *_pReserved, HMODULE _hModule);
	// Builds and starts the runtime object; runs at most once.
	void fg_RuntimeInit();
	// Registers the threads that existed before the framework started, with the calling thread as
	// their creator. Nothing while the process is still in its initial loader run.
	void fg_RegisterExistingThreads();

	// The C run time's start: the early start with a null module handle (the image), then the runtime
	// init unless it has run.
	void fg_RuntimeStartFromCrt();
	void fg_RuntimeInitFromCrt();
	// After the C run time's own start code, which installs its own unhandled-exception filter over
	// the one start-up installed: crash handling is installed again.
	void fg_RuntimeCrtStarted();

	// The thread-attach and thread-detach steps of the TLS callback.
	void fg_RuntimeThreadAttach() noexcept;
	void fg_RuntimeThreadDetach() noexcept;

	// What the optional helper module "VelHelper_x64.dll" exports as "fg_EnumProcessThreads": calls
	// the callback once with each thread identifier of the process.
	using FEnumThreadCallback = void (*)(void *_pContext, uint32_t _ThreadId);
	using FEnumProcessThreads = void (*)(FEnumThreadCallback _fCallback, void *_pContext);
}

namespace NVel::NSys
{
	// Called last by start-up with the address of the image's TLS callback list; returns 1.
	int32_t fg_StartupHook(void *_pReserved, ...);
}

// Referenced by programs that link the start-up, so that the linker keeps it.
extern "C" void fg_VelStartupAnchor();
