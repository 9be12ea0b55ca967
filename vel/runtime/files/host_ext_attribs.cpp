/*
 * Reads, writes and removes the small record of extra attribute bits that accompanies a file or
 * directory. The volume's flags decide whether the record is a named stream or a side file, and
 * readers and writers must agree on that choice to find the same record. Reading treats a missing
 * record as no bits, while removal ignores every failure.
 */
#include "vel/runtime/files/host_ext_attribs.h"

#include <windows.h>

#include <cwchar>

#include "vel/runtime/files/host_file.h"
#include "vel/runtime/files/path_forms.h"
#include "vel/storage/file.h"
#include "vel/str/str_compare.h"

namespace NVel::NSys::NFile
{
	namespace
	{
		// Unknown is kept apart because its users differ: fg_HasNamedStreams takes it as yes,
		// while fg_RemoveExtAttribsSide still tries to delete a side file.
		enum ENamedStreams
		{
			ENamedStreams_Unknown,
			ENamedStreams_No,
			ENamedStreams_Yes,
		};

		ENamedStreams fg_GetNamedStreams(wchar_t const *_pWindowsPath) noexcept
		{
			wchar_t Volume[1024];
			DWORD FileSystemFlags = 0;
			if (!GetVolumePathNameW(_pWindowsPath, Volume, 1024) || !GetVolumeInformationW(Volume, nullptr, 0, nullptr, nullptr, &FileSystemFlags, nullptr, 0))
				return ENamedStreams_Unknown;
			return (FileSystemFlags & FILE_NAMED_STREAMS) ? ENamedStreams_Yes : ENamedStreams_No;
		}

		// For C:/a.txt the record is C:/a.txt:VelExtAttribs:$DATA or C:/a.txt.VelExtAttribs, put
		// in Windows form.
		NStr::CWStr fg_RecordPath(NStr::CMStr const &_Path, bool _bNamedStreams)
		{
			return fg_GetWindowsPath(_Path + (_bNamedStreams ? mc_pExtAttribsStream : mc_pExtAttribsSideSuffix), true, -1);
		}

		constexpr uint32_t mc_RecordShareAll = EOpenFlag_ShareRead | EOpenFlag_ShareWrite | EOpenFlag_ShareDelete;
	}

	bool fg_HasNamedStreams(wchar_t const *_pWindowsPath)
	{
		return fg_GetNamedStreams(_pWindowsPath) != ENamedStreams_No;
	}

	uint32_t fg_ReadExtendedAttributes(NStr::CMStr const &_Path, bool _bNamedStreams)
	{
		NStr::CWStr Record = fg_RecordPath(_Path, _bNamedStreams);
		// Most of the work is avoided here when there is no record, and the open below is spared a
		// failure that would throw.
		if (GetFileAttributesW(Record.f_GetStr()) == INVALID_FILE_ATTRIBUTES)
			return 0;
		NVel::NFile::CFile File;
		File.f_OpenTracked(NStr::CMStr(Record), EOpenFlag_Read | mc_RecordShareAll | EOpenFlag_PathAsGiven);
		mint Length = File.f_GetLength();
		uint32_t Version = 0;
		if (Length < 4)
			return 0;
		File.f_Read(&Version, 4);
		// A version above 0x101 or a record under 8 bytes yields no bits; a 6-byte record stops
		// here with its second word unread.
		if (Version > mc_ExtAttribsVersion || Length < 8)
			return 0;
		uint32_t Bits = 0;
		File.f_Read(&Bits, 4);
		// The low six bits are dropped, so a stored 0x61 is returned as 0x40.
		return Bits & mc_ExtAttribsMask;
	}

	void fg_WriteExtendedAttributes(NStr::CMStr const &_Path, uint32_t _Bits)
	{
		NStr::CWStr Entry = fg_GetWindowsPath(_Path, true, -1);
		bool bNamedStreams = fg_HasNamedStreams(Entry.f_GetStr());
		NStr::CWStr Record = fg_RecordPath(_Path, bNamedStreams);
		// A hidden file cannot be created over with plain attributes.
		if (!bNamedStreams)
			SetFileAttributesW(Record.f_GetStr(), FILE_ATTRIBUTE_NORMAL);
		NVel::NFile::CFile File;
		File.f_OpenTracked(NStr::CMStr(Record), EOpenFlag_Write | EOpenFlag_Uncached | mc_RecordShareAll | EOpenFlag_PathAsGiven);
		uint32_t const Words[2] = {mc_ExtAttribsVersion, _Bits};
		File.f_Write(Words, sizeof(Words));
		File.f_Close(true);
		if (!bNamedStreams)
			SetFileAttributesW(Record.f_GetStr(), FILE_ATTRIBUTE_HIDDEN);
	}

	bool fg_IsExtAttribsSideName(wchar_t const *_pName) noexcept
	{
		size_t Length = wcslen(_pName);
		size_t SuffixLength = strlen(mc_pExtAttribsSideSuffix);
		// The name must be longer than the suffix, so a file called just .VelExtAttribs is not a
		// side file.
		return Length > SuffixLength && NStr::fg_StrCmpNoCase(_pName + (Length - SuffixLength), mc_pExtAttribsSideSuffix) == 0;
	}

	void fg_RemoveExtAttribsSide(wchar_t const *_pLongPath, mint _Length) noexcept
	{
		try
		{
			if (fg_GetNamedStreams(_pLongPath) == ENamedStreams_Yes)
				return;
			NStr::CWStrNonTracked Side = NStr::CWStrNonTracked::fs_FromUTF16(_pLongPath, _Length) + mc_pExtAttribsSideSuffix;
			// Plain attributes come first because DeleteFileW refuses a read-only file. Both
			// results are ignored, as the entry may never have had a side file.
			SetFileAttributesW(Side.f_GetStr(), FILE_ATTRIBUTE_NORMAL);
			DeleteFileW(Side.f_GetStr());
		}
		catch (...)
		{
			// The entry itself is gone; a side file left behind only holds stale bits.
		}
	}
}
