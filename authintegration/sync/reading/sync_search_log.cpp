/*
 * Builds the result and invalid-entry lines of one query node and passes both through one writer,
 * which logs them all and copies a limited number to the change log. Each kind has its own count,
 * so each can add its own remainder note.
 */
#include "authintegration/sync/reading/sync_search_log.h"

#include "authintegration/sync/reports/change_log.h"

namespace NAuthIntegration
{
	using namespace NSyncQuery;

	namespace
	{
		// Text of the change log: keep it exactly as it is.
		constexpr char const *mc_pRemainder = "...\r\nThe remainder of the query results can be found in the log file: {}\r\n\r\n";
	}

	CDirectorySync::CSearchLog::CSearchLog(CDirectorySync &_Sync, CRegistryPreserve const &_Node)
		: m_Sync(_Sync)
	{
		m_bOn = _Sync.m_Services.f_FirstCycle();
		m_bResults = m_bOn && fg_IntSetting(_Node, "LogSearchResults", "0") != 0;
		m_bAttributes = fg_IntSetting(_Node, "LogSearchResultAttributes", "0") != 0;
		m_MaxEmailLines = fg_IntSetting(_Node, "LogMaxEmailLines", "100");
		// A limit of zero or less would never equal a count, so even the remainder note would be
		// lost.
		if (m_MaxEmailLines < 6)
			m_MaxEmailLines = 5;
	}

	void CDirectorySync::CSearchLog::f_ResultLine(char const *_pLabel, CStr const &_DN, CRegistryMulti const *_pEntry, CAttributes const &_Attributes)
	{
		CStr Line = CStr(_pLabel) + ": " + _DN + "\r\n\t";
		if (m_bAttributes)
		{
			Line += "(";
			// A null entry skips the loop and leaves "( )".
			for (umint i = 0; _pEntry && i < _Attributes.m_Names.f_GetLen(); ++i)
			{
				CStr Value = fg_First(*_pEntry, _Attributes.m_Names[i], mc_Empty);
				if (!Value.f_IsEmpty())
					Line += CStr(" ") + _Attributes.m_Names[i] + ":" + Value;
			}
			Line += " )";
		}
		Line += "\r\n";
		fp_Write(Line, m_nResultLines);
	}

	void CDirectorySync::CSearchLog::f_InvalidLine(char const *_pLabel, CStr const &_DN, CStr const &_Reason)
	{
		fp_Write(CStr("Invalid ") + _pLabel + ": " + _DN + ": " + _Reason + "\r\n", m_nInvalidLines);
	}

	void CDirectorySync::CSearchLog::fp_Write(CStr const &_Line, int32_t &io_Count)
	{
		m_Sync.m_Services.f_Log(_Line);
		++io_Count;
		if (io_Count < m_MaxEmailLines)
			m_Sync.m_Tables.m_ChangeLog.f_AddLogged(_Line);
		else if (io_Count == m_MaxEmailLines)
			m_Sync.m_Tables.m_ChangeLog += fg_Format(mc_pRemainder, fg_LogFileNameForMail(m_Sync.m_Services));
	}
}
