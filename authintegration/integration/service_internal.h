#pragma once

// The integration service itself: a framework thread whose body is the worker "VX_AuthIntegration",
// the receiver of the SDK's change callbacks, and the owner of everything the integration uses (the
// settings, the server session, the mailer, the two log writers, the LDAP connections, the protocol
// tables, the synchronisation and the report bookkeeping).
//
// Worker (one run per service start or resume):
//
//   open log -> timer 0.1 s + stop event into the wake event -> read settings
//        |                                  ^  does not parse: log, mail when a mail server is
//        |                                  +- known, wait for a cycle, read again (until it parses)
//        v
//   start-up (mailer, login, LDAP, start-up report) -> cycles until stop -> wind-down
//
// The wind-down does not wait for the mail queue: every queued mail is in the mailer's spool already
// (appobjects/smtp/smtp_mail_queue.h) and the next start sends it. The mailer stops with the object
// (waiting at most its grace for a mail on the wire); a stop the host finds overdue keeps what the
// mailer has pending before the process ends. Mails that could not be kept (the spool could not be
// written) are logged one by one, and the next start mails their list to the administrator.
// Every mail the mailer will not deliver (refused for good, larger than the server takes, too old,
// dropped for room, lost to a damaged spool) gets a line in the integration log at the next pass,
// whether or not the e-mail log is on; a welcome mail's line names the account whose initial password
// it carried (never the password), and the mailer lists such accounts in one Lost Mail Report.
//
// Cycle:
//   fp_Connect --no session--> login error report, at most once an hour (the first of an outage that
//       |                      began while connected once it has lasted mc_FirstLoginReportSeconds, counted
//       |                      from the server's last answer)
//       |        (a login is tried only when the back-off allows: 1 s after a failure, doubling up to
//       |         the error retry span, cleared by a success; in between a cycle costs a clock read)
//       | session
//       v
//   resolved report (after a login error report) -> reported-errors clear -> retry span wait
//   -> publication (after each new session) -> Uninstall? -> full synchronisation when due
//   -> pending error report mailed -> errors that had repeated are resolved (one mail)
//   The schedules (the next run, the retry time, the login back-off, the hourly limits of the reports
//   and the age of the protocol's instances) are kept on the monotonic clock (ICWorkerClock::f_Elapsed):
//   a wall clock set back or forward starts the next run on time.
//   An exception in the connected part: SDK/framework/run-time closes the session and sets the retry
//   time; an LDAP exception closes that LDAP connection. Each is logged; a text is mailed at once the
//   first time and then at most once an hour while it repeats (CRepeatedErrors).
//
// Safe points of a run (f_SafePoint, called by the synchronisation between two server writes and two
// directory reads): a stop request ends the run there (CRunStopped: nothing reported, the next start
// runs it again at once); otherwise the SDK's processing runs once when the SDK has asked for it since
// the last processing (its processing callback: a login arrived), or else when 0.15 s have passed
// since the last processing, so that logins are answered during a run (from what the runs of the
// session read; after a start from the end of the first run's reading on) as soon as the run reaches
// its next safe point; a lost connection there closes the session and ends the run (CRunSessionLost:
// no error mail, the run is retried after the error retry span). Nothing the callbacks run may reach
// a safe point again: inside the processing f_SafePoint does nothing.
//
// Everything but the processing callback and the service's start, pause, resume and stop runs on the
// worker; no lock of its own beyond the one that guards the console echo flag.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "appobjects/logfile/log_file.h"
#include "appobjects/smtp/smtp_mailer.h"
#include "authintegration/integration/clock_offset_file.h"
#include "authintegration/integration/repeated_errors.h"
#include "authintegration/integration/retry_timing.h"
#include "authintegration/ldap/ldap_connection.h"
#include "authintegration/program/integration_object.h"
#include "authintegration/protocol/packet_protocol.h"
#include "authintegration/publish/client_plugin_publication.h"
#include "authintegration/services/integration_services.h"
#include "authintegration/settings/settings_source.h"
#include "sdk/callbacks/sdk_callbacks.h"
#include "sdk/session/sdk_session.h"
#include "vel/core/containers/map.h"
#include "vel/core/threads/event_aggregate.h"
#include "vel/core/threads/mutual.h"
#include "vel/runtime/time/time.h"

namespace NAuthIntegration
{
	using NVel::NTime::CTime;
	using CMessage = NVel::NQE::CQEEmailSMTP::CMessage;

	// Where the worker reads the time. Tests move it by hand to cross the hourly limits, or move only the
	// wall clock to set it back or forward.
	class ICWorkerClock
	{
	public:
		virtual ~ICWorkerClock() = default;
		// The wall clock (UTC): what is shown and stored.
		virtual CTime f_Now() = 0;
		// Monotonic time (a span from any origin): every schedule, wait and hourly limit of the worker, so
		// that a clock set back or forward neither stalls nor hurries them.
		virtual CTime f_Elapsed() = 0;
	};

	using FPublishClientPlugin = void (*)(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier, bool _bUninstall,
		CPublicationState &io_State, NVel::NFile::CVirtualFS *_pImage);

	// What a program build fixes and a test replaces.
	struct CWorkerOptions
	{
		// Null: the runtime clock.
		ICWorkerClock *m_pClock = nullptr;
		FPublishClientPlugin m_fPublish = &fg_PublishClientPlugin;
		// Folder of the SDK library; empty: found by its bare name (beside the program).
		std::wstring m_SdkLibraryFolder;
		// Given a copy of every integration log line, console-only lines too (any thread may log).
		std::function<void(NVel::NStr::CStr const &_Line)> m_fOnLogLine;
		// How long after the SDK's last processing a run's safe point processes unasked, so that an SDK that
		// does not ask is still served (tests set it long, to see a safe point process when the SDK asks).
		double m_SafePointProcessSeconds = 0.15;
	};

	// Fixed texts of the worker that are not report texts (operators look for them).
	inline constexpr char mc_pSettingsRetrying[] = "The settings file is read again as soon as it changes.";
	inline constexpr char mc_pSettingsParsedNow[] = "The settings file parses now.";
	inline constexpr char mc_pKeptMailSettingsUsed[] = "The error is mailed with the mail settings of the last settings file that read.";
	// The kept mail settings give no mail: each says why, so the log never tells of a mail that does not go.
	inline constexpr char mc_pKeptMailSettingsDamaged[] =
		"The mail settings kept from the last settings file that read ({}) are damaged: {}. They are not used, and the error is not mailed.";
	inline constexpr char mc_pKeptMailSettingsNone[] = "The error is not mailed: no mail settings are kept from an earlier settings file that read.";
	inline constexpr char mc_pKeptMailSettingsNoServer[] =
		"The error is not mailed: the mail settings kept from the last settings file that read name no mail server.";
	inline constexpr char mc_pKeptMailSettingsNoAdmin[] =
		"The error is not mailed: the mail settings kept from the last settings file that read name no administrator address.";
	inline constexpr char mc_pKeptMailSettingsHeld[] =
		"The error is not mailed now: the mail settings kept from the last settings file that read have a security protocol the mailer does "
		"not know; it stays queued until settings that read name one.";
	// A damaged mail spool found at a start, and each mail its damage cost (a Lost Mail Report lists them).
	inline constexpr char mc_pSpoolDamagedLog[] = "The mail spool was found damaged at this start:\r\n{}";
	inline constexpr char mc_pMailLostToDamage[] =
		"EMAIL LOST! The mail to {} with the subject '{}' was in the mail spool, whose record of it is damaged: it is not sent. {}";
	inline constexpr char mc_pMailLostUnnamed[] =
		"EMAIL LOST! A mail in the mail spool has a record too damaged to name its recipient and subject: it is not sent. {}";
	inline constexpr char mc_pLostReported[] = "The administrator is sent a Lost Mail Report that lists it.";
	inline constexpr char mc_pLostNotReported[] = "No administrator address is set to report it to; the list is kept in the log folder.";
	inline constexpr char mc_pLostPassword[] = "It carried an initial password: that account's password must be set anew.";
	inline constexpr char mc_pLostPasswordOf[] = "It carried the initial password of the account '{}': that account's password must be set anew.";
	// A spool that could not be read at all, and no list of its names beside it.
	inline constexpr char mc_pSpoolUnreadableLog[] =
		"EMAIL LOST! The mail spool could not be read at all: the mails it held that are not named above cannot be named, and a welcome mail among "
		"them took its account's initial password with it. {}";
	// Mails that left the mailer's queue unsent while it ran (the mailer's own lines go to the e-mail
	// log, which may be off): each gets a line here; the password is never in it.
	inline constexpr char mc_pMailDiscardedLog[] = "EMAIL DISCARDED! The mail to {} with the subject '{}' will not be delivered: {}.";
	inline constexpr char mc_pMailDiscardedPasswordLog[] = "EMAIL DISCARDED! The mail to {} with the subject '{}' will not be delivered: {}. {} {}";
	inline constexpr char mc_pLostReportDiscardedLog[] =
		"EMAIL DISCARDED! The Lost Mail Report to {} will not be delivered: {}. The accounts it named still need a new password: {}. Its list is "
		"kept in the log folder and mailed again at the next start.";
	inline constexpr char mc_pLostReportDiscardedNoAccountLog[] =
		"EMAIL DISCARDED! The Lost Mail Report to {} will not be delivered: {}. Its list is kept in the log folder and mailed again at the next "
		"start.";
	// Ends a mail cut to the size the mail server accepts: where the rest is.
	inline constexpr char mc_pMailCutNote[] = "...\r\nThis mail is longer than the mail server accepts; the remainder can be found in the log file: {}\r\n";
	// Heads the settings file's warnings in the start-up report.
	inline constexpr char mc_pSettingsWarnings[] = "Warnings about the settings file:\r\n";
	// Logged once per change of a file that parsed, while the worker runs on the settings it read.
	inline constexpr char mc_pSettingsChangedWhileRunning[] =
		"The settings file has changed since the service read it; the change takes effect at the next start (or resume) of the service.";
	inline constexpr char mc_pWorkerStopped[] = "The integration has stopped.";
	inline constexpr char mc_pNoSyncInBuild[] = "Directory synchronisation is not part of this build.";
	inline constexpr char mc_pNoAuthentication[] = "Authentication is not available";
	inline constexpr char mc_pRunStopped[] = "The synchronisation run was stopped at a safe point; the next start runs it again.";
	inline constexpr char mc_pRunLostSession[] = "The synchronisation run ended: the connection to the server was lost. It runs again after the error "
												 "retry time.";
}

class CVXAuthIntegration_ServiceInternal final : public NAuthIntegration::CIntegrationObject,
												 public KVXSdk::KVXSdkCallbacks,
												 public NAuthIntegration::ICIntegrationServices
{
public:
	using CStr = NVel::NStr::CStr;
	using CWStr = NVel::NStr::CWStr;
	using CTime = NVel::NTime::CTime;
	using CMessage = NAuthIntegration::CMessage;

	static constexpr char const *mc_pThreadName = "VX_AuthIntegration";
	static constexpr double mc_TimerPeriod = 0.1;
	static constexpr int64_t mc_ReportPeriodSeconds = 3600;
	// How long an outage that began while connected lasts before its first login error report.
	static constexpr int64_t mc_FirstLoginReportSeconds = 30;
	// SessionProcess's result for a lost connection.
	static constexpr int32_t mc_ConnectionLost = 13;

	// Times a scope; logs when it took longer than its limit.
	class CProcessingTimer
	{
	public:
		CProcessingTimer(CVXAuthIntegration_ServiceInternal &_Object, char const *_pLabel, double _Limit);
		~CProcessingTimer();

	private:
		int64_t m_NegatedStartTicks;
		double m_Limit;
		CVXAuthIntegration_ServiceInternal &m_Object;
		char const *m_pLabel;
	};

	CVXAuthIntegration_ServiceInternal(NAuthIntegration::CIntegrationContext const &_Context, NAuthIntegration::FMakeDirectorySync _fMakeSync,
		NAuthIntegration::FMakeLoginHandlers _fMakeLogins, NAuthIntegration::CWorkerOptions const &_Options = {});
	~CVXAuthIntegration_ServiceInternal() override;

	// The program's factory: no synchronisation and no login handlers unless the build links them.
	static NAuthIntegration::CIntegrationObject *fs_Create(NAuthIntegration::CIntegrationContext const &_Context);

	// CThread
	NVel::mint f_ThreadMain() override;
	CStr f_GetThreadName() override;
	char const *f_GetThreadNameText() override;
	void f_SetRunAsProgram(bool _bRunAsProgram) override;
	void f_OnStopOverdue(CStr const &_Text) override;

	// KVXSdkCallbacks
	void f_OnProcessError(int32_t _ErrorCode) override;
	void f_OnCommunicationChannelRegisterFailed(KVXSdk::KVXChangeCallbackData_CommunicationChannelRegisterFailed const &_Data) override;
	void f_OnAuthenticationResolveCredentials(KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials const &_Data) override;
	void f_OnCommunicationChannelPacketReceived(KVXSdk::KVXChangeCallbackData_CommunicationChannelPacketReceived const &_Data) override;

	// ICIntegrationServices
	void f_Log(CStr const &_Text, bool _bConsoleOnly = false) override;
	void f_LogChangeLog(CStr const &_Lines) override;
	NVel::NRegistry::CRegistryPreserve const &f_Settings() override;
	CStr f_ProgramFolder() override;
	CStr f_StateFolder() override;
	KVXSdk::KVXSdkSession *f_Session() override;
	std::wstring const &f_Identifier() override;
	NAuthIntegration::CLDAPPrimaryList &f_PrimaryConnections() override;
	NAuthIntegration::CLDAPSecondaryList &f_SecondaryConnections() override;
	void f_AddErrorToReport(NAuthIntegration::CLDAPException const &_Exception) override;
	void f_StandingConditions(NVel::NContainer::TCVector<CStr> const &_Texts, bool _bComplete) override;
	void f_SendReport(CStr const &_Subject, int32_t _Importance, CMessage const &_Message) override;
	NVel::NQE::CQEEmailSMTP &f_Mailer() override;
	CStr f_AdminAddress() override;
	CStr f_AdminName() override;
	bool f_SendAdminNotifications() override;
	bool f_FirstCycle() override;
	float f_FuzzyMatchingStrength() override;
	bool f_LockResourcesWithNoMapping() override;
	CWStr f_ServiceAccountDomain() override;
	NVel::NContainer::TCVector<CStr> const &f_SecurityPackages() override;
	NVel::NRegistry::CRegistryPreserve &f_DefinitionTree() override;
	NAuthIntegration::CRegisteredDefinition &f_RegisteredDefinition() override;
	void f_RequestEarlyRetry() override;
	CTime f_Now() override;
	CTime f_Elapsed() override;
	void f_SafePoint() override;
	void *f_SafePointWake() override;
	void f_WakeWorker() override;

	// Null when sound, else the first broken rule of the worker's state. Tests call it between cycles
	// (from the worker's side: only while the worker waits or has ended).
	char const *f_GetInvariantFault();

	// The worker's three phases on the calling thread, for tests and the benchmark that drive cycles
	// one by one; never while the worker thread runs. Start-up returns false when the settings file
	// does not parse (reported as the worker reports it).
	bool f_StartUpOnCaller();
	void f_CycleOnCaller();
	void f_WindDownOnCaller();
	NAuthIntegration::CPacketProtocol &f_Protocol()
	{
		return m_Protocol;
	}
	// The login back-off, for tests.
	NAuthIntegration::CLoginBackoff const &f_GetLoginBackoff() const
	{
		return m_LoginBackoff;
	}
	// Synchronisation runs started and ended (however they ended) and safe points reached, for tests; read
	// from any thread while the worker runs.
	struct CRunCounts
	{
		int64_t m_nStarted = 0;
		int64_t m_nEnded = 0;
		int64_t m_nSafePoints = 0;
	};
	CRunCounts f_GetRunCounts() const
	{
		return {m_nRunsStarted.load(), m_nRunsEnded.load(), m_nSafePoints.load()};
	}
	// The SDK asked for processing since the last one (any thread).
	bool f_IsProcessingRequested() const
	{
		return m_bProcessingRequested.load();
	}

private:
	// The protocol's host: the SDK send and protocol-ended calls, the login handlers (or the failure
	// answer without them), the log, the hourly-limited mail of a packet's exception and the clock.
	class CProtocolHost final : public NAuthIntegration::ICProtocolHost
	{
	public:
		explicit CProtocolHost(CVXAuthIntegration_ServiceInternal &_Object)
			: m_Object(_Object)
		{
		}
		void f_SendChannelPacket(int64_t _ClientSession, KVXSdk::KVXCommunicationChannelPacket const &_Packet) override;
		void f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t _ClientSession) override;
		void f_StartWindowsProtocol(NAuthIntegration::NMessages::CHeader const &_Header, NAuthIntegration::NMessages::CStart const &_Start,
			int64_t _ClientSession) override;
		void f_ContinueProtocol(NAuthIntegration::NMessages::CHeader const &_Header, NAuthIntegration::CBinaryStreamMemoryPtr &_Stream,
			int64_t _ClientSession) override;
		void f_StartPasswordProtocol(NAuthIntegration::NMessages::CHeader const &_Header, NAuthIntegration::NMessages::CStart const &_Start,
			int64_t _ClientSession) override;
		void f_Log(CStr const &_Line) override;
		void f_ReportException(CStr const &_Text) override;
		double f_Now() override;

	private:
		CVXAuthIntegration_ServiceInternal &m_Object;
	};

	class CRuntimeWorkerClock final : public NAuthIntegration::ICWorkerClock
	{
	public:
		CTime f_Now() override;
		CTime f_Elapsed() override;
	};

	class CEmptyDirectory final : public NAuthIntegration::ICUserDirectory
	{
	public:
		bool f_FindUserByGUID(CStr const &, NAuthIntegration::CDirectoryUser &) override
		{
			return false;
		}
	};

	friend class CProcessingTimer;
	friend class CProtocolHost;

	static void fs_OnProcessingRequest(void *_pContext);

	// Worker steps.
	bool fp_ReadSettings();
	void fp_ReportSettingsError();
	bool fp_Startup();
	void fp_Cycle();
	void fp_ConnectedCycle(CTime const &_Now2);
	void fp_HandleCycleFailure(CTime const &_Now2, CStr const &_Text, bool _bCloseSession);
	void fp_WindDown();

	// Session (session.cpp).
	bool fp_Connect(CStr &o_ErrorText);
	bool fp_Login(CStr &o_ErrorText);
	// One SessionProcess; true when it reported the connection lost (the session is then closed).
	bool fp_ProcessSession();
	void fp_Disconnect(bool _bClear);
	void fp_CloseSession();
	void fp_ReleaseSdkLibrary();
	void fp_LearnServiceAccount();

	// Start-up pieces (startup.cpp).
	void fp_ConfigureMailer();
	// The mail settings of this start kept for a later start whose file cannot be read; and taken
	// from there by such a start (false when none are kept).
	void fp_KeepMailSettings();
	bool fp_TakeKeptMailSettings();
	// The damage the mailer found in its spool at this start, and the mails it cost, in the main log.
	void fp_LogSpoolDamage();
	void fp_ConnectLDAPServers(CMessage &io_Report);

	// Reports (reports.cpp).
	void fp_Log(CStr const &_Text, bool _bConsoleOnly = false);
	// Text as it is into the log file (unless console only), to the line callback and the console echo.
	void fp_WriteLog(CStr const &_Text, bool _bConsoleOnly);
	void fp_DrainMailerLog();
	void fp_LogDiscardedMail(NVel::NQE::CQEEmailSMTP::CLostMail const &_Mail);
	void fp_LogLostMails(NVel::NQE::CQEEmailSMTP::CLostMails const &_Lost);
	void fp_SendLoginErrorReport(CTime const &_Now, CStr const &_ErrorText);
	void fp_SendResolvedReport(CTime const &_Now);
	void fp_SendImmediateErrorReport(CStr const &_Text, CTime const &_Now);
	void fp_ResolveRepeatedErrors(CTime const &_Now);
	void fp_MailPendingReport();
	void fp_ReportPacketException(CStr const &_Text);

	NAuthIntegration::CIntegrationContext m_Context;
	NAuthIntegration::CWorkerOptions m_Options;
	CRuntimeWorkerClock m_RuntimeClock;
	NAuthIntegration::ICWorkerClock *m_pClock;

	KVXSdk::KVXCertificateSettings m_CertificateSettings;
	bool m_bCertificatesEnabled = false;
	NVel::NQE::CQEEmailSMTP m_Mailer;
	std::unique_ptr<CQELogFile> m_pLog;
	CStr m_LogFolder;
	std::unique_ptr<CQELogFile> m_pEmailLog;
	CStr m_SdkUser;
	std::wstring m_Identifier = L"corvane.authintegration";
	CStr m_Identifier8 = "corvane.authintegration";
	CTime m_ErrorRetrySpan = CTime(60, 0);
	bool m_bLockUnmapped = true;
	// On the monotonic clock, as every time of the worker below that is not said to be the wall's.
	CTime m_RetryTime;
	CTime m_NextSyncTime;
	double m_UpdateInterval = 5.0;
	CTime m_ClockOrigin;
	bool m_bAdminNotifications = false;
	bool m_bFirstCycle = true;
	float m_FuzzyMatchingStrength = 0.0f;

	// The settings file: the source keeps the last reading; m_Settings the records of this start.
	NAuthIntegration::CSettingsSource m_SettingsSource;
	NAuthIntegration::CAuthIntegrationSettings m_Settings;

	KVXSdk::KVXSdkSession *m_pSession = nullptr;
	// The server's last answer: a cycle that found the session, or a processing that kept it (a run's safe
	// points too), so an outage counts from then and not from the start of a long run.
	CTime m_LastConnectedTime;
	CTime m_LoginErrorReportTime;
	// Logins to a server that cannot be reached, and the error text of the last failed one (the login
	// error report's text while no attempt is due).
	NAuthIntegration::CLoginBackoff m_LoginBackoff;
	CStr m_LastLoginError;
	// One reference to the SDK library, from the first login attempt to the wind-down: an attempt then
	// does not load and unload it (under Wine that is 0.12 s of work per attempt; 0.5 ms with it held).
	HMODULE m_hSdkLibrary = nullptr;
	// Clock ticks of the SDK's last processing during a run (the safe points' pacing), and whether the
	// processing runs now.
	int64_t m_LastProcessTicks = 0;
	bool m_bInProcessing = false;
	// Set by the SDK's processing callback (any thread), taken by the processing that follows.
	std::atomic<bool> m_bProcessingRequested{false};
	std::atomic<int64_t> m_nRunsStarted{0};
	std::atomic<int64_t> m_nRunsEnded{0};
	std::atomic<int64_t> m_nSafePoints{0};
	std::wstring m_ServiceAccountUser;
	std::wstring m_ServiceAccountDomain;
	NVel::NContainer::TCVector<CStr> m_SecurityPackages;
	bool m_bPublish = true;
	NAuthIntegration::CPublicationState m_Publication;

	CProtocolHost m_ProtocolHost;
	NAuthIntegration::CPacketProtocol m_Protocol;
	NAuthIntegration::CLDAPPrimaryList m_PrimaryConnections;
	NAuthIntegration::CLDAPSecondaryList m_SecondaryConnections;
	CEmptyDirectory m_EmptyDirectory;
	std::unique_ptr<NAuthIntegration::ICDirectorySync> m_pSync;
	std::unique_ptr<NAuthIntegration::ICLoginHandlers> m_pLogins;
	bool m_bNoSyncLogged = false;
	// For tests only: the file that moves the process's wall clock (the setting TestOnlyClockOffsetFile).
	NAuthIntegration::CClockOffsetFile m_ClockOffsetFile;

	// Collected error report: texts already mailed in this period, and when the period ends.
	NVel::NContainer::TCSet<CStr> m_ReportedErrors;
	CTime m_ReportedErrorsClearTime;
	std::unique_ptr<CMessage> m_pPendingReport;
	// Errors that ended cycles: mailed once, then at most once an hour while they repeat.
	NAuthIntegration::CRepeatedErrors m_RepeatedErrors;
	// Packet exceptions: when each text was last mailed (one mail per text per hour).
	NVel::NContainer::TCMap<CStr, CTime> m_PacketExceptionMailTimes;

	CStr m_AdminAddress;
	// The mailer's thread reads it for its lines of lost mails: a Lost Mail Report lists them.
	std::atomic<bool> m_bLostMailsReported{false};
	CStr m_AdminName;
	bool m_bEmailLogging = false;
	bool m_bUninstall = false;
	// A mail server came with the last settings that parsed in this process's life, or with the copy
	// kept from an earlier one: a settings file that does not parse can still be reported by mail.
	bool m_bMailServerKnown = false;

	// The console echo: lines of the current run logged before the run-as-program flag was set are
	// written out when it is.
	NVel::NThread::CMutual m_ConsoleLock;
	bool m_bRunAsProgram = false;
	NVel::NContainer::TCVector<CStr> m_ConsoleLines;
	NVel::mint m_ConsoleBytes = 0;
	// The last text written to the log was change-log lines: the next ones follow without a header.
	std::atomic<bool> m_bChangeLogOpen{false};

	NVel::NThread::CEventAutoResetAggregate m_WakeEvent;
};
