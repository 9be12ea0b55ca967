#pragma once

// Text edits in place and by copy: replacing every occurrence of a text inside a bounded buffer and
// writing every line end as CR LF. The write buffer of TCStr (f_GetWriteBuffer) is defined in
// str_edit.cpp.

#include "vel/str/str.h"

namespace NVel::NStr
{
	// Replaces every occurrence of the sought text in a writable NUL-terminated text whose buffer holds
	// _Capacity units (terminator included). Occurrences are found left to right in the original text; an
	// inserted replacement is never searched again, and an empty sought text never matches. When the grown
	// text would not fit the buffer nothing is changed and null is returned; otherwise returns the text.
	char *fg_StrReplaceInPlace(char *io_pText, mint _Capacity, char const *_pSought, char const *_pReplacement) noexcept;

	// A new string with each line end (LF, CR, or CR LF) written as CR LF, under the argument's tag; an
	// empty text gives null.
	TCStr<CStrTraits_CStr> fg_NormalizeLineEndsCRLF(TCStr<CStrTraits_CStr> _Text);
}
