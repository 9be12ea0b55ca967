#include "authintegration/ldap/ldap_password_check.h"

namespace NAuthIntegration
{
	CLDAPConnection *fg_CheckPassword(CLDAPSecondaryList const &_Connections, CStr const &_UserName, CStr const &_Password)
	{
		// An empty password would be an anonymous bind, which servers accept: never try it.
		if (_Password.f_IsEmpty())
			return nullptr;
		for (CLDAPConnection *pConnection = _Connections.f_GetFirstMember(); pConnection; pConnection = CLDAPSecondaryList::fs_GetNextMember(pConnection))
		{
			if (pConnection->f_BindUser(_UserName, _Password))
				return pConnection;
		}
		return nullptr;
	}
}
