#include "vel/runtime/system/environment.h"

#include <windows.h>

namespace NVel::NSys
{
	NStr::CStrNonTracked fg_GetEnvironmentVariableNonTracked(NStr::CStrNonTracked const &_Name)
	{
		constexpr DWORD c_BufferSize = 32768;
		NStr::CWStrNonTracked Buffer;
		Buffer.f_Reserve(c_BufferSize + 1, true);
		wchar_t *pBuffer = Buffer.f_GetBuffer();
		pBuffer[0] = 0;
		pBuffer[c_BufferSize] = 0;

		NStr::CWStrNonTracked Name = NStr::CWStrNonTracked::fs_CopyAsUTF16(NStr::CWStrNonTracked(_Name));
		// A value that does not fit reads as "": the result says so, whatever the system left in the buffer.
		DWORD Length = GetEnvironmentVariableW(Name.f_GetStr(), pBuffer, c_BufferSize);
		NStr::CStrNonTracked Result;
		if (Length == 0 || Length >= c_BufferSize)
			return Result;
		Result.f_AddStr(pBuffer, NVel::NStr::NPrivate::fg_TextLength(pBuffer), NStr::EStrType_Unicode);
		return Result;
	}
}
