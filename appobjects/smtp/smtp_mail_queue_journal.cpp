// The queue's journals: the spool's records, its whole writes and the names journal in step with it
// (smtp_spool.h has their forms, smtp_mail_queue.h what the queue keeps in them).

#include "appobjects/smtp/smtp_mail_queue.h"

#include <windows.h>

#include <iterator>
#include <string>

#include "appobjects/smtp/smtp_mail_queue_shared.h"
#include "appobjects/smtp/smtp_mime.h"

namespace NVel::NQE::NSMTP
{
	using namespace NMailQueue;

	namespace
	{
		// Fixed texts: the owner writes them to the e-mail log and administrators search for them.
		constexpr char const *mc_pSpoolFull = "EMAIL DROPPED! spool limit of {} bytes reached; the oldest mail, to {} with the subject '{}', was dropped";
		constexpr char const *mc_pSpoolFullRefused = "EMAIL DROPPED! spool limit of {} bytes reached by mails that carry initial passwords; the new "
													 "mail, to {} with the subject '{}', was refused";
		constexpr char const *mc_pPasswordNotSpooled = "EMAIL NOT SPOOLED! the mail to {} with the subject '{}' carries an initial password and the "
													   "spool limit of {} bytes is reached by such mails; it stays queued and is sent, but not kept "
													   "across a stop";
		constexpr char const *mc_pTooLarge =
			"EMAIL NOT SPOOLED! the mail to {} with the subject '{}' is larger than the spool limit of {} bytes; it is sent, but not kept across a stop";
		constexpr char const *mc_pSpoolBroken = "EMAIL SPOOL: {} cannot be written; mails are kept in memory only until it can be";
		constexpr char const *mc_pSpoolMended = "EMAIL SPOOL: {} written again; it holds every pending mail";
		constexpr char const *mc_pWhySpoolFull = "the mail spool's limit of {} bytes was reached";
		constexpr char const *mc_pNamesFailed = "FAILED! names journal {}: {}; it is removed and written again with the spool";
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
			fg_EncodeSpoolName(CSpoolName{Record.m_Id, Record.m_bCarriesPassword, Pending[i]->m_Account, Record.m_RecipientAddress, Record.m_Subject}, NameBytes);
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
}
