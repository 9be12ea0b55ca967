#pragma once

// CQEEmailSMTP: sends e-mail without ever blocking its callers. f_SendMail queues a copy of the mail
// and returns; the thread "QE_SMTP" keeps one connection to the configured server (plain, TLS from
// the first byte, or STARTTLS) and feeds the queue through the dialogue (smtp_dialogue.h), one mail
// at a time. The protocol trace is kept as log lines that the owner pops when it wants them.
//
//   state 0 disconnected --connect--> 1 waiting for the greeting --220--> 2 greeted
//        ^                                |                                 |
//        +------ server closed, TLS failure, connect failure, stop ---------+
//
// Per mail: queued -> current (MIME body composed, commands built) -> sent, discarded or dropped.
// A closed connection keeps the current mail; it is sent again from the start on the next one.
//
// Two locks, never held together: the mail-queue lock (queue and current mail) and the log-line
// lock. Everything else belongs to the mailer thread.
//
// Beyond the plain design, no mail is lost to a passing fault:
// - A failed connect, a closed connection, a 421 or a 4xx greeting keep the mail; so does a
//   temporary refusal (4xx) of one of its commands, the other mails going on meanwhile. Only a
//   permanent refusal (5xx, or any other code than the one expected) discards a mail
//   ("EMAIL DISCARDED! ...").
// - Retries are paced: a mail kept after a failure waits the reconnect pause before its next
//   attempt, and is discarded with a log line after mc_DefaultMaxAttempts failed attempts of its own
//   (refusals, or connections lost while it was being sent). Failed connects do not count: the queue
//   holds at most mc_DefaultQueueLimit mails and drops the oldest, with a log line, beyond that.
// - A mail queued after a failure connects at once: the pause applies only to mail already kept.
// - Mails still pending when the mailer is destroyed go to the spool file (smtp_spool.h) in the
//   folder given by f_SetSpoolFolder; the next mailer on that folder queues them first and removes
//   the file once they have all left the queue. A damaged spool is set aside, what it still holds
//   is sent.
// - After the 220 to STARTTLS any byte already received is a protocol fault (it came in plain text
//   and would be read as if the TLS server had sent it): the connection closes, the mail is kept.
// Addresses that could change a command or a header are refused with a log line.

#include <cstdint>
#include <deque>
#include <memory>

#include "appobjects/smtp/smtp_dialogue.h"
#include "appobjects/smtp/smtp_message.h"
#include "appobjects/smtp/smtp_reply_reader.h"
#include "appobjects/smtp/smtp_spool.h"
#include "appobjects/tls/ssl_context.h"
#include "vel/core/threads/event_aggregate.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/threads/thread.h"
#include "vel/runtime/time/time.h"
#include "vel/str/str.h"

class CQESSLConnectionHolder;

namespace NVel::NNet
{
	class CSocket;
}

namespace NVel::NQE
{
	class CQEEmailSMTP : public NThread::CThread
	{
	public:
		using CMessage = CQEEmailMessage;
		using CSettings = NSMTP::CSettings;
		using CStr = NStr::CStr;

		struct CLogLine
		{
			CStr m_Text;
			int32_t m_Level = 0;
			NTime::CTime m_Time;
		};

		static constexpr mint mc_DefaultQueueLimit = 10000;
		static constexpr double mc_DefaultReconnectPause = 30.0;
		static constexpr int32_t mc_DefaultMaxAttempts = 10;
		static constexpr mint mc_DefaultSpoolLimit = 64 * 1024 * 1024;
		static constexpr umint mc_StackSize = 0x8000;
		// Fixed text: the spool's file name in its folder.
		static constexpr char const *mc_pSpoolFileName = "EmailSpool.dat";

		CQEEmailSMTP();
		~CQEEmailSMTP() override;

		// Stops the thread, frees the current mail (queued mails stay), takes the settings, starts.
		void f_SetSettings(CSettings const &_Settings);
		// Any thread. An empty name takes the address. Refused (false, with a log line) when an address
		// could change a command; the mail is otherwise queued and true returned.
		bool f_SendMail(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject, CMessage const &_Message,
			int32_t _Importance);
		// Any thread: true when no mail is current and the queue is empty, false when the time passed.
		bool f_WaitForQueue(double _Seconds);
		// Any thread: the oldest kept log line.
		bool f_PopLogLine(CLogLine &o_Line);

		void f_SetLogging(bool _bEnable);
		// Set before f_SetSettings (read by the mailer thread).
		void f_SetQueueLimit(mint _Limit);
		void f_SetReconnectPause(double _Seconds);
		// Failed attempts after which a kept mail is discarded (at least 1).
		void f_SetMaxAttempts(int32_t _nAttempts);
		// The folder of the spool (the owner's log folder); empty: no spool. Set before f_SetSettings,
		// which reads the spool once per folder.
		void f_SetSpoolFolder(CStr const &_Folder);
		// Most bytes the spool file may take; beyond it the oldest mails are left out, with a log line.
		void f_SetSpoolLimit(mint _nBytes);
		CStr const &f_GetSpoolPath() const noexcept
		{
			return m_Spool.f_GetPath();
		}

		// Any thread: mails queued or current.
		mint f_GetPendingCount();
		// Null when sound; else the first fault the mailer thread found in its own state.
		char const *f_GetInvariantFault();

		// The header form of a display name or a subject, and Base64 cut into lines.
		static CStr fs_EncodeHeaderWord(CStr const &_Text, bool _bIsName);
		static CStr fs_Base64Lines(CStr const &_Base64);

		mint f_ThreadMain() override;
		CStr f_GetThreadName() override;

	private:
		struct CQueuedMail
		{
			CQueuedMail() = default;
			CQueuedMail(CQueuedMail const &) = delete;
			CQueuedMail &operator=(CQueuedMail const &) = delete;
			~CQueuedMail();

			CMessage m_Message;
			CStr m_RecipientName;
			CStr m_RecipientAddress;
			CStr m_Subject;
			CStr m_MimeBody;
			int32_t m_Importance = 0;
			// Failed attempts of this mail; the thread's clock time before which it is not tried again.
			int32_t m_nAttempts = 0;
			double m_NextAttemptTime = 0.0;
			// Set while the spool file holds this mail: the mailer's count of such mails, lowered when it goes.
			mint *m_pSpoolCount = nullptr;
		};
		using CMailPointer = std::unique_ptr<CQueuedMail>;

		void fp_AddLogLine(int32_t _Level, CStr const &_Text);
		template <typename... tp_CArgs>
		void fp_Log(int32_t _Level, char const *_pPattern, tp_CArgs const &..._Args);
		void fp_LogServer(int32_t _Level, char const *_pPattern);

		bool fp_IsConnectDue(double _Now);
		uint32_t fp_GetWaitMilliseconds();
		bool fp_Connect();
		bool fp_StartTLS();
		bool fp_HasBytesBehindStartTLS();
		void fp_ReportTLSResult(int32_t _Result);
		void fp_PollSocket();
		void fp_FlushSocket();
		void fp_CloseConnection();
		// A connection that ended with the mail kept: count the attempt, pace the next.
		void fp_OnConnectionLost();
		void fp_ScheduleRetry();
		// Counts a failed attempt; false (and a log line) when the mail has had its last one.
		bool fp_CountAttempt(CQueuedMail &io_Mail);
		void fp_DeferCurrentMail();
		void fp_DropAllMail();
		void fp_FreeCurrentMail();
		// Under the queue lock: the oldest mails beyond the limit leave; their recipients are returned.
		void fp_TrimQueueLocked(NContainer::TCVector<CStr> &o_Dropped);
		void fp_LogDropped(NContainer::TCVector<CStr> const &_Dropped, mint _Limit);

		// The spool: read once per folder at f_SetSettings, written at destruction, removed by the
		// thread when its mails have gone.
		// False when the spool could not be read or set aside (and must not be written over).
		bool fp_ReadSpool(NContainer::TCVector<NSMTP::CSpoolMail> &o_Mails, bool &o_bSetAside);
		bool fp_WriteSpoolMails(NContainer::TCVector<NSMTP::CSpoolMail> const &_Mails);
		void fp_LoadSpool();
		void fp_WriteSpool();
		void fp_RemoveSpoolWhenSent();

		void fp_StartNextMail();
		bool fp_SendNextCommand();
		bool fp_SendLine(CStr const &_Text, bool _bSecret);
		void fp_OnReplyLine(NSMTP::CReplyReader::CLine const &_Line);
		void fp_FinishMail();
		void fp_CheckState();

		double fp_Now() const;
		CMailPointer fp_NewMail(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject, CMessage const &_Message,
			int32_t _Importance);

		// Spooled mails still pending (atomic; mails lower it as they go, so it outlives them).
		mint m_nSpooledPending = 0;
		NThread::CMutual m_LogLock;
		std::deque<CLogLine> m_LogLines;
		NThread::CEventAutoResetAggregate m_WakeEvent;
		NThread::CMutual m_QueueLock;
		std::unique_ptr<NNet::CSocket> m_pSocket;
		CSettings m_Settings;
		NSMTP::CDialogue m_Dialogue;
		NSMTP::CReplyReader m_Reader;
		int32_t m_bLogging = 0;
		// The context of the latest handshake (shared with its connections) and the connection of the
		// current one.
		CQESSL::CSharedRef m_TLSContext;
		std::unique_ptr<CQESSLConnectionHolder> m_pTLS;
		std::deque<CMailPointer> m_Queue;
		CMailPointer m_pCurrent;
		// Under the queue lock: a mail was queued since the last failed connect or lost connection.
		bool m_bNewMail = false;
		int64_t m_State = 0;
		mint m_QueueLimit = mc_DefaultQueueLimit;
		double m_ReconnectPause = mc_DefaultReconnectPause;
		int32_t m_MaxAttempts = mc_DefaultMaxAttempts;
		// Before this time of the thread's clock a connection is made only for a newly queued mail.
		double m_NextConnectTime = 0.0;
		NSMTP::CSpoolFile m_Spool;
		mint m_SpoolLimit = mc_DefaultSpoolLimit;
		bool m_bSpoolRead = false;
		// The spool file holds mails of this mailer that have not all gone yet.
		bool m_bSpoolPresent = false;
		char const *m_pStateFault = nullptr;
	};
}
