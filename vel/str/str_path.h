#pragma once

// Path strings in the framework's form: forward slashes, a drive as its letter and a colon (C:/dir),
// a network path as two slashes and the server (//server/share). Plain text operations; only the
// current directory is asked of the system. Backslashes in a given path are read as slashes.

#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NStr
{
	// The second part joined to the first with one slash between them. Only the first part's last
	// character is looked at: a second part that begins with a slash keeps it (a and /b give a//b).
	CMStr fg_AppendPath(CMStr const &_First, CMStr const &_Second);

	// The directory part: the text before the last slash ("/" for a path whose only slash leads); a
	// path without a slash, and the path "/" itself, give the empty string.
	CStr fg_GetPathDirectory(CStr const &_Path);

	// The drive ("C:") or the server part ("//srv") of a path; empty when it has neither.
	CStr fg_GetPathRoot(CStr const &_Path);

	// The path with slashes, its root made explicit and its . and .. segments resolved; .. never leaves a
	// drive or a server. A rooted path takes the current directory's root; a relative path is made
	// absolute against the current directory only when _bAbsolute is set.
	CStr fg_MakeFullPath(CStr const &_Path, bool _bAbsolute);

	// The process's current directory as 8-bit text (Latin-1 when every character allows, else UTF-8).
	CStr fg_GetCurrentDirectoryPath();

	// Where the current directory comes from: the system by default. A test sets its own source; null
	// restores the default. Returns the previous source.
	using FGetCurrentDirectoryPath = CStr (*)();
	FGetCurrentDirectoryPath fg_SetCurrentDirectorySource(FGetCurrentDirectoryPath _fSource) noexcept;
}
