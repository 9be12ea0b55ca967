#pragma once

// The directory half of a password login: the password of one directory account, tried by binding
// as that account on the secondary connection of the server its entry was found on. Which account
// and which server belong to the login handlers (the name look-up); so does what the result means.
//
// The simple method binds the entry's distinguished name; the other methods bind the Windows identity
// of the name as typed ("domain\user" or "user": the server resolves it itself), on that server only.
//
//   no handle ------------------------------------> connect again (no bind) --fails--> cannot check
//   bind as the user --accepted---------------------> Accepted
//                    --connection lost (81, 91)-----> connect again, bind once more --lost again--> cannot check
//                    --no answer in time (85)-------> cannot check (the handle is closed)
//                    --server busy or unavailable---> cannot check
//                    --any other answer-------------> Refused
//
// A password that could not be checked is never reported as a wrong one. Reconnecting here is what
// lets the first login after a directory outage succeed without waiting for anything else to
// reconnect. A server that keeps the connection but answers nothing (hung, or stopped) costs one bind
// time-out (CLDAPConnection::mc_BindTimeoutSeconds, 8 s; 2 s more for the methods whose synchronous bind
// runs on a thread of its own).

#include "authintegration/ldap/ldap_connection.h"

namespace NAuthIntegration
{
	enum EPasswordCheck : int32_t
	{
		EPasswordCheck_Accepted = 0,
		EPasswordCheck_Refused,
		EPasswordCheck_Unreachable
	};

	struct CPasswordCheck
	{
		EPasswordCheck m_Result = EPasswordCheck_Refused;
		CStr m_Unreachable; // "LDAP server 'x': text" when the server could not be asked
	};

	// Whether an LDAP result code means the server could not be asked (the connection is gone, or the
	// server cannot serve now), as opposed to an answer of the server.
	bool fg_IsDirectoryUnreachable(uint32_t _Code);
	// Whether it means that the connection itself is gone, so that connecting again may help. A time-out
	// is not: the server is there but does not answer, and asking again would only wait again.
	bool fg_IsConnectionLost(uint32_t _Code);

	// The first line of a connection's error text (f_Connect, f_Bind), without its line end.
	CStr fg_FirstLine(CStr const &_Text);

	// The password of the account whose entry is _EntryDN, on _Connection's server (its secondary
	// connection): _EntryDN is bound by the simple method, _TypedName by the others. An empty password
	// is refused without contacting the server (an anonymous bind would accept it), and so is an empty
	// DN under the simple method. No log line: the caller says what the result means.
	CPasswordCheck fg_CheckPassword(CLDAPConnection &_Connection, CStr const &_EntryDN, CStr const &_TypedName, CStr const &_Password);
}
