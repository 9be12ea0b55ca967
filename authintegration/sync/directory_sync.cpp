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

		CDirectoryUser fg_DirectoryUser(CLDAPUserEntry const &_User)
		{
			CDirectoryUser User;
			User.m_GUID = _User.m_GUID;
			User.m_Name = _User.m_Name;
			User.m_Domain = _User.m_Key.m_Domain;
			User.m_bDisabled = _User.m_bDisabled != 0;
			if (CServerResource const *pResource = _User.m_pResource)
			{
				User.m_Resource = pResource->m_Resource > 0 ? pResource->m_Resource : 0;
				User.m_ResourceName = pResource->m_Name;
				User.m_EnabledMethods = pResource->f_GetEnabledMethods();
				User.m_bLocked = (pResource->m_LockFlags & mc_LockFlagLocked) != 0;
				User.m_LockFlags = pResource->m_LockFlags;
				User.m_GuestMarker = pResource->m_Properties.m_GuestMarker;
			}
			return User;
		}
	}

	CDirectorySync::CDirectorySync(ICIntegrationServices &_Services)
		: m_Services(_Services)
	{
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
		// A run that ends early leaves the tables as far as it got, and the logins with them.
		m_bAnswerMissedUsers = false;

		// 1: the group map as it is on the server now.
		fp_ReadGroupMap();
		// 2
		m_Tables.f_Clear();
		// 3
		m_bFuzzyMatching = m_Services.f_FuzzyMatchingStrength() > 0.0f;
		// 4: nothing is paired or changed unless every directory could be searched (login, size limit);
		// a read that missed listed objects goes on, but takes nothing it did not see for gone.
		if (!fp_ReadAll())
			return;
		m_bAnswerMissedUsers = !fp_AbsenceKnown();
		fp_ReportIncompleteRead();
		// 5 - 21
		fp_RunChangeStages();
		if (!fp_AbsenceKnown())
			return;
		m_LastCompleteUsers.f_Clear();
		for (auto Iterator = m_Tables.m_LDAPUsers.f_GetIterator(); Iterator; ++Iterator)
			m_LastCompleteUsers[Iterator.f_GetKey()] = fg_DirectoryUser(Iterator.f_GetValue());
	}

	void CDirectorySync::f_ClearTables()
	{
		m_Tables.f_Clear();
		m_LastCompleteUsers.f_Clear();
		m_bAnswerMissedUsers = false;
		// The connections go with the session's end; forget them before their addresses are reused.
		m_CutConnections.f_Clear();
	}

	bool CDirectorySync::f_FindUserByGUID(CStr const &_GUID, CDirectoryUser &o_User)
	{
		if (CLDAPUserEntry const *pUser = m_Tables.m_LDAPUsers.f_Find(_GUID))
		{
			o_User = fg_DirectoryUser(*pUser);
			return true;
		}
		// A user an incomplete read missed is most likely still there: its login keeps working as the
		// last complete run saw it (the directory itself still checks the password).
		CDirectoryUser const *pMissed = m_bAnswerMissedUsers ? m_LastCompleteUsers.f_Find(_GUID) : nullptr;
		if (!pMissed)
			return false;
		o_User = *pMissed;
		return true;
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
