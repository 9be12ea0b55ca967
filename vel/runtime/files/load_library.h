#pragma once

#include "vel/str/str.h"

namespace NVel::NSys
{
	// Loads a library and, when it is a framework module (it exports "VelLoadLibraryExternal"), tells it
	// so. The unhandled-exception filter in place before the load is put back afterwards, so a library
	// that replaces it while loading does not keep it. An empty path gives the program's own module.
	// Returns the module handle, or null when the load failed.
	void *fg_LoadLibrary(NStr::CStrNonTracked const &_Path);
}
