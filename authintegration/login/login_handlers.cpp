// The password login and credential resolution; the flow is in the header. The Windows login
// exchange is in windows_login.cpp.

#include "authintegration/login/login_handlers.h"

#include <stdexcept>

#include "authintegration/guid/guid_forms.h"
#include "authintegration/ldap/ldap_password_check.h"
#include "authintegration/login/login_job.h"
#include "authintegration/login/login_rules.h"
#include "authintegration/login/processing_timer.h"
#include "authintegration/protocol/random_key.h"
#include "sdk/exception/sdk_exception.h"
#include "vel/core/memory/exception.h"
#include "vel/format/format.h"
#include "vel/runtime/system/system_error.h"

namespace NAuthIntegration
{
	using namespace NMessages;

	namespace
	{
		// Texts that clients, administrators and their filters know: keep them as they are, differing
		// capitals included.
		constexpr char const *mc_pIncorrect = "Incorrect user name or password.";
		constexpr char const *mc_pNotificationSubject = "Corvane Auth Integration Notification";
		constexpr char const *mc_pTimerLabel = "fp_AuthenticateUser";
		// What the client of a password login is told when the directory could not check it.
		constexpr char const *mc_pDirectoryFailure = "Authentication failed (the directory cannot be reached)";
		constexpr char const *mc_pDirectoryUnreachable = "the directory cannot be reached: ";
		constexpr char const *mc_pServiceBindFailure = "Authentication failed (the service cannot log in to the directory)";
		constexpr char const *mc_pServiceBindRefused = "the service cannot log in to the directory: ";
		constexpr char const *mc_pNotCheckedFailure = "Authentication failed (the directory did not check the password)";
		constexpr char const *mc_pDirectoryError = "the directory could not look the name up: ";
		// A look-up a server answered with an error (no such base, refused, busy, its time limit): not "no
		// such user", which only a search that succeeded and found nobody is.
		constexpr char const *mc_pDirectoryErrorFailure = "Authentication failed (the directory could not look the account up)";
		// An exception of the service's own ended the check: its failure, not the user's.
		constexpr char const *mc_pInternalFailure = "Authentication failed (an internal error ended the check)";
		constexpr char const *mc_pNotChecked = "the password could not be checked: ";
		constexpr char const *mc_pSlow = "the directory answered too slowly: ";
		constexpr char const *mc_pBusy = "the service is too busy: ";
		constexpr char const *mc_pNotRead = "the directory has not been read yet: no run since the start has read {}";
		constexpr char const *mc_pNameWithNul = "the name holds a NUL character";
		constexpr char const *mc_pPasswordWithNul = "the password holds a NUL character";
		constexpr char const *mc_pNameNotUTF16 = "the name is not valid UTF-16 (it holds an unpaired surrogate)";

		constexpr int32_t mc_HighImportance = 1;

		// The secondary connection of the server at a position of the configuration; null when there is none.
		CLDAPConnection *fg_ConnectionAt(CLDAPSecondaryList const &_Connections, mint _iServer)
		{
			CLDAPConnection *pConnection = _iServer >= 0 ? _Connections.f_GetFirstMember() : nullptr;
			for (mint i = 0; pConnection && i < _iServer; ++i)
				pConnection = CLDAPSecondaryList::fs_GetNextMember(pConnection);
			return pConnection;
		}

		CStr fg_Narrow(std::wstring const &_Text)
		{
			CStr Result;
			Result = NVel::NStr::CMStr(NVel::NStr::CWStr::fs_FromUTF16(_Text.c_str()));
			return Result;
		}

		// The narrowing would drop a high surrogate without its low one (and the name would read as another).
		bool fg_HoldsUnpairedSurrogate(std::wstring const &_Text)
		{
			for (size_t i = 0; i < _Text.size(); ++i)
			{
				wchar_t Unit = _Text[i];
				if (Unit >= 0xDC00 && Unit <= 0xDFFF)
					return true;
				if (Unit >= 0xD800 && Unit <= 0xDBFF)
				{
					if (i + 1 >= _Text.size() || _Text[i + 1] < 0xDC00 || _Text[i + 1] > 0xDFFF)
						return true;
					++i;
				}
			}
			return false;
		}

		// The text for the log: a NUL, where the narrowing would end the text, shown as "?".
		CStr fg_NarrowForLog(std::wstring _Text)
		{
			for (wchar_t &Char : _Text)
			{
				if (Char == 0)
					Char = L'?';
			}
			return fg_LogSafe(fg_Narrow(_Text));
		}
	}

	CLoginHandlers::CLoginHandlers(ICIntegrationServices &_Services, ICUserDirectory &_Users, CPacketProtocol &_Protocol, FMakeLookup _fMakeLookup,
		FMakeServerContext _fMakeContext)
		: m_Services(_Services)
		, m_Users(_Users)
		, m_Protocol(_Protocol)
		, m_fMakeLookup(std::move(_fMakeLookup))
		, m_fMakeContext(std::move(_fMakeContext))
	{
		if (!m_fMakeLookup)
			m_fMakeLookup = [](CLoginDirectory &_Directory) { return std::make_unique<CUniqueIdLookup>(_Directory); };
		if (!m_fMakeContext)
			m_fMakeContext = fg_SystemServerContext();
	}

	CLoginHandlers::~CLoginHandlers()
	{
		// Whatever is still under way is dropped quietly: nothing is left to answer on.
		if (m_pChecks)
			m_pChecks->f_Stop();
	}

	std::shared_ptr<CLoginDirectory> CLoginHandlers::fp_Directory()
	{
		if (!m_pChecks)
		{
			ICIntegrationServices *pServices = &m_Services;
			m_pChecks = std::make_unique<CLoginChecks>([pServices] { pServices->f_WakeWorker(); });
		}
		if (!m_pDirectory)
			m_pDirectory = std::make_shared<CLoginDirectory>(CLoginDirectory::fs_Servers(m_Services.f_SecondaryConnections()), m_pChecks->f_GetStopHandle());
		return m_pDirectory;
	}

	bool CLoginHandlers::fp_FindUserByGUID(CStr const &_GUIDText, CDirectoryUser &o_User)
	{
		return fg_FindUserByGUIDForms(m_Users, _GUIDText, o_User);
	}

	CStr CLoginHandlers::fp_NotReadYet(bool _bFound, CDirectoryUser const &_User, mint _iServer)
	{
		if ((_bFound && _User.m_Resource != 0) || m_Users.f_DirectoryRead(_iServer))
			return CStr();
		CLDAPConnection *pConnection = fg_ConnectionAt(m_Services.f_SecondaryConnections(), _iServer);
		CStr Server = pConnection ? CStr("LDAP server '") + pConnection->f_GetServerName() + "'" : CStr("all the configured LDAP servers");
		NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(mc_pNotRead);
		Format.f_AddArgument(Server);
		return Format.f_GetStr();
	}

	void CLoginHandlers::fp_StartJob(std::unique_ptr<CJob> _pJob)
	{
		_pJob->m_pDirectory = fp_Directory();
		_pJob->m_pLookup = m_fMakeLookup(*_pJob->m_pDirectory);
		// A look-up goes before the password checks queued for threads (login_checks.h).
		_pJob->m_bLookup = true;
		m_pChecks->f_Submit(std::move(_pJob));
	}

	void CLoginHandlers::f_AnswerFinished()
	{
		if (!m_pChecks)
			return;
		for (std::unique_ptr<CLoginTask> &pTask : m_pChecks->f_TakeDone())
			fp_Continue(std::unique_ptr<CJob>(static_cast<CJob *>(pTask.release())));
	}

	mint CLoginHandlers::f_GetUnfinished() const
	{
		return m_pChecks ? mint(m_pChecks->f_GetUnfinished()) : 0;
	}

	void CLoginHandlers::f_StopChecks()
	{
		if (!m_pChecks)
			return;
		if (!m_pChecks->f_Stop())
			m_Services.f_Log("A login's directory step did not end within seconds of the stop; it is left to end by itself");
		// Every login under way ends now, as stopped (a step that ended in time is answered as it ended). A
		// look-up that ended before the stop goes on to its check, which the stopped checks hand back unrun:
		// taken again until none is left, or that login would go unanswered.
		for (auto Done = m_pChecks->f_TakeDone(); !Done.empty(); Done = m_pChecks->f_TakeDone())
		{
			for (std::unique_ptr<CLoginTask> &pTask : Done)
			{
				std::unique_ptr<CJob> pJob(static_cast<CJob *>(pTask.release()));
				if (!pJob->m_bRan)
					pJob->m_bStopped = true;
				fp_Continue(std::move(pJob));
			}
		}
		m_pChecks.reset();
		m_pDirectory.reset();
	}

	char const *CLoginHandlers::f_GetInvariantFault() const
	{
		if (m_pDirectory && !m_pChecks)
			return "a login directory without its checks";
		if (m_pDirectory)
			return m_pDirectory->f_GetInvariantFault();
		return nullptr;
	}

	CLoginHandlers::EAuthentication CLoginHandlers::fs_DirectoryFailure(EUniqueIdResult _Result, CStr const &_Failure, CStr &o_Refusal)
	{
		struct CKind
		{
			EUniqueIdResult m_Result;
			char const *m_pLead;
			EAuthentication m_Authentication;
		};
		static constexpr CKind c_Kinds[] = {
			{EUniqueIdResult_DirectoryUnreachable, mc_pDirectoryUnreachable, EAuthentication_DirectoryUnreachable},
			{EUniqueIdResult_ServiceBindRefused, mc_pServiceBindRefused, EAuthentication_ServiceBindRefused},
			{EUniqueIdResult_DirectoryError, mc_pDirectoryError, EAuthentication_DirectoryError},
			{EUniqueIdResult_DirectorySlow, mc_pSlow, EAuthentication_Slow},
			{EUniqueIdResult_Busy, mc_pBusy, EAuthentication_Busy},
		};
		for (CKind const &Kind : c_Kinds)
		{
			if (Kind.m_Result == _Result)
			{
				o_Refusal = CStr(Kind.m_pLead) + _Failure;
				return Kind.m_Authentication;
			}
		}
		return EAuthentication_Refused;
	}

	CLoginHandlers::EAuthentication CLoginHandlers::fp_AfterLookup(CJob &_Job, CStr &o_Refusal)
	{
		if (fg_IsDirectoryFailure(_Job.m_Lookup))
			return fs_DirectoryFailure(_Job.m_Lookup, _Job.m_DirectoryFailure, o_Refusal);
		if (_Job.m_Lookup != EUniqueIdResult_Found)
		{
			o_Refusal = _Job.m_LookupRefusal;
			return EAuthentication_Refused;
		}
		CDirectoryUser &User = _Job.m_User;
		bool bFound = fp_FindUserByGUID(_Job.m_Account.m_GUIDText, User);
		if (!bFound || User.m_Resource == 0)
		{
			o_Refusal = fp_NotReadYet(bFound, User, _Job.m_Account.m_iServer);
			if (!o_Refusal.f_IsEmpty())
				return EAuthentication_NotReadYet;
			o_Refusal = fg_LoginRefusal(bFound, User, fg_ParseGUID(_Job.m_Account.m_GUIDText));
			return EAuthentication_Refused;
		}
		// A Windows method binds the account the look-up found, by the name its entry holds, in the domain of
		// its DN; the typed name only where the entry gave none.
		_Job.m_WindowsName = _Job.m_Account.m_LogonName.f_IsEmpty() ? _Job.m_UserName : fg_DomainOfDN(_Job.m_Account.m_DN) + "\\" + _Job.m_Account.m_LogonName;
		return EAuthentication_Accepted;
	}

	CLoginHandlers::EAuthentication CLoginHandlers::fp_AfterCheck(CJob &_Job, CStr &o_Refusal)
	{
		EUniqueIdResult Entry = fg_UniqueIdResultOf(_Job.m_Entry);
		if (fg_IsDirectoryFailure(Entry))
			return fs_DirectoryFailure(Entry, _Job.m_DirectoryFailure, o_Refusal);
		if (Entry != EUniqueIdResult_Found)
		{
			o_Refusal = CStr("the account of ") + fg_LogSafe(_Job.m_UserName) + " has no entry on the configured LDAP servers (" + _Job.m_EntrySearched + ")";
			return EAuthentication_Refused;
		}
		if (_Job.m_bNoServer)
		{
			o_Refusal = CStr("the account's LDAP server is no longer configured");
			return EAuthentication_Refused;
		}
		CPasswordCheck const &Check = _Job.m_Check;
		if (_Job.m_bBusy)
		{
			o_Refusal = CStr(mc_pBusy) + Check.m_Cause;
			return EAuthentication_Busy;
		}
		if (_Job.m_bSlow)
		{
			o_Refusal = CStr(mc_pSlow) + Check.m_Cause;
			return EAuthentication_Slow;
		}
		if (Check.m_Result == EPasswordCheck_Unreachable)
		{
			o_Refusal = CStr(mc_pDirectoryUnreachable) + Check.m_Cause;
			return EAuthentication_DirectoryUnreachable;
		}
		if (Check.m_Result == EPasswordCheck_NotChecked)
		{
			o_Refusal = CStr(mc_pNotChecked) + Check.m_Cause + " (bound as " + fg_LogSafe(_Job.m_bSimple ? _Job.m_Account.m_DN : _Job.m_WindowsName) + ")";
			return EAuthentication_NotChecked;
		}
		if (Check.m_Result != EPasswordCheck_Accepted)
		{
			o_Refusal = CStr("the password was refused by LDAP server '") + _Job.m_CheckServer + "' for " + fg_LogSafe(_Job.m_Account.m_DN);
			return EAuthentication_Refused;
		}
		return EAuthentication_Accepted;
	}

	void CLoginHandlers::fp_Continue(std::unique_ptr<CJob> _pJob)
	{
		CJob &Job = *_pJob;
		EAuthentication Result = EAuthentication_Refused;
		CStr Refusal;
		if (Job.m_bStopped)
		{
			Result = EAuthentication_Stopping;
			Refusal = "the service is stopping: the login was not checked";
		}
		else if (Job.m_pExceptionLead)
		{
			fp_ReportException(Job.m_pExceptionLead, Job.m_ExceptionText);
			Result = EAuthentication_Internal;
			Refusal = "an exception ended the check (logged above)";
		}
		else if (Job.m_Kind == EJobKind::Windows)
		{
			m_Protocol.f_Guarded([&] { fp_AnswerWindows(Job); });
			return;
		}
		else if (Job.m_Step == CJob::EStep::Lookup)
		{
			Result = fp_AfterLookup(Job, Refusal);
			if (Result == EAuthentication_Accepted)
			{
				// The password, on the server that holds the entry found: aside again.
				Job.m_Step = CJob::EStep::Check;
				Job.m_bRan = false;
				Job.m_bLookup = false;
				m_pChecks->f_Submit(std::move(_pJob));
				return;
			}
		}
		else
			Result = fp_AfterCheck(Job, Refusal);

		if (Job.m_Kind == EJobKind::Windows)
		{
			// Stopped or failed aside: the failure answer ends the protocol (and removes the instance).
			char const *pText = Result == EAuthentication_Stopping ? mc_pStoppingAnswer : mc_pInternalFailure;
			m_Protocol.f_Guarded([&] {
				if (!m_Services.f_Session())
				{
					m_Services.f_Log(CStr("Windows login of account ") + fg_LogSafe(Job.m_NameForLog) + " dropped: " + Refusal);
					return;
				}
				m_Protocol.f_SendFailure(CMStr(pText), Job.m_ClientSession, Job.m_Instance, CStr());
			});
			return;
		}
		if (Job.m_Kind == EJobKind::Resolve)
			fp_AnswerResolve(Job, Result, Refusal);
		else
			m_Protocol.f_Guarded([&] { fp_AnswerPassword(Job, Result, Refusal); });
	}

	KVXSdk::KVXSdkSession &CLoginHandlers::fp_Session()
	{
		KVXSdk::KVXSdkSession *pSession = m_Services.f_Session();
		if (!pSession)
			throw std::runtime_error("No server session to answer the login");
		return *pSession;
	}

	void CLoginHandlers::fp_ReportException(char const *_pLead, CStr const &_Text)
	{
		CStr Text = CStr(_pLead) + _Text + "\r\n";
		m_Services.f_Log(Text);
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		Message.f_AddParagraph(Text, NVel::NQE::CQEEmailSMTP::CMessage::mc_pColourFailure);
		m_Services.f_SendReport(mc_pNotificationSubject, mc_HighImportance, Message);
	}

	void CLoginHandlers::f_StartPasswordProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession)
	{
		auto pJob = std::make_unique<CJob>();
		CJob &Job = *pJob;
		Job.m_Kind = EJobKind::Password;
		Job.m_Header = _Header;
		Job.m_ClientSession = _ClientSession;
		Job.m_UserName = _Start.m_UserName;
		Job.m_Password = _Start.m_Password;
		Job.m_NameForLog = _Start.m_UserName;
		CStr Refusal;
		if (fg_HoldsNul(_Start.m_UserName) || fg_HoldsNul(_Start.m_Password))
			Refusal = fg_HoldsNul(_Start.m_UserName) ? mc_pNameWithNul : mc_pPasswordWithNul;
		else if (m_Services.f_SecondaryConnections().f_IsEmpty())
			Refusal = "no LDAP server is configured";
		if (!Refusal.f_IsEmpty())
		{
			fp_AnswerPassword(Job, EAuthentication_Refused, Refusal);
			return;
		}
		Job.m_Name = fg_ParseLoginName(_Start.m_UserName);
		fp_StartJob(std::move(pJob));
	}

	void CLoginHandlers::fp_AnswerPassword(CJob &_Job, EAuthentication _Result, CStr const &_Refusal)
	{
		fg_LogProcessingTime(m_Services, mc_pTimerLabel, mc_TimerLimit, _Job.m_StartCounter);
		char const *pFailure = _Result == EAuthentication_NotReadYet ? mc_pNotReadYetAnswer
			: _Result == EAuthentication_DirectoryUnreachable        ? mc_pDirectoryFailure
			: _Result == EAuthentication_ServiceBindRefused          ? mc_pServiceBindFailure
			: _Result == EAuthentication_NotChecked                  ? mc_pNotCheckedFailure
			: _Result == EAuthentication_Stopping                    ? mc_pStoppingAnswer
			: _Result == EAuthentication_DirectoryError              ? mc_pDirectoryErrorFailure
			: _Result == EAuthentication_Internal                    ? mc_pInternalFailure
			: _Result == EAuthentication_Busy                        ? mc_pBusyAnswer
			: _Result == EAuthentication_Slow                        ? mc_pSlowAnswer
																	: nullptr;
		if (!m_Services.f_Session())
		{
			// Nothing to answer on (the session was lost, or closed by a stop): the login goes, with a line.
			m_Services.f_Log(CStr("Password login of account ") + fg_LogSafe(_Job.m_UserName) + " dropped without an answer (no server session): "
				+ (_Refusal.f_IsEmpty() ? CStr("accepted") : _Refusal));
			return;
		}
		if (pFailure)
		{
			// Not a wrong password: the password could not be checked, or the account not found yet. The
			// failure answer ends the protocol on both sides and names the directory; the log line holds why.
			m_Protocol.f_SendFailure(CMStr(pFailure), _Job.m_ClientSession, _Job.m_Header.m_ProtocolInstance,
				CStr("(password login of account ") + fg_LogSafe(_Job.m_UserName) + ": " + _Refusal + ")");
			return;
		}
		CDirectoryUser const &User = _Job.m_User;
		CStr Refusal = _Refusal;
		bool bAccepted = _Result == EAuthentication_Accepted;
		if (bAccepted)
		{
			// The same rule as a Windows login: a locked, guest, disabled or Windows-less resource is
			// answered like a wrong password.
			Refusal = fg_LoginRefusal(true, User, User.m_GUID);
			if (Refusal.f_IsEmpty() && !(User.m_EnabledMethods & mc_EnabledMethodWindows))
				Refusal = CStr("LDAP login is not enabled for user account ") + fg_LogSafe(User.m_ResourceName);
			bAccepted = Refusal.f_IsEmpty();
		}
		if (!bAccepted)
		{
			CBinaryStreamMemory Stream;
			fg_WriteFailure(_Job.m_Header.m_ProtocolInstance, CMStr(mc_pIncorrect), Stream);
			m_Protocol.f_SendPacket(Stream, _Job.m_ClientSession);
			m_Services.f_Log(CStr("Refused password login of account ") + fg_LogSafe(_Job.m_UserName) + ": " + Refusal);
			return;
		}
		uint8_t Key[mc_KeySize];
		fg_NewKeyBytes(Key);
		CBinaryStreamMemory Stream;
		fg_WritePasswordSuccess(_Job.m_Header.m_ProtocolInstance, User.m_ResourceName, Key, Stream);
		m_Protocol.f_SendPacket(Stream, _Job.m_ClientSession);
		m_Protocol.f_ProtocolEnded(std::vector<uint8_t>(Key, Key + mc_KeySize), User.m_Resource, _Job.m_ClientSession);
	}

	void CLoginHandlers::f_ResolveCredentials(KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials const &_Data)
	{
		auto pJob = std::make_unique<CJob>();
		CJob &Job = *pJob;
		Job.m_Kind = EJobKind::Resolve;
		Job.m_Request = _Data.m_Request;
		Job.m_AccountName = _Data.m_AccountName;
		CStr Refusal;
		// The narrowing ends a text at its first NUL: such a name or password is refused before it.
		if (_Data.m_AccountName.find(L'\0') != std::wstring::npos)
			Refusal = mc_pNameWithNul;
		else if (fg_HoldsUnpairedSurrogate(_Data.m_AccountName))
			Refusal = mc_pNameNotUTF16;
		else if (_Data.m_Password.find(L'\0') != std::wstring::npos)
			Refusal = mc_pPasswordWithNul;
		else if (m_Services.f_SecondaryConnections().f_IsEmpty())
			Refusal = "no LDAP server is configured";
		if (!Refusal.f_IsEmpty())
		{
			fp_AnswerResolve(Job, EAuthentication_Refused, Refusal);
			return;
		}
		Job.m_UserName = fg_Narrow(_Data.m_AccountName);
		Job.m_Password = fg_Narrow(_Data.m_Password);
		Job.m_NameForLog = Job.m_UserName;
		if (fg_HoldsNul(Job.m_UserName) || fg_HoldsNul(Job.m_Password))
		{
			fp_AnswerResolve(Job, EAuthentication_Refused, fg_HoldsNul(Job.m_UserName) ? mc_pNameWithNul : mc_pPasswordWithNul);
			return;
		}
		Job.m_Name = fg_ParseLoginName(Job.m_UserName);
		fp_StartJob(std::move(pJob));
	}

	void CLoginHandlers::fp_AnswerResolve(CJob &_Job, EAuthentication _Result, CStr const &_Refusal)
	{
		fg_LogProcessingTime(m_Services, mc_pTimerLabel, mc_TimerLimit, _Job.m_StartCounter);
		int32_t Resource = _Result == EAuthentication_Accepted ? _Job.m_User.m_Resource : 0;
		if (Resource == 0)
			m_Services.f_Log(CStr("Unresolved credentials of account ") + fg_NarrowForLog(_Job.m_AccountName) + ": " + _Refusal);
		try
		{
			fp_Session().AuthenticationResolveCredentialsEnded(_Job.m_Request, _Job.m_AccountName, Resource, std::wstring());
		}
		catch (KVXSdk::KVXSdkException const &_Exception)
		{
			fp_ReportException(NLoginTexts::mc_pLeadSdk, fg_Narrow(_Exception.GetErrorText()));
		}
		catch (std::exception const &_Exception)
		{
			// No session to answer on: the request is lost with the session.
			m_Services.f_Log(CStr("The resolve-credentials request of account ") + fg_NarrowForLog(_Job.m_AccountName) + " was not answered: " + _Exception.what());
		}
	}

	std::unique_ptr<ICLoginHandlers> fg_MakeLoginHandlers(ICIntegrationServices &_Services, ICUserDirectory &_Users, CPacketProtocol &_Protocol)
	{
		return std::make_unique<CLoginHandlers>(_Services, _Users, _Protocol);
	}
}
