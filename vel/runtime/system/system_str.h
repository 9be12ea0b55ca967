#pragma once

// Text handed to and taken from Windows' wide calls.

#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NSys::NStr
{
	// A string of any encoding tag as UTF-16 text (tag 2) for a Windows call.
	template <typename t_CChar>
	NVel::NStr::CWStr fg_ToWideSystemStr(NVel::NStr::TCStr<NVel::NStr::TCStrTraits<t_CChar, NVel::NStr::CStrImp_Dynamic_ParamsDeflauts>> const &_String)
	{
		if constexpr (sizeof(t_CChar) == 2)
			return NVel::NStr::CWStr::fs_CopyAsUTF16(_String);
		else
			return NVel::NStr::CMStr(_String).f_GetWStrUTF16();
	}

	// Wide text Windows returned (UTF-16, NUL-terminated) as an 8-bit string: Latin-1 where every
	// character allows, else UTF-8.
	NVel::NStr::CStr fg_FromWideSystemStr(wchar_t const *_pText);
}
