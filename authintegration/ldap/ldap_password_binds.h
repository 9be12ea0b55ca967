#pragma once

// The connections a password check binds on, as the user:
//
//   Simple          the connection the caller hands in (../login/login_directory.h keeps them between
//                   logins), bound as one user after another (a simple bind replaces the last one on its
//                   connection). It is connected when it has no handle, and once more when its server went
//                   away since (the client never reconnects a handle), so the first login after a
//                   directory outage needs nothing else to reconnect.
//   other methods   a connection of its own for every check, made like the one handed in (its settings,
//                   its server's gate, its waits), bound once and closed. A Negotiate bind seals its
//                   connection, and a server refuses any further bind on a sealed connection with 53
//                   (Unwilling To Perform): one shared connection would let the first login after a start
//                   succeed and refuse every later one.
//
// Both are bounded alike: connecting by mc_ConnectTimeoutSeconds, the bind by mc_BindTimeoutSeconds
// (ldap_bind.h), each 8 s, and 2 s of grace. No log line here: the password check
// (ldap_password_check.h) says what the code means.

#include "authintegration/ldap/ldap_connection.h"

namespace NAuthIntegration
{
	struct CPasswordBind
	{
		uint32_t m_Code = LDAP_SERVER_DOWN; // the bind's LDAP code (0: accepted), or the failed connect's
		CStr m_ConnectFailure;              // not empty when no connection could be made: the first line of why
	};

	// Binds _BindName (a distinguished name for the simple method, "domain\user" or "user" for the others)
	// with _Password on _Connection or on one of its own, as above. The caller refuses an empty password or name before this:
	// an anonymous bind would accept them.
	CPasswordBind fg_BindPassword(CLDAPConnection &_Connection, CStr const &_BindName, CStr const &_Password);

	// The first line of a connection's error text (f_Connect, f_Bind), without its line end.
	CStr fg_FirstLine(CStr const &_Text);
	// Whether an LDAP result code means that the connection itself is gone, so that connecting again may
	// help. A time-out is not: the server is there but does not answer, and asking again would only wait again.
	bool fg_IsConnectionLost(uint32_t _Code);
}
