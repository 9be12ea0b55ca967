/*
 * Asks Windows for the process's current directory and rewrites the text in the framework's path
 * form. The system call and the rewriting are separate functions, so the rewriting works on any
 * wide text with a terminator.
 */
#include "vel/runtime/files/current_directory.h"

#include <windows.h>

#include "vel/core/memory/exception_file.h"
#include "vel/format/format.h"
#include "vel/runtime/system/system_error.h"

namespace NVel::NSys::NFile
{
	NStr::CWStr fg_CurrentDirectoryPathForm(wchar_t const *_pText)
	{
		NStr::CWStr Path = NStr::CWStr::fs_FromUTF16(_pText);
		if (Path.f_IsEmpty())
			return Path;
		mint Length = Path.f_GetLen();
		Path.f_Reserve(Length + 1, false);
		wchar_t *pText = Path.f_GetBuffer();
		for (mint i = 0; i < Length; ++i)
		{
			if (pText[i] == L'\\')
				pText[i] = L'/';
		}
		// This test precedes the shorter one, since //?/ also begins //?/UNC/. For example
		// \\?\UNC\srv\share becomes //?/UNC/srv/share, loses 8 characters and ends as //srv/share.
		if (wcsncmp(pText, L"//?/UNC/", 8) == 0)
			return NStr::CWStr::fs_FromUTF16(L"//") + Path.f_Extract(8);
		if (wcsncmp(pText, L"//?/", 4) == 0)
			return Path.f_Extract(4);
		return Path.f_TrimRight();
	}

	NStr::CWStr fg_GetCurrentDirectory()
	{
		constexpr DWORD c_BufferUnits = 65536;
		NStr::CWStr Buffer;
		wchar_t *pBuffer = Buffer.f_GetWriteBuffer(c_BufferUnits);
		DWORD Written = pBuffer ? GetCurrentDirectoryW(c_BufferUnits, pBuffer) : 0;
		// On success the count leaves out the terminator, so it stays below 65536 and the write at
		// pBuffer[Written] is in range.
		if (Written == 0 || Written >= c_BufferUnits)
		{
			// A longer directory than the buffer reports the size it needs: an error like any other here.
			uint32_t Error = Written ? uint32_t(ERROR_INSUFFICIENT_BUFFER) : uint32_t(GetLastError());
			NStr::TCFormat<NStr::TCStrImp_Fixed<char, 256>> Message("Windows returned an error from GetCurrentDirectoryW: {}");
			auto ErrorText = fg_GetSystemErrorStr(Error);
			Message.f_AddArgument(ErrorText);
			throw NException::CExceptionFile(NException::CExceptionFile::mc_pClassName, __FILE__, __LINE__, DVelFunctionName, Message.f_GetStr());
		}
		pBuffer[Written] = 0;
		return fg_CurrentDirectoryPathForm(Buffer.f_GetStr());
	}
}
