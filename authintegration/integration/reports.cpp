// Report texts, the log line, and the integration object's sending of them. Administrators and
// their mail filters read these texts: keep them as they stand.

#include "authintegration/integration/reports.h"

#include <cstdio>

#include "authintegration/integration/service_internal.h"
#include "vel/runtime/system/std_handle.h"
#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/clock.h"

namespace NAuthIntegration
{
	using NVel::NQE::CQEEmailMessage;

	namespace
	{
		// Builds the texts of the integration log and of the administrator's mails, and holds the
		// service methods that log and send them. The fg_ functions only turn texts and durations
		// into a CReportText, which carries the mail's paragraphs and the log's wording side by
		// side. The service methods ask m_RepeatedErrors or a map of times whether a mail is due,
		// log the text, then hand the message to f_SendReport. Lines for the integration log come
		// through fp_Log, which stamps them, or f_LogChangeLog, and meet in fp_WriteLog, which
		// serves the file, a callback and the console.
		bool fg_IsTrailing(char _Char) noexcept
		{
			return _Char == ' ' || _Char == '\b' || _Char == '\t' || _Char == '\n' || _Char == '\r';
		}

		constexpr int64_t mc_MaxOutage = 0x7FFFFFFFFFFFFFFEll;

		// Texts of the repeated-error limit (ours; administrators' filters may read them: keep them).
		constexpr char mc_pRepeatNote[] = "This error occurred {} times since it was last mailed {} hours {} minutes {} seconds ago; every occurrence is "
										  "in the integration log.";
		// The elapsed time comes first here and the count last, the reverse of mc_pRepeatNote;
		// fg_RepeatNotMailedText passes its arguments to match.
		constexpr char mc_pRepeatNotMailed[] = "This error was mailed {} hours {} minutes {} seconds ago and is not mailed again within the hour "
											   "(occurrence {} since that mail).";
		constexpr char mc_pErrorResolved[] = "The error below no longer occurs: processing completed normally {} hours {} minutes {} seconds after it "
											 "first occurred ({} occurrences).\r\n\r\n";
		constexpr char mc_pStandingIntro[] =
			"The synchronisation met what follows in the LDAP directories. It is no failure of this service and holds nothing back; it is "
			"mailed once, logged at every run that meets it, and a mail follows once it is over.";
		constexpr char mc_pStandingOver[] = "What follows is over: no run has met it since, {} hours {} minutes {} seconds after it was first met ({} "
											"runs met it).\r\n\r\n";
		constexpr char mc_pStandingMore[] = "... and {} more, not listed here: every one is in the integration log, one line each at every run that "
											"meets it.";
		constexpr char mc_pStandingMoreOver[] = "... and {} more are over, not listed here.";
	}

	// The end of the text is trimmed before the line end is added, so a report that already ends
	// in line breaks still gives exactly one. Breaks inside the text stay, and only the first line
	// carries the stamp. An empty text gives the stamp alone.
	CStr fg_MakeLogLine(CStr const &_Text, SYSTEMTIME const &_LocalTime)
	{
		// Room for the widest case: seven WORD values of up to five digits make 35 characters, the
		// separators 8 and the terminator one, 44 in all.
		char Stamp[48];
		snprintf(Stamp, sizeof(Stamp), "%04u-%02u-%02u %02u:%02u:%02u.%03u: ", _LocalTime.wYear, _LocalTime.wMonth, _LocalTime.wDay, _LocalTime.wHour,
			_LocalTime.wMinute, _LocalTime.wSecond, _LocalTime.wMilliseconds);
		NVel::mint Length = _Text.f_GetLen();
		char const *pText = _Text.f_GetStr();
		while (Length > 0 && fg_IsTrailing(pText[Length - 1]))
			--Length;
		return CStr(Stamp) + _Text.f_Left(Length) + "\r\n";
	}

	// Both ends are held to the same magnitude, one below the largest int64_t, so the result can
	// be negated. A clock set back gives a negative result, which is passed on and not raised to
	// zero.
	int64_t fg_OutageSeconds(NVel::NTime::CTime const &_Now, NVel::NTime::CTime const &_Then)
	{
		int64_t Seconds = _Now.f_Subtract(_Then).m_Seconds;
		if (Seconds > mc_MaxOutage)
			return mc_MaxOutage;
		if (Seconds < -mc_MaxOutage)
			return -mc_MaxOutage;
		return Seconds;
	}

	// 7384 seconds give 2 hours, 3 minutes and 4 seconds. Hours are not carried into days: two
	// days read as 48 hours. Division truncates toward zero, so a negative input gives parts that
	// are negative or zero.
	COutage fg_SplitOutage(int64_t _Seconds)
	{
		COutage Outage;
		Outage.m_Hours = _Seconds / 3600;
		Outage.m_Minutes = (_Seconds % 3600) / 60;
		Outage.m_Seconds = _Seconds % 60;
		return Outage;
	}

	CReportText fg_LoginErrorReport(COutage const &_Outage, CStr const &_ErrorText)
	{
		CStr Sentence = fg_FormatText("The server has been unable to login for {} hours {} minutes {} seconds.", _Outage.m_Hours, _Outage.m_Minutes,
			_Outage.m_Seconds);
		CReportText Report;
		Report.m_Message.f_AddParagraph(
			Sentence + "\r\n\r\nFailed to connect to the Corvane server. The Error(s) was:\r\n\r\n" + _ErrorText + "\r\n", CQEEmailMessage::mc_pColourFailure);
		Report.m_Message.f_AddParagraph(CStr(mc_pRetryNote), CQEEmailMessage::mc_pColourNote);
		Report.m_LogText = Sentence + "\r\n\r\nFailed to connect to the Corvane server. The Error(s) was:\r\n" + _ErrorText;
		return Report;
	}

	CReportText fg_ResolvedReport(COutage const &_Outage)
	{
		CStr Text = fg_FormatText("The server was unable to login for {} hours {} minutes {} seconds.", _Outage.m_Hours, _Outage.m_Minutes,
						_Outage.m_Seconds)
			+ "\r\n\r\nThe connection has now been restored.\r\n";
		CReportText Report;
		Report.m_Message.f_AddParagraph(Text, CQEEmailMessage::mc_pColourSuccess);
		Report.m_LogText = Text;
		return Report;
	}

	CReportText fg_ImmediateErrorReport(CStr const &_Text)
	{
		CStr Text = CStr("An exception occurred during processing. The Error(s) was:\r\n\r\n") + _Text;
		CReportText Report;
		Report.m_Message.f_AddParagraph(Text + "\r\n", CQEEmailMessage::mc_pColourFailure);
		Report.m_LogText = Text;
		return Report;
	}

	CReportText fg_RepeatedErrorReport(CStr const &_Text, int64_t _nSinceLastMail, COutage const &_SinceLastMail)
	{
		CReportText Report = fg_ImmediateErrorReport(_Text);
		CStr Note = fg_FormatText(mc_pRepeatNote, _nSinceLastMail, _SinceLastMail.m_Hours, _SinceLastMail.m_Minutes, _SinceLastMail.m_Seconds);
		Report.m_Message.f_AddParagraph(Note, CQEEmailMessage::mc_pColourNote);
		Report.m_LogText = Report.m_LogText + "\r\n\r\n" + Note;
		return Report;
	}

	CStr fg_RepeatNotMailedText(int64_t _nSinceLastMail, COutage const &_SinceLastMail)
	{
		return fg_FormatText(mc_pRepeatNotMailed, _SinceLastMail.m_Hours, _SinceLastMail.m_Minutes, _SinceLastMail.m_Seconds, _nSinceLastMail);
	}

	// One paragraph per error, in the order given, which is oldest first when it comes from
	// f_Completed. A count of zero gives an empty report without reading the pointer, so the
	// caller checks that there is something to say.
	CReportText fg_ErrorResolvedReport(CResolvedError const *_pErrors, int64_t _nErrors)
	{
		CReportText Report;
		for (int64_t i = 0; i < _nErrors; ++i)
		{
			CResolvedError const &Error = _pErrors[i];
			CStr Text = fg_FormatText(mc_pErrorResolved, Error.m_Duration.m_Hours, Error.m_Duration.m_Minutes, Error.m_Duration.m_Seconds,
							Error.m_nOccurrences)
				+ Error.m_Text + "\r\n";
			Report.m_Message.f_AddParagraph(Text, CQEEmailMessage::mc_pColourSuccess);
			// Each text ends in a line break already, so one more makes a single blank line
			// between two errors.
			if (i)
				Report.m_LogText += "\r\n";
			Report.m_LogText += Text;
		}
		return Report;
	}

	NVel::NContainer::TCVector<CSubjectReport> fg_StandingReports(CRepeatedErrors::CStandingOutcome const &_Outcome)
	{
		NVel::NContainer::TCVector<CSubjectReport> Reports;
		if (!_Outcome.m_New.f_IsEmpty())
		{
			CSubjectReport &Report = *Reports.f_Insert(CSubjectReport());
			Report.m_pSubject = mc_pSubjectError;
			Report.m_Importance = 1;
			Report.m_Report.m_Message.f_AddParagraph(CStr(mc_pStandingIntro), CQEEmailMessage::mc_pColourNote);
			Report.m_Report.m_LogText = mc_pStandingIntro;
			for (NVel::umint i = 0; i < _Outcome.m_New.f_GetLen() && i < mc_MaxStandingListed; ++i)
			{
				Report.m_Report.m_Message.f_AddParagraph(_Outcome.m_New[i], CQEEmailMessage::mc_pColourFailure);
				Report.m_Report.m_LogText += CStr("\r\n\r\n") + _Outcome.m_New[i];
			}
			if (_Outcome.m_New.f_GetLen() > mc_MaxStandingListed)
			{
				CStr More = fg_FormatText(mc_pStandingMore, _Outcome.m_New.f_GetLen() - mc_MaxStandingListed);
				Report.m_Report.m_Message.f_AddParagraph(More, CQEEmailMessage::mc_pColourNote);
				Report.m_Report.m_LogText += CStr("\r\n\r\n") + More;
			}
		}
		if (!_Outcome.m_Over.f_IsEmpty())
		{
			CSubjectReport &Report = *Reports.f_Insert(CSubjectReport());
			Report.m_pSubject = mc_pSubjectErrorResolved;
			for (NVel::umint i = 0; i < _Outcome.m_Over.f_GetLen() && i < mc_MaxStandingListed; ++i)
			{
				CRepeatedErrors::CResolved const &Over = _Outcome.m_Over[i];
				COutage Since = fg_SplitOutage(Over.m_Seconds);
				CStr Text = fg_FormatText(mc_pStandingOver, Since.m_Hours, Since.m_Minutes, Since.m_Seconds, Over.m_nOccurrences) + Over.m_Text + "\r\n";
				Report.m_Report.m_Message.f_AddParagraph(Text, CQEEmailMessage::mc_pColourSuccess);
				if (i)
					Report.m_Report.m_LogText += "\r\n";
				Report.m_Report.m_LogText += Text;
			}
			if (_Outcome.m_Over.f_GetLen() > mc_MaxStandingListed)
			{
				CStr More = fg_FormatText(mc_pStandingMoreOver, _Outcome.m_Over.f_GetLen() - mc_MaxStandingListed);
				Report.m_Report.m_Message.f_AddParagraph(More, CQEEmailMessage::mc_pColourNote);
				// One line break is enough here, since the last text listed ends in one; the list
				// of new conditions needs two.
				Report.m_Report.m_LogText += CStr("\r\n") + More;
			}
		}
		return Reports;
	}

	// The retry note goes to the mail only; fp_ReportSettingsError logs it as a line of its own.
	CReportText fg_SettingsErrorReport(CStr const &_ReaderError)
	{
		CStr Text = CStr("An exception occurred parsing settings file. The exception was:\r\n\r\n") + _ReaderError + "\r\n";
		CReportText Report;
		Report.m_Message.f_AddParagraph(Text, CQEEmailMessage::mc_pColourFailure);
		Report.m_Message.f_AddParagraph(CStr(mc_pSettingsRetrying), CQEEmailMessage::mc_pColourNote);
		Report.m_LogText = Text;
		return Report;
	}

	CStr fg_StartupHeader(CStr const &_Version, CStr const &_Computer, bool _bAuthentication, bool _bCredentialResolution, CStr const &_SettingsPath)
	{
		return fg_FormatText("Corvane Auth Integration {} starting up on '{}'.\r\n\r\nConfigured to provide Authentication: {}\r\nConfigured to provide "
							 "Credential Resolution: {}\r\n\r\nConfig file can be found at: {}",
			_Version, _Computer, _bAuthentication ? "Yes" : "*NO*", _bCredentialResolution ? "Yes" : "No", _SettingsPath);
	}

	CStr fg_ServerURL(CStr const &_User, CStr const &_Host, int32_t _Port, CStr const &_Database)
	{
		return fg_FormatText("corvane://{}@{}:{};{}", _User, _Host, _Port, _Database);
	}

	CStr fg_LostPasswordText(CStr const &_Account)
	{
		return _Account.f_IsEmpty() ? CStr(mc_pLostPassword) : fg_FormatText(mc_pLostPasswordOf, _Account);
	}

	// The order of the tests decides. A lost-mail report is told apart first, whatever else the
	// mail is marked with; then a mail without a password gets the plain text. What is left
	// carried one, and its line names the account if known and says whether the loss is reported.
	CStr fg_DiscardedMailText(NVel::NQE::CQEEmailSMTP::CLostMail const &_Mail, bool _bReported)
	{
		if (_Mail.m_bLostMailReport)
		{
			if (_Mail.m_Account.f_IsEmpty())
				return fg_FormatText(mc_pLostReportDiscardedNoAccountLog, _Mail.m_RecipientAddress, _Mail.m_Reason);
			return fg_FormatText(mc_pLostReportDiscardedLog, _Mail.m_RecipientAddress, _Mail.m_Reason, _Mail.m_Account);
		}
		if (!_Mail.m_bCarriesPassword)
			return fg_FormatText(mc_pMailDiscardedLog, _Mail.m_RecipientAddress, _Mail.m_Subject, _Mail.m_Reason);
		return fg_FormatText(mc_pMailDiscardedPasswordLog, _Mail.m_RecipientAddress, _Mail.m_Subject, _Mail.m_Reason, fg_LostPasswordText(_Mail.m_Account),
			CStr(_bReported ? mc_pLostReported : mc_pLostNotReported));
	}

	CStr fg_ExcessiveTimeText(CStr const &_Label, double _Seconds)
	{
		return fg_FormatText("Processing of '{}' took excessive time: {fe10} seconds.\r\n", _Label, _Seconds);
	}
}

using namespace NAuthIntegration;

void CVXAuthIntegration_ServiceInternal::fp_Log(CStr const &_Text, bool _bConsoleOnly)
{
	// The runtime clock's local time, as every other time the service shows.
	NVel::NTime::CCalendar Local = NVel::NTime::fg_GetLocalTime().f_GetCalendar();
	SYSTEMTIME Now = {};
	Now.wYear = WORD(Local.m_Year);
	Now.wMonth = WORD(Local.m_Month);
	Now.wDay = WORD(Local.m_DayOfMonth);
	Now.wHour = WORD(Local.m_Hour);
	Now.wMinute = WORD(Local.m_Minute);
	Now.wSecond = WORD(Local.m_Second);
	double Milliseconds = Local.m_Fraction * 1000.0;
	// 0.25 gives 250, and 0.9996 gives 999.6, which is held at 999; a fraction rounded up to 1.0
	// would otherwise print as 1000.
	Now.wMilliseconds = WORD(Milliseconds < 999.0 ? Milliseconds : 999.0);
	CStr Line = fg_MakeLogLine(_Text, Now);
	// An ordinary line ends the run of change log lines, so the next f_LogChangeLog writes its
	// heading again. A console-only line does not stand in the file and breaks nothing there.
	if (!_bConsoleOnly)
		m_bChangeLogOpen.store(false);
	fp_WriteLog(Line, _bConsoleOnly);
}

// The file and the callback come before m_ConsoleLock is taken, so neither runs while this method
// holds it. The text is written as it is, without stamp or trimming.
void CVXAuthIntegration_ServiceInternal::fp_WriteLog(CStr const &_Text, bool _bConsoleOnly)
{
	if (!_bConsoleOnly)
		m_pLog->f_Write(_Text);
	if (m_Options.m_fOnLogLine)
		m_Options.m_fOnLogLine(_Text);
	// f_SetRunAsProgram changes the flag and empties the buffer under the same lock, so a line is
	// either kept in time to be echoed from the buffer or written straight out after it; none
	// falls between the two.
	NVel::NThread::TCLock<NVel::NThread::CMutual> Lock(m_ConsoleLock);
	if (m_bRunAsProgram)
		NVel::NSys::fg_WriteToStdHandle(NVel::NStr::CStrNonTracked(_Text), STD_OUTPUT_HANDLE);
	else if (m_ConsoleLines.f_GetLen() < 1000 && m_ConsoleBytes < 0x10000)
	{
		// Only the first lines of a start wait for the echo (the flag is set just after the start); a
		// service, which never echoes, keeps no more than these.
		m_ConsoleLines.f_Insert(_Text);
		// Counted after the test, so the last line kept may carry the total past 0x10000: with
		// 65,535 bytes held, one more line of any length still goes in.
		m_ConsoleBytes += _Text.f_GetLen();
	}
}

// The lines go out unstamped and must carry their own line ends, as fp_WriteLog adds nothing.
void CVXAuthIntegration_ServiceInternal::f_LogChangeLog(CStr const &_Lines)
{
	// One "Change Log:" line, then the lines as they come while nothing else is logged between.
	if (!m_bChangeLogOpen.load())
		fp_Log(CStr(mc_pChangeLogHeader));
	fp_WriteLog(_Lines, false);
	// Set last, because writing the heading through fp_Log clears it.
	m_bChangeLogOpen.store(true);
}

// The kept lines are echoed with the lock held, so that no new line gets ahead of them. The buffer
// is emptied in either case; with false it fills again up to the same limits.
void CVXAuthIntegration_ServiceInternal::f_SetRunAsProgram(bool _bRunAsProgram)
{
	NVel::NThread::TCLock<NVel::NThread::CMutual> Lock(m_ConsoleLock);
	m_bRunAsProgram = _bRunAsProgram;
	if (_bRunAsProgram)
	{
		for (NVel::umint i = 0; i < m_ConsoleLines.f_GetLen(); ++i)
			NVel::NSys::fg_WriteToStdHandle(NVel::NStr::CStrNonTracked(m_ConsoleLines[i]), STD_OUTPUT_HANDLE);
	}
	m_ConsoleLines.f_SetLen(0);
	m_ConsoleBytes = 0;
}

void CVXAuthIntegration_ServiceInternal::fp_LogDiscardedMail(NVel::NQE::CQEEmailSMTP::CLostMail const &_Mail)
{
	// The mailer's thread, before the mail leaves the spool: in the file before it goes on, so that a
	// process killed right after a refusal has its line (the e-mail log may be off).
	fp_Log(fg_DiscardedMailText(_Mail, m_bLostMailsReported.load()));
	m_pLog->f_WriteOut();
}

void CVXAuthIntegration_ServiceInternal::fp_DrainMailerLog()
{
	// Mails that will not be delivered, and mail delayed, are said as they happen (fp_LogDiscardedMail,
	// the mailer's notices), whether or not the e-mail log is on.
	if (!m_bEmailLogging)
		return;
	NVel::NQE::CQEEmailSMTP::CLogLine Line;
	while (m_Mailer.f_PopLogLine(Line))
		m_pEmailLog->f_Write(Line.m_Text + "\r\n");
}

void CVXAuthIntegration_ServiceInternal::fp_LogLostMails(NVel::NQE::CQEEmailSMTP::CLostMails const &_Lost)
{
	for (NVel::umint i = 0; i < _Lost.f_GetLen(); ++i)
	{
		CStr Text = fg_FormatText(mc_pMailLost, _Lost[i].m_RecipientAddress, _Lost[i].m_Subject);
		if (_Lost[i].m_bCarriesPassword)
			Text += CStr(" ") + fg_LostPasswordText(_Lost[i].m_Account);
		fp_Log(Text);
	}
}

// Without an administrator's address nothing is sent and nothing is said about it; the callers
// here have logged the text before.
void CVXAuthIntegration_ServiceInternal::f_SendReport(CStr const &_Subject, int32_t _Importance, CMessage const &_Message)
{
	if (m_AdminAddress.f_IsEmpty())
		return;
	m_Mailer.f_SendMail(m_AdminName, m_AdminAddress, _Subject, _Message, _Importance);
}

void CVXAuthIntegration_ServiceInternal::fp_SendLoginErrorReport(CTime const &_Now, CStr const &_ErrorText)
{
	CReportText Report = fg_LoginErrorReport(fg_SplitOutage(fg_OutageSeconds(_Now, m_LastConnectedTime)), _ErrorText);
	fp_Log(Report.m_LogText);
	f_SendReport(CStr(mc_pSubjectLoginError), 1, Report.m_Message);
}

// Has to run before m_LastConnectedTime is set to the new connection, or the outage would come out
// as zero.
void CVXAuthIntegration_ServiceInternal::fp_SendResolvedReport(CTime const &_Now)
{
	CReportText Report = fg_ResolvedReport(fg_SplitOutage(fg_OutageSeconds(_Now, m_LastConnectedTime)));
	fp_Log(Report.m_LogText);
	f_SendReport(CStr(mc_pSubjectResolved), 0, Report.m_Message);
}

// f_Occurred decides and books in one step, so it is called once per occurrence. A text first met
// at second 0 is mailed; at 600 the log says it was mailed 10 minutes ago, occurrence 1; at 4000
// it is mailed again, as 2 times since the mail 1 hour 6 minutes 40 seconds ago.
void CVXAuthIntegration_ServiceInternal::fp_SendImmediateErrorReport(CStr const &_Text, CTime const &_Now)
{
	CRepeatedErrors::COccurrence Occurrence = m_RepeatedErrors.f_Occurred(_Text, _Now);
	COutage SinceLastMail = fg_SplitOutage(Occurrence.m_SecondsSinceLastMail);
	if (!Occurrence.m_bMail)
	{
		// Every occurrence stays in the log; the mail waits for the hour.
		fp_Log(fg_ImmediateErrorReport(_Text).m_LogText);
		fp_Log(fg_RepeatNotMailedText(Occurrence.m_nSinceLastMail, SinceLastMail));
		return;
	}
	CReportText Report =
		Occurrence.m_bRepeat ? fg_RepeatedErrorReport(_Text, Occurrence.m_nSinceLastMail, SinceLastMail) : fg_ImmediateErrorReport(_Text);
	fp_Log(Report.m_LogText);
	f_SendReport(CStr(mc_pSubjectError), 1, Report.m_Message);
}

void CVXAuthIntegration_ServiceInternal::fp_ResolveRepeatedErrors(CTime const &_Now)
{
	// Without this test a completed cycle with nothing outstanding would log and mail an empty
	// report.
	if (m_RepeatedErrors.f_IsEmpty())
		return;
	auto Resolved = m_RepeatedErrors.f_Completed(_Now);
	NVel::NContainer::TCVector<CResolvedError> Errors;
	for (NVel::umint i = 0; i < Resolved.f_GetLen(); ++i)
	{
		CResolvedError &Error = *Errors.f_Insert(CResolvedError());
		Error.m_Text = Resolved[i].m_Text;
		Error.m_nOccurrences = Resolved[i].m_nOccurrences;
		Error.m_Duration = fg_SplitOutage(Resolved[i].m_Seconds);
	}
	CReportText Report = fg_ErrorResolvedReport(Errors.f_GetArray(), int64_t(Errors.f_GetLen()));
	fp_Log(Report.m_LogText);
	f_SendReport(CStr(mc_pSubjectErrorResolved), 0, Report.m_Message);
}

void CVXAuthIntegration_ServiceInternal::fp_ReportSettingsError()
{
	CReportText Report = fg_SettingsErrorReport(m_SettingsSource.f_GetError());
	fp_Log(Report.m_LogText);
	fp_Log(CStr(mc_pSettingsRetrying));
	// The administrator and the mail server of the last settings that parsed in this process, else
	// those kept from the last that parsed at all.
	if (m_bMailServerKnown || fp_TakeKeptMailSettings())
		f_SendReport(CStr(mc_pSubjectError), 1, Report.m_Message);
}

void CVXAuthIntegration_ServiceInternal::fp_MailPendingReport()
{
	if (!m_pPendingReport)
		return;
	std::unique_ptr<CMessage> pReport = std::move(m_pPendingReport);
	f_SendReport(CStr(mc_pSubjectError), 1, *pReport);
}

// An error ends here in one of two ways. The codes listed are thrown on before anything is logged
// or collected; any other error is logged and gathered into one message for fp_MailPendingReport,
// and the caller carries on.
void CVXAuthIntegration_ServiceInternal::f_AddErrorToReport(CLDAPException const &_Exception)
{
	switch (_Exception.f_GetErrorCode())
	{
	case 1:
	case 2:
	case 3:
	case 4:
	case 51:
	case 81:
	case 83:
	case 84:
	case 85:
	case 91:
		// The connection's own trouble: the cycle closes it and reports at once.
		throw _Exception;
	default:
		break;
	}
	CStr Text(_Exception.f_GetMessage());
	fp_Log(CStr("An exception occurred during processing. The Error(s) was:\r\n\r\n") + Text);
	// A text already in m_ReportedErrors is logged again but not added to the mail.
	// fp_MailPendingReport does not take it out, so sending the mail alone does not make the text
	// count as new.
	auto [pKnown, bNew] = m_ReportedErrors.f_InsertNew(Text);
	(void)pKnown;
	if (!bNew)
		return;
	// Made only with the first text, so that a null pointer means nothing to mail.
	if (!m_pPendingReport)
		m_pPendingReport = std::make_unique<CMessage>();
	m_pPendingReport->f_AddParagraph(CStr("An exception occurred during processing. The Error(s) was:\r\n") + Text + "\r\n",
		CQEEmailMessage::mc_pColourFailure);
}

void CVXAuthIntegration_ServiceInternal::f_StandingConditions(NVel::NContainer::TCVector<CStr> const &_Texts, bool _bComplete)
{
	// f_Standing has booked these texts as mailed or over already, so every report returned has to
	// be logged and handed on here; a second call would not return them again.
	auto Reports = fg_StandingReports(m_RepeatedErrors.f_Standing(_Texts, _bComplete, m_pClock->f_Elapsed()));
	for (NVel::umint i = 0; i < Reports.f_GetLen(); ++i)
	{
		fp_Log(Reports[i].m_Report.m_LogText);
		f_SendReport(CStr(Reports[i].m_pSubject), Reports[i].m_Importance, Reports[i].m_Report.m_Message);
	}
}

void CVXAuthIntegration_ServiceInternal::fp_ReportPacketException(CStr const &_Text)
{
	fp_Log(_Text);
	// Logged every time; mailed at most once an hour per text, so a client cannot flood the mailbox.
	CTime Now = m_pClock->f_Elapsed();
	CTime *pLast = m_PacketExceptionMailTimes.f_Find(_Text);
	// A text held back keeps its old time: the hour runs from the last mail, so a steady stream of
	// the same text is still mailed once an hour.
	if (pLast && pLast->f_IsValid() && Now.f_Subtract(*pLast).m_Seconds < mc_ReportPeriodSeconds)
		return;
	// Texts that are no longer limited leave the map, so it stays as small as an hour's distinct texts.
	for (auto Iterator = m_PacketExceptionMailTimes.f_GetIterator(); Iterator;)
	{
		// Removing also moves the iterator on. The text in hand may go here too when its hour is
		// over; it is entered anew below, and pLast must not be used after this loop.
		if (Now.f_Subtract(Iterator.f_GetValue()).m_Seconds >= mc_ReportPeriodSeconds)
			m_PacketExceptionMailTimes.f_RemoveAt(Iterator);
		else
			++Iterator;
	}
	m_PacketExceptionMailTimes[_Text] = Now;
	CMessage Message;
	Message.f_AddParagraph(_Text, CQEEmailMessage::mc_pColourFailure);
	f_SendReport(CStr(mc_pSubjectNotification), 1, Message);
}
