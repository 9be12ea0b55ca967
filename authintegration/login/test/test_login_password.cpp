// Password logins and credential resolution end to end: a client of the simulated server sends a
// start packet, the service's session delivers it, the handlers find the account in the directory
// (two slapd servers) and the test's user table, and the answers are read back from the client's
// inbox and from what the server was told.
//
// slapd takes only distinguished names in simple binds: the password is checked by binding the DN of
// the entry the name look-up found, on the server that holds it. Most people here have their DN as
// their principal name; a few have principal names that name other people's entries.

#include "authintegration/ldap/test/ldap_test_support.h"
#include "authintegration/login/test/login_test_host.h"
#include "testenv/file_environment.h"
#include "testenv/range_proxy.h"
#include "testenv/refusing_port.h"

#include <chrono>
#include <thread>
#include <memory>

using namespace NLoginTest;

namespace
{
	CSimServer *g_pSim = nullptr;
	CSlapd *g_pFirst = nullptr;
	CSlapd *g_pSecond = nullptr;

	// GUIDs with bytes above 0x7F and NULs.
	std::string const c_Alice("\x00\xff\x10\x80\xc3\x28\x00\x01\xfe\xed\xfa\xce\x80\x81\x82\x83", 16);
	std::string const c_Bob("\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf", 16);
	std::string const c_Carol("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00", 16);
	std::string const c_Dave("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
	std::string const c_Erin("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
	// Only on the second server.
	std::string const c_Frank("\x5c\x2a\x29\x28\x00\xf0\x0f\x55\xaa\x5c\x2a\x29\x28\x00\xf0\x0f", 16);
	// jsmith's bind name is Jane's (sAMAccountName jsmith, the DN cn=jsmith), his principal name
	// jsmith@VEL is John's; mallory's principal name is the text of Jane's DN.
	std::string const c_Jane("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19", 16);
	std::string const c_John("\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x22\x23\x24\x25\x26\x27\x28\x29", 16);
	std::string const c_Mallory("\x2a\x2b\x2c\x2d\x2e\x2f\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39", 16);
	// Paired in the user table, held by no directory.
	std::string const c_Ghost("\x99\x98\x97\x96\x95\x94\x93\x92\x91\x90\x8f\x8e\x8d\x8c\x8b\x8a", 16);

	class CPeers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pFirst = std::make_unique<CSlapd>();
				m_pSecond = std::make_unique<CSlapd>();
				std::string People = std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n";
				m_pFirst->f_AddLdif(People + fg_Person("alice", c_Alice, "alice-pw", fg_DN("alice")) + fg_Person("bob", c_Bob, "bob-pw", fg_DN("bob"))
					+ fg_Person("carol", c_Carol, "carol-pw", fg_DN("carol")) + fg_Person("dave", c_Dave, "dave-pw", fg_DN("dave"))
					+ fg_Person("erin", c_Erin, "erin-pw", "erin@vel.test") + fg_Person("jsmith", c_Jane, "jane-pw", "jane@VEL")
					+ fg_Person("john", c_John, "john-pw", "jsmith@VEL") + fg_Person("mallory", c_Mallory, "mallory-pw", fg_DN("jsmith")));
				// The second server knows bob (the same entry) with another password, and frank, whom the
				// first does not know.
				m_pSecond->f_AddLdif(People + fg_Person("bob", c_Bob, "bob-second-pw", fg_DN("bob")) + fg_Person("frank", c_Frank, "frank-pw", fg_DN("frank")));
				m_pSim = std::make_unique<CSimServer>();
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pSim = m_pSim.get();
			g_pFirst = m_pFirst.get();
			g_pSecond = m_pSecond.get();
		}
		void TearDown() override
		{
			g_pSim = nullptr;
			g_pFirst = g_pSecond = nullptr;
			m_pSim.reset();
			m_pFirst.reset();
			m_pSecond.reset();
		}

	private:
		std::unique_ptr<CSimServer> m_pSim;
		std::unique_ptr<CSlapd> m_pFirst;
		std::unique_ptr<CSlapd> m_pSecond;
	};

	auto *g_pPeers = NVelTest::fg_AddFileEnvironment(new CPeers);

	class CPasswordLogin : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(g_pSim && g_pFirst && g_pSecond);
			m_pHost.reset();
			m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
			m_pHost->f_AddServer(*g_pFirst);
			m_pHost->f_AddServer(*g_pSecond);
			m_pHost->f_AddUser(fg_GUIDKey(c_Alice), CLoginTestHost::fs_Paired(11, "Alice A"));
			m_pHost->f_AddUser(fg_GUIDKey(c_Bob), CLoginTestHost::fs_Paired(12, "Bob B"));
			m_pHost->f_AddUser(fg_GUIDKey(c_Carol), CDirectoryUser());  // in the table, paired with nobody
			m_pHost->f_AddUser(fg_GUIDKey(c_John), CLoginTestHost::fs_Paired(13, "John Smith"));
			m_pHost->f_AddUser(fg_GUIDKey(c_Jane), CLoginTestHost::fs_Paired(14, "Jane Smith"));
			m_pHost->f_AddUser(fg_GUIDKey(c_Mallory), CLoginTestHost::fs_Paired(15, "Mallory"));
			m_pHost->f_AddUser(fg_GUIDKey(c_Frank), CLoginTestHost::fs_Paired(16, "Frank F"));
			m_pHost->f_AddUser(fg_GUIDKey(c_Ghost), CLoginTestHost::fs_Paired(17, "Ghost"));
			m_Client = m_pHost->f_OpenClient();
		}

		// One password login; the client's answers.
		std::vector<CPacket> fp_Login(std::string const &_User, std::string const &_Password, uint64_t _Id = 7)
		{
			m_pHost->f_Send(m_Client, fg_StartPacket(_Id, fg_PasswordStart(_User.c_str(), _Password.c_str())));
			return m_pHost->f_Inbox(m_Client);
		}

		// One login and the resolution of the same credentials: accepted for _Resource, or (_Resource 0)
		// refused alike, with one log line holding _Refusal.
		void fp_ExpectLogin(std::string const &_User, std::string const &_Password, int64_t _Resource, std::string const &_Refusal)
		{
			size_t nEnds = m_pHost->f_ProtocolEnds().size();
			std::vector<CPacket> Answers = fp_Login(_User, _Password);
			ASSERT_EQ(Answers.size(), 1u);
			std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
			if (_Resource)
			{
				EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_PasswordSuccess) << fg_Std(Answers[0].m_Text);
				ASSERT_EQ(Ends.size(), nEnds + 1);
				EXPECT_EQ(Ends.back().m_Resource, _Resource);
				EXPECT_FALSE(m_pHost->f_Logged("Refused password login")) << ::testing::PrintToString(m_pHost->m_Log);
			}
			else
			{
				EXPECT_EQ(fg_Std(Answers[0].m_Text), "Incorrect user name or password.");
				EXPECT_EQ(Ends.size(), nEnds);
				std::vector<std::string> Lines = m_pHost->f_LogLines("Refused password login of account " + _User + ": ");
				ASSERT_EQ(Lines.size(), 1u) << ::testing::PrintToString(m_pHost->m_Log);
				EXPECT_NE(Lines[0].find(_Refusal), std::string::npos) << Lines[0];
			}
			int64_t Request = m_pHost->f_Resolve(_User, _Password);
			EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Request, Request);
			EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, _Resource);
		}

		std::unique_ptr<CLoginTestHost> m_pHost;
		int64_t m_Client = 0;
	};

	void fg_Modify(CLoginTestHost &_Host, std::string const &_GUID, std::function<void(CDirectoryUser &)> const &_fChange)
	{
		CDirectoryUser &User = _Host.m_Users.at(fg_GUIDKey(_GUID));
		_fChange(User);
	}
}

// Accepted logins: the client gets the resource's name and a 16-byte key, the server the same key,
// the resource and the client; no protocol instance is left; two logins carry different keys.
TEST_F(CPasswordLogin, AcceptedLoginsHandTheSameFreshKeyToClientAndServer)
{
	struct CCase
	{
		char const *m_pWhat;
		std::string m_User;
		char const *m_pPassword;
		int64_t m_Resource;
		char const *m_pName;
	} Cases[] = {
		{"first server accepts", fg_DN("alice"), "alice-pw", 11, "Alice A"},
		{"the second server holds the only entry", fg_DN("frank"), "frank-pw", 16, "Frank F"},
		{"first server accepts its own password", fg_DN("bob"), "bob-pw", 12, "Bob B"},
	};
	std::vector<std::string> Keys;
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		size_t nEnds = m_pHost->f_ProtocolEnds().size();
		std::vector<CPacket> Answers = fp_Login(Case.m_User, Case.m_pPassword, 0x8000000000000001ull);
		ASSERT_EQ(Answers.size(), 1u);
		CPacket const &Answer = Answers[0];
		EXPECT_EQ(Answer.m_Header.m_MessageType, EMessageType_PasswordSuccess) << fg_Std(Answer.m_Text);
		EXPECT_EQ(Answer.m_Header.m_ProtocolInstance, 0x8000000000000001ull);
		EXPECT_EQ(fg_Std(Answer.m_Text), Case.m_pName);
		ASSERT_EQ(Answer.m_Block.f_GetLen(), 16);

		std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
		ASSERT_EQ(Ends.size(), nEnds + 1);
		EXPECT_EQ(Ends.back().m_Key, fg_Base64(fg_Std(Answer.m_Block)));
		EXPECT_EQ(Ends.back().m_Resource, Case.m_Resource);
		EXPECT_EQ(Ends.back().m_Client, m_Client);
		EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
		Keys.push_back(Ends.back().m_Key);
	}
	EXPECT_NE(Keys[0], Keys[1]);
	EXPECT_NE(Keys[1], Keys[2]);
	EXPECT_TRUE(m_pHost->f_LogLines("Refused password login").empty());
}

// Refusals all look alike to the client ("Incorrect user name or password." and no protocol-ended
// call); the log has one line naming the account and why, never the password.
TEST_F(CPasswordLogin, RefusalsAnswerAlikeAndLogTheAccountOnly)
{
	struct CCase
	{
		char const *m_pWhat;
		std::string m_User;
		char const *m_pPassword;
		std::function<void(CLoginTestHost &)> m_fSetUp;
		char const *m_pLogReason;
	} Cases[] = {
		{"wrong password", fg_DN("alice"), "wrong-pw", nullptr, "the password was refused by LDAP server '127.0.0.1' for cn=alice,ou=People,dc=vel,dc=test"},
		{"empty password (an anonymous bind would succeed)", fg_DN("alice"), "", nullptr, "the password was refused"},
		// The entry was found on the first server: what the second one accepts does not count.
		{"the second server's password of the first server's entry", fg_DN("bob"), "bob-second-pw", nullptr,
			"the password was refused by LDAP server '127.0.0.1' for cn=bob,ou=People,dc=vel,dc=test"},
		{"name unknown to the directory", fg_DN("nobody"), "x-pw", nullptr,
			"the name cn=nobody,ou=People,dc=vel,dc=test has no entry on the configured LDAP servers (the distinguished name searched on LDAP server "
			"'127.0.0.1', '127.0.0.1')"},
		{"a filter pattern as the name", "*", "alice-pw", nullptr,
			"the name * has no entry on the configured LDAP servers (sAMAccountName in any domain searched"},
		{"user not in the table", fg_DN("dave"), "dave-pw", nullptr, "does not exist"},
		{"user paired with nobody", fg_DN("carol"), "carol-pw", nullptr, "has no matching Corvane user"},
		{"resource locked", fg_DN("alice"), "alice-pw", [](CLoginTestHost &_Host) { fg_Modify(_Host, c_Alice, [](CDirectoryUser &_U) { _U.m_LockFlags = 2; }); },
			"is locked for use. Reason: locked"},
		{"resource deleted", fg_DN("alice"), "alice-pw", [](CLoginTestHost &_Host) { fg_Modify(_Host, c_Alice, [](CDirectoryUser &_U) { _U.m_LockFlags = 1; }); },
			"Reason: deleted"},
		{"resource a guest", fg_DN("alice"), "alice-pw", [](CLoginTestHost &_Host) { fg_Modify(_Host, c_Alice, [](CDirectoryUser &_U) { _U.m_GuestMarker = 0; }); },
			"is a guest user"},
		{"resource not enabled", fg_DN("alice"), "alice-pw", [](CLoginTestHost &_Host) { fg_Modify(_Host, c_Alice, [](CDirectoryUser &_U) { _U.m_AccountFlags = 0; }); },
			"is not enabled in Corvane"},
		{"resource limited to the server's own password", fg_DN("alice"), "alice-pw",
			[](CLoginTestHost &_Host) { fg_Modify(_Host, c_Alice, [](CDirectoryUser &_U) { _U.m_EnabledMethods = 1; }); }, "LDAP login is not enabled for user account Alice A"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		if (Case.m_fSetUp)
			Case.m_fSetUp(*m_pHost);
		std::vector<CPacket> Answers = fp_Login(Case.m_User, Case.m_pPassword);
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
		EXPECT_EQ(Answers[0].m_Header.m_ProtocolInstance, 7u);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), "Incorrect user name or password.");
		EXPECT_TRUE(m_pHost->f_ProtocolEnds().empty() || m_pHost->f_ProtocolEnds().back().m_Client != m_Client);

		std::vector<std::string> Lines = m_pHost->f_LogLines("Refused password login of account " + Case.m_User + ": ");
		ASSERT_EQ(Lines.size(), 1u);
		EXPECT_NE(Lines[0].find(Case.m_pLogReason), std::string::npos) << Lines[0];
		if (*Case.m_pPassword)
		{
			for (std::string const &Line : m_pHost->m_Log)
				EXPECT_EQ(Line.find(Case.m_pPassword), std::string::npos) << Line;
		}
		EXPECT_TRUE(m_pHost->m_Reports.empty());
	}
}

// Whether the resource may log in is the resource's own login flag, not the LDAP user's disabled flag:
// after a run that stopped part way the two differ.
TEST_F(CPasswordLogin, ResourceLoginFlagDecidesNotTheDirectoryFlag)
{
	fg_Modify(*m_pHost, c_Alice, [](CDirectoryUser &_U) { _U.m_bDisabled = true; });
	size_t nEnds = m_pHost->f_ProtocolEnds().size();
	std::vector<CPacket> Answers = fp_Login(fg_DN("alice"), "alice-pw");
	ASSERT_EQ(Answers.size(), 1u);
	EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_PasswordSuccess) << fg_Std(Answers[0].m_Text);
	ASSERT_EQ(m_pHost->f_ProtocolEnds().size(), nEnds + 1);
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 11);

	fg_Modify(*m_pHost, c_Alice, [](CDirectoryUser &_U) { _U.m_bDisabled = false; _U.m_AccountFlags = 0; });
	Answers = fp_Login(fg_DN("alice"), "alice-pw");
	ASSERT_EQ(Answers.size(), 1u);
	EXPECT_EQ(fg_Std(Answers[0].m_Text), "Incorrect user name or password.");
	EXPECT_EQ(m_pHost->f_ProtocolEnds().size(), nEnds + 1);
	EXPECT_TRUE(m_pHost->f_Logged("is not enabled in Corvane"));
}

namespace
{
	// A text with a NUL inside: what is before it and what follows.
	CStr fg_WithNul(std::string const &_Before, std::string const &_After, NVel::NStr::EStrType _Type = NVel::NStr::EStrType_OneUnit)
	{
		std::string Bytes = _Before + std::string(1, '\0') + _After;
		CStr Text;
		Text.f_AddStr(Bytes.data(), mint(Bytes.size()), _Type);
		return Text;
	}

	std::wstring fg_Wide(std::string const &_Text)
	{
		return std::wstring(_Text.begin(), _Text.end());
	}
}

// A name or password holding a NUL is refused as it is: the part before the NUL is never what is
// checked (alice's password followed by a NUL and more text, or her name followed by a NUL and a
// filter pattern), whatever the text's encoding. The client gets the failure answer, the server is
// told nothing; the log names the refusal without the password.
TEST_F(CPasswordLogin, NulInsideANameOrPasswordIsRefused)
{
	using NVel::NStr::EStrType_Ansi;
	using NVel::NStr::EStrType_Unicode;
	struct CCase
	{
		char const *m_pWhat;
		CStr m_User;
		CStr m_Password;
		char const *m_pReason;
	} Cases[] = {
		{"password with a NUL", CStr(fg_DN("alice").c_str()), fg_WithNul("alice-pw", "junk"), "the password holds a NUL character"},
		{"name with a NUL", fg_WithNul(fg_DN("alice"), "*"), CStr("alice-pw"), "the name holds a NUL character"},
		{"UTF-8 password with a NUL", CStr(fg_DN("alice").c_str()), fg_WithNul("alice-pw", "junk", EStrType_Unicode), "the password holds a NUL character"},
		{"system code page password with a NUL", CStr(fg_DN("alice").c_str()), fg_WithNul("alice-pw", "junk", EStrType_Ansi),
			"the password holds a NUL character"},
		{"system code page name with a NUL", fg_WithNul(fg_DN("alice"), "", EStrType_Ansi), CStr("alice-pw"), "the name holds a NUL character"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		size_t nEnds = m_pHost->f_ProtocolEnds().size();
		CStart Start = fg_PasswordStart("", "");
		Start.m_UserName = Case.m_User;
		Start.m_Password = Case.m_Password;
		m_pHost->f_Send(m_Client, fg_StartPacket(9, Start));
		std::vector<CPacket> Answers = m_pHost->f_Inbox(m_Client);
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), "Incorrect user name or password.");
		EXPECT_EQ(m_pHost->f_ProtocolEnds().size(), nEnds);
		std::vector<std::string> Lines = m_pHost->f_LogLines("Refused password login of account cn=alice,ou=People,dc=vel,dc=test");
		ASSERT_EQ(Lines.size(), 1u);
		EXPECT_NE(Lines[0].find(Case.m_pReason), std::string::npos) << Lines[0];
		for (std::string const &Line : m_pHost->m_Log)
			EXPECT_EQ(Line.find("alice-pw"), std::string::npos) << Line;
		EXPECT_TRUE(m_pHost->m_Lookups.empty());
	}
}

// Credential resolution of such a name or password answers nobody. (The SDK hands its texts over as
// C strings, which end at a NUL before the service sees them; the handler refuses any that arrive.)
TEST_F(CPasswordLogin, NulInsideResolvedCredentialsResolvesNobody)
{
	std::string const Name = fg_DN("alice");
	struct CCase
	{
		char const *m_pWhat;
		std::wstring m_Account;
		std::wstring m_Password;
		char const *m_pLog;
	} Cases[] = {
		{"password with a NUL", fg_Wide(Name), fg_Wide(std::string("alice-pw\0junk", 13)),
			"Unresolved credentials of account cn=alice,ou=People,dc=vel,dc=test: the password holds a NUL character"},
		{"name with a NUL", fg_Wide(Name + std::string("\0*", 2)), L"alice-pw",
			"Unresolved credentials of account cn=alice,ou=People,dc=vel,dc=test?*: the name holds a NUL character"},
	};
	int64_t Request = 9000;
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials Data;
		Data.m_ChannelIdentifier = c_Identifier;
		Data.m_Request = ++Request;
		Data.m_AccountName = Case.m_Account;
		Data.m_Password = Case.m_Password;
		m_pHost->m_pHandlers->f_ResolveCredentials(Data);
		std::vector<CResolveEnd> Ends;
		ASSERT_TRUE(NSdkTest::fg_ProcessUntil(*m_pHost->m_pSession, [&] {
			Ends = m_pHost->f_ResolveEnds();
			return !Ends.empty() && Ends.back().m_Request == Request;
		}));
		EXPECT_EQ(Ends.back().m_Resource, 0);
		EXPECT_TRUE(m_pHost->f_Logged(Case.m_pLog));
		for (std::string const &Line : m_pHost->m_Log)
			EXPECT_EQ(Line.find("alice-pw"), std::string::npos) << Line;
	}
}

// A name with line breaks cannot write log lines of its own.
TEST_F(CPasswordLogin, AccountNameInTheLogCannotStartALine)
{
	fp_Login("eve\r\nFake line", "pw");
	ASSERT_EQ(m_pHost->f_LogLines("Refused password login of account eve??Fake line: ").size(), 1u);
	for (std::string const &Line : m_pHost->m_Log)
		EXPECT_EQ(Line.find("\nFake"), std::string::npos);
}

// Credential resolution is answered in every case, with the account as received and resource 0
// when unresolved.
TEST_F(CPasswordLogin, ResolveCredentialsAlwaysAnswers)
{
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Account;
		char const *m_pPassword;
		int64_t m_Resource;
	} Cases[] = {
		{"right password", fg_DN("alice"), "alice-pw", 11},
		{"an entry of the second server", fg_DN("frank"), "frank-pw", 16},
		{"the second server's password of the first server's entry", fg_DN("bob"), "bob-second-pw", 0},
		{"wrong password", fg_DN("alice"), "nope", 0},
		{"empty password", fg_DN("alice"), "", 0},
		{"unknown account", "DOM\\ghost", "pw", 0},
		{"unpaired account", fg_DN("carol"), "carol-pw", 0},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		int64_t Request = m_pHost->f_Resolve(Case.m_Account, Case.m_pPassword);
		std::vector<CResolveEnd> Ends = m_pHost->f_ResolveEnds();
		ASSERT_FALSE(Ends.empty());
		EXPECT_EQ(Ends.back().m_Request, Request);
		EXPECT_EQ(Ends.back().m_Account, Case.m_Account);
		EXPECT_EQ(Ends.back().m_Resource, Case.m_Resource);
		EXPECT_EQ(m_pHost->f_Logged("Unresolved credentials of account " + Case.m_Account + ": "), Case.m_Resource == 0);
	}
}

// An account the table does not know, or holds unpaired, on a directory that no run since the start
// has read is not a wrong password: the client is told that the directory has not been read yet (the
// protocol ends on the server too), credential resolution answers nobody, and the line names the
// server. An account the table holds paired (a kept reading) is checked as usual, and an unknown one
// whose directory was read is refused as before.
TEST_F(CPasswordLogin, DirectoryNotReadYetIsNoWrongPassword)
{
	constexpr char const *pNotRead = "Authentication failed (the directory has not been read yet)";
	constexpr char const *pNotReadLine = "the directory has not been read yet: no run since the start has read LDAP server '127.0.0.1'";
	struct CCase
	{
		char const *m_pWhat;
		std::string m_User;
		char const *m_pPassword;
		std::set<mint> m_Unread;
		char const *m_pAnswer; // null: accepted
		char const *m_pLog;
		int64_t m_Resource;
	} Cases[] = {
		{"unknown, its directory not read", fg_DN("dave"), "dave-pw", {0}, pNotRead, pNotReadLine, 0},
		{"unpaired, its directory not read", fg_DN("carol"), "carol-pw", {0}, pNotRead, pNotReadLine, 0},
		// Not checked at all: nothing says which account it is yet.
		{"unknown with a wrong password, not read", fg_DN("dave"), "nope", {0}, pNotRead, pNotReadLine, 0},
		{"unknown, only another directory not read", fg_DN("dave"), "dave-pw", {1}, "Incorrect user name or password.", "does not exist", 0},
		{"paired in the table, no directory read", fg_DN("alice"), "alice-pw", {0, 1}, nullptr, "", 11},
		{"paired in the table, wrong password, not read", fg_DN("alice"), "nope", {0}, "Incorrect user name or password.", "the password was refused", 0},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		m_pHost->m_UnreadServers = Case.m_Unread;
		size_t nEnds = m_pHost->f_ProtocolEnds().size();
		std::vector<CPacket> Answers = fp_Login(Case.m_User, Case.m_pPassword);
		ASSERT_EQ(Answers.size(), 1u);
		std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
		if (!Case.m_pAnswer)
		{
			EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_PasswordSuccess) << fg_Std(Answers[0].m_Text);
			ASSERT_EQ(Ends.size(), nEnds + 1);
			EXPECT_EQ(Ends.back().m_Resource, Case.m_Resource);
		}
		else
		{
			EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
			EXPECT_EQ(fg_Std(Answers[0].m_Text), Case.m_pAnswer);
			bool bNotRead = std::string(Case.m_pAnswer) == pNotRead;
			// The failure answer ends the protocol on the server; a refused password does not.
			ASSERT_EQ(Ends.size(), nEnds + (bNotRead ? 1 : 0));
			if (bNotRead)
			{
				EXPECT_EQ(Ends.back().m_Resource, 0);
			}
			EXPECT_TRUE(m_pHost->f_Logged(Case.m_pLog)) << ::testing::PrintToString(m_pHost->m_Log);
		}
		int64_t Request = m_pHost->f_Resolve(Case.m_User, Case.m_pPassword);
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Request, Request);
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, Case.m_Resource);
		for (std::string const &Line : m_pHost->m_Log)
			EXPECT_EQ(Line.find(Case.m_pPassword), std::string::npos) << Line;
	}
}

// With no LDAP server configured nobody logs in and nobody is resolved.
TEST_F(CPasswordLogin, NoServerConfiguredRefusesEverything)
{
	m_pHost.reset();
	m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
	m_pHost->f_AddUser(fg_GUIDKey(c_Alice), CLoginTestHost::fs_Paired(11, "Alice A"));
	m_Client = m_pHost->f_OpenClient();
	std::vector<CPacket> Answers = fp_Login(fg_DN("alice"), "alice-pw");
	ASSERT_EQ(Answers.size(), 1u);
	EXPECT_EQ(fg_Std(Answers[0].m_Text), "Incorrect user name or password.");
	EXPECT_TRUE(m_pHost->f_Logged("no LDAP server is configured"));
	m_pHost->f_Resolve(fg_DN("alice"), "alice-pw");
	EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, 0);
	// Nothing asked the table.
	EXPECT_TRUE(m_pHost->m_Lookups.empty());
}

namespace
{
	class CThrowingLookup : public ICUniqueIdLookup
	{
	public:
		EUniqueIdResult f_Lookup(CLoginName const &, CDirectoryAccount &, uint32_t &) override
		{
			DVelThrow(NVel::NException::CException, "directory went away");
		}
		EDirectoryLookup f_FindEntry(CStr const &, CDirectoryAccount &) override
		{
			DVelThrow(NVel::NException::CException, "directory went away");
		}
	};
}

// An exception inside the check is logged and mailed with its lead text; the login is refused as the
// service's failure.
TEST_F(CPasswordLogin, ExceptionDuringTheCheckIsReportedAndRefuses)
{
	m_pHost->f_MakeHandlers([](CLoginDirectory &) { return std::make_unique<CThrowingLookup>(); });
	std::vector<CPacket> Answers = fp_Login(fg_DN("alice"), "alice-pw");
	ASSERT_EQ(Answers.size(), 1u);
	// The service's own failure, not a wrong password.
	EXPECT_EQ(fg_Std(Answers[0].m_Text), "Authentication failed (an internal error ended the check)");
	ASSERT_EQ(m_pHost->m_Reports.size(), 1u);
	EXPECT_EQ(m_pHost->m_Reports[0].m_Subject, "Corvane Auth Integration Notification");
	EXPECT_EQ(m_pHost->m_Reports[0].m_Importance, 1);
	EXPECT_EQ(m_pHost->m_Reports[0].m_Text, "An Exception occurred during credential resolution. The exception was:\r\n\r\ndirectory went away\r\n\n");
	EXPECT_TRUE(m_pHost->f_Logged("An Exception occurred during credential resolution. The exception was:\r\n\r\ndirectory went away"));
}

// The directory half of the name translation against slapd: a principal name or a DN gives the braced
// text of its objectGUID, its entry and the server that holds it (the first in configuration order);
// names that are filter patterns find nothing.
TEST_F(CPasswordLogin, PrincipalNameLookupInTheDirectory)
{
	auto pDirectory = m_pHost->f_MakeDirectory();
	CUniqueIdLookup Lookup(*pDirectory);
	struct CCase
	{
		char const *m_pName;
		char const *m_pGUID;  // null: not found
		std::string m_DN;
		mint m_iServer;
	} Cases[] = {
		{"erin@vel.test", "{00112233-4455-6677-8899-aabbccddeeff}", fg_DN("erin"), 0},
		{"ERIN@VEL.TEST", "{00112233-4455-6677-8899-aabbccddeeff}", fg_DN("erin"), 0},  // the attribute ignores case
		{"cn=alice,ou=People,dc=vel,dc=test", "{8010ff00-28c3-0100-feed-face80818283}", fg_DN("alice"), 0},
		{"jsmith@VEL", "{1d1c1b1a-1f1e-2120-2223-242526272829}", fg_DN("john"), 0},
		{"cn=bob,ou=People,dc=vel,dc=test", "{a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf}", fg_DN("bob"), 0},  // the first of both servers
		{"cn=frank,ou=People,dc=vel,dc=test", "{28292a5c-f000-550f-aa5c-2a292800f00f}", fg_DN("frank"), 1},
		{"*", nullptr, "", -1},
		{"erin@vel.test)(cn=*", nullptr, "", -1},
		{"*@vel.test", nullptr, "", -1},
		{"", nullptr, "", -1},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CDirectoryAccount Account;
		EDirectoryLookup Result = Lookup.f_LookupInDirectory(fg_ParseLoginName(CStr(Case.m_pName)), Account);
		EXPECT_EQ(Result, Case.m_pGUID ? EDirectoryLookup_Found : *Case.m_pName ? EDirectoryLookup_NotFound : EDirectoryLookup_NoForm);
		EXPECT_EQ(fg_Std(Account.m_GUIDText), Case.m_pGUID ? Case.m_pGUID : "");
		EXPECT_EQ(fg_Std(Account.m_DN), Case.m_DN);
		EXPECT_EQ(Account.m_iServer, Case.m_iServer);
	}
	// The whole chain: the platform's translation first, the directory where it cannot translate.
	CDirectoryAccount Account;
	uint32_t Error = 0;
	EXPECT_EQ(Lookup.f_Lookup(fg_ParseLoginName(CStr("erin@vel.test")), Account, Error), EUniqueIdResult_Found);
	EXPECT_EQ(fg_Std(Account.m_GUIDText), "{00112233-4455-6677-8899-aabbccddeeff}");
	EXPECT_EQ(fg_Std(Account.m_DN), fg_DN("erin"));
	EXPECT_EQ(Lookup.f_Lookup(fg_ParseLoginName(CStr("nobody@vel.test")), Account, Error), EUniqueIdResult_NotInDirectory);
	EXPECT_TRUE(CUniqueIdLookup::fs_IsNotSupported(Error)) << Error;
	EXPECT_EQ(fg_Std(Lookup.f_GetSearched()), "userPrincipalName searched on LDAP server '127.0.0.1', '127.0.0.1'; sAMAccountName in the domain vel.test "
											  "searched on LDAP server '127.0.0.1', '127.0.0.1'");

	// The look-up has connections of its own: the synchronisation's, closed by a failed run, stay as they are.
	for (CLDAPConnection *pConnection = m_pHost->m_Primary.f_GetFirstMember(); pConnection; pConnection = CLDAPPrimaryList::fs_GetNextMember(pConnection))
		pConnection->f_Close();
	EXPECT_EQ(Lookup.f_LookupInDirectory(fg_ParseLoginName(CStr("erin@vel.test")), Account), EDirectoryLookup_Found);
	EXPECT_EQ(m_pHost->m_Primary.f_GetFirstMember()->f_GetHandle(), nullptr);
	// Bound ones, kept for the next look-up.
	EXPECT_GT(pDirectory->f_GetKept(), 0);
	EXPECT_EQ(pDirectory->f_GetInvariantFault(), nullptr);
}

// The password is that of the entry the name was looked up as, bound by its DN on its own server:
// never the entry another reading of the typed text would name, nor an entry of another directory.
// jsmith@VEL is John's principal name while the sAMAccountName jsmith is Jane's, so "vel.test\jsmith"
// (the domain and user form) is Jane; mallory's principal name is the text of Jane's DN, which as a
// distinguished name is Jane's entry.
TEST_F(CPasswordLogin, ThePasswordIsCheckedAgainstTheEntryTheNameFound)
{
	struct CCase
	{
		char const *m_pWhat;
		std::string m_User;
		char const *m_pPassword;
		int64_t m_Resource;  // 0: refused
	} Cases[] = {
		{"domain and user: the account name's owner's password", "vel.test\\jsmith", "jane-pw", 14},
		{"domain and user: the principal's owner's password", "vel.test\\jsmith", "john-pw", 0},
		{"the principal name as typed", "jsmith@VEL", "john-pw", 13},
		{"the principal name as typed: the account name's owner's password", "jsmith@VEL", "jane-pw", 0},
		{"a DN that is another entry's principal name: that entry's password", fg_DN("jsmith"), "jane-pw", 14},
		{"a DN that is another entry's principal name: the principal's owner's password", fg_DN("jsmith"), "mallory-pw", 0},
		{"Jane by her own principal name", "jane@VEL", "jane-pw", 14},
		{"a password the second directory takes for an entry found on the first", fg_DN("bob"), "bob-second-pw", 0},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		fp_ExpectLogin(Case.m_User, Case.m_pPassword, Case.m_Resource, "the password was refused by LDAP server");
	}
}

namespace
{
	// A platform whose translation answers a fixed table of names (as Windows does for its domain's
	// accounts), in TranslateNameW's form: the size first, then the text.
	FTranslateName fg_Translation(std::map<std::wstring, std::wstring> const &_Names)
	{
		return [_Names](LPCWSTR _pName, EXTENDED_NAME_FORMAT _From, EXTENDED_NAME_FORMAT _To, LPWSTR o_pTranslated, PULONG io_pSize) -> BOOLEAN {
			auto iName = _Names.find(_pName);
			if (_From != NameUserPrincipal || _To != NameUniqueId || iName == _Names.end())
			{
				SetLastError(ERROR_NO_SUCH_USER);
				return FALSE;
			}
			ULONG Needed = ULONG(iName->second.size() + 1);
			if (!o_pTranslated || *io_pSize < Needed)
			{
				*io_pSize = Needed;
				SetLastError(ERROR_INSUFFICIENT_BUFFER);
				return FALSE;
			}
			wcscpy(o_pTranslated, iName->second.c_str());
			*io_pSize = Needed;
			return TRUE;
		};
	}
}

// Where the platform translates names itself, it answers the GUID only: the entry holding that GUID is
// found on the configured servers (every byte of the value escaped in the filter) and its DN bound on
// its own server. A name the platform cannot translate is refused with the platform's text; an
// account whose GUID no directory holds is refused too.
TEST_F(CPasswordLogin, PlatformTranslationFindsTheEntryByItsGUID)
{
	auto fLookup = [&] {
		return [](CLoginDirectory &_Directory) {
			return std::make_unique<CUniqueIdLookup>(_Directory, fg_Translation({{L"alice@vel.test", L"{8010ff00-28c3-0100-feed-face80818283}"},
															   {L"frank@vel.test", L"{28292A5C-F000-550F-AA5C-2A292800F00F}"},
															   {L"bob@vel.test", L"{a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf}"},
															   {L"ghost@vel.test", L"{96979899-9495-9293-9190-8f8e8d8c8b8a}"}}));
		};
	};
	struct CCase
	{
		char const *m_pWhat;
		char const *m_pUser;
		char const *m_pPassword;
		int64_t m_Resource;     // 0: refused
		char const *m_pRefusal; // the log line's reason when refused
	} Cases[] = {
		{"an entry of the first server (GUID bytes NUL and parenthesis)", "alice@vel.test", "alice-pw", 11, nullptr},
		{"an entry of the second server only", "frank@vel.test", "frank-pw", 16, nullptr},
		{"the first server's entry, its own password", "bob@vel.test", "bob-pw", 12, nullptr},
		{"the first server's entry, the second server's password", "bob@vel.test", "bob-second-pw", 0,
			"the password was refused by LDAP server '127.0.0.1' for cn=bob,ou=People,dc=vel,dc=test"},
		{"a wrong password", "alice@vel.test", "wrong-pw", 0, "the password was refused by LDAP server '127.0.0.1' for cn=alice"},
		{"an account no directory holds", "ghost@vel.test", "ghost-pw", 0,
			"the account of ghost@vel.test has no entry on the configured LDAP servers (the account's GUID attribute searched on LDAP server '127.0.0.1', "
			"'127.0.0.1')"},
		{"a name the platform does not know", "nobody@vel.test", "x-pw", 0, "the name nobody@vel.test has no unique identifier ("},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		m_pHost->f_MakeHandlers(fLookup());
		fp_ExpectLogin(Case.m_pUser, Case.m_pPassword, Case.m_Resource, Case.m_pRefusal ? Case.m_pRefusal : "");
	}

	// The entry search alone: the user table's key of a GUID gives its entry and server.
	auto pDirectory = m_pHost->f_MakeDirectory();
	CUniqueIdLookup Lookup(*pDirectory);
	CDirectoryAccount Account;
	ASSERT_EQ(Lookup.f_FindEntry(CStr(fg_GUIDKey(c_Frank).c_str()), Account), EDirectoryLookup_Found);
	EXPECT_EQ(fg_Std(Account.m_DN), fg_DN("frank"));
	EXPECT_EQ(Account.m_iServer, 1);
	EXPECT_EQ(Lookup.f_FindEntry(CStr(fg_GUIDKey(c_Ghost).c_str()), Account), EDirectoryLookup_NotFound);
	EXPECT_EQ(Lookup.f_FindEntry(CStr("not Base64!"), Account), EDirectoryLookup_NotFound);
}

// Logins while the directory is away (stopped, or killed as after a crash, while the worker's failed
// run has closed the connection the name lookup uses): each is answered as a failure of the
// directory, not as a wrong password, within a bounded time; credential resolution answers nobody.
// Once the directory is back, the next login succeeds with no synchronisation run in between.
TEST_F(CPasswordLogin, LoginsWhileTheDirectoryIsAway)
{
	std::string const Alice = fg_DN("alice");
	for (char const *pHow : {"stopped", "killed"})
	{
		SCOPED_TRACE(pHow);
		CSlapd Directory;
		Directory.f_AddLdif(std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n" + fg_Person("alice", c_Alice, "alice-pw", Alice));
		m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
		m_pHost->f_AddServer(Directory);
		m_pHost->f_AddUser(fg_GUIDKey(c_Alice), CLoginTestHost::fs_Paired(11, "Alice A"));
		m_Client = m_pHost->f_OpenClient();
		ASSERT_EQ(fp_Login(Alice, "alice-pw").at(0).m_Header.m_MessageType, EMessageType_PasswordSuccess);

		if (std::string(pHow) == "stopped")
			Directory.f_Stop();
		else
			Directory.f_Kill();
		// What the worker does after a run that failed on this server.
		m_pHost->m_Primary.f_GetFirstMember()->f_Close();

		size_t nEnds = m_pHost->f_ProtocolEnds().size();
		auto Start = std::chrono::steady_clock::now();
		std::vector<CPacket> Answers = fp_Login(Alice, "alice-pw", 21);
		double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
		EXPECT_LT(Seconds, 60.0) << "the answer is bounded by the connection's time-outs";
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
		EXPECT_EQ(Answers[0].m_Header.m_ProtocolInstance, 21u);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), "Authentication failed (the directory cannot be reached)");
		std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
		ASSERT_EQ(Ends.size(), nEnds + 1);
		EXPECT_EQ(Ends.back().m_Resource, 0);
		EXPECT_EQ(Ends.back().m_Key, "");
		EXPECT_EQ(Ends.back().m_Client, m_Client);
		std::vector<std::string> Lines = m_pHost->f_LogLines("Failed authentication attempt: Authentication failed (the directory cannot be reached) ");
		ASSERT_EQ(Lines.size(), 1u);
		EXPECT_NE(Lines[0].find("(password login of account " + Alice + ": the directory cannot be reached: LDAP server '127.0.0.1': "), std::string::npos)
			<< Lines[0];
		EXPECT_FALSE(m_pHost->f_Logged("Refused password login"));
		EXPECT_FALSE(m_pHost->f_Logged("the password was refused"));
		for (std::string const &Line : m_pHost->m_Log)
			EXPECT_EQ(Line.find("alice-pw"), std::string::npos) << Line;

		m_pHost->f_Resolve(Alice, "alice-pw");
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, 0);
		EXPECT_TRUE(m_pHost->f_Logged("Unresolved credentials of account " + Alice + ": the directory cannot be reached: LDAP server '127.0.0.1': "));

		// Back: the lookup and the password check connect again by themselves.
		Directory.f_Restart();
		Answers = fp_Login(Alice, "alice-pw", 22);
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_PasswordSuccess) << fg_Std(Answers[0].m_Text);
		ASSERT_EQ(m_pHost->f_ProtocolEnds().size(), nEnds + 2);
		EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 11);
		int64_t Request = m_pHost->f_Resolve(Alice, "alice-pw");
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Request, Request);
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, 11);
		// And a wrong password is a wrong password again.
		Answers = fp_Login(Alice, "wrong-pw", 23);
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), "Incorrect user name or password.");
		m_pHost.reset();
	}
}

// The second server stops answering with its connections up (SIGSTOP): a login of an account only it
// holds is answered within the look-up's time limit as a failure of the directory, never as a wrong
// password; a login that the first server settles is answered meanwhile as usual; after the thaw the
// same login succeeds. A watchdog thaws the server at the latest, so a wait without a time-out fails
// here on the bound instead of hanging the test.
TEST_F(CPasswordLogin, LoginsWhileADirectoryAnswersNothing)
{
	std::string const Frank = fg_DN("frank");
	double const Bound = double(CLDAPConnection::mc_BindTimeoutSeconds) + 12.0;
	auto fSeconds = [](std::chrono::steady_clock::time_point _Start) {
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - _Start).count();
	};
	size_t nEnds = m_pHost->f_ProtocolEnds().size();
	{
		NVelTest::CFrozenSlapd Frozen(*g_pSecond, 4 * Bound);
		auto Start = std::chrono::steady_clock::now();
		std::vector<CPacket> Answers = fp_Login(Frank, "frank-pw", 31);
		EXPECT_LT(fSeconds(Start), Bound) << "bounded by the look-up's time limit";
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), "Authentication failed (the directory cannot be reached)");
		ASSERT_EQ(m_pHost->f_ProtocolEnds().size(), nEnds + 1);
		EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 0);
		std::vector<std::string> Lines = m_pHost->f_LogLines("Failed authentication attempt: Authentication failed (the directory cannot be reached) ");
		ASSERT_EQ(Lines.size(), 1u);
		EXPECT_NE(Lines[0].find("(password login of account " + Frank + ": the directory cannot be reached: LDAP server '127.0.0.1': "), std::string::npos)
			<< Lines[0];
		EXPECT_FALSE(m_pHost->f_Logged("the password was refused"));

		// The first server settles alice's login by itself.
		Start = std::chrono::steady_clock::now();
		Answers = fp_Login(fg_DN("alice"), "alice-pw", 32);
		EXPECT_LT(fSeconds(Start), Bound);
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_PasswordSuccess) << fg_Std(Answers[0].m_Text);
		EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	}

	// Thawed: until the gate's next probe (its own, every few seconds), the server's logins are refused at once
	// with the silence the gate remembers; then the probe finds it answering, and the login succeeds.
	int nRefused = 0;
	std::vector<CPacket> Answers;
	auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	for (uint64_t Id = 33;; ++Id)
	{
		auto Start = std::chrono::steady_clock::now();
		Answers = fp_Login(Frank, "frank-pw", Id);
		ASSERT_EQ(Answers.size(), 1u);
		if (Answers[0].m_Header.m_MessageType == EMessageType_PasswordSuccess)
			break;
		EXPECT_EQ(fg_Std(Answers[0].m_Text), "Authentication failed (the directory cannot be reached)");
		EXPECT_LT(fSeconds(Start), 2.0) << "a refusal of a server known silent waits for nothing";
		ASSERT_LT(std::chrono::steady_clock::now(), Deadline) << "the probe never found the server answering";
		++nRefused;
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
	EXPECT_LE(nRefused, 20);
	ASSERT_EQ(m_pHost->f_ProtocolEnds().size(), nEnds + 3 + size_t(nRefused));
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 16);
	if (nRefused > 0)
		EXPECT_TRUE(m_pHost->f_Logged("has not answered for")) << ::testing::PrintToString(m_pHost->m_Log);
}

// A directory that answers is never "cannot be reached", and only 49 is a wrong password. A server that
// does not take the service's own bind (the name look-up binds again after a failed run closed its
// connection) gets its own answer, the failure line naming the bind's code and why; a user's bind that the
// server refuses for another reason than the password gets another; neither counts as a wrong password, and
// credential resolution logs the same cause. A server nobody answers for keeps its answer, for contrast.
TEST_F(CPasswordLogin, RefusedBindsNameTheirCause)
{
	std::string const Alice = fg_DN("alice");
	std::string const Server = "LDAP server '127.0.0.1'";
	NVelTest::CRangeProxy Proxy(g_pFirst->f_Port(), 1000000);
	NVelTest::CRefusingPort const Nobody;
	CLDAPConnection const Texts{CRegistryPreserve()};
	auto fText = [&](ULONG _Code) { return fg_Std(Texts.f_GetErrorText(_Code)); };
	std::string const StrongAuth = NLDAPTest::fg_StrongAuthRemedy("127.0.0.1");
	std::string const Remedy = StrongAuth.substr(0, StrongAuth.size() - 2);
	std::string const Admin = std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword;
	struct CCase
	{
		char const *m_pWhat;
		int m_Port;
		std::string m_BindDN;
		bool m_bServiceBinds;
		int m_RefuseBinds; // the proxy refuses binds: 0 never, 1 from the start, 2 from after the start's binds on
		char const *m_pAnswer;
		std::string m_Refusal; // the log's "(password login of account ...: <this>)"
	};
	std::vector<CCase> const Cases = {
		{"the service's BindDN password is wrong", g_pFirst->f_Port(), std::string(CSlapd::mc_pRootDN) + ":wrong-pw", false, 0,
			"Authentication failed (the service cannot log in to the directory)",
			"the service cannot log in to the directory: the service's bind to " + Server + " failed: " + fText(49)
				+ " (49): " + Server + " refused the account or password in BindDN: check both (for BindMethod Simple the form is distinguished"
				  " name:password); the account may also be disabled, locked or expired"},
		{"the server refuses simple binds over plain LDAP", Proxy.f_Port(), Admin, false, 1, "Authentication failed (the service cannot log in to the directory)",
			"the service cannot log in to the directory: the service's bind to " + Server + " failed: " + fText(8)
				+ " (8): " + Remedy},
		{"the user's bind refused for another reason than the password", Proxy.f_Port(), Admin, true, 2,
			"Authentication failed (the directory did not check the password)",
			"the password could not be checked: " + Server + ": the bind was refused: " + fText(8)
				+ " (8). " + Remedy
				+ " (bound as " + Alice + ")"},
		{"nobody listening", Nobody.f_GetPort(), Admin, false, 0, "Authentication failed (the directory cannot be reached)",
			"the directory cannot be reached: " + Server + ": ldap_bind_s failed: " + fText(81) + ": "},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		Proxy.f_RefuseBinds(Case.m_RefuseBinds == 1);
		m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
		m_pHost->f_AddServerAt(Case.m_Port, "Simple", Case.m_BindDN, Case.m_bServiceBinds);
		m_pHost->f_AddUser(fg_GUIDKey(c_Alice), CLoginTestHost::fs_Paired(11, "Alice A"));
		m_Client = m_pHost->f_OpenClient();
		// Refused from after the start's binds on: the logins' connections, kept from a first login, are bound
		// already.
		if (Case.m_RefuseBinds == 2)
			ASSERT_EQ(fp_Login(Alice, "alice-pw", 40).at(0).m_Header.m_MessageType, EMessageType_PasswordSuccess);
		Proxy.f_RefuseBinds(Case.m_RefuseBinds != 0);
		std::vector<CPacket> Answers = fp_Login(Alice, "alice-pw", 41);
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), Case.m_pAnswer);
		std::vector<std::string> Lines = m_pHost->f_LogLines(std::string("Failed authentication attempt: ") + Case.m_pAnswer + " ");
		ASSERT_EQ(Lines.size(), 1u);
		std::string const Detail = "(password login of account " + Alice + ": " + Case.m_Refusal + ")";
		EXPECT_NE(Lines[0].find(Detail), std::string::npos) << Lines[0] << "\nnot:\n" << Detail;
		EXPECT_FALSE(m_pHost->f_Logged("Refused password login"));
		if (Case.m_bServiceBinds)
			EXPECT_FALSE(m_pHost->f_Logged("the directory cannot be reached"));
		m_pHost->f_Resolve(Alice, "alice-pw");
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, 0);
		EXPECT_TRUE(m_pHost->f_Logged("Unresolved credentials of account " + Alice + ": " + Case.m_Refusal));
		m_pHost.reset();
	}
}

// A look-up the directory answered with an error is no unknown name: with the user query's SearchBase
// mistyped (the server answers "No Such Object"), or refused by an access rule, a login with the right
// password is answered as the directory's failure with the cause in its failure line, never "Incorrect user
// name or password."; every form of the name alike, and credential resolution logs the same cause. A second
// server that holds the name answers it (the first one's error does not matter once the name is found).
TEST_F(CPasswordLogin, LookUpFailedOnTheServersErrorNamesItsCause)
{
	std::string const Alice = fg_DN("alice");
	CLDAPConnection const Texts{CRegistryPreserve()};
	std::string const Admin = std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword;
	// What to check, as the Error Report of a run says it, behind the error's text.
	std::string const NoSuchBase = " - " + fg_Std(Texts.f_GetErrorText(LDAP_NO_SUCH_OBJECT))
		+ " (the server holds no entry at that BaseDN, or none the service's account may read: check the SearchBase of the query, which may be mistyped))";
	std::string const NotADN = " - " + fg_Std(Texts.f_GetErrorText(LDAP_INVALID_DN_SYNTAX))
		+ " (that BaseDN is no distinguished name: check the SearchBase of the query))";
	struct CCase
	{
		char const *m_pName; // as typed
		bool m_bSecondHolds; // a second server, with the right base, holds the name
		char const *m_pBase = "ou=Peopel,dc=vel,dc=test";
		std::string const *m_pCause = nullptr; // null: NoSuchBase
	} const Cases[] = {
		{"alice@vel.test", false},
		{"vel.test\\alice", false},
		{"alice", false},
		{"alice", false, "ou People,dc=vel,dc=test", &NotADN},
		{"cn=frank,ou=People,dc=vel,dc=test", true},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.m_pName) + " under " + Case.m_pBase);
		m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
		m_pHost->f_AddServerAt(g_pFirst->f_Port(), "Simple", Admin, true, Case.m_pBase);
		if (Case.m_bSecondHolds)
			m_pHost->f_AddServer(*g_pSecond);
		m_pHost->f_AddUser(fg_GUIDKey(c_Alice), CLoginTestHost::fs_Paired(11, "Alice A"));
		m_pHost->f_AddUser(fg_GUIDKey(c_Frank), CLoginTestHost::fs_Paired(16, "Frank F"));
		m_Client = m_pHost->f_OpenClient();
		std::string const Password = Case.m_bSecondHolds ? "frank-pw" : "alice-pw";
		std::vector<CPacket> Answers = fp_Login(Case.m_pName, Password, 51);
		ASSERT_EQ(Answers.size(), 1u);
		if (Case.m_bSecondHolds)
		{
			EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_PasswordSuccess) << fg_Std(Answers[0].m_Text);
			continue;
		}
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), "Authentication failed (the directory could not look the account up)");
		std::vector<std::string> Lines = m_pHost->f_LogLines("Failed authentication attempt: Authentication failed (the directory could not look the account up) ");
		ASSERT_EQ(Lines.size(), 1u);
		EXPECT_NE(Lines[0].find("the directory could not look the name up: LDAP server '127.0.0.1': the look-up failed: "), std::string::npos) << Lines[0];
		EXPECT_NE(Lines[0].find("BaseDN: '" + std::string(Case.m_pBase) + "'"), std::string::npos) << Lines[0];
		EXPECT_NE(Lines[0].find(Case.m_pCause ? *Case.m_pCause : NoSuchBase), std::string::npos) << Lines[0];
		EXPECT_FALSE(m_pHost->f_Logged("Refused password login"));
		m_pHost->f_Resolve(Case.m_pName, Password);
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, 0);
		EXPECT_TRUE(m_pHost->f_Logged(std::string("Unresolved credentials of account ") + Case.m_pName + ": the directory could not look the name up: "));
	}
}
