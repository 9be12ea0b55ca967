#pragma once

// The lines that follow an LDAP error where its code alone would point the wrong way: a bind the server
// refuses until the connection is secured, or refuses for its credentials, a sealed bind over LDAPS, a
// bind method the client cannot do, a search base the server does not hold, and the two ways Wine's
// client fails over SSL on an answer larger than one TLS record (README.md in this folder has the measured limits). Kept apart from the
// connection so that the connection's files hold the calls.

#include <cstdint>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;

	// After a refused service bind: a line (ending in "\r\n") with the cause and the remedy, or nothing
	// where the refusal has none in the settings or the server's policy. _bSSL: the bind was made over SSL.
	CStr fg_BindRemedy(ULONG _Code, ULONG _Method, CStr const &_Server, bool _bSSL);
	// "Simple", "Negotiate", ...: how the settings name a bind method.
	char const *fg_BindMethodName(ULONG _Method);

	// Behind a search's error text: the connection was given up after _Seconds of silence (_bSSL: over SSL,
	// where the likely cause is the client's own).
	CStr fg_GivenUpCause(int64_t _Seconds, bool _bSSL);
	// Behind "Server Down" on a bound SSL connection.
	extern char const *const mc_pSSLServerDownCause;

	// Behind a search's error text (which names its BaseDN) where the error says the base is wrong: no
	// such object (a mistyped SearchBase, or one the service's account may not read) or a base that is
	// no DN. The same words follow the error in a login's failure line and in the Error Report, so the
	// administrator meets one cause and one remedy; empty for any other code.
	CStr fg_SearchBaseCause(ULONG _Code);
}
