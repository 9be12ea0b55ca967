// What a login waits for while a run's search over LDAPS waits for the server, and what the waiting
// costs: the run's user search over slapd's LDAPS port (pages of one entry under Wine), through the
// connection as a run reads it, with the between-pages call and the worker's wake handle set (here a
// semaphore a timer thread signals every 0.1 s, as the worker's timer does, and a "login" thread at
// random moments, as the SDK's processing callback does); each login's wait is the time from its signal
// to the next between-pages call. Beside it the same search without them (each page call waited for
// whole, as every call over SSL was before): a login's wait is then the time to the next page's end.
// Each side prints the longest and the 95th percentile of the logins' waits and its whole search, over
// VEL_BENCH_SYNC_USERS users (default 1,000).
//
// ldap_cut_memory: what one message cut short costs the process. Through the ranging proxy
// (testenv/range_proxy.h), whose "cut" answer announces 2 GB and brings nothing more, a run's paged search
// of 1,000 users and a login's look-up (at most two entries, the login's time limit) each end "Timeout";
// the process's private bytes (under Wine its anonymous memory: testenv/process_counters.h) are read
// before, sampled while the call waits and until its connection is released, and read after. Beside each,
// the same search answered whole, in the same run, measured the same way.

#include "bench_runner.h"

#include "authintegration/ldap/ldap_client_reads.h"
#include "authintegration/ldap/test/ldap_test_support.h"
#include "testenv/flat_directory.h"
#include "testenv/process_counters.h"
#include "testenv/range_proxy.h"
#include "testenv/slapd.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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

namespace
{
	// One search's memory: the private bytes before it, their peak while it ran and until its connection was
	// released, and after.
	struct CMemory
	{
		int64_t m_Before = 0;
		int64_t m_Peak = 0;
		int64_t m_After = 0;
		uint32_t m_Code = 0;
		mint m_nEntries = 0;
		double m_Released = 0.0; // seconds from the search's end to its connection's release

		double f_PeakMB() const
		{
			return double(m_Peak - m_Before) / double(1 << 20);
		}
		double f_AfterMB() const
		{
			return double(m_After - m_Before) / double(1 << 20);
		}
	};

	[[noreturn]] void fg_CannotMeasure(char const *_pWhy)
	{
		std::printf("ldap_cut_memory: cannot measure: %s\n", _pWhy);
		std::fflush(stdout);
		std::exit(1);
	}

	CMemory fg_SearchMemory(CLDAPConnection &_Connection, NVelTest::CRangeProxy &_Proxy, bool _bLookUp, HANDLE _hStop)
	{
		CMemory Memory;
		Memory.m_Before = NVelTest::fg_PrivateBytes();
		if (Memory.m_Before <= 0)
			fg_CannotMeasure("the process's private bytes cannot be read");
		Memory.m_Peak = Memory.m_Before;
		auto fSample = [&Memory] { Memory.m_Peak = std::max(Memory.m_Peak, NVelTest::fg_PrivateBytes()); };
		_Connection.f_SetBetweenPages([pSample = &fSample] { (*pSample)(); }, _bLookUp ? _hStop : nullptr);
		int const ClosedBefore = _Proxy.f_CutsClosed();
		CRegistryMulti Result;
		try
		{
			std::string const People = std::string("ou=People,") + NVelTest::CSlapd::mc_pSuffix;
			NVel::NContainer::TCVector<bool> Binary;
			Binary.f_Insert(false);
			if (_bLookUp)
			{
				bool bMore = false;
				_Connection.f_LDAPQueryAtMost(Result, People.c_str(), "(cn=u00007)", "SubTree", NLDAPTest::fg_Names({"cn"}), Binary,
					CLDAPConnection::mc_LoginTimeLimitSeconds, 2, bMore);
			}
			else
				_Connection.f_LDAPQuery(Result, People.c_str(), "(objectClass=inetOrgPerson)", "OneLevel", NLDAPTest::fg_Names({"cn"}), Binary,
					CLDAPConnection::mc_LoginTimeLimitSeconds);
		}
		catch (CLDAPException const &_Exception)
		{
			Memory.m_Code = _Exception.f_GetErrorCode();
		}
		_Connection.f_SetBetweenPages({});
		Memory.m_nEntries = Result.f_CountChildren();
		double const Ended = NVelBench::fg_Now();
		if (Memory.m_Code != 0)
		{
			// Released: no call left inside the client and the proxy saw the connection's end (a hang guard only).
			while ((_Connection.f_GetGate()->f_GetGivenUp() > 0 || _Proxy.f_CutsClosed() <= ClosedBefore) && NVelBench::fg_Now() - Ended < 300.0)
			{
				fSample();
				Sleep(10);
			}
		}
		Memory.m_Released = NVelBench::fg_Now() - Ended;
		fSample();
		Memory.m_After = NVelTest::fg_PrivateBytes();
		return Memory;
	}
}

VEL_BENCH(ldap_cut_memory)
{
	constexpr int mc_nUsers = 1000;
	try
	{
		NVelTest::CSlapd Server;
		Server.f_AddLdif(NVelTest::fg_FlatDirectoryLdif(mc_nUsers, 0));
		NVelTest::CRangeProxy Proxy(Server.f_Port(), 1000000);
		HANDLE hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		std::printf("  the client's reads in slices of %d KB: %s\n", mc_ClientReadSliceBytes / 1024, fg_BoundClientReads() ? "yes" : "no");
		for (bool bLookUp : {false, true})
		{
			char const *pWhat = bLookUp ? "a login's look-up" : "a run's paged search of 1,000 users";
			CLDAPConnection Connection(NLDAPTest::fg_ServerSettings(Proxy.f_Port()));
			CStr Errors;
			Proxy.f_SetFault("none");
			if (!Connection.f_Bind(Errors, true))
				fg_CannotMeasure("the bind through the proxy failed");
			// The first search reads the root DSE and fills the allocator's pools: both sides start after it.
			fg_SearchMemory(Connection, Proxy, bLookUp, hStop);
			CMemory Healthy = fg_SearchMemory(Connection, Proxy, bLookUp, hStop);
			if (Healthy.m_Code != 0 || Healthy.m_nEntries != (bLookUp ? 1 : mc_nUsers))
				fg_CannotMeasure("the healthy search failed");
			int const CutsBefore = Proxy.f_Cuts();
			int64_t const SlicedBefore = fg_GetSlicedClientReads();
			Proxy.f_SetFault("cut");
			CMemory Cut = fg_SearchMemory(Connection, Proxy, bLookUp, hStop);
			if (Proxy.f_Cuts() != CutsBefore + 1 || Cut.m_Code != LDAP_TIMEOUT)
				fg_CannotMeasure("the proxy's cut did not end the search with \"Timeout\"");
			char What[200];
			std::snprintf(What, sizeof(What), "ldap cut memory: %s, one cut message, peak over before", pWhat);
			NVelBench::fg_Report(What, Cut.f_PeakMB(), "answered whole", Healthy.f_PeakMB(), "MB");
			std::snprintf(What, sizeof(What), "ldap cut memory: %s, after its release", pWhat);
			NVelBench::fg_Report(What, Cut.f_AfterMB(), "answered whole", Healthy.f_AfterMB(), "MB");
			std::snprintf(What, sizeof(What), "ldap cut memory: %s, released after the time-out", pWhat);
			NVelBench::fg_Note(What, Cut.m_Released * 1000.0, "ms");
			std::snprintf(What, sizeof(What), "ldap cut memory: %s, client reads cut to a slice", pWhat);
			NVelBench::fg_Note(What, double(fg_GetSlicedClientReads() - SlicedBefore), "reads");
		}
		CloseHandle(hStop);
	}
	catch (std::exception const &_Exception)
	{
		fg_CannotMeasure(_Exception.what());
	}
}
