// A module other than the test program: calls the program's exported module-load counter by name,
// as a framework module that loads the program's image would.

#include <windows.h>

#include <cstdint>

namespace
{
	FARPROC fg_HostExport(char const *_pName)
	{
		return GetProcAddress(GetModuleHandleW(nullptr), _pName);
	}
}

// INT64_MIN when the program does not export the counter.
extern "C" __declspec(dllexport) int64_t fg_PeerCallLoad()
{
	auto fLoad = reinterpret_cast<int64_t (*)()>(reinterpret_cast<void *>(fg_HostExport("VelLoadLibraryExternal")));
	return fLoad ? fLoad() : INT64_MIN;
}

// False when the program does not export it.
extern "C" __declspec(dllexport) bool fg_PeerCallFree()
{
	auto fFree = reinterpret_cast<void (*)()>(reinterpret_cast<void *>(fg_HostExport("VelFreeLibraryExternal")));
	if (!fFree)
		return false;
	fFree();
	return true;
}

// At the process's end, the program may look at its state once more (after its own exit steps).
BOOL WINAPI DllMain(HINSTANCE, DWORD _Reason, LPVOID _pReserved)
{
	if (_Reason == DLL_PROCESS_DETACH && _pReserved)
	{
		if (auto fAtDetach = reinterpret_cast<void (*)()>(reinterpret_cast<void *>(fg_HostExport("fg_StartupTestAtProcessDetach"))))
			fAtDetach();
	}
	return TRUE;
}
