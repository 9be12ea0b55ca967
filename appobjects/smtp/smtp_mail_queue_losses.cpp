// The mails that leave the queue unsent: the owner told, the note of lost mails kept, the Lost Mail
// Report queued, taken and built: see smtp_mail_queue.h and smtp_lost_mail_note.h.

#include "appobjects/smtp/smtp_mail_queue.h"

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "appobjects/smtp/smtp_lost_mail_note.h"
#include "appobjects/smtp/smtp_mail_queue_shared.h"
#include "appobjects/smtp/smtp_mime.h"

namespace NVel::NQE::NSMTP
{
	using namespace NMailQueue;

	namespace
	{
		// Fixed texts: the owner writes them to the e-mail log and administrators search for them.
		constexpr char const *mc_pLostListed = "EMAIL SPOOL: mails lost at an earlier stop or to a damaged spool are listed in {}";
		// The whole of a Lost Mail Report cut to the server's size, beside the spool.
		constexpr char const *mc_pLostReportFilePattern = "EmailLostMailReport-{}";
		constexpr char const *mc_pNoSpoolFolder = "no spool folder is set";
	}

	void CMailQueue::fp_GoneLocked(CMailPointer _pMail, CStr const &_Why, CLog &_Log, bool _bTold)
	{
		if (!m_fLost && mint(m_Discarded.f_GetLen()) >= mc_MaxDiscardedKept && !_pMail->m_bCarriesPassword && !_pMail->m_bLostMailReport)
		{
			// An owner that does not take them (a flood of report mails dropped for room): counted only.
			++m_nDiscardedMore;
			fp_DoneLocked(static_cast<CMailPointer &&>(_pMail), _Log);
			return;
		}
		CLostMail Lost = fs_LostOf(*_pMail, _Why);
		// In the note before the mail's record goes: a process killed in between sends the mail again, and
		// never loses the loss.
		CStr Line = fp_NoteLossLocked(Lost, _pMail->m_ReportLines, _Log);
		// Out of the spool before a report is made: the report may write the spool whole.
		fp_DoneLocked(static_cast<CMailPointer &&>(_pMail), _Log);
		if (!_bTold)
			fp_TellOwnerLocked(Lost, _Log);
		if (!Line.f_IsEmpty())
			fp_ReportLossLocked(Line, _Log);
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
		CStr Line = fp_NoteLossLocked(_Lost, _ReportLines, _Log);
		fp_TellOwnerLocked(_Lost, _Log);
		if (!Line.f_IsEmpty())
			fp_ReportLossLocked(Line, _Log);
	}

	CStr CMailQueue::fp_NoteLossLocked(CLostMail const &_Lost, CStr const &_ReportLines, CLog &_Log)
	{
		if (_Lost.m_bLostMailReport)
		{
			// Never reported by another report: its list waits in the note for the next start.
			fp_AppendNoteLocked(_ReportLines, _Log);
			return {};
		}
		if (!_Lost.m_bCarriesPassword)
			return {};
		CStr Line = fg_Format(mc_pNoteLine, fg_LocalTimeText(), _Lost.m_RecipientAddress, _Lost.m_Subject, _Lost.m_Reason, mc_pKindRefused, "P", _Lost.m_Account);
		fp_AppendNoteLocked(Line, _Log);
		return Line;
	}

	void CMailQueue::fp_TellOwnerLocked(CLostMail const &_Lost, CLog &_Log)
	{
		if (m_fLost)
			_Log.f_AddLost(_Lost);
		else if (mint(m_Discarded.f_GetLen()) < mc_MaxDiscardedKept)
			m_Discarded.f_Insert(_Lost);
		else
			++m_nDiscardedMore;
	}

	void CMailQueue::fp_ReportLossLocked(CStr const &_Line, CLog &_Log)
	{
		// The line is in the note already (fp_NoteLossLocked): the report below may not reach the spool.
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
	}

	void CMailQueue::fp_AppendNoteLocked(CStr const &_Lines, CLog &_Log)
	{
		if (_Lines.f_IsEmpty() || !m_LostNote.f_IsSet())
			return;
		// Lines it holds already are not written twice (a report refused or dropped: its lines are there).
		bool bWhole = false;
		std::string Add = fg_NoteWithout(fg_Std(_Lines), fp_ReadNoteLocked(bWhole));
		CStr Error;
		if (!Add.empty() && !m_LostNote.f_AppendOnce(Add, Error))
		{
			_Log.f_Add(0, mc_pSpoolFailed, m_LostNote.f_GetPath(), Error);
			m_UnwrittenNote += fg_Text(Add);
		}
	}

	void CMailQueue::fp_ForgetNoteLocked(CQueuedMail const &_Mail, CLog &_Log)
	{
		// The note keeps every line until a report that lists it has gone: this report's go.
		if (!_Mail.m_bLostMailReport || !m_LostNote.f_IsSet())
			return;
		bool bWhole = false;
		std::string Note = fp_ReadNoteLocked(bWhole);
		if (bWhole)
			fp_RewriteNoteLocked(fg_NoteWithout(Note, fg_Std(_Mail.m_ReportLines)), _Log);
	}

	std::string CMailQueue::fp_ReadNoteLocked(bool &o_bWhole)
	{
		std::string Note;
		bool bLonger = false;
		CStr Error;
		o_bWhole = false;
		if (m_LostNote.f_Read(m_SpoolLimit, Note, bLonger, Error) != CSpoolFile::EReadResult_Read)
			return {};
		o_bWhole = !bLonger;
		return Note;
	}

	void CMailQueue::fp_RewriteNoteLocked(std::string const &_Note, CLog &_Log)
	{
		CStr Error;
		bool bOk = _Note.empty() ? m_LostNote.f_Remove(Error) : m_LostNote.f_Replace(_Note, Error);
		m_LostNote.f_Close();
		if (!bOk)
			_Log.f_Add(0, mc_pSpoolFailed, m_LostNote.f_GetPath(), Error);
	}

	void CMailQueue::fp_ReadLostNoteLocked(std::deque<CMailPointer> &io_Loaded, CLog &_Log)
	{
		if (!m_LostNote.f_IsSet())
			return;
		bool bWhole = false;
		std::string Note = fp_ReadNoteLocked(bWhole);
		// An append the process did not finish (killed while it wrote): a line without its end, or a file
		// without its line. Its mail is still in the spool (a loss is noted before its DONE record).
		std::string Read = Note;
		if (bWhole)
			Note.resize(Note.rfind('\n') == std::string::npos ? 0 : Note.rfind('\n') + 1);
		// A loss whose mail is still in the spool: the process ended between its note and its DONE record.
		// The mail goes again (and is noted again when refused again): its line goes, or a report would call
		// lost a mail that is still sent.
		std::string Stale;
		for (std::string const &Line : fg_NoteLines(Note))
		{
			CNoteEntry Entry = fg_ReadNoteLine(Line);
			if (Entry.m_Kind != mc_pKindRefused || !Entry.m_bPassword)
				continue;
			for (auto const &pMail : io_Loaded)
			{
				if (!pMail->m_bLostMailReport && pMail->m_bCarriesPassword && fg_Std(fg_PrintableText(pMail->m_RecipientAddress)) == Entry.m_Recipient
					&& fg_Std(fg_PrintableText(pMail->m_Subject)) == Entry.m_Subject && fg_Std(fg_PrintableText(pMail->m_Account)) == Entry.m_AccountField)
				{
					Stale += Line + "\r\n";
					break;
				}
			}
		}
		if (bWhole)
		{
			Note = fg_NoteWithout(Note, Stale);
			// An empty note goes too (none is there, most often).
			if (Note != Read || Note.empty())
				fp_RewriteNoteLocked(Note, _Log);
		}
		bool bListed = !Note.empty();
		Note.append(m_UnwrittenNote.f_GetStr(), size_t(m_UnwrittenNote.f_GetLen()));
		m_UnwrittenNote = CStr();
		// A report in the spool lists its lines already (a stop came before it went): not again.
		std::string Held;
		for (auto const &pMail : io_Loaded)
		{
			if (pMail->m_bLostMailReport)
				Held += fg_Std(pMail->m_ReportLines);
		}
		Note = fg_NoteWithout(Note, Held);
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

	bool CMailQueue::f_CutReport(mint _MaxBytes, FMeasureMessage const &_fMeasure, CStr &o_File)
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (!m_pCurrent || !m_pCurrent->m_bLostMailReport)
			return false;
		CQueuedMail &Report = *m_pCurrent;
		std::vector<std::string> Accounts = fg_ReportAccountList(Report.m_ReportLines);
		// The whole report beside the spool, for the accounts the cut leaves out.
		CStr FileError;
		CStr Folder = m_Spool.f_GetPath();
		mint Slash = Folder.f_GetLen();
		while (Slash > 0 && Folder.f_GetStr()[Slash - 1] != '/')
			--Slash;
		if (!m_Spool.f_IsSet() || Slash == 0)
			FileError = CStr(mc_pNoSpoolFolder);
		else
		{
			CStr Text = Report.m_Message.f_GetPlainText();
			std::string Bytes(Text.f_GetStr(), size_t(Text.f_GetLen()));
			CStr Base = Folder.f_Left(Slash) + fg_Format(mc_pLostReportFilePattern, fg_SpoolFileTimeText());
			CSpoolFile::ECreateResult Result = CSpoolFile::ECreateResult_Exists;
			for (int32_t i = 0; i < 100 && Result == CSpoolFile::ECreateResult_Exists; ++i)
			{
				o_File = i == 0 ? Base + ".txt" : fg_Format("{}-{}.txt", Base, i);
				Result = CSpoolFile(o_File).f_Create(Bytes, FileError);
			}
			if (Result != CSpoolFile::ECreateResult_Created)
			{
				Log.f_Add(0, mc_pSpoolFailed, o_File, FileError);
				o_File = CStr();
			}
			else
				FileError = CStr();
		}
		// As many accounts as fit, in the order of the report.
		// The report names the file beside the spool by its name: its path would take the accounts' room.
		CStr FileName = o_File.f_IsEmpty() ? CStr() : o_File.f_Right(o_File.f_GetLen() - Slash);
		auto fBody = [&](size_t _nNamed) { return fg_CutReportBody(Accounts, _nNamed, FileName, FileError, _MaxBytes); };
		auto fFits = [&](size_t _nNamed) { return _fMeasure(fBody(_nNamed)) <= _MaxBytes; };
		size_t nNamed = Accounts.size();
		if (!fFits(nNamed))
		{
			if (!fFits(0))
				return false;
			// The list with its "and so many more" grows with every account it names.
			size_t nLow = 0;
			size_t nHigh = Accounts.size();
			while (nHigh - nLow > 1)
			{
				size_t nMiddle = nLow + (nHigh - nLow) / 2;
				(fFits(nMiddle) ? nLow : nHigh) = nMiddle;
			}
			nNamed = nLow;
		}
		Report.m_Message = fBody(nNamed);
		return true;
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
}
