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

#include "authintegration/sync/directory_sync.h"

#include "authintegration/guid/guid_forms.h"
#include "authintegration/ldap/ldap_dn.h"
#include "authintegration/ldap/ldap_password_check.h"
#include "authintegration/settings/settings_keys.h"
#include "authintegration/sync/sync_text.h"
#include "vel/core/containers/sort.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace NAuthIntegration
{
	using namespace NSyncText;
	using NVel::NContainer::TCVector;

	namespace
	{
		// Texts of the search-result log and the change log: keep them exactly as they are.
		constexpr char const *mc_pGroupQueryHeader = "Results for LDAP group query, using:\r\n  SearchBase = {}, SearchScope = {}, SearchFilter = {}\r\n\r\n";
		constexpr char const *mc_pGroupQueryEnd = "End of results list for LDAP group query\r\n";
		constexpr char const *mc_pUserQueryHeader = "Results for LDAP user query, using:\r\n  SearchBase = {}, SearchScope = {}, SearchFilter = {}\r\n\r\n";
		constexpr char const *mc_pUserQueryEnd = "End of results list for LDAP user query\r\n";
		constexpr char const *mc_pRemainder = "...\r\nThe remainder of the query results can be found in the log file: {}\r\n\r\n";
		constexpr char const *mc_pGroupLabel = "LDAP Group";
		constexpr char const *mc_pUserLabel = "LDAP User";
		constexpr char const *mc_pNoGroupName = "Valid groupname not found in attributes (";
		constexpr char const *mc_pNoUserName = "Valid username not found in attributes (";
		constexpr char const *mc_pCycle = "LDAP group nesting loops back to '{}' (below '{}'); it is not expanded again";
		constexpr char const *mc_pTooDeep = "LDAP group nesting below '{}' is deeper than {} levels; '{}' is not expanded";
		constexpr char const *mc_pNoEntry = "LDAP Server: '{}' BaseDN: '{}' - the entry was not returned";
		constexpr char const *mc_pNoAttribute = "LDAP Server: '{}' BaseDN: '{}' - the entry was returned without its {} attribute; its enabled state is left as it is";
		constexpr char const *mc_pStaleMember = "The LDAP group '{}' on LDAP server '{}' lists the member '{}', which the directory answers does not "
												"exist (no such object): it names nobody and is left out of the group.";
		constexpr char const *mc_pObjectClass = "objectClass";
		constexpr char const *mc_pKeySeparator = "\x1f";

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

		// A query that needs no attribute asks for "1.1", the standard way to ask for none (an empty
		// attribute name is no valid description for every server, and no name at all asks for all).
		constexpr char const *mc_pNoAttributes = "1.1";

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

			// Adds a name not asked for yet (names compare without case, as the connection matches them).
			void f_AddNew(CStr const &_Name, bool _bBinary)
			{
				if (f_Find(_Name) < 0)
					f_Add(_Name, _bBinary);
			}

			mint f_Find(CStr const &_Name) const
			{
				for (umint i = 0; i < m_Names.f_GetLen(); ++i)
				{
					if (NVel::NStr::fg_StrCmpNoCase(m_Names[i].f_GetStr(), _Name.f_GetStr()) == 0)
						return mint(i);
				}
				return -1;
			}

			// Whether a search with this list brings the attribute the way a read asking for it alone
			// would: asked for with the same binary flag (the connection takes the first equal name's).
			bool f_Brings(CStr const &_Name, bool _bBinary) const
			{
				if (_Name.f_IsEmpty())
					return true;
				mint Index = f_Find(_Name);
				return Index >= 0 && m_Binary[umint(Index)] == _bBinary;
			}

			// The list to send: "1.1" when it names nothing.
			CAttributes f_ToSend() const
			{
				if (!m_Names.f_IsEmpty())
					return *this;
				CAttributes None;
				None.f_Add(mc_pNoAttributes, false);
				return None;
			}
		};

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

		// Appends the entries of _Source to _Result, each value as a child of its own: a Multi merge would
		// fold the values of a multi-valued attribute into one, and an entry's first values must stay the
		// ones the directory sent first.
		void fg_AppendEntries(CRegistryMulti &o_Result, CRegistryMulti const &_Source)
		{
			for (CRegistryMulti const *pEntry = _Source.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
			{
				CRegistryMulti &Out = o_Result.f_AddChild(pEntry->f_GetKey());
				for (CRegistryMulti const *pValue = pEntry->f_GetFirstChild(); pValue; pValue = pValue->f_GetNextSibling())
					Out.f_AddChild(pValue->f_GetKey(), true).f_SetValue(pValue->f_GetValue());
			}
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

	namespace
	{
		// The entries of a result tree, in its order, for f_VisitNamedEntries.
		auto fg_TreeEntries(CRegistryMulti const &_Found)
		{
			return [&_Found](auto &&_fVisit) {
				for (CRegistryMulti const *pFound = _Found.f_GetFirstChild(); pFound; pFound = pFound->f_GetNextSibling())
					_fVisit(*pFound);
			};
		}

		// The entries of a search as a user node's visit needs them, taken from its pages as they come: each
		// entry's DN and the first value of each attribute the visit asks for (the values' texts are shared
		// with the page, whose tree goes with it). A tree of the whole search costs about 1 KB an entry;
		// this a third of that. Visited in the order the search's result tree would give (by DN, as the
		// registry orders keys; entries of one DN in the order they came), each entry as a tree of its own
		// that holds those first values.
		class CFoundEntries
		{
		public:
			// Up to 64 names (what one presence word holds).
			static constexpr umint mc_MaxNames = 64;

			explicit CFoundEntries(TCVector<CStr> const &_Names)
			{
				for (umint i = 0; i < _Names.f_GetLen(); ++i)
				{
					CMStr Name(_Names[i]);
					bool bKnown = false;
					for (CMStr const &Known : m_Names)
						bKnown = bKnown || Known == Name;
					if (!bKnown)
						m_Names.push_back(Name);
				}
			}

			bool f_Fits() const
			{
				return m_Names.size() <= mc_MaxNames;
			}

			void f_AddPage(CRegistryMulti const &_Page)
			{
				for (CRegistryMulti const *pEntry = _Page.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
				{
					CEntry &Entry = m_Entries.emplace_back();
					Entry.m_DN = pEntry->f_GetKey();
					Entry.m_iValues = m_Values.size();
					for (size_t i = 0; i < m_Names.size(); ++i)
					{
						CRegistryMulti const *pValue = pEntry->f_FindChild(m_Names[i]);
						m_Values.push_back(pValue ? pValue->f_GetValue() : CMStr());
						if (pValue)
							Entry.m_Present |= uint64_t(1) << i;
					}
				}
			}

			template <typename tf_FVisit>
			void operator()(tf_FVisit &&_fVisit)
			{
				NVel::NRegistry::CRegistryKeyCompare Compare;
				std::stable_sort(m_Entries.begin(), m_Entries.end(), [&](CEntry const &_Left, CEntry const &_Right) { return Compare(_Left.m_DN, _Right.m_DN) < 0; });
				for (CEntry const &Entry : m_Entries)
				{
					CRegistryMulti Tree;
					CRegistryMulti &Node = Tree.f_AddChild(Entry.m_DN);
					for (size_t i = 0; i < m_Names.size(); ++i)
					{
						if (Entry.m_Present & (uint64_t(1) << i))
							Node.f_AddChild(m_Names[i], true).f_SetValue(m_Values[Entry.m_iValues + i]);
					}
					_fVisit(Node);
				}
			}

		private:
			struct CEntry
			{
				CMStr m_DN;
				size_t m_iValues = 0;
				uint64_t m_Present = 0;
			};

			std::vector<CMStr> m_Names;
			std::vector<CEntry> m_Entries;
			std::vector<CMStr> m_Values;
		};

		// What member reads ask for (the group nodes' member GUID and member attributes), taken from the
		// entries of a user search as they come: every value of each name, found by DN the way the search's
		// result tree would find it. Entries whose ranged values could not be completed are left out (their
		// members are read as before, and fail there as before).
		class CMemberValues
		{
		public:
			explicit CMemberValues(TCVector<CStr> const &_Names)
			{
				for (umint i = 0; i < _Names.f_GetLen(); ++i)
					m_Names.push_back(CMStr(_Names[i]));
			}

			void f_AddPage(CRegistryMulti const &_Page)
			{
				for (CRegistryMulti const *pEntry = _Page.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
				{
					CEntry &Entry = m_Entries.emplace_back();
					Entry.m_DN = pEntry->f_GetKey();
					Entry.m_iValues = m_Values.size();
					for (size_t i = 0; i < m_Names.size(); ++i)
					{
						for (auto Iterator = pEntry->f_FindFirstChild(m_Names[i]); Iterator && Iterator->f_GetKey() == m_Names[i]; ++Iterator)
							m_Values.emplace_back(i, Iterator->f_GetValue());
					}
					Entry.m_nValues = m_Values.size() - Entry.m_iValues;
				}
			}

			void f_LeaveOut(CMStr const &_DN)
			{
				m_LeftOut[_DN] = true;
			}

			// After the last page: ordered for f_Find, as the result tree orders its keys.
			void f_Seal()
			{
				NVel::NRegistry::CRegistryKeyCompare Compare;
				std::stable_sort(m_Entries.begin(), m_Entries.end(), [&](CEntry const &_Left, CEntry const &_Right) { return Compare(_Left.m_DN, _Right.m_DN) < 0; });
			}

			// The entry of _DN as a child of o_Tree holding its values of the names, or null.
			CRegistryMulti const *f_Find(CMStr const &_DN, CRegistryMulti &o_Tree) const
			{
				if (m_LeftOut.f_Find(_DN))
					return nullptr;
				NVel::NRegistry::CRegistryKeyCompare Compare;
				auto Found = std::lower_bound(
					m_Entries.begin(), m_Entries.end(), _DN, [&](CEntry const &_Entry, CMStr const &_Key) { return Compare(_Entry.m_DN, _Key) < 0; });
				if (Found == m_Entries.end() || Compare(Found->m_DN, _DN) != 0)
					return nullptr;
				CRegistryMulti &Node = o_Tree.f_AddChild(Found->m_DN);
				for (size_t i = Found->m_iValues; i < Found->m_iValues + Found->m_nValues; ++i)
					Node.f_AddChild(m_Names[m_Values[i].first], true).f_SetValue(m_Values[i].second);
				return &Node;
			}

		private:
			struct CEntry
			{
				CMStr m_DN;
				size_t m_iValues = 0;
				size_t m_nValues = 0;
			};

			std::vector<CMStr> m_Names;
			std::vector<CEntry> m_Entries;
			std::vector<std::pair<size_t, CMStr>> m_Values;
			NVel::NContainer::TCMap<CMStr, bool> m_LeftOut;
		};

		// How a user node searches: its settings, the attributes each entry needs, and what the search asks.
		struct CUserNodeSearch
		{
			CStr m_SearchBase;
			CStr m_SearchScope;
			CStr m_SearchFilter;
			CStr m_NameAttributeList;
			TCVector<CStr> m_NameAttributes;
			CStr m_EmailAttribute;
			CStr m_DisabledAttribute;
			CStr m_GUIDAttribute;
			CStr m_MemberAttribute;
			bool m_bResolveGroups = false;
			CAttributes m_EntryAttributes;
			CAttributes m_NodeAttributes;

			CUserNodeSearch(CRegistryPreserve const &_Node, bool _bEntryReads)
			{
				m_SearchScope = fg_Setting(_Node, "SearchScope", "");
				m_SearchBase = fg_Setting(_Node, "SearchBase", "");
				m_SearchFilter = fg_Setting(_Node, "SearchFilter", "");
				m_EmailAttribute = fg_Setting(_Node, "EmailAttribute", "");
				m_NameAttributeList = fg_Setting(_Node, "ResourceNameAttribute", "");
				m_DisabledAttribute = fg_Setting(_Node, "DisabledAttribute", "");
				m_GUIDAttribute = fg_Setting(_Node, "ResourceGUIDAttribute", "");
				m_MemberAttribute = fg_Setting(_Node, "RecursiveMemberAttribute", "member");
				m_bResolveGroups = fg_IntSetting(_Node, "ResolveGroupsRecursively", "0") != 0;

				m_NameAttributes = fg_NameAttributes(m_NameAttributeList);
				m_EntryAttributes.f_Add(m_EmailAttribute, false);
				m_EntryAttributes.f_Add(m_DisabledAttribute, false);
				m_EntryAttributes.f_Add(m_GUIDAttribute, true);
				for (umint i = 0; i < m_NameAttributes.f_GetLen(); ++i)
					m_EntryAttributes.f_Add(m_NameAttributes[i], false);

				// The search (and the reads of the groups it expands) bring the users' attributes with them.
				if (!_bEntryReads)
					m_NodeAttributes = m_EntryAttributes;
				if (m_bResolveGroups)
				{
					m_NodeAttributes.f_AddNew(mc_pObjectClass, false);
					m_NodeAttributes.f_AddNew(m_MemberAttribute, false);
				}
			}

			// The search's entries are taken page by page as the visit needs them: unless groups are
			// expanded (that needs every value) or each entry is read again (the search brings names only).
			bool f_Compact(bool _bEntryReads) const
			{
				return !m_bResolveGroups && !_bEntryReads && CFoundEntries(m_EntryAttributes.m_Names).f_Fits();
			}
		};
	}

	// A user node's search made before the group nodes of its connection: its entries wait for the node's
	// visit, and the group nodes take members from them. What the search met (entries cut short, the
	// failure that ended it) is said by the node at its own turn, as if the search were made there.
	class CDirectorySync::CUserSearches
	{
	public:
		struct CSearch
		{
			CRegistryPreserve const *m_pNode = nullptr;
			CAttributes m_Sent;
			std::unique_ptr<CFoundEntries> m_pFound;
			std::unique_ptr<CMemberValues> m_pMembers;
			std::vector<std::pair<CStr, CLDAPException>> m_CutShort;
			std::exception_ptr m_pFailure;
		};

		CSearch *f_Find(CRegistryPreserve const *_pNode)
		{
			for (auto &pSearch : m_Searches)
			{
				if (pSearch->m_pNode == _pNode)
					return pSearch.get();
			}
			return nullptr;
		}

		std::vector<std::unique_ptr<CSearch>> m_Searches;
	};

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

		// Hands each found entry on with its key, name and DN and returns how many had a name. An entry without
		// a name is logged as invalid and left out. With _bReadEach every entry is first read again on its
		// own with _Attributes (the earlier reading); a failed read is counted and the entry skipped.
		// _fForEachFound(fVisit) calls fVisit with each found entry (a node keyed by its DN), in order.
		template <typename t_FForEachFound, typename t_FOnEntry>
		mint f_VisitNamedEntries(CLDAPConnection &_Connection, t_FForEachFound &&_fForEachFound, CAttributes const &_Attributes, bool _bReadEach,
			TCVector<CStr> const &_NameAttributes, char const *_pResultLabel, char const *_pInvalidLabel, CStr const &_NoNameReason,
			t_FOnEntry &&_fOnEntry)
		{
			mint nNamed = 0;
			_fForEachFound([&](CRegistryMulti const &_Found) {
				m_Sync.m_Services.f_SafePoint();
				CStr DN = fg_Str(_Found.f_GetKey());
				CRegistryMulti const *pEntry = &_Found;
				CRegistryMulti Read;
				if (_bReadEach)
				{
					CAttributes Sent = _Attributes.f_ToSend();
					try
					{
						_Connection.f_LDAPQuery(Read, DN, CStr(), CStr(), Sent.m_Names, Sent.m_Binary);
					}
					catch (CLDAPException const &_Exception)
					{
						m_Sync.fp_FailedRead(_Exception, DN);
						return;
					}
					pEntry = fg_OnlyEntry(Read);
					if (!pEntry)
						m_Sync.fp_FailedRead(_Connection, DN);
				}
				if (m_bResults)
					f_ResultLine(_pResultLabel, DN, pEntry, _Attributes);

				CStr Name = pEntry ? fg_FindName(*pEntry, _NameAttributes) : CStr();
				if (Name.f_IsEmpty())
				{
					if (m_bOn)
						f_InvalidLine(_pInvalidLabel, DN, _NoNameReason);
					return;
				}
				++nNamed;
				CLDAPObjectKey Key;
				CDirectorySync::fs_DNToDomain(Key, DN, Name);
				// The entries of a node mostly share one domain: one text for all of them, not one each.
				if (fg_Same(Key.m_Domain, m_LastDomain))
					Key.m_Domain = m_LastDomain;
				else
					m_LastDomain = Key.m_Domain;
				_fOnEntry(*pEntry, Key, Name, DN);
			});
			return nNamed;
		}

	private:
		void fp_Write(CStr const &_Line, int32_t &io_Count)
		{
			m_Sync.m_Services.f_Log(_Line);
			++io_Count;
			if (io_Count < m_MaxEmailLines)
				m_Sync.m_Tables.m_ChangeLog.f_AddLogged(_Line);
			else if (io_Count == m_MaxEmailLines)
				m_Sync.m_Tables.m_ChangeLog += fg_Format(mc_pRemainder, fg_LogFileNameForMail(m_Sync.m_Services));
		}

		CDirectorySync &m_Sync;
		bool m_bOn = false;
		bool m_bResults = false;
		bool m_bAttributes = false;
		int32_t m_MaxEmailLines = 100;
		int32_t m_nResultLines = 0;
		int32_t m_nInvalidLines = 0;
		CStr m_LastDomain;
	};

	void CDirectorySync::fp_FailedRead(CLDAPException const &_Exception, CStr const &_DN)
	{
		// The connection's own trouble (server down, time-out, ...) is thrown on here: the run ends.
		m_Services.f_AddErrorToReport(_Exception);
		m_ReadCompleteness.f_FailedRead(CStr(_Exception.f_GetMessage()), _DN);
	}

	void CDirectorySync::fp_FailedRead(CLDAPConnection &_Connection, CStr const &_DN)
	{
		// Reported like a missing entry: the directory answered, but not with the entry that was listed.
		fp_FailedRead(
			CLDAPException(__FILE__, __LINE__, fg_Format(mc_pNoEntry, _Connection.f_GetServerName(), _DN), &_Connection, LDAP_NO_SUCH_OBJECT), _DN);
	}

	void CDirectorySync::fp_StaleMember(CLDAPConnection &_Connection, CStr const &_Group, CStr const &_MemberDN)
	{
		CStr Text = fg_Format(mc_pStaleMember, _Group, _Connection.f_GetServerName(), _MemberDN);
		if (m_StaleMembers.f_Find(Text))
			return;
		m_StaleMembers.f_Insert(Text);
		m_StaleMemberTexts.f_Insert(Text);
		m_Services.f_Log(Text);
	}

	void CDirectorySync::fp_FailedAttribute(CLDAPConnection &_Connection, CStr const &_DN, CStr const &_Attribute)
	{
		// An access rule may hide one attribute of an entry that is there: what it would have said is not known.
		CLDAPException Exception(__FILE__, __LINE__, fg_Format(mc_pNoAttribute, _Connection.f_GetServerName(), _DN, _Attribute), &_Connection,
			LDAP_NO_SUCH_ATTRIBUTE);
		m_Services.f_AddErrorToReport(Exception);
		m_ReadCompleteness.f_FailedAttribute(CStr(Exception.f_GetMessage()));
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
		// What the group nodes' member reads ask for: a user search that asks for it too answers them for
		// the users it returns (the directory's users are mostly both), with no read of their own.
		CAttributes MemberNames;
		for (umint i = 0; m_bMemberBatches && !m_bEntryReads && i < _GroupNodes.f_GetLen(); ++i)
		{
			CStr AssignAttribute = fg_Setting(*_GroupNodes[i], "ResourceAssignAttribute", "");
			if (AssignAttribute.f_IsEmpty())
				continue;
			MemberNames.f_AddNew(fg_Setting(*_GroupNodes[i], "ResourceAssignGUIDAttribute", ""), true);
			MemberNames.f_AddNew(AssignAttribute, false);
		}
		// A search that ends the run (a silent server) is booked where it waited.
		CSyncStageClock::CFailedStage Stage(m_StageClock, "user searches");
		for (umint i = 0; !MemberNames.m_Names.f_IsEmpty() && i < _UserNodes.f_GetLen(); ++i)
		{
			// A query whose identity settings cannot be read is not searched at all (said at its turn).
			int32_t Unused = 0;
			if (!fp_QueryIdentityReads(*_UserNodes[i], true, Unused))
				continue;
			CUserNodeSearch Node(*_UserNodes[i], m_bEntryReads);
			if (!Node.f_Compact(m_bEntryReads))
				continue;
			auto &pSearch = Searches.m_Searches.emplace_back(std::make_unique<CUserSearches::CSearch>());
			CUserSearches::CSearch &Search = *pSearch;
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

	CDirectorySync::CMemberRead const *CDirectorySync::fp_MemberFromUserSearch(CMStr const &_MemberDN, CStr const &_MemberGUIDAttribute,
		CStr const &_MemberAttribute)
	{
		if (!m_pUserSearches)
			return nullptr;
		for (auto const &pSearch : m_pUserSearches->m_Searches)
		{
			if (!pSearch->m_pMembers || !pSearch->m_Sent.f_Brings(_MemberGUIDAttribute, true) || !pSearch->m_Sent.f_Brings(_MemberAttribute, false))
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
				NVel::fg_Sort(Group.m_Members);
				m_ReadCompleteness.f_GroupRead(GUID, Group.m_Name, Group.m_Members, bIncomplete);
			});
		m_ReadCompleteness.f_EndNode();

		if (Log.f_Results())
			m_Tables.m_ChangeLog += mc_pGroupQueryEnd;
	}

	void CDirectorySync::fp_AddMember(CLDAPGroupEntry &_Group, CLDAPConnection &_Connection, bool _bRecursive, CMStr const &_MemberDN,
		CStr const &_MemberGUIDAttribute, CStr const &_MemberAttribute, CVisited &io_Visited, int32_t _Depth, bool &io_bIncomplete)
	{
		CStr DN = fg_Str(_MemberDN);
		CMemberRead const *pRead = m_MemberReads.f_Find(_MemberDN);
		// A member a user search returned (when the batching stopped before its level).
		if (!pRead && !(m_pGroupSearch && m_pGroupSearch->f_FindChild(_MemberDN)))
			pRead = fp_MemberFromUserSearch(_MemberDN, _MemberGUIDAttribute, _MemberAttribute);
		if (!pRead)
		{
			// A member the node's own search returned needs no read of its own.
			CRegistryMulti const *pEntry = m_pGroupSearch ? m_pGroupSearch->f_FindChild(_MemberDN) : nullptr;
			CRegistryMulti Result;
			if (!pEntry)
			{
				m_Services.f_SafePoint();
				CAttributes Attributes;
				Attributes.f_Add(_MemberGUIDAttribute, true);
				Attributes.f_Add(_MemberAttribute, false);
				bool bStale = false;
				try
				{
					_Connection.f_LDAPQuery(Result, DN, CStr(), CStr(), Attributes.m_Names, Attributes.m_Binary);
				}
				catch (CLDAPException const &_Exception)
				{
					bStale = _Exception.f_GetErrorCode() == LDAP_NO_SUCH_OBJECT;
					if (!bStale)
					{
						fp_FailedRead(_Exception, DN);
						io_bIncomplete = true;
						return;
					}
				}
				pEntry = bStale ? nullptr : fg_OnlyEntry(Result);
				if (!pEntry && !bStale)
					fp_FailedRead(_Connection, DN);
				m_MemberReads[_MemberDN].m_bStale = bStale;
			}
			CMemberRead &Read = m_MemberReads[_MemberDN];
			if (pEntry)
				fs_FillMemberRead(Read, *pEntry, _MemberGUIDAttribute, _MemberAttribute);
			pRead = &Read;
		}
		if (!pRead->m_bExists)
		{
			// Read and not found, here or for another group (a nested group fills every group above it); a
			// member that does not exist names nobody.
			if (pRead->m_bStale)
				fp_StaleMember(_Connection, _Group.m_Key.m_Name, DN);
			else
				io_bIncomplete = true;
			return;
		}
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
			fp_AddMember(_Group, _Connection, true, pRead->m_Members[i], _MemberGUIDAttribute, _MemberAttribute, io_Visited, _Depth + 1, io_bIncomplete);
		io_Visited[_MemberDN] = 0;
	}

	void CDirectorySync::fs_FillMemberRead(CMemberRead &o_Read, CRegistryMulti const &_Entry, CStr const &_MemberGUIDAttribute, CStr const &_MemberAttribute)
	{
		o_Read.m_bExists = true;
		o_Read.m_GUID = fg_First(_Entry, _MemberGUIDAttribute, mc_Invalid);
		o_Read.m_Members.f_SetLen(0);
		if (_MemberAttribute.f_IsEmpty())
			return;
		CMStr Member(_MemberAttribute);
		for (auto Iterator = _Entry.f_FindFirstChild(Member); Iterator && Iterator->f_GetKey() == Member; ++Iterator)
			o_Read.m_Members.f_Insert(Iterator->f_GetValue());
	}

	void CDirectorySync::fp_BatchRead(CLDAPConnection &_Connection, TCVector<CMStr> const &_DNs, TCVector<CStr> const &_Names,
		TCVector<bool> const &_Binary, NVel::NFunctional::TCFunction<void(CMStr const &_DN, CRegistryMulti const &_Entry)> const &_fReturned)
	{
		// The requests of one parent: first RDN (type in lower case, value) -> the DNs that name it.
		struct CParent
		{
			std::wstring m_Parent;
			std::map<std::string, std::vector<CMStr>> m_Names;
			std::vector<std::string> m_Terms; // in the order first met, one per name
		};
		std::vector<CParent> Parents;
		std::map<std::wstring, size_t> ParentIndex;
		// Requested DNs handed on already (the first entry a batch returned for one counts).
		NVel::NContainer::TCMap<CMStr, bool> HandedOn;
		auto fKey = [](CFirstRDN const &_RDN) {
			std::string Key;
			for (char Char : _RDN.m_Type)
				Key += (Char >= 'A' && Char <= 'Z') ? char(Char + 32) : Char;
			return Key + '=' + _RDN.m_Value;
		};
		for (umint i = 0; i < _DNs.f_GetLen(); ++i)
		{
			CFirstRDN RDN;
			if (!fg_SplitFirstRDN(_DNs[i].f_GetWStr(true), RDN))
				continue;
			auto [Place, bNew] = ParentIndex.emplace(RDN.m_Parent, Parents.size());
			if (bNew)
				Parents.push_back(CParent{RDN.m_Parent, {}, {}});
			CParent &Parent = Parents[Place->second];
			auto &Named = Parent.m_Names[fKey(RDN)];
			if (Named.empty())
				Parent.m_Terms.push_back(fg_EqualityFilterTerm(RDN.m_Type, RDN.m_Value));
			Named.push_back(_DNs[i]);
		}

		for (CParent const &Parent : Parents)
		{
			CStr Base = fg_Str(CMStr(CWStr::fs_FromUTF16(Parent.m_Parent.c_str(), mint(Parent.m_Parent.size()))));
			for (size_t Start = 0; Start < Parent.m_Terms.size(); Start += size_t(mc_MemberBatchTerms))
			{
				if (m_bBatchesStopped)
					return;
				size_t End = std::min(Parent.m_Terms.size(), Start + size_t(mc_MemberBatchTerms));
				std::string Filter = "(|";
				for (size_t i = Start; i < End; ++i)
					Filter += Parent.m_Terms[i];
				Filter += ")";

				m_Services.f_SafePoint();
				// Each batch's tree goes once its entries are taken: the 100,000 members of a large node are
				// never held as trees at once.
				auto pResult = std::make_unique<CRegistryMulti>();
				try
				{
					_Connection.f_LDAPQuery(*pResult, Base, CStr(Filter.c_str()), CStr("OneLevel"), _Names, _Binary);
				}
				catch (CLDAPException const &_Exception)
				{
					// Any refusal (a parent the account may not search, a size or administrative limit, ...):
					// these members are read one by one. Gone or hung: so is the rest.
					uint32_t Code = _Exception.f_GetErrorCode();
					if (fg_IsConnectionLost(Code) || Code == LDAP_TIMEOUT)
						m_bBatchesStopped = true;
					continue;
				}
				for (CRegistryMulti const *pEntry = pResult->f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
				{
					CFirstRDN Returned;
					if (!fg_SplitFirstRDN(pEntry->f_GetKey().f_GetWStr(true), Returned) || !fg_SameIgnoringASCIICase(Returned.m_Parent, Parent.m_Parent))
						continue;
					auto Named = Parent.m_Names.find(fKey(Returned));
					if (Named == Parent.m_Names.end())
						continue;
					for (CMStr const &DN : Named->second)
					{
						if (!HandedOn.f_Find(DN))
						{
							HandedOn[DN] = true;
							_fReturned(DN, *pEntry);
						}
					}
				}
			}
		}
	}

	void CDirectorySync::fp_ReadMembersInBatches(CLDAPConnection &_Connection, CRegistryMulti const &_Found, CStr const &_MemberGUIDAttribute,
		CStr const &_MemberAttribute, bool _bRecursive)
	{
		if (_MemberAttribute.f_IsEmpty())
			return;
		// What a member query asks for, exactly.
		CAttributes Attributes;
		Attributes.f_Add(_MemberGUIDAttribute, true);
		Attributes.f_Add(_MemberAttribute, false);
		CMStr Member(_MemberAttribute);
		auto fAddMembers = [&](CRegistryMulti const &_Entry, TCVector<CMStr> &o_Level) {
			for (auto Iterator = _Entry.f_FindFirstChild(Member); Iterator && Iterator->f_GetKey() == Member; ++Iterator)
				o_Level.f_Insert(Iterator->f_GetValue());
		};

		TCVector<CMStr> Level;
		for (CRegistryMulti const *pEntry = _Found.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
			fAddMembers(*pEntry, Level);
		NVel::NContainer::TCMap<CMStr, bool> Seen;
		// Level n holds the members n levels below the node's groups: fp_AddMember expands no deeper.
		for (int32_t Depth = 0; !Level.f_IsEmpty() && Depth <= mc_MaxNesting && !m_bBatchesStopped; ++Depth)
		{
			TCVector<CMStr> ToRead;
			TCVector<CMStr> Next;
			for (umint i = 0; i < Level.f_GetLen(); ++i)
			{
				CMStr const &DN = Level[i];
				if (Seen.f_Find(DN))
					continue;
				Seen[DN] = true;
				if (CMemberRead const *pRead = m_MemberReads.f_Find(DN))
				{
					for (umint k = 0; _bRecursive && k < pRead->m_Members.f_GetLen(); ++k)
						Next.f_Insert(pRead->m_Members[k]);
					continue;
				}
				if (CRegistryMulti const *pEntry = m_pGroupSearch ? m_pGroupSearch->f_FindChild(DN) : nullptr)
				{
					if (_bRecursive)
						fAddMembers(*pEntry, Next);
					continue;
				}
				if (CMemberRead const *pRead = fp_MemberFromUserSearch(DN, _MemberGUIDAttribute, _MemberAttribute))
				{
					for (umint k = 0; _bRecursive && k < pRead->m_Members.f_GetLen(); ++k)
						Next.f_Insert(pRead->m_Members[k]);
					continue;
				}
				ToRead.f_Insert(DN);
			}
			// A slice of the level at a time: the batches' bookkeeping of 100,000 names at once is tens of MB.
			for (umint Start = 0; Start < ToRead.f_GetLen() && !m_bBatchesStopped; Start += mc_MemberBatchSlice)
			{
				TCVector<CMStr> Slice;
				for (umint i = Start; i < ToRead.f_GetLen() && i < Start + mc_MemberBatchSlice; ++i)
					Slice.f_Insert(ToRead[i]);
				fp_BatchRead(_Connection, Slice, Attributes.m_Names, Attributes.m_Binary, [&](CMStr const &_DN, CRegistryMulti const &_Entry) {
					fs_FillMemberRead(m_MemberReads[_DN], _Entry, _MemberGUIDAttribute, _MemberAttribute);
				});
			}
			// The next level's members in the order of this level's DNs, as before. A DN of ToRead is in the
			// member reads only when a batch of this level returned it (ToRead holds no DN read before).
			for (umint i = 0; _bRecursive && i < ToRead.f_GetLen(); ++i)
			{
				CMemberRead const *pRead = m_MemberReads.f_Find(ToRead[i]);
				if (!pRead)
					continue;
				for (umint k = 0; k < pRead->m_Members.f_GetLen(); ++k)
					Next.f_Insert(pRead->m_Members[k]);
			}
			if (!_bRecursive)
				break;
			Level = std::move(Next);
		}
	}

	void CDirectorySync::fp_ResolveGroupMembers(CRegistryMulti &o_Result, CLDAPConnection &_Connection, CRegistryMulti const &_Query,
		CStr const &_GroupClass, CStr const &_UserClass, CStr const &_MemberAttribute, TCVector<CStr> const &_Names, TCVector<bool> const &_Binary,
		CVisited &io_Visited, int32_t _Depth)
	{
		CMStr Member(_MemberAttribute);
		for (CRegistryMulti const *pEntry = _Query.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
		{
			// A user even when it is also of the group class.
			if (fg_Contains(*pEntry, mc_pObjectClass, _UserClass))
			{
				CRegistryMulti &Out = o_Result.f_AddChild(pEntry->f_GetKey());
				for (CRegistryMulti const *pValue = pEntry->f_GetFirstChild(); pValue; pValue = pValue->f_GetNextSibling())
					Out.f_AddChild(pValue->f_GetKey(), true).f_SetValue(pValue->f_GetValue());
				continue;
			}
			if (!fg_Contains(*pEntry, mc_pObjectClass, _GroupClass))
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
				m_Services.f_SafePoint();
				CRegistryMulti MemberResult;
				try
				{
					_Connection.f_LDAPQuery(MemberResult, fg_Str(MemberDN), CStr(), CStr(), _Names, _Binary);
				}
				catch (CLDAPException const &_Exception)
				{
					if (_Exception.f_GetErrorCode() == LDAP_NO_SUCH_OBJECT)
						fp_StaleMember(_Connection, GroupDN, fg_Str(MemberDN));
					else
						fp_FailedRead(_Exception, fg_Str(MemberDN));
					continue;
				}
				if (!MemberResult.f_HasChildren())
				{
					fp_FailedRead(_Connection, fg_Str(MemberDN));
					continue;
				}
				CRegistryMulti Expansion;
				fp_ResolveGroupMembers(Expansion, _Connection, MemberResult, _GroupClass, _UserClass, _MemberAttribute, _Names, _Binary, io_Visited,
					_Depth + 1);
				fg_AppendEntries(o_Result, Expansion);
			}
			io_Visited[pEntry->f_GetKey()] = 0;
		}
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
			CLDAPUserEntry *pUser = m_Tables.m_LDAPUsers.f_Find(GUID);
			if (pUser && pUser->m_pNode == pNode)
				pUser->m_bDisabledUnknown = 1;
		}
		m_ReadCompleteness.f_EndNode();

		if (Log.f_Results())
			m_Tables.m_ChangeLog += mc_pUserQueryEnd;
	}
}
