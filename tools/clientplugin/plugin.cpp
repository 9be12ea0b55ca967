// Placeholder of the client-side authentication plug-in: a DLL the image can carry until the login
// program's plug-in is built. It exports only its identity.

#include <windows.h>

extern "C" __declspec(dllexport) char const *VelClientPlugin_GetName()
{
	return "corvane.authintegration placeholder";
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
	return TRUE;
}
