// The domain controller fixture: an instance holds the directory the end-to-end rows rely on, its
// accounts log in with their passwords, its KDC issues AES or RC4 tickets as the service accounts
// ask, nothing of it listens outside its own loopback address, two instances never share one, and
// what a test changes stays in its own copy.

#include "testenv/samba_dc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
	using NVelTest::CSambaDC;

	class CSambaDCTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			ms_pDc = new CSambaDC();
		}
		static void TearDownTestSuite()
		{
			delete ms_pDc;
			ms_pDc = nullptr;
		}
		static CSambaDC &Dc()
		{
			return *ms_pDc;
		}

		// "proto address:port" of every socket the instance's processes listen on (or have bound, for UDP).
		static std::vector<std::string> fs_Sockets(CSambaDC &_Dc)
		{
			std::string Group = std::to_string(_Dc.f_Process().f_Pid());
			std::string Output = _Dc.f_Run("for p in $(pgrep -g " + Group + "); do ss -Htulnp | grep \"pid=$p,\"; done | awk '{print $1, $5}' | sort -u");
			std::vector<std::string> Sockets;
			for (size_t Start = 0; Start < Output.size();)
			{
				size_t End = Output.find('\n', Start);
				if (End == std::string::npos)
					End = Output.size();
				if (End > Start)
					Sockets.push_back(Output.substr(Start, End - Start));
				Start = End + 1;
			}
			return Sockets;
		}

		static CSambaDC *ms_pDc;
	};
	CSambaDC *CSambaDCTest::ms_pDc = nullptr;

	TEST_F(CSambaDCTest, HoldsTheDirectoryTheRowsNeed)
	{
		char const *pPerson = "(&(objectCategory=person)(objectClass=user))";
		auto People = Dc().f_Search(CSambaDC::mc_pPeopleDN, "sub", pPerson, {"sAMAccountName"});
		EXPECT_EQ(People.size(), size_t(CSambaDC::mc_nPeople));
		EXPECT_EQ(Dc().f_Search(CSambaDC::mc_pOfficeDN, "sub", pPerson, {"1.1"}).size(), 2000u);
		EXPECT_EQ(Dc().f_Search(CSambaDC::mc_pFieldDN, "sub", pPerson, {"1.1"}).size(), 300u);
		auto Disabled = Dc().f_Search(CSambaDC::mc_pPeopleDN, "sub", "(&(objectClass=user)(userAccountControl:1.2.840.113556.1.4.803:=2))", {"1.1"});
		EXPECT_EQ(Disabled.size(), size_t(CSambaDC::mc_nDisabled));
		// Bulk users with and without mail and UPN.
		EXPECT_GT(Dc().f_Search(CSambaDC::mc_pPeopleDN, "sub", "(&(objectClass=user)(!(mail=*)))", {"1.1"}).size(), 100u);
		EXPECT_GT(Dc().f_Search(CSambaDC::mc_pPeopleDN, "sub", "(&(objectClass=user)(!(userPrincipalName=*)))", {"1.1"}).size(), 100u);

		// The named accounts as the table says.
		for (auto const &Account : CSambaDC::mc_Accounts)
		{
			auto Entry = Dc().f_FindAccount(Account.m_pName);
			ASSERT_TRUE(Entry) << Account.m_pName;
			EXPECT_EQ(Entry->f_Value("userPrincipalName"), Account.m_pUPN ? Account.m_pUPN : "") << Account.m_pName;
			EXPECT_EQ(Entry->f_Value("mail"), Account.m_pMail ? Account.m_pMail : "") << Account.m_pName;
			EXPECT_EQ(Entry->f_Value("userAccountControl"), Account.m_bDisabled ? "514" : "512") << Account.m_pName;
			EXPECT_EQ(Entry->f_Value("objectGUID").size(), 16u) << Account.m_pName;
		}
		// Names a DN has to escape, as the server writes them back.
		EXPECT_EQ(Dc().f_DN("jsmith"), std::string("CN=Smith\\, John,") + CSambaDC::mc_pOfficeDN);
		EXPECT_EQ(Dc().f_DN("jm\xc3\xbcller"), std::string("CN=M\xc3\xbcller\\, J\xc3\xbcrgen,") + CSambaDC::mc_pOfficeDN);
		EXPECT_EQ(Dc().f_FindAccount("oneil")->f_Value("cn"), "#1 O\"Neil+Dev <ops>; a=b\\c");

		// Groups: nested three deep, one beyond the 1,500 values of a range, names with a comma and an umlaut.
		auto Groups = Dc().f_Search(CSambaDC::mc_pGroupsDN, "sub", "(objectClass=group)", {"cn", "member"});
		EXPECT_EQ(Groups.size(), size_t(CSambaDC::mc_nGroups));
		std::map<std::string, NVelTest::CDirectoryEntry> ByName;
		for (auto const &Group : Groups)
			ByName[Group.f_Value("cn")] = Group;
		EXPECT_EQ(ByName["All Office"].f_Values("member").size(), size_t(CSambaDC::mc_nAllOffice));
		EXPECT_TRUE(ByName.count("Sales, EMEA"));
		EXPECT_TRUE(ByName.count("Vertrieb M\xc3\xbcnchen"));
		char const *c_Chain[] = {"Company", "Engineering", "Platform", "On-Call"};
		for (int i = 0; i + 1 < 4; ++i)
		{
			auto Members = ByName[c_Chain[i]].f_Values("member");
			EXPECT_NE(std::find(Members.begin(), Members.end(), ByName[c_Chain[i + 1]].m_DN), Members.end()) << c_Chain[i] << " holds " << c_Chain[i + 1];
		}
		// A member that is a user below the deepest group.
		EXPECT_NE(ByName["On-Call"].f_Values("member").size(), 0u);

		// Service accounts: one SPN each, AES asked for on one only.
		for (auto const *pService : {&CSambaDC::mc_ServiceAES, &CSambaDC::mc_ServiceRC4})
		{
			auto Entry = Dc().f_FindAccount(pService->m_pName);
			ASSERT_TRUE(Entry);
			EXPECT_EQ(Entry->f_Value("servicePrincipalName"), pService->m_pSPN);
			EXPECT_EQ(Entry->f_Value("msDS-SupportedEncryptionTypes"), pService->m_bAES ? "24" : "");
		}
		EXPECT_EQ(Dc().f_DN(CSambaDC::mc_ServiceAES.m_pName), CSambaDC::mc_pServiceDN);
	}

	// Simple binds over plain LDAP with each account's password: the enabled ones succeed, the disabled
	// one and a wrong password fail.
	TEST_F(CSambaDCTest, AccountsBindWithTheirPasswords)
	{
		auto fBinds = [&](std::string const &_DN, std::string const &_Password) {
			try
			{
				Dc().f_Run("ldapsearch -x -LLL -s base -b '' -H " + Dc().f_LdapUrl() + " -D " + NVelTest::CPeerProcess::fs_ShellQuote(_DN) + " -w " + NVelTest::CPeerProcess::fs_ShellQuote(_Password) + " 1.1");
				return true;
			}
			catch (std::exception const &)
			{
				return false;
			}
		};
		for (auto const &Account : CSambaDC::mc_Accounts)
			EXPECT_EQ(fBinds(Dc().f_DN(Account.m_pName), Account.m_pPassword), !Account.m_bDisabled) << Account.m_pName;
		EXPECT_TRUE(fBinds(CSambaDC::mc_pServiceDN, CSambaDC::mc_ServiceAES.m_pPassword));
		EXPECT_FALSE(fBinds(Dc().f_DN("alice"), "Bob-pw-1"));
		// The forms Active Directory binds besides a DN.
		EXPECT_TRUE(fBinds("alice@samba.test", "Alice-pw-1"));
		EXPECT_TRUE(fBinds("SAMBA\\alice", "Alice-pw-1"));
	}

	TEST_F(CSambaDCTest, ListensOnItsOwnAddressOnly)
	{
		auto Sockets = fs_Sockets(Dc());
		ASSERT_FALSE(Sockets.empty()) << Dc().f_Log();
		std::string Address = Dc().f_Address();
		EXPECT_EQ(Address.rfind("127.0.0.", 0), 0u);
		EXPECT_NE(Address, "127.0.0.1");
		std::set<std::string> Expected{"tcp " + Address + ":389", "tcp " + Address + ":636", "tcp " + Address + ":88", "udp " + Address + ":88"};
		for (auto const &Socket : Sockets)
		{
			EXPECT_EQ(Socket.find(" " + Address + ":"), Socket.find(' ')) << Socket;
			Expected.erase(Socket);
		}
		EXPECT_TRUE(Expected.empty()) << "missing: " << *Expected.begin();
	}

	// A second instance at the same time: an address of its own, its own copy of the domain, and the
	// server's default bind policy.
	TEST_F(CSambaDCTest, SecondInstanceStrictOwnAddressOwnCopy)
	{
		std::string Marker, Group;
		{
			CSambaDC Strict(CSambaDC::EBinds::Strict);
			Group = std::to_string(Strict.f_Process().f_Pid());
			// Pre-forked: workers of both services beside the root process, all in the runner's group, which a
			// freeze stops and a stop ends whole.
			EXPECT_GE(std::stoi(Strict.f_Run("pgrep -c -g " + Group + " || true")), 6);
			EXPECT_NE(Strict.f_Address(), Dc().f_Address());
			// A file of this copy's own: once the address is free, another test program's instance may take it
			// and copy the domain to the same folder, so the folder alone does not tell this copy went.
			std::string Folder = Strict.f_ConfigPath().substr(0, Strict.f_ConfigPath().rfind("/etc/"));
			Marker = Folder + "/copy-of-runner-" + std::to_string(Strict.f_Process().f_Pid());
			Strict.f_Run("touch " + Marker);
			std::string Bind = "ldapsearch -x -LLL -s base -b '' -D " + NVelTest::CPeerProcess::fs_ShellQuote(Strict.f_DN("alice")) + " -w Alice-pw-1 -H ";
			try
			{
				Strict.f_Run(Bind + Strict.f_LdapUrl() + " 1.1");
				ADD_FAILURE() << "a simple bind over plain LDAP was accepted";
			}
			catch (std::exception const &_Error)
			{
				EXPECT_NE(std::string(_Error.what()).find("Strong(er) authentication required"), std::string::npos) << _Error.what();
			}
			EXPECT_NO_THROW(Strict.f_Run("LDAPTLS_REQCERT=never " + Bind + Strict.f_LdapsUrl() + " 1.1"));

			Strict.f_SetDisabled("bob", true);
			EXPECT_EQ(Strict.f_FindAccount("bob")->f_Value("userAccountControl"), "514");
			EXPECT_EQ(Dc().f_FindAccount("bob")->f_Value("userAccountControl"), "512");
		}
		// Its copy goes with it, and every process of it (a worker left would hold the address's ports; the
		// workers' waiters may linger a moment as zombies, which hold nothing).
		EXPECT_EQ(Dc().f_Run("test -e " + Marker + " && echo present || echo gone"), "gone\n");
		EXPECT_EQ(Dc().f_Run("ps -eo pgid=,pid=,stat=,args= | awk '$1 == " + Group + " && $3 !~ /^Z/'"), "");
	}

	// The helpers the rows change the directory with: a rename keeps the entry (its GUID), a move takes
	// it to another OU, a membership comes and goes, a delete removes it.
	TEST_F(CSambaDCTest, ChangesThroughTheHelpers)
	{
		std::string GUID = Dc().f_GUID("field300");
		Dc().f_Rename(Dc().f_DN("field300"), "CN=Field Three Hundred", CSambaDC::mc_pOfficeDN);
		auto Moved = Dc().f_FindAccount("field300");
		ASSERT_TRUE(Moved);
		EXPECT_EQ(Moved->m_DN, std::string("CN=Field Three Hundred,") + CSambaDC::mc_pOfficeDN);
		EXPECT_EQ(Moved->f_Value("objectGUID"), GUID);

		std::string Platform = Dc().f_DN("platform");
		Dc().f_AddValue(Platform, "member", Moved->m_DN);
		auto Members = Dc().f_Search(Platform, "base", "(objectClass=group)", {"member"})[0].f_Values("member");
		EXPECT_NE(std::find(Members.begin(), Members.end(), Moved->m_DN), Members.end());
		Dc().f_DeleteValue(Platform, "member", Moved->m_DN);

		Dc().f_Delete(Moved->m_DN);
		EXPECT_FALSE(Dc().f_FindAccount("field300"));
		Members = Dc().f_Search(Platform, "base", "(objectClass=group)", {"member"})[0].f_Values("member");
		EXPECT_EQ(std::find(Members.begin(), Members.end(), Moved->m_DN), Members.end());
	}

	// Tickets from the instance's KDC: AES for the account that asks for it, RC4 for the one without
	// msDS-SupportedEncryptionTypes; the exported keytabs hold the same types.
	TEST_F(CSambaDCTest, KerberosTicketsAndKeytabs)
	{
		std::string const &Dir = Dc().f_UnixDir();
		std::string Config = Dir + "/krb5.conf", Cache = Dir + "/alice.ccache";
		Dc().f_WriteKrb5Config(Config);
		Dc().f_Kinit("alice", "Alice-pw-1", Cache, Config);
		// An enterprise name: carol's UPN of another suffix.
		Dc().f_Kinit("carol.smith@example.com", "Carol-pw-1", Dir + "/carol.ccache", Config, true);
		EXPECT_THROW(Dc().f_Kinit("alice", "wrong", Dir + "/wrong.ccache", Config), std::runtime_error);

		struct CCase
		{
			CSambaDC::CServiceAccount const *m_pService;
			char const *m_pEtype;
		};
		for (CCase const &Case : {CCase{&CSambaDC::mc_ServiceAES, "aes256-cts-hmac-sha1-96"}, CCase{&CSambaDC::mc_ServiceRC4, "arcfour-hmac"}})
		{
			Dc().f_GetServiceTicket(Case.m_pService->m_pSPN, Cache, Config);
			std::string Tickets = Dc().f_Run("KRB5CCNAME=FILE:" + Cache + " klist -e");
			size_t Line = Tickets.find(Case.m_pService->m_pSPN);
			ASSERT_NE(Line, std::string::npos) << Tickets;
			size_t Etype = Tickets.find("Etype (skey, tkt): ", Line);
			ASSERT_NE(Etype, std::string::npos) << Tickets;
			// "Etype (skey, tkt): <session key's>, <ticket's>" (RC4 is marked DEPRECATED: by the tools).
			std::string Types = Tickets.substr(Etype, Tickets.find('\n', Etype) - Etype);
			EXPECT_NE(Types.substr(Types.find(", ")).find(Case.m_pEtype), std::string::npos) << Case.m_pService->m_pSPN << ": " << Types;

			std::string Keytab = Dir + "/" + Case.m_pService->m_pName + ".keytab";
			Dc().f_ExportKeytab(Case.m_pService->m_pSPN, Keytab);
			std::string Keys = Dc().f_Run("klist -k -e " + Keytab);
			EXPECT_NE(Keys.find(Case.m_pService->m_pSPN), std::string::npos) << Keys;
			EXPECT_EQ(Keys.find("aes256-cts-hmac-sha1-96") != std::string::npos, Case.m_pService->m_bAES) << Keys;
			EXPECT_EQ(Keys.find("arcfour-hmac") != std::string::npos, !Case.m_pService->m_bAES) << Keys;
		}
	}
}
