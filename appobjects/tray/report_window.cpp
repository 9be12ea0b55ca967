// The run-as-program face of the service host: a message-only window ("QEService_ReportWindow") that
// receives the notification icon's messages and the menu's commands, the icon itself, and the message
// loop. Everything here runs on the program's main thread.
//
//   not created --fs_CreateReportWindow(null)--> created without icon
//   not created --fs_CreateReportWindow(icon)--> created with icon
//   either --fs_DestroyReportWindow (process exit at the latest)--> not created
//
// Failures of class registration, window creation and icon addition are not checked: the message
// loop runs in any case, and a window that does not exist simply receives nothing.

#include "appobjects/service/service.h"

#include <shellapi.h>

#include <cstddef>

#include "appobjects/service/service_records.h"
#include "vel/str/mstr.h"

using NVel::NStr::CWStr;

namespace
{
	// Fixed texts of the menu; item 126 is a separator.
	struct CMenuItem
	{
		UINT_PTR m_Id;
		char const *m_pText;
	};
	constexpr CMenuItem mc_MenuItems[] = {
		{CQEService::mc_MenuPause, "Pause"},
		{CQEService::mc_MenuResume, "Resume"},
		{CQEService::mc_MenuQuit, "Quit"},
		{CQEService::mc_MenuSeparator, "Separator"},
		{CQEService::mc_MenuCancel, "Cancel"},
	};
	constexpr char mc_pTipPrefix[] = "Double click to quit ";

	struct CReportWindowRecords
	{
		bool m_bCreated = false;
		bool m_bIconAdded = false;
		HWND m_hWindow = nullptr;
		NOTIFYICONDATAW m_IconData = {};

		~CReportWindowRecords()
		{
			CQEService::fs_DestroyReportWindow();
		}
	};

	// Main thread only; removed at process exit by its destructor.
	CReportWindowRecords g_ReportWindow;

	// The size field names the record up to the balloon icon, which is left out.
	static_assert(offsetof(NOTIFYICONDATAW, hBalloonIcon) == CQEService::mc_NotifyIconDataSize, "the icon record's size field");
}

CWStr CQEService::fs_MakeReportTip(CStr const &_ServiceName)
{
	CStr Tip = CStr(mc_pTipPrefix) + _ServiceName;
	wchar_t Units[mc_TipCapacity + 1];
	NVel::mint nUnits = 0;
	for (char const *pChar = Tip.f_GetStr(); *pChar && nUnits < mc_TipCapacity; ++pChar)
		Units[nUnits++] = wchar_t(uint8_t(*pChar));
	Units[nUnits] = 0;
	return CWStr::fs_FromUTF16(Units, nUnits);
}

void CQEService::fs_CreateReportWindow(HICON _hIcon)
{
	if (g_ReportWindow.m_bCreated)
		return;
	g_ReportWindow.m_bCreated = true;

	WNDCLASSA Class{};
	Class.lpfnWndProc = &fs_ReportWindowProc;
	Class.lpszClassName = mc_pReportWindowClass;
	RegisterClassA(&Class);
	g_ReportWindow.m_hWindow = CreateWindowExA(0, mc_pReportWindowClass, mc_pReportWindowClass, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);

	ZeroMemory(&g_ReportWindow.m_IconData, sizeof(g_ReportWindow.m_IconData));
	if (!_hIcon)
		return;
	NOTIFYICONDATAW &Icon = g_ReportWindow.m_IconData;
	Icon.cbSize = mc_NotifyIconDataSize;
	Icon.hWnd = g_ReportWindow.m_hWindow;
	Icon.uID = mc_NotifyIconId;
	Icon.uFlags = mc_NotifyFlags;
	Icon.uCallbackMessage = mc_NotifyMessage;
	Icon.hIcon = _hIcon;
	CWStr Tip = fs_MakeReportTip(fs_GetServiceName());
	wchar_t const *pTip = Tip.f_GetStr();
	NVel::mint i = 0;
	for (; pTip[i] && i < mc_TipCapacity; ++i)
		Icon.szTip[i] = pTip[i];
	Icon.szTip[i] = 0;
	Shell_NotifyIconW(NIM_ADD, &Icon);
	g_ReportWindow.m_bIconAdded = true;
}

void CQEService::fs_DestroyReportWindow()
{
	if (!g_ReportWindow.m_bCreated)
		return;
	if (g_ReportWindow.m_bIconAdded)
		Shell_NotifyIconW(NIM_DELETE, &g_ReportWindow.m_IconData);
	if (g_ReportWindow.m_hWindow)
		DestroyWindow(g_ReportWindow.m_hWindow);
	UnregisterClassA(mc_pReportWindowClass, nullptr);
	g_ReportWindow.m_hWindow = nullptr;
	g_ReportWindow.m_bIconAdded = false;
	g_ReportWindow.m_bCreated = false;
	ZeroMemory(&g_ReportWindow.m_IconData, sizeof(g_ReportWindow.m_IconData));
}

HWND CQEService::fs_GetReportWindow() noexcept
{
	return g_ReportWindow.m_hWindow;
}

bool CQEService::fs_HasReportIcon() noexcept
{
	return g_ReportWindow.m_bIconAdded;
}

CWStr CQEService::fs_GetReportTip()
{
	if (!g_ReportWindow.m_bIconAdded)
		return CWStr();
	return CWStr::fs_FromUTF16(g_ReportWindow.m_IconData.szTip, NVel::mint(wcslen(g_ReportWindow.m_IconData.szTip)));
}

LRESULT WINAPI CQEService::fs_ReportWindowProc(HWND _hWindow, UINT _Message, WPARAM _wParam, LPARAM _lParam)
{
	if (_Message == WM_COMMAND && (_wParam == mc_MenuPause || _wParam == mc_MenuResume || _wParam == mc_MenuQuit))
	{
		CQEService *pService = fs_GetService();
		if (_wParam == mc_MenuPause && pService)
			pService->f_Pause();
		else if (_wParam == mc_MenuResume && pService)
			pService->f_Resume();
		else if (_wParam == mc_MenuQuit)
			PostQuitMessage(0);
		return 1;
	}
	if (_Message == mc_NotifyMessage && _lParam == WM_LBUTTONDBLCLK)
	{
		PostQuitMessage(0);
		return 1;
	}
	if (_Message == mc_NotifyMessage && _lParam == WM_RBUTTONUP)
	{
		SetForegroundWindow(_hWindow);
		HMENU hMenu = CreatePopupMenu();
		for (CMenuItem const &Item : mc_MenuItems)
		{
			if (Item.m_Id == mc_MenuSeparator)
				AppendMenuA(hMenu, MF_SEPARATOR, Item.m_Id, nullptr);
			else
				AppendMenuA(hMenu, MF_STRING, Item.m_Id, Item.m_pText);
		}
		POINT Cursor{};
		GetCursorPos(&Cursor);
		TrackPopupMenu(hMenu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, Cursor.x, Cursor.y, 0, _hWindow, nullptr);
		PostMessageW(_hWindow, WM_NULL, 0, 0);
		DestroyMenu(hMenu);
		return 1;
	}
	return DefWindowProcW(_hWindow, _Message, _wParam, _lParam);
}

void CQEService::fs_RunProgramLoop()
{
	MSG Message;
	for (;;)
	{
		BOOL Result = GetMessageW(&Message, nullptr, 0, 0);
		if (Result == 0 || Result == -1 || Message.message == WM_QUIT)
			break;
		TranslateMessage(&Message);
		DispatchMessageW(&Message);
		Sleep(mc_ProgramLoopSleep);
	}
}
