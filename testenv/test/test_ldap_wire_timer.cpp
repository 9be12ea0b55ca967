// The LDAP wire timer (testenv/ldap_wire_timer.h) in front of slapd, driven by the platform's LDAP client
// as the service drives it (paged searches of 100): each request must come out as the client made it
// (scope, base, the filter in a form that searches the same entries again, attributes, first page or
// not, entries), since the benchmarks make the same searches again from these lines; and the client must
// see through it what it sees without it.

#include "testenv/ldap_wire_timer.h"
#include "testenv/slapd.h"

#include <winldap.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using NVelTest::CLDAPWireTimer;
using NVelTest::CSlapd;
using NVelTest::CWireRequest;

namespace
{
	std::wstring fg_Wide(std::string const &_Text)
	{
		return std::wstring(_Text.begin(), _Text.end());
	}

	LDAP *fg_Connect(int _Port)
	{
		LDAP *pHandle = ldap_initW(const_cast<PWCHAR>(L"127.0.0.1"), ULONG(_Port));
		if (!pHandle)
			return nullptr;
		ULONG Version = LDAP_VERSION3;
		ldap_set_optionW(pHandle, LDAP_OPT_PROTOCOL_VERSION, &Version);
		if (ldap_simple_bind_sW(pHandle, const_cast<PWCHAR>(L"cn=admin,dc=vel,dc=test"), const_cast<PWCHAR>(L"admin-secret")) != LDAP_SUCCESS)
		{
			ldap_unbind_s(pHandle);
			return nullptr;
		}
		return pHandle;
	}

	// A paged search to its end: the entries of each page.
	std::vector<int> fg_PagedSearch(LDAP *_pHandle, ULONG _Scope, std::string const &_Base, std::string const &_Filter, std::vector<std::string> const &_Attributes)
	{
		std::wstring Base = fg_Wide(_Base), Filter = fg_Wide(_Filter);
		std::vector<std::wstring> Names;
		for (auto const &Name : _Attributes)
			Names.push_back(fg_Wide(Name));
		std::vector<PWCHAR> List;
		for (auto &Name : Names)
			List.push_back(const_cast<PWCHAR>(Name.c_str()));
		List.push_back(nullptr);
		std::vector<int> Pages;
		PLDAPSearch pSearch = ldap_search_init_pageW(_pHandle, const_cast<PWCHAR>(Base.c_str()), _Scope, const_cast<PWCHAR>(Filter.c_str()), List.data(), 0,
			nullptr, nullptr, 60, 0, nullptr);
		if (!pSearch)
			return Pages;
		for (;;)
		{
			l_timeval Timeout{60, 0};
			ULONG Total = 0;
			LDAPMessage *pPage = nullptr;
			if (ldap_get_next_page_s(_pHandle, pSearch, &Timeout, 100, &Total, &pPage) != LDAP_SUCCESS)
				break;
			if (!pPage)
				continue;
			Pages.push_back(int(ldap_count_entries(_pHandle, pPage)));
			ldap_msgfree(pPage);
		}
		ldap_search_abandon_page(_pHandle, pSearch);
		return Pages;
	}
}

TEST(LDAPWireTimer, EachRequestAsTheClientMadeIt)
{
	CSlapd Server;
	Server.f_AddLdif(CSlapd::fs_PeopleLdif("People", 250, 7u, false)
		+ "dn: cn=a*b,dc=vel,dc=test\nobjectClass: inetOrgPerson\ncn: a*b\nsn: \xc3\xa9t\xc3\xa9\n\n");
	CLDAPWireTimer Timer(Server.f_Port());
	LDAP *pThrough = fg_Connect(Timer.f_Port());
	LDAP *pDirect = fg_Connect(Server.f_Port());
	ASSERT_NE(pThrough, nullptr) << Timer.f_Log();
	ASSERT_NE(pDirect, nullptr);

	struct CCase
	{
		ULONG m_Scope;
		char const *m_pScope; // as the timer writes it
		char const *m_pBase;
		char const *m_pFilter;
		std::vector<std::string> m_Attributes;
		char const *m_pWritten; // the filter as the timer writes it
		std::vector<int> m_Pages;
	};
	std::string const People = "ou=People,dc=vel,dc=test";
	CCase const c_Cases[] = {
		// A search over three pages: only the first request is a search's first.
		{LDAP_SCOPE_ONELEVEL, "one", "ou=People,dc=vel,dc=test", "(objectClass=inetOrgPerson)", {"cn", "objectGUID"}, "(objectClass=inetOrgPerson)", {100, 100, 50}},
		{LDAP_SCOPE_BASE, "base", "cn=u00007,ou=People,dc=vel,dc=test", "(objectClass=*)", {"cn"}, "(objectClass=*)", {1}},
		// A batch of members by name, one of them not there.
		{LDAP_SCOPE_ONELEVEL, "one", "ou=People,dc=vel,dc=test", "(|(cn=u00001)(cn=u00002)(cn=nobody))", {"objectGUID", "member"},
			"(|(cn=u00001)(cn=u00002)(cn=nobody))", {2}},
		// Values with a star and with bytes beyond ASCII come back escaped, so that they search the same.
		{LDAP_SCOPE_SUBTREE, "sub", "dc=vel,dc=test", "(cn=a\\2ab)", {}, "(cn=a\\2ab)", {1}},
		{LDAP_SCOPE_SUBTREE, "sub", "dc=vel,dc=test", "(sn=\\c3\\a9t\\c3\\a9)", {"sn"}, "(sn=\\c3\\a9t\\c3\\a9)", {1}},
		{LDAP_SCOPE_ONELEVEL, "one", "ou=People,dc=vel,dc=test", "(&(objectClass=inetOrgPerson)(!(cn=u000*))(cn=u00*4*))", {"cn"},
			"(&(objectClass=inetOrgPerson)(!(cn=u000*))(cn=u00*4*))", {33}},
	};
	for (auto const &Case : c_Cases)
	{
		std::string Label = std::string(Case.m_pBase) + " " + Case.m_pFilter;
		std::vector<int> Pages = fg_PagedSearch(pThrough, Case.m_Scope, Case.m_pBase, Case.m_pFilter, Case.m_Attributes);
		EXPECT_EQ(Pages, Case.m_Pages) << Label;
		EXPECT_EQ(fg_PagedSearch(pDirect, Case.m_Scope, Case.m_pBase, Case.m_pFilter, Case.m_Attributes), Pages) << Label;

		std::vector<CWireRequest> Requests = Timer.f_TakeNew();
		ASSERT_EQ(Requests.size(), Case.m_Pages.size()) << Label << "\n" << Timer.f_Log();
		std::string Attributes;
		for (auto const &Name : Case.m_Attributes)
			Attributes += (Attributes.empty() ? "" : ",") + Name;
		for (size_t i = 0; i < Requests.size(); ++i)
		{
			EXPECT_EQ(Requests[i].m_Scope, Case.m_pScope) << Label;
			EXPECT_EQ(Requests[i].m_Base, Case.m_pBase) << Label;
			EXPECT_EQ(Requests[i].m_Filter, Case.m_pWritten) << Label;
			EXPECT_EQ(Requests[i].m_Attributes, Attributes) << Label;
			EXPECT_EQ(Requests[i].m_bFirstPage, i == 0) << Label << ", request " << i;
			EXPECT_EQ(Requests[i].m_nEntries, Case.m_Pages[i]) << Label << ", request " << i;
			EXPECT_GT(Requests[i].m_Seconds, 0.0) << Label;
		}
		// The written filter searches the same entries again (the benchmarks' replay makes it from the line).
		EXPECT_EQ(fg_PagedSearch(pDirect, Case.m_Scope, Case.m_pBase, Requests[0].m_Filter, Case.m_Attributes), Pages) << Label;
	}
	EXPECT_TRUE(Timer.f_TakeNew().empty());
	ldap_unbind_s(pThrough);
	ldap_unbind_s(pDirect);
}
