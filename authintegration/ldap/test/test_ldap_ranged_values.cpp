// Ranged attribute values: the names, the completion's rules against scripted answers (what a server
// may say, the faults included), and the connection against slapd behind the proxy that answers as a
// domain controller does (limits small enough that a group needs several follow-ups), with the proxy's
// faults: every value arrives once, in order, under the plain name, or the read fails naming the entry.

#include "authintegration/ldap/ldap_ranged_values.h"
#include "authintegration/ldap/test/ldap_test_support.h"

#include "testenv/file_environment.h"
#include "testenv/range_proxy.h"
#include "testenv/slapd.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace NAuthIntegration;
using namespace NLDAPTest;
using NVelTest::CRangeProxy;
using NVelTest::CSlapd;

namespace
{
	// name -> values in the tree's order
	std::map<std::string, std::vector<std::string>> fg_Values(CRegistryMulti const &_Entry)
	{
		std::map<std::string, std::vector<std::string>> Values;
		for (auto &Value : _Entry)
			Values[fg_Std(Value.f_GetKey())].push_back(fg_Std(Value.f_GetValue()));
		return Values;
	}

	std::vector<std::string> fg_Numbered(char const *_pPrefix, int _From, int _To)
	{
		std::vector<std::string> Values;
		for (int i = _From; i <= _To; ++i)
			Values.push_back(_pPrefix + std::to_string(i));
		return Values;
	}
}

TEST(RangedValues, Names)
{
	struct CCase
	{
		char const *m_pName;
		ERangedName m_Kind;
		char const *m_pAttribute;
		int64_t m_Low;
		int64_t m_High;
		bool m_bLast;
	};
	CCase const c_Cases[] = {
		{"member", ERangedName_Plain, "", 0, -1, false},
		{"member;binary", ERangedName_Plain, "", 0, -1, false},
		{"member;range=0-1499", ERangedName_Ranged, "member", 0, 1499, false},
		{"member;range=1500-*", ERangedName_Ranged, "member", 1500, -1, true},
		{"member;Range=3-3", ERangedName_Ranged, "member", 3, 3, false},       // the option's case does not matter
		{"member;binary;range=0-9", ERangedName_Ranged, "member;binary", 0, 9, false},
		{"member;range=0-9;binary", ERangedName_Ranged, "member;binary", 0, 9, false},
		{"member;range=5-4", ERangedName_Malformed, "member", 0, -1, false},   // ends before it starts
		{"member;range=5-x", ERangedName_Malformed, "member", 0, -1, false},
		{"member;range=5-", ERangedName_Malformed, "member", 0, -1, false},
		{"member;range=-5", ERangedName_Malformed, "member", 0, -1, false},
		{"member;range=5", ERangedName_Malformed, "member", 0, -1, false},
		{"member;range=+5-9", ERangedName_Malformed, "member", 0, -1, false},
		{"member;range=0-1234567890123456", ERangedName_Malformed, "member", 0, -1, false}, // no range a server means
		{"member;range=0-1;range=2-3", ERangedName_Malformed, "member", 0, -1, false},
		{";range=0-1", ERangedName_Malformed, "", 0, -1, false},
		{"member;ranger=0-1", ERangedName_Plain, "", 0, -1, false},             // another option
	};
	for (auto const &Case : c_Cases)
	{
		CValueRange Range;
		ERangedName Kind = fg_ParseRangedName(Case.m_pName, Range);
		EXPECT_EQ(Kind, Case.m_Kind) << Case.m_pName;
		std::wstring Wide(Case.m_pName, Case.m_pName + strlen(Case.m_pName));
		EXPECT_EQ(fg_HasRangeOption(Wide.c_str()), Case.m_Kind != ERangedName_Plain) << Case.m_pName;
		if (Kind != ERangedName_Ranged)
			continue;
		EXPECT_EQ(fg_Std(Range.m_Attribute), Case.m_pAttribute) << Case.m_pName;
		EXPECT_EQ(fg_Std(fg_WithoutRange(Case.m_pName)), Case.m_pAttribute) << Case.m_pName;
		EXPECT_EQ(Range.m_Low, Case.m_Low) << Case.m_pName;
		EXPECT_EQ(Range.m_High, Case.m_High) << Case.m_pName;
		EXPECT_EQ(Range.m_bLast, Case.m_bLast) << Case.m_pName;
	}
	EXPECT_EQ(fg_Std(fg_RangeRequest("member", 1500)), "member;range=1500-*");
	EXPECT_EQ(fg_Std(fg_RangeRequest("member", 0, 9)), "member;range=0-9");
}

// The completion against scripted servers: the first answer and each follow-up's answer as a table of
// {name, values}; what the entry holds afterwards, or the failure's text and code.
TEST(RangedValues, CompletionRules)
{
	using CAnswer = std::vector<std::pair<std::string, std::vector<std::string>>>; // empty: the entry not returned
	struct CCase
	{
		char const *m_pLabel;
		CAnswer m_First;
		std::vector<CAnswer> m_FollowUps; // answers in order; the requests they answer are checked
		std::vector<std::string> m_Requests;
		std::map<std::string, std::vector<std::string>> m_Result;
		char const *m_pFailure; // null: success
		uint32_t m_Code = 0;
		int64_t m_FollowUpSize = 0; // values a follow-up asks for; 0: the rest
	};
	auto const A = fg_Numbered("a", 0, 9);
	auto fSlice = [&](int _From, int _To) { return std::vector<std::string>(A.begin() + _From, A.begin() + _To + 1); };
	std::vector<CCase> const c_Cases = {
		{"plain values need nothing", {{"member", fSlice(0, 2)}}, {}, {}, {{"member", fSlice(0, 2)}}, nullptr},
		{"three ranges, in order", {{"member;range=0-3", fSlice(0, 3)}, {"cn", {"g"}}},
			{{{"member;range=4-7", fSlice(4, 7)}}, {{"member;range=8-*", fSlice(8, 9)}}}, {"member;range=4-*", "member;range=8-*"},
			{{"member", A}, {"cn", {"g"}}}, nullptr},
		{"two attributes ranged", {{"member;range=0-4", fSlice(0, 4)}, {"memberOf;range=0-1", {"x", "y"}}},
			{{{"member;range=5-*", fSlice(5, 9)}}, {{"memberOf;range=2-*", {"z"}}}}, {"member;range=5-*", "memberOf;range=2-*"},
			{{"member", A}, {"memberOf", {"x", "y", "z"}}}, nullptr},
		{"a follow-up spelled in another case", {{"member;range=0-4", fSlice(0, 4)}}, {{{"Member;Range=5-*", fSlice(5, 9)}}}, {"member;range=5-*"},
			{{"member", A}}, nullptr},
		{"an empty last range", {{"member;range=0-9", A}}, {{{"member;range=10-*", {}}}}, {"member;range=10-*"}, {{"member", A}}, nullptr},
		{"a first range that is all", {{"member;range=0-*", fSlice(0, 1)}}, {}, {}, {{"member", fSlice(0, 1)}}, nullptr},
		// Follow-ups of a size: each asks for that many values after the last one the server gave, also when
		// it gave fewer than asked.
		{"follow-ups of four", {{"member;range=0-3", fSlice(0, 3)}}, {{{"member;range=4-7", fSlice(4, 7)}}, {{"member;range=8-*", fSlice(8, 9)}}},
			{"member;range=4-7", "member;range=8-11"}, {{"member", A}}, nullptr, 0, 4},
		{"follow-ups of four answered with fewer", {{"member;range=0-3", fSlice(0, 3)}},
			{{{"member;range=4-5", fSlice(4, 5)}}, {{"member;range=6-*", fSlice(6, 9)}}}, {"member;range=4-7", "member;range=6-9"}, {{"member", A}},
			nullptr, 0, 4},
		{"follow-ups of four, one short of its values", {{"member;range=0-3", fSlice(0, 3)}}, {{{"member;range=4-7", fSlice(4, 6)}}},
			{"member;range=4-7"}, {{"member", fSlice(0, 3)}}, "the values of member could not be read whole: the range 'member;range=4-7' holds 3 values",
			CRangedValues::mc_CodeMalformed, 4},
		// Faults of the first answer: nothing is asked.
		{"malformed first range", {{"member;range=0-x", fSlice(0, 4)}}, {}, {}, {},
			"the values of member could not be read whole: the range 'member;range=0-x' is malformed", CRangedValues::mc_CodeMalformed},
		{"first range not at 0", {{"member;range=5-9", fSlice(5, 9)}}, {}, {}, {},
			"the values of member could not be read whole: the first range 'member;range=5-9' does not start at 0", CRangedValues::mc_CodeMalformed},
		{"first range short of its values", {{"member;range=0-4", fSlice(0, 3)}}, {}, {}, {},
			"the values of member could not be read whole: the range 'member;range=0-4' holds 4 values", CRangedValues::mc_CodeMalformed},
		{"whole and in ranges", {{"member", fSlice(0, 1)}, {"member;range=0-1", fSlice(2, 3)}}, {}, {}, {},
			"the values of member could not be read whole: the server returned it both whole and in ranges", CRangedValues::mc_CodeMalformed},
		{"two ranges at once", {{"member;range=0-1", fSlice(0, 1)}, {"member;range=2-3", fSlice(2, 3)}}, {}, {}, {},
			"the values of member could not be read whole: the server returned it in 2 ranges at once", CRangedValues::mc_CodeMalformed},
		// Faults of a follow-up: the values read before stay under the plain name.
		{"follow-up not advancing", {{"member;range=0-4", fSlice(0, 4)}}, {{{"member;range=0-4", fSlice(0, 4)}}}, {"member;range=5-*"},
			{{"member", fSlice(0, 4)}}, "the values of member could not be read whole: the answer to 'member;range=5-*' starts at 0, not at 5",
			CRangedValues::mc_CodeNoProgress},
		{"follow-up skipping", {{"member;range=0-4", fSlice(0, 4)}}, {{{"member;range=6-*", fSlice(6, 9)}}}, {"member;range=5-*"},
			{{"member", fSlice(0, 4)}}, "the values of member could not be read whole: the answer to 'member;range=5-*' starts at 6, not at 5",
			CRangedValues::mc_CodeNoProgress},
		{"follow-up without the attribute", {{"member;range=0-4", fSlice(0, 4)}}, {{{"cn", {"g"}}}}, {"member;range=5-*"}, {{"member", fSlice(0, 4)}},
			"the values of member could not be read whole: the answer to 'member;range=5-*' holds no range of them", CRangedValues::mc_CodeMalformed},
		{"empty follow-up not at the end", {{"member;range=0-4", fSlice(0, 4)}}, {{{"member;range=5-9", {}}}}, {"member;range=5-*"},
			{{"member", fSlice(0, 4)}}, "the values of member could not be read whole: the range 'member;range=5-9' holds 0 values",
			CRangedValues::mc_CodeMalformed},
		{"follow-up answered whole", {{"member;range=0-4", fSlice(0, 4)}}, {{{"member", A}}}, {"member;range=5-*"}, {{"member", fSlice(0, 4)}},
			"the values of member could not be read whole: the answer to 'member;range=5-*' holds the values whole", CRangedValues::mc_CodeMalformed},
		{"follow-up malformed", {{"member;range=0-4", fSlice(0, 4)}}, {{{"member;range=5-", fSlice(5, 9)}}}, {"member;range=5-*"},
			{{"member", fSlice(0, 4)}}, "the values of member could not be read whole: the range 'member;range=5-' is malformed",
			CRangedValues::mc_CodeMalformed},
		{"entry gone at the follow-up", {{"member;range=0-4", fSlice(0, 4)}}, {{}}, {"member;range=5-*"}, {{"member", fSlice(0, 4)}},
			"the values of member could not be read whole: the entry was not returned for 'member;range=5-*'", CRangedValues::mc_CodeFollowUpFailed},
		// A follow-up the server refuses fails this entry alone, whatever the code (never "no such object",
		// never a code that ends everything on the connection); one that finds the connection gone keeps it.
		{"follow-up busy", {{"member;range=0-4", fSlice(0, 4)}}, {{{"!error", {"51", "Busy"}}}}, {"member;range=5-*"}, {{"member", fSlice(0, 4)}},
			"the values of member could not be read whole: the request for 'member;range=5-*' failed: Busy", CRangedValues::mc_CodeFollowUpFailed},
		{"follow-up no such object", {{"member;range=0-4", fSlice(0, 4)}}, {{{"!error", {"32", "No Such Object"}}}}, {"member;range=5-*"},
			{{"member", fSlice(0, 4)}}, "the values of member could not be read whole: the request for 'member;range=5-*' failed: No Such Object",
			CRangedValues::mc_CodeFollowUpFailed},
		{"follow-up size limit", {{"member;range=0-4", fSlice(0, 4)}}, {{{"!error", {"4", "Size Limit Exceeded"}}}}, {"member;range=5-*"},
			{{"member", fSlice(0, 4)}}, "the values of member could not be read whole: the request for 'member;range=5-*' failed: Size Limit Exceeded",
			CRangedValues::mc_CodeFollowUpFailed},
		{"follow-up finds the server down", {{"member;range=0-4", fSlice(0, 4)}}, {{{"!error", {"81", "Server Down"}}}}, {"member;range=5-*"},
			{{"member", fSlice(0, 4)}}, "the values of member could not be read whole: the request for 'member;range=5-*' failed: Server Down", 81},
		{"follow-up timed out", {{"member;range=0-4", fSlice(0, 4)}}, {{{"!error", {"85", "Timeout"}}}}, {"member;range=5-*"},
			{{"member", fSlice(0, 4)}}, "the values of member could not be read whole: the request for 'member;range=5-*' failed: Timeout", 85},
	};
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pLabel);
		CRegistryMulti Tree;
		CRegistryMulti &Entry = Tree.f_AddChild(CMStr("cn=g,dc=x"));
		CRangedAnswer First{&Entry, {}};
		auto fFill = [](CRegistryMulti &_Node, CAnswer const &_Answer, NVel::NContainer::TCVector<CStr> &o_Empty) {
			for (auto const &[Name, Values] : _Answer)
			{
				for (auto const &Value : Values)
					_Node.f_AddChild(CMStr(Name.c_str()), true).f_SetValue(CMStr(Value.c_str()));
				if (Values.empty())
					o_Empty.f_Insert(CStr(Name.c_str()));
			}
		};
		fFill(Entry, Case.m_First, First.m_EmptyRanges);
		// The scripted server: the requests it was asked, and its next answer.
		struct CScript
		{
			CCase const &m_Case;
			decltype(fFill) &m_fFill;
			std::vector<std::string> m_Requests;
		} Script{Case, fFill, {}};
		CRangedValues Values(
			[&Script](CStr const &_Request, CRegistryMulti &o_Tree, CRangedAnswer &o_Answer) {
				size_t nAsked = Script.m_Requests.size();
				Script.m_Requests.push_back(fg_Std(_Request));
				ASSERT_LT(nAsked, Script.m_Case.m_FollowUps.size()) << "asked once too often";
				CAnswer const &Answer = Script.m_Case.m_FollowUps[nAsked];
				if (Answer.empty())
					return;
				// {"!error", {code, text}}: the read fails as the connection reports a failed search.
				if (Answer[0].first == "!error")
					throw CLDAPException(__FILE__, __LINE__, CStr(("LDAP Server: 'x' BaseDN: 'cn=g,dc=x' - " + Answer[0].second[1]).c_str()), nullptr,
						uint32_t(std::stoul(Answer[0].second[0])));
				o_Answer.m_pEntry = &o_Tree.f_AddChild(CMStr("cn=g,dc=x"));
				Script.m_fFill(*o_Answer.m_pEntry, Answer, o_Answer.m_EmptyRanges);
			},
			CRangedValues::mc_MaxFollowUps, Case.m_FollowUpSize);
		CRangeFailure Failure;
		bool bDone = Values.f_Complete(First, Failure);
		EXPECT_EQ(Script.m_Requests, Case.m_Requests);
		EXPECT_EQ(Values.f_GetFollowUps(), int64_t(Case.m_Requests.size()));
		if (!Case.m_pFailure)
		{
			EXPECT_TRUE(bDone) << fg_Std(Failure.m_Text);
			EXPECT_EQ(fg_Values(Entry), Case.m_Result);
			continue;
		}
		EXPECT_FALSE(bDone);
		EXPECT_EQ(fg_Std(Failure.m_Text), Case.m_pFailure);
		EXPECT_EQ(Failure.m_Code, Case.m_Code);
		if (!Case.m_Requests.empty())
		{
			EXPECT_EQ(fg_Values(Entry), Case.m_Result) << "the values before the failure";
		}
	}
}

// A server that keeps advancing never ends the loop by itself: the bound does.
TEST(RangedValues, ServerThatNeverEndsIsCutOffAtTheBound)
{
	CRegistryMulti Tree;
	CRegistryMulti &Entry = Tree.f_AddChild(CMStr("cn=g,dc=x"));
	Entry.f_AddChild(CMStr("member;range=0-0"), true).f_SetValue(CMStr("v0"));
	int nAsked = 0;
	CRangedValues Values(
		[&nAsked](CStr const &, CRegistryMulti &o_Tree, CRangedAnswer &o_Answer) {
			++nAsked;
			o_Answer.m_pEntry = &o_Tree.f_AddChild(CMStr("cn=g,dc=x"));
			std::string Low = std::to_string(nAsked);
			o_Answer.m_pEntry->f_AddChild(CMStr(("member;range=" + Low + "-" + Low).c_str()), true).f_SetValue(CMStr(("v" + Low).c_str()));
		},
		50);
	CRangeFailure Failure;
	EXPECT_FALSE(Values.f_Complete(CRangedAnswer{&Entry, {}}, Failure));
	EXPECT_EQ(nAsked, 50);
	EXPECT_EQ(fg_Std(Failure.m_Text), "the values of member could not be read whole: the server had not ended after 50 further requests");
	EXPECT_EQ(Failure.m_Code, CRangedValues::mc_CodeNoProgress);
}

namespace
{
	constexpr char const *mc_pGroups = "ou=Groups,dc=vel,dc=test";
	constexpr int mc_nMembers = 23;

	CSlapd *g_pServer = nullptr;

	std::string fg_MemberDN(int _Index)
	{
		char Name[16];
		snprintf(Name, sizeof(Name), "u%05d", _Index);
		return std::string("cn=") + Name + ",ou=People,dc=vel,dc=test";
	}

	// Groups of 0 .. mc_nMembers + 2 members below ou=Groups ("g<n>" has n members, in the order of the
	// people), one of them with a binary attribute of many values.
	class CServer : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pServer = std::make_unique<CSlapd>();
				std::string Ldif = CSlapd::fs_PeopleLdif("People", mc_nMembers + 2, 0x1234567u, false);
				Ldif += std::string("dn: ") + mc_pGroups + "\nobjectClass: organizationalUnit\nou: Groups\n\n";
				for (int n = 1; n <= mc_nMembers + 2; ++n)
				{
					Ldif += "dn: cn=g" + std::to_string(n) + "," + mc_pGroups + "\nobjectClass: groupOfNames\ncn: g" + std::to_string(n) + "\n";
					for (int i = 0; i < n; ++i)
						Ldif += "member: " + fg_MemberDN(i) + "\n";
					Ldif += "\n";
				}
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

	struct CProxied
	{
		CRangeProxy m_Proxy;
		CLDAPConnection m_Connection;

		explicit CProxied(int _Limit)
			: m_Proxy(g_pServer->f_Port(), _Limit)
			, m_Connection(fg_ServerSettings(m_Proxy.f_Port()))
		{
			CStr Errors;
			if (!m_Connection.f_Bind(Errors, true))
				throw std::runtime_error("bind through the proxy: " + fg_Std(Errors));
		}
	};

	// group DN -> its member values as the result holds them
	std::map<std::string, std::vector<std::string>> fg_Members(CRegistryMulti const &_Result)
	{
		std::map<std::string, std::vector<std::string>> Members;
		for (auto &Entry : _Result)
		{
			auto Values = fg_Values(Entry);
			Members[fg_Std(Entry.f_GetKey())] = Values["member"];
			for (auto const &[Name, List] : Values)
				EXPECT_EQ(Name.find(';'), std::string::npos) << fg_Std(Entry.f_GetKey()) << " kept a ranged name: " << Name;
		}
		return Members;
	}
}

// Every group through proxies of several limits: each member once, in the directory's order, under
// "member"; the follow-ups are the ones the limit needs (the connection's count and the proxy's agree),
// whether the search is paged (a page smaller than the groups) or handed on a page at a time.
TEST(RangedValues, GroupsReadWholeThroughTheProxy)
{
	for (int Limit : {1, 4, 5, 23, 100})
	{
		SCOPED_TRACE("limit " + std::to_string(Limit));
		CProxied Proxied(Limit);
		int64_t nExpectedFollowUps = 0;
		for (int n = 1; n <= mc_nMembers + 2; ++n)
			nExpectedFollowUps += n > Limit ? (n - 1) / Limit : 0;

		CRegistryMulti Result;
		ASSERT_TRUE(Proxied.m_Connection.f_LDAPQuery(Result, mc_pGroups, "(objectClass=groupOfNames)", "OneLevel", fg_Names({"cn", "member"}),
			fg_Flags({false, false})));
		auto Members = fg_Members(Result);
		ASSERT_EQ(Members.size(), size_t(mc_nMembers + 2));
		for (int n = 1; n <= mc_nMembers + 2; ++n)
		{
			std::vector<std::string> Expected;
			for (int i = 0; i < n; ++i)
				Expected.push_back(fg_MemberDN(i));
			EXPECT_EQ(Members["cn=g" + std::to_string(n) + "," + mc_pGroups], Expected) << "g" << n;
		}
		EXPECT_EQ(Proxied.m_Connection.f_GetRangeRequests(), nExpectedFollowUps);
		EXPECT_EQ(Proxied.m_Proxy.f_FollowUps(), nExpectedFollowUps);
		EXPECT_EQ(Proxied.m_Connection.f_GetInvariantFault(), nullptr);

		// Page by page: the same members.
		std::map<std::string, std::vector<std::string>> Paged;
		ASSERT_TRUE(Proxied.m_Connection.f_LDAPQueryPages(mc_pGroups, "(objectClass=groupOfNames)", "OneLevel", fg_Names({"member"}), fg_Flags({false}),
			[&](CRegistryMulti &_Page) {
				for (auto const &[DN, List] : fg_Members(_Page))
					Paged[DN] = List;
			}));
		EXPECT_EQ(Paged, Members);
	}
}

// A binary attribute cut into ranges keeps its binary form in every range (the follow-up asks with the
// flag the search gave it); asked in ranges from the start, a read gives the same whole, each request
// asking for as many values as the first.
TEST(RangedValues, BinaryValuesAndAReadAskedInRanges)
{
	CProxied Proxied(3);
	std::string const DN = "cn=g7," + std::string(mc_pGroups);
	// member asked as binary: each value is the Base64 of the DN's bytes.
	CRegistryMulti Result;
	ASSERT_TRUE(Proxied.m_Connection.f_LDAPQuery(Result, DN.c_str(), "", "", fg_Names({"member"}), fg_Flags({true})));
	std::vector<std::string> Expected;
	for (int i = 0; i < 7; ++i)
		Expected.push_back(CSlapd::fs_Base64(fg_MemberDN(i)));
	EXPECT_EQ(fg_Members(Result)[DN], Expected);

	for (int64_t FirstHigh : {0, 2, 4, 6, 50})
	{
		CRegistryMulti Read;
		int64_t nBefore = Proxied.m_Connection.f_GetRangeRequests();
		ASSERT_TRUE(Proxied.m_Connection.f_LDAPReadInRanges(Read, DN.c_str(), "member", false, FirstHigh));
		std::vector<std::string> Text;
		for (int i = 0; i < 7; ++i)
			Text.push_back(fg_MemberDN(i));
		EXPECT_EQ(fg_Members(Read)[DN], Text) << "first range up to " << FirstHigh;
		// Every request gets the values it asks for up to the proxy's limit of 3.
		int64_t nEach = std::min<int64_t>(FirstHigh + 1, 3);
		EXPECT_EQ(Proxied.m_Connection.f_GetRangeRequests() - nBefore, (7 + nEach - 1) / nEach) << FirstHigh;
	}
}

// The proxy's faults: a read of one group fails with the entry's DN and what went wrong; a search of
// many groups hands each group it could not complete to the caller and keeps the others whole; without
// a receiver the search fails. The connection is sound afterwards and reads whole again.
TEST(RangedValues, FaultsFailTheEntryNeverShortenIt)
{
	struct CCase
	{
		char const *m_pFault;
		uint32_t m_Code;
		char const *m_pReason; // for g12, limit 5
		int m_FirstFailing;    // the smallest group the fault hits
	};
	CCase const c_Cases[] = {
		{"malformed", CRangedValues::mc_CodeMalformed, "the range 'member;range=5-x' is malformed", 6},
		{"refuse", CRangedValues::mc_CodeFollowUpFailed, "the request for 'member;range=5-*' failed: ", 6},
		{"busy", CRangedValues::mc_CodeFollowUpFailed, "the request for 'member;range=5-*' failed: ", 6},
		{"gone", CRangedValues::mc_CodeFollowUpFailed, "the request for 'member;range=5-*' failed: ", 6},
		{"noentry", CRangedValues::mc_CodeFollowUpFailed, "the entry was not returned for 'member;range=5-*'", 6},
		{"stuck", CRangedValues::mc_CodeNoProgress, "the answer to 'member;range=5-*' starts at 0, not at 5", 6},
		{"empty", CRangedValues::mc_CodeMalformed, "the answer to 'member;range=5-*' holds no range of them", 6},
		// A last range ("5-*") says no count: only groups that need a range between first and last show it.
		{"short", CRangedValues::mc_CodeMalformed, "the range 'member;range=5-9' holds 4 values", 11},
	};
	CProxied Proxied(5);
	std::string const DN = "cn=g12," + std::string(mc_pGroups);
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pFault);
		Proxied.m_Proxy.f_SetFault(Case.m_pFault);
		std::string Expected = "LDAP Server: '127.0.0.1' BaseDN: '" + DN + "' - the values of member could not be read whole: " + Case.m_pReason;
		std::map<std::string, ULONG> const Refusals = {{"refuse", LDAP_UNWILLING_TO_PERFORM}, {"busy", LDAP_BUSY}, {"gone", LDAP_NO_SUCH_OBJECT}};
		if (Refusals.count(Case.m_pFault))
			Expected += fg_Std(Proxied.m_Connection.f_GetErrorText(Refusals.at(Case.m_pFault)));

		// One group's read fails.
		CRegistryMulti Read;
		Read.f_AddChild(CMStr("left over"));
		bool bThrown = false;
		try
		{
			Proxied.m_Connection.f_LDAPQuery(Read, DN.c_str(), "", "", fg_Names({"member"}), fg_Flags({false}));
		}
		catch (CLDAPException const &_Exception)
		{
			bThrown = true;
			EXPECT_EQ(_Exception.f_GetErrorCode(), Case.m_Code);
			EXPECT_EQ(_Exception.f_GetConnection(), &Proxied.m_Connection);
			EXPECT_EQ(fg_Std(CStr(_Exception.f_GetMessage())), Expected);
		}
		EXPECT_TRUE(bThrown);
		EXPECT_EQ(Read.f_CountChildren(), 0);

		// A search of every group: the ones over the limit are handed over, with what was read of them.
		std::map<std::string, uint32_t> Handed;
		CRegistryMulti Result;
		ASSERT_TRUE(Proxied.m_Connection.f_LDAPQuery(Result, mc_pGroups, "(objectClass=groupOfNames)", "OneLevel", fg_Names({"member"}), fg_Flags({false}),
			CLDAPConnection::mc_PageTimeLimitSeconds, [&](CStr const &_DN, CLDAPException const &_Failure) { Handed[fg_Std(_DN)] = _Failure.f_GetErrorCode(); }));
		auto Members = fg_Members(Result);
		for (int n = 1; n <= mc_nMembers + 2; ++n)
		{
			std::string Group = "cn=g" + std::to_string(n) + "," + mc_pGroups;
			if (n < Case.m_FirstFailing)
			{
				EXPECT_EQ(Members[Group].size(), size_t(n)) << Group;
				EXPECT_EQ(Handed.count(Group), 0u) << Group;
				continue;
			}
			EXPECT_EQ(Handed[Group], Case.m_Code) << Group;
			EXPECT_GE(Members[Group].size(), 5u) << Group;
			EXPECT_LT(Members[Group].size(), size_t(n)) << Group;
		}

		bThrown = false;
		try
		{
			Proxied.m_Connection.f_LDAPQuery(Result, mc_pGroups, "(objectClass=groupOfNames)", "OneLevel", fg_Names({"member"}), fg_Flags({false}));
		}
		catch (CLDAPException const &)
		{
			bThrown = true;
		}
		EXPECT_TRUE(bThrown) << "a search without a receiver";
		EXPECT_EQ(Result.f_CountChildren(), 0);
		EXPECT_EQ(Proxied.m_Connection.f_GetInvariantFault(), nullptr);
	}

	Proxied.m_Proxy.f_SetFault("none");
	CRegistryMulti Read;
	ASSERT_TRUE(Proxied.m_Connection.f_LDAPQuery(Read, DN.c_str(), "", "", fg_Names({"member"}), fg_Flags({false})));
	EXPECT_EQ(fg_Members(Read)[DN].size(), 12u);
}
