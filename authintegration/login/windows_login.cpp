// The Windows login exchange: start, continue and final packets, and the finish that pairs the
// authenticated account with its server resource. The flow is in login_handlers.h.

#include "authintegration/login/login_handlers.h"
#include "authintegration/login/login_job.h"

#include <windows.h>

#include <memory>
#include <set>
#include <string>

#include "authintegration/guid/guid_forms.h"
#include "authintegration/login/login_rules.h"
#include "authintegration/login/processing_timer.h"
#include "authintegration/protocol/random_key.h"
#include "authintegration/sspi/kerberos/kerberos_enctypes.h"
#include "vel/format/format.h"
#include "vel/runtime/system/system_error.h"

namespace NAuthIntegration
{
	using namespace NMessages;

	namespace
	{
		// Texts that clients, administrators and their filters know: keep them as they are.
		constexpr char const *mc_pRestart = "Received authentication packet attempting to restart an existing protocol instance";
		constexpr char const *mc_pUnknownInstance = "Received authentication packet with unknown protocol instance ID or invalid verb";
		constexpr char const *mc_pWrongSession = "Received authentication packet from wrong session";
		constexpr char const *mc_pContextStart = "Internal authentication error (server context start, {})";
		constexpr char const *mc_pVerbMismatch = "Protocol Verb Mismatch";
		constexpr char const *mc_pServerCredentials = "Internal authentication error (server credentials)";
		constexpr char const *mc_pLookupPrep = "Internal authentication error (unique ID lookup prep) ({})";
		constexpr char const *mc_pLookup = "Internal authentication error (unique ID lookup) ({})";
		constexpr char const *mc_pNotEnabled = "Windows authentication is not enabled for user account {}.";
		constexpr char const *mc_pEncryption = "Internal authentication error (encryption, {})";
		constexpr char const *mc_pNoAccount = "User account {} does not have a Corvane user account associated with it. ";
		constexpr char const *mc_pIncorrect = "Incorrect user name or password";
		constexpr char const *mc_pFailed = "Authentication failed ({})";
		constexpr char const *mc_pStillImpersonating = "Internal authentication error (impersonation)";
		constexpr char const *mc_pTimerLabel = "Build WinSSPIServer context";
		constexpr char const *mc_pNoPackages = "A Windows login is refused: no security package is enabled (AuthenticationPackagesEnabled lists none)";
		constexpr char const *mc_pNoClientName = "A Windows login was accepted by the security package, but its client cannot be named: ";
		constexpr char const *mc_pWeakTicket = "The Kerberos ticket for {} is encrypted with {} (encryption type {}), which is read but weak: give the "
											   "service account AES keys (in a Windows domain: msDS-SupportedEncryptionTypes 24) and export its "
											   "keytab again";

		// Sequence number given to f_Encrypt for the success block, the one message
		// fp_AnswerWindows encrypts with a context before it removes the instance.
		constexpr uint32_t mc_SequenceSuccessBlock = 1;

		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;

		// Puts one argument into a pattern that has one "{}": mc_pFailed with "x" gives
		// "Authentication failed (x)".
		CStr fg_Fill(char const *_pPattern, CStr const &_Argument)
		{
			CFormat Format(_pPattern);
			Format.f_AddArgument(_Argument);
			return Format.f_GetStr();
		}

		// Meant for the system error code a failed translation leaves in the job's m_Error;
		// failures of the security context bring their own text from f_GetErrorText.
		CStr fg_SystemText(uint32_t _Error)
		{
			return CStr(NVel::NSys::fg_GetSystemErrorStr(_Error).f_GetStr());
		}

		// Service principals whose weak tickets were noticed already.
		using CNoticed = std::set<std::string>;

		// Owns the server side of one login's security context and hands it to the handlers
		// through the base class. The set of noticed services is shared with the other contexts of
		// the same factory, so it outlives the single login.
		class CSystemServerContext : public CWindowsLoginContext
		{
		public:
			CSystemServerContext(CSSPIPackageList const &_Packages, CSSPIFunctions const *_pFunctions, CStr const &_KeytabPath,
				std::shared_ptr<CNoticed> _pNoticed)
				: m_Server(_Packages, _pFunctions, _KeytabPath)
				, m_pNoticed(std::move(_pNoticed))
			{
			}
			CWinSSPIContext &f_Context() override
			{
				return m_Server;
			}
			CWinSSPIContext const &f_Context() const override
			{
				return m_Server;
			}
			CStr f_GetNameFailure() const override
			{
				return m_Server.f_GetTicketError();
			}
			CStr f_GetRefusalCause() const override
			{
				return m_Server.f_GetRefusalCause();
			}
			// Gives the weak-ticket text at most once per service principal and an empty string
			// otherwise. The principal is marked as noticed by this call itself, so a caller that
			// drops the text loses it for the factory's lifetime.
			CStr f_TakeNotice() override
			{
				int32_t EncType = m_Server.f_GetTicketEncType();
				// The encryption type counts only when the client's name was read from a ticket;
				// with another name source there is nothing to warn about.
				if (m_Server.f_GetNameSource() != CWinSSPIServer::ENameSource_Ticket || !NKerberos::fg_IsWeakEncType(EncType))
					return CStr();
				CStr const &Service = m_Server.f_GetTicketService();
				// insert reports in its second member whether the principal was new: the first
				// weak ticket for a service gets true and goes on to the text, the next one for
				// the same service gets false and returns empty.
				if (!m_pNoticed->insert(std::string(Service.f_GetStr(), size_t(Service.f_GetLen()))).second)
					return CStr();
				CStr TypeName(NKerberos::fg_EncTypeName(EncType).c_str());
				CFormat Format(mc_pWeakTicket);
				Format.f_AddArgument(Service);
				Format.f_AddArgument(TypeName);
				Format.f_AddArgument(EncType);
				return Format.f_GetStr();
			}

		private:
			CWinSSPIServer m_Server;
			std::shared_ptr<CNoticed> m_pNoticed;
		};

		bool fg_ThreadImpersonates()
		{
			HANDLE hToken = nullptr;
			// OpenThreadToken succeeds when the thread carries a token of its own, which is what
			// impersonation gives it. TRUE makes the access check run against the process's
			// identity; otherwise it would run against the client's, which may lack the right to
			// open the token.
			if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &hToken))
				return false;
			CloseHandle(hToken);
			return true;
		}
	}

	// The results of both reads are dropped here, so a caller that must tell a missing name from a
	// present one asks the context itself, as fp_FinishWindowsProtocol does.
	void CWindowsLoginContext::f_GetAccount(CStr &io_Name, CStr &io_Domain) const
	{
		// Both attributes are written only once the context is complete.
		f_Context().f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedUser, io_Name);
		f_Context().f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedDomain, io_Domain);
	}

	uint32_t CWindowsLoginContext::f_GetLastStatus() const
	{
		return uint32_t(f_Context().f_GetLastStatus());
	}

	FMakeServerContext fg_SystemServerContext(CSSPIFunctions const *_pFunctions, CStr const &_KeytabPath)
	{
		// Created once per factory, not per context: the lambda holds the pointer and passes it to
		// each context it makes, which is what limits the weak-ticket notice to one per service.
		// _pFunctions is kept as a plain pointer and must stay valid as long as the factory is
		// used.
		auto pNoticed = std::make_shared<CNoticed>();
		return [_pFunctions, _KeytabPath, pNoticed](CSSPIPackageList const &_Packages) -> std::unique_ptr<CWindowsLoginContext> {
			return std::make_unique<CSystemServerContext>(_Packages, _pFunctions, _KeytabPath, pNoticed);
		};
	}

	CStr CLoginHandlers::fs_SSPIFailureText(CWinSSPIContext const &_Context)
	{
		// Taken as unsigned so that it compares with the hexadecimal codes below. Those three
		// refusals share one text, so the client cannot tell them apart; any other status is
		// answered with the context's own error text.
		uint32_t Status = uint32_t(_Context.f_GetLastStatus());
		// SEC_E_NOT_OWNER, SEC_E_LOGON_DENIED, SEC_E_UNKNOWN_CREDENTIALS
		if (Status == 0x80090306u || Status == 0x8009030Cu || Status == 0x8009030Du)
			return mc_pIncorrect;
		return fg_Fill(mc_pFailed, _Context.f_GetErrorText());
	}

	// True when the thread runs under the service's identity on return. fp_Step calls this after
	// each context step and before it looks at the step's result.
	bool CLoginHandlers::fp_EnsureOwnIdentity()
	{
		if (!fg_ThreadImpersonates())
			return true;
		// A step whose revert failed left the worker running as the client: end that here, before
		// anything else runs on this thread.
		m_Services.f_Log("A security context step left the worker thread impersonating its client; reverting to the service's identity");
		// Removing the thread's token directly is the second way out when the revert fails.
		// Neither call's success is relied on: the thread is tested again below, and that test is
		// the answer.
		if (!RevertToSelf())
			SetThreadToken(nullptr, nullptr);
		return !fg_ThreadImpersonates();
	}

	void CLoginHandlers::f_StartWindowsProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession)
	{
		uint64_t Id = _Header.m_ProtocolInstance;
		if (m_Protocol.f_Instances().f_Find(_ClientSession, Id))
		{
			// The running instance stays as it is: no failure answer, which would end it.
			m_Services.f_Log(mc_pRestart);
			return;
		}
		// This is only logged. The exchange goes on, and the context's own state decides below
		// whether the client gets a failure.
		if (m_Services.f_SecurityPackages().f_IsEmpty())
			m_Services.f_Log(mc_pNoPackages);
		std::unique_ptr<CWindowsLoginContext> pOwned = m_fMakeContext(m_Services.f_SecurityPackages());
		// Taken before the move, because the instance owns the context from f_AddInstance on. When
		// that call returns null the pointer must not be used any more.
		CWindowsLoginContext *pContext = pOwned.get();
		CProtocolInstance *pInstance = m_Protocol.f_AddInstance(_ClientSession, Id, std::move(pOwned));
		if (!pInstance)
		{
			m_Services.f_Log(mc_pRestart);
			return;
		}
		pInstance->m_ProtocolInstance = Id;
		// The instance is added before this test, so the failure answer finds it in the table and
		// ends it. Neither pInstance nor pContext may be used after that answer.
		if (pContext->f_Context().f_GetState() == CWinSSPIContext::mc_StateUnusable)
		{
			m_Protocol.f_SendFailure(CMStr(fg_Fill(mc_pContextStart, pContext->f_Context().f_GetErrorText())), _ClientSession, Id, CStr());
			return;
		}
		// Runs until the function returns, so it measures the first step with the client's token,
		// but not the making of the context above.
		CLoginProcessingTimer Timer(m_Services, mc_pTimerLabel, mc_TimerLimit);
		fp_Step(*pInstance, *pContext, EMessageType_Start, _Start.m_Token.f_GetArray(), _Start.m_Token.f_GetLen());
	}

	void CLoginHandlers::f_ContinueProtocol(CHeader const &_Header, CBinaryStreamMemoryPtr &_Stream, int64_t _ClientSession)
	{
		uint64_t Id = _Header.m_ProtocolInstance;
		CProtocolInstance *pInstance = m_Protocol.f_Instances().f_Find(_ClientSession, Id);
		if (!pInstance)
		{
			// Instances are kept per session, so another session's identifier is not found here.
			m_Services.f_Log(m_Protocol.f_Instances().f_HasIdentifier(Id) ? mc_pWrongSession : mc_pUnknownInstance);
			return;
		}
		CPacketBytes Token;
		_Stream.f_ReadBytes(Token);
		// The cast is unchecked: it relies on the instance holding a CWindowsLoginContext, as
		// f_StartWindowsProtocol stores it.
		auto *pContext = static_cast<CWindowsLoginContext *>(pInstance->m_pContext.get());
		fp_Step(*pInstance, *pContext, _Header.m_MessageType, Token.f_GetArray(), Token.f_GetLen());
	}

	// Feeds one client token to the context and acts on the outcome: another round (a continue
	// packet), a complete context (the account's look-up begins), or a refusal. Start, continue
	// and final packets all come through here. A failure answer ends the instance, so each branch
	// returns right after it and leaves _Instance and _Context alone.
	void CLoginHandlers::fp_Step(CProtocolInstance &_Instance, CWindowsLoginContext &_Context, int32_t _MessageType, uint8_t const *_pToken,
		mint _TokenLength)
	{
		int64_t Session = _Instance.m_ClientSession;
		uint64_t Id = _Instance.m_ProtocolInstance;
		CWinSSPIContext &Context = _Context.f_Context();
		CSSPIBytes Output;
		int32_t Result = Context.f_BuildContext(_pToken, _TokenLength, Output);
		// Comes before any use of Result: sending, logging and the directory look-up must not run
		// as the client. If the identity cannot be restored, the login fails even when the step
		// itself succeeded.
		if (!fp_EnsureOwnIdentity())
		{
			m_Protocol.f_SendFailure(CMStr(mc_pStillImpersonating), Session, Id, CStr());
			return;
		}
		if (Result == 1)
		{
			// The context still wants a token, but a final packet announces that the client sends
			// no more, so another continue packet could not complete the exchange.
			if (_MessageType == EMessageType_Final)
			{
				m_Protocol.f_SendFailure(CMStr(mc_pVerbMismatch), Session, Id, CStr());
				return;
			}
			CBinaryStreamMemory Stream;
			fg_WriteContinue(Id, Output.f_GetArray(), Output.f_GetLen(), Stream);
			m_Protocol.f_SendPacket(Stream, Session);
			return;
		}
		if (Context.f_GetState() == CWinSSPIContext::mc_StateServerComplete)
		{
			// Output is not sent on its own here: the package's last token travels with the
			// success packet, once the look-up has named the account.
			fp_FinishWindowsProtocol(_Instance, _Context, Output);
			return;
		}
		// The client learns the package's answer only; the log also gets the cause behind it, when known.
		CStr Cause = _Context.f_GetRefusalCause();
		m_Protocol.f_SendFailure(CMStr(fs_SSPIFailureText(Context)), Session, Id, Cause.f_IsEmpty() ? CStr() : CStr("(") + fg_LogSafe(Cause) + ")");
	}

	// Reads the client's name from the completed context and starts the look-up job. Apart from a
	// missing name, nothing is answered here: fp_AnswerWindows does that when the job comes back.
	void CLoginHandlers::fp_FinishWindowsProtocol(CProtocolInstance &_Instance, CWindowsLoginContext &_Context, CSSPIBytes const &_LastToken)
	{
		int64_t Session = _Instance.m_ClientSession;
		uint64_t Id = _Instance.m_ProtocolInstance;
		CWinSSPIContext &Context = _Context.f_Context();

		CStr User;
		if (!Context.f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedUser, User))
		{
			// The context's specific reason for the missing name is preferred, and its general
			// error text stands in when there is none. Both go to the log; the client gets a fixed
			// sentence.
			CStr Reason = _Context.f_GetNameFailure();
			m_Services.f_Log(CStr(mc_pNoClientName) + fg_LogSafe(Reason.f_IsEmpty() ? Context.f_GetErrorText() : Reason));
			m_Protocol.f_SendFailure(CMStr(mc_pServerCredentials), Session, Id, CStr());
			return;
		}
		CStr Domain;
		// A missing domain does not stop the login: the domain stays empty, and a later refusal
		// names the account by its user name alone.
		if (!Context.f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedDomain, Domain))
			Domain = CStr();
		CStr Notice = _Context.f_TakeNotice();
		if (!Notice.f_IsEmpty())
			m_Services.f_Log(Notice);

		// The account's look-up asks the directory: aside (fp_AnswerWindows finishes it on the worker). The
		// instance stays in the table until then, and its context with it.
		auto pJob = std::make_unique<CJob>();
		CJob &Job = *pJob;
		Job.m_Kind = EJobKind::Windows;
		// The job carries the session and identifier instead of a pointer to the instance, because
		// the instance may be removed while the look-up runs.
		Job.m_ClientSession = Session;
		Job.m_Instance = Id;
		Job.m_WindowsUser = User;
		Job.m_WindowsDomain = Domain;
		// The caller's Output ends when fp_Step returns, long before the answer is written, so the
		// job has to carry the token.
		Job.m_LastToken = _LastToken;
		Job.m_Name = fg_PackageLoginName(User, Domain);
		Job.m_NameForLog = Job.m_Name.m_Text;
		// Job refers into the object handed over here and must not be used after this call.
		fp_StartJob(std::move(pJob));
	}

	// Turns a finished look-up into the login's answer. The checks run from the directory's
	// failures over the name to the account: only a found GUID is matched with a server user, and
	// only a user with the Windows method enabled gets a key.
	void CLoginHandlers::fp_AnswerWindows(CJob &_Job)
	{
		int64_t Session = _Job.m_ClientSession;
		uint64_t Id = _Job.m_Instance;
		CProtocolInstance *pInstance = m_Protocol.f_Instances().f_Find(Session, Id);
		if (!pInstance)
		{
			// Ended meanwhile (removed as abandoned): nobody waits for the answer.
			m_Services.f_Log(CStr("Windows login of account ") + fg_LogSafe(_Job.m_NameForLog) + " ended before its look-up: not answered");
			return;
		}
		if (!m_Services.f_Session())
		{
			m_Services.f_Log(CStr("Windows login of account ") + fg_LogSafe(_Job.m_NameForLog) + " dropped without an answer (no server session)");
			// No failure is sent on this path, so the instance has to be removed explicitly.
			m_Protocol.f_Instances().f_Remove(Session, Id);
			return;
		}
		auto &Context = static_cast<CWindowsLoginContext *>(pInstance->m_pContext.get())->f_Context();
		CStr const &User = _Job.m_WindowsUser;
		CStr const &Domain = _Job.m_WindowsDomain;
		EUniqueIdResult Lookup = _Job.m_Lookup;
		CStr const &GUIDText = _Job.m_Account.m_GUIDText;
		if (Lookup == EUniqueIdResult_Busy || Lookup == EUniqueIdResult_DirectorySlow)
		{
			// Not checked in time, or the directory slow: the same answers as a password login's, the servers'
			// texts in the failure line.
			m_Protocol.f_SendFailure(CMStr(Lookup == EUniqueIdResult_Busy ? mc_pBusyAnswer : mc_pSlowAnswer), Session, Id,
				CStr("(Windows login of account ") + fg_LogSafe(_Job.m_NameForLog) + ": " + _Job.m_DirectoryFailure + ")");
			return;
		}
		if (char const *pAnswer = fg_LookupFailureAnswer(Lookup))
		{
			// The translation's directory could not be asked, did not take the service's bind, or answered
			// with an error (a mistyped SearchBase): no fault of the service's own, so the client gets the
			// sentence a password login gets, and the failure line its servers' texts and the likely cause.
			m_Protocol.f_SendFailure(CMStr(pAnswer), Session, Id, CStr("(") + _Job.m_LookupRefusal + ")");
			return;
		}
		if (Lookup == EUniqueIdResult_NotInDirectory || Lookup == EUniqueIdResult_Ambiguous || Lookup == EUniqueIdResult_NoForm)
		{
			// The directory behind the translation names no single account: what was searched, not the
			// translation's own error.
			m_Protocol.f_SendFailure(CMStr(fg_Fill(mc_pLookupPrep, _Job.m_LookupRefusal)), Session, Id, CStr());
			return;
		}
		// What remains are the two failures of the platform's translation. The size query has the
		// "lookup prep" text, the call into the buffer the other one, each filled with the
		// system's text for m_Error.
		if (Lookup != EUniqueIdResult_Found)
		{
			char const *pPattern = Lookup == EUniqueIdResult_SizeFailed ? mc_pLookupPrep : mc_pLookup;
			m_Protocol.f_SendFailure(CMStr(fg_Fill(pPattern, fg_SystemText(_Job.m_Error))), Session, Id, CStr());
			return;
		}

		CDirectoryUser Entry;
		bool bFound = fp_FindUserByGUID(GUIDText, Entry);
		// Asked before fg_LoginRefusal, since an account that has not been read yet would
		// otherwise be refused as one without a server user.
		CStr NotRead = fp_NotReadYet(bFound, Entry, _Job.m_Account.m_iServer);
		if (!NotRead.f_IsEmpty())
		{
			// Not an account without a server user: one no run since the start has looked for.
			m_Protocol.f_SendFailure(CMStr(mc_pNotReadYetAnswer), Session, Id, CStr("User with GUID ") + fg_ParseGUID(GUIDText) + ": " + NotRead);
			return;
		}
		CStr Refusal = fg_LoginRefusal(bFound, Entry, fg_ParseGUID(GUIDText));
		if (!Refusal.f_IsEmpty())
		{
			// With domain "CORP" and user "alice" this gives "CORP\alice"; without a domain just
			// "alice".
			CStr Account = Domain.f_IsEmpty() ? User : Domain + "\\" + User;
			m_Protocol.f_SendFailure(CMStr(fg_Fill(mc_pNoAccount, Account)), Session, Id, Refusal);
			return;
		}
		if (!(Entry.m_EnabledMethods & mc_EnabledMethodWindows))
		{
			m_Protocol.f_SendFailure(CMStr(fg_Fill(mc_pNotEnabled, Entry.m_ResourceName)), Session, Id, CStr());
			return;
		}

		// The same key bytes go to both sides: encrypted in the success block to the client, and
		// through f_ProtocolEnded to the server together with the account's resource.
		uint8_t Key[mc_KeySize];
		fg_NewKeyBytes(Key);
		CBinaryStreamMemory Block;
		fg_WriteSuccessBlock(Entry.m_ResourceName, Key, Block);
		CSSPIBytes Frame;
		// Needs the very context that completed the exchange, which is why the instance is kept
		// through the look-up. No success packet or key has gone out yet, so a failure here can
		// still be answered as a failed login.
		if (!Context.f_Encrypt(Block.f_GetData(), Block.f_GetLength(), mc_SequenceSuccessBlock, Frame))
		{
			m_Protocol.f_SendFailure(CMStr(fg_Fill(mc_pEncryption, Context.f_GetErrorText())), Session, Id, CStr());
			return;
		}
		CBinaryStreamMemory Stream;
		fg_WriteWindowsSuccess(Id, _Job.m_LastToken, Frame, Stream);
		m_Protocol.f_SendPacket(Stream, Session);
		m_Protocol.f_ProtocolEnded(std::vector<uint8_t>(Key, Key + mc_KeySize), Entry.m_Resource, Session);
		// Comes last: Context refers into the instance and is gone with it.
		m_Protocol.f_Instances().f_Remove(Session, Id);
	}
}
