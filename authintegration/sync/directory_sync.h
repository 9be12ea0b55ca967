#pragma once

// The directory synchronisation: one full run keeps the server's resources and resource groups in
// step with the users and groups of the configured LDAP directories.
//
// A run, stage by stage (each finishes before the next begins):
//    1       read the group map (server custom setting) into the old map; start an empty new map
//    2       clear the tables
//    3       fuzzy matching on when FuzzyMatchingStrength > 0
//    4       per LDAP connection, in configuration order: login check, group queries, server groups,
//            user queries, server resources (a failed login or a cut read ends the run before stage 5;
//            the other connections are still read, for the logins)
//    5 - 21  pairing, group and resource changes, mails, the change log and writing the new map back
//            (fp_RunChangeStages, defined in changes/ and pairing/)
//
// The reading (stages 1-4) is in reading/: sync_read_server.cpp (server side), sync_ldap_queries.cpp and
// the files it names (directory side) and sync_login_check.cpp (login check and its reports). The login handlers (f_FindUserByGUID)
// read a copy of what the runs read (state/user_snapshot.h), not the tables themselves: the worker answers
// logins at the safe points inside a run (ICIntegrationServices::f_SafePoint). That copy is kept in the
// state file too (state/user_snapshot_file.h): after a start the logins are answered at once from what the
// last session read, each kept entry's resource asked of the server before it counts (the pairing the
// server holds), and from the first run's reading on (f_LoginsOpen), not only after its writes; a run
// that ends early (a second directory's login fails, a read is cut, an error) still gives them what it
// read, and an account a run pairs or creates joins them as its pairing is written. A user the logins
// do not know on a directory no run of this start has read is "not read yet" (f_DirectoryRead), not
// unknown.
//
// What may follow from an object a run did not see is decided node by node against what the query
// nodes found before (guard/sync_read_completeness.h): the change stages ask f_UserAbsence and friends, and
// an absence that is not held changes the server only when the run right before missed it too (the
// miss marks). The memory of the nodes, the holds and the marks live in the state file beside the mail
// spool (state/sync_state_file.h), loaded at the first run and saved however a run ends, so that a restart
// neither forgets a hold nor accepts an empty answer it would have held. A file that cannot be read is
// read again at every run and never written meanwhile; until it is read (or, set aside as damaged,
// until a hold's span of clean runs has passed) every absence is held. A report mail goes out when a
// hold begins or reads begin to fail (fp_ReportReading), another when a hold ends. Group members the
// directory says do not exist are reported apart, as standing conditions (f_StandingConditions), unless
// a hold covers what their absence would change: the read report then says so, and they stand for nothing.
//
// Everything runs on the integration's worker thread; nothing takes a lock.

#include <cstdint>
#include <memory>

#include "authintegration/services/integration_services.h"
#include "authintegration/sync/guard/sync_read_completeness.h"
#include "authintegration/sync/reports/sync_mails.h"
#include "authintegration/sync/state/sync_doubt_journal.h"
#include "authintegration/sync/state/sync_state_file.h"
#include "authintegration/sync/state/user_snapshot.h"
#include "authintegration/sync/sync_stage_clock.h"
#include "authintegration/sync/sync_tables.h"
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

	class CPrimaryGroupMembers;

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
		bool f_LoginsOpen() const override
		{
			return m_bLoginsOpen;
		}
		// ICUserDirectory: the LDAP users the runs read (user_snapshot.h), kept ones confirmed by the server.
		bool f_FindUserByGUID(CStr const &_GUID, CDirectoryUser &o_User) override;
		bool f_DirectoryRead(mint _iServer) override;

		CUserSnapshot const &f_Snapshot() const
		{
			return m_Snapshot;
		}
		// Null when the snapshot is sound (and, after a run's stages, agrees with its tables).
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
		// What the last run could conclude from what it read, and the memory of the query nodes.
		CReadCompleteness const &f_ReadCompleteness() const
		{
			return m_ReadCompleteness;
		}
		// Where the last run's time went, stage by stage (also logged after a long run).
		CSyncStageClock const &f_StageClock() const
		{
			return m_StageClock;
		}
		// A run at least this long logs its stages' times.
		static constexpr double mc_StageLogSeconds = 5.0;
		// Every entry a search returns is read again on its own, and members are never taken from the
		// group search: the reading of earlier versions, many times slower through a client that pays for
		// each request. Kept so that benchmarks can set the two side by side and tests can check that both
		// give the same tables.
		void f_SetEntryReads(bool _bEntryReads)
		{
			m_bEntryReads = _bEntryReads;
		}
		// Group members that a node's search did not return are taken from the user nodes' searches of the
		// same connection (made first for that), and the rest read in batches (one one-level search per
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
		// Records of creations and conversions in doubt (sync_doubt_journal.h), on by default. Off only for
		// benchmarks that set a run with them beside one without.
		void f_SetDoubtRecords(bool _bRecords)
		{
			m_bDoubtRecords = _bRecords;
		}
		CDoubtJournal const &f_Doubts() const
		{
			return m_Doubts;
		}

		// Whether a resource name is the server's own (the built-in "Administrator", in any letter case): a
		// resource of that name is never paired, converted, renamed or locked, and none is created under it.
		static bool fs_IsReservedResourceName(CStr const &_Name);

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

		// What the server answers for one resource, and that answer in a record's own fields (not its
		// table links or indexes), parsed as sync_read_server.cpp says.
		struct CResourceAnswer
		{
			KVXSdk::KVXResourceProperties m_Properties;
			int32_t m_LockFlags = 0;
			KVXSdk::KVXCustomSettingsValue m_LDAPGUID;
			KVXSdk::KVXCustomSettingsValue m_CheckButton;
			KVXSdk::KVXCustomSettingsValue m_AuthMethods;
		};
		static CResourceAnswer fs_AskResource(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier, int32_t _Resource);
		static void fs_TakeAnswer(CServerResource &io_Resource, int32_t _Resource, CResourceAnswer &&_Answer);
		// A normal or QA-account resource marked managed that carries the GUID (not the reserved name).
		static bool fs_IsManagedFor(CServerResource const &_Resource, CStr const &_GUID);

	private:
		// ---- Stages 1-4 ----------------------------------------------------------------------------
		// False when the run ends here (failed login, cut read): m_EndedEarly says why.
		bool fp_ReadAll();
		void fp_ReadGroupMap();

		// False (logged once, the run's changes stopped) when a key of the query node that decides who its
		// entries are cannot be read; the disabled flag of a user query otherwise.
		bool fp_QueryIdentityReads(CRegistryPreserve const &_Node, bool _bUsers, int32_t &o_DisabledFlag);

		// Login check of one connection; false after a failed login (reported, retry asked).
		bool fp_CheckLogin(CLDAPConnection &_Connection);
		// A login that failed: the LDAP login error report when due, the early retry.
		void fp_LoginFailed(CLDAPConnection &_Connection, CStr const &_ErrorText);
		// A read cut short at a size limit: the same hourly report rule and retry, with a text of its own.
		void fp_ReadCut(CLDAPConnection &_Connection, CLDAPException const &_Exception);
		void fp_SendLDAPLoginErrorReport(CLDAPConnection &_Connection, CStr const &_ErrorText, NVel::NTime::CTime const &_Now);
		void fp_SendLDAPLoginResolvedReport(CLDAPConnection &_Connection, NVel::NTime::CTime const &_Now);
		void fp_SendReadCutResolvedReport(CLDAPConnection &_Connection);

		// After the reading (also of a run that ended early): the report of what it holds back (logged
		// every run, mailed when a hold begins or reads begin to fail), the end mail of holds that ended,
		// or the note that a standing report is over, which only a reading of every directory can give
		// (_bAllRead).
		void fp_ReportReading(bool _bAllRead);
		// Counts what the holds keep back (for the report), from the tables as read.
		void fp_CountHeldChanges();
		// Unlocked server accounts paired with a directory user: what an empty directory read would lock.
		mint fp_CountPairedUnlocked() const;
		// What the server holds paired, for the queries and groups the guard's memory does not know.
		CServerPairs fp_ServerPairs() const;
		// A read that a node's search led to failed: reported as before and counted against the node.
		void fp_FailedRead(CLDAPException const &_Exception, CStr const &_DN);
		// A read that answered with no entry.
		void fp_FailedRead(CLDAPConnection &_Connection, CStr const &_DN);
		// An entry read without an attribute it must carry (the DisabledAttribute).
		void fp_FailedAttribute(CLDAPConnection &_Connection, CStr const &_DN, CStr const &_Attribute);
		// A member the directory answers "no such object" for (of the group _GroupGUID of a group node; ""
		// for a group a user node expands): noted once per run and group, and told at the end of the reading.
		void fp_StaleMember(CLDAPConnection &_Connection, CStr const &_Group, CStr const &_GroupGUID, CStr const &_MemberDN);
		// After the reading: each stale member logged, and those whose absence changes nothing held back
		// reported as standing conditions (_bStanding: a reading in which every search succeeded). One that
		// a hold covers is said held, in the log and the read report alike, never "holds nothing back".
		void fp_ReportStaleMembers(bool _bStanding);

		// The state file: read at the first run or login of this object (and at every run while it cannot
		// be read), written however a run ends, but never while it could not be read.
		// One run (f_FullSync mails the change log of a run that a stop or a lost session ends).
		void fp_FullSync();
		void fp_LoadState();
		void fp_ReadStateFile();
		void fp_SaveState() noexcept;
		// The stage clock's last mark, and its line in the log after a long run.
		void fp_LogStages() noexcept;
		// The logins' entries the state file kept, for a start that has read nothing yet.
		void fp_RestoreLogins();
		// A kept entry's resource as the server holds it now (it stays paired only while the server's
		// resource is managed for the user's GUID); false when the server could not be asked.
		bool fp_ConfirmEntry(CUserSnapshot::CEntry &io_Entry);
		// The logins take the resource's user as the run has it now (a pairing or write just made).
		void fp_LoginsFollow(CServerResource const &_Resource);
		// The logins' copy takes what the run read: with the pairing the change stages made (_bPaired),
		// or, before them, the read users paired with their managed resources as the server holds them.
		void fp_MergeSnapshot(bool _bPaired);
		// The stage-10 verdict on a managed resource whose LDAP user was not read.
		EUserAbsence fp_UserAbsenceVerdict(CServerResource const &_Resource);
		// A removal of the resource from the group may happen in this run.
		bool fp_MayRemoveMember(CServerResource const &_Resource, CServerResourceGroup const &_Group);

		// DN -> 1 while it is being expanded, 0 once done.
		using CVisited = NVel::NContainer::TCMap<CMStr, int32_t>;
		// A member entry as one group query node read it (members recur across groups: read once).
		struct CMemberRead
		{
			bool m_bExists = false;
			// The directory answers that it does not exist.
			bool m_bStale = false;
			CStr m_GUID;
			NVel::NContainer::TCVector<CMStr> m_Members;
			// A domain controller's entry (sync_primary_groups.h): its objectSid, and whether it is a group.
			CStr m_SID;
			bool m_bGroup = false;
		};
		class CSearchLog;
		// The user nodes' searches of one connection, made before its group nodes (sync_user_searches.h).
		class CUserSearches;

		// One connection's query nodes in their order: group nodes, the server's groups, user nodes. The
		// user nodes' searches go first when group members may be taken from them.
		void fp_ReadQueryNodes(CLDAPConnection &_Connection, NVel::NContainer::TCVector<CRegistryPreserve const *> const &_GroupNodes,
			NVel::NContainer::TCVector<CRegistryPreserve const *> const &_UserNodes);
		void fp_GroupQuery(CLDAPConnection &_Connection, CRegistryPreserve const &_Node);
		void fp_UserQuery(CLDAPConnection &_Connection, CRegistryPreserve const &_Node);
		// A member that a user node's search of this connection returned, as a member read of it would have
		// found it (into m_MemberReads); null when no such search brought what the read asks for.
		CMemberRead const *fp_MemberFromUserSearch(CMStr const &_MemberDN, CStr const &_MemberGUIDAttribute, CStr const &_MemberAttribute);
		// The node's memory key and how reports name it.
		void fp_StartNode(EReadKind _Kind, CLDAPConnection &_Connection, CStr const &_SearchBase, CStr const &_SearchScope,
			CStr const &_SearchFilter, CStr const &_NameAttributes);
		// One group member and, when recursive, its members; see sync_member_reads.cpp.
		// io_bIncomplete: set when a member (at any depth) could not be read.
		void fp_AddMember(CLDAPGroupEntry &_Group, CLDAPConnection &_Connection, bool _bRecursive, CMStr const &_MemberDN,
			CStr const &_MemberGUIDAttribute, CStr const &_MemberAttribute, CVisited &io_Visited, int32_t _Depth, bool &io_bIncomplete);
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
		// Members by primary group (sync_primary_groups.cpp): the attributes member reads and group searches
		// ask for besides (none unless m_bPrimaryGroups), the node's groups read before they are expanded, and
		// one group's primary members added to a group (a failed read: reported, io_bIncomplete set).
		void fp_AskPrimaryGroupAttributes(NVel::NContainer::TCVector<CStr> &io_Names, NVel::NContainer::TCVector<bool> &io_Binary) const;
		void fp_ReadPrimaryGroups(CRegistryMulti const &_Found, bool _bRecursive);
		void fp_AddPrimaryMembers(CLDAPGroupEntry &_Group, CLDAPConnection &_Connection, CStr const &_GroupDN, CStr const &_SID, bool &io_bIncomplete);
		// A user node's group: the entries whose primary group it is, read with _Names / _Binary into o_Entries
		// (a failed read: reported against the group, as a member that could not be read).
		void fp_ReadPrimaryEntries(CRegistryMulti &o_Entries, CLDAPConnection &_Connection, CStr const &_GroupDN, CStr const &_SID,
			NVel::NContainer::TCVector<CStr> const &_Names, NVel::NContainer::TCVector<bool> const &_Binary);
		// The entries of a user query's result expanded through their groups. Members are read with
		// _Names / _Binary (user entries keep every value that came with them).
		void fp_ResolveGroupMembers(CRegistryMulti &o_Result, CLDAPConnection &_Connection, CRegistryMulti const &_Query, CStr const &_GroupClass,
			CStr const &_UserClass, CStr const &_MemberAttribute, NVel::NContainer::TCVector<CStr> const &_Names,
			NVel::NContainer::TCVector<bool> const &_Binary, CVisited &io_Visited, int32_t _Depth);
		void fp_ReadServerGroups();
		void fp_ReadServerResources();

		// ---- Stages 5-21 (the change-stage files) ------------------------------------------------------
		void fp_RunChangeStages();

		// Members the change stages add (their own file).
#include "authintegration/sync/changes/sync_change_members.inc"

	private:
		ICIntegrationServices &m_Services;
		CSyncTables m_Tables;
		CRegistryMulti m_OldGroupMap;
		CRegistryMulti m_NewGroupMap;
		CMStr m_GroupMapText;
		bool m_bFuzzyMatching = false;
		CStr m_EndedEarly;
		// A query node of this run could not be read for its identity keys; their errors, logged once.
		bool m_bUnreadableQuery = false;
		NVel::NContainer::TCSet<CStr> m_UnreadableQueries;
		// Connections whose last read was cut short by a size limit (their report stands).
		NVel::NContainer::TCSet<CLDAPConnection *> m_CutConnections;
		// Member entries read by the current group query node.
		NVel::NContainer::TCMap<CMStr, CMemberRead> m_MemberReads;
		// The stale members the run's reading met, in the order met: the texts for a member that holds
		// nothing back and for one whose absence a hold covers, and its id in the read completeness.
		struct CStaleMemberNote
		{
			CStr m_Text;
			CStr m_HeldText;
			mint m_Id = -1;
		};
		NVel::NContainer::TCSet<CStr> m_StaleMembers;
		NVel::NContainer::TCVector<CStaleMemberNote> m_StaleMemberNotes;
		// The current group node's own search result, when its members can be taken from it (it asked for
		// the member GUID and member attributes the way a member read does); null otherwise.
		CRegistryMulti const *m_pGroupSearch = nullptr;
		// The current connection's user searches while its group nodes are read; null otherwise.
		CUserSearches *m_pUserSearches = nullptr;
		// The current connection may be a domain controller's: groups have members by primary group.
		bool m_bPrimaryGroups = false;
		// The current group node's reads of them; null otherwise.
		CPrimaryGroupMembers *m_pPrimaryGroups = nullptr;
		bool m_bEntryReads = false;
		bool m_bMemberBatches = true;
		// Set when a batch found the connection gone or hung: the rest of the node reads one by one (and
		// the first such read ends the run as before).
		bool m_bBatchesStopped = false;
		// What the runs read and found (the memory outlives the runs and, through the state file, the
		// process), whether a report of the reading stands, and whether its failed reads were mailed.
		CReadCompleteness m_ReadCompleteness;
		bool m_bIncompleteReadReported = false;
		bool m_bFailuresReported = false;
		CSyncStateFile m_StateFile;
		bool m_bStateLoaded = false;
		// The change log an earlier process left unmailed was taken over: the run mails it on its own.
		bool m_bChangeLogLeftover = false;
		CSyncStageClock m_StageClock;
		// The logins' section of the state file was taken (once: later reads of the file find this session's own).
		bool m_bLoginsRestored = false;
		// Beside the state file: server writes whose answer may have been lost.
		CDoubtJournal m_Doubts;
		bool m_bDoubtRecords = true;
		// The run has read the server's resources (a read-only pairing for the logins is possible).
		bool m_bServerResourcesRead = false;
		// What the logins read; m_bSnapshotOfTables while m_Tables are the tables it was built from, with
		// the pairing they hold.
		CUserSnapshot m_Snapshot;
		bool m_bSnapshotOfTables = false;
		// The logins are answered from the snapshot (f_LoginsOpen): a run of this session has read, or
		// the state file kept entries.
		bool m_bLoginsOpen = false;
		// Positions of the LDAP servers whose users a run since the start gave the logins, and those the
		// current run has read so far (given with its merge).
		NVel::NContainer::TCSet<mint> m_ServersRead;
		NVel::NContainer::TCVector<mint> m_RunServersRead;
	};

	std::unique_ptr<ICDirectorySync> fg_MakeDirectorySync(ICIntegrationServices &_Services);
}
