// Keys that nothing reads and keys given twice: each is a warning with file and line, in line order,
// and the readers still take the first value.

#include <gtest/gtest.h>

#include <string>

#include "authintegration/settings/settings.h"
#include "authintegration/settings/settings_keys.h"
#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

using namespace NAuthIntegration;

namespace
{
	std::string fg_Messages(std::string const &_Text, CAuthIntegrationSettings *o_pSettings = nullptr)
	{
		NVel::NRegistry::CRegistryPreserve Tree;
		Tree.f_ParseStr(CMStr(_Text.c_str()), CStr("AuthIntegrationSettings"));
		CAuthIntegrationSettings Settings = fg_ReadSettings(Tree, CStr("C:/prog/AuthIntegrationSettings"), true);
		std::string Messages;
		for (NVel::umint i = 0; i < Settings.m_Messages.f_GetLen(); ++i)
			Messages += std::string(Settings.m_Messages[i].f_GetStr()) + "\n";
		if (o_pSettings)
			*o_pSettings = Settings;
		return Messages;
	}

	TEST(SettingsKeys, UnknownAndRepeatedKeys)
	{
		struct CCase
		{
			char const *m_pText;
			char const *m_pMessages;
		} const Cases[] = {
			{"UpdateIntervall 5\n", "AuthIntegrationSettings(1): UpdateIntervall is not a setting; it is ignored (did you mean UpdateInterval?)\n"},
			// Lookups are exact: another letter case is another key.
			{"updateinterval 5\n", "AuthIntegrationSettings(1): updateinterval is not a setting; it is ignored (did you mean UpdateInterval?)\n"},
			{"Colour blue\n", "AuthIntegrationSettings(1): Colour is not a setting; it is ignored\n"},
			// Short keys get no guess from a couple of letters.
			{"Foo 1\n", "AuthIntegrationSettings(1): Foo is not a setting; it is ignored\n"},
			{"CorvaneHost a\nCorvanePort 1\nCorvaneHost b\nCorvaneHost c\n",
				"AuthIntegrationSettings(3): CorvaneHost is set again; the value of line 1 is used\n"
				"AuthIntegrationSettings(4): CorvaneHost is set again; the value of line 1 is used\n"},
			// A node's key at the wrong level says where it belongs.
			{"Servers ldap.example\n", "AuthIntegrationSettings(1): Servers is not a setting; it is ignored (it belongs in LDAPServer)\n"},
			{"LDAPServer\n{\n\tCorvaneHost x\n\tSearchBase dc=x\n}\n",
				"AuthIntegrationSettings(3): CorvaneHost is not a setting in LDAPServer; it is ignored (it belongs at the file's top level)\n"
				"AuthIntegrationSettings(4): SearchBase is not a setting in LDAPServer; it is ignored (it belongs in AutocreateResourceGroups or "
				"AutocreateResources)\n"},
			// Nodes that may repeat are no duplicates; their own keys are checked, in line order with the rest.
			{"LDAPServer\n{\n\tServers a\n\tAutocreateResources\n\t{\n\t\tSearchBasee x\n\t\tWelcomeText a\n\t\tWelcomeText b\n\t}\n"
			 "\tAutocreateResources\n\t{\n\t}\n\tAutocreateResourceGroups\n\t{\n\t\tEmailAttribute mail\n\t}\n}\nLDAPServer\n{\n\tServers b\n"
			 "\tServersPort 1\n\tServersPort 2\n}\nUpdateIntervall 1\n",
				"AuthIntegrationSettings(6): SearchBasee is not a setting in AutocreateResources; it is ignored (did you mean SearchBase?)\n"
				"AuthIntegrationSettings(8): WelcomeText is set again in AutocreateResources; the value of line 7 is used\n"
				"AuthIntegrationSettings(15): EmailAttribute is not a setting in AutocreateResourceGroups; it is ignored (it belongs in "
				"AutocreateResources)\n"
				"AuthIntegrationSettings(22): ServersPort is set again in LDAPServer; the value of line 21 is used\n"
				"AuthIntegrationSettings(24): UpdateIntervall is not a setting; it is ignored (did you mean UpdateInterval?)\n"},
			// Key warnings come before what the readings say about values.
			{"CorvanePort 0\nUpdateIntervall 5\n",
				"AuthIntegrationSettings(2): UpdateIntervall is not a setting; it is ignored (did you mean UpdateInterval?)\n"
				"AuthIntegrationSettings(1): CorvanePort 0 is outside 1 to 65535; 1 is used\n"},
			{"", ""},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pText);
			EXPECT_EQ(fg_Messages(Case.m_pText), Case.m_pMessages);
		}
	}

	// The first of two values is the one used, at the top level and in a node.
	TEST(SettingsKeys, FirstValueWins)
	{
		CAuthIntegrationSettings Settings;
		fg_Messages("CorvaneHost first\nCorvaneHost second\nLDAPServer\n{\n\tServers one\n\tServers two\n}\n", &Settings);
		EXPECT_STREQ(Settings.m_Login.m_Host.f_GetStr(), "first");
		ASSERT_EQ(Settings.m_LDAPServers.f_GetLen(), 1u);
		EXPECT_STREQ(Settings.m_LDAPServers[0].m_Name.f_GetStr(), "one");
	}

	// The demo's settings file uses only keys the program reads, each once.
	TEST(SettingsKeys, DemoSettingsHaveNoWarnings)
	{
		std::string const Path = NVelTest::CPeerProcess::fs_RepoRoot() + "/e2e/data/AuthIntegrationSettings.in";
		std::string Text = NVelTest::fg_ReadRaw(NVelTest::CPeerProcess::fs_ToWindowsPath(Path));
		ASSERT_FALSE(Text.empty()) << Path;
		for (char const *pPlaceholder : {"@SIM_PORT@", "@SMTP_PORT@", "@LDAP_PORT@", "@UPDATE_INTERVAL@"})
		{
			for (size_t Position = Text.find(pPlaceholder); Position != std::string::npos; Position = Text.find(pPlaceholder))
				Text.replace(Position, strlen(pPlaceholder), "1000");
		}
		EXPECT_EQ(fg_Messages(Text), "");
	}
}
