// The integration object: construction, the worker and its cycle, the processing timer and what the
// object gives the synchronisation and the login handlers. The flow is in the header.

#include "authintegration/integration/service_internal.h"
#include "authintegration/login/login_handlers.h"
#include "authintegration/sync/directory_sync.h"

#include <windows.h>

#include <cwctype>
#include <stdexcept>

#include "authintegration/integration/reports.h"
#include "authintegration/ldap/ldap_error_causes.h"
#include "vel/core/memory/exception.h"
#include "vel/core/threads/timer_context.h"
#include "vel/runtime/time/clock.h"

using namespace NAuthIntegration;
using NVel::NStr::CStr;

namespace
{
	// Later in time, for valid points (whole seconds first, then the fraction).
	bool fg_IsLater(CTime const &_A, CTime const &_B)
	{
		if (_A.m_Seconds != _B.m_Seconds)
			return _A.m_Seconds > _B.m_Seconds;
		return _A.m_Fraction > _B.m_Fraction;
	}

}

CTime CVXAuthIntegration_ServiceInternal::CRuntimeWorkerClock::f_Now()
{
	return NVel::NTime::fg_GetRuntimeClock().f_GetTime();
}

CTime CVXAuthIntegration_ServiceInternal::CRuntimeWorkerClock::f_Elapsed()
{
	return NVel::NTime::fg_GetRuntimeClock().f_GetMonotonicTime();
}

CVXAuthIntegration_ServiceInternal::CProcessingTimer::CProcessingTimer(CVXAuthIntegration_ServiceInternal &_Object, char const *_pLabel, double _Limit)
	: m_NegatedStartTicks(-NVel::NTime::fg_GetRuntimeClock().f_GetClockTicks())
	, m_Limit(_Limit)
	, m_Object(_Object)
	, m_pLabel(_pLabel)
{
}

CVXAuthIntegration_ServiceInternal::CProcessingTimer::~CProcessingTimer()
{
	auto &Clock = NVel::NTime::fg_GetRuntimeClock();
	double Seconds = double(Clock.f_GetClockTicks() + m_NegatedStartTicks) / Clock.f_GetFrequencyDouble();
	if (Seconds > m_Limit)
		m_Object.fp_Log(fg_ExcessiveTimeText(CStr(m_pLabel), Seconds));
}

CVXAuthIntegration_ServiceInternal::CVXAuthIntegration_ServiceInternal(CIntegrationContext const &_Context, FMakeDirectorySync _fMakeSync,
	FMakeLoginHandlers _fMakeLogins, CWorkerOptions const &_Options)
	: m_Context(_Context)
	, m_Options(_Options)
	, m_pClock(_Options.m_pClock ? _Options.m_pClock : &m_RuntimeClock)
	, m_pLog(std::make_unique<CQELogFile>())
	, m_pEmailLog(std::make_unique<CQELogFile>())
	, m_SettingsSource(fg_GetSettingsPath(_Context.m_ProgramFolder))
	, m_ProtocolHost(*this)
	, m_Protocol(m_ProtocolHost, m_Identifier)
{
	m_ClockOrigin = m_pClock->f_Elapsed();
	m_LastConnectedTime = m_ClockOrigin;
	if (_fMakeSync)
		m_pSync = _fMakeSync(*this);
	if (_fMakeLogins)
	{
		// Without a synchronisation the logins see an empty user directory.
		ICUserDirectory &Users = m_pSync ? static_cast<ICUserDirectory &>(*m_pSync) : m_EmptyDirectory;
		m_pLogins = _fMakeLogins(*this, Users, m_Protocol);
	}
}

CVXAuthIntegration_ServiceInternal::~CVXAuthIntegration_ServiceInternal()
{
	f_Stop(true);
	fp_Disconnect(true);
	fp_ReleaseSdkLibrary();
	// The log writers are still here to take the lines of mails the spool could not keep.
	fp_LogLostMails(m_Mailer.f_Shutdown());
	fp_DrainMailerLog();
	m_pLogins.reset();
	m_pSync.reset();
	m_pPendingReport.reset();
}

CIntegrationObject *CVXAuthIntegration_ServiceInternal::fs_Create(CIntegrationContext const &_Context)
{
	return new CVXAuthIntegration_ServiceInternal(_Context, &fg_MakeDirectorySync, &fg_MakeLoginHandlers);
}

CStr CVXAuthIntegration_ServiceInternal::f_GetThreadName()
{
	return CStr(mc_pThreadName);
}

char const *CVXAuthIntegration_ServiceInternal::f_GetThreadNameText()
{
	return mc_pThreadName;
}

void CVXAuthIntegration_ServiceInternal::f_OnStopOverdue(CStr const &_Text)
{
	// The process ends next: what the mailer has pending is kept first, then the lines go to the file
	// now (the writer's last flush), not in 5 s.
	f_Log(_Text);
	fp_LogLostMails(m_Mailer.f_KeepForExit());
	m_pLog->f_Stop(true);
}

void CVXAuthIntegration_ServiceInternal::fs_OnProcessingRequest(void *_pContext)
{
	auto *pObject = static_cast<CVXAuthIntegration_ServiceInternal *>(_pContext);
	pObject->m_bProcessingRequested.store(true);
	pObject->m_WakeEvent.f_Signal();
}

bool CVXAuthIntegration_ServiceInternal::fp_ReadSettings()
{
	CSettingsSource::EOutcome Outcome = m_SettingsSource.f_Read();
	if (Outcome == CSettingsSource::EOutcome_Parsed)
	{
		m_Settings = m_SettingsSource.f_GetSettings();
		return true;
	}
	fp_ReportSettingsError();
	return false;
}

NVel::mint CVXAuthIntegration_ServiceInternal::f_ThreadMain()
{
	{
		NVel::NThread::TCLock<NVel::NThread::CMutual> Lock(m_ConsoleLock);
		m_ConsoleLines.f_SetLen(0);
		m_ConsoleBytes = 0;
	}
	m_LogFolder = m_Context.m_ProgramFolder + "/Log";
	m_pLog->f_Configure(m_LogFolder, CTime(2419200, 0), CStr());

	NVel::NSystem::CTimerContext::CTimer *pTimer = NVel::NSystem::fg_GetTimerContext().f_AddTimer(&m_WakeEvent, mc_TimerPeriod);
	NVel::NSystem::CTimerRegistration TimerRegistration(pTimer);
	f_GetThreadEvent().f_AddAggregate(m_WakeEvent);
	auto fWait = [&] { WaitForSingleObject(m_WakeEvent.f_GetSemaphoreHandle(), INFINITE); };

	// A file that does not parse is read again, once it has changed, until it parses or the worker is
	// stopped: the service must not look healthy while doing nothing.
	bool bSettings = fp_ReadSettings();
	while (!bSettings && f_GetState() != EState_StopRequested)
	{
		fWait();
		if (f_GetState() == EState_StopRequested)
			break;
		CSettingsSource::EOutcome Outcome = m_SettingsSource.f_Retry();
		if (Outcome == CSettingsSource::EOutcome_Parsed)
		{
			m_Settings = m_SettingsSource.f_GetSettings();
			fp_Log(CStr(mc_pSettingsParsedNow));
			bSettings = true;
		}
		else if (Outcome == CSettingsSource::EOutcome_Failed)
			fp_ReportSettingsError();
		fp_DrainMailerLog();
	}

	if (bSettings)
	{
		fp_Startup();
		while (f_GetState() != EState_StopRequested)
		{
			fp_DrainMailerLog();
			fp_Cycle();
			m_bFirstCycle = false;
			fWait();
		}
	}
	fp_WindDown();
	f_GetThreadEvent().f_RemoveFromAllAggregates();
	return 0;
}

bool CVXAuthIntegration_ServiceInternal::f_StartUpOnCaller()
{
	m_LogFolder = m_Context.m_ProgramFolder + "/Log";
	m_pLog->f_Configure(m_LogFolder, CTime(2419200, 0), CStr());
	if (!fp_ReadSettings())
		return false;
	return fp_Startup();
}

void CVXAuthIntegration_ServiceInternal::f_CycleOnCaller()
{
	fp_DrainMailerLog();
	fp_Cycle();
	m_bFirstCycle = false;
}

void CVXAuthIntegration_ServiceInternal::f_WindDownOnCaller()
{
	fp_WindDown();
}

void CVXAuthIntegration_ServiceInternal::fp_WindDown()
{
	// A test's offset of the wall clock ends with the worker.
	m_ClockOffsetFile.f_SetPath(CStr());
	// The logins under way are answered (refused: the service stops) while the session is still there.
	if (m_pLogins)
		m_pLogins->f_StopChecks();
	fp_Disconnect(true);
	fp_ReleaseSdkLibrary();
	// No wait for the mail queue: its mails are in the spool.
	fp_DrainMailerLog();
	fp_Log(CStr(mc_pWorkerStopped));
}

void CVXAuthIntegration_ServiceInternal::fp_Cycle()
{
	// The logins whose directory step ended since the last pass (a task wakes the worker for it).
	if (m_pLogins)
		m_pLogins->f_AnswerFinished();
	if (m_SettingsSource.f_NoticeChange())
		fp_Log(CStr(mc_pSettingsChangedWhileRunning));
	{
		CStr Line = m_ClockOffsetFile.f_Poll(m_pClock->f_Elapsed());
		if (!Line.f_IsEmpty())
			fp_Log(Line);
	}
	CStr ErrorText;
	if (!fp_Connect(ErrorText))
	{
		CTime Now = m_pClock->f_Elapsed();
		if (m_LoginErrorReportTime.f_IsValid() && !fg_IsLater(Now, m_LoginErrorReportTime.f_Add(CTime(mc_ReportPeriodSeconds, 0))))
			return;
		// An outage that began while connected is reported once it has lasted a while: at its first failed
		// login the report could only say "0 hours 0 minutes 0 seconds", and a server back within moments
		// (a restart) is no news. The outage counts from the server's last answer.
		if (!m_LoginErrorReportTime.f_IsValid() && fg_OutageSeconds(Now, m_LastConnectedTime) < mc_FirstLoginReportSeconds)
			return;
		m_LoginErrorReportTime = Now;
		fp_SendLoginErrorReport(Now, ErrorText);
		return;
	}

	CTime Now = m_pClock->f_Elapsed();
	if (m_LoginErrorReportTime.f_IsValid())
	{
		m_LoginErrorReportTime.f_SetInvalid();
		fp_SendResolvedReport(Now);
	}
	m_LastConnectedTime = Now;

	CTime Now2 = m_pClock->f_Elapsed();
	try
	{
		fp_ConnectedCycle(Now2);
	}
	catch (CRunSessionLost const &)
	{
		// Closed at the safe point already. No error mail: the login path reports what follows; the run
		// is retried after the span, like a failed one.
		m_RetryTime = fg_AddSaturating(Now2, m_ErrorRetrySpan);
		fp_MailPendingReport();
		fp_Log(CStr(mc_pRunLostSession));
	}
	catch (CRunStopped const &)
	{
		// Asked to stop: the worker winds down next (the session closes there). What the run collected is
		// mailed; the run is due at once when the worker starts again.
		m_NextSyncTime.f_SetInvalid();
		fp_MailPendingReport();
		fp_Log(CStr(mc_pRunStopped));
	}
	catch (CLDAPException const &_Exception)
	{
		m_RetryTime = fg_AddSaturating(Now2, m_ErrorRetrySpan);
		if (CLDAPConnection *pConnection = _Exception.f_GetConnection())
			pConnection->f_Close();
		// A query's SearchBase the server does not hold ends the run here: the report says so, in the
		// words a login's failure line gives the same error.
		fp_HandleCycleFailure(Now2, CStr(_Exception.f_GetMessage()) + fg_SearchBaseCause(_Exception.f_GetErrorCode()), false);
	}
	catch (KVXSdk::KVXSdkException const &_Exception)
	{
		fp_HandleCycleFailure(Now2, CStr(_Exception.GetErrorText().c_str()), true);
	}
	catch (NVel::NException::CExceptionBase const &_Exception)
	{
		fp_HandleCycleFailure(Now2, CStr(_Exception.f_GetMessage()), true);
	}
	catch (std::exception const &_Exception)
	{
		fp_HandleCycleFailure(Now2, CStr(_Exception.what()), true);
	}
}

void CVXAuthIntegration_ServiceInternal::fp_HandleCycleFailure(CTime const &_Now2, CStr const &_Text, bool _bCloseSession)
{
	if (_bCloseSession)
	{
		fp_Disconnect(false);
		m_bPublish = true;
	}
	m_RetryTime = fg_AddSaturating(_Now2, m_ErrorRetrySpan);
	// A report collected before the failure goes out with it rather than into the next cycle.
	fp_MailPendingReport();
	fp_SendImmediateErrorReport(_Text, _Now2);
}

void CVXAuthIntegration_ServiceInternal::fp_ConnectedCycle(CTime const &_Now2)
{
	if (!m_ReportedErrorsClearTime.f_IsValid() || fg_IsLater(_Now2, m_ReportedErrorsClearTime))
	{
		m_ReportedErrors.f_Clear();
		m_ReportedErrorsClearTime = fg_AddSaturating(_Now2, CTime(mc_ReportPeriodSeconds, 0));
	}

	bool bWaiting = false;
	if (m_RetryTime.f_IsValid())
	{
		if (!fg_IsLater(_Now2, m_RetryTime))
			bWaiting = true;
		else
		{
			m_RetryTime.f_SetInvalid();
			m_NextSyncTime.f_SetInvalid();
		}
	}

	if (!bWaiting)
	{
		if (m_bPublish)
		{
			m_Options.m_fPublish(*m_pSession, m_Identifier, m_bUninstall, m_Publication, nullptr);
			m_bPublish = false;
		}
		if (!m_bUninstall && (!m_NextSyncTime.f_IsValid() || fg_IsLater(_Now2, m_NextSyncTime)))
		{
			m_NextSyncTime = fg_AddSecondsSaturating(_Now2, m_UpdateInterval);
			if (m_pSync)
			{
				CProcessingTimer Timer(*this, "Do full sync", 0.25);
				++m_nRunsStarted;
				// Each run's change log gets a header of its own, with its own time: a quiet service logs
				// nothing else between two runs that would end the last one's.
				m_bChangeLogOpen.store(false);
				// The cycle has just run the SDK's processing: the run's safe points count from here.
				m_LastProcessTicks = NVel::NTime::fg_GetRuntimeClock().f_GetClockTicks();
				try
				{
					m_pSync->f_FullSync();
				}
				catch (...)
				{
					++m_nRunsEnded;
					throw;
				}
				++m_nRunsEnded;
			}
			else if (!m_bNoSyncLogged)
			{
				m_bNoSyncLogged = true;
				fp_Log(CStr(mc_pNoSyncInBuild));
			}
		}
	}
	fp_MailPendingReport();
	// What failed before has now run without failing.
	if (!bWaiting)
		fp_ResolveRepeatedErrors(_Now2);
}

char const *CVXAuthIntegration_ServiceInternal::f_GetInvariantFault()
{
	if (m_pSession && !m_pSession->f_SessionHandle())
		return "a session is held without an SDK session handle";
	if (m_pPendingReport)
		return "a pending error report outlived its cycle";
	if (!m_SecondaryConnections.f_IsEmpty() || !m_PrimaryConnections.f_IsEmpty())
	{
		NVel::mint nPrimary = 0, nSecondary = 0;
		for (auto &Connection : m_PrimaryConnections)
		{
			(void)Connection;
			++nPrimary;
		}
		for (auto &Connection : m_SecondaryConnections)
		{
			(void)Connection;
			++nSecondary;
		}
		if (nPrimary != nSecondary)
			return "the primary and secondary LDAP lists differ in length";
	}
	for (auto &Connection : m_PrimaryConnections)
	{
		if (char const *pFault = Connection.f_GetInvariantFault())
			return pFault;
	}
	if (m_pSession && m_LoginErrorReportTime.f_IsValid())
		return "a session is held while a login error is still reported";
	if (char const *pFault = m_LoginBackoff.f_GetInvariantFault())
		return pFault;
	if (m_pSession && m_LoginBackoff.f_GetNextAttempt().f_IsValid())
		return "a session is held while the login back-off waits";
	if (char const *pFault = m_RepeatedErrors.f_GetInvariantFault())
		return pFault;
	if (m_bInProcessing)
		return "the SDK processing flag outlived its call";
	if (m_pSession && !m_hSdkLibrary)
		return "a session is held without the worker's reference to the SDK library";
	if (m_pLogins)
		return m_pLogins->f_GetInvariantFault();
	return nullptr;
}

// ICIntegrationServices

void CVXAuthIntegration_ServiceInternal::f_Log(CStr const &_Text, bool _bConsoleOnly)
{
	fp_Log(_Text, _bConsoleOnly);
}

NVel::NRegistry::CRegistryPreserve const &CVXAuthIntegration_ServiceInternal::f_Settings()
{
	return m_Settings.m_Tree;
}

CStr CVXAuthIntegration_ServiceInternal::f_ProgramFolder()
{
	return m_Context.m_ProgramFolder;
}

CStr CVXAuthIntegration_ServiceInternal::f_StateFolder()
{
	return m_LogFolder;
}

KVXSdk::KVXSdkSession *CVXAuthIntegration_ServiceInternal::f_Session()
{
	return m_pSession;
}

std::wstring const &CVXAuthIntegration_ServiceInternal::f_Identifier()
{
	return m_Identifier;
}

CLDAPPrimaryList &CVXAuthIntegration_ServiceInternal::f_PrimaryConnections()
{
	return m_PrimaryConnections;
}

CLDAPSecondaryList &CVXAuthIntegration_ServiceInternal::f_SecondaryConnections()
{
	return m_SecondaryConnections;
}

NVel::NQE::CQEEmailSMTP &CVXAuthIntegration_ServiceInternal::f_Mailer()
{
	return m_Mailer;
}

CStr CVXAuthIntegration_ServiceInternal::f_AdminAddress()
{
	return m_AdminAddress;
}

CStr CVXAuthIntegration_ServiceInternal::f_AdminName()
{
	return m_AdminName;
}

bool CVXAuthIntegration_ServiceInternal::f_SendAdminNotifications()
{
	return m_bAdminNotifications;
}

bool CVXAuthIntegration_ServiceInternal::f_FirstCycle()
{
	return m_bFirstCycle;
}

float CVXAuthIntegration_ServiceInternal::f_FuzzyMatchingStrength()
{
	return m_FuzzyMatchingStrength;
}

bool CVXAuthIntegration_ServiceInternal::f_LockResourcesWithNoMapping()
{
	return m_bLockUnmapped;
}

NVel::NStr::CWStr CVXAuthIntegration_ServiceInternal::f_ServiceAccountDomain()
{
	std::wstring Domain = m_ServiceAccountDomain;
	for (wchar_t &Char : Domain)
		Char = wchar_t(towlower(Char));
	return NVel::NStr::CWStr(Domain.c_str());
}

NVel::NContainer::TCVector<CStr> const &CVXAuthIntegration_ServiceInternal::f_SecurityPackages()
{
	return m_SecurityPackages;
}

NVel::NRegistry::CRegistryPreserve &CVXAuthIntegration_ServiceInternal::f_DefinitionTree()
{
	return m_Publication.m_DefinitionTree;
}

NAuthIntegration::CRegisteredDefinition &CVXAuthIntegration_ServiceInternal::f_RegisteredDefinition()
{
	return m_Publication.m_RegisteredDefinition;
}

void CVXAuthIntegration_ServiceInternal::f_RequestEarlyRetry()
{
	CTime Retry = fg_AddSaturating(m_pClock->f_Elapsed(), m_ErrorRetrySpan);
	if (!m_NextSyncTime.f_IsValid() || fg_IsLater(m_NextSyncTime, Retry))
		m_NextSyncTime = Retry;
}

CTime CVXAuthIntegration_ServiceInternal::f_Now()
{
	return m_pClock->f_Now();
}

CTime CVXAuthIntegration_ServiceInternal::f_Elapsed()
{
	return m_pClock->f_Elapsed();
}

void CVXAuthIntegration_ServiceInternal::f_WakeWorker()
{
	m_WakeEvent.f_Signal();
}

void *CVXAuthIntegration_ServiceInternal::f_SafePointWake()
{
	// The worker's own wake event: the SDK's processing callback, a stop request and the 0.1 s timer signal
	// it. A wait that takes its signal leaves the timer's next one to the worker's loop.
	return m_WakeEvent.f_GetSemaphoreHandle();
}

void CVXAuthIntegration_ServiceInternal::f_SafePoint()
{
	// Inside the processing (a callback's handler): nothing here may run again.
	if (m_bInProcessing)
		return;
	++m_nSafePoints;
	if (f_GetState() == EState_StopRequested)
		throw CRunStopped();
	// Nothing read yet in this session: the logins would see empty tables, so they wait for the reading.
	if (!m_pSession || !m_pSync || !m_pSync->f_LoginsOpen())
		return;
	// The logins whose directory step ended meanwhile are answered here, not after the run.
	if (m_pLogins)
		m_pLogins->f_AnswerFinished();
	auto &Clock = NVel::NTime::fg_GetRuntimeClock();
	int64_t Ticks = Clock.f_GetClockTicks();
	// A login that arrived is answered here, not up to 0.15 s later.
	if (!m_bProcessingRequested.load() && double(Ticks - m_LastProcessTicks) < m_Options.m_SafePointProcessSeconds * Clock.f_GetFrequencyDouble())
		return;
	m_LastProcessTicks = Ticks;
	if (fp_ProcessSession())
		throw CRunSessionLost();
}
