// The password login and credential resolution; the flow is in the header. The Windows login
// exchange is in windows_login.cpp.

#include "authintegration/login/login_handlers.h"

#include <stdexcept>

#include "authintegration/guid/guid_forms.h"
#include "authintegration/ldap/ldap_password_check.h"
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
		constexpr char const *mc_pLeadSdk = "An exception occurred during credential packet processing. The exception was:\r\n\r\n";
		constexpr char const *mc_pLeadStd = "An exception occurred during credential resolution. The exception was:\r\n\r\n";
		constexpr char const *mc_pLeadFramework = "An Exception occurred during credential resolution. The exception was:\r\n\r\n";
		constexpr char const *mc_pNotificationSubject = "Corvane Auth Integration Notification";
		constexpr char const *mc_pTimerLabel = "fp_AuthenticateUser";
		// What the client of a password login is told when the directory could not check it.
		constexpr char const *mc_pDirectoryFailure = "Authentication failed (the directory cannot be reached)";
		constexpr char const *mc_pDirectoryUnreachable = "the directory cannot be reached: ";
		constexpr char const *mc_pServiceBindFailure = "Authentication failed (the service cannot log in to the directory)";
		constexpr char const *mc_pServiceBindRefused = "the service cannot log in to the directory: ";
		constexpr char const *mc_pNotCheckedFailure = "Authentication failed (the directory did not check the password)";
		constexpr char const *mc_pNotChecked = "the password could not be checked: ";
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

	CLoginHandlers::CLoginHandlers(ICIntegrationServices &_Services, ICUserDirectory &_Users, CPacketProtocol &_Protocol,
		std::unique_ptr<ICUniqueIdLookup> _pLookup, FMakeServerContext _fMakeContext)
		: m_Services(_Services)
		, m_Users(_Users)
		, m_Protocol(_Protocol)
		, m_pLookup(std::move(_pLookup))
		, m_fMakeContext(std::move(_fMakeContext))
	{
		if (!m_pLookup)
			m_pLookup = std::make_unique<CUniqueIdLookup>(_Services);
		if (!m_fMakeContext)
			m_fMakeContext = fg_SystemServerContext();
	}

	CLoginHandlers::~CLoginHandlers() = default;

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

	CLoginHandlers::EAuthentication CLoginHandlers::fp_AuthenticateUser(CStr const &_UserName, CStr const &_Password, CDirectoryUser &o_User,
		CStr &o_Refusal)
	{
		CLoginProcessingTimer Timer(m_Services, mc_pTimerLabel, mc_TimerLimit);
		if (fg_HoldsNul(_UserName) || fg_HoldsNul(_Password))
		{
			o_Refusal = fg_HoldsNul(_UserName) ? mc_pNameWithNul : mc_pPasswordWithNul;
			return EAuthentication_Refused;
		}
		try
		{
			CLDAPSecondaryList &Connections = m_Services.f_SecondaryConnections();
			if (Connections.f_IsEmpty())
			{
				o_Refusal = "no LDAP server is configured";
				return EAuthentication_Refused;
			}
			CDirectoryAccount Account;
			uint32_t Error = 0;
			EUniqueIdResult Lookup = m_pLookup->f_Lookup(fg_ParseLoginName(_UserName), Account, Error);
			if (Lookup == EUniqueIdResult_DirectoryUnreachable)
			{
				o_Refusal = CStr(mc_pDirectoryUnreachable) + m_pLookup->f_GetDirectoryFailure();
				return EAuthentication_DirectoryUnreachable;
			}
			if (Lookup == EUniqueIdResult_ServiceBindRefused)
			{
				o_Refusal = CStr(mc_pServiceBindRefused) + m_pLookup->f_GetDirectoryFailure();
				return EAuthentication_ServiceBindRefused;
			}
			if (Lookup != EUniqueIdResult_Found)
			{
				o_Refusal = fg_LookupRefusal(*m_pLookup, Lookup, _UserName, Error);
				return EAuthentication_Refused;
			}
			bool bFound = fp_FindUserByGUID(Account.m_GUIDText, o_User);
			if (!bFound || o_User.m_Resource == 0)
			{
				o_Refusal = fp_NotReadYet(bFound, o_User, Account.m_iServer);
				if (!o_Refusal.f_IsEmpty())
					return EAuthentication_NotReadYet;
				o_Refusal = fg_LoginRefusal(bFound, o_User, fg_ParseGUID(Account.m_GUIDText));
				return EAuthentication_Refused;
			}
			if (Account.m_DN.f_IsEmpty())
			{
				// The platform's translation named the GUID only: the password is checked against the entry
				// that holds it, on its own server.
				EDirectoryLookup Entry = m_pLookup->f_FindEntry(o_User.m_GUID, Account);
				if (Entry == EDirectoryLookup_Unreachable)
				{
					o_Refusal = CStr(mc_pDirectoryUnreachable) + m_pLookup->f_GetDirectoryFailure();
					return EAuthentication_DirectoryUnreachable;
				}
				if (Entry == EDirectoryLookup_ServiceBindRefused)
				{
					o_Refusal = CStr(mc_pServiceBindRefused) + m_pLookup->f_GetDirectoryFailure();
					return EAuthentication_ServiceBindRefused;
				}
				if (Entry != EDirectoryLookup_Found)
				{
					o_Refusal = CStr("the account of ") + fg_LogSafe(_UserName) + " has no entry on the configured LDAP servers (" + m_pLookup->f_GetSearched() + ")";
					return EAuthentication_Refused;
				}
			}
			CLDAPConnection *pConnection = fg_ConnectionAt(Connections, Account.m_iServer);
			if (!pConnection)
			{
				o_Refusal = CStr("the account's LDAP server is no longer configured");
				return EAuthentication_Refused;
			}
			// A Windows method binds the account the look-up found, by the name its entry holds, in the domain
			// of its DN; the typed name only where the entry gave none.
			CStr WindowsName = Account.m_LogonName.f_IsEmpty() ? _UserName : fg_DomainOfDN(Account.m_DN) + "\\" + Account.m_LogonName;
			CPasswordCheck Check = fg_CheckPassword(*pConnection, Account.m_DN, WindowsName, _Password);
			if (Check.m_Result == EPasswordCheck_Unreachable)
			{
				o_Refusal = CStr(mc_pDirectoryUnreachable) + Check.m_Cause;
				return EAuthentication_DirectoryUnreachable;
			}
			if (Check.m_Result == EPasswordCheck_NotChecked)
			{
				bool bSimple = CLDAPConnection::fs_ParseBindMethod(*pConnection) == CLDAPConnection::mc_AuthSimple;
				o_Refusal = CStr(mc_pNotChecked) + Check.m_Cause + " (bound as " + fg_LogSafe(bSimple ? Account.m_DN : WindowsName) + ")";
				return EAuthentication_NotChecked;
			}
			if (Check.m_Result != EPasswordCheck_Accepted)
			{
				o_Refusal = CStr("the password was refused by LDAP server '") + pConnection->f_GetServerName() + "' for " + fg_LogSafe(Account.m_DN);
				return EAuthentication_Refused;
			}
			return EAuthentication_Accepted;
		}
		catch (KVXSdk::KVXSdkException const &_Exception)
		{
			fp_ReportException(mc_pLeadSdk, fg_Narrow(_Exception.GetErrorText()));
		}
		catch (NVel::NException::CExceptionBase const &_Exception)
		{
			fp_ReportException(mc_pLeadFramework, CStr(_Exception.f_GetMessage()));
		}
		catch (std::exception const &_Exception)
		{
			fp_ReportException(mc_pLeadStd, CStr(_Exception.what()));
		}
		o_Refusal = "an exception ended the check (logged above)";
		return EAuthentication_Refused;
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
		fp_StartPasswordProtocol(_Header, _Start, _ClientSession);
	}

	void CLoginHandlers::fp_StartPasswordProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession)
	{
		CDirectoryUser User;
		CStr Refusal;
		EAuthentication Result = fp_AuthenticateUser(_Start.m_UserName, _Start.m_Password, User, Refusal);
		char const *pFailure = Result == EAuthentication_NotReadYet ? mc_pNotReadYetAnswer
			: Result == EAuthentication_DirectoryUnreachable        ? mc_pDirectoryFailure
			: Result == EAuthentication_ServiceBindRefused          ? mc_pServiceBindFailure
			: Result == EAuthentication_NotChecked                  ? mc_pNotCheckedFailure
																	: nullptr;
		if (pFailure)
		{
			// Not a wrong password: the password could not be checked, or the account not found yet. The
			// failure answer ends the protocol on both sides and names the directory; the log line holds why.
			m_Protocol.f_SendFailure(CMStr(pFailure), _ClientSession, _Header.m_ProtocolInstance,
				CStr("(password login of account ") + fg_LogSafe(_Start.m_UserName) + ": " + Refusal + ")");
			return;
		}
		bool bAccepted = Result == EAuthentication_Accepted;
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
			fg_WriteFailure(_Header.m_ProtocolInstance, CMStr(mc_pIncorrect), Stream);
			m_Protocol.f_SendPacket(Stream, _ClientSession);
			m_Services.f_Log(CStr("Refused password login of account ") + fg_LogSafe(_Start.m_UserName) + ": " + Refusal);
			return;
		}
		uint8_t Key[mc_KeySize];
		fg_NewKeyBytes(Key);
		CBinaryStreamMemory Stream;
		fg_WritePasswordSuccess(_Header.m_ProtocolInstance, User.m_ResourceName, Key, Stream);
		m_Protocol.f_SendPacket(Stream, _ClientSession);
		m_Protocol.f_ProtocolEnded(std::vector<uint8_t>(Key, Key + mc_KeySize),
			User.m_Resource, _ClientSession);
	}

	void CLoginHandlers::f_ResolveCredentials(KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials const &_Data)
	{
		int32_t Resource = 0;
		CStr Refusal;
		// The narrowing ends a text at its first NUL: such a name or password is refused before it.
		if (_Data.m_AccountName.find(L'\0') != std::wstring::npos)
			Refusal = mc_pNameWithNul;
		else if (fg_HoldsUnpairedSurrogate(_Data.m_AccountName))
			Refusal = mc_pNameNotUTF16;
		else if (_Data.m_Password.find(L'\0') != std::wstring::npos)
			Refusal = mc_pPasswordWithNul;
		else
		{
			CDirectoryUser User;
			if (fp_AuthenticateUser(fg_Narrow(_Data.m_AccountName), fg_Narrow(_Data.m_Password), User, Refusal) == EAuthentication_Accepted)
				Resource = User.m_Resource;
		}
		if (Resource == 0)
			m_Services.f_Log(CStr("Unresolved credentials of account ") + fg_NarrowForLog(_Data.m_AccountName) + ": " + Refusal);
		fp_Session().AuthenticationResolveCredentialsEnded(_Data.m_Request, _Data.m_AccountName, Resource, std::wstring());
	}

	std::unique_ptr<ICLoginHandlers> fg_MakeLoginHandlers(ICIntegrationServices &_Services, ICUserDirectory &_Users, CPacketProtocol &_Protocol)
	{
		return std::make_unique<CLoginHandlers>(_Services, _Users, _Protocol);
	}
}
