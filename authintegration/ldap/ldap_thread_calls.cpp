// Client calls on a thread of their own; the states are in the header.

#include <winsock2.h>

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

		enum class EKind
		{
			Answer,
			Bind,
			Connect
		};

		// Messages that come before an answer's final one.
		bool fg_IsPartOfAnswer(ULONG _Type)
		{
			return _Type == LDAP_RES_SEARCH_ENTRY || _Type == LDAP_RES_REFERRAL || _Type == 0x79 /* intermediate response */;
		}
	}

	struct CLDAPThreadCall::CShared
	{
		EKind m_Kind = EKind::Answer;
		LDAP *m_pHandle = nullptr;
		ULONG m_TimeLimitSeconds = 0;
		ULONG m_MessageID = 0;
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
		CServerGatePtr m_pGate;
		// The handle's connection, taken before the call (the client hands it out only while idle): shut down
		// when the call is given up, so that the client's wait ends at once.
		SOCKET m_Socket = INVALID_SOCKET;
		// The gate's count of given-up calls this one was counted in (an answer of the server starts a new one).
		int64_t m_GivenUpEpoch = 0;

		ULONG m_Code = LDAP_LOCAL_ERROR;
		CLDAPMessages m_Messages;
		SRWLOCK m_Lock = SRWLOCK_INIT;
		LONG m_State = mc_Running;

		~CShared()
		{
			SecureZeroMemory(m_Password.data(), m_Password.size() * sizeof(wchar_t));
		}

		// The handle's connection, where the client has one and hands it out. Wine's client connects at the
		// handle's first request (ldap_connect does nothing), so a bind on a new handle has none before the
		// call: it is asked again when the call is given up.
		void f_TakeSocket()
		{
			if (m_Kind == EKind::Connect || !m_pHandle || m_Socket != INVALID_SOCKET)
				return;
			// Zeroed first: a client that writes a narrower descriptor (Wine's writes an int) leaves the rest clear.
			SOCKET Socket = 0;
			if (ldap_get_optionW(m_pHandle, LDAP_OPT_DESC, &Socket) != LDAP_SUCCESS)
				return;
			if (Socket == 0 || (Socket & 0xFFFFFFFFu) == 0xFFFFFFFFu)
				return;
			m_Socket = Socket;
		}

		void f_Call()
		{
			switch (m_Kind)
			{
			case EKind::Answer:
			{
				ULONGLONG const Deadline = GetTickCount64() + ULONGLONG(m_TimeLimitSeconds) * 1000;
				while (true)
				{
					ULONGLONG Now = GetTickCount64();
					if (Now >= Deadline)
					{
						m_Code = 0;
						return;
					}
					ULONGLONG Left = Deadline - Now;
					l_timeval Timeout{LONG(Left / 1000), LONG((Left % 1000) * 1000)};
					LDAPMessage *pMessage = nullptr;
					ULONG Type = ldap_result(m_pHandle, m_MessageID, LDAP_MSG_ONE, &Timeout, &pMessage);
					if (Type == 0 || Type == ULONG(-1) || !pMessage)
					{
						if (pMessage)
							ldap_msgfree(pMessage);
						m_Code = Type == 0 ? 0 : ULONG(-1);
						return;
					}
					m_Messages.f_Add(pMessage, Type);
					if (!fg_IsPartOfAnswer(Type))
					{
						m_Code = Type;
						return;
					}
				}
			}
			case EKind::Bind:
			{
				PWCHAR pCredentials = nullptr;
				if (m_bCredentials)
					pCredentials = m_Method == LDAP_AUTH_SIMPLE ? m_Password.data() : reinterpret_cast<PWCHAR>(&m_Identity);
				m_Code = ldap_bind_sW(m_pHandle, m_bName ? m_Name.data() : nullptr, pCredentials, m_Method);
				return;
			}
			case EKind::Connect:
			{
				l_timeval Timeout{LONG(m_TimeLimitSeconds), 0};
				m_Code = ldap_connect(m_pHandle, &Timeout);
				return;
			}
			}
		}

		// Once the caller has let go: nobody else holds the handle any more.
		void f_CleanUp()
		{
			m_Messages.f_Clear();
			ldap_unbind(m_pHandle);
			m_pHandle = nullptr;
		}

		// The caller's side: true when the call was still running and is now given up.
		bool f_GiveUp()
		{
			AcquireSRWLockExclusive(&m_Lock);
			bool bGivenUp = m_State == mc_Running;
			if (bGivenUp)
			{
				m_State = mc_GivenUp;
				if (m_pGate)
					m_GivenUpEpoch = m_pGate->f_GivenUp();
				// The call holds the handle inside the client: its connection (made by now, if at all) is only
				// read here, and only while the call cannot end and close it (the lock).
				f_TakeSocket();
				if (m_Socket != INVALID_SOCKET)
					shutdown(m_Socket, SD_BOTH);
			}
			ReleaseSRWLockExclusive(&m_Lock);
			return bGivenUp;
		}

		static DWORD WINAPI fs_Thread(void *_pShared)
		{
			CShared *pShared = static_cast<CShared *>(_pShared);
			pShared->f_Call();
			AcquireSRWLockExclusive(&pShared->m_Lock);
			bool bReturned = pShared->m_State == mc_Running;
			if (bReturned)
				pShared->m_State = mc_Returned;
			ReleaseSRWLockExclusive(&pShared->m_Lock);
			if (bReturned)
				return 0;
			pShared->f_CleanUp();
			CServerGatePtr pGate = std::move(pShared->m_pGate);
			int64_t Epoch = pShared->m_GivenUpEpoch;
			delete pShared;
			if (pGate)
				pGate->f_GivenUpReturned(Epoch);
			return 0;
		}
	};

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

	CLDAPThreadCall &&CLDAPThreadCall::f_ForServer(CServerGatePtr const &_pGate) &&
	{
		m_pShared->m_pGate = _pGate;
		return std::move(*this);
	}

	CLDAPMessages::CLDAPMessages(CLDAPMessages &&_Other) noexcept
		: m_Messages(std::move(_Other.m_Messages))
		, m_Types(std::move(_Other.m_Types))
	{
		_Other.m_Messages.clear();
		_Other.m_Types.clear();
	}

	CLDAPMessages &CLDAPMessages::operator=(CLDAPMessages &&_Other) noexcept
	{
		if (this != &_Other)
		{
			f_Clear();
			m_Messages = std::move(_Other.m_Messages);
			m_Types = std::move(_Other.m_Types);
			_Other.m_Messages.clear();
			_Other.m_Types.clear();
		}
		return *this;
	}

	CLDAPMessages::~CLDAPMessages()
	{
		f_Clear();
	}

	void CLDAPMessages::f_Add(LDAPMessage *_pMessage, ULONG _Type)
	{
		m_Messages.push_back(_pMessage);
		m_Types.push_back(_Type);
	}

	void CLDAPMessages::f_Clear()
	{
		for (LDAPMessage *pMessage : m_Messages)
			ldap_msgfree(pMessage);
		m_Messages.clear();
		m_Types.clear();
	}

	LDAPMessage *CLDAPMessages::f_GetFinal() const noexcept
	{
		if (m_Messages.empty() || fg_IsPartOfAnswer(m_Types.back()))
			return nullptr;
		return m_Messages.back();
	}

	CLDAPThreadCall CLDAPThreadCall::fs_Answer(LDAP *_pHandle, ULONG _MessageID, ULONG _TimeLimitSeconds)
	{
		CShared *pShared = new CShared;
		pShared->m_Kind = EKind::Answer;
		pShared->m_pHandle = _pHandle;
		pShared->m_MessageID = _MessageID;
		pShared->m_TimeLimitSeconds = _TimeLimitSeconds;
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

	CLDAPThreadCall CLDAPThreadCall::fs_Connect(LDAP *_pHandle, ULONG _TimeLimitSeconds)
	{
		CShared *pShared = new CShared;
		pShared->m_Kind = EKind::Connect;
		pShared->m_pHandle = _pHandle;
		pShared->m_TimeLimitSeconds = _TimeLimitSeconds;
		return CLDAPThreadCall(pShared);
	}

	bool CLDAPThreadCall::f_Run(ULONG &o_Code, NVel::NFunctional::TCFunction<void()> const &_fWhileWaiting, void *_hWake, double _SliceSeconds,
		bool *o_pNotStarted)
	{
		CShared *pShared = m_pShared;
		if (o_pNotStarted)
			*o_pNotStarted = false;
		if (pShared->m_pGate && !pShared->m_pGate->f_MayStartCall())
		{
			// So many calls to this server are stuck inside the client that another would only join them.
			o_Code = pShared->m_Kind == EKind::Answer ? 0 : ULONG(LDAP_TIMEOUT);
			if (o_pNotStarted)
				*o_pNotStarted = true;
			return true;
		}
		// The gate sees the call under way while it is waited for (it probes a server that leaves one waiting).
		CServerGate::CCallUnderWay UnderWay(pShared->m_pGate);
		pShared->f_TakeSocket();
		bool const bBind = pShared->m_Kind == EKind::Bind;
		HANDLE hThread = bBind ? CreateThread(nullptr, mc_BindStackSize, &CShared::fs_Thread, pShared, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
							   : CreateThread(nullptr, mc_StackSize, &CShared::fs_Thread, pShared, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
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
				if (!pShared->f_GiveUp())
					return false;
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
		return true;
	}

	CLDAPMessages CLDAPThreadCall::f_TakeMessages()
	{
		return m_pShared ? std::move(m_pShared->m_Messages) : CLDAPMessages();
	}
}
