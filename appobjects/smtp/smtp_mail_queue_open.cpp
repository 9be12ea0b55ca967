// The spool's opening (read, set aside when damaged, its mails loaded ahead of the queue) and the
// queue's end at a stop: see smtp_mail_queue.h.

#include "appobjects/smtp/smtp_mail_queue.h"

#include <windows.h>

#include <set>
#include <string>

#include "appobjects/smtp/smtp_lost_mail_note.h"
#include "appobjects/smtp/smtp_mail_queue_shared.h"
#include "appobjects/smtp/smtp_mime.h"

namespace NVel::NQE::NSMTP
{
	using namespace NMailQueue;

	namespace
	{
		// Fixed texts: the owner writes them to the e-mail log and administrators search for them.
		constexpr char const *mc_pSpoolRead = "EMAIL SPOOL: {} mails read from {}";
		constexpr char const *mc_pSpoolDamaged = "EMAIL SPOOL DAMAGED! {}: {} damaged places, the first: {}; {} mails recovered";
		constexpr char const *mc_pSpoolTooLong = "the file is longer than the limit of {} bytes";
		constexpr char const *mc_pSpoolSetAside = "EMAIL SPOOL: the damaged file was set aside as {}";
		constexpr char const *mc_pSetAsideOpen = "EMAIL SPOOL: the damaged file {} may not be its owner's alone: {}";
		constexpr char const *mc_pLost = "EMAIL LOST! mail to {} with the subject '{}': the spool {} could not be written";
		constexpr char const *mc_pLostToDamage = "EMAIL LOST! mail to {} with the subject '{}': its record in the damaged spool {} could not be read back";
		constexpr char const *mc_pLostUnnamed =
			"EMAIL LOST! a mail whose record at offset {} of the damaged spool {} is too damaged to name its recipient and subject";
		constexpr char const *mc_pReasonDamaged = "its record in the damaged spool (kept as {}) could not be read back";
		constexpr char const *mc_pReasonUnnamed = "the record at offset {} of the damaged spool (kept as {}) could not be read";
		constexpr char const *mc_pReasonUnreadable = "the spool could not be read at all (kept as {}): mails not named here could not be named";
	}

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
					std::set<uint64_t> FromSpool;
					for (umint i = 0; i < Decoded.m_Lost.f_GetLen(); ++i)
						FromSpool.insert(Decoded.m_Lost[i].m_Id);
					NContainer::TCVector<CSpoolLost> Lost;
					std::set<uint64_t> Named;
					mint nOnlyInJournal = 0;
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
						Named.insert(Name.m_Id);
						nOnlyInJournal += FromSpool.count(Name.m_Id) == 0 ? 1 : 0;
					}
					// The journal is appended after the spool: a process killed between the two leaves it a record
					// behind, without the spool's last mail. What the spool's own damaged records name stays, unless
					// the journal names it by its id; a record too damaged to give its id counts beyond the mails
					// only the journal names (each is one of them, or one more).
					mint nWithoutId = 0;
					for (umint i = 0; i < Decoded.m_Lost.f_GetLen(); ++i)
					{
						CSpoolLost const &Entry = Decoded.m_Lost[i];
						if (Entry.m_Id != 0 ? Named.count(Entry.m_Id) != 0 || Known.count(Entry.m_Id) != 0 : ++nWithoutId <= nOnlyInJournal)
							continue;
						Lost.f_Insert(Entry);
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
			CStr AsideError;
			if (!m_Spool.f_SetAside(NewPath, AsideError))
			{
				// Read again by the next opening: what it cost is told then.
				fp_SpoolFailedLocked(AsideError, _Log);
				return;
			}
			_Log.f_Add(0, mc_pSpoolSetAside, NewPath);
			m_SpoolDamage.m_Text = fg_Format(mc_pSpoolDamaged, m_Spool.f_GetPath(), Decoded.m_nDamaged, First, mint(Decoded.m_Mails.f_GetLen()))
				+ "\r\n" + fg_Format(mc_pSpoolSetAside, NewPath);
			if (!AsideError.f_IsEmpty())
			{
				// It may hold initial passwords: whoever can read it is said.
				_Log.f_Add(0, mc_pSetAsideOpen, NewPath, AsideError);
				m_SpoolDamage.m_Text += "\r\n" + fg_Format(mc_pSetAsideOpen, NewPath, AsideError);
			}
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
			// Every field of the record: the account is what a loss of the mail names.
			if (Record.m_bLostMailReport)
			{
				pMail->m_bLostMailReport = true;
				pMail->m_ReportLines = Record.m_Account;
			}
			else
				pMail->m_Account = Record.m_Account;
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
}
