// A group query node: its search, its members (sync_member_reads.cpp, sync_member_batches.cpp) and the
// group table's entries with their names settled. The shape of the reading: sync_ldap_queries.cpp.

#include "authintegration/sync/reading/sync_primary_groups.h"
#include "authintegration/sync/reading/sync_search_log.h"
#include "vel/core/containers/sort.h"

namespace NAuthIntegration
{
	using namespace NSyncQuery;

	namespace
	{
		// Texts of the search-result log and the change log: keep them exactly as they are.
		constexpr char const *mc_pGroupQueryHeader = "Results for LDAP group query, using:\r\n  SearchBase = {}, SearchScope = {}, SearchFilter = {}\r\n\r\n";
		constexpr char const *mc_pGroupQueryEnd = "End of results list for LDAP group query\r\n";
		constexpr char const *mc_pGroupLabel = "LDAP Group";
		constexpr char const *mc_pNoGroupName = "Valid groupname not found in attributes (";
	}

	void CDirectorySync::fp_GroupQuery(CLDAPConnection &_Connection, CRegistryPreserve const &_Node)
	{
		int32_t Unused = 0;
		if (!fp_QueryIdentityReads(_Node, false, Unused))
			return;
		CStr SearchBase = fg_Setting(_Node, "SearchBase", "");
		CStr SearchScope = fg_Setting(_Node, "SearchScope", "");
		CStr SearchFilter = fg_Setting(_Node, "SearchFilter", "");
		CSearchLog Log(*this, _Node);
		CStr NameAttributeList = fg_Setting(_Node, "ResourceGroupNameAttribute", "");
		CStr AssignAttribute = fg_Setting(_Node, "ResourceAssignAttribute", "");
		CStr GUIDAttribute = fg_Setting(_Node, "ResourceGroupGUIDAttribute", "");
		CStr AssignGUIDAttribute = fg_Setting(_Node, "ResourceAssignGUIDAttribute", "");
		bool bRecursive = fg_IntSetting(_Node, "ResourceAssignRecursive", "1") != 0;
		int32_t AutoAssign = fg_IntSetting(_Node, "AutoAssignAlreadyCreatedCorvaneResourceGroups", "1");
		int32_t AutoRename = fg_IntSetting(_Node, "AutoRenameResourceGroupsWhenNameChanged", "1");

		if (Log.f_Results())
			m_Tables.m_ChangeLog += fg_Format(mc_pGroupQueryHeader, SearchBase, SearchScope, SearchFilter);
		// Each node names its own attributes: member reads are kept for this node only.
		m_MemberReads.f_Clear();
		struct CForget
		{
			CDirectorySync &m_Sync;
			~CForget()
			{
				m_Sync.m_MemberReads.f_Clear();
				m_Sync.m_pGroupSearch = nullptr;
				m_Sync.m_pPrimaryGroups = nullptr;
			}
		} Forget{*this};

		TCVector<CStr> NameAttributes = fg_NameAttributes(NameAttributeList);
		CAttributes EntryAttributes;
		EntryAttributes.f_Add(AssignAttribute, false);
		EntryAttributes.f_Add(GUIDAttribute, true);
		for (umint i = 0; i < NameAttributes.f_GetLen(); ++i)
			EntryAttributes.f_Add(NameAttributes[i], false);

		// The search brings the entries' attributes, and the member GUID of the nested groups among them.
		CAttributes NodeAttributes;
		if (!m_bEntryReads)
		{
			NodeAttributes = EntryAttributes;
			NodeAttributes.f_AddNew(AssignGUIDAttribute, true);
		}
		bool bPrimaryGroups = !AssignAttribute.f_IsEmpty() && !AssignGUIDAttribute.f_IsEmpty();
		if (bPrimaryGroups)
		{
			CAttributes Primary;
			fp_AskPrimaryGroupAttributes(Primary.m_Names, Primary.m_Binary);
			for (umint i = 0; i < Primary.m_Names.f_GetLen(); ++i)
				NodeAttributes.f_AddNew(Primary.m_Names[i], Primary.m_Binary[i]);
		}
		fp_StartNode(EReadKind_Groups, _Connection, SearchBase, SearchScope, SearchFilter, NameAttributeList);
		CAttributes Sent = NodeAttributes.f_ToSend();
		CRegistryMulti Found;
		// Groups whose members came in ranges that could not be completed: failed reads, filled incompletely.
		NVel::NContainer::TCMap<CMStr, bool> CutShort;
		_Connection.f_LDAPQuery(Found, SearchBase, SearchFilter, SearchScope, Sent.m_Names, Sent.m_Binary, CLDAPConnection::mc_PageTimeLimitSeconds,
			[&](CStr const &_DN, CLDAPException const &_Failure) {
				fp_FailedRead(_Failure, _DN);
				CutShort[CMStr(_DN)] = true;
			});
		// A group cut short is read again where it is a member, so that it fails there too.
		if (!m_bEntryReads && NodeAttributes.f_Brings(AssignGUIDAttribute, true) && NodeAttributes.f_Brings(AssignAttribute, false) && CutShort.f_IsEmpty())
			m_pGroupSearch = &Found;
		m_bBatchesStopped = false;
		if (m_bMemberBatches && !m_bEntryReads)
			fp_ReadMembersInBatches(_Connection, Found, AssignGUIDAttribute, AssignAttribute, bRecursive);
		std::unique_ptr<CPrimaryGroupMembers> pPrimary;
		if (bPrimaryGroups && m_bPrimaryGroups)
		{
			pPrimary = std::make_unique<CPrimaryGroupMembers>(_Connection, AssignGUIDAttribute, [this] { m_Services.f_SafePoint(); });
			m_pPrimaryGroups = pPrimary.get();
			fp_ReadPrimaryGroups(Found, bRecursive);
		}

		Log.f_VisitNamedEntries(_Connection, fg_TreeEntries(Found), EntryAttributes, m_bEntryReads, NameAttributes, mc_pGroupLabel, "Group",
			CStr(mc_pNoGroupName) + NameAttributeList + ")",
			[&](CRegistryMulti const &_Entry, CLDAPObjectKey const &Key, CStr Name, CStr const &_DN)
			{
				CStr GUID = fg_First(_Entry, GUIDAttribute, mc_Invalid);
				m_ReadCompleteness.f_Found(GUID, _DN);

				// The first entry of a GUID wins, across queries and servers.
				if (m_Tables.m_LDAPGroups.f_Find(GUID))
					return;

				if (CLDAPGroupEntry **ppClash = m_Tables.m_LDAPGroupNames.f_Find(Name))
				{
					CLDAPGroupEntry &Existing = **ppClash;
					CStr Renamed = Existing.m_Key.m_Name + "@" + Existing.m_Key.m_Domain;
					if (m_Tables.m_LDAPGroupNames.f_Find(Renamed))
						return;
					m_Tables.f_UnindexLDAPGroupName(Existing);
					Existing.m_Name = Renamed;
					m_Tables.f_IndexLDAPGroupName(Existing);
					Name = Key.m_Name + "@" + Key.m_Domain;
				}

				CLDAPGroupEntry &Group = m_Tables.m_LDAPGroups[GUID];
				Group.m_Key = Key;
				Group.m_GUID = GUID;
				Group.m_Name = Name;
				Group.m_AutoAssignAlreadyCreatedCorvaneResourceGroups = AutoAssign;
				Group.m_AutoRenameResourceGroupsWhenNameChanged = AutoRename;
				m_Tables.f_IndexLDAPGroupName(Group);
				m_Tables.m_UnpairedLDAPGroups.f_InsertLast(&Group);

				CMStr Assign(AssignAttribute);
				bool bIncomplete = CutShort.f_Find(_Entry.f_GetKey()) != nullptr;
				for (auto Iterator = _Entry.f_FindFirstChild(Assign); !AssignAttribute.f_IsEmpty() && Iterator && Iterator->f_GetKey() == Assign;
					 ++Iterator)
				{
					CVisited Visited;
					fp_AddMember(Group, _Connection, bRecursive, Iterator->f_GetValue(), AssignGUIDAttribute, AssignAttribute, Visited, 0, bIncomplete);
				}
				// Its own SID from the node's search (an entry read again asked for the node's attributes only).
				CStr SID = fg_First(_Entry, CPrimaryGroupMembers::mc_pSIDAttribute, mc_Empty);
				if (CRegistryMulti const *pSearched = SID.f_IsEmpty() ? Found.f_FindChild(_Entry.f_GetKey()) : nullptr)
					SID = fg_First(*pSearched, CPrimaryGroupMembers::mc_pSIDAttribute, mc_Empty);
				fp_AddPrimaryMembers(Group, _Connection, _DN, SID, bIncomplete);
				NVel::fg_Sort(Group.m_Members);
				m_ReadCompleteness.f_GroupRead(GUID, Group.m_Name, Group.m_Members, bIncomplete);
			});
		m_ReadCompleteness.f_EndNode();

		if (Log.f_Results())
			m_Tables.m_ChangeLog += mc_pGroupQueryEnd;
	}
}
