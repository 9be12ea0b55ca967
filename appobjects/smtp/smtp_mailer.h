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
// Beyond the plain design: a failed connect keeps the mail queued (at most mc_DefaultQueueLimit
// mails, the oldest dropped with a log line) and the next attempt follows after a pause; so does
// the connection after a server closed it with mail pending. Addresses that could change a command
// or a header are refused with a log line.

#include <cstdint>
#include <deque>
#include <memory>

#include "appobjects/smtp/smtp_dialogue.h"
#include "appobjects/smtp/smtp_message.h"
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

		struct CLogLine
		{
			CStr m_Text;
			int32_t m_Level = 0;
			NTime::CTime m_Time;
		};

		static constexpr mint mc_DefaultQueueLimit = 10000;
		static constexpr double mc_DefaultReconnectPause = 30.0;
		static constexpr umint mc_StackSize = 0x8000;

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
			CMessage m_Message;
			CStr m_RecipientName;
			CStr m_RecipientAddress;
			CStr m_Subject;
			CStr m_MimeBody;
			int32_t m_Importance = 0;
		};
		using CMailPointer = std::unique_ptr<CQueuedMail>;

		void fp_AddLogLine(int32_t _Level, CStr const &_Text);
		template <typename... tp_CArgs>
		void fp_Log(int32_t _Level, char const *_pPattern, tp_CArgs const &..._Args);
		void fp_LogServer(int32_t _Level, char const *_pPattern);

		bool fp_Connect();
		bool fp_StartTLS();
		void fp_ReportTLSResult(int32_t _Result);
		void fp_PollSocket();
		void fp_FlushSocket();
		void fp_CloseConnection();
		void fp_DropAllMail();
		void fp_FreeCurrentMail();

		void fp_StartNextMail();
		bool fp_SendNextCommand();
		bool fp_SendLine(CStr const &_Text, bool _bSecret);
		void fp_OnReplyLine(NSMTP::CReplyReader::CLine const &_Line);
		void fp_FinishMail();
		void fp_CheckState();

		bool fp_HasPendingMail();
		double fp_Now() const;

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
		int64_t m_State = 0;
		mint m_QueueLimit = mc_DefaultQueueLimit;
		double m_ReconnectPause = mc_DefaultReconnectPause;
		double m_NextConnectTime = 0.0;
		char const *m_pStateFault = nullptr;
	};
}
