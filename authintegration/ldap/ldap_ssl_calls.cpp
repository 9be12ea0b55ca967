// Search calls over SSL on a thread of their own; the states are in the header.

#include "authintegration/ldap/ldap_ssl_calls.h"

namespace NAuthIntegration
{
	namespace
	{
		constexpr LONG mc_Running = 0;
		constexpr LONG mc_Returned = 1;
		constexpr LONG mc_GivenUp = 2;
		// The client's calls need little stack; the threads are few.
		constexpr SIZE_T mc_StackSize = 256 * 1024;
	}

	struct CSSLSearchCall::CShared
	{
		LDAP *m_pHandle = nullptr;
		PLDAPSearch m_pSearch = nullptr; // null: a plain search
		ULONG m_TimeLimitSeconds = 0;
		ULONG m_PageSize = 0;
		std::wstring m_Base;
		std::wstring m_Filter;
		bool m_bFilter = false;
		ULONG m_Scope = 0;
		std::vector<std::wstring> m_Attributes;
		bool m_bAttributes = false;
		std::wstring m_ControlOID;
		LDAPControlW m_Control{};
		bool m_bControl = false;

		ULONG m_Code = LDAP_LOCAL_ERROR;
		LDAPMessage *m_pAnswer = nullptr;
		LONG volatile m_State = mc_Running;

		void f_Call()
		{
			l_timeval Timeout{LONG(m_TimeLimitSeconds), 0};
			if (m_pSearch)
			{
				ULONG TotalCount = 0;
				m_Code = ldap_get_next_page_s(m_pHandle, m_pSearch, &Timeout, m_PageSize, &TotalCount, &m_pAnswer);
				return;
			}
			std::vector<PWCHAR> Attributes;
			for (std::wstring &Attribute : m_Attributes)
				Attributes.push_back(Attribute.data());
			Attributes.push_back(nullptr);
			m_Control.ldctl_oid = m_ControlOID.data();
			PLDAPControlW Controls[] = {&m_Control, nullptr};
			m_Code = ldap_search_ext_sW(m_pHandle, m_Base.data(), m_Scope, m_bFilter ? m_Filter.data() : nullptr, m_bAttributes ? Attributes.data() : nullptr, 0,
				m_bControl ? Controls : nullptr, nullptr, &Timeout, 0, &m_pAnswer);
		}

		// After the caller gave up: nobody else holds the handle any more.
		void f_CleanUp()
		{
			if (m_pAnswer)
				ldap_msgfree(m_pAnswer);
			if (m_pSearch)
				ldap_search_abandon_page(m_pHandle, m_pSearch);
			ldap_unbind(m_pHandle);
		}

		static DWORD WINAPI fs_Thread(void *_pShared)
		{
			CShared *pShared = static_cast<CShared *>(_pShared);
			pShared->f_Call();
			if (InterlockedCompareExchange(&pShared->m_State, mc_Returned, mc_Running) == mc_Running)
				return 0;
			pShared->f_CleanUp();
			delete pShared;
			return 0;
		}
	};

	CSSLSearchCall::CSSLSearchCall(CShared *_pShared)
		: m_pShared(_pShared)
	{
	}

	CSSLSearchCall::CSSLSearchCall(CSSLSearchCall &&_Other) noexcept
		: m_pShared(_Other.m_pShared)
	{
		_Other.m_pShared = nullptr;
	}

	CSSLSearchCall::~CSSLSearchCall()
	{
		delete m_pShared;
	}

	CSSLSearchCall CSSLSearchCall::fs_NextPage(LDAP *_pHandle, PLDAPSearch _pSearch, ULONG _TimeLimitSeconds, ULONG _PageSize)
	{
		CShared *pShared = new CShared;
		pShared->m_pHandle = _pHandle;
		pShared->m_pSearch = _pSearch;
		pShared->m_TimeLimitSeconds = _TimeLimitSeconds;
		pShared->m_PageSize = _PageSize;
		return CSSLSearchCall(pShared);
	}

	CSSLSearchCall CSSLSearchCall::fs_Search(LDAP *_pHandle, wchar_t const *_pBase, ULONG _Scope, wchar_t const *_pFilter, PWCHAR const *_pAttributes,
		ULONG _TimeLimitSeconds, LDAPControlW const *_pServerControl)
	{
		CShared *pShared = new CShared;
		pShared->m_pHandle = _pHandle;
		pShared->m_TimeLimitSeconds = _TimeLimitSeconds;
		pShared->m_Base = _pBase ? _pBase : L"";
		pShared->m_bFilter = _pFilter != nullptr;
		pShared->m_Filter = _pFilter ? _pFilter : L"";
		pShared->m_Scope = _Scope;
		pShared->m_bAttributes = _pAttributes != nullptr;
		for (PWCHAR const *ppAttribute = _pAttributes; ppAttribute && *ppAttribute; ++ppAttribute)
			pShared->m_Attributes.push_back(*ppAttribute);
		if (_pServerControl)
		{
			// A control with a value is none of ours: only the OID and the flag are carried.
			pShared->m_bControl = true;
			pShared->m_ControlOID = _pServerControl->ldctl_oid;
			pShared->m_Control.ldctl_iscritical = _pServerControl->ldctl_iscritical;
		}
		return CSSLSearchCall(pShared);
	}

	bool CSSLSearchCall::f_Run(ULONG &o_Code, LDAPMessage *&o_pAnswer)
	{
		CShared *pShared = m_pShared;
		HANDLE hThread = CreateThread(nullptr, mc_StackSize, &CShared::fs_Thread, pShared, 0, nullptr);
		if (!hThread)
		{
			// No thread to spare: the call as the client makes it, unbounded.
			pShared->f_Call();
			pShared->m_State = mc_Returned;
		}
		else
		{
			DWORD Milliseconds = DWORD((double(pShared->m_TimeLimitSeconds) + mc_GraceSeconds) * 1000.0);
			if (WaitForSingleObject(hThread, Milliseconds) != WAIT_OBJECT_0
				&& InterlockedCompareExchange(&pShared->m_State, mc_GivenUp, mc_Running) == mc_Running)
			{
				// The thread owns the call now, and frees it.
				CloseHandle(hThread);
				m_pShared = nullptr;
				return false;
			}
			// Returned (perhaps just as the deadline passed): the thread is about to end.
			WaitForSingleObject(hThread, INFINITE);
			CloseHandle(hThread);
		}
		o_Code = pShared->m_Code;
		o_pAnswer = pShared->m_pAnswer;
		pShared->m_pAnswer = nullptr;
		return true;
	}
}
