#include "vel/runtime/system/computer_name.h"

#include <windows.h>

namespace NVel::NSys
{
	NStr::CStr fg_System_GetComputerName()
	{
		DWORD Size = 0;
		GetComputerNameW(nullptr, &Size);
		NStr::CWStr Buffer;
		mint Capacity = Buffer.f_Reserve(mint(Size) + 2, true);
		wchar_t *pBuffer = Buffer.f_GetBuffer();
		pBuffer[0] = 0;
		DWORD Room = DWORD(Capacity - 1);
		if (!GetComputerNameW(pBuffer, &Room))
			pBuffer[Capacity - 1] = 0;
		NStr::CStr Result;
		Result.f_AddStr(pBuffer, NVel::NStr::NPrivate::fg_TextLength(pBuffer), NStr::EStrType_Unicode);
		return Result;
	}
}
