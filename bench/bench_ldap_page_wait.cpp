// How long the caller is held inside the LDAP client while a paged search reads a run's users (what a
// login answered between two calls waits for): the blocking page call (ldap_get_next_page_s, a page
// of 100 a call) beside the same pages asked for asynchronously and taken an entry at a time
// (ldap_search_extW with the page control, ldap_result for one message). Each side prints its longest
// single call, the 95th percentile of its calls and its whole time, over a generated directory of
// VEL_BENCH_SYNC_USERS users (default 10,000) with the run's attributes.

#include "bench_runner.h"

#include "authintegration/ldap/test/ldap_test_support.h"
#include "testenv/flat_directory.h"
#include "testenv/slapd.h"

#include <winber.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace NAuthIntegration;

namespace
{
	struct CCalls
	{
		std::vector<double> m_Seconds;
		double m_Whole = 0.0;
		int m_nEntries = 0;
		int m_nPages = 0;

		double f_Percentile(double _Fraction) const
		{
			if (m_Seconds.empty())
				return 0.0;
			std::vector<double> Sorted = m_Seconds;
			std::sort(Sorted.begin(), Sorted.end());
			return Sorted[size_t(_Fraction * double(Sorted.size() - 1) + 0.5)];
		}
	};

	// Every value of an entry read, as the run reads it.
	void fg_ReadEntry(LDAP *_pHandle, LDAPMessage *_pEntry)
	{
		if (wchar_t *pDN = ldap_get_dnW(_pHandle, _pEntry))
			ldap_memfreeW(pDN);
		BerElement *pCursor = nullptr;
		for (wchar_t *pName = ldap_first_attributeW(_pHandle, _pEntry, &pCursor); pName; pName = ldap_next_attributeW(_pHandle, _pEntry, pCursor))
		{
			if (berval **ppBytes = ldap_get_values_lenW(_pHandle, _pEntry, pName))
				ldap_value_free_len(ppBytes);
			if (wchar_t **ppTexts = ldap_get_valuesW(_pHandle, _pEntry, pName))
				ldap_value_freeW(ppTexts);
			ldap_memfreeW(pName);
		}
		if (pCursor)
			ber_free(pCursor, 0);
	}
}

VEL_BENCH(ldap_page_wait)
{
	int nUsers = NVelTest::fg_SyncBenchUsers();
	try
	{
		NVelTest::CSlapd Server;
		Server.f_AddLdif(NVelTest::fg_FlatDirectoryLdif(nUsers, 0));
		std::string Admin = std::string(NVelTest::CSlapd::mc_pRootDN) + ":" + NVelTest::CSlapd::mc_pRootPassword;
		CLDAPConnection Connection(NLDAPTest::fg_ServerSettings(Server.f_Port(), false, Admin.c_str()));
		CStr Errors;
		if (!Connection.f_Bind(Errors, true))
		{
			NVelBench::fg_Fail("ldap_page_wait: bind failed: %s\n", Errors.f_GetStr());
			return;
		}
		LDAP *pHandle = Connection.f_GetHandle();
		CWStr Base((std::string("ou=People,") + NVelTest::CSlapd::mc_pSuffix).c_str());
		CWStr Filter(L"(objectClass=inetOrgPerson)");
		std::vector<CWStr> Names;
		for (wchar_t const *pName : {L"mail", L"userAccountControl", L"objectGUID", L"sAMAccountName", L"cn", L"memberOf"})
			Names.push_back(CWStr(pName));
		std::vector<PWCHAR> Attributes;
		for (CWStr &Name : Names)
			Attributes.push_back(const_cast<PWCHAR>(Name.f_GetStr()));
		Attributes.push_back(nullptr);

		auto fBlocking = [&] {
			CCalls Calls;
			double Start = NVelBench::fg_Now();
			PLDAPSearch pSearch = ldap_search_init_pageW(pHandle, const_cast<PWCHAR>(Base.f_GetStr()), LDAP_SCOPE_SUBTREE,
				const_cast<PWCHAR>(Filter.f_GetStr()), Attributes.data(), 0, nullptr, nullptr, 60, 0, nullptr);
			while (pSearch)
			{
				l_timeval Timeout{60, 0};
				ULONG Total = 0;
				LDAPMessage *pPage = nullptr;
				double Before = NVelBench::fg_Now();
				ULONG Code = ldap_get_next_page_s(pHandle, pSearch, &Timeout, CLDAPConnection::mc_PageSize, &Total, &pPage);
				Calls.m_Seconds.push_back(NVelBench::fg_Now() - Before);
				if (Code != LDAP_SUCCESS)
				{
					if (pPage)
						ldap_msgfree(pPage);
					break;
				}
				if (!pPage)
					continue;
				++Calls.m_nPages;
				for (LDAPMessage *pEntry = ldap_first_entry(pHandle, pPage); pEntry; pEntry = ldap_next_entry(pHandle, pEntry))
				{
					fg_ReadEntry(pHandle, pEntry);
					++Calls.m_nEntries;
				}
				ldap_msgfree(pPage);
			}
			if (pSearch)
				ldap_search_abandon_page(pHandle, pSearch);
			Calls.m_Whole = NVelBench::fg_Now() - Start;
			return Calls;
		};

		auto fOneAtATime = [&] {
			CCalls Calls;
			double Start = NVelBench::fg_Now();
			berval *pCookie = nullptr;
			while (true)
			{
				PLDAPControlW pPageControl = nullptr;
				double Before = NVelBench::fg_Now();
				ULONG Code = ldap_create_page_controlW(pHandle, CLDAPConnection::mc_PageSize, pCookie, 1, &pPageControl);
				if (pCookie)
				{
					ber_bvfree(pCookie);
					pCookie = nullptr;
				}
				if (Code != LDAP_SUCCESS)
				{
					NVelBench::fg_Fail("ldap_page_wait: ldap_create_page_controlW: %lu\n", Code);
					break;
				}
				PLDAPControlW Controls[] = {pPageControl, nullptr};
				ULONG MessageID = 0;
				Code = ldap_search_extW(pHandle, const_cast<PWCHAR>(Base.f_GetStr()), LDAP_SCOPE_SUBTREE, const_cast<PWCHAR>(Filter.f_GetStr()),
					Attributes.data(), 0, Controls, nullptr, 60, 0, &MessageID);
				ldap_control_freeW(pPageControl);
				Calls.m_Seconds.push_back(NVelBench::fg_Now() - Before);
				if (Code != LDAP_SUCCESS)
				{
					NVelBench::fg_Fail("ldap_page_wait: ldap_search_extW: %lu\n", Code);
					break;
				}
				++Calls.m_nPages;
				bool bDone = false;
				while (!bDone)
				{
					LDAPMessage *pMessage = nullptr;
					l_timeval Timeout{0, 2000};
					Before = NVelBench::fg_Now();
					ULONG Type = ldap_result(pHandle, MessageID, LDAP_MSG_ONE, &Timeout, &pMessage);
					Calls.m_Seconds.push_back(NVelBench::fg_Now() - Before);
					if (Type == 0)
						continue;
					if (Type == ULONG(-1) || !pMessage)
					{
						NVelBench::fg_Fail("ldap_page_wait: ldap_result failed\n");
						return Calls;
					}
					if (Type == LDAP_RES_SEARCH_ENTRY)
					{
						fg_ReadEntry(pHandle, pMessage);
						++Calls.m_nEntries;
						ldap_msgfree(pMessage);
						continue;
					}
					if (Type == LDAP_RES_SEARCH_RESULT)
					{
						ULONG Result = 0;
						PLDAPControlW *pServerControls = nullptr;
						Before = NVelBench::fg_Now();
						ldap_parse_resultW(pHandle, pMessage, &Result, nullptr, nullptr, nullptr, &pServerControls, TRUE);
						ULONG Total = 0;
						if (pServerControls)
						{
							ldap_parse_page_controlW(pHandle, pServerControls, &Total, &pCookie);
							ldap_controls_freeW(pServerControls);
						}
						Calls.m_Seconds.push_back(NVelBench::fg_Now() - Before);
						if (Result != LDAP_SUCCESS)
							NVelBench::fg_Fail("ldap_page_wait: page result %lu\n", Result);
						bDone = true;
						continue;
					}
					ldap_msgfree(pMessage);
				}
				if (!pCookie || pCookie->bv_len == 0)
					break;
			}
			if (pCookie)
				ber_bvfree(pCookie);
			Calls.m_Whole = NVelBench::fg_Now() - Start;
			return Calls;
		};

		for (int Round = 1; Round <= 2; ++Round)
		{
			CCalls Blocking = fBlocking();
			CCalls One = fOneAtATime();
			if (Blocking.m_nEntries != nUsers || One.m_nEntries != nUsers)
			{
				NVelBench::fg_Fail("ldap_page_wait: entries read: blocking %d, one at a time %d, of %d\n", Blocking.m_nEntries, One.m_nEntries, nUsers);
				return;
			}
			char What[200];
			std::snprintf(What, sizeof(What), "ldap page wait round %d: longest call, entry at a time", Round);
			NVelBench::fg_Report(What, One.f_Percentile(1.0), "page call", Blocking.f_Percentile(1.0));
			std::snprintf(What, sizeof(What), "ldap page wait round %d: 95th percentile of calls, entry at a time", Round);
			NVelBench::fg_Report(What, One.f_Percentile(0.95), "page call", Blocking.f_Percentile(0.95));
			std::snprintf(What, sizeof(What), "ldap page wait round %d: whole search, entry at a time", Round);
			NVelBench::fg_Report(What, One.m_Whole, "page call", Blocking.m_Whole);
			std::snprintf(What, sizeof(What), "ldap page wait round %d: pages, entry at a time / page call", Round);
			NVelBench::fg_Note(What, double(One.m_nPages) / double(std::max(1, Blocking.m_nPages)), "ratio");
		}
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("ldap_page_wait: %s\n", _Exception.what());
	}
}
