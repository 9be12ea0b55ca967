// The password of one account on one server; the rules are in the header.

#include "authintegration/ldap/ldap_password_check.h"

namespace NAuthIntegration
{
	namespace
	{
		void fg_SetUnreachable(CPasswordCheck &io_Check, CLDAPConnection const &_Connection, CStr const &_Text)
		{
			io_Check.m_Result = EPasswordCheck_Unreachable;
			io_Check.m_Unreachable = CStr("LDAP server '") + _Connection.f_GetServerName() + "': " + _Text;
		}
	}

	CStr fg_FirstLine(CStr const &_Text)
	{
		char const *pText = _Text.f_GetStr();
		mint Length = 0;
		while (Length < _Text.f_GetLen() && pText[Length] != '\r' && pText[Length] != '\n')
			++Length;
		return _Text.f_Left(Length);
	}

	bool fg_IsConnectionLost(uint32_t _Code)
	{
		return _Code == LDAP_SERVER_DOWN || _Code == LDAP_CONNECT_ERROR;
	}

	bool fg_IsDirectoryUnreachable(uint32_t _Code)
	{
		return fg_IsConnectionLost(_Code) || _Code == LDAP_TIMEOUT || _Code == LDAP_BUSY || _Code == LDAP_UNAVAILABLE;
	}

	CPasswordCheck fg_CheckPassword(CLDAPConnection &_Connection, CStr const &_EntryDN, CStr const &_TypedName, CStr const &_Password)
	{
		CPasswordCheck Check;
		bool bSimple = CLDAPConnection::fs_ParseBindMethod(_Connection) == CLDAPConnection::mc_AuthSimple;
		CStr const &BindName = bSimple ? _EntryDN : _TypedName;
		// An empty password (or name) would be an anonymous bind, which servers accept: never try it.
		if (_Password.f_IsEmpty() || BindName.f_IsEmpty())
			return Check;
		CStr ConnectError;
		uint32_t Code = LDAP_SERVER_DOWN;
		if (!_Connection.f_GetHandle() && !_Connection.f_Bind(ConnectError, false))
		{
			fg_SetUnreachable(Check, _Connection, fg_FirstLine(ConnectError));
			return Check;
		}
		_Connection.f_BindUser(BindName, _Password, &Code);
		if (fg_IsConnectionLost(Code))
		{
			// The server went away since the last bind, and may be back: one more connection.
			if (!_Connection.f_Bind(ConnectError, false))
			{
				fg_SetUnreachable(Check, _Connection, fg_FirstLine(ConnectError));
				return Check;
			}
			_Connection.f_BindUser(BindName, _Password, &Code);
		}
		if (Code == LDAP_SUCCESS)
		{
			Check.m_Result = EPasswordCheck_Accepted;
			return Check;
		}
		if (fg_IsDirectoryUnreachable(Code))
		{
			fg_SetUnreachable(Check, _Connection, _Connection.f_GetErrorText(Code));
			// A dead handle is dropped, so that the next check connects again at once.
			if (fg_IsConnectionLost(Code))
				_Connection.f_Close();
		}
		return Check;
	}
}
