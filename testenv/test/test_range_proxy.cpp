// The ranging proxy (testenv/range_proxy.h): its message codec against a table of streams fed whole,
// a byte at a time and split at random (testenv/peers/test_ldap_ber.py), and what the platform's LDAP
// client sees through it in front of slapd: the names and value counts of a domain controller's
// ranged answers, and the shape of each fault.

#include "testenv/range_proxy.h"
#include "testenv/slapd.h"

#include <winldap.h>
#include <winber.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using NVelTest::CPeerProcess;
using NVelTest::CRangeProxy;
using NVelTest::CSlapd;

// Two tests: one runs a Python script as a child process and judges it by exit code and log, the
// other sends LDAP reads to a slapd server through the proxy. In the second, each table row sets a
// fault, asks for one attribute, and compares the names, value counts and result code that fg_Read
// collects. All rows share one connection and one proxy, so its follow-up count runs on from row
// to row.
TEST(RangeProxy, CodecTable)
{
	std::string Log = CPeerProcess::fs_ToUnixPath(NVelTest::CTempFolder().f_Windows());
	CPeerProcess Check("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot() + "/testenv/peers/test_ldap_ber.py", Log + ".log");
	auto ExitCode = Check.f_WaitExit(60.0);
	ASSERT_TRUE(ExitCode.has_value()) << Check.f_Log();
	EXPECT_EQ(*ExitCode, 0) << Check.f_Log();
	// The leading space matters: "10 failures" contains "0 failures" but not " 0 failures".
	EXPECT_NE(Check.f_Log().find(" 0 failures"), std::string::npos) << Check.f_Log();
}

namespace
{
	// name -> number of values of each attribute of the one entry a base read returns.
	std::vector<std::pair<std::string, int>> fg_Read(LDAP *_pHandle, std::wstring const &_DN, std::wstring const &_Attribute, ULONG &o_Code)
	{
		std::vector<std::pair<std::string, int>> Names;
		// The client reads this list up to the null entry.
		PWCHAR Attributes[] = {const_cast<PWCHAR>(_Attribute.c_str()), nullptr};
		LDAPMessage *pAnswer = nullptr;
		// The code is handed back instead of asserted, because the "refuse" row expects an error
		// with no names.
		o_Code = ldap_search_ext_sW(_pHandle, const_cast<PWCHAR>(_DN.c_str()), LDAP_SCOPE_BASE, const_cast<PWCHAR>(L"(objectClass=*)"), Attributes, 0,
			nullptr, nullptr, nullptr, 0, &pAnswer);
		for (LDAPMessage *pEntry = pAnswer ? ldap_first_entry(_pHandle, pAnswer) : nullptr; pEntry; pEntry = ldap_next_entry(_pHandle, pEntry))
		{
			BerElement *pCursor = nullptr;
			for (wchar_t *pName = ldap_first_attributeW(_pHandle, pEntry, &pCursor); pName; pName = ldap_next_attributeW(_pHandle, pEntry, pCursor))
			{
				berval **ppValues = ldap_get_values_lenW(_pHandle, pEntry, pName);
				// Narrows character by character, which holds only for ASCII names such as
				// "member;range=0-4".
				std::wstring Wide(pName);
				Names.push_back({std::string(Wide.begin(), Wide.end()), ppValues ? int(ldap_count_values_len(ppValues)) : 0});
				if (ppValues)
					ldap_value_free_len(ppValues);
				// The name is still needed to fetch the values, so it is freed last, before the
				// loop asks for the next one.
				ldap_memfreeW(pName);
			}
			if (pCursor)
				ber_free(pCursor, 0);
		}
		if (pAnswer)
			ldap_msgfree(pAnswer);
		return Names;
	}
}

TEST(RangeProxy, AnswersAsADomainControllerDoes)
{
	CSlapd Server;
	// Twelve members in steps of five give the ranges 0-4, 5-9 and a last one of two values.
	std::string Ldif = CSlapd::fs_PeopleLdif("People", 12, 7u, false) + "dn: cn=big,dc=vel,dc=test\nobjectClass: groupOfNames\ncn: big\n";
	for (int i = 0; i < 12; ++i)
	{
		char Name[16];
		snprintf(Name, sizeof(Name), "u%05d", i);
		Ldif += std::string("member: cn=") + Name + ",ou=People,dc=vel,dc=test\n";
	}
	Server.f_AddLdif(Ldif);
	CRangeProxy Proxy(Server.f_Port(), 5);
	LDAP *pHandle = ldap_initW(const_cast<PWCHAR>(L"127.0.0.1"), ULONG(Proxy.f_Port()));
	ASSERT_NE(pHandle, nullptr);
	ULONG Version = LDAP_VERSION3;
	// Set before the bind, since the client otherwise starts with LDAP version 2.
	ldap_set_optionW(pHandle, LDAP_OPT_PROTOCOL_VERSION, &Version);
	ASSERT_EQ(ldap_simple_bind_sW(pHandle, const_cast<PWCHAR>(L"cn=admin,dc=vel,dc=test"), const_cast<PWCHAR>(L"admin-secret")), 0u);

	using CNames = std::vector<std::pair<std::string, int>>;
	struct CCase
	{
		char const *m_pFault;
		wchar_t const *m_pAsked;
		ULONG m_Code;
		CNames m_Names;
	};
	// The last range ends in "*", so 10-* returns two values under that same name, while 0-11 is
	// cut to 0-4. With "short", 5-9 names five values but carries four.
	CCase const c_Cases[] = {
		{"none", L"member", 0, {{"member;range=0-4", 5}}},
		{"none", L"cn", 0, {{"cn", 1}}},
		{"none", L"member;range=5-*", 0, {{"member;range=5-9", 5}}},
		{"none", L"member;range=10-*", 0, {{"member;range=10-*", 2}}},
		{"none", L"member;range=3-4", 0, {{"member;range=3-4", 2}}},
		{"none", L"member;range=0-11", 0, {{"member;range=0-4", 5}}},
		{"malformed", L"member;range=5-*", 0, {{"member;range=5-x", 5}}},
		{"refuse", L"member;range=5-*", LDAP_UNWILLING_TO_PERFORM, {}},
		{"stuck", L"member;range=5-*", 0, {{"member;range=0-4", 5}}},
		{"empty", L"member;range=5-*", 0, {}},
		{"short", L"member;range=5-*", 0, {{"member;range=5-9", 4}}},
		{"short", L"member;range=10-*", 0, {{"member;range=10-*", 2}}},
		{"malformed", L"member", 0, {{"member;range=0-4", 5}}}, // the first answer is never hit
	};
	int nFollowUps = 0;
	for (auto const &Case : c_Cases)
	{
		std::wstring Asked(Case.m_pAsked);
		std::string Label = std::string(Case.m_pFault) + ", " + std::string(Asked.begin(), Asked.end());
		Proxy.f_SetFault(Case.m_pFault);
		ULONG Code = 0;
		// This read fills Code, so it must come before the check of Code.
		EXPECT_EQ(fg_Read(pHandle, L"cn=big,dc=vel,dc=test", Asked, Code), Case.m_Names) << Label;
		EXPECT_EQ(Code, Case.m_Code) << Label;
		// Adds one for any ranged request, even one starting at 0, so the total reaches 10 over
		// the 13 rows.
		nFollowUps += Asked.find(L";range=") != std::wstring::npos;
		EXPECT_EQ(Proxy.f_FollowUps(), nFollowUps) << Label;
	}
	ldap_unbind_s(pHandle);
}
