#include "vel/runtime/system/command_line.h"

#include <windows.h>

namespace NVel::NSys
{
	namespace NPrivate
	{
		namespace
		{
			constexpr bool fg_IsBlank(wchar_t _Char) noexcept
			{
				return _Char == 8 || _Char == 9 || _Char == 10 || _Char == 13 || _Char == 32;
			}
		}

		wchar_t const *fg_SkipProgramName(wchar_t const *_pCommandLine) noexcept
		{
			if (!_pCommandLine)
				return L"";
			wchar_t const *pPosition = _pCommandLine;
			bool bInQuotes = false;
			for (; *pPosition; ++pPosition)
			{
				if (*pPosition == L'"')
					bInQuotes = !bInQuotes;
				else if (!bInQuotes && fg_IsBlank(*pPosition))
					break;
			}
			while (fg_IsBlank(*pPosition))
				++pPosition;
			return pPosition;
		}
	}

	NStr::CStr fg_Process_GetCommandLine()
	{
		wchar_t const *pArguments = NPrivate::fg_SkipProgramName(GetCommandLineW());
		NStr::CStr Result;
		mint Length = NVel::NStr::NPrivate::fg_TextLength(pArguments);
		if (Length)
			Result.f_AddStr(pArguments, Length, NStr::EStrType_Unicode);
		return Result;
	}
}
