#pragma once

// The note of lost mails ("EmailSpoolLost.txt" beside the spool) and the Lost Mail Report made from it.
// The note is what outlives the process of every loss that a report must name: one line per lost
// mail, tab-separated and ended by CR LF,
//
//   time, recipient, subject, reason, kind, "P" when the mail carried an initial password (else "-"),
//   account (whose initial password it carried; empty when not known or none)
//
// with the kinds "refused" (the server refused it for good, it was larger than the server takes, past
// the age limit or dropped for room), "damaged" (its record in a damaged spool could not be read back),
// "unreadable" (a spool that could not be read at all) and "stopped" (a stop could not keep it). Notes
// of earlier versions have the first three fields (a stop) or four (a damaged spool) and are still
// read. Every name in a line went through fg_PrintableText: a name is one field of one line.

#include <string>
#include <vector>

#include "appobjects/smtp/smtp_message.h"
#include "vel/str/str.h"

namespace NVel::NQE::NSMTP
{
	// Fixed texts: the note's form and its kinds; notes of earlier starts are read with them.
	inline constexpr char const *mc_pNoteLine = "{}\t{}\t{}\t{}\t{}\t{}\t{}\r\n";
	inline constexpr char const *mc_pKindStopped = "stopped";
	inline constexpr char const *mc_pKindDamaged = "damaged";
	inline constexpr char const *mc_pKindRefused = "refused";
	inline constexpr char const *mc_pKindUnreadable = "unreadable";

	// The note's lines, each without its line end.
	std::vector<std::string> fg_NoteLines(std::string const &_Note);
	// The lines of _Note that _Taken does not hold (each line of _Taken takes one), each ended by CR LF.
	std::string fg_NoteWithout(std::string const &_Note, std::string const &_Taken);

	// One note line as the report shows it, its kind and, for a mail that carried a password, the
	// account (or the words for an unknown one).
	struct CNoteEntry
	{
		std::string m_Shown;
		std::string m_Kind;
		bool m_bPassword = false;
		std::string m_Account;
		// As the line has them (empty for an earlier version's line).
		std::string m_Recipient;
		std::string m_Subject;
		std::string m_AccountField;
	};
	CNoteEntry fg_ReadNoteLine(std::string const &_Line);

	// The accounts a report's lines name, each once (a welcome mail and its copy name the same), in the
	// order of the lines; joined by ", ".
	std::vector<std::string> fg_ReportAccountList(NStr::CStr const &_Lines);
	NStr::CStr fg_ReportAccounts(NStr::CStr const &_Lines);

	// The body of a Lost Mail Report that lists the note lines _Lines; _SpoolPath is the spool they were
	// lost from. The accounts come first: the first paragraph is their list.
	CQEEmailMessage fg_LostReportBody(NStr::CStr const &_Lines, NStr::CStr const &_SpoolPath);
	// A report cut to _MaxBytes: the first _nNamed of its accounts and how many more, the note that it was
	// cut and where all of it is: the file _File beside the spool (its name), or the service's log when
	// _FileError says why there is no file.
	CQEEmailMessage fg_CutReportBody(std::vector<std::string> const &_Accounts, size_t _nNamed, NStr::CStr const &_File, NStr::CStr const &_FileError,
		mint _MaxBytes);
}
