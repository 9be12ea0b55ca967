#include "appobjects/smtp/smtp_mailer.h"

#include <windows.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "appobjects/smtp/smtp_mime.h"
#include "appobjects/socket/socket.h"
#include "appobjects/tls/ssl_connection.h"
#include "vel/format/format.h"
#include "vel/runtime/time/clock.h"
#include "vel/str/mstr.h"
#include "vel/str/str_edit.h"

namespace NVel::NQE
{
	namespace
	{
		using CStr = NStr::CStr;
		using CLock = NThread::TCLock<NThread::CMutual>;

		// Fixed texts: the owner writes them to the e-mail log and administrators search for them.
		constexpr char const *mc_pConnecting = "Connecting to SMTP server {}:{}";
		constexpr char const *mc_pConnectFailed = "FAILED! to connect to SMTP server {}:{}";
		constexpr char const *mc_pConnected = "Successfully connected to SMTP server {}:{}";
		constexpr char const *mc_pTLSFailed = "FAILED! to establish SSL connection to SMTP server {}:{}";
		constexpr char const *mc_pTLSDone = "Successfully established SSL connection to SMTP server {}:{}";
		constexpr char const *mc_pReportedErrors = "Reported errors were: {}";
		constexpr char const *mc_pDisconnected = "Disconnected";
		constexpr char const *mc_pSent = "sent: {}";
		constexpr char const *mc_pSendFailed = "FAILED! to send: {}";
		constexpr char const *mc_pReceived = "received: {}";
		// Lines of the hardening (not in the original trace).
		constexpr char const *mc_pRetryLater = "Mail kept queued; next attempt in {} s";
		constexpr char const *mc_pQueueFull = "EMAIL DROPPED! mail queue full ({} mails); the oldest mail, to {}, was dropped";
		constexpr char const *mc_pBadRecipient = "EMAIL REFUSED! recipient address with a control character, an angle bracket or a blank: {}";
		constexpr char const *mc_pBadSender = "EMAIL DISCARDED! sender address with a control character, an angle bracket or a blank: {}";
		constexpr char const *mc_pReplyFault = "{}: closing the connection, mail to {} discarded";

		constexpr uint32_t mc_TLSFlags = CQESSL::mc_Flag_SystemStores | CQESSL::mc_Flag_CheckHostName;
		constexpr uint32_t mc_TLSVerifyDepth = 9;
		constexpr DWORD mc_HandshakeWaitMs = 50;
		constexpr DWORD mc_QueueCheckMs = 2;

		// A text fit for one log line: control characters shown as "?".
		CStr fg_Printable(CStr const &_Text)
		{
			CStr Result = _Text;
			char const *pText = _Text.f_GetStr();
			mint Length = _Text.f_GetLen();
			for (mint i = 0; i < Length; ++i)
			{
				if (static_cast<unsigned char>(pText[i]) < 0x20)
				{
					char *pWrite = Result.f_GetWriteBuffer(Length);
					for (mint j = i; j < Length; ++j)
					{
						if (static_cast<unsigned char>(pWrite[j]) < 0x20)
							pWrite[j] = '?';
					}
					Result.f_SetLen(Length);
					break;
				}
			}
			return Result;
		}
	}

	CQEEmailSMTP::CQEEmailSMTP() = default;

	CQEEmailSMTP::~CQEEmailSMTP()
	{
		f_Stop(true);
		fp_DropAllMail();
		fp_CloseConnection();
		m_TLSContext.f_Release();
	}

	CStr CQEEmailSMTP::f_GetThreadName()
	{
		return CStr("QE_SMTP");
	}

	CStr CQEEmailSMTP::fs_EncodeHeaderWord(CStr const &_Text, bool _bIsName)
	{
		return NSMTP::fg_EncodeHeaderWord(_Text, _bIsName);
	}

	CStr CQEEmailSMTP::fs_Base64Lines(CStr const &_Base64)
	{
		return NSMTP::fg_Base64Lines(_Base64);
	}

	double CQEEmailSMTP::fp_Now() const
	{
		return double(GetTickCount64()) / 1000.0;
	}

	// -------------------------------------------------------------------------------------------------
	// Owner's side

	void CQEEmailSMTP::f_SetSettings(CSettings const &_Settings)
	{
		f_Stop(true);
		fp_FreeCurrentMail();
		m_Settings = _Settings;
		m_NextConnectTime = 0.0;
		f_Start(mc_PriorityNormal, mc_StackSize);
	}

	void CQEEmailSMTP::f_SetLogging(bool _bEnable)
	{
		__atomic_store_n(&m_bLogging, _bEnable ? 1 : 0, __ATOMIC_RELEASE);
	}

	void CQEEmailSMTP::f_SetQueueLimit(mint _Limit)
	{
		CLock Lock(m_QueueLock);
		m_QueueLimit = _Limit > 0 ? _Limit : 1;
	}

	void CQEEmailSMTP::f_SetReconnectPause(double _Seconds)
	{
		m_ReconnectPause = _Seconds > 0.0 ? _Seconds : 0.0;
	}

	bool CQEEmailSMTP::f_SendMail(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject, CMessage const &_Message,
		int32_t _Importance)
	{
		CMailPointer pMail(new CQueuedMail);
		pMail->m_Message = _Message;
		pMail->m_RecipientAddress = NStr::fg_NormalizeLineEndsCRLF(_RecipientAddress);
		pMail->m_RecipientName = _RecipientName.f_IsEmpty() ? pMail->m_RecipientAddress : NStr::fg_NormalizeLineEndsCRLF(_RecipientName);
		pMail->m_Subject = NStr::fg_NormalizeLineEndsCRLF(_Subject);
		pMail->m_Importance = _Importance;
		if (!NSMTP::fg_IsSafeAddress(pMail->m_RecipientAddress))
		{
			fp_Log(0, mc_pBadRecipient, fg_Printable(pMail->m_RecipientAddress));
			return false;
		}

		mint nDropped = 0;
		mint Limit = 0;
		CStr DroppedRecipient;
		{
			CLock Lock(m_QueueLock);
			Limit = m_QueueLimit;
			while (mint(m_Queue.size()) >= m_QueueLimit)
			{
				DroppedRecipient = m_Queue.front()->m_RecipientAddress;
				m_Queue.pop_front();
				++nDropped;
			}
			m_Queue.push_back(static_cast<CMailPointer &&>(pMail));
		}
		// The log lock is taken only after the queue lock is released.
		for (mint i = 0; i < nDropped; ++i)
			fp_Log(0, mc_pQueueFull, Limit, DroppedRecipient);
		m_WakeEvent.f_Signal();
		return true;
	}

	bool CQEEmailSMTP::f_WaitForQueue(double _Seconds)
	{
		double Deadline = fp_Now() + _Seconds;
		for (;;)
		{
			{
				CLock Lock(m_QueueLock);
				if (!m_pCurrent && m_Queue.empty())
					return true;
			}
			if (fp_Now() >= Deadline)
				return false;
			Sleep(mc_QueueCheckMs);
		}
	}

	mint CQEEmailSMTP::f_GetPendingCount()
	{
		CLock Lock(m_QueueLock);
		return mint(m_Queue.size()) + (m_pCurrent ? 1 : 0);
	}

	bool CQEEmailSMTP::f_PopLogLine(CLogLine &o_Line)
	{
		CLock Lock(m_LogLock);
		if (m_LogLines.empty())
			return false;
		o_Line = m_LogLines.front();
		m_LogLines.pop_front();
		return true;
	}

	char const *CQEEmailSMTP::f_GetInvariantFault()
	{
		{
			CLock Lock(m_QueueLock);
			if (mint(m_Queue.size()) > m_QueueLimit)
				return "mail queue beyond its limit";
			for (auto const &pMail : m_Queue)
			{
				if (!pMail)
					return "empty entry in the mail queue";
			}
		}
		return __atomic_load_n(&m_pStateFault, __ATOMIC_ACQUIRE);
	}

	// -------------------------------------------------------------------------------------------------
	// Log lines

	void CQEEmailSMTP::fp_AddLogLine(int32_t _Level, CStr const &_Text)
	{
		CLock Lock(m_LogLock);
		if (!__atomic_load_n(&m_bLogging, __ATOMIC_ACQUIRE))
			return;
		CLogLine Line;
		Line.m_Text = _Text;
		Line.m_Level = _Level;
		Line.m_Time = NTime::fg_GetLocalTime();
		m_LogLines.push_back(static_cast<CLogLine &&>(Line));
	}

	template <typename... tp_CArgs>
	void CQEEmailSMTP::fp_Log(int32_t _Level, char const *_pPattern, tp_CArgs const &..._Args)
	{
		if (!__atomic_load_n(&m_bLogging, __ATOMIC_ACQUIRE))
			return;
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pPattern);
		(Format.f_AddArgument(_Args), ...);
		fp_AddLogLine(_Level, Format.f_GetStr());
	}

	void CQEEmailSMTP::fp_LogServer(int32_t _Level, char const *_pPattern)
	{
		fp_Log(_Level, _pPattern, m_Settings.m_ServerHost, m_Settings.m_ServerPort);
	}

	// -------------------------------------------------------------------------------------------------
	// The thread

	bool CQEEmailSMTP::fp_HasPendingMail()
	{
		CLock Lock(m_QueueLock);
		return m_pCurrent || !m_Queue.empty();
	}

	mint CQEEmailSMTP::f_ThreadMain()
	{
		f_GetThreadEvent().f_AddAggregate(m_WakeEvent);
		void *hWake = m_WakeEvent.f_GetSemaphoreHandle();
		while (f_GetState() != EState_StopRequested)
		{
			if (m_Settings.m_ServerHost.f_IsEmpty())
			{
				fp_DropAllMail();
				WaitForSingleObject(hWake, INFINITE);
				continue;
			}
			if (m_State == 0 && fp_Now() >= m_NextConnectTime)
				fp_Connect();
			if (m_State == 2 && !m_Dialogue.f_HasCommands())
				fp_StartNextMail();
			fp_PollSocket();
			fp_CheckState();

			DWORD Timeout = INFINITE;
			if (m_State == 0 && fp_HasPendingMail())
			{
				double Left = m_NextConnectTime - fp_Now();
				Timeout = Left <= 0.0 ? 0 : DWORD(Left * 1000.0) + 1;
			}
			WaitForSingleObject(hWake, Timeout);
		}
		fp_CloseConnection();
		m_WakeEvent.f_RemoveAllAggregated();
		OPENSSL_thread_stop();
		return 0;
	}

	bool CQEEmailSMTP::fp_Connect()
	{
		fp_CloseConnection();
		m_pSocket.reset(new NNet::CSocket(true));
		fp_LogServer(1, mc_pConnecting);
		if (!m_pSocket->f_Connect(NStr::CMStr(m_Settings.m_ServerHost), uint16_t(m_Settings.m_ServerPort), &m_WakeEvent))
		{
			fp_LogServer(0, mc_pConnectFailed);
			fp_Log(0, mc_pReportedErrors, m_pSocket->f_GetLastError());
			fp_CloseConnection();
			// The mail stays queued for the next attempt.
			m_NextConnectTime = fp_Now() + m_ReconnectPause;
			if (fp_HasPendingMail())
				fp_Log(1, mc_pRetryLater, m_ReconnectPause);
			return false;
		}
		m_State = 1;
		fp_LogServer(2, mc_pConnected);
		if (m_Settings.m_bLoginConfigured && m_Settings.m_TLSMode == 1)
			return fp_StartTLS();
		return true;
	}

	bool CQEEmailSMTP::fp_StartTLS()
	{
		CQESSL::fs_EnsureGlobalInit();
		CQESSL::CSettings Settings;
		Settings.m_Flags = mc_TLSFlags;
		Settings.m_VerifyDepth = mc_TLSVerifyDepth;
		m_TLSContext.f_Assign(CQESSL::CSharedContext::fs_New(CQESSL::mc_Mode_Client, Settings));

		if (m_pSocket)
			m_pSocket->f_SetSSL(nullptr);
		m_pTLS.reset();
		m_pTLS.reset(CQESSLConnectionHolder::fs_New(m_TLSContext.f_GetShared(),
			[this](int _Result, CQESSLConnection::CVerifyInfo const &) { fp_ReportTLSResult(_Result); }));
		CQESSLConnection *pConnection = m_pTLS->f_GetConnection();
		pConnection->f_SetHostName(m_Settings.m_ServerHost);
		// The TLS library reads and writes the connected socket itself.
		if (pConnection->f_GetSSL())
			SSL_set_fd(pConnection->f_GetSSL(), int(m_pSocket->f_GetSocketHandle()));
		m_pSocket->f_SetSSL(m_pTLS.get());

		void *hWake = m_WakeEvent.f_GetSemaphoreHandle();
		for (;;)
		{
			if (pConnection->f_Handshake())
				return true;
			if (pConnection->f_GetState() != CQESSLConnection::mc_State_None || pConnection->f_GetLastResult() == CQESSLConnection::mc_Result_Failed
				|| f_GetState() == EState_StopRequested)
				break;
			// The socket signals the wake event when the server's next bytes arrive.
			WaitForSingleObject(hWake, mc_HandshakeWaitMs);
		}
		fp_DropAllMail();
		fp_CloseConnection();
		return false;
	}

	void CQEEmailSMTP::fp_ReportTLSResult(int32_t _Result)
	{
		if (_Result == CQESSLConnection::mc_Result_Trusted)
			fp_LogServer(2, mc_pTLSDone);
		else if (_Result == CQESSLConnection::mc_Result_Failed)
		{
			fp_LogServer(0, mc_pTLSFailed);
			if (m_pTLS)
				fp_Log(0, mc_pReportedErrors, CQESSLConnection::f_GetVerifyErrors(m_pTLS->f_GetVerifyInfo()));
		}
	}

	void CQEEmailSMTP::fp_PollSocket()
	{
		if (!m_pSocket)
			return;
		uint32_t Events = m_pSocket->f_GetAndClearEvents();
		bool bTLSBroken = m_pTLS && m_pSocket->f_GetSSL() && m_pTLS->f_GetConnection()->f_GetState() != CQESSLConnection::mc_State_None;
		if ((Events & NNet::CWindowsSocketContext::mc_Event_Closed) || bTLSBroken)
		{
			fp_Log(2, mc_pDisconnected);
			fp_CloseConnection();
			m_NextConnectTime = fp_Now() + m_ReconnectPause;
			return;
		}
		if (Events & NNet::CWindowsSocketContext::mc_Event_Read)
		{
			char *pLine = nullptr;
			mint Length = 0;
			while (m_pSocket && m_pSocket->f_Receive(pLine, Length))
			{
				m_Reader.f_FeedLine(pLine, Length);
				if (m_Reader.f_HasFault())
				{
					// The same server would answer the same way: the mail goes, the connection closes.
					CStr Recipient = m_pCurrent ? m_pCurrent->m_RecipientAddress : CStr();
					fp_Log(0, mc_pReplyFault, m_Reader.f_GetFault(), Recipient);
					fp_FreeCurrentMail();
					fp_CloseConnection();
					m_NextConnectTime = fp_Now() + m_ReconnectPause;
					return;
				}
				NSMTP::CReplyReader::CLine Line;
				while (m_pSocket && m_Reader.f_PopLine(Line))
					fp_OnReplyLine(Line);
			}
			// A peer beyond the socket's own limits is cut off by the socket.
			if (m_pSocket && !m_pSocket->f_IsConnected())
			{
				fp_Log(2, mc_pDisconnected);
				fp_CloseConnection();
				m_NextConnectTime = fp_Now() + m_ReconnectPause;
				return;
			}
		}
		if (m_pSocket && (Events & NNet::CWindowsSocketContext::mc_Event_Write))
			fp_FlushSocket();
	}

	void CQEEmailSMTP::fp_FlushSocket()
	{
		// The socket sends until the queue is empty or a send is refused; the write event that follows a
		// refusal brings us back here.
		bool bWouldBlock = false;
		if (m_pSocket)
			m_pSocket->f_FlushSend(bWouldBlock);
	}

	void CQEEmailSMTP::fp_CloseConnection()
	{
		m_Dialogue.f_OnConnectionClosed();
		m_Reader.f_Reset();
		if (m_pSocket)
			m_pSocket->f_SetSSL(nullptr);
		m_pSocket.reset();
		m_pTLS.reset();
		m_State = 0;
	}

	void CQEEmailSMTP::fp_FreeCurrentMail()
	{
		CMailPointer pCurrent;
		{
			CLock Lock(m_QueueLock);
			pCurrent = static_cast<CMailPointer &&>(m_pCurrent);
		}
	}

	void CQEEmailSMTP::fp_DropAllMail()
	{
		std::deque<CMailPointer> Dropped;
		CMailPointer pCurrent;
		{
			CLock Lock(m_QueueLock);
			pCurrent = static_cast<CMailPointer &&>(m_pCurrent);
			Dropped.swap(m_Queue);
		}
		m_Dialogue.f_ClearCommands();
	}

	// -------------------------------------------------------------------------------------------------
	// The dialogue

	void CQEEmailSMTP::fp_StartNextMail()
	{
		for (;;)
		{
			if (!m_pCurrent)
			{
				// Taken and made current in one step, so that a waiter never sees the mail in neither place.
				{
					CLock Lock(m_QueueLock);
					if (m_Queue.empty())
						return;
					m_pCurrent = static_cast<CMailPointer &&>(m_Queue.front());
					m_Queue.pop_front();
				}
				// Only this thread changes the current mail.
				m_pCurrent->m_MimeBody = NSMTP::fg_BuildMimeBody(m_pCurrent->m_Message);
			}
			// Commands go only to a server that has greeted.
			if (m_State != 2 || m_Dialogue.f_HasCommands())
				return;
			if (!NSMTP::fg_IsSafeAddress(m_Settings.m_SenderAddress))
			{
				fp_Log(0, mc_pBadSender, fg_Printable(m_Settings.m_SenderAddress));
				fp_FreeCurrentMail();
				continue;
			}
			NSMTP::CMessageHeaders Headers;
			Headers.m_SenderName = m_Settings.m_SenderName;
			Headers.m_SenderAddress = m_Settings.m_SenderAddress;
			Headers.m_RecipientName = m_pCurrent->m_RecipientName;
			Headers.m_RecipientAddress = m_pCurrent->m_RecipientAddress;
			Headers.m_Subject = m_pCurrent->m_Subject;
			Headers.m_Importance = m_pCurrent->m_Importance;
			Headers.m_DateLine = NSMTP::fg_GetDateLineNow();
			m_Dialogue.f_BuildCommands(m_Settings, m_pCurrent->m_RecipientAddress, NSMTP::fg_BuildMessageText(Headers, m_pCurrent->m_MimeBody));
			fp_SendNextCommand();
			return;
		}
	}

	bool CQEEmailSMTP::fp_SendNextCommand()
	{
		NSMTP::CDialogue::CCommand *pCommand = m_Dialogue.f_GetNextToSend(m_Settings);
		if (!m_Dialogue.f_HasCommands())
			return false;
		if (pCommand)
		{
			fp_SendLine(pCommand->m_Text, pCommand->m_bSecret != 0);
			m_Dialogue.f_MarkSent();
		}
		return true;
	}

	bool CQEEmailSMTP::fp_SendLine(CStr const &_Text, bool _bSecret)
	{
		if (!m_pSocket)
			return false;
		CStr Line = _Text + "\r\n";
		bool bQueued = m_pSocket->f_QueueSend(Line.f_GetStr(), Line.f_GetLen());
		if (bQueued)
			fp_FlushSocket();
		// The password and the message data (which may hold an initial password) never reach the log.
		if (!_bSecret)
			fp_Log(bQueued ? 2 : 1, bQueued ? mc_pSent : mc_pSendFailed, Line);
		return bQueued;
	}

	void CQEEmailSMTP::fp_OnReplyLine(NSMTP::CReplyReader::CLine const &_Line)
	{
		if (_Line.m_Code < 0)
		{
			fp_FinishMail();
			return;
		}
		fp_Log(2, mc_pReceived, _Line.m_Text);
		NSMTP::CDialogue::EAction Action = m_Dialogue.f_OnReplyLine(_Line, m_State == 2);
		if (Action == NSMTP::CDialogue::EAction_StartTLS)
		{
			if (!fp_StartTLS())
				return;
			Action = m_Dialogue.f_OnTLSStarted();
		}
		switch (Action)
		{
		case NSMTP::CDialogue::EAction_Greeted:
			m_State = 2;
			fp_StartNextMail();
			break;
		case NSMTP::CDialogue::EAction_SendNext:
			if (!fp_SendNextCommand())
				fp_FinishMail();
			break;
		case NSMTP::CDialogue::EAction_MailDiscarded:
			fp_AddLogLine(2, m_Dialogue.f_GetDiscardText());
			fp_FinishMail();
			break;
		case NSMTP::CDialogue::EAction_MailSent:
		case NSMTP::CDialogue::EAction_MailDropped:
			fp_FinishMail();
			break;
		default:
			break;
		}
	}

	void CQEEmailSMTP::fp_FinishMail()
	{
		fp_FreeCurrentMail();
		m_Dialogue.f_ClearCommands();
		fp_StartNextMail();
	}

	void CQEEmailSMTP::fp_CheckState()
	{
		char const *pFault = m_Dialogue.f_GetInvariantFault();
		if (!pFault)
			pFault = m_Reader.f_GetInvariantFault();
		if (!pFault && (m_State == 0) != !m_pSocket)
			pFault = "connection state and socket disagree";
		if (!pFault && m_Dialogue.f_HasCommands() && (m_State != 2 || !m_pCurrent))
			pFault = "commands without a greeted connection and a current mail";
		if (!pFault && m_pTLS && !m_pSocket)
			pFault = "TLS connection without a socket";
		if (pFault && !__atomic_load_n(&m_pStateFault, __ATOMIC_ACQUIRE))
			__atomic_store_n(&m_pStateFault, pFault, __ATOMIC_RELEASE);
	}
}
