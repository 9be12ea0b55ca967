#pragma once

// The user nodes' searches of one connection made before its group nodes, so that group members the
// users' searches return need no read of their own: the entries kept for the node's own visit, page by
// page, and the member values taken from them.

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/reading/sync_query_attributes.h"

namespace NAuthIntegration
{
	namespace NSyncQuery
	{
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
			NSyncQuery::CAttributes m_Sent;
			std::unique_ptr<NSyncQuery::CFoundEntries> m_pFound;
			std::unique_ptr<NSyncQuery::CMemberValues> m_pMembers;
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

		// The searches of the user nodes whose entries group members may be taken from (those that take their
		// entries page by page), each made now; a connection gone or hung is thrown on.
		void f_Search(CDirectorySync &_Sync, CLDAPConnection &_Connection, NVel::NContainer::TCVector<CRegistryPreserve const *> const &_GroupNodes,
			NVel::NContainer::TCVector<CRegistryPreserve const *> const &_UserNodes);

		std::vector<std::unique_ptr<CSearch>> m_Searches;
	};
}
