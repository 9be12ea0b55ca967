#pragma once

// The text conversions the connection's files share: the client takes wide texts, the service keeps
// 8-bit ones (characters that fit a byte stay Latin-1, anything wider becomes UTF-8).

#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NAuthIntegration::NLDAPText
{
	using NVel::NStr::CMStr;
	using NVel::NStr::CStr;
	using NVel::NStr::CWStr;

	inline wchar_t *fg_WidePtr(CWStr const &_Text)
	{
		return const_cast<wchar_t *>(_Text.f_GetStr());
	}

	// Null for an empty text: the client then uses its default (host) or no filter.
	inline wchar_t *fg_WidePtrOrNull(CWStr const &_Text)
	{
		return _Text.f_IsEmpty() ? nullptr : fg_WidePtr(_Text);
	}

	inline CStr fg_ToStr(CMStr const &_Text)
	{
		CStr Result;
		Result = _Text;
		return Result;
	}

	inline CWStr fg_Wide(CStr const &_Text)
	{
		return CWStr(_Text);
	}

	inline CStr fg_Narrow(wchar_t const *_pText)
	{
		if (!_pText || !*_pText)
			return CStr();
		return fg_ToStr(CMStr(CWStr::fs_FromUTF16(_pText)));
	}

	inline bool fg_IsOn(CMStr const &_Value)
	{
		return _Value.f_ToInt(0) != 0;
	}
}
