// LDAPS through the platform's client: what it reads and where it stops. Answers whose messages each fit
// one TLS record are read (slapd's records of 16 KB, one message at a time, and the ranging proxy as a
// server that writes a whole answer in 1 KB records as Samba does: small entries in pages fit, because a
// page over SSL holds one entry); an answer with a message spanning records that do not arrive together
// makes the client wait for ever, which the connection bounds: the search fails with "Timeout" naming the likely
// cause within the time limit and a little more, the handle is given up, and the connection binds and
// reads again. A server that goes away after the bind gives "Server Down" with the same hint.
//
// The time limit is 4 s: with 1 or 2 s the client itself answers "Timeout" now and then within tens of
// milliseconds (measured: 18 of 200 small searches at 1 s, 1 of 200 at 2 s, none from 4 s on).

#include "authintegration/ldap/ldap_thread_calls.h"
#include "authintegration/ldap/test/ldap_test_support.h"

#include "testenv/file_environment.h"
#include "testenv/range_proxy.h"
#include "testenv/slapd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace NAuthIntegration;
using namespace NLDAPTest;
using NVelTest::CRangeProxy;
using NVelTest::CSlapd;

namespace
{
	constexpr char const *mc_pGroups = "ou=Groups,dc=vel,dc=test";
	constexpr char const *mc_pSmall = "ou=Small,dc=vel,dc=test";
	constexpr int mc_nSmall = 150;
	// About 0.5 KB, 3 KB and 28 KB entries.
	constexpr int mc_GroupSizes[] = {10, 60, 600};

	std::string fg_Group(int _nMembers)
	{
		return "cn=g" + std::to_string(_nMembers) + "," + mc_pGroups;
	}

	CSlapd *g_pServer = nullptr;
	CRangeProxy *g_pSmallRecords = nullptr;

	class CServers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pServer = std::make_unique<CSlapd>();
				std::string Ldif = CSlapd::fs_PeopleLdif("Small", mc_nSmall, 0x51u, false);
				Ldif += std::string("dn: ") + mc_pGroups + "\nobjectClass: organizationalUnit\nou: Groups\n\n";
				for (int n : mc_GroupSizes)
				{
					Ldif += "dn: " + fg_Group(n) + "\nobjectClass: groupOfNames\ncn: g" + std::to_string(n) + "\n";
					for (int i = 0; i < n; ++i)
						Ldif += "member: cn=member-number-" + std::to_string(i) + ",ou=People,dc=vel,dc=test\n";
					Ldif += "\n";
				}
				m_pServer->f_AddLdif(Ldif);
				m_pSmallRecords = std::make_unique<CRangeProxy>(m_pServer->f_Port(), 1000000, CRangeProxy::fs_TLS(*m_pServer, 1024));
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pServer = m_pServer.get();
			g_pSmallRecords = m_pSmallRecords.get();
		}
		void TearDown() override
		{
			g_pServer = nullptr;
			g_pSmallRecords = nullptr;
			m_pSmallRecords.reset();
			m_pServer.reset();
		}

	private:
		std::unique_ptr<CSlapd> m_pServer;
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

	struct CPeer
	{
		char const *m_pName;
		int m_Port;
		bool m_bSSL;
	};

	std::vector<CPeer> fg_Peers()
	{
		return {{"slapd, plain", g_pServer->f_Port(), false}, {"slapd over SSL (16 KB records)", g_pServer->f_SslPort(), true},
			{"1 KB records over SSL", g_pSmallRecords->f_Port(), true}};
	}

	// The member count of a group read alone, or -1 with the exception's code and text.
	int fg_ReadGroup(CLDAPConnection &_Connection, int _nMembers, uint32_t &o_Code, std::string &o_Text, ULONG _TimeLimit)
	{
		CRegistryMulti Result;
		try
		{
			_Connection.f_LDAPQuery(Result, fg_Group(_nMembers).c_str(), "", "", fg_Names({"member"}), fg_Text(1), _TimeLimit);
		}
		catch (CLDAPException const &_Exception)
		{
			o_Code = _Exception.f_GetErrorCode();
			o_Text = _Exception.f_GetMessage();
			return -1;
		}
		CRegistryMulti const *pEntry = Result.f_GetFirstChild();
		if (!pEntry)
			return 0;
		int nValues = 0;
		for (auto Iterator = pEntry->f_FindFirstChild(CMStr("member")); Iterator && Iterator->f_GetKey() == CMStr("member"); ++Iterator)
			++nValues;
		return nValues;
	}
}

// Each peer: the small entries in pages, every group whose entry fits the peer's records whole, and a
// group too large for them failing within the time limit and the grace, with the hint; the connection
// binds again and reads the small group.
TEST(LDAPOverSSL, ReadsWhatFitsARecordAndGivesUpOnTheRestInTime)
{
	ULONG const TimeLimit = 4;
	double const Bound = double(TimeLimit) + CLDAPThreadCall::mc_GraceSeconds + 5.0;
	enum EOutcome
	{
		EOutcome_Read,
		EOutcome_GivenUp,
		// slapd writes a message's records at once: the client mostly finds them apart and hangs
		// (measured: every one of 19 reads of 28 KB), but may find them together and read the entry.
		EOutcome_ReadOrGivenUp,
	};
	struct CCase
	{
		size_t m_iPeer;
		int m_nMembers;
		EOutcome m_Outcome;
	};
	CCase const c_Cases[] = {
		{0, 10, EOutcome_Read}, {0, 60, EOutcome_Read}, {0, 600, EOutcome_Read}, // plain LDAP has no such limit
		{1, 10, EOutcome_Read}, {1, 60, EOutcome_Read}, {1, 600, EOutcome_ReadOrGivenUp}, // 28 KB over 16 KB records
		{2, 10, EOutcome_Read}, {2, 60, EOutcome_GivenUp},                               // 3 KB over 1 KB records, sent apart
	};
	auto Peers = fg_Peers();
	for (auto const &Case : c_Cases)
	{
		CPeer const &Peer = Peers[Case.m_iPeer];
		std::string Label = std::string(Peer.m_pName) + ", g" + std::to_string(Case.m_nMembers);
		SCOPED_TRACE(Label);
		CLDAPConnection Connection(fg_ServerSettings(Peer.m_Port, Peer.m_bSSL));
		CStr Errors;
		ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);

		CRegistryMulti Small;
		try
		{
			ASSERT_TRUE(Connection.f_LDAPQuery(Small, mc_pSmall, "(objectClass=inetOrgPerson)", "OneLevel", fg_Names({"cn", "objectGUID"}), fg_Text(2), TimeLimit));
		}
		catch (CLDAPException const &_Exception)
		{
			FAIL() << "the small entries: " << _Exception.f_GetMessage();
		}
		EXPECT_EQ(Small.f_CountChildren(), mc_nSmall);

		uint32_t Code = 0;
		std::string Text;
		auto Start = std::chrono::steady_clock::now();
		int nMembers = fg_ReadGroup(Connection, Case.m_nMembers, Code, Text, TimeLimit);
		double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
		if (Case.m_Outcome == EOutcome_Read || (Case.m_Outcome == EOutcome_ReadOrGivenUp && nMembers >= 0))
		{
			EXPECT_EQ(nMembers, Case.m_nMembers) << Text;
			EXPECT_EQ(Connection.f_GetGivenUp(), 0);
			continue;
		}
		EXPECT_EQ(nMembers, -1);
		EXPECT_EQ(Code, uint32_t(LDAP_TIMEOUT));
		EXPECT_LT(Seconds, Bound);
		EXPECT_GE(Seconds, double(TimeLimit));
		EXPECT_EQ(Text, "LDAP Server: '127.0.0.1' BaseDN: '" + fg_Group(Case.m_nMembers) + "' SearchFilter: '' ServerError: '' - "
							+ fg_Std(Connection.f_GetErrorText(LDAP_TIMEOUT)) + " (nothing was heard within 6 s over SSL, so the connection was given up: the LDAP"
							+ " client waits for ever for an answer that spans more than one TLS record, an entry larger than about 16 KB from slapd or 1 KB"
							+ " from Samba; read such a server over plain LDAP)");
		EXPECT_EQ(Connection.f_GetHandle(), nullptr);
		EXPECT_FALSE(Connection.f_IsBound());
		EXPECT_EQ(Connection.f_GetGivenUp(), 1);
		// Given up, its connection shut down: the call leaves the client at once, its place in the server's
		// count of given-up calls with it.
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (Connection.f_GetGate()->f_GetGivenUp() > 0 && std::chrono::steady_clock::now() < Deadline)
			Sleep(20);
		EXPECT_EQ(Connection.f_GetGate()->f_GetGivenUp(), 0) << "the given-up SSL call is still inside the client";

		// A search without a handle is refused at once, as the time-out that took it (never as a search that
		// found nothing); bound again, the connection reads what fits.
		CRegistryMulti Nothing;
		uint32_t NextCode = 0;
		try
		{
			Connection.f_LDAPQuery(Nothing, mc_pSmall, "", "", fg_Names({"cn"}), fg_Text(1));
		}
		catch (CLDAPException const &_Exception)
		{
			NextCode = _Exception.f_GetErrorCode();
		}
		EXPECT_EQ(NextCode, uint32_t(LDAP_TIMEOUT));
		ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
		EXPECT_EQ(fg_ReadGroup(Connection, 10, Code, Text, TimeLimit), 10) << Text;
	}
}

// A search made from the between-pages call (a login's look-up during a run's search) that is given up.
// Made while a page is on its way, it goes to a second connection (the handle is inside the page call's
// thread) and takes only that one with it: the open search reads on to its end. Made between two pages, it
// is made on the handle and takes it with it: the open search then fails as the connection lost, it does
// not go on with a handle that is gone.
TEST(LDAPOverSSL, GivenUpSearchFromTheBetweenPagesCall)
{
	struct CCase
	{
		char const *m_pWhen;
		bool m_bBetweenPages;
		uint32_t m_OuterCode;
		mint m_nEntries;
		bool m_bHandleKept;
	} const Cases[] = {
		{"while a page is on its way", false, 0, mint(mc_nSmall), true},
		{"between two pages", true, uint32_t(LDAP_SERVER_DOWN), 0, false},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhen);
		CLDAPConnection Connection(fg_ServerSettings(g_pSmallRecords->f_Port(), true));
		CStr Errors;
		ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
		struct CNested
		{
			CLDAPConnection &m_Connection;
			bool m_bBetweenPages;
			bool m_bPageRead = false;
			int m_nSearches = 0;
			uint32_t m_Code = 0;
			std::string m_Text;
			char const *m_pFault = nullptr;
		} Nested{Connection, Case.m_bBetweenPages};
		// The page observer runs right before the between-pages call that follows a page.
		Connection.f_SetPageObserver([&Nested](mint) { Nested.m_bPageRead = true; });
		Connection.f_SetBetweenPages([&Nested] {
			bool bAfterPage = Nested.m_bPageRead;
			Nested.m_bPageRead = false;
			// While a page is on its way another thread's call holds the handle; between two pages none does
			// (the between-pages call also comes between a page's entries: neither of the two).
			bool bWhen = Nested.m_bBetweenPages ? bAfterPage : Nested.m_Connection.f_IsAwaiting();
			if (Nested.m_nSearches > 0 || !bWhen)
				return;
			++Nested.m_nSearches;
			fg_ReadGroup(Nested.m_Connection, 60, Nested.m_Code, Nested.m_Text, 4);
			if (!Nested.m_pFault)
				Nested.m_pFault = Nested.m_Connection.f_GetInvariantFault();
		});
		uint32_t Code = 0;
		std::string Text;
		CRegistryMulti Result;
		try
		{
			Connection.f_LDAPQuery(Result, mc_pSmall, "(objectClass=inetOrgPerson)", "OneLevel", fg_Names({"cn"}), fg_Text(1), 4);
		}
		catch (CLDAPException const &_Exception)
		{
			Code = _Exception.f_GetErrorCode();
			Text = std::string(_Exception.f_GetMessage()) + " (line " + std::to_string(_Exception.f_GetLine()) + ")";
		}
		EXPECT_EQ(Nested.m_nSearches, 1);
		EXPECT_EQ(Nested.m_Code, uint32_t(LDAP_TIMEOUT)) << Nested.m_Text;
		EXPECT_EQ(Nested.m_pFault, nullptr);
		EXPECT_EQ(Code, Case.m_OuterCode) << Text;
		EXPECT_EQ(Result.f_CountChildren(), Case.m_nEntries);
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
		EXPECT_EQ(Connection.f_GetHandle() != nullptr, Case.m_bHandleKept);
	}
}

// "Server Down" on a bound SSL connection carries the hint; on a plain one it does not.
TEST(LDAPOverSSL, ServerDownAfterTheBindSaysWhy)
{
	for (bool bSSL : {false, true})
	{
		SCOPED_TRACE(bSSL ? "SSL" : "plain");
		CSlapd Away;
		Away.f_AddLdif(std::string("dn: ") + mc_pGroups + "\nobjectClass: organizationalUnit\nou: Groups\n\n");
		CLDAPConnection Connection(fg_ServerSettings(bSSL ? Away.f_SslPort() : Away.f_Port(), bSSL));
		CStr Errors;
		ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
		Away.f_Kill();
		uint32_t Code = 0;
		std::string Text;
		EXPECT_EQ(fg_ReadGroup(Connection, 10, Code, Text, 4), -1);
		EXPECT_EQ(Code, uint32_t(LDAP_SERVER_DOWN));
		std::string Expected = "LDAP Server: '127.0.0.1' BaseDN: '" + fg_Group(10) + "' SearchFilter: '' ServerError: '' - "
			+ fg_Std(Connection.f_GetErrorText(LDAP_SERVER_DOWN));
		if (bSSL)
			Expected += " (the server accepted the bind; over SSL the LDAP client loses the connection on an answer that spans more than one TLS"
						" record, an entry larger than about 16 KB from slapd or 1 KB from Samba: read such a server over plain LDAP, unless it"
						" went away)";
		EXPECT_EQ(Text, Expected);
	}
}
