#pragma once

// The directory half of a password login: the password of one directory account, tried by binding as
// that account on the server its entry was found on (on which connection: ldap_password_binds.h). Which
// account and which server belong to the login handlers (the name look-up); so does what the result
// means to the client.
//
// The simple method binds the entry's distinguished name; the other methods bind the Windows identity
// "domain\user" the caller names the account by, on that server only.
//
//   bind as the user --accepted (0)--------------------------------> Accepted
//                    --invalid credentials (49)--------------------> Refused: the password (or the
//                                                                    account's state) is the user's fault
//                    --no connection, connection lost (81, 91),
//                      no answer in time (85), busy (51),
//                      unavailable (52)----------------------------> Unreachable
//                    --any other answer (53 Unwilling To Perform,
//                      8 Strong Authentication Required, the
//                      client's own refusal of the method, ...)----> NotChecked
//
// Only 49 is a wrong password: a password that could not be checked, for whatever reason, is never
// reported as a wrong one, and the cause names the code. A server that keeps the connection but answers
// nothing (hung, or stopped) costs one bind time-out (CLDAPConnection::mc_BindTimeoutSeconds, 8 s; 2 s
// more for the methods whose synchronous bind runs on a thread of its own).

#include "authintegration/ldap/ldap_password_binds.h"

namespace NAuthIntegration
{
	enum EPasswordCheck : int32_t
	{
		EPasswordCheck_Accepted = 0,
		EPasswordCheck_Refused,
		EPasswordCheck_Unreachable,
		EPasswordCheck_NotChecked
	};

	struct CPasswordCheck
	{
		EPasswordCheck m_Result = EPasswordCheck_Refused;
		// Unreachable: "LDAP server 'x': text"; NotChecked: "LDAP server 'x': the bind was refused: text
		// (code)" and the likely cause. Empty otherwise.
		CStr m_Cause;
		// The bind's code, or the failed connect's (LDAP_TIMEOUT: no answer in time, which the server's gate
		// tells from silence).
		uint32_t m_Code = 0;
	};

	// Whether an LDAP result code means the server could not be asked (the connection is gone, or the
	// server cannot serve now), as opposed to an answer of the server.
	bool fg_IsDirectoryUnreachable(uint32_t _Code);

	// The password of the account whose entry is _EntryDN, on _Connection (one of its server's password
	// connections, ../login/login_directory.h): _EntryDN is bound by the simple method, _WindowsName
	// ("domain\user" or "user") by the others. An empty password is refused without contacting the server (an anonymous bind would
	// accept it), and so is an empty name to bind. No log line: the caller says what the result means.
	CPasswordCheck fg_CheckPassword(CLDAPConnection &_Connection, CStr const &_EntryDN, CStr const &_WindowsName, CStr const &_Password);
}
