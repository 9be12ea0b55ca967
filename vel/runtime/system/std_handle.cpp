#include "vel/runtime/system/std_handle.h"

#include <windows.h>

namespace NMSVCRuntime
{
	bool fg_IsStdErrUsable() noexcept
	{
		HANDLE hStdErr = GetStdHandle(STD_ERROR_HANDLE);
		if (!hStdErr)
			return false;
		if (GetFileType(hStdErr) == FILE_TYPE_UNKNOWN && GetLastError() != 0)
			return false;
		return true;
	}
}

namespace NVel::NSys
{
	namespace
	{
		void fg_WriteToConsole(HANDLE _hConsole, NStr::CStrNonTracked const &_Text)
		{
			NStr::CWStrNonTracked Wide = NStr::CWStrNonTracked::fs_CopyAsUTF16(NStr::CWStrNonTracked(_Text));
			wchar_t Piece[NPrivate::mc_StdHandlePieceSize + 1];
			NPrivate::fg_WriteInPieces(Wide.f_GetStr(), Wide.f_GetLen(),
				[&](wchar_t const *_pUnits, mint _nUnits) -> bool
				{
					for (mint i = 0; i < _nUnits; ++i)
						Piece[i] = _pUnits[i];
					Piece[_nUnits] = 0;
					// The attributes are set again after the write, also when it failed, so that nothing
					// written on the way can leave the console coloured.
					CONSOLE_SCREEN_BUFFER_INFO Information = {};
					GetConsoleScreenBufferInfo(_hConsole, &Information);
					SetConsoleTextAttribute(_hConsole, Information.wAttributes);
					DWORD nWritten = 0;
					BOOL bWritten = WriteConsoleW(_hConsole, Piece, DWORD(_nUnits), &nWritten, nullptr);
					SetConsoleTextAttribute(_hConsole, Information.wAttributes);
					return bWritten != 0;
				});
		}

		// "\r\n" becomes "\n"; a lone "\r" or "\n" stays as it is.
		NStr::CStrNonTracked fg_WithLineFeeds(NStr::CStrNonTracked const &_Text)
		{
			char const *pText = _Text.f_GetStr();
			mint Length = _Text.f_GetLen();
			NStr::CStrNonTracked Result;
			mint Start = 0;
			for (mint i = 0; i + 1 < Length; ++i)
			{
				if (pText[i] != '\r' || pText[i + 1] != '\n')
					continue;
				Result.f_AddStr(pText + Start, i - Start, _Text.f_GetType());
				Start = i + 1;
			}
			if (Start == 0)
				return _Text;
			Result.f_AddStr(pText + Start, Length - Start, _Text.f_GetType());
			return Result;
		}

		// A file or a pipe is read by the machine at its other end (under Wine a Linux terminal, tee or a
		// log); it gets "\n" line ends, which every reader takes. A console keeps what it is given.
		void fg_WriteToFile(HANDLE _hFile, NStr::CStrNonTracked const &_Text)
		{
			NStr::CStrNonTracked Utf8(_Text);
			if (Utf8.f_GetType() != NStr::EStrType_Unicode && Utf8.f_GetType() != NStr::EStrType_Raw && !Utf8.f_IsEmpty())
			{
				Utf8.f_Reserve(Utf8.f_GetLen() + 1);
				Utf8.f_ConvertToUTF8(NStr::EStrType_Unicode);
			}
			Utf8 = fg_WithLineFeeds(Utf8);
			NPrivate::fg_WriteInPieces(Utf8.f_GetStr(), Utf8.f_GetLen(),
				[&](char const *_pUnits, mint _nUnits) -> bool
				{
					DWORD nWritten = 0;
					return WriteFile(_hFile, _pUnits, DWORD(_nUnits), &nWritten, nullptr) != 0;
				});
		}
	}

	void fg_WriteToStdHandle(NStr::CStrNonTracked const &_Text, uint32_t _StdHandle)
	{
		HANDLE hHandle = GetStdHandle(DWORD(_StdHandle));
		if (!hHandle || hHandle == INVALID_HANDLE_VALUE)
			return;

		// The text ends at its first NUL when that comes before its length.
		mint Length = _Text.f_GetLen();
		mint TextLength = NVel::NStr::NPrivate::fg_TextLengthMax(_Text.f_GetStr(), Length);
		NStr::CStrNonTracked Text;
		if (TextLength < Length)
			Text.f_AddStr(_Text.f_GetStr(), TextLength, _Text.f_GetType());
		else
			Text = _Text;
		if (Text.f_IsEmpty())
			return;

		if (GetFileType(hHandle) == FILE_TYPE_CHAR)
			fg_WriteToConsole(hHandle, Text);
		else
			fg_WriteToFile(hHandle, Text);
	}
}
