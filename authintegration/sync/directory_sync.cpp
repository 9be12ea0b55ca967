#include "authintegration/sync/directory_sync.h"

#include <stdexcept>

#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		bool fg_IsTrimmed(char _Char)
		{
			return _Char == ' ' || _Char == '\t' || _Char == '\r' || _Char == '\n' || _Char == '\b';
		}

		// The text's characters from _Start to _End, trimmed.
		CStr fg_Trim(CStr const &_Text, mint _Start, mint _End)
		{
			char const *pText = _Text.f_GetStr();
			while (_Start < _End && fg_IsTrimmed(pText[_Start]))
				++_Start;
			while (_End > _Start && fg_IsTrimmed(pText[_End - 1]))
				--_End;
			return _Text.f_Extract(_Start, _End - _Start);
		}
	}

	CDirectorySync::CDirectorySync(ICIntegrationServices &_Services)
		: m_Services(_Services)
	{
		m_Tables.m_ChangeLog.f_SetOutput(&m_Services);
	}

	CDirectorySync::~CDirectorySync() = default;

	std::unique_ptr<ICDirectorySync> fg_MakeDirectorySync(ICIntegrationServices &_Services)
	{
		return std::make_unique<CDirectorySync>(_Services);
	}

	void CDirectorySync::f_FullSync()
	{
		if (!m_Services.f_Session())
			throw std::runtime_error("The directory synchronisation needs a server session");
		m_EndedEarly = CStr();

		// 1: the group map as it is on the server now.
		fp_ReadGroupMap();
		// 2 (the logins keep the snapshot of the last complete run, and are answered while the tables go)
		m_bSnapshotOfTables = false;
		m_Tables.f_Clear([this] { m_Services.f_SafePoint(); });
		// 3
		m_bFuzzyMatching = m_Services.f_FuzzyMatchingStrength() > 0.0f;
		// 4: nothing is paired or changed unless every directory could be searched (login, size limit);
		// a read that missed listed objects goes on, but takes nothing it did not see for gone.
		if (!fp_ReadAll())
			return;
		m_ReadCompleteness.f_EndReading(fp_CountPairedUnlocked());
		fp_ReportIncompleteRead();
		// 5 - 21
		fp_RunChangeStages();
	}

	mint CDirectorySync::fp_CountPairedUnlocked() const
	{
		mint nPaired = 0;
		for (auto Iterator = m_Tables.m_ServerResources.f_GetIterator(); Iterator; ++Iterator)
		{
			CServerResource const &Resource = Iterator.f_GetValue();
			if (!Resource.m_LDAPGUID.f_IsEmpty() && Resource.m_Properties.m_GuestMarker == -1 && !(Resource.m_LockFlags & mc_LockFlagLocked))
				++nPaired;
		}
		return nPaired;
	}

	void CDirectorySync::f_ClearTables()
	{
		m_Snapshot.f_Clear();
		m_bSnapshotOfTables = false;
		m_bHasCompleteRun = false;
		m_Tables.f_Clear();
		// The connections go with the session's end; forget them before their addresses are reused.
		m_CutConnections.f_Clear();
	}

	bool CDirectorySync::f_FindUserByGUID(CStr const &_GUID, CDirectoryUser &o_User)
	{
		return m_Snapshot.f_Find(_GUID, o_User);
	}

	void CDirectorySync::fs_DNToDomain(CLDAPObjectKey &o_Key, CStr const &_DN, CStr const &_Name)
	{
		o_Key.m_Name = _Name;
		o_Key.m_Domain = CStr();
		char const *pText = _DN.f_GetStr();
		mint End = _DN.f_GetLen();
		for (mint Start = 0; Start < End;)
		{
			mint ComponentEnd = Start;
			while (ComponentEnd < End && pText[ComponentEnd] != ',')
				++ComponentEnd;
			mint Equals = Start;
			while (Equals < ComponentEnd && pText[Equals] != '=')
				++Equals;
			if (Equals < ComponentEnd)
			{
				CStr Attribute = fg_Trim(_DN, Start, Equals);
				// Directories differ in the case of the attribute name ("DC=" and "dc=" name the same).
				if (Attribute.f_GetLen() == 2 && (Attribute.f_GetStr()[0] | 0x20) == 'd' && (Attribute.f_GetStr()[1] | 0x20) == 'c')
				{
					if (!o_Key.m_Domain.f_IsEmpty())
						o_Key.m_Domain += ".";
					o_Key.m_Domain += fg_Trim(_DN, Equals + 1, ComponentEnd);
				}
			}
			Start = ComponentEnd + 1;
		}
	}

	CMStr CDirectorySync::fs_GetResourceGroupMapValue(CRegistryMulti const &_Tree, CMStr const &_First, CMStr const &_Second, CMStr const &_Default)
	{
		CRegistryMulti const *pFirst = _Tree.f_FindChild(_First);
		if (!pFirst)
			return _Default;
		CRegistryMulti const *pSecond = pFirst->f_FindChild(_Second);
		if (!pSecond)
			return _Default;
		return pSecond->f_GetValue();
	}

	void CDirectorySync::fs_RemoveResourceGroupMapValue(CRegistryMulti &_Tree, CMStr const &_First, CMStr const &_Second)
	{
		CRegistryMulti *pFirst = _Tree.f_FindChild(_First);
		if (!pFirst)
			return;
		if (CRegistryMulti *pSecond = pFirst->f_FindChild(_Second))
			delete pSecond;
	}
}
