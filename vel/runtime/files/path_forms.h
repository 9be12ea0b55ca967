#pragma once

// Path forms: the framework form ('/' separators, "C:/dir", "//srv/share/dir", a drive root read as
// "C:") and the Windows form handed to Windows calls ('\' separators, UTF-16, and from 260 units the
// long prefix "\\?\" or "\\?\UNC\"). The normaliser resolves "." and "..", joins a relative path to the
// current directory on request and gives a rooted path the current directory's drive or server.
//
// Every function accepts '\' and '/' alike. The current directory is read afresh on every call that
// needs it: the tracked members through NStr::fg_GetCurrentDirectoryPath (vel/str/str_path.h), the
// non-tracked members through the non-tracked source below (by default fg_GetCurrentDirectoryNonTracked of
// vel/runtime/host_folders.h). Only the short-name lookup of fg_GetWindowsPath reads the file system.

#include <cstdint>

#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NFile
{
	// The normalised framework form. "." segments go; ".." removes the segment before it but never climbs
	// above a drive, a server or a leading '/'; a relative path keeps the ".." it cannot resolve
	// ("../x" stays, "a/../.." gives ".."). A trailing '/' goes, except after an empty segment ("a//" stays).
	// With _bMakeAbsolute a relative path is joined to the current directory.
	NStr::CMStr fg_MakeFullPath(NStr::CMStr const &_Path, bool _bMakeAbsolute);
	NStr::CWStr fg_MakeFullPath(NStr::CWStr const &_Path, bool _bMakeAbsolute);
	NStr::CWStrNonTracked fg_MakeFullPathNonTracked(NStr::CWStrNonTracked const &_Path, bool _bMakeAbsolute);
	// A relative path stays relative.
	NStr::CStrNonTracked fg_MakeFullPathNonTracked(NStr::CStrNonTracked const &_Path);

	// Where the non-tracked members read the current directory (plain framework form, wide, non-tracked
	// heap): the process's by default; a test sets its own source, null restores the default. Returns the
	// previous source. fg_CurrentDirectoryForPathsNonTracked reads it.
	using FGetCurrentDirectoryNonTracked = NStr::CWStrNonTracked (*)();
	FGetCurrentDirectoryNonTracked fg_SetCurrentDirectorySourceNonTracked(FGetCurrentDirectoryNonTracked _fSource) noexcept;
	NStr::CWStrNonTracked fg_CurrentDirectoryForPathsNonTracked();
}

namespace NVel::NSys::NFile
{
	// Windows' path limit in UTF-16 units: a path this long or longer needs the long form.
	inline constexpr int64_t mc_WindowsPathLimit = 260;

	// A framework path as the Windows path for a Windows call (UTF-16, tag 2, '\' separators). A device
	// path ("//./pipe/x", slashes exactly) is only given backslashes. Otherwise the path is normalised
	// (with _bMakeAbsolute) and, when _MaxLength >= 0 and it is shorter than min(_MaxLength, 260) units,
	// returned plain; else, when _MaxLength > 0, the first of its short (8.3) forms that fits _MaxLength
	// (short directory + file name, then the whole path short); else the long form. A given long form is
	// not prefixed twice. Only an absolute path gets the long prefix: a relative one stays as it is. A bare
	// drive reads "C:\" (its root), never "C:".
	NStr::CWStr fg_GetWindowsPath(NStr::CMStr const &_Path, bool _bMakeAbsolute, int64_t _MaxLength);
	// As fg_GetWindowsPath(path, false, 260), on the non-tracked heap.
	NStr::CWStrNonTracked fg_GetWindowsPathNonTracked(NStr::CStrNonTracked const &_Path);

	// The long Windows form whatever the length (fg_GetWindowsPath with no maximum).
	NStr::CWStr fg_GetLongPath(NStr::CWStr const &_Path, bool _bMakeAbsolute);
	NStr::CWStrNonTracked fg_GetLongPathNonTracked(NStr::CWStrNonTracked const &_Path, bool _bMakeAbsolute);

	// A Windows or framework path in the framework form without its long prefix: "//?/UNC/" (any case)
	// becomes "//", "//?/" goes; a path without a prefix loses its trailing blanks instead.
	// Members: CMStr to CMStr or CWStr, CWStr to CWStr or CMStr (t_CResult picks; it defaults to the input's type).
	template <typename t_CResult = NStr::CMStr>
	t_CResult fg_RemoveLongPathPrefix(NStr::CMStr const &_Path);
	template <typename t_CResult = NStr::CWStr>
	t_CResult fg_RemoveLongPathPrefix(NStr::CWStr const &_Path);
	NStr::CWStrNonTracked fg_RemoveLongPathPrefixNonTracked(NStr::CWStrNonTracked const &_Path);
	NStr::CWStrNonTracked fg_RemoveLongPathPrefixNonTracked(NStr::CStrNonTracked const &_Path);

	// Any path (one Windows returned, say) in the normalised framework form without a long prefix; a
	// relative path stays relative, a device path as it is. Members: CMStr to CMStr or CWStr, CWStr to CWStr.
	template <typename t_CResult = NStr::CMStr>
	t_CResult fg_GetPlainPath(NStr::CMStr const &_Path);
	NStr::CWStr fg_GetPlainPath(NStr::CWStr const &_Path);
	NStr::CWStrNonTracked fg_GetPlainPathNonTracked(NStr::CWStrNonTracked const &_Path);
	NStr::CWStrNonTracked fg_GetPlainPathNonTracked(NStr::CStrNonTracked const &_Path);

	extern template NStr::CMStr fg_RemoveLongPathPrefix<NStr::CMStr>(NStr::CMStr const &);
	extern template NStr::CWStr fg_RemoveLongPathPrefix<NStr::CWStr>(NStr::CMStr const &);
	extern template NStr::CWStr fg_RemoveLongPathPrefix<NStr::CWStr>(NStr::CWStr const &);
	extern template NStr::CMStr fg_RemoveLongPathPrefix<NStr::CMStr>(NStr::CWStr const &);
	extern template NStr::CMStr fg_GetPlainPath<NStr::CMStr>(NStr::CMStr const &);
	extern template NStr::CWStr fg_GetPlainPath<NStr::CWStr>(NStr::CMStr const &);
}
