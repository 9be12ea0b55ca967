// Client calls on a thread of their own; the states are in the header.

#include "authintegration/ldap/ldap_thread_calls.h"

#include <algorithm>

namespace NAuthIntegration
{
	namespace
	{
		constexpr LONG mc_Running = 0;
		constexpr LONG mc_Returned = 1;
		constexpr LONG mc_GivenUp = 2;
		// The client's calls need little stack; the threads are few.
		constexpr SIZE_T mc_StackSize = 256 * 1024;
		// A bind of a method other than simple goes through the platform's security packages (and, under Wine,
		// a helper process): more stack, still only reserved.
		constexpr SIZE_T mc_BindStackSize = 1024 * 1024;

		LONG volatile g_nGivenUpBinds = 0;

		enum class EKind
		{
			NextPage,
			Search,
			Bind
		};
	}

	struct CLDAPThreadCall::CShared
	{
		EKind m_Kind = EKind::Search;
		LDAP *m_pHandle = nullptr;
		PLDAPSearch m_pSearch = nullptr;
		ULONG m_TimeLimitSeconds = 0;
		ULONG m_PageSize = 0;
		ULONG m_SizeLimit = 0;
		std::wstring m_Base;
		std::wstring m_Filter;
		bool m_bFilter = false;
		ULONG m_Scope = 0;
		std::vector<std::wstring> m_Attributes;
		bool m_bAttributes = false;
		std::wstring m_ControlOID;
		LDAPControlW m_Control{};
		bool m_bControl = false;
		// A bind's name, password (simple) or identity (the others), owned here: a given-up call outlives the
		// caller's copies.
		ULONG m_Method = 0;
		std::wstring m_Name;
		bool m_bName = false;
		std::wstring m_Password;
		std::wstring m_User;
		std::wstring m_Domain;
		bool m_bCredentials = false;
		SEC_WINNT_AUTH_IDENTITY_W m_Identity{};

		ULONG m_Code = LDAP_LOCAL_ERROR;
		LDAPMessage *m_pAnswer = nullptr;
		LONG volatile m_State = mc_Running;

		~CShared()
		{
			SecureZeroMemory(m_Password.data(), m_Password.size() * sizeof(wchar_t));
		}

		void f_Call()
		{
			l_timeval Timeout{LONG(m_TimeLimitSeconds), 0};
			switch (m_Kind)
			{
			case EKind::NextPage:
			{
				ULONG TotalCount = 0;
				m_Code = ldap_get_next_page_s(m_pHandle, m_pSearch, &Timeout, m_PageSize, &TotalCount, &m_pAnswer);
				return;
			}
			case EKind::Search:
			{
				std::vector<PWCHAR> Attributes;
				for (std::wstring &Attribute : m_Attributes)
					Attributes.push_back(Attribute.data());
				Attributes.push_back(nullptr);
				m_Control.ldctl_oid = m_ControlOID.data();
				PLDAPControlW Controls[] = {&m_Control, nullptr};
				m_Code = ldap_search_ext_sW(m_pHandle, m_Base.data(), m_Scope, m_bFilter ? m_Filter.data() : nullptr,
					m_bAttributes ? Attributes.data() : nullptr, 0, m_bControl ? Controls : nullptr, nullptr, &Timeout, m_SizeLimit, &m_pAnswer);
				return;
			}
			case EKind::Bind:
			{
				PWCHAR pCredentials = nullptr;
				if (m_bCredentials)
					pCredentials = m_Method == LDAP_AUTH_SIMPLE ? m_Password.data() : reinterpret_cast<PWCHAR>(&m_Identity);
				m_Code = ldap_bind_sW(m_pHandle, m_bName ? m_Name.data() : nullptr, pCredentials, m_Method);
				return;
			}
			}
		}

		// Once the caller has let go: nobody else holds the handle any more.
		void f_CleanUp()
		{
			if (m_pAnswer)
				ldap_msgfree(m_pAnswer);
			m_pAnswer = nullptr;
			if (m_pSearch)
				ldap_search_abandon_page(m_pHandle, m_pSearch);
			m_pSearch = nullptr;
			ldap_unbind(m_pHandle);
			m_pHandle = nullptr;
		}

		static DWORD WINAPI fs_Thread(void *_pShared)
		{
			CShared *pShared = static_cast<CShared *>(_pShared);
			pShared->f_Call();
			if (InterlockedCompareExchange(&pShared->m_State, mc_Returned, mc_Running) == mc_Running)
				return 0;
			pShared->f_CleanUp();
			bool const bBind = pShared->m_Kind == EKind::Bind;
			delete pShared;
			if (bBind)
				InterlockedDecrement(&g_nGivenUpBinds);
			return 0;
		}
	};

	LONG CLDAPThreadCall::fs_GetGivenUpBinds() noexcept
	{
		return InterlockedCompareExchange(&g_nGivenUpBinds, 0, 0);
	}

	CLDAPThreadCall::CLDAPThreadCall(CShared *_pShared)
		: m_pShared(_pShared)
	{
	}

	CLDAPThreadCall::CLDAPThreadCall(CLDAPThreadCall &&_Other) noexcept
		: m_pShared(_Other.m_pShared)
	{
		_Other.m_pShared = nullptr;
	}

	CLDAPThreadCall::~CLDAPThreadCall()
	{
		delete m_pShared;
	}

	CLDAPThreadCall CLDAPThreadCall::fs_NextPage(LDAP *_pHandle, PLDAPSearch _pSearch, ULONG _TimeLimitSeconds, ULONG _PageSize)
	{
		CShared *pShared = new CShared;
		pShared->m_Kind = EKind::NextPage;
		pShared->m_pHandle = _pHandle;
		pShared->m_pSearch = _pSearch;
		pShared->m_TimeLimitSeconds = _TimeLimitSeconds;
		pShared->m_PageSize = _PageSize;
		return CLDAPThreadCall(pShared);
	}

	CLDAPThreadCall CLDAPThreadCall::fs_Search(LDAP *_pHandle, wchar_t const *_pBase, ULONG _Scope, wchar_t const *_pFilter, PWCHAR const *_pAttributes,
		ULONG _TimeLimitSeconds, LDAPControlW const *_pServerControl, ULONG _SizeLimit)
	{
		CShared *pShared = new CShared;
		pShared->m_Kind = EKind::Search;
		pShared->m_pHandle = _pHandle;
		pShared->m_TimeLimitSeconds = _TimeLimitSeconds;
		pShared->m_SizeLimit = _SizeLimit;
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
		return CLDAPThreadCall(pShared);
	}

	CLDAPThreadCall CLDAPThreadCall::fs_Bind(LDAP *_pHandle, PWCHAR _pName, PWCHAR _pCredentials, ULONG _Method, ULONG _TimeLimitSeconds)
	{
		CShared *pShared = new CShared;
		pShared->m_Kind = EKind::Bind;
		pShared->m_pHandle = _pHandle;
		pShared->m_TimeLimitSeconds = _TimeLimitSeconds;
		pShared->m_Method = _Method;
		pShared->m_bName = _pName != nullptr;
		pShared->m_Name = _pName ? _pName : L"";
		pShared->m_bCredentials = _pCredentials != nullptr;
		if (_pCredentials && _Method == LDAP_AUTH_SIMPLE)
			pShared->m_Password = _pCredentials;
		else if (_pCredentials)
		{
			// The other methods take a Windows identity: its texts are copied and pointed at here.
			auto const &Identity = *reinterpret_cast<SEC_WINNT_AUTH_IDENTITY_W const *>(_pCredentials);
			auto fCopy = [](unsigned short const *_pText, ULONG _Length) {
				return _pText ? std::wstring(reinterpret_cast<wchar_t const *>(_pText), _Length) : std::wstring();
			};
			pShared->m_User = fCopy(Identity.User, Identity.UserLength);
			pShared->m_Domain = fCopy(Identity.Domain, Identity.DomainLength);
			pShared->m_Password = fCopy(Identity.Password, Identity.PasswordLength);
			pShared->m_Identity = Identity;
			pShared->m_Identity.User = reinterpret_cast<unsigned short *>(pShared->m_User.data());
			pShared->m_Identity.Domain = reinterpret_cast<unsigned short *>(pShared->m_Domain.data());
			pShared->m_Identity.Password = reinterpret_cast<unsigned short *>(pShared->m_Password.data());
		}
		return CLDAPThreadCall(pShared);
	}

	bool CLDAPThreadCall::f_Run(ULONG &o_Code, LDAPMessage *&o_pAnswer, NVel::NFunctional::TCFunction<void()> const &_fWhileWaiting, void *_hWake,
		double _SliceSeconds)
	{
		CShared *pShared = m_pShared;
		bool const bBind = pShared->m_Kind == EKind::Bind;
		HANDLE hThread = bBind ? CreateThread(nullptr, mc_BindStackSize, &CShared::fs_Thread, pShared, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
							   : CreateThread(nullptr, mc_StackSize, &CShared::fs_Thread, pShared, 0, nullptr);
		if (!hThread)
		{
			// No thread to spare: the call as the client makes it, unbounded.
			pShared->f_Call();
			pShared->m_State = mc_Returned;
		}
		else
		{
			ULONGLONG const Deadline = GetTickCount64() + ULONGLONG((double(pShared->m_TimeLimitSeconds) + mc_GraceSeconds) * 1000.0);
			// Waking every few milliseconds to ask costs the client's own thread (under Wine every wait is a
			// request to the wine server): with a handle that tells when there is work, the wait sleeps on it.
			HANDLE const hWake = _fWhileWaiting ? HANDLE(_hWake) : nullptr;
			DWORD const Slice = DWORD(std::max(1.0, (hWake ? mc_WakeSliceSeconds : _SliceSeconds) * 1000.0));
			HANDLE const Handles[] = {hThread, hWake};
			// True when the call is ours to give up (it had not returned); the thread then frees it.
			auto fGiveUp = [&] {
				// Counted before the thread can see the state: its clean-up counts it out again.
				if (bBind)
					InterlockedIncrement(&g_nGivenUpBinds);
				if (InterlockedCompareExchange(&pShared->m_State, mc_GivenUp, mc_Running) != mc_Running)
				{
					if (bBind)
						InterlockedDecrement(&g_nGivenUpBinds);
					return false;
				}
				CloseHandle(hThread);
				m_pShared = nullptr;
				return true;
			};
			while (true)
			{
				ULONGLONG Now = GetTickCount64();
				DWORD Wait = Now >= Deadline ? 0 : DWORD(std::min<ULONGLONG>(Deadline - Now, 0xFFFFFFF0ull));
				if (_fWhileWaiting)
					Wait = std::min(Wait, Slice);
				if (WaitForMultipleObjects(hWake ? 2 : 1, Handles, FALSE, Wait) == WAIT_OBJECT_0)
					break;
				if (GetTickCount64() >= Deadline)
				{
					if (fGiveUp())
						return false;
					// Returned just as the deadline passed: the thread is about to end.
					break;
				}
				if (!_fWhileWaiting)
					continue;
				try
				{
					_fWhileWaiting();
				}
				catch (...)
				{
					if (!fGiveUp())
					{
						// Returned meanwhile: the handle goes all the same, as the caller was told.
						WaitForSingleObject(hThread, INFINITE);
						CloseHandle(hThread);
						pShared->f_CleanUp();
					}
					throw;
				}
			}
			WaitForSingleObject(hThread, INFINITE);
			CloseHandle(hThread);
		}
		o_Code = pShared->m_Code;
		o_pAnswer = pShared->m_pAnswer;
		pShared->m_pAnswer = nullptr;
		return true;
	}
}
