// The password of one account on one server; the rules are in the header.

#include "authintegration/ldap/ldap_password_check.h"

#include "authintegration/ldap/ldap_error_causes.h"

#include <string>

namespace NAuthIntegration
{
	// Turns one bind attempt into a verdict on a password. fg_CheckPassword picks the name that
	// fits the bind method, lets fg_BindPassword do the bind, then sorts the outcome: a failed
	// connect first, then success, wrong credentials, the codes fg_IsDirectoryUnreachable accepts,
	// and last whatever remains, with a remedy where one is known.
	bool fg_IsDirectoryUnreachable(uint32_t _Code)
	{
		return fg_IsConnectionLost(_Code) || _Code == LDAP_TIMEOUT || _Code == LDAP_BUSY || _Code == LDAP_UNAVAILABLE;
	}

	CPasswordCheck fg_CheckPassword(CLDAPConnection &_Connection, CStr const &_EntryDN, CStr const &_WindowsName, CStr const &_Password)
	{
		// The defaults are the answer to an empty password or name: Refused, code 0, no cause.
		CPasswordCheck Check;
		ULONG Method = CLDAPConnection::fs_ParseBindMethod(_Connection);
		CStr const &BindName = Method == CLDAPConnection::mc_AuthSimple ? _EntryDN : _WindowsName;
		// An empty password (or name) would be an anonymous bind, which servers accept: never try it.
		if (_Password.f_IsEmpty() || BindName.f_IsEmpty())
			return Check;
		CPasswordBind Bind = fg_BindPassword(_Connection, BindName, _Password);
		Check.m_Code = Bind.m_Code;
		CStr Server = CStr("LDAP server '") + _Connection.f_GetServerName() + "'";
		if (!Bind.m_ConnectFailure.f_IsEmpty())
		{
			// The connect failure is tested before the code, so even a 49 from connecting would
			// not count as a wrong password.
			Check.m_Result = EPasswordCheck_Unreachable;
			Check.m_Cause = Server + ": " + Bind.m_ConnectFailure;
		}
		else if (Bind.m_Code == LDAP_SUCCESS)
			Check.m_Result = EPasswordCheck_Accepted;
		else if (Bind.m_Code == LDAP_INVALID_CREDENTIALS)
			Check.m_Result = EPasswordCheck_Refused;
		else if (fg_IsDirectoryUnreachable(Bind.m_Code))
		{
			Check.m_Result = EPasswordCheck_Unreachable;
			Check.m_Cause = Server + ": " + _Connection.f_GetErrorText(Bind.m_Code);
		}
		else
		{
			Check.m_Result = EPasswordCheck_NotChecked;
			Check.m_Cause = Server + ": the bind was refused: " + _Connection.f_GetErrorText(Bind.m_Code) + " (" + CStr(std::to_string(Bind.m_Code).c_str()) + ")";
			bool bSSL = _Connection.f_GetSetting("ServersUseSSL", CMStr("0")).f_ToInt(0) != 0;
			// The remedy ends in a line break, which fg_FirstLine cuts off below.
			CStr Remedy = fg_BindRemedy(Bind.m_Code, Method, _Connection.f_GetServerName(), bSSL);
			if (!Remedy.f_IsEmpty())
				Check.m_Cause += CStr(". ") + fg_FirstLine(Remedy);
		}
		return Check;
	}
}
