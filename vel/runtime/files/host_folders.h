#pragma once

// The well-known folders in the framework's path form: the program file and its folder, the module
// holding an address, the current directory and the program's local application-data folder.

#include "vel/core/memory/exception_file.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NSys::NFile
{
	// The program file's path and folder, read once and kept for the life of the process.
	NStr::CMStr fg_GetProgramPath();
	NStr::CMStr fg_GetProgramDirectory();
	NStr::CStrNonTracked fg_GetProgramPathNonTracked();
	NStr::CStrNonTracked fg_GetProgramDirectoryNonTracked();

	// The program file's path as Windows gives it for the main module, in plain framework form. The one
	// place the program path comes from until the runtime object records it at start-up.
	NStr::CMStr fg_ReadProgramPathFromSystem();

	// The current directory on the non-tracked heap (the tracked form: vel/runtime/current_directory.h).
	NStr::CWStrNonTracked fg_GetCurrentDirectoryNonTracked();

	// The module file holding an address; empty when the address belongs to no allocation. A failure of
	// GetModuleFileNameW throws the plain framework exception.
	NStr::CMStr fg_GetModulePath(void const *_pAddress);

	// The user's local application-data folder, '/', and the program's folder name; the program folder
	// when Windows cannot tell. Not created here.
	NStr::CWStrNonTracked fg_GetLocalAppDataDirectoryNonTracked();

	// The folder name of a program file: its name without extension, cut before its last "_x"
	// ("Service_x64.exe" gives "Service").
	NStr::CStrNonTracked fg_GetAppDataFolderName(NStr::CStrNonTracked const &_ProgramPath);
}
