// The LDAP connection against real directory servers (slapd on loopback, plain and LDAPS): options,
// bind methods and credential forms, user binds on a secondary connection, the paged search into a
// registry tree and its errors. Two servers run for the whole program; each test uses its own part
// of the tree.

#include "authintegration/ldap/ldap_password_check.h"
#include "authintegration/ldap/test/ldap_test_support.h"

#include "testenv/loopback_namespace.h"
#include "testenv/file_environment.h"
#include "testenv/range_proxy.h"
#include "testenv/refusing_port.h"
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
	CSlapd *g_pServer = nullptr;
	CSlapd *g_pSecondServer = nullptr;

	constexpr char const *mc_pPeople = "ou=People,dc=vel,dc=test";

	// GUIDs with bytes above 0x7F, NULs and byte sequences that are not valid UTF-8.
	std::string const mc_AliceGUID("\x00\xff\x10\x80\xc3\x28\x00\x01\xfe\xed\xfa\xce\x80\x81\x82\x83", 16);
	std::string const mc_BobGUID("\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf", 16);

	std::string fg_Person(char const *_pName, std::string const &_GUID, char const *_pPassword, std::string const &_Extra = {})
	{
		return std::string("dn: cn=") + _pName + "," + mc_pPeople + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + _pName
			+ "\nsn: " + _pName + "\nsAMAccountName: " + _pName + "\nuserPrincipalName: " + _pName + "@vel.test\nuserPassword: " + _pPassword
			+ "\nobjectGUID:: " + CSlapd::fs_Base64(_GUID) + "\n" + _Extra + "\n";
	}

	class CServers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			// The run inside a loopback-only namespace reaches the outer run's servers (loopback_namespace.h).
			if (NVelTest::fg_InLoopbackNamespace())
				return;
			// A server that cannot start fails the set-up, and gtest then runs no test.
			try
			{
				fp_Start();
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
		}

		void TearDown() override
		{
			g_pServer = nullptr;
			g_pSecondServer = nullptr;
			m_pServer.reset();
			m_pSecondServer.reset();
		}

	private:
		void fp_Start()
		{
			m_pServer = std::make_unique<CSlapd>();
			m_pSecondServer = std::make_unique<CSlapd>();
			std::string People = std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n";
			m_pServer->f_AddLdif(People + fg_Person("alice", mc_AliceGUID, "alice-pw", "description: zeta\ndescription: alpha\ndescription: mid\n")
				+ fg_Person("bob", mc_BobGUID, "bob-pw") + fg_Person("star", std::string(16, '\x7f'), "star-pw")
				+ "dn: cn=team,ou=People,dc=vel,dc=test\nobjectClass: groupOfNames\ncn: team\nmember: cn=alice,ou=People,dc=vel,dc=test\n"
				  "member: cn=bob,ou=People,dc=vel,dc=test\n\n");
			// The second server knows bob with another password.
			m_pSecondServer->f_AddLdif(People + fg_Person("bob", mc_BobGUID, "bob-second-pw"));
			g_pServer = m_pServer.get();
			g_pSecondServer = m_pSecondServer.get();
		}

		std::unique_ptr<CSlapd> m_pServer;
		std::unique_ptr<CSlapd> m_pSecondServer;
	};

	auto *g_pEnvironment = NVelTest::fg_AddFileEnvironment(new CServers);

	// An "LDAPServer" node as the settings file would hold it.
	CRegistryPreserve fg_Settings(std::map<std::string, std::string> const &_Keys)
	{
		CRegistryPreserve Root;
		CRegistryPreserve &Node = Root.f_FindOrCreateChild(CMStr("LDAPServer"), true);
		for (auto const &[Key, Value] : _Keys)
			Node.f_FindOrCreateChild(CMStr(Key.c_str())).f_SetValue(CMStr(Value.c_str()));
		return CRegistryPreserve(Node);
	}

	std::map<std::string, std::string> fg_Plain(CSlapd const &_Server, std::string const &_Method = "Simple",
		std::string const &_BindDN = std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword)
	{
		// Signing and sealing off: Wine's client has neither option.
		return {{"Servers", "127.0.0.1"}, {"ServersPort", std::to_string(_Server.f_Port())}, {"ServersSigning", "0"}, {"ServersEncrypt", "0"},
			{"BindMethod", _Method}, {"BindDN", _BindDN}};
	}

	void fg_ExpectSound(CLDAPConnection const &_Connection, char const *_pStep)
	{
		char const *pFault = _Connection.f_GetInvariantFault();
		EXPECT_EQ(pFault, nullptr) << _pStep << ": " << pFault;
	}

	// A bound primary connection to the first server.
	std::unique_ptr<CLDAPConnection> fg_Bound()
	{
		auto pConnection = std::make_unique<CLDAPConnection>(fg_Settings(fg_Plain(*g_pServer)));
		CStr Errors;
		EXPECT_TRUE(pConnection->f_Bind(Errors, true)) << fg_Std(Errors);
		return pConnection;
	}

	// entry DN -> attribute -> values in order
	using CTable = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

	CTable fg_Table(CRegistryMulti const &_Result)
	{
		EXPECT_EQ(_Result.f_GetInvariantFault(), nullptr);
		CTable Table;
		for (auto &Entry : _Result)
		{
			auto &Attributes = Table[fg_Std(Entry.f_GetKey())];
			for (auto &Value : Entry)
				Attributes[fg_Std(Value.f_GetKey())].push_back(fg_Std(Value.f_GetValue()));
		}
		return Table;
	}
}

TEST(LDAPSettings, BindMethodNames)
{
	struct CCase
	{
		char const *m_pText; // null: key absent
		ULONG m_Method;
	};
	CCase const c_Cases[] = {
		{"Simple", CLDAPConnection::mc_AuthSimple},
		{"SIMPLE", CLDAPConnection::mc_AuthSimple},
		{"Digest", CLDAPConnection::mc_AuthDigest},
		{"dpa", CLDAPConnection::mc_AuthDPA},
		{"ntlm", CLDAPConnection::mc_AuthNTLM},
		{"Sicily", CLDAPConnection::mc_AuthSicily},
		{"Negotiate", CLDAPConnection::mc_AuthNegotiate},
		{"Kerberos", CLDAPConnection::mc_AuthNegotiate},
		{"", CLDAPConnection::mc_AuthNegotiate},
		{"Simple ", CLDAPConnection::mc_AuthNegotiate}, // no trimming: not a name of the table
		{nullptr, CLDAPConnection::mc_AuthNegotiate},
	};
	for (auto const &Case : c_Cases)
	{
		std::map<std::string, std::string> Keys;
		if (Case.m_pText)
			Keys["BindMethod"] = Case.m_pText;
		CLDAPConnection Connection(fg_Settings(Keys));
		EXPECT_EQ(CLDAPConnection::fs_ParseBindMethod(Connection), Case.m_Method) << (Case.m_pText ? Case.m_pText : "(absent)");
	}
}

TEST(LDAPSettings, BindDNForms)
{
	struct CCase
	{
		wchar_t const *m_pBindDN;
		wchar_t const *m_pName;
		wchar_t const *m_pPassword;
		wchar_t const *m_pDomain;
		wchar_t const *m_pUser;
	};
	CCase const c_Cases[] = {
		{L"cn=admin,dc=vel,dc=test:secret", L"cn=admin,dc=vel,dc=test", L"secret", L"", L"cn=admin,dc=vel,dc=test"},
		{L"cn=admin:pa:ss:", L"cn=admin", L"pa:ss:", L"", L"cn=admin"},              // later ":" belong to the password
		{L" CORP \\ jane \t: spaced pw ", L"CORP \\ jane", L" spaced pw ", L"CORP", L"jane"}, // the password is not trimmed
		{L"jane:pw", L"jane", L"pw", L"", L"jane"},
		{L"jane", L"jane", L"", L"", L"jane"},                                       // no ":": no password
		{L"CORP\\jane:", L"CORP\\jane", L"", L"CORP", L"jane"},
		{L"CORP\\jane:a\\b", L"CORP\\jane", L"a\\b", L"CORP", L"jane"},
		{L"jane:a\\b", L"jane", L"a\\b", L"", L"jane"},                              // a backslash in the password names no domain
		{L"A\\B\\c:pw", L"A\\B\\c", L"pw", L"A", L"B\\c"},
	};
	for (auto const &Case : c_Cases)
	{
		CBindCredentials Credentials = CBindCredentials::fs_Parse(CWStr(Case.m_pBindDN));
		std::wstring Label(Case.m_pBindDN);
		std::string Narrow(Label.begin(), Label.end());
		EXPECT_EQ(std::wstring(Credentials.m_Name.f_GetStr()), Case.m_pName) << Narrow;
		EXPECT_EQ(std::wstring(Credentials.m_Password.f_GetStr()), Case.m_pPassword) << Narrow;
		EXPECT_EQ(std::wstring(Credentials.m_Domain.f_GetStr()), Case.m_pDomain) << Narrow;
		EXPECT_EQ(std::wstring(Credentials.m_User.f_GetStr()), Case.m_pUser) << Narrow;
	}

	SEC_WINNT_AUTH_IDENTITY_W Identity;
	CWStr Domain;
	CWStr User(L"jane");
	CWStr Password(L"pw");
	CLDAPConnection::fs_BuildWindowsIdentity(Domain, User, Password, Identity);
	EXPECT_EQ(Identity.DomainLength, 0u);
	ASSERT_NE(Identity.Domain, nullptr);
	EXPECT_EQ(Identity.Domain[0], 0);
	EXPECT_EQ(Identity.UserLength, 4u);
	EXPECT_EQ(Identity.PasswordLength, 2u);
	EXPECT_EQ(Identity.Flags, ULONG(SEC_WINNT_AUTH_IDENTITY_UNICODE));
}

TEST(LDAPSettings, ServerName)
{
	EXPECT_EQ(fg_Std(CLDAPConnection(fg_Settings({{"Servers", "dc1.corp"}})).f_GetServerName()), "dc1.corp");
	EXPECT_EQ(fg_Std(CLDAPConnection(fg_Settings({})).f_GetServerName()), "Unknown");
	CLDAPConnection Connection(fg_Settings({}));
	EXPECT_FALSE(Connection.m_ReportTime.f_IsValid());
	EXPECT_TRUE(Connection.m_StatusTime.f_IsValid());
}

TEST(LDAPFilter, Escaping)
{
	struct CCase
	{
		char const *m_pValue;
		char const *m_pEscaped;
	};
	CCase const c_Cases[] = {
		{"jane", "jane"},
		{"*", "\\2a"},
		{"a*)(cn=*", "a\\2a\\29\\28cn=\\2a"},
		{"back\\slash", "back\\5cslash"},
		{"", ""},
		{"J\xc3\xa9r\xc3\xb4me", "J\xc3\xa9r\xc3\xb4me"}, // other bytes pass unchanged
	};
	for (auto const &Case : c_Cases)
		EXPECT_EQ(fg_Std(fg_EscapeLDAPFilterValue(Case.m_pValue)), Case.m_pEscaped) << Case.m_pValue;
	// The escaped text keeps the value's encoding: a UTF-8 name reaches the server as the same name.
	CStr UTF8 = CStr::fs_FromText("J\xc3\xa9r\xc3\xb4me(*)", NVel::NStr::EStrType_Unicode);
	CStr Escaped = fg_EscapeLDAPFilterValue(UTF8);
	EXPECT_EQ(Escaped.f_GetType(), NVel::NStr::EStrType_Unicode);
	EXPECT_EQ(std::wstring(CWStr(Escaped).f_GetStr()), L"J\u00e9r\u00f4me\\28\\2a\\29");

	// Against the server: the raw text widens the search to every person, the escaped one finds none.
	auto pConnection = fg_Bound();
	for (bool bEscape : {false, true})
	{
		CStr Name = "*";
		CStr Filter = CStr("(&(objectClass=inetOrgPerson)(sAMAccountName=") + (bEscape ? fg_EscapeLDAPFilterValue(Name) : Name) + "))";
		CRegistryMulti Result;
		try
		{
			ASSERT_TRUE(pConnection->f_LDAPQuery(Result, mc_pPeople, Filter, "OneLevel", fg_Names({"cn"}), fg_Flags({false})));
		}
		catch (CLDAPException const &_Exception)
		{
			FAIL() << fg_Std(CStr(_Exception.f_GetErrorStr()));
		}
		EXPECT_EQ(Result.f_CountChildren(), bEscape ? 0 : 3) << fg_Std(Filter);
	}
	CRegistryMulti Star;
	ASSERT_TRUE(pConnection->f_LDAPQuery(Star, mc_pPeople, CStr("(cn=") + fg_EscapeLDAPFilterValue("star") + ")", "OneLevel", fg_Names({"cn"}), fg_Flags({false})));
	EXPECT_EQ(Star.f_CountChildren(), 1);
}

TEST(LDAPConnection, ConnectAndBind)
{
	std::string Admin = std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword;
	auto fPlain = [&](std::map<std::string, std::string> _Changes) {
		auto Keys = fg_Plain(*g_pServer);
		for (auto const &[Key, Value] : _Changes)
			Keys[Key] = Value;
		return Keys;
	};
	NVelTest::CRefusingPort const NobodyPort;
	int Nobody = NobodyPort.f_GetPort();
	auto fRefused = [](std::string const &_Method) {
		if (_Method == "Negotiate")
			return std::string("ldap_bind_s failed: @?@: \r\nThe LDAP client could not make a Negotiate bind to LDAP server '127.0.0.1': the server must"
							   " offer it (a domain controller does, slapd without SASL does not), and under Wine the client needs ntlm_auth on the host"
							   " (the package winbind) and a BindDN of the form DOMAIN\\user:password; a server that takes simple binds can be bound"
							   " with BindMethod Simple and a distinguished name and password in BindDN\r\n");
		return "ldap_bind_s failed: @?@: \r\nThe LDAP client cannot bind with the " + _Method
			+ " method (BindMethod) to LDAP server '127.0.0.1': set BindMethod Negotiate and a BindDN of the form DOMAIN\\user:password, or"
			  " BindMethod Simple and a distinguished name and password in BindDN\r\n";
	};
	struct CCase
	{
		char const *m_pLabel;
		std::map<std::string, std::string> m_Keys;
		bool m_bBind;
		bool m_bResult;
		std::string m_Errors; // exact text appended
	};
	static constexpr char const *mc_pNoName = "You cannot bind without a name in the BindDN (the part before its \":\")\r\n";
	std::vector<CCase> const c_Cases = {
		{"simple, plain", fPlain({}), true, true, ""},
		{"simple over SSL", fPlain({{"ServersUseSSL", "1"}, {"ServersPort", std::to_string(g_pServer->f_SslPort())}}), true, true, ""},
		{"connect only", fPlain({{"BindDN", ""}}), false, true, ""},
		{"lower-case method name", fPlain({{"BindMethod", "simple"}}), true, true, ""},
		{"wrong password", fPlain({{"BindDN", std::string(CSlapd::mc_pRootDN) + ":wrong"}}), true, false,
			"ldap_bind_s failed: @49@: \r\nLDAP server '127.0.0.1' refused the account or password in BindDN: check both (for BindMethod Simple the"
			" form is distinguished name:password); the account may also be disabled, locked or expired\r\n"},
		{"simple without BindDN", fPlain({{"BindDN", ""}}), true, false, "You cannot use the Simple bind method without specifying a BindDN\r\n"},
		{"simple without password", fPlain({{"BindDN", std::string(CSlapd::mc_pRootDN) + ":"}}), true, false,
			"You cannot use the Simple bind method without a password in the BindDN\r\n"},
		// No name before the ":": no bind at all (a simple bind without a name is an anonymous one).
		{"simple without a name", fPlain({{"BindDN", std::string(":") + CSlapd::mc_pRootPassword}}), true, false, mc_pNoName},
		{"simple with blanks for a name", fPlain({{"BindDN", std::string(" \t:") + CSlapd::mc_pRootPassword}}), true, false, mc_pNoName},
		{"negotiate without a name", fPlain({{"BindMethod", "Negotiate"}, {"BindDN", ":pw"}}), true, false, mc_pNoName},
		{"negotiate with a domain and no user", fPlain({{"BindMethod", "Negotiate"}, {"BindDN", "VEL\\ :pw"}}), true, false, mc_pNoName},
		{"NTLM with blanks only", fPlain({{"BindMethod", "NTLM"}, {"BindDN", "  "}}), true, false, mc_pNoName},
		// A domain in a distinguished name's place is a name for the simple method: the server answers it.
		{"simple with a backslash and nothing after it", fPlain({{"BindDN", "VEL\\:pw"}}), true, false, "ldap_bind_s failed: @?@: \r\n"},
		// Wine's client connects lazily: nobody listening shows at the bind.
		{"nobody listening", fPlain({{"ServersPort", std::to_string(Nobody)}}), true, false, "ldap_bind_s failed: @81@: \r\n"},
		// What Wine's client cannot do, on its error paths, with the setting that must change.
		{"signing asked for", fPlain({{"ServersSigning", "1"}}), true, false,
			"ldap_set_option(LDAP_OPT_SIGN) failed: @92@: \r\nThe LDAP client cannot sign: set ServersSigning 0 for LDAP server '127.0.0.1'\r\n"},
		{"sealing asked for", fPlain({{"ServersEncrypt", "1"}}), true, false,
			"ldap_set_option(LDAP_OPT_ENCRYPT) failed: @92@: \r\nThe LDAP client cannot seal: set ServersEncrypt 0 for LDAP server '127.0.0.1'\r\n"},
		{"SASL method named", fPlain({{"ServersSASLMethod", "GSSAPI"}}), false, false, "ldap_set_option(LDAP_OPT_SASL_METHOD) failed: @92@: \r\n"},
		// The methods Wine's client cannot do against slapd: its code for each depends on the machine's
		// packages (Negotiate: "Local Error" without the NTLM helper, "Authentication Method Not Supported"
		// with it), so "@?@" stands for the client's text; the line naming the method and the remedy is ours.
		{"negotiate", fPlain({{"BindMethod", "Negotiate"}, {"BindDN", "VEL\\admin:pw"}}), true, false, fRefused("Negotiate")},
		{"digest", fPlain({{"BindMethod", "Digest"}, {"BindDN", "VEL\\admin:pw"}}), true, false, fRefused("Digest")},
		{"NTLM", fPlain({{"BindMethod", "NTLM"}, {"BindDN", "admin:pw"}}), true, false, fRefused("NTLM")},
		{"DPA", fPlain({{"BindMethod", "DPA"}, {"BindDN", "admin:pw"}}), true, false, fRefused("DPA")},
		{"Sicily", fPlain({{"BindMethod", "Sicily"}, {"BindDN", "admin:pw"}}), true, false, fRefused("Sicily")},
		// A misspelt method reads as Negotiate: the failure names the value that led to it.
		{"misspelt method", fPlain({{"BindMethod", "Simpel"}}), true, false,
			fRefused("Negotiate") + "BindMethod Simpel is not a bind method (Simple, Digest, DPA, NTLM, Sicily, Negotiate): Negotiate was used\r\n"},
	};
	for (auto const &Case : c_Cases)
	{
		CLDAPConnection Connection(fg_Settings(Case.m_Keys));
		CStr Errors = "before\r\n";
		bool bResult = Connection.f_Bind(Errors, Case.m_bBind);
		fg_ExpectSound(Connection, Case.m_pLabel);
		EXPECT_EQ(bResult, Case.m_bResult) << Case.m_pLabel << ": " << fg_Std(Errors);
		EXPECT_EQ(Connection.f_GetHandle() != nullptr, Case.m_bResult) << Case.m_pLabel;
		EXPECT_EQ(Connection.f_IsBound(), Case.m_bResult && Case.m_bBind) << Case.m_pLabel;
		// "@n@" stands for the client's text of LDAP code n, "@?@" for the text of any code but success.
		std::string Expected = "before\r\n" + Case.m_Errors;
		std::string Got = fg_Std(Errors);
		if (auto Start = Expected.find("@?@"); Start != std::string::npos)
		{
			std::string After = Expected.substr(Start + 3);
			size_t End = Got.find(After.substr(0, After.find('\r')), Start);
			std::string Text = End == std::string::npos ? std::string() : Got.substr(Start, End - Start);
			EXPECT_NE(Text, fg_Std(Connection.f_GetErrorText(LDAP_SUCCESS))) << Case.m_pLabel;
			EXPECT_FALSE(Text.empty()) << Case.m_pLabel << ": " << Got;
			Expected.replace(Start, 3, Text);
			// The client's refusal of the method: an answer, not an unreachable server.
			EXPECT_EQ(fg_Std(Connection.f_GetErrorText(Connection.f_GetBindResult())), Text) << Case.m_pLabel;
			EXPECT_FALSE(fg_IsDirectoryUnreachable(Connection.f_GetBindResult())) << Case.m_pLabel;
		}
		else if (auto Start = Expected.find('@'); Start != std::string::npos)
		{
			auto End = Expected.find('@', Start + 1);
			ULONG Code = ULONG(std::stoul(Expected.substr(Start + 1, End - Start - 1)));
			Expected.replace(Start, End - Start + 1, fg_Std(Connection.f_GetErrorText(Code)));
			EXPECT_EQ(Connection.f_GetBindResult(), Code) << Case.m_pLabel;
		}
		else
			// Success, or settings that allow no bind at all.
			EXPECT_EQ(Connection.f_GetBindResult(), Case.m_bResult ? 0u : uint32_t(LDAP_PARAM_ERROR)) << Case.m_pLabel;
		EXPECT_EQ(Got, Expected) << Case.m_pLabel;
		Connection.f_Close();
		fg_ExpectSound(Connection, "closed");
		EXPECT_EQ(Connection.f_GetHandle(), nullptr);
	}
}

// A BindDN without a name sends nothing: the server's own log shows no bind from those settings, and
// the bind that follows them, with a name, as the only one beside the fixture's own (as its
// administrator, to load the data).
TEST(LDAPConnection, BindDNWithoutNameSendsNoBind)
{
	CSlapd Server({}, CSlapd::ELog::Stats);
	struct CCase
	{
		char const *m_pMethod;
		std::string m_BindDN;
	} const c_Cases[] = {
		{"Simple", std::string(":") + CSlapd::mc_pRootPassword},
		{"Simple", std::string("\r\n :") + CSlapd::mc_pRootPassword},
		{"Negotiate", ":pw"},
		{"Negotiate", "VEL\\:pw"},
		{"Sicily", " : pw"},
	};
	// The binds the server received, by DN as it logs them ("BIND dn=\"...\" method=128"), but the fixture's.
	auto fBinds = [&] {
		std::string Log = Server.f_Log();
		std::vector<std::string> Binds;
		for (size_t Position = Log.find(" BIND dn=\""); Position != std::string::npos; Position = Log.find(" BIND dn=\"", Position + 1))
		{
			std::string Line = Log.substr(Position, Log.find('\n', Position) - Position);
			if (Line.find(" method=") != std::string::npos && Line.find(CSlapd::mc_pRootDN) == std::string::npos)
				Binds.push_back(Line);
		}
		return Binds;
	};
	for (auto const &Case : c_Cases)
	{
		CLDAPConnection Connection(fg_Settings(fg_Plain(Server, Case.m_pMethod, Case.m_BindDN)));
		CStr Errors;
		EXPECT_FALSE(Connection.f_Bind(Errors, true)) << Case.m_pMethod;
		EXPECT_EQ(fg_Std(Errors), "You cannot bind without a name in the BindDN (the part before its \":\")\r\n") << Case.m_pMethod;
		EXPECT_EQ(Connection.f_GetBindResult(), uint32_t(LDAP_PARAM_ERROR)) << Case.m_pMethod;
		EXPECT_EQ(Connection.f_GetHandle(), nullptr) << Case.m_pMethod;
		fg_ExpectSound(Connection, Case.m_pMethod);
	}
	// A bind with a name that follows: every refused one would have reached the log before it (each would
	// have waited for its answer, which the server gives after logging the request).
	CLDAPConnection Named(fg_Settings(fg_Plain(Server, "Simple", "cn=nobody,dc=vel,dc=test:pw")));
	CStr Errors;
	EXPECT_FALSE(Named.f_Bind(Errors, true));
	EXPECT_EQ(Named.f_GetBindResult(), uint32_t(LDAP_INVALID_CREDENTIALS)) << fg_Std(Errors);
	// The log reaches its file a little after the answer.
	for (auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20); fBinds().empty() && std::chrono::steady_clock::now() < Deadline;)
		Sleep(20);
	std::vector<std::string> Binds = fBinds();
	ASSERT_EQ(Binds.size(), 1u) << Server.f_Log();
	EXPECT_EQ(Binds[0].rfind(" BIND dn=\"cn=nobody,dc=vel,dc=test\" method=128", 0), 0u) << Binds[0];
}

// The platform's LDAP client resolves the Servers value itself: on a host whose only IPv4 address is the
// loopback, a numeric Servers value binds as it is (measured: no workaround needed; Wine's client finds
// "localhost" there too). Inside the namespace (loopback_namespace.h), against the outer run's server.
TEST(LDAPConnection, DISABLED_NumericServerInLoopbackOnlyNamespace)
{
	ASSERT_TRUE(NVelTest::fg_InLoopbackNamespace()) << "run by NumericServerOnALoopbackOnlyHost only";
	ASSERT_TRUE(NVelTest::fg_AddrConfigRefusesLoopbackLiteral()) << "the namespace has an IPv4 address besides the loopback";
	char const *pPort = std::getenv("VEL_TEST_LDAP_PORT");
	ASSERT_NE(pPort, nullptr);
	auto fBind = [&](char const *_pHost, CStr &o_Errors) {
		std::map<std::string, std::string> Keys = {{"Servers", _pHost}, {"ServersPort", pPort}, {"ServersSigning", "0"}, {"ServersEncrypt", "0"},
			{"BindMethod", "Simple"}, {"BindDN", std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword}};
		CLDAPConnection Connection(fg_Settings(Keys));
		bool bBound = Connection.f_Bind(o_Errors, true);
		fg_ExpectSound(Connection, _pHost);
		return bBound;
	};
	CStr Errors;
	EXPECT_TRUE(fBind("127.0.0.1", Errors)) << fg_Std(Errors);
	Errors = CStr();
	bool bName = fBind("localhost", Errors);
	std::printf("measured: Servers localhost in the loopback-only namespace: %s%s\n", bName ? "bound" : "not bound: ", fg_Std(Errors).c_str());
}

TEST(LDAPConnection, NumericServerOnALoopbackOnlyHost)
{
	NVelTest::CLoopbackNamespaceRun Run("LDAPConnection.DISABLED_NumericServerInLoopbackOnlyNamespace", 180.0,
		{{"VEL_TEST_LDAP_PORT", std::to_string(g_pServer->f_Port())}});
	if (Run.f_NoNamespace())
		GTEST_SKIP() << "no network namespace can be made here (unshare needs root)";
	EXPECT_TRUE(Run.f_Passed()) << Run.f_Output();
	std::string Output = Run.f_Output();
	size_t Measured = Output.find("measured: ");
	if (Measured != std::string::npos)
		std::printf("%s\n", Output.substr(Measured, Output.find('\n', Measured) - Measured).c_str());
}

// A server that takes simple binds only over a secure connection (a domain controller's default, played
// by the ranging proxy in front of slapd): the bind fails with the server's refusal and a line naming
// the remedies; the same settings bind once the server allows it.
TEST(LDAPConnection, StrongAuthenticationRequiredNamesTheRemedies)
{
	NVelTest::CRangeProxy Proxy(g_pServer->f_Port(), 1000000);
	Proxy.f_RefuseBinds(true);
	auto Keys = fg_Plain(*g_pServer);
	Keys["ServersPort"] = std::to_string(Proxy.f_Port());
	CLDAPConnection Refused(fg_Settings(Keys));
	CStr Errors;
	EXPECT_FALSE(Refused.f_Bind(Errors, true));
	EXPECT_EQ(Refused.f_GetHandle(), nullptr);
	EXPECT_EQ(fg_Std(Errors), "ldap_bind_s failed: " + fg_Std(Refused.f_GetErrorText(LDAP_STRONG_AUTH_REQUIRED))
								  + ": \r\n" + fg_StrongAuthRemedy("127.0.0.1"));
	fg_ExpectSound(Refused, "refused");

	Proxy.f_RefuseBinds(false);
	Errors = CStr();
	EXPECT_TRUE(Refused.f_Bind(Errors, true)) << fg_Std(Errors);
}

TEST(LDAPConnection, ErrorTexts)
{
	CLDAPConnection Connection(fg_Settings({}));
	EXPECT_EQ(fg_Std(Connection.f_GetErrorText(0)), "Success");
	EXPECT_EQ(fg_Std(Connection.f_GetErrorText(49)), "Invalid Credentials");
	EXPECT_EQ(fg_Std(Connection.f_GetErrorText(81)), "Server Down");
	EXPECT_EQ(fg_Std(Connection.f_GetServerErrorText(nullptr)), "");
}

TEST(LDAPConnection, UserBindsOnSecondaryConnections)
{
	auto fConnected = [](CSlapd const &_Server) {
		auto pConnection = std::make_unique<CLDAPConnection>(fg_Settings(fg_Plain(_Server, "Simple", "")));
		CStr Errors;
		EXPECT_TRUE(pConnection->f_Bind(Errors, false)) << fg_Std(Errors);
		EXPECT_FALSE(pConnection->f_IsBound());
		return pConnection;
	};
	auto pFirst = fConnected(*g_pServer);
	auto pSecond = fConnected(*g_pSecondServer);

	std::string const Bob = std::string("cn=bob,") + mc_pPeople;
	std::string const Alice = std::string("cn=alice,") + mc_pPeople;
	struct CCase
	{
		char const *m_pLabel;
		CLDAPConnection *m_pConnection;
		std::string m_DN;
		char const *m_pPassword;
		EPasswordCheck m_Result;
	};
	CCase const c_Cases[] = {
		{"right password", pFirst.get(), Alice, "alice-pw", EPasswordCheck_Accepted},
		{"wrong password", pFirst.get(), Alice, "bob-pw", EPasswordCheck_Refused},
		{"empty password", pFirst.get(), Alice, "", EPasswordCheck_Refused},
		{"no entry (simple method without a DN)", pFirst.get(), "", "alice-pw", EPasswordCheck_Refused},
		{"unknown entry", pFirst.get(), std::string("cn=nobody,") + mc_pPeople, "alice-pw", EPasswordCheck_Refused},
		{"first server's password", pFirst.get(), Bob, "bob-pw", EPasswordCheck_Accepted},
		{"second server's password on the first", pFirst.get(), Bob, "bob-second-pw", EPasswordCheck_Refused},
		{"second server's password on the second", pSecond.get(), Bob, "bob-second-pw", EPasswordCheck_Accepted},
		{"right password again after refusals", pFirst.get(), Alice, "alice-pw", EPasswordCheck_Accepted},
	};
	for (auto const &Case : c_Cases)
	{
		// The typed name is not what the simple method binds.
		CPasswordCheck Check = fg_CheckPassword(*Case.m_pConnection, Case.m_DN.c_str(), "VEL\\someone", Case.m_pPassword);
		EXPECT_EQ(Check.m_Result, Case.m_Result) << Case.m_pLabel;
		EXPECT_EQ(fg_Std(Check.m_Cause), "") << Case.m_pLabel;
		fg_ExpectSound(*pFirst, Case.m_pLabel);
		fg_ExpectSound(*pSecond, Case.m_pLabel);
	}

	// The server itself takes a name with an empty password as an anonymous success: the refusal
	// above is ours.
	EXPECT_EQ(ldap_bind_sW(pFirst->f_GetHandle(), const_cast<PWCHAR>(CWStr(Alice.c_str()).f_GetStr()), const_cast<PWCHAR>(L""), LDAP_AUTH_SIMPLE), 0u);
	uint32_t Code = 0;
	EXPECT_FALSE(pFirst->f_BindUser(Alice.c_str(), "", &Code));
	EXPECT_EQ(Code, uint32_t(LDAP_INVALID_CREDENTIALS));
	EXPECT_FALSE(pFirst->f_BindUser(Alice.c_str(), "wrong", &Code));
	EXPECT_EQ(Code, uint32_t(LDAP_INVALID_CREDENTIALS));

	// A connection without a handle refuses a bind without trying; the password check connects it
	// again and asks its server.
	pFirst->f_Close();
	EXPECT_FALSE(pFirst->f_BindUser(Alice.c_str(), "alice-pw", &Code));
	EXPECT_EQ(Code, uint32_t(LDAP_SERVER_DOWN));
	EXPECT_EQ(fg_CheckPassword(*pFirst, Alice.c_str(), "", "alice-pw").m_Result, EPasswordCheck_Accepted);
	EXPECT_NE(pFirst->f_GetHandle(), nullptr);

	// Windows methods split the name at its first backslash; the platform's client cannot make an NTLM bind:
	// not a wrong password, and the cause says so.
	CLDAPConnection Windows(fg_Settings(fg_Plain(*g_pServer, "NTLM", "")));
	CStr Errors;
	ASSERT_TRUE(Windows.f_Bind(Errors, false));
	EXPECT_FALSE(Windows.f_BindUser("VEL\\alice", "alice-pw", &Code));
	EXPECT_EQ(Code, uint32_t(LDAP_PARAM_ERROR));
	CPasswordCheck Check = fg_CheckPassword(Windows, Alice.c_str(), "VEL\\alice", "alice-pw");
	EXPECT_EQ(Check.m_Result, EPasswordCheck_NotChecked);
	EXPECT_EQ(fg_Std(Check.m_Cause), "LDAP server '127.0.0.1': the bind was refused: " + fg_Std(Windows.f_GetErrorText(LDAP_PARAM_ERROR))
										 + " (89). The LDAP client cannot bind with the NTLM method (BindMethod) to LDAP server '127.0.0.1': set BindMethod"
										   " Negotiate and a BindDN of the form DOMAIN\\user:password, or BindMethod Simple and a distinguished name and"
										   " password in BindDN");
	EXPECT_EQ(fg_CheckPassword(Windows, Alice.c_str(), "", "alice-pw").m_Result, EPasswordCheck_Refused);  // no name to bind: not asked
}

// A server that went away (stopped or killed) cannot check a password: that is "unreachable", never
// "refused"; once the server is back, the next check connects again and succeeds.
TEST(LDAPConnection, PasswordCheckWhileAServerIsAway)
{
	std::string const Alice = std::string("cn=alice,") + mc_pPeople;
	for (char const *pHow : {"stopped", "killed"})
	{
		SCOPED_TRACE(pHow);
		CSlapd Away;
		Away.f_AddLdif(std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n" + fg_Person("alice", mc_AliceGUID, "alice-pw"));
		CLDAPConnection Connection(fg_Settings(fg_Plain(Away, "Simple", "")));
		CStr Errors;
		ASSERT_TRUE(Connection.f_Bind(Errors, false)) << fg_Std(Errors);
		ASSERT_EQ(fg_CheckPassword(Connection, Alice.c_str(), "", "alice-pw").m_Result, EPasswordCheck_Accepted);

		if (std::string(pHow) == "stopped")
			Away.f_Stop();
		else
			Away.f_Kill();
		struct CCase
		{
			char const *m_pWhat;
			char const *m_pPassword;
			EPasswordCheck m_Result;
		} Cases[] = {
			{"the right password", "alice-pw", EPasswordCheck_Unreachable},
			{"a wrong password cannot be told from a right one either", "wrong-pw", EPasswordCheck_Unreachable},
			{"an empty password is refused without asking", "", EPasswordCheck_Refused},
		};
		for (auto const &Case : Cases)
		{
			CPasswordCheck Check = fg_CheckPassword(Connection, Alice.c_str(), "", Case.m_pPassword);
			EXPECT_EQ(Check.m_Result, Case.m_Result) << Case.m_pWhat;
			EXPECT_EQ(fg_Std(Check.m_Cause), Case.m_Result == EPasswordCheck_Unreachable ? "LDAP server '127.0.0.1': Server Down" : "") << Case.m_pWhat;
			fg_ExpectSound(Connection, Case.m_pWhat);
		}
		// The dead handle was dropped.
		EXPECT_EQ(Connection.f_GetHandle(), nullptr);

		Away.f_Restart();
		EXPECT_EQ(fg_CheckPassword(Connection, Alice.c_str(), "", "alice-pw").m_Result, EPasswordCheck_Accepted);
		EXPECT_EQ(fg_CheckPassword(Connection, Alice.c_str(), "", "wrong-pw").m_Result, EPasswordCheck_Refused);
	}
}

// A server that keeps its connections but answers nothing (stopped with SIGSTOP): every bind and a
// login's search end within their time-outs as "no answer", the password check says that the
// directory cannot be reached (never that the password is wrong), and all works again once the server
// goes on. The server is thawed by a watchdog at the latest, so a wait without a time-out fails here
// on its bound instead of hanging the test.
TEST(LDAPConnection, FrozenServerAnswersNothingAndHoldsNothing)
{
	std::string const Alice = std::string("cn=alice,") + mc_pPeople;
	CSlapd Server;
	Server.f_AddLdif(std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n" + fg_Person("alice", mc_AliceGUID, "alice-pw"));
	auto pSecondary = std::make_unique<CLDAPConnection>(fg_Settings(fg_Plain(Server)));
	CLDAPConnection Primary(fg_Settings(fg_Plain(Server)));
	CLDAPConnection Service(fg_Settings(fg_Plain(Server)));
	CStr Errors;
	ASSERT_TRUE(pSecondary->f_Bind(Errors, false)) << fg_Std(Errors);
	ASSERT_TRUE(Primary.f_Bind(Errors, true)) << fg_Std(Errors);
	ASSERT_EQ(fg_CheckPassword(*pSecondary, Alice.c_str(), "", "alice-pw").m_Result, EPasswordCheck_Accepted);

	std::string const TimeoutText = fg_Std(Primary.f_GetErrorText(LDAP_TIMEOUT));
	// Each step waits one time-out; the slack is for a loaded machine.
	double const Bound = double(CLDAPConnection::mc_BindTimeoutSeconds) + 12.0;
	auto fSeconds = [](auto &&_fStep) {
		auto Start = std::chrono::steady_clock::now();
		_fStep();
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
	};
	{
		NVelTest::CFrozenSlapd Frozen(Server, 4 * Bound);
		for (char const *pWhat : {"the password check", "the next check, on a new connection"})
		{
			CPasswordCheck Check;
			double Seconds = fSeconds([&] { Check = fg_CheckPassword(*pSecondary, Alice.c_str(), "", "alice-pw"); });
			EXPECT_LT(Seconds, Bound) << pWhat;
			EXPECT_EQ(Check.m_Result, EPasswordCheck_Unreachable) << pWhat;
			EXPECT_EQ(fg_Std(Check.m_Cause), "LDAP server '127.0.0.1': " + TimeoutText) << pWhat;
			// The abandoned bind's handle is gone: its state is unknown.
			EXPECT_EQ(pSecondary->f_GetHandle(), nullptr) << pWhat;
			fg_ExpectSound(*pSecondary, pWhat);
		}

		Errors = CStr();
		bool bBound = true;
		double Seconds = fSeconds([&] { bBound = Service.f_Bind(Errors, true); });
		EXPECT_LT(Seconds, Bound) << "the service's bind";
		EXPECT_FALSE(bBound);
		EXPECT_EQ(fg_Std(Errors), "ldap_bind_s failed: " + TimeoutText + ": \r\n");
		EXPECT_EQ(Service.f_GetHandle(), nullptr);

		uint32_t Code = 0;
		CRegistryMulti Result;
		Seconds = fSeconds([&] {
			try
			{
				Primary.f_LDAPQuery(Result, mc_pPeople, "(cn=alice)", "SubTree", fg_Names({"objectGUID"}), fg_Flags({true}),
					CLDAPConnection::mc_LoginTimeLimitSeconds);
			}
			catch (CLDAPException const &_Exception)
			{
				Code = _Exception.f_GetErrorCode();
			}
		});
		EXPECT_LT(Seconds, Bound) << "a login's search";
		EXPECT_EQ(Code, uint32_t(LDAP_TIMEOUT));
		// Its handle went with it: the client may hold part of an answer that would swallow the next one.
		EXPECT_EQ(Primary.f_GetHandle(), nullptr);
		fg_ExpectSound(Primary, "after the search that timed out");
		EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	}

	// Going on: the next check connects again and is accepted; a wrong password is wrong again. The
	// connection whose search timed out fails its next search at once as that time-out (never as a search
	// that found nothing) until its owner binds it again, and then searches again.
	EXPECT_EQ(fg_CheckPassword(*pSecondary, Alice.c_str(), "", "alice-pw").m_Result, EPasswordCheck_Accepted);
	EXPECT_EQ(fg_CheckPassword(*pSecondary, Alice.c_str(), "", "wrong-pw").m_Result, EPasswordCheck_Refused);
	Errors = CStr();
	EXPECT_TRUE(Service.f_Bind(Errors, true)) << fg_Std(Errors);
	CRegistryMulti Result;
	uint32_t Code = 0;
	std::string Text;
	try
	{
		Primary.f_LDAPQuery(Result, mc_pPeople, "(cn=alice)", "SubTree", fg_Names({"cn"}), fg_Flags({false}));
	}
	catch (CLDAPException const &_Exception)
	{
		Code = _Exception.f_GetErrorCode();
		Text = _Exception.f_GetMessage();
	}
	EXPECT_EQ(Code, uint32_t(LDAP_TIMEOUT));
	EXPECT_NE(Text.find("the connection was closed when an earlier answer on it did not end within its time limit"), std::string::npos) << Text;
	ASSERT_TRUE(Primary.f_Bind(Errors, true)) << fg_Std(Errors);
	ASSERT_TRUE(Primary.f_LDAPQuery(Result, mc_pPeople, "(cn=alice)", "SubTree", fg_Names({"cn"}), fg_Flags({false})));
	EXPECT_EQ(Result.f_CountChildren(), 1);
}

TEST(LDAPQuery, EntriesAndValues)
{
	auto pConnection = fg_Bound();
	std::string const Alice = std::string("cn=alice,") + mc_pPeople;
	std::string const Bob = std::string("cn=bob,") + mc_pPeople;
	std::string const Team = std::string("cn=team,") + mc_pPeople;

	CRegistryMulti Result;
	ASSERT_TRUE(pConnection->f_LDAPQuery(Result, mc_pPeople, "(objectClass=inetOrgPerson)", "OneLevel",
		fg_Names({"cn", "OBJECTGUID", "description", "memberOf", "sAMAccountName"}), fg_Flags({false, true, false, false})));
	fg_ExpectSound(*pConnection, "query");
	CTable Table = fg_Table(Result);
	ASSERT_EQ(Table.size(), 3u);
	// Binary values are kept whatever their bytes: 16 bytes give 24 Base64 characters.
	EXPECT_EQ(Table[Alice]["objectGUID"], std::vector<std::string>{CSlapd::fs_Base64(mc_AliceGUID)});
	EXPECT_EQ(Table[Alice]["objectGUID"][0].size(), 24u);
	EXPECT_EQ(Table[Bob]["objectGUID"], std::vector<std::string>{CSlapd::fs_Base64(mc_BobGUID)});
	// Several values of one attribute: one node each, in the server's order.
	EXPECT_EQ(Table[Alice]["description"], (std::vector<std::string>{"zeta", "alpha", "mid"}));
	EXPECT_EQ(Table[Alice]["memberOf"], std::vector<std::string>{Team});
	EXPECT_EQ(Table[Alice]["cn"], std::vector<std::string>{"alice"});
	// A name past the end of the flags is text.
	EXPECT_EQ(Table[Bob]["sAMAccountName"], std::vector<std::string>{"bob"});
	EXPECT_EQ(Table[Bob].count("userPassword"), 0u);

	// Equal keys keep the server's order in the tree too.
	auto *pAlice = Result.f_FindChild(CMStr(Alice.c_str()));
	ASSERT_NE(pAlice, nullptr);
	std::vector<std::string> Order;
	for (auto Iterator = pAlice->f_FindFirstChild(CMStr("description")); Iterator && Iterator->f_GetKey() == CMStr("description"); ++Iterator)
		Order.push_back(fg_Std(Iterator->f_GetValue()));
	EXPECT_EQ(Order, (std::vector<std::string>{"zeta", "alpha", "mid"}));

	// Without the binary flag the GUID has no faithful text form: it is the text view or nothing,
	// never a mangled Base64.
	CRegistryMulti Text;
	ASSERT_TRUE(pConnection->f_LDAPQuery(Text, Bob.c_str(), "", "", fg_Names({"objectGUID"}), fg_Flags({false})));
	for (auto const &Value : fg_Table(Text)[Bob]["objectGUID"])
		EXPECT_NE(Value, CSlapd::fs_Base64(mc_BobGUID));
}

// With a referral object in the tree (a continuation reference in every subtree search of its parent,
// to a host that does not resolve): the reference is skipped, never an entry, never a failure. slapd lists
// no domain-scope control: its root DSE is read once and no search carries the control.
TEST(LDAPQuery, Scopes)
{
	// A referral object: searches that reach it get a continuation reference, which the client does not follow.
	g_pServer->f_AddLdif("dn: ou=Elsewhere,dc=vel,dc=test\nobjectClass: referral\nobjectClass: extensibleObject\nou: Elsewhere\n"
						 "ref: ldap://elsewhere.invalid/ou=Elsewhere,dc=vel,dc=test\n");
	auto pConnection = fg_Bound();
	struct CCase
	{
		char const *m_pBase;
		char const *m_pScope;
		char const *m_pFilter;
		size_t m_nEntries;
		bool m_bRefers; // the search meets the referral object's reference
	};
	CCase const c_Cases[] = {
		{"dc=vel,dc=test", "SubTree", "(objectClass=inetOrgPerson)", 3, true},
		{"dc=vel,dc=test", "subtree", "(objectClass=inetOrgPerson)", 3, true},
		{"dc=vel,dc=test", "OneLevel", "(objectClass=inetOrgPerson)", 0, true},
		{mc_pPeople, "ONELEVEL", "(objectClass=inetOrgPerson)", 3, false},
		{mc_pPeople, "OneLevel", "", 4, false},          // no filter: every child
		{mc_pPeople, "", "", 1, false},                  // the base object only
		{mc_pPeople, "Base", "", 1, false},
		{mc_pPeople, "Sub Tree", "", 1, false},
		{mc_pPeople, "", "(objectClass=inetOrgPerson)", 0, false},
	};
	std::string const URL = "ldap://elsewhere.invalid/ou=Elsewhere,dc=vel,dc=test";
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(std::string(Case.m_pBase) + " / " + Case.m_pScope + " / " + Case.m_pFilter);
		CRegistryMulti Result;
		if (!Case.m_bRefers)
		{
			ASSERT_TRUE(pConnection->f_LDAPQuery(Result, Case.m_pBase, Case.m_pFilter, Case.m_pScope, fg_Names({"cn"}), fg_Flags({false})));
			EXPECT_EQ(fg_Table(Result).size(), Case.m_nEntries);
			EXPECT_TRUE(pConnection->f_GetSkippedReferences().f_IsEmpty());
			continue;
		}
		// Without a taker of incomplete reads the search fails after its entries: the branch was not read.
		uint32_t Code = 0;
		std::string Text;
		try
		{
			pConnection->f_LDAPQuery(Result, Case.m_pBase, Case.m_pFilter, Case.m_pScope, fg_Names({"cn"}), fg_Flags({false}));
		}
		catch (CLDAPException const &_Exception)
		{
			Code = _Exception.f_GetErrorCode();
			Text = _Exception.f_GetMessage();
		}
		EXPECT_EQ(Code, uint32_t(LDAP_REFERRAL));
		// The URL where the client gives it (Wine's cannot take a reference apart: it is named as another server).
		ASSERT_EQ(pConnection->f_GetSkippedReferences().f_GetLen(), 1u);
		std::string Skipped = fg_Std(pConnection->f_GetSkippedReferences()[0]);
		EXPECT_TRUE(Skipped == URL || Skipped == "another LDAP server (the LDAP client does not say which)") << Skipped;
		EXPECT_NE(Text.find("the answer refers to " + Skipped + ", which the service does not follow"), std::string::npos) << Text;
		EXPECT_EQ(fg_Table(Result).size(), 0u);
		// With one, the entries are read and the reference handed to it as a failed read of the search's base.
		std::vector<std::pair<std::string, std::string>> Incomplete;
		ASSERT_TRUE(pConnection->f_LDAPQuery(Result, Case.m_pBase, Case.m_pFilter, Case.m_pScope, fg_Names({"cn"}), fg_Flags({false}),
			CLDAPConnection::mc_PageTimeLimitSeconds, [&](CStr const &_DN, CLDAPException const &_Failure) {
				EXPECT_EQ(_Failure.f_GetErrorCode(), uint32_t(LDAP_REFERRAL));
				Incomplete.emplace_back(fg_Std(_DN), std::string(_Failure.f_GetMessage()));
			}));
		EXPECT_EQ(fg_Table(Result).size(), Case.m_nEntries);
		ASSERT_EQ(Incomplete.size(), 1u);
		EXPECT_EQ(Incomplete[0].first, Case.m_pBase);
		EXPECT_NE(Incomplete[0].second.find(Skipped), std::string::npos) << Incomplete[0].second;
		ASSERT_EQ(pConnection->f_GetSkippedReferences().f_GetLen(), 1u);
	}
	// No attribute names: every user attribute.
	CRegistryMulti All;
	ASSERT_TRUE(pConnection->f_LDAPQuery(All, (std::string("cn=bob,") + mc_pPeople).c_str(), "", "", fg_Names({}), fg_Flags({})));
	auto Bob = fg_Table(All).begin()->second;
	EXPECT_EQ(Bob["sn"], std::vector<std::string>{"bob"});
	EXPECT_EQ(Bob["userPrincipalName"], std::vector<std::string>{"bob@vel.test"});
	EXPECT_EQ(pConnection->f_GetDomainScope().f_GetState(), CDomainScope::EState_NotListed);
	EXPECT_EQ(pConnection->f_GetDomainScope().f_GetReads(), 1);
	fg_ExpectSound(*pConnection, "scopes");
}

TEST(LDAPQuery, Errors)
{
	CRegistryMulti Result;
	Result.f_AddChild(CMStr("left over"));

	CLDAPConnection Closed(fg_Settings(fg_Plain(*g_pServer)));
	EXPECT_FALSE(Closed.f_LDAPQuery(Result, mc_pPeople, "", "", fg_Names({}), fg_Flags({})));
	EXPECT_EQ(Result.f_CountChildren(), 1); // untouched without a handle

	auto pConnection = fg_Bound();
	struct CCase
	{
		char const *m_pLabel;
		char const *m_pBase;
		char const *m_pFilter;
		uint32_t m_Code;
		std::string m_ServerText;
	};
	CCase const c_Cases[] = {
		{"no such base", "ou=Nowhere,dc=vel,dc=test", "(cn=*)", LDAP_NO_SUCH_OBJECT, ""},
		{"unbalanced filter", mc_pPeople, "(cn=*", LDAP_FILTER_ERROR, ""},
	};
	for (auto const &Case : c_Cases)
	{
		bool bThrown = false;
		try
		{
			pConnection->f_LDAPQuery(Result, Case.m_pBase, Case.m_pFilter, "SubTree", fg_Names({"cn"}), fg_Flags({false}));
		}
		catch (CLDAPException const &_Exception)
		{
			bThrown = true;
			EXPECT_EQ(_Exception.f_GetErrorCode(), Case.m_Code) << Case.m_pLabel;
			EXPECT_EQ(_Exception.f_GetConnection(), pConnection.get());
			EXPECT_STREQ(_Exception.f_GetFunction(), "CVXAuthIntegration_ServiceInternal::CLDAPConnection::f_LDAPQuery");
			std::string Expected = std::string("LDAP Server: '127.0.0.1' BaseDN: '") + Case.m_pBase + "' SearchFilter: '" + Case.m_pFilter
				+ "' ServerError: '" + fg_Std(pConnection->f_GetServerErrorText(pConnection->f_GetHandle())) + "' - "
				+ fg_Std(pConnection->f_GetErrorText(Case.m_Code));
			EXPECT_EQ(fg_Std(CStr(_Exception.f_GetErrorStr())), Expected) << Case.m_pLabel;
		}
		EXPECT_TRUE(bThrown) << Case.m_pLabel;
		EXPECT_EQ(Result.f_CountChildren(), 0) << Case.m_pLabel;
		fg_ExpectSound(*pConnection, Case.m_pLabel);
	}
	// The connection stays usable after a failed search.
	ASSERT_TRUE(pConnection->f_LDAPQuery(Result, mc_pPeople, "(cn=bob)", "OneLevel", fg_Names({"cn"}), fg_Flags({false})));
	EXPECT_EQ(Result.f_CountChildren(), 1);
}
