/*
 * Keeps the module's load count and stops the runtime threads when a release brings it to 0.
 */
#include "vel/runtime/start/module_load_counter.h"

#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_windows.h"

extern "C" int64_t VelLoadLibraryExternal()
{
	return NMSVCRuntime::g_ModuleLoadCounter.f_FetchAdd(1);
}

extern "C" void VelFreeLibraryExternal()
{
	// f_FetchAdd returns the old count: 1 means 0 remains.
	if (NMSVCRuntime::g_ModuleLoadCounter.f_FetchAdd(-1) - 1 != 0)
		return;
	if (CSystemWindows *pRuntime = NMSVCRuntime::fg_GetRuntimeObject())
		pRuntime->f_StopRuntimeThreads();
}
