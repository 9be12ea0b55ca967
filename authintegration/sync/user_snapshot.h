#pragma once

// What the logins see of the synchronisation: the LDAP users of the last run whose tables were
// complete, by GUID key text, each with what a login needs of its paired resource.
//
//   run:   stage 2 clears the tables ... stages 4-18 fill and change them ... f_Build(tables)
//   login: f_Find(GUID) -> CDirectoryUser          (any time, also at a safe point inside a run)
//
// A run builds its tables in place, so between its stage 2 and the end of its resource writes they
// are half read or half changed; the logins that the worker answers at a safe point inside the run
// read this copy instead, which only a run whose tables are complete replaces. A run that ends early
// (failed LDAP login, cut read, an exception, a stop) leaves the copy of the run before it. The
// session's end empties it, as it empties the tables.
//
// The entries are copies (texts shared by reference count): nothing here points into the tables, so
// clearing the tables never leaves a dangling entry. fs_Fill is the one place that turns a table
// entry into what a login sees.

#include <cstdint>

#include "authintegration/integration/integration_services.h"
#include "authintegration/sync/sync_tables.h"
#include "vel/core/containers/map.h"

namespace NAuthIntegration
{
	class CUserSnapshot
	{
	public:
		CUserSnapshot() = default;
		CUserSnapshot(CUserSnapshot const &) = delete;
		CUserSnapshot &operator=(CUserSnapshot const &) = delete;

		// What a login sees of one LDAP user of the tables (and of its paired resource, if any).
		static void fs_Fill(CDirectoryUser &o_User, CLDAPUserEntry const &_User);

		// Replaces the contents by the tables' LDAP users and notes the ids of their resource table.
		void f_Build(CSyncTables const &_Tables);
		void f_Clear();

		bool f_Find(CStr const &_GUID, CDirectoryUser &o_User) const;
		mint f_GetCount() const
		{
			return m_nUsers;
		}

		// Null when sound: every entry sits under its own GUID, names a resource of the resource table it
		// was built from (or none, with the unpaired defaults), and the count is right.
		char const *f_GetInvariantFault() const;
		// The same, and the contents equal what the given tables give now (call it only while they are
		// the tables it was built from).
		char const *f_GetInvariantFault(CSyncTables const &_Tables) const;

	private:
		NVel::NContainer::TCMap<CStr, CDirectoryUser> m_Users;
		// The resource ids of the table the entries were built from.
		NVel::NContainer::TCSet<int32_t> m_Resources;
		mint m_nUsers = 0;
	};
}
