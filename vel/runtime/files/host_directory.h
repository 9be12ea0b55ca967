#pragma once

// Host directories: existence tests, creating a directory with its parents, deleting files and empty
// directories, and enumerating a pattern with the framework's attribute bits. Paths reach Windows in
// their long form. Every failure throws CExceptionFile.

#include <cstdint>

#include "vel/core/memory/exception_file.h"
#include "vel/core/types.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NSys::NFile
{
	// Attribute bits of an entry; bits above these come from the entry's extended attributes.
	enum EAttrib : uint32_t
	{
		EAttrib_Directory = 0x1,
		EAttrib_Link = 0x2, // a reparse point
		EAttrib_Hidden = 0x4,
		EAttrib_ReadOnly = 0x8,
		EAttrib_System = 0x10,
		EAttrib_File = 0x20, // set whenever the entry is not a directory

		EAttrib_HostMask = 0x3F,
	};

	// Whether the path exists as a wanted kind (EAttrib_Directory, EAttrib_File). A bare drive or server
	// counts as a directory when Windows knows its root.
	bool fg_Exists(NStr::CMStr const &_Path, uint32_t _Wanted);
	bool fg_ExistsNonTracked(NStr::CStrNonTracked const &_Path, uint32_t _Wanted);

	// The directory and its missing parents. A file standing where a directory is wanted fails.
	void fg_CreateDirectoryHelper(NStr::CMStr const &_Path);
	void fg_CreateDirectoryHelperNonTracked(NStr::CStrNonTracked const &_Path);

	// A file, or (handed on) an empty directory or a link; never recursive.
	void fg_Delete(NStr::CStrNonTracked const &_Path);
	// An empty directory.
	void fg_DeleteDirectory(NStr::CStrNonTracked const &_Path);

	// One enumeration of a pattern (a path whose last part may hold wildcards).
	class CFindHandle
	{
	public:
		CFindHandle() noexcept;
		~CFindHandle();
		CFindHandle(CFindHandle const &) = delete;
		CFindHandle &operator=(CFindHandle const &) = delete;

		// False when nothing matched or the folder is missing: no entries follow.
		bool f_IsValid() const noexcept;

		NStr::CWStr m_Prefix;   // the pattern's directory in framework form, ending with '/'
		NStr::CMStr m_Current;  // full path of the entry last returned
		alignas(8) uint8_t m_FindData[592]; // WIN32_FIND_DATAW
		void *m_hSearch;
		int64_t m_State = 0; // 0 first entry not yet returned, 1 iterating, 2 ended
		bool m_bNamedStreams = true; // the volume keeps extended attributes in streams, not side files

	private:
		friend NStr::CMStr const *fg_FindNext(uint32_t &o_Attributes, CFindHandle *_pFind);

		// The current entry's attribute bits.
		uint32_t fp_GetAttributes();
	};

	// Never throws for a missing folder: the handle is then not valid.
	CFindHandle *fg_FindOpen(NStr::CMStr const &_Pattern);
	// The next entry's full path ('/' separated; "." and ".." never appear) and its bits, or null at the
	// end. The reference is valid until the next call or the close.
	NStr::CMStr const *fg_FindNext(uint32_t &o_Attributes, CFindHandle *_pFind);
	void fg_FindClose(CFindHandle *_pFind);
}
