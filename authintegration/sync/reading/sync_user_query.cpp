// A user query node: its search (or the search made before the group nodes), the groups it expands, and
// the user table's entries with their names settled and their disabled state as read.

#include <exception>
#include <utility>
#include <vector>

#include "authintegration/sync/reading/sync_primary_groups.h"
#include "authintegration/sync/reading/sync_search_log.h"
#include "authintegration/sync/reading/sync_user_searches.h"

namespace NAuthIntegration
{
	using namespace NSyncQuery;

	namespace
	{
		// Texts of the search-result log and the change log: keep them exactly as they are.
		constexpr char const *mc_pUserQueryHeader = "Results for LDAP user query, using:\r\n  SearchBase = {}, SearchScope = {}, SearchFilter = {}\r\n\r\n";
		constexpr char const *mc_pUserQueryEnd = "End of results list for LDAP user query\r\n";
		constexpr char const *mc_pUserLabel = "LDAP User";
		constexpr char const *mc_pNoUserName = "Valid username not found in attributes (";
	}

	void CDirectorySync::fp_UserQuery(CLDAPConnection &_Connection, CRegistryPreserve const &_Node)
	{
		int32_t DisabledFlag = 0;
		if (!fp_QueryIdentityReads(_Node, true, DisabledFlag))
			return;
		CUserNodeSearch NodeSearch(_Node, m_bEntryReads);
		CStr const &SearchScope = NodeSearch.m_SearchScope;
		CStr const &SearchBase = NodeSearch.m_SearchBase;
		CStr const &SearchFilter = NodeSearch.m_SearchFilter;
		CSearchLog Log(*this, _Node);
		CStr const &EmailAttribute = NodeSearch.m_EmailAttribute;
		CStr const &NameAttributeList = NodeSearch.m_NameAttributeList;
		CStr const &DisabledAttribute = NodeSearch.m_DisabledAttribute;
		CStr const &GUIDAttribute = NodeSearch.m_GUIDAttribute;
		CStr ConvertTo = fg_Setting(_Node, "AutoConvertResourcesToType", "");

		// What travels with each user of this node.
		CUserNodeValues Template;
		Template.m_Mail.m_WelcomeSubject = fg_Setting(_Node, "WelcomeSubject", "");
		Template.m_Mail.m_WelcomeText = fg_Setting(_Node, "WelcomeText", "");
		Template.m_Mail.m_WelcomeTextLDAPPassword = fg_Setting(_Node, "WelcomeTextLDAPPassword", "");
		Template.m_Mail.m_WelcomeTextEitherPassword = fg_Setting(_Node, "WelcomeTextEitherPassword", "");
		Template.m_Mail.m_AccountRenameSubject = fg_Setting(_Node, "AccountRenameSubject", "");
		Template.m_Mail.m_AccountRenameText = fg_Setting(_Node, "AccountRenameText", "");
		Template.m_Mail.m_SendPasswordEmailToResource = fg_IntSetting(_Node, "SendPasswordEmailToResource", "1");
		Template.m_Mail.m_SendPasswordEmailToAdmin = fg_IntSetting(_Node, "SendPasswordEmailToAdmin", "1");
		Template.m_Mail.m_SendAccountNameChangeEmailToResource = fg_IntSetting(_Node, "SendAccountNameChangeEmailToResource", "1");
		Template.m_Mail.m_SendAccountNameChangeEmailToAdmin = fg_IntSetting(_Node, "SendAccountNameChangeEmailToAdmin", "1");
		Template.m_AutoAssignAlreadyCreatedCorvaneResources = fg_IntSetting(_Node, "AutoAssignAlreadyCreatedCorvaneResources", "1");
		Template.m_AutoCreateResources = fg_IntSetting(_Node, "AutoCreateResources", "1");
		Template.m_AutoAssignAlreadyCreatedCorvaneGhostResources = fg_IntSetting(_Node, "AutoAssignAlreadyCreatedCorvaneGhostResources", "1");
		Template.m_AutoRenameResourcesWhenNameChanged = fg_IntSetting(_Node, "AutoRenameResourcesWhenNameChanged", "1");
		Template.m_DefaultEnabledAuthenticationMethods = fg_IntSetting(_Node, "DefaultEnabledAuthenticationMethods", "3", mc_MethodsBoth);
		Template.m_AutoConvertResourcesToType = fg_Same(ConvertTo, CStr("QAAccount")) ? 1 : fg_Same(ConvertTo, CStr("NormalResource")) ? 2 : 0;
		CUserNodeValues const *pNode = &m_Tables.f_AddUserNode(Template);
		CStr const &MemberAttribute = NodeSearch.m_MemberAttribute;
		bool bResolveGroups = NodeSearch.m_bResolveGroups;

		if (Log.f_Results())
			m_Tables.m_ChangeLog += fg_Format(mc_pUserQueryHeader, SearchBase, SearchScope, SearchFilter);

		TCVector<CStr> const &NameAttributes = NodeSearch.m_NameAttributes;
		CAttributes const &EntryAttributes = NodeSearch.m_EntryAttributes;
		CAttributes const &NodeAttributes = NodeSearch.m_NodeAttributes;
		fp_StartNode(EReadKind_Users, _Connection, SearchBase, SearchScope, SearchFilter, NameAttributeList);
		if (!DisabledAttribute.f_IsEmpty())
			m_ReadCompleteness.f_AttributeAsked();
		// Entries that came without the DisabledAttribute and did not carry it at their last read: read as
		// enabled, unless no entry of the node carries it where some did (then it is hidden from all).
		bool bAnyCarries = false;
		std::vector<std::pair<CStr, CStr>> Lacking; // GUID, DN
		CAttributes Sent = NodeAttributes.f_ToSend();
		// Groups expanded from a domain controller also take the members whose primary group they are.
		if (bResolveGroups && _Connection.f_MayBeDomainController())
			fg_AskPrimaryGroupAttributes(Sent.m_Names, Sent.m_Binary);
		CRegistryMulti Found;
		CFoundEntries OwnCompact(EntryAttributes.m_Names);
		CFoundEntries *pCompact = &OwnCompact;
		bool bCompact = NodeSearch.f_Compact(m_bEntryReads);
		auto fCutShort = [&](CStr const &_DN, CLDAPException const &_Failure) { fp_FailedRead(_Failure, _DN); };
		CUserSearches::CSearch *pSearched = m_pUserSearches ? m_pUserSearches->f_Find(&_Node) : nullptr;
		if (pSearched)
		{
			// Searched before the group nodes: what the search met is said now, in the order it came.
			for (auto const &[DN, Failure] : pSearched->m_CutShort)
				fCutShort(DN, Failure);
			if (pSearched->m_pFailure)
				std::rethrow_exception(pSearched->m_pFailure);
			pCompact = pSearched->m_pFound.get();
		}
		else if (bCompact)
			_Connection.f_LDAPQueryPages(SearchBase, SearchFilter, SearchScope, Sent.m_Names, Sent.m_Binary, [&](CRegistryMulti &_Page) { OwnCompact.f_AddPage(_Page); },
				CLDAPConnection::mc_PageTimeLimitSeconds, fCutShort);
		else
			_Connection.f_LDAPQuery(Found, SearchBase, SearchFilter, SearchScope, Sent.m_Names, Sent.m_Binary, CLDAPConnection::mc_PageTimeLimitSeconds, fCutShort);
		if (bResolveGroups)
		{
			CStr UserClass = fg_Setting(_Node, "RecursiveResourceObjectClass", "person");
			CStr GroupClass = fg_Setting(_Node, "RecursiveGroupObjectClass", "group");
			CRegistryMulti Users;
			CVisited Visited;
			fp_ResolveGroupMembers(Users, _Connection, Found, GroupClass, UserClass, MemberAttribute, Sent.m_Names, Sent.m_Binary, Visited, 0);
			Found = std::move(Users);
		}

		auto fForEachFound = [&](auto &&_fVisit) {
			if (bCompact)
				(*pCompact)(_fVisit);
			else
				fg_TreeEntries(Found)(_fVisit);
		};
		Log.f_VisitNamedEntries(_Connection, fForEachFound, EntryAttributes, m_bEntryReads, NameAttributes, mc_pUserLabel, "User",
			CStr(mc_pNoUserName) + NameAttributeList + ")",
			[&](CRegistryMulti const &_Entry, CLDAPObjectKey const &Key, CStr Name, CStr const &_DN)
			{
				CStr Email = fg_First(_Entry, EmailAttribute, mc_Empty);
				CStr GUID = fg_First(_Entry, GUIDAttribute, mc_Invalid);
				int32_t Disabled = CMStr(fg_First(_Entry, DisabledAttribute, CMStr("0"))).f_ToInt(0);
				m_ReadCompleteness.f_Found(GUID, _DN);
				// Without a DisabledAttribute setting there is nothing to miss.
				bool bDisabledUnknown = false;
				if (!DisabledAttribute.f_IsEmpty() && !_Entry.f_FindChild(CMStr(DisabledAttribute)))
				{
					// An entry that had it may be behind an access rule that hides it now.
					bDisabledUnknown = m_ReadCompleteness.f_CarriedBefore(GUID);
					if (bDisabledUnknown)
						fp_FailedAttribute(_Connection, _DN, DisabledAttribute);
					else
						Lacking.emplace_back(GUID, _DN);
				}
				else if (!DisabledAttribute.f_IsEmpty())
					bAnyCarries = true;
				// A disabled user is neither created nor paired: it stands for no pair when the guard weighs an
				// answer against the server's pairs; nor does one whose state is not known.
				if ((DisabledFlag & Disabled) != 0 || bDisabledUnknown)
					m_ReadCompleteness.f_CannotPair(GUID);

				if (m_Tables.m_LDAPUsers.f_Find(GUID))
					return;

				bool bIndex = true;
				if (CLDAPUserEntry **ppClash = m_Tables.m_LDAPUserNames.f_Find(Name))
				{
					CLDAPUserEntry &Existing = **ppClash;
					CStr Renamed = Existing.m_Key.m_Name + "@" + Existing.m_Key.m_Domain;
					if (m_Tables.m_LDAPUserNames.f_Find(Renamed) || fg_Same(Existing.m_Key.m_Domain, Key.m_Domain))
						bIndex = false;
					else
					{
						m_Tables.f_UnindexLDAPUserName(Existing);
						Existing.m_Name = Renamed;
						m_Tables.f_IndexLDAPUserName(Existing);
						Name = Key.m_Name + "@" + Key.m_Domain;
					}
				}

				CLDAPUserEntry &User = m_Tables.m_LDAPUsers[GUID];
				User.m_Key = Key;
				User.m_GUID = GUID;
				User.m_Name = Name;
				User.m_Email = Email;
				User.m_bDisabled = (DisabledFlag & Disabled) != 0 ? 1 : 0;
				User.m_bDisabledUnknown = bDisabledUnknown ? 1 : 0;
				User.m_pNode = pNode;
				m_Tables.m_LDAPUserList.f_InsertLast(&User);
				if (bIndex)
					m_Tables.f_IndexLDAPUserName(User);
			});
		if (pSearched)
			pSearched->m_pFound.reset();
		bool bHidden = !bAnyCarries && !Lacking.empty() && m_ReadCompleteness.f_AnyCarriedBefore();
		for (auto const &[GUID, DN] : Lacking)
		{
			m_ReadCompleteness.f_LacksAttribute(GUID);
			if (!bHidden)
				continue;
			fp_FailedAttribute(_Connection, DN, DisabledAttribute);
			m_ReadCompleteness.f_CannotPair(GUID);
			CLDAPUserEntry *pUser = m_Tables.m_LDAPUsers.f_Find(GUID);
			if (pUser && pUser->m_pNode == pNode)
				pUser->m_bDisabledUnknown = 1;
		}
		m_ReadCompleteness.f_EndNode();

		if (Log.f_Results())
			m_Tables.m_ChangeLog += mc_pUserQueryEnd;
	}
}
