#include "vel/runtime/system/system_error.h"

#include <windows.h>

#include "vel/format/format.h"

namespace NVel::NSys
{
	NStr::TCStrImp_Fixed<char, 256> fg_GetSystemErrorStr(uint32_t _ErrorCode) noexcept
	{
		DWORD Code = _ErrorCode ? DWORD(_ErrorCode) : GetLastError();
		NStr::TCStrImp_Fixed<char, 256> Result;

		wchar_t *pSystemText = nullptr;
		DWORD Length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, Code,
			LANG_USER_DEFAULT, reinterpret_cast<wchar_t *>(&pSystemText), 0, nullptr);
		if (Length && pSystemText)
		{
			mint Position = 0;
			Result.f_AppendWide(Position, NStr::EStrType_Unicode, pSystemText, NStr::NFixed::fg_TextLength(pSystemText));
			LocalFree(pSystemText);
			Result.f_Trim();
			return Result;
		}
		if (pSystemText)
			LocalFree(pSystemText);

		uint32_t CodeValue = uint32_t(Code);
		NStr::TCFormat<NStr::TCStrImp_Fixed<char, 256>> Format("0x{nfh,sj8,sf0}");
		Format.f_AddArgument(CodeValue);
		return Format.f_GetStr();
	}
}
