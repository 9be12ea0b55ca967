// Stages 6 and 12: LDAP groups and users that no pairing names yet are paired with server groups and
// resources, exactly (names, for users also addresses, equal apart from case) or by fuzzy score. The
// order in which pairs are taken is fuzzy_pairing.h's; this file gathers the two lists, scores the
// admissible pairs and records the pairs taken.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/pairing/fuzzy_pairing.h"
#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;
	using NVel::NContainer::TCVector;

	namespace
	{
		// Change-log texts: keep them exactly.
		constexpr char const *mc_pGroupPaired = "LDAP group '{}\\{}' was automatically paired with Corvane resource group '{}'.\r\n";
		// The placeholders take domain, user name and resource name, in the order fp_PairResources
		// passes them.
		constexpr char const *mc_pUserPaired = "LDAP user '{}\\{}' was automatically paired with Corvane resource '{}'.\r\n";

		// The query node the user came from decides, with one setting for ghost resources and
		// another for normal and QA account ones. A user whose node allows only ghosts is thus
		// never paired with a normal resource, and a resource of another type is never paired at
		// all.
		bool fg_Admissible(CLDAPUserEntry const &_User, CServerResource const &_Resource)
		{
			int32_t Type = _Resource.m_Properties.m_ResourceType;
			if (Type == mc_ResourceTypeGhost)
				return _User.f_Node().m_AutoAssignAlreadyCreatedCorvaneGhostResources != 0;
			if (Type == mc_ResourceTypeNormal || Type == mc_ResourceTypeQAAccount)
				return _User.f_Node().m_AutoAssignAlreadyCreatedCorvaneResources != 0;
			return false;
		}

		// Shared by groups and users, which differ only in the three callbacks. The pairs returned
		// hold positions in _LDAP and _Server, so the caller must leave both lists unchanged until
		// it has applied them. Exact mode uses neither _fScore nor _Strength, and fuzzy mode does
		// not use _fExact.
		template <typename t_CLDAP, typename t_CServer, typename t_FAdmissible, typename t_FScore, typename t_FExact>
		TCVector<CPairCandidate> fg_ChoosePairs(TCVector<t_CLDAP *> const &_LDAP, TCVector<t_CServer *> const &_Server, bool _bFuzzy,
			float _Strength, t_FAdmissible const &_fAdmissible, t_FScore const &_fScore, t_FExact const &_fExact)
		{
			mint nLDAP = mint(_LDAP.f_GetLen());
			mint nServer = mint(_Server.f_GetLen());
			if (!_bFuzzy)
			{
				return fg_ExactPairOrder(nLDAP, nServer,
					[&](mint _iLDAP, mint _iServer)
					{ return _fAdmissible(*_LDAP[_iLDAP], *_Server[_iServer]) && _fExact(*_LDAP[_iLDAP], *_Server[_iServer]); });
			}
			TCVector<CPairCandidate> Candidates;
			// The nesting decides ties, because the later sort is stable: if users 0 and 1 both
			// score -1.0 against resource 0, user 0 gets it.
			for (mint iLDAP = 0; iLDAP < nLDAP; ++iLDAP)
			{
				for (mint iServer = 0; iServer < nServer; ++iServer)
				{
					if (_fAdmissible(*_LDAP[iLDAP], *_Server[iServer]))
						Candidates.f_Insert(CPairCandidate{iLDAP, iServer, _fScore(*_LDAP[iLDAP], *_Server[iServer])});
				}
			}
			return fg_FuzzyPairOrder(Candidates, _Strength);
		}
	}

	// Moves both sides from unpaired to paired in the tables and notes it in the change log;
	// unlike for users, no settings are written here.
	void CDirectorySync::fp_PairGroup(CServerResourceGroup &_Group, CLDAPGroupEntry &_LDAPGroup)
	{
		_Group.m_pLDAPGroup = &_LDAPGroup;
		// Must come before m_GUID is overwritten, while the group still carries the GUID it was
		// indexed under.
		if (_Group.m_bInGUIDIndex)
			m_Tables.f_UnindexServerGroupGUID(_Group);
		_Group.m_GUID = _LDAPGroup.m_GUID;
		// If another server group already holds this GUID in the index, that entry stays and this
		// group is paired without being indexed.
		if (!m_Tables.m_ServerGroupGUIDs.f_Find(_Group.m_GUID))
			m_Tables.f_IndexServerGroupGUID(_Group);
		// The group has one list link, so it has to leave its present list before it joins the
		// paired ones.
		_Group.m_ListLink.f_Unlink();
		m_Tables.m_PairedGroups.f_InsertLast(&_Group);
		_LDAPGroup.m_UnpairedLink.f_Unlink();
		m_Tables.m_ChangeLog += fg_Format(mc_pGroupPaired, _LDAPGroup.m_Key.m_Domain, _LDAPGroup.m_Key.m_Name, _Group.m_Name);
	}

	void CDirectorySync::fp_PairGroups()
	{
		// Both sides are copied into vectors first, because fp_PairGroup unlinks entries from the
		// lists walked here and the pairs refer to fixed positions.
		TCVector<CLDAPGroupEntry *> LDAPGroups;
		m_Tables.m_UnpairedLDAPGroups.f_ForEach(
			[&](CLDAPGroupEntry &_Group)
			{
				// Groups whose node does not allow pairing are dropped here, which is why the
				// admissible callback below accepts everything.
				if (_Group.m_AutoAssignAlreadyCreatedCorvaneResourceGroups != 0)
					LDAPGroups.f_Insert(&_Group);
			});
		TCVector<CServerResourceGroup *> ServerGroups;
		m_Tables.m_UnpairedGroups.f_ForEach([&](CServerResourceGroup &_Group) { ServerGroups.f_Insert(&_Group); });

		TCVector<CPairCandidate> Pairs = fg_ChoosePairs(
			LDAPGroups, ServerGroups, m_bFuzzyMatching, m_Services.f_FuzzyMatchingStrength(),
			[](CLDAPGroupEntry const &, CServerResourceGroup const &) { return true; },
			[](CLDAPGroupEntry const &_LDAP, CServerResourceGroup const &_Server) { return fg_PairNameScore(_Server.m_Name, _LDAP.m_Name); },
			[](CLDAPGroupEntry const &_LDAP, CServerResourceGroup const &_Server)
			{ return fg_SameNameNoCase(_Server.m_Name, _LDAP.m_Name); });
		for (umint i = 0; i < Pairs.f_GetLen(); ++i)
			fp_PairGroup(*ServerGroups[Pairs[i].m_iServer], *LDAPGroups[Pairs[i].m_iLDAP]);
	}

	void CDirectorySync::fp_WritePairingSettings(int32_t _Resource, CStr const &_GUID)
	{
		// The GUID goes first: a run cut between the two writes leaves a resource that is still a pairing
		// candidate (the next run pairs it again by the same rules, or stage 13 finishes the creation it
		// belonged to), rather than one marked managed that names nobody and would be locked.
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		KVXSdk::KVXCustomSettingsValue Value;
		// The stored text is a dollar sign directly followed by the GUID: a GUID of ab12 is
		// written as $ab12.
		Value.m_Value = fg_Wide(CStr("$") + _GUID);
		Session.ResourceSetCustomSettingsValue(_Resource, m_Services.f_Identifier(), mc_pLDAPGUIDPath, Value);
		Value.m_Value = L"1";
		Session.ResourceSetCustomSettingsValue(_Resource, m_Services.f_Identifier(), mc_pCheckButtonPath, Value);
	}

	// Changes only the tables: resource and user point at each other, and both leave the lists
	// they were in. The change log, the server settings and the logins are left to
	// fp_PairResources.
	void CDirectorySync::fp_PairResource(CServerResource &_Resource, CLDAPUserEntry &_User)
	{
		_Resource.m_pLDAPUser = &_User;
		_User.m_pResource = &_Resource;
		// The order matters: the resource leaves the index under its old GUID, takes the user's,
		// and is then indexed again by a call that is handed nothing but the resource.
		_Resource.m_LDAPGUIDLink.f_Unlink();
		_Resource.m_LDAPGUID = _User.m_GUID;
		m_Tables.f_IndexResourceLDAPGUID(_Resource);
		_Resource.m_ListLink.f_Unlink();
		m_Tables.m_PairedResources.f_InsertLast(&_Resource);
		_User.m_ListLink.f_Unlink();
	}

	// Pairs users with candidate resources from copies of both lists, since fp_PairResource
	// unlinks entries while the pairs are being applied.
	void CDirectorySync::fp_PairResources()
	{
		TCVector<CLDAPUserEntry *> Users;
		m_Tables.m_LDAPUserList.f_ForEach([&](CLDAPUserEntry &_User) { Users.f_Insert(&_User); });
		TCVector<CServerResource *> Resources;
		m_Tables.m_CandidateResources.f_ForEach([&](CServerResource &_Resource) { Resources.f_Insert(&_Resource); });

		TCVector<CPairCandidate> Pairs = fg_ChoosePairs(
			Users, Resources, m_bFuzzyMatching, m_Services.f_FuzzyMatchingStrength(), fg_Admissible,
			[](CLDAPUserEntry const &_User, CServerResource const &_Resource)
			{ return fg_PairResourceScore(_Resource.m_Name, _User.m_Name, _Resource.m_Email, _User.m_Email); },
			[](CLDAPUserEntry const &_User, CServerResource const &_Resource)
			{ return fg_ExactResourceMatch(_Resource.m_Name, _User.m_Name, _Resource.m_Email, _User.m_Email); });
		for (umint i = 0; i < Pairs.f_GetLen(); ++i)
		{
			// m_iServer belongs to Resources and m_iLDAP to Users. Both are plain indexes, so a
			// mix-up would compile.
			CServerResource &Resource = *Resources[Pairs[i].m_iServer];
			CLDAPUserEntry &User = *Users[Pairs[i].m_iLDAP];
			fp_PairResource(Resource, User);
			m_Tables.m_ChangeLog += fg_Format(mc_pUserPaired, User.m_Key.m_Domain, User.m_Key.m_Name, Resource.m_Name);
			fp_WritePairingSettings(Resource.m_Resource, User.m_GUID);
			fp_LoginsFollow(Resource);
			// Comes last in the round, so that each pair has its tables, log line, settings and
			// logins done before the safe point is reached.
			m_Services.f_SafePoint();
		}
	}
}
