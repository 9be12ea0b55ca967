#pragma once

// Extended attributes of a file or directory: little-endian 32-bit words, a version and (version at
// most 0x101) a word of extra attribute bits. Kept in the entry's named stream ":VelExtAttribs:$DATA";
// on a volume without named streams (a FAT volume, or Wine, which would create an ordinary file named
// after the stream) in a hidden side file beside the entry, named after it with ".VelExtAttribs" added,
// which listings skip and deleting the entry removes.

#include <cstdint>

#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NSys::NFile
{
	inline constexpr char const *mc_pExtAttribsStream = ":VelExtAttribs:$DATA";
	inline constexpr char const *mc_pExtAttribsSideSuffix = ".VelExtAttribs";
	inline constexpr uint32_t mc_ExtAttribsVersion = 0x101;
	// The bits a stream may carry: the host's own bits come from Windows, never from the stream.
	inline constexpr uint32_t mc_ExtAttribsMask = ~uint32_t(0x3F);

	// Whether the volume of a Windows path keeps named streams; true when that cannot be told.
	bool fg_HasNamedStreams(wchar_t const *_pWindowsPath);

	// The extra bits of an entry in framework form, 0 without attributes. A short or malformed record is
	// ignored; a record that exists but cannot be opened throws CExceptionFile.
	uint32_t fg_ReadExtendedAttributes(NStr::CMStr const &_Path, bool _bNamedStreams);
	// Writes a record of the current version with the bits.
	void fg_WriteExtendedAttributes(NStr::CMStr const &_Path, uint32_t _Bits);

	// Whether a directory entry's name is a side file.
	bool fg_IsExtAttribsSideName(wchar_t const *_pName) noexcept;
	// Removes the side file of a removed entry (given in its long Windows form), when its volume uses them.
	void fg_RemoveExtAttribsSide(wchar_t const *_pLongPath, mint _Length) noexcept;
}
