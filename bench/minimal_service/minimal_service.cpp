// A service of the same shape as the program's that does nothing: it reports running at once and
// stopped when asked, with the same stop-pending step in between. The service benchmark measures it
// beside the real program. Its own process start-up is the plain C run time's, not the framework's.

#include <windows.h>
#include <shellapi.h>

namespace
{
	SERVICE_STATUS_HANDLE g_hStatus = nullptr;
	SERVICE_STATUS g_Status = {};
	HANDLE g_hStop = nullptr;

	void fg_Report(DWORD _State)
	{
		g_Status.dwCurrentState = _State;
		SetServiceStatus(g_hStatus, &g_Status);
	}

	DWORD WINAPI fg_Handler(DWORD _Control, DWORD, void *, void *)
	{
		if (_Control == SERVICE_CONTROL_STOP || _Control == SERVICE_CONTROL_SHUTDOWN)
		{
			fg_Report(SERVICE_STOP_PENDING);
			SetEvent(g_hStop);
			return 0;
		}
		if (_Control == SERVICE_CONTROL_INTERROGATE)
		{
			fg_Report(g_Status.dwCurrentState);
			return 0;
		}
		return ERROR_CALL_NOT_IMPLEMENTED;
	}

	void WINAPI fg_ServiceMain(DWORD, LPWSTR *_pArguments)
	{
		g_Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
		g_Status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
		g_hStatus = RegisterServiceCtrlHandlerExW(_pArguments ? _pArguments[0] : L"", &fg_Handler, nullptr);
		if (!g_hStatus)
			return;
		fg_Report(SERVICE_RUNNING);
		WaitForSingleObject(g_hStop, INFINITE);
		fg_Report(SERVICE_STOPPED);
	}
}

int main()
{
	// Started by the SCM as "vel_minimal_service.exe -Service <name>".
	int nArguments = 0;
	wchar_t **pArguments = CommandLineToArgvW(GetCommandLineW(), &nArguments);
	if (!pArguments || nArguments < 3)
		return 1;
	g_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	SERVICE_TABLE_ENTRYW Table[2] = {};
	Table[0].lpServiceName = pArguments[2];
	Table[0].lpServiceProc = &fg_ServiceMain;
	StartServiceCtrlDispatcherW(Table);
	return 0;
}
