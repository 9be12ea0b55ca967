#pragma once

// The module-load counter that every framework-built module exports: a framework module that loads
// this one announces the load (VelLoadLibraryExternal) and its end (VelFreeLibraryExternal). When the
// last announced user goes, this module's runtime threads are stopped.

#include <cstdint>

extern "C"
{
	// Adds one; returns the value before (-1 when no load was announced yet).
	__declspec(dllexport) int64_t VelLoadLibraryExternal();
	// Subtracts one; at 0 the runtime threads of this module's runtime object are stopped.
	__declspec(dllexport) void VelFreeLibraryExternal();
}
