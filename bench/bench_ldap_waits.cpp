// What a login waits for while a run's search over LDAPS waits for the server, and what the waiting
// costs: the run's user search over slapd's LDAPS port (pages of one entry under Wine), through the
// connection as a run reads it, with the between-pages call and the worker's wake handle set (here a
// semaphore a timer thread signals every 0.1 s, as the worker's timer does, and a "login" thread at
// random moments, as the SDK's processing callback does); each login's wait is the time from its signal
// to the next between-pages call. Beside it the same search without them (each page call waited for
// whole, as every call over SSL was before): a login's wait is then the time to the next page's end.
// Each side prints the longest and the 95th percentile of the logins' waits and its whole search, over
// VEL_BENCH_SYNC_USERS users (default 1,000).

#include "bench_runner.h"

#include "authintegration/ldap/test/ldap_test_support.h"
#include "testenv/flat_directory.h"
#include "testenv/slapd.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace NAuthIntegration;

namespace
{
	// Logins arriving at random moments (5 to 45 ms apart) and the worker's 0.1 s timer, both signalling the
	// wake semaphore; each login's wait ends at the next f_Answered.
	class CLogins
	{
	public:
		CLogins()
			: m_hWake(CreateSemaphoreW(nullptr, 0, 1, nullptr))
		{
			m_Timer = std::thread([this] {
				while (!m_bDone.load())
				{
					std::this_thread::sleep_for(std::chrono::milliseconds(100));
					ReleaseSemaphore(m_hWake, 1, nullptr);
				}
			});
			m_Arrivals = std::thread([this] {
				std::minstd_rand Random(0x5eed);
				while (!m_bDone.load())
				{
					std::this_thread::sleep_for(std::chrono::milliseconds(5 + Random() % 41));
					{
						std::lock_guard<std::mutex> Lock(m_Lock);
						if (m_Pending < 0)
							m_Pending = NVelBench::fg_Now();
					}
					ReleaseSemaphore(m_hWake, 1, nullptr);
				}
			});
		}
		~CLogins()
		{
			m_bDone = true;
			m_Timer.join();
			m_Arrivals.join();
			CloseHandle(m_hWake);
		}

		// A point where the waiting login is answered.
		void f_Answered()
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			if (m_Pending < 0)
				return;
			m_Waits.push_back(NVelBench::fg_Now() - m_Pending);
			m_Pending = -1;
		}
		double f_Percentile(double _Fraction)
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			if (m_Waits.empty())
				return 0.0;
			std::vector<double> Sorted = m_Waits;
			std::sort(Sorted.begin(), Sorted.end());
			return Sorted[size_t(_Fraction * double(Sorted.size() - 1) + 0.5)];
		}
		size_t f_Count()
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			return m_Waits.size();
		}

		HANDLE m_hWake;

	private:
		std::atomic<bool> m_bDone{false};
		std::mutex m_Lock;
		double m_Pending = -1;
		std::vector<double> m_Waits;
		std::thread m_Timer;
		std::thread m_Arrivals;
	};

	struct CSearch
	{
		double m_Whole = 0.0;
		double m_Longest = 0.0;
		double m_Percentile95 = 0.0;
		size_t m_nLogins = 0;
		mint m_nEntries = 0;
	};

	CSearch fg_Search(CLDAPConnection &_Connection, bool _bWaitsAnswer)
	{
		CLogins Logins;
		if (_bWaitsAnswer)
			_Connection.f_SetBetweenPages([pLogins = &Logins] { pLogins->f_Answered(); }, Logins.m_hWake);
		else
			_Connection.f_SetPageObserver([pLogins = &Logins](mint) { pLogins->f_Answered(); });
		CSearch Search;
		NVel::NContainer::TCVector<bool> Binary;
		for (int i = 0; i < 6; ++i)
			Binary.f_Insert(i == 2);
		double Start = NVelBench::fg_Now();
		_Connection.f_LDAPQueryPages((std::string("ou=People,") + NVelTest::CSlapd::mc_pSuffix).c_str(), "(objectClass=inetOrgPerson)", "SubTree",
			NLDAPTest::fg_Names({"mail", "userAccountControl", "objectGUID", "sAMAccountName", "cn", "memberOf"}), Binary,
			[&Search](CRegistryMulti &_Page) { Search.m_nEntries += _Page.f_CountChildren(); });
		Search.m_Whole = NVelBench::fg_Now() - Start;
		_Connection.f_SetBetweenPages({});
		_Connection.f_SetPageObserver({});
		Search.m_Longest = Logins.f_Percentile(1.0);
		Search.m_Percentile95 = Logins.f_Percentile(0.95);
		Search.m_nLogins = Logins.f_Count();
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
			NVelBench::fg_Fail("ldap_waits: bind failed: %s\n", Errors.f_GetStr());
			return;
		}
		for (int Round = 1; Round <= 2; ++Round)
		{
			CSearch Answering = fg_Search(Connection, true);
			CSearch Holding = fg_Search(Connection, false);
			if (Answering.m_nEntries != nUsers || Holding.m_nEntries != nUsers)
			{
				NVelBench::fg_Fail("ldap_waits: entries read: answering %lld, holding %lld, of %d\n", (long long)Answering.m_nEntries,
					(long long)Holding.m_nEntries, nUsers);
				return;
			}
			char What[200];
			std::snprintf(What, sizeof(What), "ldap waits round %d: longest wait of a login during an LDAPS search, answered while it waits", Round);
			NVelBench::fg_Report(What, Answering.m_Longest, "held to the page's end", Holding.m_Longest);
			std::snprintf(What, sizeof(What), "ldap waits round %d: 95th percentile of the logins' waits, answered while it waits", Round);
			NVelBench::fg_Report(What, Answering.m_Percentile95, "held to the page's end", Holding.m_Percentile95);
			std::snprintf(What, sizeof(What), "ldap waits round %d: whole LDAPS search, answered while it waits", Round);
			NVelBench::fg_Report(What, Answering.m_Whole, "held to the page's end", Holding.m_Whole);
			std::snprintf(What, sizeof(What), "ldap waits round %d: logins answered / held", Round);
			NVelBench::fg_Note(What, double(Answering.m_nLogins) / double(std::max<size_t>(1, Holding.m_nLogins)), "ratio");
		}
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("ldap_waits: %s\n", _Exception.what());
	}
}
