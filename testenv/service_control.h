#pragma once

// The Service Control Manager as tests see a service: its state, process and configuration read
// back, controls sent, bounded waits for a state and for a process to end, and a clean-up that stops
// and deletes whatever a test left registered.

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace NVelTest
{
	inline std::wstring fg_WideAscii(std::string const &_Text)
	{
		return std::wstring(_Text.begin(), _Text.end());
	}

	struct CServiceState
	{
		bool m_bExists = false;
		DWORD m_State = 0;
		DWORD m_ProcessId = 0;
		DWORD m_Win32ExitCode = 0;
		std::wstring m_BinaryPath;
		std::wstring m_DisplayName;
	};

	inline CServiceState fg_QueryService(std::string const &_Name)
	{
		CServiceState State;
		SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
		SC_HANDLE hService = OpenServiceW(hManager, fg_WideAscii(_Name).c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
		if (hService)
		{
			State.m_bExists = true;
			SERVICE_STATUS_PROCESS Status{};
			DWORD Needed = 0;
			if (QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, (BYTE *)&Status, sizeof(Status), &Needed))
			{
				State.m_State = Status.dwCurrentState;
				State.m_ProcessId = Status.dwProcessId;
				State.m_Win32ExitCode = Status.dwWin32ExitCode;
			}
			uint64_t Buffer[1024];
			if (QueryServiceConfigW(hService, (QUERY_SERVICE_CONFIGW *)Buffer, sizeof(Buffer), &Needed))
			{
				auto *pConfig = (QUERY_SERVICE_CONFIGW *)Buffer;
				State.m_BinaryPath = pConfig->lpBinaryPathName;
				State.m_DisplayName = pConfig->lpDisplayName;
			}
			CloseServiceHandle(hService);
		}
		CloseServiceHandle(hManager);
		return State;
	}

	inline bool fg_ControlService(std::string const &_Name, DWORD _Control)
	{
		SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
		SC_HANDLE hService = OpenServiceW(hManager, fg_WideAscii(_Name).c_str(), SERVICE_PAUSE_CONTINUE | SERVICE_STOP);
		SERVICE_STATUS Status;
		bool bResult = hService && ControlService(hService, _Control, &Status);
		if (hService)
			CloseServiceHandle(hService);
		CloseServiceHandle(hManager);
		return bResult;
	}

	// Polls the SCM until the service reads the state, at most _Seconds.
	inline bool fg_WaitServiceState(std::string const &_Name, DWORD _State, double _Seconds = 30.0)
	{
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		while (fg_QueryService(_Name).m_State != _State)
		{
			if (std::chrono::steady_clock::now() >= Deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return true;
	}

	// Stops and deletes a service, whatever its state; nothing when it is not registered.
	inline void fg_StopAndDeleteService(std::string const &_Name, double _StopSeconds = 10.0)
	{
		fg_ControlService(_Name, SERVICE_CONTROL_STOP);
		fg_WaitServiceState(_Name, SERVICE_STOPPED, _StopSeconds);
		SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
		SC_HANDLE hService = OpenServiceW(hManager, fg_WideAscii(_Name).c_str(), DELETE);
		if (hService)
		{
			DeleteService(hService);
			CloseServiceHandle(hService);
		}
		CloseServiceHandle(hManager);
	}

	// Whether a process of that id still runs (its exit code reads STILL_ACTIVE).
	inline bool fg_IsProcessAlive(DWORD _ProcessId)
	{
		if (_ProcessId == 0)
			return false;
		HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, _ProcessId);
		if (!hProcess)
			return false;
		DWORD ExitCode = 0;
		bool bAlive = GetExitCodeProcess(hProcess, &ExitCode) && ExitCode == STILL_ACTIVE;
		CloseHandle(hProcess);
		return bAlive;
	}

	// Until the process of that id has ended, at most _Seconds; true when it has.
	inline bool fg_WaitProcessEnd(DWORD _ProcessId, double _Seconds)
	{
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		while (fg_IsProcessAlive(_ProcessId))
		{
			if (std::chrono::steady_clock::now() >= Deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return true;
	}

	// Whatever a test leaves registered is stopped and deleted.
	struct CServiceCleanup
	{
		std::vector<std::string> m_Names;
		~CServiceCleanup()
		{
			for (auto const &Name : m_Names)
				fg_StopAndDeleteService(Name);
		}
	};
}
