// The password tried on each server in turn; the rules are in the header.

#include "authintegration/ldap/ldap_password_check.h"

namespace NAuthIntegration
{
	namespace
	{
		// The first line of a connection's error text, without its line end.
		CStr fg_FirstLine(CStr const &_Text)
		{
			char const *pText = _Text.f_GetStr();
			mint Length = 0;
			while (Length < _Text.f_GetLen() && pText[Length] != '\r' && pText[Length] != '\n')
				++Length;
			return _Text.f_Left(Length);
		}

		void fg_AddUnreachable(CPasswordCheck &io_Check, CLDAPConnection const &_Connection, CStr const &_Text)
		{
			if (!io_Check.m_Unreachable.f_IsEmpty())
				io_Check.m_Unreachable += "; ";
			io_Check.m_Unreachable += CStr("LDAP server '") + _Connection.f_GetServerName() + "': " + _Text;
		}
	}

	bool fg_IsConnectionLost(uint32_t _Code)
	{
		return _Code == LDAP_SERVER_DOWN || _Code == LDAP_CONNECT_ERROR;
	}

	bool fg_IsDirectoryUnreachable(uint32_t _Code)
	{
		return fg_IsConnectionLost(_Code) || _Code == LDAP_TIMEOUT || _Code == LDAP_BUSY || _Code == LDAP_UNAVAILABLE;
	}

	CPasswordCheck fg_CheckPassword(CLDAPSecondaryList const &_Connections, CStr const &_UserName, CStr const &_Password)
	{
		CPasswordCheck Check;
		// An empty password would be an anonymous bind, which servers accept: never try it.
		if (_Password.f_IsEmpty())
			return Check;
		for (CLDAPConnection *pConnection = _Connections.f_GetFirstMember(); pConnection; pConnection = CLDAPSecondaryList::fs_GetNextMember(pConnection))
		{
			CStr ConnectError;
			uint32_t Code = LDAP_SERVER_DOWN;
			if (pConnection->f_GetHandle() || pConnection->f_Bind(ConnectError, false))
				pConnection->f_BindUser(_UserName, _Password, &Code);
			else
			{
				fg_AddUnreachable(Check, *pConnection, fg_FirstLine(ConnectError));
				continue;
			}
			if (fg_IsConnectionLost(Code))
			{
				// The server went away since the last bind, and may be back: one more connection.
				if (pConnection->f_Bind(ConnectError, false))
					pConnection->f_BindUser(_UserName, _Password, &Code);
				else
				{
					fg_AddUnreachable(Check, *pConnection, fg_FirstLine(ConnectError));
					continue;
				}
			}
			if (Code == LDAP_SUCCESS)
			{
				Check.m_Result = EPasswordCheck_Accepted;
				Check.m_pAccepted = pConnection;
				return Check;
			}
			if (fg_IsDirectoryUnreachable(Code))
			{
				fg_AddUnreachable(Check, *pConnection, pConnection->f_GetErrorText(Code));
				// A dead handle is dropped, so that the next check connects again at once.
				if (fg_IsConnectionLost(Code))
					pConnection->f_Close();
			}
		}
		Check.m_Result = Check.m_Unreachable.f_IsEmpty() ? EPasswordCheck_Refused : EPasswordCheck_Unreachable;
		return Check;
	}
}
