#pragma once

// The decisions of a login that need no peer: which form of a GUID text the LDAP user table holds,
// whether a paired resource may log in, and the texts that say why not. The handlers
// (login_handlers.h) apply them; the forms of a typed name are login_name_forms.h's.
//
// A resource may log in when it is paired, its lock flags are 0, it is no guest and bit 0 of its own
// account flags (login enabled) is set, whatever the LDAP user's disabled flag says; a Windows login (and a password login, which follows the same rule) also needs bit 1 of
// its enabled methods.

#include <cstdint>

#include "authintegration/services/integration_services.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;

	// Enabled-methods bit of a Windows or LDAP login (bit 0 is the server's own password login).
	inline constexpr int32_t mc_EnabledMethodWindows = 2;
	// Account flag bit of a resource that may log in.
	inline constexpr int32_t mc_AccountFlagLoginEnabled = 1;
	// Lock flag bits.
	inline constexpr int32_t mc_LockDeleted = 1;
	inline constexpr int32_t mc_LockLocked = 2;

	// The LDAP user table's entry for a GUID text in any spelling Windows or the directory may use:
	// lower-cased and trimmed, then each stored form in turn (binary, braced, braced upper, inner,
	// inner upper, hex, hex upper, binary encoded twice). False when no form is a key.
	bool fg_FindUserByGUIDForms(ICUserDirectory &_Users, CStr const &_GUIDText, CDirectoryUser &o_User);

	// Why a found entry may not log in, as the log line says it ("" when it may); the GUID key text
	// fills the patterns. The enabled methods are not part of this rule.
	CStr fg_LoginRefusal(bool _bFound, CDirectoryUser const &_User, CStr const &_GUIDKey);
	// "locked", "deleted", both joined by ", ", or "unknown lock".
	CStr fg_LockReasons(int32_t _LockFlags);
	bool fg_IsLocked(CDirectoryUser const &_User);

	// Whether a name or password holds a NUL character: its text would end there for every C interface
	// it passes, so what is checked would not be what was typed.
	bool fg_HoldsNul(CStr const &_Text);

	// An outside text made safe for one log line: control characters become "?", so a name cannot
	// start a line of its own.
	CStr fg_LogSafe(CStr const &_Text);
}
