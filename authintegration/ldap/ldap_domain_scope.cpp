// The domain-scope control and the root DSE read that decides whether a server gets it (header).

#include "authintegration/ldap/ldap_domain_scope.h"

#include "authintegration/ldap/ldap_thread_calls.h"

#include <cwchar>

namespace NAuthIntegration
{
	namespace
	{
		constexpr wchar_t const *mc_pSupportedControl = L"supportedControl";
	}

	CDomainScope::CDomainScope()
	{
		// Zeroing everything first leaves the control's value empty, so only the OID and the
		// criticality need setting.
		m_Control = {};
		m_Control.ldctl_oid = const_cast<PWCHAR>(mc_pControlOID);
		m_Control.ldctl_iscritical = FALSE;
	}

	bool CDomainScope::fs_Lists(wchar_t const *const *_ppValues)
	{
		// The list ends at a null pointer; a null list counts as empty.
		for (wchar_t const *const *ppValue = _ppValues; ppValue && *ppValue; ++ppValue)
		{
			if (std::wcscmp(*ppValue, mc_pControlOID) == 0)
				return true;
		}
		return false;
	}

	CDomainScope::ERead CDomainScope::f_Read(LDAP *_pHandle, ULONG &o_Code, FRead const &_fRead)
	{
		o_Code = LDAP_SUCCESS;
		// Done here does not always mean a known state: when disabled or without a handle, it
		// stays as it was.
		if (!m_bEnabled || m_State != EState_Unknown || !_pHandle)
			return ERead_Done;
		++m_nReads;
		PWCHAR Attributes[] = {const_cast<PWCHAR>(mc_pSupportedControl), nullptr};
		CLDAPMessages Answer;
		ULONG Code = LDAP_LOCAL_ERROR;
		// o_Code still holds LDAP_SUCCESS on this path, so callers must go by the return value.
		if (!_fRead(Attributes, Code, Answer))
			return ERead_GivenUp;
		o_Code = Code;
		if (Code != LDAP_SUCCESS)
			return ERead_Failed;
		// A root DSE the server does not show (an access rule): nothing listed.
		bool bListed = false;
		for (size_t i = 0; i < Answer.f_GetCount() && !bListed; ++i)
		{
			if (Answer.f_GetType(i) != LDAP_RES_SEARCH_ENTRY)
				continue;
			if (wchar_t **ppValues = ldap_get_valuesW(_pHandle, Answer.f_Get(i), const_cast<PWCHAR>(mc_pSupportedControl)))
			{
				bListed = fs_Lists(ppValues);
				ldap_value_freeW(ppValues);
			}
		}
		// The only place f_Read settles the state; the earlier returns leave it unknown, which is
		// what makes the next search ask again.
		m_State = bListed ? EState_Listed : EState_NotListed;
		return ERead_Done;
	}
}
