#pragma once

// The directory half of a password login: the password is tried by binding as the user on each
// server's secondary connection, in configuration order, until one server accepts it. Name-to-GUID
// translation, the user table and the answers to the client belong to the login handlers.

#include "authintegration/ldap/ldap_connection.h"

namespace NAuthIntegration
{
	// The connection whose server accepted the password, or null when none did (no connection, a
	// connection without a handle, a refusal and an empty password all move on silently). The user
	// name is bound as given: a distinguished name for the simple method, "domain\user" or "user"
	// for the others.
	CLDAPConnection *fg_CheckPassword(CLDAPSecondaryList const &_Connections, CStr const &_UserName, CStr const &_Password);
}
