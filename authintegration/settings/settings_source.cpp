/*
 * Holds the last parsed settings and two file stamps. The reading's stamp decides whether f_Retry
 * parses again; the noticed one decides whether f_NoticeChange reports, and each f_Read resets
 * both. Call f_Read first: until then nothing counts as failing, so f_Retry does nothing.
 */
#include "authintegration/settings/settings_source.h"

#include <windows.h>

#include "vel/str/mstr.h"

namespace NAuthIntegration
{
	CSettingsSource::CSettingsSource(CStr const &_FilePath)
		: m_FilePath(_FilePath)
	{
	}

	CSettingsSource::CStamp CSettingsSource::fp_GetStamp() const
	{
		CStamp Stamp;
		WIN32_FILE_ATTRIBUTE_DATA Data;
		auto Path = CMStr(m_FilePath).f_GetWStrUTF16();
		// A query that fails for whatever reason gives the same stamp as a missing file.
		if (!GetFileAttributesExW(Path.f_GetStr(), GetFileExInfoStandard, &Data))
			return Stamp;
		Stamp.m_bExists = true;
		Stamp.m_Size = (uint64_t(Data.nFileSizeHigh) << 32) | Data.nFileSizeLow;
		Stamp.m_LastWrite = (uint64_t(Data.ftLastWriteTime.dwHighDateTime) << 32) | Data.ftLastWriteTime.dwLowDateTime;
		return Stamp;
	}

	CSettingsSource::EOutcome CSettingsSource::f_Read()
	{
		// The stamp is taken before the reading: a change made while reading shows at the next retry.
		m_Stamp = fp_GetStamp();
		m_NoticedStamp = m_Stamp;
		CSettingsReadResult Result = fg_ReadSettingsFile(m_FilePath);
		if (Result.m_bParsed)
		{
			m_bFailing = false;
			m_Error = CStr();
			m_Settings = Result.m_Settings;
			return EOutcome_Parsed;
		}
		bool bNew = !m_bFailing || m_Error != Result.m_Error;
		// m_Settings is left alone, so the last parsed values stay readable while failing.
		m_bFailing = true;
		m_Error = Result.m_Error;
		return bNew ? EOutcome_Failed : EOutcome_Unchanged;
	}

	CSettingsSource::EOutcome CSettingsSource::f_Retry()
	{
		if (!m_bFailing)
			return EOutcome_Unchanged;
		if (fp_GetStamp() == m_Stamp)
			return EOutcome_Unchanged;
		return f_Read();
	}

	bool CSettingsSource::f_NoticeChange()
	{
		if (m_bFailing)
			return false;
		CStamp Stamp = fp_GetStamp();
		if (Stamp == m_NoticedStamp)
			return false;
		m_NoticedStamp = Stamp;
		return true;
	}
}
