// Paged searches over many entries: every entry arrives exactly once, a server that goes away part
// way through a search gives the search error and an empty result, never a partial one, and the
// connection counts the requests the way the server (its monitor) does.

#include "authintegration/ldap/test/ldap_test_support.h"

#include "testenv/slapd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace NAuthIntegration;
using namespace NLDAPTest;
using NVelTest::CSlapd;

namespace
{
	constexpr char const *mc_pMany = "ou=Many,dc=vel,dc=test";

	CRegistryPreserve fg_Settings(CSlapd const &_Server)
	{
		return fg_ServerSettings(_Server.f_Port());
	}

	NVel::NContainer::TCVector<CStr> fg_Attributes()
	{
		NVel::NContainer::TCVector<CStr> Names;
		Names.f_Insert(CStr("cn"));
		Names.f_Insert(CStr("objectGUID"));
		return Names;
	}

	NVel::NContainer::TCVector<bool> fg_Binary()
	{
		NVel::NContainer::TCVector<bool> Flags;
		Flags.f_Insert(false);
		Flags.f_Insert(true);
		return Flags;
	}

	// Searches made from inside another one's between-pages call, as a login's look-up is: a base read,
	// a one-level search and a subtree search larger than a page, each with the entries it must find.
	struct CInner
	{
		std::string m_BaseDN;
		char const *m_pFilter;
		char const *m_pScope;
		int m_nEntries;
	};
	std::vector<CInner> const &fg_InnerSearches()
	{
		static std::vector<CInner> const s_Searches = {
			{std::string("cn=u00123,") + mc_pMany, "", "", 1},
			{mc_pMany, "(cn=u0020*)", "OneLevel", 10},
			{mc_pMany, "(objectClass=inetOrgPerson)", "SubTree", 350},
		};
		return s_Searches;
	}

	// One of them on _Connection; what went wrong, if anything, into io_Faults.
	void fg_SearchInner(CLDAPConnection &_Connection, CInner const &_Case, std::vector<std::string> &io_Faults)
	{
		CRegistryMulti Found;
		try
		{
			_Connection.f_LDAPQuery(Found, _Case.m_BaseDN.c_str(), _Case.m_pFilter, _Case.m_pScope, fg_Attributes(), fg_Binary(),
				CLDAPConnection::mc_LoginTimeLimitSeconds);
			if (Found.f_CountChildren() != _Case.m_nEntries)
				io_Faults.push_back(_Case.m_BaseDN + " " + _Case.m_pFilter + ": " + std::to_string(Found.f_CountChildren()) + " entries");
		}
		catch (CLDAPException const &_Exception)
		{
			io_Faults.push_back(_Case.m_BaseDN + ": " + fg_Std(CStr(_Exception.f_GetErrorStr())));
		}
	}
}

TEST(LDAPPagedSearch, TenThousandEntriesEachOnce)
{
	CSlapd Server;
	std::map<std::string, std::string> GUIDs;
	Server.f_AddLdif(CSlapd::fs_PeopleLdif("Many", 10000, 0x9e3779b9u, false, &GUIDs));

	CLDAPConnection Connection(fg_Settings(Server));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	int nPages = 0;
	mint nLast = 0;
	Connection.f_SetPageObserver([&](mint _nEntries) {
		++nPages;
		EXPECT_LE(_nEntries - nLast, mint(CLDAPConnection::mc_PageSize));
		nLast = _nEntries;
	});
	CRegistryMulti Result;
	ASSERT_TRUE(Connection.f_LDAPQuery(Result, mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary()));
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
	EXPECT_EQ(Result.f_GetInvariantFault(), nullptr);
	EXPECT_GE(nPages, 100);
	EXPECT_EQ(nLast, 10000);

	ASSERT_EQ(Result.f_CountChildren(), 10000);
	size_t nMatched = 0;
	std::string Previous;
	for (auto &Entry : Result)
	{
		std::string DN = fg_Std(Entry.f_GetKey());
		EXPECT_NE(DN, Previous) << "twice: " << DN;
		Previous = DN;
		auto Found = GUIDs.find(DN);
		ASSERT_NE(Found, GUIDs.end()) << DN;
		auto *pGUID = Entry.f_FindChild(CMStr("objectGUID"));
		ASSERT_NE(pGUID, nullptr) << DN;
		EXPECT_EQ(fg_Std(pGUID->f_GetValue()), Found->second) << DN;
		nMatched += fg_Std(pGUID->f_GetValue()) == Found->second;
	}
	EXPECT_EQ(nMatched, GUIDs.size());
}

TEST(LDAPPagedSearch, ServerGoneMidSearch)
{
	CSlapd Server;
	std::map<std::string, std::string> GUIDs;
	Server.f_AddLdif(CSlapd::fs_PeopleLdif("Many", 350, 0x9e3779b9u, false, &GUIDs));

	CLDAPConnection Connection(fg_Settings(Server));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	int nPages = 0;
	Connection.f_SetPageObserver([&](mint) {
		if (++nPages == 1)
			Server.f_Kill();
	});
	CRegistryMulti Result;
	Result.f_AddChild(CMStr("from an earlier search"));
	bool bThrown = false;
	try
	{
		Connection.f_LDAPQuery(Result, mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary());
	}
	catch (CLDAPException const &_Exception)
	{
		bThrown = true;
		uint32_t Code = _Exception.f_GetErrorCode();
		EXPECT_NE(Code, 0u);
		std::string Expected = std::string("LDAP Server: '127.0.0.1' BaseDN: '") + mc_pMany + "' SearchFilter: '(objectClass=inetOrgPerson)' ServerError: '"
			+ fg_Std(Connection.f_GetServerErrorText(Connection.f_GetHandle())) + "' - " + fg_Std(Connection.f_GetErrorText(Code));
		EXPECT_EQ(fg_Std(CStr(_Exception.f_GetErrorStr())), Expected);
	}
	EXPECT_TRUE(bThrown);
	EXPECT_EQ(nPages, 1);
	EXPECT_EQ(Result.f_CountChildren(), 0);
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
}

// The same search handed on a page at a time: every page at most a page's size, every entry once
// with the values the whole search gives, each page's tree emptied after it; a server that goes away
// part way throws after the pages before it were handed on.
TEST(LDAPPagedSearch, PagesHandedOnHoldWhatTheWholeSearchHolds)
{
	CSlapd Server;
	Server.f_AddLdif(CSlapd::fs_PeopleLdif("Many", 350, 0x9e3779b9u, false));
	CLDAPConnection Connection(fg_Settings(Server));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);

	CRegistryMulti Whole;
	ASSERT_TRUE(Connection.f_LDAPQuery(Whole, mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary()));
	std::map<std::string, std::string> Expected;
	for (auto &Entry : Whole)
		Expected[fg_Std(Entry.f_GetKey())] = fg_Std(Entry.f_FindChild(CMStr("cn"))->f_GetValue()) + "|" + fg_Std(Entry.f_FindChild(CMStr("objectGUID"))->f_GetValue());

	std::map<std::string, std::string> Paged;
	int nPages = 0;
	ASSERT_TRUE(Connection.f_LDAPQueryPages(mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary(), [&](CRegistryMulti &_Page) {
		++nPages;
		EXPECT_LE(_Page.f_CountChildren(), mint(CLDAPConnection::mc_PageSize));
		EXPECT_EQ(_Page.f_GetInvariantFault(), nullptr);
		for (auto &Entry : _Page)
		{
			bool bNew = Paged.emplace(fg_Std(Entry.f_GetKey()),
				fg_Std(Entry.f_FindChild(CMStr("cn"))->f_GetValue()) + "|" + fg_Std(Entry.f_FindChild(CMStr("objectGUID"))->f_GetValue())).second;
			EXPECT_TRUE(bNew) << "twice: " << fg_Std(Entry.f_GetKey());
		}
	}));
	EXPECT_GE(nPages, 4);
	EXPECT_EQ(Paged, Expected);
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);

	int nHanded = 0;
	bool bThrown = false;
	try
	{
		Connection.f_LDAPQueryPages(mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary(), [&](CRegistryMulti &) {
			if (++nHanded == 1)
				Server.f_Kill();
		});
	}
	catch (CLDAPException const &)
	{
		bThrown = true;
	}
	EXPECT_TRUE(bThrown);
	EXPECT_EQ(nHanded, 1);
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
}

// The connection's count of search requests is what the server answered: one per page, one per base
// read, failures included, and nothing for the call that finds the pages at an end. The query
// observer sees each search before it goes out.
TEST(LDAPPagedSearch, RequestsCountedAsTheServerAnswersThem)
{
	CSlapd Server(CSlapd::fs_LiveConfig());
	std::map<std::string, std::string> GUIDs;
	Server.f_AddLdif(CSlapd::fs_PeopleLdif("Many", 350, 0x9e3779b9u, false, &GUIDs));

	CLDAPConnection Connection(fg_Settings(Server));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	int nPages = 0;
	Connection.f_SetPageObserver([&](mint) { ++nPages; });
	std::vector<std::string> Queries;
	Connection.f_SetQueryObserver([&](CStr const &_BaseDN, CStr const &_Scope) { Queries.push_back(fg_Std(_BaseDN) + "|" + fg_Std(_Scope)); });

	int64_t ServerBefore = Server.f_CompletedSearches();
	int64_t Before = Connection.f_GetSearchRequests();
	CRegistryMulti Result;
	ASSERT_TRUE(Connection.f_LDAPQuery(Result, mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary()));
	EXPECT_EQ(Result.f_CountChildren(), 350);
	// The handle's first search reads the root DSE first (whether the server takes the domain-scope control).
	EXPECT_EQ(Connection.f_GetSearchRequests() - Before, nPages + 1);
	std::vector<std::string> Expected{std::string(mc_pMany) + "|OneLevel"};
	for (char const *pName : {"u00000", "u00100", "u00349"})
	{
		std::string DN = std::string("cn=") + pName + "," + mc_pMany;
		ASSERT_TRUE(Connection.f_LDAPQuery(Result, DN.c_str(), CStr(), CStr(), fg_Attributes(), fg_Binary()));
		EXPECT_EQ(Result.f_CountChildren(), 1);
		Expected.push_back(DN + "|");
	}
	std::string Missing = std::string("cn=nobody,") + mc_pMany;
	EXPECT_THROW(Connection.f_LDAPQuery(Result, Missing.c_str(), CStr(), CStr(), fg_Attributes(), fg_Binary()), CLDAPException);
	Expected.push_back(Missing + "|");
	int64_t Requests = Connection.f_GetSearchRequests() - Before;
	// The server counts the first question about its count too.
	int64_t ServerAnswered = Server.f_CompletedSearches() - ServerBefore - 1;

	EXPECT_EQ(nPages, 4 + 3);
	EXPECT_EQ(Requests, 1 + 4 + 3 + 1);
	EXPECT_EQ(Requests, ServerAnswered);
	EXPECT_EQ(Queries, Expected);
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
}

// Between two pages of a search (where the synchronisation answers logins) the same connection is
// searched again, with a base read, a one-level and a subtree search that is itself larger than a page:
// each gets its own entries and the open search still returns every entry once. What the between-pages
// call throws ends the search with nothing open, and the next search pages as before.
TEST(LDAPPagedSearch, SearchesBetweenPagesLeaveTheOpenSearchWhole)
{
	CSlapd Server;
	std::map<std::string, std::string> GUIDs;
	Server.f_AddLdif(CSlapd::fs_PeopleLdif("Many", 350, 0x9e3779b9u, false, &GUIDs));

	CLDAPConnection Connection(fg_Settings(Server));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);

	std::vector<CInner> const &Inner = fg_InnerSearches();
	// What the between-pages call sees, behind one pointer (a stored call holds at most three words).
	struct CBetween
	{
		CLDAPConnection &m_Connection;
		std::vector<CInner> const &m_Inner;
		int m_nCalls = 0;
		std::vector<std::string> m_Faults;
	} Between{Connection, Inner};
	Connection.f_SetBetweenPages([pBetween = &Between] {
		CBetween &B = *pBetween;
		EXPECT_TRUE(B.m_Connection.f_IsInUse());
		fg_SearchInner(B.m_Connection, B.m_Inner[size_t(B.m_nCalls++) % B.m_Inner.size()], B.m_Faults);
	});
	CRegistryMulti Result;
	ASSERT_TRUE(Connection.f_LDAPQuery(Result, mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary()));
	EXPECT_GE(Between.m_nCalls, 4);
	EXPECT_TRUE(Between.m_Faults.empty()) << Between.m_Faults.front();
	ASSERT_EQ(Result.f_CountChildren(), 350);
	for (auto const &[DN, GUID] : GUIDs)
	{
		CRegistryMulti const *pEntry = Result.f_FindChild(CMStr(DN.c_str()));
		ASSERT_NE(pEntry, nullptr) << DN;
		auto *pGUID = pEntry->f_FindChild(CMStr("objectGUID"));
		ASSERT_NE(pGUID, nullptr) << DN;
		EXPECT_EQ(fg_Std(pGUID->f_GetValue()), GUID) << DN;
	}
	EXPECT_FALSE(Connection.f_IsInUse());
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);

	// A throw between pages: out of the search, nothing left open.
	struct CStop
	{
	};
	Connection.f_SetBetweenPages([] { throw CStop(); });
	EXPECT_THROW(Connection.f_LDAPQuery(Result, mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary()), CStop);
	EXPECT_FALSE(Connection.f_IsInUse());
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
	Connection.f_SetBetweenPages({});
	// A throw while a page was awaited gave the handle up with the page's call.
	if (!Connection.f_GetHandle())
		ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	int nPages = 0;
	Connection.f_SetPageObserver([pPages = &nPages](mint) { ++*pPages; });
	ASSERT_TRUE(Connection.f_LDAPQuery(Result, mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary()));
	EXPECT_EQ(Result.f_CountChildren(), 350);
	EXPECT_EQ(nPages, 4);
}

// A page the server is slow to send does not hold the caller: the server stops answering after the
// first page, and the between-pages call (where a login is answered) keeps coming while the next page
// is awaited; once the server answers again, the search ends with every entry once. A client call
// that waited for the whole page would see no call until the watchdog thawed the server.
TEST(LDAPPagedSearch, BetweenPagesCallsComeWhileAPageIsAwaited)
{
	CSlapd Server;
	Server.f_AddLdif(CSlapd::fs_PeopleLdif("Many", 350, 0x9e3779b9u, false));
	CLDAPConnection Connection(fg_Settings(Server));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);

	struct CState
	{
		CSlapd &m_Server;
		std::unique_ptr<NVelTest::CFrozenSlapd> m_pFrozen;
		int m_nPages = 0;
		int m_nWhileFrozen = 0;
		int m_nPagesWhenThawed = -1;
	} State{Server};
	int const nCallsWhileFrozen = 20;
	Connection.f_SetPageObserver([pState = &State](mint) {
		if (++pState->m_nPages == 1)
			pState->m_pFrozen = std::make_unique<NVelTest::CFrozenSlapd>(pState->m_Server, 30.0);
	});
	Connection.f_SetBetweenPages([pState = &State, nCallsWhileFrozen] {
		if (!pState->m_pFrozen || pState->m_nPagesWhenThawed >= 0)
			return;
		if (++pState->m_nWhileFrozen == nCallsWhileFrozen)
		{
			pState->m_nPagesWhenThawed = pState->m_nPages;
			pState->m_pFrozen->f_Thaw();
		}
	});
	CRegistryMulti Result;
	ASSERT_TRUE(Connection.f_LDAPQuery(Result, mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary()));
	ASSERT_TRUE(State.m_pFrozen);
	EXPECT_FALSE(State.m_pFrozen->f_ThawedByWatchdog());
	EXPECT_EQ(State.m_nWhileFrozen, nCallsWhileFrozen);
	// The calls came while the second page was awaited, not after it.
	EXPECT_EQ(State.m_nPagesWhenThawed, 1);
	EXPECT_EQ(State.m_nPages, 4);
	EXPECT_EQ(Result.f_CountChildren(), 350);
	EXPECT_FALSE(Connection.f_IsInUse());
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
}

// A search made while a page of the open search is on its way (a login's look-up during a run's
// reading) is answered on a second connection to the server, not behind the rest of the page on this
// one: the server holds one connection more then, whatever the number of such searches, and none once
// the paged search has ended. Its answers are its own, its failure is this connection's, and the open
// search still returns every entry once. Deterministic: the server is frozen after the first page, so
// the second page is awaited when the between-pages call thaws it and searches.
TEST(LDAPPagedSearch, SearchesWhileAPageIsAwaitedGoToASecondConnection)
{
	CSlapd Server(CSlapd::fs_LiveConfig());
	Server.f_AddLdif(CSlapd::fs_PeopleLdif("Many", 350, 0x9e3779b9u, false));
	CLDAPConnection Connection(fg_Settings(Server));
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	int64_t const Alone = Server.f_OpenConnections();

	struct CState
	{
		CSlapd &m_Server;
		CLDAPConnection &m_Connection;
		std::unique_ptr<NVelTest::CFrozenSlapd> m_pFrozen;
		int m_nCalls = 0;
		bool m_bSearched = false;
		std::vector<std::string> m_Faults;
		int64_t m_OpenDuring = -1;
		uint32_t m_MissingCode = 0;
		CLDAPConnection *m_pMissingConnection = nullptr;
	} State{Server, Connection};
	Connection.f_SetPageObserver([pState = &State](mint _nEntries) {
		if (_nEntries == mint(CLDAPConnection::mc_PageSize))
			pState->m_pFrozen = std::make_unique<NVelTest::CFrozenSlapd>(pState->m_Server, 30.0);
	});
	Connection.f_SetBetweenPages([pState = &State] {
		CState &S = *pState;
		// The first call after the first page's: the second page has been asked for by then.
		if (!S.m_pFrozen || S.m_bSearched || !S.m_Connection.f_IsInUse())
			return;
		if (++S.m_nCalls < 2)
			return;
		S.m_bSearched = true;
		S.m_pFrozen->f_Thaw();
		for (CInner const &Case : fg_InnerSearches())
			fg_SearchInner(S.m_Connection, Case, S.m_Faults);
		try
		{
			CRegistryMulti Inner;
			S.m_Connection.f_LDAPQuery(Inner, (std::string("cn=nobody,") + mc_pMany).c_str(), "", "", fg_Attributes(), fg_Binary(),
				CLDAPConnection::mc_LoginTimeLimitSeconds);
		}
		catch (CLDAPException const &_Exception)
		{
			S.m_MissingCode = _Exception.f_GetErrorCode();
			S.m_pMissingConnection = _Exception.f_GetConnection();
		}
		S.m_OpenDuring = S.m_Server.f_OpenConnections();
		if (S.m_Connection.f_GetInvariantFault())
			S.m_Faults.push_back(S.m_Connection.f_GetInvariantFault());
	});
	CRegistryMulti Result;
	ASSERT_TRUE(Connection.f_LDAPQuery(Result, mc_pMany, "(objectClass=inetOrgPerson)", "OneLevel", fg_Attributes(), fg_Binary()));
	ASSERT_TRUE(State.m_bSearched);
	EXPECT_FALSE(State.m_pFrozen->f_ThawedByWatchdog());
	EXPECT_TRUE(State.m_Faults.empty()) << State.m_Faults.front();
	EXPECT_EQ(State.m_OpenDuring, Alone + 1);
	EXPECT_EQ(State.m_MissingCode, uint32_t(LDAP_NO_SUCH_OBJECT));
	EXPECT_EQ(State.m_pMissingConnection, &Connection);
	EXPECT_EQ(Result.f_CountChildren(), 350);
	// The server notices the second connection's close a moment after the client has let go of it.
	int64_t OpenAfter = Server.f_OpenConnections();
	for (auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10); OpenAfter != Alone && std::chrono::steady_clock::now() < Until;)
		OpenAfter = Server.f_OpenConnections();
	EXPECT_EQ(OpenAfter, Alone);
	EXPECT_FALSE(Connection.f_IsInUse());
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
}
