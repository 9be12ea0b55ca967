#pragma once

// The system's MD5 (CryptoAPI, CALG_MD5 in advapi32): an independent reference for tests and the
// comparison of the MD5 benchmark.

#include <windows.h>
#include <wincrypt.h>

#include "vel/storage/md5.h"

namespace NVelTest
{
	class CSystemMD5
	{
	public:
		CSystemMD5()
		{
			m_bValid = CryptAcquireContextW(&m_hProvider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
		}
		~CSystemMD5()
		{
			if (m_bValid)
				CryptReleaseContext(m_hProvider, 0);
		}
		CSystemMD5(CSystemMD5 const &) = delete;
		CSystemMD5 &operator=(CSystemMD5 const &) = delete;

		bool f_IsValid() const
		{
			return m_bValid;
		}

		// A fresh hash object per call, as a caller of the system would use it.
		bool f_Digest(void const *_pData, NVel::mint _Count, NVel::NDataProcessing::CDigest_MD5 &o_Digest) const
		{
			HCRYPTHASH hHash = 0;
			if (!CryptCreateHash(m_hProvider, CALG_MD5, 0, 0, &hHash))
				return false;
			bool bOk = CryptHashData(hHash, static_cast<BYTE const *>(_pData), DWORD(_Count), 0);
			DWORD Size = sizeof(o_Digest.m_Bytes);
			bOk = bOk && CryptGetHashParam(hHash, HP_HASHVAL, o_Digest.m_Bytes, &Size, 0);
			CryptDestroyHash(hHash);
			return bOk;
		}

	private:
		HCRYPTPROV m_hProvider = 0;
		bool m_bValid = false;
	};
}
