// The start-up step: the settings of this start into the integration's members, the mailer and the
// e-mail log, the server login, the LDAP connections and the start-up report, in that order.

#include "authintegration/integration/reports.h"
#include "authintegration/integration/service_internal.h"
#include "authintegration/ldap/server_probe.h"
#include "authintegration/program/version.h"
#include "authintegration/settings/settings_kept_mail.h"
#include "authintegration/sync/reports/change_log.h"
#include "vel/runtime/system/computer_name.h"

using namespace NAuthIntegration;
using NVel::NQE::CQEEmailMessage;

namespace
{
	// Turns the settings held in m_Settings into a running service and records the outcome of each
	// step. fp_Startup drives a normal start: it fills the members, has fp_ConfigureMailer set up
	// mail, tries the server login, has fp_ConnectLDAPServers rebuild the connection lists, and
	// mails the one report gathered on the way. fp_TakeKeptMailSettings is the other way in: it
	// puts the mail settings saved by an earlier fp_KeepMailSettings into m_Settings and runs the
	// same mailer set-up. The mailer must be configured before the report goes out, and m_Settings
	// must be filled before either path configures it.
	std::vector<uint8_t> fg_Bytes(CByteVector const &_Bytes)
	{
		std::vector<uint8_t> Bytes;
		Bytes.reserve(size_t(_Bytes.f_GetLen()));
		for (NVel::umint i = 0; i < _Bytes.f_GetLen(); ++i)
			Bytes.push_back(_Bytes[i]);
		return Bytes;
	}

	std::wstring fg_Wide(CStr const &_Text)
	{
		// The converted text is held in a local because the string below copies from its buffer;
		// the length is passed along, so the copy does not depend on a terminator.
		auto Wide = NVel::NStr::CMStr(_Text).f_GetWStrUTF16();
		return std::wstring(Wide.f_GetStr(), size_t(Wide.f_GetLen()));
	}
}

// Reads only m_Settings and the folders, so a caller that changes the mail settings must store
// them there first. It also refreshes flags that are not the mailer's, such as m_bLockUnmapped and
// m_bUninstall, from whatever m_Startup holds at the time of the call.
void CVXAuthIntegration_ServiceInternal::fp_ConfigureMailer()
{
	CEmailSettings const &Email = m_Settings.m_Email;
	NVel::NQE::CQEEmailSMTP::CSettings Settings;
	Settings.m_ServerHost = Email.m_Server;
	Settings.m_ServerPort = Email.m_Port;
	Settings.m_SenderName = Email.m_FromName;
	Settings.m_SenderAddress = Email.m_FromEmail;
	Settings.m_LoginName = Email.m_LoginName;
	Settings.m_Password = Email.m_Password;
	Settings.m_bLoginConfigured = Email.m_bLogin ? 1 : 0;
	Settings.m_TLSMode = Email.m_SecurityMode;

	CStartupSettings const &Startup = m_Settings.m_Startup;
	m_bEmailLogging = Startup.m_EmailEnableLogging != 0;
	m_bAdminNotifications = Startup.m_EmailSendAdminNotifications != 0;
	m_ErrorRetrySpan = CTime::fs_FromSeconds(Startup.m_ErrorRetrySeconds);
	m_bLockUnmapped = Startup.m_LockResourcesWithNoMapping != 0;
	m_bUninstall = Startup.m_Uninstall != 0;
	m_AdminAddress = Startup.m_AdminEmail;
	// Follows the administrator address set just above: without an address there is nobody to tell
	// about a lost mail.
	m_bLostMailsReported.store(!m_AdminAddress.f_IsEmpty());
	m_AdminName = Startup.m_AdminName;

	m_Mailer.f_SetLogging(m_bEmailLogging);
	m_Mailer.f_SetSpoolFolder(m_LogFolder);
	m_Mailer.f_SetLostMailReport(m_AdminName, m_AdminAddress, CStr(mc_pSubjectLostMail));
	m_Mailer.f_SetCutNote(fg_FormatText(mc_pMailCutNote, fg_LogFileNameForMail(*this)));
	m_Mailer.f_SetSettings(Settings);
	// An empty host name counts as no mail server; fp_TakeKeptMailSettings returns this flag as
	// its result.
	m_bMailServerKnown = !Email.m_Server.f_IsEmpty();
	// Comes after the spool folder is set and m_AdminAddress is filled: the log lines written
	// there say whether the loss is also reported, and that is judged by the address.
	fp_LogSpoolDamage();
	if (m_bEmailLogging)
		m_pEmailLog->f_Configure(m_Context.m_ProgramFolder + "/LogEmail", CTime(86400, 0), CStr());
}

void CVXAuthIntegration_ServiceInternal::fp_LogSpoolDamage()
{
	// The mailer tells the e-mail log, which may be off: what was lost belongs in the main log too.
	NVel::NQE::CQEEmailSMTP::CSpoolDamage Damage = m_Mailer.f_TakeSpoolDamage();
	// The text decides whether there is damage at all: when it is empty, neither the list of lost
	// mails nor the unreadable flag is looked at.
	if (Damage.m_Text.f_IsEmpty())
		return;
	fp_Log(fg_FormatText(mc_pSpoolDamagedLog, Damage.m_Text));
	CStr Reported(m_AdminAddress.f_IsEmpty() ? mc_pLostNotReported : mc_pLostReported);
	for (NVel::umint i = 0; i < Damage.m_Lost.f_GetLen(); ++i)
	{
		auto const &Lost = Damage.m_Lost[i];
		// A lost mail that carried a password names its account ahead of the reported or
		// not-reported sentence, since that account's owner never got the password.
		CStr Tail = Lost.m_bCarriesPassword ? fg_LostPasswordText(Lost.m_Account) + " " + Reported : Reported;
		// Without a recipient the line is written from the tail alone, and the subject is left out
		// too.
		if (Lost.m_RecipientAddress.f_IsEmpty())
			fp_Log(fg_FormatText(mc_pMailLostUnnamed, Tail));
		else
			fp_Log(fg_FormatText(mc_pMailLostToDamage, Lost.m_RecipientAddress, Lost.m_Subject, Tail));
	}
	if (Damage.m_bUnreadable)
		fp_Log(fg_FormatText(mc_pSpoolUnreadableLog, Reported));
}

// A failure here costs only a log line; the start goes on with the settings it has.
void CVXAuthIntegration_ServiceInternal::fp_KeepMailSettings()
{
	CKeptMailSettings Kept;
	Kept.m_Email = m_Settings.m_Email;
	Kept.m_AdminEmail = m_Settings.m_Startup.m_AdminEmail;
	Kept.m_AdminName = m_Settings.m_Startup.m_AdminName;
	CStr Error;
	if (!fg_KeepMailSettings(m_LogFolder, Kept, Error))
		fp_Log(fg_FormatText("The mail settings cannot be kept for a start whose settings file cannot be read ({}): {}",
			fg_KeptMailSettingsPath(m_LogFolder), Error));
}

bool CVXAuthIntegration_ServiceInternal::fp_TakeKeptMailSettings()
{
	CKeptMailSettings Kept;
	CStr Error;
	bool bDamaged = false;
	// Three outcomes share the false result: a damaged file, one that could not be read, and none
	// kept. Damage is tested first because its line carries the error text as well. In all three,
	// m_Settings and the mailer stay as they were.
	if (!fg_ReadKeptMailSettings(m_LogFolder, Kept, Error, &bDamaged))
	{
		if (bDamaged)
			fp_Log(fg_FormatText(mc_pKeptMailSettingsDamaged, fg_KeptMailSettingsPath(m_LogFolder), Error));
		else if (!Error.f_IsEmpty())
			fp_Log(fg_FormatText("The mail settings kept from the last settings file that read cannot be read ({}): {}. The error is not mailed.",
				fg_KeptMailSettingsPath(m_LogFolder), Error));
		else
			fp_Log(CStr(mc_pKeptMailSettingsNone));
		return false;
	}
	// Only the mailer's part: the rest waits for a file that reads.
	m_Settings.m_Email = Kept.m_Email;
	m_Settings.m_Startup.m_AdminEmail = Kept.m_AdminEmail;
	m_Settings.m_Startup.m_AdminName = Kept.m_AdminName;
	fp_ConfigureMailer();
	// The first condition that applies picks the single log line. The result depends on the server
	// alone: with a server but no administrator address, the missing address is logged and the
	// method still returns true.
	if (!m_bMailServerKnown)
		fp_Log(CStr(mc_pKeptMailSettingsNoServer));
	else if (m_AdminAddress.f_IsEmpty())
		fp_Log(CStr(mc_pKeptMailSettingsNoAdmin));
	else if (Kept.m_Email.m_SecurityMode < EEmailSecurity_None || Kept.m_Email.m_SecurityMode > EEmailSecurity_Tls)
		fp_Log(CStr(mc_pKeptMailSettingsHeld));
	else
		fp_Log(CStr(mc_pKeptMailSettingsUsed));
	return m_bMailServerKnown;
}

void CVXAuthIntegration_ServiceInternal::fp_ConnectLDAPServers(CMessage &io_Report)
{
	// The logins under way use the connections about to go.
	if (m_pLogins)
		m_pLogins->f_StopChecks();
	// Only the primary list is passed because each secondary connection is created with the same
	// gate as its primary. It must happen before the deletes, while the connections can still lead
	// to their gates.
	fg_RetireGates(m_PrimaryConnections);
	fg_DeleteAll(m_PrimaryConnections);
	fg_DeleteAll(m_SecondaryConnections);
	for (NVel::umint i = 0; i < m_Settings.m_LDAPServers.f_GetLen(); ++i)
	{
		CLDAPServerSettings const &Server = m_Settings.m_LDAPServers[i];
		// One gate per server, shared by the run's connection and the logins' (ldap/server_gate.h); its
		// findings (a silent server, a slow one eased) go to the log.
		CServerGatePtr pGate = fg_MakeServerGate(Server.m_Node);
		// The callback holds a plain pointer to this object, so the gate must not log once the
		// object is gone.
		pGate->f_SetLog([this](CStr const &_Line) { fp_Log(_Line); });
		auto *pPrimary = new CLDAPConnection(Server.m_Node, pGate);
		// The outage a later login error report names counts on the worker's clock.
		pPrimary->m_StatusTime = m_pClock->f_Elapsed();
		// Both connections join their lists before any bind, so a server that fails now still has
		// its entry, and the two lists keep the same server at the same index.
		m_PrimaryConnections.f_InsertLast(pPrimary);
		auto *pSecondary = new CLDAPConnection(Server.m_Node, pGate);
		m_SecondaryConnections.f_InsertLast(pSecondary);

		CStr Name = pPrimary->f_GetServerName();
		CStr PrimaryError;
		// The secondary bind is tried only after the primary one succeeds; an unreachable server
		// therefore gives one failure in the report, not two.
		if (pPrimary->f_Bind(PrimaryError, true))
		{
			CStr Text = fg_FormatText("Successfully logged in to LDAP server '{}'\r\n", Name);
			io_Report.f_AddParagraph(Text, CQEEmailMessage::mc_pColourSuccess);
			fp_Log(Text);
			CStr SecondaryError;
			// The mail gets just the consequence, as a note; the error itself is written to the
			// log.
			if (!pSecondary->f_Bind(SecondaryError, false))
			{
				io_Report.f_AddParagraph(CStr("Credential resolution for Corvane SDK services is disabled."), CQEEmailMessage::mc_pColourNote);
				fp_Log(fg_FormatText("Failed to make secondary connection to LDAP server '{}'.\r\n\r\nThe Error(s) was:\r\n\r\n{}\r\n", Name, SecondaryError));
			}
		}
		else
		{
			CStr Text = fg_FormatText("Failed to connect to LDAP server '{}'.\r\n\r\nThe Error(s) was:\r\n\r\n{}\r\n", Name, PrimaryError);
			io_Report.f_AddParagraph(Text, CQEEmailMessage::mc_pColourFailure);
			io_Report.f_AddParagraph(CStr(mc_pRetryNote), CQEEmailMessage::mc_pColourNote);
			fp_Log(Text);
		}
	}
}

// Returns true even when the server login or an LDAP bind fails: such failures become report
// paragraphs and log lines, and do not stop the start.
bool CVXAuthIntegration_ServiceInternal::fp_Startup()
{
	{
		CStr Path = m_Settings.m_Startup.m_TestOnlyClockOffsetFile;
		char const *pPath = Path.f_GetStr();
		// Recognises a leading slash or backslash, or a drive colon in second place.
		// "C:/offset.txt" is used as written, while "offset.txt" is looked for under the program
		// folder. The test of the first character keeps an empty path from being read past its
		// end; an empty path is handed on empty.
		bool bAbsolute = pPath[0] == '/' || pPath[0] == '\\' || (pPath[0] && pPath[1] == ':');
		m_ClockOffsetFile.f_SetPath(Path.f_IsEmpty() || bAbsolute ? Path : m_Context.m_ProgramFolder + "/" + Path);
		// Taken before the first cycle, so that the start-up's own times are on the moved clock already.
		CStr Line = m_ClockOffsetFile.f_Poll(m_pClock->f_Elapsed());
		if (!Line.f_IsEmpty())
			fp_Log(Line);
	}
	// One time, taken before the login attempt, serves both outcomes below, so the time spent
	// connecting is not part of it.
	CTime StartTime = m_pClock->f_Elapsed();
	CMessage Report;

	CStartupSettings const &Startup = m_Settings.m_Startup;
	CStr Header = fg_StartupHeader(fg_GetProgramVersionText(), NVel::NSys::fg_System_GetComputerName(), Startup.m_ProvideAuthentication != 0,
		Startup.m_ProvideCredentialResolution != 0, m_Settings.m_FilePath);
	Report.f_AddPreformatted(Header, false);
	fp_Log(Header);
	// What was read, secrets masked, and every key or value that did not read as written: the report
	// carries the warnings too, since an administrator reads the mail rather than the log.
	CStr Warnings;
	// Each message is its own log line, but the mail gets them joined in one block, and no block
	// when there are none.
	for (NVel::umint i = 0; i < m_Settings.m_Messages.f_GetLen(); ++i)
	{
		fp_Log(m_Settings.m_Messages[i]);
		Warnings += m_Settings.m_Messages[i] + "\r\n";
	}
	if (!Warnings.f_IsEmpty())
		Report.f_AddPreformatted(CStr(mc_pSettingsWarnings) + Warnings, false);
	fp_Log(m_Settings.f_Describe());

	m_UpdateInterval = Startup.m_UpdateInterval;

	m_bCertificatesEnabled = m_Settings.m_bCertificatesEnabled;
	// With certificates off, m_CertificateSettings is not cleared and keeps what it held.
	if (m_bCertificatesEnabled)
	{
		CCertificateSettings const &Certificates = m_Settings.m_Certificates;
		m_CertificateSettings.m_PublicCertificate.m_Data = fg_Bytes(Certificates.m_PublicCertificate);
		m_CertificateSettings.m_PrivateKey.m_Data = fg_Bytes(Certificates.m_PrivateKey);
		m_CertificateSettings.m_RevocationList.m_Data = fg_Bytes(Certificates.m_RevocationList);
		m_CertificateSettings.m_CACertificate.m_Data = fg_Bytes(Certificates.m_CACertificate);
		m_CertificateSettings.m_CAStoreLocation = fg_Wide(Certificates.m_CAStoreLocation);
		m_CertificateSettings.m_RevocationListPath = fg_Wide(Certificates.m_RevocationListFolder);
		m_CertificateSettings.m_Flags = int32_t(Certificates.m_Flags);
		m_CertificateSettings.m_VerificationDepth = Certificates.m_VerificationDepth;
	}

	fp_ConfigureMailer();
	fp_KeepMailSettings();

	CLoginSettings const &Login = m_Settings.m_Login;
	// Built without the password, as the text goes into both the log and the mail.
	CStr URL = fg_ServerURL(Login.m_User, Login.m_Host, Login.m_Port, Login.m_Database);
	CStr ErrorText;
	// Every start tries at once, whatever the back-off of an earlier run had reached.
	m_LoginBackoff.f_Succeeded();
	if (fp_Connect(ErrorText))
	{
		m_LastConnectedTime = StartTime;
		CStr Text = fg_FormatText("Successfully logged in to the Corvane server '{}'", URL);
		Report.f_AddParagraph(Text, CQEEmailMessage::mc_pColourSuccess);
		fp_Log(Text);
	}
	else
	{
		// The start-up report already tells of this failure, so its time is noted as that of a
		// login error report.
		m_LoginErrorReportTime = StartTime;
		CStr Text = fg_FormatText("Failed to connect to the Corvane server '{}'.\r\n\r\nThe Error(s) was:\r\n\r\n", URL) + ErrorText;
		Report.f_AddParagraph(Text + "\r\n", CQEEmailMessage::mc_pColourFailure);
		Report.f_AddParagraph(CStr(mc_pRetryNote), CQEEmailMessage::mc_pColourNote);
		fp_Log(Text);
	}

	fp_ConnectLDAPServers(Report);

	f_SendReport(CStr(mc_pSubjectStartup), 0, Report);
	return true;
}
