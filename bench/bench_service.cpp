/*
 * Times two service executables from the benchmark's own folder, one after the other, with the
 * same measuring function. Each is registered with the SCM, taken through several start and stop
 * rounds, then deleted, and the shortest start and stop are kept. The running state is found by
 * polling the SCM, the end by waiting on the process handle. Results are reported only when both
 * measurements are valid.
 */
#include "bench_runner.h"

#include <windows.h>

#include <string>

// The program as a service under the SCM beside a service of the same shape that does nothing
// (vel_minimal_service.exe): the time from the start request to the running state, and from the
// stop request to the end of the service's process. Both are registered afresh and removed after.

namespace
{
	constexpr int c_nRounds = 3;

	std::wstring fg_BuildFolder()
	{
		wchar_t Buffer[2048];
		DWORD Length = GetModuleFileNameW(nullptr, Buffer, 2048);
		std::wstring Path(Buffer, Length);
		return Path.substr(0, Path.find_last_of(L"\\/"));
	}

	// Seconds; the huge initial values let the first round's times replace them.
	struct CTimes
	{
		double m_Start = 1e300;
		double m_Stop = 1e300;
		bool m_bValid = false;
	};

	// Returns 0 when the query fails, which equals no SERVICE_* state, so the polling loops simply
	// carry on; the process id is then left as it was.
	DWORD fg_State(SC_HANDLE _hService, DWORD *o_pProcessId = nullptr)
	{
		SERVICE_STATUS_PROCESS Status{};
		DWORD Needed = 0;
		if (!QueryServiceStatusEx(_hService, SC_STATUS_PROCESS_INFO, (BYTE *)&Status, sizeof(Status), &Needed))
			return 0;
		if (o_pProcessId)
			*o_pProcessId = Status.dwProcessId;
		return Status.dwCurrentState;
	}

	// Best of the rounds; invalid when the service does not start or stop within 60 s.
	CTimes fg_Measure(std::wstring const &_Program, std::wstring const &_Name)
	{
		CTimes Times;
		SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
		// The quotes keep a program path with spaces in one piece.
		std::wstring BinaryPath = L"\"" + _Program + L"\" -Service " + _Name;
		SC_HANDLE hService = CreateServiceW(hManager, _Name.c_str(), _Name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
			SERVICE_ERROR_NORMAL, BinaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
		if (!hService)
		{
			CloseServiceHandle(hManager);
			return Times;
		}
		Times.m_bValid = true;
		for (int i = 0; i < c_nRounds && Times.m_bValid; ++i)
		{
			double Begin = NVelBench::fg_Now();
			if (!StartServiceW(hService, 0, nullptr))
			{
				Times.m_bValid = false;
				break;
			}
			DWORD ProcessId = 0;
			while (fg_State(hService, &ProcessId) != SERVICE_RUNNING)
			{
				if (NVelBench::fg_Now() - Begin > 60.0)
				{
					Times.m_bValid = false;
					// Leaves only the polling loop: the stop request below is still sent before
					// the rounds end.
					break;
				}
				Sleep(1);
			}
			double Running = NVelBench::fg_Now();
			// Opened before the stop request, because a process that has already exited can no
			// longer be opened by its id.
			HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, ProcessId);
			SERVICE_STATUS Status;
			double StopBegin = NVelBench::fg_Now();
			ControlService(hService, SERVICE_CONTROL_STOP, &Status);
			if (!hProcess || WaitForSingleObject(hProcess, 60000) != WAIT_OBJECT_0)
				Times.m_bValid = false;
			double Exited = NVelBench::fg_Now();
			if (hProcess)
				CloseHandle(hProcess);
			// The process can be gone before the SCM records the service as stopped, and starting
			// it again before then would fail.
			while (fg_State(hService) != SERVICE_STOPPED && NVelBench::fg_Now() - Exited < 60.0)
				Sleep(1);
			// The two minima are independent: starts of 0.30, 0.25 and 0.40 s leave 0.25,
			// whichever round stopped fastest.
			if (Running - Begin < Times.m_Start)
				Times.m_Start = Running - Begin;
			if (Exited - StopBegin < Times.m_Stop)
				Times.m_Stop = Exited - StopBegin;
		}
		DeleteService(hService);
		CloseServiceHandle(hService);
		CloseServiceHandle(hManager);
		return Times;
	}
}

VEL_BENCH(service_start_stop)
{
	std::wstring Folder = fg_BuildFolder();
	// The process id keeps the service names of benchmarks running at the same time apart.
	std::wstring Suffix = std::to_wstring(GetCurrentProcessId());
	CTimes Ours = fg_Measure(Folder + L"\\KVXAuthIntegration.exe", L"VelBenchOurs" + Suffix);
	CTimes Minimal = fg_Measure(Folder + L"\\vel_minimal_service.exe", L"VelBenchMinimal" + Suffix);
	if (!Ours.m_bValid || !Minimal.m_bValid)
	{
		NVelBench::fg_Fail("service start/stop: a service did not start or stop (ours %s, minimal %s)\n", Ours.m_bValid ? "ok" : "failed",
			Minimal.m_bValid ? "ok" : "failed");
		return;
	}
	NVelBench::fg_Report("service start request to running", Ours.m_Start, "do-nothing service", Minimal.m_Start);
	NVelBench::fg_Report("service stop request to process exit", Ours.m_Stop, "do-nothing service", Minimal.m_Stop);
}
