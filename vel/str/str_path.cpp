#include "vel/str/str_path.h"
#include "vel/str/str_path_imp.h"

#include "vel/runtime/files/current_directory.h"

namespace NVel::NStr
{
	namespace
	{
		CStr fg_SystemCurrentDirectory()
		{
			CWStr Wide = NSys::NFile::fg_GetCurrentDirectory();
			wchar_t const *pWide = Wide.f_GetStr();
			bool bLatin1 = true;
			for (wchar_t const *p = pWide; *p; ++p)
			{
				if (uint16_t(*p) > 0xFF)
				{
					bLatin1 = false;
					break;
				}
			}
			CStr Result;
			mint Length = Wide.f_GetLen();
			if (Length == 0)
				return Result;
			if (!bLatin1)
				return Result.f_AddStr(pWide, Length, EStrType_Unicode); // UTF-16 written as UTF-8, tag 2
			// One byte per character, tag 1.
			Result.f_Reserve(Length + 1, true);
			char *pOut = Result.f_GetBuffer();
			for (mint i = 0; i < Length; ++i)
				pOut[i] = char(uint8_t(pWide[i]));
			Result.f_SetLen(Length);
			return Result;
		}

		FGetCurrentDirectoryPath g_fCurrentDirectorySource = nullptr;

		void fg_AppendText(CStr &io_Result, char const *_pText, mint _Length, EStrType _Type = EStrType_OneUnit)
		{
			io_Result.f_AddStr(_pText, _Length, _Type);
		}
	}

	FGetCurrentDirectoryPath fg_SetCurrentDirectorySource(FGetCurrentDirectoryPath _fSource) noexcept
	{
		FGetCurrentDirectoryPath fPrevious = g_fCurrentDirectorySource;
		g_fCurrentDirectorySource = _fSource;
		return fPrevious;
	}

	CStr fg_GetCurrentDirectoryPath()
	{
		if (FGetCurrentDirectoryPath fSource = g_fCurrentDirectorySource)
			return fSource();
		return fg_SystemCurrentDirectory();
	}

	CMStr fg_AppendPath(CMStr const &_First, CMStr const &_Second)
	{
		if (_First.f_IsEmpty())
			return _Second;
		if (_Second.f_IsEmpty())
			return _First;
		if (_First.f_GetCharAt(_First.f_GetLen() - 1) == '/')
			return _First + _Second;
		CMStr Result(_First);
		Result.f_AddChar('/');
		Result += _Second;
		return Result;
	}

	CStr fg_GetPathDirectory(CStr const &_Path)
	{
		return NFile::NPrivate::fg_PathDirectory(_Path);
	}

	CStr fg_GetPathRoot(CStr const &_Path)
	{
		return NFile::NPrivate::fg_PathRoot(_Path);
	}

	CStr fg_MakeFullPath(CStr const &_Path, bool _bAbsolute)
	{
		if (_Path.f_IsEmpty())
			return _Path;
		CStr Path = NFile::NPrivate::fg_PathWithSlashes(_Path);
		mint Length = Path.f_GetLen();
		char const *pText = Path.f_GetStr();

		CStr Result;
		bool bNetwork = Length >= 2 && pText[0] == '/' && pText[1] == '/';
		bool bDrive = Length >= 2 && pText[1] == ':';
		if (!bNetwork && !bDrive)
		{
			if (pText[0] == '/')
				Result = fg_GetPathRoot(fg_GetCurrentDirectoryPath());
			else if (_bAbsolute)
				Result = fg_GetCurrentDirectoryPath();
		}

		mint Position = 0;
		for (; Position < Length && pText[Position] == '/'; ++Position)
			fg_AppendText(Result, "/", 1);

		while (Position < Length)
		{
			mint End = Position;
			while (End < Length && pText[End] != '/')
				++End;
			char const *pSegment = pText + Position;
			mint SegmentLength = End - Position;
			Position = End + 1; // past the slash; a slash at the very end leaves no segment after it

			mint ResultLength = Result.f_GetLen();
			bool bEndsWithSlash = ResultLength > 0 && Result.f_GetStr()[ResultLength - 1] == '/';
			if (SegmentLength == 2 && pSegment[0] == '.' && pSegment[1] == '.')
			{
				if (ResultLength == 0 || bEndsWithSlash)
					continue;
				CStr Parent = fg_GetPathDirectory(Result);
				char const *pResult = Result.f_GetStr();
				bool bLeavesDrive = ResultLength >= 2 && pResult[1] == ':' && Parent.f_IsEmpty();
				bool bLeavesServer = pResult[0] == '/' && ResultLength >= 2 && pResult[1] == '/' && Parent.f_GetLen() < 3;
				if (!bLeavesDrive && !bLeavesServer)
					Result = std::move(Parent);
				continue;
			}
			if (SegmentLength == 1 && pSegment[0] == '.')
				continue;
			if (ResultLength > 0 && !bEndsWithSlash)
				fg_AppendText(Result, "/", 1);
			fg_AppendText(Result, pSegment, SegmentLength, Path.f_GetType());
		}
		return Result;
	}
}
