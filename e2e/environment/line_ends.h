#pragma once

// The demo's own printing goes through the C run time, whose text mode writes each "\n" as "\r\n".
// A console wants that; a pipe or a file does not: under Wine it is read on Linux (| tee, a log), and a
// try-it line copied from such a log would end in a carriage return that bash takes as part of the
// last word. So a stream that is not a console is switched to binary mode, which writes "\n" as it is.

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace NVelE2E
{
	// True when the stream now writes "\n" as it is (it is no console); a console keeps text mode.
	inline bool fg_LineFeedsUnlessConsole(FILE *_pStream)
	{
		int Descriptor = _fileno(_pStream);
		HANDLE hHandle = Descriptor >= 0 ? HANDLE(_get_osfhandle(Descriptor)) : INVALID_HANDLE_VALUE;
		if (hHandle == INVALID_HANDLE_VALUE || hHandle == nullptr || GetFileType(hHandle) == FILE_TYPE_CHAR)
			return false;
		fflush(_pStream);
		return _setmode(Descriptor, _O_BINARY) != -1;
	}
}
