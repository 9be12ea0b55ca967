// The directory side of the reading: per "AutocreateResourceGroups" node a group query, per
// "AutocreateResources" node a user query, each entry then read on its own (base query), group
// members and nested groups resolved, name clashes settled, and during the first cycle the
// search-result log.
//
// Query shape:
//   node query   SearchBase / SearchFilter / SearchScope, asking for no attributes: only the DNs
//                (plus objectClass and the member attribute when groups found by a user query are
//                expanded into their users)
//   entry query  base object of each DN, for the attributes that the node names
// A failure of the node query leaves the run (the cycle closes the connection); a failure of one
// entry or member goes to the collected error report and that entry or member is skipped, except
// for the connection-class codes, which the report throws on.
//
// Nested groups: every expansion keeps a set of the DNs it has expanded. A DN met again while it is
// being expanded (a cycle) is not expanded again, and nesting deeper than mc_MaxNesting levels is
// not followed; both are logged, so an administrator sees why members are missing.

#include "authintegration/sync/directory_sync.h"

#include "authintegration/guid/guid_forms.h"
#include "authintegration/sync/sync_text.h"
#include "vel/core/containers/sort.h"

namespace NAuthIntegration
{
	using namespace NSyncText;
	using NVel::NContainer::TCVector;

	namespace
	{
		// Texts of the search-result log and the change log: keep them exactly as they are.
		constexpr char const *mc_pGroupQueryHeader = "Results for LDAP group query, using:\r\n  SearchBase = {}, SearchScope = {}, SearchFilter = {})\r\n\r\n";
		constexpr char const *mc_pGroupQueryEnd = "End of results list for LDAP group query\r\n";
		constexpr char const *mc_pUserQueryHeader = "Results for LDAP user query, using:\r\n  SearchBase = {}, SearchScope = {}, SearchFilter = {})\r\n\r\n";
		constexpr char const *mc_pUserQueryEnd = "End of results list for LDAP user query\r\n";
		constexpr char const *mc_pRemainder = "...\r\nThe remainder of the query results can be found in the log file: {}\r\n\r\n";
		constexpr char const *mc_pGroupLabel = "LDAP Group";
		constexpr char const *mc_pUserLabel = "LDAP User";
		constexpr char const *mc_pNoGroupName = "Valid groupname not found in attributes (";
		constexpr char const *mc_pNoUserName = "Valid username not found in attributes (";
		constexpr char const *mc_pCycle = "LDAP group nesting loops back to '{}' (below '{}'); it is not expanded again";
		constexpr char const *mc_pTooDeep = "LDAP group nesting below '{}' is deeper than {} levels; '{}' is not expanded";

		constexpr int32_t mc_MaxNesting = 32;

		CMStr const mc_Invalid(mc_pInvalidGUID);
		CMStr const mc_Empty("");

		CStr fg_Setting(CRegistryPreserve const &_Node, char const *_pKey, char const *_pDefault)
		{
			return fg_Str(_Node.f_GetValue(CMStr(_pKey), CMStr(_pDefault)));
		}

		int32_t fg_IntSetting(CRegistryPreserve const &_Node, char const *_pKey, char const *_pDefault, int32_t _Fallback = 0)
		{
			return _Node.f_GetValue(CMStr(_pKey), CMStr(_pDefault)).f_ToInt(_Fallback);
		}

		// The ";"-separated attribute names, each trimmed; empty names dropped (they name nothing).
		TCVector<CStr> fg_NameAttributes(CStr const &_List)
		{
			TCVector<CStr> Names;
			TCVector<CWStr> Parts = fg_SplitSemicolonList(CWStr(_List));
			for (umint i = 0; i < Parts.f_GetLen(); ++i)
			{
				if (!Parts[i].f_IsEmpty())
					Names.f_Insert(fg_Str(CMStr(Parts[i])));
			}
			return Names;
		}

		// The attribute list of a query; empty names are left out with their flags.
		struct CAttributes
		{
			TCVector<CStr> m_Names;
			TCVector<bool> m_Binary;

			void f_Add(CStr const &_Name, bool _bBinary)
			{
				if (_Name.f_IsEmpty())
					return;
				m_Names.f_Insert(_Name);
				m_Binary.f_Insert(_bBinary);
			}
		};

		// A node query asks for the DNs only. An empty attribute name is no valid description for
		// every server; "1.1" is the standard way to ask for no attributes.
		constexpr char const *mc_pNoAttributes = "1.1";

		CStr fg_First(CRegistryMulti const &_Entry, CStr const &_Attribute, CMStr const &_Default)
		{
			if (_Attribute.f_IsEmpty())
				return fg_Str(_Default);
			CRegistryMulti const *pValue = _Entry.f_FindChild(CMStr(_Attribute));
			return fg_Str(pValue ? pValue->f_GetValue() : _Default);
		}

		// The first name attribute (in list order) whose first value is not empty.
		CStr fg_FindName(CRegistryMulti const &_Entry, TCVector<CStr> const &_NameAttributes)
		{
			for (umint i = 0; i < _NameAttributes.f_GetLen(); ++i)
			{
				CStr Value = fg_First(_Entry, _NameAttributes[i], mc_Empty);
				if (!Value.f_IsEmpty())
					return Value;
			}
			return CStr();
		}

		// The entry of a base query (its only child), or null when the server returned none.
		CRegistryMulti const *fg_OnlyEntry(CRegistryMulti const &_Result)
		{
			return _Result.f_GetFirstChild();
		}

		bool fg_Contains(CRegistryMulti const &_Entry, char const *_pAttribute, CStr const &_Value)
		{
			CMStr Attribute(_pAttribute);
			for (auto Iterator = _Entry.f_FindFirstChild(Attribute); Iterator && Iterator->f_GetKey() == Attribute; ++Iterator)
			{
				if (fg_Same(fg_Str(Iterator->f_GetValue()), _Value))
					return true;
			}
			return false;
		}
	}

	// The search-result lines of one query node: every line to the log file, the first ones also to the
	// change log.
	class CDirectorySync::CSearchLog
	{
	public:
		CSearchLog(CDirectorySync &_Sync, CRegistryPreserve const &_Node)
			: m_Sync(_Sync)
		{
			m_bOn = _Sync.m_Services.f_FirstCycle();
			m_bResults = m_bOn && fg_IntSetting(_Node, "LogSearchResults", "0") != 0;
			m_bAttributes = fg_IntSetting(_Node, "LogSearchResultAttributes", "0") != 0;
			m_MaxEmailLines = fg_IntSetting(_Node, "LogMaxEmailLines", "100");
			if (m_MaxEmailLines < 6)
				m_MaxEmailLines = 5;
		}

		bool f_Results() const
		{
			return m_bResults;
		}
		bool f_On() const
		{
			return m_bOn;
		}

		void f_ResultLine(char const *_pLabel, CStr const &_DN, CRegistryMulti const *_pEntry, CAttributes const &_Attributes)
		{
			CStr Line = CStr(_pLabel) + ": " + _DN + "\r\n\t";
			if (m_bAttributes)
			{
				Line += "(";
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

		void f_InvalidLine(char const *_pLabel, CStr const &_DN, CStr const &_Reason)
		{
			fp_Write(CStr("Invalid ") + _pLabel + ": " + _DN + ": " + _Reason + "\r\n", m_nInvalidLines);
		}

		// Reads each found entry with _Attributes and hands it on with its key and name. An entry without
		// a name is logged as invalid and left out; an LDAP error on one entry is reported and the next read.
		template <typename t_FOnEntry>
		void f_ReadNamedEntries(CLDAPConnection &_Connection, CRegistryMulti const &_Found, CAttributes const &_Attributes,
			TCVector<CStr> const &_NameAttributes, char const *_pResultLabel, char const *_pInvalidLabel, CStr const &_NoNameReason,
			t_FOnEntry &&_fOnEntry)
		{
			for (CRegistryMulti const *pFound = _Found.f_GetFirstChild(); pFound; pFound = pFound->f_GetNextSibling())
			{
				m_Sync.m_Services.f_SafePoint();
				CStr DN = fg_Str(pFound->f_GetKey());
				try
				{
					CRegistryMulti Result;
					_Connection.f_LDAPQuery(Result, DN, CStr(), CStr(), _Attributes.m_Names, _Attributes.m_Binary);
					CRegistryMulti const *pEntry = fg_OnlyEntry(Result);
					if (m_bResults)
						f_ResultLine(_pResultLabel, DN, pEntry, _Attributes);

					CStr Name = pEntry ? fg_FindName(*pEntry, _NameAttributes) : CStr();
					if (Name.f_IsEmpty())
					{
						if (m_bOn)
							f_InvalidLine(_pInvalidLabel, DN, _NoNameReason);
						continue;
					}
					CLDAPObjectKey Key;
					CDirectorySync::fs_DNToDomain(Key, DN, Name);
					_fOnEntry(*pEntry, Key, Name);
				}
				catch (CLDAPException const &_Exception)
				{
					m_Sync.m_Services.f_AddErrorToReport(_Exception);
				}
			}
		}

	private:
		void fp_Write(CStr const &_Line, int32_t &io_Count)
		{
			m_Sync.m_Services.f_Log(_Line);
			++io_Count;
			if (io_Count < m_MaxEmailLines)
				m_Sync.m_Tables.m_ChangeLog += _Line;
			else if (io_Count == m_MaxEmailLines)
				m_Sync.m_Tables.m_ChangeLog += fg_Format(mc_pRemainder, m_Sync.fp_LogFileName());
		}

		CDirectorySync &m_Sync;
		bool m_bOn = false;
		bool m_bResults = false;
		bool m_bAttributes = false;
		int32_t m_MaxEmailLines = 100;
		int32_t m_nResultLines = 0;
		int32_t m_nInvalidLines = 0;
	};

	CStr CDirectorySync::fp_LogFileName()
	{
		CStr Name = m_Services.f_LogFileName();
		if (Name.f_IsEmpty())
			Name = m_Services.f_ProgramFolder() + "Log";
		return Name;
	}

	void CDirectorySync::fp_GroupQuery(CLDAPConnection &_Connection, CRegistryPreserve const &_Node)
	{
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
			NVel::NContainer::TCMap<CMStr, CMemberRead> &m_Reads;
			~CForget()
			{
				m_Reads.f_Clear();
			}
		} Forget{m_MemberReads};

		CAttributes NodeAttributes;
		NodeAttributes.f_Add(mc_pNoAttributes, false);
		CRegistryMulti Found;
		_Connection.f_LDAPQuery(Found, SearchBase, SearchFilter, SearchScope, NodeAttributes.m_Names, NodeAttributes.m_Binary);

		TCVector<CStr> NameAttributes = fg_NameAttributes(NameAttributeList);
		CAttributes EntryAttributes;
		EntryAttributes.f_Add(AssignAttribute, false);
		EntryAttributes.f_Add(GUIDAttribute, true);
		for (umint i = 0; i < NameAttributes.f_GetLen(); ++i)
			EntryAttributes.f_Add(NameAttributes[i], false);

		Log.f_ReadNamedEntries(_Connection, Found, EntryAttributes, NameAttributes, mc_pGroupLabel, "Group", CStr(mc_pNoGroupName) + NameAttributeList + ")",
			[&](CRegistryMulti const &_Entry, CLDAPObjectKey const &Key, CStr Name)
			{
				CStr GUID = fg_First(_Entry, GUIDAttribute, mc_Invalid);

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
				for (auto Iterator = _Entry.f_FindFirstChild(Assign); !AssignAttribute.f_IsEmpty() && Iterator && Iterator->f_GetKey() == Assign;
					 ++Iterator)
				{
					CVisited Visited;
					fp_AddMember(Group, _Connection, bRecursive, Iterator->f_GetValue(), AssignGUIDAttribute, AssignAttribute, Visited, 0);
				}
				NVel::fg_Sort(Group.m_Members);
			});

		if (Log.f_Results())
			m_Tables.m_ChangeLog += mc_pGroupQueryEnd;
	}

	void CDirectorySync::fp_AddMember(CLDAPGroupEntry &_Group, CLDAPConnection &_Connection, bool _bRecursive, CMStr const &_MemberDN,
		CStr const &_MemberGUIDAttribute, CStr const &_MemberAttribute, CVisited &io_Visited, int32_t _Depth)
	{
		CStr DN = fg_Str(_MemberDN);
		CMemberRead *pRead = m_MemberReads.f_Find(_MemberDN);
		if (!pRead)
		{
			CAttributes Attributes;
			Attributes.f_Add(_MemberGUIDAttribute, true);
			Attributes.f_Add(_MemberAttribute, false);
			CRegistryMulti Result;
			try
			{
				_Connection.f_LDAPQuery(Result, DN, CStr(), CStr(), Attributes.m_Names, Attributes.m_Binary);
			}
			catch (CLDAPException const &_Exception)
			{
				m_Services.f_AddErrorToReport(_Exception);
				return;
			}
			CMemberRead &Read = m_MemberReads[_MemberDN];
			if (CRegistryMulti const *pEntry = fg_OnlyEntry(Result))
			{
				Read.m_bExists = true;
				Read.m_GUID = fg_First(*pEntry, _MemberGUIDAttribute, mc_Invalid);
				CMStr Member(_MemberAttribute);
				for (auto Iterator = pEntry->f_FindFirstChild(Member); !_MemberAttribute.f_IsEmpty() && Iterator && Iterator->f_GetKey() == Member;
					 ++Iterator)
					Read.m_Members.f_Insert(Iterator->f_GetValue());
			}
			pRead = &Read;
		}
		if (!pRead->m_bExists)
			return;
		if (!fg_Same(pRead->m_GUID, CStr(mc_pInvalidGUID)))
			_Group.m_Members.f_Insert(pRead->m_GUID);

		if (!_bRecursive)
			return;
		if (int32_t *pState = io_Visited.f_Find(_MemberDN))
		{
			// 1: still being expanded further up, so this is a loop; 0: expanded before (a shared subgroup).
			if (*pState == 1)
				m_Services.f_Log(fg_Format(mc_pCycle, DN, _Group.m_Name));
			return;
		}
		if (_Depth >= mc_MaxNesting)
		{
			m_Services.f_Log(fg_Format(mc_pTooDeep, _Group.m_Name, mc_MaxNesting, DN));
			return;
		}
		io_Visited[_MemberDN] = 1;
		// Map nodes stay where they are while the recursion adds others.
		for (umint i = 0; i < pRead->m_Members.f_GetLen(); ++i)
			fp_AddMember(_Group, _Connection, true, pRead->m_Members[i], _MemberGUIDAttribute, _MemberAttribute, io_Visited, _Depth + 1);
		io_Visited[_MemberDN] = 0;
	}

	void CDirectorySync::fp_ResolveGroupMembers(CRegistryMulti &o_Result, CLDAPConnection &_Connection, CRegistryMulti const &_Query,
		CStr const &_GroupClass, CStr const &_UserClass, CStr const &_MemberAttribute, CVisited &io_Visited, int32_t _Depth)
	{
		CMStr Member(_MemberAttribute);
		for (CRegistryMulti const *pEntry = _Query.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
		{
			// A user even when it is also of the group class.
			if (fg_Contains(*pEntry, "objectClass", _UserClass))
			{
				CRegistryMulti &Out = o_Result.f_AddChild(pEntry->f_GetKey());
				for (CRegistryMulti const *pValue = pEntry->f_GetFirstChild(); pValue; pValue = pValue->f_GetNextSibling())
					Out.f_AddChild(pValue->f_GetKey(), true).f_SetValue(pValue->f_GetValue());
				continue;
			}
			if (!fg_Contains(*pEntry, "objectClass", _GroupClass))
				continue;

			CStr GroupDN = fg_Str(pEntry->f_GetKey());
			if (_Depth >= mc_MaxNesting)
			{
				m_Services.f_Log(fg_Format(mc_pTooDeep, GroupDN, mc_MaxNesting, GroupDN));
				continue;
			}
			io_Visited[pEntry->f_GetKey()] = 1;
			for (auto Iterator = pEntry->f_FindFirstChild(Member); !_MemberAttribute.f_IsEmpty() && Iterator && Iterator->f_GetKey() == Member; ++Iterator)
			{
				CMStr const &MemberDN = Iterator->f_GetValue();
				if (int32_t *pState = io_Visited.f_Find(MemberDN))
				{
					if (*pState == 1)
						m_Services.f_Log(fg_Format(mc_pCycle, fg_Str(MemberDN), GroupDN));
					continue;
				}
				CAttributes Attributes;
				Attributes.f_Add("objectClass", false);
				Attributes.f_Add(_MemberAttribute, false);
				CRegistryMulti MemberResult;
				try
				{
					_Connection.f_LDAPQuery(MemberResult, fg_Str(MemberDN), CStr(), CStr(), Attributes.m_Names, Attributes.m_Binary);
				}
				catch (CLDAPException const &_Exception)
				{
					m_Services.f_AddErrorToReport(_Exception);
					continue;
				}
				CRegistryMulti Expansion;
				fp_ResolveGroupMembers(Expansion, _Connection, MemberResult, _GroupClass, _UserClass, _MemberAttribute, io_Visited, _Depth + 1);
				o_Result.f_Merge(Expansion);
			}
			io_Visited[pEntry->f_GetKey()] = 0;
		}
	}

	void CDirectorySync::fp_UserQuery(CLDAPConnection &_Connection, CRegistryPreserve const &_Node)
	{
		CStr SearchScope = fg_Setting(_Node, "SearchScope", "");
		CStr SearchBase = fg_Setting(_Node, "SearchBase", "");
		CStr SearchFilter = fg_Setting(_Node, "SearchFilter", "");
		CSearchLog Log(*this, _Node);
		CStr EmailAttribute = fg_Setting(_Node, "EmailAttribute", "");
		CStr NameAttributeList = fg_Setting(_Node, "ResourceNameAttribute", "");
		CStr DisabledAttribute = fg_Setting(_Node, "DisabledAttribute", "");
		CStr GUIDAttribute = fg_Setting(_Node, "ResourceGUIDAttribute", "");
		int32_t DisabledFlag = fg_IntSetting(_Node, "DisabledAttributeFlag", "0");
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
		CStr MemberAttribute = fg_Setting(_Node, "RecursiveMemberAttribute", "member");
		bool bResolveGroups = fg_IntSetting(_Node, "ResolveGroupsRecursively", "0") != 0;

		if (Log.f_Results())
			m_Tables.m_ChangeLog += fg_Format(mc_pUserQueryHeader, SearchBase, SearchScope, SearchFilter);

		CAttributes NodeAttributes;
		NodeAttributes.f_Add(mc_pNoAttributes, false);
		if (bResolveGroups)
		{
			NodeAttributes.f_Add("objectClass", false);
			NodeAttributes.f_Add(MemberAttribute, false);
		}
		CRegistryMulti Found;
		_Connection.f_LDAPQuery(Found, SearchBase, SearchFilter, SearchScope, NodeAttributes.m_Names, NodeAttributes.m_Binary);
		if (bResolveGroups)
		{
			CStr UserClass = fg_Setting(_Node, "RecursiveResourceObjectClass", "person");
			CStr GroupClass = fg_Setting(_Node, "RecursiveGroupObjectClass", "group");
			CRegistryMulti Users;
			CVisited Visited;
			fp_ResolveGroupMembers(Users, _Connection, Found, GroupClass, UserClass, MemberAttribute, Visited, 0);
			Found = std::move(Users);
		}

		TCVector<CStr> NameAttributes = fg_NameAttributes(NameAttributeList);
		CAttributes EntryAttributes;
		EntryAttributes.f_Add(EmailAttribute, false);
		EntryAttributes.f_Add(DisabledAttribute, false);
		EntryAttributes.f_Add(GUIDAttribute, true);
		for (umint i = 0; i < NameAttributes.f_GetLen(); ++i)
			EntryAttributes.f_Add(NameAttributes[i], false);

		Log.f_ReadNamedEntries(_Connection, Found, EntryAttributes, NameAttributes, mc_pUserLabel, "User", CStr(mc_pNoUserName) + NameAttributeList + ")",
			[&](CRegistryMulti const &_Entry, CLDAPObjectKey const &Key, CStr Name)
			{
				CStr Email = fg_First(_Entry, EmailAttribute, mc_Empty);
				CStr GUID = fg_First(_Entry, GUIDAttribute, mc_Invalid);
				int32_t Disabled = CMStr(fg_First(_Entry, DisabledAttribute, CMStr("0"))).f_ToInt(0);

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
				User.m_Node = Template;
				m_Tables.m_LDAPUserList.f_InsertLast(&User);
				if (bIndex)
					m_Tables.f_IndexLDAPUserName(User);
			});

		if (Log.f_Results())
			m_Tables.m_ChangeLog += mc_pUserQueryEnd;
	}
}
