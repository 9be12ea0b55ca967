#pragma once

// What the LDAP connection's tests and benchmarks share: an "LDAPServer" node for a loopback server (the
// test directory's administrator unless told, simple binds, signing and sealing off, as Wine's client needs), the
// attribute lists of a search, and texts as std::string.

#include "authintegration/ldap/ldap_connection.h"

#include "testenv/slapd.h"

#include <string>
#include <vector>

namespace NLDAPTest
{
	using namespace NAuthIntegration;

	inline std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	inline std::string fg_Std(CMStr const &_Text)
	{
		CStr Text;
		Text = _Text;
		return fg_Std(Text);
	}

	// _BindDN "" leaves the connection unbound by the service (a secondary connection's settings).
	inline CRegistryPreserve fg_ServerSettings(int _Port, bool _bSSL = false,
		std::string const &_BindDN = std::string(NVelTest::CSlapd::mc_pRootDN) + ":" + NVelTest::CSlapd::mc_pRootPassword,
		std::string const &_Server = "127.0.0.1")
	{
		CRegistryPreserve Root;
		CRegistryPreserve &Node = Root.f_FindOrCreateChild(CMStr("LDAPServer"));
		Node.f_FindOrCreateChild(CMStr("Servers")).f_SetValue(CMStr(_Server.c_str()));
		Node.f_FindOrCreateChild(CMStr("ServersPort")).f_SetValue(CMStr(std::to_string(_Port).c_str()));
		Node.f_FindOrCreateChild(CMStr("ServersUseSSL")).f_SetValue(CMStr(_bSSL ? "1" : "0"));
		Node.f_FindOrCreateChild(CMStr("ServersSigning")).f_SetValue(CMStr("0"));
		Node.f_FindOrCreateChild(CMStr("ServersEncrypt")).f_SetValue(CMStr("0"));
		Node.f_FindOrCreateChild(CMStr("BindMethod")).f_SetValue(CMStr("Simple"));
		Node.f_FindOrCreateChild(CMStr("BindDN")).f_SetValue(CMStr(_BindDN.c_str()));
		return CRegistryPreserve(Node);
	}

	// The line behind a server's refusal of a simple bind over plain LDAP ("Strong Authentication Required").
	inline std::string fg_StrongAuthRemedy(std::string const &_Server)
	{
		return "LDAP server '" + _Server
			+ "' accepts this bind only over a signed or encrypted connection: set BindMethod Negotiate and a BindDN of the form"
			  " DOMAIN\\user:password over plain LDAP (under Wine with ServersSigning 0 and ServersEncrypt 0: the Negotiate bind seals the"
			  " connection itself), or ServersUseSSL 1 and the server's LDAPS port (636; under Wine for answers whose entries fit one TLS"
			  " record only, see the LDAP README), or let the server accept simple binds over plain LDAP (Samba: \"ldap server require strong"
			  " auth = no\"; a Windows domain controller: its LDAP server signing requirements policy set to none)\r\n";
	}

	inline NVel::NContainer::TCVector<CStr> fg_Names(std::vector<char const *> const &_Names)
	{
		NVel::NContainer::TCVector<CStr> Result;
		for (char const *pName : _Names)
			Result.f_Insert(CStr(pName));
		return Result;
	}

	inline NVel::NContainer::TCVector<bool> fg_Flags(std::vector<bool> const &_Flags)
	{
		NVel::NContainer::TCVector<bool> Result;
		for (bool bFlag : _Flags)
			Result.f_Insert(bFlag);
		return Result;
	}
}
