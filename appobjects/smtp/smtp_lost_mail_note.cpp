// The note of lost mails and the Lost Mail Report: see smtp_lost_mail_note.h.

#include "appobjects/smtp/smtp_lost_mail_note.h"

#include <set>

#include "appobjects/smtp/smtp_mail_queue_shared.h"

namespace NVel::NQE::NSMTP
{
	namespace
	{
		using namespace NMailQueue;

		// Fixed texts: the report's own words, which administrators read and search for.
		constexpr char const *mc_pLostReportHead =
			"These mails were still queued when the program stopped, and were lost: the spool file {} could not be written. None of them was sent.";
		constexpr char const *mc_pDamageReportHead =
			"These mails were in the spool file {} when it was found damaged: their records could not be read back, and they will not be sent. "
			"Each is named as far as its damaged record still shows it.";
		// The one head without a place for the spool path; fg_LostReportBody passes the path to
		// each head alike.
		constexpr char const *mc_pRefusedReportHead =
			"These mails will not be delivered: the mail server refused them for good, they were larger than it takes, or they were not "
			"accepted within the age limit. None of them was sent.";
		constexpr char const *mc_pUnreadableReportHead =
			"The spool file {} could not be read at all when it was opened, and was set aside. The mails it held that are not named in this "
			"report could not be named.";
		// The accounts come first: a report cut to the mail server's size still begins with them.
		constexpr char const *mc_pAccountsHead = "Initial passwords lost, of these accounts: {}.";
		constexpr char const *mc_pAccountsWhat = "Each of them needs a new password, set on the server and told to its user, unless a copy of its welcome "
												 "mail reached you. The mails below carried their initial passwords.";
		// A report cut to the server's size: every byte of it is precious, the accounts' most.
		constexpr char const *mc_pAccountsMore = "{}, and {} more";
		// Takes the byte limit first, then the file's name; fg_CutReportBody fills it when there
		// is no file error, and otherwise fills the text below with the error.
		constexpr char const *mc_pCutReport = "Cut to the {} bytes the mail server takes: all of it is in {} beside the mail spool.";
		constexpr char const *mc_pCutReportNoFile = "Cut to the {} bytes the mail server takes; each lost mail is named in the service's log ({}).";
		// Stands in for an account name in the report's list when a note line says a password was
		// carried but not whose.
		constexpr char const *mc_pAccountOfMail = "the account of the mail to {}";
		// Starts with a semicolon because fg_ReadNoteLine joins it straight onto the line's
		// reason.
		constexpr char const *mc_pNotePassword = "; it carried an initial password: that account's password must be set anew";
		constexpr char const *mc_pNotePasswordOf = "; it carried the initial password of the account '{}': that account's password must be set anew";

		// Keeps empty fields, so that positions stay fixed: "a", tab, tab, "b" gives "a", "" and
		// "b". A line without a tab, even an empty one, gives one field.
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
	}

	std::vector<std::string> fg_NoteLines(std::string const &_Note)
	{
		std::vector<std::string> Lines;
		// Start moves past each line feed, or to the end when none is left, so a last line without
		// a line end is still taken.
		for (size_t Start = 0; Start < _Note.size();)
		{
			size_t End = _Note.find('\n', Start);
			End = End == std::string::npos ? _Note.size() : End + 1;
			std::string Line = _Note.substr(Start, End - Start);
			while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
				Line.pop_back();
			// Blank lines are dropped, so no caller sees an empty line.
			if (!Line.empty())
				Lines.push_back(Line);
			Start = End;
		}
		return Lines;
	}

	std::string fg_NoteWithout(std::string const &_Note, std::string const &_Taken)
	{
		std::vector<std::string> Listed = fg_NoteLines(_Taken);
		// A multiset, because equal lines count one by one: with A, A, B in the note and A taken,
		// A and B are left.
		std::multiset<std::string> Taken(Listed.begin(), Listed.end());
		std::string Left;
		for (std::string const &Line : fg_NoteLines(_Note))
		{
			auto iTaken = Taken.find(Line);
			if (iTaken != Taken.end())
			{
				// Erasing through the iterator takes out one copy; erasing by value would take out
				// all equal ones.
				Taken.erase(iTaken);
				continue;
			}
			Left += Line + "\r\n";
		}
		return Left;
	}

	CNoteEntry fg_ReadNoteLine(std::string const &_Line)
	{
		std::vector<std::string> Fields = fg_SplitTabs(_Line);
		CNoteEntry Entry;
		// The note's form has six tabs, so a line written with it splits into seven fields.
		if (Fields.size() < 7)
		{
			// An earlier version's line: three fields for a stop, four for a damaged spool.
			Entry.m_Shown = _Line;
			// Four to six fields count as damaged, fewer as stopped. The password flag stays
			// false, so such a line adds nothing to the account list.
			Entry.m_Kind = Fields.size() >= 4 ? mc_pKindDamaged : mc_pKindStopped;
			return Entry;
		}
		Entry.m_Kind = Fields[4];
		Entry.m_bPassword = Fields[5] == "P";
		Entry.m_Account = Fields[6];
		Entry.m_Recipient = Fields[1];
		Entry.m_Subject = Fields[2];
		// The field as the line has it; m_Account may be replaced by words further down, this one
		// is not.
		Entry.m_AccountField = Fields[6];
		Entry.m_Shown = Fields[0] + "\t" + Fields[1] + "\t" + Fields[2];
		std::string Reason = Fields[3];
		if (Entry.m_bPassword)
			Reason += Entry.m_Account.empty() ? std::string(mc_pNotePassword) : fg_Std(fg_Format(mc_pNotePasswordOf, fg_Text(Entry.m_Account)));
		if (!Reason.empty())
			Entry.m_Shown += "\t" + Reason;
		// Must follow the choice of the password text above, which tests whether the account is
		// still empty. From here on m_Account is not empty for a mail that carried a password.
		if (Entry.m_bPassword && Entry.m_Account.empty())
			Entry.m_Account = fg_Std(fg_Format(mc_pAccountOfMail, fg_Text(Fields[1])));
		return Entry;
	}

	std::vector<std::string> fg_ReportAccountList(NStr::CStr const &_Lines)
	{
		std::vector<std::string> Accounts;
		// The set finds repeats while the vector keeps the order of the lines. Unknown accounts
		// are named by their recipient, so two such mails to one recipient count as one account.
		std::set<std::string> Named;
		for (std::string const &Line : fg_NoteLines(fg_Std(_Lines)))
		{
			CNoteEntry Entry = fg_ReadNoteLine(Line);
			if (Entry.m_bPassword && Named.insert(Entry.m_Account).second)
				Accounts.push_back(Entry.m_Account);
		}
		return Accounts;
	}

	// Empty when no line carried a password; fg_LostReportBody then leaves out both account
	// paragraphs.
	NStr::CStr fg_ReportAccounts(NStr::CStr const &_Lines)
	{
		std::string Accounts;
		for (std::string const &Account : fg_ReportAccountList(_Lines))
			Accounts += (Accounts.empty() ? "" : ", ") + Account;
		return fg_Text(Accounts);
	}

	CQEEmailMessage fg_CutReportBody(std::vector<std::string> const &_Accounts, size_t _nNamed, NStr::CStr const &_File, NStr::CStr const &_FileError,
		mint _MaxBytes)
	{
		// One paragraph: each one costs its markup twice over (the HTML part, then Base64).
		CStr Text;
		if (!_Accounts.empty())
		{
			std::string Named;
			for (size_t i = 0; i < _nNamed && i < _Accounts.size(); ++i)
				Named += (Named.empty() ? "" : ", ") + _Accounts[i];
			CStr List = fg_Text(Named);
			// The count named is capped at the list's size, since the unsigned subtraction would
			// wrap below zero. Of 5 accounts with 3 named, 2 more are told; with 9 asked for, 5 -
			// 5 leaves 0 and the list stands alone.
			size_t nMore = _Accounts.size() - (_nNamed < _Accounts.size() ? _nNamed : _Accounts.size());
			if (nMore > 0)
				List = fg_Format(mc_pAccountsMore, List, nMore);
			Text = fg_Format(mc_pAccountsHead, List) + "\r\n";
		}
		Text += _FileError.f_IsEmpty() ? fg_Format(mc_pCutReport, _MaxBytes, _File) : fg_Format(mc_pCutReportNoFile, _MaxBytes, _FileError);
		CQEEmailMessage Message;
		Message.f_AddParagraph(Text, CStr(CQEEmailMessage::mc_pColourFailure));
		return Message;
	}

	CQEEmailMessage fg_LostReportBody(NStr::CStr const &_Lines, NStr::CStr const &_SpoolPath)
	{
		// Parsed once up front, because the loop below goes through the entries again for each
		// kind.
		std::vector<CNoteEntry> Entries;
		for (std::string const &Line : fg_NoteLines(fg_Std(_Lines)))
			Entries.push_back(fg_ReadNoteLine(Line));
		CQEEmailMessage Message;
		CStr Accounts = fg_ReportAccounts(_Lines);
		if (!Accounts.f_IsEmpty())
		{
			Message.f_AddParagraph(fg_Format(mc_pAccountsHead, Accounts), CStr(CQEEmailMessage::mc_pColourFailure));
			Message.f_AddParagraph(CStr(mc_pAccountsWhat), CStr(CQEEmailMessage::mc_pColourFailure));
		}
		// Each kind under its own head, in this order.
		char const *Kinds[] = {mc_pKindRefused, mc_pKindDamaged, mc_pKindUnreadable, mc_pKindStopped};
		// Paired with Kinds by index: a new kind needs an entry at the same place in both arrays
		// and a higher loop bound.
		char const *Heads[] = {mc_pRefusedReportHead, mc_pDamageReportHead, mc_pUnreadableReportHead, mc_pLostReportHead};
		for (size_t iKind = 0; iKind < 4; ++iKind)
		{
			std::string Shown;
			for (CNoteEntry const &Entry : Entries)
			{
				if (Entry.m_Kind == Kinds[iKind])
					Shown += Entry.m_Shown + "\r\n";
			}
			// A kind without entries gets no head either.
			if (Shown.empty())
				continue;
			Message.f_AddParagraph(fg_Format(Heads[iKind], _SpoolPath), CStr(CQEEmailMessage::mc_pColourFailure));
			Message.f_AddPreformatted(fg_Text(Shown), false);
		}
		return Message;
	}
}
