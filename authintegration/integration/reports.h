#pragma once

// The integration's own words: the integration log line, the outage figures and the texts of the
// reports the worker sends (start-up, login error and its resolution, error reports). Pure functions
// of their inputs, so the forms are checked without a worker; the integration object sends them.
//
// Every report is a CMessage of coloured paragraphs (failure "884444", success "448844", note
// "000000") mailed to the administrator; without an administrator address it is built, logged and
// dropped.

#include <cstdint>

#include <windows.h>

#include "appobjects/smtp/smtp_mailer.h"
#include "appobjects/smtp/smtp_message.h"
#include "authintegration/integration/repeated_errors.h"
#include "vel/runtime/time/time.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;

	inline constexpr char mc_pSubjectStartup[] = "Corvane Auth Integration Startup Report";
	inline constexpr char mc_pSubjectLoginError[] = "Corvane Auth Integration Login Error Report";
	inline constexpr char mc_pSubjectResolved[] = "Corvane Auth Integration Login Error Report - Resolved";
	inline constexpr char mc_pSubjectError[] = "Corvane Auth Integration Error Report";
	inline constexpr char mc_pSubjectErrorResolved[] = "Corvane Auth Integration Error Report - Resolved";
	inline constexpr char mc_pSubjectNotification[] = "Corvane Auth Integration Notification";
	// The list of mails a stop could not keep (the spool could not be written), mailed by the next start.
	inline constexpr char mc_pSubjectLostMail[] = "Corvane Auth Integration Lost Mail Report";
	// One line per such mail, at the stop: recipient and subject.
	inline constexpr char mc_pMailLost[] = "EMAIL LOST! The mail to {} with the subject '{}' could not be kept for the next start (the mail spool could not "
										   "be written); the next start reports it to the administrator.";

	inline constexpr char mc_pRetryNote[] = "Will continue to try to connect periodically and send further error reports. For settings in the "
											"settings file to be reread the service must be restarted.";

	// "2012-03-04 05:06:07.089: text\r\n": trailing spaces, backspaces, tabs, LF and CR removed.
	CStr fg_MakeLogLine(CStr const &_Text, SYSTEMTIME const &_LocalTime);

	struct COutage
	{
		int64_t m_Hours = 0;
		int64_t m_Minutes = 0;
		int64_t m_Seconds = 0;
	};
	// Whole seconds of now minus then (one less when then's fraction is larger; saturating).
	int64_t fg_OutageSeconds(NVel::NTime::CTime const &_Now, NVel::NTime::CTime const &_Then);
	// Hours are not wrapped at a day.
	COutage fg_SplitOutage(int64_t _Seconds);

	// A report: the mail body and the text that goes to the log.
	struct CReportText
	{
		NVel::NQE::CQEEmailMessage m_Message;
		CStr m_LogText;
	};

	CReportText fg_LoginErrorReport(COutage const &_Outage, CStr const &_ErrorText);
	CReportText fg_ResolvedReport(COutage const &_Outage);
	CReportText fg_ImmediateErrorReport(CStr const &_Text);
	// The same error mailed again after its hour: the immediate report with how often it occurred since
	// the last mail (this occurrence included) and how long ago that mail was.
	CReportText fg_RepeatedErrorReport(CStr const &_Text, int64_t _nSinceLastMail, COutage const &_SinceLastMail);
	// The log line of an occurrence that is not mailed.
	CStr fg_RepeatNotMailedText(int64_t _nSinceLastMail, COutage const &_SinceLastMail);

	// Errors that no longer occur: one paragraph per text, oldest first.
	struct CResolvedError
	{
		CStr m_Text;
		int64_t m_nOccurrences = 0;
		COutage m_Duration;
	};
	CReportText fg_ErrorResolvedReport(CResolvedError const *_pErrors, int64_t _nErrors);
	// One run's standing conditions (CRepeatedErrors::f_Standing): the new ones in one report, those that
	// are over in one "Resolved" report; nothing when there is nothing to say. Each is logged and mailed.
	// A report lists the first mc_MaxStandingListed and counts the rest: a directory may hide hundreds of
	// members at once, and every run logs each of them.
	inline constexpr NVel::umint mc_MaxStandingListed = 20;
	struct CSubjectReport
	{
		char const *m_pSubject = nullptr;
		int32_t m_Importance = 0;
		CReportText m_Report;
	};
	NVel::NContainer::TCVector<CSubjectReport> fg_StandingReports(CRepeatedErrors::CStandingOutcome const &_Outcome);

	// The settings file that does not parse (file, line and reason are in the reader's text).
	CReportText fg_SettingsErrorReport(CStr const &_ReaderError);

	// The start-up report's opening, also logged.
	CStr fg_StartupHeader(CStr const &_Version, CStr const &_Computer, bool _bAuthentication, bool _bCredentialResolution, CStr const &_SettingsPath);
	// "corvane://user@host:port;database"
	CStr fg_ServerURL(CStr const &_User, CStr const &_Host, int32_t _Port, CStr const &_Database);

	CStr fg_ExcessiveTimeText(CStr const &_Label, double _Seconds);

	// The service log's line for a mail the mailer will not deliver (never its body): a welcome mail
	// names the account whose initial password it carried; _bReported: a Lost Mail Report lists it.
	CStr fg_DiscardedMailText(NVel::NQE::CQEEmailSMTP::CLostMail const &_Mail, bool _bReported);
	// "It carried the initial password of the account '...': ..." (or of an account not named).
	CStr fg_LostPasswordText(CStr const &_Account);

	// Formats with the framework's engine ("{}" placeholders).
	template <typename... tp_CArgs>
	CStr fg_FormatText(char const *_pPattern, tp_CArgs const &...p_Args);
}

#include "vel/format/format.h"

namespace NAuthIntegration
{
	template <typename... tp_CArgs>
	CStr fg_FormatText(char const *_pPattern, tp_CArgs const &...p_Args)
	{
		NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(_pPattern);
		(Format.f_AddArgument(p_Args), ...);
		return Format.f_GetStr();
	}
}
