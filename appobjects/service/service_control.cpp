// The host's names and its operations on the Service Control Manager: add, add if not added,
// remove, start and stop, and the configuration written to a registered service.
//
// Every handle opened here is closed before the operation returns (CScHandle). The start and stop
// polls have no time limit of their own: the SCM itself ends a start-pending or stop-pending state
// that outlives the service's wait hints, and a failed query ends the poll.

#include "appobjects/service/service.h"

#include "appobjects/service/service_records.h"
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

	bool fg_QueryStatus(SC_HANDLE _hService, SERVICE_STATUS &o_Status)
	{
		return QueryServiceStatus(_hService, &o_Status) != 0;
	}

	bool fg_Start(SC_HANDLE _hManager, CNames const &_Names)
	{
		CScHandle hService(OpenServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), SERVICE_START | SERVICE_QUERY_STATUS));
		if (!hService)
			return false;
		SERVICE_STATUS Status;
		if (!fg_QueryStatus(hService.f_Get(), Status))
			return false;
		if (Status.dwCurrentState == SERVICE_START_PENDING || Status.dwCurrentState == SERVICE_RUNNING)
			return true;
		if (!StartServiceW(hService.f_Get(), 0, nullptr))
			return false;
		while (fg_QueryStatus(hService.f_Get(), Status) && Status.dwCurrentState == SERVICE_START_PENDING)
			Sleep(CQEService::mc_PollInterval);
		return true;
	}

	bool fg_Stop(SC_HANDLE _hManager, CNames const &_Names)
	{
		CScHandle hService(OpenServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), SERVICE_STOP | SERVICE_QUERY_STATUS));
		if (!hService)
			return false;
		SERVICE_STATUS Status;
		if (!fg_QueryStatus(hService.f_Get(), Status))
			return false;
		if (Status.dwCurrentState == SERVICE_STOPPED)
			return true;

		SERVICE_STATUS_PROCESS ProcessStatus;
		CQEService::fs_ClearStatusRecord(ProcessStatus);
		DWORD Needed = 0;
		CProcessHandle Process;
		if (QueryServiceStatusEx(hService.f_Get(), SC_STATUS_PROCESS_INFO, (BYTE *)&ProcessStatus, sizeof(ProcessStatus), &Needed)
			&& ProcessStatus.dwProcessId != 0)
			Process.m_hHandle = OpenProcess(SYNCHRONIZE, FALSE, ProcessStatus.dwProcessId);

		if (!ControlService(hService.f_Get(), SERVICE_CONTROL_STOP, &Status))
			return GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
		while (fg_QueryStatus(hService.f_Get(), Status) && Status.dwCurrentState != SERVICE_STOPPED)
			Sleep(CQEService::mc_PollInterval);
		if (Process.m_hHandle)
			WaitForSingleObject(Process.m_hHandle, CQEService::mc_ProcessExitWait);
		return true;
	}

	// An existing service is deleted; a missing one is no error.
	bool fg_Remove(SC_HANDLE _hManager, CNames const &_Names)
	{
		CScHandle hService(OpenServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), DELETE));
		if (hService && !DeleteService(hService.f_Get()))
			return false;
		return true;
	}

	bool fg_Add(SC_HANDLE _hManager, CNames const &_Names)
	{
		if (!fg_Remove(_hManager, _Names))
			return false;
		CWStr BinaryPath = CQEService::fs_MakeBinaryPath(fg_GetProgramPathWindows(), CQEService::fs_GetServiceName());
		CScHandle hService(CreateServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), _Names.m_DisplayName.f_GetStr(), SERVICE_ALL_ACCESS,
			CQEService::mc_ServiceType, CQEService::mc_StartType, CQEService::mc_ErrorControl, BinaryPath.f_GetStr(), nullptr, nullptr,
			_Names.f_GetDependencies(), nullptr, nullptr));
		if (!hService)
			return false;
		CQEService::fs_ConfigureService(hService.f_Get());
		return true;
	}

	bool fg_AddIfNotAdded(SC_HANDLE _hManager, CNames const &_Names)
	{
		CScHandle hService(OpenServiceW(_hManager, _Names.m_ServiceName.f_GetStr(), SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
		if (!hService)
			return fg_Add(_hManager, _Names);
		DWORD Needed = 0;
		QueryServiceConfigW(hService.f_Get(), nullptr, 0, &Needed);
		NVel::NContainer::TCVector<uint64_t> Buffer;
		Buffer.f_SetLen((Needed + 7) / 8 + 1);
		if (QueryServiceConfigW(hService.f_Get(), (QUERY_SERVICE_CONFIGW *)Buffer.f_GetArray(), DWORD(Buffer.f_GetLen() * 8), &Needed))
		{
			CWStr BinaryPath = CQEService::fs_MakeBinaryPath(fg_GetProgramPathWindows(), CQEService::fs_GetServiceName());
			ChangeServiceConfigW(hService.f_Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, BinaryPath.f_GetStr(), nullptr, nullptr,
				_Names.f_GetDependencies(), nullptr, nullptr, nullptr);
		}
		CQEService::fs_ConfigureService(hService.f_Get());
		return true;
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
	CScHandle hManager(OpenSCManagerW(nullptr, nullptr, mc_ManagerAccess));
	if (!hManager)
		return false;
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
		return false;
	}
}
