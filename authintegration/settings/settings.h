#pragma once

// The integration's settings: the file "AuthIntegrationSettings" in the program folder, in the
// registry text format, turned into typed records through one key table (settings.cpp). Nothing
// downstream sees registry paths except the LDAP connection and its queries, which receive a copy of
// their own "LDAPServer" node.
//
// Reading rules (one per value form, all in the key table):
//   integer  decimal text read as a 32-bit integer, trailing text allowed; a value that is not a
//            number gives the row's not-a-number value (0 for most keys)
//   number   text read as a double; likewise
//   text     the value unchanged
// A missing key gives the row's default. A numeric value outside the row's range is clamped to the
// nearer end, with a warning naming the key, the value as written and what is used. Warnings and
// errors name the file and the line: "AuthIntegrationSettings(12): ...". A key that nothing reads at
// its place and a key given twice in one node are warned about too (settings_keys.h).
//
// A file that does not parse gives no settings at all, only the reader's error (file, line, reason).
// Secrets (the server and SMTP passwords, the LDAP nodes' credentials) stay in the records and are
// never part of a warning or of f_Describe's text.

#include <cstdint>

#include "vel/core/containers/vector.h"
#include "vel/storage/registry.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;
	using NVel::NStr::CMStr;
	using CStrVector = NVel::NContainer::TCVector<CStr>;
	using CByteVector = NVel::NContainer::TCVector<uint8_t>;

	// Fixed texts: the file's name and the SMTP security modes (those of the mailer).
	inline constexpr char mc_pSettingsFileName[] = "AuthIntegrationSettings";
	enum EEmailSecurity : int32_t
	{
		// A value the reader does not know: the mailer sends nothing rather than send in the clear.
		EEmailSecurity_Unknown = -1,
		EEmailSecurity_None = 0,
		EEmailSecurity_Ssl = 1,
		EEmailSecurity_Tls = 2,
	};

	enum class ESettingsForm : int32_t
	{
		Integer,
		Number,
		Text,
		// A node whose own keys are read by its consumer (the LDAPServer node and its queries).
		Node,
	};

	// One reading of one key: its form, its default, what a present value that is not a number reads
	// as, and for numbers the range that what is used is clamped to, with the unit said after numbers.
	struct CSettingsKey
	{
		char const *m_pKey;
		ESettingsForm m_Form;
		char const *m_pDefault;
		double m_NotANumber;
		double m_Min;
		double m_Max;
		char const *m_pUnit;
	};

	// Read from each "LDAPServer" node by the settings reader, which range-checks it and leaves the value
	// used in the node for the connection.
	inline constexpr CSettingsKey mc_LDAPServersPortKey = {"ServersPort", ESettingsForm::Integer, "389", 0, 1, 65535, ""};

	// A numeric value as the reader sees it, before any range: false when it is not a number. An integer
	// is read whole ("1e20", "99999999999") unless a 0x, 0b or 0o prefix gives its base.
	bool fg_ParseSettingsNumber(NVel::NStr::CMStr const &_Value, CSettingsKey const &_Row, double &o_Value);

	// The value of _Row in _Node (its first child of that key) as the file's own keys are read: absent,
	// the row's default; not a number, the row's not-a-number value; outside the range, the nearer end.
	// Each of the last two is a warning naming the file, the line, the key, the value as written, _Where
	// (" in LDAPServer", or empty at the top level) and what is used.
	double fg_ReadSettingsNumber(
		NVel::NRegistry::CRegistryPreserve const &_Node, CSettingsKey const &_Row, CStr const &_FileName, CStr const &_Where, CStrVector &o_Messages);

	// Text of a number for messages and for the value left in a node: whole numbers in full, others to
	// six digits.
	CStr fg_SettingsNumberText(double _Value);

	// Read by the start-up step, in the file's documented order.
	struct CStartupSettings
	{
		// The start-up report's reading: a value that is not a number reads as 1.
		int32_t m_ProvideAuthentication = 1;
		int32_t m_ProvideCredentialResolution = 1;
		// Seconds between two full synchronisations; fractions allowed.
		double m_UpdateInterval = 60.0;
		int32_t m_EnableCertificates = 0;
		int32_t m_EmailEnableLogging = 0;
		int32_t m_EmailSendAdminNotifications = 1;
		// ErrorRetryTime is given in minutes; this is the span in seconds.
		double m_ErrorRetrySeconds = 60.0;
		int32_t m_LockResourcesWithNoMapping = 1;
		int32_t m_Uninstall = 0;
		CStr m_AdminEmail;
		CStr m_AdminName;
		// For tests only: the file that moves the service's wall clock (clock_offset_file.h); empty: none.
		CStr m_TestOnlyClockOffsetFile;
	};

	// The mailer's settings.
	struct CEmailSettings
	{
		CStr m_Server;
		int32_t m_Port = 25;
		CStr m_FromName;
		CStr m_FromEmail;
		CStr m_LoginName;
		CStr m_Password; // secret
		// A non-empty login name switches authentication (and with it TLS) on.
		bool m_bLogin = false;
		int32_t m_SecurityMode = EEmailSecurity_None;
	};

	// Read by the login step.
	struct CLoginSettings
	{
		CStr m_Host;
		int32_t m_Port = 50256;
		CStr m_Database;
		CStr m_User;
		CStr m_Password; // secret
		float m_FuzzyMatchingStrength = 0.0f;
		// Greater than 0: the session's connection-lost time-out in seconds.
		double m_SessionTimeout = 0.0;
		// Absent: the service account's domain (and domain\user for the target) at login time.
		bool m_bHasChannelDescription = false;
		CStr m_ChannelDescription;
		bool m_bHasAuthTarget = false;
		CStr m_AuthTarget;
		int32_t m_AllowClientUserNameSave = 1;
		// An empty setting means "Negotiate"; one of separators only (" , ") lists no package.
		CStrVector m_SecurityPackages;
		// The channel registration's reading: not a number reads as 1 and 0, default 1 and 0.
		int32_t m_ProvideAuthentication = 1;
		int32_t m_ProvideCredentialResolution = 0;

		CStr f_GetChannelDescription(CStr const &_ServiceDomain) const;
		CStr f_GetAuthTarget(CStr const &_ServiceDomain, CStr const &_ServiceUser) const;
	};

	// Certificate material, read only when EnableCertificates is not 0.
	struct CCertificateSettings
	{
		static constexpr uint32_t mc_Flag_UseSpecificPeerCertificate = 4;
		static constexpr uint32_t mc_Flag_UseOSStoreIfNoCASpecified = 8;
		static constexpr uint32_t mc_Flag_VerifyHostnameMatches = 16;

		uint32_t m_Flags = 0;
		CByteVector m_PublicCertificate;
		CByteVector m_PrivateKey; // secret
		CByteVector m_RevocationList;
		CByteVector m_CACertificate;
		CStr m_CAStoreLocation;
		CStr m_RevocationListFolder;
		int32_t m_VerificationDepth = 0;
	};

	// One "LDAPServer" node: its name for logs and reports ("Unknown" without Servers) and a copy of
	// the node for the LDAP connection and its queries.
	struct CLDAPServerSettings
	{
		CStr m_Name;
		NVel::NRegistry::CRegistryPreserve m_Node;
	};

	struct CAuthIntegrationSettings
	{
		CStr m_FilePath;
		bool m_bFileFound = false;
		CStartupSettings m_Startup;
		CEmailSettings m_Email;
		CLoginSettings m_Login;
		bool m_bCertificatesEnabled = false;
		CCertificateSettings m_Certificates;
		NVel::NContainer::TCVector<CLDAPServerSettings> m_LDAPServers;
		// Keys read nowhere and keys given twice (in line order, settings_keys.h), names and credentials
		// holding control characters (settings_control_characters.h), then in reading order:
		// values that were not numbers or out of range, certificate material that could not be found,
		// read or was not given. For the integration log and the start-up report; no secret in them.
		CStrVector m_Messages;
		// The parsed file itself, for the parts that read their own nodes (empty without a file).
		NVel::NRegistry::CRegistryPreserve m_Tree;

		// A summary for the log: where the file is, the server, the mailer, the switches and the LDAP
		// servers' names. Passwords appear only as "(set)" or "(empty)".
		CStr f_Describe() const;
	};

	// Where the file lives: program folder + "/AuthIntegrationSettings".
	CStr fg_GetSettingsPath(CStr const &_ProgramFolder);

	// Reads the settings from a parsed tree. The file name names messages; relative certificate paths
	// are made full against the current folder.
	CAuthIntegrationSettings fg_ReadSettings(NVel::NRegistry::CRegistryPreserve const &_Tree, CStr const &_FilePath, bool _bFileFound);

	// The outcome of reading the file: settings, or the reader's error "AuthIntegrationSettings(12): ...".
	struct CSettingsReadResult
	{
		bool m_bParsed = false;
		CStr m_Error;
		CAuthIntegrationSettings m_Settings;
	};

	// A missing file is no error: every setting takes its default.
	CSettingsReadResult fg_ReadSettingsFile(CStr const &_FilePath);

	// The mode in words, for the summary: "None", "Ssl (TLS from the first byte)", "Tls (STARTTLS)" or
	// "unknown (no mail is sent)"; TLS without a login name is said to be unused.
	CStr fg_EmailSecurityText(int32_t _Mode, bool _bLogin);

	// The rows of the file's own key table (its top level), in reading order: the two Provide keys have
	// a row for each of their two readings.
	NVel::NContainer::TCVector<CSettingsKey> fg_GetFileSettingsKeys();

	// The numeric keys whose range is narrower than 32 bits (ports, intervals, strengths, depths), in the
	// key table's order; the integer switches keep to 32 bits. Used to check that each has its warning.
	CStrVector fg_GetRangedNumericKeys();

	// The default sender address of EmailsFromEmail.
	inline constexpr char mc_pDefaultFromEmail[] = "authintegration@localhost";
}
