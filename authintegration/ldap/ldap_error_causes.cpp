#include "authintegration/ldap/ldap_error_causes.h"

#include <winldap.h>

#include "authintegration/ldap/ldap_connection.h"
#include "vel/format/format.h"

namespace NAuthIntegration
{
	namespace
	{
		constexpr char const *mc_pStrongAuthRequired =
			"LDAP server '{}' accepts this bind only over a signed or encrypted connection: set ServersUseSSL 1 and the server's LDAPS port"
			" (636; under Wine for answers whose entries fit one TLS record only, see the LDAP README), or let the server accept simple binds"
			" over plain LDAP (Samba: \"ldap server require strong auth = no\"; a Windows domain controller: its LDAP server signing"
			" requirements policy set to none)\r\n";
		constexpr char const *mc_pMethodRefused = "The LDAP client cannot bind with the {} method (BindMethod) to LDAP server '{}': set BindMethod Simple"
												  " and a distinguished name and password in BindDN\r\n";
		constexpr char const *mc_pSSLGivenUp =
			" (nothing was heard within {} s over SSL, so the connection was given up: the LDAP client waits for ever for an answer"
			" that spans more than one TLS record, an entry larger than about 16 KB from slapd or 1 KB from Samba; read such a server"
			" over plain LDAP)";

		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;
	}

	char const *const mc_pSSLServerDownCause =
		" (the server accepted the bind; over SSL the LDAP client loses the connection on an answer that spans more than one TLS"
		" record, an entry larger than about 16 KB from slapd or 1 KB from Samba: read such a server over plain LDAP, unless it"
		" went away)";

	CStr fg_BindRemedy(ULONG _Code, ULONG _Method, CStr const &_Server)
	{
		if (_Code == LDAP_STRONG_AUTH_REQUIRED || _Code == LDAP_CONFIDENTIALITY_REQUIRED)
		{
			CFormat Format(mc_pStrongAuthRequired);
			Format.f_AddArgument(_Server);
			return Format.f_GetStr();
		}
		// What the client answers for a method it cannot do (which code depends on the machine: Wine's
		// Negotiate gives "Local Error" without the NTLM helper and "Authentication Method Not Supported"
		// with it).
		bool bClientRefused = _Code == LDAP_AUTH_METHOD_NOT_SUPPORTED || _Code == LDAP_LOCAL_ERROR || _Code == LDAP_AUTH_UNKNOWN
			|| _Code == LDAP_PARAM_ERROR || _Code == LDAP_NOT_SUPPORTED;
		if (_Method == CLDAPConnection::mc_AuthSimple || !bClientRefused)
			return CStr();
		struct CName
		{
			ULONG m_Method;
			char const *m_pName;
		};
		static constexpr CName c_Names[] = {{CLDAPConnection::mc_AuthDigest, "Digest"}, {CLDAPConnection::mc_AuthDPA, "DPA"},
			{CLDAPConnection::mc_AuthNTLM, "NTLM"}, {CLDAPConnection::mc_AuthSicily, "Sicily"}, {CLDAPConnection::mc_AuthNegotiate, "Negotiate"}};
		CStr Name;
		for (auto const &Entry : c_Names)
		{
			if (Entry.m_Method == _Method)
				Name = Entry.m_pName;
		}
		CFormat Format(mc_pMethodRefused);
		Format.f_AddArgument(Name);
		Format.f_AddArgument(_Server);
		return Format.f_GetStr();
	}

	CStr fg_SSLGivenUpCause(int64_t _Seconds)
	{
		CFormat Cause(mc_pSSLGivenUp);
		Cause.f_AddArgument(_Seconds);
		return Cause.f_GetStr();
	}
}
