#pragma once

// The search-result lines of one query node (the first cycle's search-result log): every line to the log
// file, the first ones also to the change log; and the visit of a node's found entries by name.

#include <cstdint>

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/reading/sync_query_attributes.h"

namespace NAuthIntegration
{
	// The search-result lines of one query node: every line to the log file, the first ones also to the
	// change log.
	class CDirectorySync::CSearchLog
	{
	public:
		CSearchLog(CDirectorySync &_Sync, CRegistryPreserve const &_Node);

		bool f_Results() const
		{
			return m_bResults;
		}
		bool f_On() const
		{
			return m_bOn;
		}

		void f_ResultLine(char const *_pLabel, CStr const &_DN, CRegistryMulti const *_pEntry, NSyncQuery::CAttributes const &_Attributes);
		void f_InvalidLine(char const *_pLabel, CStr const &_DN, CStr const &_Reason);

		// Hands each found entry on with its key, name and DN and returns how many had a name. An entry without
		// a name is logged as invalid and left out. With _bReadEach every entry is first read again on its
		// own with _Attributes (the earlier reading); a failed read is counted and the entry skipped.
		// _fForEachFound(fVisit) calls fVisit with each found entry (a node keyed by its DN), in order.
		template <typename t_FForEachFound, typename t_FOnEntry>
		mint f_VisitNamedEntries(CLDAPConnection &_Connection, t_FForEachFound &&_fForEachFound, NSyncQuery::CAttributes const &_Attributes, bool _bReadEach,
			NSyncQuery::TCVector<CStr> const &_NameAttributes, char const *_pResultLabel, char const *_pInvalidLabel, CStr const &_NoNameReason,
			t_FOnEntry &&_fOnEntry)
		{
			mint nNamed = 0;
			_fForEachFound([&](CRegistryMulti const &_Found) {
				m_Sync.m_Services.f_SafePoint();
				CStr DN = NSyncQuery::fg_Str(_Found.f_GetKey());
				CRegistryMulti const *pEntry = &_Found;
				CRegistryMulti Read;
				if (_bReadEach)
				{
					NSyncQuery::CAttributes Sent = _Attributes.f_ToSend();
					try
					{
						_Connection.f_LDAPQuery(Read, DN, CStr(), CStr(), Sent.m_Names, Sent.m_Binary);
					}
					catch (CLDAPException const &_Exception)
					{
						m_Sync.fp_FailedRead(_Exception, DN);
						return;
					}
					pEntry = NSyncQuery::fg_OnlyEntry(Read);
					if (!pEntry)
						m_Sync.fp_FailedRead(_Connection, DN);
				}
				if (m_bResults)
					f_ResultLine(_pResultLabel, DN, pEntry, _Attributes);

				CStr Name = pEntry ? NSyncQuery::fg_FindName(*pEntry, _NameAttributes) : CStr();
				if (Name.f_IsEmpty())
				{
					if (m_bOn)
						f_InvalidLine(_pInvalidLabel, DN, _NoNameReason);
					return;
				}
				++nNamed;
				CLDAPObjectKey Key;
				CDirectorySync::fs_DNToDomain(Key, DN, Name);
				// The entries of a node mostly share one domain: one text for all of them, not one each.
				if (NSyncQuery::fg_Same(Key.m_Domain, m_LastDomain))
					Key.m_Domain = m_LastDomain;
				else
					m_LastDomain = Key.m_Domain;
				_fOnEntry(*pEntry, Key, Name, DN);
			});
			return nNamed;
		}

	private:
		void fp_Write(CStr const &_Line, int32_t &io_Count);

		CDirectorySync &m_Sync;
		bool m_bOn = false;
		bool m_bResults = false;
		bool m_bAttributes = false;
		int32_t m_MaxEmailLines = 100;
		int32_t m_nResultLines = 0;
		int32_t m_nInvalidLines = 0;
		CStr m_LastDomain;
	};
}
