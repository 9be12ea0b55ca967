#pragma once

// The forms in which a login names a directory account, and what each asks the directory for. A
// Windows domain's users type any of them; the name a security package reports comes in two of them.
//
//   typed name                       form                searched (every value escaped)
//   "cn=alice,ou=People,dc=x,dc=y"   distinguished name  that entry: a base read of the DN
//   "SAMBA\alice", "samba.test\alice" domain and user    sAMAccountName=alice, entries whose DN lies in that
//                                                        domain: its DNS name (the DN's DC components) or,
//                                                        where the directory names one, its NetBIOS name
//   "alice@samba.test"               principal           userPrincipalName=alice@samba.test on every
//                                                        server; where none holds it, sAMAccountName=alice
//                                                        in the domain samba.test (DNS name)
//   "alice"                          bare                sAMAccountName=alice on every server: entries of
//                                                        more than one domain make it ambiguous (refused)
//   anything else                    unknown             nothing (the reason says why)
//
// A name holding a control character, a backslash or "@" with nothing on one side, more than one
// backslash, or "=" without being a distinguished name is of no form; so is UTF-8 text with bytes that
// are not UTF-8 (an over-long "*", say), before anything is asked of a directory.
//
// Names a security package reports for a Windows login (the context's user and domain):
//
//   domain given ("SAMBA", "alice")        domain and user; the platform translates "alice@samba"
//   "alice@SAMBA.TEST" (a Kerberos NT-PRINCIPAL, name@realm)
//                                          Kerberos principal: sAMAccountName=alice in the domain
//                                          whose DNS name is the realm (never a userPrincipalName:
//                                          another account's UPN could read the same)
//   "carol.smith\@example.com@SAMBA.TEST"  a Kerberos NT-ENTERPRISE name (its "@" escaped, as Kerberos
//                                          writes it): the principal "carol.smith@example.com" as it
//                                          stands, without the realm
//
// m_Text is what the platform's own name translation gets (TranslateNameW, in m_PlatformFormat: the
// fully qualified DN, the SAM-compatible name or the user principal name) and what texts quote.

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <security.h>

#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;

	enum class ELoginNameForm : int32_t
	{
		Unknown,
		DistinguishedName,
		DomainUser,
		Principal,
		KerberosPrincipal,
		Bare
	};

	struct CLoginName
	{
		ELoginNameForm m_Form = ELoginNameForm::Unknown;
		CStr m_Text;    // the name as given (a DN, a principal name); what the platform translates
		CStr m_User;    // the sAMAccountName searched (domain and user, principal, Kerberos principal, bare)
		CStr m_Domain;  // the domain it must lie in (domain and user, Kerberos principal: the realm), or the
		                // principal's suffix
		bool m_bNetBIOS = false; // the domain may be a NetBIOS name as well as a DNS name
		// The platform's form of m_Text; NameUnknown where it has none (a bare user name, no form).
		EXTENDED_NAME_FORMAT m_PlatformFormat = NameUnknown;
		CStr m_Problem; // unknown form: why
	};

	// A name as a user typed it.
	CLoginName fg_ParseLoginName(CStr const &_Typed);

	// The name a security package reported for an authenticated client: its user and its domain (the
	// domain empty when the package named the client in principal form, user@realm).
	CLoginName fg_PackageLoginName(CStr const &_User, CStr const &_Domain);

	// Whether two domain names are the same (ASCII letters compared without case).
	bool fg_SameDomain(CStr const &_Left, CStr const &_Right);
	// The DNS domain of a distinguished name: its DC components joined by ".".
	CStr fg_DomainOfDN(CStr const &_DN);
}
