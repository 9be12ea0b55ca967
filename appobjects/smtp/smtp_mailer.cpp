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
		constexpr char const *mc_pGaveUp = "EMAIL DISCARDED! mail to {} not accepted after {} attempts";
		constexpr char const *mc_pBytesBehindStartTLS =
			"FAILED! {} bytes arrived behind the 220 reply to STARTTLS, before the TLS handshake: closing the connection";
		constexpr char const *mc_pSpoolRead = "EMAIL SPOOL: {} mails read from {}";
		constexpr char const *mc_pSpoolWritten = "EMAIL SPOOL: {} mails kept in {} for the next start";
		constexpr char const *mc_pSpoolRemoved = "EMAIL SPOOL: its mails have left the queue, {} removed";
		constexpr char const *mc_pSpoolDamaged = "EMAIL SPOOL DAMAGED! {}: {} damaged places, the first: {}; {} mails recovered";
		constexpr char const *mc_pSpoolTooLong = "the file is longer than the limit of {} bytes";
		constexpr char const *mc_pSpoolSetAside = "EMAIL SPOOL: the damaged file was set aside as {}";
		constexpr char const *mc_pSpoolFailed = "FAILED! spool {}: {}";
		constexpr char const *mc_pSpoolFull = "EMAIL DROPPED! spool limit of {} bytes reached; mail to {} left out";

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

	CQEEmailSMTP::CQueuedMail::~CQueuedMail()
	{
		if (m_pSpoolCount)
			__atomic_sub_fetch(m_pSpoolCount, 1, __ATOMIC_ACQ_REL);
	}

	CQEEmailSMTP::~CQEEmailSMTP()
	{
		f_Stop(true);
		fp_CloseConnection();
		fp_WriteSpool();
		fp_DropAllMail();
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
		// Without a server the mails would be dropped at once: the spool waits for a start that has one.
		if (m_Spool.f_IsSet() && !m_bSpoolRead && !m_Settings.m_ServerHost.f_IsEmpty())
			fp_LoadSpool();
		f_Start(mc_PriorityNormal, mc_StackSize);
	}

	void CQEEmailSMTP::f_SetMaxAttempts(int32_t _nAttempts)
	{
		m_MaxAttempts = _nAttempts > 0 ? _nAttempts : 1;
	}

	void CQEEmailSMTP::f_SetSpoolFolder(CStr const &_Folder)
	{
		CStr Path = _Folder.f_IsEmpty() ? CStr() : _Folder + "/" + mc_pSpoolFileName;
		if (Path == m_Spool.f_GetPath())
			return;
		m_Spool = NSMTP::CSpoolFile(Path);
		m_bSpoolRead = false;
		m_bSpoolPresent = false;
	}

	void CQEEmailSMTP::f_SetSpoolLimit(mint _nBytes)
	{
		m_SpoolLimit = _nBytes > 0 ? _nBytes : 0;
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

	CQEEmailSMTP::CMailPointer CQEEmailSMTP::fp_NewMail(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject,
		CMessage const &_Message, int32_t _Importance)
	{
		CMailPointer pMail(new CQueuedMail);
		pMail->m_Message = _Message;
		pMail->m_RecipientAddress = NStr::fg_NormalizeLineEndsCRLF(_RecipientAddress);
		pMail->m_RecipientName = _RecipientName.f_IsEmpty() ? pMail->m_RecipientAddress : NStr::fg_NormalizeLineEndsCRLF(_RecipientName);
		pMail->m_Subject = NStr::fg_NormalizeLineEndsCRLF(_Subject);
		pMail->m_Importance = _Importance;
		return pMail;
	}

	bool CQEEmailSMTP::f_SendMail(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject, CMessage const &_Message,
		int32_t _Importance)
	{
		CMailPointer pMail = fp_NewMail(_RecipientName, _RecipientAddress, _Subject, _Message, _Importance);
		if (!NSMTP::fg_IsSafeAddress(pMail->m_RecipientAddress))
		{
			fp_Log(0, mc_pBadRecipient, fg_Printable(pMail->m_RecipientAddress));
			return false;
		}

		NContainer::TCVector<CStr> Dropped;
		mint Limit = 0;
		{
			CLock Lock(m_QueueLock);
			Limit = m_QueueLimit;
			m_Queue.push_back(static_cast<CMailPointer &&>(pMail));
			fp_TrimQueueLocked(Dropped);
			m_bNewMail = true;
		}
		// The log lock is taken only after the queue lock is released.
		fp_LogDropped(Dropped, Limit);
		m_WakeEvent.f_Signal();
		return true;
	}

	void CQEEmailSMTP::fp_TrimQueueLocked(NContainer::TCVector<CStr> &o_Dropped)
	{
		while (mint(m_Queue.size()) > m_QueueLimit)
		{
			o_Dropped.f_Insert(m_Queue.front()->m_RecipientAddress);
			m_Queue.pop_front();
		}
	}

	void CQEEmailSMTP::fp_LogDropped(NContainer::TCVector<CStr> const &_Dropped, mint _Limit)
	{
		for (umint i = 0; i < _Dropped.f_GetLen(); ++i)
			fp_Log(0, mc_pQueueFull, _Limit, _Dropped[i]);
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
			mint nSpooled = m_pCurrent && m_pCurrent->m_pSpoolCount ? 1 : 0;
			for (auto const &pMail : m_Queue)
			{
				if (!pMail)
					return "empty entry in the mail queue";
				if (pMail->m_nAttempts < 0 || pMail->m_nAttempts >= m_MaxAttempts)
					return "a queued mail has used up its attempts";
				if (pMail->m_pSpoolCount)
					++nSpooled;
			}
			// A mail lowers the count as it goes, after it has left the queue: never below, briefly above.
			if (__atomic_load_n(&m_nSpooledPending, __ATOMIC_ACQUIRE) < nSpooled)
				return "fewer spooled mails counted than are pending";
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

	mint CQEEmailSMTP::f_ThreadMain()
	{
		f_GetThreadEvent().f_AddAggregate(m_WakeEvent);
		void *hWake = m_WakeEvent.f_GetSemaphoreHandle();
		while (f_GetState() != EState_StopRequested)
		{
			if (m_Settings.m_ServerHost.f_IsEmpty())
			{
				fp_DropAllMail();
				fp_RemoveSpoolWhenSent();
				WaitForSingleObject(hWake, INFINITE);
				continue;
			}
			if (m_State == 0 && fp_IsConnectDue(fp_Now()))
				fp_Connect();
			if (m_State == 2 && !m_Dialogue.f_HasCommands())
				fp_StartNextMail();
			fp_PollSocket();
			fp_RemoveSpoolWhenSent();
			fp_CheckState();
			WaitForSingleObject(hWake, fp_GetWaitMilliseconds());
		}
		fp_CloseConnection();
		m_WakeEvent.f_RemoveAllAggregated();
		OPENSSL_thread_stop();
		return 0;
	}

	bool CQEEmailSMTP::fp_IsConnectDue(double _Now)
	{
		CLock Lock(m_QueueLock);
		// A new mail is not held back by the failures of the mails before it.
		if (m_bNewMail)
			return true;
		if (_Now < m_NextConnectTime)
			return false;
		// Idle, the mailer keeps a connection open as the plain design does.
		if (m_pCurrent || m_Queue.empty())
			return true;
		for (auto const &pMail : m_Queue)
		{
			if (pMail->m_NextAttemptTime <= _Now)
				return true;
		}
		return false;
	}

	uint32_t CQEEmailSMTP::fp_GetWaitMilliseconds()
	{
		double Now = fp_Now();
		double Next = 0.0;
		{
			CLock Lock(m_QueueLock);
			bool bIdle = m_State == 2 && !m_Dialogue.f_HasCommands() && !m_pCurrent;
			if ((m_State != 0 && !bIdle) || (!m_pCurrent && m_Queue.empty()))
				return INFINITE;
			// The earliest time a kept mail may be tried again; disconnected, not before the pause is over.
			Next = m_pCurrent ? Now : -1.0;
			for (auto const &pMail : m_Queue)
			{
				if (Next < 0.0 || pMail->m_NextAttemptTime < Next)
					Next = pMail->m_NextAttemptTime;
			}
			if (m_State == 0 && Next < m_NextConnectTime)
				Next = m_NextConnectTime;
		}
		if (Next <= Now)
			return 1;
		return uint32_t((Next - Now) * 1000.0) + 1;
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
			fp_ScheduleRetry();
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
		fp_ScheduleRetry();
		return false;
	}

	bool CQEEmailSMTP::fp_HasBytesBehindStartTLS()
	{
		mint nUnread = m_Reader.f_GetUnreadCount() + (m_pSocket ? m_pSocket->f_GetUnreadCount() : 0);
		if (nUnread == 0)
			return false;
		fp_Log(0, mc_pBytesBehindStartTLS, nUnread);
		return true;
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
			fp_OnConnectionLost();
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
					fp_ScheduleRetry();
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
				fp_OnConnectionLost();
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

	void CQEEmailSMTP::fp_OnConnectionLost()
	{
		fp_CloseConnection();
		if (m_pCurrent && !fp_CountAttempt(*m_pCurrent))
			fp_FreeCurrentMail();
		fp_ScheduleRetry();
	}

	void CQEEmailSMTP::fp_ScheduleRetry()
	{
		m_NextConnectTime = fp_Now() + m_ReconnectPause;
		bool bPending = false;
		{
			CLock Lock(m_QueueLock);
			m_bNewMail = false;
			bPending = m_pCurrent || !m_Queue.empty();
		}
		if (bPending)
			fp_Log(1, mc_pRetryLater, m_ReconnectPause);
	}

	bool CQEEmailSMTP::fp_CountAttempt(CQueuedMail &io_Mail)
	{
		++io_Mail.m_nAttempts;
		if (io_Mail.m_nAttempts < m_MaxAttempts)
			return true;
		fp_Log(2, mc_pGaveUp, io_Mail.m_RecipientAddress, io_Mail.m_nAttempts);
		return false;
	}

	void CQEEmailSMTP::fp_DeferCurrentMail()
	{
		if (!m_pCurrent)
			return;
		if (!fp_CountAttempt(*m_pCurrent))
		{
			fp_FreeCurrentMail();
			return;
		}
		// Composed again when it is current again; until then it need not hold the body twice.
		m_pCurrent->m_MimeBody = CStr();
		m_pCurrent->m_NextAttemptTime = fp_Now() + m_ReconnectPause;
		NContainer::TCVector<CStr> Dropped;
		mint Limit = 0;
		{
			// Back at the head: the oldest mail keeps its place.
			CLock Lock(m_QueueLock);
			Limit = m_QueueLimit;
			m_Queue.push_front(static_cast<CMailPointer &&>(m_pCurrent));
			fp_TrimQueueLocked(Dropped);
		}
		fp_LogDropped(Dropped, Limit);
		fp_Log(1, mc_pRetryLater, m_ReconnectPause);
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
					double Now = fp_Now();
					auto iMail = m_Queue.begin();
					// A kept mail waits for its time; the ones behind it may go meanwhile.
					while (iMail != m_Queue.end() && (*iMail)->m_NextAttemptTime > Now)
						++iMail;
					if (iMail == m_Queue.end())
						return;
					m_pCurrent = static_cast<CMailPointer &&>(*iMail);
					m_Queue.erase(iMail);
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
			if (fp_HasBytesBehindStartTLS())
			{
				fp_Log(2, mc_pDisconnected);
				fp_OnConnectionLost();
				return;
			}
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
		case NSMTP::CDialogue::EAction_MailDeferred:
			fp_AddLogLine(2, m_Dialogue.f_GetDiscardText());
			fp_DeferCurrentMail();
			m_Dialogue.f_ClearCommands();
			fp_StartNextMail();
			break;
		case NSMTP::CDialogue::EAction_ServerClosing:
			fp_AddLogLine(2, m_Dialogue.f_GetDiscardText());
			fp_Log(2, mc_pDisconnected);
			fp_OnConnectionLost();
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

namespace NVel::NQE
{
	// -------------------------------------------------------------------------------------------------
	// The spool

	bool CQEEmailSMTP::fp_ReadSpool(NContainer::TCVector<NSMTP::CSpoolMail> &o_Mails, bool &o_bSetAside)
	{
		o_bSetAside = false;
		std::string Bytes;
		bool bLonger = false;
		CStr Error;
		switch (m_Spool.f_Read(m_SpoolLimit, Bytes, bLonger, Error))
		{
		case NSMTP::CSpoolFile::EReadResult_Absent:
			return true;
		case NSMTP::CSpoolFile::EReadResult_Failed:
			fp_Log(0, mc_pSpoolFailed, m_Spool.f_GetPath(), Error);
			return false;
		case NSMTP::CSpoolFile::EReadResult_Read:
			break;
		}
		NSMTP::CSpoolDecoded Decoded = NSMTP::fg_DecodeSpool(reinterpret_cast<uint8_t const *>(Bytes.data()), mint(Bytes.size()));
		o_Mails = static_cast<NContainer::TCVector<NSMTP::CSpoolMail> &&>(Decoded.m_Mails);
		if (Decoded.m_nDamaged == 0 && !bLonger)
		{
			fp_Log(2, mc_pSpoolRead, mint(o_Mails.f_GetLen()), m_Spool.f_GetPath());
			return true;
		}

		// What could be read is kept; the file goes aside for a person to look at, never written over.
		CStr First = Decoded.m_FirstFault;
		if (bLonger)
		{
			// The cut made by the limit is the reason for any damage at the end.
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(mc_pSpoolTooLong);
			Format.f_AddArgument(m_SpoolLimit);
			First = Format.f_GetStr();
			++Decoded.m_nDamaged;
		}
		fp_Log(0, mc_pSpoolDamaged, m_Spool.f_GetPath(), Decoded.m_nDamaged, First, mint(o_Mails.f_GetLen()));
		CStr NewPath;
		if (!m_Spool.f_SetAside(NewPath, Error))
		{
			fp_Log(0, mc_pSpoolFailed, m_Spool.f_GetPath(), Error);
			return false;
		}
		fp_Log(0, mc_pSpoolSetAside, NewPath);
		o_bSetAside = true;
		return true;
	}

	bool CQEEmailSMTP::fp_WriteSpoolMails(NContainer::TCVector<NSMTP::CSpoolMail> const &_Mails)
	{
		// Newest first into the budget, so that the limit leaves out the oldest, as the queue does.
		NContainer::TCVector<uint8_t> Keep;
		Keep.f_SetLen(_Mails.f_GetLen());
		mint Budget = m_SpoolLimit - NSMTP::mc_SpoolHeaderLength;
		mint nKept = 0;
		for (mint i = mint(_Mails.f_GetLen()) - 1; i >= 0; --i)
		{
			mint Size = NSMTP::fg_SpoolRecordSize(_Mails[umint(i)]);
			Keep[umint(i)] = Size <= Budget;
			if (Size <= Budget)
			{
				Budget -= Size;
				++nKept;
			}
			else
				fp_Log(0, mc_pSpoolFull, m_SpoolLimit, _Mails[umint(i)].m_RecipientAddress);
		}
		CStr Error;
		if (nKept == 0)
		{
			if (!m_Spool.f_Remove(Error))
				fp_Log(0, mc_pSpoolFailed, m_Spool.f_GetPath(), Error);
			return false;
		}
		std::string Bytes;
		NSMTP::fg_EncodeSpoolHeader(Bytes);
		for (umint i = 0; i < _Mails.f_GetLen(); ++i)
		{
			if (Keep[i])
				NSMTP::fg_EncodeSpoolRecord(_Mails[i], Bytes);
		}
		if (!m_Spool.f_Write(Bytes, Error))
		{
			fp_Log(0, mc_pSpoolFailed, m_Spool.f_GetPath(), Error);
			return false;
		}
		fp_Log(1, mc_pSpoolWritten, nKept, m_Spool.f_GetPath());
		return true;
	}

	namespace
	{
		NSMTP::CSpoolMail fg_SpoolMail(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject,
			CQEEmailMessage const &_Message, int32_t _Importance, int32_t _nAttempts)
		{
			NSMTP::CSpoolMail Mail;
			Mail.m_RecipientName = _RecipientName;
			Mail.m_RecipientAddress = _RecipientAddress;
			Mail.m_Subject = _Subject;
			Mail.m_HtmlBody = _Message.f_GetHtmlBody();
			Mail.m_PlainText = _Message.f_GetPlainText();
			Mail.m_Importance = _Importance;
			Mail.m_nAttempts = _nAttempts;
			return Mail;
		}
	}

	void CQEEmailSMTP::fp_LoadSpool()
	{
		NContainer::TCVector<NSMTP::CSpoolMail> Mails;
		bool bSetAside = false;
		if (!fp_ReadSpool(Mails, bSetAside))
			return;
		m_bSpoolRead = true;
		if (Mails.f_IsEmpty())
			return;
		// No spool is left after a set-aside: what was recovered is written again at once, so that a
		// crash before it is sent does not lose it.
		bool bInFile = !bSetAside || fp_WriteSpoolMails(Mails);

		std::deque<CMailPointer> Loaded;
		for (umint i = 0; i < Mails.f_GetLen(); ++i)
		{
			NSMTP::CSpoolMail const &Mail = Mails[i];
			CMailPointer pMail = fp_NewMail(Mail.m_RecipientName, Mail.m_RecipientAddress, Mail.m_Subject,
				CMessage::fs_FromParts(Mail.m_HtmlBody, Mail.m_PlainText), Mail.m_Importance);
			// A mail is never left with no attempt at all.
			pMail->m_nAttempts = Mail.m_nAttempts < m_MaxAttempts ? Mail.m_nAttempts : m_MaxAttempts - 1;
			if (!NSMTP::fg_IsSafeAddress(pMail->m_RecipientAddress))
			{
				fp_Log(0, mc_pBadRecipient, fg_Printable(pMail->m_RecipientAddress));
				continue;
			}
			if (bInFile)
			{
				pMail->m_pSpoolCount = &m_nSpooledPending;
				__atomic_add_fetch(&m_nSpooledPending, 1, __ATOMIC_ACQ_REL);
			}
			Loaded.push_back(static_cast<CMailPointer &&>(pMail));
		}
		NContainer::TCVector<CStr> Dropped;
		mint Limit = 0;
		{
			// Older than anything queued in this run: ahead of it.
			CLock Lock(m_QueueLock);
			Limit = m_QueueLimit;
			while (!Loaded.empty())
			{
				m_Queue.push_front(static_cast<CMailPointer &&>(Loaded.back()));
				Loaded.pop_back();
			}
			fp_TrimQueueLocked(Dropped);
			m_bNewMail = true;
		}
		fp_LogDropped(Dropped, Limit);
		m_bSpoolPresent = bInFile;
	}

	void CQEEmailSMTP::fp_WriteSpool()
	{
		if (!m_Spool.f_IsSet())
			return;
		NContainer::TCVector<NSMTP::CSpoolMail> Mails;
		// A spool this mailer never read (no server was set) holds the oldest mails: they stay first.
		if (!m_bSpoolRead)
		{
			bool bSetAside = false;
			if (!fp_ReadSpool(Mails, bSetAside))
				return;
			m_bSpoolRead = true;
		}
		{
			CLock Lock(m_QueueLock);
			if (m_pCurrent)
			{
				Mails.f_Insert(fg_SpoolMail(m_pCurrent->m_RecipientName, m_pCurrent->m_RecipientAddress, m_pCurrent->m_Subject,
					m_pCurrent->m_Message, m_pCurrent->m_Importance, m_pCurrent->m_nAttempts));
			}
			for (auto const &pMail : m_Queue)
			{
				Mails.f_Insert(
					fg_SpoolMail(pMail->m_RecipientName, pMail->m_RecipientAddress, pMail->m_Subject, pMail->m_Message, pMail->m_Importance, pMail->m_nAttempts));
			}
		}
		if (Mails.f_IsEmpty())
		{
			CStr Error;
			if (!m_Spool.f_Remove(Error))
				fp_Log(0, mc_pSpoolFailed, m_Spool.f_GetPath(), Error);
			m_bSpoolPresent = false;
			return;
		}
		fp_WriteSpoolMails(Mails);
	}

	void CQEEmailSMTP::fp_RemoveSpoolWhenSent()
	{
		if (!m_bSpoolPresent || __atomic_load_n(&m_nSpooledPending, __ATOMIC_ACQUIRE) != 0)
			return;
		m_bSpoolPresent = false;
		CStr Error;
		if (m_Spool.f_Remove(Error))
			fp_Log(2, mc_pSpoolRemoved, m_Spool.f_GetPath());
		else
			fp_Log(0, mc_pSpoolFailed, m_Spool.f_GetPath(), Error);
	}
}
