#pragma once

// One security context of the platform's security packages (secur32): the credentials of the first
// usable package of a list, the token exchange, the name of the other side and the message frames.
//
//   CWinSSPIContext     credentials, sizes, Encrypt/Decrypt, attributes     (no token step of its own)
//     CWinSSPIServer    inbound credentials; AcceptSecurityContext steps; learns the client's name
//     CWinSSPIClient    outbound credentials; InitializeSecurityContextW steps towards a target name
//
// States:
//    0 --credentials acquired--> -1 --step answers 1--> -1
//                                 -1 --step completes--> 1 (server) / 2 (client)
//   any failure --> 0             0, 1 and 2 refuse further steps ("Unexpected BuildContext call")
//
// No operation throws: a failure records its text (with the system's text for the status) and the
// status, and sets the state to 0, except the refused step and the decrypt length check (state kept)
// and the impersonation failure of a completing server step (state stays 1, names empty).
//
// Frames of Encrypt/Decrypt: 16-bit little-endian trailer length T, the encrypted data, T trailer bytes.
//
// The client's name on the server side, in this order:
//   1. QueryContextAttributesW(SECPKG_ATTR_NATIVE_NAMES)
//   2. ImpersonateSecurityContext + GetUserNameExW(NameUserPrincipal), else the impersonated
//      credentials' names; RevertSecurityContext (and RevertToSelf should that fail)
//   3. only where the platform reports step 2 as not supported: the client principal read from the
//      Kerberos ticket of the AP-REQ the acceptor took, decrypted with the service's key from its
//      keytab, its times and its authenticator checked with the realm's clock skew (see
//      kerberos/ticket_name.h). The keytab is the constructor's, else KRB5_KTNAME; the skew that of
//      KRB5_CONFIG, else 300 s.
//
//      The AP-REQ the acceptor took: the one of the step whose answer carried the acceptor's AP-REP;
//      without any AP-REP (a client that asks for no mutual authentication), the one of the step that
//      completed the context. Tokens of other steps are never read. An exchange in which more than one
//      step carried an AP-REQ (in any framing: a SPNEGO first guess the acceptor skips, another user's
//      captured ticket, say, then the caller's own) names nobody. The ticket must be for a principal
//      the keytab holds keys for.
//
// The secur32 calls go through a table (CSSPIFunctions) so that tests can put a fault at any one call;
// the default table is the system's.

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <cstdint>

#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::umint;
	using NVel::NStr::CStr;

	using CSSPIBytes = NVel::NContainer::TCVector<uint8_t>;
	using CSSPIPackageList = NVel::NContainer::TCVector<CStr>;

	// The package list of the AuthenticationPackagesEnabled setting: cut at each ",", pieces trimmed
	// of blanks, tabs, backspaces, carriage returns and line feeds, empty pieces skipped.
	void fg_ParsePackageList(CStr const &_Text, CSSPIPackageList &o_List);

	// "user@Realm" -> user "user@realm", domain ""; "DOMAIN\user" -> user "user", domain "domain";
	// anything else -> user = the name, domain "". Lower case maps A-Z and 0xC0-0xDF.
	void fg_SplitUserAtDomain(CStr const &_Name, CStr &o_User, CStr &o_Domain);

	// The secur32 and advapi32 calls of the family.
	struct CSSPIFunctions
	{
		decltype(&::QuerySecurityPackageInfoW) m_fQuerySecurityPackageInfo = nullptr;
		decltype(&::AcquireCredentialsHandleW) m_fAcquireCredentialsHandle = nullptr;
		decltype(&::QueryCredentialsAttributesW) m_fQueryCredentialsAttributes = nullptr;
		decltype(&::FreeContextBuffer) m_fFreeContextBuffer = nullptr;
		decltype(&::AcceptSecurityContext) m_fAcceptSecurityContext = nullptr;
		decltype(&::InitializeSecurityContextW) m_fInitializeSecurityContext = nullptr;
		decltype(&::CompleteAuthToken) m_fCompleteAuthToken = nullptr;
		decltype(&::QueryContextAttributesW) m_fQueryContextAttributes = nullptr;
		decltype(&::ImpersonateSecurityContext) m_fImpersonateSecurityContext = nullptr;
		decltype(&::RevertSecurityContext) m_fRevertSecurityContext = nullptr;
		decltype(&::GetUserNameExW) m_fGetUserNameEx = nullptr;
		decltype(&::EncryptMessage) m_fEncryptMessage = nullptr;
		decltype(&::DecryptMessage) m_fDecryptMessage = nullptr;
		decltype(&::DeleteSecurityContext) m_fDeleteSecurityContext = nullptr;
		decltype(&::FreeCredentialsHandle) m_fFreeCredentialsHandle = nullptr;
		decltype(&::RevertToSelf) m_fRevertToSelf = nullptr;

		// The system's functions.
		static CSSPIFunctions const &fs_System();
	};

	class CWinSSPIContext
	{
	public:
		// State values.
		static constexpr int32_t mc_StateUnusable = 0;
		static constexpr int32_t mc_StateReady = -1;
		static constexpr int32_t mc_StateServerComplete = 1;
		static constexpr int32_t mc_StateClientComplete = 2;

		// f_GetIntegerAttribute kinds.
		static constexpr int32_t mc_AttributeMaximumToken = 5;
		static constexpr int32_t mc_AttributeMaximumMessage = 6;
		static constexpr int32_t mc_AttributeMessageOverhead = 8;
		// f_GetTextAttribute kinds.
		static constexpr int32_t mc_AttributePackage = 0;
		static constexpr int32_t mc_AttributeCredentialUser = 1;
		static constexpr int32_t mc_AttributeCredentialDomain = 2;
		static constexpr int32_t mc_AttributeAuthenticatedUser = 3;
		static constexpr int32_t mc_AttributeAuthenticatedDomain = 4;

		// The smallest trailer buffer given to EncryptMessage: some packages report a trailer smaller
		// than the one they write. The frame carries the trailer length written, so peers are unaffected.
		static constexpr int32_t mc_MinimumTrailerBuffer = 64;

		CWinSSPIContext(CWinSSPIContext const &) = delete;
		CWinSSPIContext &operator=(CWinSSPIContext const &) = delete;

		virtual int32_t f_GetState() const;
		virtual CStr f_GetErrorText() const;
		virtual int32_t f_GetLastStatus() const;
		// Kind 5 in any state but 0; kinds 6 and 8 above state 0. False: no value written.
		virtual bool f_GetIntegerAttribute(int32_t _Kind, int32_t &o_Value) const;
		// State 0: false. Kinds 0-2 true otherwise; kinds 3 and 4 above state 0, written even when empty
		// but true only when not empty.
		virtual bool f_GetTextAttribute(int32_t _Kind, CStr &o_Text) const;
		virtual int32_t f_Reserved1();
		virtual int32_t f_Reserved2();
		// One step: 1 when the other side must send another token, 0 when the step completed or failed.
		virtual int32_t f_BuildContext(uint8_t const *_pInput, mint _InputLength, CSSPIBytes &o_Output) = 0;
		virtual bool f_Encrypt(uint8_t const *_pData, mint _Length, uint32_t _Sequence, CSSPIBytes &o_Frame);
		virtual bool f_Decrypt(uint8_t const *_pFrame, mint _Length, uint32_t _Sequence, CSSPIBytes &o_Data);

		// The sizes of the complete context (SECPKG_ATTR_SIZES).
		SecPkgContext_Sizes const &f_GetSizes() const
		{
			return m_Sizes;
		}
		CStr const &f_GetPackageName() const
		{
			return m_PackageName;
		}

		// Empty when the fields agree with the state; else what is wrong.
		CStr f_GetInvariantFault() const;

	protected:
		explicit CWinSSPIContext(CSSPIFunctions const *_pFunctions);
		~CWinSSPIContext();

		void fp_AcquireCredentials(CSSPIPackageList const &_Packages, bool _bInbound);
		void fp_QuerySizes();
		void fp_SetError(char const *_pMessage, int32_t _Status);
		// Steps 3 to 5 shared by both sides: CompleteAuthToken when asked, the output token copied out.
		// Returns 1 to continue, 0 when complete, -1 after a failure (recorded).
		int32_t fp_FinishStep(SECURITY_STATUS _Status, CSSPIBytes &o_Output);
		// The name of a credentials handle, split into user and domain; false with the status when the
		// query fails.
		bool fp_CredentialsName(CredHandle &_Credentials, CStr &o_User, CStr &o_Domain, SECURITY_STATUS &o_Status);

		CSSPIFunctions const &m_Functions;
		CStr m_KeytabPath;  // the server's keytab for the Kerberos fallbacks; empty: KRB5_KTNAME

		int32_t m_State = mc_StateUnusable;
		CStr m_ErrorText;
		int32_t m_LastStatus = int32_t(0x80004005);
		CStr m_PackageName;
		CStr m_PackageDescription;
		CredHandle m_Credentials{};
		bool m_bHasCredentials = false;
		int32_t m_CredentialUse = 0;
		CStr m_CredentialUser;
		CStr m_CredentialDomain;
		CStr m_AuthenticatedUser;
		CStr m_AuthenticatedDomain;
		CtxtHandle m_Context{};
		bool m_bHasContext = false;
		SecPkgContext_Sizes m_Sizes{};
		int32_t m_MessageOverhead = 0;
		int32_t m_MaximumMessage = 0;
		int32_t m_MaximumToken = 0;
		SecBuffer m_InputBuffer{};
		SecBufferDesc m_TokenInput{};
		SecBuffer m_OutputBuffer{};
		SecBufferDesc m_TokenOutput{};
		SecBuffer m_MessageBuffers[2]{};
		SecBufferDesc m_Message{};
		CSSPIBytes m_OutputStore;
	};

	class CWinSSPIServer : public CWinSSPIContext
	{
	public:
		// Where the completing step learned the client's name.
		enum ENameSource : int32_t
		{
			ENameSource_None = 0,
			ENameSource_NativeNames,
			ENameSource_Impersonation,
			ENameSource_ImpersonatedCredentials,
			ENameSource_Ticket
		};

		// Inbound credentials of the first usable package. _KeytabPath (Windows or Unix form; empty:
		// the KRB5_KTNAME environment variable) is read only by the ticket fallback.
		explicit CWinSSPIServer(CSSPIPackageList const &_Packages, CSSPIFunctions const *_pFunctions = nullptr, CStr const &_KeytabPath = {});
		~CWinSSPIServer();

		int32_t f_BuildContext(uint8_t const *_pInput, mint _InputLength, CSSPIBytes &o_Output) override;

		ENameSource f_GetNameSource() const
		{
			return m_NameSource;
		}
		// Why the ticket fallback could not name the client (empty when it did or did not run).
		CStr const &f_GetTicketError() const
		{
			return m_TicketError;
		}
		// The service principal and encryption type of the ticket that named the client (ENameSource_Ticket).
		CStr const &f_GetTicketService() const
		{
			return m_TicketService;
		}
		int32_t f_GetTicketEncType() const
		{
			return m_TicketEncType;
		}
		// Why the package refused the last step, where its status alone does not say: a Kerberos ticket
		// for a principal (or key) the keytab lacks ("the keytab '...' holds no keys for ..."). Empty when
		// the step did not fail or nothing better is known.
		CStr const &f_GetRefusalCause() const
		{
			return m_RefusalCause;
		}

	private:
		void fp_LearnClientName();
		bool fp_NameFromTicket();
		// After the package refused a token that carries an AP-REQ: what the keytab lacks for its ticket.
		void fp_ExplainRefusal(uint8_t const *_pInput, mint _InputLength);
		void fp_NoteAcceptedToken(uint8_t const *_pInput, mint _InputLength, CSSPIBytes const &_Output, bool _bCompleted);

		CSSPIBytes m_AcceptedToken;       // the client token the acceptor took, for the ticket fallback
		bool m_bAnsweredWithApRep = false; // m_AcceptedToken is the one the acceptor answered with its AP-REP
		int32_t m_nApReqSteps = 0;          // steps whose client token carried an AP-REQ (any framing)
		ENameSource m_NameSource = ENameSource_None;
		CStr m_TicketError;
		CStr m_RefusalCause;
		CStr m_TicketService;
		int32_t m_TicketEncType = 0;
	};

	class CWinSSPIClient : public CWinSSPIContext
	{
	public:
		// Outbound credentials of the first usable package (the current user's); the authenticated
		// user is the target until the context completes.
		CWinSSPIClient(CStr const &_TargetName, CSSPIPackageList const &_Packages, CSSPIFunctions const *_pFunctions = nullptr);
		~CWinSSPIClient();

		// No input (null or length 0) on the first step.
		int32_t f_BuildContext(uint8_t const *_pInput, mint _InputLength, CSSPIBytes &o_Output) override;

		CStr const &f_GetTargetName() const
		{
			return m_TargetName;
		}

	private:
		CStr m_TargetName;
	};
}
