// A TLS client connection, its verification callback and the trust decision: see ssl_connection.h.

#define OPENSSL_SUPPRESS_DEPRECATED

#include "appobjects/tls/ssl_connection.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "vel/format/format.h"
#include "vel/runtime/system/system_error.h"

using namespace NVel;

namespace
{
	// Fixed texts: the mailer's reports carry them.
	constexpr char const *mc_pHostNameMismatch = "Hostname mismatch (valid hostnames in certificate: {})";
	// The older library's text for a code it does not know; the present one says only "unknown ...".
	constexpr char const *mc_pUnknownCode = "error number {}";
	constexpr char const *mc_pContextFailed = "The TLS library could not create its context";

	// These codes may be outweighed by a match with a configured certificate; any other code
	// blocks trust. An expired certificate, for instance, counts as an other error, and so does a
	// self-signed certificate higher up in the chain.
	bool fg_IsTrustError(int _Code) noexcept
	{
		return _Code == X509_V_ERR_UNABLE_TO_GET_CRL || _Code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
			|| _Code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || _Code == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
			|| _Code == X509_V_ERR_CERT_UNTRUSTED;
	}

	// Lengths are compared first, so memcmp stays within both vectors, and it is not called for
	// empty ones.
	bool fg_SameBytes(CQESSL::CBytes const &_Left, CQESSL::CBytes const &_Right) noexcept
	{
		return _Left.f_GetLen() == _Right.f_GetLen() && (_Left.f_IsEmpty() || memcmp(_Left.f_GetArray(), _Right.f_GetArray(), _Left.f_GetLen()) == 0);
	}

	void fg_Join(CQESSL::CStr &io_Text, CQESSL::CStr const &_Part)
	{
		if (!io_Text.f_IsEmpty())
			io_Text += ", ";
		io_Text += _Part;
	}

	// Besides counting, this keeps the two summary flags in step with the recorded codes.
	// fp_DecideTrust reads only the flags, so a code put into m_Errors without them would not
	// affect trust.
	void fg_Count(CQESSLConnection::CVerifyInfo &o_Info, int _Depth, int _Code)
	{
		++o_Info.m_Chain[_Depth].m_Errors[_Code];
		if (fg_IsTrustError(_Code))
			o_Info.m_bTrustError = true;
		else
			o_Info.m_bOtherError = true;
	}
}

// ---------------------------------------------------------------------------------------------------
// Record

void CQESSLConnection::CVerifyInfo::f_Clear()
{
	m_Chain.f_Clear();
	m_GeneralErrors.f_Clear();
	m_ErrorText = CStr();
	m_bTrustError = false;
	m_bOtherError = false;
	m_bTextFromQueue = false;
}

// Looks up with f_Find because operator[] would add entries, and an empty m_Chain is what tells
// fs_VerifyCallback that the chain is still to be recorded.
int CQESSLConnection::CVerifyInfo::f_GetCount(int _Depth, int _Code) const
{
	if (_Depth < 0)
	{
		int const *pCount = m_GeneralErrors.f_Find(_Code);
		return pCount ? *pCount : 0;
	}
	CChainEntry const *pEntry = m_Chain.f_Find(_Depth);
	if (!pEntry)
		return 0;
	int const *pCount = pEntry->m_Errors.f_Find(_Code);
	return pCount ? *pCount : 0;
}

// ---------------------------------------------------------------------------------------------------
// Holder

CQESSLConnectionHolder *CQESSLConnectionHolder::fs_New(CQESSL::CSharedContext *_pContext, CQESSLConnection::FResult &&_fResult,
	CQESSLConnection::FUntrusted &&_fUntrusted)
{
	CQESSLConnectionHolder *pHolder = new CQESSLConnectionHolder;
	// An empty function is replaced by one that does nothing, so that the connection has something
	// to call.
	if (_fUntrusted.f_IsEmpty())
		_fUntrusted = [](CQESSLConnection::CVerifyInfo const &) {};
	try
	{
		pHolder->m_pConnection = new CQESSLConnection(pHolder, _pContext, static_cast<CQESSLConnection::FResult &&>(_fResult),
			static_cast<CQESSLConnection::FUntrusted &&>(_fUntrusted));
	}
	catch (...)
	{
		// The connection's constructor threw, so m_pConnection is still null and the destructor
		// frees only the holder.
		delete pHolder;
		throw;
	}
	return pHolder;
}

CQESSLConnectionHolder::~CQESSLConnectionHolder()
{
	m_VerifyInfo.f_Clear();
	// Deleted here in the body, while m_VerifyInfo still exists, because the SSL object may still
	// carry a pointer to this holder.
	delete m_pConnection;
}

// ---------------------------------------------------------------------------------------------------
// Connection

CQESSLConnection::CQESSLConnection(CQESSLConnectionHolder *_pHolder, CQESSL::CSharedContext *_pContext, FResult &&_fResult, FUntrusted &&_fUntrusted)
	: m_pHolder(_pHolder)
	, m_Context(_pContext)
	, m_fResult(static_cast<FResult &&>(_fResult))
	, m_fUntrusted(static_cast<FUntrusted &&>(_fUntrusted))
{
	// If the context could not be created, m_pSSL stays null and f_Handshake reports it; the
	// constructor itself does not fail for this.
	SSL_CTX *pContext = f_GetContext().f_GetContext();
	if (pContext)
		m_pSSL = SSL_new(pContext);
}

CQESSLConnection::~CQESSLConnection()
{
	if (m_pSSL)
	{
		SSL_shutdown(m_pSSL); // quiet shutdown: nothing is sent
		SSL_free(m_pSSL);
		// The error queue belongs to the thread, not to the connection, so leftovers would turn up
		// in a later operation on the same thread.
		ERR_clear_error();
	}
}

// Call again while f_GetLastResult gives 2. The record in the holder is not cleared between steps,
// since the certificates may be verified in an earlier step than the one that completes the
// handshake.
bool CQESSLConnection::f_Handshake()
{
	m_bBusy = 1;
	int Result = mc_Result_InProgress;
	CVerifyInfo &Info = m_pHolder->f_GetVerifyInfo();
	CQESSL &Context = f_GetContext();
	// With a faulty context SSL_connect is not tried at all; the context's faults go into the
	// record as general errors.
	if (Context.f_GetErrorFlags() != 0)
	{
		Result = mc_Result_Failed;
		m_State = mc_State_ContextErrors;
		Context.f_AddContextErrors(Info.m_GeneralErrors);
	}
	else if (!m_pSSL)
	{
		Result = mc_Result_Failed;
		m_State = mc_State_Failed;
		Info.m_ErrorText = mc_pContextFailed;
	}
	else
	{
		// Must come before SSL_connect: fs_VerifyCallback finds its holder through this index and
		// fails the verification if there is none.
		SSL_set_ex_data(m_pSSL, CQESSL::fs_GetExDataIndex(), m_pHolder);
		// fp_GetErrorText takes a non-empty queue as a failed handshake, so an old entry could
		// turn a step that merely waits for data into a failure.
		ERR_clear_error();
		int r = SSL_connect(m_pSSL);
		fp_DecideTrust(r, Result);
	}
	// The callback runs before the two members below are set, so f_GetLastResult still gives the
	// previous step's result inside it. It must not delete this connection, which is used again
	// afterwards.
	if (!m_fResult.f_IsEmpty())
		m_fResult(Result, Info);
	m_bBusy = Result == mc_Result_InProgress;
	m_LastResult = Result;
	return Result == mc_Result_Trusted;
}

// SSL_connect returning 1 only means that the protocol completed, because fs_VerifyCallback lets
// verification errors pass. The server counts as trusted only if the rules below say so.
void CQESSLConnection::fp_DecideTrust(int _r, int &io_Result)
{
	CVerifyInfo &Info = m_pHolder->f_GetVerifyInfo();
	if (_r != 1)
	{
		CStr Text;
		bool bFromQueue = false;
		// On false the handshake merely waits for the socket, and io_Result keeps the in-progress
		// value set by f_Handshake.
		if (fp_GetErrorText(_r, Text, bFromQueue))
		{
			Info.m_ErrorText = Text;
			Info.m_bTextFromQueue = bFromQueue;
			m_State = mc_State_Failed;
			io_Result = mc_Result_Failed;
		}
		return;
	}

	// Failed is assumed from here on; only the bTrusted branch changes it.
	io_Result = mc_Result_Failed;
	CQESSL::CSettings const &Settings = f_GetContext().f_GetSettings();
	uint32_t Flags = Settings.m_Flags;
	bool bTrust = Info.m_bTrustError;
	bool bOther = Info.m_bOtherError;
	CChainEntry const *pLeaf = Info.m_Chain.f_Find(0);
	bool bTrusted = false;
	bool bMayCallBack = true;
	// With this flag the server must present the CA certificate itself. Trust errors are then
	// ignored, other errors still refuse, and the untrusted callback is not asked.
	if (Flags & CQESSL::mc_Flag_TrustCACertificate)
	{
		bMayCallBack = false;
		if (!bOther && pLeaf)
		{
			X509 *pCA = CQESSL::fs_ReadCertificate(Settings.m_CACertificate);
			if (pCA)
			{
				// The CA certificate is read and written out again, so that line ends or extra
				// text in the configured PEM do not spoil the byte comparison.
				bTrusted = fg_SameBytes(pLeaf->m_PEM, CQESSL::fs_CertificateToPEM(pCA));
				X509_free(pCA);
			}
		}
	}
	else if (!bTrust && !bOther)
		bTrusted = true;
	else if (bTrust && !bOther && pLeaf)
	{
		// These entries are compared as configured, without that conversion, so they must have
		// exactly the bytes that fs_CertificateToPEM writes.
		for (umint i = 0; i < Settings.m_TrustedCertificates.f_GetLen() && !bTrusted; ++i)
			bTrusted = fg_SameBytes(pLeaf->m_PEM, Settings.m_TrustedCertificates[i]);
	}

	if (bTrusted)
	{
		io_Result = mc_Result_Trusted;
		// From now on fs_VerifyCallback returns the library's own verdict and records nothing
		// more.
		m_bTrusted = 1;
		return;
	}

	bool bOnTrust = (Flags & CQESSL::mc_Flag_CallbackOnTrustError) != 0;
	bool bOnOther = (Flags & CQESSL::mc_Flag_CallbackOnOtherError) != 0;
	// With both flags set any untrusted server is reported. With one flag, only errors purely of
	// that kind are: a trust error together with an expired certificate matches neither flag
	// alone.
	bool bCallBack = bMayCallBack
		&& ((bOnTrust && bOnOther) || (bOnTrust && !bOnOther && bTrust && !bOther) || (!bOnTrust && bOnOther && !bTrust && bOther));
	if (bCallBack)
	{
		m_State = mc_State_UntrustedCallback;
		if (!m_fUntrusted.f_IsEmpty())
			m_fUntrusted(Info);
	}
	else
		m_State = mc_State_Failed;
}

bool CQESSLConnection::fp_GetErrorText(int _r, CStr &o_Text, bool &o_bFromQueue)
{
	char Buffer[256];
	// The queue is looked at before SSL_get_error because its entries say more than the general
	// code does.
	if (ERR_peek_error() != 0)
	{
		CStr Text;
		while (unsigned long Code = ERR_get_error())
		{
			ERR_error_string_n(Code, Buffer, sizeof(Buffer));
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("{}\n{}");
			CStr Line(Buffer);
			Format.f_AddArgument(Text);
			Format.f_AddArgument(Line);
			// Text starts empty, so every entry is preceded by a line break: entries A and B give
			// "\nA\nB", oldest first.
			Text = Format.f_GetStr();
		}
		o_Text = Text;
		o_bFromQueue = true;
		return true;
	}
	int Error = SSL_get_error(m_pSSL, _r);
	// Not an error: the socket has no data yet or cannot take more, and the same step has to be
	// repeated.
	if (Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE)
		return false;
	if (Error == SSL_ERROR_SYSCALL)
	{
		o_Text = CStr(NSys::fg_GetSystemErrorStr(0));
		o_bFromQueue = false;
		return true;
	}
	ERR_error_string_n(ERR_get_error(), Buffer, sizeof(Buffer));
	o_Text = CStr(Buffer);
	o_bFromQueue = true;
	return true;
}

// ---------------------------------------------------------------------------------------------------
// Texts

CQESSLConnection::CStr CQESSLConnection::fs_VerifyErrorText(int _Code, CVerifyInfo const &_Info)
{
	if (_Code == mc_Error_HostName)
	{
		CStr Names;
		// The names come from the recorded leaf, so they can still be listed after the handshake;
		// without a leaf or any name the text shows "-".
		if (CChainEntry const *pLeaf = _Info.m_Chain.f_Find(0))
		{
			auto List = CQESSL::fs_GetCertificateNames(pLeaf->m_PEM);
			for (umint i = 0; i < List.f_GetLen(); ++i)
				fg_Join(Names, List[i]);
		}
		if (Names.f_IsEmpty())
			Names = "-";
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(mc_pHostNameMismatch);
		Format.f_AddArgument(Names);
		return Format.f_GetStr();
	}
	char const *pText = X509_verify_cert_error_string(long(_Code));
	// The comparison relies on the library's exact wording for codes it does not know. Code 5003,
	// for example, becomes "error number 5003".
	if (pText && strcmp(pText, "unknown certificate verification error") != 0)
		return CStr(pText);
	NStr::TCFormat<NStr::CStrTraits_CStr> Format(mc_pUnknownCode);
	Format.f_AddArgument(_Code);
	return Format.f_GetStr();
}

CQESSLConnection::CStr CQESSLConnection::f_GetVerifyErrors(CVerifyInfo const &_Info)
{
	CStr Text;
	for (auto Depth = _Info.m_Chain.f_GetIterator(); Depth; ++Depth)
	{
		// Only the keys are used, so a code counted three times at one depth appears once, while
		// the same code at two depths appears twice.
		for (auto Code = Depth.f_GetValue().m_Errors.f_GetIterator(); Code; ++Code)
			fg_Join(Text, fs_VerifyErrorText(Code.f_GetKey(), _Info));
	}
	for (auto Code = _Info.m_GeneralErrors.f_GetIterator(); Code; ++Code)
		fg_Join(Text, fs_VerifyErrorText(Code.f_GetKey(), _Info));
	if (!_Info.m_ErrorText.f_IsEmpty())
		fg_Join(Text, _Info.m_ErrorText);
	return Text;
}

// ---------------------------------------------------------------------------------------------------
// Verification callback

int CQESSL::fs_VerifyCallback(int _Ok, X509_STORE_CTX *_pStoreContext)
{
	int Error = X509_STORE_CTX_get_error(_pStoreContext);
	int Depth = X509_STORE_CTX_get_error_depth(_pStoreContext);
	SSL *pSSL = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(_pStoreContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
	// Without a holder there is nowhere to record errors, so the verification fails instead of
	// letting them pass unseen.
	if (!pSSL)
		return 0;
	auto *pHolder = static_cast<CQESSLConnectionHolder *>(SSL_get_ex_data(pSSL, fs_GetExDataIndex()));
	if (!pHolder || !pHolder->f_GetConnection())
		return 0;
	CQESSLConnection &Connection = *pHolder->f_GetConnection();
	if (Connection.f_IsTrusted())
		return _Ok;
	// An issuer mismatch is kept out of the record and sets neither error flag.
	if (!_Ok && Error == X509_V_ERR_SUBJECT_ISSUER_MISMATCH)
		return 0;

	CQESSLConnection::CVerifyInfo &Info = pHolder->f_GetVerifyInfo();
	STACK_OF(X509) *pChain = X509_STORE_CTX_get0_chain(_pStoreContext);
	int nChain = pChain ? sk_X509_num(pChain) : 0;
	// The library calls this several times per verification; the chain and the host name check are
	// done only the first time, so a mismatch is counted once.
	if (Info.m_Chain.f_IsEmpty())
	{
		for (int i = nChain - 1; i >= 0; --i)
		{
			X509 *pCertificate = sk_X509_value(pChain, i);
			Info.m_Chain[i].m_PEM = fs_CertificateToPEM(pCertificate);
			// The host name concerns the server's own certificate, at depth 0. The mismatch is an
			// other error, so it refuses trust even if the leaf is one of the trusted
			// certificates.
			if (i == 0 && (Connection.f_GetContext().f_GetSettings().m_Flags & mc_Flag_CheckHostName)
				&& !fs_MatchHostName(Connection.f_GetHostName(), pCertificate))
			{
				++Info.m_GeneralErrors[CQESSLConnection::mc_Error_HostName];
				Info.m_bOtherError = true;
			}
		}
	}
	if (!_Ok)
	{
		fg_Count(Info, Depth, Error);
		// The present library stops at a lone leaf whose issuer is unknown without looking at its
		// validity period; the older one went on and reported it, and the trust rules rely on that.
		if (Error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE && Depth == 0 && nChain == 1)
		{
			X509 *pLeaf = sk_X509_value(pChain, 0);
			int Code = 0;
			// X509_cmp_current_time gives a positive value for a future time, a negative one for a
			// past time and 0 if the time cannot be read. Both tests include 0, so an unreadable
			// time counts as invalid.
			if (X509_cmp_current_time(X509_get0_notBefore(pLeaf)) >= 0)
				Code = X509_V_ERR_CERT_NOT_YET_VALID;
			else if (X509_cmp_current_time(X509_get0_notAfter(pLeaf)) <= 0)
				Code = X509_V_ERR_CERT_HAS_EXPIRED;
			if (Code && Info.f_GetCount(0, Code) == 0)
				fg_Count(Info, 0, Code);
		}
	}
	// The verification goes on past the error so that the remaining ones are recorded too;
	// fp_DecideTrust makes up for it afterwards.
	return 1;
}
