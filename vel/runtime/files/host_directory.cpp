/*
 * Tests, creates, deletes and lists file-system entries through Win32 calls. The tracked and
 * non-tracked entry points first turn the path into its long Windows form, then share templates
 * and helpers that work on raw wide text. A listing runs from fg_FindOpen, which already fetches
 * the first entry, through repeated fg_FindNext calls to fg_FindClose, with all its state in the
 * CFindHandle. Where a volume lacks named streams, listings leave out the side files that hold
 * extended attributes, and a successful delete tries to remove the one beside the entry.
 */
#include "vel/runtime/files/host_directory.h"

#include <windows.h>

#include <cstring>

#include "vel/runtime/files/host_error.h"
#include "vel/runtime/files/host_ext_attribs.h"
#include "vel/runtime/files/path_forms.h"
#include "vel/runtime/files/path_parts.h"
#include "vel/str/str_compare.h"

namespace NVel::NSys::NFile
{
	// The header keeps the find data as raw bytes that are cast to WIN32_FIND_DATAW here. A
	// smaller array would let Windows write past its end.
	static_assert(sizeof(CFindHandle::m_FindData) == sizeof(WIN32_FIND_DATAW));

	namespace
	{
		bool fg_BeginsWith(wchar_t const *_pText, wchar_t const *_pPrefix) noexcept
		{
			return wcsncmp(_pText, _pPrefix, wcslen(_pPrefix)) == 0;
		}

		// The long forms of a path and of its root: the path is its own root (a bare drive or server)
		// when they match; then Windows' drive type decides.
		bool fg_ExistsLong(wchar_t const *_pLong, wchar_t const *_pRootLong, uint32_t _Wanted)
		{
			if (NStr::fg_StrCmpNoCase(_pLong, _pRootLong) != 0)
			{
				DWORD Attributes = GetFileAttributesW(_pLong);
				if (Attributes == INVALID_FILE_ATTRIBUTES)
					return false;
				// A directory answers only to EAttrib_Directory and anything else only to
				// EAttrib_File, so asking for both bits accepts either kind.
				if (Attributes & FILE_ATTRIBUTE_DIRECTORY)
					return (_Wanted & EAttrib_Directory) != 0;
				return (_Wanted & EAttrib_File) != 0;
			}
			if (!(_Wanted & EAttrib_Directory))
				return false;
			NStr::CWStrNonTracked Root(_pRootLong);
			mint Length = Root.f_GetLen();
			if (Length == 0 || Root.f_GetStr()[Length - 1] != L'\\')
				Root += "\\";
			// Only DRIVE_NO_ROOT_DIR means that the root is absent; a drive of unknown type still
			// counts as existing.
			return GetDriveTypeW(Root.f_GetStr()) != DRIVE_NO_ROOT_DIR;
		}

		// Creates each missing directory along a long path. A partial path is cut in place with a
		// terminator, which is put back before the next step.
		template <typename t_CWStr, typename t_CPath>
		void fg_CreateDirectories(t_CWStr _Long, t_CPath const &_CallerPath)
		{
			mint Length = _Long.f_GetLen();
			if (Length == 0)
				return;
			// Room for the terminator is reserved because the last step writes at index Length.
			_Long.f_Reserve(Length + 1, false);
			wchar_t *pPath = _Long.f_GetBuffer();
			// The search for the root's end must start after the long-path prefix, whose own
			// backslashes would otherwise be found. In \\?\C:\a\b the skip is 4 and the root ends
			// at index 6; in the UNC form the skip is 8 and the server name ends the root.
			mint Skip = fg_BeginsWith(pPath, L"\\\\?\\UNC\\") ? 8 : (fg_BeginsWith(pPath, L"\\\\?\\") ? 4 : 0);
			wchar_t *pRootEnd = wcschr(pPath + Skip, L'\\');
			// No backslash after the prefix means a bare drive or server, where there is nothing
			// to create.
			if (!pRootEnd)
				return;

			auto fMake = [&](mint _End)
			{
				wchar_t Saved = pPath[_End];
				pPath[_End] = 0;
				DWORD Attributes = GetFileAttributesW(pPath);
				// A directory that exists is passed over without a create call. A file in its
				// place goes on to CreateDirectoryW, so that the failure is reported from there.
				if (Attributes == INVALID_FILE_ATTRIBUTES || !(Attributes & FILE_ATTRIBUTE_DIRECTORY))
				{
					if (!CreateDirectoryW(pPath, nullptr))
					{
						// Saved at once, because the attribute query below can replace the
						// thread's last error before the message is built.
						DWORD Error = GetLastError();
						// Already there is fine only when what is there is a directory (another thread may
						// have made it); a file standing there is a failure.
						bool bFine = Error == 0;
						if (Error == ERROR_ALREADY_EXISTS)
						{
							Attributes = GetFileAttributesW(pPath);
							bFine = Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY);
						}
						if (!bFine)
						{
							auto ErrorText = fg_GetSystemErrorStr(Error);
							CHostName Partial{pPath, _End};
							DVelThrowHost("fg_CreateDirectoryHelper", "Windows returned an error from CreateDirectory({}, {}): {}", Partial, _CallerPath,
								ErrorText);
						}
					}
				}
				pPath[_End] = Saved;
			};

			// Parents are made from the root downwards, since CreateDirectoryW makes one level at
			// a time. For \\?\C:\a\b the loop starts at index 7, finds the backslash at 8 and
			// makes \\?\C:\a; the call after the loop makes the full path, which no backslash
			// ends.
			for (mint i = (pRootEnd - pPath) + 1; i < Length; ++i)
			{
				if (pPath[i] == L'\\')
					fMake(i);
			}
			fMake(Length);
		}

		// The side file goes only after the directory has been removed, so a failed removal leaves
		// the extended attributes in place.
		void fg_DeleteDirectoryLong(NStr::CWStrNonTracked const &_Long, NStr::CStrNonTracked const &_Path)
		{
			if (!RemoveDirectoryW(_Long.f_GetStr()))
			{
				auto ErrorText = fg_GetSystemErrorStr();
				DVelThrowHost("NVel::NSys::NFile::fg_DeleteDirectory", "Windows returned an error from RemoveDirectory({}): {}", _Path, ErrorText);
			}
			fg_RemoveExtAttribsSide(_Long.f_GetStr(), _Long.f_GetLen());
		}
	}

	bool fg_Exists(NStr::CMStr const &_Path, uint32_t _Wanted)
	{
		if (_Path.f_IsEmpty())
			return false;
		NStr::CWStr Long = fg_GetWindowsPath(_Path, true, -1);
		// The root is taken from the path after fg_MakeFullPath and then given the same long form,
		// so that fg_ExistsLong can compare the two as text.
		NStr::CMStr Root = NVel::NFile::fg_GetPathRoot(NVel::NFile::fg_MakeFullPath(_Path, true));
		NStr::CWStr RootLong = fg_GetWindowsPath(Root, true, -1);
		return fg_ExistsLong(Long.f_GetStr(), RootLong.f_GetStr(), _Wanted);
	}

	bool fg_ExistsNonTracked(NStr::CStrNonTracked const &_Path, uint32_t _Wanted)
	{
		if (_Path.f_IsEmpty())
			return false;
		NStr::CWStrNonTracked Wide(_Path);
		NStr::CWStrNonTracked Long = fg_GetLongPathNonTracked(Wide, true);
		NStr::CWStrNonTracked Root = NVel::NFile::fg_GetPathRootNonTracked(NVel::NFile::fg_MakeFullPathNonTracked(Wide, true));
		NStr::CWStrNonTracked RootLong = fg_GetLongPathNonTracked(Root, true);
		return fg_ExistsLong(Long.f_GetStr(), RootLong.f_GetStr(), _Wanted);
	}

	void fg_CreateDirectoryHelper(NStr::CMStr const &_Path)
	{
		fg_CreateDirectories(fg_GetWindowsPath(_Path, true, -1), _Path);
	}

	void fg_CreateDirectoryHelperNonTracked(NStr::CStrNonTracked const &_Path)
	{
		fg_CreateDirectories(fg_GetLongPathNonTracked(NStr::CWStrNonTracked(_Path), true), _Path);
	}

	void fg_Delete(NStr::CStrNonTracked const &_Path)
	{
		NStr::CWStrNonTracked Long = fg_GetLongPathNonTracked(NStr::CWStrNonTracked(_Path), true);
		if (DeleteFileW(Long.f_GetStr()))
		{
			fg_RemoveExtAttribsSide(Long.f_GetStr(), Long.f_GetLen());
			return;
		}
		DWORD Attributes = GetFileAttributesW(Long.f_GetStr());
		// DeleteFileW refuses directories, so a failed delete is tried again as a directory
		// removal when the attributes call for it. For a directory link, RemoveDirectoryW removes
		// the link and not its target.
		if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
		{
			fg_DeleteDirectoryLong(Long, _Path);
			return;
		}
		auto ErrorText = fg_GetSystemErrorStr();
		DVelThrowHost("NVel::NSys::NFile::fg_Delete", "Windows returned an error from DeleteFile({}): {}", _Path, ErrorText);
	}

	void fg_DeleteDirectory(NStr::CStrNonTracked const &_Path)
	{
		fg_DeleteDirectoryLong(fg_GetLongPathNonTracked(NStr::CWStrNonTracked(_Path), true), _Path);
	}

	// -----------------------------------------------------------------------------------------------------
	// Enumeration

	CFindHandle::CFindHandle() noexcept
		: m_hSearch(INVALID_HANDLE_VALUE)
	{
	}

	CFindHandle::~CFindHandle()
	{
		if (m_hSearch != INVALID_HANDLE_VALUE)
			FindClose(static_cast<HANDLE>(m_hSearch));
	}

	bool CFindHandle::f_IsValid() const noexcept
	{
		return m_hSearch != INVALID_HANDLE_VALUE;
	}

	// Maps the Windows attributes in m_FindData to framework bits: a hidden read-only file gives
	// 0x20 + 0x4 + 0x8 = 0x2C. m_Current must already name the same entry, because the extended
	// bits are read through that path. Those bits are masked to lie above 0x3F and cannot alter
	// the host's own.
	uint32_t CFindHandle::fp_GetAttributes()
	{
		auto const &Data = *reinterpret_cast<WIN32_FIND_DATAW const *>(m_FindData);
		DWORD Windows = Data.dwFileAttributes;
		uint32_t Bits = (Windows & FILE_ATTRIBUTE_DIRECTORY) ? EAttrib_Directory : EAttrib_File;
		if (Windows & FILE_ATTRIBUTE_REPARSE_POINT)
			Bits |= EAttrib_Link;
		if (Windows & FILE_ATTRIBUTE_HIDDEN)
			Bits |= EAttrib_Hidden;
		if (Windows & FILE_ATTRIBUTE_READONLY)
			Bits |= EAttrib_ReadOnly;
		if (Windows & FILE_ATTRIBUTE_SYSTEM)
			Bits |= EAttrib_System;
		return Bits | fg_ReadExtendedAttributes(m_Current, m_bNamedStreams);
	}

	// The caller owns the returned handle and releases it with fg_FindClose, also when the handle
	// is not valid.
	CFindHandle *fg_FindOpen(NStr::CMStr const &_Pattern)
	{
		NStr::CWStr Long = fg_GetWindowsPath(_Pattern, true, -1);
		wchar_t const *pLong = Long.f_GetStr();
		NStr::CWStr Prefix;
		if (fg_BeginsWith(pLong, L"\\\\?\\UNC\\"))
			Prefix = NStr::CWStr::fs_FromUTF16(L"//") + Long.f_Extract(8);
		else if (fg_BeginsWith(pLong, L"\\\\?\\"))
			Prefix = Long.f_Extract(4);
		else
			Prefix = Long;
		mint Length = Prefix.f_GetLen();
		mint End = -1;
		if (Length > 0)
		{
			Prefix.f_Reserve(Length + 1, false);
			wchar_t *pPrefix = Prefix.f_GetBuffer();
			for (mint i = 0; i < Length; ++i)
			{
				if (pPrefix[i] == L'\\')
					pPrefix[i] = L'/';
				if (pPrefix[i] == L'/')
					End = i;
			}
		}
		if (End < 0)
			DVelThrowHost("NVel::NSys::NFile::fg_FindOpen", "Could not find the end of the path");

		CFindHandle *pFind = new CFindHandle;
		pFind->m_Prefix = Prefix.f_Left(End + 1);
		// The volume is asked once and the answer kept, as fg_FindNext needs it for each entry to
		// skip side files and to locate attribute records.
		pFind->m_bNamedStreams = fg_HasNamedStreams(pLong);
		pFind->m_hSearch = FindFirstFileW(pLong, reinterpret_cast<WIN32_FIND_DATAW *>(pFind->m_FindData));
		return pFind;
	}

	NStr::CMStr const *fg_FindNext(uint32_t &o_Attributes, CFindHandle *_pFind)
	{
		auto &Data = *reinterpret_cast<WIN32_FIND_DATAW *>(_pFind->m_FindData);
		while (true)
		{
			if (_pFind->m_State == 2)
				return nullptr;
			// FindFirstFileW has already put the first entry in Data, so the first call uses it as
			// it stands. Calling FindNextFileW here would lose that entry.
			if (_pFind->m_State == 0)
			{
				_pFind->m_State = 1;
				if (!_pFind->f_IsValid())
				{
					_pFind->m_State = 2;
					return nullptr;
				}
			}
			else if (!FindNextFileW(static_cast<HANDLE>(_pFind->m_hSearch), &Data))
			{
				// The ended state is kept, so later calls return null without asking Windows
				// again. Any failure of FindNextFileW ends the listing this way, and o_Attributes
				// is left unchanged.
				_pFind->m_State = 2;
				return nullptr;
			}
			wchar_t const *pName = Data.cFileName;
			if (wcscmp(pName, L".") == 0 || wcscmp(pName, L"..") == 0)
				continue;
			// On a volume with named streams, a file with this suffix is an ordinary entry and is
			// listed.
			if (!_pFind->m_bNamedStreams && fg_IsExtAttribsSideName(pName))
				continue;
			NStr::CWStr Full = _pFind->m_Prefix;
			Full.f_AddStr(pName, mint(wcslen(pName)), NStr::EStrType_Unicode);
			// Must be set before fp_GetAttributes, which reads the extended attributes of
			// m_Current.
			_pFind->m_Current = Full;
			o_Attributes = _pFind->fp_GetAttributes();
			return &_pFind->m_Current;
		}
	}

	// The destructor closes the search; a null pointer is accepted, as delete ignores it.
	void fg_FindClose(CFindHandle *_pFind)
	{
		delete _pFind;
	}
}
