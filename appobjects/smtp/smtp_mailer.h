#pragma once

// CQEEmailSMTP: sends e-mail without ever blocking its callers. f_SendMail queues a copy of the mail
// (smtp_mail_queue.h: the queue, its spool and its timing) and returns; the thread "QE_SMTP" keeps one
// connection to the configured server (plain, TLS from the first byte, or STARTTLS) and feeds the
// queue through the dialogue (smtp_dialogue.h), one mail at a time. The thread only drives
// connections: which mail goes next, when to try again and what is kept on disk is the queue's. The
// protocol trace is kept as log lines that the owner pops when it wants them.
//
//   state 0 disconnected --connect--> 1 waiting for the greeting --220--> 2 greeted
//        ^                                |                                 |
//        +---- server closed, TLS failure, connect failure, 421, stop -----+
//
// Per mail: queued -> current (MIME body composed, commands built) -> sent, discarded, or back to the
// queue. Every failure of a connection (connect, TLS handshake, a closed connection, a 421 or a 4xx
// greeting, a refused session, a reply line it cannot read) keeps the mails, counts an attempt and
// makes the queue wait its pause; a temporary refusal (4xx) of one mail's command keeps that mail, the
// others going on meanwhile. A refused session (any unexpected reply to the greeting, RSET, HELO,
// EHLO, STARTTLS or AUTH, or a 530 at any step: smtp_dialogue.h) and an unreadable reply are said at
// level 0 ("FAILED! ..."), as a failed connect is. A message larger than the server takes (its
// announced SIZE, or refused for its size) is cut to fit rather than discarded (f_GetAnnouncedSize).
// Only a permanent refusal (5xx, or any other code than the one expected) of MAIL FROM, RCPT TO, DATA
// or the message, or the age limit, discards a mail ("EMAIL DISCARDED! ...", naming its recipient and
// subject); the owner hears of each (f_SetLostSink, else f_TakeDiscarded), and one that carried an
// initial password is listed in a Lost Mail Report with its account.
//
// The owner's log is always on, the e-mail log need not be: besides the losses, the owner hears once
// when no mail has gone for mc_DelayedAfterFailures attempts in a row while mails wait (failed or
// refused connections, 4xx to a mail), with the last attempt's reason, and once when a mail goes again
// (f_SetNoticeSink). A server that refuses every session thus shows in the owner's log at its second
// refusal, however long it goes on.
//
// Stopping waits on no peer: a handshake in progress is abandoned, a dialogue is cut. The one thing a
// stop waits for, at most its grace (mc_StopGraceSeconds), is the reply to a mail's data already on
// the wire: a 250 then drops the mail from the spool, and without it the spool keeps the mail (sent
// again by the next start: see smtp_mail_queue.h for why a duplicate is the lesser harm).
//
// A security mode the mailer does not know (outside 0 to 2) sends nothing: the mails are kept, and a
// line says why, rather than anything going out in the clear.
//
// Two locks, never held together: the queue's (queue, current mail, spool) and the log-line lock.
// Everything else belongs to the mailer thread.
//
// After the 220 to STARTTLS any byte already received is a protocol fault (it came in plain text and
// would be read as if the TLS server had sent it): the connection closes, the mail is kept.
// Addresses that could change a command or a header are refused with a log line.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "appobjects/smtp/smtp_dialogue.h"
#include "appobjects/smtp/smtp_mail_queue.h"
#include "appobjects/smtp/smtp_message.h"
#include "appobjects/smtp/smtp_message_cut.h"
#include "appobjects/smtp/smtp_mime.h"
#include "appobjects/smtp/smtp_reply_reader.h"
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
		using ICClock = NSMTP::ICMailClock;
		using CLostMail = NSMTP::CLostMail;
		using CLostMails = NSMTP::CLostMails;
		using CSpoolDamage = NSMTP::CSpoolDamage;
		using FLost = NSMTP::CMailQueue::FLost;
		using FNotice = std::function<void(CStr const &_Text)>;

		struct CLogLine
		{
			CStr m_Text;
			int32_t m_Level = 0;
			NTime::CTime m_Time;
		};

		static constexpr mint mc_DefaultQueueLimit = NSMTP::CMailQueue::mc_DefaultQueueLimit;
		static constexpr double mc_DefaultReconnectPause = NSMTP::CMailQueue::mc_DefaultFirstPause;
		static constexpr mint mc_DefaultSpoolLimit = NSMTP::CMailQueue::mc_DefaultSpoolLimit;
		static constexpr double mc_StopGraceSeconds = 1.0;
		static constexpr umint mc_StackSize = 0x8000;
		static constexpr char const *mc_pSpoolFileName = NSMTP::CMailQueue::mc_pSpoolFileName;
		static constexpr char const *mc_pLostFileName = NSMTP::CMailQueue::mc_pLostFileName;
		// Failed attempts in a row (connections, and 4xx to mails) after which mail counts as delayed.
		static constexpr int32_t mc_DelayedAfterFailures = 2;

		// _pClock: where the queue reads the time (null: the system's); it outlives the mailer.
		explicit CQEEmailSMTP(ICClock *_pClock = nullptr);
		// Stops the thread (f_Shutdown with the default grace, when the owner has not).
		~CQEEmailSMTP() override;

		// Stops the thread; the current mail goes back to the head of the queue; takes the settings and
		// opens the spool (once per folder, when a server is set); starts.
		void f_SetSettings(CSettings const &_Settings);

		// Any thread. An empty name takes the address. Refused (false, with a log line) when an address
		// could change a command. Otherwise the mail is queued, and the result is what other code relies
		// on: with a spool folder set, true only once the mail's record has been written into the spool
		// file (a write, no flush: a process killed after the return loses nothing the system took);
		// false while the spool cannot be written (or is not open yet: f_SetSettings opens it): the mail
		// is then in memory only, sent when possible, and lost, with a log line, if the process ends
		// first. Without a spool folder, true. _bCarriesPassword: the mail holds an initial password (a
		// welcome mail or its copy), never dropped for room (smtp_mail_queue.h); false for it also when the
		// spool has no room left for it. _Account: whose password it is, named (never the password) by the
		// owner's log and the Lost Mail Report when the mail cannot be delivered.
		bool f_SendMail(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject, CMessage const &_Message,
			int32_t _Importance, bool _bCarriesPassword = false, CStr const &_Account = {});
		// Any thread: true when no mail is current and the queue is empty, false when the time passed.
		bool f_WaitForQueue(double _Seconds);
		// Any thread: the oldest kept log line.
		bool f_PopLogLine(CLogLine &o_Line);

		void f_SetLogging(bool _bEnable);
		// Set before f_SetSettings. The owner's own log, which is always on, unlike the e-mail log: each mail
		// that leaves the queue unsent (refused for good, too large, too old, dropped for room) goes to _fLost
		// at once, a refusal before the mail leaves the spool (smtp_mail_queue.h: f_SetLostSink), instead of
		// waiting for f_TakeDiscarded.
		void f_SetLostSink(FLost _fLost);
		// Set before f_SetSettings. For the owner's own log (the e-mail log has them too when it is on): one
		// line when no mail has gone for mc_DelayedAfterFailures attempts in a row while mails wait ("EMAIL
		// DELAYED! ..."), one when a mail goes again ("EMAIL SENT AGAIN: ..."), one for a security mode it
		// does not know ("EMAIL HELD! ..."), one for a Lost Mail Report cut to the server's size.
		void f_SetNoticeSink(FNotice _fNotice);
		// Set before f_SetSettings (read by the mailer thread).
		void f_SetQueueLimit(mint _Limit);
		// The first pause after a failure (it doubles with each further one, up to 15 minutes).
		void f_SetReconnectPause(double _Seconds);
		// The folder of the spool (the owner's log folder); empty: no spool. Set before f_SetSettings.
		void f_SetSpoolFolder(CStr const &_Folder);
		// Most bytes the spool may take; beyond it the oldest mails are dropped, each with a log line (never
		// one that carries a password).
		void f_SetSpoolLimit(mint _nBytes);
		// The text that ends a mail cut to the server's size: where the rest is (the owner's log).
		void f_SetCutNote(CStr const &_Note);
		// Who is sent the Lost Mail Report: at the next start, of mails lost at a stop whose spool could not
		// be written or to a damaged spool; while running, of mails that carried an initial password and
		// will not be delivered (smtp_mail_queue.h).
		void f_SetLostMailReport(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject);
		CStr f_GetSpoolPath()
		{
			return m_Queue.f_GetSpoolPath();
		}

		// Stops the thread, waiting at most _GraceSeconds for the reply to data already sent; keeps what
		// is pending for the next start. Returns the mails that could not be kept (the spool could not be
		// written), each already logged and noted for the next start's report.
		CLostMails f_Shutdown(double _GraceSeconds = mc_StopGraceSeconds);
		// Any thread, the thread may go on: the process is about to end. What f_Shutdown keeps and
		// returns, without stopping anything.
		CLostMails f_KeepForExit();
		// Any thread, once: what the damage of the spool that f_SetSettings opened cost (empty text: it
		// was sound). Its lost mails are in the lost-mail report already; this is for the owner's log.
		CSpoolDamage f_TakeSpoolDamage()
		{
			return m_Queue.f_TakeSpoolDamage();
		}
		// Any thread: the mails that left the queue unsent since the last call (refused for good, too
		// large, too old, dropped for room), each with why, for the owner's own log: the mailer's lines
		// reach a log only when the owner keeps them. o_nMore: further ones, only counted.
		CLostMails f_TakeDiscarded(mint &o_nMore)
		{
			return m_Queue.f_TakeDiscarded(o_nMore);
		}

		// Any thread: the SIZE the server announced in its last EHLO answer (RFC 1870), 0 when it announced
		// none (a server that refused EHLO announces none). Mail builders that can cut their text stay
		// within it. A mail larger than it, or refused for its size (552), is cut (smtp_message_cut.h: its
		// first lines and f_SetCutNote's note) and sent; only a mail that carries an initial password, or
		// one whose note alone does not fit, is discarded, with a line that names both sizes.
		int64_t f_GetAnnouncedSize() const
		{
			return m_AnnouncedSize.load();
		}

		// Any thread: the queue's clock was moved (tests); the thread looks at the time again.
		void f_Wake();

		// Any thread: mails queued or current.
		mint f_GetPendingCount();
		// Null when sound; else the first fault found in the queue or in the mailer thread's own state.
		char const *f_GetInvariantFault();

		// The header form of a display name or a subject, and Base64 cut into lines.
		static CStr fs_EncodeHeaderWord(CStr const &_Text, bool _bIsName);
		static CStr fs_Base64Lines(CStr const &_Base64);

		mint f_ThreadMain() override;
		CStr f_GetThreadName() override;

	private:
		void fp_AddLogLine(int32_t _Level, CStr const &_Text);
		template <typename... tp_CArgs>
		void fp_Log(int32_t _Level, char const *_pPattern, tp_CArgs const &..._Args);
		void fp_LogServer(int32_t _Level, char const *_pPattern);

		uint32_t fp_GetWaitMilliseconds();
		bool fp_IsStopRequested()
		{
			return f_GetState() == EState_StopRequested;
		}
		bool fp_Connect();
		bool fp_StartTLS();
		bool fp_HasBytesBehindStartTLS();
		void fp_ReportTLSResult(int32_t _Result);
		void fp_PollSocket();
		void fp_FlushSocket();
		void fp_CloseConnection();
		// A connection that ended with the mails kept: an attempt counted, the queue's pause. _Why: for the
		// delay's line.
		void fp_OnConnectionLost(CStr const &_Why);
		// An attempt failed, or a mail was accepted: the delay's lines.
		void fp_NoteFailure(CStr const &_Why);
		void fp_NoteAccepted();
		void fp_Notice(CStr const &_Text);
		// At a stop: the reply to data already on the wire, for at most the grace.
		void fp_AwaitLastReply();

		void fp_StartNextMail();
		bool fp_SendNextCommand();
		// Before MAIL FROM: a mail larger than the announced SIZE (or than a refusal for its size left it)
		// is cut to fit; one that cannot be cut is discarded and the next one started (true).
		bool fp_FitToSize(NSMTP::CDialogue::CCommand const &_Command);
		// The message was refused for its size: it goes again, cut to half, or is discarded.
		void fp_OnRefusedForSize();
		bool fp_SendLine(CStr const &_Text, bool _bSecret);
		// Queues pieces of the current mail's data until the socket holds _nAhead bytes or all of it is
		// queued.
		void fp_QueueData(mint _nAhead);
		void fp_OnReplyLine(NSMTP::CReplyReader::CLine const &_Line);
		// A line of the answer to EHLO: its SIZE extension, if any.
		void fp_NoteEhloLine(NSMTP::CReplyReader::CLine const &_Line);
		void fp_NextMail();
		void fp_CheckState();

		// Set before f_SetSettings (read by the mailer thread).
		CStr m_CutNote;
		NSMTP::CSystemMailClock m_SystemClock;
		NSMTP::ICMailClock &m_Clock;
		NThread::CMutual m_LogLock;
		std::deque<CLogLine> m_LogLines;
		NThread::CEventAutoResetAggregate m_WakeEvent;
		NSMTP::CMailQueue m_Queue;
		std::unique_ptr<NNet::CSocket> m_pSocket;
		CSettings m_Settings;
		NSMTP::CDialogue m_Dialogue;
		// The headers of the current mail's attempt, and its data while it is being sent.
		NSMTP::CMessageHeaders m_Headers;
		std::unique_ptr<NSMTP::CMessageWriter> m_pData;
		NSMTP::CReplyReader m_Reader;
		int32_t m_bLogging = 0;
		// The context of the latest handshake (shared with its connections) and the connection of the
		// current one.
		CQESSL::CSharedRef m_TLSContext;
		std::unique_ptr<CQESSLConnectionHolder> m_pTLS;
		int64_t m_State = 0;
		// The unknown security mode has been reported since the last f_SetSettings.
		bool m_bHeldReported = false;
		double m_StopGrace = mc_StopGraceSeconds;
		bool m_bShutDown = false;
		char const *m_pStateFault = nullptr;
		FNotice m_fNotice;
		// Attempts failed since a mail was last accepted, the time of the first, and whether the delay's line
		// was given.
		int32_t m_nFailuresInARow = 0;
		double m_FirstFailureTime = 0.0;
		bool m_bDelayReported = false;
		// SIZE of the EHLO answer being read (its last line makes it the announced one).
		int64_t m_EhloSize = 0;
		std::atomic<int64_t> m_AnnouncedSize{0};
	};
}
