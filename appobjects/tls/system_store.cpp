// Reading a Windows system certificate store: see system_store.h.

#include "appobjects/tls/system_store.h"

#include <windows.h>
#include <wincrypt.h>

namespace NQESSLSystemStore
{
	NVel::NContainer::TCVector<CBytes> fg_ReadSystemStore(wchar_t const *_pStoreName)
	{
		NVel::NContainer::TCVector<CBytes> Result;
		HCERTSTORE hStore = CertOpenSystemStoreW(0, _pStoreName);
		if (!hStore)
			return Result;
		PCCERT_CONTEXT pContext = nullptr;
		// The enumeration call frees the context it is handed and returns the next, so the loop
		// needs no release of its own; leaving it early would leak the current context. Null ends
		// it.
		while ((pContext = CertEnumCertificatesInStore(hStore, pContext)) != nullptr)
		{
			CBytes Bytes;
			Bytes.f_InsertArray(pContext->pbCertEncoded, pContext->cbCertEncoded);
			Result.f_InsertMove(Bytes);
		}
		CertCloseStore(hStore, 0);
		return Result;
	}
}
