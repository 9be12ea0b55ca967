#pragma once

// Distinguished names taken apart at their first RDN, and equality filter terms built from them, so
// that entries named by DNs can be found by a one-level search below their parent.
//
//   "cn=Smith\2C John,ou=People,dc=x"  ->  type "cn", value "Smith, John" (UTF-8), parent "ou=People,dc=x"
//   type "cn", value "a*(b)"            ->  "(cn=a\2a\28b\29)"
//
// The DN's escaping (RFC 4514: "\" before one of  ,+"\<>;=#  or a blank, or two hexadecimal digits
// of a UTF-8 byte) is undone first; the filter's escaping (RFC 4515) is then applied to the bytes of
// the value: "*", "(", ")", "\", NUL, every control byte and every byte above 0x7F become "\xx", so the
// filter is plain ASCII whatever the client does with non-ASCII text.
//
// Only what reads one way is taken apart: a multi-valued RDN ("+"), a value in its BER form ("#..."),
// quotes, an unknown escape, bytes that are not UTF-8, blanks at a value's ends that are not escaped
// (a server may or may not drop them), a type that is neither a name nor a numeric OID, an empty value
// or a DN without a parent are refused. A caller reads such an entry by its DN instead.

#include <string>

#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;
	using NVel::NStr::CWStr;

	struct CFirstRDN
	{
		std::string m_Type;      // as written (ASCII)
		std::string m_Value;     // escaping undone, UTF-8
		std::wstring m_Parent;   // the rest after the first unescaped ",", without blanks at its ends
	};

	// False (o_RDN unspecified) for a DN whose first RDN cannot be read safely, see above.
	bool fg_SplitFirstRDN(wchar_t const *_pDN, size_t _Length, CFirstRDN &o_RDN);
	inline bool fg_SplitFirstRDN(CWStr const &_DN, CFirstRDN &o_RDN)
	{
		return fg_SplitFirstRDN(_DN.f_GetStr(), size_t(_DN.f_GetLen()), o_RDN);
	}

	// "(" + type + "=" + the value escaped for a filter + ")".
	std::string fg_EqualityFilterTerm(std::string const &_Type, std::string const &_Value);

	// Equal without regard to the case of ASCII letters (how attribute types and, here, parents compare).
	bool fg_SameIgnoringASCIICase(std::wstring const &_Left, std::wstring const &_Right);
	bool fg_SameIgnoringASCIICase(std::string const &_Left, std::string const &_Right);
}
