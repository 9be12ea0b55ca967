// The AuthenticationPackagesEnabled setting read into the channel's package list: an empty value is
// "Negotiate", any other value is its own list, which may be empty.

#include <gtest/gtest.h>

#include <string>

#include "authintegration/settings/settings.h"

using namespace NAuthIntegration;

TEST(SecurityPackages, ListOfTheSetting)
{
	struct CCase
	{
		char const *m_pLine;  // null: the key is absent
		char const *m_pList;  // the names joined by ";"
	} Cases[] = {
		{nullptr, "Negotiate;"},
		{"AuthenticationPackagesEnabled \"\"\n", "Negotiate;"},
		{"AuthenticationPackagesEnabled \" , \"\n", ""},
		{"AuthenticationPackagesEnabled \",\"\n", ""},
		{"AuthenticationPackagesEnabled \" \"\n", ""},
		{"AuthenticationPackagesEnabled \" Kerberos , NTLM ,\"\n", "Kerberos;NTLM;"},
		{"AuthenticationPackagesEnabled \",,Negotiate,,\"\n", "Negotiate;"},
		{"AuthenticationPackagesEnabled \"\tKerberos\t\"\n", "Kerberos;"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pLine ? Case.m_pLine : "absent");
		NVel::NRegistry::CRegistryPreserve Tree;
		if (Case.m_pLine)
			Tree.f_ParseStr(NVel::NStr::CMStr(Case.m_pLine), CStr("AuthIntegrationSettings"));
		CAuthIntegrationSettings Settings = fg_ReadSettings(Tree, CStr("X/AuthIntegrationSettings"), Case.m_pLine != nullptr);
		std::string List;
		for (NVel::umint i = 0; i < Settings.m_Login.m_SecurityPackages.f_GetLen(); ++i)
			List += std::string(Settings.m_Login.m_SecurityPackages[i].f_GetStr()) + ";";
		EXPECT_EQ(List, Case.m_pList);
	}
}
