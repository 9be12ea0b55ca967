#pragma once

// The records and tables of one directory synchronisation run. Every run clears them and fills them
// again; between runs they keep the last run's result, which the login handlers read (by GUID key
// text through the LDAP user table).
//
//   LDAP side (read from the directories)          server side (read through the SDK)
//   -------------------------------------          ----------------------------------
//   m_LDAPGroups      GUID -> CLDAPGroupEntry      m_ServerGroups     id -> CServerResourceGroup
//   m_LDAPGroupNames  name (no case) -> group      m_ServerGroupNames name (no case) -> group
//   m_UnpairedLDAPGroups (list)                    m_ServerGroupGUIDs paired GUID -> group
//                                                  m_ReadGroups / m_PairedGroups /
//                                                  m_VanishedGroups / m_UnpairedGroups (lists)
//   m_LDAPUsers       GUID -> CLDAPUserEntry       m_ServerResources  id -> CServerResource
//   m_LDAPUserNames   name (no case) -> user       m_ServerResourceNames name (no case) -> resource
//   m_LDAPUserList (list; later the unpaired)      m_ResourceLDAPGUIDs LDAPGUID -> list of resources
//                                                  m_ReadResources / m_CandidateResources /
//                                                  m_PairedResources / m_LockResources (lists)
//
// Records live in the GUID or id maps (map nodes never move, so pointers and intrusive links stay
// valid until the table is cleared). A name index refuses a second entry with an equal name (compared
// with the framework's case-insensitive order); a record knows whether it is in its name index. Every
// list keeps the order of appending. GUID maps are ordered byte-wise.
//
// Pairing candidates join one server object and one LDAP object; each hangs in both objects'
// candidate lists and in the run's stage list (m_Candidates), which owns them: f_Clear frees them
// before it frees the records they point at.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "authintegration/sync/reports/change_log.h"
#include "authintegration/sync/reports/sync_mail_settings.h"
#include "sdk/records/sdk_records.h"
#include "vel/core/containers/function.h"
#include "vel/core/containers/linked_list.h"
#include "vel/core/containers/map.h"
#include "vel/core/containers/str_order.h"
#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::umint;
	using NVel::NStr::CStr;
	using NVel::NContainer::CLinkedListLink;

	struct CLDAPGroupEntry;
	struct CLDAPUserEntry;
	struct CServerResourceGroup;
	struct CServerResource;

	// Login methods (bit set): the server's own password login, Windows or LDAP login.
	inline constexpr int32_t mc_MethodServerPassword = 1;
	inline constexpr int32_t mc_MethodWindows = 2;
	inline constexpr int32_t mc_MethodsBoth = 3;
	// "The default of the user's query node".
	inline constexpr int32_t mc_MethodsDefault = -1;

	// Resource types the synchronisation pairs, converts and locks.
	inline constexpr int32_t mc_ResourceTypeNormal = 1;
	inline constexpr int32_t mc_ResourceTypeGhost = 2;
	inline constexpr int32_t mc_ResourceTypeQAAccount = 4;
	// Lock flags as the server returns them; the synchronisation only touches the lock bit.
	inline constexpr int32_t mc_LockFlagDeleted = 1;
	inline constexpr int32_t mc_LockFlagLocked = 2;

	// The key of a directory object: the DN's domain and the name read from its name attributes.
	struct CLDAPObjectKey
	{
		CStr m_Domain;
		CStr m_Name;
	};

	// One admissible pair of a server object and an LDAP object (groups or users: the other two
	// pointers stay null). Destroying it unlinks it from all three lists.
	struct CMatchCandidate
	{
		CServerResourceGroup *m_pServerGroup = nullptr;
		CLDAPGroupEntry *m_pLDAPGroup = nullptr;
		CServerResource *m_pServerResource = nullptr;
		CLDAPUserEntry *m_pLDAPUser = nullptr;
		double m_Score = 0.0; // lower is better
		CLinkedListLink m_LDAPLink;   // in the LDAP object's m_Candidates
		CLinkedListLink m_ServerLink; // in the server object's m_Candidates
		CLinkedListLink m_StageLink;  // in CSyncTables::m_Candidates

		CMatchCandidate() = default;
		CMatchCandidate(CMatchCandidate const &) = delete;
		CMatchCandidate &operator=(CMatchCandidate const &) = delete;
		~CMatchCandidate()
		{
			m_LDAPLink.f_Unlink();
			m_ServerLink.f_Unlink();
			m_StageLink.f_Unlink();
		}

		// From the candidates' pool (one per record type, released at exit).
		static CMatchCandidate *fs_New();
		static void fs_Delete(CMatchCandidate *_pCandidate);
	};

	using CLDAPCandidateList = NVel::NContainer::TCLinkedList<&CMatchCandidate::m_LDAPLink>;
	using CServerCandidateList = NVel::NContainer::TCLinkedList<&CMatchCandidate::m_ServerLink>;
	using CStageCandidateList = NVel::NContainer::TCLinkedList<&CMatchCandidate::m_StageLink>;

	// One LDAP group.
	struct CLDAPGroupEntry
	{
		CLDAPObjectKey m_Key;
		CStr m_GUID; // GUID key text (the map's key)
		CStr m_Name; // as read, or name + "@" + domain after a clash
		int32_t m_AutoAssignAlreadyCreatedCorvaneResourceGroups = 1;
		int32_t m_AutoRenameResourceGroupsWhenNameChanged = 1;
		CLDAPCandidateList m_Candidates;
		// Members' GUID key texts, sorted byte-wise once the group is read (duplicates kept).
		NVel::NContainer::TCVector<CStr> m_Members;
		bool m_bInNameIndex = false;
		CLinkedListLink m_UnpairedLink; // in m_UnpairedLDAPGroups

		CLDAPGroupEntry() = default;
		CLDAPGroupEntry(CLDAPGroupEntry const &) = delete;
		CLDAPGroupEntry &operator=(CLDAPGroupEntry const &) = delete;
		~CLDAPGroupEntry()
		{
			m_UnpairedLink.f_Unlink();
		}

		// Binary search in the sorted member list.
		bool f_HasMember(CStr const &_GUID) const;
	};

	// The values of a user query node that travel with each user it finds: one record per node, which
	// its users share (the tables own it).
	struct CUserNodeValues
	{
		CUserMailSettings m_Mail;
		int32_t m_AutoAssignAlreadyCreatedCorvaneResources = 1;
		int32_t m_AutoAssignAlreadyCreatedCorvaneGhostResources = 1;
		int32_t m_AutoCreateResources = 1;
		int32_t m_AutoRenameResourcesWhenNameChanged = 1;
		int32_t m_AutoConvertResourcesToType = 0; // 1 QA account, 2 normal resource, 0 none
		int32_t m_DefaultEnabledAuthenticationMethods = mc_MethodsBoth;

		// What a user of no node carries.
		static CUserNodeValues const &fs_Defaults();
	};

	// One LDAP user, with the values of its query node that travel with it.
	struct CLDAPUserEntry
	{
		// Its query node's values (CSyncTables::f_AddUserNode), shared with the node's other users.
		CUserNodeValues const *m_pNode = &CUserNodeValues::fs_Defaults();
		CLDAPObjectKey m_Key;
		CStr m_GUID;
		CStr m_Name;
		CStr m_Email; // "" when the entry has none
		int32_t m_bDisabled = 0;
		// The entry came without the DisabledAttribute: its state is unknown, so it is neither enabled,
		// disabled, paired nor created.
		int32_t m_bDisabledUnknown = 0;
		CServerResource *m_pResource = nullptr; // the paired resource

		CLDAPCandidateList m_Candidates;
		bool m_bInNameIndex = false;
		CLinkedListLink m_ListLink; // in m_LDAPUserList

		CLDAPUserEntry() = default;
		CLDAPUserEntry(CLDAPUserEntry const &) = delete;
		CLDAPUserEntry &operator=(CLDAPUserEntry const &) = delete;
		~CLDAPUserEntry()
		{
			m_ListLink.f_Unlink();
		}

		CUserNodeValues const &f_Node() const
		{
			return *m_pNode;
		}
	};

	// One server resource group.
	struct CServerResourceGroup
	{
		int32_t m_Group = -1; // -1 when new
		CLDAPGroupEntry *m_pLDAPGroup = nullptr;
		CStr m_Name;
		CStr m_GUID; // GUID key text of the paired LDAP group, "" when unpaired
		CServerCandidateList m_Candidates;
		bool m_bInNameIndex = false;
		bool m_bInGUIDIndex = false;
		CLinkedListLink m_ListLink; // in one of the four group lists

		CServerResourceGroup() = default;
		CServerResourceGroup(CServerResourceGroup const &) = delete;
		CServerResourceGroup &operator=(CServerResourceGroup const &) = delete;
		~CServerResourceGroup()
		{
			m_ListLink.f_Unlink();
		}
	};

	// What a run concluded about a managed resource whose LDAP user it did not find (stage 10).
	enum EUserAbsence : int32_t
	{
		EUserAbsence_None,      // its user was found, or it is no managed resource
		EUserAbsence_Held,      // the read may have missed the user: nothing follows
		EUserAbsence_FirstMiss, // missed, but not by the run before: nothing follows yet
		EUserAbsence_Confirmed, // missed twice in a row (or a hold's answer was taken as real): locked
	};

	// What a run keeps of a resource's properties record (the SDK's form costs about 300 bytes a resource
	// more): the flags and the group list as read; the name and the address are the resource's m_Name
	// and m_Email; the texts the run never reads are kept aside only when set.
	class CResourceProperties
	{
	public:
		int32_t m_AccountFlags = 0;                   // bit 0: login enabled
		int32_t m_ResourceType = mc_ResourceTypeNormal; // 1 normal, 2 ghost, 4 QA account
		int32_t m_SecondFlags = 1;                    // bit 0: converted ghost; value 8: no server password login
		int32_t m_GuestMarker = -1;                   // -1 regular, 0 or more guest
		std::vector<int32_t> m_Groups;                // as read; as written after a write

		// Takes the record the server returned; _Name and _Email are what the resource keeps of its name and
		// address.
		void f_Set(KVXSdk::KVXResourceProperties &&_Properties, CStr const &_Name, CStr const &_Email);
		// The record to write, with the resource's name and address.
		KVXSdk::KVXResourceProperties f_ToSdk(CStr const &_Name, CStr const &_Email) const;
		// The run set a new name or address: the resource's text says it from now on.
		void f_NameChanged();
		void f_EmailChanged();

	private:
		// What the resource's texts cannot give back: the texts the run never reads, and a name or address
		// as read whose conversion to text and back would not give it exactly (until the run changes it).
		struct CRest
		{
			std::wstring m_Text2;
			std::wstring m_Text3;
			std::wstring m_Text5;
			std::wstring m_Name;
			std::wstring m_Email;
			bool m_bName = false;
			bool m_bEmail = false;
		};
		std::unique_ptr<CRest> m_pRest;
	};

	// One server resource.
	struct CServerResource
	{
		CLDAPUserEntry *m_pLDAPUser = nullptr;
		int32_t m_Resource = -1; // -1 when new
		CStr m_Name;
		CStr m_LDAPGUID; // the GUID key text of its LDAPGUID custom setting ("$" removed)
		CStr m_Email;
		int32_t m_CheckButton = 0;
		int32_t m_bCheckButtonNotSet = 0;
		int32_t m_bPropertiesChanged = 0;
		int32_t m_AuthMethods = mc_MethodsDefault;
		CResourceProperties m_Properties;
		int32_t m_LockFlags = 0;
		EUserAbsence m_Absence = EUserAbsence_None;
		// Group id -> 1 member, 0 membership removed during this run.
		NVel::NContainer::TCMap<int32_t, int32_t> m_Groups;
		CServerCandidateList m_Candidates;
		bool m_bInNameIndex = false;
		CLinkedListLink m_LDAPGUIDLink; // in its m_ResourceLDAPGUIDs list
		CLinkedListLink m_ListLink;     // in one of the resource lists

		CServerResource() = default;
		CServerResource(CServerResource const &) = delete;
		CServerResource &operator=(CServerResource const &) = delete;
		~CServerResource()
		{
			m_LDAPGUIDLink.f_Unlink();
			m_ListLink.f_Unlink();
		}

		// 1 without a paired LDAP user; else AUTHMETHODS, or the user's default when that is -1.
		int32_t f_GetEnabledMethods() const;
	};

	using CNoCaseOrder = NVel::NStr::CStrLessNoCase;

	using CLDAPGroupTable = NVel::NContainer::TCMap<CStr, CLDAPGroupEntry>;
	using CLDAPGroupNameIndex = NVel::NContainer::TCMap<CStr, CLDAPGroupEntry *, CNoCaseOrder>;
	using CLDAPGroupList = NVel::NContainer::TCLinkedList<&CLDAPGroupEntry::m_UnpairedLink>;

	using CLDAPUserTable = NVel::NContainer::TCMap<CStr, CLDAPUserEntry>;
	using CLDAPUserNameIndex = NVel::NContainer::TCMap<CStr, CLDAPUserEntry *, CNoCaseOrder>;
	using CLDAPUserList = NVel::NContainer::TCLinkedList<&CLDAPUserEntry::m_ListLink>;

	using CServerGroupTable = NVel::NContainer::TCMap<int32_t, CServerResourceGroup>;
	using CServerGroupNameIndex = NVel::NContainer::TCMap<CStr, CServerResourceGroup *, CNoCaseOrder>;
	using CServerGroupGUIDIndex = NVel::NContainer::TCMap<CStr, CServerResourceGroup *>;
	using CServerGroupList = NVel::NContainer::TCLinkedList<&CServerResourceGroup::m_ListLink>;

	using CServerResourceTable = NVel::NContainer::TCMap<int32_t, CServerResource>;
	using CServerResourceNameIndex = NVel::NContainer::TCMap<CStr, CServerResource *, CNoCaseOrder>;
	using CResourceGUIDList = NVel::NContainer::TCLinkedList<&CServerResource::m_LDAPGUIDLink>;
	using CServerResourceGUIDIndex = NVel::NContainer::TCMap<CStr, CResourceGUIDList>;
	using CServerResourceList = NVel::NContainer::TCLinkedList<&CServerResource::m_ListLink>;

	// All tables of one run.
	struct CSyncTables
	{
		CLDAPGroupTable m_LDAPGroups;
		CLDAPGroupNameIndex m_LDAPGroupNames;
		CLDAPGroupList m_UnpairedLDAPGroups;

		CLDAPUserTable m_LDAPUsers;
		CLDAPUserNameIndex m_LDAPUserNames;
		CLDAPUserList m_LDAPUserList;

		CServerGroupTable m_ServerGroups;
		CServerGroupNameIndex m_ServerGroupNames;
		CServerGroupGUIDIndex m_ServerGroupGUIDs;
		CServerGroupList m_ReadGroups;
		CServerGroupList m_PairedGroups;
		CServerGroupList m_VanishedGroups; // paired with an LDAP group that has gone
		CServerGroupList m_UnpairedGroups;

		CServerResourceTable m_ServerResources;
		CServerResourceNameIndex m_ServerResourceNames;
		CServerResourceGUIDIndex m_ResourceLDAPGUIDs;
		CServerResourceList m_ReadResources;
		CServerResourceList m_CandidateResources;
		CServerResourceList m_PairedResources;
		CServerResourceList m_LockResources;

		// The values of the user query nodes read, which their users point at (a deque never moves them).
		std::deque<CUserNodeValues> m_UserNodes;

		// The pairing candidates of the current stage (owned).
		CStageCandidateList m_Candidates;

		// Search-result lines and change-log lines of the run: logged as they are made, mailed and
		// emptied at the end of a complete run, so the lines of a run that ended early go out with the
		// next complete one's mail.
		CChangeLog m_ChangeLog;

		CSyncTables() = default;
		CSyncTables(CSyncTables const &) = delete;
		CSyncTables &operator=(CSyncTables const &) = delete;
		~CSyncTables();

		// Frees candidates, then empties every list, index and table (not the change log); _fBetween, when
		// set, is called after every 256 records freed (the run's safe points).
		void f_Clear(NVel::NFunctional::TCFunction<void()> const &_fBetween = {});
		void f_DeleteCandidates();
		// The directory user of the resource's LDAPGUID (read before the resources) mostly holds the same
		// texts: the resource takes them instead of holding its own copies.
		void f_ShareUserTexts(CServerResource &_Resource) const;
		// The groups' member GUIDs that name a user of the table take the user's text (the group's own copy
		// of it goes); _fBetween as for f_Clear.
		void f_ShareMemberTexts(NVel::NFunctional::TCFunction<void()> const &_fBetween = {});
		// The same for one group; how many members it looked up.
		mint f_ShareMemberTexts(CLDAPGroupEntry &_Group) const;
		// A query node's values, kept until the tables are cleared.
		CUserNodeValues const &f_AddUserNode(CUserNodeValues const &_Values);

		// Index helpers keep a record's m_bInNameIndex / m_bInGUIDIndex in step. Each refuses (false) a
		// name or GUID already present.
		bool f_IndexLDAPGroupName(CLDAPGroupEntry &_Group);
		void f_UnindexLDAPGroupName(CLDAPGroupEntry &_Group);
		bool f_IndexLDAPUserName(CLDAPUserEntry &_User);
		void f_UnindexLDAPUserName(CLDAPUserEntry &_User);
		bool f_IndexServerGroupName(CServerResourceGroup &_Group);
		void f_UnindexServerGroupName(CServerResourceGroup &_Group);
		bool f_IndexServerGroupGUID(CServerResourceGroup &_Group);
		void f_UnindexServerGroupGUID(CServerResourceGroup &_Group);
		bool f_IndexServerResourceName(CServerResource &_Resource);
		void f_UnindexServerResourceName(CServerResource &_Resource);
		// Appends to the LDAPGUID index's list for the resource's m_LDAPGUID (unless empty).
		void f_IndexResourceLDAPGUID(CServerResource &_Resource);

		// Null when sound: every index entry points at a record of its table under an equal key, the
		// records' index flags agree with the indexes, the lists hold only records of their tables, and
		// each LDAP group's member list is sorted.
		char const *f_GetInvariantFault() const;
	};
}
