// The directory side of the reading: per "AutocreateResourceGroups" node a group query, per
// "AutocreateResources" node a user query, group members and nested groups resolved, name clashes
// settled, and during the first cycle the search-result log.
//
// Query shape (one pass: a client that pays a few milliseconds per request reads 10,000 entries in
// 100 pages rather than 10,000 requests; each entry is read once per run where the nodes allow it):
//   node query    SearchBase / SearchFilter / SearchScope, asking for every attribute the node's
//                 entries need (names, GUID, e-mail, disabled flag, members; a group node also the
//                 member GUID attribute, so that nested groups the search returns need no read of their
//                 own; a user node that expands groups also objectClass and the member attribute)
//   user first    when members are batched, the user nodes of a connection that take their entries page
//                 by page search before its group nodes, asking also for what member reads ask for: a
//                 member such a search returned (under its base and scope, matching its filter, and not
//                 cut short) is taken from it like one a batch returned. The node's visit, its failed
//                 reads and a failure of the search itself come at the node's own turn, as before.
//   member batch  the members of a group node's entries that neither its search nor a user search
//                 returned (groups below another base, entries no user filter matches), before the groups
//                 are expanded: per parent
//                 DN one one-level search "(|(cn=a)(cn=b)...)" of up to mc_MemberBatchTerms names,
//                 asking for what a member query asks; level by level through the nesting
//   member query  base object of a member DN that no search returned (a batch that failed, a name a
//                 filter cannot say safely, an entry the batch did not bring), read once per node
// A batch is only a faster way to a member query's answer: it never reports, logs or counts anything.
// What it returned is taken only when the entry's DN has the member's first RDN exactly (type without
// case) below the same parent; everything else, and every DN of a batch that failed, goes the member
// query's way, so tables, logs and errors are what member queries alone give. A batch that finds the
// connection gone or hung ends the batching of the node (the first member query then ends the run).
// A failure of the node query leaves the run (the cycle closes the connection); a failed member read
// goes to the collected error report and that member is skipped, except for the connection-class
// codes, which the report throws on. Either way the read counts against its node, with the DN it could
// not read (sync_read_completeness.h), as does a member read that answers with no entry; a group that
// met such a member (at any depth, read now or before for another group) is filled incompletely. A
// member the directory answers "no such object" for is a stale value (a deleted entry still listed, as
// every directory without referential integrity keeps them): it names nobody, is logged with its group,
// and is reported as a standing condition (ICIntegrationServices::f_StandingConditions), not as a
// failed read. A user entry that comes without its DisabledAttribute (when one is set) is a failed read
// of that user when the entry carried it at its last read, or when no entry of the node carries it where
// some did; an entry that never carried it is read as enabled. An entry whose ranged values could not be
// completed (ldap_ranged_values.h) is a failed read of that entry.
//
// A domain controller's group (its entry carries objectSid) also has as members the entries whose
// primaryGroupID is its RID, which member leaves out (sync_primary_groups.h): read in batches before the
// node's groups are expanded, a failed read of them being a failed read of the group.
//
// A query node whose name, GUID or disabled attribute or disabled flag cannot be read (settings_keys.h)
// is not run: the run reads the rest for the logins and ends before any change, so that nobody is
// created, enabled or locked on a guess of who the query's entries are.
//
// f_SetEntryReads(true) restores the earlier shape (DNs only, then every entry read on its own), for
// comparisons; the tables come out the same.
//
// Nested groups: every expansion keeps a set of the DNs it has expanded. A DN met again while it is
// being expanded (a cycle) is not expanded again, and nesting deeper than mc_MaxNesting levels is
// not followed; both are logged, so an administrator sees why members are missing.
//
// Where it lives: sync_group_query.cpp and sync_user_query.cpp (the node queries), sync_user_searches.h
// (the user searches made first), sync_member_batches.cpp (member batches), sync_member_reads.cpp
// (member queries and nested groups), sync_failed_reads.cpp (what a read could not give),
// sync_search_log.h (the search-result log), sync_query_attributes.h (what they share). This file: a
// node's identity and the order of one connection's nodes.

#include "authintegration/settings/settings_keys.h"
#include "authintegration/sync/reading/sync_user_searches.h"

namespace NAuthIntegration
{
	using namespace NSyncQuery;

	namespace
	{
		constexpr char const *mc_pKeySeparator = "\x1f";
	}

	void CDirectorySync::fp_StartNode(EReadKind _Kind, CLDAPConnection &_Connection, CStr const &_SearchBase, CStr const &_SearchScope,
		CStr const &_SearchFilter, CStr const &_NameAttributes)
	{
		CNodeName Name;
		Name.m_Kind = _Kind;
		Name.m_Server = _Connection.f_GetServerName();
		Name.m_SearchBase = _SearchBase;
		Name.m_SearchScope = _SearchScope;
		Name.m_SearchFilter = _SearchFilter;
		// What the query is, not where it stands in the settings file.
		CStr Key = CStr(_Kind == EReadKind_Groups ? "groups" : "users");
		for (CStr const &Part : {Name.m_Server, fg_Str(_Connection.f_GetSetting("ServersPort", CMStr("389"))), _SearchBase, _SearchScope,
				 _SearchFilter, _NameAttributes})
			Key += CStr(mc_pKeySeparator) + Part;
		m_ReadCompleteness.f_StartNode(Name, Key);
	}

	bool CDirectorySync::fp_QueryIdentityReads(CRegistryPreserve const &_Node, bool _bUsers, int32_t &o_DisabledFlag)
	{
		CQueryIdentity Identity = fg_ReadQueryIdentity(_Node, _bUsers ? ESettingsNode_UserQuery : ESettingsNode_GroupQuery, CStr(mc_pSettingsFileName));
		o_DisabledFlag = Identity.m_DisabledFlag;
		if (Identity.m_Error.f_IsEmpty())
			return true;
		// Settings are read at the start only: said once per process, and the run changes nothing.
		m_bUnreadableQuery = true;
		m_EndedEarly = Identity.m_Error;
		if (!m_UnreadableQueries.f_Find(Identity.m_Error))
		{
			m_UnreadableQueries.f_Insert(Identity.m_Error);
			m_Services.f_Log(Identity.m_Error);
		}
		return false;
	}

	void CDirectorySync::fp_ReadQueryNodes(CLDAPConnection &_Connection, TCVector<CRegistryPreserve const *> const &_GroupNodes,
		TCVector<CRegistryPreserve const *> const &_UserNodes)
	{
		CUserSearches Searches;
		struct CForget
		{
			CDirectorySync &m_Sync;
			~CForget()
			{
				m_Sync.m_pUserSearches = nullptr;
			}
		} Forget{*this};
		// A search that ends the run (a silent server) is booked where it waited.
		CSyncStageClock::CFailedStage Stage(m_StageClock, "user searches");
		// Asked before anything else of the connection: what the member reads and group searches ask for.
		m_bPrimaryGroups = !_GroupNodes.f_IsEmpty() && _Connection.f_MayBeDomainController();
		Searches.f_Search(*this, _Connection, _GroupNodes, _UserNodes);
		m_pUserSearches = &Searches;
		if (!Searches.m_Searches.empty())
			m_StageClock.f_Mark("user searches");

		Stage.f_Set("group queries");
		for (umint i = 0; i < _GroupNodes.f_GetLen(); ++i)
			fp_GroupQuery(_Connection, *_GroupNodes[i]);
		m_StageClock.f_Mark("group queries");
		// Nothing asks for members any more.
		for (auto &pSearch : Searches.m_Searches)
			pSearch->m_pMembers.reset();
		Stage.f_Set("server groups");
		fp_ReadServerGroups();
		m_StageClock.f_Mark("server groups");
		Stage.f_Set("user queries");
		for (umint i = 0; i < _UserNodes.f_GetLen(); ++i)
			fp_UserQuery(_Connection, *_UserNodes[i]);
		m_StageClock.f_Mark("user queries");
	}
}
