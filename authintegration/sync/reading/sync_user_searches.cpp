#include "authintegration/sync/reading/sync_user_searches.h"

#include "authintegration/ldap/ldap_password_check.h"

namespace NAuthIntegration
{
	using namespace NSyncQuery;

	void CDirectorySync::CUserSearches::f_Search(CDirectorySync &_Sync, CLDAPConnection &_Connection, TCVector<CRegistryPreserve const *> const &_GroupNodes,
		TCVector<CRegistryPreserve const *> const &_UserNodes)
	{
		// What the group nodes' member reads ask for: a user search that asks for it too answers them for
		// the users it returns (the directory's users are mostly both), with no read of their own.
		CAttributes MemberNames;
		for (umint i = 0; _Sync.m_bMemberBatches && !_Sync.m_bEntryReads && i < _GroupNodes.f_GetLen(); ++i)
		{
			CStr AssignAttribute = fg_Setting(*_GroupNodes[i], "ResourceAssignAttribute", "");
			if (AssignAttribute.f_IsEmpty())
				continue;
			MemberNames.f_AddNew(fg_Setting(*_GroupNodes[i], "ResourceAssignGUIDAttribute", ""), true);
			MemberNames.f_AddNew(AssignAttribute, false);
		}
		if (!MemberNames.m_Names.f_IsEmpty())
			_Sync.fp_AskPrimaryGroupAttributes(MemberNames.m_Names, MemberNames.m_Binary);
		for (umint i = 0; !MemberNames.m_Names.f_IsEmpty() && i < _UserNodes.f_GetLen(); ++i)
		{
			// A query whose identity settings cannot be read is not searched at all (said at its turn).
			int32_t Unused = 0;
			if (!_Sync.fp_QueryIdentityReads(*_UserNodes[i], true, Unused))
				continue;
			CUserNodeSearch Node(*_UserNodes[i], _Sync.m_bEntryReads);
			if (!Node.f_Compact(_Sync.m_bEntryReads))
				continue;
			auto &pSearch = m_Searches.emplace_back(std::make_unique<CSearch>());
			CSearch &Search = *pSearch;
			Search.m_pNode = _UserNodes[i];
			CAttributes Asked = Node.m_NodeAttributes;
			for (umint k = 0; k < MemberNames.m_Names.f_GetLen(); ++k)
				Asked.f_AddNew(MemberNames.m_Names[k], MemberNames.m_Binary[k]);
			Search.m_Sent = Asked.f_ToSend();
			Search.m_pFound = std::make_unique<CFoundEntries>(Node.m_EntryAttributes.m_Names);
			Search.m_pMembers = std::make_unique<CMemberValues>(MemberNames.m_Names);
			try
			{
				_Connection.f_LDAPQueryPages(
					Node.m_SearchBase, Node.m_SearchFilter, Node.m_SearchScope, Search.m_Sent.m_Names, Search.m_Sent.m_Binary,
					[&](CRegistryMulti &_Page) {
						Search.m_pFound->f_AddPage(_Page);
						Search.m_pMembers->f_AddPage(_Page);
					},
					CLDAPConnection::mc_PageTimeLimitSeconds,
					[&](CStr const &_DN, CLDAPException const &_Failure) {
						Search.m_CutShort.emplace_back(_DN, _Failure);
						Search.m_pMembers->f_LeaveOut(CMStr(_DN));
					});
			}
			catch (CLDAPException const &_Exception)
			{
				// A connection gone or hung ends the run here, as the group search would have ended it
				// (waiting for it a second time would double the time a frozen server costs). Anything
				// else is said by the node at its turn; meanwhile its members are read as if there were
				// no search.
				uint32_t Code = _Exception.f_GetErrorCode();
				if (fg_IsConnectionLost(Code) || Code == LDAP_TIMEOUT)
					throw;
				Search.m_pFailure = std::current_exception();
				Search.m_pMembers.reset();
				continue;
			}
			Search.m_pMembers->f_Seal();
		}
	}

	CDirectorySync::CMemberRead const *CDirectorySync::fp_MemberFromUserSearch(CMStr const &_MemberDN, CStr const &_MemberGUIDAttribute,
		CStr const &_MemberAttribute)
	{
		if (!m_pUserSearches)
			return nullptr;
		for (auto const &pSearch : m_pUserSearches->m_Searches)
		{
			if (!pSearch->m_pMembers || !pSearch->m_Sent.f_Brings(_MemberGUIDAttribute, true) || !pSearch->m_Sent.f_Brings(_MemberAttribute, false))
				continue;
			CAttributes Primary;
			fp_AskPrimaryGroupAttributes(Primary.m_Names, Primary.m_Binary);
			bool bBrings = true;
			for (umint i = 0; i < Primary.m_Names.f_GetLen(); ++i)
				bBrings = bBrings && pSearch->m_Sent.f_Brings(Primary.m_Names[i], Primary.m_Binary[i]);
			if (!bBrings)
				continue;
			CRegistryMulti Tree;
			if (CRegistryMulti const *pEntry = pSearch->m_pMembers->f_Find(_MemberDN, Tree))
			{
				CMemberRead &Read = m_MemberReads[_MemberDN];
				fs_FillMemberRead(Read, *pEntry, _MemberGUIDAttribute, _MemberAttribute);
				return &Read;
			}
		}
		return nullptr;
	}
}
