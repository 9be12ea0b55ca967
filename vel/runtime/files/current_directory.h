#pragma once

#include "vel/str/str.h"

namespace NVel::NSys::NFile
{
	// The process's current directory in the framework's path form: slashes, a leading //?/UNC/ written
	// as //, a leading //?/ removed, otherwise trailing blanks trimmed. UTF-16, tagged 2. A failure of the
	// system call throws CExceptionFile.
	NStr::CWStr fg_GetCurrentDirectory();

	// The text a wide current-directory buffer holds, put in the path form (the step after the system call).
	NStr::CWStr fg_CurrentDirectoryPathForm(wchar_t const *_pText);
}
