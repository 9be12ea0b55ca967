// The start-up's link to the image and to the C run time. Nothing in the framework references this
// file: a program pulls it in by referencing fg_VelStartupAnchor (vel_link_runtime_startup).

#include <cstdlib>

#include "vel/runtime/start/exit_guard.h"
#include "vel/runtime/start/module_load_counter.h"
#include "vel/runtime/start/runtime_start.h"
#include "vel/runtime/start/start_state.h"

extern "C" IMAGE_TLS_DIRECTORY64 const _tls_used;

namespace NMSVCRuntime
{
	// Runs before the C run time has started: no C run-time calls and no dynamically initialised statics.
	void NTAPI fg_TlsCallback(PVOID _hModule, DWORD _Reason, PVOID _pReserved)
	{
		switch (_Reason)
		{
		case DLL_PROCESS_ATTACH:
			fg_RuntimeStartEarly(_pReserved, static_cast<HMODULE>(_hModule));
			break;
		case DLL_THREAD_ATTACH:
			fg_RuntimeThreadAttach();
			break;
		case DLL_PROCESS_DETACH:
			g_bProcessDetaching = 1;
			fg_RuntimeThreadDetach();
			break;
		case DLL_THREAD_DETACH:
			fg_RuntimeThreadDetach();
			break;
		default:
			break;
		}
	}

	namespace
	{
		// Ahead of the C run time's own TLS callbacks (.CRT$XLC and later).
		__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK const g_pTlsCallback = &fg_TlsCallback;

		// The last entry of the C run time's exit-function table, so it runs after every other one:
		// the early static objects, then the full teardown.
		void fg_CrtExitHandler()
		{
			fg_CrtDoExitHook();
			fg_CrtExitProcessHook();
		}

		// The first constructor, after the C run time's own start code: the start hooks find the work
		// done, and the exit handler is registered before any static object's destructor.
		__attribute__((constructor(101))) void fg_CrtStart()
		{
			fg_RuntimeStartFromCrt();
			fg_RuntimeInitFromCrt();
			fg_RuntimeCrtStarted();
			atexit(&fg_CrtExitHandler);
		}
	}
}

extern "C" void fg_VelStartupAnchor()
{
	// Keeps the TLS directory and the exported counter in the image.
	static void const *volatile s_pKeep[] = {&_tls_used, reinterpret_cast<void const *>(&VelLoadLibraryExternal),
		reinterpret_cast<void const *>(&VelFreeLibraryExternal)};
	(void)s_pKeep;
}
