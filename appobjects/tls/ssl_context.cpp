// The TLS library's set-up and the context: see ssl_context.h.
//
// fp_Configure, in order: trust material (CA folder and CA certificate, else the Windows stores for a
// client with flag 0x8), verification mode, own certificate, private key, the key check, revocation
// lists. Each failed step sets its error flag and the next step still runs.

#define OPENSSL_SUPPRESS_DEPRECATED

#include "appobjects/tls/ssl_context.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "appobjects/tls/system_store.h"
#include "vel/core/memory/exception_file.h"
#include "vel/format/format.h"
#include "vel/storage/file.h"

using namespace NVel;

namespace
{
	// Memory BIO over bytes that the caller keeps; null for an empty vector.
	BIO *fg_ReadBIO(CQESSL::CBytes const &_Bytes)
	{
		// The BIO only points at the bytes, so the vector must outlive it.
		if (_Bytes.f_IsEmpty())
			return nullptr;
		return BIO_new_mem_buf(_Bytes.f_GetArray(), int(_Bytes.f_GetLen()));
	}

	// The vector is sized to what is pending and then cut to what was really read; a failed read
	// gives an empty vector.
	CQESSL::CBytes fg_DrainBIO(BIO *_pBIO)
	{
		CQESSL::CBytes Result;
		int Pending = int(BIO_ctrl_pending(_pBIO));
		if (Pending > 0)
		{
			Result.f_SetLen(umint(Pending));
			int nRead = BIO_read(_pBIO, Result.f_GetArray(), Pending);
			Result.f_SetLen(umint(nRead > 0 ? nRead : 0));
		}
		return Result;
	}

	void fg_DestroyGlobal(CStaticObjectRegistry::CRegistration *)
	{
		// Adapter to the registry's callback type; the registration is not needed, as the set-up
		// state is global.
		CQESSL::fs_GlobalCleanup();
	}
}

// ---------------------------------------------------------------------------------------------------
// Process-wide set-up

CQESSL::CGlobal &CQESSL::fs_Global() noexcept
{
	// Never destroyed: the registry's clean-up may run after the statics' destructors.
	static CGlobal *s_pGlobal = new CGlobal;
	return *s_pGlobal;
}

// Safe to repeat: the state bit makes later calls return at once, and after fs_GlobalCleanup it
// sets everything up again.
void CQESSL::fs_GlobalInit()
{
	CGlobal &Global = fs_Global();
	NThread::TCLock<> Lock(Global.m_SetupLock);
	if (Global.m_State & CGlobal::mc_State_Initialised)
		return;
	SSL_library_init();
	SSL_load_error_strings();
	int nLocks = CRYPTO_num_locks();
	// The table is rebuilt from empty so that a set-up after a clean-up has exactly nLocks
	// entries.
	Global.m_Locks.f_SetLen(0);
	for (int i = 0; i < nLocks; ++i)
	{
		auto pLock = NPtr::TCUniquePointer<NThread::CMutual>::fs_Make();
		Global.m_Locks.f_InsertMove(pLock);
	}
	// A no-op with this library version: it locks itself.
	CRYPTO_set_locking_callback(fs_LockingCallback);
	// The index survives fs_GlobalCleanup, so it is requested from the library only if no earlier
	// set-up got one.
	if (Global.m_ExDataIndex < 0)
		Global.m_ExDataIndex = SSL_get_ex_new_index(0, (void *)"CQESSL Index", nullptr, nullptr, nullptr);
	Global.m_Registration.m_Priority = CGlobal::mc_Priority;
	Global.m_Registration.m_fDestroy = fg_DestroyGlobal;
	fg_GetStaticObjectRegistry().f_Add(&Global.m_Registration);
	// Set last and under the lock, so other threads that check the bit find the lock table and the
	// index ready.
	Global.m_State |= CGlobal::mc_State_Initialised;
}

void CQESSL::fs_EnsureGlobalInit()
{
	CGlobal &Global = fs_Global();
	// fs_GlobalInit takes m_SetupLock again on the same thread, so this lock must allow nested
	// locking.
	NThread::TCLock<> Lock(Global.m_SetupLock);
	if (!(Global.m_State & CGlobal::mc_State_Initialised))
		fs_GlobalInit();
}

bool CQESSL::fs_IsGlobalInitialised() noexcept
{
	CGlobal &Global = fs_Global();
	NThread::TCLock<> Lock(Global.m_SetupLock);
	return (Global.m_State & CGlobal::mc_State_Initialised) != 0;
}

void CQESSL::fs_LockingCallback(int _Mode, int _n, char const *, int)
{
	fs_EnsureGlobalInit();
	CGlobal &Global = fs_Global();
	// The library chooses the index, so it is checked against the table before the unchecked
	// access through f_GetArray.
	if (_n < 0 || umint(_n) >= Global.m_Locks.f_GetLen())
		NContainer::CVectorBoundsCheck::fs_CheckBounds();
	NThread::CMutual *pLock = Global.m_Locks.f_GetArray()[_n].f_Get();
	if (_Mode & CRYPTO_LOCK)
		pLock->f_Lock();
	else
		pLock->f_Unlock();
}

// Does nothing unless the set-up is in force, so the registry and a direct caller may both run it.
void CQESSL::fs_GlobalCleanup()
{
	CGlobal &Global = fs_Global();
	NThread::TCLock<> Lock(Global.m_SetupLock);
	if (!(Global.m_State & CGlobal::mc_State_Initialised))
		return;
	// The older interface's order; most of these are no-ops now, the library frees itself at exit.
	ERR_remove_thread_state(nullptr);
	CONF_modules_finish();
	CONF_modules_free();
	CONF_modules_unload(1);
	ERR_free_strings();
	EVP_cleanup();
	OBJ_cleanup();
	// The callback goes before the lock table is emptied; otherwise the library could ask for a
	// lock that no longer exists.
	CRYPTO_set_locking_callback(nullptr);
	CRYPTO_cleanup_all_ex_data();
	Global.m_Locks.f_SetLen(0);
	fg_GetStaticObjectRegistry().f_Remove(&Global.m_Registration);
	Global.m_State &= ~CGlobal::mc_State_Initialised;
}

// Creates contexts one at a time and makes sure the set-up has run. m_ContextLock is taken before
// m_SetupLock; code that needs both must keep this order.
SSL_CTX *CQESSL::fs_NewContextLocked(SSL_METHOD const *_pMethod)
{
	CGlobal &Global = fs_Global();
	NThread::TCLock<> Lock(Global.m_ContextLock);
	fs_EnsureGlobalInit();
	return SSL_CTX_new(_pMethod);
}

int CQESSL::fs_GetExDataIndex() noexcept
{
	// Read without the setup lock, since each handshake step and verification callback needs it.
	// It is valid once a context has been created, as that runs the set-up.
	return __atomic_load_n(&fs_Global().m_ExDataIndex, __ATOMIC_ACQUIRE);
}

// ---------------------------------------------------------------------------------------------------
// Shared holder

CQESSL::CSharedContext *CQESSL::CSharedContext::fs_New(uint32_t _Mode, CSettings const &_Settings)
{
	CSharedContext *pShared = new CSharedContext;
	try
	{
		// Only an exception ends up in the handler below. A context that the library refuses to
		// create still gives an object, whose f_GetContext is null.
		pShared->m_pContext = new CQESSL(_Mode, _Settings);
	}
	catch (...)
	{
		delete pShared;
		throw;
	}
	return pShared;
}

void CQESSL::CSharedContext::f_Release() noexcept
{
	// The release half makes this thread's writes visible to whichever thread drops the last
	// reference, and the acquire half lets that thread see them before it deletes. No member may
	// be touched after this line.
	if (__atomic_sub_fetch(&m_RefCount, 1, __ATOMIC_ACQ_REL) == 0)
		delete this;
}

CQESSL::CSharedContext::~CSharedContext()
{
	delete m_pContext;
}

// ---------------------------------------------------------------------------------------------------
// Context

CQESSL::CQESSL(uint32_t _Mode, CSettings const &_Settings)
	: m_Mode(_Mode)
	, m_Settings(_Settings)
{
	// The server method of the older interface spoke only a protocol the library no longer offers.
	SSL_METHOD const *pMethod = _Mode == mc_Mode_Client ? TLS_client_method() : TLS_server_method();
	m_pContext = fs_NewContextLocked(pMethod);
	if (!m_pContext)
		return; // unusable: every handshake on it fails
	SSL_CTX_set_default_passwd_cb_userdata(m_pContext, nullptr);
	// Connections inherit this from the context; the SSL_shutdown in the connection's destructor
	// relies on it to send nothing.
	SSL_CTX_set_quiet_shutdown(m_pContext, 1);
	fp_Configure();
}

CQESSL::~CQESSL()
{
	if (m_pContext)
		SSL_CTX_free(m_pContext);
}

// Installs the recording callback, which collects errors for the later trust decision.
// X509_STORE_set_flags adds to the flags already set, so the revocation flags from fp_LoadCRLs
// come on top.
void CQESSL::fp_SetClientVerify()
{
	SSL_CTX_set_verify(m_pContext, SSL_VERIFY_PEER, fs_VerifyCallback);
	X509_STORE_set_flags(SSL_CTX_get_cert_store(m_pContext), mc_StoreFlags);
}

void CQESSL::fp_Configure()
{
	// A configured folder with files or a CA certificate takes the place of the system stores; the
	// two sources are not mixed.
	bool bLoaded = fp_LoadCAFolder();
	if (bLoaded)
	{
		SSL_CTX_set_verify_depth(m_pContext, int(m_Settings.m_VerifyDepth));
		// A server demands a client certificate and has no callback, so here the library's own
		// verdict decides, unlike on the client side.
		if (m_Mode == mc_Mode_Server)
			SSL_CTX_set_verify(m_pContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
		else
			fp_SetClientVerify();
	}
	else if (m_Mode == mc_Mode_Client && (m_Settings.m_Flags & mc_Flag_SystemStores))
	{
		fp_LoadSystemStore(L"ROOT");
		fp_LoadSystemStore(L"CA");
		fp_SetClientVerify(); // the library's default depth holds on this path
	}

	bool bCertificateUsed = false;
	fp_UseCertificate(bCertificateUsed);
	fp_UsePrivateKey();
	// The check also runs if only one of the two was given, or if loading failed. A certificate
	// that cannot be read therefore sets both mc_Error_Certificate and mc_Error_KeyMismatch,
	// reported as 5002 and 5004.
	if (bCertificateUsed || !m_Settings.m_PrivateKey.f_IsEmpty())
	{
		if (SSL_CTX_check_private_key(m_pContext) != 1)
			m_ErrorFlags |= mc_Error_KeyMismatch;
		ERR_clear_error();
	}
	fp_LoadCRLs();
	ERR_clear_error();
}

// The result tells whether trust material was configured, not whether it could be used: problems
// are reported through m_ErrorFlags.
bool CQESSL::fp_LoadCAFolder()
{
	bool bLoaded = false;
	X509_STORE *pStore = SSL_CTX_get_cert_store(m_pContext);
	if (!m_Settings.m_CAFolder.f_IsEmpty())
	{
		if (!NFile::CFile::fs_FileExists(m_Settings.m_CAFolder, 0x1))
			m_ErrorFlags |= mc_Error_CAFolder;
		else
		{
			try
			{
				NStr::CMStr Pattern = NStr::CMStr(m_Settings.m_CAFolder) + "/*";
				auto Files = NFile::CFile::fs_FindFiles(Pattern, 0x20, false);
				for (umint i = 0; i < Files.f_GetLen(); ++i)
				{
					// Set before the file is read, so even an empty or unreadable file keeps
					// fp_Configure from turning to the system stores.
					bLoaded = true;
					CBytes Bytes = NFile::CFile::fs_ReadFileBytes(Files[i]);
					if (Bytes.f_IsEmpty())
						continue;
					// Reads the first certificate of the file; further ones in the same file are
					// not added.
					X509 *pCertificate = fs_ReadCertificate(Bytes);
					if (!pCertificate)
					{
						// One bad file marks the context as faulty, but the remaining files are
						// still loaded.
						m_ErrorFlags |= mc_Error_CAFolder;
						continue;
					}
					if (X509_STORE_add_cert(pStore, pCertificate) != 1)
						m_ErrorFlags |= mc_Error_CAFolder;
					// The store holds its own reference, so the one from reading is given up
					// whether or not adding worked.
					X509_free(pCertificate);
				}
			}
			catch (NException::CExceptionFile const &)
			{
				// A file error ends the loop; certificates added before it stay in the store.
				m_ErrorFlags |= mc_Error_CAFolder;
			}
		}
	}
	if (!m_Settings.m_CACertificate.f_IsEmpty())
	{
		X509 *pCertificate = fs_ReadCertificate(m_Settings.m_CACertificate);
		if (!pCertificate)
			m_ErrorFlags |= mc_Error_CACertificate;
		else
		{
			X509_STORE_add_cert(pStore, pCertificate);
			X509_free(pCertificate);
		}
		// Also set for a certificate that could not be read, so a wrong setting is not replaced by
		// the system stores.
		bLoaded = true;
	}
	ERR_clear_error();
	return bLoaded;
}

void CQESSL::fp_LoadSystemStore(wchar_t const *_pStoreName)
{
	X509_STORE *pStore = SSL_CTX_get_cert_store(m_pContext);
	auto Certificates = NQESSLSystemStore::fg_ReadSystemStore(_pStoreName);
	for (umint i = 0; i < Certificates.f_GetLen(); ++i)
	{
		// The encoded bytes are a DER certificate whatever else the encoding type names: labelling one
		// "PKCS7" because the type also has the PKCS #7 bit would make it unreadable.
		CStr Base64 = fs_Base64Encode(Certificates[i].f_GetArray(), mint(Certificates[i].f_GetLen()));
		// fs_Base64Encode leaves out the final line break, so it is added here: the PEM reader
		// needs the END line to start on its own line.
		CStr PEM = CStr("-----BEGIN CERTIFICATE-----\n") + Base64 + "\n-----END CERTIFICATE-----\n";
		X509 *pCertificate = fs_ReadCertificate(fs_BytesOf(PEM.f_GetStr()));
		// An entry that cannot be parsed is skipped without an error flag, so one odd certificate
		// in a system store does not disable the context.
		if (pCertificate)
		{
			X509_STORE_add_cert(pStore, pCertificate); // duplicates between the stores are refused, harmlessly
			X509_free(pCertificate);
		}
	}
	ERR_clear_error();
}

void CQESSL::fp_UseCertificate(bool &o_bUsed)
{
	if (m_Settings.m_Certificate.f_IsEmpty())
		return;
	// Says that a certificate was configured, even if loading it fails below; fp_Configure needs
	// this to decide on the key check.
	o_bUsed = true;
	X509 *pCertificate = fs_ReadCertificate(m_Settings.m_Certificate);
	// The context takes its own reference on success, so the certificate is freed below in either
	// case.
	if (!pCertificate || SSL_CTX_use_certificate(m_pContext, pCertificate) <= 0)
		m_ErrorFlags |= mc_Error_Certificate;
	if (pCertificate)
		X509_free(pCertificate);
	ERR_clear_error();
}

void CQESSL::fp_UsePrivateKey()
{
	if (m_Settings.m_PrivateKey.f_IsEmpty())
		return;
	BIO *pBIO = fg_ReadBIO(m_Settings.m_PrivateKey);
	// An empty PEM, a failed BIO and unreadable text all end as a null key, and the test below
	// turns each of them into the same error flag.
	EVP_PKEY *pKey = pBIO ? PEM_read_bio_PrivateKey(pBIO, nullptr, nullptr, nullptr) : nullptr;
	if (pBIO)
		BIO_free(pBIO);
	if (!pKey || SSL_CTX_use_PrivateKey(m_pContext, pKey) <= 0)
		m_ErrorFlags |= mc_Error_PrivateKey;
	if (pKey)
		EVP_PKEY_free(pKey);
	ERR_clear_error();
}

void CQESSL::fp_LoadCRLs()
{
	// The first flag checks the leaf, the second extends the check to the whole chain. A
	// certificate without a matching list then gives X509_V_ERR_UNABLE_TO_GET_CRL, which the
	// connection counts as a trust error.
	constexpr unsigned long c_CRLFlags = X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
	X509_STORE *pStore = SSL_CTX_get_cert_store(m_pContext);
	if (!m_Settings.m_CRL.f_IsEmpty())
	{
		if (!pStore)
		{
			m_ErrorFlags |= mc_Error_CRL;
			return;
		}
		X509_LOOKUP *pLookup = X509_STORE_add_lookup(pStore, X509_LOOKUP_file());
		if (!pLookup)
			m_ErrorFlags |= mc_Error_CRL;
		else
		{
			X509_CRL *pCRL = fs_ReadCRL(m_Settings.m_CRL);
			if (!pCRL)
				m_ErrorFlags |= mc_Error_CRL;
			else
			{
				// The lookup was added to pStore, so its store is pStore itself, and the list
				// lands where the folder's lists go too.
				if (X509_STORE_add_crl(X509_LOOKUP_get_store(pLookup), pCRL) != 1)
					m_ErrorFlags |= mc_Error_CRL;
				X509_CRL_free(pCRL);
			}
		}
		// Set even if the list could not be read: once a list is configured, revocation checking
		// is switched on.
		X509_STORE_set_flags(pStore, c_CRLFlags);
	}
	if (!m_Settings.m_CRLFolder.f_IsEmpty())
	{
		if (!pStore || !NFile::CFile::fs_FileExists(m_Settings.m_CRLFolder, 0x1))
		{
			m_ErrorFlags |= mc_Error_CRLFolder;
			return;
		}
		try
		{
			NStr::CMStr Pattern = NStr::CMStr(m_Settings.m_CRLFolder) + "/*";
			auto Files = NFile::CFile::fs_FindFiles(Pattern, 0x20, false);
			for (umint i = 0; i < Files.f_GetLen(); ++i)
			{
				// An empty file is passed over without an error, but it still counts as a found
				// file for the flag test after the loop.
				CBytes Bytes = NFile::CFile::fs_ReadFileBytes(Files[i]);
				if (Bytes.f_IsEmpty())
					continue;
				X509_CRL *pCRL = fs_ReadCRL(Bytes);
				if (!pCRL)
				{
					m_ErrorFlags |= mc_Error_CRLFolder;
					continue;
				}
				if (X509_STORE_add_crl(pStore, pCRL) != 1)
					m_ErrorFlags |= mc_Error_CRLFolder;
				X509_CRL_free(pCRL);
			}
			// A folder without files leaves checking off; otherwise every certificate would be
			// reported for lacking a list.
			if (Files.f_GetLen() > 0)
				X509_STORE_set_flags(pStore, c_CRLFlags);
		}
		catch (NException::CExceptionFile const &)
		{
			m_ErrorFlags |= mc_Error_CRLFolder;
		}
	}
}

void CQESSL::f_AddContextErrors(NContainer::TCMap<int, int> &o_GeneralErrors) const
{
	// The order gives the code: position i becomes 5001 + i, so mc_Error_KeyMismatch at position 3
	// is reported as 5004. Reordering the table changes the reported numbers.
	static constexpr uint32_t c_Flags[] = {mc_Error_CAFolder, mc_Error_Certificate, mc_Error_PrivateKey, mc_Error_KeyMismatch, mc_Error_CRL,
		mc_Error_CRLFolder};
	for (int i = 0; i < 6; ++i)
	{
		if (m_ErrorFlags & c_Flags[i])
			++o_GeneralErrors[5001 + i];
	}
	// All bits above the lowest seven share the single code 5007, which is counted once however
	// many are set.
	if (m_ErrorFlags & ~uint32_t(0x7F))
		++o_GeneralErrors[5007];
}

// ---------------------------------------------------------------------------------------------------
// PEM helpers

X509 *CQESSL::fs_ReadCertificate(CBytes const &_PEM)
{
	// Gives null for empty or unreadable PEM; otherwise the caller owns the certificate and must
	// call X509_free.
	BIO *pBIO = fg_ReadBIO(_PEM);
	if (!pBIO)
		return nullptr;
	X509 *pCertificate = PEM_read_bio_X509(pBIO, nullptr, nullptr, nullptr);
	BIO_free(pBIO);
	return pCertificate;
}

X509_CRL *CQESSL::fs_ReadCRL(CBytes const &_PEM)
{
	BIO *pBIO = fg_ReadBIO(_PEM);
	if (!pBIO)
		return nullptr;
	X509_CRL *pCRL = PEM_read_bio_X509_CRL(pBIO, nullptr, nullptr, nullptr);
	BIO_free(pBIO);
	return pCRL;
}

// The same certificate gives the same bytes each time, which lets the connection compare
// certificates by their PEM. The result is empty if no BIO can be made.
CQESSL::CBytes CQESSL::fs_CertificateToPEM(X509 *_pCertificate)
{
	BIO *pBIO = BIO_new(BIO_s_mem());
	if (!pBIO)
		return {};
	PEM_write_bio_X509(pBIO, _pCertificate);
	CBytes Result = fg_DrainBIO(pBIO);
	BIO_free(pBIO);
	return Result;
}

CQESSL::CStr CQESSL::fs_Base64Encode(uint8_t const *_pData, mint _Length)
{
	BIO *pMemory = BIO_new(BIO_s_mem());
	BIO *pBase64 = BIO_new(BIO_f_base64());
	if (!pMemory || !pBase64)
	{
		// BIO_free accepts null, so whichever of the two exists is freed.
		BIO_free(pMemory);
		BIO_free(pBase64);
		return {};
	}
	// Data written to the Base64 filter comes out in the memory BIO behind it, and freeing the
	// chain later frees both.
	BIO *pChain = BIO_push(pBase64, pMemory);
	if (_Length > 0)
		BIO_write(pChain, _pData, int(_Length));
	(void)BIO_flush(pChain);
	// Fetched only after the flush, which writes out the last incomplete group. The buffer still
	// belongs to pMemory, so the text is copied before the chain is freed.
	BUF_MEM *pBuffer = nullptr;
	BIO_get_mem_ptr(pMemory, &pBuffer);
	CStr Result;
	if (pBuffer && pBuffer->length > 0)
	{
		mint Length = mint(pBuffer->length);
		// Only the last line break goes: the three bytes of "abc" are encoded as "YWJj\n" and
		// returned as "YWJj". Breaks inside longer output stay, as PEM needs them.
		if (pBuffer->data[Length - 1] == '\n')
			--Length;
		Result.f_AddStr(pBuffer->data, Length, NStr::EStrType_OneUnit);
	}
	BIO_free_all(pChain);
	return Result;
}

CQESSL::CBytes CQESSL::fs_BytesOf(char const *_pText)
{
	CBytes Result;
	// The terminating NUL is not copied, and null or empty text gives an empty vector, for which
	// fg_ReadBIO returns null.
	if (_pText && *_pText)
		Result.f_InsertArray(reinterpret_cast<uint8_t const *>(_pText), umint(strlen(_pText)));
	return Result;
}

// ---------------------------------------------------------------------------------------------------
// Certificate names

NContainer::TCVector<CQESSL::CStr> CQESSL::fs_GetCertificateNames(X509 *_pCertificate)
{
	NContainer::TCVector<CStr> Names;
	if (!_pCertificate)
		return Names;

	// Starting at -1 searches from the first extension. Each call moves Position to the one it
	// found, so the loop visits every alternative-name extension and ends when none follows or one
	// cannot be decoded.
	int Position = -1;
	for (;;)
	{
		GENERAL_NAMES *pNames = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(_pCertificate, NID_subject_alt_name, nullptr, &Position));
		if (!pNames)
			break;
		int nNames = sk_GENERAL_NAME_num(pNames);
		for (int i = 0; i < nNames; ++i)
		{
			GENERAL_NAME *pName = sk_GENERAL_NAME_value(pNames, i);
			// These three kinds are all stored as an IA5 string, so reading d.ia5 is valid for
			// each of them.
			if (pName->type == GEN_EMAIL || pName->type == GEN_DNS || pName->type == GEN_URI)
			{
				unsigned char *pUTF8 = nullptr;
				int Length = ASN1_STRING_to_UTF8(&pUTF8, pName->d.ia5);
				if (Length >= 0 && pUTF8)
				{
					// A name with a NUL inside would compare as its text before the NUL.
					if (memchr(pUTF8, 0, size_t(Length)) == nullptr)
					{
						CStr Name;
						Name.f_AddStr(reinterpret_cast<char const *>(pUTF8), Length, NStr::EStrType_Unicode);
						Names.f_Insert(Name);
					}
					OPENSSL_free(pUTF8);
				}
			}
			else if (pName->type == GEN_IPADD)
			{
				ASN1_OCTET_STRING *pIP = pName->d.iPAddress;
				unsigned char const *pBytes = ASN1_STRING_get0_data(pIP);
				int Length = ASN1_STRING_length(pIP);
				// The length alone tells IPv4 from IPv6; an address of any other length is left
				// out.
				if (Length == 4)
				{
					NStr::TCFormat<NStr::CStrTraits_CStr> Format("{}.{}.{}.{}");
					uint32_t Parts[4] = {pBytes[0], pBytes[1], pBytes[2], pBytes[3]};
					for (auto const &Part : Parts)
						Format.f_AddArgument(Part);
					Names.f_Insert(CStr(Format.f_GetStr()));
				}
				else if (Length == 16)
				{
					uint32_t Groups[8];
					// The bytes are in network order, high byte first: 0x20 and 0x01 make the
					// group 0x2001.
					for (int g = 0; g < 8; ++g)
						Groups[g] = (uint32_t(pBytes[g * 2]) << 8) | pBytes[g * 2 + 1];
					NStr::TCFormat<NStr::CStrTraits_CStr> Format(
						"{nfh,sj8,sf0}:{nfh,sj8,sf0}:{nfh,sj8,sf0}:{nfh,sj8,sf0}:{nfh,sj8,sf0}:{nfh,sj8,sf0}:{nfh,sj8,sf0}:{nfh,sj8,sf0}");
					for (auto const &Group : Groups)
						Format.f_AddArgument(Group);
					Names.f_Insert(CStr(Format.f_GetStr()));
				}
			}
		}
		GENERAL_NAMES_free(pNames);
	}

	X509_NAME *pSubject = X509_get_subject_name(_pCertificate);
	int iEntry = pSubject ? X509_NAME_get_index_by_NID(pSubject, NID_commonName, -1) : -1;
	if (iEntry >= 0)
	{
		// The first common name, at most 255 bytes, as the 256-byte buffer of the older interface held;
		// one with a NUL inside is left out.
		ASN1_STRING *pData = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pSubject, iEntry));
		char Buffer[256] = {};
		int Length = X509_NAME_get_text_by_NID(pSubject, NID_commonName, Buffer, sizeof(Buffer));
		// The raw data is tested, not Buffer, because the copy may be cut short and miss a later
		// NUL.
		bool bEmbeddedNul = pData && memchr(ASN1_STRING_get0_data(pData), 0, size_t(ASN1_STRING_length(pData))) != nullptr;
		if (Length >= 0 && !bEmbeddedNul)
		{
			CStr Name;
			Name.f_AddStr(Buffer, Length, NStr::EStrType_OneUnit);
			Names.f_Insert(Name);
		}
	}
	// fs_MatchHostName runs this inside SSL_connect through the verification callback, where
	// leftover entries would look like a handshake failure to fp_GetErrorText.
	ERR_clear_error();
	return Names;
}

NContainer::TCVector<CQESSL::CStr> CQESSL::fs_GetCertificateNames(CBytes const &_PEM)
{
	X509 *pCertificate = fs_ReadCertificate(_PEM);
	// A null certificate is allowed here and gives an empty list.
	NContainer::TCVector<CStr> Names = fs_GetCertificateNames(pCertificate);
	if (pCertificate)
		X509_free(pCertificate);
	return Names;
}

// Compares whole names without regard to case. Wildcards are not expanded, so "*.x" matches only a
// host spelled just like that, and a certificate without names matches nothing.
bool CQESSL::fs_MatchHostName(CStr const &_Host, X509 *_pCertificate)
{
	NContainer::TCVector<CStr> Names = fs_GetCertificateNames(_pCertificate);
	for (umint i = 0; i < Names.f_GetLen(); ++i)
	{
		if (NStr::fg_StrCmpNoCase(Names[i].f_GetStr(), _Host.f_GetStr()) == 0)
			return true;
	}
	return false;
}
