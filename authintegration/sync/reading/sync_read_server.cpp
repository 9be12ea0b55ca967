// The reading stages of a run on the server's side: the group map (stage 1), the loop over the LDAP
// connections (stage 4) and, per connection, the server's resource groups and resources.
//
// Per-resource custom settings, as read:
//   LDAPGUID     "$" + GUID key text -> the text after "$"; any other text unchanged
//   CheckButton  "Unset" -> not set (value 0); anything else its decimal value (0 when no number)
//   AUTHMETHODS  flag 1 set (the server's "not set") -> -1; "$" + n[":" ...] -> n (-1 when no number);
//                anything else -> -1

#include "authintegration/sync/directory_sync.h"

#include <algorithm>

#include "authintegration/sync/sync_text.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Texts stored on the server or in settings files: keep them exactly as they are.
		constexpr char const *mc_pGroupQueriesNode = "AutocreateResourceGroups";
		constexpr char const *mc_pUserQueriesNode = "AutocreateResources";
		constexpr char const *mc_pMapGUID = "GUID";
		constexpr char const *mc_pAdministrator = "Administrator";

		CStr fg_IdText(int32_t _Id)
		{
			return fg_Format("{}", _Id);
		}

		bool fg_IsPairedType(int32_t _Type)
		{
			return _Type == mc_ResourceTypeNormal || _Type == mc_ResourceTypeGhost || _Type == mc_ResourceTypeQAAccount;
		}

		// The decimal number at the start of the text (sign allowed), or the default without one.
		int32_t fg_LeadingInt(std::wstring const &_Text, size_t _Start, int32_t _Default)
		{
			size_t i = _Start;
			bool bNegative = false;
			if (i < _Text.size() && (_Text[i] == L'-' || _Text[i] == L'+'))
				bNegative = _Text[i++] == L'-';
			if (i >= _Text.size() || _Text[i] < L'0' || _Text[i] > L'9')
				return _Default;
			int64_t Value = 0;
			for (; i < _Text.size() && _Text[i] >= L'0' && _Text[i] <= L'9'; ++i)
			{
				Value = Value * 10 + (_Text[i] - L'0');
				if (Value > int64_t(INT32_MAX) + 1)
					Value = int64_t(INT32_MAX) + 1;
			}
			Value = bNegative ? -Value : Value;
			if (Value > INT32_MAX)
				Value = INT32_MAX;
			if (Value < INT32_MIN)
				Value = INT32_MIN;
			return int32_t(Value);
		}

		template <typename tf_FVisit>
		void fg_ForEachQueryNode(CRegistryPreserve const &_Settings, char const *_pName, tf_FVisit &&_fVisit)
		{
			CMStr Name(_pName);
			for (auto Iterator = _Settings.f_FindFirstChild(Name); Iterator && Iterator->f_GetKey() == Name; ++Iterator)
				_fVisit(*Iterator);
		}
	}

	void CDirectorySync::fp_ReadGroupMap()
	{
		KVXSdk::KVXCustomSettingsValue Value = m_Services.f_Session()->GlobalGetCustomSettingsValue(m_Services.f_Identifier(), mc_pGroupMapPath);
		m_GroupMapText = Value.m_Value.empty() ? CMStr() : CMStr(CWStr::fs_FromUTF16(Value.m_Value.c_str()));
		m_OldGroupMap.f_DeleteAllChildren();
		m_NewGroupMap.f_DeleteAllChildren();
		// A text that does not parse leaves the run here, before anything is read from LDAP.
		m_OldGroupMap.f_ParseStr(m_GroupMapText);
	}

	bool CDirectorySync::fp_ReadAll()
	{
		m_ReadCompleteness.f_StartRun(m_Services.f_Now(), m_Services.f_Elapsed());
		// A connection whose login fails, or whose read is cut, ends the run before any change; the other
		// directories are still read, for the logins of their users.
		bool bAllRead = true;
		m_bUnreadableQuery = false;
		mint iServer = -1;
		m_Services.f_PrimaryConnections().f_ForEach([&](CLDAPConnection &_Connection) {
			++iServer;
			// Logins are answered, and a stop noticed, while any call of the connection waits (the bind, every
			// page, base read and follow-up, over SSL too) and between the pages of a large node's search.
			struct CBetweenPages
			{
				CLDAPConnection &m_Connection;
				~CBetweenPages()
				{
					m_Connection.f_SetBetweenPages({});
				}
			} BetweenPages{_Connection};
			_Connection.f_SetBetweenPages([this] { m_Services.f_SafePoint(); }, m_Services.f_SafePointWake());
			CSyncStageClock::CFailedStage Stage(m_StageClock, "login check");
			bool bLoggedIn = fp_CheckLogin(_Connection);
			m_StageClock.f_Mark("login check");
			if (!bLoggedIn)
			{
				bAllRead = false;
				return;
			}
			Stage.f_Set("member texts");
			CRegistryPreserve const &Settings = _Connection.f_GetSettings();
			try
			{
				NVel::NContainer::TCVector<CRegistryPreserve const *> GroupNodes;
				NVel::NContainer::TCVector<CRegistryPreserve const *> UserNodes;
				fg_ForEachQueryNode(Settings, mc_pGroupQueriesNode, [&](CRegistryPreserve const &_Node) { GroupNodes.f_Insert(&_Node); });
				fg_ForEachQueryNode(Settings, mc_pUserQueriesNode, [&](CRegistryPreserve const &_Node) { UserNodes.f_Insert(&_Node); });
				fp_ReadQueryNodes(_Connection, GroupNodes, UserNodes);
				m_Tables.f_ShareMemberTexts([this] { m_Services.f_SafePoint(); });
				m_StageClock.f_Mark("member texts");
			}
			catch (CLDAPException const &_Exception)
			{
				// A directory that answers only part of a query (its size or administrative limit) must not
				// look smaller than it is: the later stages would lock or unpair everyone it left out.
				uint32_t Code = _Exception.f_GetErrorCode();
				if (Code != LDAP_SIZELIMIT_EXCEEDED && Code != LDAP_ADMIN_LIMIT_EXCEEDED)
					throw;
				m_CutConnections.f_Insert(&_Connection);
				fp_ReadCut(_Connection, _Exception);
				bAllRead = false;
				return;
			}
			Stage.f_Set("server resources");
			fp_ReadServerResources();
			m_StageClock.f_Mark("server resources");
			m_bServerResourcesRead = true;
			// Its users reach the logins with the run's merge.
			m_RunServersRead.f_Insert(iServer);

			// Read to the end: a report that stood for a cut read is resolved now.
			if (m_CutConnections.f_Remove(&_Connection) && _Connection.m_ReportTime.f_IsValid())
			{
				fp_SendReadCutResolvedReport(_Connection);
				_Connection.m_ReportTime.f_SetInvalid();
			}
		});
		// A query whose settings cannot say who its entries are was not run: the directory would look
		// smaller than it is, and its disabled users enabled.
		return bAllRead && !m_bUnreadableQuery;
	}

	void CDirectorySync::fp_ReadServerGroups()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		std::vector<int32_t> Groups = Session.ResourceGroupEnum();
		CMStr GUIDKey(mc_pMapGUID);
		for (int32_t Id : Groups)
		{
			if (m_Tables.m_ServerGroups.f_Find(Id))
				continue;
			m_Services.f_SafePoint();
			KVXSdk::KVXResourceGroupProperties Properties = Session.ResourceGroupGetProperties(Id);
			CStr Name = fg_Str(Properties.m_Name);
			CMStr IdText(fg_IdText(Id));
			CMStr Paired = fs_GetResourceGroupMapValue(m_OldGroupMap, GUIDKey, IdText, CMStr(""));

			if (!m_Tables.m_ServerGroupNames.f_Find(Name))
			{
				CServerResourceGroup &Group = m_Tables.m_ServerGroups[Id];
				Group.m_Group = Id;
				Group.m_Name = Name;
				Group.m_GUID = fg_Str(Paired);
				m_Tables.f_IndexServerGroupName(Group);
				m_Tables.m_ReadGroups.f_InsertLast(&Group);
				if (!Group.m_GUID.f_IsEmpty())
					m_Tables.f_IndexServerGroupGUID(Group);
			}
			// Carried into the new map even for a group left out of the tables (its name taken).
			m_NewGroupMap.f_AddChild(GUIDKey).f_SetChildValue(IdText, Paired);
		}
	}

	void CDirectorySync::fp_ReadServerResources()
	{
		std::vector<int32_t> Resources = m_Services.f_Session()->ResourceEnum();
		for (int32_t Id : Resources)
		{
			if (m_Tables.m_ServerResources.f_Find(Id))
				continue;
			m_Services.f_SafePoint();
			fp_ReadServerResource(Id);
		}
	}

	bool CDirectorySync::fs_IsReservedResourceName(CStr const &_Name)
	{
		return NVel::NStr::fg_StrCmpNoCase(_Name.f_GetStr(), mc_pAdministrator) == 0;
	}

	CDirectorySync::CResourceAnswer CDirectorySync::fs_AskResource(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier, int32_t _Resource)
	{
		CResourceAnswer Answer;
		Answer.m_Properties = _Session.ResourceGetProperties(_Resource);
		Answer.m_LockFlags = _Session.ResourceGetLockFlags(_Resource);
		Answer.m_LDAPGUID = _Session.ResourceGetCustomSettingsValue(_Resource, _Identifier, mc_pLDAPGUIDPath);
		Answer.m_CheckButton = _Session.ResourceGetCustomSettingsValue(_Resource, _Identifier, mc_pCheckButtonPath);
		Answer.m_AuthMethods = _Session.ResourceGetCustomSettingsValue(_Resource, _Identifier, mc_pAuthMethodsPath);
		return Answer;
	}

	void CDirectorySync::fs_TakeAnswer(CServerResource &io_Resource, int32_t _Resource, CResourceAnswer &&_Answer)
	{
		CServerResource &Resource = io_Resource;
		Resource.m_Resource = _Resource;
		Resource.m_Name = fg_Str(_Answer.m_Properties.m_Name);
		Resource.m_Email = fg_Str(_Answer.m_Properties.m_EmailAddress);
		Resource.m_LockFlags = _Answer.m_LockFlags;
		for (int32_t Group : _Answer.m_Properties.m_Groups)
			Resource.m_Groups[Group] = 1;
		Resource.m_Properties.f_Set(static_cast<KVXSdk::KVXResourceProperties &&>(_Answer.m_Properties), Resource.m_Name, Resource.m_Email);

		std::wstring const &GUIDText = _Answer.m_LDAPGUID.m_Value;
		Resource.m_LDAPGUID = fg_Str(!GUIDText.empty() && GUIDText[0] == L'$' ? GUIDText.substr(1) : GUIDText);

		if (_Answer.m_CheckButton.m_Value == L"Unset")
		{
			Resource.m_CheckButton = 0;
			Resource.m_bCheckButtonNotSet = 1;
		}
		else
		{
			Resource.m_CheckButton = fg_LeadingInt(_Answer.m_CheckButton.m_Value, 0, 0);
			Resource.m_bCheckButtonNotSet = 0;
		}

		KVXSdk::KVXCustomSettingsValue const &AuthMethods = _Answer.m_AuthMethods;
		Resource.m_AuthMethods = mc_MethodsDefault;
		if (!AuthMethods.m_bFlag1 && !AuthMethods.m_Value.empty() && AuthMethods.m_Value[0] == L'$')
			Resource.m_AuthMethods = fg_LeadingInt(AuthMethods.m_Value, 1, mc_MethodsDefault);
	}

	bool CDirectorySync::fs_IsManagedFor(CServerResource const &_Resource, CStr const &_GUID)
	{
		int32_t Type = _Resource.m_Properties.m_ResourceType;
		return _Resource.m_CheckButton != 0 && (Type == mc_ResourceTypeNormal || Type == mc_ResourceTypeQAAccount) && fg_Same(_Resource.m_LDAPGUID, _GUID)
			&& !fs_IsReservedResourceName(_Resource.m_Name);
	}

	CServerResource &CDirectorySync::fp_ReadServerResource(int32_t _Resource)
	{
		CResourceAnswer Answer = fs_AskResource(*m_Services.f_Session(), m_Services.f_Identifier(), _Resource);

		CServerResource &Resource = m_Tables.m_ServerResources[_Resource];
		// A resource read again (after it was created) is filed afresh under its current name and GUID.
		m_Tables.f_UnindexServerResourceName(Resource);
		Resource.m_LDAPGUIDLink.f_Unlink();
		fs_TakeAnswer(Resource, _Resource, static_cast<CResourceAnswer &&>(Answer));
		int32_t Type = Resource.m_Properties.m_ResourceType;
		m_Tables.f_ShareUserTexts(Resource);

		if (fs_IsReservedResourceName(Resource.m_Name))
		{
			// Never paired, converted, renamed or locked.
			Resource.m_CheckButton = 0;
			Resource.m_bCheckButtonNotSet = 0;
		}
		else if (fg_IsPairedType(Type) && !Resource.m_ListLink.f_IsLinked())
			m_Tables.m_ReadResources.f_InsertLast(&Resource);

		m_Tables.f_IndexServerResourceName(Resource);
		m_Tables.f_IndexResourceLDAPGUID(Resource);
		return Resource;
	}

	CServerPairs CDirectorySync::fp_ServerPairs() const
	{
		CServerPairs Pairs;
		Pairs.m_nPairedUnlocked = fp_CountPairedUnlocked();
		CMStr const DeletedKey("Deleted");
		auto fSet = [](auto &io_Values) {
			std::sort(io_Values.begin(), io_Values.end());
			io_Values.erase(std::unique(io_Values.begin(), io_Values.end()), io_Values.end());
		};
		// The groups a missing LDAP group would mark deleted (by their server id, for the members).
		NVel::NContainer::TCMap<int32_t, CStr> Groups;
		for (auto Iterator = m_Tables.m_ServerGroups.f_GetIterator(); Iterator; ++Iterator)
		{
			CServerResourceGroup const &Group = Iterator.f_GetValue();
			if (Group.m_GUID.f_IsEmpty() || fs_GetResourceGroupMapValue(m_OldGroupMap, DeletedKey, CMStr(fg_IdText(Group.m_Group)), CMStr("0")).f_ToInt(0) != 0)
				continue;
			Pairs.m_Groups.push_back(Group.m_GUID);
			Groups[Group.m_Group] = Group.m_GUID;
		}
		fSet(Pairs.m_Groups);
		// The accounts a missing LDAP user would lock, and the memberships a missing member would remove
		// (locked accounts and guests keep theirs to lose).
		for (auto Iterator = m_Tables.m_ServerResources.f_GetIterator(); Iterator; ++Iterator)
		{
			CServerResource const &Resource = Iterator.f_GetValue();
			int32_t Type = Resource.m_Properties.m_ResourceType;
			if (Resource.m_CheckButton == 0 || (Type != mc_ResourceTypeNormal && Type != mc_ResourceTypeQAAccount) || (Resource.m_LockFlags & mc_LockFlagDeleted)
				|| Resource.m_LDAPGUID.f_IsEmpty())
				continue;
			if (Resource.m_Properties.m_GuestMarker == -1 && !(Resource.m_LockFlags & mc_LockFlagLocked))
				Pairs.m_Users.push_back(Resource.m_LDAPGUID);
			for (auto Memberships = Resource.m_Groups.f_GetIterator(); Memberships; ++Memberships)
			{
				if (Memberships.f_GetValue() != 1)
					continue;
				if (CStr const *pGUID = Groups.f_Find(Memberships.f_GetKey()))
					Pairs.m_Members[*pGUID].push_back(CReadMemory::fs_HashKey(Resource.m_LDAPGUID));
			}
		}
		fSet(Pairs.m_Users);
		for (auto &[GUID, Members] : Pairs.m_Members)
			fSet(Members);
		return Pairs;
	}
}
