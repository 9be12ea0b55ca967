// Filter values escaped on the text the LDAP client receives; why in the header.

#include "authintegration/ldap/ldap_filter_value.h"

#include <cstring>

#include "vel/core/memory/exception.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::NStr::CStr;
	using NVel::NStr::CWStr;

	namespace
	{
		struct CEscape
		{
			wchar_t m_Unit;
			wchar_t const *m_pEscaped;
		};
		// RFC 4515's escapes: the units that would be filter syntax.
		constexpr CEscape mc_Escapes[] = {{L'*', L"\\2a"}, {L'(', L"\\28"}, {L')', L"\\29"}, {L'\\', L"\\5c"}, {L'\0', L"\\00"}};

		// The 8-bit text of UTF-16 text that came from a value of _Type: byte per unit for the one-unit
		// tags (their units are bytes widened), UTF-8 otherwise.
		CStr fg_Narrow(CWStr const &_Wide, NVel::NStr::EStrType _Type)
		{
			if (_Type != NVel::NStr::EStrType_OneUnit && _Type != NVel::NStr::EStrType_Raw)
				return CStr(_Wide);
			CStr Result;
			wchar_t const *pUnits = _Wide.f_GetStr();
			for (mint i = 0, n = _Wide.f_GetLen(); i < n; ++i)
			{
				char Byte = char(pUnits[i]);
				Result.f_AddStr(&Byte, 1, _Type);
			}
			return Result;
		}
	}

	CWStr fg_EscapeLDAPFilterValueUTF16(CWStr const &_Value)
	{
		CWStr Result;
		wchar_t const *pUnits = _Value.f_GetStr();
		for (mint i = 0, n = _Value.f_GetLen(); i < n; ++i)
		{
			wchar_t const *pEscape = nullptr;
			for (CEscape const &Escape : mc_Escapes)
			{
				if (pUnits[i] == Escape.m_Unit)
					pEscape = Escape.m_pEscaped;
			}
			if (pEscape)
				Result += pEscape;
			else
				Result.f_AddStr(pUnits + i, 1, _Value.f_GetType());
		}
		return Result;
	}

	CStr fg_EscapeLDAPFilterValue(CStr const &_Value)
	{
		NVel::NStr::EStrType Type = _Value.f_IsEmpty() ? NVel::NStr::EStrType_OneUnit : _Value.f_GetType();
		char const *pText = _Value.f_GetStr();
		mint Length = _Value.f_GetLen();
		// A conversion ends the text at a NUL: each piece between NULs is converted on its own.
		CWStr Escaped;
		for (mint Start = 0; Start <= Length;)
		{
			char const *pNul = static_cast<char const *>(memchr(pText + Start, 0, size_t(Length - Start)));
			mint End = pNul ? mint(pNul - pText) : Length;
			CStr Piece;
			Piece.f_AddStr(pText + Start, End - Start, Type);
			Escaped += fg_EscapeLDAPFilterValueUTF16(CWStr(Piece));
			if (!pNul)
				break;
			Escaped += L"\\00";
			Start = End + 1;
		}
		CStr Result = fg_Narrow(Escaped, Type);
		// The search converts the filter again: it must arrive as escaped here.
		CWStr Arrives(Result);
		if (Arrives.f_GetLen() != Escaped.f_GetLen()
			|| memcmp(Arrives.f_GetStr(), Escaped.f_GetStr(), size_t(Escaped.f_GetLen()) * sizeof(wchar_t)) != 0)
			DVelThrow(NVel::NException::CException, "An escaped LDAP filter value changed in its conversion to UTF-16");
		return Result;
	}
}
