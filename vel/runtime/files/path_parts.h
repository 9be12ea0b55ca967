#pragma once

// Parts of a framework-form path ('/' separators, '\' read as '/') for every string type the runtime
// layer passes paths in, and the counted case-insensitive prefix test of the long-path forms. Plain text
// work: nothing here touches the file system. Each operation works on its own copy; the input stays.
// The non-tracked members allocate only from the non-tracked heap.
//
// Splitting a text at a separator (fg_GetStrSep) lives with the comparisons in vel/str/str_compare.h.

#include <cstdint>

#include "vel/core/types.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NFile
{
	// The text before the last '/': "/" when that slash leads, empty without a slash and for "/" itself.
	// A CMStr result keeps the input's width, except the "/" made here, which is 8-bit.
	NStr::CMStr fg_GetDirectory(NStr::CMStr const &_Path);
	NStr::CWStr fg_GetDirectory(NStr::CWStr const &_Path);
	NStr::CWStrNonTracked fg_GetDirectoryNonTracked(NStr::CWStrNonTracked const &_Path);
	NStr::CStrNonTracked fg_GetDirectoryNonTracked(NStr::CStrNonTracked const &_Path);

	// The text after the last '/' (possibly empty); the whole path, separators converted, without one.
	NStr::CMStr fg_GetFileName(NStr::CMStr const &_Path);
	NStr::CWStr fg_GetFileName(NStr::CWStr const &_Path);
	NStr::CWStrNonTracked fg_GetFileNameNonTracked(NStr::CWStrNonTracked const &_Path);
	NStr::CStrNonTracked fg_GetFileNameNonTracked(NStr::CStrNonTracked const &_Path);

	// The file name without the text from its last '.' on; a '.' inside a directory name is no extension
	// ("a/.cfg" gives the empty string, "x.y.z" gives "x.y").
	NStr::CStrNonTracked fg_GetFileNameNoExtensionNonTracked(NStr::CStrNonTracked const &_Path);

	// The drive ("C:", its letter's case kept) or the server ("//srv", without the share); empty otherwise.
	NStr::CMStr fg_GetPathRoot(NStr::CMStr const &_Path);
	NStr::CWStr fg_GetPathRoot(NStr::CWStr const &_Path);
	NStr::CWStrNonTracked fg_GetPathRootNonTracked(NStr::CWStrNonTracked const &_Path);
	NStr::CStrNonTracked fg_GetPathRootNonTracked(NStr::CStrNonTracked const &_Path);
}

namespace NVel::NStr
{
	// The first n characters of a text against an 8-bit NUL-terminated prefix, A-Z and 0xC0-0xDF folded
	// to lower case and nothing else: 0 when they match; else twice the first folded difference (text
	// minus prefix), -1 when the text ends first, +1 when the prefix does. The first character is always
	// compared (n = 0 behaves as 1).
	int64_t fg_StrCmpNoCaseN(char const *_pText, char const *_pPrefix, mint _Count) noexcept;
	int64_t fg_StrCmpNoCaseN(wchar_t const *_pText, char const *_pPrefix, mint _Count) noexcept;
	int64_t fg_StrCmpNoCaseN(unsigned long const *_pText, char const *_pPrefix, mint _Count) noexcept;
	// By the width the CMStr holds.
	int64_t fg_StrCmpNoCaseN(CMStr const &_Text, char const *_pPrefix, mint _Count) noexcept;
}
