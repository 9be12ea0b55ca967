// The domain-scope control and the root DSE read that decides whether a server gets it (header).

#include "authintegration/ldap/ldap_domain_scope.h"

#include "authintegration/ldap/ldap_thread_calls.h"

#include <cwchar>

namespace NAuthIntegration
{
	namespace
	{
		constexpr wchar_t const *mc_pRootDSE = L"";
		constexpr wchar_t const *mc_pAnyObject = L"(objectClass=*)";
		constexpr wchar_t const *mc_pSupportedControl = L"supportedControl";
	}

	CDomainScope::CDomainScope()
	{
		m_Control = {};
		m_Control.ldctl_oid = const_cast<PWCHAR>(mc_pControlOID);
		m_Control.ldctl_iscritical = FALSE;
	}

	bool CDomainScope::fs_Lists(wchar_t const *const *_ppValues)
	{
		for (wchar_t const *const *ppValue = _ppValues; ppValue && *ppValue; ++ppValue)
		{
			if (std::wcscmp(*ppValue, mc_pControlOID) == 0)
				return true;
		}
		return false;
	}

	CDomainScope::ERead CDomainScope::f_Read(LDAP *_pHandle, bool _bSSL, ULONG _TimeLimitSeconds, ULONG &o_Code, FRead const &_fRead)
	{
		o_Code = LDAP_SUCCESS;
		if (!m_bEnabled || m_State != EState_Unknown || !_pHandle)
			return ERead_Done;
		++m_nReads;
		PWCHAR Attributes[] = {const_cast<PWCHAR>(mc_pSupportedControl), nullptr};
		LDAPMessage *pAnswer = nullptr;
		ULONG Code;
		if (_fRead)
		{
			if (!_fRead(Attributes, Code, pAnswer))
				return ERead_GivenUp;
		}
		else if (_bSSL)
		{
			if (!CLDAPThreadCall::fs_Search(_pHandle, mc_pRootDSE, LDAP_SCOPE_BASE, mc_pAnyObject, Attributes, _TimeLimitSeconds).f_Run(Code, pAnswer))
				return ERead_GivenUp;
		}
		else
		{
			l_timeval Timeout{LONG(_TimeLimitSeconds), 0};
			Code = ldap_search_ext_sW(_pHandle, const_cast<PWCHAR>(mc_pRootDSE), LDAP_SCOPE_BASE, const_cast<PWCHAR>(mc_pAnyObject), Attributes, 0, nullptr,
				nullptr, &Timeout, 0, &pAnswer);
		}
		o_Code = Code;
		ERead Result = ERead_Failed;
		if (Code == LDAP_SUCCESS)
		{
			// A root DSE the server does not show (an access rule): nothing listed.
			bool bListed = false;
			if (LDAPMessage *pEntry = pAnswer ? ldap_first_entry(_pHandle, pAnswer) : nullptr)
			{
				if (wchar_t **ppValues = ldap_get_valuesW(_pHandle, pEntry, const_cast<PWCHAR>(mc_pSupportedControl)))
				{
					bListed = fs_Lists(ppValues);
					ldap_value_freeW(ppValues);
				}
			}
			m_State = bListed ? EState_Listed : EState_NotListed;
			Result = ERead_Done;
		}
		if (pAnswer)
			ldap_msgfree(pAnswer);
		return Result;
	}
}
