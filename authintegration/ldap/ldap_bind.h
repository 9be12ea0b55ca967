#pragma once

// Connecting and binding a CLDAPConnection (ldap_connection.h declares the class; its connecting and
// binding members are defined in ldap_bind.cpp, its searches in ldap_connection.cpp): the configured
// options, the bind methods, the BindDN's credentials and the Windows identity built from them.
//
//   f_Connect   a new handle: ldap_initW or ldap_sslinitW, version 3, SSL, signing, sealing, SASL method,
//               ldap_connect (mc_ConnectTimeoutSeconds); the code of the step that failed
//   f_Bind      f_Connect, then with the bind flag the configured credentials: Simple binds the BindDN's
//               distinguished name, the other methods the Windows identity of its "domain\user" or
//               "user" (no BindDN: the account the service runs under); f_GetBindResult keeps the code
//   f_BindUser  one more bind on the handle, as a user (password checks, ldap_password_binds.h)
//
// Every bind is bounded by mc_BindTimeoutSeconds: it runs synchronously on a thread of its own
// (ldap_thread_calls.h) and is given up, with the handle, after that time and 2 s (the client has no
// asynchronous form of the methods but Simple, and Wine's client connects a handle at its first request,
// inside even the asynchronous simple bind, on the caller's thread). The wait runs the connection's
// between-pages call, so a bind holds neither logins nor a stop. A bind given up has its connection shut
// down, so that the call returns at once; while the server's gate counts 16 given-up calls still inside the
// client, a further bind is answered LDAP_TIMEOUT without being made (server_gate.h).

#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CWStr;

	// The BindDN setting taken apart: "name:password", where the name is a distinguished name (simple
	// method) or "domain\user" or "user" (the other methods).
	struct CBindCredentials
	{
		CWStr m_Name;     // before the first ":", trimmed
		CWStr m_Password; // everything after the first ":", as it is; empty without one
		CWStr m_Domain;   // the name before its first backslash, trimmed; empty without one
		CWStr m_User;     // the name after its first backslash, trimmed; the whole name without one

		static CBindCredentials fs_Parse(CWStr const &_BindDN);
	};
}
