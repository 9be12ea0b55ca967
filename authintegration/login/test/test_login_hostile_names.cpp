// Login names whose bytes are not what they seem, and names that many entries hold, through the password
// login against slapd with its stats log on: each row checks the answer, the log line, and the searches
// slapd received (their filters as slapd shows them, and how many entries it sent).
//
// The directory: alice; five entries of the account name "many"; "twin" once in vel.test and twice in
// the domain sub.vel.test (entries below dc=sub), "solo" once in each.

#include "authintegration/login/test/login_peers.h"
#include "authintegration/login/test/login_test_host.h"

#include <memory>

#include "vel/str/str_codec.h"
#include "testenv/file_environment.h"

using namespace NLoginTest;

namespace
{
	constexpr char const *mc_pSub = "dc=sub,ou=People,dc=vel,dc=test";

	// 16 GUID bytes made from a number.
	std::string fg_GUID(int _Number)
	{
		std::string GUID(16, '\x5a');
		GUID[0] = char(_Number);
		GUID[15] = char(0x80 | _Number);
		return GUID;
	}

	std::string fg_Entry(std::string const &_DN, std::string const &_Cn, std::string const &_Account, int _GUID)
	{
		return "dn: " + _DN + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + _Cn + "\nsn: " + _Cn + "\nsAMAccountName: " + _Account
			+ "\nuserPassword: pw-" + _Account + "\nobjectGUID:: " + CSlapd::fs_Base64(fg_GUID(_GUID)) + "\n\n";
	}

	std::string fg_Directory()
	{
		std::string Ldif = std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n";
		Ldif += std::string("dn: ") + mc_pSub + "\nobjectClass: domain\ndc: sub\n\n";
		Ldif += fg_Person("alice", fg_GUID(1), "alice-pw", "alice@vel.test");
		for (int i = 0; i < 5; ++i)
			Ldif += fg_Entry(fg_DN("many" + std::to_string(i)), "many" + std::to_string(i), "many", 10 + i);
		Ldif += fg_Entry(fg_DN("twin"), "twin", "twin", 20) + fg_Entry(std::string("cn=twin-a,") + mc_pSub, "twin-a", "twin", 21)
			+ fg_Entry(std::string("cn=twin-b,") + mc_pSub, "twin-b", "twin", 22);
		Ldif += fg_Entry(fg_DN("solo"), "solo", "solo", 30) + fg_Entry(std::string("cn=solo,") + mc_pSub, "solo", "solo", 31);
		return Ldif;
	}

	std::unique_ptr<CSlapd> fg_StatsDirectory()
	{
		auto pDirectory = std::make_unique<CSlapd>(std::string(), CSlapd::ELog::Stats);
		pDirectory->f_AddLdif(fg_Directory());
		return pDirectory;
	}

	auto *g_pPeers = NVelTest::fg_AddFileEnvironment(new CLoginPeers({&fg_StatsDirectory}));

	class CHostileNames : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(CLoginPeers::fs_Ready());
			m_pDirectory = CLoginPeers::ms_Directories[0];
			m_pHost.reset();
			m_pHost = std::make_unique<CLoginTestHost>(*CLoginPeers::ms_pSim);
			m_pHost->f_AddServer(*m_pDirectory);
			m_pHost->f_AddUser(fg_GUIDKey(fg_GUID(1)), CLoginTestHost::fs_Paired(11, "Alice A"));
			for (int GUID : {10, 11, 12, 13, 14, 20, 21, 22, 30})
				m_pHost->f_AddUser(fg_GUIDKey(fg_GUID(GUID)), CLoginTestHost::fs_Paired(100 + GUID, "Someone"));
			m_pHost->f_AddUser(fg_GUIDKey(fg_GUID(31)), CLoginTestHost::fs_Paired(131, "Solo of sub"));
			m_Client = m_pHost->f_OpenClient();
		}

		CSlapd *m_pDirectory = nullptr;
		std::unique_ptr<CLoginTestHost> m_pHost;
		int64_t m_Client = 0;
	};

	CStr fg_Name(std::string const &_Bytes, NVel::NStr::EStrType _Type)
	{
		CStr Name;
		Name.f_AddStr(_Bytes.data(), mint(_Bytes.size()), _Type);
		return Name;
	}

	size_t fg_Count(std::string const &_Text, std::string const &_What)
	{
		size_t Count = 0;
		for (size_t Position = _Text.find(_What); Position != std::string::npos; Position = _Text.find(_What, Position + 1))
			++Count;
		return Count;
	}
}

// The rows of the trial that logged in as alice with alice's password (her name with an over-long "*" or
// a lead byte without its continuation) are refused before anything is asked of the directory, with a
// log line saying why; names whose bytes are characters are searched for as those characters, escaped;
// a name many entries hold reads two of them and names no more than two.
TEST_F(CHostileNames, NamesAreCheckedWhereTheyComeIn)
{
	using NVel::NStr::EStrType_OneUnit;
	using NVel::NStr::EStrType_Unicode;
	std::string const NotUTF8 = "the name is not valid UTF-8";
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Bytes;
		NVel::NStr::EStrType m_Type;
		char const *m_pPassword;
		int64_t m_Resource;  // 0: refused
		std::string m_Reason; // in the log line of a refusal
		// The name searches slapd received (under the people's branch; a domain's NetBIOS read aside), as
		// slapd's log shows their filters.
		std::vector<std::string> m_Filters;
	};
	CCase const Cases[] = {
		{"alice by her account name (control)", "alice", EStrType_Unicode, "alice-pw", 11, "", {"(sAMAccountName=alice)"}},
		{"al C0 AA ice", "al\xC0\xAA" "ice", EStrType_Unicode, "alice-pw", 0, NotUTF8 + " (byte 3 is no part of a character)", {}},
		{"al E0 80 AA", "al\xE0\x80\xAA", EStrType_Unicode, "alice-pw", 0, NotUTF8 + " (byte 3", {}},
		{"al F0 80 80 AA ice", "al\xF0\x80\x80\xAA" "ice", EStrType_Unicode, "alice-pw", 0, NotUTF8 + " (byte 3", {}},
		{"al C0 jice", "al\xC0jice", EStrType_Unicode, "alice-pw", 0, NotUTF8 + " (byte 3", {}},
		{"vel.test\\al C0 AA ice", "vel.test\\al\xC0\xAA" "ice", EStrType_Unicode, "alice-pw", 0, NotUTF8 + " (byte 12", {}},
		{"C0 AA alone, wrong password", "\xC0\xAA", EStrType_Unicode, "wrong", 0, NotUTF8 + " (byte 1", {}},
		{"an encoded surrogate", "al\xED\xA0\x80ice", EStrType_Unicode, "alice-pw", 0, NotUTF8 + " (byte 3", {}},
		// The same bytes tagged Latin-1 are characters (A with grave, the feminine ordinal): searched as such.
		// slapd shows a value as it compares it, case folded and in compatibility forms (a with grave, a).
		{"al C0 AA ice as Latin-1", "al\xC0\xAA" "ice", EStrType_OneUnit, "alice-pw", 0, "has no entry", {"(sAMAccountName=al\\C3\\A0aice)"}},
		{"a real *", "al*ice", EStrType_Unicode, "alice-pw", 0, "has no entry", {"(sAMAccountName=al\\2Aice)"}},
		{"a name five entries hold", "many", EStrType_Unicode, "pw-many", 0, "is ambiguous", {"(sAMAccountName=many)"}},
		{"a name of two accounts", "solo", EStrType_Unicode, "pw-solo", 0, "found as more than one account: cn=solo", {"(sAMAccountName=solo)"}},
		// Two of the three entries read may both be of the other domain: the server holds more than it sent,
		// so nobody can be named.
		{"a domain's name the server holds more often than it sends", "vel.test\\twin", EStrType_Unicode, "pw-twin", 0,
			"as more entries than a login reads", {"(sAMAccountName=twin)"}},
		// Both entries read, one of them in the domain: the answer.
		{"one account of the domain among all the server sent", "sub.vel.test\\solo", EStrType_Unicode, "pw-solo", 131, "", {"(sAMAccountName=solo)"}},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		size_t nBefore = m_pDirectory->f_Searches().size();
		size_t nEnds = m_pHost->f_ProtocolEnds().size();
		CStart Start = fg_PasswordStart("", Case.m_pPassword);
		Start.m_UserName = fg_Name(Case.m_Bytes, Case.m_Type);
		m_pHost->f_Send(m_Client, fg_StartPacket(5, Start));
		std::vector<CPacket> Answers = m_pHost->f_Inbox(m_Client);
		ASSERT_EQ(Answers.size(), 1u);
		std::vector<std::string> Refusals = m_pHost->f_LogLines("Refused password login of account ");
		if (Case.m_Resource)
		{
			EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_PasswordSuccess) << fg_Std(Answers[0].m_Text);
			ASSERT_EQ(m_pHost->f_ProtocolEnds().size(), nEnds + 1);
			EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, Case.m_Resource);
			EXPECT_TRUE(Refusals.empty()) << ::testing::PrintToString(m_pHost->m_Log);
		}
		else
		{
			EXPECT_EQ(fg_Std(Answers[0].m_Text), "Incorrect user name or password.");
			EXPECT_EQ(m_pHost->f_ProtocolEnds().size(), nEnds);
			ASSERT_EQ(Refusals.size(), 1u) << ::testing::PrintToString(m_pHost->m_Log);
			EXPECT_NE(Refusals[0].find(Case.m_Reason), std::string::npos) << Refusals[0];
			// The refusal names at most the two entries read, and writes no byte that is not UTF-8 into the log.
			EXPECT_LE(fg_Count(Refusals[0], ",dc=vel,dc=test"), 2u) << Refusals[0];
			if (Case.m_Type == EStrType_Unicode)
				EXPECT_EQ(NVel::NStr::fg_FindIllFormedUTF8(Refusals[0].data(), mint(Refusals[0].size())), -1) << Refusals[0];
		}

		std::vector<CSlapd::CSearch> Searches = m_pDirectory->f_Searches();
		std::vector<std::string> Filters;
		for (size_t i = nBefore; i < Searches.size(); ++i)
		{
			CSlapd::CSearch const &Search = Searches[i];
			EXPECT_GE(Search.m_Result, 0) << Search.m_Filter;
			EXPECT_LE(Search.m_nEntries, 2) << Search.m_Filter;
			if (Search.m_Base == mc_pPeople)
				Filters.push_back(Search.m_Filter);
		}
		EXPECT_EQ(Filters, Case.m_Filters) << m_pDirectory->f_Log().substr(0, 4000);
	}
}

// Credential resolution hands names over as UTF-16: one with a surrogate that has no partner does not
// decode either (the narrowing would drop a high one and read "alice"), and resolves nobody unasked.
TEST_F(CHostileNames, UnpairedSurrogatesResolveNobody)
{
	struct CCase
	{
		char const *m_pWhat;
		char const *m_pJsonName; // as the simulator's control takes it
		int64_t m_Resource;
	} Cases[] = {
		{"alice (control)", "alice", 11},
		{"high surrogate alone", "al\\ud800ice", 0},
		{"low surrogate alone", "al\\udc00ice", 0},
		{"high surrogate at the end", "alice\\ud800", 0},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		size_t nBefore = m_pDirectory->f_Searches().size();
		size_t nResolves = m_pHost->m_nResolves;
		CLoginPeers::ms_pSim->f_ControlOk(std::string(R"({"control":"resolve_credentials","channel":"corvane.authintegration","account":")") + Case.m_pJsonName
			+ R"(","password":"alice-pw"})");
		ASSERT_TRUE(NSdkTest::fg_ProcessUntil(*m_pHost->m_pSession, [&] { return m_pHost->m_nResolves > nResolves; }));
		m_pHost->f_Settle();
		ASSERT_FALSE(m_pHost->f_ResolveEnds().empty());
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, Case.m_Resource);
		size_t nSearches = m_pDirectory->f_Searches().size() - nBefore;
		if (Case.m_Resource)
			EXPECT_GT(nSearches, 0u);
		else
		{
			EXPECT_EQ(nSearches, 0u);
			EXPECT_EQ(m_pHost->f_LogLines("the name is not valid UTF-16").size(), 1u) << ::testing::PrintToString(m_pHost->m_Log);
			m_pHost->m_Log.clear();
		}
	}
}
