// Connecting and binding a CLDAPConnection; the states and the bounded binds are in ldap_bind.h.

#include "authintegration/ldap/ldap_bind.h"

#include "authintegration/ldap/ldap_connection.h"
#include "authintegration/ldap/ldap_error_causes.h"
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
		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;

		constexpr LONG mc_Running = 0;
		constexpr LONG mc_Returned = 1;
		constexpr LONG mc_GivenUp = 2;
		// A Negotiate bind goes through the platform's security packages (and, under Wine, a helper
		// process): more stack than a search call, still only reserved.
		constexpr SIZE_T mc_BindStackSize = 1024 * 1024;
		// Binds given up and still inside the client (a server that keeps its connections and answers nothing):
		// each holds a thread, a connection and, under Wine, a helper process until the server lets go. Past
		// this many, a further bind of these methods is not started but answered as timed out at once.
		constexpr LONG mc_MaxGivenUpBinds = 16;
		LONG volatile g_nGivenUpBinds = 0;

		// One bind of a method other than simple, with its own copy of what it binds as: the caller may give
		// it up and return before it ends (ldap_bind.h).
		struct CWindowsBindCall
		{
			LDAP *m_pHandle = nullptr;
			ULONG m_Method = 0;
			bool m_bName = false;
			bool m_bIdentity = false;
			std::wstring m_Name;
			std::wstring m_User;
			std::wstring m_Domain;
			std::wstring m_Password;
			ULONG m_Code = LDAP_LOCAL_ERROR;
			LONG volatile m_State = mc_Running;

			~CWindowsBindCall()
			{
				SecureZeroMemory(m_Password.data(), m_Password.size() * sizeof(wchar_t));
			}

			void f_Call()
			{
				SEC_WINNT_AUTH_IDENTITY_W Identity{};
				Identity.User = reinterpret_cast<unsigned short *>(m_User.data());
				Identity.UserLength = ULONG(m_User.size());
				Identity.Domain = reinterpret_cast<unsigned short *>(m_Domain.data());
				Identity.DomainLength = ULONG(m_Domain.size());
				Identity.Password = reinterpret_cast<unsigned short *>(m_Password.data());
				Identity.PasswordLength = ULONG(m_Password.size());
				Identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
				m_Code = ldap_bind_sW(m_pHandle, m_bName ? m_Name.data() : nullptr, m_bIdentity ? reinterpret_cast<PWCHAR>(&Identity) : nullptr, m_Method);
			}

			static DWORD WINAPI fs_Thread(void *_pCall)
			{
				CWindowsBindCall *pCall = static_cast<CWindowsBindCall *>(_pCall);
				pCall->f_Call();
				if (InterlockedCompareExchange(&pCall->m_State, mc_Returned, mc_Running) == mc_Running)
					return 0;
				// Given up: nobody else holds the handle any more.
				ldap_unbind(pCall->m_pHandle);
				delete pCall;
				InterlockedDecrement(&g_nGivenUpBinds);
				return 0;
			}
		};

		std::wstring fg_Copy(unsigned short const *_pText, ULONG _Length)
		{
			return _pText ? std::wstring(reinterpret_cast<wchar_t const *>(_pText), _Length) : std::wstring();
		}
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
		CStr Method = fg_ToStr(_Connection.f_GetSetting("BindMethod", CMStr("Negotiate")));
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

		l_timeval Timeout{mc_ConnectTimeoutSeconds, 0};
		if (ULONG Result = ldap_connect(pHandle, &Timeout))
			return fFail(mc_pConnectFailed, Result);
		return pHandle;
	}

	void CLDAPConnection::f_Close()
	{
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
		if (_Method != mc_AuthSimple)
		{
			if (g_nGivenUpBinds >= mc_MaxGivenUpBinds)
			{
				f_Close();
				return LDAP_TIMEOUT;
			}
			auto *pCall = new CWindowsBindCall;
			pCall->m_pHandle = m_pHandle;
			pCall->m_Method = _Method;
			pCall->m_bName = _pName != nullptr;
			if (_pName)
				pCall->m_Name = _pName;
			// The identity is copied: the call may outlive the caller's strings.
			if (auto *pIdentity = reinterpret_cast<SEC_WINNT_AUTH_IDENTITY_W const *>(_pCredentials))
			{
				pCall->m_bIdentity = true;
				pCall->m_User = fg_Copy(pIdentity->User, pIdentity->UserLength);
				pCall->m_Domain = fg_Copy(pIdentity->Domain, pIdentity->DomainLength);
				pCall->m_Password = fg_Copy(pIdentity->Password, pIdentity->PasswordLength);
			}
			HANDLE hThread = CreateThread(nullptr, mc_BindStackSize, &CWindowsBindCall::fs_Thread, pCall, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
			if (!hThread)
			{
				// No thread to spare: the call as the client makes it, unbounded.
				pCall->f_Call();
				ULONG Code = pCall->m_Code;
				delete pCall;
				return Code;
			}
			bool bGivenUp = false;
			if (WaitForSingleObject(hThread, DWORD(mc_BindTimeoutSeconds) * 1000) != WAIT_OBJECT_0)
			{
				// Counted before the thread can see the state: its cleanup counts it out again.
				InterlockedIncrement(&g_nGivenUpBinds);
				bGivenUp = InterlockedCompareExchange(&pCall->m_State, mc_GivenUp, mc_Running) == mc_Running;
				if (!bGivenUp)
					InterlockedDecrement(&g_nGivenUpBinds);
			}
			if (bGivenUp)
			{
				// The thread owns the call and the handle now: it unbinds the handle when the client lets go.
				CloseHandle(hThread);
				m_pAside.reset();
				m_DomainScope.f_Forget();
				m_pHandle = nullptr;
				m_bBound = false;
				return LDAP_TIMEOUT;
			}
			// Returned (perhaps just as the time-out passed): the thread is about to end.
			WaitForSingleObject(hThread, INFINITE);
			CloseHandle(hThread);
			ULONG Code = pCall->m_Code;
			delete pCall;
			return Code;
		}
		// A connection that is gone fails the asynchronous call without an LDAP code (Wine's: a socket
		// error, or none at all); the synchronous call then gives the client's own answer, at once.
		ULONG MessageId = ldap_simple_bindW(m_pHandle, _pName, _pCredentials);
		if (MessageId == ULONG(-1))
			return ldap_bind_sW(m_pHandle, _pName, _pCredentials, _Method);
		l_timeval Timeout{mc_BindTimeoutSeconds, 0};
		LDAPMessage *pResult = nullptr;
		ULONG Type = ldap_result(m_pHandle, MessageId, LDAP_MSG_ALL, &Timeout, &pResult);
		if (Type == 0)
		{
			// Nothing within the time-out: the server holds the connection but does not answer. The bind
			// may still complete later, so the handle's state is unknown: it goes.
			if (pResult)
				ldap_msgfree(pResult);
			ldap_abandon(m_pHandle, MessageId);
			f_Close();
			return LDAP_TIMEOUT;
		}
		if (Type == ULONG(-1) || !pResult)
		{
			if (pResult)
				ldap_msgfree(pResult);
			return ldap_bind_sW(m_pHandle, _pName, _pCredentials, _Method);
		}
		return ldap_result2error(m_pHandle, pResult, 1);
	}
}
