#include "authintegration/ldap/ldap_error_causes.h"

#include <winldap.h>

#include "authintegration/ldap/ldap_connection.h"
#include "vel/format/format.h"

namespace NAuthIntegration
{
	namespace
	{
		// A server that takes a bind only on a signed or sealed connection (a domain controller's default for simple
		// binds over plain LDAP): the ways to give it one, the recommended one first.
		constexpr char const *mc_pStrongAuthRequired =
			"LDAP server '{}' accepts this bind only over a signed or encrypted connection: set BindMethod Negotiate and a BindDN of the form"
			" DOMAIN\\user:password over plain LDAP (under Wine with ServersSigning 0 and ServersEncrypt 0: the Negotiate bind seals the"
			" connection itself), or ServersUseSSL 1 and the server's LDAPS port (636; under Wine for answers whose entries fit one TLS"
			" record only, see the LDAP README), or let the server accept simple binds over plain LDAP (Samba: \"ldap server require strong"
			" auth = no\"; a Windows domain controller: its LDAP server signing requirements policy set to none)\r\n";
		// The same refusal of a bind that was not simple.
		constexpr char const *mc_pStrongAuthRequiredSealed =
			"LDAP server '{}' accepts this bind only over a signed or encrypted connection, which the LDAP client did not give it: use"
			" BindMethod Negotiate over plain LDAP, or LDAPS with BindMethod Simple\r\n";
		// Wine's client seals every Negotiate bind; a domain controller refuses sealing inside TLS (Samba:
		// "Sign or Seal are not allowed if TLS is used").
		constexpr char const *mc_pSealedOverSSL = "LDAP server '{}' refuses a {} bind over LDAPS from this client (the bind seals the connection, and"
												  " the server allows no sealing inside TLS): use plain LDAP (ServersUseSSL 0, ServersPort 389), where"
												  " the bind's sealing protects the connection\r\n";
		constexpr char const *mc_pWrongCredentials = "LDAP server '{}' refused the account or password in BindDN: check both (for BindMethod {} the form is {});"
													 " the account may also be disabled, locked or expired\r\n";
		constexpr char const *mc_pNegotiateRefused =
			"The LDAP client could not make a Negotiate bind to LDAP server '{}': the server must offer it (a domain controller does, slapd"
			" without SASL does not), and under Wine the client needs ntlm_auth on the host (the package winbind) and a BindDN of the form"
			" DOMAIN\\user:password; a server that takes simple binds can be bound with BindMethod Simple and a distinguished name and password"
			" in BindDN\r\n";
		constexpr char const *mc_pMethodRefused = "The LDAP client cannot bind with the {} method (BindMethod) to LDAP server '{}': set BindMethod Negotiate"
												  " and a BindDN of the form DOMAIN\\user:password, or BindMethod Simple and a distinguished name and"
												  " password in BindDN\r\n";
		constexpr char const *mc_pSSLGivenUp =
			" (nothing was heard within {} s over SSL, so the connection was given up: the LDAP client waits for ever for an answer"
			" that spans more than one TLS record, an entry larger than about 16 KB from slapd or 1 KB from Samba; read such a server"
			" over plain LDAP)";
		constexpr char const *mc_pGivenUp =
			" (nothing was heard within {} s, so the connection was given up: the server keeps the connection but does not answer, or cut"
			" its answer short)";

		// Texts administrators see in the log and the Error Report.
		constexpr char const *mc_pNoSuchBase = " (the server holds no entry at that BaseDN, or none the service's account may read: check the SearchBase "
											   "of the query, which may be mistyped)";
		constexpr char const *mc_pBaseNotADN = " (that BaseDN is no distinguished name: check the SearchBase of the query)";

		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;
	}

	char const *const mc_pSSLServerDownCause =
		" (the server accepted the bind; over SSL the LDAP client loses the connection on an answer that spans more than one TLS"
		" record, an entry larger than about 16 KB from slapd or 1 KB from Samba: read such a server over plain LDAP, unless it"
		" went away)";

	char const *fg_BindMethodName(ULONG _Method)
	{
		struct CName
		{
			ULONG m_Method;
			char const *m_pName;
		};
		static constexpr CName c_Names[] = {{CLDAPConnection::mc_AuthSimple, "Simple"}, {CLDAPConnection::mc_AuthDigest, "Digest"},
			{CLDAPConnection::mc_AuthDPA, "DPA"}, {CLDAPConnection::mc_AuthNTLM, "NTLM"}, {CLDAPConnection::mc_AuthSicily, "Sicily"},
			{CLDAPConnection::mc_AuthNegotiate, "Negotiate"}};
		for (auto const &Entry : c_Names)
		{
			if (Entry.m_Method == _Method)
				return Entry.m_pName;
		}
		return "Negotiate";
	}

	CStr fg_BindRemedy(ULONG _Code, ULONG _Method, CStr const &_Server, bool _bSSL)
	{
		bool bSimple = _Method == CLDAPConnection::mc_AuthSimple;
		char const *pMethod = fg_BindMethodName(_Method);
		auto fText = [&](char const *_pPattern, auto const &..._Arguments) {
			CFormat Format(_pPattern);
			(Format.f_AddArgument(_Arguments), ...);
			return Format.f_GetStr();
		};
		if (_Code == LDAP_STRONG_AUTH_REQUIRED || _Code == LDAP_CONFIDENTIALITY_REQUIRED)
			return fText(bSimple ? mc_pStrongAuthRequired : mc_pStrongAuthRequiredSealed, _Server);
		if (_Code == LDAP_INVALID_CREDENTIALS)
			return fText(mc_pWrongCredentials, _Server, CStr(pMethod), CStr(bSimple ? "distinguished name:password" : "DOMAIN\\user:password"));
		if (_Code == LDAP_UNWILLING_TO_PERFORM && !bSimple && _bSSL)
			return fText(mc_pSealedOverSSL, _Server, CStr(pMethod));
		// What the client answers for a method it cannot do (which code depends on the machine: Wine's
		// Negotiate gives "Local Error" without the NTLM helper and "Authentication Method Not Supported"
		// with it, against a server that offers no such method).
		bool bClientRefused = _Code == LDAP_AUTH_METHOD_NOT_SUPPORTED || _Code == LDAP_LOCAL_ERROR || _Code == LDAP_AUTH_UNKNOWN
			|| _Code == LDAP_PARAM_ERROR || _Code == LDAP_NOT_SUPPORTED;
		if (bSimple || !bClientRefused)
			return CStr();
		if (_Method == CLDAPConnection::mc_AuthNegotiate)
			return fText(mc_pNegotiateRefused, _Server);
		return fText(mc_pMethodRefused, CStr(pMethod), _Server);
	}

	CStr fg_GivenUpCause(int64_t _Seconds, bool _bSSL)
	{
		CFormat Cause(_bSSL ? mc_pSSLGivenUp : mc_pGivenUp);
		Cause.f_AddArgument(_Seconds);
		return Cause.f_GetStr();
	}

	CStr fg_SearchBaseCause(ULONG _Code)
	{
		if (_Code == LDAP_NO_SUCH_OBJECT)
			return CStr(mc_pNoSuchBase);
		if (_Code == LDAP_INVALID_DN_SYNTAX)
			return CStr(mc_pBaseNotADN);
		return CStr();
	}
}
