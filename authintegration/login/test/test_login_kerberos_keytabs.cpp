// Windows logins with the keytabs and tickets a Windows domain hands out by default, with the
// platform's real Kerberos package and a KDC on loopback: the service's keytab holds several
// principals (the ticket's need not be its first), one of them with an rc4-hmac key only (the ticket
// then comes in RC4, which is read with a notice that the account should get AES keys), a client whose
// ticket names it by an enterprise name (kinit -E), and a name reading given a keytab without the
// ticket's principal (nobody is let in, and the log names the principal).

#include "authintegration/login/test/login_peers.h"
#include "authintegration/login/test/login_test_host.h"
#include "authintegration/login/test/windows_login_client.h"
#include "testenv/file_environment.h"
#include "testenv/kdc.h"

#include <memory>

using namespace NLoginTest;
using NVelTest::CKdc;

namespace
{
	std::string const c_Alice("\x21\x0d\x10\x80\xc3\x28\x00\x01\xfe\xed\xfa\xce\x80\x81\x82\x83", 16);
	std::string const c_Carol("\x22\xb1\x10\x80\xc3\x28\x00\x01\xfe\xed\xfa\xce\x80\x81\x82\x84", 16);
	constexpr char const *mc_pAlicePassword = "alice-kerberos-pw";
	constexpr char const *mc_pCarolPassword = "carol-kerberos-pw";
	// In the keytab the package reads, after HTTP/localhost.
	constexpr char const *mc_pSecond = "HTTP/second";
	constexpr char const *mc_pRc4Only = "HTTP/rc4only";
	// Only in a keytab of its own.
	constexpr char const *mc_pElsewhere = "HTTP/elsewhere";

	std::string g_ElsewhereKeytab;

	// The KDC's principals and alice's ticket; the directory.
	std::unique_ptr<CSlapd> fg_Prepare()
	{
		CKdc &Kdc = CKdc::fs_Get();
		Kdc.f_AddUser("alice", mc_pAlicePassword);
		Kdc.f_AddUser("carol.smith\\@example.com", mc_pCarolPassword);
		Kdc.f_AddService(mc_pSecond, Kdc.f_KeytabPath());
		Kdc.f_AddService(mc_pRc4Only, Kdc.f_KeytabPath(), "rc4-hmac:normal");
		g_ElsewhereKeytab = Kdc.f_UnixDir() + "/elsewhere.keytab";
		Kdc.f_AddService(mc_pElsewhere, g_ElsewhereKeytab);
		Kdc.f_Kinit("alice", mc_pAlicePassword);
		auto pDirectory = std::make_unique<CSlapd>();
		// alice's principal name is not her Kerberos name: the ticket's client is found by its account name.
		pDirectory->f_AddLdif(std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n"
			+ fg_Person("alice", c_Alice, "directory-pw", "alice.liddell@example.com") + fg_Person("carol", c_Carol, "directory-pw", "carol.smith@example.com"));
		return pDirectory;
	}

	auto *g_pPeers = NVelTest::fg_AddFileEnvironment(new CLoginPeers({&fg_Prepare}));

	// Puts alice's ticket back in the cache when a test that changed it ends, however it ends.
	struct CAliceAgain
	{
		~CAliceAgain()
		{
			CKdc::fs_Get().f_Kinit("alice", mc_pAlicePassword);
		}
	};

	constexpr char const *mc_pNotice = "The Kerberos ticket for HTTP/rc4only@VEL.TEST is encrypted with rc4-hmac (encryption type 23), which is read but weak";

	class CKeytabLogin : public ::testing::Test
	{
	public:
		void SetUp() override
		{
			ASSERT_TRUE(CLoginPeers::fs_Ready());
			m_pHost = std::make_unique<CLoginTestHost>(*CLoginPeers::ms_pSim);
			m_pHost->m_Packages.f_SetLen(0);
			m_pHost->m_Packages.f_Insert(CStr("Kerberos"));
			m_pHost->f_AddServer(*CLoginPeers::ms_Directories[0]);
			m_pHost->f_AddUser(fg_GUIDKey(c_Alice), CLoginTestHost::fs_Paired(51, "Alice K"));
			m_pHost->f_AddUser(fg_GUIDKey(c_Carol), CLoginTestHost::fs_Paired(52, "Carol K"));
			m_Client = m_pHost->f_OpenClient();
		}

		std::unique_ptr<CLoginTestHost> m_pHost;
		int64_t m_Client = 0;
	};
}

// A ticket for any principal of the keytab logs in, the first one's, a later one's and one sealed in
// RC4; the RC4 one is noticed once for its account however often it logs in, the others never.
TEST_F(CKeytabLogin, TicketsForEveryPrincipalOfTheKeytab)
{
	uint64_t Id = 0x900;
	for (char const *pTarget : {CKdc::mc_pService, mc_pSecond, mc_pRc4Only, mc_pRc4Only, mc_pSecond})
	{
		SCOPED_TRACE(pTarget);
		CClientResult Result = fg_WindowsLogin(*m_pHost, m_Client, CStr(pTarget), "Kerberos", ++Id);
		ASSERT_EQ(Result.m_Failure, "");
		ASSERT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_WindowsSuccess)
			<< fg_Std(Result.m_Last.m_Text) << ::testing::PrintToString(m_pHost->m_Log);
		EXPECT_EQ(Result.m_Name, "Alice K");
		ASSERT_FALSE(m_pHost->f_ProtocolEnds().empty());
		EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 51);
		EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Key, fg_Base64(Result.m_Key));
		EXPECT_EQ(m_pHost->f_LogLines(mc_pNotice).size(), Id - 0x900 >= 3 ? 1u : 0u) << ::testing::PrintToString(m_pHost->m_Log);
	}
	EXPECT_TRUE(m_pHost->f_LogLines("The Kerberos ticket for HTTP/second").empty());
	EXPECT_TRUE(m_pHost->f_LogLines("The Kerberos ticket for HTTP/localhost").empty());
	EXPECT_FALSE(m_pHost->f_Logged("Failed authentication attempt"));
}

// The name reading is given a keytab without the principal the package accepted the ticket for: the
// client cannot be named, nobody is let in, and the log says which principal the keytab lacks.
TEST_F(CKeytabLogin, KeytabWithoutTheTicketsPrincipalLetsNobodyIn)
{
	m_pHost->f_MakeHandlers(nullptr, fg_SystemServerContext(nullptr, CStr(g_ElsewhereKeytab.c_str())));
	CClientResult Result = fg_WindowsLogin(*m_pHost, m_Client, CStr(mc_pSecond), "Kerberos", 0x950);
	ASSERT_EQ(Result.m_Failure, "");
	EXPECT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_Failure);
	EXPECT_EQ(fg_Std(Result.m_Last.m_Text), "Internal authentication error (server credentials)");
	ASSERT_FALSE(m_pHost->f_ProtocolEnds().empty());
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 0);
	EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
	EXPECT_TRUE(m_pHost->f_Logged("A Windows login was accepted by the security package, but its client cannot be named: ticket is for "
								  "HTTP/second@VEL.TEST, for which the keytab holds no keys (it holds keys for HTTP/elsewhere@VEL.TEST)"))
		<< ::testing::PrintToString(m_pHost->m_Log);
}

// An enterprise name's ticket names its client by the user principal name as it stands, with no
// realm appended, and logs in as the account holding it.
TEST_F(CKeytabLogin, EnterpriseNameLogsInByItsPrincipalName)
{
	CAliceAgain AliceAgain;
	CKdc::fs_Get().f_KinitEnterprise("carol.smith@example.com", mc_pCarolPassword);
	CClientResult Result = fg_WindowsLogin(*m_pHost, m_Client, CStr(CKdc::mc_pService), "Kerberos", 0x960);
	ASSERT_EQ(Result.m_Failure, "");
	ASSERT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_WindowsSuccess) << fg_Std(Result.m_Last.m_Text) << ::testing::PrintToString(m_pHost->m_Log);
	EXPECT_EQ(Result.m_Name, "Carol K");
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 52);

	// Not in the directory under that name: refused, naming what was searched.
	CLoginPeers::ms_Directories[0]->f_ModifyLdif("dn: " + fg_DN("carol") + "\nchangetype: modify\nreplace: userPrincipalName\nuserPrincipalName: carol@example.com\n");
	Result = fg_WindowsLogin(*m_pHost, m_Client, CStr(CKdc::mc_pService), "Kerberos", 0x961);
	CLoginPeers::ms_Directories[0]->f_ModifyLdif("dn: " + fg_DN("carol") + "\nchangetype: modify\nreplace: userPrincipalName\nuserPrincipalName: carol.smith@example.com\n");
	ASSERT_EQ(Result.m_Failure, "");
	EXPECT_EQ(Result.m_Last.m_Header.m_MessageType, EMessageType_Failure);
	EXPECT_EQ(fg_Std(Result.m_Last.m_Text),
		"Internal authentication error (unique ID lookup prep) (the name carol.smith@example.com has no entry on the configured LDAP servers "
		"(userPrincipalName searched on LDAP server '127.0.0.1'; sAMAccountName in the domain example.com searched on LDAP server '127.0.0.1'))");
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 0);
}
