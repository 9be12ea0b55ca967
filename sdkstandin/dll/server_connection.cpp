#include "sdkstandin/dll/server_connection.h"

#include "sdkstandin/dll/sdk_objects.h"

#include <ws2tcpip.h>

namespace NKVXSdkStandin
{
	namespace
	{
		class CLockScope
		{
		public:
			explicit CLockScope(SRWLOCK &_Lock) : m_Lock(_Lock)
			{
				AcquireSRWLockExclusive(&m_Lock);
			}
			~CLockScope()
			{
				ReleaseSRWLockExclusive(&m_Lock);
			}

		private:
			SRWLOCK &m_Lock;
		};

		std::wstring fg_Widen(std::string const &_Text)
		{
			return std::wstring(_Text.begin(), _Text.end());
		}

		// Fixed texts: the lost reasons reach the owner's log through SessionGetDisconnectReason.
		constexpr wchar_t const *mc_pServerClosed = L"The server closed the connection";
		constexpr wchar_t const *mc_pFailed = L"The connection to the server failed";
		constexpr wchar_t const *mc_pFailedSending = L"The connection to the server failed while sending";
		constexpr wchar_t const *mc_pOversized = L"Oversized record from the server";
		constexpr wchar_t const *mc_pMalformed = L"Malformed line from the server: ";
		constexpr wchar_t const *mc_pNoAnswer = L"No answer from the server to {} within {} ms";

		constexpr int32_t mc_ConnectionLost = 13;

		std::wstring fg_Format(wchar_t const *_pPattern, char const *_pName, DWORD _Milliseconds)
		{
			std::wstring Text = _pPattern;
			size_t Pos = Text.find(L"{}");
			Text.replace(Pos, 2, fg_Widen(_pName));
			Pos = Text.find(L"{}", Pos);
			Text.replace(Pos, 2, std::to_wstring(_Milliseconds));
			return Text;
		}
	}

	CServerConnection::CServerConnection()
	{
		WSADATA Data;
		m_bWinSock = WSAStartup(0x0202, &Data) == 0;
	}

	CServerConnection::~CServerConnection()
	{
		f_Close();
		if (m_bWinSock)
			WSACleanup();
	}

	bool CServerConnection::f_Connect(std::wstring const &_Host, int32_t _Port, CProcessCallback _ProcessCallback, std::wstring &o_Error)
	{
		m_ProcessCallback = _ProcessCallback;
		std::wstring Host = _Host.empty() ? L"127.0.0.1" : _Host;
		if (_Port <= 0 || _Port > 65535)
		{
			o_Error = L"Invalid server port " + std::to_wstring(_Port);
			return false;
		}
		ADDRINFOW Hints = {};
		Hints.ai_family = AF_UNSPEC;
		Hints.ai_socktype = SOCK_STREAM;
		Hints.ai_protocol = IPPROTO_TCP;
		ADDRINFOW *pAddresses = nullptr;
		std::wstring Port = std::to_wstring(_Port);
		if (GetAddrInfoW(Host.c_str(), Port.c_str(), &Hints, &pAddresses) != 0 || !pAddresses)
		{
			o_Error = L"Could not resolve the server host " + Host;
			return false;
		}
		for (ADDRINFOW *pAddress = pAddresses; pAddress; pAddress = pAddress->ai_next)
		{
			SOCKET Socket = socket(pAddress->ai_family, pAddress->ai_socktype, pAddress->ai_protocol);
			if (Socket == INVALID_SOCKET)
				continue;
			if (connect(Socket, pAddress->ai_addr, int(pAddress->ai_addrlen)) == 0)
			{
				m_Socket = Socket;
				break;
			}
			closesocket(Socket);
		}
		FreeAddrInfoW(pAddresses);
		if (m_Socket == INVALID_SOCKET)
		{
			o_Error = L"Could not connect to the server at " + Host + L":" + Port;
			return false;
		}
		int NoDelay = 1;
		setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char const *>(&NoDelay), sizeof(NoDelay));
		m_hWatcher = CreateThread(nullptr, 0, &fsp_WatcherMain, this, 0, nullptr);
		if (!m_hWatcher)
		{
			closesocket(m_Socket);
			m_Socket = INVALID_SOCKET;
			o_Error = L"Could not start the connection's reader thread";
			return false;
		}
		++g_Counters[ECounter_LiveReaderThreads];
		return true;
	}

	void CServerConnection::fp_CancelReceive()
	{
		if (m_Socket != INVALID_SOCKET)
			CancelIoEx(reinterpret_cast<HANDLE>(m_Socket), nullptr);
	}

	// A holder may have looked at the flags just before they were set and gone into recv after the
	// first cancel: cancelled again until it lets go.
	void CServerConnection::fp_CancelUntilReleased()
	{
		CLockScope Lock(m_Lock);
		while (m_bReceiving)
		{
			fp_CancelReceive();
			SleepConditionVariableSRW(&m_Changed, &m_Lock, mc_CancelRetryMs, 0);
		}
	}

	void CServerConnection::f_Close()
	{
		{
			CLockScope Lock(m_Lock);
			m_bClosing = true;
			WakeAllConditionVariable(&m_WatcherWake);
			WakeAllConditionVariable(&m_Changed);
		}
		if (m_Socket != INVALID_SOCKET)
			shutdown(m_Socket, SD_BOTH);
		if (m_hWatcher)
		{
			while (WaitForSingleObject(m_hWatcher, 0) == WAIT_TIMEOUT)
			{
				fp_CancelReceive();
				WaitForSingleObject(m_hWatcher, mc_CancelRetryMs);
			}
			CloseHandle(m_hWatcher);
			m_hWatcher = nullptr;
			--g_Counters[ECounter_LiveReaderThreads];
		}
		if (m_Socket != INVALID_SOCKET)
		{
			closesocket(m_Socket);
			m_Socket = INVALID_SOCKET;
		}
	}

	DWORD WINAPI CServerConnection::fsp_WatcherMain(void *_pThis)
	{
		static_cast<CServerConnection *>(_pThis)->fp_Watcher();
		return 0;
	}

	void CServerConnection::fp_Watcher()
	{
		CLockScope Lock(m_Lock);
		while (!m_bClosing && !m_bLost)
		{
			ULONGLONG Now = GetTickCount64();
			// The earliest deadline of a call still without its reply.
			ULONGLONG WakeAt = ~ULONGLONG(0);
			for (auto const &[Id, Call] : m_Outstanding)
			{
				if (m_Replies.count(Id))
					continue;
				if (Call.m_Deadline <= Now)
				{
					std::wstring Reason = fg_Format(mc_pNoAnswer, Call.m_pName, Call.m_TimeoutMs);
					ReleaseSRWLockExclusive(&m_Lock);
					f_MarkLost(Reason);
					AcquireSRWLockExclusive(&m_Lock);
					WakeAt = 0;
					break;
				}
				if (Call.m_Deadline < WakeAt)
					WakeAt = Call.m_Deadline;
			}
			if (WakeAt == 0)
			{
				// Ends only once no receive is under way, so that a close finds the socket free.
				ReleaseSRWLockExclusive(&m_Lock);
				fp_CancelUntilReleased();
				AcquireSRWLockExclusive(&m_Lock);
				break;
			}
			if (m_Outstanding.empty() && !m_bReceiving)
			{
				// No call under way: whatever comes is an event or a hang-up, read as soon as it is there.
				ReleaseSRWLockExclusive(&m_Lock);
				bool bReadable = fp_WaitReadable(mc_ReadableWaitMs);
				AcquireSRWLockExclusive(&m_Lock);
				// A call that began meanwhile reads the bytes itself (they are its reply).
				if (bReadable && !m_bClosing && !m_bLost && m_Outstanding.empty() && !m_bReceiving)
					fp_ReceiveHeld(true);
				continue;
			}
			// The calls end without a word to the watcher: looked at again shortly.
			if (WakeAt > Now + mc_BusyCheckMs)
				WakeAt = Now + mc_BusyCheckMs;
			DWORD WaitMs = WakeAt <= Now ? 0 : DWORD(WakeAt - Now);
			SleepConditionVariableSRW(&m_WatcherWake, &m_Lock, WaitMs, 0);
		}
	}

	bool CServerConnection::fp_WaitReadable(DWORD _Milliseconds)
	{
		fd_set Readable;
		FD_ZERO(&Readable);
		FD_SET(m_Socket, &Readable);
		timeval Timeout{long(_Milliseconds / 1000), long((_Milliseconds % 1000) * 1000)};
		// An error (the socket shut down by a close or a loss) counts as readable: the recv that follows
		// finds out what it is, and the flags end the watcher.
		return select(0, &Readable, nullptr, nullptr, &Timeout) != 0;
	}

	bool CServerConnection::fp_ReceiveHeld(bool _bOnlyIfReadable)
	{
		m_bReceiving = true;
		ReleaseSRWLockExclusive(&m_Lock);
		// The bytes that woke the watcher may have been read meanwhile by a call that has ended since:
		// it looks again rather than wait in recv for the next ones.
		bool bReceived = !_bOnlyIfReadable || fp_WaitReadable(0) ? fp_ReceiveOnce() : true;
		AcquireSRWLockExclusive(&m_Lock);
		m_bReceiving = false;
		// Another caller may take the receive now, and a canceller waits for it to be free.
		WakeAllConditionVariable(&m_Changed);
		return bReceived;
	}

	bool CServerConnection::fp_ReceiveOnce()
	{
		{
			// A close or loss that comes while we are in recv cancels the receive (fp_CancelReceive).
			CLockScope Lock(m_Lock);
			if (m_bClosing || m_bLost)
				return false;
		}
		char Buffer[65536];
		int Received = recv(m_Socket, Buffer, sizeof(Buffer), 0);
		if (Received <= 0)
		{
			f_MarkLost(Received == 0 ? mc_pServerClosed : mc_pFailed);
			return false;
		}
		m_Pending.append(Buffer, size_t(Received));
		size_t Start = 0;
		std::string Line;
		while (true)
		{
			size_t End = m_Pending.find('\n', Start);
			if (End == std::string::npos)
				break;
			if (End - Start > mc_MaxLine)
			{
				f_MarkLost(mc_pOversized);
				return false;
			}
			Line.assign(m_Pending, Start, End - Start);
			Start = End + 1;
			try
			{
				fp_HandleLine(Line);
			}
			catch (std::exception const &Error)
			{
				f_MarkLost(mc_pMalformed + fg_Widen(Error.what()));
				return false;
			}
		}
		m_Pending.erase(0, Start);
		if (m_Pending.size() > mc_MaxLine)
		{
			f_MarkLost(mc_pOversized);
			return false;
		}
		return true;
	}

	void CServerConnection::fp_HandleLine(std::string const &_Line)
	{
		CJsonValue Message = CJsonValue::fs_Parse(_Line);
		if (Message.f_Type() != CJsonValue::EType_Object)
			throw CJsonError("a message is an object");
		if (CJsonValue const *pEvent = Message.f_Find("event"))
		{
			std::wstring const &Event = pEvent->f_String();
			if (Event == L"reason")
			{
				CJsonValue const *pText = Message.f_Find("text");
				CLockScope Lock(m_Lock);
				m_ServerReason = pText ? pText->f_String() : L"";
				return;
			}
			if (Event != L"callback")
				throw CJsonError("unknown event");
			CJsonValue const *pKind = Message.f_Find("kind");
			CJsonValue const *pRecord = Message.f_Find("record");
			if (!pKind || !pRecord)
				throw CJsonError("callback without kind or record");
			pKind->f_Integer();
			{
				CLockScope Lock(m_Lock);
				m_Events.push_back(std::move(Message));
			}
			fp_Notify();
			return;
		}
		CJsonValue const *pId = Message.f_Find("id");
		CJsonValue const *pCode = Message.f_Find("code");
		if (!pId || !pCode)
			throw CJsonError("reply without id or code");
		int64_t Id = pId->f_Integer();
		pCode->f_Integer();
		CLockScope Lock(m_Lock);
		if (Id <= 0 || Id >= m_NextId)
			throw CJsonError("reply to no call");
		// A reply that comes after its caller gave up is dropped.
		if (!m_Outstanding.count(Id) || m_Replies.count(Id))
			return;
		m_Replies[Id] = std::move(Message);
		WakeAllConditionVariable(&m_Changed);
	}

	void CServerConnection::f_MarkLost(std::wstring const &_Reason)
	{
		{
			CLockScope Lock(m_Lock);
			if (m_bLost)
				return;
			m_bLost = true;
			m_LostReason = m_ServerReason.empty() ? _Reason : m_ServerReason;
			WakeAllConditionVariable(&m_WatcherWake);
			if (m_bClosing)
				return;
			WakeAllConditionVariable(&m_Changed);
		}
		shutdown(m_Socket, SD_BOTH);
		// Called by a thread other than the receive's holder (a time-out, a failed send): the receive
		// ends now rather than when the server hangs up; should its holder not be in recv yet, it finds
		// the flag before its next one.
		fp_CancelReceive();
		fp_Notify();
	}

	void CServerConnection::fp_Notify()
	{
		if (m_ProcessCallback.m_fCallback)
			m_ProcessCallback.m_fCallback(m_ProcessCallback.m_pContext);
	}

	void CServerConnection::f_SetCallTimeout(double _Seconds)
	{
		DWORD TimeoutMs = mc_DefaultCallTimeoutMs;
		if (_Seconds > 0.0)
		{
			double Milliseconds = _Seconds * 1000.0;
			TimeoutMs = Milliseconds >= double(INFINITE - 1) ? INFINITE - 1 : Milliseconds < double(mc_MinCallTimeoutMs) ? mc_MinCallTimeoutMs : DWORD(Milliseconds);
		}
		CLockScope Lock(m_Lock);
		m_CallTimeoutMs = TimeoutMs;
	}

	int32_t CServerConnection::f_Call(char const *_pName, CJsonValue _Args, CJsonValue &o_Result, std::wstring *o_pError)
	{
		int64_t Id;
		DWORD TimeoutMs;
		{
			CLockScope Lock(m_Lock);
			if (m_bLost)
				return mc_ConnectionLost;
			Id = m_NextId++;
			TimeoutMs = m_CallTimeoutMs;
			m_Outstanding[Id] = CWaitingCall{GetTickCount64() + TimeoutMs, _pName, TimeoutMs};
		}
		std::string Line;
		{
			// The request's tree goes before the line is sent: a large argument (the custom settings'
			// definition of 100,000 users is megabytes) is then held once, as the line.
			CJsonValue Request = CJsonValue::fs_Object();
			Request.f_Set("id", Id);
			Request.f_Set("call", CJsonValue::fs_Ascii(_pName));
			Request.f_Set("args", std::move(_Args));
			Line = Request.f_Serialise();
		}
		bool bSent = true;
		{
			CLockScope Lock(m_SendLock);
			// The line feed goes with the line's last part in one send, without a copy of the line to
			// append it to.
			static char const c_LineFeed = '\n';
			size_t Done = 0;
			while (Done < Line.size() + 1)
			{
				WSABUF Buffers[2];
				DWORD nBuffers = 0;
				if (Done < Line.size())
				{
					size_t Part = Line.size() - Done > 0x40000000 ? 0x40000000 : Line.size() - Done;
					Buffers[nBuffers++] = {ULONG(Part), Line.data() + Done};
					if (Done + Part == Line.size())
						Buffers[nBuffers++] = {1, const_cast<char *>(&c_LineFeed)};
				}
				else
					Buffers[nBuffers++] = {1, const_cast<char *>(&c_LineFeed)};
				DWORD Sent = 0;
				if (WSASend(m_Socket, Buffers, nBuffers, &Sent, 0, nullptr, nullptr) != 0 || Sent == 0)
				{
					bSent = false;
					break;
				}
				Done += size_t(Sent);
			}
		}
		if (!bSent)
			f_MarkLost(mc_pFailedSending);
		CJsonValue Reply;
		bool bTimedOut = false;
		bool bLostHere = false;
		{
			CLockScope Lock(m_Lock);
			ULONGLONG Deadline = m_Outstanding[Id].m_Deadline;
			while (!m_bLost && !m_bClosing && !m_Replies.count(Id))
			{
				ULONGLONG Now = GetTickCount64();
				if (Now >= Deadline)
				{
					bTimedOut = true;
					break;
				}
				if (!m_bReceiving)
				{
					// The watcher, which keeps the deadlines while we are in recv, ends it at ours.
					fp_ReceiveHeld();
					continue;
				}
				SleepConditionVariableSRW(&m_Changed, &m_Lock, DWORD(Deadline - Now), 0);
			}
			m_Outstanding.erase(Id);
			auto Found = m_Replies.find(Id);
			if (Found != m_Replies.end())
			{
				bTimedOut = false;
				Reply = std::move(Found->second);
				m_Replies.erase(Found);
			}
			else if (!bTimedOut)
				bLostHere = true;
		}
		if (bLostHere)
			return mc_ConnectionLost;
		if (bTimedOut)
		{
			f_MarkLost(fg_Format(mc_pNoAnswer, _pName, TimeoutMs));
			return mc_ConnectionLost;
		}
		int32_t Code = int32_t(Reply.f_Find("code")->f_Integer());
		if (Code != 0)
		{
			if (o_pError)
			{
				CJsonValue const *pError = Reply.f_Find("error");
				*o_pError = pError && pError->f_Type() == CJsonValue::EType_String ? pError->f_String() : L"";
			}
			return Code;
		}
		CJsonValue const *pResult = Reply.f_Find("result");
		o_Result = pResult ? *pResult : CJsonValue();
		return 0;
	}

	std::deque<CJsonValue> CServerConnection::f_TakeEvents()
	{
		CLockScope Lock(m_Lock);
		std::deque<CJsonValue> Events;
		Events.swap(m_Events);
		return Events;
	}

	bool CServerConnection::f_IsLost()
	{
		CLockScope Lock(m_Lock);
		return m_bLost;
	}

	std::wstring CServerConnection::f_LostReason()
	{
		CLockScope Lock(m_Lock);
		return m_bLost ? m_LostReason : std::wstring();
	}

	char const *CServerConnection::f_GetInvariantFault()
	{
		CLockScope Lock(m_Lock);
		if (!m_bLost && m_Socket == INVALID_SOCKET)
			return "connection not lost but has no socket";
		for (auto &Reply : m_Replies)
		{
			if (!m_Outstanding.count(Reply.first))
				return "a reply is held for no waiting caller";
		}

		return nullptr;
	}
}
