#include "vel/runtime/files/load_library.h"

#include <windows.h>

#include "vel/runtime/files/path_forms.h"

namespace NVel::NSys
{
	void *fg_LoadLibrary(NStr::CStrNonTracked const &_Path)
	{
		if (_Path.f_IsEmpty())
		{
			HMODULE hModule = nullptr;
			if (!GetModuleHandleExW(0, nullptr, &hModule))
				return nullptr;
			return hModule;
		}
		NStr::CWStrNonTracked WindowsPath = NFile::fg_GetWindowsPathNonTracked(_Path);
		LPTOP_LEVEL_EXCEPTION_FILTER fPrevious = SetUnhandledExceptionFilter(nullptr);
		SetUnhandledExceptionFilter(fPrevious);
		HMODULE hModule = LoadLibraryW(WindowsPath.f_GetStr());
		if (hModule)
		{
			using FLoadLibraryExternal = int64_t (*)();
			auto fAnnounce = reinterpret_cast<FLoadLibraryExternal>(reinterpret_cast<void *>(GetProcAddress(hModule, "VelLoadLibraryExternal")));
			if (fAnnounce)
				fAnnounce();
		}
		SetUnhandledExceptionFilter(nullptr);
		SetUnhandledExceptionFilter(fPrevious);
		return hModule;
	}
}
