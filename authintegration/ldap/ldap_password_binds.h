#pragma once

// A password check's bind, as the user, on the connection the caller hands in (which connection:
// ../login/login_directory.h: the simple method's are kept between logins, each bind replacing the
// last; the other methods bind each check on a connection of its own, since a server refuses any
// further bind on a connection a Negotiate bind sealed). The connection is connected when it has no
// handle, and once more when its server went away since (the client never reconnects a handle), so the
// first login after a directory outage needs nothing else to reconnect.
//
// Bounded as every call of the connection: connecting by mc_ConnectTimeoutSeconds, the bind by
// mc_BindTimeoutSeconds (ldap_bind.h), each 8 s, and 2 s of grace. No log line here: the password check
// (ldap_password_check.h) says what the code means.

#include "authintegration/ldap/ldap_connection.h"

namespace NAuthIntegration
{
	struct CPasswordBind
	{
		uint32_t m_Code = LDAP_SERVER_DOWN; // the bind's LDAP code (0: accepted)
		CStr m_ConnectFailure;              // not empty when no connection could be made: the first line of why
	};

	// Binds _BindName (a distinguished name for the simple method, "domain\user" or "user" for the others)
	// with _Password on _Connection, as above. The caller refuses an empty password or name before this:
	// an anonymous bind would accept them.
	CPasswordBind fg_BindPassword(CLDAPConnection &_Connection, CStr const &_BindName, CStr const &_Password);

	// The first line of a connection's error text (f_Connect, f_Bind), without its line end.
	CStr fg_FirstLine(CStr const &_Text);
	// Whether an LDAP result code means that the connection itself is gone, so that connecting again may
	// help. A time-out is not: the server is there but does not answer, and asking again would only wait again.
	bool fg_IsConnectionLost(uint32_t _Code);
}
