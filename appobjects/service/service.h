#pragma once

// The Windows service host: one per process. It registers, re-registers, removes, starts and stops
// the program with the Service Control Manager from the program's own command line, and when the SCM
// runs the program it supplies the service main function and the control handler, which turn SCM
// requests into calls of the four operations of the concrete service.
//
// The SCM's callbacks carry no object, so the host's names, its status record and the pointer to the
// one service object live in process-wide records (service.cpp). Every change of the status record
// and every report to the SCM is made under the service-status lock.
//
//   start-pending --f_Start true--> running --PAUSE--> paused --CONTINUE--> running
//        |                             |                  |
//        +--f_Start false--> stopped   +--STOP/SHUTDOWN/PRE-SHUTDOWN (paused: f_Resume first)
//                                                 |
//                                          stop-pending: "CQEService_Destroy" runs f_Stop while
//                                          "CQEService_DestroyReport" reports progress every second
//                                                 |                          |
//                                              stopped       f_Stop not done by the stop deadline:
//                                                            f_OnStopOverdue, stopped (exit code 0),
//                                                            the process ends
//
// A stop never outlives its deadline: a concrete service stuck in f_Stop would otherwise leave the
// service stop-pending for good, and whoever then kills the process leaves the SCM a service that
// died without reporting stopped (which its failure actions restart). The stop threads are not
// joined then; the process ends with exit code 0 right after the stopped report.
//
// The same host serves the run-as-program mode: the tray window (appobjects/tray) calls the
// concrete service's operations directly. Its functions are declared here and defined there.

#include <windows.h>

#include <cstdint>

#include "vel/core/containers/vector.h"
#include "vel/core/threads/thread.h"
#include "vel/core/types.h"
#include "vel/str/str.h"

class CQEService
{
public:
	using CStr = NVel::NStr::CStr;
	using CDependencies = NVel::NContainer::TCVector<CStr>;
	using CThreadPointer = NVel::NThread::CThreadObject::CPointer;

	// fs_ServiceControl's operations.
	enum EServiceControl : int32_t
	{
		EServiceControl_Start = 0,
		EServiceControl_Stop = 1,
		EServiceControl_Add = 2,
		EServiceControl_Remove = 3,
		EServiceControl_AddIfNotAdded = 4,
	};

	// Fixed values of the host; the SCM and the registration depend on them.
	static constexpr uint32_t mc_ServiceType = 0x10;                  // own process
	static constexpr uint32_t mc_ControlsAccepted = 7;                // stop, pause and continue, shutdown
	static constexpr uint32_t mc_ControlsAcceptedPreShutdown = 0x107; // NT 6 and later
	static constexpr uint32_t mc_StartType = 2;                       // automatic
	static constexpr uint32_t mc_ErrorControl = 1;                    // normal
	static constexpr uint32_t mc_ManagerAccess = 0x10036;
	static constexpr uint32_t mc_StopFirstWaitHint = 10000;
	static constexpr uint32_t mc_StopWaitHintGrowth = 1500;
	static constexpr uint32_t mc_StopReportPeriod = 1000;
	static constexpr uint32_t mc_FailureResetPeriod = 86400;
	static constexpr uint32_t mc_PreShutdownTimeout = 43200000;
	static constexpr uint32_t mc_PollInterval = 10;
	static constexpr uint32_t mc_ProcessExitWait = 240000;
	// How long a stop may take before the host reports stopped and ends the process itself. The
	// integration's worker needs at most one SDK call's time-out (30 s), the mailer's 10 s and its
	// logouts to wind down; the SCM is told of progress every second meanwhile.
	static constexpr uint32_t mc_StopDeadline = 60000;
	// How long the concrete service may take to record an overdue stop before the process ends anyway.
	static constexpr uint32_t mc_OverdueNoteWait = 5000;
	static constexpr NVel::umint mc_StopThreadStackSize = 0x8000;
	// The handler's answer to a control code it does not handle (ERROR_CALL_NOT_IMPLEMENTED).
	static constexpr uint32_t mc_ControlNotHandled = 120;

	// The platform calls of the service main function, the control handler and an overdue stop. The
	// defaults call RegisterServiceCtrlHandlerExW and SetServiceStatus and end the own process
	// unreported (a null m_fEndProcess means that default too); a test substitutes them to drive the
	// state machine without an SCM. Returns the previous set.
	struct CPlatform
	{
		SERVICE_STATUS_HANDLE (*m_fRegisterHandler)(wchar_t const *_pServiceName, LPHANDLER_FUNCTION_EX _fHandler, void *_pContext) = nullptr;
		BOOL (*m_fReportStatus)(SERVICE_STATUS_HANDLE _hStatus, SERVICE_STATUS const &_Status) = nullptr;
		void (*m_fEndProcess)(uint32_t _ExitCode) = nullptr;
	};
	static CPlatform fs_SetPlatform(CPlatform const &_Platform) noexcept;
	// The stop deadline in milliseconds (mc_StopDeadline unless a test shortens it); returns the previous.
	static uint32_t fs_SetStopDeadline(uint32_t _Milliseconds) noexcept;

	// Throws CException "You cannot have two services running in the same process at once" when a
	// service object exists; the first one stays the process's service.
	CQEService(CStr const &_ServiceName, CStr const &_DisplayName, CStr const &_Description, CDependencies const &_Dependencies);

	CQEService(CQEService const &) = delete;
	CQEService &operator=(CQEService const &) = delete;

	// True when the service runs. Called by the service main function and the run-as-program mode.
	virtual bool f_Start() = 0;
	// Called on the "CQEService_Destroy" thread.
	virtual void f_Stop() = 0;
	virtual void f_Pause() = 0;
	virtual void f_Resume() = 0;
	// f_Stop has not returned within the stop deadline (_Waited milliseconds after the request): the
	// host reports stopped and ends the process next. Called on the stop-report thread while f_Stop
	// still runs; the last chance to record why. The host waits at most mc_OverdueNoteWait for it.
	virtual void f_OnStopOverdue(uint32_t _Waited)
	{
		(void)_Waited;
	}

	// ---------------------------------------------------------------------------------------------
	// Names and the SCM (service_control.cpp)

	static void fs_SetServiceNames(CStr const &_ServiceName, CStr const &_DisplayName, CStr const &_Description, CDependencies const &_Dependencies);
	static CStr fs_GetServiceName();
	static CStr fs_GetDisplayName();
	static CStr fs_GetDescription();

	// What an operation did: m_bDone when the service is as asked afterwards (also when it was so
	// already); m_Text tells, line by line, what the SCM reported and what happened.
	struct CControlResult
	{
		bool m_bDone = false;
		// The SCM has no service of that name.
		bool m_bMissing = false;
		CStr m_Text;
		// The program the registered service runs (from its command line), when it could be read.
		CStr m_ProgramPath;
	};
	// A service name the SCM cannot hold as it stands (fs_ServiceNameFault) asks the SCM nothing: not
	// done, the text says why.
	static CControlResult fs_ServiceControlResult(int32_t _Operation);
	// The longest service name and display name the SCM registers (characters).
	static constexpr NVel::mint mc_MaxServiceNameLength = 256;
	// Why the SCM cannot hold these names as they stand (an empty service name, one that holds "/" or
	// "\", which the SCM refuses, or either name over mc_MaxServiceNameLength); empty when it can. Wine's
	// SCM takes a display name of any length: checked here so that a registration that works under Wine
	// works under Windows too.
	static CStr fs_ServiceNamesFault(CStr const &_ServiceName, CStr const &_DisplayName);
	// fs_ServiceControlResult's m_bDone; stopping a service that is not active counts as success.
	static bool fs_ServiceControl(int32_t _Operation);
	// The start argument with which a stop asks a new process of a service whose process was lost to
	// report stopped at once (the SCM's record then reads stopped); fs_ServiceMain starts nothing then.
	static constexpr wchar_t const *mc_pReportStoppedArgument = L"-ReportStoppedAtOnce";
	// Description, failure actions and pre-shutdown time-out; the calls' results are not checked.
	static bool fs_ConfigureService(SC_HANDLE _hService);

	// The program path quoted unless it begins with a quote, then " -Service " and the service name.
	static NVel::NStr::CWStr fs_MakeBinaryPath(NVel::NStr::CWStr const &_ProgramPath, CStr const &_ServiceName);
	// The program of a registered command line: the quoted part, else up to ".exe" (any letter case),
	// else up to the first blank.
	static NVel::NStr::CWStr fs_ProgramOfBinaryPath(NVel::NStr::CWStr const &_BinaryPath);
	// The folder of a program path (up to its last backslash or slash); empty without one.
	static NVel::NStr::CWStr fs_FolderOfProgram(NVel::NStr::CWStr const &_ProgramPath);
	// Each name NUL-terminated and one more NUL; empty for no dependencies (the platform then gets null).
	static NVel::NContainer::TCVector<wchar_t> fs_MakeDependencyText(CDependencies const &_Dependencies);

	// ---------------------------------------------------------------------------------------------
	// Running as a service (service.cpp)

	// The arguments are not used, except that mc_pReportStoppedArgument reports stopped at once.
	static void WINAPI fs_ServiceMain(DWORD _nArguments, LPWSTR *_pArguments);
	static DWORD WINAPI fs_ControlHandler(DWORD _Control, DWORD _EventType, void *_pEventData, void *_pContext);
	static CThreadPointer fs_StartDestroyThread(CStr const &_Name);
	static CThreadPointer fs_StartDestroyReportThread(CStr const &_Name);
	// Reports progress until the stop thread ends, then stopped; past the stop deadline, stopped and
	// the end of the process.
	static void fs_ReportStopPending();
	static void fs_ClearStatusRecord(SERVICE_STATUS_PROCESS &o_Record) noexcept;

	// A copy of the status record, read under the lock.
	static SERVICE_STATUS fs_GetStatus();
	// The controls accepted on this platform.
	static uint32_t fs_GetControlsAccepted() noexcept;
	static CQEService *fs_GetService() noexcept;

	// ---------------------------------------------------------------------------------------------
	// Run as a program (appobjects/tray/report_window.cpp)

	static constexpr char const *mc_pReportWindowClass = "QEService_ReportWindow";
	static constexpr UINT mc_NotifyMessage = 1044;
	static constexpr UINT mc_NotifyIconId = 257;
	static constexpr UINT mc_NotifyFlags = 7;
	static constexpr DWORD mc_NotifyIconDataSize = 968;
	static constexpr int mc_ProgramIconResource = 101;
	static constexpr NVel::mint mc_TipCapacity = 127;
	static constexpr UINT_PTR mc_MenuPause = 123;
	static constexpr UINT_PTR mc_MenuResume = 124;
	static constexpr UINT_PTR mc_MenuQuit = 125;
	static constexpr UINT_PTR mc_MenuSeparator = 126;
	static constexpr UINT_PTR mc_MenuCancel = 127;
	static constexpr DWORD mc_ProgramLoopSleep = 50;

	// Creates the message-only window once and, with an icon, adds the notification icon.
	static void fs_CreateReportWindow(HICON _hIcon);
	static LRESULT WINAPI fs_ReportWindowProc(HWND _hWindow, UINT _Message, WPARAM _wParam, LPARAM _lParam);
	// The message loop of the run-as-program mode: until WM_QUIT (or GetMessageW fails), with a
	// 50 ms sleep after each message.
	static void fs_RunProgramLoop();
	// Removes the icon (when one was added), destroys the window and unregisters the class; also run
	// at process exit. A later fs_CreateReportWindow creates them afresh.
	static void fs_DestroyReportWindow();
	static HWND fs_GetReportWindow() noexcept;
	// The tip text as it was put into the icon record (empty without an icon).
	static NVel::NStr::CWStr fs_GetReportTip();
	static bool fs_HasReportIcon() noexcept;
	// The tip for a service name: "Double click to quit " + name, each 8-bit character widened, cut to
	// mc_TipCapacity characters.
	static NVel::NStr::CWStr fs_MakeReportTip(CStr const &_ServiceName);

protected:
	// Not virtual: the concrete service is destroyed as its own type. Deletes the stop thread, then
	// the stop-report thread (each is joined), then clears the process's service object.
	~CQEService();

private:

	CThreadPointer m_pStopThread;
	CThreadPointer m_pStopReportThread;
};
