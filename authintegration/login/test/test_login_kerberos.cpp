// A Windows login as a user of the server makes it, with the platform's real Kerberos and Negotiate
// packages on both sides: the user's ticket from a KDC on loopback, the client's tokens sent through
// the simulated server's client session, the service's server context, the client's name learned
// from its ticket, its principal name looked up in the directory (slapd) and its GUID in the test's
// user table. The client decrypts the success block with its own context, so the key it reads is
// compared with the one the server was told.

#include "authintegration/login/test/login_test_host.h"
#include "authintegration/login/test/windows_login_client.h"
#include "authintegration/sspi/test/kerberos_test_tokens.h"
#include "testenv/bind_hold_proxy.h"
#include "testenv/file_environment.h"
#include "testenv/kdc.h"

#include <chrono>
#include <memory>
#include <thread>

using namespace NLoginTest;
using NVelTest::CKdc;

namespace
{
	CSimServer *g_pSim = nullptr;
	CSlapd *g_pDirectory = nullptr;

	std::string const c_Alice("\xf0\x0d\x10\x80\xc3\x28\x00\x01\xfe\xed\xfa\xce\x80\x81\x82\x83", 16);
	std::string const c_Bob("\xb0\xb1\x10\x80\xc3\x28\x00\x01\xfe\xed\xfa\xce\x80\x81\x82\x84", 16);
	constexpr char const *mc_pUser = "alice";
	constexpr char const *mc_pPassword = "alice-kerberos-pw";

	class CPeers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				CKdc &Kdc = CKdc::fs_Get();
				Kdc.f_AddUser(mc_pUser, mc_pPassword);
				Kdc.f_AddUser("bob", "bob-kerberos-pw");
				Kdc.f_Kinit(mc_pUser, mc_pPassword);
				m_pSim = std::make_unique<CSimServer>();
				m_pDirectory = std::make_unique<CSlapd>();
				m_pDirectory->f_AddLdif(std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n"
					+ fg_Person(mc_pUser, c_Alice, "directory-pw", "alice@VEL.TEST") + fg_Person("bob", c_Bob, "directory-pw", "bob@VEL.TEST"));
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pSim = m_pSim.get();
			g_pDirectory = m_pDirectory.get();
		}
		void TearDown() override
		{
			g_pSim = nullptr;
			g_pDirectory = nullptr;
			m_pSim.reset();
			m_pDirectory.reset();
		}

	private:
		std::unique_ptr<CSimServer> m_pSim;
		std::unique_ptr<CSlapd> m_pDirectory;
	};

	auto *g_pPeers = NVelTest::fg_AddFileEnvironment(new CPeers);

	CSSPIPackageList fg_List(char const *_pPackage)
	{
		CSSPIPackageList List;
		List.f_Insert(CStr(_pPackage));
		return List;
	}

	class CKerberosLogin : public ::testing::Test
	{
	public:
		void SetUp() override
		{
			ASSERT_TRUE(g_pSim && g_pDirectory);
			m_pHost.reset();
			m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
			m_pHost->f_AddServer(*g_pDirectory);
			m_pHost->f_AddUser(fg_GUIDKey(c_Alice), CLoginTestHost::fs_Paired(31, "Alice K"));
			m_pHost->f_AddUser(fg_GUIDKey(c_Bob), CLoginTestHost::fs_Paired(32, "Bob K"));
			m_Client = m_pHost->f_OpenClient();
		}

		std::unique_ptr<CLoginTestHost> m_pHost;
		int64_t m_Client = 0;

	protected:
		void fp_UsePackage(char const *_pPackage)
		{
			m_pHost->m_Packages.f_SetLen(0);
			m_pHost->m_Packages.f_Insert(CStr(_pPackage));
		}

		CClientResult fp_Login(char const *_pPackage, uint64_t _Id)
		{
			return fg_WindowsLogin(*m_pHost, m_Client, CStr(CKdc::mc_pService), _pPackage, _Id);
		}
	};
}

TEST_F(CKerberosLogin, DirectoryUserWithATicketLogsIn)
{
	for (char const *pPackage : {"Kerberos", "Negotiate"})
	{
		SCOPED_TRACE(pPackage);
		SetUp();
		fp_UsePackage(pPackage);
		CClientResult Result = fp_Login(pPackage, 0x700);
		ASSERT_EQ(Result.m_Failure, "");
		ASSERT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_WindowsSuccess) << fg_Std(Result.m_Last.m_Text);
		EXPECT_EQ(Result.m_Name, "Alice K");
		ASSERT_EQ(Result.m_Key.size(), 16u);
		std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
		ASSERT_FALSE(Ends.empty());
		EXPECT_EQ(Ends.back().m_Key, fg_Base64(Result.m_Key));
		EXPECT_EQ(Ends.back().m_Resource, 31);
		EXPECT_EQ(Ends.back().m_Client, m_Client);
		EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
		EXPECT_FALSE(m_pHost->f_Logged("Failed authentication attempt"));
	}
}

// Refusals of an authenticated user by the resource it is paired with; the account in the text is
// the principal name the package reported.
TEST_F(CKerberosLogin, AuthenticatedUserRefusedByItsResource)
{
	struct CCase
	{
		char const *m_pWhat;
		std::function<void(CDirectoryUser &)> m_fChange;
		char const *m_pText;
		char const *m_pLog;
	} Cases[] = {
		{"locked", [](CDirectoryUser &_U) { _U.m_LockFlags = 2; }, "User account alice@vel.test does not have a Corvane user account associated with it. ",
			"is locked for use. Reason: locked"},
		{"AUTHMETHODS without Windows", [](CDirectoryUser &_U) { _U.m_EnabledMethods = 1; }, "Windows authentication is not enabled for user account Alice K.",
			"(account: alice@vel.test, WinSSPI Code"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		fp_UsePackage("Kerberos");
		Case.m_fChange(m_pHost->m_Users.at(fg_GUIDKey(c_Alice)));
		CClientResult Result = fp_Login("Kerberos", 0x701);
		ASSERT_EQ(Result.m_Failure, "");
		EXPECT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_Failure);
		EXPECT_EQ(fg_Std(Result.m_Last.m_Text), Case.m_pText);
		EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 0);
		std::vector<std::string> Lines = m_pHost->f_LogLines("Failed authentication attempt: ");
		ASSERT_EQ(Lines.size(), 1u);
		EXPECT_NE(Lines[0].find(Case.m_pLog), std::string::npos) << Lines[0];
	}
}

// A token the package refuses (the client's ticket cut short) is answered with the package's text.
TEST_F(CKerberosLogin, DamagedTicketIsRefusedByThePackage)
{
	fp_UsePackage("Kerberos");
	CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_List("Kerberos"));
	CSSPIBytes Token;
	Client.f_BuildContext(nullptr, 0, Token);
	ASSERT_EQ(Client.f_GetState(), CWinSSPIContext::mc_StateReady) << fg_Std(Client.f_GetErrorText());
	CBytes Bytes = fg_Std(Token);
	Bytes.resize(Bytes.size() / 2);
	m_pHost->f_Send(m_Client, fg_StartPacket(0x702, fg_WindowsStart(Bytes)));
	std::vector<CPacket> Answers = m_pHost->f_Inbox(m_Client);
	ASSERT_EQ(Answers.size(), 1u);
	EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
	std::string Text = fg_Std(Answers[0].m_Text);
	EXPECT_TRUE(Text == "Incorrect user name or password" || Text.rfind("Authentication failed (AcceptSecurityContext() failed (", 0) == 0) << Text;
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 0);
	EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
}

namespace
{
	void fg_WaitSeconds(double _Seconds)
	{
		auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		while (std::chrono::steady_clock::now() < End)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}

	// Puts alice's ticket back in the cache when a test that changed it ends, however it ends.
	struct CAliceAgain
	{
		~CAliceAgain()
		{
			CKdc::fs_Get().f_Kinit(mc_pUser, mc_pPassword);
		}
	};

	CBytes fg_AliceToken()
	{
		CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_List("Kerberos"));
		CSSPIBytes Token;
		Client.f_BuildContext(nullptr, 0, Token);
		EXPECT_EQ(Client.f_GetState(), CWinSSPIContext::mc_StateReady) << fg_Std(Client.f_GetErrorText());
		return fg_Std(Token);
	}
}

// A SPNEGO login that opens with a first guess the acceptor skips (alice's captured ticket, fresh or
// expired) and goes on with bob's own exchange carried two AP-REQs: nobody is logged in, neither
// alice's resource nor bob's, and the log says why.
TEST_F(CKerberosLogin, FirstGuessOfAnotherUserFailsTheLogin)
{
	using namespace NKerberosTest;
	CKdc &Kdc = CKdc::fs_Get();
	CAliceAgain AliceAgain;
	CBytes Fresh = fg_AliceToken();
	Kdc.f_Kinit(mc_pUser, mc_pPassword, "2s");
	CBytes Expiring = fg_AliceToken();
	fg_WaitSeconds(4.5);  // past its end and the realm's skew of 1 s, in whole seconds
	Kdc.f_Kinit("bob", "bob-kerberos-pw");
	fp_UsePackage("Negotiate");

	std::vector<CBytes> const Mechanisms{c_NtlmOid, c_KerberosOid};
	size_t nEndsBefore = m_pHost->f_ProtocolEnds().size();
	uint64_t Id = 0x710;
	for (CBytes const *pFirstGuess : {&Fresh, &Expiring})
	{
		SCOPED_TRACE(pFirstGuess == &Fresh ? "fresh first guess" : "expired first guess");
		++Id;
		m_pHost->f_Send(m_Client, fg_StartPacket(Id, fg_WindowsStart(fg_SpnegoInit(Mechanisms, *pFirstGuess))));
		std::vector<CPacket> Answers = m_pHost->f_Inbox(m_Client);
		ASSERT_EQ(Answers.size(), 1u);
		ASSERT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Continue) << fg_Std(Answers[0].m_Text);

		CRawKerberosClient Client(L"HTTP/localhost");
		m_pHost->f_Send(m_Client, fg_TokenPacket(EMessageType_Continue, Id, fg_SpnegoResp(Client.f_Step({}))));
		Answers = m_pHost->f_Inbox(m_Client);
		ASSERT_EQ(Answers.size(), 1u);
		ASSERT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Continue) << fg_Std(Answers[0].m_Text);
		Client.f_Step(fg_ResponseToken(fg_Std(Answers[0].m_Token)));
		ASSERT_EQ(Client.m_Status, SEC_E_OK);

		m_pHost->f_Send(m_Client, fg_TokenPacket(EMessageType_Continue, Id, fg_SpnegoResp({}, Client.f_Sign(fg_MechTypes(Mechanisms)))));
		Answers = m_pHost->f_Inbox(m_Client);
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure) << fg_Std(Answers[0].m_Text);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), "Internal authentication error (server credentials)");
		EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
	}
	std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
	ASSERT_EQ(Ends.size(), nEndsBefore + 2);
	for (size_t iEnd = nEndsBefore; iEnd < Ends.size(); ++iEnd)
		EXPECT_EQ(Ends[iEnd].m_Resource, 0);
	EXPECT_EQ(m_pHost->f_LogLines("A Windows login was accepted by the security package, but its client cannot be named: more than one step of the "
								  "exchange carried a Kerberos AP-REQ (2)")
				  .size(),
		2u)
		<< ::testing::PrintToString(m_pHost->m_Log);
}

// A context whose acceptor took a token the ticket reading refuses (an expired ticket, an
// authenticator naming another client, a ticket for another service than the keytab's) cannot name
// its client: the login fails with the failure answer, the server is told nobody logged in, and the
// log says why.
TEST_F(CKerberosLogin, TicketTheReadingRefusesFailsTheLogin)
{
	using namespace NKerberosTest;
	CKdc &Kdc = CKdc::fs_Get();
	CAliceAgain AliceAgain;
	Kdc.f_Kinit(mc_pUser, mc_pPassword, "2s");
	CBytes Expiring = fg_AliceToken();
	fg_WaitSeconds(4.5);  // past its end and the realm's skew of 1 s, in whole seconds
	CTicketPlan Mismatch = fg_RealmTicket();
	Mismatch.m_AuthenticatorClient = {"bob"};
	// Sealed with the service's own key, but naming another service: the name outside the sealed part.
	CTicketPlan OtherService = fg_RealmTicket();
	OtherService.m_Service = {"HTTP", "elsewhere"};
	CTicketPlan OtherRealm = fg_RealmTicket();
	OtherRealm.m_ServiceRealm = "OTHER.TEST";
	struct CCase
	{
		char const *m_pWhat;
		CBytes m_Token;
		char const *m_pReason;
	} Cases[] = {
		{"expired ticket", Expiring, "ticket expired at "},
		{"authenticator of another client", fg_GssKerberos(fg_ApReq(Mismatch)), "authenticator names another client than the ticket"},
		{"ticket for another service", fg_GssKerberos(fg_ApReq(OtherService)),
			"ticket is for HTTP/elsewhere@VEL.TEST, for which the keytab holds no keys (it holds keys for HTTP/localhost@VEL.TEST)"},
		{"ticket for the service in another realm", fg_GssKerberos(fg_ApReq(OtherRealm)),
			"ticket is for HTTP/localhost@OTHER.TEST, for which the keytab holds no keys (it holds keys for HTTP/localhost@VEL.TEST)"},
	};
	uint64_t Id = 0x720;
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		fp_UsePackage("Kerberos");
		m_pHost->f_MakeHandlers(nullptr, fg_SystemServerContext(&fg_TakingAcceptor()));
		m_pHost->f_Send(m_Client, fg_StartPacket(++Id, fg_WindowsStart(Case.m_Token)));
		std::vector<CPacket> Answers = m_pHost->f_Inbox(m_Client);
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), "Internal authentication error (server credentials)");
		ASSERT_FALSE(m_pHost->f_ProtocolEnds().empty());
		EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 0);
		EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
		EXPECT_TRUE(m_pHost->f_Logged(std::string("A Windows login was accepted by the security package, but its client cannot be named: ") + Case.m_pReason))
			<< ::testing::PrintToString(m_pHost->m_Log);
		EXPECT_EQ(m_pHost->f_LogLines("Failed authentication attempt: Internal authentication error (server credentials)").size(), 1u);
	}
}

// A Windows login whose look-up the directory answers with an error (the user query's SearchBase
// mistyped) is answered as a password login is, "the directory could not look the account up", not as
// an internal error; the failure line names the base and says what to check.
TEST_F(CKerberosLogin, WindowsLoginWithAMistypedSearchBase)
{
	m_pHost.reset();
	m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
	m_pHost->f_AddServerAt(g_pDirectory->f_Port(), "Simple", std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword, true,
		"ou=Peopel,dc=vel,dc=test");
	m_pHost->f_AddUser(fg_GUIDKey(c_Alice), CLoginTestHost::fs_Paired(31, "Alice K"));
	m_Client = m_pHost->f_OpenClient();
	fp_UsePackage("Kerberos");

	CClientResult Result = fp_Login("Kerberos", 0x738);
	ASSERT_EQ(Result.m_Failure, "");
	EXPECT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_Failure);
	EXPECT_EQ(fg_Std(Result.m_Last.m_Text), "Authentication failed (the directory could not look the account up)");
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 0);
	std::vector<std::string> Lines =
		m_pHost->f_LogLines("Failed authentication attempt: Authentication failed (the directory could not look the account up)(account: ");
	ASSERT_EQ(Lines.size(), 1u) << ::testing::PrintToString(m_pHost->m_Log);
	EXPECT_NE(Lines[0].find(") (the directory could not look the name up: LDAP server '127.0.0.1': the look-up failed: "), std::string::npos) << Lines[0];
	EXPECT_NE(Lines[0].find("BaseDN: 'ou=Peopel,dc=vel,dc=test'"), std::string::npos) << Lines[0];
	EXPECT_NE(Lines[0].find("(the server holds no entry at that BaseDN, or none the service's account may read: check the SearchBase of the query, "
							"which may be mistyped))"),
		std::string::npos)
		<< Lines[0];
}

// A Windows login while the directory behind the name translation is away is answered as a failure
// of the directory, with the server's text; once the directory is back, the next login succeeds.
TEST_F(CKerberosLogin, WindowsLoginWhileTheDirectoryIsAway)
{
	fp_UsePackage("Kerberos");
	ASSERT_EQ(fp_Login("Kerberos", 0x730).m_Last.m_Header.m_MessageType, EMessageType_WindowsSuccess);
	g_pDirectory->f_Kill();
	m_pHost->m_Primary.f_GetFirstMember()->f_Close();  // what the worker does after a failed run

	CClientResult Result = fp_Login("Kerberos", 0x731);
	g_pDirectory->f_Restart();
	ASSERT_EQ(Result.m_Failure, "");
	EXPECT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_Failure);
	EXPECT_EQ(fg_Std(Result.m_Last.m_Text), "Authentication failed (the directory cannot be reached)");
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 0);
	std::vector<std::string> Lines = m_pHost->f_LogLines("Failed authentication attempt: Authentication failed (the directory cannot be reached)(account: ");
	ASSERT_EQ(Lines.size(), 1u) << ::testing::PrintToString(m_pHost->m_Log);
	EXPECT_NE(Lines[0].find(") (the directory cannot be reached: LDAP server '127.0.0.1': "), std::string::npos) << Lines[0];

	Result = fp_Login("Kerberos", 0x732);
	ASSERT_EQ(Result.m_Failure, "");
	EXPECT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_WindowsSuccess) << fg_Std(Result.m_Last.m_Text);
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 31);
}

// A Windows login during a wave of password logins whose binds the directory holds (two checks at once, each
// held seconds): its look-up has a lane of its own at the server's gate and goes before the queued checks for
// a thread, so it is answered, and accepted, while the wave's checks are still under way, not after them.
TEST_F(CKerberosLogin, WindowsLoginDuringAWaveOfPasswordChecks)
{
	NVelTest::CBindHoldProxy Proxy(g_pDirectory->f_Port());
	m_pHost.reset();
	m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
	m_pHost->f_AddServerAt(Proxy.f_Port(), "Simple", std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword, true, mc_pPeople,
		{{"ConcurrentLoginChecks", "2"}, {"LoginQueueSeconds", "0"}});
	m_pHost->f_AddUser(fg_GUIDKey(c_Alice), CLoginTestHost::fs_Paired(31, "Alice K"));
	m_pHost->f_AddUser(fg_GUIDKey(c_Bob), CLoginTestHost::fs_Paired(32, "Bob K"));
	m_Client = m_pHost->f_OpenClient();
	fp_UsePackage("Kerberos");
	// Warm: the logins' look-up connections are bound before the binds are held.
	for (uint64_t Id : {0x740, 0x741})
		m_pHost->f_SendOnly(m_Client, fg_StartPacket(Id, fg_PasswordStart(fg_DN("bob").c_str(), "directory-pw")));
	m_pHost->f_Settle();
	for (CPacket const &Answer : m_pHost->f_Inbox(m_Client))
		ASSERT_EQ(Answer.m_Header.m_MessageType, EMessageType_PasswordSuccess) << fg_Std(Answer.m_Text);

	// Each held well within a bind's time-out (8 s and 2 s), and longer than a Windows login's exchange.
	Proxy.f_Hold(7.0);
	int nReleased = Proxy.f_Released();
	constexpr int c_nWave = 12;
	for (int i = 0; i < c_nWave; ++i)
		m_pHost->f_SendOnly(m_Client, fg_StartPacket(0x750 + uint64_t(i), fg_PasswordStart(fg_DN("bob").c_str(), "directory-pw")));
	// The wave under way: both checks' binds held.
	auto Start = std::chrono::steady_clock::now();
	while (Proxy.f_Held() < 2 && std::chrono::steady_clock::now() - Start < std::chrono::seconds(60))
	{
		m_pHost->m_pHandlers->f_AnswerFinished();
		Sleep(5);
	}
	ASSERT_GE(Proxy.f_Held(), 2);

	int64_t WindowsClient = m_pHost->f_OpenClient();
	CClientResult Result = fg_WindowsLogin(*m_pHost, WindowsClient, CStr(CKdc::mc_pService), "Kerberos", 0x760, false);
	mint nUnderWay = m_pHost->m_pHandlers->f_GetUnfinished();
	int nGoneOn = Proxy.f_Released() - nReleased;
	ASSERT_EQ(Result.m_Failure, "");
	EXPECT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_WindowsSuccess) << fg_Std(Result.m_Last.m_Text);
	EXPECT_EQ(Result.m_Name, "Alice K");
	// Answered before any of the wave's binds went on: it never waited for a place a check held.
	EXPECT_EQ(nGoneOn, 0) << "the Windows login waited for a password check";
	EXPECT_EQ(nUnderWay, mint(c_nWave));

	// The wave then ends as it would have: every right password accepted.
	m_pHost->f_Settle();
	int nAccepted = 0;
	for (CPacket const &Answer : m_pHost->f_Inbox(m_Client))
		nAccepted += Answer.m_Header.m_MessageType == EMessageType_PasswordSuccess;
	EXPECT_EQ(nAccepted, c_nWave);
}
