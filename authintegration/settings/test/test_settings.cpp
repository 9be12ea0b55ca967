/*
 * Checks how settings text becomes values, warnings and a summary, and how CSettingsSource behaves
 * while the file changes beneath it. Tests of values parse a string into a registry tree and hand
 * it to fg_ReadSettings; tests of the file itself use a CSettingsFile, which writes into a
 * temporary folder and reads back by path. Tables of cases carry small lambdas that pick out the
 * field to compare. The CSettingsSource tests are sequences: each step depends on the stamp and
 * error text left by the step before, so their order matters.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>

#include "authintegration/settings/settings.h"
#include "authintegration/settings/settings_source.h"
#include "testenv/temp_folder.h"

using namespace NAuthIntegration;
using NVelTest::CTempFolder;

namespace
{
	std::string fg_Std(CStr const &_Text)
	{
		return _Text.f_GetStr();
	}

	std::string fg_Bytes(CByteVector const &_Bytes)
	{
		return std::string((char const *)_Bytes.f_GetArray(), _Bytes.f_GetLen());
	}

	// Each message ends in its own newline, so no message gives "" and one gives its text plus
	// "\n". Comparing the whole string also pins the number and order of the warnings.
	std::string fg_AllMessages(CAuthIntegrationSettings const &_Settings)
	{
		std::string Text;
		for (NVel::umint i = 0; i < _Settings.m_Messages.f_GetLen(); ++i)
			Text += fg_Std(_Settings.m_Messages[i]) + "\n";
		return Text;
	}

	// A settings file in a fresh folder, read back.
	struct CSettingsFile
	{
		CTempFolder m_Folder;

		// With _bWrite false the text is ignored and whatever stands at the path is read, which
		// may be no file at all. The write is checked with EXPECT_TRUE because ASSERT_TRUE needs a
		// function returning void; after a failed write the reading still runs.
		CSettingsReadResult f_Read(std::string const &_Text, bool _bWrite = true)
		{
			if (_bWrite)
				EXPECT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf(mc_pSettingsFileName), _Text));
			return fg_ReadSettingsFile(f_Path());
		}
		// Readings go through the path that fg_GetSettingsPath builds, while writes join the
		// folder and mc_pSettingsFileName themselves. Both must lead to the same file, or f_Read
		// would find none.
		CStr f_Path() const
		{
			return fg_GetSettingsPath(CStr(m_Folder.f_Framework().c_str()));
		}
	};

	// Every reading of every key: its value with the key absent and with a present value.
	struct CKeyCase
	{
		char const *m_pKey;
		// The test puts this between quotes, so it may hold blanks and commas but no bare quote.
		char const *m_pPresent;
		std::string (*m_fRead)(CAuthIntegrationSettings const &);
		// Both expectations are the text m_fRead returns, not the spelling in the file:
		// ErrorRetryTime 0.5 is written in minutes and comes back as 30 seconds.
		char const *m_pDefault;
		char const *m_pExpected;
	};

	// %g drops trailing zeros, so 60.0 gives "60" where std::to_string would give "60.000000".
	std::string fg_Num(double _Value)
	{
		char Buffer[64];
		snprintf(Buffer, sizeof(Buffer), "%g", _Value);
		return Buffer;
	}

// Makes a reader from an expression over _S. The macro takes one argument, so a comma in the
// expression must stand inside parentheses, as in the f_GetAuthTarget row. The lambda must not
// capture, or it would not convert to the function pointer m_fRead.
#define DField(d_Expression) [](CAuthIntegrationSettings const &_S) -> std::string { return d_Expression; }

	// Some rows test more than a stored field. "+login" and "+on" appear only when the derived
	// flag is set too, so a login name gives "smtpuser+login" and an absent one "". The
	// description and target rows pass DOM and svc to the getters, which fall back on "DOM" and
	// "DOM\svc" when the key is absent.
	CKeyCase const gc_KeyCases[] = {
		{"ProvideAuthenticationServices", "0", DField(std::to_string(_S.m_Startup.m_ProvideAuthentication)), "1", "0"},
		{"ProvideCredentialResolutionServices", "0", DField(std::to_string(_S.m_Startup.m_ProvideCredentialResolution)), "1", "0"},
		{"UpdateInterval", "0.5", DField(fg_Num(_S.m_Startup.m_UpdateInterval)), "60", "0.5"},
		{"EmailServer", "mail.example", DField(fg_Std(_S.m_Email.m_Server)), "", "mail.example"},
		{"EmailServerPort", "587", DField(std::to_string(_S.m_Email.m_Port)), "25", "587"},
		{"EmailsFromName", "Bot", DField(fg_Std(_S.m_Email.m_FromName)), "Corvane Auth Integration", "Bot"},
		{"EmailsFromEmail", "bot@example", DField(fg_Std(_S.m_Email.m_FromEmail)), mc_pDefaultFromEmail, "bot@example"},
		{"EmailServerLoginName", "smtpuser", DField(fg_Std(_S.m_Email.m_LoginName) + (_S.m_Email.m_bLogin ? "+login" : "")), "", "smtpuser+login"},
		{"EmailServerLoginPassword", "pw", DField(fg_Std(_S.m_Email.m_Password)), "", "pw"},
		{"EmailEnableLogging", "1", DField(std::to_string(_S.m_Startup.m_EmailEnableLogging)), "0", "1"},
		{"EmailSendAdminNotifications", "0", DField(std::to_string(_S.m_Startup.m_EmailSendAdminNotifications)), "1", "0"},
		{"ErrorRetryTime", "0.5", DField(fg_Num(_S.m_Startup.m_ErrorRetrySeconds)), "60", "30"},
		{"LockResourcesWithNoMapping", "0", DField(std::to_string(_S.m_Startup.m_LockResourcesWithNoMapping)), "1", "0"},
		{"Uninstall", "1", DField(std::to_string(_S.m_Startup.m_Uninstall)), "0", "1"},
		{"EmailSendAdminEmailsTo", "admin@example", DField(fg_Std(_S.m_Startup.m_AdminEmail)), "", "admin@example"},
		{"EmailSendAdminEmailsToName", "Admin", DField(fg_Std(_S.m_Startup.m_AdminName)), "", "Admin"},
		{"EmailSecurityProtocol", "Ssl", DField(std::to_string(_S.m_Email.m_SecurityMode)), "0", "1"},
		{"CorvaneHost", "srv", DField(fg_Std(_S.m_Login.m_Host)), "", "srv"},
		{"CorvanePort", "1234", DField(std::to_string(_S.m_Login.m_Port)), "50256", "1234"},
		{"CorvaneDatabase", "db", DField(fg_Std(_S.m_Login.m_Database)), "", "db"},
		{"CorvaneUser", "sdk", DField(fg_Std(_S.m_Login.m_User)), "", "sdk"},
		{"CorvanePassword", "secret", DField(fg_Std(_S.m_Login.m_Password)), "", "secret"},
		{"FuzzyMatchingStrength", "0.75", DField(fg_Num(_S.m_Login.m_FuzzyMatchingStrength)), "0", "0.75"},
		{"CorvaneSDKSessionTimeout", "30", DField(fg_Num(_S.m_Login.m_SessionTimeout)), "0", "30"},
		{"AuthenticationServiceDescription", "Desk", DField(fg_Std(_S.m_Login.f_GetChannelDescription(CStr("DOM")))), "DOM", "Desk"},
		{"LDAPAuthTarget", "T", DField(fg_Std(_S.m_Login.f_GetAuthTarget(CStr("DOM"), CStr("svc")))), "DOM\\svc", "T"},
		{"AllowClientUserNameSave", "0", DField(std::to_string(_S.m_Login.m_AllowClientUserNameSave)), "1", "0"},
		{"AuthenticationPackagesEnabled", "Kerberos, NTLM", DField([&] {
			 // A lambda run on the spot, as a loop cannot stand in an expression. The ";" after
			 // each name shows its end, so a blank left on a name would fail the comparison.
			 std::string Text;
			 for (NVel::umint i = 0; i < _S.m_Login.m_SecurityPackages.f_GetLen(); ++i)
				 Text += fg_Std(_S.m_Login.m_SecurityPackages[i]) + ";";
			 return Text;
		 }()),
			"Negotiate;", "Kerberos;NTLM;"},
		{"EnableCertificates", "1", DField(std::to_string(_S.m_Startup.m_EnableCertificates) + (_S.m_bCertificatesEnabled ? "+on" : "")), "0", "1+on"},
	};
#undef DField

	TEST(Settings, EveryKeyDefaultAndPresentValue)
	{
		for (CKeyCase const &Case : gc_KeyCases)
		{
			SCOPED_TRACE(Case.m_pKey);
			NVel::NRegistry::CRegistryPreserve Empty;
			CAuthIntegrationSettings Defaults = fg_ReadSettings(Empty, CStr("X/AuthIntegrationSettings"), false);
			EXPECT_EQ(Case.m_fRead(Defaults), Case.m_pDefault);

			NVel::NRegistry::CRegistryPreserve Tree;
			Tree.f_ParseStr(CMStr((std::string(Case.m_pKey) + " \"" + Case.m_pPresent + "\"\n").c_str()), NVel::NStr::CStr("AuthIntegrationSettings"));
			CAuthIntegrationSettings Present = fg_ReadSettings(Tree, CStr("X/AuthIntegrationSettings"), true);
			EXPECT_EQ(Case.m_fRead(Present), Case.m_pExpected);
		}
	}

	// One key feeds two fields with separate fallbacks: m_Startup holds what is reported, m_Login
	// what is registered. Giving them a common default would change one of the two.
	TEST(Settings, ProvideSwitchesHaveTwoReadings)
	{
		// Absent: the report says yes to credential resolution, the channel registers authentication only.
		NVel::NRegistry::CRegistryPreserve Empty;
		CAuthIntegrationSettings Settings = fg_ReadSettings(Empty, CStr("AuthIntegrationSettings"), false);
		EXPECT_EQ(Settings.m_Startup.m_ProvideCredentialResolution, 1);
		EXPECT_EQ(Settings.m_Login.m_ProvideCredentialResolution, 0);

		// Not a number: 1 in the report; at registration 1 for authentication and 0 for resolution.
		NVel::NRegistry::CRegistryPreserve Tree;
		Tree.f_ParseStr(CMStr("ProvideAuthenticationServices yes\nProvideCredentialResolutionServices yes\n"), CStr("AuthIntegrationSettings"));
		Settings = fg_ReadSettings(Tree, CStr("AuthIntegrationSettings"), true);
		EXPECT_EQ(Settings.m_Startup.m_ProvideAuthentication, 1);
		EXPECT_EQ(Settings.m_Startup.m_ProvideCredentialResolution, 1);
		EXPECT_EQ(Settings.m_Login.m_ProvideAuthentication, 1);
		EXPECT_EQ(Settings.m_Login.m_ProvideCredentialResolution, 0);
	}

	// Values of the wrong form: what they read as, and the message naming file and line.
	TEST(Settings, WrongForms)
	{
		// A word does not always read as the default of an absent key: EmailSendAdminNotifications
		// is 1 when absent but 0 for "often", while EmailServerPort gives 25 both ways. Digits
		// followed by letters, as in 2525abc, count as the number before the letters and give no
		// warning.
		struct CCase
		{
			char const *m_pLine;
			// The intervals are compared in whole seconds: for ErrorRetryTime the message says 1,
			// in minutes, and the field holds 60.
			int32_t (*m_fRead)(CAuthIntegrationSettings const &);
			// For EmailSecurityProtocol 0 is None or an empty value, 1 is Ssl, 2 is Tls and -1 a
			// word that is none of them.
			int32_t m_Expected;
			char const *m_pMessage; // empty: none
		} const Cases[] = {
			{"EmailSendAdminNotifications often", [](auto const &_S) { return _S.m_Startup.m_EmailSendAdminNotifications; }, 0,
				"AuthIntegrationSettings(2): EmailSendAdminNotifications often is not a number; it reads as 0"},
			{"EmailServerPort none", [](auto const &_S) { return _S.m_Email.m_Port; }, 25,
				"AuthIntegrationSettings(2): EmailServerPort none is not a number; it reads as 25"},
			{"UpdateInterval soon", [](auto const &_S) { return int32_t(_S.m_Startup.m_UpdateInterval); }, 60,
				"AuthIntegrationSettings(2): UpdateInterval soon is not a number; it reads as 60"},
			// A word reads as 0 minutes, below the range: the default instead.
			{"ErrorRetryTime never", [](auto const &_S) { return int32_t(_S.m_Startup.m_ErrorRetrySeconds); }, 60,
				"AuthIntegrationSettings(2): ErrorRetryTime never is not a number; it reads as 1"},
			{"EmailServerPort 2525abc", [](auto const &_S) { return _S.m_Email.m_Port; }, 2525, ""},
			{"EmailSecurityProtocol tls", [](auto const &_S) { return _S.m_Email.m_SecurityMode; }, 2, ""},
			{"EmailSecurityProtocol SSL", [](auto const &_S) { return _S.m_Email.m_SecurityMode; }, 1, ""},
			{"EmailSecurityProtocol none", [](auto const &_S) { return _S.m_Email.m_SecurityMode; }, 0, ""},
			{"EmailSecurityProtocol \"\"", [](auto const &_S) { return _S.m_Email.m_SecurityMode; }, 0, ""},
			// A value the reader does not know never means sending in the clear.
			{"EmailSecurityProtocol TLS1.2", [](auto const &_S) { return _S.m_Email.m_SecurityMode; }, -1,
				"AuthIntegrationSettings(2): EmailSecurityProtocol TLS1.2 is none of None, Ssl and Tls (letter case aside); no mail is sent until it "
				"is one of them (the mails are kept)"},
			{"EmailSecurityProtocol STARTTLS", [](auto const &_S) { return _S.m_Email.m_SecurityMode; }, -1,
				"AuthIntegrationSettings(2): EmailSecurityProtocol STARTTLS is none of None, Ssl and Tls (letter case aside); no mail is sent until it "
				"is one of them (the mails are kept)"},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pLine);
			NVel::NRegistry::CRegistryPreserve Tree;
			Tree.f_ParseStr(CMStr((std::string("// first line\n") + Case.m_pLine + "\n").c_str()), CStr("AuthIntegrationSettings"));
			CAuthIntegrationSettings Settings = fg_ReadSettings(Tree, CStr("C:/prog/AuthIntegrationSettings"), true);
			EXPECT_EQ(Case.m_fRead(Settings), Case.m_Expected);
			EXPECT_EQ(fg_AllMessages(Settings), *Case.m_pMessage ? std::string(Case.m_pMessage) + "\n" : std::string());
		}
	}

	// Numbers outside a key's range are clamped to the nearer end, and the warning names the key, the
	// value as written and what is used. An integer is seen whole: "1e20" and "99999999999" are large
	// numbers, not 1 and a wrapped value.
	TEST(Settings, OutOfRangeNumbersAreClampedWithAWarning)
	{
		// The ends belong to the range: 65535 passes silently, while 70000 is brought down to it
		// with a warning. A fraction of an integer key is cut off without a warning, 8080.9 giving
		// 8080, and 0x10 is read as 16.
		struct CCase
		{
			// The key under test comes last, because the expected line number is counted from the
			// newlines. The certificate case needs its other lines: EnableCertificates 1 so that
			// the depth is read at all, and the three data keys so that no warning about missing
			// material joins the one expected.
			char const *m_pLines;
			// Null for the switches, which have only the 32-bit limits and so stay out of the
			// comparison with fg_GetRangedNumericKeys.
			char const *m_pKey; // the key whose range the case tests
			double (*m_fRead)(CAuthIntegrationSettings const &);
			// In the unit of the field, not of the file. ErrorRetryTime 0 goes to the lower end,
			// 1/60 minute, which is 1 second; 1e6 goes to 1440 minutes, and 1440 * 60 is 86400
			// seconds.
			double m_Expected;
			char const *m_pMessage; // empty: none
		} const Cases[] = {
			{"CorvanePort 0", "CorvanePort", [](auto const &_S) { return double(_S.m_Login.m_Port); }, 1,
				"CorvanePort 0 is outside 1 to 65535; 1 is used"},
			{"CorvanePort 70000", "CorvanePort", [](auto const &_S) { return double(_S.m_Login.m_Port); }, 65535,
				"CorvanePort 70000 is outside 1 to 65535; 65535 is used"},
			{"CorvanePort 1e20", "CorvanePort", [](auto const &_S) { return double(_S.m_Login.m_Port); }, 65535,
				"CorvanePort 1e20 is outside 1 to 65535; 65535 is used"},
			{"CorvanePort 99999999999", "CorvanePort", [](auto const &_S) { return double(_S.m_Login.m_Port); }, 65535,
				"CorvanePort 99999999999 is outside 1 to 65535; 65535 is used"},
			{"CorvanePort -5", "CorvanePort", [](auto const &_S) { return double(_S.m_Login.m_Port); }, 1,
				"CorvanePort -5 is outside 1 to 65535; 1 is used"},
			{"CorvanePort 65535", "CorvanePort", [](auto const &_S) { return double(_S.m_Login.m_Port); }, 65535, ""},
			{"CorvanePort 0x10", "CorvanePort", [](auto const &_S) { return double(_S.m_Login.m_Port); }, 16, ""},
			{"CorvanePort 8080.9", "CorvanePort", [](auto const &_S) { return double(_S.m_Login.m_Port); }, 8080, ""},
			{"EmailServerPort 70000", "EmailServerPort", [](auto const &_S) { return double(_S.m_Email.m_Port); }, 65535,
				"EmailServerPort 70000 is outside 1 to 65535; 65535 is used"},
			{"EmailServerPort 0", "EmailServerPort", [](auto const &_S) { return double(_S.m_Email.m_Port); }, 1,
				"EmailServerPort 0 is outside 1 to 65535; 1 is used"},
			{"UpdateInterval 1e308", "UpdateInterval", [](auto const &_S) { return _S.m_Startup.m_UpdateInterval; }, 31536000,
				"UpdateInterval 1e308 seconds is outside 0 to 31536000 seconds; 31536000 seconds is used"},
			{"UpdateInterval 1e400", "UpdateInterval", [](auto const &_S) { return _S.m_Startup.m_UpdateInterval; }, 31536000,
				"UpdateInterval 1e400 seconds is outside 0 to 31536000 seconds; 31536000 seconds is used"},
			{"UpdateInterval -5", "UpdateInterval", [](auto const &_S) { return _S.m_Startup.m_UpdateInterval; }, 0,
				"UpdateInterval -5 seconds is outside 0 to 31536000 seconds; 0 seconds is used"},
			{"UpdateInterval 0", "UpdateInterval", [](auto const &_S) { return _S.m_Startup.m_UpdateInterval; }, 0, ""},
			{"ErrorRetryTime 0", "ErrorRetryTime", [](auto const &_S) { return _S.m_Startup.m_ErrorRetrySeconds; }, 1,
				"ErrorRetryTime 0 minutes is outside 0.0166667 to 1440 minutes; 0.0166667 minutes is used"},
			{"ErrorRetryTime 1e6", "ErrorRetryTime", [](auto const &_S) { return _S.m_Startup.m_ErrorRetrySeconds; }, 86400,
				"ErrorRetryTime 1e6 minutes is outside 0.0166667 to 1440 minutes; 1440 minutes is used"},
			{"ErrorRetryTime 0.5", "ErrorRetryTime", [](auto const &_S) { return _S.m_Startup.m_ErrorRetrySeconds; }, 30, ""},
			{"FuzzyMatchingStrength 2", "FuzzyMatchingStrength", [](auto const &_S) { return double(_S.m_Login.m_FuzzyMatchingStrength); }, 1,
				"FuzzyMatchingStrength 2 is outside 0 to 1; 1 is used"},
			{"FuzzyMatchingStrength -0.5", "FuzzyMatchingStrength", [](auto const &_S) { return double(_S.m_Login.m_FuzzyMatchingStrength); }, 0,
				"FuzzyMatchingStrength -0.5 is outside 0 to 1; 0 is used"},
			{"CorvaneSDKSessionTimeout -1", "CorvaneSDKSessionTimeout", [](auto const &_S) { return _S.m_Login.m_SessionTimeout; }, 0,
				"CorvaneSDKSessionTimeout -1 seconds is outside 0 to 86400 seconds; 0 seconds is used"},
			{"CorvaneSDKSessionTimeout 1e9", "CorvaneSDKSessionTimeout", [](auto const &_S) { return _S.m_Login.m_SessionTimeout; }, 86400,
				"CorvaneSDKSessionTimeout 1e9 seconds is outside 0 to 86400 seconds; 86400 seconds is used"},
			{"EnableCertificates 1\nPublicCertificateData p\nPrivateKeyData k\nCACertificateData c\nCertificateVerificationDepth -1", "CertificateVerificationDepth",
				[](auto const &_S) { return double(_S.m_Certificates.m_VerificationDepth); }, 0,
				"CertificateVerificationDepth -1 is outside 0 to 2147483647; 0 is used"},
			// Switches keep to 32 bits: a value that used to wrap to 0 (off) is clamped and stays on.
			{"Uninstall 4294967296", nullptr, [](auto const &_S) { return double(_S.m_Startup.m_Uninstall); }, 2147483647,
				"Uninstall 4294967296 is outside -2147483648 to 2147483647; 2147483647 is used"},
			{"EmailEnableLogging -1e10", nullptr, [](auto const &_S) { return double(_S.m_Startup.m_EmailEnableLogging); }, -2147483648.0,
				"EmailEnableLogging -1e10 is outside -2147483648 to 2147483647; -2147483648 is used"},
		};
		std::set<std::string> Tested;
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pLines);
			if (Case.m_pKey)
				Tested.insert(Case.m_pKey);
			NVel::NRegistry::CRegistryPreserve Tree;
			Tree.f_ParseStr(CMStr((std::string(Case.m_pLines) + "\n").c_str()), CStr("AuthIntegrationSettings"));
			CAuthIntegrationSettings Settings = fg_ReadSettings(Tree, CStr("C:/prog/AuthIntegrationSettings"), true);
			EXPECT_EQ(Case.m_fRead(Settings), Case.m_Expected);
			std::string Messages = fg_AllMessages(Settings);
			if (*Case.m_pMessage)
			{
				// The last line of the case holds the key.
				std::string Lines = Case.m_pLines;
				// A case of one line gives 1; the certificate case, with four newlines, gives 5.
				int Line = 1 + int(std::count(Lines.begin(), Lines.end(), '\n'));
				EXPECT_EQ(Messages, "AuthIntegrationSettings(" + std::to_string(Line) + "): " + Case.m_pMessage + "\n");
			}
			else
				EXPECT_EQ(Messages, "");
		}
		// Every key with a range of its own has its cases here.
		CStrVector Ranged = fg_GetRangedNumericKeys();
		std::set<std::string> Keys;
		for (NVel::umint i = 0; i < Ranged.f_GetLen(); ++i)
			Keys.insert(fg_Std(Ranged[i]));
		// Equality works both ways: a ranged key without a case fails, and so does a case naming a
		// key that is not listed as ranged. A new ranged key therefore needs a row above.
		EXPECT_EQ(Keys, Tested);
	}

	// A missing file counts as parsed, not as an error, and only m_bFileFound tells it apart.
	// CSettingsSource therefore reports it as EOutcome_Parsed, with the defaults as its settings.
	TEST(Settings, MissingFileGivesDefaults)
	{
		CSettingsFile File;
		CSettingsReadResult Result = File.f_Read("", false);
		ASSERT_TRUE(Result.m_bParsed);
		EXPECT_FALSE(Result.m_Settings.m_bFileFound);
		EXPECT_EQ(Result.m_Settings.m_Login.m_Port, 50256);
		EXPECT_EQ(Result.m_Settings.m_Startup.m_UpdateInterval, 60.0);
		EXPECT_EQ(Result.m_Settings.m_LDAPServers.f_GetLen(), 0u);
		EXPECT_EQ(fg_AllMessages(Result.m_Settings), "");
	}

	// The service and a -StartService that checks the same file read it at the same moment: a reader
	// that holds it open does not make the other fail.
	TEST(Settings, ReadWhileAnotherReaderHoldsTheFile)
	{
		CSettingsFile File;
		ASSERT_TRUE(NVelTest::fg_WriteRaw(File.m_Folder.f_WindowsOf(mc_pSettingsFileName), "CorvaneHost srv\n"));
		// This handle shares reading only, so the second open succeeds only if it asks for no
		// write access and itself lets others read. An open with share mode 0 would fail here.
		HANDLE hOther = CreateFileW(File.m_Folder.f_WindowsOf(mc_pSettingsFileName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
		ASSERT_NE(hOther, INVALID_HANDLE_VALUE);
		CSettingsReadResult Result = File.f_Read("", false);
		// Closed before the assertions, as a failing ASSERT_TRUE leaves the test at once and would
		// leave the handle open.
		CloseHandle(hOther);
		ASSERT_TRUE(Result.m_bParsed) << fg_Std(Result.m_Error);
		EXPECT_EQ(fg_Std(Result.m_Settings.m_Login.m_Host), "srv");
	}

	TEST(Settings, SyntaxErrorNamesFileAndLine)
	{
		CSettingsFile File;
		CSettingsReadResult Result = File.f_Read("CorvaneHost srv\nCorvanePassword \"secret\"\n}\nEmailServer x\n");
		EXPECT_FALSE(Result.m_bParsed);
		EXPECT_EQ(fg_Std(Result.m_Error), "AuthIntegrationSettings(3): No matching '{' found");
		// The error carries no value of the file, secrets included.
		EXPECT_EQ(fg_Std(Result.m_Error).find("secret"), std::string::npos);
		EXPECT_EQ(Result.m_Settings.m_Login.m_Password.f_GetLen(), 0);
	}

	TEST(Settings, QuotedValueOverSeveralLines)
	{
		CSettingsFile File;
		// The line break and the blank after it belong to the value. The key that follows shows
		// that reading goes on correctly after the closing quote.
		CSettingsReadResult Result = File.f_Read("EmailsFromName \"Auth\n Integration\"\nCorvaneHost srv\n");
		ASSERT_TRUE(Result.m_bParsed) << fg_Std(Result.m_Error);
		EXPECT_EQ(fg_Std(Result.m_Settings.m_Email.m_FromName), "Auth\n Integration");
		EXPECT_EQ(fg_Std(Result.m_Settings.m_Login.m_Host), "srv");
	}

	TEST(Settings, LDAPServerNodesInFileOrder)
	{
		CSettingsFile File;
		// The two nodes are collected in file order although another key stands between them.
		// m_Name comes from Servers; the second node has only a port and is called Unknown.
		CSettingsReadResult Result = File.f_Read(
			"LDAPServer\n{\n\tServers dc1.example\n\tBindDN \"cn=svc\"\n\tAutocreateResources\n\t{\n\t\tBase x\n\t}\n}\nCorvaneHost srv\n"
			"LDAPServer\n{\n\tServersPort 389\n}\n");
		ASSERT_TRUE(Result.m_bParsed) << fg_Std(Result.m_Error);
		ASSERT_EQ(Result.m_Settings.m_LDAPServers.f_GetLen(), 2u);
		EXPECT_EQ(fg_Std(Result.m_Settings.m_LDAPServers[0].m_Name), "dc1.example");
		EXPECT_EQ(fg_Std(Result.m_Settings.m_LDAPServers[1].m_Name), "Unknown");
		auto const &Node = Result.m_Settings.m_LDAPServers[0].m_Node;
		ASSERT_NE(Node.f_FindChild(CMStr("AutocreateResources/Base")), nullptr);
		EXPECT_EQ(Node.f_GetInvariantFault(), nullptr);
	}

	// An LDAP server's port is range-checked like the other ports, and the node the connection reads
	// holds what is used.
	TEST(Settings, LDAPServersPortIsRangeChecked)
	{
		// The node is compared because the connection takes its port from there. It holds the
		// number used: 70000 becomes 65535, ldap becomes 389, and 0x185 (256 + 128 + 5) is
		// rewritten as 389 without a warning. An absent key stays absent, as no default is written
		// into the node.
		struct CCase
		{
			char const *m_pValue; // null: no ServersPort
			char const *m_pUsed;  // in the node afterwards; null: still absent
			char const *m_pMessage;
		} const Cases[] = {
			{"636", "636", ""},
			{"0", "1", "AuthIntegrationSettings(4): ServersPort 0 in LDAPServer is outside 1 to 65535; 1 is used"},
			{"-389", "1", "AuthIntegrationSettings(4): ServersPort -389 in LDAPServer is outside 1 to 65535; 1 is used"},
			{"70000", "65535", "AuthIntegrationSettings(4): ServersPort 70000 in LDAPServer is outside 1 to 65535; 65535 is used"},
			{"ldap", "389", "AuthIntegrationSettings(4): ServersPort ldap in LDAPServer is not a number; it reads as 389"},
			{"0x185", "389", ""},
			{nullptr, nullptr, ""},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pValue ? Case.m_pValue : "(none)");
			std::string Text = "CorvaneHost srv\nLDAPServer\n{\n";
			Text += Case.m_pValue ? std::string("\tServersPort ") + Case.m_pValue + "\n" : std::string("\tServers dc1\n");
			Text += "}\n";
			NVel::NRegistry::CRegistryPreserve Tree;
			Tree.f_ParseStr(CMStr(Text.c_str()), CStr("AuthIntegrationSettings"));
			CAuthIntegrationSettings Settings = fg_ReadSettings(Tree, CStr("C:/prog/AuthIntegrationSettings"), true);
			ASSERT_EQ(Settings.m_LDAPServers.f_GetLen(), 1u);
			auto const *pPort = Settings.m_LDAPServers[0].m_Node.f_FindChild(CMStr("ServersPort"));
			if (Case.m_pUsed)
			{
				ASSERT_NE(pPort, nullptr);
				CStr Used;
				Used = pPort->f_GetValue();
				EXPECT_EQ(fg_Std(Used), Case.m_pUsed);
			}
			else
				EXPECT_EQ(pPort, nullptr);
			EXPECT_EQ(fg_AllMessages(Settings), *Case.m_pMessage ? std::string(Case.m_pMessage) + "\n" : std::string());
		}
	}

	// A path key goes before its data key. The public certificate's file is missing, so PUBDATA is
	// used after a warning; the private key's file exists, so KEYBYTES wins over the data; the CA
	// file is empty and there is no CACertificateData, so the result is empty with two warnings.
	TEST(Settings, CertificateMaterial)
	{
		CTempFolder Folder;
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("key.pem"), "KEYBYTES"));
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("empty.pem"), ""));
		std::string Missing = Folder.f_Framework("missing.pem");
		std::string Text = "EnableCertificates 1\n"
						   "PublicCertificatePath \"" + Missing + "\"\nPublicCertificateData \"PUBDATA\"\n"
						   "PrivateKeyPath \"" + Folder.f_Framework("key.pem") + "\"\nPrivateKeyData \"unused\"\n"
						   "CACertificatePath \"" + Folder.f_Framework("empty.pem") + "\"\n"
						   "CAStoreLocation ROOT\nPathToCRLs crls\nCertificateUseOSStoreIfNoCASpecified 1\nCertificateVerifyHostnameMatches 1\n"
						   "CertificateVerificationDepth 4\n";
		NVel::NRegistry::CRegistryPreserve Tree;
		Tree.f_ParseStr(CMStr(Text.c_str()), CStr("AuthIntegrationSettings"));
		CAuthIntegrationSettings Settings = fg_ReadSettings(Tree, CStr("AuthIntegrationSettings"), true);
		ASSERT_TRUE(Settings.m_bCertificatesEnabled);
		auto const &Certificates = Settings.m_Certificates;
		EXPECT_EQ(fg_Bytes(Certificates.m_PublicCertificate), "PUBDATA");
		EXPECT_EQ(fg_Bytes(Certificates.m_PrivateKey), "KEYBYTES");
		EXPECT_EQ(fg_Bytes(Certificates.m_RevocationList), "");
		EXPECT_EQ(fg_Bytes(Certificates.m_CACertificate), "");
		EXPECT_EQ(Certificates.m_Flags, 8u + 16u);
		EXPECT_EQ(Certificates.m_VerificationDepth, 4);
		EXPECT_EQ(fg_Std(Certificates.m_CAStoreLocation), "ROOT");
		EXPECT_EQ(fg_Std(Certificates.m_RevocationListFolder), "crls");
		// Not found, read empty, and the required CA material missing; nothing for the optional list.
		EXPECT_EQ(fg_AllMessages(Settings), "Cannot find file" + Missing + "\nUnable to read from file" + Folder.f_Framework("empty.pem")
												+ "\nNo value was specified in CACertificateData\n");
	}

	TEST(Settings, DisabledCertificatesAreNotRead)
	{
		NVel::NRegistry::CRegistryPreserve Tree;
		// The certificate data is given on purpose: with the switch at 0 it must not be loaded,
		// nor may the private key and CA material missing beside it cause warnings.
		Tree.f_ParseStr(CMStr("EnableCertificates 0\nPublicCertificateData x\n"), CStr("AuthIntegrationSettings"));
		CAuthIntegrationSettings Settings = fg_ReadSettings(Tree, CStr("AuthIntegrationSettings"), true);
		EXPECT_FALSE(Settings.m_bCertificatesEnabled);
		EXPECT_EQ(Settings.m_Certificates.m_PublicCertificate.f_GetLen(), 0u);
		EXPECT_EQ(fg_AllMessages(Settings), "");
	}

	TEST(Settings, DescriptionHidesSecrets)
	{
		NVel::NRegistry::CRegistryPreserve Tree;
		// Both passwords begin with s3cr3t, so one search finds either of them in the summary.
		Tree.f_ParseStr(CMStr("CorvanePassword s3cr3tA\nEmailServerLoginName u\nEmailServerLoginPassword s3cr3tB\nCorvaneUser sdk\nCorvaneHost h\n"),
			CStr("AuthIntegrationSettings"));
		CAuthIntegrationSettings Settings = fg_ReadSettings(Tree, CStr("AuthIntegrationSettings"), true);
		std::string Text = fg_Std(Settings.f_Describe());
		EXPECT_EQ(Text.find("s3cr3t"), std::string::npos) << Text;
		EXPECT_NE(Text.find("corvane://sdk@h:50256; password (set)"), std::string::npos) << Text;
	}

	// The summary names the mail security mode in words, as the mailer will use it.
	TEST(Settings, DescriptionNamesTheSecurityMode)
	{
		// The wording depends on the login name too: Tls with one is STARTTLS, without one it is
		// described as not used. An unknown word must show that no mail is sent and not pass for
		// None.
		struct CCase
		{
			char const *m_pLines;
			char const *m_pText;
		} const Cases[] = {
			{"", "security None;"},
			{"EmailSecurityProtocol Ssl\nEmailServerLoginName u\n", "security Ssl (TLS from the first byte);"},
			{"EmailSecurityProtocol tls\nEmailServerLoginName u\n", "security Tls (STARTTLS);"},
			{"EmailSecurityProtocol Tls\n", "security Tls (not used without a login name);"},
			{"EmailSecurityProtocol TLS1.2\nEmailServerLoginName u\n", "security unknown (no mail is sent);"},
		};
		for (auto const &Case : Cases)
		{
			NVel::NRegistry::CRegistryPreserve Tree;
			Tree.f_ParseStr(CMStr(Case.m_pLines), CStr("AuthIntegrationSettings"));
			std::string Text = fg_Std(fg_ReadSettings(Tree, CStr("AuthIntegrationSettings"), true).f_Describe());
			EXPECT_NE(Text.find(Case.m_pText), std::string::npos) << Case.m_pLines << "\n" << Text;
		}
	}

	// Writes the file and moves its time on, so that the change shows even within the file system's time
	// resolution.
	void fg_WriteChanged(CSettingsFile &_File, std::string const &_Text)
	{
		// A failed ASSERT_TRUE leaves only this helper; the calling test goes on, marked as
		// failed.
		ASSERT_TRUE(NVelTest::fg_WriteRaw(_File.m_Folder.f_WindowsOf(mc_pSettingsFileName), _Text));
		HANDLE hFile = CreateFileW(_File.m_Folder.f_WindowsOf(mc_pSettingsFileName).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
			OPEN_EXISTING, 0, nullptr);
		// A tick is 100 ns, so each call moves the time on by one second. The count is static and
		// runs on across the tests, so no two writes share a time. This matters for texts of equal
		// length: "CorvaneHost other" and "CorvaneHost third" differ in the stamp by their time
		// alone.
		static ULONGLONG s_Tick = 0x01D0000000000000ull;
		s_Tick += 10000000;
		FILETIME Time{DWORD(s_Tick), DWORD(s_Tick >> 32)};
		SetFileTime(hFile, nullptr, nullptr, &Time);
		CloseHandle(hFile);
	}

	// The syntax-error mend: a failing file is read again once it changes, and each distinct error is
	// reported once.
	TEST(SettingsSource, RereadsABrokenFileUntilItParses)
	{
		CSettingsFile File;
		auto fWrite = [&](std::string const &_Text) { fg_WriteChanged(File, _Text); };

		fWrite("CorvaneHost {\n");
		CSettingsSource Source(File.f_Path());
		EXPECT_EQ(Source.f_Read(), CSettingsSource::EOutcome_Failed);
		EXPECT_TRUE(Source.f_IsFailing());
		EXPECT_EQ(fg_Std(Source.f_GetError()), "AuthIntegrationSettings(1): No matching '}' found");
		// Nothing was written since f_Read, so the stamps are equal and the file is not parsed
		// again.
		EXPECT_EQ(Source.f_Retry(), CSettingsSource::EOutcome_Unchanged);

		fWrite("\nCorvaneHost {\n");
		EXPECT_EQ(Source.f_Retry(), CSettingsSource::EOutcome_Failed);
		EXPECT_EQ(fg_Std(Source.f_GetError()), "AuthIntegrationSettings(2): No matching '}' found");

		fWrite("\n CorvaneHost {\n");
		// The added blank changes the stamp but not the line of the error. The file is parsed
		// again and fails with the same text, so the outcome is Unchanged although the source is
		// still failing.
		EXPECT_EQ(Source.f_Retry(), CSettingsSource::EOutcome_Unchanged) << "same error text: not reported again";

		fWrite("CorvaneHost srv\n");
		EXPECT_EQ(Source.f_Retry(), CSettingsSource::EOutcome_Parsed);
		EXPECT_FALSE(Source.f_IsFailing());
		EXPECT_EQ(fg_Std(Source.f_GetSettings().m_Login.m_Host), "srv");
		// Once parsed, f_Retry returns before it looks at the file.
		EXPECT_EQ(Source.f_Retry(), CSettingsSource::EOutcome_Unchanged);

		// A start reads the file whatever its state.
		fWrite("CorvaneHost other\n");
		EXPECT_EQ(Source.f_Read(), CSettingsSource::EOutcome_Parsed);
		EXPECT_EQ(fg_Std(Source.f_GetSettings().m_Login.m_Host), "other");
	}

	// A file that parsed is not read again while running; each change of it is noticed once, including
	// its removal, and a reading starts the count afresh.
	TEST(SettingsSource, NoticesEachChangeOfAParsedFileOnce)
	{
		CSettingsFile File;
		fg_WriteChanged(File, "CorvaneHost srv\n");
		CSettingsSource Source(File.f_Path());
		ASSERT_EQ(Source.f_Read(), CSettingsSource::EOutcome_Parsed);
		// f_Read made its own stamp the noticed one, so the state just read is no change.
		EXPECT_FALSE(Source.f_NoticeChange());

		fg_WriteChanged(File, "CorvaneHost other\n");
		EXPECT_TRUE(Source.f_NoticeChange());
		EXPECT_FALSE(Source.f_NoticeChange());
		// Noticing only moves m_NoticedStamp on; the settings stay those of the last f_Read, so
		// the host is still srv.
		EXPECT_EQ(Source.f_Retry(), CSettingsSource::EOutcome_Unchanged) << "a parsed file waits for the next start";
		EXPECT_EQ(fg_Std(Source.f_GetSettings().m_Login.m_Host), "srv");

		fg_WriteChanged(File, "CorvaneHost third\n");
		EXPECT_TRUE(Source.f_NoticeChange());
		ASSERT_TRUE(DeleteFileW(File.m_Folder.f_WindowsOf(mc_pSettingsFileName).c_str()));
		// A removed file has the default stamp, with m_bExists false and size and time 0, which
		// differs from the one noticed last. The next call finds that same stamp and returns
		// false.
		EXPECT_TRUE(Source.f_NoticeChange());
		EXPECT_FALSE(Source.f_NoticeChange());

		// Read again (a resume): the missing file gives the defaults, and nothing is new.
		ASSERT_EQ(Source.f_Read(), CSettingsSource::EOutcome_Parsed);
		// The reading took the stamp of the missing file, so its absence is now the known state.
		EXPECT_FALSE(Source.f_NoticeChange());

		// A failing file is the retry's business, not a change to note.
		fg_WriteChanged(File, "CorvaneHost {\n");
		ASSERT_EQ(Source.f_Read(), CSettingsSource::EOutcome_Failed);
		fg_WriteChanged(File, "CorvaneHost {\n\n");
		// This write changed size and time, but f_NoticeChange returns false on m_bFailing before
		// it compares stamps; here f_Retry would read the file again.
		EXPECT_FALSE(Source.f_NoticeChange());
	}
}
