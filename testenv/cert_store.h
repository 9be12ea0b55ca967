#pragma once

// Adds a certificate to a Windows system store of the current user for the life of the object (the
// store is kept in the Wine prefix, so it must be taken out again). Include before any TLS library
// header: the system's certificate header defines names that the library then takes back.

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string>

namespace NVelTest
{
	class CSystemStoreCertificate
	{
	public:
		// Opened and closed for each change.
		CSystemStoreCertificate(wchar_t const *_pStore, std::string const &_DER, DWORD _Encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)
			: m_Store(_pStore)
			, m_DER(_DER)
			, m_Encoding(_Encoding)
		{
			HCERTSTORE hStore = fp_Open();
			if (!hStore)
				return;
			m_bAdded = CertAddEncodedCertificateToStore(hStore, m_Encoding, reinterpret_cast<BYTE const *>(m_DER.data()), DWORD(m_DER.size()),
						   CERT_STORE_ADD_REPLACE_EXISTING, nullptr)
				!= FALSE;
			CertCloseStore(hStore, 0);
		}
		~CSystemStoreCertificate()
		{
			if (!m_bAdded)
				return;
			HCERTSTORE hStore = fp_Open();
			if (!hStore)
				return;
			// Found by its bytes: the system's own search by an existing certificate is not dependable here.
			PCCERT_CONTEXT pFound = nullptr;
			for (PCCERT_CONTEXT p = CertEnumCertificatesInStore(hStore, nullptr); p; p = CertEnumCertificatesInStore(hStore, p))
			{
				if (p->cbCertEncoded == m_DER.size() && memcmp(p->pbCertEncoded, m_DER.data(), m_DER.size()) == 0)
				{
					pFound = CertDuplicateCertificateContext(p);
					CertFreeCertificateContext(p);
					break;
				}
			}
			if (pFound)
				CertDeleteCertificateFromStore(pFound); // frees the context
			CertCloseStore(hStore, 0);
		}
		CSystemStoreCertificate(CSystemStoreCertificate const &) = delete;
		CSystemStoreCertificate &operator=(CSystemStoreCertificate const &) = delete;

		bool f_IsAdded() const
		{
			return m_bAdded;
		}

	private:
		// The registry part of the user's store: changes made through the system store's collection view
		// are reported done but not kept.
		HCERTSTORE fp_Open() const
		{
			return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, m_Store.c_str());
		}

		std::wstring m_Store;
		std::string m_DER;
		DWORD m_Encoding;
		bool m_bAdded = false;
	};
}
