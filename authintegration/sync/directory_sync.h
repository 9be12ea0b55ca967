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
// Everything runs on the integration's worker thread; nothing takes a lock.

#include <cstdint>
#include <memory>

#include "authintegration/integration/integration_services.h"
#include "authintegration/sync/sync_mails.h"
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
		// ICUserDirectory: the LDAP users of the last run whose tables were complete.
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
		// A login that failed (or a read cut short): the LDAP login error report when due, the early retry.
		void fp_LoginFailed(CLDAPConnection &_Connection, CStr const &_ErrorText);
		void fp_SendLDAPLoginErrorReport(CLDAPConnection &_Connection, CStr const &_ErrorText, NVel::NTime::CTime const &_Now);
		void fp_SendLDAPLoginResolvedReport(CLDAPConnection &_Connection, NVel::NTime::CTime const &_Now);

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
		// One group member and, when recursive, its members; see sync_ldap_queries.cpp.
		void fp_AddMember(CLDAPGroupEntry &_Group, CLDAPConnection &_Connection, bool _bRecursive, CMStr const &_MemberDN,
			CStr const &_MemberGUIDAttribute, CStr const &_MemberAttribute, CVisited &io_Visited, int32_t _Depth);
		void fp_ResolveGroupMembers(CRegistryMulti &o_Result, CLDAPConnection &_Connection, CRegistryMulti const &_Query, CStr const &_GroupClass,
			CStr const &_UserClass, CStr const &_MemberAttribute, CVisited &io_Visited, int32_t _Depth);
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
		// What the logins read; m_bSnapshotOfTables while m_Tables are the tables it was built from.
		CUserSnapshot m_Snapshot;
		bool m_bSnapshotOfTables = false;
	};

	std::unique_ptr<ICDirectorySync> fg_MakeDirectorySync(ICIntegrationServices &_Services);
}
