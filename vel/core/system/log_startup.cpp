#include "vel/core/system/log_startup.h"

#include <cstring>

#include "vel/str/str_compare.h"

namespace NVel::NLog
{
	namespace
	{
		// True when the first occurrence of the ending (any case) is where the name ends; a name shorter
		// than the ending never matches.
		bool fg_FirstOccurrenceEnds(CLogStr const &_Name, char const *_pEnding)
		{
			mint Length = _Name.f_GetLen();
			mint EndingLength = mint(strlen(_pEnding));
			if (Length < EndingLength)
				return false;
			return NStr::fg_StrFindNoCase(_Name.f_GetStr(), _pEnding) == Length - EndingLength;
		}

		bool fg_HasLogSwitch(NStr::CStr const *_pArguments, umint _nArguments)
		{
			for (umint i = 0; i < _nArguments; ++i)
			{
				if (NStr::fg_StrCmpNoCase(_pArguments[i].f_GetStr(), "-log") == 0)
					return true;
			}
			return false;
		}
	}

	CLogStr fg_GetCommandLineLogBaseName(CLogStr const &_ApplicationName, CLogStr const &_ProgramFilePath)
	{
		if (!_ApplicationName.f_IsEmpty())
			return _ApplicationName;

		char const *pPath = _ProgramFilePath.f_GetStr();
		CLogStr Name = _ProgramFilePath.f_Extract(fg_GetLogFileNamePart(pPath) - pPath);
		if (char const *pDot = strrchr(Name.f_GetStr(), '.'))
			Name = Name.f_Left(mint(pDot - Name.f_GetStr()));
		if (char const *pUnderscore = strrchr(Name.f_GetStr(), '_'))
			Name = Name.f_Left(mint(pUnderscore - Name.f_GetStr()));

		if (fg_FirstOccurrenceEnds(Name, "DI"))
			Name = Name.f_Left(Name.f_GetLen() - 2);
		else if (fg_FirstOccurrenceEnds(Name, "D"))
			Name = Name.f_Left(Name.f_GetLen() - 1);

		if (Name.f_IsEmpty())
			return CLogStr("Vel");
		return Name;
	}

	NPtr::TCUniquePointer<CLogFile> fg_InitLogger(
		CLogger &_Logger, NStr::CStr const *_pArguments, umint _nArguments, CLogStr const &_ApplicationName, CLogStr const &_ProgramFilePath)
	{
		if (_Logger.f_LoadConfigFile(CLogStr(mc_pLogConfigFileName)))
			return {};
		if (!fg_HasLogSwitch(_pArguments, _nArguments))
			return {};

		auto pLogFile = NPtr::TCUniquePointer<CLogFile>::fs_Make(fg_GetCommandLineLogBaseName(_ApplicationName, _ProgramFilePath) + "_%TIME%.txt");
		_Logger.f_AddDestination(CLogger::fs_GetFileWriter(), pLogFile.f_Get());
		return pLogFile;
	}
}
