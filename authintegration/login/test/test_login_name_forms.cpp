// The forms in which a login names a directory account, read as a Windows domain's users type them,
// against two slapd directories with the project's domain-like schema: the first names the NetBIOS
// names of its two domains (vel.test as VEL, and eu.vel.test as EU) as a domain directory does, from
// its root DSE's configurationNamingContext; the second names none. Every form is looked up as the
// login does, a few end to end as password logins, and the account a welcome mail names is typed as
// it stands.

#include "authintegration/login/login_name_forms.h"
#include "authintegration/login/test/login_peers.h"
#include "authintegration/login/test/login_test_host.h"
#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/reports/sync_mails.h"
#include "testenv/file_environment.h"
#include "testenv/temp_folder.h"

#include <memory>

using namespace NLoginTest;

namespace
{
	constexpr char const *mc_pEurope = "dc=eu,ou=People,dc=vel,dc=test";

	struct CPerson
	{
		char const *m_pLabel;
		std::string m_DN;
		char const *m_pAccountName;
		char const *m_pPrincipal; // null: none
		std::string m_GUID;
	};

	std::string fg_GUID(uint8_t _First)
	{
		std::string GUID(16, '\0');
		for (size_t i = 0; i < 16; ++i)
			GUID[i] = char(_First + i * 7);
		return GUID;
	}

	// The first directory's people; alice2 is in the second.
	std::vector<CPerson> const c_People = {
		{"alice", fg_DN("alice"), "alice", "alice@vel.test", fg_GUID(0x10)},
		{"carol", fg_DN("carol"), "carol", "carol.smith@example.com", fg_GUID(0x20)},
		{"dave", fg_DN("dave"), "dave", nullptr, fg_GUID(0x30)},
		{"frank", fg_DN("frank"), "frank", nullptr, fg_GUID(0x40)},
		// Holds frank's implicit name as its own user principal name.
		{"mallory", fg_DN("mallory"), "mallory", "frank@vel.test", fg_GUID(0x50)},
		{"eu-dave", std::string("cn=dave,") + mc_pEurope, "dave", nullptr, fg_GUID(0x60)},
		{"alice2", fg_DN("alice"), "alice", "alice2@vel.test", fg_GUID(0x70)},
		{"bob", fg_DN("bob"), "bob", "bob@VEL.TEST", fg_GUID(0x80)},
	};

	CPerson const &fg_Person(std::string const &_Label)
	{
		for (auto const &Person : c_People)
		{
			if (Person.m_pLabel == _Label)
				return Person;
		}
		throw std::runtime_error("no such person: " + _Label);
	}

	std::string fg_Entry(CPerson const &_Person, std::string const &_Password)
	{
		std::string CN = _Person.m_DN.substr(3, _Person.m_DN.find(',') - 3);
		return "dn: " + _Person.m_DN + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + CN + "\nsn: " + CN
			+ "\nsAMAccountName: " + _Person.m_pAccountName + (_Person.m_pPrincipal ? std::string("\nuserPrincipalName: ") + _Person.m_pPrincipal : "")
			+ "\nuserPassword: " + _Password + "\nobjectGUID:: " + CSlapd::fs_Base64(_Person.m_GUID) + "\n\n";
	}

	std::string fg_Password(CPerson const &_Person)
	{
		return std::string(_Person.m_pLabel) + "-pw";
	}

	// The directory that names its domains' NetBIOS names, from its root DSE as a domain directory does.
	std::unique_ptr<CSlapd> fg_DomainsDirectory()
	{
		// slapd's root DSE holds what its rootDSE file gives it; the file stays for the program's life.
		static NVelTest::CTempFolder s_Folder;
		if (!NVelTest::fg_WriteRaw(s_Folder.f_WindowsOf("rootdse.ldif"), "dn:\nconfigurationNamingContext: cn=Configuration,dc=vel,dc=test\n"))
			throw std::runtime_error("cannot write the root DSE's file");
		auto pDirectory = std::make_unique<CSlapd>("rootDSE " + NVelTest::CPeerProcess::fs_ToUnixPath(s_Folder.f_WindowsOf("rootdse.ldif")));
		std::string Ldif = std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n" + "dn: " + mc_pEurope
			+ "\nobjectClass: domain\ndc: eu\n\n"
			  "dn: cn=Configuration,dc=vel,dc=test\nobjectClass: organizationalRole\ncn: Configuration\n\n"
			  "dn: cn=Partitions,cn=Configuration,dc=vel,dc=test\nobjectClass: organizationalRole\ncn: Partitions\n\n"
			  "dn: cn=VEL,cn=Partitions,cn=Configuration,dc=vel,dc=test\nobjectClass: crossRef\ncn: VEL\nnCName: dc=vel,dc=test\nnETBIOSName: VEL\n\n"
			  "dn: cn=EU,cn=Partitions,cn=Configuration,dc=vel,dc=test\nobjectClass: crossRef\ncn: EU\nnCName: "
			+ mc_pEurope + "\nnETBIOSName: EU\n\n";
		for (char const *pLabel : {"alice", "carol", "dave", "frank", "mallory", "eu-dave"})
			Ldif += fg_Entry(fg_Person(pLabel), fg_Password(fg_Person(pLabel)));
		pDirectory->f_AddLdif(Ldif);
		return pDirectory;
	}

	// A directory that names none.
	std::unique_ptr<CSlapd> fg_PlainDirectory()
	{
		auto pDirectory = std::make_unique<CSlapd>();
		pDirectory->f_AddLdif(std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n"
			+ fg_Entry(fg_Person("alice2"), fg_Password(fg_Person("alice2"))) + fg_Entry(fg_Person("bob"), fg_Password(fg_Person("bob"))));
		return pDirectory;
	}

	auto *g_pPeers = NVelTest::fg_AddFileEnvironment(new CLoginPeers({&fg_DomainsDirectory, &fg_PlainDirectory}));

	class CNameForms : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(CLoginPeers::fs_Ready());
			m_pHost = std::make_unique<CLoginTestHost>(*CLoginPeers::ms_pSim);
			for (CSlapd *pDirectory : CLoginPeers::ms_Directories)
				m_pHost->f_AddServer(*pDirectory);
			int32_t Resource = 40;
			for (auto const &Person : c_People)
				m_pHost->f_AddUser(fg_GUIDKey(Person.m_GUID), CLoginTestHost::fs_Paired(++Resource, Person.m_pLabel));
			m_Client = m_pHost->f_OpenClient();
		}

		// The label of the person a GUID text names; "" for none.
		static std::string fs_Label(CStr const &_GUIDText)
		{
			for (auto const &Person : c_People)
			{
				uint8_t Bytes[16];
				for (size_t i = 0; i < 16; ++i)
					Bytes[i] = uint8_t(Person.m_GUID[i]);
				if (fg_GUIDTextFromBytes(Bytes) == _GUIDText)
					return Person.m_pLabel;
			}
			return "";
		}

		// One password login; the resource it logged in as (0: refused) and the refusal's log line.
		int64_t fp_Login(std::string const &_User, std::string const &_Password, std::string &o_Refusal)
		{
			size_t nEnds = m_pHost->f_ProtocolEnds().size();
			m_pHost->m_Log.clear();
			m_pHost->f_Send(m_Client, fg_StartPacket(7, fg_PasswordStart(_User.c_str(), _Password.c_str())));
			std::vector<CPacket> Answers = m_pHost->f_Inbox(m_Client);
			EXPECT_EQ(Answers.size(), 1u);
			std::vector<std::string> Lines = m_pHost->f_LogLines("Refused password login of account ");
			o_Refusal = Lines.empty() ? std::string() : Lines[0];
			std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
			if (Ends.size() == nEnds + 1 && Answers.size() == 1 && Answers[0].m_Header.m_MessageType == EMessageType_PasswordSuccess)
				return Ends.back().m_Resource;
			return 0;
		}

		std::unique_ptr<CLoginTestHost> m_pHost;
		int64_t m_Client = 0;
	};
}

// The forms a typed name is read in, before anything is asked.
TEST(LoginNameForms, TypedNames)
{
	struct CCase
	{
		char const *m_pTyped;
		ELoginNameForm m_Form;
		char const *m_pUser;
		char const *m_pDomain;
	} Cases[] = {
		{"cn=alice,ou=People,dc=vel,dc=test", ELoginNameForm::DistinguishedName, "", ""},
		{"CN=Smith\\, John,OU=People,DC=vel,DC=test", ELoginNameForm::DistinguishedName, "", ""},
		{"VEL\\alice", ELoginNameForm::DomainUser, "alice", "VEL"},
		{"vel.test\\alice", ELoginNameForm::DomainUser, "alice", "vel.test"},
		{" VEL \\alice", ELoginNameForm::DomainUser, "alice", "VEL"},
		{"alice@vel.test", ELoginNameForm::Principal, "alice", "vel.test"},
		{"carol.smith@example.com", ELoginNameForm::Principal, "carol.smith", "example.com"},
		{"a@b@vel.test", ELoginNameForm::Principal, "a@b", "vel.test"},
		{"alice", ELoginNameForm::Bare, "alice", ""},
		{"  alice  ", ELoginNameForm::Bare, "alice", ""},
		{"Jörg", ELoginNameForm::Bare, "Jörg", ""},
		// In no form.
		{"", ELoginNameForm::Unknown, "", ""},
		{"   ", ELoginNameForm::Unknown, "", ""},
		{"\\alice", ELoginNameForm::Unknown, "", ""},
		{"VEL\\", ELoginNameForm::Unknown, "", ""},
		{"VEL\\sub\\alice", ELoginNameForm::Unknown, "", ""},
		{"@vel.test", ELoginNameForm::Unknown, "", ""},
		{"alice@", ELoginNameForm::Unknown, "", ""},
		{"cn=alice", ELoginNameForm::Unknown, "", ""},
		{"VEL\\al\tice", ELoginNameForm::Unknown, "", ""},
		{"alice\r\n", ELoginNameForm::Unknown, "", ""},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pTyped);
		CLoginName Name = fg_ParseLoginName(CStr(Case.m_pTyped));
		EXPECT_EQ(Name.m_Form, Case.m_Form);
		EXPECT_EQ(fg_Std(Name.m_User), Case.m_pUser);
		EXPECT_EQ(fg_Std(Name.m_Domain), Case.m_pDomain);
		EXPECT_EQ(Name.m_Problem.f_IsEmpty(), Case.m_Form != ELoginNameForm::Unknown) << fg_Std(Name.m_Problem);
	}
}

// The names a security package reports: a domain given, a Kerberos principal (its realm a DNS domain,
// never read as a user principal name), an enterprise name (the principal name as it stands).
TEST(LoginNameForms, PackageNames)
{
	struct CCase
	{
		char const *m_pUser;
		char const *m_pDomain;
		ELoginNameForm m_Form;
		char const *m_pText;
		char const *m_pSought;
		char const *m_pIn;
		EXTENDED_NAME_FORMAT m_Platform;
	} Cases[] = {
		{"alice", "vel", ELoginNameForm::DomainUser, "alice@vel", "alice", "vel", NameUserPrincipal},
		{"alice@vel.test", "", ELoginNameForm::KerberosPrincipal, "alice@vel.test", "alice", "vel.test", NameUserPrincipal},
		{"svc/host.vel.test@vel.test", "", ELoginNameForm::KerberosPrincipal, "svc/host.vel.test@vel.test", "svc/host.vel.test", "vel.test",
			NameUserPrincipal},
		{"carol.smith\\@example.com@vel.test", "", ELoginNameForm::Principal, "carol.smith@example.com", "carol.smith", "example.com", NameUserPrincipal},
		{"alice", "", ELoginNameForm::Bare, "alice", "alice", "", NameUnknown},
		{"", "", ELoginNameForm::Unknown, "", "", "", NameUnknown},
		{"@vel.test", "", ELoginNameForm::Unknown, "@vel.test", "", "", NameUnknown},
		{"\\@example.com@vel.test", "", ELoginNameForm::Unknown, "@example.com", "", "", NameUnknown},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.m_pUser) + " / " + Case.m_pDomain);
		CLoginName Name = fg_PackageLoginName(CStr(Case.m_pUser), CStr(Case.m_pDomain));
		EXPECT_EQ(Name.m_Form, Case.m_Form);
		EXPECT_EQ(fg_Std(Name.m_Text), Case.m_pText);
		EXPECT_EQ(fg_Std(Name.m_User), Case.m_pSought);
		EXPECT_EQ(fg_Std(Name.m_Domain), Case.m_pIn);
		EXPECT_EQ(Name.m_PlatformFormat, Case.m_Platform);
	}
}

// Every form against the two directories. A qualified name is answered by the first server that holds
// it; a bare name by every server, and ambiguous where two accounts carry it. Filter patterns find
// nothing.
TEST_F(CNameForms, EachFormFindsItsAccount)
{
	struct CCase
	{
		char const *m_pName;
		bool m_bPackage;            // a Kerberos principal or enterprise name as the package reports it
		EDirectoryLookup m_Result;
		char const *m_pLabel;       // the account found
		char const *m_pSearched;    // part of what the look-up says it searched (not found, ambiguous)
	} Cases[] = {
		{"VEL\\alice", false, EDirectoryLookup_Found, "alice", nullptr},
		{"vel\\ALICE", false, EDirectoryLookup_Found, "alice", nullptr},
		{"vel.test\\alice", false, EDirectoryLookup_Found, "alice", nullptr},
		{"EU\\dave", false, EDirectoryLookup_Found, "eu-dave", nullptr},
		{"eu.vel.test\\dave", false, EDirectoryLookup_Found, "eu-dave", nullptr},
		{"VEL\\dave", false, EDirectoryLookup_Found, "dave", nullptr},
		{"EU\\alice", false, EDirectoryLookup_NotFound, "", "sAMAccountName in the domain EU"},
		{"OTHER\\alice", false, EDirectoryLookup_NotFound, "", "EU = eu.vel.test"},
		// The second directory names no NetBIOS domain: bob is there by his DNS domain only.
		{"vel.test\\bob", false, EDirectoryLookup_Found, "bob", nullptr},
		{"VEL\\bob", false, EDirectoryLookup_NotFound, "", "'127.0.0.1' none)"},
		{"cn=carol,ou=People,dc=vel,dc=test", false, EDirectoryLookup_Found, "carol", nullptr},
		{"cn=dave,dc=eu,ou=People,dc=vel,dc=test", false, EDirectoryLookup_Found, "eu-dave", nullptr},
		{"cn=nobody,ou=People,dc=vel,dc=test", false, EDirectoryLookup_NotFound, "", "the distinguished name searched on LDAP server"},
		{"cn=bob,ou=People,dc=vel,dc=test", false, EDirectoryLookup_Found, "bob", nullptr},
		{"carol.smith@example.com", false, EDirectoryLookup_Found, "carol", nullptr},
		{"CAROL.SMITH@EXAMPLE.COM", false, EDirectoryLookup_Found, "carol", nullptr},
		// No user principal name matches: the user name in the domain of that DNS name.
		{"carol@vel.test", false, EDirectoryLookup_Found, "carol", nullptr},
		{"dave@vel.test", false, EDirectoryLookup_Found, "dave", nullptr},
		{"dave@eu.vel.test", false, EDirectoryLookup_Found, "eu-dave", nullptr},
		{"carol@example.com", false, EDirectoryLookup_NotFound, "", "userPrincipalName searched on LDAP server '127.0.0.1', '127.0.0.1'; sAMAccountName in "
																	 "the domain example.com searched on LDAP server '127.0.0.1', '127.0.0.1'"},
		// A user principal name comes first when typed...
		{"frank@vel.test", false, EDirectoryLookup_Found, "mallory", nullptr},
		// ... but a Kerberos ticket's client is the account name in the realm's domain.
		{"frank@vel.test", true, EDirectoryLookup_Found, "frank", nullptr},
		{"alice@VEL.TEST", true, EDirectoryLookup_Found, "alice", nullptr},
		{"carol.smith@vel.test", true, EDirectoryLookup_NotFound, "", "sAMAccountName in the domain vel.test searched"},
		{"carol.smith\\@example.com@vel.test", true, EDirectoryLookup_Found, "carol", nullptr},
		{"carol\\@vel.test@vel.test", true, EDirectoryLookup_Found, "carol", nullptr},
		{"carol", false, EDirectoryLookup_Found, "carol", nullptr},
		// Two accounts on the first server decide it: the second is not asked.
		{"dave", false, EDirectoryLookup_Ambiguous, "",
			"sAMAccountName in any domain searched on LDAP server '127.0.0.1', found as more than one account: "},
		{"dave", false, EDirectoryLookup_Ambiguous, "", "cn=dave,ou=People,dc=vel,dc=test on LDAP server '127.0.0.1'"},
		{"dave", false, EDirectoryLookup_Ambiguous, "", "cn=dave,dc=eu,ou=People,dc=vel,dc=test on LDAP server '127.0.0.1'"},
		{"alice", false, EDirectoryLookup_Ambiguous, "", "found as more than one account"},
		{"nobody", false, EDirectoryLookup_NotFound, "", "sAMAccountName in any domain searched on LDAP server '127.0.0.1', '127.0.0.1'"},
		{"*", false, EDirectoryLookup_NotFound, "", nullptr},
		{"VEL\\*", false, EDirectoryLookup_NotFound, "", nullptr},
		{"VEL\\a*", false, EDirectoryLookup_NotFound, "", nullptr},
		{"*@example.com", false, EDirectoryLookup_NotFound, "", nullptr},
		{"cn=*,ou=People,dc=vel,dc=test", false, EDirectoryLookup_NotFound, "", nullptr},
		{"VEL\\alice)(sAMAccountName=*", false, EDirectoryLookup_NotFound, "", nullptr},
		{"VEL\\x\\y", false, EDirectoryLookup_NoForm, "", "the name holds more than one backslash"},
	};
	auto pDirectory = m_pHost->f_MakeDirectory();
	CUniqueIdLookup Lookup(*pDirectory);
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.m_pName) + (Case.m_bPackage ? " (from a ticket)" : ""));
		CLoginName Name = Case.m_bPackage ? fg_PackageLoginName(CStr(Case.m_pName), CStr()) : fg_ParseLoginName(CStr(Case.m_pName));
		CDirectoryAccount Account;
		EXPECT_EQ(Lookup.f_LookupInDirectory(Name, Account), Case.m_Result) << fg_Std(Lookup.f_GetSearched());
		EXPECT_EQ(fs_Label(Account.m_GUIDText), Case.m_pLabel);
		if (*Case.m_pLabel)
		{
			CPerson const &Person = fg_Person(Case.m_pLabel);
			EXPECT_EQ(fg_Std(Account.m_DN), Person.m_DN);
			EXPECT_EQ(Account.m_iServer, std::string(Case.m_pLabel) == "bob" || std::string(Case.m_pLabel) == "alice2" ? 1 : 0);
		}
		if (Case.m_pSearched)
		{
			EXPECT_NE(fg_Std(Lookup.f_GetSearched()).find(Case.m_pSearched), std::string::npos) << fg_Std(Lookup.f_GetSearched());
		}
	}
	EXPECT_TRUE(m_pHost->f_LogLines("The user look-up").empty()) << ::testing::PrintToString(m_pHost->m_Log);
}

// The forms end to end as password logins: the account the name finds is the one whose password is
// checked; a name of no form and an ambiguous one are refused, saying why.
TEST_F(CNameForms, PasswordLoginsInEveryForm)
{
	struct CCase
	{
		char const *m_pTyped;
		char const *m_pPassword;
		char const *m_pLabel;  // "": refused
		char const *m_pRefusal;
	} Cases[] = {
		{"VEL\\alice", "alice-pw", "alice", nullptr},
		{"EU\\dave", "eu-dave-pw", "eu-dave", nullptr},
		{"EU\\dave", "dave-pw", "", "the password was refused by LDAP server '127.0.0.1' for cn=dave,dc=eu,ou=People,dc=vel,dc=test"},
		{"carol@vel.test", "carol-pw", "carol", nullptr},
		{"carol.smith@example.com", "carol-pw", "carol", nullptr},
		{"cn=frank,ou=People,dc=vel,dc=test", "frank-pw", "frank", nullptr},
		{"frank@vel.test", "frank-pw", "", "the password was refused by LDAP server '127.0.0.1' for cn=mallory,ou=People,dc=vel,dc=test"},
		{"carol", "carol-pw", "carol", nullptr},
		{"dave", "dave-pw", "", "the name dave is ambiguous on the configured LDAP servers (sAMAccountName in any domain searched"},
		{"VEL\\", "x", "", "the name VEL\\ is in no known form (a backslash without a domain before it or a user after it; a login name is a "
						   "distinguished name, domain\\user, user@domain or a user name alone); nothing was searched"},
		{"nobody@vel.test", "x", "", "the name nobody@vel.test has no entry on the configured LDAP servers (userPrincipalName searched"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pTyped);
		std::string Refusal;
		int64_t Resource = fp_Login(Case.m_pTyped, Case.m_pPassword, Refusal);
		int64_t Expected = 0;
		if (*Case.m_pLabel)
			Expected = m_pHost->m_Users.at(fg_GUIDKey(fg_Person(Case.m_pLabel).m_GUID)).m_Resource;
		EXPECT_EQ(Resource, Expected) << Refusal;
		if (Case.m_pRefusal)
			EXPECT_NE(Refusal.find(Case.m_pRefusal), std::string::npos) << Refusal;
		else
			EXPECT_EQ(Refusal, "");
	}
}

// The account a welcome mail names for a directory login logs in as it stands, also where the
// resource's own name differs from the directory's (a reserved name taken by number).
TEST_F(CNameForms, TheWelcomeMailsAccountLogsIn)
{
	for (char const *pLabel : {"carol", "eu-dave"})
	{
		SCOPED_TRACE(pLabel);
		CPerson const &Person = fg_Person(pLabel);
		CLDAPUserEntry Entry;
		CDirectorySync::fs_DNToDomain(Entry.m_Key, CStr(Person.m_DN.c_str()), CStr(Person.m_pAccountName));
		Entry.m_Name = Entry.m_Key.m_Name;
		CSyncMailUser User = fg_SyncMailUser(Entry);
		User.m_SendPasswordEmailToResource = 1;
		User.m_SendPasswordEmailToAdmin = 0;
		User.m_WelcomeSubject = "Welcome";
		User.m_WelcomeText = "Account: {2}\r\n";
		CSyncMailList Mails = fg_BuildWelcomeMails(User, CSyncMailCommon{}, CStr("Administrator (2)"), CStr("x@vel.test"), CStr("initial"), 2);
		ASSERT_EQ(Mails.f_GetLen(), 1);
		std::string Text = fg_Std(Mails[0].m_Message.f_GetPlainText());
		size_t Start = Text.find("Account: ");
		ASSERT_NE(Start, std::string::npos) << Text;
		Start += 9;
		std::string Account = Text.substr(Start, Text.find_first_of("\r\n", Start) - Start);
		EXPECT_NE(Account.find('\\'), std::string::npos) << Account;
		std::string Refusal;
		EXPECT_EQ(fp_Login(Account, fg_Password(Person), Refusal), m_pHost->m_Users.at(fg_GUIDKey(Person.m_GUID)).m_Resource) << Account << ": " << Refusal;
	}
}
