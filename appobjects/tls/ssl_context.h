#pragma once

// CQESSL: one TLS library context built from a settings record, and the process-wide set-up of the
// library that every context needs first.
//
// Building a context never throws for bad certificate material: each failure is remembered as an
// error flag, and the first handshake step of a connection on the context (ssl_connection.h) fails
// with the verification errors 5001-5007 that the flags stand for. Trust material comes from, in
// this order of preference: a CA folder and/or a CA certificate; else (client with flag 0x8) the
// Windows "ROOT" and "CA" stores; else nothing (no peer verification).
//
// The library is OpenSSL 3, which locks itself: the lock table of the older interface is kept
// (one mutex per CRYPTO_num_locks, reachable through fs_LockingCallback) but the library never calls
// it, and the library frees itself at exit; the clean-up only unloads its configuration modules.
//
// Shared use: CSharedContext counts references (the mailer one, each connection one more); the
// last release destroys the context.

#include <cstdint>

#include <openssl/ssl.h>

#include "vel/core/containers/map.h"
#include "vel/core/containers/unique_pointer.h"
#include "vel/core/containers/vector.h"
#include "vel/core/system/static_object_registry.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/types.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

class CQESSLConnectionHolder;

class CQESSL
{
public:
	using mint = NVel::mint;
	using umint = NVel::umint;
	using CBytes = NVel::NContainer::TCVector<uint8_t>;
	using CStr = NVel::NStr::CStr;

	static constexpr uint32_t mc_Mode_Client = 0;
	static constexpr uint32_t mc_Mode_Server = 1;

	// Settings flags.
	static constexpr uint32_t mc_Flag_CallbackOnTrustError = 0x1;
	static constexpr uint32_t mc_Flag_TrustCACertificate = 0x4;
	static constexpr uint32_t mc_Flag_SystemStores = 0x8;
	static constexpr uint32_t mc_Flag_CheckHostName = 0x10;
	static constexpr uint32_t mc_Flag_CallbackOnOtherError = 0x20;

	// Error flags of a context; each becomes one verification error (5001 + the flag's bit index - 1).
	static constexpr uint32_t mc_Error_CAFolder = 0x2;
	static constexpr uint32_t mc_Error_Certificate = 0x4;
	static constexpr uint32_t mc_Error_PrivateKey = 0x8;
	static constexpr uint32_t mc_Error_KeyMismatch = 0x10;
	static constexpr uint32_t mc_Error_CRL = 0x20;
	static constexpr uint32_t mc_Error_CRLFolder = 0x40;
	static constexpr uint32_t mc_Error_CACertificate = 0x80;

	// Store flags: the callback also sees candidate issuers (older library), and 0x8000.
	static constexpr unsigned long mc_StoreFlags = 0x8001;

	struct CSettings
	{
		CBytes m_Certificate;   // PEM; empty = none
		CBytes m_PrivateKey;    // PEM; empty = none
		CBytes m_CRL;           // PEM; empty = none
		CBytes m_CACertificate; // PEM; empty = none
		CStr m_CAFolder;        // each file: its first PEM certificate
		CStr m_CRLFolder;       // each file: its first PEM revocation list
		uint32_t m_Flags = 0;
		uint32_t m_VerifyDepth = 0;
		NVel::NContainer::TCVector<CBytes> m_TrustedCertificates; // PEM; trusted despite an unknown issuer
	};

	// The process-wide state.
	class CGlobal
	{
	public:
		static constexpr umint mc_State_Initialised = 0x1;
		static constexpr mint mc_Priority = 128;

		umint m_State = 0;
		NVel::NContainer::TCVector<NVel::NPtr::TCUniquePointer<NVel::NThread::CMutual>> m_Locks;
		NVel::NThread::CMutual m_ContextLock;
		NVel::NThread::CMutual m_SetupLock;
		NVel::CStaticObjectRegistry::CRegistration m_Registration = {};
		int m_ExDataIndex = -1;
	};

	// A context with a reference count; the last f_Release destroys both.
	class CSharedContext
	{
	public:
		// A new holder with count 0: the caller adds its reference.
		static CSharedContext *fs_New(uint32_t _Mode, CSettings const &_Settings);

		void f_AddRef() noexcept
		{
			__atomic_add_fetch(&m_RefCount, 1, __ATOMIC_RELAXED);
		}
		void f_Release() noexcept;
		int64_t f_GetRefCount() const noexcept
		{
			return __atomic_load_n(&m_RefCount, __ATOMIC_ACQUIRE);
		}
		CQESSL &f_Get() const noexcept
		{
			return *m_pContext;
		}

	private:
		CSharedContext() = default;
		~CSharedContext();

		int64_t m_RefCount = 0;
		CQESSL *m_pContext = nullptr;
	};

	// One reference to a shared context: assigning drops the old reference and adds one to the new.
	class CSharedRef
	{
	public:
		CSharedRef() noexcept = default;
		explicit CSharedRef(CSharedContext *_pShared) noexcept
		{
			f_Assign(_pShared);
		}
		CSharedRef(CSharedRef const &_Other) noexcept
		{
			f_Assign(_Other.m_pShared);
		}
		CSharedRef &operator=(CSharedRef const &_Other) noexcept
		{
			f_Assign(_Other.m_pShared);
			return *this;
		}
		~CSharedRef()
		{
			f_Release();
		}

		void f_Assign(CSharedContext *_pShared) noexcept
		{
			if (_pShared)
				_pShared->f_AddRef();
			f_Release();
			m_pShared = _pShared;
		}
		void f_Release() noexcept
		{
			CSharedContext *pOld = m_pShared;
			m_pShared = nullptr;
			if (pOld)
				pOld->f_Release();
		}
		CSharedContext *f_GetShared() const noexcept
		{
			return m_pShared;
		}
		CQESSL *f_Get() const noexcept
		{
			return m_pShared ? &m_pShared->f_Get() : nullptr;
		}
		explicit operator bool() const noexcept
		{
			return m_pShared != nullptr;
		}

	private:
		CSharedContext *m_pShared = nullptr;
	};

	// Process-wide.
	static CGlobal &fs_Global() noexcept;
	static void fs_GlobalInit();
	static void fs_EnsureGlobalInit();
	static bool fs_IsGlobalInitialised() noexcept;
	static void fs_LockingCallback(int _Mode, int _n, char const *_pFile, int _Line);
	static void fs_GlobalCleanup();
	static SSL_CTX *fs_NewContextLocked(SSL_METHOD const *_pMethod);
	static int fs_GetExDataIndex() noexcept;

	CQESSL(uint32_t _Mode, CSettings const &_Settings);
	~CQESSL();
	CQESSL(CQESSL const &) = delete;
	CQESSL &operator=(CQESSL const &) = delete;

	SSL_CTX *f_GetContext() const noexcept
	{
		return m_pContext;
	}
	uint32_t f_GetMode() const noexcept
	{
		return m_Mode;
	}
	uint32_t f_GetErrorFlags() const noexcept
	{
		return m_ErrorFlags;
	}
	CSettings const &f_GetSettings() const noexcept
	{
		return m_Settings;
	}

	// PEM helpers over byte vectors. The readers return null when the text holds nothing readable;
	// the caller frees the result.
	static X509 *fs_ReadCertificate(CBytes const &_PEM);
	static X509_CRL *fs_ReadCRL(CBytes const &_PEM);
	static CBytes fs_CertificateToPEM(X509 *_pCertificate);
	// Base64 with a line break after every 64 characters, without the final one.
	static CStr fs_Base64Encode(uint8_t const *_pData, mint _Length);
	static CBytes fs_BytesOf(char const *_pText);

	// Counts 5001-5007 for the error flags set into a record's general errors.
	void f_AddContextErrors(NVel::NContainer::TCMap<int, int> &o_GeneralErrors) const;

	// Called by the library for every certificate and every error of a client handshake.
	static int fs_VerifyCallback(int _Ok, X509_STORE_CTX *_pStoreContext);

	// A name matches the host when equal without regard to case; no wildcards. Names holding NUL bytes
	// never match (and are not listed).
	static bool fs_MatchHostName(CStr const &_Host, X509 *_pCertificate);
	static NVel::NContainer::TCVector<CStr> fs_GetCertificateNames(X509 *_pCertificate);
	static NVel::NContainer::TCVector<CStr> fs_GetCertificateNames(CBytes const &_PEM);

private:
	void fp_Configure();
	bool fp_LoadCAFolder();
	void fp_LoadSystemStore(wchar_t const *_pStoreName);
	void fp_UseCertificate(bool &o_bUsed);
	void fp_UsePrivateKey();
	void fp_LoadCRLs();
	void fp_SetClientVerify();

	SSL_CTX *m_pContext = nullptr;
	uint32_t m_Mode = 0;
	uint32_t m_ErrorFlags = 0;
	CSettings m_Settings;
};
