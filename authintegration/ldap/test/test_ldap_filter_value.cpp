// Filter values from outside input, and look-ups that ask for at most a few entries, against slapd with
// its stats log on: what the tests check is the filter the server received and the entries it sent.
//
// A value is escaped on the UTF-16 text the client receives: bytes that are not UTF-8 (an over-long
// "*") become U+FFFD there and reach the server as EF BF BD, never as "*".

#include "authintegration/ldap/ldap_filter_value.h"
#include "authintegration/ldap/test/ldap_test_support.h"

#include "testenv/file_environment.h"
#include "testenv/slapd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace NAuthIntegration;
using namespace NLDAPTest;
using NVelTest::CSlapd;

namespace
{
	CSlapd *g_pServer = nullptr;

	constexpr char const *mc_pPeople = "ou=People,dc=vel,dc=test";

	std::string fg_Person(std::string const &_Cn, std::string const &_Account)
	{
		return "dn: cn=" + _Cn + "," + mc_pPeople + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + _Cn + "\nsn: " + _Cn
			+ "\nsAMAccountName: " + _Account + "\n\n";
	}

	class CServer : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pServer = std::make_unique<CSlapd>(std::string(), CSlapd::ELog::Stats);
				std::string Ldif = std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n" + fg_Person("alice", "alice");
				for (int i = 0; i < 5; ++i)
					Ldif += fg_Person("many" + std::to_string(i), "many");
				Ldif += fg_Person("pair0", "pair") + fg_Person("pair1", "pair");
				m_pServer->f_AddLdif(Ldif);
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pServer = m_pServer.get();
		}
		void TearDown() override
		{
			g_pServer = nullptr;
			m_pServer.reset();
		}

	private:
		std::unique_ptr<CSlapd> m_pServer;
	};

	auto *g_pEnvironment = NVelTest::fg_AddFileEnvironment(new CServer);

	CStr fg_Bytes(std::string const &_Bytes, NVel::NStr::EStrType _Type)
	{
		CStr Text;
		Text.f_AddStr(_Bytes.data(), mint(_Bytes.size()), _Type);
		return Text;
	}

	std::wstring fg_Wide(CStr const &_Text)
	{
		CWStr Wide(_Text);
		return std::wstring(Wide.f_GetStr(), size_t(Wide.f_GetLen()));
	}

	std::unique_ptr<CLDAPConnection> fg_Bound(bool _bSSL = false)
	{
		auto pConnection = std::make_unique<CLDAPConnection>(fg_ServerSettings(_bSSL ? g_pServer->f_SslPort() : g_pServer->f_Port(), _bSSL));
		CStr Errors;
		EXPECT_TRUE(pConnection->f_Bind(Errors, true)) << fg_Std(Errors);
		return pConnection;
	}

	// The searches under the people's branch the server received since _nBefore (a connection's first
	// search also reads the root DSE).
	std::vector<CSlapd::CSearch> fg_SearchesSince(size_t _nBefore)
	{
		std::vector<CSlapd::CSearch> Searches = g_pServer->f_Searches();
		std::vector<CSlapd::CSearch> Since;
		for (size_t i = _nBefore; i < Searches.size(); ++i)
		{
			if (Searches[i].m_Base == mc_pPeople)
				Since.push_back(Searches[i]);
		}
		return Since;
	}
}

// The value as the client receives it, whatever its bytes and tag: the escapes stand where the
// characters are, and bytes that are not UTF-8 are no characters of the filter's syntax.
TEST(LDAPFilterValue, EscapedOnTheTextTheClientReceives)
{
	using NVel::NStr::EStrType_OneUnit;
	using NVel::NStr::EStrType_Raw;
	using NVel::NStr::EStrType_Unicode;
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Bytes;
		NVel::NStr::EStrType m_Type;
		std::wstring m_Received;
	};
	CCase const Cases[] = {
		{"plain", "alice", EStrType_Unicode, L"alice"},
		{"every special character", "a*b(c)d\\e", EStrType_Unicode, L"a\\2ab\\28c\\29d\\5ce"},
		{"over-long * in two bytes", "al\xC0\xAA" "ice", EStrType_Unicode, L"al\uFFFD\uFFFDice"},
		{"over-long * in three bytes", "al\xE0\x80\xAA", EStrType_Unicode, L"al\uFFFD\uFFFD\uFFFD"},
		{"over-long * in four bytes", "al\xF0\x80\x80\xAA" "ice", EStrType_Unicode, L"al\uFFFD\uFFFD\uFFFD\uFFFDice"},
		{"lead byte before ASCII", "al\xC0jice", EStrType_Unicode, L"al\uFFFDjice"},
		{"over-long ( and )", "\xC0\xA8\xC0\xA9", EStrType_Unicode, L"\uFFFD\uFFFD\uFFFD\uFFFD"},
		{"encoded surrogate", "\xED\xA0\x80*", EStrType_Unicode, L"\uFFFD\uFFFD\uFFFD\\2a"},
		{"characters of every length", "J\xC3\xA9r\xC3\xB4me \xE2\x82\xAC \xF0\x9F\x98\x80(*)", EStrType_Unicode,
			L"J\u00e9r\u00f4me \u20ac \xD83D\xDE00\\28\\2a\\29"},
		{"the same bytes as Latin-1", "al\xC0\xAA" "ice", EStrType_OneUnit, L"al\u00C0\u00AAice"},
		{"raw bytes", "r\xAA*", EStrType_Raw, L"r\u00AA\\2a"},
		{"a NUL is escaped, not an end", std::string("al\0*ice", 7), EStrType_Unicode, L"al\\00\\2aice"},
		{"a NUL after bytes that are not UTF-8", std::string("\xC0\0\xC0", 3), EStrType_Unicode, L"\uFFFD\\00\uFFFD"},
		{"empty", "", EStrType_Unicode, L""},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CStr Value = fg_Bytes(Case.m_Bytes, Case.m_Type);
		CStr Escaped = fg_EscapeLDAPFilterValue(Value);
		EXPECT_EQ(fg_Wide(Escaped), Case.m_Received);
		// Put into a filter, it arrives the same.
		EXPECT_EQ(fg_Wide(CStr("(cn=") + Escaped + ")"), L"(cn=" + Case.m_Received + L")");
		if (Case.m_Type == EStrType_OneUnit && !Case.m_Bytes.empty())
		{
			// Latin-1 keeps its bytes: "\xAA" stays one byte.
			EXPECT_EQ(Escaped.f_GetType(), EStrType_OneUnit);
		}
	}
	// The wide form escapes the units it is given.
	CWStr Wide(L"a*\xD83D\xDE00)");
	CWStr EscapedWide = fg_EscapeLDAPFilterValueUTF16(Wide);
	EXPECT_EQ(std::wstring(EscapedWide.f_GetStr()), L"a\\2a\xD83D\xDE00\\29");
}

// What slapd receives from names that imitate "*" with bytes that are not UTF-8: the filter matches the
// name's own text, not every entry; the unescaped "*" (the check's own control) matches every account.
TEST(LDAPFilterValue, TheServerReceivesNoPattern)
{
	auto pConnection = fg_Bound();
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Bytes;
		bool m_bEscape;
		char const *m_pLogged; // the filter as slapd's log shows it
		mint m_nEntries;
	};
	CCase const Cases[] = {
		{"unescaped * (control)", "*", false, "(sAMAccountName=*)", 8},
		{"*", "*", true, "(sAMAccountName=\\2A)", 0},
		{"over-long * in two bytes", "al\xC0\xAA" "ice", true, "(sAMAccountName=al\\EF\\BF\\BD\\EF\\BF\\BDice)", 0},
		{"over-long * in three bytes", "al\xE0\x80\xAA", true, "(sAMAccountName=al\\EF\\BF\\BD\\EF\\BF\\BD\\EF\\BF\\BD)", 0},
		{"lead byte before ASCII", "al\xC0jice", true, "(sAMAccountName=al\\EF\\BF\\BDjice)", 0},
		{"the name itself", "alice", true, "(sAMAccountName=alice)", 1},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CStr Value = fg_Bytes(Case.m_Bytes, NVel::NStr::EStrType_Unicode);
		CStr Filter = CStr("(sAMAccountName=") + (Case.m_bEscape ? fg_EscapeLDAPFilterValue(Value) : Value) + ")";
		size_t nBefore = g_pServer->f_Searches().size();
		CRegistryMulti Result;
		ASSERT_TRUE(pConnection->f_LDAPQuery(Result, mc_pPeople, Filter, "SubTree", fg_Names({"cn"}), fg_Flags({false})));
		EXPECT_EQ(Result.f_CountChildren(), Case.m_nEntries);
		std::vector<CSlapd::CSearch> Searches = fg_SearchesSince(nBefore);
		ASSERT_EQ(Searches.size(), 1u) << g_pServer->f_Log();
		EXPECT_EQ(Searches[0].m_Filter, Case.m_pLogged);
		EXPECT_EQ(Searches[0].m_nEntries, Case.m_nEntries);
	}
}

// A look-up asks the server for at most two entries, over plain LDAP, over SSL and while a paged search of
// the same connection is open (a login answered between two pages of a run): the server sends two and says
// that it holds more, which is no failure.
TEST(LDAPQueryAtMost, TheServerSendsNoMoreThanAskedFor)
{
	struct CCase
	{
		char const *m_pName;
		mint m_nEntries;
		bool m_bMore;
		int m_Result; // as slapd logs it
	};
	CCase const Cases[] = {
		{"many", 2, true, 4}, // Size Limit Exceeded
		{"pair", 2, false, 0},
		{"alice", 1, false, 0},
		{"nobody", 0, false, 0},
	};
	enum class EWay
	{
		Plain,
		SSL,
		BetweenPages
	};
	for (EWay Way : {EWay::Plain, EWay::SSL, EWay::BetweenPages})
	{
		SCOPED_TRACE(int(Way));
		auto pConnection = fg_Bound(Way == EWay::SSL);
		for (CCase const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			size_t nBefore = g_pServer->f_Searches().size();
			CRegistryMulti Result;
			bool bMore = !Case.m_bMore;
			bool bAsked = false;
			auto fLookUp = [&] {
				CStr Filter = CStr("(sAMAccountName=") + Case.m_pName + ")";
				ASSERT_TRUE(pConnection->f_LDAPQueryAtMost(Result, mc_pPeople, Filter, "SubTree", fg_Names({"cn"}), fg_Flags({false}), 8, 2, bMore));
				bAsked = true;
			};
			std::string PagedFilter;
			if (Way == EWay::BetweenPages)
			{
				pConnection->f_SetBetweenPages([&] {
					if (!bAsked)
						fLookUp();
				});
				CRegistryMulti Everyone;
				PagedFilter = "(objectClass=inetOrgPerson)";
				ASSERT_TRUE(pConnection->f_LDAPQuery(Everyone, mc_pPeople, CStr(PagedFilter.c_str()), "SubTree", fg_Names({"cn"}), fg_Flags({false})));
				pConnection->f_SetBetweenPages({});
				EXPECT_EQ(Everyone.f_CountChildren(), 8);
			}
			else
				fLookUp();
			ASSERT_TRUE(bAsked);
			EXPECT_EQ(Result.f_CountChildren(), Case.m_nEntries);
			EXPECT_EQ(bMore, Case.m_bMore);
			EXPECT_EQ(pConnection->f_GetInvariantFault(), nullptr);

			std::string Expected = std::string("(sAMAccountName=") + Case.m_pName + ")";
			int nFound = 0;
			for (CSlapd::CSearch const &Search : fg_SearchesSince(nBefore))
			{
				if (Search.m_Filter == PagedFilter)
					continue;
				EXPECT_EQ(Search.m_Filter, Expected);
				EXPECT_EQ(Search.m_nEntries, int(Case.m_nEntries));
				EXPECT_EQ(Search.m_Result, Case.m_Result);
				++nFound;
			}
			EXPECT_EQ(nFound, 1) << g_pServer->f_Log();
		}
	}
}
