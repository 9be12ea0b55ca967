/*
 * Turns a directory user and its paired resource into the entry that logins read, stores such
 * entries, and checks them. fs_FillEntry writes the directory's part, then one fs_FillResource
 * chooses the login methods and the other writes the resource's part. f_Clear, f_Take and f_Insert
 * change the map and m_nUsers together, because f_GetCount answers from that counter. The check
 * against the tables rebuilds each user through the same fill code and compares the result with
 * the stored entry.
 */
#include "authintegration/sync/state/user_snapshot.h"

#include <cstring>

namespace NAuthIntegration
{
	namespace
	{
		bool fg_Same(CStr const &_Left, CStr const &_Right)
		{
			// Comparing the lengths first keeps memcmp inside both texts. The encoding tag is left
			// out here, unlike in the state file's fg_SameText.
			return _Left.f_GetLen() == _Right.f_GetLen() && std::memcmp(_Left.f_GetStr(), _Right.f_GetStr(), size_t(_Left.f_GetLen())) == 0;
		}

		bool fg_SameUser(CDirectoryUser const &_Left, CDirectoryUser const &_Right)
		{
			// A field added to the fill functions must be added here too, or the check against the
			// tables will not notice when it goes stale.
			return fg_Same(_Left.m_GUID, _Right.m_GUID) && fg_Same(_Left.m_Name, _Right.m_Name) && fg_Same(_Left.m_Domain, _Right.m_Domain)
				&& _Left.m_Resource == _Right.m_Resource && fg_Same(_Left.m_ResourceName, _Right.m_ResourceName)
				&& _Left.m_bDisabled == _Right.m_bDisabled && _Left.m_EnabledMethods == _Right.m_EnabledMethods
				&& _Left.m_bLocked == _Right.m_bLocked && _Left.m_LockFlags == _Right.m_LockFlags && _Left.m_GuestMarker == _Right.m_GuestMarker
				&& _Left.m_AccountFlags == _Right.m_AccountFlags;
		}
	}

	void CUserSnapshot::fs_FillResource(CDirectoryUser &io_User, CServerResource const *_pResource, int32_t _EnabledMethods)
	{
		// A fresh object supplies the defaults, so a resource that is no longer paired leaves
		// nothing behind in the entry.
		CDirectoryUser Unpaired;
		io_User.m_Resource = Unpaired.m_Resource;
		io_User.m_ResourceName = Unpaired.m_ResourceName;
		io_User.m_EnabledMethods = Unpaired.m_EnabledMethods;
		io_User.m_bLocked = Unpaired.m_bLocked;
		io_User.m_LockFlags = Unpaired.m_LockFlags;
		io_User.m_GuestMarker = Unpaired.m_GuestMarker;
		io_User.m_AccountFlags = Unpaired.m_AccountFlags;
		if (!_pResource)
			return;
		io_User.m_Resource = _pResource->m_Resource > 0 ? _pResource->m_Resource : 0;
		io_User.m_ResourceName = _pResource->m_Name;
		io_User.m_EnabledMethods = _EnabledMethods;
		// Derived from the flags, which are what the state file stores; the loader applies the
		// same mask to get the mark back.
		io_User.m_bLocked = (_pResource->m_LockFlags & mc_LockFlagLocked) != 0;
		io_User.m_LockFlags = _pResource->m_LockFlags;
		io_User.m_GuestMarker = _pResource->m_Properties.m_GuestMarker;
		io_User.m_AccountFlags = _pResource->m_Properties.m_AccountFlags;
	}

	void CUserSnapshot::fs_FillResource(CEntry &io_Entry, CServerResource const *_pResource)
	{
		// A resource set to mc_MethodsDefault has no methods of its own and takes those of the
		// user's query node. These come from the entry, so they are still at hand once the tables
		// are cleared.
		int32_t Methods = mc_MethodServerPassword;
		if (_pResource)
			Methods = _pResource->m_AuthMethods != mc_MethodsDefault ? _pResource->m_AuthMethods : io_Entry.m_NodeMethods;
		fs_FillResource(io_Entry.m_User, _pResource, Methods);
	}

	void CUserSnapshot::fs_Fill(CDirectoryUser &o_User, CLDAPUserEntry const &_User, CServerResource const *_pResource)
	{
		CEntry Entry;
		fs_FillEntry(Entry, _User, _pResource);
		o_User = static_cast<CDirectoryUser &&>(Entry.m_User);
	}

	void CUserSnapshot::fs_FillEntry(CEntry &o_Entry, CLDAPUserEntry const &_User, CServerResource const *_pResource)
	{
		CDirectoryUser &User = o_Entry.m_User;
		User = CDirectoryUser();
		User.m_GUID = _User.m_GUID;
		User.m_Name = _User.m_Name;
		User.m_Domain = _User.m_Key.m_Domain;
		User.m_bDisabled = _User.m_bDisabled != 0;
		o_Entry.m_KeyName = _User.m_Key.m_Name;
		// Set together with m_bUnconfirmed below: an entry that is both read and unconfirmed is an
		// invariant fault.
		o_Entry.m_State = EEntryState_Read;
		// Must be set before fs_FillResource, which falls back on it.
		o_Entry.m_NodeMethods = _User.f_Node().m_DefaultEnabledAuthenticationMethods;
		o_Entry.m_bUnconfirmed = false;
		fs_FillResource(o_Entry, _pResource);
	}

	void CUserSnapshot::f_Clear()
	{
		m_Users.f_Clear();
		m_nUsers = 0;
	}

	void CUserSnapshot::f_Take(CLDAPUserEntry const &_User, CServerResource const *_pResource)
	{
		// Looked up first because the map's index operator adds a missing key without saying so,
		// and the count must grow for new users alone.
		CEntry *pEntry = m_Users.f_Find(_User.m_GUID);
		if (!pEntry)
		{
			pEntry = &m_Users[_User.m_GUID];
			++m_nUsers;
		}
		fs_FillEntry(*pEntry, _User, _pResource);
	}

	void CUserSnapshot::f_Unconfirm()
	{
		for (auto Iterator = m_Users.f_GetIterator(); Iterator; ++Iterator)
		{
			CEntry &Entry = Iterator.f_GetValue();
			Entry.m_bUnconfirmed = true;
			// A gone entry stays gone; a read one drops to kept, since the new session has not
			// read it.
			if (Entry.m_State == EEntryState_Read)
				Entry.m_State = EEntryState_Kept;
		}
	}

	bool CUserSnapshot::f_Insert(CEntry &&_Entry)
	{
		// The entry already there wins, so loading a stored state cannot overwrite what a run has
		// read since.
		if (m_Users.f_Find(_Entry.m_User.m_GUID))
			return false;
		CStr GUID = _Entry.m_User.m_GUID;
		m_Users[GUID] = static_cast<CEntry &&>(_Entry);
		++m_nUsers;
		return true;
	}

	bool CUserSnapshot::f_Find(CStr const &_GUID, CDirectoryUser &o_User) const
	{
		CEntry const *pEntry = m_Users.f_Find(_GUID);
		if (!pEntry)
			return false;
		// Copies the login's part whatever the entry's state; the unconfirmed mark stays behind,
		// and a caller that needs it uses f_FindEntry.
		o_User = pEntry->m_User;
		return true;
	}

	char const *CUserSnapshot::f_GetInvariantFault() const
	{
		mint nUsers = 0;
		for (auto Iterator = m_Users.f_GetIterator(); Iterator; ++Iterator)
		{
			CDirectoryUser const &User = Iterator.f_GetValue().m_User;
			++nUsers;
			if (!fg_Same(Iterator.f_GetKey(), User.m_GUID))
				return "a snapshot entry is filed under another GUID than its own";
			if (Iterator.f_GetValue().m_bUnconfirmed && Iterator.f_GetValue().m_State == EEntryState_Read)
				return "a snapshot entry from before the session counts as read by it";
			// Resource 0 means unpaired, so leftovers of a former pairing show up here.
			if (User.m_Resource == 0)
			{
				if (!User.m_ResourceName.f_IsEmpty() || User.m_EnabledMethods != mc_MethodServerPassword || User.m_LockFlags != 0 || User.m_bLocked
					|| User.m_GuestMarker != -1)
					return "an unpaired snapshot entry carries the state of a resource";
			}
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
			CEntry const *pEntry = m_Users.f_Find(Iterator.f_GetKey());
			if (!pEntry)
				return "a user of the tables is missing from the snapshot";
			if (pEntry->m_State != EEntryState_Read)
				return "a user of the tables has a snapshot entry of a user it did not read";
			CDirectoryUser Now;
			// Uses the pairing recorded in the tables, so a merge that was given another pairing
			// can differ here without being wrong.
			fs_Fill(Now, Iterator.f_GetValue(), Iterator.f_GetValue().m_pResource);
			if (!fg_SameUser(pEntry->m_User, Now) || !fg_Same(pEntry->m_KeyName, Iterator.f_GetValue().m_Key.m_Name))
				return "a snapshot entry differs from the tables it was built from";
		}
		// The loop above proved that each table user has a read entry, so equal counts leave no
		// room for extra ones. With 3 table users and 4 read entries, one entry claims a reading
		// that did not happen.
		mint nRead = 0;
		for (auto Iterator = m_Users.f_GetIterator(); Iterator; ++Iterator)
			nRead += Iterator.f_GetValue().m_State == EEntryState_Read;
		return nRead == nTableUsers ? nullptr : "the snapshot counts users as read that the tables do not hold";
	}
}
