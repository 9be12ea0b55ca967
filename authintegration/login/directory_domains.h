#pragma once

// The NetBIOS names a directory gives its domains ("SAMBA" for samba.test), which Windows users type
// before a backslash. A domain directory keeps them in its configuration partition:
//
//   root DSE (base "", base scope)                     configurationNamingContext
//   CN=Partitions,<configurationNamingContext>, one level, (&(objectClass=crossRef)(nETBIOSName=*))
//                                                      nCName (the domain's DN: its DC components are
//                                                      the DNS name) and nETBIOSName
//
// A directory without a configurationNamingContext, or without that container, names no NetBIOS
// domain (slapd, unless its root DSE says otherwise): such a directory simply has no NetBIOS form.
// What a server answered is kept for the object's life, one list per server (by its Servers and
// ServersPort settings); a server that could not be asked is asked again next time. Logins of several
// threads share one object: its lists are kept under a lock, never held while a server is asked.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "authintegration/ldap/ldap_connection.h"

namespace NAuthIntegration
{
	class CDirectoryDomains
	{
	public:
		// The DNS domain the server names _NetBIOS (compared without case), or empty when it names none.
		// False when the server could not be asked (o_Code its LDAP code); another error of the server is
		// taken as naming none.
		bool f_DNSDomainOf(CLDAPConnection &_Connection, CStr const &_NetBIOS, CStr &o_DNSDomain, uint32_t &o_Code);
		// "SAMBA = samba.test, ..." as read for the server; "none" when it names none, "not read" before.
		CStr f_Describe(CLDAPConnection const &_Connection) const;

	private:
		using CNames = std::vector<std::pair<std::string, std::string>>; // NetBIOS name (upper case), DNS domain

		static std::string fsp_ServerKey(CLDAPConnection const &_Connection);
		// The server's names; false when it could not be asked.
		bool fp_Read(CLDAPConnection &_Connection, CNames &o_Names, uint32_t &o_Code);

		mutable SRWLOCK m_Lock = SRWLOCK_INIT;
		std::map<std::string, CNames> m_Servers;
	};
}
