#include "authintegration/sync/sync_tables.h"

#include "authintegration/sync/sync_text.h"
#include "vel/core/containers/static_pool.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	namespace
	{
		using CCandidatePool = NVel::NMem::TCStaticPoolAllocator<CMatchCandidate>;

		bool fg_LessBytes(CStr const &_Left, CStr const &_Right)
		{
			return NVel::CSort_Default()(_Left, _Right);
		}

		bool fg_EqualNoCase(CStr const &_Left, CStr const &_Right)
		{
			return NVel::NStr::fg_StrCmpNoCase(_Left.f_GetStr(), _Right.f_GetStr()) == 0;
		}

		// Index helpers shared by the four name indexes: the map refuses a second equal key.
		template <typename t_CIndex, typename t_CRecord>
		bool fg_Index(t_CIndex &_Index, CStr const &_Key, t_CRecord &_Record, bool &io_bIndexed)
		{
			if (io_bIndexed || _Index.f_Find(_Key))
				return false;
			_Index[_Key] = &_Record;
			io_bIndexed = true;
			return true;
		}

		template <typename t_CIndex, typename t_CRecord>
		void fg_Unindex(t_CIndex &_Index, CStr const &_Key, t_CRecord &_Record, bool &io_bIndexed)
		{
			if (!io_bIndexed)
				return;
			auto **ppFound = _Index.f_Find(_Key);
			if (ppFound && *ppFound == &_Record)
				_Index.f_Remove(_Key);
			io_bIndexed = false;
		}

		// Every index entry names a record of the table under an equal key, flagged as indexed; every
		// flagged record is reachable through its index.
		template <typename t_CIndex, typename t_CTable, typename t_FKey, typename t_FFlag>
		char const *fg_CheckIndex(t_CIndex const &_Index, t_CTable const &_Table, t_FKey &&_fKey, t_FFlag &&_fFlag, char const *_pWhat)
		{
			mint nIndexed = 0;
			for (auto Iterator = _Index.f_GetIterator(); Iterator; ++Iterator)
			{
				auto *pRecord = Iterator.f_GetValue();
				if (!pRecord || !_fFlag(*pRecord) || !fg_EqualNoCase(Iterator.f_GetKey(), _fKey(*pRecord)))
					return _pWhat;
				++nIndexed;
			}
			mint nFlagged = 0;
			for (auto Iterator = _Table.f_GetIterator(); Iterator; ++Iterator)
			{
				if (_fFlag(Iterator.f_GetValue()))
					++nFlagged;
			}
			return nFlagged == nIndexed ? nullptr : _pWhat;
		}

		// Every member of the list is the record its table holds under the member's own key.
		template <typename t_CList, typename t_CTable, typename t_FKey>
		bool fg_ListInTable(t_CList const &_List, t_CTable const &_Table, t_FKey &&_fKey)
		{
			bool bSound = true;
			_List.f_ForEach([&](auto const &_Record) { bSound = bSound && _Table.f_Find(_fKey(_Record)) == &_Record; });
			return bSound;
		}
	}

	CMatchCandidate *CMatchCandidate::fs_New()
	{
		CCandidatePool::fs_Get();
		void *pItem = CCandidatePool::fs_AllocItem();
		return ::new (pItem) CMatchCandidate();
	}

	void CMatchCandidate::fs_Delete(CMatchCandidate *_pCandidate)
	{
		if (!_pCandidate)
			return;
		_pCandidate->~CMatchCandidate();
		CCandidatePool::fs_FreeItem(_pCandidate);
	}

	bool CLDAPGroupEntry::f_HasMember(CStr const &_GUID) const
	{
		mint Low = 0;
		mint High = mint(m_Members.f_GetLen());
		while (Low < High)
		{
			mint Middle = Low + (High - Low) / 2;
			if (fg_LessBytes(m_Members[Middle], _GUID))
				Low = Middle + 1;
			else
				High = Middle;
		}
		return Low < mint(m_Members.f_GetLen()) && !fg_LessBytes(_GUID, m_Members[Low]);
	}

	CUserNodeValues const &CUserNodeValues::fs_Defaults()
	{
		static CUserNodeValues const s_Defaults;
		return s_Defaults;
	}

	void CResourceProperties::f_Set(KVXSdk::KVXResourceProperties &&_Properties, CStr const &_Name, CStr const &_Email)
	{
		m_AccountFlags = _Properties.m_AccountFlags;
		m_ResourceType = _Properties.m_ResourceType;
		m_SecondFlags = _Properties.m_SecondFlags;
		m_GuestMarker = _Properties.m_GuestMarker;
		m_Groups = static_cast<std::vector<int32_t> &&>(_Properties.m_Groups);
		m_Groups.shrink_to_fit();
		bool bName = NSyncText::fg_Wide(_Name) != _Properties.m_Name;
		bool bEmail = NSyncText::fg_Wide(_Email) != _Properties.m_EmailAddress;
		if (!bName && !bEmail && _Properties.m_Text2.empty() && _Properties.m_Text3.empty() && _Properties.m_Text5.empty())
		{
			m_pRest.reset();
			return;
		}
		m_pRest = std::make_unique<CRest>();
		m_pRest->m_Text2 = static_cast<std::wstring &&>(_Properties.m_Text2);
		m_pRest->m_Text3 = static_cast<std::wstring &&>(_Properties.m_Text3);
		m_pRest->m_Text5 = static_cast<std::wstring &&>(_Properties.m_Text5);
		if (bName)
			m_pRest->m_Name = static_cast<std::wstring &&>(_Properties.m_Name);
		if (bEmail)
			m_pRest->m_Email = static_cast<std::wstring &&>(_Properties.m_EmailAddress);
		m_pRest->m_bName = bName;
		m_pRest->m_bEmail = bEmail;
	}

	KVXSdk::KVXResourceProperties CResourceProperties::f_ToSdk(CStr const &_Name, CStr const &_Email) const
	{
		KVXSdk::KVXResourceProperties Properties;
		Properties.m_Name = m_pRest && m_pRest->m_bName ? m_pRest->m_Name : NSyncText::fg_Wide(_Name);
		Properties.m_EmailAddress = m_pRest && m_pRest->m_bEmail ? m_pRest->m_Email : NSyncText::fg_Wide(_Email);
		if (m_pRest)
		{
			Properties.m_Text2 = m_pRest->m_Text2;
			Properties.m_Text3 = m_pRest->m_Text3;
			Properties.m_Text5 = m_pRest->m_Text5;
		}
		Properties.m_AccountFlags = m_AccountFlags;
		Properties.m_ResourceType = m_ResourceType;
		Properties.m_SecondFlags = m_SecondFlags;
		Properties.m_GuestMarker = m_GuestMarker;
		Properties.m_Groups = m_Groups;
		return Properties;
	}

	void CResourceProperties::f_NameChanged()
	{
		if (m_pRest)
			m_pRest->m_bName = false;
	}

	void CResourceProperties::f_EmailChanged()
	{
		if (m_pRest)
			m_pRest->m_bEmail = false;
	}

	int32_t CServerResource::f_GetEnabledMethods() const
	{
		if (!m_pLDAPUser)
			return mc_MethodServerPassword;
		if (m_AuthMethods == mc_MethodsDefault)
			return m_pLDAPUser->f_Node().m_DefaultEnabledAuthenticationMethods;
		return m_AuthMethods;
	}

	CSyncTables::~CSyncTables()
	{
		f_Clear();
	}

	void CSyncTables::f_DeleteCandidates()
	{
		while (CMatchCandidate *pCandidate = m_Candidates.f_GetFirstMember())
			CMatchCandidate::fs_Delete(pCandidate);
	}

	namespace
	{
		// Empties a table record by record, each first taken out of its indexes (_fUnindex), calling
		// _fBetween after every 256: a table of 100,000 records takes a while to free, the run answers
		// logins meanwhile, and the tables stay sound wherever a stop ends it.
		template <typename t_CMap, typename tf_FUnindex>
		void fg_Drain(t_CMap &io_Map, NVel::NFunctional::TCFunction<void()> const &_fBetween, tf_FUnindex &&_fUnindex)
		{
			mint nRemoved = 0;
			for (auto Iterator = io_Map.f_GetIterator(); Iterator;)
			{
				_fUnindex(Iterator.f_GetValue());
				io_Map.f_RemoveAt(Iterator);
				if ((++nRemoved & 255) == 0)
					_fBetween();
			}
		}
	}

	void CSyncTables::f_Clear(NVel::NFunctional::TCFunction<void()> const &_fBetween)
	{
		f_DeleteCandidates();
		if (_fBetween)
		{
			// The server side first: its records point at the LDAP records (and a user at its resource).
			fg_Drain(m_ServerResources, _fBetween, [&](CServerResource &_Resource) {
				f_UnindexServerResourceName(_Resource);
				if (_Resource.m_pLDAPUser && _Resource.m_pLDAPUser->m_pResource == &_Resource)
					_Resource.m_pLDAPUser->m_pResource = nullptr;
			});
			fg_Drain(m_ServerGroups, _fBetween, [&](CServerResourceGroup &_Group) {
				f_UnindexServerGroupName(_Group);
				f_UnindexServerGroupGUID(_Group);
			});
			fg_Drain(m_LDAPUsers, _fBetween, [&](CLDAPUserEntry &_User) { f_UnindexLDAPUserName(_User); });
			fg_Drain(m_LDAPGroups, _fBetween, [&](CLDAPGroupEntry &_Group) { f_UnindexLDAPGroupName(_Group); });
		}

		// Lists and indexes first: they point into the tables.
		m_UnpairedLDAPGroups.f_Clear();
		m_LDAPUserList.f_Clear();
		m_ReadGroups.f_Clear();
		m_PairedGroups.f_Clear();
		m_VanishedGroups.f_Clear();
		m_UnpairedGroups.f_Clear();
		m_ReadResources.f_Clear();
		m_CandidateResources.f_Clear();
		m_PairedResources.f_Clear();
		m_LockResources.f_Clear();
		for (auto Iterator = m_ResourceLDAPGUIDs.f_GetIterator(); Iterator; ++Iterator)
			Iterator.f_GetValue().f_Clear();

		m_LDAPGroupNames.f_Clear();
		m_LDAPUserNames.f_Clear();
		m_ServerGroupNames.f_Clear();
		m_ServerGroupGUIDs.f_Clear();
		m_ServerResourceNames.f_Clear();
		m_ResourceLDAPGUIDs.f_Clear();

		m_LDAPGroups.f_Clear();
		m_LDAPUsers.f_Clear();
		m_ServerGroups.f_Clear();
		m_ServerResources.f_Clear();
		// After the users that point at them.
		m_UserNodes.clear();
	}

	void CSyncTables::f_ShareUserTexts(CServerResource &_Resource) const
	{
		CLDAPUserEntry const *pUser = _Resource.m_LDAPGUID.f_IsEmpty() ? nullptr : m_LDAPUsers.f_Find(_Resource.m_LDAPGUID);
		if (!pUser)
			return;
		_Resource.m_LDAPGUID = pUser->m_GUID;
		if (NSyncText::fg_Same(_Resource.m_Name, pUser->m_Name))
			_Resource.m_Name = pUser->m_Name;
		if (NSyncText::fg_Same(_Resource.m_Email, pUser->m_Email))
			_Resource.m_Email = pUser->m_Email;
	}

	void CSyncTables::f_ShareMemberTexts(NVel::NFunctional::TCFunction<void()> const &_fBetween)
	{
		mint nLooked = 0;
		for (auto Iterator = m_LDAPGroups.f_GetIterator(); Iterator; ++Iterator)
		{
			mint nBefore = nLooked;
			nLooked += f_ShareMemberTexts(Iterator.f_GetValue());
			if (_fBetween && (nLooked >> 12) != (nBefore >> 12))
				_fBetween();
		}
	}

	mint CSyncTables::f_ShareMemberTexts(CLDAPGroupEntry &_Group) const
	{
		auto &Members = _Group.m_Members;
		for (umint i = 0; i < Members.f_GetLen(); ++i)
		{
			if (CLDAPUserEntry const *pUser = m_LDAPUsers.f_Find(Members[i]))
				Members[i] = pUser->m_GUID;
		}
		return mint(Members.f_GetLen());
	}

	CUserNodeValues const &CSyncTables::f_AddUserNode(CUserNodeValues const &_Values)
	{
		return m_UserNodes.emplace_back(_Values);
	}

	bool CSyncTables::f_IndexLDAPGroupName(CLDAPGroupEntry &_Group)
	{
		return fg_Index(m_LDAPGroupNames, _Group.m_Name, _Group, _Group.m_bInNameIndex);
	}
	void CSyncTables::f_UnindexLDAPGroupName(CLDAPGroupEntry &_Group)
	{
		fg_Unindex(m_LDAPGroupNames, _Group.m_Name, _Group, _Group.m_bInNameIndex);
	}
	bool CSyncTables::f_IndexLDAPUserName(CLDAPUserEntry &_User)
	{
		return fg_Index(m_LDAPUserNames, _User.m_Name, _User, _User.m_bInNameIndex);
	}
	void CSyncTables::f_UnindexLDAPUserName(CLDAPUserEntry &_User)
	{
		fg_Unindex(m_LDAPUserNames, _User.m_Name, _User, _User.m_bInNameIndex);
	}
	bool CSyncTables::f_IndexServerGroupName(CServerResourceGroup &_Group)
	{
		return fg_Index(m_ServerGroupNames, _Group.m_Name, _Group, _Group.m_bInNameIndex);
	}
	void CSyncTables::f_UnindexServerGroupName(CServerResourceGroup &_Group)
	{
		fg_Unindex(m_ServerGroupNames, _Group.m_Name, _Group, _Group.m_bInNameIndex);
	}
	bool CSyncTables::f_IndexServerGroupGUID(CServerResourceGroup &_Group)
	{
		return fg_Index(m_ServerGroupGUIDs, _Group.m_GUID, _Group, _Group.m_bInGUIDIndex);
	}
	void CSyncTables::f_UnindexServerGroupGUID(CServerResourceGroup &_Group)
	{
		fg_Unindex(m_ServerGroupGUIDs, _Group.m_GUID, _Group, _Group.m_bInGUIDIndex);
	}
	bool CSyncTables::f_IndexServerResourceName(CServerResource &_Resource)
	{
		return fg_Index(m_ServerResourceNames, _Resource.m_Name, _Resource, _Resource.m_bInNameIndex);
	}
	void CSyncTables::f_UnindexServerResourceName(CServerResource &_Resource)
	{
		fg_Unindex(m_ServerResourceNames, _Resource.m_Name, _Resource, _Resource.m_bInNameIndex);
	}

	void CSyncTables::f_IndexResourceLDAPGUID(CServerResource &_Resource)
	{
		if (_Resource.m_LDAPGUID.f_IsEmpty())
			return;
		_Resource.m_LDAPGUIDLink.f_Unlink();
		m_ResourceLDAPGUIDs[_Resource.m_LDAPGUID].f_InsertLast(&_Resource);
	}

	char const *CSyncTables::f_GetInvariantFault() const
	{
		if (char const *pFault = m_LDAPGroups.f_GetInvariantFault())
			return pFault;
		if (char const *pFault = m_LDAPUsers.f_GetInvariantFault())
			return pFault;
		for (auto Iterator = m_LDAPGroups.f_GetIterator(); Iterator; ++Iterator)
		{
			if (Iterator.f_GetValue().m_GUID != Iterator.f_GetKey())
				return "an LDAP group is filed under another GUID";
		}
		for (auto Iterator = m_LDAPUsers.f_GetIterator(); Iterator; ++Iterator)
		{
			if (Iterator.f_GetValue().m_GUID != Iterator.f_GetKey())
				return "an LDAP user is filed under another GUID";
		}
		for (auto Iterator = m_ServerGroups.f_GetIterator(); Iterator; ++Iterator)
		{
			if (Iterator.f_GetValue().m_Group != Iterator.f_GetKey())
				return "a server group is filed under another id";
		}
		for (auto Iterator = m_ServerResources.f_GetIterator(); Iterator; ++Iterator)
		{
			if (Iterator.f_GetValue().m_Resource != Iterator.f_GetKey())
				return "a server resource is filed under another id";
		}
		if (char const *pFault = fg_CheckIndex(
				m_LDAPGroupNames, m_LDAPGroups, [](CLDAPGroupEntry const &_R) -> CStr const & { return _R.m_Name; },
				[](CLDAPGroupEntry const &_R) { return _R.m_bInNameIndex; }, "the LDAP group name index disagrees with the groups"))
			return pFault;
		if (char const *pFault = fg_CheckIndex(
				m_LDAPUserNames, m_LDAPUsers, [](CLDAPUserEntry const &_R) -> CStr const & { return _R.m_Name; },
				[](CLDAPUserEntry const &_R) { return _R.m_bInNameIndex; }, "the LDAP user name index disagrees with the users"))
			return pFault;
		if (char const *pFault = fg_CheckIndex(
				m_ServerGroupNames, m_ServerGroups, [](CServerResourceGroup const &_R) -> CStr const & { return _R.m_Name; },
				[](CServerResourceGroup const &_R) { return _R.m_bInNameIndex; }, "the server group name index disagrees with the groups"))
			return pFault;
		if (char const *pFault = fg_CheckIndex(
				m_ServerResourceNames, m_ServerResources, [](CServerResource const &_R) -> CStr const & { return _R.m_Name; },
				[](CServerResource const &_R) { return _R.m_bInNameIndex; }, "the server resource name index disagrees with the resources"))
			return pFault;
		for (auto Iterator = m_ServerGroupGUIDs.f_GetIterator(); Iterator; ++Iterator)
		{
			CServerResourceGroup const *pGroup = Iterator.f_GetValue();
			if (!pGroup || !pGroup->m_bInGUIDIndex || pGroup->m_GUID != Iterator.f_GetKey())
				return "the server group GUID index disagrees with the groups";
		}
		for (auto Iterator = m_ResourceLDAPGUIDs.f_GetIterator(); Iterator; ++Iterator)
		{
			bool bSound = true;
			Iterator.f_GetValue().f_ForEach([&](CServerResource const &_Resource) { bSound = bSound && _Resource.m_LDAPGUID == Iterator.f_GetKey(); });
			if (!bSound)
				return "the LDAPGUID index holds a resource under another value";
		}
		for (auto Iterator = m_LDAPGroups.f_GetIterator(); Iterator; ++Iterator)
		{
			auto const &Members = Iterator.f_GetValue().m_Members;
			for (umint i = 1; i < Members.f_GetLen(); ++i)
			{
				if (fg_LessBytes(Members[i], Members[i - 1]))
					return "an LDAP group's member list is not sorted";
			}
		}
		auto fGUID = [](auto const &_Record) -> CStr const & { return _Record.m_GUID; };
		auto fGroup = [](CServerResourceGroup const &_Record) { return _Record.m_Group; };
		auto fResource = [](CServerResource const &_Record) { return _Record.m_Resource; };
		if (!fg_ListInTable(m_UnpairedLDAPGroups, m_LDAPGroups, fGUID) || !fg_ListInTable(m_LDAPUserList, m_LDAPUsers, fGUID))
			return "an LDAP list holds a record of no table";
		if (!fg_ListInTable(m_ReadGroups, m_ServerGroups, fGroup) || !fg_ListInTable(m_PairedGroups, m_ServerGroups, fGroup)
			|| !fg_ListInTable(m_VanishedGroups, m_ServerGroups, fGroup) || !fg_ListInTable(m_UnpairedGroups, m_ServerGroups, fGroup))
			return "a server group list holds a record of no table";
		if (!fg_ListInTable(m_ReadResources, m_ServerResources, fResource) || !fg_ListInTable(m_CandidateResources, m_ServerResources, fResource)
			|| !fg_ListInTable(m_PairedResources, m_ServerResources, fResource) || !fg_ListInTable(m_LockResources, m_ServerResources, fResource))
			return "a server resource list holds a record of no table";
		return nullptr;
	}
}
