// The service host's process-wide records, the service main function, the control handler and the
// two stop threads. The SCM operations and the names are in service_control.cpp.

#include "appobjects/service/service.h"

#include <cwchar>

#include "appobjects/service/service_records.h"
#include "vel/core/memory/exception.h"
#include "vel/runtime/start/exit_guard.h"
#include "vel/runtime/start/start_state.h"
#include "vel/str/mstr.h"

using NVel::NThread::CMutual;
using NVel::NThread::TCLock;

namespace
{
	SERVICE_STATUS_HANDLE fg_DefaultRegisterHandler(wchar_t const *_pServiceName, LPHANDLER_FUNCTION_EX _fHandler, void *_pContext)
	{
		return RegisterServiceCtrlHandlerExW(_pServiceName, _fHandler, _pContext);
	}

	BOOL fg_DefaultReportStatus(SERVICE_STATUS_HANDLE _hStatus, SERVICE_STATUS const &_Status)
	{
		SERVICE_STATUS Status = _Status;
		return SetServiceStatus(_hStatus, &Status);
	}

	void fg_DefaultEndProcess(uint32_t _ExitCode)
	{
		NMSVCRuntime::fg_TerminateOwnProcess(_ExitCode);
	}

	// Under the lock: report the record as it stands; a failed report is ignored.
	void fg_ReportLocked(NQEService::CServiceRecords &_Records)
	{
		// A platform without a report function is allowed and simply reports nothing. The register
		// function has no such check and must be set before fs_ServiceMain runs.
		if (_Records.m_Platform.m_fReportStatus)
			_Records.m_Platform.m_fReportStatus(_Records.m_hStatus, _Records.m_Status);
	}
}

namespace NQEService
{
	CServiceRecords &fg_GetServiceRecords() noexcept
	{
		// Built on first use and never destroyed: the SCM's threads may still call in while the
		// process exits.
		alignas(CServiceRecords) static unsigned char s_Storage[sizeof(CServiceRecords)];
		// The language runs this initializer once even when several threads arrive together.
		// Placement new into static storage means no destructor is registered for process exit.
		static CServiceRecords *s_pRecords = [] {
			CServiceRecords *pRecords = ::new (s_Storage) CServiceRecords();
			pRecords->m_Platform.m_fRegisterHandler = &fg_DefaultRegisterHandler;
			pRecords->m_Platform.m_fReportStatus = &fg_DefaultReportStatus;
			pRecords->m_Platform.m_fEndProcess = &fg_DefaultEndProcess;
			return pRecords;
		}();
		return *s_pRecords;
	}
}

// Returns the previous set so that a caller can put it back. An empty end-process function is
// replaced by the default, because fs_ReportStopPending calls it without a check; the other two
// are taken as given.
CQEService::CPlatform CQEService::fs_SetPlatform(CPlatform const &_Platform) noexcept
{
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	CPlatform Previous = Records.m_Platform;
	Records.m_Platform = _Platform;
	if (!Records.m_Platform.m_fEndProcess)
		Records.m_Platform.m_fEndProcess = &fg_DefaultEndProcess;
	return Previous;
}

// fs_ReportStopPending reads the deadline once when it begins, so a change made during a stop does
// not affect that stop.
uint32_t CQEService::fs_SetStopDeadline(uint32_t _Milliseconds) noexcept
{
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	uint32_t Previous = Records.m_StopDeadline;
	Records.m_StopDeadline = _Milliseconds;
	return Previous;
}

CQEService::CQEService(CStr const &_ServiceName, CStr const &_DisplayName, CStr const &_Description, CDependencies const &_Dependencies)
{
	auto &Records = NQEService::fg_GetServiceRecords();
	{
		TCLock<CMutual> Lock(Records.m_StatusLock);
		if (Records.m_pService)
		{
			// Fixed text: callers and logs compare it.
			throw NVel::NException::CException(NVel::NException::CException::mc_pClassName, "qeservice", 601, "CQEService::CQEService",
				"You cannot have two services running in the same process at once");
		}
		// Reached only when no service is registered; a second construction throws above and
		// leaves the first service's registration and names as they were.
		Records.m_pService = this;
	}
	fs_SetServiceNames(_ServiceName, _DisplayName, _Description, _Dependencies);
}

CQEService::~CQEService()
{
	// Both threads are released before the lock is taken: the reporting thread locks m_StatusLock
	// itself, so waiting for it with the lock held would deadlock.
	m_pStopThread.f_Clear();
	m_pStopReportThread.f_Clear();
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	if (Records.m_pService == this)
	{
		Records.m_pService = nullptr;
		// The names are released with their service, so nothing of the tracked heap outlives it.
		Records.m_ServiceName = CStr();
		Records.m_DisplayName = CStr();
		Records.m_Description = CStr();
		Records.m_Dependencies.f_SetLen(0);
	}
}

CQEService *CQEService::fs_GetService() noexcept
{
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	return Records.m_pService;
}

SERVICE_STATUS CQEService::fs_GetStatus()
{
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	return Records.m_Status;
}

uint32_t CQEService::fs_GetControlsAccepted() noexcept
{
	auto const &Version = NMSVCRuntime::g_OSVersion;
	// The preshutdown control exists only from NT version 6 on, so older systems are given the set
	// without it.
	if (Version.dwPlatformId == VER_PLATFORM_WIN32_NT && Version.dwMajorVersion >= 6)
		return mc_ControlsAcceptedPreShutdown;
	return mc_ControlsAccepted;
}

void CQEService::fs_ClearStatusRecord(SERVICE_STATUS_PROCESS &o_Record) noexcept
{
	ZeroMemory(&o_Record, sizeof(o_Record));
}

// Fills the status record, registers the control handler, runs f_Start and reports the outcome as
// running or stopped. It returns once the start is decided; stopping is driven later by
// fs_ControlHandler.
void WINAPI CQEService::fs_ServiceMain(DWORD _nArguments, LPWSTR *_pArguments)
{
	auto &Records = NQEService::fg_GetServiceRecords();
	CQEService *pService;
	{
		TCLock<CMutual> Lock(Records.m_StatusLock);
		Records.m_Status.dwServiceType = mc_ServiceType;
		Records.m_Status.dwCurrentState = SERVICE_START_PENDING;
		Records.m_Status.dwControlsAccepted = fs_GetControlsAccepted();
		Records.m_Status.dwWin32ExitCode = 0;
		Records.m_Status.dwServiceSpecificExitCode = 0;
		Records.m_Status.dwCheckPoint = 0;
		Records.m_Status.dwWaitHint = 0;

		auto ServiceName = NVel::NStr::CMStr(Records.m_ServiceName).f_GetWStrUTF16();
		// Registered with the lock held: a control that arrives at once waits in the handler until
		// m_hStatus is stored, and then finds a filled record to report.
		Records.m_hStatus = Records.m_Platform.m_fRegisterHandler(ServiceName.f_GetStr(), &fs_ControlHandler, Records.m_pService);
		// Without a status handle nothing can be reported, so the service is not started either.
		if (!Records.m_hStatus)
			return;
		pService = Records.m_pService;
	}

	// A start that only tells the SCM the service stopped (see fs_ServiceControlResult): no Start.
	for (DWORD i = 1; i < _nArguments; ++i)
	{
		if (_pArguments && _pArguments[i] && wcscmp(_pArguments[i], mc_pReportStoppedArgument) == 0)
		{
			TCLock<CMutual> Lock(Records.m_StatusLock);
			Records.m_Status.dwWin32ExitCode = 0;
			Records.m_Status.dwCurrentState = SERVICE_STOPPED;
			fg_ReportLocked(Records);
			return;
		}
	}

	// Outside the lock: the concrete service may take its time, and the handler must stay responsive.
	bool bStarted = pService && pService->f_Start();

	TCLock<CMutual> Lock(Records.m_StatusLock);
	Records.m_Status.dwCheckPoint = 0;
	if (!bStarted)
	{
		// A nonzero exit code lets the SCM tell a failed start from an ordinary stop, which
		// reports 0.
		Records.m_Status.dwWin32ExitCode = 1;
		Records.m_Status.dwServiceSpecificExitCode = 0;
		Records.m_Status.dwCurrentState = SERVICE_STOPPED;
	}
	else
		Records.m_Status.dwCurrentState = SERVICE_RUNNING;
	fg_ReportLocked(Records);
}

// Runs with the status lock held throughout. Stopping is handed to two threads so the handler can
// return quickly, but f_Pause and f_Resume are called right here and hold up other threads that
// need the record.
DWORD WINAPI CQEService::fs_ControlHandler(DWORD _Control, DWORD _EventType, void *_pEventData, void *_pContext)
{
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	CQEService *pService = Records.m_pService;
	switch (_Control)
	{
	case SERVICE_CONTROL_STOP:
	case SERVICE_CONTROL_SHUTDOWN:
	case SERVICE_CONTROL_PRESHUTDOWN:
		// A paused service is resumed first, so that f_Stop does not meet it in its paused state.
		if (Records.m_Status.dwCurrentState == SERVICE_PAUSED && pService)
			pService->f_Resume();
		// The stop thread also marks that a stop has begun. A shutdown that follows a stop finds
		// it set, starts nothing new and just reports the current record again.
		if (pService && !pService->m_pStopThread)
		{
			Records.m_Status.dwWin32ExitCode = 0;
			Records.m_Status.dwCurrentState = SERVICE_STOP_PENDING;
			Records.m_Status.dwCheckPoint = 0;
			Records.m_Status.dwWaitHint = mc_StopFirstWaitHint;
			// Stored before the reporting thread is created, since that thread watches
			// m_pStopThread. It cannot read the pointer early, because it first needs the lock
			// held here.
			pService->m_pStopThread = fs_StartDestroyThread("CQEService_Destroy");
			pService->m_pStopReportThread = fs_StartDestroyReportThread("CQEService_DestroyReport");
		}
		break;
	case SERVICE_CONTROL_PAUSE:
		if (Records.m_Status.dwCurrentState == SERVICE_RUNNING && pService)
		{
			pService->f_Pause();
			Records.m_Status.dwCurrentState = SERVICE_PAUSED;
		}
		break;
	case SERVICE_CONTROL_CONTINUE:
		if (Records.m_Status.dwCurrentState == SERVICE_PAUSED && pService)
		{
			pService->f_Resume();
			Records.m_Status.dwCurrentState = SERVICE_RUNNING;
		}
		break;
	case SERVICE_CONTROL_INTERROGATE:
		break;
	default:
		// Returns without reporting, since an unknown control changes nothing in the record.
		return mc_ControlNotHandled;
	}
	fg_ReportLocked(Records);
	return 0;
}

namespace
{
	// A thread object running a callable, started with the host's stack size.
	template <typename t_FFunction>
	CQEService::CThreadPointer fg_StartHostThread(CQEService::CStr const &_Name, t_FFunction &&_fFunction)
	{
		using CThreadObject = NVel::NThread::CThreadObject;
		using CCaller = NVel::NThread::NPrivate::TCCallerObjectImp<CThreadObject, std::decay_t<t_FFunction>>;
		using CCallerPointer = NVel::NPtr::TCUniquePointer<CCaller, CThreadObject::CAllocator>;
		CCallerPointer pCaller = CCallerPointer::fs_Make(std::forward<t_FFunction>(_fFunction), _Name);
		CQEService::CThreadPointer pThread = CQEService::CThreadPointer::fs_Make(pCaller.f_Get());
		// Given up only after the thread object has been made with it: if that step throws,
		// pCaller still frees the callable. The thread starts afterwards, when it has one owner.
		pCaller.f_Detach();
		pThread->f_Start(CThreadObject::mc_PriorityNormal, CQEService::mc_StopThreadStackSize);
		return pThread;
	}
}

CQEService::CThreadPointer CQEService::fs_StartDestroyThread(CStr const &_Name)
{
	// The end of this thread is the signal that the stop is complete: fs_ReportStopPending watches
	// the thread's state, not a result from f_Stop.
	return fg_StartHostThread(_Name, [](NVel::NThread::CThreadObject &) -> NVel::mint {
		if (CQEService *pService = NQEService::fg_GetServiceRecords().m_pService)
			pService->f_Stop();
		return 0;
	});
}

CQEService::CThreadPointer CQEService::fs_StartDestroyReportThread(CStr const &_Name)
{
	return fg_StartHostThread(_Name, [](NVel::NThread::CThreadObject &) -> NVel::mint {
		fs_ReportStopPending();
		return 0;
	});
}

namespace
{
	struct COverdueNote
	{
		CQEService *m_pService;
		uint32_t m_Waited;
	};

	// The note lives on the process heap, not the framework's: a stuck stop may hold the framework
	// heap's lock.
	DWORD WINAPI fg_NoteOverdueStop(void *_pNote)
	{
		COverdueNote *pNote = static_cast<COverdueNote *>(_pNote);
		pNote->m_pService->f_OnStopOverdue(pNote->m_Waited);
		// Freed by this thread and not by the one that started it, which may have stopped waiting
		// while the note was still in use.
		HeapFree(GetProcessHeap(), 0, pNote);
		return 0;
	}
}

// Keeps the SCM informed while the stop thread runs, then reports the service stopped. A stop that
// ends in time just returns from here; one that passes the deadline gets a bounded chance to leave
// a note, and then the process is ended.
void CQEService::fs_ReportStopPending()
{
	auto &Records = NQEService::fg_GetServiceRecords();
	CQEService *pService = nullptr;
	NVel::NThread::CThread *pStopThread = nullptr;
	uint32_t Deadline;
	{
		TCLock<CMutual> Lock(Records.m_StatusLock);
		pService = Records.m_pService;
		if (pService)
			pStopThread = pService->m_pStopThread.f_Get();
		Deadline = Records.m_StopDeadline;
	}
	ULONGLONG Start = GetTickCount64();
	uint32_t Waited = 0;
	bool bOverdue = false;
	// With no service or no stop thread the loop is skipped and the service is reported stopped at
	// once.
	while (pStopThread && pStopThread->f_GetState() != NVel::NThread::CThread::EState_Ended)
	{
		Waited = uint32_t(GetTickCount64() - Start);
		// Tested before each report, so a deadline of 0 makes a stop that is still running overdue
		// on the first pass.
		if (Waited >= Deadline)
		{
			bOverdue = true;
			break;
		}
		{
			TCLock<CMutual> Lock(Records.m_StatusLock);
			// The SCM takes a rising checkpoint as progress; an unchanged one past the wait hint
			// looks like a hung service.
			++Records.m_Status.dwCheckPoint;
			Records.m_Status.dwWaitHint += mc_StopWaitHintGrowth;
			Records.m_Status.dwWin32ExitCode = 0;
			Records.m_Status.dwCurrentState = SERVICE_STOP_PENDING;
			fg_ReportLocked(Records);
		}
		// Cannot wrap below zero, because Waited is less than Deadline here. With a deadline of
		// 10000 ms and 9700 waited, the next wait is at most 300 ms; it ends sooner if the stop
		// thread finishes.
		DWORD Left = Deadline - Waited;
		WaitForSingleObject(pStopThread->f_GetStoppedEventHandle(), Left < mc_StopReportPeriod ? Left : mc_StopReportPeriod);
	}

	if (bOverdue)
	{
		// On a thread of its own: whatever holds up the stop may hold up the note too, and the process
		// must end all the same; a note that does not finish is left to the end of the process.
		if (auto *pNote = static_cast<COverdueNote *>(HeapAlloc(GetProcessHeap(), 0, sizeof(COverdueNote))))
		{
			*pNote = {pService, Waited};
			// Once the thread exists it owns the note, so only the failure branch frees it here.
			if (HANDLE hNote = CreateThread(nullptr, mc_StopThreadStackSize, &fg_NoteOverdueStop, pNote, 0, nullptr))
			{
				WaitForSingleObject(hNote, mc_OverdueNoteWait);
				// Closing the handle does not end the thread; a note that outlasted the wait keeps
				// running.
				CloseHandle(hNote);
			}
			else
				HeapFree(GetProcessHeap(), 0, pNote);
		}
	}

	void (*fEndProcess)(uint32_t) = nullptr;
	{
		TCLock<CMutual> Lock(Records.m_StatusLock);
		Records.m_Status.dwWin32ExitCode = 0;
		Records.m_Status.dwCurrentState = SERVICE_STOPPED;
		fg_ReportLocked(Records);
		// Copied under the lock and called after it is released, so ending the process does not
		// happen with the status lock held.
		fEndProcess = Records.m_Platform.m_fEndProcess;
	}
	// Reported stopped with exit code 0 first, so the SCM sees a stop, not a failure.
	if (bOverdue)
		fEndProcess(0);
}
