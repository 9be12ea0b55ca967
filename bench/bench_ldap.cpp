// LDAP: a paged search of 10,000 entries into the registry tree against the command-line client
// with the same page size (a Linux process started and timed from here), and a user's simple bind
// through the connection against a bare client bind of the same user.

#include "bench_runner.h"

#include "authintegration/ldap/test/ldap_test_support.h"

#include <winber.h>

#include "testenv/slapd.h"

#include <cstdio>
#include <string>

using namespace NAuthIntegration;
using NVelTest::CPeerProcess;
using NVelTest::CSlapd;

namespace
{
	constexpr int mc_nEntries = 10000;
	constexpr int mc_nBinds = 300;
	constexpr char const *mc_pBase = "ou=Many,dc=vel,dc=test";
	constexpr char const *mc_pFilter = "(objectClass=inetOrgPerson)";

	CRegistryPreserve fg_Settings(CSlapd const &_Server, char const *_pBindDN)
	{
		return NLDAPTest::fg_ServerSettings(_Server.f_Port(), false, _pBindDN);
	}

	// Wall time of a Linux command from its start here to its reported end.
	double fg_TimeCommand(std::string const &_Command)
	{
		double Start = NVelBench::fg_Now();
		CPeerProcess Command(_Command);
		auto ExitCode = Command.f_WaitExit(120.0);
		double Time = NVelBench::fg_Now() - Start;
		if (!ExitCode || *ExitCode != 0)
			NVelBench::fg_Fail("command failed: %s\n", _Command.c_str());
		return Time;
	}
}

VEL_BENCH(ldap)
{
	CSlapd Server;
	Server.f_AddLdif(CSlapd::fs_PeopleLdif("Many", mc_nEntries, 0x2545f491u, true));
	std::string Admin = std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword;

	CLDAPConnection Connection(fg_Settings(Server, Admin.c_str()));
	CStr Errors;
	if (!Connection.f_Bind(Errors, true))
	{
		NVelBench::fg_Fail("ldap: bind failed: %s\n", Errors.f_GetStr());
		return;
	}
	NVel::NContainer::TCVector<CStr> Attributes;
	Attributes.f_Insert(CStr("cn"));
	Attributes.f_Insert(CStr("objectGUID"));
	NVel::NContainer::TCVector<bool> Binary;
	Binary.f_Insert(false);
	Binary.f_Insert(true);

	mint nFound = 0;
	double Ours = NVelBench::fg_TimeBest(
		[&] {
			CRegistryMulti Result;
			Connection.f_LDAPQuery(Result, mc_pBase, mc_pFilter, "OneLevel", Attributes, Binary);
			nFound = Result.f_CountChildren();
		},
		3);
	std::string Search = Server.f_SearchCommand(mc_pBase, int(CLDAPConnection::mc_PageSize)) + " -s one '" + mc_pFilter + "' cn objectGUID > /dev/null";
	double Theirs = NVelBench::fg_TimeBest([&] { fg_TimeCommand(Search); }, 3);
	double Launch = NVelBench::fg_TimeBest([&] { fg_TimeCommand("true"); }, 3);

	// The same pages through the bare client, one more kind of call at each level: what each kind costs
	// per entry (the difference to the level before), and what the tree adds on top of them all.
	struct CLevel
	{
		char const *m_pName;
		double m_Seconds;
	};
	CLevel Levels[] = {
		{"pages only (ldap_get_next_page_s, ldap_msgfree)", 0.0},
		{"+ entries walked (ldap_first_entry, ldap_next_entry)", 0.0},
		{"+ DN read (ldap_get_dnW, ldap_memfreeW)", 0.0},
		{"+ attribute names (ldap_first/next_attributeW, ldap_memfreeW, ber_free)", 0.0},
		{"+ binary values (ldap_get_values_lenW, count, free)", 0.0},
		{"+ text values (ldap_get_valuesW, count, free)", 0.0},
	};
	int const nLevels = int(sizeof(Levels) / sizeof(Levels[0]));
	CWStr WideBase(mc_pBase);
	CWStr WideFilter(mc_pFilter);
	CWStr WideCN(L"cn");
	CWStr WideGUID(L"objectGUID");
	PWCHAR AttributeList[] = {const_cast<PWCHAR>(WideCN.f_GetStr()), const_cast<PWCHAR>(WideGUID.f_GetStr()), nullptr};
	mint nBarePaged = 0;
	mint nPages = 0;
	mint nAttributes = 0;
	for (int Level = 0; Level < nLevels; ++Level)
	{
		Levels[Level].m_Seconds = NVelBench::fg_TimeBest(
			[&] {
				LDAP *pHandle = Connection.f_GetHandle();
				PLDAPSearch pSearch = ldap_search_init_pageW(pHandle, const_cast<PWCHAR>(WideBase.f_GetStr()), LDAP_SCOPE_ONELEVEL,
					const_cast<PWCHAR>(WideFilter.f_GetStr()), AttributeList, 0, nullptr, nullptr, 60, 0, nullptr);
				nBarePaged = 0;
				nPages = 0;
				nAttributes = 0;
				while (true)
				{
					l_timeval Timeout{60, 0};
					ULONG Total = 0;
					LDAPMessage *pPage = nullptr;
					if (ldap_get_next_page_s(pHandle, pSearch, &Timeout, CLDAPConnection::mc_PageSize, &Total, &pPage) != LDAP_SUCCESS)
						break;
					if (!pPage)
						continue;
					++nPages;
					nBarePaged += ldap_count_entries(pHandle, pPage);
					for (LDAPMessage *pEntry = Level >= 1 ? ldap_first_entry(pHandle, pPage) : nullptr; pEntry; pEntry = ldap_next_entry(pHandle, pEntry))
					{
						if (Level >= 2)
						{
							if (wchar_t *pDN = ldap_get_dnW(pHandle, pEntry))
								ldap_memfreeW(pDN);
						}
						if (Level < 3)
							continue;
						BerElement *pCursor = nullptr;
						for (wchar_t *pName = ldap_first_attributeW(pHandle, pEntry, &pCursor); pName; pName = ldap_next_attributeW(pHandle, pEntry, pCursor))
						{
							++nAttributes;
							if (Level >= 4)
							{
								if (berval **ppBytes = ldap_get_values_lenW(pHandle, pEntry, pName))
								{
									NVelBench::fg_Keep(ldap_count_values_len(ppBytes));
									ldap_value_free_len(ppBytes);
								}
							}
							if (Level >= 5)
							{
								if (wchar_t **ppTexts = ldap_get_valuesW(pHandle, pEntry, pName))
								{
									NVelBench::fg_Keep(ldap_count_valuesW(ppTexts));
									ldap_value_freeW(ppTexts);
								}
							}
							ldap_memfreeW(pName);
						}
						if (pCursor)
							ber_free(pCursor, 0);
					}
					ldap_msgfree(pPage);
				}
				ldap_search_abandon_page(pHandle, pSearch);
			},
			3);
	}

	NVelBench::fg_Note("ldap paged search: entries found (ours)", double(nFound), "entries");
	NVelBench::fg_Note("ldap paged search: entries found (bare client)", double(nBarePaged), "entries");
	NVelBench::fg_Note("ldap paged search: attributes read (bare client)", double(nAttributes), "attributes");
	NVelBench::fg_Report("ldap paged search of 10,000 entries (pages of 100)", Ours, "ldapsearch -E pr=100 (process)", Theirs);
	NVelBench::fg_Note("ldap: start and end of a Linux process from here (inside the ldapsearch time)", Launch * 1000, "ms");
	if (nPages)
		NVelBench::fg_Report("ldap: a page through wldap32, values not read (per page)", Levels[0].m_Seconds / double(nPages), "ldapsearch, per page",
			Theirs / double(nPages));
	for (int Level = 1; Level < nLevels && nBarePaged; ++Level)
	{
		char What[200];
		snprintf(What, sizeof(What), "ldap bare walk, per entry: %s", Levels[Level].m_pName);
		NVelBench::fg_Report(What, Levels[Level].m_Seconds / double(nBarePaged), "the level before", Levels[Level - 1].m_Seconds / double(nBarePaged));
	}
	NVelBench::fg_Report("ldap paged search of 10,000 entries (pages of 100)", Ours, "bare wldap32, every value read", Levels[nLevels - 1].m_Seconds);

	// A user's password check: connect once, bind as the user again and again.
	CLDAPConnection Secondary(fg_Settings(Server, ""));
	if (!Secondary.f_Bind(Errors, false))
	{
		NVelBench::fg_Fail("ldap: connect failed: %s\n", Errors.f_GetStr());
		return;
	}
	CStr User = CStr("cn=u00042,") + mc_pBase;
	int nAccepted = 0;
	double OursBind = NVelBench::fg_TimeBest(
						  [&] {
							  for (int i = 0; i < mc_nBinds; ++i)
								  nAccepted += Secondary.f_BindUser(User, "pwu00042");
						  },
						  3)
		/ mc_nBinds;
	CWStr WideUser(User);
	CWStr WidePassword(L"pwu00042");
	int nBare = 0;
	double Bare = NVelBench::fg_TimeBest(
					  [&] {
						  for (int i = 0; i < mc_nBinds; ++i)
							  nBare += ldap_bind_sW(Secondary.f_GetHandle(), const_cast<PWCHAR>(WideUser.f_GetStr()), const_cast<PWCHAR>(WidePassword.f_GetStr()),
										   LDAP_AUTH_SIMPLE) == LDAP_SUCCESS;
					  },
					  3)
		/ mc_nBinds;
	if (nAccepted != 3 * mc_nBinds || nBare != 3 * mc_nBinds)
		NVelBench::fg_Fail("ldap: binds refused (ours %d, bare %d)\n", nAccepted, nBare);
	NVelBench::fg_Report("ldap user password bind", OursBind, "bare ldap_bind_sW", Bare);
}
