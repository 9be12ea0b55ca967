// The connections of password checks; the rules are in the header.

#include "authintegration/ldap/ldap_password_binds.h"

namespace NAuthIntegration
{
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

	namespace
	{
		CPasswordBind fg_BindOnConnection(CLDAPConnection &_Connection, CStr const &_BindName, CStr const &_Password)
		{
			CPasswordBind Bind;
			CStr ConnectError;
			if (!_Connection.f_GetHandle() && !_Connection.f_Bind(ConnectError, false))
			{
				Bind.m_ConnectFailure = fg_FirstLine(ConnectError);
				Bind.m_Code = _Connection.f_GetBindResult();
				return Bind;
			}
			_Connection.f_BindUser(_BindName, _Password, &Bind.m_Code);
			if (fg_IsConnectionLost(Bind.m_Code))
			{
				// The server went away since the last bind, and may be back: one more connection.
				if (!_Connection.f_Bind(ConnectError, false))
				{
					Bind.m_ConnectFailure = fg_FirstLine(ConnectError);
					Bind.m_Code = _Connection.f_GetBindResult();
					return Bind;
				}
				_Connection.f_BindUser(_BindName, _Password, &Bind.m_Code);
			}
			// A dead handle is dropped, so that the next check connects again at once.
			if (fg_IsConnectionLost(Bind.m_Code))
				_Connection.f_Close();
			return Bind;
		}

		CPasswordBind fg_BindOnItsOwn(CLDAPConnection const &_Like, CStr const &_BindName, CStr const &_Password)
		{
			CPasswordBind Bind;
			CLDAPConnection Own(_Like.f_GetSettings(), _Like.f_GetGate());
			// It waits as the connection it stands in for waits (a login's stop ends it too).
			Own.f_WaitLike(_Like);
			CStr ConnectError;
			if (!Own.f_Bind(ConnectError, false))
			{
				Bind.m_ConnectFailure = fg_FirstLine(ConnectError);
				Bind.m_Code = Own.f_GetBindResult();
				return Bind;
			}
			Own.f_BindUser(_BindName, _Password, &Bind.m_Code);
			// Closed with its bind when Own goes: it is never bound again.
			return Bind;
		}
	}

	CPasswordBind fg_BindPassword(CLDAPConnection &_Connection, CStr const &_BindName, CStr const &_Password)
	{
		if (CLDAPConnection::fs_ParseBindMethod(_Connection) == CLDAPConnection::mc_AuthSimple)
			return fg_BindOnConnection(_Connection, _BindName, _Password);
		return fg_BindOnItsOwn(_Connection, _BindName, _Password);
	}
}
