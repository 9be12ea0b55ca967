#pragma once

// The bare secur32 login exchange of the Kerberos package in one process, the comparison of the
// login benchmarks: credentials, the client's first step, the server's answer, the client's last
// step, and the handles freed. Needs a ticket for the calling user in the process's credential cache
// and the service key in its keytab.

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include <vector>

namespace NVelBench
{
	inline bool fg_BareKerberosExchange(wchar_t const *_pTarget = L"HTTP/localhost")
	{
		wchar_t Package[] = L"Kerberos";
		std::vector<wchar_t> Target(_pTarget, _pTarget + wcslen(_pTarget) + 1);
		CredHandle Client, Server;
		TimeStamp Expiry;
		if (AcquireCredentialsHandleW(nullptr, Package, SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr, &Client, &Expiry) != SEC_E_OK)
			return false;
		if (AcquireCredentialsHandleW(nullptr, Package, SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr, &Server, &Expiry) != SEC_E_OK)
		{
			FreeCredentialsHandle(&Client);
			return false;
		}
		std::vector<uint8_t> ToServer(12000), ToClient(12000);
		CtxtHandle ClientContext, ServerContext;
		ULONG Attributes;
		SecBuffer Out{12000, SECBUFFER_TOKEN, ToServer.data()};
		SecBufferDesc OutDesc{SECBUFFER_VERSION, 1, &Out};
		SECURITY_STATUS Status =
			InitializeSecurityContextW(&Client, nullptr, Target.data(), 0x1001E, 0, 0, nullptr, 0, &ClientContext, &OutDesc, &Attributes, &Expiry);
		bool bDone = false;
		if (Status >= 0)
		{
			SecBuffer In{Out.cbBuffer, SECBUFFER_TOKEN, ToServer.data()};
			SecBufferDesc InDesc{SECBUFFER_VERSION, 1, &In};
			SecBuffer Back{12000, SECBUFFER_TOKEN, ToClient.data()};
			SecBufferDesc BackDesc{SECBUFFER_VERSION, 1, &Back};
			Status = AcceptSecurityContext(&Server, nullptr, &InDesc, 0x8001E, 0, &ServerContext, &BackDesc, &Attributes, &Expiry);
			if (Status >= 0)
			{
				SecBuffer Last{Back.cbBuffer, SECBUFFER_TOKEN, ToClient.data()};
				SecBufferDesc LastDesc{SECBUFFER_VERSION, 1, &Last};
				Out.cbBuffer = 12000;
				bDone = InitializeSecurityContextW(&Client, &ClientContext, Target.data(), 0x10, 0, 0, &LastDesc, 0, &ClientContext, &OutDesc, &Attributes,
							&Expiry)
					== SEC_E_OK;
				DeleteSecurityContext(&ServerContext);
			}
			DeleteSecurityContext(&ClientContext);
		}
		FreeCredentialsHandle(&Client);
		FreeCredentialsHandle(&Server);
		return bDone;
	}
}
