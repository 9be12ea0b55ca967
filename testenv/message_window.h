#pragma once

// Finding a message-only window of any process by its class name. Wine 8's FindWindowEx does not
// search the message root, so the root's children are walked here; the root itself is the parent of
// a message-only window made for the purpose. Plain Windows calls only.

#include <windows.h>

#include <cstring>

namespace NVelTest
{
	// The message root of this desktop.
	inline HWND fg_GetMessageRoot()
	{
		HWND hProbe = CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
		if (!hProbe)
			return nullptr;
		HWND hRoot = GetAncestor(hProbe, GA_PARENT);
		DestroyWindow(hProbe);
		return hRoot;
	}

	// The first message-only window of the class (and, when not 0, of the process); null when none.
	inline HWND fg_FindMessageWindow(char const *_pClassName, DWORD _ProcessId = 0)
	{
		HWND hRoot = fg_GetMessageRoot();
		if (!hRoot)
			return nullptr;
		for (HWND hWindow = GetWindow(hRoot, GW_CHILD); hWindow; hWindow = GetWindow(hWindow, GW_HWNDNEXT))
		{
			char ClassName[256] = {};
			GetClassNameA(hWindow, ClassName, sizeof(ClassName));
			if (strcmp(ClassName, _pClassName) != 0)
				continue;
			DWORD ProcessId = 0;
			GetWindowThreadProcessId(hWindow, &ProcessId);
			if (_ProcessId == 0 || ProcessId == _ProcessId)
				return hWindow;
		}
		return nullptr;
	}
}
