#pragma once

// One TLS client connection on an already connected socket, driven one handshake step at a time.
//
// The verification callback never aborts a handshake: it records the server's chain (PEM per depth)
// and every verification error (per depth, plus the general errors 5000 host-name mismatch and
// 5001-5007 context configuration), and the trust decision is taken after the handshake from that
// record and the context's settings flags F:
//   F & 0x4                        trusted when no other error and depth 0 equals the CA certificate
//   no trust error, no other error trusted
//   trust error only               trusted when depth 0 equals one of the trusted certificates
//   otherwise                      not trusted; the untrusted callback is asked per F's 0x1 / 0x20
// Trust errors are 3, 18, 20, 21 and 27; every other error (and 5000) is an "other" error.
//
// Step results: 0 complete and trusted, 1 failed, 2 in progress (call again when data arrives).
// States: 0 none, 1 context errors, 2 untrusted (callback called), 3 failed or untrusted, 4 peer
// closed, 5 write failed, 6 read failed (4-6 set by the socket).

#include <cstdint>

#include <openssl/ssl.h>

#include "appobjects/tls/ssl_context.h"
#include "vel/core/containers/function.h"
#include "vel/core/containers/map.h"
#include "vel/str/str.h"

class CQESSLConnection
{
public:
	using mint = NVel::mint;
	using umint = NVel::umint;
	using CBytes = CQESSL::CBytes;
	using CStr = NVel::NStr::CStr;

	static constexpr int mc_Result_Trusted = 0;
	static constexpr int mc_Result_Failed = 1;
	static constexpr int mc_Result_InProgress = 2;

	static constexpr int mc_State_None = 0;
	static constexpr int mc_State_ContextErrors = 1;
	static constexpr int mc_State_UntrustedCallback = 2;
	static constexpr int mc_State_Failed = 3;
	static constexpr int mc_State_PeerClosed = 4;
	static constexpr int mc_State_WriteFailed = 5;
	static constexpr int mc_State_ReadFailed = 6;

	static constexpr int mc_Error_HostName = 5000;

	struct CChainEntry
	{
		CBytes m_PEM;
		NVel::NContainer::TCMap<int, int> m_Errors; // code -> count
	};

	class CVerifyInfo
	{
	public:
		NVel::NContainer::TCMap<int, CChainEntry> m_Chain; // depth -> entry
		NVel::NContainer::TCMap<int, int> m_GeneralErrors;  // 5000-5007 -> count
		CStr m_ErrorText;
		bool m_bTrustError = false;
		bool m_bOtherError = false;
		bool m_bTextFromQueue = false;

		void f_Clear();
		// The count of a code at a depth (or, for depth -1, among the general errors).
		int f_GetCount(int _Depth, int _Code) const;
	};

	using FResult = NVel::NFunctional::TCFunction<void(int _Result, CVerifyInfo const &_Info)>;
	using FUntrusted = NVel::NFunctional::TCFunction<void(CVerifyInfo const &_Info)>;

	CQESSLConnection(CQESSLConnectionHolder *_pHolder, CQESSL::CSharedContext *_pContext, FResult &&_fResult, FUntrusted &&_fUntrusted);
	~CQESSLConnection();
	CQESSLConnection(CQESSLConnection const &) = delete;
	CQESSLConnection &operator=(CQESSLConnection const &) = delete;

	// One step; true when the handshake is complete and the server trusted.
	bool f_Handshake();
	// The result of the last step (2 before the first).
	int f_GetLastResult() const noexcept
	{
		return m_LastResult;
	}

	SSL *f_GetSSL() const noexcept
	{
		return m_pSSL;
	}
	CQESSL &f_GetContext() const noexcept
	{
		return *m_Context.f_Get();
	}
	void f_SetHostName(CStr const &_Host)
	{
		m_HostName = _Host;
	}
	CStr const &f_GetHostName() const noexcept
	{
		return m_HostName;
	}
	int f_GetState() const noexcept
	{
		return m_State;
	}
	void f_SetState(int _State) noexcept
	{
		m_State = _State;
	}
	bool f_IsTrusted() const noexcept
	{
		return m_bTrusted != 0;
	}
	bool f_IsBusy() const noexcept
	{
		return m_bBusy != 0;
	}
	CQESSLConnectionHolder *f_GetHolder() const noexcept
	{
		return m_pHolder;
	}

	// The texts of all recorded codes: depths ascending (codes ascending within), then the general
	// codes, then the error text; joined by ", ".
	static CStr f_GetVerifyErrors(CVerifyInfo const &_Info);
	static CStr fs_VerifyErrorText(int _Code, CVerifyInfo const &_Info);

private:
	friend class CQESSL;

	void fp_DecideTrust(int _r, int &io_Result);
	// True when the handshake failed (o_Text says why), false while it is still in progress.
	bool fp_GetErrorText(int _r, CStr &o_Text, bool &o_bFromQueue);

	CQESSLConnectionHolder *m_pHolder;
	SSL *m_pSSL = nullptr;
	CQESSL::CSharedRef m_Context;
	int m_bTrusted = 0;
	int m_bBusy = 0;
	CStr m_HostName;
	int m_State = mc_State_None;
	int m_LastResult = mc_Result_InProgress;
	FResult m_fResult;
	FUntrusted m_fUntrusted;
};

// What the mailer and the socket hold: the connection and its verification record.
class CQESSLConnectionHolder
{
public:
	// A holder whose connection runs on the context, calls _fResult after every step and has an
	// untrusted callback that does nothing (or the one given).
	static CQESSLConnectionHolder *fs_New(CQESSL::CSharedContext *_pContext, CQESSLConnection::FResult &&_fResult,
		CQESSLConnection::FUntrusted &&_fUntrusted = {});
	~CQESSLConnectionHolder();
	CQESSLConnectionHolder(CQESSLConnectionHolder const &) = delete;
	CQESSLConnectionHolder &operator=(CQESSLConnectionHolder const &) = delete;

	CQESSLConnection *f_GetConnection() const noexcept
	{
		return m_pConnection;
	}
	CQESSLConnection::CVerifyInfo &f_GetVerifyInfo() noexcept
	{
		return m_VerifyInfo;
	}

private:
	CQESSLConnectionHolder() = default;

	CQESSLConnection *m_pConnection = nullptr;
	CQESSLConnection::CVerifyInfo m_VerifyInfo;
};
