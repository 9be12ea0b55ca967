// Waits block nobody: every call of a search or bind that waits for the server runs the between-pages
// call meanwhile (the synchronisation answers logins and notices a stop there), whatever it waits for: a
// page or a range follow-up over plain LDAP or over SSL (where the call runs on a thread of its own), a
// simple bind, a bind of another method (Negotiate: on a thread of its own; Wine's client asks the server
// for its mechanisms before it refuses one slapd lacks, so it waits for a stopped server too). Each row is met twice against a server
// that stops answering (SIGSTOP) just before the call: once the between-pages call throws after a few
// calls, which must end the call at once; once it lets the call run, which must then end as before, with
// "Timeout" after its time limit. A search asked for from the between-pages call while the handle is
// awaited goes to a second connection: answered there when the server answers others (an SSL answer
// the client cannot read), failed within its own time limit when the server answers nobody.
//
// The time limit of the searches is 4 s (below that the client answers "Timeout" by itself now and
// then, ldap_ssl_limits); binds have their own 8 s.

#include "authintegration/ldap/ldap_client_reads.h"
#include "authintegration/ldap/ldap_thread_calls.h"
#include "authintegration/ldap/test/ldap_test_support.h"

#include "testenv/file_environment.h"
#include "testenv/process_counters.h"
#include "testenv/range_proxy.h"
#include "testenv/silent_port.h"
#include "testenv/slapd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace NAuthIntegration;
using namespace NLDAPTest;
using NVelTest::CFrozenSlapd;
using NVelTest::CRangeProxy;
using NVelTest::CSlapd;

namespace
{
	constexpr char const *mc_pPeople = "ou=Waits,dc=vel,dc=test";
	constexpr char const *mc_pGroups = "ou=Groups,dc=vel,dc=test";
	constexpr int mc_nPeople = 40;
	constexpr ULONG mc_TimeLimit = 4;
	// The proxies cut attributes of more values than this into ranges.
	constexpr int mc_RangeLimit = 5;
	constexpr int mc_nLargeGroup = 5000;

	std::string fg_Group(int _nMembers)
	{
		return "cn=w" + std::to_string(_nMembers) + "," + mc_pGroups;
	}

	CSlapd *g_pServer = nullptr;
	CRangeProxy *g_pRanges = nullptr;        // plain LDAP, ranges of 5 values
	CRangeProxy *g_pSSLRanges = nullptr;     // LDAPS in 16 KB records, ranges of 5 values
	CRangeProxy *g_pSmallRecords = nullptr;  // LDAPS in 1 KB records sent apart, no ranges

	class CServers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pServer = std::make_unique<CSlapd>();
				std::string Ldif = CSlapd::fs_PeopleLdif("Waits", mc_nPeople, 0x7a17u, false);
				Ldif += std::string("dn: ") + mc_pGroups + "\nobjectClass: organizationalUnit\nou: Groups\n\n";
				// 12 members: three ranges of 5 through the proxies; 60 members: about 3 KB, more than a record of 1 KB;
				// 5,000 members: about 240 KB in one message, several of the client's read slices.
				for (int n : {12, 60, mc_nLargeGroup})
				{
					Ldif += "dn: " + fg_Group(n) + "\nobjectClass: groupOfNames\ncn: w" + std::to_string(n) + "\n";
					for (int i = 0; i < n; ++i)
						Ldif += "member: cn=member-number-" + std::to_string(i) + ",ou=People,dc=vel,dc=test\n";
					Ldif += "\n";
				}
				m_pServer->f_AddLdif(Ldif);
				m_pRanges = std::make_unique<CRangeProxy>(m_pServer->f_Port(), mc_RangeLimit);
				m_pSSLRanges = std::make_unique<CRangeProxy>(m_pServer->f_Port(), mc_RangeLimit, CRangeProxy::fs_TLS(*m_pServer, 16384));
				m_pSmallRecords = std::make_unique<CRangeProxy>(m_pServer->f_Port(), 1000000, CRangeProxy::fs_TLS(*m_pServer, 1024));
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pServer = m_pServer.get();
			g_pRanges = m_pRanges.get();
			g_pSSLRanges = m_pSSLRanges.get();
			g_pSmallRecords = m_pSmallRecords.get();
		}
		void TearDown() override
		{
			g_pServer = nullptr;
			g_pRanges = g_pSSLRanges = g_pSmallRecords = nullptr;
			m_pSmallRecords.reset();
			m_pSSLRanges.reset();
			m_pRanges.reset();
			m_pServer.reset();
		}

	private:
		std::unique_ptr<CSlapd> m_pServer;
		std::unique_ptr<CRangeProxy> m_pRanges;
		std::unique_ptr<CRangeProxy> m_pSSLRanges;
		std::unique_ptr<CRangeProxy> m_pSmallRecords;
	};
	auto *g_pEnvironment = NVelTest::fg_AddFileEnvironment(new CServers);

	NVel::NContainer::TCVector<bool> fg_Text(size_t _n)
	{
		NVel::NContainer::TCVector<bool> Result;
		for (size_t i = 0; i < _n; ++i)
			Result.f_Insert(false);
		return Result;
	}

	double fg_Since(std::chrono::steady_clock::time_point _Start)
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - _Start).count();
	}

	// What the between-pages call throws to end the call it came from.
	struct CStop
	{
	};

	enum class EKind
	{
		Search,
		Bind
	};

	struct CRow
	{
		char const *m_pWhat;
		EKind m_Kind;
		std::function<CRegistryPreserve()> m_fSettings;
		// The search (base, scope, attribute) for a search row.
		std::string m_Base;
		char const *m_pScope;
		char const *m_pAttribute;
		// The search request (counted from 1) before which the server stops: 1 the search itself, 2 its first
		// range follow-up. Binds: the server stops before the bind.
		int m_FreezeBefore;
		// The call runs on a thread of its own and takes the handle with it when it is given up.
		bool m_bOnThread;
		// The limit the call waits for: the search's, or a bind's.
		double m_Limit;
		// The settings' bind succeeds at slapd (Negotiate's does not: slapd has no such mechanism).
		bool m_bBinds = true;
	};

	std::vector<CRow> fg_Rows()
	{
		double const Bind = double(CLDAPConnection::mc_BindTimeoutSeconds);
		return {
			{"a page over plain LDAP", EKind::Search, [] { return fg_ServerSettings(g_pServer->f_Port()); }, mc_pPeople, "OneLevel", "cn", 1, true,
				double(mc_TimeLimit)},
			{"a range follow-up over plain LDAP", EKind::Search, [] { return fg_ServerSettings(g_pRanges->f_Port()); }, fg_Group(12), "", "member", 2, true,
				double(mc_TimeLimit)},
			{"a page over SSL", EKind::Search, [] { return fg_ServerSettings(g_pServer->f_SslPort(), true); }, mc_pPeople, "OneLevel", "cn", 1, true,
				double(mc_TimeLimit)},
			{"a range follow-up over SSL", EKind::Search, [] { return fg_ServerSettings(g_pSSLRanges->f_Port(), true); }, fg_Group(12), "", "member", 2, true,
				double(mc_TimeLimit)},
			{"a simple bind", EKind::Bind, [] { return fg_ServerSettings(g_pServer->f_Port()); }, "", "", "", 0, true, Bind},
			// The client asks the server which SASL mechanisms it has before it refuses the method: it waits too.
			{"a Negotiate bind", EKind::Bind,
				[] {
					CRegistryPreserve Settings = fg_ServerSettings(g_pServer->f_Port(), false, "VEL\\admin:pw");
					Settings.f_FindOrCreateChild(CMStr("BindMethod")).f_SetValue(CMStr("Negotiate"));
					return Settings;
				},
				"", "", "", 0, true, Bind, false},
		};
	}

	struct COutcome
	{
		bool m_bStopped = false;   // the between-pages call's throw came out
		uint32_t m_Code = 0;       // the LDAP code the call ended with
		double m_SecondsFrozen = 0; // from the server's stop to the end of the call
		int m_nCallsFrozen = 0;    // between-pages calls while the server was stopped
		std::string m_Fault;       // the connection's invariant fault, seen from inside the between-pages call
		std::string m_Text;
	};

	// One row against a server that stops answering; _nThrowAfter > 0: the between-pages call throws at that
	// call made while the server is stopped.
	COutcome fg_Run(CRow const &_Row, CLDAPConnection &_Connection, int _nThrowAfter)
	{
		struct CRun
		{
			CRow const &m_Row;
			CLDAPConnection &m_Connection;
			int m_nThrowAfter;
			COutcome m_Outcome;
			std::unique_ptr<CFrozenSlapd> m_pFrozen;
			std::chrono::steady_clock::time_point m_Frozen;
			int m_nSearches = 0;

			void f_Freeze()
			{
				m_pFrozen = std::make_unique<CFrozenSlapd>(*g_pServer, 60.0);
				m_Frozen = std::chrono::steady_clock::now();
			}
		} Run{_Row, _Connection, _nThrowAfter, {}, {}, {}};
		COutcome &Outcome = Run.m_Outcome;
		_Connection.f_SetQueryObserver([pRun = &Run](CStr const &, CStr const &) {
			if (++pRun->m_nSearches == pRun->m_Row.m_FreezeBefore)
				pRun->f_Freeze();
		});
		_Connection.f_SetBetweenPages([pRun = &Run] {
			if (!pRun->m_pFrozen)
				return;
			COutcome &Outcome = pRun->m_Outcome;
			char const *pFault = pRun->m_Connection.f_GetInvariantFault();
			if (pFault && Outcome.m_Fault.empty())
				Outcome.m_Fault = pFault;
			if (!pRun->m_Connection.f_IsInUse() && Outcome.m_Fault.empty())
				Outcome.m_Fault = "the between-pages call came outside any call";
			if (++Outcome.m_nCallsFrozen == pRun->m_nThrowAfter)
				throw CStop();
		});
		try
		{
			if (_Row.m_Kind == EKind::Bind)
			{
				Run.f_Freeze();
				CStr Errors;
				if (!_Connection.f_Bind(Errors, true))
					Outcome.m_Code = _Connection.f_GetBindResult();
				Outcome.m_Text = fg_Std(Errors);
			}
			else
			{
				CRegistryMulti Result;
				_Connection.f_LDAPQuery(Result, _Row.m_Base.c_str(), "", _Row.m_pScope, fg_Names({_Row.m_pAttribute}), fg_Text(1), mc_TimeLimit);
			}
		}
		catch (CStop const &)
		{
			Outcome.m_bStopped = true;
		}
		catch (CLDAPException const &_Exception)
		{
			Outcome.m_Code = _Exception.f_GetErrorCode();
			Outcome.m_Text = _Exception.f_GetMessage();
		}
		if (Run.m_pFrozen)
			Outcome.m_SecondsFrozen = fg_Since(Run.m_Frozen);
		_Connection.f_SetBetweenPages({});
		_Connection.f_SetQueryObserver({});
		return Outcome;
	}
}

// The between-pages call keeps coming while the server is silent, and its throw ends the call at once:
// the connection is sound and not in use afterwards, and every call (on a thread of its own) gave its
// handle up with it. The server answers again afterwards, and the connection reads again once bound.
TEST(LDAPWaits, ThrowFromTheBetweenPagesCallEndsAWaitAtOnce)
{
	for (CRow const &Row : fg_Rows())
	{
		SCOPED_TRACE(Row.m_pWhat);
		CLDAPConnection Connection(Row.m_fSettings());
		CStr Errors;
		if (Row.m_Kind == EKind::Search)
			ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
		COutcome Outcome = fg_Run(Row, Connection, 5);
		EXPECT_TRUE(Outcome.m_bStopped) << Outcome.m_Code << " " << Outcome.m_Text;
		EXPECT_EQ(Outcome.m_nCallsFrozen, 5);
		// Five slices of 3 ms and the client's calls around them, on a loaded machine.
		EXPECT_LT(Outcome.m_SecondsFrozen, 2.0);
		EXPECT_EQ(Outcome.m_Fault, "");
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
		EXPECT_FALSE(Connection.f_IsInUse());
		bool bHandleKept = Row.m_Kind == EKind::Search && !Row.m_bOnThread;
		EXPECT_EQ(Connection.f_GetHandle() != nullptr, bHandleKept);

		CLDAPConnection Simple(fg_ServerSettings(g_pServer->f_Port()));
		CLDAPConnection &Reader = Row.m_bBinds ? Connection : Simple;
		ASSERT_TRUE(Reader.f_Bind(Errors, true)) << fg_Std(Errors);
		CRegistryMulti Again;
		ASSERT_NO_THROW(Reader.f_LDAPQuery(Again, mc_pPeople, "", "OneLevel", fg_Names({"cn"}), fg_Text(1), mc_TimeLimit));
		EXPECT_EQ(Again.f_CountChildren(), mc_nPeople);
	}
}

// Left alone, the call ends as it did before the between-pages call came while it waits: "Timeout" after
// its time limit (a call on a thread of its own: after the limit and the grace), the between-pages call
// having come all along.
TEST(LDAPWaits, SilentServerStillEndsTheCallWithTimeout)
{
	for (CRow const &Row : fg_Rows())
	{
		SCOPED_TRACE(Row.m_pWhat);
		CLDAPConnection Connection(Row.m_fSettings());
		CStr Errors;
		if (Row.m_Kind == EKind::Search)
			ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
		COutcome Outcome = fg_Run(Row, Connection, 0);
		EXPECT_FALSE(Outcome.m_bStopped);
		EXPECT_EQ(Outcome.m_Code, uint32_t(LDAP_TIMEOUT)) << Outcome.m_Text;
		double Grace = Row.m_bOnThread ? CLDAPThreadCall::mc_GraceSeconds : 0.0;
		EXPECT_GE(Outcome.m_SecondsFrozen, Row.m_Limit - 0.1);
		EXPECT_LT(Outcome.m_SecondsFrozen, Row.m_Limit + Grace + 4.0);
		// A call every few milliseconds: hundreds in the limit's seconds, far more than the few a loaded
		// machine could miss.
		EXPECT_GE(Outcome.m_nCallsFrozen, 50);
		EXPECT_EQ(Outcome.m_Fault, "");
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
		EXPECT_FALSE(Connection.f_IsInUse());
	}
}

// With a handle that says when there is work (the worker's wake event: a login arrived, a stop was asked
// for, its 0.1 s timer), a call on another thread is not asked about every few milliseconds: the
// between-pages call runs when the handle is signalled, within moments, and otherwise a few times a
// second; what it then throws ends the call as before.
TEST(LDAPWaits, WakeHandleCallsTheBetweenPagesCallWhenSignalled)
{
	CLDAPConnection Connection(fg_ServerSettings(g_pServer->f_SslPort(), true));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	HANDLE hWake = CreateSemaphoreW(nullptr, 0, 1, nullptr);
	ASSERT_NE(hWake, nullptr);
	struct CState
	{
		HANDLE m_hWake;
		std::unique_ptr<CFrozenSlapd> m_pFrozen;
		std::chrono::steady_clock::time_point m_Frozen;
		std::chrono::steady_clock::time_point m_Signalled;
		int m_nQuiet = 0;
		double m_Latency = -1;
	} State{hWake};
	Connection.f_SetQueryObserver([pState = &State](CStr const &, CStr const &) {
		pState->m_pFrozen = std::make_unique<CFrozenSlapd>(*g_pServer, 60.0);
		pState->m_Frozen = std::chrono::steady_clock::now();
	});
	Connection.f_SetBetweenPages(
		[pState = &State] {
			CState &S = *pState;
			if (!S.m_pFrozen)
				return;
			if (S.m_Signalled == std::chrono::steady_clock::time_point{})
			{
				// A second of quiet, then a login arrives.
				++S.m_nQuiet;
				if (fg_Since(S.m_Frozen) >= 1.0)
				{
					S.m_Signalled = std::chrono::steady_clock::now();
					ReleaseSemaphore(S.m_hWake, 1, nullptr);
				}
				return;
			}
			S.m_Latency = fg_Since(S.m_Signalled);
			throw CStop();
		},
		hWake);
	bool bStopped = false;
	try
	{
		CRegistryMulti Result;
		Connection.f_LDAPQuery(Result, mc_pPeople, "", "OneLevel", fg_Names({"cn"}), fg_Text(1), mc_TimeLimit);
	}
	catch (CStop const &)
	{
		bStopped = true;
	}
	catch (CLDAPException const &_Exception)
	{
		ADD_FAILURE() << _Exception.f_GetMessage();
	}
	CloseHandle(hWake);
	EXPECT_TRUE(bStopped);
	// Four or five slices of 0.25 s in the quiet second (3 ms slices would have asked hundreds of times).
	EXPECT_GE(State.m_nQuiet, 3);
	EXPECT_LE(State.m_nQuiet, 8);
	EXPECT_GE(State.m_Latency, 0.0);
	EXPECT_LT(State.m_Latency, 0.2);
	EXPECT_EQ(Connection.f_GetHandle(), nullptr);
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
}

// The issue's own case: over SSL the client cannot read an answer that spans TLS records, so the run's
// page call hangs while the server answers everyone else. A search asked for from the between-pages call
// meanwhile (a login's look-up) is answered on a second connection within moments, however often it is
// asked; the hanging call is still given up after its limit and the grace, with the likely cause, and the
// second connection goes with the call.
TEST(LDAPWaits, SearchesDuringAnSSLHangAreAnsweredFromASecondConnection)
{
	CLDAPConnection Connection(fg_ServerSettings(g_pSmallRecords->f_Port(), true));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	struct CState
	{
		CLDAPConnection &m_Connection;
		std::vector<double> m_Seconds;
		std::vector<std::string> m_Failures;
		std::chrono::steady_clock::time_point m_Last{};
	} State{Connection};
	Connection.f_SetBetweenPages([&State] {
		// One look-up a second, like logins arriving.
		auto Now = std::chrono::steady_clock::now();
		if (State.m_Last != std::chrono::steady_clock::time_point{} && Now - State.m_Last < std::chrono::seconds(1))
			return;
		State.m_Last = Now;
		CRegistryMulti Found;
		try
		{
			State.m_Connection.f_LDAPQuery(Found, mc_pPeople, "(cn=u00007)", "OneLevel", fg_Names({"cn"}), fg_Text(1), CLDAPConnection::mc_LoginTimeLimitSeconds);
			if (Found.f_CountChildren() != 1)
				State.m_Failures.push_back("found " + std::to_string(Found.f_CountChildren()));
		}
		catch (CLDAPException const &_Exception)
		{
			State.m_Failures.push_back(_Exception.f_GetMessage());
		}
		State.m_Seconds.push_back(fg_Since(Now));
		if (char const *pFault = State.m_Connection.f_GetInvariantFault())
			State.m_Failures.push_back(pFault);
	});
	auto Start = std::chrono::steady_clock::now();
	uint32_t Code = 0;
	std::string Text;
	try
	{
		CRegistryMulti Result;
		Connection.f_LDAPQuery(Result, fg_Group(60).c_str(), "", "", fg_Names({"member"}), fg_Text(1), mc_TimeLimit);
	}
	catch (CLDAPException const &_Exception)
	{
		Code = _Exception.f_GetErrorCode();
		Text = _Exception.f_GetMessage();
	}
	double Seconds = fg_Since(Start);
	EXPECT_EQ(Code, uint32_t(LDAP_TIMEOUT)) << Text;
	EXPECT_NE(Text.find("so the connection was given up"), std::string::npos) << Text;
	EXPECT_GE(Seconds, double(mc_TimeLimit) + CLDAPThreadCall::mc_GraceSeconds - 0.1);
	EXPECT_TRUE(State.m_Failures.empty()) << State.m_Failures.front();
	// A look-up a second through about six seconds of hang.
	EXPECT_GE(State.m_Seconds.size(), 4u);
	for (double LookUp : State.m_Seconds)
		EXPECT_LT(LookUp, 2.0);
	EXPECT_EQ(Connection.f_GetHandle(), nullptr);
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
}

// A server node's TestOnlySearchTimeLimit is the ceiling of every search's time limit on its
// connections: a search asked for with the synchronisation's minute ends "Timeout" after the ceiling,
// before the watchdog thaws the server (a search that waited its own 60 s would then be answered).
TEST(LDAPWaits, TestOnlySearchTimeLimitShortensEverySearch)
{
	CRegistryPreserve Settings = fg_ServerSettings(g_pServer->f_Port());
	Settings.f_FindOrCreateChild(CMStr(CLDAPConnection::mc_pTestOnlySearchTimeLimitKey)).f_SetValue(CMStr(std::to_string(mc_TimeLimit).c_str()));
	CLDAPConnection Connection(Settings);
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	uint32_t Code = 0;
	bool bThawedByWatchdog = false;
	{
		CFrozenSlapd Frozen(*g_pServer, 30.0);
		try
		{
			CRegistryMulti Result;
			Connection.f_LDAPQuery(Result, mc_pPeople, "", "OneLevel", fg_Names({"cn"}), fg_Text(1), CLDAPConnection::mc_PageTimeLimitSeconds);
		}
		catch (CLDAPException const &_Exception)
		{
			Code = _Exception.f_GetErrorCode();
		}
		bThawedByWatchdog = Frozen.f_ThawedByWatchdog();
	}
	EXPECT_EQ(Code, uint32_t(LDAP_TIMEOUT));
	EXPECT_FALSE(bThawedByWatchdog) << "the search waited past the ceiling";
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
}

// A search asked for from the between-pages call while the server answers nobody fails within its own
// time limit, as the server's silence ("Timeout"), reported against this connection: the second
// connection's bind finds the silence, and the search is not tried again behind the awaited answer (which
// would double the wait of a login). The outer search then still ends with "Timeout".
TEST(LDAPWaits, SearchWhileTheServerIsSilentFailsWithinItsTimeLimit)
{
	CLDAPConnection Connection(fg_ServerSettings(g_pServer->f_Port()));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	struct CNested
	{
		CLDAPConnection &m_Connection;
		std::unique_ptr<CFrozenSlapd> m_pFrozen;
		bool m_bAsked = false;
		uint32_t m_Code = 0;
		std::string m_Text;
		CLDAPConnection *m_pConnection = nullptr;
		double m_Seconds = 0;
	} Nested{Connection};
	Connection.f_SetQueryObserver([pNested = &Nested](CStr const &, CStr const &) {
		if (!pNested->m_pFrozen)
			pNested->m_pFrozen = std::make_unique<CFrozenSlapd>(*g_pServer, 60.0);
	});
	Connection.f_SetBetweenPages([pNested = &Nested] {
		CNested &N = *pNested;
		if (!N.m_pFrozen || N.m_bAsked)
			return;
		N.m_bAsked = true;
		auto Start = std::chrono::steady_clock::now();
		try
		{
			CRegistryMulti Found;
			N.m_Connection.f_LDAPQuery(Found, mc_pPeople, "(cn=u00007)", "OneLevel", fg_Names({"cn"}), fg_Text(1), CLDAPConnection::mc_LoginTimeLimitSeconds);
		}
		catch (CLDAPException const &_Exception)
		{
			N.m_Code = _Exception.f_GetErrorCode();
			N.m_Text = _Exception.f_GetMessage();
			N.m_pConnection = _Exception.f_GetConnection();
		}
		N.m_Seconds = fg_Since(Start);
	});
	uint32_t Code = 0;
	try
	{
		CRegistryMulti Result;
		Connection.f_LDAPQuery(Result, mc_pPeople, "", "OneLevel", fg_Names({"cn"}), fg_Text(1), mc_TimeLimit);
	}
	catch (CLDAPException const &_Exception)
	{
		Code = _Exception.f_GetErrorCode();
	}
	ASSERT_TRUE(Nested.m_bAsked);
	EXPECT_EQ(Nested.m_Code, uint32_t(LDAP_TIMEOUT)) << Nested.m_Text;
	EXPECT_EQ(Nested.m_pConnection, &Connection);
	EXPECT_NE(Nested.m_Text.find("a second connection to the server for it could not be bound"), std::string::npos) << Nested.m_Text;
	// The second connection's bind is given up after its time-out and the grace.
	EXPECT_LT(Nested.m_Seconds, double(CLDAPConnection::mc_BindTimeoutSeconds) + CLDAPThreadCall::mc_GraceSeconds + 2.0);
	EXPECT_EQ(Code, uint32_t(LDAP_TIMEOUT));
	EXPECT_FALSE(Connection.f_IsInUse());
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
}

// A server that refers elsewhere: every search of the proxy gets a continuation reference to a port that
// takes connections and never answers. The client follows none (the referred server would hold the call
// for ever): each kind of search ends at once with its entries, the reference handed on as a branch not
// read (to the taker of incomplete entries, else as a failure with LDAP_REFERRAL after the entries), and
// nobody ever connects to the referred port.
TEST(LDAPWaits, ReferenceToASilentServerIsNotFollowed)
{
	NVelTest::CSilentPort Silent;
	CRangeProxy Proxy(g_pServer->f_Port(), mc_RangeLimit);
	std::string const URL = "ldap://127.0.0.1:" + std::to_string(Silent.f_GetPort()) + "/ou=Elsewhere,dc=vel,dc=test";
	Proxy.f_Refer(URL);
	CLDAPConnection Connection(fg_ServerSettings(Proxy.f_Port()));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	struct CCase
	{
		char const *m_pWhat;
		std::function<void(std::function<void(CStr const &, CLDAPException const &)> const *)> m_fSearch;
		size_t m_nEntries;
	};
	CRegistryMulti Result;
	auto fIncomplete = [](std::function<void(CStr const &, CLDAPException const &)> const *_pTaker) {
		CLDAPConnection::FIncompleteEntry Taker;
		if (_pTaker)
			Taker = [_pTaker](CStr const &_DN, CLDAPException const &_Failure) { (*_pTaker)(_DN, _Failure); };
		return Taker;
	};
	std::vector<CCase> const Cases = {
		{"a paged search", [&](auto const *_pTaker) {
			 Connection.f_LDAPQuery(Result, mc_pPeople, "", "OneLevel", fg_Names({"cn"}), fg_Text(1), mc_TimeLimit, fIncomplete(_pTaker));
		 },
			size_t(mc_nPeople)},
		{"a base read", [&](auto const *_pTaker) {
			 Connection.f_LDAPQuery(Result, mc_pPeople, "", "", fg_Names({"ou"}), fg_Text(1), mc_TimeLimit, fIncomplete(_pTaker));
		 },
			1},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		int nReferencesBefore = Proxy.f_References();
		// Without a taker: the search fails after its entries.
		auto Start = std::chrono::steady_clock::now();
		uint32_t Code = 0;
		try
		{
			Case.m_fSearch(nullptr);
		}
		catch (CLDAPException const &_Exception)
		{
			Code = _Exception.f_GetErrorCode();
		}
		EXPECT_EQ(Code, uint32_t(LDAP_REFERRAL));
		EXPECT_LT(fg_Since(Start), 2.0);
		EXPECT_EQ(Connection.f_GetSkippedReferences().f_GetLen(), 1u);
		// With one: the entries, and the reference handed to it.
		std::vector<std::string> Taken;
		std::function<void(CStr const &, CLDAPException const &)> Taker = [&](CStr const &_DN, CLDAPException const &_Failure) {
			EXPECT_EQ(_Failure.f_GetErrorCode(), uint32_t(LDAP_REFERRAL));
			Taken.push_back(fg_Std(_DN));
		};
		Start = std::chrono::steady_clock::now();
		ASSERT_NO_THROW(Case.m_fSearch(&Taker));
		EXPECT_LT(fg_Since(Start), 2.0);
		EXPECT_EQ(Result.f_CountChildren(), mint(Case.m_nEntries));
		EXPECT_EQ(Taken, std::vector<std::string>{mc_pPeople});
		EXPECT_GT(Proxy.f_References(), nReferencesBefore) << "the proxy sent no reference: the row shows nothing";
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
	}
	// A look-up for at most two entries keeps them for its caller.
	bool bMore = false;
	ASSERT_TRUE(Connection.f_LDAPQueryAtMost(Result, mc_pPeople, "(cn=nobody)", "SubTree", fg_Names({"cn"}), fg_Text(1), mc_TimeLimit, 2, bMore));
	EXPECT_EQ(Result.f_CountChildren(), 0);
	EXPECT_EQ(Connection.f_GetSkippedReferences().f_GetLen(), 1u);
	EXPECT_EQ(Silent.f_Connections(), 0) << "the client followed the reference";
}

// A message cut short: the proxy's answer to a search announces 2 GB and sends nothing more, the connection
// left open. The search ends as "Timeout" within its time limit and the grace (the client's own time-out
// now that its reads come in slices, or the call given up and its connection shut down), the server's
// gate counts no call still inside the client a moment later, and marks the server unreachable. The
// between-pages call keeps coming meanwhile, and its throw ends the wait at once, the handle gone with the
// call.
TEST(LDAPWaits, MessageCutShortEndsWithinTheTimeLimit)
{
	CRangeProxy Proxy(g_pServer->f_Port(), mc_RangeLimit);
	struct CCase
	{
		char const *m_pWhat;
		char const *m_pScope;
		int m_nThrowAfter;    // 0: left alone
		bool m_bOtherAnswers; // another connection to the server is answered meanwhile
	};
	CCase const Cases[] = {
		{"a paged search, left alone", "OneLevel", 0, false},
		{"a base read, left alone", "", 0, false},
		{"a paged search, the between-pages call throws", "OneLevel", 5, false},
		// One connection's cut is not the server's silence: the logins beside it keep asking.
		{"a paged search while the server answers another connection", "OneLevel", 0, true},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		Proxy.f_SetFault("none");
		CLDAPConnection Connection(fg_ServerSettings(Proxy.f_Port()));
		CStr Errors;
		ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
		// Straight to the server, sharing the first's gate (one server as both connections see it).
		CLDAPConnection Other(fg_ServerSettings(g_pServer->f_Port()), Connection.f_GetGate());
		int nOtherAnswers = 0;
		if (Case.m_bOtherAnswers)
			ASSERT_TRUE(Other.f_Bind(Errors, true)) << fg_Std(Errors);
		int nCutsBefore = Proxy.f_Cuts();
		Proxy.f_SetFault("cut");
		int nCalls = 0;
		auto NextOther = std::chrono::steady_clock::now();
		auto fBetweenPages = [&] {
			if (++nCalls == Case.m_nThrowAfter)
				throw CStop();
			if (Case.m_bOtherAnswers && std::chrono::steady_clock::now() >= NextOther)
			{
				CRegistryMulti Base;
				Other.f_LDAPQuery(Base, mc_pPeople, "", "", fg_Names({"ou"}), fg_Text(1), mc_TimeLimit);
				++nOtherAnswers;
				NextOther = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
			}
		};
		Connection.f_SetBetweenPages([pBetweenPages = &fBetweenPages] { (*pBetweenPages)(); });
		auto Start = std::chrono::steady_clock::now();
		uint32_t Code = 0;
		bool bStopped = false;
		try
		{
			CRegistryMulti Result;
			Connection.f_LDAPQuery(Result, mc_pPeople, "", Case.m_pScope, fg_Names({"cn"}), fg_Text(1), mc_TimeLimit);
		}
		catch (CLDAPException const &_Exception)
		{
			Code = _Exception.f_GetErrorCode();
		}
		catch (CStop const &)
		{
			bStopped = true;
		}
		double Seconds = fg_Since(Start);
		EXPECT_GT(Proxy.f_Cuts(), nCutsBefore) << "the proxy cut nothing: the row shows nothing";
		if (Case.m_nThrowAfter)
		{
			EXPECT_TRUE(bStopped);
			EXPECT_LT(Seconds, 2.0);
		}
		else
		{
			// Within the limit and the grace (the client may give up a message that does not end by itself first).
			EXPECT_EQ(Code, uint32_t(LDAP_TIMEOUT));
			EXPECT_LT(Seconds, double(mc_TimeLimit) + CLDAPThreadCall::mc_GraceSeconds + 2.0);
			EXPECT_GE(nCalls, 5) << "the between-pages call did not come while the answer was awaited";
			if (Case.m_bOtherAnswers)
			{
				EXPECT_GE(nOtherAnswers, 3);
				EXPECT_FALSE(Connection.f_GetGate()->f_IsUnreachable()) << "a server that answered meanwhile was taken for silent";
			}
			else
				EXPECT_TRUE(Connection.f_GetGate()->f_IsUnreachable());
		}
		// A call given up (the throw, or the limit) took the handle with it, and has left the client.
		if (bStopped)
			EXPECT_EQ(Connection.f_GetHandle(), nullptr);
		// It leaves as its shut-down connection ends the client's wait: at once on a quiet machine, seconds
		// on a starved one; a call that stays is what fails here.
		auto GivenUpAt = std::chrono::steady_clock::now();
		auto Deadline = GivenUpAt + std::chrono::seconds(30);
		while (Connection.f_GetGate()->f_GetGivenUp() > 0 && std::chrono::steady_clock::now() < Deadline)
			Sleep(20);
		EXPECT_EQ(Connection.f_GetGate()->f_GetGivenUp(), 0) << "the given-up call is still inside the client after " << fg_Since(GivenUpAt) << " s";
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
		Connection.f_SetBetweenPages({});
	}
}

// What a message cut short costs the process: the proxy's answer announces 2 GB and brings nothing more.
// The client allocates the announced length at once, and Wine's recv writes to every page of the buffer it
// is asked to fill before it looks at the socket; with the client's reads in slices (ldap_client_reads.h)
// only the slice is written. For a run's paged search and for a login's look-up (at most two entries, the
// login's time limit, the stop handle as its wake): the search ends "Timeout" and its connection is
// closed; the process's private bytes (under Wine its anonymous memory) grow by far less than the hundreds
// of MB the whole message would take, while the call waits and until the connection is released (no call
// left inside the client, the proxy has seen the connection's end, no more threads than before). Without
// the slices the peak is the whole 2 GB, reached before the connection can be released, however fast the
// machine (measured: +2 GB, released 17-25 s after the time-out at a load of 48).
TEST(LDAPWaits, MessageCutShortCostsNoMemory)
{
	ASSERT_TRUE(fg_BoundClientReads()) << "the client's reads are not in slices: Wine's wldap32 imports recv from ws2_32 by name";
	// The fault is gigabytes; the process's own allocations meanwhile a few MB.
	constexpr int64_t mc_Bound = 256ll << 20;
	CRangeProxy Proxy(g_pServer->f_Port(), mc_RangeLimit);
	HANDLE hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	ASSERT_NE(hStop, nullptr);
	struct CCase
	{
		char const *m_pWhat;
		bool m_bLookUp;
	};
	CCase const Cases[] = {
		{"a run's paged search", false},
		{"a login's look-up", true},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		Proxy.f_SetFault("none");
		CLDAPConnection Connection(fg_ServerSettings(Proxy.f_Port()));
		CStr Errors;
		ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
		CRegistryMulti Result;
		bool bMore = false;
		ULONG const Limit = Case.m_bLookUp ? CLDAPConnection::mc_LoginTimeLimitSeconds : mc_TimeLimit;
		auto fSearch = [&] {
			if (Case.m_bLookUp)
				Connection.f_LDAPQueryAtMost(Result, mc_pPeople, "(cn=u00007)", "SubTree", fg_Names({"cn"}), fg_Text(1), Limit, 2, bMore);
			else
				Connection.f_LDAPQuery(Result, mc_pPeople, "", "OneLevel", fg_Names({"cn"}), fg_Text(1), Limit);
		};
		// The same search answered first: what a healthy answer leaves allocated is in the baseline.
		ASSERT_NO_THROW(fSearch());
		ASSERT_EQ(Result.f_CountChildren(), Case.m_bLookUp ? 1 : mc_nPeople);
		int64_t const Before = NVelTest::fg_PrivateBytes();
		int const ThreadsBefore = NVelTest::fg_ThreadCount();
		ASSERT_GT(Before, 0);
		ASSERT_GT(ThreadsBefore, 0);
		int const CutsBefore = Proxy.f_Cuts();
		int const ClosedBefore = Proxy.f_CutsClosed();
		int64_t const SlicedBefore = fg_GetSlicedClientReads();

		int64_t Peak = Before;
		auto fSample = [&Peak] { Peak = std::max(Peak, NVelTest::fg_PrivateBytes()); };
		Connection.f_SetBetweenPages([pSample = &fSample] { (*pSample)(); }, Case.m_bLookUp ? hStop : nullptr);
		Proxy.f_SetFault("cut");
		uint32_t Code = 0;
		try
		{
			fSearch();
		}
		catch (CLDAPException const &_Exception)
		{
			Code = _Exception.f_GetErrorCode();
		}
		Connection.f_SetBetweenPages({});
		int64_t const AtTimeOut = NVelTest::fg_PrivateBytes();
		EXPECT_EQ(Code, uint32_t(LDAP_TIMEOUT));
		EXPECT_EQ(Proxy.f_Cuts(), CutsBefore + 1) << "the proxy cut nothing: the row shows nothing";
		EXPECT_EQ(Connection.f_GetHandle(), nullptr) << "the connection whose answer did not end keeps its handle";

		// Released: each of these is an event; the deadline only keeps a fault from hanging the test.
		auto const TimedOutAt = std::chrono::steady_clock::now();
		auto const Deadline = TimedOutAt + std::chrono::seconds(180);
		auto fReleased = [&] {
			return Connection.f_GetGate()->f_GetGivenUp() == 0 && Proxy.f_CutsClosed() > ClosedBefore && NVelTest::fg_ThreadCount() <= ThreadsBefore;
		};
		while (!fReleased() && std::chrono::steady_clock::now() < Deadline)
		{
			fSample();
			Sleep(20);
		}
		fSample();
		int64_t const After = NVelTest::fg_PrivateBytes();
		EXPECT_TRUE(fReleased()) << "given-up calls inside the client " << Connection.f_GetGate()->f_GetGivenUp() << ", connections closed "
								 << Proxy.f_CutsClosed() - ClosedBefore << ", threads " << NVelTest::fg_ThreadCount() << " (before " << ThreadsBefore
								 << ") after " << fg_Since(TimedOutAt) << " s";
		EXPECT_GT(fg_GetSlicedClientReads(), SlicedBefore) << "the client never asked for the announced length: the row shows nothing";
		EXPECT_LT(Peak - Before, mc_Bound) << "peak " << (Peak >> 20) << " MB, before " << (Before >> 20) << " MB";
		EXPECT_LT(AtTimeOut - Before, mc_Bound) << "at the time-out " << (AtTimeOut >> 20) << " MB, before " << (Before >> 20) << " MB";
		EXPECT_LT(After - Before, mc_Bound) << "after " << (After >> 20) << " MB, before " << (Before >> 20) << " MB";
		// What the cut answer covered was not read: the next search of the connection says so at once (no
		// search that found nothing), until the connection is bound again.
		uint32_t NextCode = 0;
		try
		{
			fSearch();
		}
		catch (CLDAPException const &_Exception)
		{
			NextCode = _Exception.f_GetErrorCode();
		}
		EXPECT_EQ(NextCode, uint32_t(LDAP_TIMEOUT));
		std::printf("  %s: private bytes before %lld KB, peak +%lld KB, at the time-out +%lld KB, released +%lld KB %.2f s later\n", Case.m_pWhat,
			(long long)(Before >> 10), (long long)((Peak - Before) >> 10), (long long)((AtTimeOut - Before) >> 10), (long long)((After - Before) >> 10),
			fg_Since(TimedOutAt));
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
	}
	CloseHandle(hStop);
}

// The slices bound what a read asks for, not what a message may hold: a group of 5,000 members (one message
// of about 240 KB, several slices) is read whole, by a base read and by a paged search of its branch.
TEST(LDAPWaits, MessageLongerThanAReadSliceIsReadWhole)
{
	ASSERT_TRUE(fg_BoundClientReads());
	CLDAPConnection Connection(fg_ServerSettings(g_pServer->f_Port()));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Base;
		char const *m_pScope;
		char const *m_pFilter;
	} const Cases[] = {
		{"a base read", fg_Group(mc_nLargeGroup), "", ""},
		{"a paged search", mc_pGroups, "OneLevel", "(cn=w5000)"},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		int64_t const SlicedBefore = fg_GetSlicedClientReads();
		CRegistryMulti Result;
		ASSERT_NO_THROW(Connection.f_LDAPQuery(Result, Case.m_Base.c_str(), Case.m_pFilter, Case.m_pScope, fg_Names({"member"}), fg_Text(1), mc_TimeLimit));
		ASSERT_EQ(Result.f_CountChildren(), 1);
		std::vector<std::string> Members;
		for (auto &Value : *Result.f_GetFirstChild())
		{
			if (Value.f_GetKey() == CMStr("member"))
				Members.push_back(fg_Std(Value.f_GetValue()));
		}
		ASSERT_EQ(Members.size(), size_t(mc_nLargeGroup));
		EXPECT_EQ(Members.front(), "cn=member-number-0,ou=People,dc=vel,dc=test");
		EXPECT_EQ(Members.back(), "cn=member-number-" + std::to_string(mc_nLargeGroup - 1) + ",ou=People,dc=vel,dc=test");
		EXPECT_GT(fg_GetSlicedClientReads(), SlicedBefore) << "the message came in one read: the row shows nothing";
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
	}
}
