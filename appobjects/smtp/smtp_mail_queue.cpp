// The mailer's queue, its spool and its timing: see smtp_mail_queue.h.

#include "appobjects/smtp/smtp_mail_queue.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "appobjects/smtp/smtp_mime.h"
#include "vel/format/format.h"
#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/clock.h"
#include "vel/str/str_compare.h"

namespace NVel::NQE::NSMTP
{
	namespace
	{
		using CStr = NStr::CStr;

		// Fixed texts: the owner writes them to the e-mail log and administrators search for them.
		constexpr char const *mc_pRetryLater = "Mail kept queued; next attempt in {} s";
		constexpr char const *mc_pQueueFull = "EMAIL DROPPED! mail queue full ({} mails); the oldest mail, to {}, was dropped";
		constexpr char const *mc_pQueueFullKept =
			"EMAIL DROPPED! mail queue full ({} mails); the oldest mail without an initial password, to {}, was dropped";
		constexpr char const *mc_pSpoolFull = "EMAIL DROPPED! spool limit of {} bytes reached; the oldest mail, to {} with the subject '{}', was dropped";
		constexpr char const *mc_pSpoolFullRefused = "EMAIL DROPPED! spool limit of {} bytes reached by mails that carry initial passwords; the new "
													 "mail, to {} with the subject '{}', was refused";
		constexpr char const *mc_pPasswordNotSpooled = "EMAIL NOT SPOOLED! the mail to {} with the subject '{}' carries an initial password and the "
													   "spool limit of {} bytes is reached by such mails; it stays queued and is sent, but not kept "
													   "across a stop";
		constexpr char const *mc_pTooLarge =
			"EMAIL NOT SPOOLED! the mail to {} with the subject '{}' is larger than the spool limit of {} bytes; it is sent, but not kept across a stop";
		constexpr char const *mc_pNamed = "{}: mail to {} with the subject '{}'";
		constexpr char const *mc_pTooOld = "EMAIL DISCARDED! mail to {} with the subject '{}' not accepted within {} days of being queued";
		constexpr char const *mc_pSpoolRead = "EMAIL SPOOL: {} mails read from {}";
		constexpr char const *mc_pSpoolDamaged = "EMAIL SPOOL DAMAGED! {}: {} damaged places, the first: {}; {} mails recovered";
		constexpr char const *mc_pSpoolTooLong = "the file is longer than the limit of {} bytes";
		constexpr char const *mc_pSpoolSetAside = "EMAIL SPOOL: the damaged file was set aside as {}";
		constexpr char const *mc_pSpoolFailed = "FAILED! spool {}: {}";
		constexpr char const *mc_pSpoolBroken = "EMAIL SPOOL: {} cannot be written; mails are kept in memory only until it can be";
		constexpr char const *mc_pSpoolMended = "EMAIL SPOOL: {} written again; it holds every pending mail";
		constexpr char const *mc_pLost = "EMAIL LOST! mail to {} with the subject '{}': the spool {} could not be written";
		constexpr char const *mc_pLostListed = "EMAIL SPOOL: mails lost at an earlier stop or to a damaged spool are listed in {}";
		constexpr char const *mc_pLostReportHead =
			"These mails were still queued when the program stopped, and were lost: the spool file {} could not be written. None of them was sent.";
		constexpr char const *mc_pDamageReportHead =
			"These mails were in the spool file {} when it was found damaged: their records could not be read back, and they will not be sent. "
			"Each is named as far as its damaged record still shows it.";
		constexpr char const *mc_pLostToDamage = "EMAIL LOST! mail to {} with the subject '{}': its record in the damaged spool {} could not be read back";
		constexpr char const *mc_pLostUnnamed =
			"EMAIL LOST! a mail whose record at offset {} of the damaged spool {} is too damaged to name its recipient and subject";
		constexpr char const *mc_pRefusedReportHead =
			"These mails will not be delivered: the mail server refused them for good, they were larger than it takes, or they were not "
			"accepted within the age limit. None of them was sent.";
		constexpr char const *mc_pUnreadableReportHead =
			"The spool file {} could not be read at all when it was opened, and was set aside. The mails it held that are not named in this "
			"report could not be named.";
		constexpr char const *mc_pAccountsHead =
			"Initial passwords lost: the mails below carried the initial passwords of these accounts. Each of them needs a new password, set "
			"on the server and told to its user, unless a copy of its welcome mail reached you: {}.";
		constexpr char const *mc_pAccountOfMail = "the account of the mail to {}";
		// The note's lines (tab-separated, CR LF): time, recipient, subject, reason, kind, "P" when the mail
		// carried an initial password (else "-"), account. Notes of earlier versions have the first three
		// fields (a stop) or four (a damaged spool) and are still read.
		constexpr char const *mc_pNoteLine = "{}\t{}\t{}\t{}\t{}\t{}\t{}\r\n";
		constexpr char const *mc_pKindStopped = "stopped";
		constexpr char const *mc_pKindDamaged = "damaged";
		constexpr char const *mc_pKindRefused = "refused";
		constexpr char const *mc_pKindUnreadable = "unreadable";
		constexpr char const *mc_pReasonDamaged = "its record in the damaged spool (kept as {}) could not be read back";
		constexpr char const *mc_pReasonUnnamed = "the record at offset {} of the damaged spool (kept as {}) could not be read";
		constexpr char const *mc_pReasonUnreadable = "the spool could not be read at all (kept as {}): mails not named here could not be named";
		constexpr char const *mc_pNotePassword = "; it carried an initial password: that account's password must be set anew";
		constexpr char const *mc_pNotePasswordOf = "; it carried the initial password of the account '{}': that account's password must be set anew";
		// The owner's words for a mail that left the queue unsent (CLostMail::m_Reason).
		constexpr char const *mc_pWhyQueueFull = "the mail queue was full ({} mails)";
		constexpr char const *mc_pWhySpoolFull = "the mail spool's limit of {} bytes was reached";
		constexpr char const *mc_pWhyTooOld = "it was not accepted within {} days of being queued";
		constexpr char const *mc_pNamesFailed = "FAILED! names journal {}: {}; it is removed and written again with the spool";

		// Every whole write begins with a TIME record.
		constexpr mint mc_SpoolOverhead = mc_SpoolHeaderLength + mc_SpoolTimeSize;

		int64_t fg_Milliseconds(double _Seconds)
		{
			return int64_t(std::floor(_Seconds * 1000.0));
		}

		template <typename... tp_CArgs>
		CStr fg_Format(char const *_pPattern, tp_CArgs const &..._Args)
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pPattern);
			(Format.f_AddArgument(_Args), ...);
			return Format.f_GetStr();
		}

		CSpoolMail fg_SpoolMail(CQueuedMail const &_Mail)
		{
			CSpoolMail Mail;
			Mail.m_Id = _Mail.m_SpoolId;
			Mail.m_QueuedMilliseconds = fg_Milliseconds(_Mail.m_QueuedTime);
			Mail.m_AgeFromMilliseconds = fg_Milliseconds(_Mail.m_AgeFrom);
			Mail.m_bCarriesPassword = _Mail.m_bCarriesPassword;
			Mail.m_RecipientName = _Mail.m_RecipientName;
			Mail.m_RecipientAddress = _Mail.m_RecipientAddress;
			Mail.m_Subject = _Mail.m_Subject;
			Mail.m_Account = _Mail.m_Account;
			Mail.m_HtmlBody = _Mail.m_Message.f_GetHtmlBody();
			Mail.m_PlainText = _Mail.m_Message.f_GetPlainText();
			Mail.m_Importance = _Mail.m_Importance;
			Mail.m_nAttempts = _Mail.m_nAttempts;
			return Mail;
		}

		std::vector<std::string> fg_SplitTabs(std::string const &_Line)
		{
			std::vector<std::string> Fields;
			size_t Start = 0;
			for (;;)
			{
				size_t Tab = _Line.find('\t', Start);
				Fields.push_back(_Line.substr(Start, Tab == std::string::npos ? std::string::npos : Tab - Start));
				if (Tab == std::string::npos)
					return Fields;
				Start = Tab + 1;
			}
		}

		// The note's lines, each without its line end.
		std::vector<std::string> fg_NoteLines(std::string const &_Note)
		{
			std::vector<std::string> Lines;
			for (size_t Start = 0; Start < _Note.size();)
			{
				size_t End = _Note.find('\n', Start);
				End = End == std::string::npos ? _Note.size() : End + 1;
				std::string Line = _Note.substr(Start, End - Start);
				while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
					Line.pop_back();
				if (!Line.empty())
					Lines.push_back(Line);
				Start = End;
			}
			return Lines;
		}

		std::string fg_Std(CStr const &_Text)
		{
			return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
		}

		CStr fg_Text(std::string const &_Text)
		{
			CStr Text;
			Text.f_AddStr(_Text.data(), mint(_Text.size()), NStr::EStrType_Unicode);
			return Text;
		}

		// One note line as the report shows it, its kind and, for a mail that carried a password, the
		// account (or the words for an unknown one).
		struct CNoteEntry
		{
			std::string m_Shown;
			std::string m_Kind;
			bool m_bPassword = false;
			std::string m_Account;
		};

		CNoteEntry fg_ReadNoteLine(std::string const &_Line)
		{
			std::vector<std::string> Fields = fg_SplitTabs(_Line);
			CNoteEntry Entry;
			if (Fields.size() < 7)
			{
				// An earlier version's line: three fields for a stop, four for a damaged spool.
				Entry.m_Shown = _Line;
				Entry.m_Kind = Fields.size() >= 4 ? mc_pKindDamaged : mc_pKindStopped;
				return Entry;
			}
			Entry.m_Kind = Fields[4];
			Entry.m_bPassword = Fields[5] == "P";
			Entry.m_Account = Fields[6];
			Entry.m_Shown = Fields[0] + "\t" + Fields[1] + "\t" + Fields[2];
			std::string Reason = Fields[3];
			if (Entry.m_bPassword)
				Reason += Entry.m_Account.empty() ? std::string(mc_pNotePassword) : fg_Std(fg_Format(mc_pNotePasswordOf, fg_Text(Entry.m_Account)));
			if (!Reason.empty())
				Entry.m_Shown += "\t" + Reason;
			if (Entry.m_bPassword && Entry.m_Account.empty())
				Entry.m_Account = fg_Std(fg_Format(mc_pAccountOfMail, fg_Text(Fields[1])));
			return Entry;
		}

		// The accounts a report's lines name, each once (a welcome mail and its copy name the same), joined
		// by ", ".
		CStr fg_ReportAccounts(CStr const &_Lines)
		{
			std::string Accounts;
			std::set<std::string> Named;
			for (std::string const &Line : fg_NoteLines(fg_Std(_Lines)))
			{
				CNoteEntry Entry = fg_ReadNoteLine(Line);
				if (Entry.m_bPassword && Named.insert(Entry.m_Account).second)
					Accounts += (Accounts.empty() ? "" : ", ") + Entry.m_Account;
			}
			return fg_Text(Accounts);
		}

		CQEEmailMessage fg_LostReportBody(CStr const &_Lines, CStr const &_SpoolPath)
		{
			std::vector<CNoteEntry> Entries;
			for (std::string const &Line : fg_NoteLines(fg_Std(_Lines)))
				Entries.push_back(fg_ReadNoteLine(Line));
			CQEEmailMessage Message;
			CStr Accounts = fg_ReportAccounts(_Lines);
			if (!Accounts.f_IsEmpty())
				Message.f_AddParagraph(fg_Format(mc_pAccountsHead, Accounts), CStr(CQEEmailMessage::mc_pColourFailure));
			// Each kind under its own head, in this order.
			char const *Kinds[] = {mc_pKindRefused, mc_pKindDamaged, mc_pKindUnreadable, mc_pKindStopped};
			char const *Heads[] = {mc_pRefusedReportHead, mc_pDamageReportHead, mc_pUnreadableReportHead, mc_pLostReportHead};
			for (size_t iKind = 0; iKind < 4; ++iKind)
			{
				std::string Shown;
				for (CNoteEntry const &Entry : Entries)
				{
					if (Entry.m_Kind == Kinds[iKind])
						Shown += Entry.m_Shown + "\r\n";
				}
				if (Shown.empty())
					continue;
				Message.f_AddParagraph(fg_Format(Heads[iKind], _SpoolPath), CStr(CQEEmailMessage::mc_pColourFailure));
				Message.f_AddPreformatted(fg_Text(Shown), false);
			}
			return Message;
		}

		// "2024-01-31 08:03:09", local time: the lost-mail note is for people.
		CStr fg_LocalTimeText()
		{
			NTime::CCalendar Local = NTime::fg_GetLocalTime().f_GetCalendar();
			return fg_Format("{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}", Local.m_Year, Local.m_Month, Local.m_DayOfMonth, Local.m_Hour,
				Local.m_Minute, Local.m_Second);
		}
	}

	CSystemMailClock::CSystemMailClock()
	{
		NTime::CRuntimeClock &Clock = NTime::fg_GetRuntimeClock();
		NTime::CTime Since1970 = Clock.f_GetTime().f_Subtract(NTime::CTime::fs_FromCalendar(1970, 0.0));
		m_WallAtStart = Since1970.f_GetSecondsDouble();
		m_MonotonicAtStart = Clock.f_GetMonotonicTime().f_GetSecondsDouble();
	}

	double CSystemMailClock::f_Now()
	{
		// The spool keeps these times across starts, where only the wall clock relates them; within one
		// process only the time that passed counts.
		return m_WallAtStart + (NTime::fg_GetMonotonicTime().f_GetSecondsDouble() - m_MonotonicAtStart);
	}

	CMailQueue::CLog::~CLog()
	{
		if (!m_Queue.m_fLog)
			return;
		for (umint i = 0; i < m_Lines.f_GetLen(); ++i)
			m_Queue.m_fLog(m_Lines[i].first, m_Lines[i].second);
	}

	template <typename... tp_CArgs>
	void CMailQueue::CLog::f_Add(int32_t _Level, char const *_pPattern, tp_CArgs const &..._Args)
	{
		m_Lines.f_Insert(std::pair<int32_t, CStr>(_Level, fg_Format(_pPattern, _Args...)));
	}

	CMailQueue::CMailQueue(ICMailClock &_Clock, FLog _fLog)
		: m_Clock(_Clock)
		, m_fLog(static_cast<FLog &&>(_fLog))
	{
	}

	CMailQueue::~CMailQueue()
	{
		CStr Error;
		if (m_Spool.f_IsOpen() && !m_bSpoolBroken && m_nLive == 0)
		{
			m_Spool.f_Remove(Error);
			m_Names.f_Remove(Error);
		}
		m_Spool.f_Close();
		m_Names.f_Close();
	}

	void CMailQueue::f_SetQueueLimit(mint _Limit)
	{
		CLock Lock(m_Lock);
		m_QueueLimit = _Limit > 0 ? _Limit : 1;
	}

	void CMailQueue::f_SetSpoolLimit(mint _nBytes)
	{
		CLock Lock(m_Lock);
		m_SpoolLimit = _nBytes > mc_SpoolOverhead ? _nBytes : mc_SpoolOverhead;
	}

	void CMailQueue::f_SetFirstPause(double _Seconds)
	{
		CLock Lock(m_Lock);
		m_FirstPause = _Seconds > 0.0 ? _Seconds : 0.0;
	}

	void CMailQueue::f_SetSpoolFolder(CStr const &_Folder)
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		CStr Path = _Folder.f_IsEmpty() ? CStr() : _Folder + "/" + mc_pSpoolFileName;
		if (Path == m_Spool.f_GetPath())
			return;
		if (fp_SpoolUsable() && m_nLive > 0)
			fp_MarkTimeLocked(m_Clock.f_Now(), Log);
		m_Spool.f_SetPath(Path);
		m_LostNote.f_SetPath(_Folder.f_IsEmpty() ? CStr() : _Folder + "/" + mc_pLostFileName);
		m_Names.f_SetPath(_Folder.f_IsEmpty() ? CStr() : _Folder + "/" + mc_pNamesFileName);
		m_bNamesBroken = false;
		m_bSpoolRead = false;
		m_bSpoolBroken = false;
		m_SpoolBytes = 0;
		m_LiveBytes = 0;
		m_nLive = 0;
		m_PasswordBytes = 0;
		// The mails of the spool before are in its file; here they are unknown.
		auto fForget = [](CQueuedMail &io_Mail) {
			io_Mail.m_SpoolId = 0;
			io_Mail.m_SpoolBytes = 0;
		};
		if (m_pCurrent)
			fForget(*m_pCurrent);
		for (auto &pMail : m_Queue)
			fForget(*pMail);
	}

	CStr CMailQueue::f_GetSpoolPath()
	{
		CLock Lock(m_Lock);
		return m_Spool.f_GetPath();
	}

	void CMailQueue::f_SetLostMailReport(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject)
	{
		CLock Lock(m_Lock);
		m_ReportName = _RecipientName;
		m_ReportAddress = _RecipientAddress;
		m_ReportSubject = _Subject;
	}

	double CMailQueue::fp_Pause(int32_t _nFailures) const noexcept
	{
		double Pause = m_FirstPause;
		for (int32_t i = 1; i < _nFailures && Pause < mc_MaxPause; ++i)
			Pause *= 2.0;
		return Pause < mc_MaxPause ? Pause : mc_MaxPause;
	}

	// -------------------------------------------------------------------------------------------------
	// Queueing

	bool CMailQueue::f_Add(CMailPointer _pMail)
	{
		double Now = m_Clock.f_Now();
		if (_pMail->m_QueuedTime <= 0.0)
			_pMail->m_QueuedTime = Now;
		if (_pMail->m_AgeFrom <= 0.0)
			_pMail->m_AgeFrom = _pMail->m_QueuedTime;
		CLog Log(*this);
		CLock Lock(m_Lock);
		// Room may take the new mail itself (a report mail, when mails that carry passwords leave none):
		// it is looked for again, never touched through a pointer that may have gone.
		CQueuedMail *pAdded = _pMail.get();
		m_nPasswordMails += pAdded->m_bCarriesPassword ? 1 : 0;
		m_Queue.push_back(static_cast<CMailPointer &&>(_pMail));
		m_bNewMail = true;
		fp_TrimQueueLocked(Log);
		if (!fp_IsQueuedLocked(pAdded))
			return false;
		if (!m_Spool.f_IsSet())
			return true;
		if (!fp_SpoolUsable())
		{
			// Once in a while the whole queue is written again; until then the mail is in memory only.
			if (m_bSpoolBroken && Now >= m_SpoolRetryTime)
				fp_RecoverLocked(Log);
		}
		else
			fp_JournalLocked(*pAdded, Log);
		return fp_IsQueuedLocked(pAdded) && pAdded->m_SpoolId != 0;
	}

	bool CMailQueue::fp_IsQueuedLocked(CQueuedMail const *_pMail) const
	{
		// A new mail is at the back.
		for (auto iMail = m_Queue.rbegin(); iMail != m_Queue.rend(); ++iMail)
		{
			if (iMail->get() == _pMail)
				return true;
		}
		return false;
	}

	mint CMailQueue::f_GetPendingCount()
	{
		CLock Lock(m_Lock);
		return mint(m_Queue.size()) + (m_pCurrent ? 1 : 0);
	}

	void CMailQueue::fp_TrimQueueLocked(CLog &_Log)
	{
		while (mint(m_Queue.size()) > m_QueueLimit)
		{
			// Mails that carry a password stay: the oldest other mail goes, or none when they alone are left.
			mint nQueuedPassword = m_nPasswordMails - (m_pCurrent && m_pCurrent->m_bCarriesPassword ? 1 : 0);
			if (nQueuedPassword >= mint(m_Queue.size()))
				return;
			auto iOldest = m_Queue.begin();
			while ((*iOldest)->m_bCarriesPassword)
				++iOldest;
			bool bPassedOver = iOldest != m_Queue.begin();
			CMailPointer pOldest = static_cast<CMailPointer &&>(*iOldest);
			m_Queue.erase(iOldest);
			_Log.f_Add(0, bPassedOver ? mc_pQueueFullKept : mc_pQueueFull, m_QueueLimit, pOldest->m_RecipientAddress);
			fp_GoneLocked(static_cast<CMailPointer &&>(pOldest), fg_Format(mc_pWhyQueueFull, m_QueueLimit), _Log);
		}
	}

	void CMailQueue::fp_JournalLocked(CQueuedMail &io_Mail, CLog &_Log)
	{
		CSpoolMail Record = fg_SpoolMail(io_Mail);
		mint Size = fg_SpoolRecordSize(Record);
		if (mc_SpoolOverhead + Size > m_SpoolLimit)
		{
			_Log.f_Add(0, mc_pTooLarge, io_Mail.m_RecipientAddress, fg_PrintableText(io_Mail.m_Subject), m_SpoolLimit);
			return;
		}
		if (mc_SpoolOverhead + m_LiveBytes + Size > m_SpoolLimit || m_SpoolBytes + Size > m_SpoolLimit)
		{
			// Room is made by report mails going (and gone mails' records). When the mails that carry
			// passwords leave none, that is known without a whole write: a new mail of theirs stays in
			// memory only, a new report mail is refused.
			if (mc_SpoolOverhead + m_PasswordBytes + Size > m_SpoolLimit)
			{
				if (io_Mail.m_bCarriesPassword)
				{
					_Log.f_Add(0, mc_pPasswordNotSpooled, io_Mail.m_RecipientAddress, fg_PrintableText(io_Mail.m_Subject), m_SpoolLimit);
					return;
				}
				_Log.f_Add(0, mc_pSpoolFullRefused, m_SpoolLimit, io_Mail.m_RecipientAddress, fg_PrintableText(io_Mail.m_Subject));
				for (auto iMail = m_Queue.rbegin(); iMail != m_Queue.rend(); ++iMail)
				{
					if (iMail->get() != &io_Mail)
						continue;
					CMailPointer pGone = static_cast<CMailPointer &&>(*iMail);
					m_Queue.erase(std::next(iMail).base());
					fp_GoneLocked(static_cast<CMailPointer &&>(pGone), fg_Format(mc_pWhySpoolFull, m_SpoolLimit), _Log);
					break;
				}
				return;
			}
			// Beyond the limit the file is written whole: gone mails' records go, and the oldest report
			// mails when the pending ones alone are too many.
			CQueuedMail *pMail = &io_Mail;
			if (fp_WriteWholeLocked(_Log) && fp_IsQueuedLocked(pMail) && pMail->m_SpoolId == 0 && pMail->m_bCarriesPassword)
				_Log.f_Add(0, mc_pPasswordNotSpooled, pMail->m_RecipientAddress, fg_PrintableText(pMail->m_Subject), m_SpoolLimit);
			return;
		}

		Record.m_Id = m_LastSpoolId + 1;
		std::string Bytes;
		fg_EncodeSpoolRecord(Record, Bytes);
		CStr Error;
		if (!m_Spool.f_Append(Bytes, Error))
		{
			fp_SpoolFailedLocked(Error, _Log);
			return;
		}
		m_LastSpoolId = Record.m_Id;
		io_Mail.m_SpoolId = Record.m_Id;
		io_Mail.m_SpoolBytes = Size;
		m_SpoolBytes += Size;
		m_LiveBytes += Size;
		m_PasswordBytes += io_Mail.m_bCarriesPassword ? Size : 0;
		++m_nLive;
		CSpoolName Name{Record.m_Id, io_Mail.m_bCarriesPassword, io_Mail.m_Account, io_Mail.m_RecipientAddress, io_Mail.m_Subject};
		std::string NameBytes;
		fg_EncodeSpoolName(Name, NameBytes);
		fp_NamesAppendLocked(NameBytes, _Log);
		fp_ForgetNoteLocked(io_Mail, _Log);
	}

	void CMailQueue::fp_MarkTimeLocked(double _Now, CLog &_Log)
	{
		m_NextTimeMark = _Now + mc_TimeMarkSeconds;
		// A whole write begins with the time.
		if (m_SpoolBytes + mc_SpoolTimeSize > m_SpoolLimit)
		{
			fp_WriteWholeLocked(_Log);
			return;
		}
		std::string Record;
		fg_EncodeSpoolTime(fg_Milliseconds(_Now), Record);
		CStr Error;
		if (!m_Spool.f_Append(Record, Error))
		{
			fp_SpoolFailedLocked(Error, _Log);
			return;
		}
		m_SpoolBytes += mc_SpoolTimeSize;
	}

	void CMailQueue::fp_DoneLocked(CMailPointer _pMail, CLog &_Log)
	{
		bool bPassword = _pMail->m_bCarriesPassword;
		m_nPasswordMails -= bPassword ? 1 : 0;
		if (_pMail->m_SpoolId == 0)
			return;
		uint64_t Id = _pMail->m_SpoolId;
		mint Bytes = _pMail->m_SpoolBytes;
		_pMail.reset();
		m_LiveBytes -= Bytes;
		m_PasswordBytes -= bPassword ? Bytes : 0;
		--m_nLive;
		if (!fp_SpoolUsable())
			return;
		CStr Error;
		if (m_nLive == 0)
		{
			// Nothing pending: the file is cut back to its header.
			if (!m_Spool.f_Truncate(mc_SpoolHeaderLength, Error))
				fp_SpoolFailedLocked(Error, _Log);
			else
				m_SpoolBytes = mc_SpoolHeaderLength;
			if (m_Names.f_IsOpen() && !m_bNamesBroken && !m_Names.f_Truncate(mc_SpoolHeaderLength, Error))
				fp_NamesFailedLocked(Error, _Log);
			return;
		}
		// The file never outgrows the limit (the next start reads no more): written whole instead, without
		// the gone mail.
		if (m_SpoolBytes + mc_SpoolDoneSize > m_SpoolLimit)
		{
			fp_WriteWholeLocked(_Log);
			return;
		}
		std::string Record;
		fg_EncodeSpoolDone(Id, Record);
		if (!m_Spool.f_Append(Record, Error))
		{
			fp_SpoolFailedLocked(Error, _Log);
			return;
		}
		fp_NamesAppendLocked(Record, _Log);
		m_SpoolBytes += mc_SpoolDoneSize;
		mint Gone = m_SpoolBytes - mc_SpoolHeaderLength - m_LiveBytes;
		if (Gone > mc_CompactBytes && Gone > m_LiveBytes)
			fp_WriteWholeLocked(_Log);
	}

	void CMailQueue::fp_SpoolFailedLocked(CStr const &_Error, CLog &_Log)
	{
		_Log.f_Add(0, mc_pSpoolFailed, m_Spool.f_GetPath(), _Error);
		if (!m_bSpoolBroken)
			_Log.f_Add(0, mc_pSpoolBroken, m_Spool.f_GetPath());
		m_bSpoolBroken = true;
		m_SpoolRetryTime = m_Clock.f_Now() + mc_SpoolRetrySeconds;
		m_Spool.f_Close();
	}

	void CMailQueue::fp_NamesAppendLocked(std::string const &_Bytes, CLog &_Log)
	{
		if (!m_Names.f_IsOpen() || m_bNamesBroken)
			return;
		CStr Error;
		if (!m_Names.f_Append(_Bytes, Error))
			fp_NamesFailedLocked(Error, _Log);
	}

	void CMailQueue::fp_NamesFailedLocked(CStr const &_Error, CLog &_Log)
	{
		// A journal out of step with the spool would name the wrong mails: none is better.
		_Log.f_Add(0, mc_pNamesFailed, m_Names.f_GetPath(), _Error);
		m_bNamesBroken = true;
		CStr Error;
		m_Names.f_Remove(Error);
	}

	bool CMailQueue::fp_WriteWholeLocked(CLog &_Log)
	{
		// Every pending mail, oldest first: the current one, then the queue.
		NContainer::TCVector<CQueuedMail *> Pending;
		if (m_pCurrent)
			Pending.f_Insert(m_pCurrent.get());
		for (auto &pMail : m_Queue)
			Pending.f_Insert(pMail.get());
		// Room goes first to the mails that have a record and carry a password, and to the current mail
		// (it is on the wire): f_Add said they were kept, and they fitted together. Then to the other mails
		// that carry a password, oldest first, then to the others newest first, so that the limit leaves
		// out the oldest report mails, as the queue does.
		mint Budget = m_SpoolLimit - mc_SpoolOverhead;
		NContainer::TCVector<uint8_t> Keep;
		Keep.f_SetLen(Pending.f_GetLen());
		NContainer::TCVector<uint8_t> TooLarge;
		TooLarge.f_SetLen(Pending.f_GetLen());
		auto fFit = [&](umint _i) {
			mint Size = fg_SpoolRecordSize(fg_SpoolMail(*Pending[_i]));
			TooLarge[_i] = mc_SpoolOverhead + Size > m_SpoolLimit;
			Keep[_i] = Size <= Budget;
			if (Size <= Budget)
				Budget -= Size;
		};
		mint First = m_pCurrent ? 1 : 0;
		for (bool bRecorded : {true, false})
		{
			if (m_pCurrent && (m_pCurrent->m_SpoolId != 0) == bRecorded)
				fFit(0);
			for (mint i = First; i < mint(Pending.f_GetLen()); ++i)
			{
				if (Pending[i]->m_bCarriesPassword && (Pending[i]->m_SpoolId != 0) == bRecorded)
					fFit(umint(i));
			}
		}
		for (mint i = mint(Pending.f_GetLen()) - 1; i >= First; --i)
		{
			if (!Pending[i]->m_bCarriesPassword)
				fFit(umint(i));
		}
		uint64_t NextId = m_LastSpoolId;
		std::string Bytes;
		fg_EncodeSpoolHeader(Bytes);
		std::string NameBytes;
		fg_EncodeSpoolNamesHeader(NameBytes);
		double Now = m_Clock.f_Now();
		fg_EncodeSpoolTime(fg_Milliseconds(Now), Bytes);
		NContainer::TCVector<uint64_t> Ids;
		Ids.f_SetLen(Pending.f_GetLen());
		for (umint i = 0; i < Pending.f_GetLen(); ++i)
		{
			Ids[i] = 0;
			if (!Keep[i])
				continue;
			CSpoolMail Record = fg_SpoolMail(*Pending[i]);
			if (Record.m_Id == 0)
				Record.m_Id = ++NextId;
			Ids[i] = Record.m_Id;
			fg_EncodeSpoolRecord(Record, Bytes);
			fg_EncodeSpoolName(CSpoolName{Record.m_Id, Record.m_bCarriesPassword, Record.m_Account, Record.m_RecipientAddress, Record.m_Subject}, NameBytes);
		}
		CStr Error;
		if (!m_Spool.f_Replace(Bytes, Error))
		{
			fp_SpoolFailedLocked(Error, _Log);
			return false;
		}
		bool bWasBroken = m_bSpoolBroken;
		m_bSpoolBroken = false;
		// In step again with the spool just written.
		if (m_Names.f_IsSet())
		{
			m_bNamesBroken = false;
			if (!m_Names.f_Replace(NameBytes, Error))
				fp_NamesFailedLocked(Error, _Log);
		}
		m_LastSpoolId = NextId;
		m_SpoolBytes = mint(Bytes.size());
		m_NextTimeMark = Now + mc_TimeMarkSeconds;
		m_LiveBytes = 0;
		m_PasswordBytes = 0;
		m_nLive = 0;
		for (umint i = 0; i < Pending.f_GetLen(); ++i)
		{
			CQueuedMail &Mail = *Pending[i];
			Mail.m_SpoolId = Ids[i];
			Mail.m_SpoolBytes = Ids[i] ? fg_SpoolRecordSize(fg_SpoolMail(Mail)) : 0;
			m_LiveBytes += Mail.m_SpoolBytes;
			m_PasswordBytes += Mail.m_bCarriesPassword ? Mail.m_SpoolBytes : 0;
			m_nLive += Ids[i] ? 1 : 0;
			if (Ids[i])
				fp_ForgetNoteLocked(Mail, _Log);
		}
		if (bWasBroken)
			_Log.f_Add(1, mc_pSpoolMended, m_Spool.f_GetPath());
		// What did not fit is gone from the queue too, oldest first, each with its line.
		for (umint i = 0; i < Pending.f_GetLen(); ++i)
		{
			// A mail larger than the whole spool was never in it, and one that carries a password is never
			// dropped for room: they stay queued.
			if (Keep[i] || TooLarge[i] || Pending[i]->m_bCarriesPassword)
				continue;
			CQueuedMail *pMail = Pending[i];
			// The current mail is on the wire: it goes on, kept or not.
			if (pMail == m_pCurrent.get())
				continue;
			_Log.f_Add(0, mc_pSpoolFull, m_SpoolLimit, pMail->m_RecipientAddress, fg_PrintableText(pMail->m_Subject));
			// Its record is not in the file just written: nothing to mark.
			fp_TellGoneLocked(fs_LostOf(*pMail, fg_Format(mc_pWhySpoolFull, m_SpoolLimit)), pMail->m_ReportLines, _Log);
			for (auto iMail = m_Queue.begin(); iMail != m_Queue.end(); ++iMail)
			{
				if (iMail->get() == pMail)
				{
					m_Queue.erase(iMail);
					break;
				}
			}
		}
		return true;
	}

	// -------------------------------------------------------------------------------------------------
	// Opening and ending

	void CMailQueue::f_OpenSpool()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (m_Spool.f_IsSet() && !m_bSpoolRead)
			fp_OpenLocked(Log);
	}

	void CMailQueue::fp_RecoverLocked(CLog &_Log)
	{
		// A spool never read is read first: what it holds is older than anything here.
		if (m_bSpoolRead)
			fp_WriteWholeLocked(_Log);
		else
			fp_OpenLocked(_Log);
	}

	void CMailQueue::fp_OpenLocked(CLog &_Log)
	{
		std::deque<CMailPointer> Loaded;
		fp_ReadSpoolLocked(Loaded, _Log);
		if (!m_bSpoolRead)
			return;
		fp_ReadLostNoteLocked(Loaded, _Log);
		// Older than anything queued in this run: ahead of it.
		while (!Loaded.empty())
		{
			m_nPasswordMails += Loaded.back()->m_bCarriesPassword ? 1 : 0;
			m_Queue.push_front(static_cast<CMailPointer &&>(Loaded.back()));
			Loaded.pop_back();
		}
		m_bNewMail = true;
		// The queue's limit first: what it drops needs no record.
		fp_TrimQueueLocked(_Log);
		fp_WriteWholeLocked(_Log);
	}

	void CMailQueue::fp_ReadSpoolLocked(std::deque<CMailPointer> &o_Loaded, CLog &_Log)
	{
		std::string Bytes;
		bool bLonger = false;
		CStr Error;
		switch (m_Spool.f_Read(m_SpoolLimit, Bytes, bLonger, Error))
		{
		case CSpoolFile::EReadResult_Absent:
			m_bSpoolRead = true;
			return;
		case CSpoolFile::EReadResult_Failed:
			// Never written over: what it holds may still be read by a later start.
			fp_SpoolFailedLocked(Error, _Log);
			return;
		case CSpoolFile::EReadResult_Read:
			break;
		}
		CSpoolDecoded Decoded = fg_DecodeSpool(reinterpret_cast<uint8_t const *>(Bytes.data()), mint(Bytes.size()));
		if (Decoded.m_nDamaged != 0 || bLonger)
		{
			// The names journal, when it reads whole, knows every mail that was pending: those the spool no
			// longer gives (neither read nor gone) are the ones its damage cost, named.
			std::string NameBytes;
			bool bNamesLonger = false;
			CStr NamesError;
			if (m_Names.f_IsSet() && m_Names.f_Read(m_SpoolLimit, NameBytes, bNamesLonger, NamesError) == CSpoolFile::EReadResult_Read && !bNamesLonger)
			{
				CSpoolNames Names = fg_DecodeSpoolNames(reinterpret_cast<uint8_t const *>(NameBytes.data()), mint(NameBytes.size()));
				if (Names.m_bSound)
				{
					std::set<uint64_t> Known(Decoded.m_DoneIds.f_GetArray(), Decoded.m_DoneIds.f_GetArray() + Decoded.m_DoneIds.f_GetLen());
					for (umint i = 0; i < Decoded.m_Mails.f_GetLen(); ++i)
						Known.insert(Decoded.m_Mails[i].m_Id);
					NContainer::TCVector<CSpoolLost> Lost;
					for (umint i = 0; i < Names.m_Pending.f_GetLen(); ++i)
					{
						CSpoolName const &Name = Names.m_Pending[i];
						if (Known.count(Name.m_Id) != 0)
							continue;
						CSpoolLost &Entry = *Lost.f_Insert(CSpoolLost());
						Entry.m_bNamed = true;
						Entry.m_Id = Name.m_Id;
						Entry.m_bCarriesPassword = Name.m_bCarriesPassword;
						Entry.m_RecipientAddress = Name.m_RecipientAddress;
						Entry.m_Subject = Name.m_Subject;
						Entry.m_Account = Name.m_Account;
					}
					Decoded.m_Lost = static_cast<NContainer::TCVector<CSpoolLost> &&>(Lost);
					Decoded.m_bUnreadable = false;
				}
			}
			// What could be read is kept; the file goes aside for a person to look at.
			CStr First = Decoded.m_FirstFault;
			if (bLonger)
			{
				// The cut made by the limit is the reason for any damage at the end.
				First = fg_Format(mc_pSpoolTooLong, m_SpoolLimit);
				++Decoded.m_nDamaged;
			}
			_Log.f_Add(0, mc_pSpoolDamaged, m_Spool.f_GetPath(), Decoded.m_nDamaged, First, mint(Decoded.m_Mails.f_GetLen()));
			CStr NewPath;
			if (!m_Spool.f_SetAside(NewPath, Error))
			{
				// Read again by the next opening: what it cost is told then.
				fp_SpoolFailedLocked(Error, _Log);
				return;
			}
			_Log.f_Add(0, mc_pSpoolSetAside, NewPath);
			m_SpoolDamage.m_Text = fg_Format(mc_pSpoolDamaged, m_Spool.f_GetPath(), Decoded.m_nDamaged, First, mint(Decoded.m_Mails.f_GetLen()))
				+ "\r\n" + fg_Format(mc_pSpoolSetAside, NewPath);
			fp_NoteDamageLostLocked(Decoded, NewPath, _Log);
		}
		else if (Decoded.m_nRecords > 0)
			_Log.f_Add(2, mc_pSpoolRead, mint(Decoded.m_Mails.f_GetLen()), m_Spool.f_GetPath());
		m_bSpoolRead = true;
		double Now = m_Clock.f_Now();
		double LastRun = double(Decoded.m_LastRunMilliseconds) / 1000.0;
		for (umint i = 0; i < Decoded.m_Mails.f_GetLen(); ++i)
		{
			CSpoolMail &Record = Decoded.m_Mails[i];
			CMailPointer pMail(new CQueuedMail);
			pMail->m_Message = CQEEmailMessage::fs_FromParts(Record.m_HtmlBody, Record.m_PlainText);
			pMail->m_RecipientName = Record.m_RecipientName;
			pMail->m_RecipientAddress = Record.m_RecipientAddress;
			pMail->m_Subject = Record.m_Subject;
			pMail->m_Importance = Record.m_Importance;
			pMail->m_nAttempts = Record.m_nAttempts;
			pMail->m_bCarriesPassword = Record.m_bCarriesPassword;
			// A first-version record does not know its time: its age counts from now.
			pMail->m_QueuedTime = Record.m_QueuedMilliseconds > 0 ? double(Record.m_QueuedMilliseconds) / 1000.0 : Now;
			// The time it waited while the writer ran; from the last sign of that to now no mailer ran.
			double Waited = 0.0;
			if (Record.m_AgeFromMilliseconds > 0)
				Waited = LastRun - double(Record.m_AgeFromMilliseconds) / 1000.0;
			pMail->m_AgeFrom = Now - (Waited > 0.0 ? Waited : 0.0);
			o_Loaded.push_back(static_cast<CMailPointer &&>(pMail));
		}
	}

	void CMailQueue::fp_NoteDamageLostLocked(CSpoolDecoded const &_Decoded, CStr const &_KeptAs, CLog &_Log)
	{
		CStr Note;
		CStr Time = fg_LocalTimeText();
		for (umint i = 0; i < _Decoded.m_Lost.f_GetLen(); ++i)
		{
			CSpoolLost const &Lost = _Decoded.m_Lost[i];
			CLostMail Mail;
			Mail.m_bCarriesPassword = Lost.m_bCarriesPassword;
			if (Lost.m_bNamed)
			{
				// Damaged names stay on one line, as every name here does.
				Mail.m_RecipientAddress = fg_PrintableText(Lost.m_RecipientAddress);
				Mail.m_Subject = fg_PrintableText(Lost.m_Subject);
				Mail.m_Account = fg_PrintableText(Lost.m_Account);
				_Log.f_Add(0, mc_pLostToDamage, Mail.m_RecipientAddress, Mail.m_Subject, m_Spool.f_GetPath());
				Note += fg_Format(mc_pNoteLine, Time, Mail.m_RecipientAddress, Mail.m_Subject, fg_Format(mc_pReasonDamaged, _KeptAs), mc_pKindDamaged,
					Lost.m_bCarriesPassword ? "P" : "-", Mail.m_Account);
			}
			else
			{
				_Log.f_Add(0, mc_pLostUnnamed, Lost.m_Position, m_Spool.f_GetPath());
				Note += fg_Format(mc_pNoteLine, Time, "?", "?", fg_Format(mc_pReasonUnnamed, Lost.m_Position, _KeptAs), mc_pKindDamaged, "-", "");
			}
			m_SpoolDamage.m_Lost.f_Insert(static_cast<CLostMail &&>(Mail));
		}
		if (_Decoded.m_bUnreadable)
		{
			// Nothing tells what it held: the administrator hears of the file itself.
			m_SpoolDamage.m_bUnreadable = true;
			Note += fg_Format(mc_pNoteLine, Time, "?", "?", fg_Format(mc_pReasonUnreadable, _KeptAs), mc_pKindUnreadable, "-", "");
		}
		if (Note.f_IsEmpty())
			return;
		CStr Error;
		if (!m_LostNote.f_IsSet() || !m_LostNote.f_AppendOnce(std::string(Note.f_GetStr(), size_t(Note.f_GetLen())), Error))
		{
			if (m_LostNote.f_IsSet())
				_Log.f_Add(0, mc_pSpoolFailed, m_LostNote.f_GetPath(), Error);
			// Reported from memory by this opening.
			m_UnwrittenNote += Note;
		}
	}

	CSpoolDamage CMailQueue::f_TakeSpoolDamage()
	{
		CLock Lock(m_Lock);
		CSpoolDamage Damage = static_cast<CSpoolDamage &&>(m_SpoolDamage);
		m_SpoolDamage = CSpoolDamage();
		return Damage;
	}

	void CMailQueue::fp_ReadLostNoteLocked(std::deque<CMailPointer> &io_Loaded, CLog &_Log)
	{
		if (!m_LostNote.f_IsSet())
			return;
		std::string Note;
		bool bLonger = false;
		CStr Error;
		if (m_LostNote.f_Read(m_SpoolLimit, Note, bLonger, Error) != CSpoolFile::EReadResult_Read)
			Note.clear();
		bool bListed = !Note.empty();
		Note.append(m_UnwrittenNote.f_GetStr(), size_t(m_UnwrittenNote.f_GetLen()));
		m_UnwrittenNote = CStr();
		if (Note.empty())
			return;
		if (m_ReportAddress.f_IsEmpty())
		{
			// What the note could not take has its "EMAIL LOST!" lines only.
			if (bListed)
				_Log.f_Add(0, mc_pLostListed, m_LostNote.f_GetPath());
			return;
		}
		CMailPointer pReport(new CQueuedMail);
		pReport->m_ReportLines = fg_Text(Note);
		pReport->m_RecipientName = m_ReportName.f_IsEmpty() ? m_ReportAddress : m_ReportName;
		pReport->m_RecipientAddress = m_ReportAddress;
		pReport->m_Subject = m_ReportSubject;
		pReport->m_Importance = 1;
		pReport->m_QueuedTime = m_Clock.f_Now();
		pReport->m_AgeFrom = pReport->m_QueuedTime;
		pReport->m_bLostMailReport = true;
		fp_BuildReportLocked(*pReport);
		io_Loaded.push_back(static_cast<CMailPointer &&>(pReport));
	}

	void CMailQueue::fp_BuildReportLocked(CQueuedMail &io_Report)
	{
		io_Report.m_Message = fg_LostReportBody(io_Report.m_ReportLines, m_Spool.f_GetPath());
		io_Report.m_RecipientName = m_ReportName.f_IsEmpty() ? m_ReportAddress : m_ReportName;
		io_Report.m_RecipientAddress = m_ReportAddress;
		io_Report.m_Subject = m_ReportSubject;
		io_Report.m_Importance = 1;
		io_Report.m_bLostMailReport = true;
	}

	void CMailQueue::fp_ForgetNoteLocked(CQueuedMail const &_Mail, CLog &_Log)
	{
		// The note keeps the lines no report in the spool (or sent) holds: this report's go.
		if (!_Mail.m_bLostMailReport || !m_LostNote.f_IsSet())
			return;
		std::string Note;
		bool bLonger = false;
		CStr Error;
		if (m_LostNote.f_Read(m_SpoolLimit, Note, bLonger, Error) != CSpoolFile::EReadResult_Read || bLonger)
			return;
		std::vector<std::string> Listed = fg_NoteLines(fg_Std(_Mail.m_ReportLines));
		std::multiset<std::string> Taken(Listed.begin(), Listed.end());
		std::string Left;
		for (std::string const &Line : fg_NoteLines(Note))
		{
			auto iTaken = Taken.find(Line);
			if (iTaken != Taken.end())
			{
				Taken.erase(iTaken);
				continue;
			}
			Left += Line + "\r\n";
		}
		bool bOk = Left.empty() ? m_LostNote.f_Remove(Error) : m_LostNote.f_Replace(Left, Error);
		m_LostNote.f_Close();
		if (!bOk)
			_Log.f_Add(0, mc_pSpoolFailed, m_LostNote.f_GetPath(), Error);
	}

	void CMailQueue::fp_AppendNoteLocked(CStr const &_Lines, CLog &_Log)
	{
		if (_Lines.f_IsEmpty() || !m_LostNote.f_IsSet())
			return;
		// Lines it holds already are not written twice (a report refused after its lines were noted).
		std::string Note;
		bool bLonger = false;
		CStr Error;
		if (m_LostNote.f_Read(m_SpoolLimit, Note, bLonger, Error) != CSpoolFile::EReadResult_Read)
			Note.clear();
		std::vector<std::string> Present = fg_NoteLines(Note);
		std::multiset<std::string> Have(Present.begin(), Present.end());
		std::string Add;
		for (std::string const &Line : fg_NoteLines(fg_Std(_Lines)))
		{
			auto iHave = Have.find(Line);
			if (iHave != Have.end())
			{
				Have.erase(iHave);
				continue;
			}
			Add += Line + "\r\n";
		}
		if (!Add.empty() && !m_LostNote.f_AppendOnce(Add, Error))
		{
			_Log.f_Add(0, mc_pSpoolFailed, m_LostNote.f_GetPath(), Error);
			m_UnwrittenNote += fg_Text(Add);
		}
	}

	void CMailQueue::fp_GoneLocked(CMailPointer _pMail, CStr const &_Why, CLog &_Log)
	{
		if (mint(m_Discarded.f_GetLen()) >= mc_MaxDiscardedKept && !_pMail->m_bCarriesPassword && !_pMail->m_bLostMailReport)
		{
			// An owner that does not take them (a flood of report mails dropped for room): counted only.
			++m_nDiscardedMore;
			fp_DoneLocked(static_cast<CMailPointer &&>(_pMail), _Log);
			return;
		}
		// Out of the spool first: a report made below may write the spool whole.
		CLostMail Lost = fs_LostOf(*_pMail, _Why);
		CStr Lines = _pMail->m_ReportLines;
		fp_DoneLocked(static_cast<CMailPointer &&>(_pMail), _Log);
		fp_TellGoneLocked(Lost, Lines, _Log);
	}

	CLostMail CMailQueue::fs_LostOf(CQueuedMail const &_Mail, CStr const &_Why)
	{
		CLostMail Lost;
		Lost.m_RecipientAddress = fg_PrintableText(_Mail.m_RecipientAddress);
		Lost.m_Subject = fg_PrintableText(_Mail.m_Subject);
		Lost.m_bCarriesPassword = _Mail.m_bCarriesPassword;
		Lost.m_Account = fg_PrintableText(_Mail.m_bLostMailReport ? fg_ReportAccounts(_Mail.m_ReportLines) : _Mail.m_Account);
		Lost.m_Reason = fg_PrintableText(_Why);
		Lost.m_bLostMailReport = _Mail.m_bLostMailReport;
		return Lost;
	}

	void CMailQueue::fp_TellGoneLocked(CLostMail const &_Lost, CStr const &_ReportLines, CLog &_Log)
	{
		if (mint(m_Discarded.f_GetLen()) < mc_MaxDiscardedKept)
			m_Discarded.f_Insert(_Lost);
		else
			++m_nDiscardedMore;
		if (_Lost.m_bLostMailReport)
		{
			// Never reported by another report: its list waits in the note for the next start.
			fp_AppendNoteLocked(_ReportLines, _Log);
			return;
		}
		if (!_Lost.m_bCarriesPassword)
			return;
		CLostMail const &Lost = _Lost;
		fp_ReportLossLocked(fg_Format(mc_pNoteLine, fg_LocalTimeText(), Lost.m_RecipientAddress, Lost.m_Subject, Lost.m_Reason, mc_pKindRefused, "P",
								Lost.m_Account),
			_Log);
	}

	void CMailQueue::fp_ReportLossLocked(CStr const &_Line, CLog &_Log)
	{
		// On disk first: the report below may not reach the spool.
		fp_AppendNoteLocked(_Line, _Log);
		if (m_ReportAddress.f_IsEmpty())
			return;
		double Now = m_Clock.f_Now();
		// The report still queued takes the new line: it is replaced by one that lists both.
		auto iOpen = m_Queue.end();
		for (auto iMail = m_Queue.begin(); iMail != m_Queue.end(); ++iMail)
		{
			if ((*iMail)->m_bOpenForLosses)
				iOpen = iMail;
		}
		CMailPointer pReport(new CQueuedMail);
		pReport->m_ReportLines = _Line;
		pReport->m_FirstLossTime = Now;
		pReport->m_QueuedTime = Now;
		CMailPointer pOld;
		if (iOpen != m_Queue.end())
		{
			pOld = static_cast<CMailPointer &&>(*iOpen);
			m_Queue.erase(iOpen);
			pReport->m_ReportLines = pOld->m_ReportLines + _Line;
			pReport->m_FirstLossTime = pOld->m_FirstLossTime;
			pReport->m_QueuedTime = pOld->m_QueuedTime;
		}
		pReport->m_AgeFrom = pReport->m_QueuedTime;
		pReport->m_bOpenForLosses = true;
		double Latest = pReport->m_FirstLossTime + mc_LostReportMostHold;
		pReport->m_NextAttemptTime = Now + mc_LostReportHold < Latest ? Now + mc_LostReportHold : Latest;
		fp_BuildReportLocked(*pReport);
		CQueuedMail *pAdded = pReport.get();
		m_Queue.push_back(static_cast<CMailPointer &&>(pReport));
		if (pOld)
			fp_DoneLocked(static_cast<CMailPointer &&>(pOld), _Log);
		else
			fp_TrimQueueLocked(_Log);
		if (!fp_IsQueuedLocked(pAdded))
			return;
		if (fp_SpoolUsable())
			fp_JournalLocked(*pAdded, _Log);
		else if (m_bSpoolBroken && Now >= m_SpoolRetryTime)
			fp_RecoverLocked(_Log);
		// The report before was taken out of the spool: without a record of this one, its lines wait in the
		// note too.
		if (fp_IsQueuedLocked(pAdded) && pAdded->m_SpoolId == 0)
			fp_AppendNoteLocked(pAdded->m_ReportLines, _Log);
	}

	CLostMails CMailQueue::f_TakeDiscarded(mint &o_nMore)
	{
		CLock Lock(m_Lock);
		CLostMails Taken = static_cast<CLostMails &&>(m_Discarded);
		m_Discarded = CLostMails();
		o_nMore = m_nDiscardedMore;
		m_nDiscardedMore = 0;
		return Taken;
	}

	void CMailQueue::f_ForgetAll()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		// The spool keeps them: it is read again by the next opening, which counts their wait up to now.
		if (fp_SpoolUsable() && m_nLive > 0)
			fp_MarkTimeLocked(m_Clock.f_Now(), Log);
		m_Spool.f_Close();
		m_Names.f_Close();
		m_bSpoolRead = false;
		m_bSpoolBroken = false;
		m_bNamesBroken = false;
		m_SpoolBytes = 0;
		m_LiveBytes = 0;
		m_nLive = 0;
		m_PasswordBytes = 0;
		m_nPasswordMails = 0;
		m_pCurrent.reset();
		m_Queue.clear();
	}

	void CMailQueue::f_ReturnCurrent()
	{
		CLock Lock(m_Lock);
		if (m_pCurrent)
			m_Queue.push_front(static_cast<CMailPointer &&>(m_pCurrent));
	}

	CLostMails CMailQueue::f_KeepForExit()
	{
		CLostMails Lost;
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (!m_Spool.f_IsSet())
			return Lost;
		bool bUnwritten = m_pCurrent && m_pCurrent->m_SpoolId == 0;
		for (auto &pMail : m_Queue)
			bUnwritten = bUnwritten || pMail->m_SpoolId == 0;
		if (bUnwritten && !fp_SpoolUsable())
			fp_RecoverLocked(Log);
		// The wait so far counts at the next start; the time until then does not.
		if (fp_SpoolUsable() && m_nLive > 0)
			fp_MarkTimeLocked(m_Clock.f_Now(), Log);
		CStr Note;
		auto fCheck = [&](CQueuedMail &io_Mail) {
			if (io_Mail.m_SpoolId != 0 || io_Mail.m_bLostNoted)
				return;
			io_Mail.m_bLostNoted = true;
			CStr Subject = fg_PrintableText(io_Mail.m_Subject);
			Log.f_Add(0, mc_pLost, io_Mail.m_RecipientAddress, Subject, m_Spool.f_GetPath());
			CLostMail &Mail = *Lost.f_Insert(CLostMail());
			Mail.m_RecipientAddress = io_Mail.m_RecipientAddress;
			Mail.m_Subject = Subject;
			Mail.m_bCarriesPassword = io_Mail.m_bCarriesPassword;
			Mail.m_Account = fg_PrintableText(io_Mail.m_bLostMailReport ? fg_ReportAccounts(io_Mail.m_ReportLines) : io_Mail.m_Account);
			Mail.m_bLostMailReport = io_Mail.m_bLostMailReport;
			// The report of earlier losses is not itself noted: the note it reports stays.
			if (!io_Mail.m_bLostMailReport)
				Note += fg_Format(mc_pNoteLine, fg_LocalTimeText(), io_Mail.m_RecipientAddress, Subject, "", mc_pKindStopped,
					io_Mail.m_bCarriesPassword ? "P" : "-", fg_PrintableText(io_Mail.m_Account));
		};
		if (m_pCurrent)
			fCheck(*m_pCurrent);
		for (auto &pMail : m_Queue)
			fCheck(*pMail);
		CStr Error;
		if (!Note.f_IsEmpty() && !m_LostNote.f_AppendOnce(std::string(Note.f_GetStr(), size_t(Note.f_GetLen())), Error))
			Log.f_Add(0, mc_pSpoolFailed, m_LostNote.f_GetPath(), Error);
		return Lost;
	}

	// -------------------------------------------------------------------------------------------------
	// The mailer thread's side

	void CMailQueue::fp_DiscardExpiredLocked(double _Now, CLog &_Log)
	{
		// Taken out first: a report of what they carried joins the queue.
		std::vector<CMailPointer> Expired;
		for (auto iMail = m_Queue.begin(); iMail != m_Queue.end();)
		{
			CQueuedMail &Mail = **iMail;
			if (_Now - Mail.m_AgeFrom < mc_MaxAge)
			{
				++iMail;
				continue;
			}
			_Log.f_Add(2, mc_pTooOld, Mail.m_RecipientAddress, fg_PrintableText(Mail.m_Subject), int32_t(mc_MaxAge / 86400.0));
			Expired.push_back(static_cast<CMailPointer &&>(*iMail));
			iMail = m_Queue.erase(iMail);
		}
		for (CMailPointer &pGone : Expired)
			fp_GoneLocked(static_cast<CMailPointer &&>(pGone), fg_Format(mc_pWhyTooOld, int32_t(mc_MaxAge / 86400.0)), _Log);
	}

	CQueuedMail *CMailQueue::f_TakeNext()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (m_pCurrent)
			return m_pCurrent.get();
		double Now = m_Clock.f_Now();
		fp_DiscardExpiredLocked(Now, Log);
		// A kept mail waits for its time; the ones behind it may go meanwhile.
		for (auto iMail = m_Queue.begin(); iMail != m_Queue.end(); ++iMail)
		{
			if ((*iMail)->m_NextAttemptTime > Now)
				continue;
			// A report waits for the mails that may still add to it (up to its longest hold).
			if ((*iMail)->m_bOpenForLosses && m_nPasswordMails > 0 && Now < (*iMail)->m_FirstLossTime + mc_LostReportMostHold)
				continue;
			m_pCurrent = static_cast<CMailPointer &&>(*iMail);
			m_Queue.erase(iMail);
			// A report on its way takes no more losses: they go into the next one.
			m_pCurrent->m_bOpenForLosses = false;
			return m_pCurrent.get();
		}
		return nullptr;
	}

	void CMailQueue::f_OnSent()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (!m_pCurrent)
			return;
		m_nConnectFailures = 0;
		// Its lines reached the administrator: the note no longer needs them (a report never journaled).
		fp_ForgetNoteLocked(*m_pCurrent, Log);
		fp_DoneLocked(static_cast<CMailPointer &&>(m_pCurrent), Log);
	}

	void CMailQueue::f_OnDiscarded(CStr const &_Reason, CStr const &_Why)
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (!m_pCurrent)
			return;
		if (!_Reason.f_IsEmpty())
			Log.f_Add(2, mc_pNamed, _Reason, m_pCurrent->m_RecipientAddress, fg_PrintableText(m_pCurrent->m_Subject));
		fp_GoneLocked(static_cast<CMailPointer &&>(m_pCurrent), _Why.f_IsEmpty() ? _Reason : _Why, Log);
	}

	void CMailQueue::f_OnDeferred()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (!m_pCurrent)
			return;
		double Pause = fp_Pause(++m_pCurrent->m_nAttempts);
		m_pCurrent->m_NextAttemptTime = m_Clock.f_Now() + Pause;
		// Back at the head: the oldest mail keeps its place.
		m_Queue.push_front(static_cast<CMailPointer &&>(m_pCurrent));
		Log.f_Add(1, mc_pRetryLater, Pause);
	}

	void CMailQueue::f_OnConnectionFailed()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (m_pCurrent)
		{
			++m_pCurrent->m_nAttempts;
			m_Queue.push_front(static_cast<CMailPointer &&>(m_pCurrent));
		}
		m_bNewMail = false;
		double Now = m_Clock.f_Now();
		// A connection that closed with nothing to send is no failure: the next one waits the first pause.
		if (m_Queue.empty())
		{
			m_NextConnectTime = Now + m_FirstPause;
			return;
		}
		// An attempt made before the pause was over, for a mail queued meanwhile, leaves the pause as it
		// was: a run that queues many mails while the server is away would otherwise stretch it at once.
		if (!m_bEarlyAttempt || m_nConnectFailures == 0)
			m_NextConnectTime = Now + fp_Pause(++m_nConnectFailures);
		fp_DiscardExpiredLocked(Now, Log);
		// The clock's seconds are large: the difference is rounded to the millisecond it was set to.
		Log.f_Add(1, mc_pRetryLater, std::round((m_NextConnectTime - Now) * 1000.0) / 1000.0);
	}

	bool CMailQueue::f_IsConnectDue()
	{
		CLock Lock(m_Lock);
		double Now = m_Clock.f_Now();
		// A new mail is not held back by the failures of the mails before it.
		m_bEarlyAttempt = Now < m_NextConnectTime;
		if (m_bNewMail)
			return true;
		if (Now < m_NextConnectTime)
			return false;
		// Idle, the mailer keeps a connection open as the plain design does.
		if (m_pCurrent || m_Queue.empty())
			return true;
		for (auto const &pMail : m_Queue)
		{
			if (pMail->m_NextAttemptTime <= Now)
				return true;
		}
		return false;
	}

	void CMailQueue::f_NoteRunning()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		double Now = m_Clock.f_Now();
		if (fp_SpoolUsable() && m_nLive > 0 && Now >= m_NextTimeMark)
			fp_MarkTimeLocked(Now, Log);
	}

	double CMailQueue::f_GetSecondsToNextDue(bool _bDisconnected)
	{
		CLock Lock(m_Lock);
		if (!m_pCurrent && m_Queue.empty())
			return -1.0;
		double Now = m_Clock.f_Now();
		double Next = m_pCurrent ? Now : -1.0;
		for (auto const &pMail : m_Queue)
		{
			if (Next < 0.0 || pMail->m_NextAttemptTime < Next)
				Next = pMail->m_NextAttemptTime;
		}
		if (_bDisconnected && !m_bNewMail && Next < m_NextConnectTime)
			Next = m_NextConnectTime;
		return Next > Now ? Next - Now : 0.0;
	}

	char const *CMailQueue::f_GetInvariantFault()
	{
		CLock Lock(m_Lock);
		mint nQueuedPassword = 0;
		for (auto const &pMail : m_Queue)
			nQueuedPassword += pMail && pMail->m_bCarriesPassword ? 1 : 0;
		// Past its limit only with mails that carry a password, or by the one that was current: an add trims
		// the queue to the limit while a mail is on its way, and a deferral or a failed connection puts that
		// mail back at the head (the next add trims again).
		if (mint(m_Queue.size()) > m_QueueLimit + 1 && nQueuedPassword < mint(m_Queue.size()))
			return "mail queue beyond its limit";
		if (nQueuedPassword + (m_pCurrent && m_pCurrent->m_bCarriesPassword ? 1 : 0) != m_nPasswordMails)
			return "the count of mails that carry a password disagrees with the queue";
		// One report at most takes further losses, and never the one on its way.
		mint nOpen = 0;
		for (auto const &pMail : m_Queue)
			nOpen += pMail && pMail->m_bOpenForLosses ? 1 : 0;
		if (nOpen > 1 || (m_pCurrent && m_pCurrent->m_bOpenForLosses))
			return "more than one Lost Mail Report takes losses";
		mint nLive = 0;
		mint LiveBytes = 0;
		mint PasswordBytes = 0;
		auto fCheck = [&](CQueuedMail const *_pMail) -> char const * {
			if (!_pMail)
				return "empty entry in the mail queue";
			if (_pMail->m_nAttempts < 0)
				return "a mail with a negative attempt count";
			if ((_pMail->m_SpoolId == 0) != (_pMail->m_SpoolBytes == 0))
				return "a mail's spool record and its size disagree";
			if (_pMail->m_SpoolId > m_LastSpoolId)
				return "a mail's spool record was never written";
			nLive += _pMail->m_SpoolId != 0;
			LiveBytes += _pMail->m_SpoolBytes;
			PasswordBytes += _pMail->m_bCarriesPassword ? _pMail->m_SpoolBytes : 0;
			return nullptr;
		};
		if (m_pCurrent)
		{
			if (char const *pFault = fCheck(m_pCurrent.get()))
				return pFault;
		}
		for (auto const &pMail : m_Queue)
		{
			if (char const *pFault = fCheck(pMail.get()))
				return pFault;
		}
		if (nLive != m_nLive || LiveBytes != m_LiveBytes || PasswordBytes != m_PasswordBytes)
			return "the spool's count of pending records disagrees with the queue";
		if (fp_SpoolUsable() && (mc_SpoolHeaderLength + m_LiveBytes > m_SpoolLimit || m_SpoolBytes < mc_SpoolHeaderLength + m_LiveBytes))
			return "the spool beyond its limit or smaller than its pending records";
		if (m_nConnectFailures < 0 || m_FirstPause < 0.0)
			return "negative pause";
		return nullptr;
	}
}
