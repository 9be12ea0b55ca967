#pragma once

// The directory half of a password login: the password is tried by binding as the user on each
// server's secondary connection, in configuration order, until one server accepts it. Name-to-GUID
// translation, the user table and the answers to the client belong to the login handlers.
//
// Per connection:
//   no handle ------------------------------------> connect again (no bind) --fails--> cannot check
//   bind as the user --accepted---------------------> Accepted (stop)
//                    --connection lost (81, 91)-----> connect again, bind once more --lost again--> cannot check
//                    --no answer in time (85)-------> cannot check (the handle is closed; not asked again)
//                    --server busy or unavailable---> cannot check
//                    --any other answer-------------> refused by this server
//
// The result is Accepted when a server accepted, Refused when every server answered and none
// accepted, and Unreachable when none accepted and at least one could not be asked: a password that
// could not be checked is never reported as a wrong one. Reconnecting here is what lets the first
// login after a directory outage succeed without waiting for anything else to reconnect. A server
// that keeps the connection but answers nothing (hung, or stopped) costs one bind time-out
// (CLDAPConnection::mc_BindTimeoutSeconds, 8 s) and is not asked again within the check: a check
// takes at most the connect and the bind time-out per server (simple binds; the platform's client
// has no bounded form of the other methods).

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
		CLDAPConnection *m_pAccepted = nullptr;  // the connection whose server accepted
		CStr m_Unreachable;                       // "LDAP server 'x': text", one per server that could not be asked, joined by "; "
	};

	// Whether an LDAP result code means the server could not be asked (the connection is gone, or the
	// server cannot serve now), as opposed to an answer of the server.
	bool fg_IsDirectoryUnreachable(uint32_t _Code);
	// Whether it means that the connection itself is gone, so that connecting again may help. A time-out
	// is not: the server is there but does not answer, and asking again would only wait again.
	bool fg_IsConnectionLost(uint32_t _Code);

	// The user name is bound as given: a distinguished name for the simple method, "domain\user" or
	// "user" for the others. An empty password is refused without contacting any server (an anonymous
	// bind would accept it). No log line: the caller says what the result means.
	CPasswordCheck fg_CheckPassword(CLDAPSecondaryList const &_Connections, CStr const &_UserName, CStr const &_Password);
}
