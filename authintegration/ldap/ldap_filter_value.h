#pragma once

// Values from outside input (a typed login name, say) put into an LDAP filter.
//
// The filter a search is given is 8-bit text that the search converts to UTF-16 for the platform's
// client, and that UTF-16 text is what the server is asked. So a value is escaped there, on the UTF-16
// form its conversion gives, and not on its bytes: whatever a byte sequence turns into on the way (bytes
// that are not UTF-8 become U+FFFD), the client never sees a "*", "(", ")" or "\" the value carried
// unescaped. The 8-bit result converts back to exactly the escaped UTF-16 text (checked every time).

#include "vel/str/str.h"

namespace NAuthIntegration
{
	// RFC 4515: "*", "(", ")", "\" and NUL become "\2a", "\28", "\29", "\5c" and "\00"; every other unit
	// passes as it is.
	NVel::NStr::CWStr fg_EscapeLDAPFilterValueUTF16(NVel::NStr::CWStr const &_Value);

	// The same on an 8-bit value: converted as the search converts its filter, escaped, and given back as
	// text that converts to the escaped UTF-16 text unchanged (Latin-1 and raw values keep their bytes
	// and tag, others come back as UTF-8). A NUL inside the value is escaped too, not an end.
	NVel::NStr::CStr fg_EscapeLDAPFilterValue(NVel::NStr::CStr const &_Value);
}
