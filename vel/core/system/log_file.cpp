#include "vel/core/system/log_file.h"

#include <cstring>

#include "vel/core/memory/exception_file.h"
#include "vel/format/format.h"
#include "vel/runtime/time/clock.h"
#include "vel/runtime/files/host_directory.h"
#include "vel/str/str_compare.h"
#include "vel/str/str_cross_width.h"

namespace NVel::NLog
{
	using NStr::CStrNonTracked;

	namespace
	{
		CStrNonTracked fg_DefaultLogFolder()
		{
			return CStrNonTracked(NFile::CFile::fs_GetLocalAppDataDirectory());
		}

		FLogFolderSource g_fLogFolderSource = nullptr;

		// "2024-05-06 07:08:09.010" with the characters that cannot stand in a file name made "_".
		CStrNonTracked fg_GetFileNameTime()
		{
			CStrNonTracked Text = NTime::fg_GetLocalTime().f_GetTimeStr();
			for (char const *pSought : {":", "/", "\\", "."})
				Text = fg_LogReplaceAll(Text, pSought, "_");
			return Text;
		}
	}

	FLogFolderSource fg_SetLogFolderSource(FLogFolderSource _fSource) noexcept
	{
		return __atomic_exchange_n(&g_fLogFolderSource, _fSource, __ATOMIC_ACQ_REL);
	}

	CStrNonTracked fg_GetLogFolder()
	{
		FLogFolderSource fSource = __atomic_load_n(&g_fLogFolderSource, __ATOMIC_ACQUIRE);
		return fSource ? fSource() : fg_DefaultLogFolder();
	}

	CStrNonTracked fg_LogReplaceAll(CStrNonTracked const &_Text, char const *_pSought, char const *_pReplacement)
	{
		char const *pText = _Text.f_GetStr();
		mint Found = NStr::fg_StrFind(pText, _pSought);
		if (Found < 0)
			return _Text;
		mint SoughtLength = mint(strlen(_pSought));
		mint ReplacementLength = mint(strlen(_pReplacement));
		CStrNonTracked Result;
		mint Position = 0;
		while (Found >= 0)
		{
			Result.f_AddStr(pText + Position, Found, _Text.f_GetType());
			Result.f_AddStr(_pReplacement, ReplacementLength, _Text.f_GetType());
			Position += Found + SoughtLength;
			Found = NStr::fg_StrFind(pText + Position, _pSought);
		}
		Result.f_AddStr(pText + Position, _Text.f_GetLen() - Position, _Text.f_GetType());
		return Result;
	}

	char const *fg_GetLogFileNamePart(char const *_pPath) noexcept
	{
		char const *pName = _pPath;
		for (char const *pChar = _pPath; *pChar; ++pChar)
		{
			if (*pChar == '/' || *pChar == '\\')
				pName = pChar + 1;
		}
		return pName;
	}

	CLogFile::CLogFile(CStrNonTracked const &_FileName)
		: m_FileName(_FileName)
	{
	}

	CLogFile::~CLogFile() = default;

	bool CLogFile::f_IsOpen() const noexcept
	{
		return m_File.f_IsOpen();
	}

	bool CLogFile::f_Open()
	{
		if (f_IsOpen())
			return true;

		if (NStr::fg_StrFindNoCase(m_FileName.f_GetStr(), "%TIME%") >= 0)
		{
			// Only the upper-case form is replaced; another spelling still marks the name time-stamped.
			m_FileName = fg_LogReplaceAll(m_FileName, "%TIME%", fg_GetFileNameTime().f_GetStr());
			m_bTimeStamped = 1;
		}

		// The configured folder is not used: every log file goes to the per-user folder.
		char const *pName = m_FileName.f_GetStr();
		m_FileName = m_FileName.f_Extract(fg_GetLogFileNamePart(pName) - pName);

		CStrNonTracked Folder = fg_GetLogFolder() + "/";
		if (m_bTimeStamped)
			return fp_OpenPath(Folder, Folder + m_FileName);

		pName = m_FileName.f_GetStr();
		char const *pDot = strrchr(pName, '.');
		mint Dot = pDot ? mint(pDot - pName) : -1;
		CStrNonTracked Base = Dot >= 0 ? m_FileName.f_Left(Dot) : m_FileName;
		CStrNonTracked Extension = Dot >= 0 ? m_FileName.f_Extract(Dot + 1) : CStrNonTracked();
		for (mint Number = 0; Number < mc_nNumberedNames; ++Number)
		{
			NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("{}{}_{}.{}");
			Format.f_AddArgument(Folder);
			Format.f_AddArgument(Base);
			Format.f_AddArgument(Number);
			Format.f_AddArgument(Extension);
			if (fp_OpenPath(Folder, Format.f_GetStr()))
				return true;
		}
		return false;
	}

	bool CLogFile::fp_OpenPath(CStrNonTracked const &_Folder, CStrNonTracked const &_Path)
	{
		try
		{
			NSys::NFile::fg_CreateDirectoryHelperNonTracked(_Folder);
			m_File.f_OpenNonTracked(_Path, mc_OpenFlags);
		}
		catch (NException::CExceptionFile const &)
		{
			return false;
		}
		return f_IsOpen();
	}

	void CLogFile::f_WriteThrough(void const *_pData, mint _nBytes)
	{
		m_File.f_Write(_pData, _nBytes);
		m_File.f_Flush(false);
	}
}
