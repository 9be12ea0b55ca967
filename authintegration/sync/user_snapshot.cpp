/*
 * Keeps a copy of what the synchronisation's tables say about each directory user, filed by the
 * key of the user table. f_Build flattens each table user, with the server resource it is paired
 * with, through fs_Fill and notes which resources the tables held. f_Find then answers from that
 * copy without the tables. The two invariant checks return nullptr or a text for the first fault
 * found: one judges the copy alone, the other also fills each table user afresh and compares.
 */
#include "authintegration/sync/user_snapshot.h"

#include <cstring>

namespace NAuthIntegration
{
	namespace
	{
		bool fg_Same(CStr const &_Left, CStr const &_Right)
		{
			// Letter case counts: "AAAA" and "aaaa" differ. The lengths are compared first so that
			// memcmp stays within both texts.
			return _Left.f_GetLen() == _Right.f_GetLen() && std::memcmp(_Left.f_GetStr(), _Right.f_GetStr(), size_t(_Left.f_GetLen())) == 0;
		}

		bool fg_SameUser(CDirectoryUser const &_Left, CDirectoryUser const &_Right)
		{
			// A field that fs_Fill starts to set must be compared here too, or the check against
			// the tables cannot notice that it differs.
			return fg_Same(_Left.m_GUID, _Right.m_GUID) && fg_Same(_Left.m_Name, _Right.m_Name) && fg_Same(_Left.m_Domain, _Right.m_Domain)
				&& _Left.m_Resource == _Right.m_Resource && fg_Same(_Left.m_ResourceName, _Right.m_ResourceName)
				&& _Left.m_bDisabled == _Right.m_bDisabled && _Left.m_EnabledMethods == _Right.m_EnabledMethods
				&& _Left.m_bLocked == _Right.m_bLocked && _Left.m_LockFlags == _Right.m_LockFlags && _Left.m_GuestMarker == _Right.m_GuestMarker
				&& _Left.m_AccountFlags == _Right.m_AccountFlags;
		}
	}

	void CUserSnapshot::fs_Fill(CDirectoryUser &o_User, CLDAPUserEntry const &_User)
	{
		// The reset drops whatever the caller's object held, so a user without a resource keeps
		// the defaults.
		o_User = CDirectoryUser();
		o_User.m_GUID = _User.m_GUID;
		o_User.m_Name = _User.m_Name;
		o_User.m_Domain = _User.m_Key.m_Domain;
		o_User.m_bDisabled = _User.m_bDisabled != 0;
		if (CServerResource const *pResource = _User.m_pResource)
		{
			// 0 means unpaired in the snapshot, so a number such as -1 is stored as 0.
			o_User.m_Resource = pResource->m_Resource > 0 ? pResource->m_Resource : 0;
			o_User.m_ResourceName = pResource->m_Name;
			o_User.m_EnabledMethods = pResource->f_GetEnabledMethods();
			o_User.m_bLocked = (pResource->m_LockFlags & mc_LockFlagLocked) != 0;
			o_User.m_LockFlags = pResource->m_LockFlags;
			o_User.m_GuestMarker = pResource->m_Properties.m_GuestMarker;
			o_User.m_AccountFlags = pResource->m_Properties.m_AccountFlags;
		}
	}

	void CUserSnapshot::f_Build(CSyncTables const &_Tables)
	{
		// Built aside and then put in place: an exception while building (memory) keeps the old copy.
		NVel::NContainer::TCMap<CStr, CDirectoryUser> Users;
		// Kept so that the check without tables can still tell whether an entry's resource existed
		// in the run.
		NVel::NContainer::TCSet<int32_t> Resources;
		mint nUsers = 0;
		for (auto Iterator = _Tables.m_ServerResources.f_GetIterator(); Iterator; ++Iterator)
			Resources.f_Insert(Iterator.f_GetKey());
		for (auto Iterator = _Tables.m_LDAPUsers.f_GetIterator(); Iterator; ++Iterator)
		{
			fs_Fill(Users[Iterator.f_GetKey()], Iterator.f_GetValue());
			++nUsers;
		}
		m_Users = std::move(Users);
		m_Resources = std::move(Resources);
		m_nUsers = nUsers;
	}

	void CUserSnapshot::f_Clear()
	{
		m_Users.f_Clear();
		m_Resources.f_Clear();
		m_nUsers = 0;
	}

	bool CUserSnapshot::f_Find(CStr const &_GUID, CDirectoryUser &o_User) const
	{
		// When the GUID is not found, o_User stays as the caller passed it.
		CDirectoryUser const *pUser = m_Users.f_Find(_GUID);
		if (!pUser)
			return false;
		o_User = *pUser;
		return true;
	}

	char const *CUserSnapshot::f_GetInvariantFault() const
	{
		mint nUsers = 0;
		for (auto Iterator = m_Users.f_GetIterator(); Iterator; ++Iterator)
		{
			CDirectoryUser const &User = Iterator.f_GetValue();
			++nUsers;
			if (!fg_Same(Iterator.f_GetKey(), User.m_GUID))
				return "a snapshot entry is filed under another GUID than its own";
			if (User.m_Resource == 0)
			{
				// These are the values an entry must have when fs_Fill found no resource to copy
				// from.
				if (!User.m_ResourceName.f_IsEmpty() || User.m_EnabledMethods != mc_MethodServerPassword || User.m_LockFlags != 0 || User.m_bLocked
					|| User.m_GuestMarker != -1)
					return "an unpaired snapshot entry carries the state of a resource";
			}
			else if (!m_Resources.f_Find(User.m_Resource))
				return "a snapshot entry names a resource that its run's resource table does not hold";
			if (User.m_bLocked != ((User.m_LockFlags & mc_LockFlagLocked) != 0))
				return "a snapshot entry's lock mark disagrees with its lock flags";
		}
		return nUsers == m_nUsers ? nullptr : "the snapshot's user count is wrong";
	}

	char const *CUserSnapshot::f_GetInvariantFault(CSyncTables const &_Tables) const
	{
		if (char const *pFault = f_GetInvariantFault())
			return pFault;
		mint nTableUsers = 0;
		for (auto Iterator = _Tables.m_LDAPUsers.f_GetIterator(); Iterator; ++Iterator)
		{
			++nTableUsers;
			CDirectoryUser const *pUser = m_Users.f_Find(Iterator.f_GetKey());
			if (!pUser)
				return "a user of the tables is missing from the snapshot";
			CDirectoryUser Now;
			fs_Fill(Now, Iterator.f_GetValue());
			if (!fg_SameUser(*pUser, Now))
				return "a snapshot entry differs from the tables it was built from";
		}
		for (auto Iterator = m_Resources.f_GetIterator(); Iterator; ++Iterator)
		{
			if (!_Tables.m_ServerResources.f_Find(Iterator.f_GetKey()))
				return "the snapshot notes a resource that the tables do not hold";
		}
		// Each table user was found above, so a differing count means extra entries: 3 table users
		// against 4 in the snapshot, for example.
		return nTableUsers == m_nUsers ? nullptr : "the snapshot holds users that the tables do not";
	}
}
