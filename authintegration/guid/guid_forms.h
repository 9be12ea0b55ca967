#pragma once

// GUID text forms. Windows names an account by the braced text of its GUID
// ("{00112233-4455-6677-8899-aabbccddeeff}"); the directory holds the same GUID as 16 raw bytes or,
// in some set-ups, as text in one of several spellings; the service keeps every directory value as
// text, binary ones as Base64. Each function here turns a braced text into one form a directory
// attribute could have held, Base64-encoded, so the caller can try them in turn against keys read
// from the directory.
//
// The 16 bytes, as Windows and the directory store them:
//   bytes 0-3    first group, 32-bit little-endian
//   bytes 4-5    second group, 16-bit little-endian
//   bytes 6-7    third group, 16-bit little-endian
//   bytes 8-9    fourth group, as written (big-endian)
//   bytes 10-15  fifth group, as written (big-endian)
//
// Only the length of the text is checked: anything but 38 characters gives "Invalid" from every
// form. A text of the right length that is not hexadecimal parses as far as it can, the rest 0.
//
// Also here: the splitter of ";"-separated lists that the settings use for attribute names.

#include <cstdint>

#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::umint;
	using NVel::NStr::CStr;
	using NVel::NStr::CWStr;

	// Stored in directory-derived tables and compared as is: keep the spelling.
	inline constexpr char const *mc_pInvalidGUID = "Invalid";

	// Base64 of the 16 GUID bytes.
	CStr fg_ParseGUID(CStr _Text);
	// Base64 of the 38 characters (upper-cased first when asked).
	CStr fg_GUIDTextBase64(CStr _Text, bool _bUpper);
	// Base64 of the 36 characters between the braces (upper-cased first when asked).
	CStr fg_GUIDInnerTextBase64(CStr _Text, bool _bUpper);
	// Base64 of the 32 hexadecimal digits of the 16 bytes in byte order, lower case unless asked.
	CStr fg_GUIDHexBase64(CStr _Text, bool _bUpper);
	// Base64 of the text of fg_ParseGUID: the binary GUID encoded twice.
	CStr fg_GUIDDoubleBase64(CStr _Text);
	// Appends the byte as two lower-case hexadecimal digits.
	void fg_AppendHexByte(CStr &io_String, uint8_t _Byte);

	// The pieces between ";" separators, each trimmed of blanks, tabs, backspaces, carriage returns
	// and line feeds; empty pieces are kept except after a trailing ";".
	NVel::NContainer::TCVector<CWStr> fg_SplitSemicolonList(CWStr _Text);

	// The 16 bytes of a braced text (the parse behind fg_ParseGUID); false for a wrong length.
	bool fg_GUIDBytes(CStr const &_Text, uint8_t (&o_Bytes)[16]);
}
