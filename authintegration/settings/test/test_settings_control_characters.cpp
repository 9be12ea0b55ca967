// Names and credentials that hold control characters once read: the reader's escapes inside quotes
// turn "CORP\tadmin" into a tab, which the settings warn about (file, line, key, never the value),
// while "CORP\\tadmin" reads as the backslash it was meant to be.

#include <gtest/gtest.h>

#include <string>

#include "authintegration/ldap/ldap_connection.h"
#include "authintegration/settings/settings.h"

using namespace NAuthIntegration;

namespace
{
	std::string fg_Std(CStr const &_Text)
	{
		return _Text.f_GetStr() ? _Text.f_GetStr() : "";
	}

	CAuthIntegrationSettings fg_Read(std::string const &_Text)
	{
		NVel::NRegistry::CRegistryPreserve Tree;
		Tree.f_ParseStr(CMStr(_Text.c_str()), CStr("AuthIntegrationSettings"));
		return fg_ReadSettings(Tree, CStr("X/AuthIntegrationSettings"), true);
	}

	std::string fg_Messages(CAuthIntegrationSettings const &_Settings)
	{
		std::string Text;
		for (NVel::umint i = 0; i < _Settings.m_Messages.f_GetLen(); ++i)
			Text += fg_Std(_Settings.m_Messages[i]) + "\n";
		return Text;
	}

	constexpr char const *mc_pHint = " after reading (inside quotes a backslash starts an escape: \\t, \\n, \\r, \\\" or \\\\); a backslash is written \\\\, "
									 "as in \"DOMAIN\\\\user:password\"\n";
}

TEST(SettingsControlCharacters, NamesAndCredentialsAreWarnedAbout)
{
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Text;
		std::string m_Messages;
	} Cases[] = {
		{"a tab in a simple bind's name", "LDAPServer\n{\n\tServers \"dc1\"\n\tBindDN \"CORP\\tadmin:s3cr3t\"\n}\n",
			std::string("AuthIntegrationSettings(4): BindDN holds a tab") + mc_pHint},
		{"a line feed and a carriage return", "\n\nLDAPServer\n{\n\tBindDN \"CORP\\nina\\robert:s3cr3t\"\n}\n",
			std::string("AuthIntegrationSettings(5): BindDN holds a line feed and a carriage return") + mc_pHint},
		{"the server's password", "CorvanePassword \"pa55\\tw0rd\"\n", std::string("AuthIntegrationSettings(1): CorvanePassword holds a tab") + mc_pHint},
		{"every kind at once", "EmailServerLoginName \"a\\tb\\nc\\rd\x01\"\n",
			std::string("AuthIntegrationSettings(1): EmailServerLoginName holds a tab, a line feed, a carriage return and another control character")
				+ mc_pHint},
		{"two servers, the second one's", "LDAPServer\n{\n\tBindDN \"CORP\\\\tadmin:x\"\n}\nLDAPServer\n{\n\tServers \"dc\\t2\"\n}\n",
			std::string("AuthIntegrationSettings(7): Servers holds a tab") + mc_pHint},
		// The backslash as meant, and keys that are no names, say nothing.
		{"a doubled backslash", "LDAPServer\n{\n\tBindDN \"CORP\\\\tadmin:s3cr3t\"\n}\n", ""},
		{"a multi-line text that is no name", "EmailsFromName \"Two\\nLines\"\n", ""},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CAuthIntegrationSettings Settings = fg_Read(Case.m_Text);
		std::string Messages = fg_Messages(Settings);
		EXPECT_EQ(Messages, Case.m_Messages);
		EXPECT_EQ(Messages.find("s3cr3t"), std::string::npos);
		EXPECT_EQ(Messages.find("w0rd"), std::string::npos);
	}
}

// What the documented form reads as: the bind's domain and user as the LDAP connection takes them.
TEST(SettingsControlCharacters, DomainAndUserAsDocumented)
{
	CAuthIntegrationSettings Settings = fg_Read("LDAPServer\n{\n\tBindMethod \"Negotiate\"\n\tBindDN \"CORP\\\\tadmin:pa\\\\ss\"\n}\n");
	ASSERT_EQ(Settings.m_LDAPServers.f_GetLen(), 1);
	CBindCredentials Credentials = CBindCredentials::fs_Parse(Settings.m_LDAPServers[0].m_Node.f_GetValue(CMStr("BindDN"), CMStr()).f_GetWStr(true));
	EXPECT_EQ(std::wstring(Credentials.m_Domain.f_GetStr()), L"CORP");
	EXPECT_EQ(std::wstring(Credentials.m_User.f_GetStr()), L"tadmin");
	EXPECT_EQ(std::wstring(Credentials.m_Password.f_GetStr()), L"pa\\ss");
	EXPECT_EQ(fg_Messages(Settings), "");
}
