// The host's names and its operations on the Service Control Manager: add, add if not added,
// remove, start and stop, and the configuration written to a registered service.
//
// Every handle opened here is closed before the operation returns (CScHandle). Names the SCM cannot
// hold as they stand (fs_ServiceNamesFault) are refused before the SCM is opened, with the reason: the
// SCM itself answers only "invalid name", and a display name too long for Windows only under Windows.
//
// Add never touches a service of that name that exists already, whoever's it is: deleting a running
// one only marks it, the new registration then fails, and the running service vanishes at its next
// stop. It says whose it is instead (the folder its program runs from). Add if not added points an
// existing registration at this program, and says what it pointed at before.
//
// Start and stop tell what the SCM reports and what they did (CControlResult's text), and their polls
// are bounded: Wine's SCM never ends a pending state by itself (measured: a service stop-pending for
// minutes stays so). Before they act they check that the process the SCM names still lives: Wine's
// SCM does not notice a service process that died without reporting stopped (kill -9, a crash) and
// keeps reporting the service running, with its old process id until a control fails on it, then
// with none (measured). Such a service is recovered the ways Wine's SCM allows (measured): its
// StartService starts a new process whatever state it keeps; a stop asks that new process, through
// mc_pReportStoppedArgument, to report stopped at once, which leaves the record stopped.

#include "appobjects/service/service.h"

#include <cwchar>

#include "appobjects/service/service_records.h"
#include "vel/format/format.h"
#include "vel/runtime/system/system_error.h"
#include "vel/str/mstr.h"


using NVel::NThread::CMutual;
using NVel::NThread::TCLock;
using NVel::NStr::CMStr;
using NVel::NStr::CWStr;

namespace
{
	// Fixed text: the registration's reboot message.
	constexpr char mc_pRebootMessagePrefix[] = "Rebooting the server in response to crash of ";
	constexpr char mc_pRebootMessageSuffix[] = " crash.";

	// What start and stop print: the SCM's report first, then what happened.
	constexpr char mc_pReports[] = "The service manager reports {} {}{}.";
	constexpr char mc_pProcess[] = " (process {})";
	constexpr char mc_pNoManager[] = "The service manager cannot be opened: {}";
	constexpr char mc_pNoService[] = "The service {} cannot be opened: {}";
	constexpr char mc_pNoStatus[] = "The service manager does not report the state of {}: {}";
	constexpr char mc_pAlreadyRunning[] = "It runs already; nothing to do.";
	constexpr char mc_pAlreadyStopped[] = "It is stopped already; nothing to do.";
	constexpr char mc_pProcessGone[] = "Its process has ended without reporting stopped, which the service manager does not notice.";
	constexpr char mc_pStartingAgain[] = "Starting it again.";
	constexpr char mc_pTellingStopped[] = "Telling the service manager that it stopped (a start that reports stopped at once).";
	constexpr char mc_pStartFailed[] = "The start failed: {}";
	constexpr char mc_pStopFailed[] = "The stop failed: {}";
	constexpr char mc_pStopUnanswered[] = "The service did not answer the stop request in the service manager's time ({}); waiting for it to stop all the same.";
	constexpr char mc_pStillPending[] = "It is still {} after {} seconds.";
	constexpr char mc_pNowRunning[] = "Started: the service manager reports it running (process {}).";
	constexpr char mc_pStoppedAtOnce[] = "It stopped again at once (exit code {}).";
	constexpr char mc_pNowStopped[] = "Stopped: the service manager reports it stopped.";
	constexpr char mc_pProcessEnded[] = "Its process {} has ended.";
	constexpr char mc_pProcessStillRuns[] = "Its process {} still runs {} seconds after the stop.";
	constexpr char mc_pNotActive[] = "It is not active; nothing to stop.";
	constexpr char mc_pRecoverByHand[] = "To clear the service manager's record: -RemoveService, then -AddService and -StartService.";
	// What add, add if not added and remove print.
	constexpr char mc_pAdded[] = "Added the service {} (\"{}\"), started automatically with the system: {}";
	constexpr char mc_pAddFailedBecause[] = "The service {} cannot be added: {}";
	constexpr char mc_pNameInUse[] = "The service {} exists already ({}), its program in {}: it is left as it is.";
	constexpr char mc_pNameInUseUnread[] = "A service {} exists already (the service manager does not show it: {}): it is left as it is.";
	constexpr char mc_pInUseHere[] = "That is this program's folder: -AddServiceIfNotAdded keeps it (and points it at this program); "
									 "-RemoveService, then -AddService, registers it anew.";
	constexpr char mc_pInUseElsewhere[] = "This program is in {}: to add it as well, give it an instance name of its own (-AddService <name>).";
	constexpr char mc_pUnknownFolder[] = "an unknown folder (its configuration cannot be read: {})";
	constexpr char mc_pStateProcess[] = ", process {}";
	constexpr char mc_pKeptPointed[] = "The service {} exists already ({}); its registration now names this program: {} (before: {}).";
	constexpr char mc_pKeptUntilRestart[] = "Its process runs the program it started with until the service starts again.";
	constexpr char mc_pKeptSame[] = "The service {} exists already ({}) with this program; its configuration is written again.";
	constexpr char mc_pKeptAsIs[] = "The service {} exists already ({}); its registration names {}.";
	constexpr char mc_pKeptNotPointed[] = "Its program cannot be changed to this one: {}";
	constexpr char mc_pRemoved[] = "Removed the service {}.";
	constexpr char mc_pRemoveMarked[] = "The service {} is marked for removal: the service manager removes it once no program holds it open.";
	// How long a deleted service may stay held open before the text says so.
	constexpr DWORD mc_RemovalWaitMilliseconds = 20000;
	constexpr char mc_pNothingToRemove[] = "There is no service {}; nothing to remove.";
	constexpr char mc_pRemoveFailedBecause[] = "The service {} cannot be removed: {}";
	// Before any operation: the names as given, then why.
	constexpr char mc_pNamesRefused[] = "The service name \"{}\" cannot be used: {}. Nothing was asked of the service manager.";

	// The SCM's state names, by state number (1 to 7).
	constexpr char const *mc_pStateNames[] = {"in an unknown state", "stopped", "start-pending", "stop-pending", "running", "continue-pending",
		"pause-pending", "paused"};

	// The longest start and stop wait for the SCM to leave a pending state: a start needs the service
	// main function's report, a stop at most the host's stop deadline.
	constexpr uint32_t mc_StartWaitMs = 60000;
	constexpr uint32_t mc_StopWaitMs = CQEService::mc_StopDeadline + 30000;

	class CScHandle
	{
	public:
		explicit CScHandle(SC_HANDLE _hHandle = nullptr) noexcept
			: m_hHandle(_hHandle)
		{
		}
		~CScHandle()
		{
			if (m_hHandle)
				CloseServiceHandle(m_hHandle);
		}
		CScHandle(CScHandle const &) = delete;
		CScHandle &operator=(CScHandle const &) = delete;

		SC_HANDLE f_Get() const noexcept
		{
			return m_hHandle;
		}
		void f_Set(SC_HANDLE _hHandle) noexcept
		{
			if (m_hHandle)
				CloseServiceHandle(m_hHandle);
			m_hHandle = _hHandle;
		}
		explicit operator bool() const noexcept
		{
			return m_hHandle != nullptr;
		}

	private:
		SC_HANDLE m_hHandle;
	};

	class CProcessHandle
	{
	public:
		~CProcessHandle()
		{
			if (m_hHandle)
				CloseHandle(m_hHandle);
		}
		HANDLE m_hHandle = nullptr;
	};

	CWStr fg_Wide(CQEService::CStr const &_Text)
	{
		return CMStr(_Text).f_GetWStrUTF16();
	}

	// The names as they stand, copied under the lock.
	struct CNames
	{
		CWStr m_ServiceName;
		CWStr m_DisplayName;
		CWStr m_Description;
		NVel::NContainer::TCVector<wchar_t> m_Dependencies;

		CNames()
		{
			auto &Records = NQEService::fg_GetServiceRecords();
			TCLock<CMutual> Lock(Records.m_StatusLock);
			m_ServiceName = fg_Wide(Records.m_ServiceName);
			m_DisplayName = fg_Wide(Records.m_DisplayName);
			m_Description = fg_Wide(Records.m_Description);
			m_Dependencies = CQEService::fs_MakeDependencyText(Records.m_Dependencies);
		}

		wchar_t const *f_GetDependencies() const noexcept
		{
			return m_Dependencies.f_GetLen() ? m_Dependencies.f_GetArray() : nullptr;
		}
	};

	CWStr fg_GetProgramPathWindows()
	{
		NVel::NContainer::TCVector<wchar_t> Buffer;
		Buffer.f_SetLen(1024);
		for (;;)
		{
			DWORD Length = GetModuleFileNameW(nullptr, Buffer.f_GetArray(), DWORD(Buffer.f_GetLen()));
			if (Length < Buffer.f_GetLen())
				return CWStr::fs_FromUTF16(Buffer.f_GetArray(), NVel::mint(Length));
			Buffer.f_SetLen(Buffer.f_GetLen() * 2);
		}
	}

	template <typename... tp_CArgs>
	CQEService::CStr fg_Format(char const *_pPattern, tp_CArgs const &...p_Args)
	{
		NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(_pPattern);
		(Format.f_AddArgument(p_Args), ...);
		return Format.f_GetStr();
	}

	CQEService::CStr fg_ErrorText(DWORD _Error)
	{
		return fg_Format("{} ({})", NVel::NSys::fg_GetSystemErrorStr(_Error).f_GetStr(), uint32_t(_Error));
	}

	// The SCM's state of a service and the process it names.
	struct CServiceStatus
	{
		DWORD m_State = 0;
		DWORD m_ProcessId = 0;
		DWORD m_Win32ExitCode = 0;
	};

	bool fg_QueryProcessStatus(SC_HANDLE _hService, CServiceStatus &o_Status)
	{
		SERVICE_STATUS_PROCESS Status;
		CQEService::fs_ClearStatusRecord(Status);
		DWORD Needed = 0;
		if (!QueryServiceStatusEx(_hService, SC_STATUS_PROCESS_INFO, (BYTE *)&Status, sizeof(Status), &Needed))
			return false;
		o_Status.m_State = Status.dwCurrentState;
		o_Status.m_ProcessId = Status.dwProcessId;
		o_Status.m_Win32ExitCode = Status.dwWin32ExitCode;
		return true;
	}

	// Waits while the state reads _Pending, at most _Milliseconds; false when it still does (or the
	// query failed: then o_Status keeps the last state read).
	bool fg_WaitWhile(SC_HANDLE _hService, DWORD _Pending, uint32_t _Milliseconds, CServiceStatus &o_Status)
	{
		ULONGLONG Deadline = GetTickCount64() + _Milliseconds;
		for (;;)
		{
			if (!fg_QueryProcessStatus(_hService, o_Status))
				return false;
			if (o_Status.m_State != _Pending)
				return true;
			if (GetTickCount64() >= Deadline)
				return false;
			Sleep(CQEService::mc_PollInterval);
		}
	}

	bool fg_WaitUntil(SC_HANDLE _hService, DWORD _State, uint32_t _Milliseconds, CServiceStatus &o_Status)
	{
		ULONGLONG Deadline = GetTickCount64() + _Milliseconds;
		for (;;)
		{
			if (!fg_QueryProcessStatus(_hService, o_Status))
				return false;
			if (o_Status.m_State == _State)
				return true;
			if (GetTickCount64() >= Deadline)
				return false;
			Sleep(CQEService::mc_PollInterval);
		}
	}

	char const *fg_StateName(DWORD _State)
	{
		return _State >= 1 && _State <= 7 ? mc_pStateNames[_State] : mc_pStateNames[0];
	}

	// Whether the process the SCM names for a service that it does not report stopped still runs. No
	// process id at all while not stopped is Wine's record of a process it found gone.
	bool fg_IsProcessGone(CServiceStatus const &_Status)
	{
		if (_Status.m_State == SERVICE_STOPPED)
			return false;
		if (_Status.m_ProcessId == 0)
			return true;
		HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, _Status.m_ProcessId);
		if (!hProcess)
			return GetLastError() == ERROR_INVALID_PARAMETER; // no such process
		DWORD ExitCode = STILL_ACTIVE;
		bool bGone = GetExitCodeProcess(hProcess, &ExitCode) && ExitCode != STILL_ACTIVE;
		CloseHandle(hProcess);
		return bGone;
	}

	CQEService::CStr fg_Narrow(CWStr const &_Text)
	{
		return CMStr(_Text).f_GetStrEncoded(false, true);
	}

	// The registered command line of a service; ERROR_SUCCESS or the system's error.
	DWORD fg_QueryBinaryPath(SC_HANDLE _hService, CWStr &o_BinaryPath)
	{
		DWORD Needed = 0;
		if (!QueryServiceConfigW(_hService, nullptr, 0, &Needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
			return GetLastError();
		NVel::NContainer::TCVector<uint64_t> Buffer;
		Buffer.f_SetLen((Needed + 7) / 8 + 1);
		auto *pConfig = (QUERY_SERVICE_CONFIGW *)Buffer.f_GetArray();
		if (!QueryServiceConfigW(_hService, pConfig, DWORD(Buffer.f_GetLen() * 8), &Needed))
			return GetLastError();
		o_BinaryPath = pConfig->lpBinaryPathName ? CWStr::fs_FromUTF16(pConfig->lpBinaryPathName) : CWStr();
		return ERROR_SUCCESS;
	}

	bool fg_SameFolder(CWStr const &_Left, CWStr const &_Right)
	{
		auto fTrimmed = [](CWStr const &_Folder) {
			int Length = int(_Folder.f_GetLen());
			while (Length > 0 && (_Folder.f_GetStr()[Length - 1] == L'\\' || _Folder.f_GetStr()[Length - 1] == L'/'))
				--Length;
			return Length;
		};
		int LeftLength = fTrimmed(_Left);
		int RightLength = fTrimmed(_Right);
		if (LeftLength != RightLength)
			return false;
		for (int i = 0; i < LeftLength; ++i)
		{
			wchar_t Left = _Left.f_GetStr()[i] == L'/' ? L'\\' : _Left.f_GetStr()[i];
			wchar_t Right = _Right.f_GetStr()[i] == L'/' ? L'\\' : _Right.f_GetStr()[i];
			if (Left != Right && CompareStringOrdinal(&Left, 1, &Right, 1, TRUE) != CSTR_EQUAL)
				return false;
		}
		return true;
	}

	// Collects the lines of a result.
	struct CResultText
	{
		CQEService::CControlResult m_Result;

		void f_Line(CQEService::CStr const &_Line)
		{
			if (!m_Result.m_Text.f_IsEmpty())
				m_Result.m_Text += "\n";
			m_Result.m_Text += _Line;
		}
		void f_Reports(CQEService::CStr const &_Name, CServiceStatus const &_Status)
		{
			CQEService::CStr Process = _Status.m_ProcessId ? fg_Format(mc_pProcess, uint32_t(_Status.m_ProcessId)) : CQEService::CStr();
			f_Line(fg_Format(mc_pReports, _Name, fg_StateName(_Status.m_State), Process));
		}
		CQEService::CControlResult f_Done(bool _bDone)
		{
			m_Result.m_bDone = _bDone;
			return m_Result;
		}
	};

	// Opens the service for an operation; on failure the result says why.
	bool fg_OpenService(SC_HANDLE _hManager, CQEService::CStr const &_Name, CNames const &_Names, DWORD _Access, CScHandle &o_Service,
		CServiceStatus &o_Status, CResultText &o_Text)
	{
		SC_HANDLE hService = OpenServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), _Access | SERVICE_QUERY_CONFIG);
		if (!hService)
		{
			DWORD Error = GetLastError();
			o_Text.m_Result.m_bMissing = Error == ERROR_SERVICE_DOES_NOT_EXIST;
			o_Text.f_Line(fg_Format(mc_pNoService, _Name, fg_ErrorText(Error)));
			return false;
		}
		o_Service.f_Set(hService);
		CWStr BinaryPath;
		if (fg_QueryBinaryPath(hService, BinaryPath) == ERROR_SUCCESS)
			o_Text.m_Result.m_ProgramPath = fg_Narrow(CQEService::fs_ProgramOfBinaryPath(BinaryPath));
		if (!fg_QueryProcessStatus(hService, o_Status))
		{
			o_Text.f_Line(fg_Format(mc_pNoStatus, _Name, fg_ErrorText(GetLastError())));
			return false;
		}
		o_Text.f_Reports(_Name, o_Status);
		return true;
	}

	// StartServiceW, then the wait for the service main function's first report.
	void fg_StartAndWait(SC_HANDLE _hService, DWORD _nArguments, wchar_t const **_pArguments, CServiceStatus &o_Status, CResultText &o_Text)
	{
		if (!StartServiceW(_hService, _nArguments, _pArguments))
		{
			o_Text.f_Line(fg_Format(mc_pStartFailed, fg_ErrorText(GetLastError())));
			return;
		}
		if (!fg_WaitWhile(_hService, SERVICE_START_PENDING, mc_StartWaitMs, o_Status) && o_Status.m_State == SERVICE_START_PENDING)
			o_Text.f_Line(fg_Format(mc_pStillPending, fg_StateName(o_Status.m_State), mc_StartWaitMs / 1000));
	}

	CQEService::CControlResult fg_Start(SC_HANDLE _hManager, CNames const &_Names)
	{
		CQEService::CStr Name = CQEService::fs_GetServiceName();
		CResultText Text;
		CScHandle hService;
		CServiceStatus Status;
		if (!fg_OpenService(_hManager, Name, _Names, SERVICE_START | SERVICE_QUERY_STATUS, hService, Status, Text))
			return Text.f_Done(false);
		if (Status.m_State != SERVICE_STOPPED)
		{
			if (!fg_IsProcessGone(Status))
			{
				Text.f_Line(mc_pAlreadyRunning);
				return Text.f_Done(Status.m_State == SERVICE_START_PENDING || Status.m_State == SERVICE_RUNNING);
			}
			Text.f_Line(mc_pProcessGone);
			Text.f_Line(mc_pStartingAgain);
		}
		fg_StartAndWait(hService.f_Get(), 0, nullptr, Status, Text);
		if (Status.m_State == SERVICE_RUNNING)
		{
			Text.f_Line(fg_Format(mc_pNowRunning, uint32_t(Status.m_ProcessId)));
			return Text.f_Done(true);
		}
		if (Status.m_State == SERVICE_STOPPED)
			Text.f_Line(fg_Format(mc_pStoppedAtOnce, uint32_t(Status.m_Win32ExitCode)));
		return Text.f_Done(false);
	}

	// A service whose process is gone: a start whose service main function only reports stopped.
	CQEService::CControlResult fg_RecoverStopped(SC_HANDLE _hService, CServiceStatus &io_Status, CResultText &io_Text)
	{
		io_Text.f_Line(mc_pProcessGone);
		io_Text.f_Line(mc_pTellingStopped);
		// Wine's StartService answers 1053 (request time-out) for a service that reports stopped at once
		// (measured); what counts is the state the SCM keeps afterwards.
		wchar_t const *Arguments[] = {CQEService::mc_pReportStoppedArgument};
		DWORD StartError = StartServiceW(_hService, 1, Arguments) ? 0 : GetLastError();
		if (fg_WaitUntil(_hService, SERVICE_STOPPED, mc_StartWaitMs, io_Status))
		{
			io_Text.f_Line(mc_pNowStopped);
			return io_Text.f_Done(true);
		}
		if (StartError)
			io_Text.f_Line(fg_Format(mc_pStartFailed, fg_ErrorText(StartError)));
		io_Text.f_Reports(CQEService::fs_GetServiceName(), io_Status);
		io_Text.f_Line(mc_pRecoverByHand);
		return io_Text.f_Done(false);
	}

	CQEService::CControlResult fg_Stop(SC_HANDLE _hManager, CNames const &_Names)
	{
		CQEService::CStr Name = CQEService::fs_GetServiceName();
		CResultText Text;
		CScHandle hService;
		CServiceStatus Status;
		if (!fg_OpenService(_hManager, Name, _Names, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS, hService, Status, Text))
			return Text.f_Done(false);
		if (Status.m_State == SERVICE_STOPPED)
		{
			Text.f_Line(mc_pAlreadyStopped);
			return Text.f_Done(true);
		}
		if (fg_IsProcessGone(Status))
			return fg_RecoverStopped(hService.f_Get(), Status, Text);

		CProcessHandle Process;
		DWORD ProcessId = Status.m_ProcessId;
		if (ProcessId != 0)
			Process.m_hHandle = OpenProcess(SYNCHRONIZE, FALSE, ProcessId);

		SERVICE_STATUS Reply;
		if (!ControlService(hService.f_Get(), SERVICE_CONTROL_STOP, &Reply))
		{
			DWORD Error = GetLastError();
			if (Error == ERROR_SERVICE_NOT_ACTIVE)
			{
				Text.f_Line(mc_pNotActive);
				return Text.f_Done(true);
			}
			// The process may have gone just now: the failed control is how Wine's SCM finds out.
			if (fg_QueryProcessStatus(hService.f_Get(), Status) && fg_IsProcessGone(Status))
				return fg_RecoverStopped(hService.f_Get(), Status, Text);
			// The request is on its way all the same: on a starved machine the handler answers after the
			// SCM stopped waiting (Wine's waits 10 s), and the service stops; the wait below says whether.
			if (Error != ERROR_SERVICE_REQUEST_TIMEOUT)
			{
				Text.f_Line(fg_Format(mc_pStopFailed, fg_ErrorText(Error)));
				return Text.f_Done(false);
			}
			Text.f_Line(fg_Format(mc_pStopUnanswered, fg_ErrorText(Error)));
		}
		if (!fg_WaitUntil(hService.f_Get(), SERVICE_STOPPED, mc_StopWaitMs, Status))
		{
			Text.f_Line(fg_Format(mc_pStillPending, fg_StateName(Status.m_State), mc_StopWaitMs / 1000));
			return Text.f_Done(false);
		}
		Text.f_Line(mc_pNowStopped);
		if (Process.m_hHandle)
		{
			if (WaitForSingleObject(Process.m_hHandle, CQEService::mc_ProcessExitWait) != WAIT_OBJECT_0)
			{
				Text.f_Line(fg_Format(mc_pProcessStillRuns, uint32_t(ProcessId), CQEService::mc_ProcessExitWait / 1000));
				return Text.f_Done(false);
			}
			Text.f_Line(fg_Format(mc_pProcessEnded, uint32_t(ProcessId)));
		}
		return Text.f_Done(true);
	}

	// An existing service is deleted; a missing one is no error.
	CQEService::CControlResult fg_Remove(SC_HANDLE _hManager, CNames const &_Names)
	{
		CQEService::CStr Name = CQEService::fs_GetServiceName();
		CResultText Text;
		{
			CScHandle hService(OpenServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), DELETE));
			if (!hService)
			{
				DWORD Error = GetLastError();
				if (Error != ERROR_SERVICE_DOES_NOT_EXIST)
				{
					Text.f_Line(fg_Format(mc_pRemoveFailedBecause, Name, fg_ErrorText(Error)));
					return Text.f_Done(false);
				}
				Text.m_Result.m_bMissing = true;
				Text.f_Line(fg_Format(mc_pNothingToRemove, Name));
				return Text.f_Done(true);
			}
			if (!DeleteService(hService.f_Get()))
			{
				DWORD Error = GetLastError();
				if (Error != ERROR_SERVICE_MARKED_FOR_DELETE)
				{
					Text.f_Line(fg_Format(mc_pRemoveFailedBecause, Name, fg_ErrorText(Error)));
					return Text.f_Done(false);
				}
			}
		}
		// The SCM removes a deleted service once its last handle closes. A program may hold one; so does,
		// for a moment, the service's own process that has just ended: the service manager lets its handles
		// go only when it notices the process went (seconds on a loaded machine). So the removal is waited
		// for a while before the text says that something still holds it.
		ULONGLONG const Deadline = GetTickCount64() + mc_RemovalWaitMilliseconds;
		bool bRemoved = false;
		while (true)
		{
			CScHandle hStill(OpenServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), SERVICE_QUERY_STATUS));
			if (!hStill && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
			{
				bRemoved = true;
				break;
			}
			if (GetTickCount64() >= Deadline)
				break;
			Sleep(50);
		}
		Text.f_Line(fg_Format(bRemoved ? mc_pRemoved : mc_pRemoveMarked, Name));
		return Text.f_Done(true);
	}

	// How a service that exists reads: its state (and process) as the SCM reports it.
	CQEService::CStr fg_StateText(SC_HANDLE _hService, bool &o_bStopped)
	{
		o_bStopped = false;
		CServiceStatus Status;
		if (!fg_QueryProcessStatus(_hService, Status))
			return fg_Format("state unknown: {}", fg_ErrorText(GetLastError()));
		o_bStopped = Status.m_State == SERVICE_STOPPED;
		CQEService::CStr Process = Status.m_ProcessId ? fg_Format(mc_pStateProcess, uint32_t(Status.m_ProcessId)) : CQEService::CStr();
		return CQEService::CStr(fg_StateName(Status.m_State)) + Process;
	}

	// A service of the name exists: it stays as it is, and the text says whose it is.
	void fg_RefuseNameInUse(SC_HANDLE _hService, CQEService::CStr const &_Name, CResultText &o_Text)
	{
		CWStr BinaryPath;
		DWORD Error = fg_QueryBinaryPath(_hService, BinaryPath);
		bool bStopped = false;
		CQEService::CStr State = fg_StateText(_hService, bStopped);
		if (Error != ERROR_SUCCESS)
		{
			o_Text.f_Line(fg_Format(mc_pNameInUse, _Name, State, fg_Format(mc_pUnknownFolder, fg_ErrorText(Error))));
			return;
		}
		CWStr Program = CQEService::fs_ProgramOfBinaryPath(BinaryPath);
		o_Text.m_Result.m_ProgramPath = fg_Narrow(Program);
		CWStr Folder = CQEService::fs_FolderOfProgram(Program);
		CWStr OwnFolder = CQEService::fs_FolderOfProgram(fg_GetProgramPathWindows());
		o_Text.f_Line(fg_Format(mc_pNameInUse, _Name, State, fg_Narrow(Folder)));
		if (fg_SameFolder(Folder, OwnFolder))
			o_Text.f_Line(mc_pInUseHere);
		else
			o_Text.f_Line(fg_Format(mc_pInUseElsewhere, fg_Narrow(OwnFolder)));
	}

	CQEService::CControlResult fg_Add(SC_HANDLE _hManager, CNames const &_Names)
	{
		CQEService::CStr Name = CQEService::fs_GetServiceName();
		CResultText Text;
		{
			CScHandle hExisting(OpenServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
			if (hExisting)
			{
				fg_RefuseNameInUse(hExisting.f_Get(), Name, Text);
				return Text.f_Done(false);
			}
			DWORD Error = GetLastError();
			// A name the SCM holds but will not show (no access) is in use all the same.
			if (Error != ERROR_SERVICE_DOES_NOT_EXIST)
			{
				Text.f_Line(fg_Format(mc_pNameInUseUnread, Name, fg_ErrorText(Error)));
				return Text.f_Done(false);
			}
		}
		CWStr BinaryPath = CQEService::fs_MakeBinaryPath(fg_GetProgramPathWindows(), Name);
		CScHandle hService(CreateServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), _Names.m_DisplayName.f_GetStr(), SERVICE_ALL_ACCESS,
			CQEService::mc_ServiceType, CQEService::mc_StartType, CQEService::mc_ErrorControl, BinaryPath.f_GetStr(), nullptr, nullptr,
			_Names.f_GetDependencies(), nullptr, nullptr));
		if (!hService)
		{
			// Also a service of the name added in the meantime (1073) or one marked for removal (1072).
			Text.f_Line(fg_Format(mc_pAddFailedBecause, Name, fg_ErrorText(GetLastError())));
			return Text.f_Done(false);
		}
		CQEService::fs_ConfigureService(hService.f_Get());
		Text.m_Result.m_ProgramPath = fg_Narrow(fg_GetProgramPathWindows());
		Text.f_Line(fg_Format(mc_pAdded, Name, fg_Narrow(_Names.m_DisplayName), fg_Narrow(BinaryPath)));
		return Text.f_Done(true);
	}

	CQEService::CControlResult fg_AddIfNotAdded(SC_HANDLE _hManager, CNames const &_Names)
	{
		CScHandle hService(OpenServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS));
		if (!hService)
			return fg_Add(_hManager, _Names);
		CQEService::CStr Name = CQEService::fs_GetServiceName();
		CResultText Text;
		bool bStopped = false;
		CQEService::CStr State = fg_StateText(hService.f_Get(), bStopped);
		CWStr OldBinaryPath;
		if (fg_QueryBinaryPath(hService.f_Get(), OldBinaryPath) == ERROR_SUCCESS)
		{
			CWStr BinaryPath = CQEService::fs_MakeBinaryPath(fg_GetProgramPathWindows(), Name);
			if (!ChangeServiceConfigW(hService.f_Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, BinaryPath.f_GetStr(), nullptr, nullptr,
					_Names.f_GetDependencies(), nullptr, nullptr, nullptr))
			{
				Text.m_Result.m_ProgramPath = fg_Narrow(CQEService::fs_ProgramOfBinaryPath(OldBinaryPath));
				DWORD Error = GetLastError();
				Text.f_Line(fg_Format(mc_pKeptAsIs, Name, State, fg_Narrow(OldBinaryPath)));
				Text.f_Line(fg_Format(mc_pKeptNotPointed, fg_ErrorText(Error)));
			}
			else
			{
				Text.m_Result.m_ProgramPath = fg_Narrow(fg_GetProgramPathWindows());
				if (wcscmp(OldBinaryPath.f_GetStr(), BinaryPath.f_GetStr()) == 0)
					Text.f_Line(fg_Format(mc_pKeptSame, Name, State));
				else
				{
					Text.f_Line(fg_Format(mc_pKeptPointed, Name, State, fg_Narrow(BinaryPath), fg_Narrow(OldBinaryPath)));
					if (!bStopped)
						Text.f_Line(mc_pKeptUntilRestart);
				}
			}
		}
		CQEService::fs_ConfigureService(hService.f_Get());
		// The service exists, which is what was asked, even when its program could not be changed.
		return Text.f_Done(true);
	}
}

void CQEService::fs_SetServiceNames(CStr const &_ServiceName, CStr const &_DisplayName, CStr const &_Description, CDependencies const &_Dependencies)
{
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	Records.m_ServiceName = _ServiceName;
	Records.m_DisplayName = _DisplayName;
	Records.m_Description = _Description;
	Records.m_Dependencies = _Dependencies;
}

CQEService::CStr CQEService::fs_GetServiceName()
{
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	return Records.m_ServiceName;
}

CQEService::CStr CQEService::fs_GetDisplayName()
{
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	return Records.m_DisplayName;
}

CQEService::CStr CQEService::fs_GetDescription()
{
	auto &Records = NQEService::fg_GetServiceRecords();
	TCLock<CMutual> Lock(Records.m_StatusLock);
	return Records.m_Description;
}

CWStr CQEService::fs_MakeBinaryPath(CWStr const &_ProgramPath, CStr const &_ServiceName)
{
	CWStr Path;
	if (_ProgramPath.f_GetStr()[0] == L'"')
		Path = _ProgramPath;
	else
		Path = CWStr(L"\"") + _ProgramPath + L"\"";
	return Path + L" -Service " + fg_Wide(_ServiceName);
}

CWStr CQEService::fs_ProgramOfBinaryPath(CWStr const &_BinaryPath)
{
	wchar_t const *pStart = _BinaryPath.f_GetStr();
	while (*pStart == L' ' || *pStart == L'\t')
		++pStart;
	wchar_t const *pEnd = nullptr;
	if (*pStart == L'"')
	{
		++pStart;
		pEnd = pStart;
		while (*pEnd && *pEnd != L'"')
			++pEnd;
	}
	else
	{
		// Unquoted, a program path with blanks is ambiguous: the first ".exe" ends it, as it would for
		// most readers of the registration.
		for (wchar_t const *pChar = pStart; *pChar && !pEnd; ++pChar)
		{
			if (pChar[0] == L'.' && (pChar[1] | 0x20) == L'e' && (pChar[2] | 0x20) == L'x' && (pChar[3] | 0x20) == L'e'
				&& (pChar[4] == 0 || pChar[4] == L' ' || pChar[4] == L'\t'))
				pEnd = pChar + 4;
		}
		if (!pEnd)
		{
			pEnd = pStart;
			while (*pEnd && *pEnd != L' ' && *pEnd != L'\t')
				++pEnd;
		}
	}
	return CWStr::fs_FromUTF16(pStart, NVel::mint(pEnd - pStart));
}

CWStr CQEService::fs_FolderOfProgram(CWStr const &_ProgramPath)
{
	wchar_t const *pText = _ProgramPath.f_GetStr();
	wchar_t const *pLast = nullptr;
	for (wchar_t const *pChar = pText; *pChar; ++pChar)
	{
		if (*pChar == L'\\' || *pChar == L'/')
			pLast = pChar;
	}
	if (!pLast)
		return CWStr();
	return CWStr::fs_FromUTF16(pText, NVel::mint(pLast - pText));
}

NVel::NContainer::TCVector<wchar_t> CQEService::fs_MakeDependencyText(CDependencies const &_Dependencies)
{
	NVel::NContainer::TCVector<wchar_t> Text;
	if (_Dependencies.f_GetLen() == 0)
		return Text;
	for (NVel::umint i = 0; i < _Dependencies.f_GetLen(); ++i)
	{
		CWStr Name = fg_Wide(_Dependencies[i]);
		for (wchar_t const *pChar = Name.f_GetStr(); *pChar; ++pChar)
			Text.f_Insert(*pChar);
		Text.f_Insert(L'\0');
	}
	Text.f_Insert(L'\0');
	return Text;
}

bool CQEService::fs_ConfigureService(SC_HANDLE _hService)
{
	CNames Names;
	SERVICE_DESCRIPTIONW Description{};
	Description.lpDescription = const_cast<wchar_t *>(Names.m_Description.f_GetStr());
	ChangeServiceConfig2W(_hService, SERVICE_CONFIG_DESCRIPTION, &Description);

	CWStr RebootMessage = CWStr(mc_pRebootMessagePrefix) + Names.m_DisplayName + mc_pRebootMessageSuffix;
	SC_ACTION Actions[3] = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 0}, {SC_ACTION_NONE, 0}};
	SERVICE_FAILURE_ACTIONSW FailureActions{};
	FailureActions.dwResetPeriod = mc_FailureResetPeriod;
	FailureActions.lpRebootMsg = const_cast<wchar_t *>(RebootMessage.f_GetStr());
	FailureActions.lpCommand = const_cast<wchar_t *>(L"");
	FailureActions.cActions = 3;
	FailureActions.lpsaActions = Actions;
	ChangeServiceConfig2W(_hService, SERVICE_CONFIG_FAILURE_ACTIONS, &FailureActions);

	if (fs_GetControlsAccepted() == mc_ControlsAcceptedPreShutdown)
	{
		SERVICE_PRESHUTDOWN_INFO PreShutdown{};
		PreShutdown.dwPreshutdownTimeout = mc_PreShutdownTimeout;
		ChangeServiceConfig2W(_hService, SERVICE_CONFIG_PRESHUTDOWN_INFO, &PreShutdown);
	}
	return true;
}

bool CQEService::fs_ServiceControl(int32_t _Operation)
{
	return fs_ServiceControlResult(_Operation).m_bDone;
}

CQEService::CStr CQEService::fs_ServiceNamesFault(CStr const &_ServiceName, CStr const &_DisplayName)
{
	if (_ServiceName.f_IsEmpty())
		return CStr("it is empty");
	for (char const *pChar = _ServiceName.f_GetStr(); *pChar; ++pChar)
	{
		if (*pChar == '/' || *pChar == '\\')
			return fg_Format("it holds '{}', which the service manager refuses", CStr(*pChar == '/' ? "/" : "\\"));
	}
	NVel::mint NameLength = fg_Wide(_ServiceName).f_GetLen();
	if (NameLength > mc_MaxServiceNameLength)
		return fg_Format("it is {} characters long, and the service manager takes at most {}", NameLength, mc_MaxServiceNameLength);
	NVel::mint DisplayLength = fg_Wide(_DisplayName).f_GetLen();
	if (DisplayLength > mc_MaxServiceNameLength)
		return fg_Format("its display name \"{}\" is {} characters long, and the service manager takes at most {}", _DisplayName, DisplayLength,
			mc_MaxServiceNameLength);
	return CStr();
}

CQEService::CControlResult CQEService::fs_ServiceControlResult(int32_t _Operation)
{
	CControlResult Result;
	{
		CStr Name = fs_GetServiceName();
		CStr Fault = fs_ServiceNamesFault(Name, fs_GetDisplayName());
		if (!Fault.f_IsEmpty())
		{
			Result.m_Text = fg_Format(mc_pNamesRefused, Name, Fault);
			return Result;
		}
	}
	CScHandle hManager(OpenSCManagerW(nullptr, nullptr, mc_ManagerAccess));
	if (!hManager)
	{
		Result.m_Text = fg_Format(mc_pNoManager, fg_ErrorText(GetLastError()));
		return Result;
	}
	CNames Names;
	switch (_Operation)
	{
	case EServiceControl_Start:
		return fg_Start(hManager.f_Get(), Names);
	case EServiceControl_Stop:
		return fg_Stop(hManager.f_Get(), Names);
	case EServiceControl_Add:
		return fg_Add(hManager.f_Get(), Names);
	case EServiceControl_Remove:
		return fg_Remove(hManager.f_Get(), Names);
	case EServiceControl_AddIfNotAdded:
		return fg_AddIfNotAdded(hManager.f_Get(), Names);
	default:
		return Result;
	}
}
