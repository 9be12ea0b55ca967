#pragma once

// What the logins see of the synchronisation: every LDAP user the runs read, by GUID key text, each
// with what a login needs of its paired resource.
//
//   run:   stage 2 clears the tables ... reading ... merge (read-only pairing) ... stages 12-17, each
//          pairing, creation or resource write taken as it is made (f_Take) ... merge
//   login: f_Find(GUID) -> CDirectoryUser          (any time, also at a safe point inside a run)
//
// A run builds its tables in place, so between its stage 2 and the end of its resource writes they
// are half read or half changed; the logins that the worker answers at a safe point inside the run
// read this copy instead. A merge takes every user the run read (new, renamed, changed: its entry is
// replaced), keeps the entries of users it missed, and lets the caller decide for each of those
// whether its absence is confirmed: the entry then follows its resource (locked by that run) or goes.
// So a run that missed users, a run that ended at a second directory's login, or one whose reads
// failed in part never takes a user away from the logins that it did not find gone.
//
// Every run merges twice: when its reading ends (so a run that ends early or fails later still gave
// them what it read), pairing the users read with their managed resources as the server holds them
// (the resources' LDAPGUID), without the run's writes; and after stage 18, with the pairing the run
// made and the verdicts on the users it missed. Between the two, an account the run pairs or creates
// joins as soon as its pairing is written (before anything else of the run can fail), and a resource
// the run writes is taken as written: a welcome mail's account logs in at once.
//
// The entries outlive the session and the process (user_snapshot_file.h keeps them in the state
// file). An entry from before the current session is unconfirmed: its resource part is what the
// server held then, so the directory asks the server for that resource before a login uses it, and a
// run that reads the server's resources takes the resource as it is now.
//
// The entries are copies (texts shared by reference count): nothing here points into the tables, so
// clearing the tables never leaves a dangling entry. A merge updates the entries in place. fs_Fill is
// the one place that turns a table entry into what a login sees.

#include <cstdint>

#include "authintegration/services/integration_services.h"
#include "authintegration/sync/sync_tables.h"
#include "vel/core/containers/map.h"

namespace NAuthIntegration
{
	class CUserSnapshot
	{
	public:
		enum EEntryState : int32_t
		{
			EEntryState_Read, // the last merge read the user
			EEntryState_Kept, // missed, its absence not confirmed
			EEntryState_Gone, // its absence was confirmed; the entry follows its resource
		};
		struct CEntry
		{
			CDirectoryUser m_User;
			CStr m_KeyName; // the name of the user's object key (the choices name users by it)
			EEntryState m_State = EEntryState_Read;
			// The login methods of the user's query node, which a resource without its own takes.
			int32_t m_NodeMethods = mc_MethodsBoth;
			// From before this session: the resource part is what the server held then (never Read).
			bool m_bUnconfirmed = false;
		};
		// What becomes of an entry a merge did not read.
		enum EMissed
		{
			EMissed_Keep,
			EMissed_Refresh, // kept, with the resource the server holds for it now (or none)
			EMissed_Gone,    // with the resource it follows (or none)
			EMissed_Drop,
		};

		CUserSnapshot() = default;
		CUserSnapshot(CUserSnapshot const &) = delete;
		CUserSnapshot &operator=(CUserSnapshot const &) = delete;

		// What a login sees of one LDAP user of the tables and its paired resource (none: unpaired). The
		// login methods are those of the resource paired with this user, whether the run has recorded
		// the pair on the resource yet or not.
		static void fs_Fill(CDirectoryUser &o_User, CLDAPUserEntry const &_User, CServerResource const *_pResource);
		// The resource's part of an entry (none: the unpaired defaults), with the login methods given.
		static void fs_FillResource(CDirectoryUser &io_User, CServerResource const *_pResource, int32_t _EnabledMethods);
		// The same with the methods the resource gives the entry's user (its own, or its node's).
		static void fs_FillResource(CEntry &io_Entry, CServerResource const *_pResource);
		// A whole entry of a user as read, with the resource it is paired with.
		static void fs_FillEntry(CEntry &o_Entry, CLDAPUserEntry const &_User, CServerResource const *_pResource);

		// _fResource(CLDAPUserEntry const &) -> CServerResource const *: the resource each read user is
		// paired with. _fMissed(CStr const &GUID, CServerResource const *&o_pResource) -> EMissed for
		// each entry the tables do not hold.
		template <typename tf_FResource, typename tf_FMissed>
		void f_Merge(CSyncTables const &_Tables, tf_FResource &&_fResource, tf_FMissed &&_fMissed);
		void f_Clear();
		// One user as the run now has it: paired (its pairing written), created or written.
		void f_Take(CLDAPUserEntry const &_User, CServerResource const *_pResource);
		// The session ended: every entry waits for the server's word again and for a run's reading.
		void f_Unconfirm();
		// A kept entry (the state file's); false when its GUID is there already. The caller unconfirms.
		bool f_Insert(CEntry &&_Entry);

		bool f_Find(CStr const &_GUID, CDirectoryUser &o_User) const;
		CEntry *f_FindEntry(CStr const &_GUID)
		{
			return m_Users.f_Find(_GUID);
		}
		mint f_GetCount() const
		{
			return m_nUsers;
		}
		NVel::NContainer::TCMap<CStr, CEntry> const &f_Entries() const
		{
			return m_Users;
		}

		// Null when sound: every entry sits under its own GUID, an unpaired one carries no resource
		// state, the lock mark agrees with the flags, an unconfirmed one was not read, and the count is
		// right.
		char const *f_GetInvariantFault() const;
		// The same, and every user of the tables has its entry as the tables pair it now (call it only
		// after a merge that took the tables' own pairing).
		char const *f_GetInvariantFault(CSyncTables const &_Tables) const;

	private:
		NVel::NContainer::TCMap<CStr, CEntry> m_Users;
		mint m_nUsers = 0;
	};

	template <typename tf_FResource, typename tf_FMissed>
	void CUserSnapshot::f_Merge(CSyncTables const &_Tables, tf_FResource &&_fResource, tf_FMissed &&_fMissed)
	{
		// In place: a copy built aside would hold every entry twice at the end of each run. An exception
		// part way (memory) leaves each entry whole, as it was or as this merge made it, and the count right.
		// The users and the entries are in the same key order: both are walked side by side, so that a run of
		// 100,000 users finds each entry in step instead of looking each up from the root (a lookup per user
		// grows with the log of the users and misses the cache at every level).
		NVel::CSort_Default Less;
		// A user without an entry yet, by its key in the users' table.
		struct CNewUser
		{
			CStr const *m_pKey;
			CLDAPUserEntry const *m_pUser;
		};
		NVel::NContainer::TCVector<CNewUser> NewUsers;
		{
			auto Entry = m_Users.f_GetIterator();
			for (auto Iterator = _Tables.m_LDAPUsers.f_GetIterator(); Iterator; ++Iterator)
			{
				CLDAPUserEntry const &User = Iterator.f_GetValue();
				while (Entry && Less(Entry.f_GetKey(), Iterator.f_GetKey()))
					++Entry;
				if (!Entry || Less(Iterator.f_GetKey(), Entry.f_GetKey()))
				{
					// Added after the walk: an insertion would move the nodes the entries' walk stands on.
					NewUsers.f_Insert(CNewUser{&Iterator.f_GetKey(), &User});
					continue;
				}
				CEntry Filled;
				fs_FillEntry(Filled, User, _fResource(User));
				Entry.f_GetValue() = static_cast<CEntry &&>(Filled);
			}
		}
		for (umint i = 0; i < NewUsers.f_GetLen(); ++i)
		{
			CLDAPUserEntry const &User = *NewUsers[i].m_pUser;
			CEntry &Added = m_Users[*NewUsers[i].m_pKey];
			++m_nUsers;
			CEntry Filled;
			fs_FillEntry(Filled, User, _fResource(User));
			Added = static_cast<CEntry &&>(Filled);
		}
		auto User = _Tables.m_LDAPUsers.f_GetIterator();
		for (auto Iterator = m_Users.f_GetIterator(); Iterator;)
		{
			while (User && Less(User.f_GetKey(), Iterator.f_GetKey()))
				++User;
			if (User && !Less(Iterator.f_GetKey(), User.f_GetKey()))
			{
				++Iterator;
				continue;
			}
			CServerResource const *pResource = nullptr;
			EMissed Missed = _fMissed(Iterator.f_GetKey(), pResource);
			if (Missed == EMissed_Drop)
			{
				m_Users.f_RemoveAt(Iterator);
				--m_nUsers;
				continue;
			}
			CEntry &Entry = Iterator.f_GetValue();
			if (Missed == EMissed_Gone)
			{
				fs_FillResource(Entry.m_User, pResource, pResource ? pResource->f_GetEnabledMethods() : mc_MethodServerPassword);
				Entry.m_State = EEntryState_Gone;
				Entry.m_bUnconfirmed = false;
			}
			else
			{
				if (Missed == EMissed_Refresh)
				{
					fs_FillResource(Entry, pResource);
					Entry.m_bUnconfirmed = false;
				}
				if (Entry.m_State == EEntryState_Read)
					Entry.m_State = EEntryState_Kept;
			}
			++Iterator;
		}
	}
}
