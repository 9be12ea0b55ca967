#pragma once

// The mailer's queue: the mails waiting, the one being sent, the spool that journals them
// (smtp_spool.h) and the timing of the attempts. Any thread queues; the mailer's thread takes the
// next mail that is due and says how each attempt ended. No socket and no thread of its own.
//
//   f_Add --> queued --f_TakeNext--> current --f_OnSent / f_OnDiscarded--> gone
//               ^  ^                   |  |
//               |  +-- f_OnDeferred ---+  |   a 4xx to one of its commands: it waits its own pause
//               +---- f_OnConnectionFailed    the connection failed (connect, TLS, 421, closed):
//                                             the whole queue waits the queue's pause
//
// Journal. With a spool folder, f_Add returns only after the mail's record is written into the spool
// file (a write, no flush: the system holds it once the call returns, so a process killed after that
// loses nothing); a mail that leaves the queue gets its DONE record at once, on the thread that saw it
// go. The spool is opened (read, set aside when damaged, written again with what is pending) once per
// folder, and then appended to; it is cut back to its header when nothing is pending and written
// again whole when gone mails take more room than pending ones. A spool that cannot be written makes
// f_Add return false (the mail is still queued and sent when it can be); a new whole write is tried
// at most every mc_SpoolRetrySeconds, and once more by f_KeepForExit, which logs every mail that is
// then still not on disk and notes it in "EmailSpoolLost.txt" beside the spool: the next opening
// mails that list to the owner's report address. A damaged spool is read for every whole record, set
// aside, and the mails its damage cost (smtp_spool.h) are logged and noted there too, with their own
// reason, before the note is read: the same report tells of them. A spool beyond reading (overwritten,
// cut) still names its mails through the names journal beside it (smtp_spool.h); a torn record the
// journal does not name (it is appended after the spool) is named by what the record still shows.
//
// The note keeps each line until a report that lists it has been sent. A report in the spool carries its
// list (smtp_spool.h: the flag 2), and an opening reports only the lines that no report in the spool
// lists: a stop or a kill between a report's record and its sending neither loses a line nor mails it
// twice. A line whose mail is still in the spool (the process ended between the line and the mail's
// DONE record), and an append the process did not finish, go at the opening: that mail goes again. A mail's account goes with it into every write of the spool and of the names journal, and comes
// back with it at every opening.
//
// Losses while running. Every mail that leaves the queue unsent (refused for good, too large, past the
// age limit, dropped for room) is handed to the owner for its own log, which is always on, unlike the
// mailer's lines: at once to its sink (f_SetLostSink), else kept for f_TakeDiscarded. One that carries
// an initial password is also listed in a Lost Mail Report to the report address: the report waits
// while mails that carry a password are queued, and a moment after the last loss (mc_LostReportHold),
// at most mc_LostReportMostHold after its first, and takes every further loss meanwhile, so a run whose
// welcome mails are all refused gives one report. A loss is in the note before the mail's DONE record
// is written, and a refusal (f_OnDiscarded) reaches the sink before it too: a process killed in between
// has both, or sends the mail again and is refused again. A report that is itself refused or dropped
// leaves its lines in the note for the next start: it is never reported by another report (no loop),
// and the owner is told. Without a report address the lines go to the note only. A report larger than
// the server takes is cut to its accounts, as many as fit, and names the file beside the spool that
// holds the whole of it (f_CutReport).
//
// A mail on the wire when the process ends keeps its record: if its 250 had been sent but not yet
// read, the next start sends it again. Sending a mail twice is the lesser harm: a welcome mail is the
// only copy of an account's initial password, and a duplicate costs its reader a moment.
//
// Timing. A temporary failure never discards a mail: the queue's pause after a failed connection
// and a mail's own pause after a 4xx start at the first pause (30 s) and double with every further
// failure up to mc_MaxPause (15 min); a mail accepted resets the queue's pause. A mail queued during
// the queue's pause is tried at once (the server may be back); that attempt failing leaves the pause
// as it was. Only a permanent refusal (5xx) or the age limit (mc_MaxAge: 5 days of waiting while a
// mailer ran; the time between a stop and the next start does not count, see smtp_spool.h) discards a
// mail, with an "EMAIL DISCARDED!" line that names the recipient and the subject (never the body).
// Time comes from the clock given (seconds since 1970, UTC), so that tests can move it. The system's
// clock is the wall clock when it is made and then moves on with the monotonic time only: a clock set
// back or forward neither holds a mail back for hours nor ages it by days.
//
// Room. The limits of the queue (mails) and of the spool (bytes) drop the oldest mails that carry no
// initial password, each with a line. A mail that carries one (a welcome mail and the administrator's
// copy: the account's only password) is never dropped for room: the queue keeps such mails past its
// limit, and refuses a new report mail when they alone fill it. The spool gives them room before any
// report mail (report mails go, oldest first); one that still does not fit stays queued in memory
// only, and f_Add returns false for it, so that its creation stays in doubt and the next start
// repeats it with a new password.
//
// One lock (the queue lock) guards the queue, the current mail, the spool and the timing. Log lines
// are collected under it and handed to the log function once it is released: the caller's log lock is
// never taken inside it.
//
// Where: the queue and its timing in smtp_mail_queue.cpp; the spool's appends, whole writes and the names
// journal in smtp_mail_queue_journal.cpp; the opening and the end at a stop in smtp_mail_queue_open.cpp;
// the losses, the note and the Lost Mail Report in smtp_mail_queue_losses.cpp and smtp_lost_mail_note.h.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "appobjects/smtp/smtp_message.h"
#include "appobjects/smtp/smtp_message_cut.h"
#include "appobjects/smtp/smtp_spool.h"
#include "vel/core/containers/vector.h"
#include "vel/core/threads/mutual.h"
#include "vel/str/str.h"

namespace NVel::NQE::NSMTP
{
	class ICMailClock
	{
	public:
		virtual ~ICMailClock() = default;
		// Seconds since 1970, UTC: the spool keeps each mail's queued time in this scale.
		virtual double f_Now() = 0;
	};

	class CSystemMailClock final : public ICMailClock
	{
	public:
		CSystemMailClock();
		double f_Now() override;

	private:
		// The wall clock (seconds since 1970) at this monotonic time.
		double m_WallAtStart;
		double m_MonotonicAtStart;
	};

	struct CQueuedMail
	{
		CQEEmailMessage m_Message;
		NStr::CStr m_RecipientName;
		NStr::CStr m_RecipientAddress;
		NStr::CStr m_Subject;
		int32_t m_Importance = 0;
		// When it was first queued (kept across starts by the spool).
		double m_QueuedTime = 0.0;
		// The age limit counts from this time: the queued time, later by the time no mailer ran (0: the
		// queued time).
		double m_AgeFrom = 0.0;
		// It carries an initial password: never dropped for room.
		bool m_bCarriesPassword = false;
		// Whose initial password it carries (empty: not known, or none).
		NStr::CStr m_Account;
		// The bytes a refusal for its size left it (0: none): it is cut to fit before it goes again.
		mint m_SizeLimit = 0;
		// Failed attempts of this mail; before this time it is not tried again.
		int32_t m_nAttempts = 0;
		double m_NextAttemptTime = 0.0;
		// Its record in the spool: 0 when it has none; the bytes the record takes.
		uint64_t m_SpoolId = 0;
		mint m_SpoolBytes = 0;
		// A Lost Mail Report, and the note lines it lists (smtp_mail_queue.cpp: their form).
		bool m_bLostMailReport = false;
		NStr::CStr m_ReportLines;
		// Still taking the losses that follow (queued, not yet taken to be sent).
		bool m_bOpenForLosses = false;
		double m_FirstLossTime = 0.0;
		// Logged and noted as lost already (an overdue stop that was followed by the normal one).
		bool m_bLostNoted = false;
	};
	using CMailPointer = std::unique_ptr<CQueuedMail>;

	struct CLostMail
	{
		// Empty, with the subject: a record too damaged to name its mail.
		NStr::CStr m_RecipientAddress;
		NStr::CStr m_Subject;
		bool m_bCarriesPassword = false;
		// Whose initial password it carried (empty: not known, or none). For a Lost Mail Report, the
		// accounts it listed, joined by ", ".
		NStr::CStr m_Account;
		// Why it will not be sent (f_TakeDiscarded): the server's refusal, the size, the age, the room.
		NStr::CStr m_Reason;
		// It was a Lost Mail Report: its list stays in the note for the next start.
		bool m_bLostMailReport = false;
	};
	using CLostMails = NContainer::TCVector<CLostMail>;

	// What a damaged spool cost when it was opened: the lines said about the file, and the mails its
	// damage lost.
	struct CSpoolDamage
	{
		NStr::CStr m_Text;
		CLostMails m_Lost;
		// Nothing of the file could be read, and no names journal told what it held: mails beyond
		// m_Lost may have been lost without a name.
		bool m_bUnreadable = false;
	};

	class CMailQueue
	{
	public:
		using CStr = NStr::CStr;
		using FLog = std::function<void(int32_t _Level, CStr const &_Text)>;
		using FLost = std::function<void(CLostMail const &_Lost)>;

		static constexpr mint mc_DefaultQueueLimit = 10000;
		static constexpr mint mc_DefaultSpoolLimit = 64 * 1024 * 1024;
		static constexpr double mc_DefaultFirstPause = 30.0;
		static constexpr double mc_MaxPause = 15.0 * 60.0;
		static constexpr double mc_MaxAge = 5.0 * 86400.0;
		static constexpr double mc_SpoolRetrySeconds = 30.0;
		// While mails are pending the spool notes the time this often: a killed process's last stretch
		// of waiting counts up to there.
		static constexpr double mc_TimeMarkSeconds = 600.0;
		// Gone mails are written away once they take this much, and more than the pending ones.
		static constexpr mint mc_CompactBytes = 1024 * 1024;
		// Fixed texts: the files' names in the spool folder.
		static constexpr char const *mc_pSpoolFileName = "EmailSpool.dat";
		static constexpr char const *mc_pLostFileName = "EmailSpoolLost.txt";
		static constexpr char const *mc_pNamesFileName = "EmailSpoolNames.dat";
		// A Lost Mail Report waits this long after the last loss it lists, and at most the longer time
		// after its first, so that the losses of one run go in one report.
		static constexpr double mc_LostReportHold = 2.0;
		static constexpr double mc_LostReportMostHold = 60.0;
		// The losses kept for the owner between two f_TakeDiscarded (beyond them only counted).
		static constexpr mint mc_MaxDiscardedKept = 10000;

		CMailQueue(ICMailClock &_Clock, FLog _fLog);
		// Closes the spool; an empty one is removed.
		~CMailQueue();
		CMailQueue(CMailQueue const &) = delete;
		CMailQueue &operator=(CMailQueue const &) = delete;

		// Settings; the limits apply from the next mail on.
		void f_SetQueueLimit(mint _Limit);
		void f_SetSpoolLimit(mint _nBytes);
		void f_SetFirstPause(double _Seconds);
		// Empty: no spool. A spool of another folder is closed (its mails stay in it).
		void f_SetSpoolFolder(CStr const &_Folder);
		CStr f_GetSpoolPath();
		// Set while no other thread uses the queue. Each mail that leaves the queue unsent is handed to
		// _fLost at once, instead of being kept for f_TakeDiscarded: a refusal (f_OnDiscarded) before the
		// mail's record leaves the spool, any other loss as soon as the queue's lock is released. _fLost
		// runs on the thread that saw the mail go, never under the queue's lock.
		void f_SetLostSink(FLost _fLost);
		// Where the list of mails lost at an earlier stop goes; empty address: the list is only logged.
		void f_SetLostMailReport(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject);

		// Any thread. True when the mail is in the spool, or no spool folder is set.
		bool f_Add(CMailPointer _pMail);
		mint f_GetPendingCount();

		// The owner, with the mailer thread stopped.
		// Reads and opens the spool once per folder; the mails it holds go ahead of those queued so far.
		void f_OpenSpool();
		// No server to send to: the queue forgets its mails, the spool (closed) keeps them for a start
		// that has one.
		void f_ForgetAll();
		// The current mail goes back to the head of the queue, no attempt counted.
		void f_ReturnCurrent();
		// The process ends: writes the spool whole when appending had failed; the mails still not on
		// disk are logged, noted for the next start and returned.
		CLostMails f_KeepForExit();
		// Any thread: what the damage of the spool last opened cost (empty text: none), once.
		CSpoolDamage f_TakeSpoolDamage();
		// Any thread: the mails that left the queue unsent since the last call, oldest first; o_nMore: those
		// beyond mc_MaxDiscardedKept, only counted.
		CLostMails f_TakeDiscarded(mint &o_nMore);

		// The mailer thread.
		CQueuedMail *f_GetCurrent() const noexcept
		{
			return m_pCurrent.get();
		}
		// The oldest mail that is due becomes current; null when none is. Mails past the age limit go.
		CQueuedMail *f_TakeNext();
		void f_OnSent();
		// _Reason: the refusal's line ("EMAIL DISCARDED! ..."), completed with the mail's names; _Why: the
		// owner's words for it (empty: _Reason).
		void f_OnDiscarded(CStr const &_Reason, CStr const &_Why = {});
		void f_OnDeferred();
		// The connection failed: the current mail (its attempt counted) goes back to the head and the
		// queue waits its pause, unless a mail is queued meanwhile.
		void f_OnConnectionFailed();
		// Whether a connection is due now (idle: always, once the pause is over).
		bool f_IsConnectDue();
		// Now and then: the mailer runs (the spool notes the time while mails are pending).
		void f_NoteRunning();
		// Seconds until the next mail is due (0: now); negative when nothing waits. _bDisconnected: not
		// before the queue's pause is over.
		double f_GetSecondsToNextDue(bool _bDisconnected);

		// The mailer thread: the current mail, a Lost Mail Report larger than the server takes, is made to
		// measure at most _MaxBytes (by _fMeasure): its accounts first, as many as fit, then how many more and
		// the file beside the spool that holds the whole report (o_File, written here). False, the report
		// left as it was, when not even the note that it was cut fits.
		bool f_CutReport(mint _MaxBytes, FMeasureMessage const &_fMeasure, CStr &o_File);

		// Null when sound; else what is wrong.
		char const *f_GetInvariantFault();

	private:
		using CLock = NThread::TCLock<NThread::CMutual>;
		using CLines = NContainer::TCVector<std::pair<int32_t, CStr>>;

		// Collects the lines of one call; hands them over after the lock is released.
		class CLog
		{
		public:
			explicit CLog(CMailQueue &_Queue)
				: m_Queue(_Queue)
			{
			}
			~CLog();
			template <typename... tp_CArgs>
			void f_Add(int32_t _Level, char const *_pPattern, tp_CArgs const &..._Args);
			// For the owner's sink (f_SetLostSink), once the lock is released.
			void f_AddLost(CLostMail const &_Lost)
			{
				m_Lost.f_Insert(_Lost);
			}

		private:
			CMailQueue &m_Queue;
			CLines m_Lines;
			CLostMails m_Lost;
		};

		double fp_Pause(int32_t _nFailures) const noexcept;
		bool fp_SpoolUsable() const noexcept
		{
			return m_Spool.f_IsOpen() && !m_bSpoolBroken;
		}
		// Under the lock.
		void fp_TrimQueueLocked(CLog &_Log);
		bool fp_IsQueuedLocked(CQueuedMail const *_pMail) const;
		void fp_OpenLocked(CLog &_Log);
		void fp_RecoverLocked(CLog &_Log);
		// The mail's record; it may stay without one (room, a failed write) or leave the queue (refused).
		void fp_JournalLocked(CQueuedMail &io_Mail, CLog &_Log);
		// The mail has left the queue (taken out of it first: a whole write may follow).
		void fp_DoneLocked(CMailPointer _pMail, CLog &_Log);
		bool fp_WriteWholeLocked(CLog &_Log);
		void fp_MarkTimeLocked(double _Now, CLog &_Log);
		void fp_SpoolFailedLocked(CStr const &_Error, CLog &_Log);
		void fp_DiscardExpiredLocked(double _Now, CLog &_Log);
		void fp_ForgetNoteLocked(CQueuedMail const &_Mail, CLog &_Log);
		void fp_ReadSpoolLocked(std::deque<CMailPointer> &o_Loaded, CLog &_Log);
		void fp_ReadLostNoteLocked(std::deque<CMailPointer> &io_Loaded, CLog &_Log);
		// The mails the damage of a spool just set aside as _KeptAs cost: logged, noted and kept for the owner.
		void fp_NoteDamageLostLocked(CSpoolDecoded const &_Decoded, CStr const &_KeptAs, CLog &_Log);
		// A mail left the queue unsent (taken out of the queue first): its loss is noted, its record goes, the
		// owner is told (unless _bTold); one that carries a password goes into a report, a report's own list
		// back into the note.
		void fp_GoneLocked(CMailPointer _pMail, CStr const &_Why, CLog &_Log, bool _bTold = false);
		static CLostMail fs_LostOf(CQueuedMail const &_Mail, CStr const &_Why);
		// The same for a mail without a record.
		void fp_TellGoneLocked(CLostMail const &_Lost, CStr const &_ReportLines, CLog &_Log);
		// The loss in the note: a report's list, or the line of a mail that carries a password (returned for
		// its report; empty for other mails).
		CStr fp_NoteLossLocked(CLostMail const &_Lost, CStr const &_ReportLines, CLog &_Log);
		void fp_TellOwnerLocked(CLostMail const &_Lost, CLog &_Log);
		void fp_ReportLossLocked(CStr const &_Line, CLog &_Log);
		void fp_AppendNoteLocked(CStr const &_Lines, CLog &_Log);
		// The note as far as it reads (empty when it cannot be read, its first part when it is longer than
		// the spool's limit); o_bWhole: all of it.
		std::string fp_ReadNoteLocked(bool &o_bWhole);
		// The note holds _Note from now on (removed when empty).
		void fp_RewriteNoteLocked(std::string const &_Note, CLog &_Log);
		// The report's body from its lines.
		void fp_BuildReportLocked(CQueuedMail &io_Report);
		// The names journal, in step with the spool.
		void fp_NamesAppendLocked(std::string const &_Bytes, CLog &_Log);
		void fp_NamesFailedLocked(CStr const &_Error, CLog &_Log);

		ICMailClock &m_Clock;
		FLog m_fLog;
		NThread::CMutual m_Lock;
		std::deque<CMailPointer> m_Queue;
		CMailPointer m_pCurrent;
		mint m_QueueLimit = mc_DefaultQueueLimit;
		mint m_SpoolLimit = mc_DefaultSpoolLimit;
		double m_FirstPause = mc_DefaultFirstPause;
		// Failed connections since the last mail accepted; before this time no connection is made for
		// the mails already kept.
		int32_t m_nConnectFailures = 0;
		double m_NextConnectTime = 0.0;
		// A mail was queued since the last failed connection: it is tried at once.
		bool m_bNewMail = false;
		// The connection being made was due to a new mail, before the pause was over.
		bool m_bEarlyAttempt = false;

		NSMTP::CSpoolFile m_Spool;
		bool m_bSpoolRead = false;
		// Appending failed: the next whole write is tried from this time on.
		bool m_bSpoolBroken = false;
		double m_SpoolRetryTime = 0.0;
		uint64_t m_LastSpoolId = 0;
		// The file's bytes, and those of the pending mails' records.
		mint m_SpoolBytes = 0;
		mint m_LiveBytes = 0;
		mint m_nLive = 0;
		// Of those, the records of mails that carry an initial password.
		mint m_PasswordBytes = 0;
		// Queued or current mails that carry an initial password.
		mint m_nPasswordMails = 0;
		double m_NextTimeMark = 0.0;
		NSMTP::CSpoolFile m_LostNote;
		NSMTP::CSpoolFile m_Names;
		// The names journal could not be written: it is removed, and written again whole with the spool.
		bool m_bNamesBroken = false;
		FLost m_fLost;
		CLostMails m_Discarded;
		mint m_nDiscardedMore = 0;
		// Note lines that could not be written to the note: reported from memory.
		CStr m_UnwrittenNote;
		CSpoolDamage m_SpoolDamage;
		CStr m_ReportName;
		CStr m_ReportAddress;
		CStr m_ReportSubject;
	};
}
