// The class family of one security context. Design notes are in the header; the numbered steps below
// follow its order. Strings of the packages are converted to 8-bit text (UTF-8) where they are kept.

#include "authintegration/sspi/sspi_context.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authintegration/sspi/kerberos/kerberos_files.h"
#include "authintegration/sspi/kerberos/ticket_name.h"
#include "vel/runtime/system/system_error.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	namespace
	{
		constexpr uint32_t mc_RequirementsServer = 0x8001E;
		// The client passes this mask on a step without an input token and the next mask on each
		// step that has one; the server uses one mask throughout.
		constexpr uint32_t mc_RequirementsClientFirst = 0x1001E;
		constexpr uint32_t mc_RequirementsClientNext = 0x10;
		// Stands in as the largest message when a package reports no stream sizes, see
		// fp_QuerySizes.
		constexpr int32_t mc_DefaultMaximumMessage = 16384;

		std::wstring fg_Wide(CStr const &_Text)
		{
			std::wstring Result;
			char const *pText = _Text.f_GetStr();
			// The -1 makes the count include the terminating null, so "abc" gives 4 and the result
			// is cut back to 3 below. Null or empty text, and a failed conversion, give 0 and so
			// an empty string.
			int nChars = pText && *pText ? MultiByteToWideChar(CP_UTF8, 0, pText, -1, nullptr, 0) : 0;
			if (nChars > 1)
			{
				Result.resize(size_t(nChars));
				MultiByteToWideChar(CP_UTF8, 0, pText, -1, Result.data(), nChars);
				Result.resize(size_t(nChars - 1));
			}
			return Result;
		}

		CStr fg_Narrow(wchar_t const *_pText)
		{
			return _pText ? CStr(_pText) : CStr();
		}

		bool fg_IsUnsupported(SECURITY_STATUS _Status)
		{
			// The Kerberos file fallbacks hang on this one status. Another failure is a real
			// answer of the package and is reported, not worked around.
			return _Status == SEC_E_UNSUPPORTED_FUNCTION;
		}

		// Packages whose credentials and tickets are Kerberos ones (the name fallbacks apply only to them).
		bool fg_IsKerberosFamily(CStr const &_Package)
		{
			return NVel::NStr::fg_StrCmpNoCase(_Package.f_GetStr(), "Kerberos") == 0
				|| NVel::NStr::fg_StrCmpNoCase(_Package.f_GetStr(), "Negotiate") == 0;
		}

		CStr fg_FromStd(std::string const &_Text)
		{
			CStr Result;
			if (!_Text.empty())
				Result.f_AddStr(_Text.data(), mint(_Text.size()), NVel::NStr::EStrType_OneUnit);
			return Result;
		}

		// "user@Domain" -> "Domain\user" at the first "@"; other names as they are.
		CStr fg_PrincipalToDownLevel(CStr const &_Name)
		{
			std::string Name = _Name.f_GetStr() ? _Name.f_GetStr() : "";
			size_t At = Name.find('@');
			if (At == std::string::npos)
				return _Name;
			return fg_FromStd(Name.substr(At + 1) + "\\" + Name.substr(0, At));
		}
	}

	// Appends to the list without clearing it. For " Kerberos , ,NTLM" the pieces are "Kerberos",
	// a blank one that is trimmed to nothing and skipped, and "NTLM". Order matters to the caller,
	// which takes the first package that the machine has.
	void fg_ParsePackageList(CStr const &_Text, CSSPIPackageList &o_List)
	{
		auto fIsTrim = [](char _Char) { return _Char == ' ' || _Char == '\t' || _Char == '\b' || _Char == '\r' || _Char == '\n'; };
		char const *pText = _Text.f_GetStr();
		if (!pText)
			return;
		char const *pStart = pText;
		for (char const *pChar = pText;; ++pChar)
		{
			// The terminating null ends a piece just as a comma does, so the last name needs no
			// comma after it. The test for the end of the text comes after the insertion for the
			// same reason.
			if (*pChar != ',' && *pChar != 0)
				continue;
			char const *pFirst = pStart;
			char const *pEnd = pChar;
			while (pFirst < pEnd && fIsTrim(*pFirst))
				++pFirst;
			while (pEnd > pFirst && fIsTrim(pEnd[-1]))
				--pEnd;
			if (pEnd > pFirst)
			{
				CStr Name;
				Name.f_AddStr(pFirst, mint(pEnd - pFirst), NVel::NStr::EStrType_OneUnit);
				o_List.f_Insert(Name);
			}
			if (*pChar == 0)
				break;
			pStart = pChar + 1;
		}
	}

	void fg_SplitUserAtDomain(CStr const &_Name, CStr &o_User, CStr &o_Domain)
	{
		// The outputs are cleared before the name is read, so _Name must not be the same object as
		// o_User or o_Domain.
		o_User = CStr();
		o_Domain = CStr();
		std::string Name = _Name.f_GetStr() ? _Name.f_GetStr() : "";
		auto fLower = [](std::string _Text) {
			for (char &Char : _Text)
				Char = char(NVel::NStr::fg_LowerCaseUnit(uint8_t(Char)));
			return _Text;
		};
		size_t At = Name.find('@');
		if (At != std::string::npos)
		{
			o_User = fg_FromStd(Name.substr(0, At) + "@" + fLower(Name.substr(At + 1)));
			return;
		}
		size_t Slash = Name.find('\\');
		if (Slash != std::string::npos)
		{
			o_Domain = fg_FromStd(fLower(Name.substr(0, Slash)));
			o_User = fg_FromStd(Name.substr(Slash + 1));
			return;
		}
		o_User = _Name;
	}

	CSSPIFunctions const &CSSPIFunctions::fs_System()
	{
		// Contexts hold a reference to their table, not a copy, so a table must outlive the
		// contexts that use it. A function-local static meets that for ordinary use, and the
		// language builds it once even when several threads arrive together.
		static CSSPIFunctions const s_Functions = [] {
			CSSPIFunctions Functions;
			Functions.m_fQuerySecurityPackageInfo = &::QuerySecurityPackageInfoW;
			Functions.m_fAcquireCredentialsHandle = &::AcquireCredentialsHandleW;
			Functions.m_fQueryCredentialsAttributes = &::QueryCredentialsAttributesW;
			Functions.m_fFreeContextBuffer = &::FreeContextBuffer;
			Functions.m_fAcceptSecurityContext = &::AcceptSecurityContext;
			Functions.m_fInitializeSecurityContext = &::InitializeSecurityContextW;
			Functions.m_fCompleteAuthToken = &::CompleteAuthToken;
			Functions.m_fQueryContextAttributes = &::QueryContextAttributesW;
			Functions.m_fImpersonateSecurityContext = &::ImpersonateSecurityContext;
			Functions.m_fRevertSecurityContext = &::RevertSecurityContext;
			Functions.m_fGetUserNameEx = &::GetUserNameExW;
			Functions.m_fEncryptMessage = &::EncryptMessage;
			Functions.m_fDecryptMessage = &::DecryptMessage;
			Functions.m_fDeleteSecurityContext = &::DeleteSecurityContext;
			Functions.m_fFreeCredentialsHandle = &::FreeCredentialsHandle;
			Functions.m_fRevertToSelf = &::RevertToSelf;
			return Functions;
		}();
		return s_Functions;
	}

	// ---------------------------------------------------------------------------------------------------
	// CWinSSPIContext

	CWinSSPIContext::CWinSSPIContext(CSSPIFunctions const *_pFunctions)
		: m_Functions(_pFunctions ? *_pFunctions : CSSPIFunctions::fs_System())
	{
	}

	CWinSSPIContext::~CWinSSPIContext()
	{
		// The flags, not the handle values, tell what was obtained, so a context that failed
		// halfway frees just what it has. The security context goes before the credentials it was
		// built from.
		if (m_bHasContext)
			m_Functions.m_fDeleteSecurityContext(&m_Context);
		if (m_bHasCredentials)
			m_Functions.m_fFreeCredentialsHandle(&m_Credentials);
	}

	int32_t CWinSSPIContext::f_GetState() const
	{
		return m_State;
	}

	CStr CWinSSPIContext::f_GetErrorText() const
	{
		return m_ErrorText;
	}

	int32_t CWinSSPIContext::f_GetLastStatus() const
	{
		return m_LastStatus;
	}

	bool CWinSSPIContext::f_GetIntegerAttribute(int32_t _Kind, int32_t &o_Value) const
	{
		switch (_Kind)
		{
		case mc_AttributeMaximumToken:
			// The token size comes from the package information, so it is known before any token
			// has been exchanged.
			if (m_State == mc_StateUnusable)
				return false;
			o_Value = m_MaximumToken;
			return true;
		case mc_AttributeMaximumMessage:
			// Positive states are the two complete ones (1 and 2), while ready is -1. The message
			// sizes are not queried until the exchange completes, so a ready context has none to
			// give.
			if (m_State <= 0)
				return false;
			o_Value = m_MaximumMessage;
			return true;
		case mc_AttributeMessageOverhead:
			if (m_State <= 0)
				return false;
			o_Value = m_MessageOverhead;
			return true;
		default:
			return false;
		}
	}

	bool CWinSSPIContext::f_GetTextAttribute(int32_t _Kind, CStr &o_Text) const
	{
		if (m_State == mc_StateUnusable)
			return false;
		switch (_Kind)
		{
		case mc_AttributePackage:
			// The description already carries its leading blank and parentheses, so the two join
			// to "Name (comment)".
			o_Text = m_PackageName + m_PackageDescription;
			return true;
		case mc_AttributeCredentialUser:
			o_Text = m_CredentialUser;
			return true;
		case mc_AttributeCredentialDomain:
			o_Text = m_CredentialDomain;
			return true;
		case mc_AttributeAuthenticatedUser:
		case mc_AttributeAuthenticatedDomain:
			if (m_State <= 0)
				return false;
			o_Text = _Kind == mc_AttributeAuthenticatedUser ? m_AuthenticatedUser : m_AuthenticatedDomain;
			return !o_Text.f_IsEmpty();
		default:
			return false;
		}
	}

	int32_t CWinSSPIContext::f_Reserved1()
	{
		return 0;
	}

	int32_t CWinSSPIContext::f_Reserved2()
	{
		return 0;
	}

	void CWinSSPIContext::fp_SetError(char const *_pMessage, int32_t _Status)
	{
		// Leaves m_State alone: most callers set it to 0 themselves, but a failed impersonation
		// records its error and keeps the context usable.
		m_ErrorText = CStr(_pMessage) + " (" + CStr(NVel::NSys::fg_GetSystemErrorStr(uint32_t(_Status))) + ")";
		m_LastStatus = _Status;
	}

	bool CWinSSPIContext::fp_CredentialsName(CredHandle &_Credentials, CStr &o_User, CStr &o_Domain, SECURITY_STATUS &o_Status)
	{
		SecPkgCredentials_NamesW Names{};
		o_Status = m_Functions.m_fQueryCredentialsAttributes(&_Credentials, SECPKG_CRED_ATTR_NAMES, &Names);
		CStr Name;
		if (o_Status == SEC_E_OK)
		{
			// The name is converted before its buffer goes back to the package, which allocated
			// it; the order must stay.
			Name = fg_Narrow(Names.sUserName);
			if (Names.sUserName)
				m_Functions.m_fFreeContextBuffer(Names.sUserName);
		}
		else if (fg_IsUnsupported(o_Status) && fg_IsKerberosFamily(m_PackageName))
		{
			// The platform cannot name its own credentials: the Kerberos files it uses can.
			std::string Principal;
			std::string Error;
			std::string Keytab = m_KeytabPath.f_GetStr() ? m_KeytabPath.f_GetStr() : "";
			// Inbound credentials are named by the keytab, outbound ones by the ticket cache,
			// matching where each side's Kerberos keys or tickets come from.
			bool bFound = m_CredentialUse == SECPKG_CRED_INBOUND ? NKerberos::fg_KeytabPrincipal(Keytab, Principal, Error)
																: NKerberos::fg_CachePrincipal({}, Principal, Error);
			// o_Status still holds the "unsupported" status of the query here, and that is what
			// the caller reports; the text in Error is dropped.
			if (!bFound)
				return false;
			Name = fg_FromStd(Principal);
		}
		else
			return false;
		// Turning the name round first is what fills the domain: "svc@REALM" becomes "REALM\svc"
		// and then user "svc", domain "realm". Split directly, it would stay one text,
		// "svc@realm", with an empty domain.
		fg_SplitUserAtDomain(fg_PrincipalToDownLevel(Name), o_User, o_Domain);
		return true;
	}

	void CWinSSPIContext::fp_AcquireCredentials(CSSPIPackageList const &_Packages, bool _bInbound)
	{
		// 1. Reset.
		m_State = mc_StateUnusable;
		m_bHasCredentials = false;
		m_bHasContext = false;
		m_LastStatus = int32_t(0x80004005);
		// Provisional text: each package that is refused is appended to it, and it is cleared once
		// one is found. It therefore survives only when the whole list fails or is empty, and then
		// names every package tried.
		m_ErrorText = "Unable to use any of the security packages specified: ";
		m_CredentialUse = _bInbound ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND;

		// 2. The first package the machine has.
		PSecPkgInfoW pInfo = nullptr;
		for (umint iPackage = 0; iPackage < _Packages.f_GetLen(); ++iPackage)
		{
			CStr const &Package = _Packages.f_GetArray()[iPackage];
			std::wstring Wide = fg_Wide(Package);
			pInfo = nullptr;
			if (m_Functions.m_fQuerySecurityPackageInfo(Wide.data(), &pInfo) == SEC_E_OK && pInfo)
				break;
			// Keeps null as the sign that no package was found, since the code after the loop
			// tests nothing else.
			pInfo = nullptr;
			m_ErrorText += CStr(" ") + Package;
		}

		// 3. to 6.
		if (pInfo)
		{
			// Ready is assumed here and withdrawn below if the credentials or their name cannot be
			// had.
			m_State = mc_StateReady;
			m_ErrorText = CStr();
			// The package's own spelling replaces the one from the list; it is used for acquiring
			// credentials and for the Kerberos tests later on.
			m_PackageName = fg_Narrow(pInfo->Name);
			m_PackageDescription = CStr(" (") + fg_Narrow(pInfo->Comment) + ")";
			m_MaximumToken = int32_t(pInfo->cbMaxToken);
			// Name, comment and token size have all been taken by now; pInfo must not be read
			// after this call.
			m_Functions.m_fFreeContextBuffer(pInfo);

			std::wstring Package = fg_Wide(m_PackageName);
			TimeStamp Expiry{};
			// The null principal and null authentication data ask for the identity the calling
			// thread or process already runs under.
			SECURITY_STATUS Status = m_Functions.m_fAcquireCredentialsHandle(
				nullptr, Package.data(), uint32_t(m_CredentialUse), nullptr, nullptr, nullptr, nullptr, &m_Credentials, &Expiry);
			if (Status != SEC_E_OK)
			{
				fp_SetError("Unable to acquire the credentials of currently logged on user", Status);
				m_State = mc_StateUnusable;
			}
			else
			{
				// Set before the name query, so that the destructor frees the handle even when
				// that query fails.
				m_bHasCredentials = true;
				if (!fp_CredentialsName(m_Credentials, m_CredentialUser, m_CredentialDomain, Status))
				{
					fp_SetError("Unable to obtain name from credentials of currently logged on user", Status);
					m_State = mc_StateUnusable;
				}
			}
		}

		// 7. The buffer descriptors and the output store.
		m_OutputStore.f_SetLen(umint(m_MaximumToken > 0 ? m_MaximumToken : 0));
		// This step runs after a failure too, so the descriptors are well formed in every state.
		// With no package found the maximum token is 0 and the store is empty.
		m_InputBuffer = {0, SECBUFFER_TOKEN, nullptr};
		m_TokenInput = {SECBUFFER_VERSION, 1, &m_InputBuffer};
		// Points into m_OutputStore, so the store must not be resized afterwards without setting
		// this pointer again. The descriptors likewise point at sibling members, which is one
		// reason the class cannot be copied.
		m_OutputBuffer = {uint32_t(m_MaximumToken), SECBUFFER_TOKEN, m_OutputStore.f_GetArray()};
		m_TokenOutput = {SECBUFFER_VERSION, 1, &m_OutputBuffer};
		m_MessageBuffers[0] = {0, SECBUFFER_TOKEN, nullptr};
		m_MessageBuffers[1] = {0, SECBUFFER_DATA, nullptr};
		m_Message = {SECBUFFER_VERSION, 2, m_MessageBuffers};
	}

	void CWinSSPIContext::fp_QuerySizes()
	{
		SECURITY_STATUS Status = m_Functions.m_fQueryContextAttributes(&m_Context, SECPKG_ATTR_SIZES, &m_Sizes);
		if (Status != SEC_E_OK)
		{
			m_Sizes = {};
			fp_SetError("Querying for SECPKG_ATTR_SIZES failed", Status);
			m_State = mc_StateUnusable;
			return;
		}
		SecPkgContext_StreamSizes StreamSizes{};
		// A package without stream sizes is no error: the default maximum is taken and neither the
		// state nor the error text changes.
		if (m_Functions.m_fQueryContextAttributes(&m_Context, SECPKG_ATTR_STREAM_SIZES, &StreamSizes) == SEC_E_OK)
			m_MaximumMessage = int32_t(StreamSizes.cbMaximumMessage);
		else
			m_MaximumMessage = mc_DefaultMaximumMessage;
		// The 2 is the length prefix of a frame: a trailer of 16 bytes gives an overhead of 18.
		m_MessageOverhead = int32_t(m_Sizes.cbSecurityTrailer) + 2;
	}

	int32_t CWinSSPIContext::fp_FinishStep(SECURITY_STATUS _Status, CSSPIBytes &o_Output)
	{
		// The package wants the token finished before it is sent, so this comes before the copy
		// into o_Output.
		if (_Status == SEC_I_COMPLETE_NEEDED || _Status == SEC_I_COMPLETE_AND_CONTINUE)
		{
			SECURITY_STATUS Status = m_Functions.m_fCompleteAuthToken(&m_Context, &m_TokenOutput);
			if (Status != SEC_E_OK)
			{
				m_OutputBuffer.cbBuffer = uint32_t(m_MaximumToken);
				fp_SetError("CompleteAuthToken() failed", Status);
				m_State = mc_StateUnusable;
				return -1;
			}
		}
		// After a step cbBuffer holds the bytes written, no longer the capacity. It is capped at
		// the store's length so that the copy cannot run past the store.
		umint Length = m_OutputBuffer.cbBuffer;
		if (Length > m_OutputStore.f_GetLen())
			Length = m_OutputStore.f_GetLen();
		o_Output.f_SetLen(Length);
		if (Length)
			memcpy(o_Output.f_GetArray(), m_OutputStore.f_GetArray(), Length);
		// The capacity is put back for the next step. Without this, a token of 100 bytes would
		// leave the next step only 100 bytes of room.
		m_OutputBuffer.cbBuffer = uint32_t(m_MaximumToken);
		m_OutputBuffer.pvBuffer = m_OutputStore.f_GetArray();
		// SEC_I_COMPLETE_NEEDED alone gives 0: once completed above, it needs no further token
		// from the other side.
		return _Status == SEC_I_CONTINUE_NEEDED || _Status == SEC_I_COMPLETE_AND_CONTINUE ? 1 : 0;
	}

	bool CWinSSPIContext::f_Encrypt(uint8_t const *_pData, mint _Length, uint32_t _Sequence, CSSPIBytes &o_Frame)
	{
		if (!m_bHasContext || _Length < 0)
		{
			fp_SetError("EncryptMessage failed", SEC_E_INVALID_HANDLE);
			m_State = mc_StateUnusable;
			return false;
		}
		// 1. Room for the frame. The trailer block is at least mc_MinimumTrailerBuffer bytes, as some
		// packages write more than the trailer size they report.
		umint TrailerBlock = umint(m_MessageOverhead > mc_MinimumTrailerBuffer ? m_MessageOverhead : mc_MinimumTrailerBuffer);
		// Worked example: 100 data bytes, block size 16 and a reported trailer of 60 give an
		// overhead of 62, raised to a block of 64, so 100 + 16 + 64 + 2 = 182. A shorter frame is
		// grown to 182 + 4096. Since growing may move the memory, _pData must not point into
		// o_Frame.
		umint Needed = umint(_Length) + m_Sizes.cbBlockSize + TrailerBlock + 2;
		if (o_Frame.f_GetLen() < Needed)
			o_Frame.f_SetLen(Needed + 4096);

		// 2. The data at offset 2, the trailer in a block of its own.
		if (_Length)
			memcpy(o_Frame.f_GetArray() + 2, _pData, size_t(_Length));
		// The package may change the data length while encrypting, so the trailer's final place is
		// not known yet. It is written here and moved behind the data afterwards.
		std::vector<uint8_t> Trailer(TrailerBlock);
		// Both buffers are filled afresh on every call, as they point at memory of this call and
		// the package overwrites their lengths.
		m_MessageBuffers[0] = {uint32_t(TrailerBlock), SECBUFFER_TOKEN, Trailer.data()};
		m_MessageBuffers[1] = {uint32_t(_Length), SECBUFFER_DATA, o_Frame.f_GetArray() + 2};

		// 3. and 4.
		SECURITY_STATUS Status = m_Functions.m_fEncryptMessage(&m_Context, 0, &m_Message, _Sequence);
		if (Status != SEC_E_OK)
		{
			fp_SetError("EncryptMessage failed", Status);
			m_State = mc_StateUnusable;
			return false;
		}
		umint DataLength = m_MessageBuffers[1].cbBuffer;
		umint TrailerLength = m_MessageBuffers[0].cbBuffer;
		// The prefix has 16 bits, so a trailer above 0xFFFF could not be described; the last test
		// keeps the copy of the trailer inside the frame.
		if (TrailerLength > TrailerBlock || TrailerLength > 0xFFFF || DataLength + TrailerLength + 2 > o_Frame.f_GetLen())
		{
			fp_SetError("EncryptMessage failed", SEC_E_BUFFER_TOO_SMALL);
			m_State = mc_StateUnusable;
			return false;
		}
		// A package may return the data at another address, possibly overlapping the frame, hence
		// memmove rather than memcpy.
		if (m_MessageBuffers[1].pvBuffer != o_Frame.f_GetArray() + 2)
			memmove(o_Frame.f_GetArray() + 2, m_MessageBuffers[1].pvBuffer, DataLength);
		// Low byte first: a trailer of 300 (0x12C) is stored as 0x2C, 0x01, which f_Decrypt puts
		// together again.
		o_Frame.f_GetArray()[0] = uint8_t(TrailerLength);
		o_Frame.f_GetArray()[1] = uint8_t(TrailerLength >> 8);
		memcpy(o_Frame.f_GetArray() + 2 + DataLength, Trailer.data(), TrailerLength);
		// Cuts off the spare room: 100 data bytes with a trailer of 60 leave a frame of 162.
		o_Frame.f_SetLen(DataLength + TrailerLength + 2);
		return true;
	}

	bool CWinSSPIContext::f_Decrypt(uint8_t const *_pFrame, mint _Length, uint32_t _Sequence, CSSPIBytes &o_Data)
	{
		mint TrailerLength = _Length >= 2 ? mint(_pFrame[0]) | mint(_pFrame[1]) << 8 : 0;
		// At least one data byte must remain. A frame of 11 bytes with trailer length 8 leaves 1
		// and passes; one of 10 bytes leaves 0 and is refused. This check comes first because the
		// length arithmetic below relies on it.
		if (_Length < 2 || TrailerLength >= _Length - 2)
		{
			// Only the text is set: the state and the last status stay as they were, so a
			// malformed frame does not end the context.
			m_ErrorText = "Invalid message passed to Decrypt (authenticator length overflows)";
			return false;
		}
		if (!m_bHasContext)
		{
			fp_SetError("DecryptMessage failed", SEC_E_INVALID_HANDLE);
			m_State = mc_StateUnusable;
			return false;
		}
		mint DataLength = _Length - TrailerLength - 2;
		o_Data.f_SetLen(umint(DataLength));
		// DecryptMessage works in place, so it gets a copy in o_Data and the caller's frame stays
		// untouched.
		memcpy(o_Data.f_GetArray(), _pFrame + 2, size_t(DataLength));
		// The package may work in place: the trailer is copied rather than handed over from a const frame.
		std::vector<uint8_t> Trailer(_pFrame + 2 + DataLength, _pFrame + _Length);
		m_MessageBuffers[0] = {uint32_t(TrailerLength), SECBUFFER_TOKEN, Trailer.data()};
		m_MessageBuffers[1] = {uint32_t(DataLength), SECBUFFER_DATA, o_Data.f_GetArray()};
		ULONG Quality = 0;
		SECURITY_STATUS Status = m_Functions.m_fDecryptMessage(&m_Context, &m_Message, _Sequence, &Quality);
		if (Status != SEC_E_OK)
		{
			fp_SetError("DecryptMessage failed", Status);
			m_State = mc_StateUnusable;
			return false;
		}
		// The plain text may be shorter than the encrypted data, for instance when padding is
		// removed. The cap keeps the move and the final length within what was allocated.
		umint Decrypted = m_MessageBuffers[1].cbBuffer;
		if (Decrypted > umint(DataLength))
			Decrypted = umint(DataLength);
		if (m_MessageBuffers[1].pvBuffer && m_MessageBuffers[1].pvBuffer != o_Data.f_GetArray())
			memmove(o_Data.f_GetArray(), m_MessageBuffers[1].pvBuffer, Decrypted);
		o_Data.f_SetLen(Decrypted);
		return true;
	}

	// Checks hold between calls, not in the middle of a step, when the output buffer carries a
	// token's length. The first fault found is returned.
	CStr CWinSSPIContext::f_GetInvariantFault() const
	{
		if (m_State != mc_StateUnusable && m_State != mc_StateReady && m_State != mc_StateServerComplete && m_State != mc_StateClientComplete)
			return "state out of range";
		if (m_State != mc_StateUnusable && !m_bHasCredentials)
			return "usable without credentials";
		if (m_State > 0 && !m_bHasContext)
			return "complete without a context handle";
		if (m_OutputStore.f_GetLen() != umint(m_MaximumToken > 0 ? m_MaximumToken : 0))
			return "output store is not the maximum token";
		if (m_OutputBuffer.pvBuffer != m_OutputStore.f_GetArray() || m_OutputBuffer.cbBuffer != uint32_t(m_MaximumToken))
			return "output buffer not reset between steps";
		if (m_TokenInput.cBuffers != 1 || m_TokenOutput.cBuffers != 1 || m_Message.cBuffers != 2)
			return "buffer descriptors not set up";
		if (m_State > 0 && m_Sizes.cbMaxToken != 0 && m_MessageOverhead != int32_t(m_Sizes.cbSecurityTrailer) + 2)
			return "message overhead is not the trailer + 2";
		// fg_SplitUserAtDomain lowers every domain it stores, so a domain that differs from its
		// lowered copy was set by some other way.
		if (!m_CredentialDomain.f_IsEmpty() && strcmp(m_CredentialDomain.f_LowerCase().f_GetStr(), m_CredentialDomain.f_GetStr()) != 0)
			return "credential domain not in lower case";
		return CStr();
	}

	// ---------------------------------------------------------------------------------------------------
	// CWinSSPIServer

	CWinSSPIServer::CWinSSPIServer(CSSPIPackageList const &_Packages, CSSPIFunctions const *_pFunctions, CStr const &_KeytabPath)
		: CWinSSPIContext(_pFunctions)
	{
		// Must come before the credentials are acquired: naming them may already need the keytab.
		m_KeytabPath = _KeytabPath;
		fp_AcquireCredentials(_Packages, true);
	}

	CWinSSPIServer::~CWinSSPIServer() = default;

	int32_t CWinSSPIServer::f_BuildContext(uint8_t const *_pInput, mint _InputLength, CSSPIBytes &o_Output)
	{
		// 1.
		if (m_State != mc_StateReady)
		{
			m_ErrorText = "Unexpected BuildContext call";
			return 0;
		}
		// A bad length or a missing pointer is treated as an empty token, so the casts to unsigned
		// sizes below never see a negative number.
		if (_InputLength < 0 || (_InputLength > 0 && !_pInput))
			_InputLength = 0;

		// 2.
		m_InputBuffer = {uint32_t(_InputLength), SECBUFFER_TOKEN, const_cast<uint8_t *>(_pInput)};
		ULONG Attributes = 0;
		TimeStamp Expiry{};
		// The first step passes no existing context and the package fills m_Context; later steps
		// pass the same handle in and out.
		SECURITY_STATUS Status = m_Functions.m_fAcceptSecurityContext(&m_Credentials, m_bHasContext ? &m_Context : nullptr, &m_TokenInput,
			mc_RequirementsServer, 0, &m_Context, &m_TokenOutput, &Attributes, &Expiry);
		// The caller's memory is valid for this call only, so no pointer to it is kept.
		m_InputBuffer = {0, SECBUFFER_TOKEN, nullptr};
		// Failures are negative. The SEC_I_ statuses that ask for more work are positive and go on
		// to fp_FinishStep.
		if (Status < 0)
		{
			// A failed call may have changed the length, and fp_FinishStep, which normally
			// restores it, is not reached.
			m_OutputBuffer.cbBuffer = uint32_t(m_MaximumToken);
			fp_SetError("AcceptSecurityContext() failed", Status);
			m_State = mc_StateUnusable;
			if (fg_IsKerberosFamily(m_PackageName))
				fp_ExplainRefusal(_pInput, _InputLength);
			return 0;
		}
		m_bHasContext = true;

		// 3. to 5.
		int32_t Step = fp_FinishStep(Status, o_Output);
		if (Step < 0)
			return 0;
		if (fg_IsKerberosFamily(m_PackageName))
		{
			if (NKerberos::fg_CarriesApReq(_pInput, size_t(_InputLength)))
				++m_nApReqSteps;
			// Has to follow fp_FinishStep, because the AP-REP is looked for in the token just
			// copied to o_Output.
			fp_NoteAcceptedToken(_pInput, _InputLength, o_Output, Step == 0);
		}
		if (Step > 0)
			return 1;

		// 6.
		fp_QuerySizes();
		m_State = mc_StateServerComplete;
		// Comes after the state is set, since a failure in here may put the state back to 0.
		fp_LearnClientName();
		// The token served the ticket fallback alone and is not kept once the name has been
		// sought.
		m_AcceptedToken.f_SetLen(0);
		return 0;
	}

	void CWinSSPIServer::fp_NoteAcceptedToken(uint8_t const *_pInput, mint _InputLength, CSSPIBytes const &_Output, bool _bCompleted)
	{
		// The step the acceptor answered with its AP-REP took that step's AP-REQ; without any AP-REP, the
		// completing step's token is the one.
		bool bAnswered = NKerberos::fg_HoldsApRep(_Output.f_GetArray(), size_t(_Output.f_GetLen()));
		// Suppose step 1 is answered with an AP-REP and step 2 completes without one: step 1's
		// token is stored and step 2 returns here, leaving it in place. With no AP-REP at all, the
		// completing step passes and its token is stored.
		if (!bAnswered && (m_bAnsweredWithApRep || !_bCompleted))
			return;
		m_bAnsweredWithApRep = m_bAnsweredWithApRep || bAnswered;
		m_AcceptedToken.f_SetLen(umint(_InputLength));
		if (_InputLength > 0)
			memcpy(m_AcceptedToken.f_GetArray(), _pInput, size_t(_InputLength));
	}

	void CWinSSPIServer::fp_LearnClientName()
	{
		// 7. The package's own name of the client.
		SecPkgContext_NativeNamesW Native{};
		SECURITY_STATUS Status = m_Functions.m_fQueryContextAttributes(&m_Context, SECPKG_ATTR_NATIVE_NAMES, &Native);
		if (Status == SEC_E_OK)
		{
			CStr Client = fg_Narrow(Native.sClientName);
			if (Native.sClientName)
				m_Functions.m_fFreeContextBuffer(Native.sClientName);
			if (Native.sServerName)
				m_Functions.m_fFreeContextBuffer(Native.sServerName);
			// An empty name counts as no answer, and the search goes on to impersonation.
			if (!Client.f_IsEmpty())
			{
				fg_SplitUserAtDomain(Client, m_AuthenticatedUser, m_AuthenticatedDomain);
				m_NameSource = ENameSource_NativeNames;
				return;
			}
		}

		// 8. Impersonation.
		Status = m_Functions.m_fImpersonateSecurityContext(&m_Context);
		if (Status != SEC_E_OK)
		{
			// Where the platform has no impersonation, the client's ticket names the client.
			if (fg_IsUnsupported(Status) && fg_IsKerberosFamily(m_PackageName) && fp_NameFromTicket())
				return;
			// The state is left as it is: the context stays usable for messages, just without a
			// client name.
			fp_SetError("ImpersonateSecurityContext() failed", Status);
			return;
		}

		// 9. The user principal name of the impersonated thread.
		ULONG Size = 0;
		// Called without a buffer just to learn the size. If Size stays 0 or is implausibly large,
		// step 10 tries the credentials instead.
		m_Functions.m_fGetUserNameEx(NameUserPrincipal, nullptr, &Size);
		bool bNamed = false;
		if (Size > 0 && Size < 0x10000)
		{
			// One zeroed character beyond the reported size keeps the text terminated whatever
			// length is written.
			std::wstring Buffer(size_t(Size) + 1, L'\0');
			ULONG Length = Size;
			if (m_Functions.m_fGetUserNameEx(NameUserPrincipal, Buffer.data(), &Length))
			{
				fg_SplitUserAtDomain(fg_Narrow(Buffer.c_str()), m_AuthenticatedUser, m_AuthenticatedDomain);
				m_NameSource = ENameSource_Impersonation;
				bNamed = true;
			}
		}

		// 10. The impersonated user's own credentials.
		if (!bNamed)
		{
			std::wstring Package = fg_Wide(m_PackageName);
			CredHandle Credentials{};
			TimeStamp Expiry{};
			// No user is given, so the credentials are those of the impersonated client; after the
			// revert the same call would name the server's own account.
			Status = m_Functions.m_fAcquireCredentialsHandle(
				nullptr, Package.data(), SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr, &Credentials, &Expiry);
			if (Status != SEC_E_OK)
			{
				fp_SetError("Unable to acquire the credentials of authenticated user", Status);
				m_State = mc_StateUnusable;
			}
			else
			{
				SecPkgCredentials_NamesW Names{};
				Status = m_Functions.m_fQueryCredentialsAttributes(&Credentials, SECPKG_CRED_ATTR_NAMES, &Names);
				if (Status != SEC_E_OK)
				{
					fp_SetError("Unable to obtain name from credentials of authenticated user", Status);
					m_State = mc_StateUnusable;
				}
				else
				{
					fg_SplitUserAtDomain(fg_Narrow(Names.sUserName), m_AuthenticatedUser, m_AuthenticatedDomain);
					m_NameSource = ENameSource_ImpersonatedCredentials;
					if (Names.sUserName)
						m_Functions.m_fFreeContextBuffer(Names.sUserName);
				}
				// These credentials are local to this step, unlike m_Credentials, so they are
				// freed here whether or not they could be named.
				m_Functions.m_fFreeCredentialsHandle(&Credentials);
			}
		}

		// 11. Back to the thread's own identity. A failed revert must not leave the thread running as the
		// client: the thread's token is dropped as well, and the context is failed.
		Status = m_Functions.m_fRevertSecurityContext(&m_Context);
		if (Status != SEC_E_OK)
		{
			m_Functions.m_fRevertToSelf();
			fp_SetError("RevertSecurityContext() failed", Status);
			m_State = mc_StateUnusable;
		}
	}

	void CWinSSPIServer::fp_ExplainRefusal(uint8_t const *_pInput, mint _InputLength)
	{
		// The package names no cause of its own (Wine's answers SEC_E_INTERNAL_ERROR for a ticket whose key
		// it cannot find): the ticket's unsealed part and the keytab tell the usual one.
		m_RefusalCause = CStr();
		NKerberos::CTicketService Ticket;
		std::string Error;
		// Tokens with no readable ticket say nothing about the keytab, so no cause is given.
		if (!NKerberos::fg_TicketService(_pInput, size_t(_InputLength), Ticket, Error))
			return;
		std::string Location = NKerberos::fg_KeytabLocation(m_KeytabPath.f_GetStr() ? m_KeytabPath.f_GetStr() : "");
		std::vector<NKerberos::CKeytabEntry> Keys;
		if (!NKerberos::fg_ReadKeytab(Location, Keys, Error))
		{
			m_RefusalCause = fg_FromStd("the keytab for the ticket's principal " + Ticket.m_Principal + " cannot be read: " + Error);
			return;
		}
		std::string Lack = NKerberos::fg_KeytabLack(Keys, Ticket);
		if (!Lack.empty())
			m_RefusalCause = fg_FromStd("the keytab '" + Location + "' " + Lack);
	}

	bool CWinSSPIServer::fp_NameFromTicket()
	{
		m_TicketError = CStr();
		// The count covers all steps so far. With one AP-REQ in step 1 and another in step 3 it is
		// 2, and the fallback gives up before reading any key.
		if (m_nApReqSteps > 1)
		{
			// Which of them the acceptor took cannot be told for sure: nobody is named.
			m_TicketError = fg_FromStd("more than one step of the exchange carried a Kerberos AP-REQ (" + std::to_string(m_nApReqSteps) + ")");
			return false;
		}
		std::string Keytab = m_KeytabPath.f_GetStr() ? m_KeytabPath.f_GetStr() : "";
		std::vector<NKerberos::CKeytabEntry> Keys;
		std::string Error;
		if (!NKerberos::fg_ReadKeytab(Keytab, Keys, Error))
		{
			m_TicketError = fg_FromStd(Error);
			return false;
		}
		// Told apart from an unreadable keytab, so that the error names the actual lack.
		if (Keys.empty())
		{
			m_TicketError = "the keytab holds no keys";
			return false;
		}
		NKerberos::CTicketChecks Checks;
		Checks.m_Now = NKerberos::fg_UnixNow();
		Checks.m_ClockSkew = NKerberos::fg_ClockSkew({});
		// Any principal the keytab holds keys for, as the package itself accepts.
		NKerberos::CTicketClient Client;
		// The stored token is read, not the last input, as the two differ when an earlier step was
		// answered with the AP-REP. Name fields are written only after this has succeeded.
		if (!NKerberos::fg_ClientFromToken(m_AcceptedToken.f_GetArray(), size_t(m_AcceptedToken.f_GetLen()), Keys, Checks, Client, Error))
		{
			m_TicketError = fg_FromStd(Error);
			return false;
		}
		// Principal form: name and realm in one text, no separate domain.
		fg_SplitUserAtDomain(fg_FromStd(Client.m_Name + "@" + Client.m_Realm), m_AuthenticatedUser, m_AuthenticatedDomain);
		m_NameSource = ENameSource_Ticket;
		m_TicketService = fg_FromStd(Client.m_ServiceName + "@" + Client.m_ServiceRealm);
		m_TicketEncType = Client.m_TicketEncType;
		return true;
	}

	// ---------------------------------------------------------------------------------------------------
	// CWinSSPIClient

	CWinSSPIClient::CWinSSPIClient(CStr const &_TargetName, CSSPIPackageList const &_Packages, CSSPIFunctions const *_pFunctions)
		: CWinSSPIContext(_pFunctions)
	{
		fp_AcquireCredentials(_Packages, false);
		m_TargetName = _TargetName;
		m_AuthenticatedUser = _TargetName;
	}

	CWinSSPIClient::~CWinSSPIClient() = default;

	int32_t CWinSSPIClient::f_BuildContext(uint8_t const *_pInput, mint _InputLength, CSSPIBytes &o_Output)
	{
		if (m_State != mc_StateReady)
		{
			m_ErrorText = "Unexpected BuildContext call";
			return 0;
		}
		std::wstring Target = fg_Wide(m_TargetName);
		ULONG Attributes = 0;
		TimeStamp Expiry{};
		SECURITY_STATUS Status;
		// No input means a first step: neither a context nor an input descriptor is handed over,
		// and the package creates m_Context.
		if (!_pInput || _InputLength <= 0)
		{
			Status = m_Functions.m_fInitializeSecurityContext(&m_Credentials, nullptr, Target.empty() ? nullptr : Target.data(),
				mc_RequirementsClientFirst, 0, 0, nullptr, 0, &m_Context, &m_TokenOutput, &Attributes, &Expiry);
		}
		else
		{
			m_InputBuffer = {uint32_t(_InputLength), SECBUFFER_TOKEN, const_cast<uint8_t *>(_pInput)};
			Status = m_Functions.m_fInitializeSecurityContext(&m_Credentials, m_bHasContext ? &m_Context : nullptr,
				Target.empty() ? nullptr : Target.data(), mc_RequirementsClientNext, 0, 0, &m_TokenInput, 0, &m_Context, &m_TokenOutput,
				&Attributes, &Expiry);
			// As on the server side, the pointer to the caller's token is dropped as soon as the
			// call returns.
			m_InputBuffer = {0, SECBUFFER_TOKEN, nullptr};
		}
		if (Status < 0)
		{
			m_OutputBuffer.cbBuffer = uint32_t(m_MaximumToken);
			fp_SetError("InitializeSecurityContext() failed", Status);
			m_State = mc_StateUnusable;
			return 0;
		}
		m_bHasContext = true;
		int32_t Step = fp_FinishStep(Status, o_Output);
		// Callers are told just 1 or 0, so a failure (-1) becomes 0; they must look at the state
		// to tell it from completion.
		if (Step != 0)
			return Step > 0 ? 1 : 0;
		fp_QuerySizes();
		m_State = mc_StateClientComplete;
		return 0;
	}
}
