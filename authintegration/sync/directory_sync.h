#pragma once

// The directory synchronisation: one full run keeps the server's resources and resource groups in
// step with the users and groups of the configured LDAP directories.
//
// A run, stage by stage (each finishes before the next begins):
//    1       read the group map (server custom setting) into the old map; start an empty new map
//    2       clear the tables
//    3       fuzzy matching on when FuzzyMatchingStrength > 0
//    4       per LDAP connection, in configuration order: login check (a failed login ends the run),
//            group queries, server groups, user queries, server resources
//    5 - 21  pairing, group and resource changes, mails, the change log and writing the new map back
//            (fp_RunChangeStages, defined in the change-stage files)
//
// The reading (stages 1-4) is in sync_read_server.cpp (server side), sync_ldap_queries.cpp (directory
// side) and sync_login_check.cpp (login check and its reports). The login handlers (f_FindUserByGUID)
// read a copy of the last run whose tables were complete (user_snapshot.h), not the tables themselves:
// the worker answers logins at the safe points inside a run (ICIntegrationServices::f_SafePoint).
//
// A run whose directory read was incomplete (sync_read_completeness.h) goes on with the change stages
// but takes nothing it did not see for gone: fp_AbsenceKnown is false, and the stages that lock,
// disable, remove memberships, mark groups deleted or publish the user choices hold back. Such a run
// is reported once while the condition lasts (fp_ReportIncompleteRead), and its tables do not replace
// the logins' snapshot: the logins go on finding the users it missed.
//
// Everything runs on the integration's worker thread; nothing takes a lock.

#include <cstdint>
#include <memory>

#include "authintegration/integration/integration_services.h"
#include "authintegration/sync/sync_mails.h"
#include "authintegration/sync/sync_read_completeness.h"
#include "authintegration/sync/sync_tables.h"
#include "authintegration/sync/user_snapshot.h"
#include "vel/core/containers/vector.h"
#include "vel/storage/registry.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	// Custom-settings paths under the integration's identifier: stored on the server, keep them exactly.
	inline constexpr wchar_t const mc_pGroupMapPath[] = L"corvane.authintegration.internal/ResourceGroupMap";
	inline constexpr wchar_t const mc_pLDAPGUIDPath[] = L"corvane.authintegration.settings/LDAPGUID/LDAPGUID";
	inline constexpr wchar_t const mc_pCheckButtonPath[] = L"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton";
	inline constexpr wchar_t const mc_pAuthMethodsPath[] = L"corvane.authintegration.settings/LDAPGUID/AUTHMETHODS";

	class CDirectorySync : public ICDirectorySync
	{
	public:
		explicit CDirectorySync(ICIntegrationServices &_Services);
		~CDirectorySync() override;

		CDirectorySync(CDirectorySync const &) = delete;
		CDirectorySync &operator=(CDirectorySync const &) = delete;

		// ICDirectorySync
		void f_FullSync() override;
		void f_ClearTables() override;
		bool f_HasCompleteRun() const override
		{
			return m_bHasCompleteRun;
		}
		// ICUserDirectory: the LDAP users of the last run whose tables were complete (and whose read was).
		bool f_FindUserByGUID(CStr const &_GUID, CDirectoryUser &o_User) override;

		CUserSnapshot const &f_Snapshot() const
		{
			return m_Snapshot;
		}
		// Null when the snapshot is sound (and, while the tables are the ones it was built from, equal to them).
		char const *f_GetSnapshotInvariantFault() const
		{
			return m_bSnapshotOfTables ? m_Snapshot.f_GetInvariantFault(m_Tables) : m_Snapshot.f_GetInvariantFault();
		}

		// The tables and maps as the run left them (later stages, tests).
		CSyncTables &f_Tables()
		{
			return m_Tables;
		}
		CSyncTables const &f_Tables() const
		{
			return m_Tables;
		}
		CRegistryMulti const &f_OldGroupMap() const
		{
			return m_OldGroupMap;
		}
		CRegistryMulti const &f_NewGroupMap() const
		{
			return m_NewGroupMap;
		}
		CMStr const &f_GroupMapText() const
		{
			return m_GroupMapText;
		}
		bool f_FuzzyMatching() const
		{
			return m_bFuzzyMatching;
		}
		// Why the last run ended before the change stages ("" when it reached them).
		CStr const &f_LastRunEndedEarly() const
		{
			return m_EndedEarly;
		}
		// How completely the last run read the directories, and what the query nodes found before.
		CReadCompleteness const &f_ReadCompleteness() const
		{
			return m_ReadCompleteness;
		}
		// Every entry a search returns is read again on its own, and members are never taken from the
		// group search: the reading of earlier versions, many times slower through a client that pays for
		// each request. Kept so that benchmarks can set the two side by side and tests can check that both
		// give the same tables.
		void f_SetEntryReads(bool _bEntryReads)
		{
			m_bEntryReads = _bEntryReads;
		}
		// Group members that a node's search did not return are read in batches (one one-level search per
		// parent and up to mc_MemberBatchTerms names) before the node's groups are expanded; what a batch
		// does not return is read on its own as before. Off: every such member is read on its own. Kept
		// so that benchmarks can set the two side by side and tests can check that both give the same.
		void f_SetMemberBatches(bool _bBatches)
		{
			m_bMemberBatches = _bBatches;
		}
		static constexpr NVel::mint mc_MemberBatchTerms = 50;
		// DNs of one nesting level batched at a time.
		static constexpr NVel::umint mc_MemberBatchSlice = 2000;

		// Fills the key: the values of the DN's domain components joined with "." in the DN's order, and
		// the name. Components are split at "," and "=" and trimmed of blanks, tabs, CR, LF and
		// backspace; the attribute name "DC" is matched in any letter case.
		static void fs_DNToDomain(CLDAPObjectKey &o_Key, CStr const &_DN, CStr const &_Name);

		// The value of the first child named _Second below the first child named _First, else the
		// default. On a query result (DN, attribute) it is the attribute's first value.
		static CMStr fs_GetResourceGroupMapValue(CRegistryMulti const &_Tree, CMStr const &_First, CMStr const &_Second, CMStr const &_Default);
		// Removes the first child named _Second below the first child named _First; nothing when missing.
		static void fs_RemoveResourceGroupMapValue(CRegistryMulti &_Tree, CMStr const &_First, CMStr const &_Second);

	protected:
		// Reads one resource from the server into the resource table (also after creating one).
		CServerResource &fp_ReadServerResource(int32_t _Resource);

	private:
		// ---- Stages 1-4 ----------------------------------------------------------------------------
		// False when the run ends here (failed login, cut read): m_EndedEarly says why.
		bool fp_ReadAll();
		void fp_ReadGroupMap();

		// Login check of one connection; false after a failed login (reported, retry asked).
		bool fp_CheckLogin(CLDAPConnection &_Connection);
		// A login that failed: the LDAP login error report when due, the early retry.
		void fp_LoginFailed(CLDAPConnection &_Connection, CStr const &_ErrorText);
		// A read cut short at a size limit: the same hourly report rule and retry, with a text of its own.
		void fp_ReadCut(CLDAPConnection &_Connection, CLDAPException const &_Exception);
		void fp_SendLDAPLoginErrorReport(CLDAPConnection &_Connection, CStr const &_ErrorText, NVel::NTime::CTime const &_Now);
		void fp_SendLDAPLoginResolvedReport(CLDAPConnection &_Connection, NVel::NTime::CTime const &_Now);
		void fp_SendReadCutResolvedReport(CLDAPConnection &_Connection);

		// False when the run's read was incomplete: nothing may follow from an object's absence.
		bool fp_AbsenceKnown() const
		{
			return m_ReadCompleteness.f_IsComplete();
		}
		// After the reading of a full run: the report of an incomplete read (mailed once while it lasts,
		// logged every run), or the note that a standing one is over.
		void fp_ReportIncompleteRead();
		// Unlocked server accounts paired with a directory user: what an empty directory read would lock.
		mint fp_CountPairedUnlocked() const;
		// A read that a node's search led to failed: reported as before and counted against the run.
		void fp_FailedRead(CLDAPException const &_Exception);
		// A read that answered with no entry.
		void fp_FailedRead(CLDAPConnection &_Connection, CStr const &_DN);

		// DN -> 1 while it is being expanded, 0 once done.
		using CVisited = NVel::NContainer::TCMap<CMStr, int32_t>;
		// A member entry as one group query node read it (members recur across groups: read once).
		struct CMemberRead
		{
			bool m_bExists = false;
			CStr m_GUID;
			NVel::NContainer::TCVector<CMStr> m_Members;
		};
		class CSearchLog;

		void fp_GroupQuery(CLDAPConnection &_Connection, CRegistryPreserve const &_Node);
		void fp_UserQuery(CLDAPConnection &_Connection, CRegistryPreserve const &_Node);
		// The node's memory key and how reports name it.
		void fp_StartNode(CReadCompleteness::EKind _Kind, CLDAPConnection &_Connection, CStr const &_SearchBase, CStr const &_SearchScope,
			CStr const &_SearchFilter, CStr const &_NameAttributes);
		// One group member and, when recursive, its members; see sync_ldap_queries.cpp.
		void fp_AddMember(CLDAPGroupEntry &_Group, CLDAPConnection &_Connection, bool _bRecursive, CMStr const &_MemberDN,
			CStr const &_MemberGUIDAttribute, CStr const &_MemberAttribute, CVisited &io_Visited, int32_t _Depth);
		// Fills m_MemberReads, level by level through the nesting when _bRecursive, for the members of
		// the node's entries that its search did not return, by batched one-level searches; a member a
		// batch did not return is left for fp_AddMember to read on its own.
		void fp_ReadMembersInBatches(CLDAPConnection &_Connection, CRegistryMulti const &_Found, CStr const &_MemberGUIDAttribute,
			CStr const &_MemberAttribute, bool _bRecursive);
		// One level of that: _fReturned gets each DN of _DNs that the batches returned, with its entry, while
		// the batch's tree lives.
		void fp_BatchRead(CLDAPConnection &_Connection, NVel::NContainer::TCVector<CMStr> const &_DNs,
			NVel::NContainer::TCVector<CStr> const &_Names, NVel::NContainer::TCVector<bool> const &_Binary,
			NVel::NFunctional::TCFunction<void(CMStr const &_DN, CRegistryMulti const &_Entry)> const &_fReturned);
		static void fs_FillMemberRead(CMemberRead &o_Read, CRegistryMulti const &_Entry, CStr const &_MemberGUIDAttribute,
			CStr const &_MemberAttribute);
		// The entries of a user query's result expanded through their groups. Members are read with
		// _Names / _Binary (user entries keep every value that came with them).
		void fp_ResolveGroupMembers(CRegistryMulti &o_Result, CLDAPConnection &_Connection, CRegistryMulti const &_Query, CStr const &_GroupClass,
			CStr const &_UserClass, CStr const &_MemberAttribute, NVel::NContainer::TCVector<CStr> const &_Names,
			NVel::NContainer::TCVector<bool> const &_Binary, CVisited &io_Visited, int32_t _Depth);
		// The main log file's name for the search-result log's remainder notice.
		CStr fp_LogFileName();

		void fp_ReadServerGroups();
		void fp_ReadServerResources();

		// ---- Stages 5-21 (the change-stage files) ------------------------------------------------------
		void fp_RunChangeStages();

		// Members the change stages add (their own file).
#include "authintegration/sync/sync_change_members.inc"

	private:
		ICIntegrationServices &m_Services;
		CSyncTables m_Tables;
		CRegistryMulti m_OldGroupMap;
		CRegistryMulti m_NewGroupMap;
		CMStr m_GroupMapText;
		bool m_bFuzzyMatching = false;
		CStr m_EndedEarly;
		// Connections whose last read was cut short by a size limit (their report stands).
		NVel::NContainer::TCSet<CLDAPConnection *> m_CutConnections;
		// Member entries read by the current group query node.
		NVel::NContainer::TCMap<CMStr, CMemberRead> m_MemberReads;
		// The current group node's own search result, when its members can be taken from it (it asked for
		// the member GUID and member attributes the way a member read does); null otherwise.
		CRegistryMulti const *m_pGroupSearch = nullptr;
		bool m_bEntryReads = false;
		bool m_bMemberBatches = true;
		// Set when a batch found the connection gone or hung: the rest of the node reads one by one (and
		// the first such read ends the run as before).
		bool m_bBatchesStopped = false;
		// What the runs read and found (the memory outlives the runs), and whether the report of an
		// incomplete read stands.
		CReadCompleteness m_ReadCompleteness;
		bool m_bIncompleteReadReported = false;
		// What the logins read; m_bSnapshotOfTables while m_Tables are the tables it was built from.
		CUserSnapshot m_Snapshot;
		bool m_bSnapshotOfTables = false;
		// A snapshot of a complete run of this session exists (f_HasCompleteRun).
		bool m_bHasCompleteRun = false;
	};

	std::unique_ptr<ICDirectorySync> fg_MakeDirectorySync(ICIntegrationServices &_Services);
}
