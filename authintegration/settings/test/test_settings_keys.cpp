// Keys that nothing reads and keys given twice: each is a warning with file and line, in line order,
// and the readers still take the first value.

#include <gtest/gtest.h>

#include <cstring>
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

	// Values in the nodes are read as the file's own keys are: each bad one is a warning with the file, the
	// line, the key, the value, the node and what is used, and the node left for the connection and the
	// synchronisation holds what is used. The keys that say who a query's entries are cannot fall back:
	// one that does not read is an error, and the query's identity reading refuses it.
	TEST(SettingsKeys, BadValuesInEveryNode)
	{
		enum ENode
		{
			ENode_Server,
			ENode_Groups,
			ENode_Users,
		};
		constexpr int32_t c_NoFlag = 0x5eed; // the case is no disabled-flag case
		static char const c_Unreadable[] = "; this query is not run, and the synchronisation changes nothing on the server (no account is created, "
										   "enabled or locked) until the value is mended and the service restarted";
		struct CCase
		{
			ENode m_Node;
			char const *m_pLine;
			char const *m_pUsed; // the value the node holds afterwards
			char const *m_pMessage; // after "AuthIntegrationSettings(line): "; empty: none
			bool m_bIdentityError;
			int32_t m_DisabledFlag;
		} const Cases[] = {
			{ENode_Server, "ServersUseSSL yes", "0", "ServersUseSSL yes in LDAPServer is not a number; it reads as 0", false, c_NoFlag},
			{ENode_Server, "ServersSigning 1e20", "2147483647",
				"ServersSigning 1e20 in LDAPServer is outside -2147483648 to 2147483647; 2147483647 is used", false, c_NoFlag},
			{ENode_Server, "ServersEncrypt 0x0", "0", "", false, c_NoFlag},
			{ENode_Server, "BindMethod Simpel", "Simpel",
				"BindMethod Simpel in LDAPServer is none of Simple, Digest, DPA, NTLM, Sicily and Negotiate (letter case aside); Negotiate is used",
				false, c_NoFlag},
			{ENode_Server, "BindMethod simple", "simple", "", false, c_NoFlag},
			// The connection takes the text as written: empty, or with blanks around a name, is no method.
			{ENode_Server, "BindMethod \"\"", "",
				"BindMethod \"\" in LDAPServer is none of Simple, Digest, DPA, NTLM, Sicily and Negotiate (letter case aside); Negotiate is used", false,
				c_NoFlag},
			{ENode_Server, "BindMethod \"Simple \"", "Simple ",
				"BindMethod \"Simple \" in LDAPServer is none of Simple, Digest, DPA, NTLM, Sicily and Negotiate (letter case aside); Negotiate is used",
				false, c_NoFlag},
			{ENode_Server, "BindMethod \"Negotiate\"", "Negotiate", "", false, c_NoFlag},
			{ENode_Groups, "SearchScope Sub", "Sub",
				"SearchScope Sub in AutocreateResourceGroups is none of Base, OneLevel and SubTree (letter case aside); the base entry alone is searched",
				false, c_NoFlag},
			{ENode_Groups, "SearchScope subtree", "subtree", "", false, c_NoFlag},
			{ENode_Groups, "SearchScope BASE", "BASE", "", false, c_NoFlag},
			{ENode_Groups, "SearchScope \"\"", "", "", false, c_NoFlag},
			{ENode_Groups, "SearchScope \" SubTree\"", " SubTree",
				"SearchScope \" SubTree\" in AutocreateResourceGroups is none of Base, OneLevel and SubTree (letter case aside); the base entry alone is "
				"searched",
				false, c_NoFlag},
			{ENode_Groups, "LogMaxEmailLines many", "0", "LogMaxEmailLines many in AutocreateResourceGroups is not a number; it reads as 0", false,
				c_NoFlag},
			{ENode_Groups, "AutoRenameResourceGroupsWhenNameChanged -99999999999", "-2147483648",
				"AutoRenameResourceGroupsWhenNameChanged -99999999999 in AutocreateResourceGroups is outside -2147483648 to 2147483647; -2147483648 "
				"is used",
				false, c_NoFlag},
			{ENode_Groups, "ResourceGroupGUIDAttribute \"object GUID\"", "object GUID",
				"ResourceGroupGUIDAttribute object GUID in AutocreateResourceGroups cannot be read (not an attribute name)", true, c_NoFlag},
			{ENode_Groups, "ResourceGroupNameAttribute \"cn;display name\"", "cn;display name",
				"ResourceGroupNameAttribute cn;display name in AutocreateResourceGroups cannot be read (display name is not an attribute name)", true,
				c_NoFlag},
			{ENode_Groups, "ResourceAssignGUIDAttribute objectGUID;binary", "objectGUID;binary", "", false, c_NoFlag},
			{ENode_Users, "SearchScope \"Sub\"", "Sub",
				"SearchScope Sub in AutocreateResources is none of Base, OneLevel and SubTree (letter case aside); the base entry alone is searched",
				false, c_NoFlag},
			{ENode_Users, "DefaultEnabledAuthenticationMethods both", "3",
				"DefaultEnabledAuthenticationMethods both in AutocreateResources is not a number; it reads as 3", false, c_NoFlag},
			{ENode_Users, "SendPasswordEmailToAdmin 1.5", "1", "", false, c_NoFlag},
			{ENode_Users, "DisabledAttributeFlag two", "two",
				"DisabledAttributeFlag two in AutocreateResources cannot be read (not a number)", true, 0},
			{ENode_Users, "DisabledAttributeFlag \"\"", "", "DisabledAttributeFlag \"\" in AutocreateResources cannot be read (not a number)", true, 0},
			{ENode_Users, "DisabledAttributeFlag 1e10", "1e10",
				"DisabledAttributeFlag 1e10 in AutocreateResources cannot be read (a mask of more than 32 bits)", true, 0},
			{ENode_Users, "DisabledAttributeFlag 2", "2", "", false, 2},
			{ENode_Users, "DisabledAttributeFlag 0x2", "0x2", "", false, 2},
			// Every bit, written unsigned or signed.
			{ENode_Users, "DisabledAttributeFlag 4294967295", "4294967295", "", false, -1},
			{ENode_Users, "DisabledAttributeFlag -1", "-1", "", false, -1},
			{ENode_Users, "DisabledAttribute user_Account_Control", "user_Account_Control",
				"DisabledAttribute user_Account_Control in AutocreateResources cannot be read (not an attribute name)", true, c_NoFlag},
			{ENode_Users, "ResourceGUIDAttribute 1.2.840.113556.1.4.2", "1.2.840.113556.1.4.2", "", false, c_NoFlag},
			{ENode_Users, "ResourceGUIDAttribute 1..2", "1..2", "ResourceGUIDAttribute 1..2 in AutocreateResources cannot be read (not an attribute name)",
				true, c_NoFlag},
			// The names' list: blanks around a name and empty names are no fault; an option is not a name.
			{ENode_Users, "ResourceNameAttribute \"sAMAccountName; cn;\"", "sAMAccountName; cn;", "", false, c_NoFlag},
			{ENode_Users, "ResourceNameAttribute \"cn,uid\"", "cn,uid",
				"ResourceNameAttribute cn,uid in AutocreateResources cannot be read (cn,uid is not an attribute name)", true, c_NoFlag},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pLine);
			// Line 4 in the server node, 7 in the group query, 11 in the user query.
			std::string Text = "CorvaneHost srv\nLDAPServer\n{\n";
			Text += Case.m_Node == ENode_Server ? std::string("\t") + Case.m_pLine + "\n" : std::string("\tServers dc1\n");
			Text += "\tAutocreateResourceGroups\n\t{\n";
			Text += Case.m_Node == ENode_Groups ? std::string("\t\t") + Case.m_pLine + "\n" : std::string("\t\tSearchBase dc=x\n");
			Text += "\t}\n\tAutocreateResources\n\t{\n";
			Text += Case.m_Node == ENode_Users ? std::string("\t\t") + Case.m_pLine + "\n" : std::string("\t\tSearchBase dc=x\n");
			Text += "\t}\n}\n";
			int32_t Line = Case.m_Node == ENode_Server ? 4 : Case.m_Node == ENode_Groups ? 7 : 11;

			CAuthIntegrationSettings Settings;
			std::string Messages = fg_Messages(Text, &Settings);
			std::string Expected;
			if (*Case.m_pMessage)
				Expected = "AuthIntegrationSettings(" + std::to_string(Line) + "): " + Case.m_pMessage + (Case.m_bIdentityError ? c_Unreadable : "") + "\n";
			EXPECT_EQ(Messages, Expected);

			ASSERT_EQ(Settings.m_LDAPServers.f_GetLen(), 1u);
			auto const &Server = Settings.m_LDAPServers[0].m_Node;
			char const *pNodeKey = Case.m_Node == ENode_Server ? nullptr : Case.m_Node == ENode_Groups ? "AutocreateResourceGroups" : "AutocreateResources";
			auto const *pNode = pNodeKey ? Server.f_FindChild(CMStr(pNodeKey)) : &Server;
			ASSERT_NE(pNode, nullptr);
			std::string Key = std::string(Case.m_pLine).substr(0, strcspn(Case.m_pLine, " "));
			auto const *pValue = pNode->f_FindChild(CMStr(Key.c_str()));
			ASSERT_NE(pValue, nullptr);
			CStr Used;
			Used = pValue->f_GetValue();
			EXPECT_STREQ(Used.f_GetStr(), Case.m_pUsed);

			// The synchronisation's reading of the query refuses what the reader reported, and only that.
			if (pNodeKey)
			{
				CQueryIdentity Identity =
					fg_ReadQueryIdentity(*pNode, Case.m_Node == ENode_Groups ? ESettingsNode_GroupQuery : ESettingsNode_UserQuery, CStr("AuthIntegrationSettings"));
				EXPECT_EQ(!Identity.m_Error.f_IsEmpty(), Case.m_bIdentityError);
				if (Case.m_bIdentityError)
				{
					EXPECT_EQ(std::string(Identity.m_Error.f_GetStr()) + "\n", Expected);
				}
				if (Case.m_DisabledFlag != c_NoFlag)
				{
					EXPECT_EQ(Identity.m_DisabledFlag, Case.m_DisabledFlag);
				}
			}
		}
	}

	// A BindDN that names no account before its ":" is warned about (the connection then binds with nothing):
	// for the simple method the distinguished name, for the others the user. The password never shows.
	TEST(SettingsKeys, BindDNWithoutName)
	{
		static char const c_Simple[] = "BindDN in LDAPServer names no account before its \":\" (for BindMethod Simple a distinguished name); no bind is "
									   "made with it until the value is mended and the service restarted";
		static char const c_Windows[] = "BindDN in LDAPServer names no account before its \":\" (a user name, as domain\\user or user); no bind is "
										"made with it until the value is mended and the service restarted";
		struct CCase
		{
			char const *m_pMethod; // the BindMethod line, or null for none
			char const *m_pBindDN;
			char const *m_pMessage; // after "AuthIntegrationSettings(5): "; empty: none
		} const Cases[] = {
			{nullptr, "\":s3cret\"", c_Windows},
			{"BindMethod Negotiate", "\"  \\t: s3cret\"", c_Windows},
			{"BindMethod NTLM", "\"VEL\\\\:s3cret\"", c_Windows},
			{"BindMethod Negotiate", "\"VEL\\\\ \"", c_Windows},
			{"BindMethod Negotiate", "\"   \"", c_Windows},
			{"BindMethod Simple", "\":s3cret\"", c_Simple},
			{"BindMethod simple", "\" \\r\\n:s3cret\"", c_Simple},
			// A name: the server decides.
			{"BindMethod Simple", "\"VEL\\\\:s3cret\"", ""},
			{"BindMethod Negotiate", "\"VEL\\\\svc:s3cret\"", ""},
			{nullptr, "\"svc:s3cret\"", ""},
			{"BindMethod Simple", "\"cn=svc,dc=x:s3cret\"", ""},
			// Empty: the service's own account (or, for Simple, the connection's refusal of its own).
			{nullptr, "\"\"", ""},
			// A method the connection does not know is Negotiate: its warning, then this one.
			{"BindMethod \"Simple \"", "\":s3cret\"", c_Windows},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(std::string(Case.m_pMethod ? Case.m_pMethod : "(no method)") + " / " + Case.m_pBindDN);
			std::string Text = "CorvaneHost srv\nLDAPServer\n{\n\tServers dc1\n\tBindDN " + std::string(Case.m_pBindDN) + "\n";
			if (Case.m_pMethod)
				Text += std::string("\t") + Case.m_pMethod + "\n";
			Text += "}\n";
			std::string Messages = fg_Messages(Text);
			EXPECT_EQ(Messages.find("s3cret"), std::string::npos) << Messages;
			std::string Expected = *Case.m_pMessage ? std::string("AuthIntegrationSettings(5): ") + Case.m_pMessage + "\n" : std::string();
			// Only this warning: the method's own and the control characters' are other tables'.
			std::string Mine;
			for (size_t Start = 0, End; Start < Messages.size(); Start = End + 1)
			{
				End = Messages.find('\n', Start);
				std::string Line = Messages.substr(Start, End - Start + 1);
				if (Line.find(": BindDN in LDAPServer names ") != std::string::npos)
					Mine += Line;
			}
			EXPECT_EQ(Mine, Expected) << Messages;
		}
	}

	// A secret is never part of a value's warning, however the node's other values read.
	TEST(SettingsKeys, NodeWarningsCarryNoSecret)
	{
		std::string Messages = fg_Messages("LDAPServer\n{\n\tBindDN \"cn=svc:s3cret-pw\"\n\tBindMethod Simpel\n\tServersPort x\n}\n");
		EXPECT_NE(Messages.find("BindMethod Simpel"), std::string::npos);
		EXPECT_NE(Messages.find("ServersPort x"), std::string::npos);
		EXPECT_EQ(Messages.find("s3cret"), std::string::npos);
	}
}
