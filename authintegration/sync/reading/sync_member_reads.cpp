// Group members read one by one: a group node's members and nested groups (fp_AddMember), the groups a
// user node expands (fp_ResolveGroupMembers), and a member read's record.

#include "authintegration/sync/reading/sync_primary_groups.h"
#include "authintegration/sync/reading/sync_user_searches.h"

namespace NAuthIntegration
{
	using namespace NSyncQuery;

	namespace
	{
		// Texts of the log: keep them exactly as they are.
		constexpr char const *mc_pCycle = "LDAP group nesting loops back to '{}' (below '{}'); it is not expanded again";
		constexpr char const *mc_pTooDeep = "LDAP group nesting below '{}' is deeper than {} levels; '{}' is not expanded";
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
				fp_AskPrimaryGroupAttributes(Attributes.m_Names, Attributes.m_Binary);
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
				fp_StaleMember(_Connection, _Group.m_Key.m_Name, _Group.m_GUID, DN);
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
		if (pRead->m_bGroup)
			fp_AddPrimaryMembers(_Group, _Connection, DN, pRead->m_SID, io_bIncomplete);
		// Map nodes stay where they are while the recursion adds others.
		for (umint i = 0; i < pRead->m_Members.f_GetLen(); ++i)
			fp_AddMember(_Group, _Connection, true, pRead->m_Members[i], _MemberGUIDAttribute, _MemberAttribute, io_Visited, _Depth + 1, io_bIncomplete);
		io_Visited[_MemberDN] = 0;
	}

	void CDirectorySync::fs_FillMemberRead(CMemberRead &o_Read, CRegistryMulti const &_Entry, CStr const &_MemberGUIDAttribute, CStr const &_MemberAttribute)
	{
		o_Read.m_bExists = true;
		o_Read.m_GUID = fg_First(_Entry, _MemberGUIDAttribute, mc_Invalid);
		o_Read.m_SID = fg_First(_Entry, CPrimaryGroupMembers::mc_pSIDAttribute, mc_Empty);
		o_Read.m_bGroup = _Entry.f_FindChild(CMStr(CPrimaryGroupMembers::mc_pGroupTypeAttribute)) != nullptr;
		o_Read.m_Members.f_SetLen(0);
		if (_MemberAttribute.f_IsEmpty())
			return;
		CMStr Member(_MemberAttribute);
		for (auto Iterator = _Entry.f_FindFirstChild(Member); Iterator && Iterator->f_GetKey() == Member; ++Iterator)
			o_Read.m_Members.f_Insert(Iterator->f_GetValue());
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
						fp_StaleMember(_Connection, GroupDN, CStr(), fg_Str(MemberDN));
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
			// A domain controller's group (its entry came with objectSid: asked only of one) lists its members
			// by primary group nowhere in its member values.
			if (CRegistryMulti const *pSID = pEntry->f_FindChild(CMStr(CPrimaryGroupMembers::mc_pSIDAttribute)))
			{
				CRegistryMulti Primary;
				fp_ReadPrimaryEntries(Primary, _Connection, GroupDN, fg_Str(pSID->f_GetValue()), _Names, _Binary);
				CRegistryMulti Expansion;
				fp_ResolveGroupMembers(Expansion, _Connection, Primary, _GroupClass, _UserClass, _MemberAttribute, _Names, _Binary, io_Visited, _Depth + 1);
				fg_AppendEntries(o_Result, Expansion);
			}
			io_Visited[pEntry->f_GetKey()] = 0;
		}
	}
}
