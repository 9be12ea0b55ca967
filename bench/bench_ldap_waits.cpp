// What the waits of an LDAPS search cost and what they hold: the run's user search over slapd's LDAPS
// port (pages of one entry under Wine), through the connection as a run reads it, with the between-pages
// call set (every call over SSL waited for in slices of 3 ms, the call made between them: what a login
// waits for is the longest gap between two calls) beside the same search without it (each page call
// waited for whole, as every call over SSL was before: a login waited for a whole page call). Each side
// prints its whole search and its longest hold, over VEL_BENCH_SYNC_USERS users (default 1,000).

#include "bench_runner.h"

#include "authintegration/ldap/test/ldap_test_support.h"
#include "testenv/flat_directory.h"
#include "testenv/slapd.h"

#include <algorithm>
#include <cstdio>
#include <string>

using namespace NAuthIntegration;

namespace
{
	struct CSearch
	{
		double m_Whole = 0.0;
		double m_LongestHold = 0.0;
		mint m_nEntries = 0;
		int64_t m_nCalls = 0;
	};

	// The search as a run makes it; with _bBetween its between-pages call only notes the time.
	CSearch fg_Search(CLDAPConnection &_Connection, bool _bBetween)
	{
		struct CTimes
		{
			double m_Last = 0.0;
			double m_Longest = 0.0;
			int64_t m_nCalls = 0;
			void f_Note()
			{
				double Now = NVelBench::fg_Now();
				m_Longest = std::max(m_Longest, Now - m_Last);
				m_Last = Now;
				++m_nCalls;
			}
		} Times;
		if (_bBetween)
			_Connection.f_SetBetweenPages([pTimes = &Times] { pTimes->f_Note(); });
		else
			_Connection.f_SetPageObserver([pTimes = &Times](mint) { pTimes->f_Note(); });
		CSearch Search;
		NVel::NContainer::TCVector<bool> Binary;
		for (int i = 0; i < 6; ++i)
			Binary.f_Insert(i == 2);
		double Start = NVelBench::fg_Now();
		Times.m_Last = Start;
		_Connection.f_LDAPQueryPages((std::string("ou=People,") + NVelTest::CSlapd::mc_pSuffix).c_str(), "(objectClass=inetOrgPerson)", "SubTree",
			NLDAPTest::fg_Names({"mail", "userAccountControl", "objectGUID", "sAMAccountName", "cn", "memberOf"}), Binary,
			[&Search](CRegistryMulti &_Page) { Search.m_nEntries += _Page.f_CountChildren(); });
		Search.m_Whole = NVelBench::fg_Now() - Start;
		Times.f_Note();
		Search.m_LongestHold = Times.m_Longest;
		Search.m_nCalls = Times.m_nCalls;
		_Connection.f_SetBetweenPages({});
		_Connection.f_SetPageObserver({});
		return Search;
	}
}

VEL_BENCH(ldap_waits)
{
	int nUsers = NVelTest::fg_SyncBenchUsers(1000);
	try
	{
		NVelTest::CSlapd Server;
		Server.f_AddLdif(NVelTest::fg_FlatDirectoryLdif(nUsers, 0));
		CLDAPConnection Connection(NLDAPTest::fg_ServerSettings(Server.f_SslPort(), true));
		CStr Errors;
		if (!Connection.f_Bind(Errors, true))
		{
			std::printf("ldap_waits: bind failed: %s\n", Errors.f_GetStr());
			return;
		}
		for (int Round = 1; Round <= 2; ++Round)
		{
			CSearch Sliced = fg_Search(Connection, true);
			CSearch Whole = fg_Search(Connection, false);
			if (Sliced.m_nEntries != nUsers || Whole.m_nEntries != nUsers)
			{
				std::printf("ldap_waits: entries read: with the waiting call %lld, without %lld, of %d\n", (long long)Sliced.m_nEntries,
					(long long)Whole.m_nEntries, nUsers);
				return;
			}
			char What[200];
			std::snprintf(What, sizeof(What), "ldap waits round %d: longest hold of a login over LDAPS, waiting in slices", Round);
			NVelBench::fg_Report(What, Sliced.m_LongestHold, "whole page calls", Whole.m_LongestHold);
			std::snprintf(What, sizeof(What), "ldap waits round %d: whole LDAPS search, waiting in slices", Round);
			NVelBench::fg_Report(What, Sliced.m_Whole, "whole page calls", Whole.m_Whole);
			std::snprintf(What, sizeof(What), "ldap waits round %d: between-pages calls per entry, waiting in slices", Round);
			NVelBench::fg_Note(What, double(Sliced.m_nCalls) / double(nUsers), "calls");
		}
	}
	catch (std::exception const &_Exception)
	{
		std::printf("ldap_waits: %s\n", _Exception.what());
	}
}
