#pragma once

// Kerberos and SPNEGO tokens built by hand for the tests: DER pieces, a ticket sealed with a given
// service key (a fixed one, or the test KDC's from its keytab) and an authenticator sealed with the
// ticket's session key, the GSS-API framing, SPNEGO's NegTokenInit and NegTokenResp around real or
// built tokens, a secur32 whose acceptor takes any token (so that the ticket reading alone decides),
// and a client context on raw secur32 calls that can also sign (the SPNEGO mechListMIC), which the
// family's client class does not offer.
//
//   CTicketPlan Plan;  Plan.m_ServiceKey = ...;  Plan.m_AuthenticatorClient = {"mallory"};
//   CBytes Token = fg_GssKerberos(fg_ApReq(Plan));
//   CBytes First = fg_SpnegoInit({c_NtlmOid, c_KerberosOid}, Token);   // a first guess for NTLM

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "authintegration/sspi/kerberos/der_reader.h"
#include "authintegration/sspi/kerberos/kerberos_crypto.h"
#include "authintegration/sspi/kerberos/kerberos_enctypes.h"
#include "authintegration/sspi/kerberos/ticket_name.h"
#include "authintegration/sspi/sspi_context.h"

namespace NKerberosTest
{
	using NAuthIntegration::NKerberos::CBytes;

	inline CBytes fg_Hex(std::string const &_Text)
	{
		CBytes Bytes;
		int Nibble = -1;
		for (char Char : _Text)
		{
			int Value = Char >= '0' && Char <= '9' ? Char - '0' : Char >= 'a' && Char <= 'f' ? Char - 'a' + 10 : -1;
			if (Value < 0)
				continue;
			if (Nibble < 0)
				Nibble = Value;
			else
			{
				Bytes.push_back(uint8_t(Nibble << 4 | Value));
				Nibble = -1;
			}
		}
		return Bytes;
	}

	inline CBytes fg_Text(std::string const &_Text)
	{
		return CBytes(_Text.begin(), _Text.end());
	}

	// DER of one element.
	inline CBytes fg_Der(uint8_t _Tag, CBytes const &_Content)
	{
		CBytes Result{_Tag};
		size_t Length = _Content.size();
		if (Length < 0x80)
			Result.push_back(uint8_t(Length));
		else if (Length < 0x100)
			Result.insert(Result.end(), {0x81, uint8_t(Length)});
		else
			Result.insert(Result.end(), {0x82, uint8_t(Length >> 8), uint8_t(Length)});
		Result.insert(Result.end(), _Content.begin(), _Content.end());
		return Result;
	}

	inline CBytes fg_Cat(std::initializer_list<CBytes> _Parts)
	{
		CBytes Result;
		for (auto const &Part : _Parts)
			Result.insert(Result.end(), Part.begin(), Part.end());
		return Result;
	}

	// A DER INTEGER (shortest two's complement form).
	inline CBytes fg_Int(int64_t _Value)
	{
		CBytes Bytes;
		for (int Shift = 56; Shift >= 0; Shift -= 8)
			Bytes.push_back(uint8_t(_Value >> Shift));
		while (Bytes.size() > 1 && ((Bytes[0] == 0 && !(Bytes[1] & 0x80)) || (Bytes[0] == 0xFF && (Bytes[1] & 0x80))))
			Bytes.erase(Bytes.begin());
		return fg_Der(NAuthIntegration::NKerberos::mc_DerInteger, Bytes);
	}

	inline CBytes fg_Context(uint8_t _Number, CBytes const &_Content)
	{
		return fg_Der(NAuthIntegration::NKerberos::fg_DerContext(_Number), _Content);
	}

	inline CBytes fg_Sequence(std::initializer_list<CBytes> _Parts)
	{
		return fg_Der(NAuthIntegration::NKerberos::mc_DerSequence, fg_Cat(_Parts));
	}

	inline CBytes fg_String(std::string const &_Text)
	{
		return fg_Der(NAuthIntegration::NKerberos::mc_DerGeneralString, fg_Text(_Text));
	}

	inline CBytes fg_Octets(CBytes const &_Bytes)
	{
		return fg_Der(NAuthIntegration::NKerberos::mc_DerOctetString, _Bytes);
	}

	inline CBytes fg_Time(int64_t _Seconds)
	{
		return fg_Der(NAuthIntegration::NKerberos::mc_DerGeneralizedTime, fg_Text(NAuthIntegration::NKerberos::fg_KerberosTimeText(_Seconds)));
	}

	inline CBytes fg_Principal(std::vector<std::string> const &_Components)
	{
		CBytes Strings;
		for (auto const &Component : _Components)
			Strings = fg_Cat({Strings, fg_String(Component)});
		return fg_Sequence({fg_Context(0, fg_Int(1)), fg_Context(1, fg_Der(NAuthIntegration::NKerberos::mc_DerSequence, Strings))});
	}

	// Object identifiers as DER elements.
	inline CBytes const c_KerberosOid = fg_Der(NAuthIntegration::NKerberos::mc_DerOid, fg_Hex("2a864886f712010202"));
	inline CBytes const c_NtlmOid = fg_Der(NAuthIntegration::NKerberos::mc_DerOid, fg_Hex("2b06010401823702020a"));
	inline CBytes const c_SpnegoOid = fg_Der(NAuthIntegration::NKerberos::mc_DerOid, fg_Hex("2b0601050502"));

	// 2026-01-01 00:00:00 UTC: the time of the fixed synthetic tickets.
	inline constexpr int64_t mc_SyntheticNow = 1767225600;

	struct CTicketPlan
	{
		std::vector<std::string> m_Client{"alice"};
		std::string m_ClientRealm = "VEL.TEST";
		std::vector<std::string> m_Service{"HTTP", "localhost"};
		std::string m_ServiceRealm = "VEL.TEST";
		CBytes m_ServiceKey = fg_Hex("fe697b52bc0d3ce14432ba036a92e65bbb52280990a2fa27883998d72af30161");
		int32_t m_ServiceEncType = NAuthIntegration::NKerberos::mc_EncTypeAes256;
		int64_t m_KeyVersion = 3;
		int32_t m_SessionKeyType = NAuthIntegration::NKerberos::mc_EncTypeAes256;
		CBytes m_SessionKey = CBytes(32, 7);
		int64_t m_AuthTime = mc_SyntheticNow;
		int64_t m_StartTime = -1;  // -1: no starttime field
		int64_t m_EndTime = mc_SyntheticNow + 36000;
		// The authenticator; empty names and key: the ticket's.
		std::vector<std::string> m_AuthenticatorClient;
		std::string m_AuthenticatorRealm;
		int64_t m_AuthenticatorTime = mc_SyntheticNow;
		CBytes m_AuthenticatorKey;
		bool m_bMutual = true;
	};

	// The confounder of a message of the type: a block for AES, 8 bytes for rc4-hmac.
	inline CBytes fg_Confounder(int32_t _EncType, uint8_t _Byte)
	{
		return CBytes(_EncType == NAuthIntegration::NKerberos::mc_EncTypeRc4Hmac ? 8 : 16, _Byte);
	}

	// A bare AP-REQ as RFC 4120 lays it out; the authenticator carries the GSS-API checksum (0x8003)
	// that a GSS acceptor expects.
	inline CBytes fg_ApReq(CTicketPlan const &_Plan)
	{
		using namespace NAuthIntegration::NKerberos;
		std::vector<CBytes> Times{fg_Context(5, fg_Time(_Plan.m_AuthTime))};
		if (_Plan.m_StartTime >= 0)
			Times.push_back(fg_Context(6, fg_Time(_Plan.m_StartTime)));
		Times.push_back(fg_Context(7, fg_Time(_Plan.m_EndTime)));
		CBytes TimeFields;
		for (auto const &Time : Times)
			TimeFields = fg_Cat({TimeFields, Time});
		CBytes Part = fg_Der(fg_DerApplication(3),
			fg_Sequence({fg_Context(0, fg_Der(mc_DerBitString, {0, 0x40, 0, 0, 0})),
				fg_Context(1, fg_Sequence({fg_Context(0, fg_Int(_Plan.m_SessionKeyType)), fg_Context(1, fg_Octets(_Plan.m_SessionKey))})),
				fg_Context(2, fg_String(_Plan.m_ClientRealm)), fg_Context(3, fg_Principal(_Plan.m_Client)),
				fg_Context(4, fg_Sequence({fg_Context(0, fg_Int(1)), fg_Context(1, fg_Octets({}))})), TimeFields}));
		CBytes TicketCipher;
		fg_EncryptWithType(_Plan.m_ServiceEncType, _Plan.m_ServiceKey, 2, fg_Confounder(_Plan.m_ServiceEncType, 0x33), Part, TicketCipher);
		CBytes Ticket = fg_Der(fg_DerApplication(1),
			fg_Sequence({fg_Context(0, fg_Int(5)), fg_Context(1, fg_String(_Plan.m_ServiceRealm)), fg_Context(2, fg_Principal(_Plan.m_Service)),
				fg_Context(3, fg_Sequence({fg_Context(0, fg_Int(_Plan.m_ServiceEncType)), fg_Context(1, fg_Int(_Plan.m_KeyVersion)),
								  fg_Context(2, fg_Octets(TicketCipher))}))}));

		// GSS checksum: length 16, no channel bindings, flags (mutual, replay, sequence, confidentiality, integrity).
		CBytes GssChecksum = fg_Cat({{16, 0, 0, 0}, CBytes(16, 0), {uint8_t(_Plan.m_bMutual ? 0x3E : 0x3C), 0, 0, 0}});
		CBytes Authenticator = fg_Der(fg_DerApplication(2),
			fg_Sequence({fg_Context(0, fg_Int(5)),
				fg_Context(1, fg_String(_Plan.m_AuthenticatorRealm.empty() ? _Plan.m_ClientRealm : _Plan.m_AuthenticatorRealm)),
				fg_Context(2, fg_Principal(_Plan.m_AuthenticatorClient.empty() ? _Plan.m_Client : _Plan.m_AuthenticatorClient)),
				fg_Context(3, fg_Sequence({fg_Context(0, fg_Int(0x8003)), fg_Context(1, fg_Octets(GssChecksum))})),
				fg_Context(4, fg_Int(int64_t(uint32_t(_Plan.m_AuthenticatorTime * 7919) % 1000000))),
				fg_Context(5, fg_Time(_Plan.m_AuthenticatorTime))}));
		CBytes AuthenticatorCipher;
		fg_EncryptWithType(_Plan.m_SessionKeyType, _Plan.m_AuthenticatorKey.empty() ? _Plan.m_SessionKey : _Plan.m_AuthenticatorKey, 11,
			fg_Confounder(_Plan.m_SessionKeyType, 0x44), Authenticator, AuthenticatorCipher);
		uint8_t Options = _Plan.m_bMutual ? 0x20 : 0x00;
		return fg_Der(fg_DerApplication(14),
			fg_Sequence({fg_Context(0, fg_Int(5)), fg_Context(1, fg_Int(14)), fg_Context(2, fg_Der(mc_DerBitString, {0, Options, 0, 0, 0})),
				fg_Context(3, Ticket),
				fg_Context(4, fg_Sequence({fg_Context(0, fg_Int(_Plan.m_SessionKeyType)), fg_Context(2, fg_Octets(AuthenticatorCipher))}))}));
	}

	// A ticket for alice, valid now, to be sealed with the test realm's own service key (KRB5_KTNAME).
	inline CTicketPlan fg_RealmTicket()
	{
		std::vector<NAuthIntegration::NKerberos::CKeytabEntry> Keys;
		std::string Error;
		EXPECT_TRUE(NAuthIntegration::NKerberos::fg_ReadKeytab({}, Keys, Error)) << Error;
		CTicketPlan Plan;
		for (auto const &Key : Keys)
		{
			if (Key.m_EncType == NAuthIntegration::NKerberos::mc_EncTypeAes256)
			{
				Plan.m_ServiceKey = Key.m_Key;
				Plan.m_KeyVersion = Key.m_KeyVersion;
			}
		}
		int64_t Now = NAuthIntegration::NKerberos::fg_UnixNow();
		Plan.m_AuthTime = Now - 60;
		Plan.m_EndTime = Now + 3600;
		Plan.m_AuthenticatorTime = Now;
		// A fresh session key per token: the acceptor's replay cache would refuse a repeat.
		static uint8_t s_Key = 0;
		Plan.m_SessionKey = CBytes(32, ++s_Key);
		return Plan;
	}

	// GSS-API framing of a Kerberos message: token id 01 00 (AP-REQ) or 02 00 (AP-REP).
	inline CBytes fg_GssKerberos(CBytes const &_Message, uint8_t _TokenId = 1)
	{
		return fg_Der(NAuthIntegration::NKerberos::fg_DerApplication(0), fg_Cat({c_KerberosOid, {_TokenId, 0}, _Message}));
	}

	// The DER mechTypes list of a NegTokenInit (what its mechListMIC signs).
	inline CBytes fg_MechTypes(std::vector<CBytes> const &_Oids)
	{
		CBytes List;
		for (auto const &Oid : _Oids)
			List = fg_Cat({List, Oid});
		return fg_Der(NAuthIntegration::NKerberos::mc_DerSequence, List);
	}

	// A SPNEGO opening message offering the mechanisms in order, with a first-guess token for the first.
	inline CBytes fg_SpnegoInit(std::vector<CBytes> const &_Oids, CBytes const &_MechToken)
	{
		CBytes Fields = fg_Context(0, fg_MechTypes(_Oids));
		if (!_MechToken.empty())
			Fields = fg_Cat({Fields, fg_Context(2, fg_Octets(_MechToken))});
		return fg_Der(NAuthIntegration::NKerberos::fg_DerApplication(0),
			fg_Cat({c_SpnegoOid, fg_Context(0, fg_Der(NAuthIntegration::NKerberos::mc_DerSequence, Fields))}));
	}

	// A SPNEGO follow-up message: a response token and/or a mechListMIC.
	inline CBytes fg_SpnegoResp(CBytes const &_ResponseToken, CBytes const &_Mic = {})
	{
		CBytes Fields;
		if (!_ResponseToken.empty())
			Fields = fg_Context(2, fg_Octets(_ResponseToken));
		if (!_Mic.empty())
			Fields = fg_Cat({Fields, fg_Context(3, fg_Octets(_Mic))});
		return fg_Context(1, fg_Der(NAuthIntegration::NKerberos::mc_DerSequence, Fields));
	}

	// The responseToken of an acceptor's NegTokenResp; empty when it has none.
	inline CBytes fg_ResponseToken(CBytes const &_Resp)
	{
		using namespace NAuthIntegration::NKerberos;
		CDerReader Outer(_Resp.data(), _Resp.size());
		CDerElement Resp, Sequence, Field, Octets;
		std::string Error;
		if (!Outer.f_Expect(fg_DerContext(1), "resp", Resp, Error))
			return {};
		CDerReader RespReader(Resp);
		if (!RespReader.f_Expect(mc_DerSequence, "resp", Sequence, Error))
			return {};
		CDerReader Fields(Sequence);
		if (!Fields.f_Find(fg_DerContext(2), "responseToken", Field, Error))
			return {};
		CDerReader OctetsReader(Field);
		if (!OctetsReader.f_Expect(mc_DerOctetString, "responseToken", Octets, Error))
			return {};
		return CBytes(Octets.m_pData, Octets.m_pData + Octets.m_Length);
	}

	// A secur32 whose acceptor takes any token at once and can neither name nor impersonate the
	// client, so that the ticket reading alone decides; the credentials are the system's.
	inline SECURITY_STATUS SEC_ENTRY fg_AcceptAnything(PCredHandle, PCtxtHandle, PSecBufferDesc, ULONG, ULONG, PCtxtHandle o_pContext, PSecBufferDesc o_pOutput,
		PULONG, PTimeStamp)
	{
		o_pContext->dwLower = 1;
		o_pContext->dwUpper = 1;
		o_pOutput->pBuffers[0].cbBuffer = 0;
		return SEC_E_OK;
	}
	inline SECURITY_STATUS SEC_ENTRY fg_SizesOnly(PCtxtHandle, ULONG _Attribute, PVOID o_pBuffer)
	{
		if (_Attribute != SECPKG_ATTR_SIZES)
			return SEC_E_UNSUPPORTED_FUNCTION;
		*static_cast<SecPkgContext_Sizes *>(o_pBuffer) = {12000, 16, 16, 49};
		return SEC_E_OK;
	}
	inline SECURITY_STATUS SEC_ENTRY fg_NoImpersonation(PCtxtHandle)
	{
		return SEC_E_UNSUPPORTED_FUNCTION;
	}
	inline SECURITY_STATUS SEC_ENTRY fg_NothingToDelete(PCtxtHandle)
	{
		return SEC_E_OK;
	}
	inline SECURITY_STATUS SEC_ENTRY fg_NoKeys(PCtxtHandle, ULONG, PSecBufferDesc, ULONG)
	{
		return SEC_E_INVALID_HANDLE;
	}
	inline NAuthIntegration::CSSPIFunctions const &fg_TakingAcceptor()
	{
		static NAuthIntegration::CSSPIFunctions const s_Functions = [] {
			NAuthIntegration::CSSPIFunctions Functions = NAuthIntegration::CSSPIFunctions::fs_System();
			Functions.m_fAcceptSecurityContext = &fg_AcceptAnything;
			Functions.m_fQueryContextAttributes = &fg_SizesOnly;
			Functions.m_fImpersonateSecurityContext = &fg_NoImpersonation;
			Functions.m_fDeleteSecurityContext = &fg_NothingToDelete;
			Functions.m_fEncryptMessage = &fg_NoKeys;
			return Functions;
		}();
		return s_Functions;
	}

	// A Kerberos client context of the current ticket cache on raw secur32 calls.
	class CRawKerberosClient
	{
	public:
		explicit CRawKerberosClient(wchar_t const *_pTarget)
			: m_Target(_pTarget)
		{
			TimeStamp Expiry;
			m_Status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t *>(L"Kerberos"), SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
				&m_Credentials, &Expiry);
			m_bCredentials = m_Status == SEC_E_OK;
		}
		~CRawKerberosClient()
		{
			if (m_bContext)
				DeleteSecurityContext(&m_Context);
			if (m_bCredentials)
				FreeCredentialsHandle(&m_Credentials);
		}
		CRawKerberosClient(CRawKerberosClient const &) = delete;
		CRawKerberosClient &operator=(CRawKerberosClient const &) = delete;

		// One step: no input on the first. The status is kept in m_Status.
		CBytes f_Step(CBytes const &_Input)
		{
			CBytes Output(12288);
			SecBuffer OutputBuffer{ULONG(Output.size()), SECBUFFER_TOKEN, Output.data()};
			SecBufferDesc OutputDesc{SECBUFFER_VERSION, 1, &OutputBuffer};
			SecBuffer InputBuffer{ULONG(_Input.size()), SECBUFFER_TOKEN, const_cast<uint8_t *>(_Input.data())};
			SecBufferDesc InputDesc{SECBUFFER_VERSION, 1, &InputBuffer};
			ULONG Attributes = 0;
			TimeStamp Expiry;
			m_Status = InitializeSecurityContextW(&m_Credentials, m_bContext ? &m_Context : nullptr, const_cast<wchar_t *>(m_Target.c_str()),
				ISC_REQ_MUTUAL_AUTH | ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY, 0, 0,
				_Input.empty() ? nullptr : &InputDesc, 0, &m_Context, &OutputDesc, &Attributes, &Expiry);
			if (m_Status >= 0)
				m_bContext = true;
			Output.resize(m_Status >= 0 ? OutputBuffer.cbBuffer : 0);
			return Output;
		}

		// A GSS MIC of the data (MakeSignature); empty on failure.
		CBytes f_Sign(CBytes const &_Data)
		{
			CBytes Data = _Data;
			CBytes Token(128);
			SecBuffer Buffers[2] = {{ULONG(Data.size()), SECBUFFER_DATA, Data.data()}, {ULONG(Token.size()), SECBUFFER_TOKEN, Token.data()}};
			SecBufferDesc Desc{SECBUFFER_VERSION, 2, Buffers};
			m_Status = MakeSignature(&m_Context, 0, &Desc, 0);
			Token.resize(m_Status == SEC_E_OK ? Buffers[1].cbBuffer : 0);
			return Token;
		}

		SECURITY_STATUS m_Status = SEC_E_OK;

	private:
		std::wstring m_Target;
		CredHandle m_Credentials{};
		CtxtHandle m_Context{};
		bool m_bCredentials = false;
		bool m_bContext = false;
	};
}
