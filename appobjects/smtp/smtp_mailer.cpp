#include "appobjects/smtp/smtp_mailer.h"

#include <cmath>
#include <limits>
#include <string>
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
		constexpr char const *mc_pBadRecipient = "EMAIL REFUSED! recipient address with a control character, an angle bracket or a blank: {}";
		constexpr char const *mc_pBadSender = "EMAIL DISCARDED! sender address with a control character, an angle bracket or a blank: {}";
		constexpr char const *mc_pSessionRefused = "FAILED! SMTP server {}:{} refused the session: {}; closing the connection, the mails stay queued";
		constexpr char const *mc_pUnreadable = "FAILED! unreadable reply from SMTP server {}:{}: {}; closing the connection, the mails stay queued";
		constexpr char const *mc_pBytesBehindStartTLS =
			"FAILED! {} bytes arrived behind the 220 reply to STARTTLS, before the TLS handshake: closing the connection";
		constexpr char const *mc_pHeld =
			"EMAIL HELD! security mode {} is none the mailer knows: nothing is sent rather than sent in the clear; the mails stay queued";
		constexpr char const *mc_pTooLarge = "EMAIL DISCARDED! the message of {} bytes is larger than the {} bytes the server {}, and {}";
		constexpr char const *mc_pWhyTooLarge = "the message of {} bytes is larger than the {} bytes the mail server {}, and {}";
		constexpr char const *mc_pCut =
			"EMAIL CUT! the message of {} bytes is larger than the {} bytes the server {}: it is sent cut to {} bytes, ending with where the rest "
			"is: mail to {} with the subject '{}'";
		constexpr char const *mc_pSizeRefused =
			"EMAIL TOO LARGE! the server refused the message of {} bytes with return code {}: mail to {} with the subject '{}'; it is cut to at "
			"most {} bytes and sent again";
		constexpr char const *mc_pAnnounced = "announced it accepts";
		constexpr char const *mc_pRefusedLarger = "takes (it refused a larger message for its size)";
		constexpr char const *mc_pPasswordNotCut = "it carries an initial password, which a cut could leave out";
		constexpr char const *mc_pNoteTooLarge = "not even the note that ends a cut mail fits";
		constexpr char const *mc_pDefaultCutNote = "...\r\nThis mail is longer than the mail server accepts; the rest of it was left out.\r\n";
		constexpr char const *mc_pAbandoned = "Stopping: the reply to the data of the mail to {} did not come within {} s; the mail stays in the spool";
		// The owner's log takes these whatever the e-mail log says (f_SetNoticeSink).
		constexpr char const *mc_pDelayed = "EMAIL DELAYED! the SMTP server {}:{} took no mail in {} attempts in a row over {} s, the last: {}; {} mails "
											"wait and are tried again. A line follows once mail goes again.";
		constexpr char const *mc_pGoesAgain = "EMAIL SENT AGAIN: the SMTP server {}:{} took a mail after {} attempts in a row had failed over {} s; {} mails wait";
		constexpr char const *mc_pReportCut = "EMAIL CUT! the Lost Mail Report to {} of {} bytes is larger than the {} bytes the server {}: it is sent cut to "
											  "{} bytes, its accounts first; all of it is in {}";
		constexpr char const *mc_pReportNoFile = "the service's log (no file could be written)";
		// Why an attempt failed, for mc_pDelayed.
		constexpr char const *mc_pWhyConnect = "the connection failed ({})";
		constexpr char const *mc_pWhyTLS = "the TLS handshake failed";
		constexpr char const *mc_pWhyTLSBroken = "the TLS connection failed";
		constexpr char const *mc_pWhyClosed = "the server closed the connection";
		constexpr char const *mc_pWhyUnreadable = "an unreadable reply ({})";
		constexpr char const *mc_pWhyBehindStartTLS = "bytes arrived behind the reply to STARTTLS";
		constexpr char const *mc_pWhySession = "the session was refused ({})";

		constexpr uint32_t mc_TLSFlags = CQESSL::mc_Flag_SystemStores | CQESSL::mc_Flag_CheckHostName;
		constexpr uint32_t mc_TLSVerifyDepth = 9;
		constexpr DWORD mc_HandshakeWaitMs = 50;
		constexpr DWORD mc_QueueCheckMs = 2;

		template <typename... tp_CArgs>
		CStr fg_Format(char const *_pPattern, tp_CArgs const &..._Args)
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pPattern);
			(Format.f_AddArgument(_Args), ...);
			return Format.f_GetStr();
		}

		// A system's error text ends its own line.
		CStr fg_WithoutLineEnd(CStr const &_Text)
		{
			mint Length = _Text.f_GetLen();
			while (Length > 0 && (_Text.f_GetStr()[Length - 1] == '\n' || _Text.f_GetStr()[Length - 1] == '\r' || _Text.f_GetStr()[Length - 1] == ' '))
				--Length;
			return _Text.f_Left(Length);
		}

		bool fg_IsKnownTLSMode(int32_t _Mode) noexcept
		{
			return _Mode >= 0 && _Mode <= 2;
		}
	}

	CQEEmailSMTP::CQEEmailSMTP(ICClock *_pClock)
		: m_CutNote(mc_pDefaultCutNote)
		, m_Clock(_pClock ? *_pClock : m_SystemClock)
		, m_Queue(m_Clock, [this](int32_t _Level, CStr const &_Text) { fp_AddLogLine(_Level, _Text); })
	{
	}

	CQEEmailSMTP::~CQEEmailSMTP()
	{
		if (!m_bShutDown)
			f_Shutdown(m_StopGrace);
		m_TLSContext.f_Release();
	}

	CQEEmailSMTP::CLostMails CQEEmailSMTP::f_Shutdown(double _GraceSeconds)
	{
		m_StopGrace = _GraceSeconds > 0.0 ? _GraceSeconds : 0.0;
		f_Stop(true);
		fp_CloseConnection();
		m_Queue.f_ReturnCurrent();
		m_bShutDown = true;
		return m_Queue.f_KeepForExit();
	}

	CQEEmailSMTP::CLostMails CQEEmailSMTP::f_KeepForExit()
	{
		return m_Queue.f_KeepForExit();
	}

	void CQEEmailSMTP::f_Wake()
	{
		m_WakeEvent.f_Signal();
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

	// -------------------------------------------------------------------------------------------------
	// Owner's side

	void CQEEmailSMTP::f_SetSettings(CSettings const &_Settings)
	{
		f_Stop(true);
		fp_CloseConnection();
		// Kept: it goes again, from the start, over the next connection.
		m_Queue.f_ReturnCurrent();
		m_Settings = _Settings;
		// Another server may take more or less.
		m_AnnouncedSize = 0;
		m_bHeldReported = false;
		m_bShutDown = false;
		// Without a server the mails are forgotten at once: the spool waits for a start that has one.
		if (!m_Settings.m_ServerHost.f_IsEmpty())
			m_Queue.f_OpenSpool();
		f_Start(mc_PriorityNormal, mc_StackSize);
	}

	void CQEEmailSMTP::f_SetCutNote(CStr const &_Note)
	{
		m_CutNote = _Note;
	}

	void CQEEmailSMTP::f_SetSpoolFolder(CStr const &_Folder)
	{
		m_Queue.f_SetSpoolFolder(_Folder);
	}

	void CQEEmailSMTP::f_SetSpoolLimit(mint _nBytes)
	{
		m_Queue.f_SetSpoolLimit(_nBytes);
	}

	void CQEEmailSMTP::f_SetLostMailReport(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject)
	{
		m_Queue.f_SetLostMailReport(_RecipientName, _RecipientAddress, _Subject);
	}

	void CQEEmailSMTP::f_SetLostSink(FLost _fLost)
	{
		m_Queue.f_SetLostSink(static_cast<FLost &&>(_fLost));
	}

	void CQEEmailSMTP::f_SetNoticeSink(FNotice _fNotice)
	{
		m_fNotice = static_cast<FNotice &&>(_fNotice);
	}

	void CQEEmailSMTP::f_SetLogging(bool _bEnable)
	{
		__atomic_store_n(&m_bLogging, _bEnable ? 1 : 0, __ATOMIC_RELEASE);
	}

	void CQEEmailSMTP::f_SetQueueLimit(mint _Limit)
	{
		m_Queue.f_SetQueueLimit(_Limit);
	}

	void CQEEmailSMTP::f_SetReconnectPause(double _Seconds)
	{
		m_Queue.f_SetFirstPause(_Seconds);
	}

	bool CQEEmailSMTP::f_SendMail(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject, CMessage const &_Message,
		int32_t _Importance, bool _bCarriesPassword, CStr const &_Account)
	{
		NSMTP::CMailPointer pMail(new NSMTP::CQueuedMail);
		pMail->m_Message = _Message;
		pMail->m_RecipientAddress = NStr::fg_NormalizeLineEndsCRLF(_RecipientAddress);
		pMail->m_RecipientName = _RecipientName.f_IsEmpty() ? pMail->m_RecipientAddress : NStr::fg_NormalizeLineEndsCRLF(_RecipientName);
		pMail->m_Subject = NStr::fg_NormalizeLineEndsCRLF(_Subject);
		pMail->m_Importance = _Importance;
		pMail->m_bCarriesPassword = _bCarriesPassword;
		pMail->m_Account = _bCarriesPassword ? _Account : CStr();
		if (!NSMTP::fg_IsSafeAddress(pMail->m_RecipientAddress))
		{
			fp_Log(0, mc_pBadRecipient, NSMTP::fg_PrintableText(pMail->m_RecipientAddress));
			return false;
		}
		bool bKept = m_Queue.f_Add(static_cast<NSMTP::CMailPointer &&>(pMail));
		m_WakeEvent.f_Signal();
		return bKept;
	}

	bool CQEEmailSMTP::f_WaitForQueue(double _Seconds)
	{
		ULONGLONG Deadline = GetTickCount64() + ULONGLONG(_Seconds > 0.0 ? _Seconds * 1000.0 : 0.0);
		for (;;)
		{
			if (m_Queue.f_GetPendingCount() == 0)
				return true;
			if (GetTickCount64() >= Deadline)
				return false;
			Sleep(mc_QueueCheckMs);
		}
	}

	mint CQEEmailSMTP::f_GetPendingCount()
	{
		return m_Queue.f_GetPendingCount();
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
		if (char const *pFault = m_Queue.f_GetInvariantFault())
			return pFault;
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
		while (!fp_IsStopRequested())
		{
			if (m_Settings.m_ServerHost.f_IsEmpty())
			{
				m_Queue.f_ForgetAll();
				WaitForSingleObject(hWake, INFINITE);
				continue;
			}
			if (!fg_IsKnownTLSMode(m_Settings.m_TLSMode))
			{
				// Mail that cannot go: the owner's log hears of it too.
				if (!m_bHeldReported)
					fp_Notice(fg_Format(mc_pHeld, m_Settings.m_TLSMode));
				m_bHeldReported = true;
				WaitForSingleObject(hWake, INFINITE);
				continue;
			}
			m_Queue.f_NoteRunning();
			if (m_State == 0 && m_Queue.f_IsConnectDue())
				fp_Connect();
			if (m_State == 2 && !m_Dialogue.f_HasCommands())
				fp_StartNextMail();
			fp_PollSocket();
			fp_CheckState();
			// A handshake's waits may have taken the stop's signal already.
			if (fp_IsStopRequested())
				break;
			WaitForSingleObject(hWake, fp_GetWaitMilliseconds());
		}
		fp_AwaitLastReply();
		fp_CloseConnection();
		m_Queue.f_ReturnCurrent();
		m_WakeEvent.f_RemoveAllAggregated();
		OPENSSL_thread_stop();
		return 0;
	}

	void CQEEmailSMTP::fp_AwaitLastReply()
	{
		if (!m_pSocket || !m_Dialogue.f_IsAwaitingDataReply())
			return;
		void *hWake = m_WakeEvent.f_GetSemaphoreHandle();
		ULONGLONG Deadline = GetTickCount64() + ULONGLONG(m_StopGrace * 1000.0);
		for (;;)
		{
			// Only reading is left to do: no next mail starts (the stop is requested).
			fp_PollSocket();
			if (!m_pSocket || !m_Dialogue.f_IsAwaitingDataReply())
				return;
			ULONGLONG Now = GetTickCount64();
			if (Now >= Deadline)
				break;
			WaitForSingleObject(hWake, DWORD(Deadline - Now));
		}
		if (NSMTP::CQueuedMail *pCurrent = m_Queue.f_GetCurrent())
			fp_Log(1, mc_pAbandoned, pCurrent->m_RecipientAddress, m_StopGrace);
	}

	uint32_t CQEEmailSMTP::fp_GetWaitMilliseconds()
	{
		// Connected and busy, the socket's events wake the thread.
		bool bIdle = m_State == 2 && !m_Dialogue.f_HasCommands() && !m_Queue.f_GetCurrent();
		if (m_State != 0 && !bIdle)
			return INFINITE;
		double Seconds = m_Queue.f_GetSecondsToNextDue(m_State == 0);
		if (Seconds < 0.0)
			return INFINITE;
		if (Seconds <= 0.0)
			return 1;
		// Beyond the longest pause the queue can set, the clock has been moved: look again then.
		double Longest = NSMTP::CMailQueue::mc_MaxPause;
		return uint32_t((Seconds < Longest ? Seconds : Longest) * 1000.0) + 1;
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
			fp_OnConnectionLost(fg_Format(mc_pWhyConnect, fg_WithoutLineEnd(m_pSocket->f_GetLastError())));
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
			if (fp_IsStopRequested())
			{
				// Nothing waits on a peer that does not answer: the connection goes, the mails stay.
				fp_CloseConnection();
				m_Queue.f_ReturnCurrent();
				return false;
			}
			if (pConnection->f_GetState() != CQESSLConnection::mc_State_None || pConnection->f_GetLastResult() == CQESSLConnection::mc_Result_Failed)
				break;
			// The socket signals the wake event when the server's next bytes arrive.
			WaitForSingleObject(hWake, mc_HandshakeWaitMs);
		}
		// A failure of this connection, as a failed connect is: the mails stay queued.
		fp_OnConnectionLost(CStr(mc_pWhyTLS));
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
		bool bClosed = (Events & NNet::CWindowsSocketContext::mc_Event_Closed) != 0;
		if (bTLSBroken)
		{
			fp_Log(2, mc_pDisconnected);
			fp_OnConnectionLost(CStr(mc_pWhyTLSBroken));
			return;
		}
		// What the server said before it closed is read first: a 421 that says why, or the 250 that took a
		// mail (dropped unread, the mail would go twice). The close and the last reply can come in one poll
		// on a loaded machine.
		if (Events & (NNet::CWindowsSocketContext::mc_Event_Read | NNet::CWindowsSocketContext::mc_Event_Closed))
		{
			char *pLine = nullptr;
			mint Length = 0;
			while (m_pSocket && m_pSocket->f_Receive(pLine, Length))
			{
				m_Reader.f_FeedLine(pLine, Length);
				if (m_Reader.f_HasFault())
				{
					// What the server meant is unknown: the mail is kept, as when the connection fails.
					fp_Log(0, mc_pUnreadable, m_Settings.m_ServerHost, m_Settings.m_ServerPort, m_Reader.f_GetFault());
					fp_Log(2, mc_pDisconnected);
					fp_OnConnectionLost(fg_Format(mc_pWhyUnreadable, m_Reader.f_GetFault()));
					return;
				}
				NSMTP::CReplyReader::CLine Line;
				while (m_pSocket && m_Reader.f_PopLine(Line))
					fp_OnReplyLine(Line);
			}
			// A peer beyond the socket's own limits is cut off by the socket.
			if (m_pSocket && (bClosed || !m_pSocket->f_IsConnected()))
			{
				fp_Log(2, mc_pDisconnected);
				fp_OnConnectionLost(CStr(mc_pWhyClosed));
				return;
			}
		}
		if (m_pSocket && (Events & NNet::CWindowsSocketContext::mc_Event_Write))
			fp_FlushSocket();
	}

	void CQEEmailSMTP::fp_FlushSocket()
	{
		// The socket sends until the queue is empty or a send is refused; the write event that follows a
		// refusal brings us back here. The data is queued a piece ahead of what the socket has sent.
		for (;;)
		{
			fp_QueueData(NSMTP::CMimeBodyWriter::mc_PieceBytes);
			bool bWouldBlock = false;
			if (!m_pSocket || !m_pSocket->f_FlushSend(bWouldBlock) || bWouldBlock || !m_pData)
				return;
		}
	}

	void CQEEmailSMTP::fp_CloseConnection()
	{
		m_pData.reset();
		m_Dialogue.f_OnConnectionClosed();
		m_Reader.f_Reset();
		if (m_pSocket)
			m_pSocket->f_SetSSL(nullptr);
		m_pSocket.reset();
		m_pTLS.reset();
		m_State = 0;
	}

	void CQEEmailSMTP::fp_OnConnectionLost(CStr const &_Why)
	{
		fp_CloseConnection();
		fp_NoteFailure(_Why);
		m_Queue.f_OnConnectionFailed();
	}

	void CQEEmailSMTP::fp_NoteFailure(CStr const &_Why)
	{
		// A connection that ends with nothing to send is no failure; the current mail counts as waiting.
		mint nWaiting = m_Queue.f_GetPendingCount();
		if (nWaiting == 0)
			return;
		double Now = m_Clock.f_Now();
		if (m_nFailuresInARow++ == 0)
			m_FirstFailureTime = Now;
		// One failure is a moment (a greylisting 451, a server restarting); the second in a row is a while.
		if (m_nFailuresInARow < mc_DelayedAfterFailures || m_bDelayReported)
			return;
		m_bDelayReported = true;
		fp_Notice(fg_Format(mc_pDelayed, m_Settings.m_ServerHost, m_Settings.m_ServerPort, m_nFailuresInARow, int64_t(std::llround(Now - m_FirstFailureTime)),
			NSMTP::fg_PrintableText(_Why), nWaiting));
	}

	void CQEEmailSMTP::fp_NoteAccepted()
	{
		if (m_bDelayReported)
		{
			fp_Notice(fg_Format(mc_pGoesAgain, m_Settings.m_ServerHost, m_Settings.m_ServerPort, m_nFailuresInARow,
				int64_t(std::llround(m_Clock.f_Now() - m_FirstFailureTime)), m_Queue.f_GetPendingCount()));
		}
		m_nFailuresInARow = 0;
		m_bDelayReported = false;
	}

	void CQEEmailSMTP::fp_Notice(CStr const &_Text)
	{
		fp_AddLogLine(0, _Text);
		if (m_fNotice)
			m_fNotice(_Text);
	}

	// -------------------------------------------------------------------------------------------------
	// The dialogue

	void CQEEmailSMTP::fp_StartNextMail()
	{
		// Commands go only to a server that has greeted; nothing new starts once a stop is asked for.
		while (m_State == 2 && !m_Dialogue.f_HasCommands() && !fp_IsStopRequested())
		{
			NSMTP::CQueuedMail *pCurrent = m_Queue.f_TakeNext();
			if (!pCurrent)
				return;
			if (!NSMTP::fg_IsSafeAddress(m_Settings.m_SenderAddress))
			{
				m_Queue.f_OnDiscarded(fg_Format(mc_pBadSender, NSMTP::fg_PrintableText(m_Settings.m_SenderAddress)));
				continue;
			}
			m_Headers.m_SenderName = m_Settings.m_SenderName;
			m_Headers.m_SenderAddress = m_Settings.m_SenderAddress;
			m_Headers.m_RecipientName = pCurrent->m_RecipientName;
			m_Headers.m_RecipientAddress = pCurrent->m_RecipientAddress;
			m_Headers.m_Subject = pCurrent->m_Subject;
			m_Headers.m_Importance = pCurrent->m_Importance;
			// Each attempt carries its own date.
			m_Headers.m_DateLine = NSMTP::fg_GetDateLineNow();
			m_Dialogue.f_BuildCommands(m_Settings, pCurrent->m_RecipientAddress);
			fp_SendNextCommand();
			return;
		}
	}

	bool CQEEmailSMTP::fp_SendNextCommand()
	{
		NSMTP::CDialogue::CCommand *pCommand = m_Dialogue.f_GetNextToSend(m_Settings);
		if (!m_Dialogue.f_HasCommands())
			return false;
		if (pCommand && fp_FitToSize(*pCommand))
			return true;
		if (pCommand && pCommand->m_bData)
		{
			// The message text is made from the mail as the socket takes it (fp_FlushSocket); the mail
			// itself is the only whole copy. It may hold an initial password: never logged.
			NSMTP::CQueuedMail *pCurrent = m_Queue.f_GetCurrent();
			m_Dialogue.f_MarkSent();
			if (pCurrent && m_pSocket)
			{
				m_pData.reset(new NSMTP::CMessageWriter(m_Headers, pCurrent->m_Message));
				fp_FlushSocket();
			}
		}
		else if (pCommand)
		{
			fp_SendLine(pCommand->m_Text, pCommand->m_bSecret != 0);
			m_Dialogue.f_MarkSent();
		}
		return true;
	}

	bool CQEEmailSMTP::fp_FitToSize(NSMTP::CDialogue::CCommand const &_Command)
	{
		// Asked before MAIL FROM, once the EHLO answer of this connection has been read: the smaller of the
		// SIZE announced and what a refusal of this mail for its size left it.
		NSMTP::CQueuedMail *pCurrent = m_Queue.f_GetCurrent();
		if (!pCurrent || _Command.m_Text.f_Left(10) != "MAIL FROM:")
			return false;
		int64_t Limit = m_AnnouncedSize.load();
		bool bRefused = pCurrent->m_SizeLimit > 0 && (Limit <= 0 || int64_t(pCurrent->m_SizeLimit) < Limit);
		if (bRefused)
			Limit = int64_t(pCurrent->m_SizeLimit);
		if (Limit <= 0)
			return false;
		mint Size = NSMTP::fg_MessageSize(m_Headers, pCurrent->m_Message);
		if (Size <= Limit)
			return false;
		char const *pServer = bRefused ? mc_pRefusedLarger : mc_pAnnounced;
		// A Lost Mail Report keeps its accounts first, and names where the rest is.
		CStr ReportFile;
		if (pCurrent->m_bLostMailReport
			&& m_Queue.f_CutReport(mint(Limit), [&](CMessage const &_Body) { return NSMTP::fg_MessageSize(m_Headers, _Body); }, ReportFile))
		{
			fp_Notice(fg_Format(mc_pReportCut, pCurrent->m_RecipientAddress, Size, Limit, pServer, NSMTP::fg_MessageSize(m_Headers, pCurrent->m_Message),
				ReportFile.f_IsEmpty() ? CStr(mc_pReportNoFile) : ReportFile));
			return false;
		}
		// A report is cut rather than lost (its whole text is in the owner's log); a mail that carries an
		// initial password is not, as a cut could leave the password out.
		CMessage Cut;
		if (!pCurrent->m_bCarriesPassword && !pCurrent->m_bLostMailReport && NSMTP::fg_CutMessage(m_Headers, pCurrent->m_Message, mint(Limit), m_CutNote, Cut))
		{
			pCurrent->m_Message = Cut;
			fp_Log(1, mc_pCut, Size, Limit, pServer, NSMTP::fg_MessageSize(m_Headers, Cut), pCurrent->m_RecipientAddress,
				NSMTP::fg_PrintableText(pCurrent->m_Subject));
			return false;
		}
		char const *pWhy = pCurrent->m_bCarriesPassword ? mc_pPasswordNotCut : mc_pNoteTooLarge;
		m_Queue.f_OnDiscarded(fg_Format(mc_pTooLarge, Size, Limit, pServer, pWhy), fg_Format(mc_pWhyTooLarge, Size, Limit, pServer, pWhy));
		fp_NextMail();
		return true;
	}

	void CQEEmailSMTP::fp_OnRefusedForSize()
	{
		NSMTP::CQueuedMail *pCurrent = m_Queue.f_GetCurrent();
		if (!pCurrent || pCurrent->m_bCarriesPassword)
		{
			m_Queue.f_OnDiscarded(m_Dialogue.f_GetDiscardText(), m_Dialogue.f_GetRefusedReason());
			fp_NextMail();
			return;
		}
		// The server takes less than this message, how much less it does not say: half of it is tried,
		// and half again if that is refused too, until the cut mail is taken or not even its note fits.
		mint Sent = NSMTP::fg_MessageSize(m_Headers, pCurrent->m_Message);
		pCurrent->m_SizeLimit = Sent / 2;
		fp_Log(2, mc_pSizeRefused, Sent, m_Dialogue.f_GetRefusedCode(), pCurrent->m_RecipientAddress, NSMTP::fg_PrintableText(pCurrent->m_Subject),
			pCurrent->m_SizeLimit);
		m_Queue.f_ReturnCurrent();
		fp_NextMail();
	}

	void CQEEmailSMTP::fp_QueueData(mint _nAhead)
	{
		std::string Piece;
		while (m_pData && m_pSocket && m_pSocket->f_GetQueuedBytes() < _nAhead)
		{
			Piece.clear();
			if (!m_pData->f_Next(Piece) || !m_pSocket->f_QueueSend(Piece.data(), mint(Piece.size())))
				m_pData.reset();
		}
	}

	bool CQEEmailSMTP::fp_SendLine(CStr const &_Text, bool _bSecret)
	{
		if (!m_pSocket)
			return false;
		CStr Line = _Text + "\r\n";
		// A reply that ended the mail before its data was all out: the rest goes first, as the server
		// reads the data up to its ending dot.
		fp_QueueData(std::numeric_limits<mint>::max());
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
		fp_Log(2, mc_pReceived, _Line.m_Text);
		fp_NoteEhloLine(_Line);
		NSMTP::CDialogue::EAction Action = m_Dialogue.f_OnReplyLine(_Line, m_State == 2);
		if (Action == NSMTP::CDialogue::EAction_StartTLS)
		{
			if (fp_HasBytesBehindStartTLS())
			{
				fp_Log(2, mc_pDisconnected);
				fp_OnConnectionLost(CStr(mc_pWhyBehindStartTLS));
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
			{
				m_Queue.f_OnSent();
				fp_NoteAccepted();
				fp_NextMail();
			}
			break;
		case NSMTP::CDialogue::EAction_MailSent:
			m_Queue.f_OnSent();
			fp_NoteAccepted();
			fp_NextMail();
			break;
		case NSMTP::CDialogue::EAction_MailDiscarded:
			m_Queue.f_OnDiscarded(m_Dialogue.f_GetDiscardText(), m_Dialogue.f_GetRefusedReason());
			fp_NextMail();
			break;
		case NSMTP::CDialogue::EAction_MailTooLarge:
			fp_OnRefusedForSize();
			break;
		case NSMTP::CDialogue::EAction_HeloFallback:
			// HELO announces nothing: no SIZE is known for this server now.
			m_AnnouncedSize = 0;
			m_EhloSize = 0;
			fp_SendNextCommand();
			break;
		case NSMTP::CDialogue::EAction_MailDeferred:
			fp_AddLogLine(2, m_Dialogue.f_GetDiscardText());
			fp_NoteFailure(m_Dialogue.f_GetRefusedReason());
			m_Queue.f_OnDeferred();
			fp_NextMail();
			break;
		case NSMTP::CDialogue::EAction_ServerClosing:
			fp_AddLogLine(2, m_Dialogue.f_GetDiscardText());
			fp_Log(2, mc_pDisconnected);
			fp_OnConnectionLost(m_Dialogue.f_GetDiscardText());
			break;
		case NSMTP::CDialogue::EAction_SessionRefused:
		case NSMTP::CDialogue::EAction_Unreadable:
			// Said once for the connection, as a failed connect is, and never as the mail's fate: the
			// next connection, after the queue's pause, starts the session again.
			fp_Log(0, Action == NSMTP::CDialogue::EAction_SessionRefused ? mc_pSessionRefused : mc_pUnreadable, m_Settings.m_ServerHost,
				m_Settings.m_ServerPort, m_Dialogue.f_GetDiscardText());
			fp_Log(2, mc_pDisconnected);
			fp_OnConnectionLost(fg_Format(mc_pWhySession, m_Dialogue.f_GetDiscardText()));
			break;
		default:
			break;
		}
	}

	void CQEEmailSMTP::fp_NoteEhloLine(NSMTP::CReplyReader::CLine const &_Line)
	{
		if (_Line.m_Code != 250 || !m_Dialogue.f_HasCommands() || m_Dialogue.f_GetCommand(0).m_Text.f_Left(5) != "EHLO ")
			return;
		// "250-SIZE 5000000": the keyword, then the most bytes taken (0 or none: no fixed limit).
		char const *pText = _Line.m_Text.f_GetStr();
		mint Length = _Line.m_Text.f_GetLen();
		if (Length >= 8 && (pText[4] | 0x20) == 's' && (pText[5] | 0x20) == 'i' && (pText[6] | 0x20) == 'z' && (pText[7] | 0x20) == 'e'
			&& (Length == 8 || pText[8] == ' '))
		{
			int64_t Size = 0;
			for (mint i = 9; i < Length && pText[i] >= '0' && pText[i] <= '9' && Size < (int64_t(1) << 50); ++i)
				Size = Size * 10 + (pText[i] - '0');
			m_EhloSize = Size;
		}
		if (_Line.m_bLast)
		{
			m_AnnouncedSize = m_EhloSize;
			m_EhloSize = 0;
		}
	}

	void CQEEmailSMTP::fp_NextMail()
	{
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
		if (!pFault && m_Dialogue.f_HasCommands() && (m_State != 2 || !m_Queue.f_GetCurrent()))
			pFault = "commands without a greeted connection and a current mail";
		if (!pFault && m_pTLS && !m_pSocket)
			pFault = "TLS connection without a socket";
		if (pFault && !__atomic_load_n(&m_pStateFault, __ATOMIC_ACQUIRE))
			__atomic_store_n(&m_pStateFault, pFault, __ATOMIC_RELEASE);
	}
}
