/*
 * Cuts an instance name out of option text, checks it and derives the service's names from it.
 * fg_ReadInstanceName passes what it cut to fg_InstanceNameFault, whose empty answer means the
 * name is accepted. Its result holds a name, a refusal, or neither when no name was given.
 * fg_GetServiceNames checks nothing itself, so it should get a name that passed.
 */
#include "authintegration/program/instance_name.h"

#include <cstring>

#include "authintegration/program/service.h"
#include "vel/format/format.h"
#include "vel/str/mstr.h"

namespace NAuthIntegration
{
	namespace
	{
		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;

		// " [" and "]" around the name in the display name.
		constexpr NVel::mint mc_DisplayNameFrame = 3;

		bool fg_IsBlank(char _Char) noexcept
		{
			return _Char == ' ' || _Char == '\t' || _Char == '\r' || _Char == '\n';
		}

		bool fg_IsInstanceChar(char _Char) noexcept
		{
			// Unsigned, because where char is signed the byte 0xC3 would be -61 and fail the test
			// for 127 and above.
			uint8_t Char = uint8_t(_Char);
			return (Char >= 'a' && Char <= 'z') || (Char >= 'A' && Char <= 'Z') || (Char >= '0' && Char <= '9') || Char >= 127;
		}

		// How the fault names a character that is not allowed.
		CStr fg_DescribeChar(char _Char)
		{
			if (_Char == ' ')
				return CStr("a space");
			if (_Char == '\t')
				return CStr("a tab");
			if (uint8_t(_Char) < 32)
			{
				CFormat Format("the control character {}");
				uint32_t Code = uint8_t(_Char);
				Format.f_AddArgument(Code);
				return Format.f_GetStr();
			}
			char const Text[2] = {_Char, 0};
			return CStr("'") + Text + "'";
		}
	}

	// With a limit of 100 and a display name of 20 characters, 77 would remain.
	NVel::mint const mc_MaxInstanceNameLength =
		mc_MaxDisplayNameLength - NVel::mint(strlen(CVXAuthIntegration_Service::mc_pDisplayName)) - mc_DisplayNameFrame;

	CStr fg_InstanceNameFault(CStr const &_Name)
	{
		if (_Name.f_IsEmpty())
			return CStr("it is empty");
		for (char const *pChar = _Name.f_GetStr(); *pChar; ++pChar)
		{
			if (!fg_IsInstanceChar(*pChar))
				return CStr("it holds ") + fg_DescribeChar(*pChar);
		}
		// Counted in UTF-16 units, so a character of several bytes is not counted by its bytes.
		NVel::mint Length = NVel::NStr::CMStr(_Name).f_GetWStrUTF16().f_GetLen();
		if (Length > mc_MaxInstanceNameLength)
		{
			CFormat Format("it is {} characters long");
			Format.f_AddArgument(Length);
			return Format.f_GetStr();
		}
		return CStr();
	}

	CInstanceName fg_ReadInstanceName(char const *_pText)
	{
		CInstanceName Result;
		while (fg_IsBlank(*_pText))
			++_pText;
		// Nothing, or the next option: no name.
		if (!*_pText || *_pText == '-')
			return Result;
		char const *pEnd = _pText;
		// Stops at a blank directly followed by "-". In "Test1  -x" the first blank is followed by
		// another, so the second one ends the text, and the loop below trims the blank left over.
		while (*pEnd && !(fg_IsBlank(pEnd[0]) && pEnd[1] == '-'))
			++pEnd;
		while (pEnd > _pText && fg_IsBlank(pEnd[-1]))
			--pEnd;
		// The length test keeps a lone quote from serving as both ends. A pair with nothing
		// between becomes an empty name, which is refused, not treated as absent.
		if (pEnd - _pText >= 2 && _pText[0] == '"' && pEnd[-1] == '"')
		{
			++_pText;
			--pEnd;
		}
		CStr Name;
		Name.f_AddStr(_pText, NVel::mint(pEnd - _pText), NVel::NStr::EStrType_OneUnit);
		CStr Fault = fg_InstanceNameFault(Name);
		if (Fault.f_IsEmpty())
		{
			Result.m_Name = Name;
			return Result;
		}
		CFormat Format(mc_pInstanceNameRefused);
		Format.f_AddArgument(Name);
		Format.f_AddArgument(Fault);
		Format.f_AddArgument(mc_MaxInstanceNameLength);
		Result.m_Refusal = Format.f_GetStr();
		return Result;
	}

	CServiceNames fg_GetServiceNames(CStr const &_InstanceName)
	{
		CServiceNames Names;
		Names.m_Description = CStr(CVXAuthIntegration_Service::mc_pDescription);
		// Without an instance name the service keeps its plain names, with no brackets.
		if (_InstanceName.f_IsEmpty())
		{
			Names.m_ServiceName = CStr(CVXAuthIntegration_Service::mc_pServiceName);
			Names.m_DisplayName = CStr(CVXAuthIntegration_Service::mc_pDisplayName);
			return Names;
		}
		Names.m_ServiceName = _InstanceName;
		CFormat Format(" [{}]");
		Format.f_AddArgument(_InstanceName);
		Names.m_DisplayName = CStr(CVXAuthIntegration_Service::mc_pDisplayName) + Format.f_GetStr();
		return Names;
	}
}
