// The server session: keeping it (SDK processing, in which the change callbacks arrive), noticing its
// loss, logging in again with the channel registration, closing it; and the callbacks' side of the
// authentication channel.
//
//   none --fp_Connect: open ok--> session --SessionProcess == 13 (lost)--> none (publish again)
//    ^          \--open fails--> none (error text to the cycle)            |
//    |                the next attempt waits for the login back-off       |
//    +---- fp_Disconnect (cycle failure, wind-down, destructor) -----------+
//
// SessionProcess runs in the cycle (fp_Connect) and at the safe points of a run (f_SafePoint); both go
// through fp_ProcessSession, which notices the loss the same way.
//
// A failure after the open (time-out setting, version control, channel registration) keeps the
// session: the cycle counts as connected and the next login does not happen until the session is lost.

#define SECURITY_WIN32
#include <windows.h>
#include <sspi.h>

#include <stdexcept>

#include "authintegration/integration/reports.h"
#include "authintegration/integration/service_internal.h"
#include "authintegration/ldap/server_probe.h"
#include "authintegration/sspi/sspi_context.h"
#include "authintegration/protocol/register_refusal.h"

using namespace NAuthIntegration;
using NVel::NQE::CQEEmailMessage;

namespace
{
	std::wstring fg_Wide(CStr const &_Text)
	{
		auto Wide = NVel::NStr::CMStr(_Text).f_GetWStrUTF16();
		return std::wstring(Wide.f_GetStr(), size_t(Wide.f_GetLen()));
	}

	// The account the process runs as: the credentials that a client security context of the
	// "Negotiate" package acquires (it builds no token). False when there are none.
	bool fg_QueryServiceAccount(std::wstring &o_User, std::wstring &o_Domain)
	{
		CSSPIPackageList Packages;
		Packages.f_Insert(CStr("Negotiate"));
		CWinSSPIClient Client(CStr(), Packages);
		CStr User, Domain;
		if (!Client.f_GetTextAttribute(CWinSSPIContext::mc_AttributeCredentialUser, User) || User.f_IsEmpty())
			return false;
		Client.f_GetTextAttribute(CWinSSPIContext::mc_AttributeCredentialDomain, Domain);
		o_User = fg_Wide(User);
		o_Domain = fg_Wide(Domain);
		return true;
	}
}

void CVXAuthIntegration_ServiceInternal::fp_LearnServiceAccount()
{
	std::wstring User, Domain;
	if (fg_QueryServiceAccount(User, Domain))
	{
		m_ServiceAccountUser = User;
		m_ServiceAccountDomain = Domain;
	}
	else
		m_ServiceAccountUser = L"host";
}

void CVXAuthIntegration_ServiceInternal::fp_CloseSession()
{
	if (!m_pSession)
		return;
	KVXSdk::KVXSdkSession *pSession = m_pSession;
	m_pSession = nullptr;
	if (pSession->f_ProcessThread())
		pSession->StopProcessThread();
	pSession->SessionClose();
	delete pSession;
}

bool CVXAuthIntegration_ServiceInternal::fp_ProcessSession()
{
	int32_t Result;
	// What asked for processing until now is taken by this one; a request during it is kept for the next.
	m_bProcessingRequested.store(false);
	// The callbacks run inside: a safe point they might reach does nothing meanwhile.
	m_bInProcessing = true;
	try
	{
		Result = m_pSession->SessionProcess();
	}
	catch (...)
	{
		m_bInProcessing = false;
		throw;
	}
	m_bInProcessing = false;
	if (Result != mc_ConnectionLost || !m_pSession)
	{
		if (m_pSession)
			m_LastConnectedTime = m_pClock->f_Elapsed();
		return false;
	}
	CStr Reason;
	try
	{
		Reason = CStr(m_pSession->SessionGetDisconnectReason().c_str());
	}
	catch (KVXSdk::KVXSdkException const &)
	{
	}
	fp_Log(fg_FormatText("Connection lost. Reason: {}\r\n", Reason), true);
	fp_CloseSession();
	m_bPublish = true;
	return true;
}

bool CVXAuthIntegration_ServiceInternal::fp_Connect(CStr &o_ErrorText)
{
	if (m_pSession)
	{
		fp_ProcessSession();
		if (m_pSession)
			return true;
	}
	return fp_Login(o_ErrorText);
}

bool CVXAuthIntegration_ServiceInternal::fp_Login(CStr &o_ErrorText)
{
	// A server that cannot be reached is not asked again before the back-off allows; the cycle keeps
	// reporting the last attempt's error.
	CTime Now = m_pClock->f_Elapsed();
	if (!m_LoginBackoff.f_IsDue(Now))
	{
		o_ErrorText = m_LastLoginError;
		return false;
	}

	if (!m_hSdkLibrary)
	{
		std::wstring const &Folder = m_Options.m_SdkLibraryFolder;
		m_hSdkLibrary = KVXSdk::fg_LoadSdkLibrary(Folder.empty() ? nullptr : Folder.c_str());
	}

	m_Publication.m_bDefinitionFlag = true;
	CLoginSettings const &Login = m_Settings.m_Login;
	m_SdkUser = Login.m_User;
	try
	{
		KVXSdk::KVXSdkProcessCallback Callback{this, &fs_OnProcessingRequest};
		m_pSession = KVXSdk::KVXSdkSession::SessionOpen(fg_Wide(Login.m_Host), Login.m_Port, fg_Wide(Login.m_Database), fg_Wide(Login.m_User),
			fg_Wide(Login.m_Password), this, &Callback, std::wstring(), m_Options.m_SdkLibraryFolder,
			m_bCertificatesEnabled ? &m_CertificateSettings : nullptr);
		m_FuzzyMatchingStrength = Login.m_FuzzyMatchingStrength;
		fp_Log(fg_FormatText("Opened session to database {} on host {}:{}, using account {}\r\n", Login.m_Database, Login.m_Host, Login.m_Port, Login.m_User),
			true);
		if (Login.m_SessionTimeout > 0)
			m_pSession->SessionSetConnectionLostTimeout(Login.m_SessionTimeout);
		m_pSession->VersionControlInit(fg_Wide(m_Context.m_ProgramFolder + "/LocalVersionControl"));

		fp_LearnServiceAccount();
		CStr Domain(m_ServiceAccountDomain.c_str());
		CStr User(m_ServiceAccountUser.c_str());
		CStr Description = Login.f_GetChannelDescription(Domain);
		m_SecurityPackages = Login.m_SecurityPackages;

		CChannelInfo Channel;
		Channel.m_LDAPAuthTarget = Login.f_GetAuthTarget(Domain, User);
		Channel.m_Flags = CChannelInfo::mc_FlagsAlways | (Login.m_AllowClientUserNameSave ? CChannelInfo::mc_FlagAllowUserNameSave : 0);
		Channel.m_SecurityPackages = m_SecurityPackages;
		NVel::NStream::CBinaryStreamMemory Stream;
		Channel.f_Feed(Stream);
		std::vector<uint8_t> Record(Stream.f_GetData(), Stream.f_GetData() + Stream.f_GetLength());

		int32_t Kind = (Login.m_ProvideAuthentication ? 1 : 0) | (Login.m_ProvideCredentialResolution ? 2 : 0);
		if (Kind == 0)
		{
			fp_Log(CStr("NOTE: authentication integration service is configured to provide neither authentication nor credential resolution "
						"services.\r\n"));
		}
		else
			m_pSession->CommunicationChannelRegister(m_Identifier, Kind, Record, fg_Wide(Description));
		m_LoginBackoff.f_Succeeded();
		return true;
	}
	catch (KVXSdk::KVXSdkException const &_Exception)
	{
		std::wstring Text = _Exception.GetErrorText();
		o_ErrorText = CStr("Error: Opening of Corvane Session failed: ") + CStr(Text.c_str()) + "\r\n";
		fp_Log(o_ErrorText, true);
		// A failure after the open keeps the session: that login succeeded.
		if (m_pSession)
		{
			m_LoginBackoff.f_Succeeded();
			return true;
		}
		m_LoginBackoff.f_Failed(Now, m_ErrorRetrySpan);
		m_LastLoginError = o_ErrorText;
		return false;
	}
}

void CVXAuthIntegration_ServiceInternal::fp_ReleaseSdkLibrary()
{
	if (!m_hSdkLibrary)
		return;
	FreeLibrary(m_hSdkLibrary);
	m_hSdkLibrary = nullptr;
}

void CVXAuthIntegration_ServiceInternal::fp_Disconnect(bool _bClear)
{
	fp_CloseSession();
	if (!_bClear)
		return;
	// Nothing can answer the logins still under way (the wind-down answered those it could).
	if (m_pLogins)
		m_pLogins->f_StopChecks();
	fg_RetireGates(m_PrimaryConnections);
	fg_DeleteAll(m_PrimaryConnections);
	fg_DeleteAll(m_SecondaryConnections);
	if (m_pSync)
		m_pSync->f_ClearTables();
}

// Change callbacks (on the worker, inside SessionProcess). The dispatcher catches nothing: each
// handler keeps its own failures.

void CVXAuthIntegration_ServiceInternal::f_OnProcessError(int32_t)
{
}

void CVXAuthIntegration_ServiceInternal::f_OnCommunicationChannelPacketReceived(KVXSdk::KVXChangeCallbackData_CommunicationChannelPacketReceived const &_Data)
{
	CProcessingTimer Timer(*this, "KVXChangeCallbackData_CommunicationChannelPacketReceived", 0.25);
	m_Protocol.f_OnPacketReceived(_Data.m_ChannelIdentifier, _Data.m_ClientSession, _Data.m_Packet.m_Data.data(), NVel::mint(_Data.m_Packet.m_Data.size()));
}

void CVXAuthIntegration_ServiceInternal::f_OnCommunicationChannelRegisterFailed(KVXSdk::KVXChangeCallbackData_CommunicationChannelRegisterFailed const &_Data)
{
	CProcessingTimer Timer(*this, "KVXChangeCallbackData_CommunicationChannelRegisterFailed", 0.25);
	CRegisterRefusalReport Refusal = fg_DescribeRegisterRefusal(m_Identifier8, _Data.m_ChannelIdentifier, _Data.m_Service, m_SdkUser);
	CMessage Message;
	for (auto const &Paragraph : Refusal.m_Paragraphs)
		Message.f_AddParagraph(Paragraph.m_Text, CStr(Paragraph.m_pColour));
	f_SendReport(CStr(CRegisterRefusalReport::mc_pSubject), 1, Message);
	fp_Log(Refusal.m_LogLine);
}

void CVXAuthIntegration_ServiceInternal::f_OnAuthenticationResolveCredentials(KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials const &_Data)
{
	CStr Text;
	try
	{
		if (m_pLogins)
			m_pLogins->f_ResolveCredentials(_Data);
		else if (m_pSession)
		{
			// Always answered: nobody resolved.
			m_pSession->AuthenticationResolveCredentialsEnded(_Data.m_Request, _Data.m_AccountName, 0, std::wstring());
		}
		return;
	}
	catch (KVXSdk::KVXSdkException const &_Exception)
	{
		Text = CStr(_Exception.GetErrorText().c_str());
	}
	catch (NVel::NException::CExceptionBase const &_Exception)
	{
		Text = CStr(_Exception.f_GetMessage());
	}
	catch (std::exception const &_Exception)
	{
		Text = CStr(_Exception.what());
	}
	fp_ReportPacketException(CStr("An exception occurred during credential resolution. The exception was:\r\n\r\n") + Text + "\r\n");
}

// The protocol's host.

void CVXAuthIntegration_ServiceInternal::CProtocolHost::f_SendChannelPacket(int64_t _ClientSession, KVXSdk::KVXCommunicationChannelPacket const &_Packet)
{
	if (!m_Object.m_pSession)
		throw std::runtime_error("No session to send the packet on");
	m_Object.m_pSession->CommunicationChannelSendPacket(m_Object.m_Identifier, _ClientSession, _Packet);
}

void CVXAuthIntegration_ServiceInternal::CProtocolHost::f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t _ClientSession)
{
	if (!m_Object.m_pSession)
		throw std::runtime_error("No session to end the protocol on");
	m_Object.m_pSession->AuthenticationIntegrationProtocolEnded(m_Object.m_Identifier, _Key, _Resource, _ClientSession);
}

void CVXAuthIntegration_ServiceInternal::CProtocolHost::f_StartWindowsProtocol(NMessages::CHeader const &_Header, NMessages::CStart const &_Start,
	int64_t _ClientSession)
{
	if (m_Object.m_pLogins)
		m_Object.m_pLogins->f_StartWindowsProtocol(_Header, _Start, _ClientSession);
	else
		m_Object.m_Protocol.f_SendFailure(NVel::NStr::CMStr(mc_pNoAuthentication), _ClientSession, _Header.m_ProtocolInstance, CStr());
}

void CVXAuthIntegration_ServiceInternal::CProtocolHost::f_ContinueProtocol(NMessages::CHeader const &_Header, CBinaryStreamMemoryPtr &_Stream,
	int64_t _ClientSession)
{
	if (m_Object.m_pLogins)
		m_Object.m_pLogins->f_ContinueProtocol(_Header, _Stream, _ClientSession);
	else
		m_Object.m_Protocol.f_SendFailure(NVel::NStr::CMStr(mc_pNoAuthentication), _ClientSession, _Header.m_ProtocolInstance, CStr());
}

void CVXAuthIntegration_ServiceInternal::CProtocolHost::f_StartPasswordProtocol(NMessages::CHeader const &_Header, NMessages::CStart const &_Start,
	int64_t _ClientSession)
{
	if (m_Object.m_pLogins)
		m_Object.m_pLogins->f_StartPasswordProtocol(_Header, _Start, _ClientSession);
	else
		m_Object.m_Protocol.f_SendFailure(NVel::NStr::CMStr(mc_pNoAuthentication), _ClientSession, _Header.m_ProtocolInstance, CStr());
}

void CVXAuthIntegration_ServiceInternal::CProtocolHost::f_Log(CStr const &_Line)
{
	m_Object.fp_Log(_Line);
}

void CVXAuthIntegration_ServiceInternal::CProtocolHost::f_ReportException(CStr const &_Text)
{
	m_Object.fp_ReportPacketException(_Text);
}

double CVXAuthIntegration_ServiceInternal::CProtocolHost::f_Now()
{
	return m_Object.m_pClock->f_Elapsed().f_Subtract(m_Object.m_ClockOrigin).f_GetSecondsDouble();
}
