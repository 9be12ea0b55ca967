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
