// Connecting and binding a CLDAPConnection; the states and the bounded binds are in ldap_bind.h.

#include "authintegration/ldap/ldap_bind.h"

#include "authintegration/ldap/ldap_connection.h"
#include "authintegration/ldap/ldap_error_causes.h"
#include "authintegration/ldap/ldap_password_binds.h"
#include "authintegration/ldap/ldap_thread_calls.h"
#include "authintegration/ldap/ldap_wide_text.h"

#include <string>

#include "vel/format/format.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	namespace
	{
		// Texts administrators and the error reports see: keep them exactly as they are.
		constexpr char const *mc_pLDAPInitFailed = "ldap_init failed: {}\r\n";
		constexpr char const *mc_pSetVersionFailed = "ldap_set_option(LDAP_OPT_PROTOCOL_VERSION) failed: {}: {}\r\n";
		constexpr char const *mc_pGetSSLFailed = "ldap_get_option(LDAP_OPT_SSL) failed: {}: {}\r\n";
		constexpr char const *mc_pSetSSLFailed = "ldap_set_option(LDAP_OPT_SSL) failed: {}: {}\r\n";
		constexpr char const *mc_pSetSignFailed = "ldap_set_option(LDAP_OPT_SIGN) failed: {}: {}\r\n";
		constexpr char const *mc_pSetEncryptFailed = "ldap_set_option(LDAP_OPT_ENCRYPT) failed: {}: {}\r\n";
		// Behind a refused "on" of a client that lacks the option (Wine's): the setting that must change.
		constexpr char const *mc_pSignUnsupported = "The LDAP client cannot sign: set ServersSigning 0 for LDAP server '{}'\r\n";
		constexpr char const *mc_pEncryptUnsupported = "The LDAP client cannot seal: set ServersEncrypt 0 for LDAP server '{}'\r\n";
		constexpr char const *mc_pSetSASLFailed = "ldap_set_option(LDAP_OPT_SASL_METHOD) failed: {}: {}\r\n";
		constexpr char const *mc_pConnectFailed = "ldap_connect failed: {}: {}\r\n";
		constexpr char const *mc_pBindFailed = "ldap_bind_s failed: {}: {}\r\n";
		// The bind method as written and the method used.
		constexpr char const *mc_pUnknownBindMethod = "BindMethod {} is not a bind method (Simple, Digest, DPA, NTLM, Sicily, Negotiate): Negotiate was used\r\n";
		constexpr char const *mc_pSimpleWithoutDN = "You cannot use the Simple bind method without specifying a BindDN\r\n";
		constexpr char const *mc_pSimpleWithoutPassword = "You cannot use the Simple bind method without a password in the BindDN\r\n";
		// Without a name a simple bind is an anonymous one (RFC 4513 5.1.2), and the other methods bind as no
		// account at all: neither is the service account's bind the BindDN asks for.
		constexpr char const *mc_pBindDNWithoutName = "You cannot bind without a name in the BindDN (the part before its \":\")\r\n";
		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;

		CStr fg_FormatSeconds(char const *_pPattern, int64_t _Seconds)
		{
			CFormat Format(_pPattern);
			Format.f_AddArgument(_Seconds);
			return Format.f_GetStr();
		}

		// What the server's gate is told when a call met silence.
		constexpr char const *mc_pBindSilent = "no answer to a bind within {} s";
		constexpr char const *mc_pConnectSilent = "no connection within {} s";
		// While the server's gate counts the most given-up calls: nothing more is asked of the server.
		constexpr char const *mc_pNotStarted = "ldap_connect not made: {} calls to LDAP server '{}' were given up for its silence and have not "
											   "returned\r\n";
	}

	using namespace NLDAPText;

	CBindCredentials CBindCredentials::fs_Parse(CWStr const &_BindDN)
	{
		CBindCredentials Result;
		CWStr Rest = _BindDN;
		Result.m_Name = NVel::NStr::fg_GetStrSep(Rest, ":");
		Result.m_Password = Rest;
		// The domain comes from the name only: a backslash inside the password must not move part of
		// the password into the domain.
		CWStr Name = Result.m_Name;
		if (Name.f_Find(CMStr("\\")) >= 0)
		{
			Result.m_Domain = NVel::NStr::fg_GetStrSep(Name, "\\");
			Result.m_User = Name.f_Trim();
		}
		else
			Result.m_User = Name;
		return Result;
	}

	void CLDAPConnection::fp_AppendFailure(CStr &io_ErrorText, char const *_pPattern, ULONG _Code, LDAP *_pHandle) const
	{
		CStr ErrorText = f_GetErrorText(_Code);
		CStr ServerText = f_GetServerErrorText(_pHandle);
		CFormat Format(_pPattern);
		Format.f_AddArgument(ErrorText);
		Format.f_AddArgument(ServerText);
		io_ErrorText += Format.f_GetStr();
	}

	ULONG CLDAPConnection::fs_ParseBindMethod(CLDAPConnection const &_Connection)
	{
		return fs_ParseBindMethod(_Connection.f_GetSettings());
	}

	ULONG CLDAPConnection::fs_ParseBindMethod(CRegistryPreserve const &_Settings)
	{
		CStr Method = fg_ToStr(_Settings.f_GetValue(CMStr("BindMethod"), CMStr("Negotiate")));
		struct CMethod
		{
			char const *m_pName;
			ULONG m_Method;
		};
		static constexpr CMethod c_Methods[] = {
			{"Simple", mc_AuthSimple},
			{"Digest", mc_AuthDigest},
			{"DPA", mc_AuthDPA},
			{"NTLM", mc_AuthNTLM},
			{"Sicily", mc_AuthSicily},
		};
		for (auto const &Entry : c_Methods)
		{
			if (NVel::NStr::fg_StrCmpNoCase(Method.f_GetStr(), Entry.m_pName) == 0)
				return Entry.m_Method;
		}
		return mc_AuthNegotiate;
	}

	void CLDAPConnection::fs_BuildWindowsIdentity(CWStr const &_Domain, CWStr const &_User, CWStr const &_Password, SEC_WINNT_AUTH_IDENTITY_W &o_Identity)
	{
		o_Identity = {};
		o_Identity.User = reinterpret_cast<unsigned short *>(fg_WidePtr(_User));
		o_Identity.UserLength = ULONG(_User.f_GetLen());
		o_Identity.Domain = reinterpret_cast<unsigned short *>(fg_WidePtr(_Domain));
		o_Identity.DomainLength = ULONG(_Domain.f_GetLen());
		o_Identity.Password = reinterpret_cast<unsigned short *>(fg_WidePtr(_Password));
		o_Identity.PasswordLength = ULONG(_Password.f_GetLen());
		o_Identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
	}

	LDAP *CLDAPConnection::f_Connect(CStr &io_ErrorText, ULONG *o_pCode)
	{
		CWStr Host = f_GetSetting("Servers", CMStr()).f_GetWStr(true);
		ULONG Port = ULONG(f_GetSetting("ServersPort", CMStr("389")).f_ToInt(0));
		bool bSSL = fg_IsOn(f_GetSetting("ServersUseSSL", CMStr("0")));
		auto fCode = [&](ULONG _Code) {
			if (o_pCode)
				*o_pCode = _Code;
		};
		fCode(LDAP_SUCCESS);

		LDAP *pHandle = bSSL ? ldap_sslinitW(fg_WidePtrOrNull(Host), Port, 1) : ldap_initW(fg_WidePtrOrNull(Host), Port);
		if (!pHandle)
		{
			ULONG Code = LdapGetLastError();
			fCode(Code == LDAP_SUCCESS ? ULONG(LDAP_CONNECT_ERROR) : Code);
			CStr LastError = f_GetErrorText(Code);
			CFormat Format(mc_pLDAPInitFailed);
			Format.f_AddArgument(LastError);
			io_ErrorText += Format.f_GetStr();
			return nullptr;
		}

		auto fFail = [&](char const *_pPattern, ULONG _Code) -> LDAP * {
			fp_AppendFailure(io_ErrorText, _pPattern, _Code, pHandle);
			fCode(_Code);
			ldap_unbind_s(pHandle);
			return nullptr;
		};

		ULONG Version = LDAP_VERSION3;
		if (ULONG Result = ldap_set_optionW(pHandle, LDAP_OPT_PROTOCOL_VERSION, &Version))
			return fFail(mc_pSetVersionFailed, Result);

		if (bSSL)
		{
			// A client that cannot report the option (Wine's) made the handle secure in ldap_sslinitW
			// already: it counts as on.
			void *pSSL = LDAP_OPT_OFF;
			ULONG GetResult = ldap_get_optionW(pHandle, LDAP_OPT_SSL, &pSSL);
			if (GetResult == LDAP_NOT_SUPPORTED)
				pSSL = LDAP_OPT_ON;
			else if (GetResult != LDAP_SUCCESS)
				return fFail(mc_pGetSSLFailed, GetResult);
			if (pSSL == LDAP_OPT_OFF)
			{
				void *pOn = LDAP_OPT_ON;
				if (ULONG Result = ldap_set_optionW(pHandle, LDAP_OPT_SSL, &pOn))
					return fFail(mc_pSetSSLFailed, Result);
			}
		}

		// Signing and sealing are off unless asked for: a client without the option (Wine's) leaves
		// them off, which is what "off" asks, so only a refused "on" fails.
		auto fSetFlag = [&](int _Option, char const *_pKey, char const *_pFailure, char const *_pUnsupported) {
			void *pValue = fg_IsOn(f_GetSetting(_pKey, CMStr("1"))) ? LDAP_OPT_ON : LDAP_OPT_OFF;
			ULONG Result = ldap_set_optionW(pHandle, _Option, &pValue);
			if (Result == LDAP_SUCCESS || (Result == LDAP_NOT_SUPPORTED && pValue == LDAP_OPT_OFF))
				return true;
			fFail(_pFailure, Result);
			if (Result == LDAP_NOT_SUPPORTED)
			{
				CStr Server = f_GetServerName();
				CFormat Format(_pUnsupported);
				Format.f_AddArgument(Server);
				io_ErrorText += Format.f_GetStr();
			}
			return false;
		};
		if (!fSetFlag(LDAP_OPT_SIGN, "ServersSigning", mc_pSetSignFailed, mc_pSignUnsupported)
			|| !fSetFlag(LDAP_OPT_ENCRYPT, "ServersEncrypt", mc_pSetEncryptFailed, mc_pEncryptUnsupported))
			return nullptr;

		CWStr SASLMethod = f_GetSetting("ServersSASLMethod", CMStr()).f_GetWStr(true);
		if (!SASLMethod.f_IsEmpty())
		{
			PWCHAR pMethod = fg_WidePtr(SASLMethod);
			if (ULONG Result = ldap_set_optionW(pHandle, LDAP_OPT_SASL_METHOD, &pMethod))
				return fFail(mc_pSetSASLFailed, Result);
		}

		// The client follows no continuation reference or referral: a referred server that accepts the
		// connection and never answers would hold the call (ldap_connection.h). The value is LDAP_OPT_OFF
		// itself, not a pointer to it: Wine's client reads any pointer as on.
		ldap_set_optionW(pHandle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);

		// Connecting resolves the name and waits for the server: on a thread of its own, like every wait.
		ULONG Result = LDAP_SUCCESS;
		bool bReturned;
		bool bNotStarted = false;
		{
			// A call of this connection is under way (the between-pages call may run meanwhile); what that
			// throws passes on, the new handle gone with the call.
			CAwaitScope Awaiting(*this);
			m_WaitStart = GetTickCount64();
			bReturned = CLDAPThreadCall::fs_Connect(pHandle, ULONG(mc_ConnectTimeoutSeconds))
							.f_ForServer(m_pGate)
							.f_Run(Result, fp_WhileWaiting(), fp_WhileWaitingWake(), 0.003, &bNotStarted);
		}
		if (bNotStarted)
		{
			CStr Server = f_GetServerName();
			int32_t nGivenUp = m_pGate->f_GetOptions().m_MaxGivenUp;
			CFormat Format(mc_pNotStarted);
			Format.f_AddArgument(nGivenUp);
			Format.f_AddArgument(Server);
			io_ErrorText += Format.f_GetStr();
			fCode(LDAP_TIMEOUT);
			ldap_unbind_s(pHandle);
			return nullptr;
		}
		if (!bReturned)
		{
			// The handle is the call's now: nothing of it may be read.
			CStr Silent = fg_FormatSeconds(mc_pConnectSilent, mc_ConnectTimeoutSeconds);
			fp_Unreachable(Silent, true);
			CFormat Format(mc_pConnectFailed);
			CStr TimeoutText = f_GetErrorText(LDAP_TIMEOUT);
			Format.f_AddArgument(TimeoutText);
			Format.f_AddArgument(Silent);
			io_ErrorText += Format.f_GetStr();
			fCode(LDAP_TIMEOUT);
			return nullptr;
		}
		if (Result != LDAP_SUCCESS)
		{
			// A connect that timed out is silence (a refused one answers at once and holds nobody).
			if (Result == LDAP_TIMEOUT)
				fp_Unreachable(fg_FormatSeconds(mc_pConnectSilent, mc_ConnectTimeoutSeconds), true);
			return fFail(mc_pConnectFailed, Result);
		}
		return pHandle;
	}

	void CLDAPConnection::f_Close()
	{
		m_bLostToTimeOut = false;
		m_pAside.reset();
		m_DomainScope.f_Forget();
		if (!m_pHandle)
			return;
		ldap_unbind_s(m_pHandle);
		m_pHandle = nullptr;
		m_bBound = false;
	}

	bool CLDAPConnection::f_Bind(CStr &io_ErrorText, bool _bBind)
	{
		f_Close();
		ULONG ConnectCode = LDAP_SUCCESS;
		m_pHandle = f_Connect(io_ErrorText, &ConnectCode);
		m_BindResult = uint32_t(ConnectCode);
		if (!m_pHandle)
			return false;
		m_bSSL = fg_IsOn(f_GetSetting("ServersUseSSL", CMStr("0")));
		if (!_bBind)
			return true;

		ULONG Method = fs_ParseBindMethod(*this);
		CWStr BindDN = f_GetSetting("BindDN", CMStr()).f_GetWStr(true);
		auto fNoBind = [&](char const *_pText) {
			io_ErrorText += _pText;
			m_BindResult = LDAP_PARAM_ERROR;
			f_Close();
			return false;
		};
		ULONG Result;
		if (!BindDN.f_IsEmpty())
		{
			CBindCredentials Credentials = CBindCredentials::fs_Parse(BindDN);
			if ((Method == mc_AuthSimple ? Credentials.m_Name : Credentials.m_User).f_IsEmpty())
				return fNoBind(mc_pBindDNWithoutName);
			if (Method == mc_AuthSimple)
			{
				if (Credentials.m_Password.f_IsEmpty())
					return fNoBind(mc_pSimpleWithoutPassword);
				Result = fp_BindBounded(fg_WidePtr(Credentials.m_Name), fg_WidePtr(Credentials.m_Password), Method);
			}
			else
			{
				SEC_WINNT_AUTH_IDENTITY_W Identity;
				fs_BuildWindowsIdentity(Credentials.m_Domain, Credentials.m_User, Credentials.m_Password, Identity);
				Result = fp_BindBounded(nullptr, reinterpret_cast<PWCHAR>(&Identity), Method);
			}
		}
		else
		{
			if (Method == mc_AuthSimple)
				return fNoBind(mc_pSimpleWithoutDN);
			// The account the service runs under.
			Result = fp_BindBounded(nullptr, nullptr, Method);
		}

		m_BindResult = uint32_t(Result);
		if (Result != LDAP_SUCCESS)
		{
			// A bind that timed out has closed the handle already: no server text to read.
			fp_AppendFailure(io_ErrorText, mc_pBindFailed, Result, m_pHandle);
			io_ErrorText += fg_BindRemedy(Result, Method, f_GetServerName(), m_bSSL);
			// A misspelt method reads as Negotiate: the failure says which key led to it.
			CStr Written = fg_ToStr(f_GetSetting("BindMethod", CMStr("Negotiate")));
			if (Method == mc_AuthNegotiate && !Written.f_IsEmpty() && NVel::NStr::fg_StrCmpNoCase(Written.f_GetStr(), "Negotiate") != 0)
			{
				CFormat Format(mc_pUnknownBindMethod);
				Format.f_AddArgument(Written);
				io_ErrorText += Format.f_GetStr();
			}
			f_Close();
			return false;
		}
		m_bBound = true;
		return true;
	}

	bool CLDAPConnection::f_BindUser(CStr const &_UserName, CStr const &_Password, uint32_t *o_pCode)
	{
		auto fDone = [&](uint32_t _Code) {
			if (o_pCode)
				*o_pCode = _Code;
			return _Code == LDAP_SUCCESS;
		};
		if (!m_pHandle)
			return fDone(LDAP_SERVER_DOWN);
		if (_Password.f_IsEmpty())
			return fDone(LDAP_INVALID_CREDENTIALS);

		CWStr UserName = fg_Wide(_UserName);
		CWStr Password = fg_Wide(_Password);
		ULONG Method = fs_ParseBindMethod(*this);
		ULONG Result;
		if (Method == mc_AuthSimple)
			Result = fp_BindBounded(fg_WidePtr(UserName), fg_WidePtr(Password), Method);
		else
		{
			CWStr Domain;
			CWStr User = UserName;
			if (UserName.f_Find(CMStr("\\")) >= 0)
				Domain = NVel::NStr::fg_GetStrSep(User, "\\");
			SEC_WINNT_AUTH_IDENTITY_W Identity;
			fs_BuildWindowsIdentity(Domain, User, Password, Identity);
			Result = fp_BindBounded(nullptr, reinterpret_cast<PWCHAR>(&Identity), Method);
		}
		// The handle now carries the user's bind, or none after a refusal (or no handle after a time-out).
		m_bBound = m_pHandle && Result == LDAP_SUCCESS;
		return fDone(Result);
	}

	ULONG CLDAPConnection::fp_BindBounded(PWCHAR _pName, PWCHAR _pCredentials, ULONG _Method)
	{
		// Nothing else binds or searches this handle meanwhile; a search the between-pages call asks for goes
		// to a second connection. Every method's bind runs on a thread of its own: the client's asynchronous
		// simple bind would make the connection (Wine's client connects at a handle's first request) on the
		// caller's thread, unbounded.
		CAwaitScope Awaiting(*this);
		CStr const Silent = fg_FormatSeconds(mc_pBindSilent, mc_BindTimeoutSeconds);
		ULONG Code = LDAP_LOCAL_ERROR;
		bool bReturned;
		bool bNotStarted = false;
		try
		{
			m_WaitStart = GetTickCount64();
			bReturned = CLDAPThreadCall::fs_Bind(m_pHandle, _pName, _pCredentials, _Method, ULONG(mc_BindTimeoutSeconds))
							.f_ForServer(m_pGate)
							.f_Run(Code, fp_WhileWaiting(), fp_WhileWaitingWake(), 0.003, &bNotStarted);
		}
		catch (...)
		{
			fp_ForgetHandle();
			throw;
		}
		if (bNotStarted)
		{
			// Too many of this server's calls are stuck inside the client: not made, as if timed out.
			f_Close();
			return LDAP_TIMEOUT;
		}
		if (!bReturned)
		{
			// The call's thread unbinds the handle when the client lets go.
			fp_ForgetHandle();
			++m_nGivenUp;
			fp_Unreachable(Silent, true);
			return LDAP_TIMEOUT;
		}
		if (Code == LDAP_TIMEOUT)
		{
			// The client's own time-out: the bind's state is unknown, so the handle goes.
			f_Close();
			fp_Unreachable(Silent, true);
			return LDAP_TIMEOUT;
		}
		if (!fg_IsConnectionLost(Code))
			fp_Answered();
		return Code;
	}
}
