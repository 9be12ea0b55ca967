// The client's reads in slices; why is in the header.

#include <winsock2.h>

#include "authintegration/ldap/ldap_client_reads.h"

#include "vel/runtime/start/import_patch.h"

namespace NAuthIntegration
{
	namespace
	{
		using FRecv = int(WSAAPI *)(SOCKET, char *, int, int);

		// ws2_32's recv (what wldap32's import held); set before the import is replaced, so a call that meets
		// the replacement finds it.
		FRecv g_pRecv = nullptr;
		volatile LONG64 g_nSliced = 0;

		int WSAAPI fg_SlicedRecv(SOCKET _Socket, char *_pBuffer, int _Length, int _Flags)
		{
			if (_Length > mc_ClientReadSliceBytes)
			{
				_Length = mc_ClientReadSliceBytes;
				InterlockedIncrement64(&g_nSliced);
			}
			return g_pRecv(_Socket, _pBuffer, _Length, _Flags);
		}

		bool fg_Bind() noexcept
		{
			HMODULE hClient = GetModuleHandleW(L"wldap32.dll");
			HMODULE hSockets = GetModuleHandleW(L"ws2_32.dll");
			if (!hClient || !hSockets)
				return false;
			g_pRecv = reinterpret_cast<FRecv>(reinterpret_cast<void *>(GetProcAddress(hSockets, "recv")));
			if (!g_pRecv)
				return false;
			return NMSVCRuntime::NPrivate::fg_PatchImport(hClient, "ws2_32.dll", "recv", reinterpret_cast<void *>(&fg_SlicedRecv), nullptr) == 0;
		}
	}

	bool fg_BoundClientReads() noexcept
	{
		static bool const s_bBound = fg_Bind();
		return s_bBound;
	}

	int64_t fg_GetSlicedClientReads() noexcept
	{
		return InterlockedCompareExchange64(&g_nSliced, 0, 0);
	}
}
