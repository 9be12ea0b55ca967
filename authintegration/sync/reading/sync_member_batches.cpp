// Group members read in batches before a group node's groups are expanded: per parent DN one one-level
// search of up to mc_MemberBatchTerms names, level by level through the nesting. A batch only fills the
// member reads; what it did not return fp_AddMember reads on its own.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "authintegration/ldap/ldap_dn.h"
#include "authintegration/ldap/ldap_password_check.h"
#include "authintegration/sync/reading/sync_user_searches.h"

namespace NAuthIntegration
{
	using namespace NSyncQuery;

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
		fp_AskPrimaryGroupAttributes(Attributes.m_Names, Attributes.m_Binary);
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
}
