// The service end to end against Active Directory: the real program installed as a service under
// Wine's service manager, with the Active Directory page's worked settings file (a Negotiate bind of
// "SAMBA\kvxsvc" over plain LDAP), against Samba's domain controller at its default policy (no simple
// binds over plain LDAP) holding 2,300 users in two OUs (17 disabled), eight groups nested three deep
// (one of 2,000 members) and names with commas, escapes and umlauts (testenv/samba_dc.h), the SMTP
// server and the simulated project server. Everything is read, and every password checked, through
// Negotiate binds. One environment for the whole program; the tests run in order and each leaves the
// system running for the next.
//
// What is checked is what the peers hold: the simulator's state (read whole, one line per resource
// and group), its call counts, the mails, the program's own logs.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/e2e_logins.h"
#include "e2e/environment/e2e_mail_book.h"
#include "testenv/kdc.h"
#include "testenv/log_follower.h"

namespace
{
	using NVelE2E::CE2EEnvironment;
	using NVelTest::CSambaDC;

	// Seeded resources the directory does not claim: USER003, the ghost user004, Build Robot (never
	// managed) and Former Employee (managed, its directory user gone: locked). alice is claimed by name.
	constexpr int mc_nUnclaimed = 4;
	constexpr int mc_nLocked = 1;
	constexpr int mc_nEnabled = CSambaDC::mc_nPeople - CSambaDC::mc_nDisabled;
	// The directory's groups and the seeded "Sales", which no directory group claims.
	constexpr int mc_nGroups = CSambaDC::mc_nGroups + 1;
	constexpr char const *mc_pWelcome = "Welcome to the project server";
	constexpr char const *mc_pRenamed = "Your account was renamed";

	std::string fg_Utf8(std::wstring const &_Text)
	{
		if (_Text.empty())
			return {};
		int Size = WideCharToMultiByte(CP_UTF8, 0, _Text.data(), int(_Text.size()), nullptr, 0, nullptr, nullptr);
		std::string Out(size_t(Size), '\0');
		WideCharToMultiByte(CP_UTF8, 0, _Text.data(), int(_Text.size()), Out.data(), Size, nullptr, nullptr);
		return Out;
	}

	// The server's resources and groups, from the simulator's one-line summary of each.
	struct CServerView
	{
		struct CResource
		{
			int64_t m_Id = 0;
			std::string m_Name;
			std::string m_Email;
			int m_AccountFlags = 0;
			int m_LockFlags = 0;
			std::set<int64_t> m_Groups;
			std::string m_GUID; // the pairing's LDAPGUID value without its '$'
		};
		std::map<int64_t, CResource> m_Resources;
		std::map<int64_t, std::string> m_Groups;

		explicit CServerView(NVelTest::CSimServer &_Server)
		{
			auto Reply = NVelTest::fg_SimReply(_Server, R"({"control":"summary"})");
			for (auto const &Line : Reply.f_Find("lines")->f_Array())
			{
				auto Fields = NVelTest::fg_Split(fg_Utf8(Line.f_String()), '|');
				if (Fields[0] == "G" && Fields.size() >= 3)
					m_Groups[std::stoll(Fields[1])] = Fields[2];
				else if (Fields[0] == "R" && Fields.size() >= 12)
				{
					CResource Resource;
					Resource.m_Id = std::stoll(Fields[1]);
					Resource.m_Name = Fields[2];
					Resource.m_Email = Fields[3];
					Resource.m_AccountFlags = std::stoi(Fields[5]);
					Resource.m_LockFlags = std::stoi(Fields[7]);
					for (auto const &Group : NVelTest::fg_Split(Fields[8], ','))
						if (!Group.empty())
							Resource.m_Groups.insert(std::stoll(Group));
					Resource.m_GUID = !Fields[9].empty() && Fields[9][0] == '$' ? Fields[9].substr(1) : Fields[9];
					m_Resources[Resource.m_Id] = Resource;
				}
			}
		}

		// Resources paired with the directory object of these 16 GUID bytes.
		std::vector<CResource> f_ByGUID(std::string const &_GUID) const
		{
			std::string Text = CSambaDC::fs_Base64(_GUID);
			std::vector<CResource> Found;
			for (auto const &[Id, Resource] : m_Resources)
				if (Resource.m_GUID == Text)
					Found.push_back(Resource);
			return Found;
		}

		std::vector<CResource> f_ByName(std::string const &_Name) const
		{
			std::vector<CResource> Found;
			for (auto const &[Id, Resource] : m_Resources)
				if (Resource.m_Name == _Name)
					Found.push_back(Resource);
			return Found;
		}

		// The group's id, or 0 when the server has no group of that name.
		int64_t f_Group(std::string const &_Name) const
		{
			for (auto const &[Id, Name] : m_Groups)
				if (Name == _Name)
					return Id;
			return 0;
		}

		std::set<std::string> f_Members(std::string const &_Group) const
		{
			int64_t Group = f_Group(_Group);
			std::set<std::string> Names;
			for (auto const &[Id, Resource] : m_Resources)
				if (Group && Resource.m_Groups.count(Group))
					Names.insert(Resource.m_Name);
			return Names;
		}

		int f_Count(std::function<bool(CResource const &)> const &_fWhich) const
		{
			int Count = 0;
			for (auto const &[Id, Resource] : m_Resources)
				Count += _fWhich(Resource);
			return Count;
		}
		int f_Locked() const
		{
			return f_Count([](CResource const &_Resource) { return (_Resource.m_LockFlags & 2) != 0; });
		}
		int f_Paired() const
		{
			return f_Count([](CResource const &_Resource) { return (_Resource.m_LockFlags & 2) == 0 && _Resource.m_GUID.size() > 1; });
		}
	};

	class CActiveDirectoryEndToEnd : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			static NVelTest::CTempFolder s_Out;
			NVelE2E::CE2EOptions Options;
			Options.m_OutFolder = s_Out.f_Windows() + L"\\run";
			// The out folder is a temporary one, removed at the end: nothing to collect into it (thousands of
			// mails copied one by one under Wine took minutes after the faults suites).
			Options.m_bCollectFiles = false;
			Options.m_UpdateInterval = 5.0;
			Options.m_Directory = NVelE2E::EDirectory::SambaDC;
			ms_pEnvironment = new CE2EEnvironment(Options);
			ms_pEnvironment->f_StartPeers();
			fs_PrepareRealm(ms_pEnvironment->f_SambaDC());
			ms_pEnvironment->f_SeedServer();
			ms_pEnvironment->f_WriteSettings();
			ms_pEnvironment->f_StageProgram();
			ms_pEnvironment->f_InstallAndStartService();
			ms_pLogins = new NVelE2E::CE2ELogins(*ms_pEnvironment);
			ms_pMails = new NVelE2E::CE2EMailBook(ms_pEnvironment->f_Smtp());
		}
		static void TearDownTestSuite()
		{
			delete ms_pMails;
			ms_pMails = nullptr;
			delete ms_pLogins;
			ms_pLogins = nullptr;
			delete ms_pEnvironment;
			ms_pEnvironment = nullptr;
		}

		// The Kerberos files the Wine session was started with (the test runner's) for the domain's realm:
		// its configuration, the service account's keys, and an empty ticket cache (the service names its
		// own account from that cache when it starts).
		static void fs_PrepareRealm(CSambaDC &_Dc)
		{
			if (!NVelE2E::CE2ELogins::fs_HasKerberos())
				return;
			_Dc.f_WriteKrb5Config(fs_KerberosFile("KRB5_CONFIG"));
			_Dc.f_ReplaceKeytab({CSambaDC::mc_ServiceAES.m_pSPN}, fs_KerberosFile("KRB5_KTNAME"));
			NVelTest::fg_EmptyTicketCache();
		}

		static CE2EEnvironment &Env()
		{
			return *ms_pEnvironment;
		}
		static CSambaDC &Dc()
		{
			return ms_pEnvironment->f_SambaDC();
		}

		// Waits for two runs that read the directory after this call: a change made before it has been
		// seen twice (what a lock or a removal waits for) when this returns true.
		static bool fs_WaitForTwoFreshRuns()
		{
			// The run counted next may have read the directory before the change; the two after it cannot.
			return Env().f_WaitForRuns(Env().f_ServerCalls()["ResourceEnum"], 4, 600.0);
		}

		// The recipients of each mail of the subject whose text names the account _Name (as a whole word).
		static std::vector<std::set<std::string>> fs_Recipients(std::string const &_Subject, std::string const &_Name)
		{
			std::vector<std::set<std::string>> Recipients;
			int Count = ms_pMails->f_Update();
			for (int i = 0; i < Count; ++i)
			{
				auto const &Mail = ms_pMails->f_Mail(i);
				size_t At = Mail.m_Text.find(_Name);
				bool bWord = At != std::string::npos && (At + _Name.size() == Mail.m_Text.size() || !isalnum((unsigned char)Mail.m_Text[At + _Name.size()]));
				if (Mail.m_Subject != _Subject || !bWord)
					continue;
				std::set<std::string> To;
				for (auto const &Address : NVelTest::fg_Split(Mail.m_Recipients, ','))
					To.insert(Address);
				Recipients.push_back(To);
			}
			return Recipients;
		}

		// The Unix path of a Kerberos file the Wine session was started with (KRB5_CONFIG, KRB5CCNAME,
		// KRB5_KTNAME), without a "FILE:" prefix.
		static std::string fs_KerberosFile(char const *_pVariable)
		{
			char const *pValue = std::getenv(_pVariable);
			std::string Path = pValue ? pValue : "";
			return Path.rfind("FILE:", 0) == 0 ? Path.substr(5) : Path;
		}

		// The account the welcome mail to _Recipient names ("Account: ..."); empty when there is none.
		static std::string fs_MailedAccount(std::string const &_Recipient)
		{
			int Count = ms_pMails->f_Update();
			for (int i = 0; i < Count; ++i)
			{
				auto const &Mail = ms_pMails->f_Mail(i);
				size_t At = Mail.m_Text.find("Account: ");
				if (Mail.m_Subject != mc_pWelcome || Mail.m_Recipients != _Recipient || At == std::string::npos)
					continue;
				At += 9;
				return Mail.m_Text.substr(At, Mail.m_Text.find_first_of("\r\n", At) - At);
			}
			return {};
		}

		static std::string fs_Ansi(std::string const &_Utf8)
		{
			std::wstring Wide(size_t(MultiByteToWideChar(CP_UTF8, 0, _Utf8.data(), int(_Utf8.size()), nullptr, 0)), L'\0');
			MultiByteToWideChar(CP_UTF8, 0, _Utf8.data(), int(_Utf8.size()), Wide.data(), int(Wide.size()));
			std::string Out(size_t(WideCharToMultiByte(CP_ACP, 0, Wide.data(), int(Wide.size()), nullptr, 0, nullptr, nullptr)), '\0');
			WideCharToMultiByte(CP_ACP, 0, Wide.data(), int(Wide.size()), Out.data(), int(Out.size()), nullptr, nullptr);
			return Out;
		}

		static size_t fs_Count(std::string const &_Text, std::string const &_What)
		{
			size_t Count = 0;
			for (size_t At = _Text.find(_What); At != std::string::npos; At = _Text.find(_What, At + 1))
				++Count;
			return Count;
		}

		// Reads what the service logs (appended to io_Seen) until every one of _Wanted is in it, at most
		// _Seconds (the log is written every few seconds); those still missing, one a line.
		static std::string fs_WaitForLogLines(NVelTest::CLogFollower &_Log, std::string &io_Seen, std::vector<std::string> const &_Wanted, double _Seconds)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			for (;;)
			{
				io_Seen += _Log.f_ReadNew();
				std::string Missing;
				for (auto const &Wanted : _Wanted)
					if (io_Seen.find(Wanted) == std::string::npos)
						Missing += Wanted + "\n";
				if (Missing.empty() || std::chrono::steady_clock::now() >= Deadline)
					return Missing;
				std::this_thread::sleep_for(std::chrono::milliseconds(500));
			}
		}

		static CE2EEnvironment *ms_pEnvironment;
		static NVelE2E::CE2ELogins *ms_pLogins;
		static NVelE2E::CE2EMailBook *ms_pMails;
		// The server after the first runs, for the rows that must find it unchanged.
		static int ms_nResources;
	};
	CE2EEnvironment *CActiveDirectoryEndToEnd::ms_pEnvironment = nullptr;
	NVelE2E::CE2ELogins *CActiveDirectoryEndToEnd::ms_pLogins = nullptr;
	NVelE2E::CE2EMailBook *CActiveDirectoryEndToEnd::ms_pMails = nullptr;
	int CActiveDirectoryEndToEnd::ms_nResources = 0;

	TEST_F(CActiveDirectoryEndToEnd, FirstRunBuildsTheServerFromTheDirectory)
	{
		// The domain controller keeps its default policy: the service account's simple bind over plain LDAP
		// is refused, so what the service reads here it reads through its Negotiate bind.
		std::string const Refused = Dc().f_Run("ldapwhoami -x -H " + Dc().f_LdapUrl() + " -D '" + CSambaDC::mc_pServiceDN + "' -w "
			+ CSambaDC::mc_ServiceAES.m_pPassword + " 2>&1 || true");
		EXPECT_NE(Refused.find("Strong(er) authentication required"), std::string::npos) << Refused;
		ASSERT_NE(Env().f_WaitForMail("Corvane Auth Integration Change Log", 1, 900.0), 0) << "no change log within 900 s\n" << Env().f_ReadLogs();
		// Former Employee is locked by a run after the first (one run that misses a user locks nobody).
		ASSERT_TRUE(Env().f_WaitForRuns(Env().f_ServerCalls()["ResourceEnum"], 2, 600.0));
		CServerView Server(Env().f_Server());
		// Every enabled user has a resource; disabled users got none.
		EXPECT_EQ(int(Server.m_Resources.size()), mc_nEnabled + mc_nUnclaimed);
		EXPECT_EQ(Server.f_Paired(), mc_nEnabled);
		EXPECT_EQ(Server.f_Locked(), mc_nLocked);
		EXPECT_EQ(int(Server.m_Groups.size()), mc_nGroups);
		for (char const *pDisabled : {"erin", "office0125", "field150"})
			EXPECT_TRUE(Server.f_ByName(pDisabled).empty()) << pDisabled;
		// The seeded alice is claimed by name, not created again.
		EXPECT_EQ(Server.f_ByName("alice").size(), 1u);
		EXPECT_EQ(Server.f_ByGUID(Dc().f_GUID("alice")).size(), 1u);

		// Every created user's welcome mail, once (the mailer sends them after the run that queued them).
		EXPECT_EQ(ms_pMails->f_WaitFor(0, mc_pWelcome, mc_nEnabled - 1, 600.0), mc_nEnabled - 1);
		// One welcome mail for a created user, with the administrator's copy beside it; for a user without
		// mail the welcome mail goes to the administrator (to forward).
		using CRecipients = std::vector<std::set<std::string>>;
		EXPECT_EQ(fs_Recipients(mc_pWelcome, "carol"), CRecipients{{"carol.smith@example.com"}});
		EXPECT_EQ(fs_Recipients(std::string("Corvane account created notification: ") + mc_pWelcome, "carol"), CRecipients{{"admin@samba.test"}});
		EXPECT_EQ(fs_Recipients(mc_pWelcome, "office0010"), CRecipients{{"admin@samba.test"}});
		EXPECT_EQ(ms_pMails->f_Count("Corvane Auth Integration Startup Report"), 1);
		ms_nResources = int(Server.m_Resources.size());
	}

	// Groups nested three deep with members taken recursively, and the group of 2,000 members whole.
	TEST_F(CActiveDirectoryEndToEnd, GroupsHoldTheirMembersRecursively)
	{
		CServerView Server(Env().f_Server());
		auto fNames = [](std::string const &_Prefix, int _First, int _Last, int _Digits) {
			std::set<std::string> Names;
			for (int i = _First; i <= _Last; ++i)
			{
				std::string Number = std::to_string(i);
				Names.insert(_Prefix + std::string(size_t(_Digits) - Number.size(), '0') + Number);
			}
			return Names;
		};
		auto fJoin = [](std::initializer_list<std::set<std::string>> _Sets) {
			std::set<std::string> All;
			for (auto const &Set : _Sets)
				All.insert(Set.begin(), Set.end());
			return All;
		};
		std::set<std::string> OnCall{"carol", "field001", "field002"};
		std::set<std::string> Platform = fJoin({OnCall, {"bob"}, fNames("office", 1, 5, 4)});
		std::set<std::string> Engineering = fJoin({Platform, {"alice"}, fNames("office", 6, 10, 4)});
		std::set<std::string> Sales = fJoin({{"jsmith", "oneil"}, fNames("field", 3, 10, 3)});
		std::set<std::string> Company = fJoin({Engineering, Sales, {"dave"}});
		EXPECT_EQ(Server.f_Members("On-Call"), OnCall);
		EXPECT_EQ(Server.f_Members("Platform"), Platform);
		EXPECT_EQ(Server.f_Members("Engineering"), Engineering);
		EXPECT_EQ(Server.f_Members("Company"), Company);
		// Disabled users have no resource, so no membership: 16 of "All Office", field150 of "Field Team".
		EXPECT_EQ(Server.f_Members("All Office").size(), size_t(CSambaDC::mc_nAllOffice - 16));
		EXPECT_EQ(Server.f_Members("Field Team").size(), 299u);
	}

	// Names with a comma, every character a DN escapes, and umlauts: the users are paired by their GUIDs
	// and found as members by their DNs.
	TEST_F(CActiveDirectoryEndToEnd, NamesWithCommasEscapesAndUmlauts)
	{
		CServerView Server(Env().f_Server());
		std::string const Mueller = "jm\xc3\xbcller";
		for (std::string const &Name : {std::string("jsmith"), std::string("oneil"), Mueller})
		{
			auto Paired = Server.f_ByGUID(Dc().f_GUID(Name));
			ASSERT_EQ(Paired.size(), 1u) << Name;
			EXPECT_EQ(Paired[0].m_Name, Name);
		}
		EXPECT_EQ(Server.f_Members("Sales, EMEA").count("oneil"), 1u);
		EXPECT_EQ(Server.f_Members("Sales, EMEA").count("jsmith"), 1u);
		EXPECT_EQ(Server.f_Members("Vertrieb M\xc3\xbcnchen").count(Mueller), 1u);
		EXPECT_EQ(Server.f_ByName(Mueller)[0].m_Email, "juergen.mueller@samba.test");
	}

	// As the domain's users type their names, through the login program and the plug-in the service
	// published: every form names one account, whose Windows password is checked by a Negotiate bind of
	// its "domain\sAMAccountName", each on a connection of its own, one login after another (on one shared
	// connection every login after the first was refused with 53). A wrong password, a disabled account and
	// names that find nobody get the one answer of a refusal, a log line saying why (what was searched,
	// where), and lock nothing.
	TEST_F(CActiveDirectoryEndToEnd, PasswordLoginsInEveryForm)
	{
		NVelTest::CLogFollower Log(Env().f_LogFolder());
		Log.f_ReadNew();
		std::string const Server = "LDAP server '" + Dc().f_Address() + "'";
		std::string const Mueller = "jm\xc3\xbcller";
		// The account as the welcome mail names it, to be typed exactly so.
		std::map<std::string, std::string> Mailed;
		for (char const *pRecipient : {"carol.smith@example.com", "dave@samba.test", "juergen.mueller@samba.test"})
		{
			Mailed[pRecipient] = fs_MailedAccount(pRecipient);
			ASSERT_FALSE(Mailed[pRecipient].empty()) << "no welcome mail to " << pRecipient << " names an account";
		}
		struct CCase
		{
			std::string m_Typed;
			char const *m_pPassword;
			std::string m_Account; // empty: refused
			std::string m_Refusal; // what the log line of the refusal says why
		};
		std::vector<CCase> const Cases = {
			{"SAMBA\\alice", "Alice-pw-1", "alice", {}},
			{"samba.test\\alice", "Alice-pw-1", "alice", {}},
			{"alice", "Alice-pw-1", "alice", {}},
			{Dc().f_DN("alice"), "Alice-pw-1", "alice", {}},
			{"alice@samba.test", "Alice-pw-1", "alice", {}},
			// A UPN of another suffix, and the sAMAccountName in the realm's domain where no UPN matches.
			{"carol.smith@example.com", "Carol-pw-1", "carol", {}},
			{"carol@SAMBA.TEST", "Carol-pw-1", "carol", {}},
			// No UPN at all.
			{"dave@samba.test", "Dave-pw-1", "dave", {}},
			// A DN with an escaped comma, and a name beyond ASCII.
			{Dc().f_DN("jsmith"), "John-pw-1", "jsmith", {}},
			{"SAMBA\\" + Mueller, "Juergen-pw-1", Mueller, {}},
			{Mailed["carol.smith@example.com"], "Carol-pw-1", "carol", {}},
			{Mailed["dave@samba.test"], "Dave-pw-1", "dave", {}},
			{Mailed["juergen.mueller@samba.test"], "Juergen-pw-1", Mueller, {}},
			{"SAMBA\\alice", "Bob-pw-1", {}, "the password was refused by " + Server + " for " + Dc().f_DN("alice")},
			// Disabled: the synchronisation gave her no account, and the refusal says why.
			{"SAMBA\\erin", "Erin-pw-1", {},
				"User with GUID " + CSambaDC::fs_Base64(Dc().f_GUID("erin")) + " has no matching Corvane user: the account is disabled in the directory"},
			{"SAMBA\\", "Alice-pw-1", {}, "the name SAMBA\\ is in no known form ("},
			{"SAMBA\\nobody", "Alice-pw-1", {}, "the name SAMBA\\nobody has no entry on the configured LDAP servers (sAMAccountName in the domain SAMBA searched on " + Server},
			{"nobody@samba.test", "Alice-pw-1", {}, "the name nobody@samba.test has no entry on the configured LDAP servers (userPrincipalName searched on " + Server},
		};
		CServerView Before(Env().f_Server());
		std::vector<std::string> Refusals;
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_Typed + " / " + Case.m_pPassword);
			std::string Line = ms_pLogins->f_PasswordLogin(Case.m_Typed, Case.m_pPassword);
			// The login program prints the resource's name in the system's code page.
			if (!Case.m_Account.empty())
				EXPECT_EQ(Line, "Logged in as: " + fs_Ansi(Case.m_Account));
			else
			{
				// The same answer whatever the reason: a client learns nothing of the directory.
				EXPECT_EQ(Line, "Incorrect user name or password.");
				Refusals.push_back("Refused password login of account " + Case.m_Typed + ": " + Case.m_Refusal);
			}
		}
		std::string Seen;
		std::string Missing = fs_WaitForLogLines(Log, Seen, Refusals, 30.0);
		EXPECT_EQ(Missing, "") << "missing from the log:\n" << Missing;
		CServerView After(Env().f_Server());
		EXPECT_EQ(After.f_Locked(), Before.f_Locked());
		for (auto const &[Id, Resource] : Before.m_Resources)
			EXPECT_EQ(After.m_Resources[Id].m_LockFlags, Resource.m_LockFlags) << Resource.m_Name;
	}

	// Windows logins with the domain KDC's tickets, through the login program, against the keytab the
	// service's Kerberos reads (KRB5_KTNAME). Between rows the keytab is replaced by a new file renamed
	// over it: the package and the service's own reading of the ticket open it at each login, so the
	// running service takes the new keys without a restart.
	TEST_F(CActiveDirectoryEndToEnd, WindowsLoginsWithTheDomainsTickets)
	{
		if (!NVelE2E::CE2ELogins::fs_HasKerberos())
			GTEST_SKIP() << "no Kerberos environment (the test runner sets one)";
		char const *const AES = CSambaDC::mc_ServiceAES.m_pSPN;
		char const *const RC4 = CSambaDC::mc_ServiceRC4.m_pSPN;
		// The keytab of the start and an empty ticket cache again after the rows, however they end: a
		// restart names the service's account from that cache.
		struct CRestore
		{
			~CRestore()
			{
				try
				{
					Dc().f_ReplaceKeytab({CSambaDC::mc_ServiceAES.m_pSPN}, fs_KerberosFile("KRB5_KTNAME"));
				}
				catch (std::exception const &_Error)
				{
					ADD_FAILURE() << _Error.what();
				}
				NVelTest::fg_EmptyTicketCache();
			}
		} Restore;
		NVelTest::CLogFollower Log(Env().f_LogFolder());
		Log.f_ReadNew();
		struct CCase
		{
			char const *m_pWhat;
			char const *m_pPrincipal; // kinit's
			char const *m_pPassword;
			bool m_bEnterprise;       // kinit -E
			char const *m_pTarget;
			std::vector<std::string> m_Keytab;
			char const *m_pAccount; // nullptr: refused
		};
		CCase const Cases[] = {
			{"AES, the keytab's one principal", "alice", "Alice-pw-1", false, AES, {AES}, "alice"},
			{"an enterprise name: the UPN as it stands", "carol.smith@example.com", "Carol-pw-1", true, AES, {AES}, "carol"},
			{"a UPN that is not sAMAccountName@realm", "carol", "Carol-pw-1", false, AES, {AES}, "carol"},
			{"no UPN", "dave", "Dave-pw-1", false, AES, {AES}, "dave"},
			{"the ticket's service after another principal of the keytab", "alice", "Alice-pw-1", false, AES, {RC4, AES}, "alice"},
			{"RC4 only: the exported keytab of an account without AES keys", "alice", "Alice-pw-1", false, RC4, {RC4}, "alice"},
			{"RC4 again, another user", "bob", "Bob-pw-1", false, RC4, {RC4}, "bob"},
			{"a keytab without the ticket's principal", "alice", "Alice-pw-1", false, AES, {RC4}, nullptr},
		};
		std::vector<std::string> Keytab{AES};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pWhat);
			if (Case.m_Keytab != Keytab)
			{
				Dc().f_ReplaceKeytab(Case.m_Keytab, fs_KerberosFile("KRB5_KTNAME"));
				Keytab = Case.m_Keytab;
			}
			Dc().f_Kinit(Case.m_pPrincipal, Case.m_pPassword, fs_KerberosFile("KRB5CCNAME"), fs_KerberosFile("KRB5_CONFIG"), Case.m_bEnterprise);
			std::string Line = ms_pLogins->f_WindowsLoginFor(Case.m_pTarget);
			if (Case.m_pAccount)
				EXPECT_EQ(Line, std::string("Logged in as: ") + Case.m_pAccount);
			else
				EXPECT_EQ(Line.find("Logged in as"), std::string::npos) << Line;
		}
		// The refusal's line comes after the RC4 logins': once it is there, so are theirs. It names the keytab
		// and the principal the keytab lacks, beside the package's own code.
		std::string Seen;
		std::string Missing = fs_WaitForLogLines(Log, Seen,
			{"Failed authentication attempt: ", std::string("the keytab '") + fs_KerberosFile("KRB5_KTNAME"),
				std::string("' holds no keys for ") + AES + "@SAMBA.TEST, the principal of the ticket (it holds keys for " + RC4 + "@SAMBA.TEST)"},
			30.0);
		EXPECT_EQ(Missing, "") << "missing from the log:\n" << Missing;
		// Two RC4 logins, one notice naming the principal; none for the AES one.
		std::string const Notice = std::string("The Kerberos ticket for ") + RC4 + "@SAMBA.TEST is encrypted with rc4-hmac (encryption type 23)";
		EXPECT_EQ(fs_Count(Seen, Notice), 1u) << Seen;
		EXPECT_EQ(fs_Count(Seen, std::string("The Kerberos ticket for ") + AES), 0u) << Seen;
	}

	TEST_F(CActiveDirectoryEndToEnd, RestartedServiceMakesNoDuplicates)
	{
		int nMails = ms_pMails->f_Update();
		Env().f_StopService();
		Env().f_StartService();
		ASSERT_NE(Env().f_WaitForMail("Corvane Auth Integration Startup Report", nMails + 1, 120.0), 0);
		ASSERT_TRUE(Env().f_WaitForRuns(Env().f_ServerCalls()["ResourceEnum"], 2, 600.0));
		CServerView Server(Env().f_Server());
		EXPECT_EQ(int(Server.m_Resources.size()), ms_nResources);
		EXPECT_EQ(Server.f_Paired(), mc_nEnabled);
		EXPECT_EQ(int(Server.m_Groups.size()), mc_nGroups);
		EXPECT_EQ(ms_pMails->f_CountFrom(nMails, mc_pWelcome), 0);
	}

	// The changes an administrator makes in the domain, all made at once, then two runs that saw them,
	// then each checked; the nested membership is taken back afterwards.
	TEST_F(CActiveDirectoryEndToEnd, DirectoryChangesAreFollowed)
	{
		struct CCase
		{
			char const *m_pWhat;
			std::function<void()> m_fChange;
			std::function<void(CServerView const &)> m_fCheck;
		};
		// The users' GUIDs before the changes (a deleted entry has none to read afterwards).
		std::map<std::string, std::string> GUIDs;
		for (char const *pName : {"office0020", "office0030", "office0040", "office0050"})
			GUIDs[pName] = Dc().f_GUID(pName);
		auto fOne = [&](CServerView const &_Server, char const *_pName) {
			auto Paired = _Server.f_ByGUID(GUIDs[_pName]);
			EXPECT_EQ(Paired.size(), 1u) << _pName;
			return Paired.empty() ? CServerView::CResource() : Paired[0];
		};
		int nMails = ms_pMails->f_Update();
		std::string const Munich = "Vertrieb M\xc3\xbcnchen";
		CCase const c_Cases[] = {
			{"a user renamed (account name and CN)",
				[&] {
					std::string DN = Dc().f_DN("office0020");
					Dc().f_Replace(DN, "sAMAccountName", {"office0020.renamed"});
					Dc().f_Rename(DN, "CN=office0020.renamed");
				},
				[&](CServerView const &_Server) {
					EXPECT_EQ(fOne(_Server, "office0020").m_Name, "office0020.renamed");
					EXPECT_TRUE(_Server.f_ByName("office0020").empty());
					EXPECT_EQ(ms_pMails->f_WaitFor(nMails, mc_pRenamed, 1, 60.0), 1) << ms_pMails->f_Subjects(nMails);
				}},
			{"a user disabled", [&] { Dc().f_SetDisabled("office0030", true); },
				[&](CServerView const &_Server) {
					auto Resource = fOne(_Server, "office0030");
					EXPECT_EQ(Resource.m_AccountFlags & 1, 0);
					EXPECT_EQ(Resource.m_LockFlags & 2, 0);
				}},
			{"a user deleted", [&] { Dc().f_Delete(Dc().f_DN("office0040")); },
				[&](CServerView const &_Server) { EXPECT_EQ(fOne(_Server, "office0040").m_LockFlags & 2, 2) << "not locked"; }},
			{"a user moved to the other OU", [&] { Dc().f_Rename(Dc().f_DN("office0050"), "CN=office0050", CSambaDC::mc_pFieldDN); },
				[&](CServerView const &_Server) {
					auto Resource = fOne(_Server, "office0050");
					EXPECT_EQ(Resource.m_Name, "office0050");
					EXPECT_EQ(Resource.m_LockFlags & 2, 0);
					EXPECT_EQ(Resource.m_AccountFlags & 1, 1);
				}},
			{"a group renamed", [&] { Dc().f_Rename(Dc().f_DN("vertrieb-muenchen"), "CN=Vertrieb M\xc3\xbcnchen Ost"); },
				[&](CServerView const &_Server) {
					EXPECT_EQ(_Server.f_Group(Munich), 0);
					auto Members = _Server.f_Members(Munich + " Ost");
					for (std::string const &Name : {std::string("jm\xc3\xbcller"), std::string("field011"), std::string("field020")})
						EXPECT_EQ(Members.count(Name), 1u) << Name;
				}},
			// A small group (three users) into another: taking it back later is no sharp fall of the
			// group's members, which would hold the removals.
			{"a group nested into another", [&] { Dc().f_AddValue(Dc().f_DN("vertrieb-muenchen"), "member", Dc().f_DN("oncall")); },
				[&](CServerView const &_Server) {
					auto Members = _Server.f_Members(Munich + " Ost");
					EXPECT_EQ(Members.size(), 14u);
					for (char const *pName : {"carol", "field001", "field002"})
						EXPECT_EQ(Members.count(pName), 1u) << pName;
				}},
		};
		auto Before = CServerView(Env().f_Server());
		for (auto const &Case : c_Cases)
		{
			SCOPED_TRACE(Case.m_pWhat);
			Case.m_fChange();
		}
		ASSERT_TRUE(fs_WaitForTwoFreshRuns());
		CServerView After(Env().f_Server());
		for (auto const &Case : c_Cases)
		{
			SCOPED_TRACE(Case.m_pWhat);
			Case.m_fCheck(After);
		}
		// Nothing created, nothing else changed in number.
		EXPECT_EQ(After.m_Resources.size(), Before.m_Resources.size());
		EXPECT_EQ(After.m_Groups.size(), Before.m_Groups.size());
		EXPECT_EQ(After.f_Locked(), Before.f_Locked() + 1);
		EXPECT_EQ(ms_pMails->f_CountFrom(nMails, mc_pWelcome), 0);

		// The nesting taken back: its members leave the group, and stay in their own and the ones above it.
		Dc().f_DeleteValue(Dc().f_DN("vertrieb-muenchen"), "member", Dc().f_DN("oncall"));
		ASSERT_TRUE(fs_WaitForTwoFreshRuns());
		CServerView Undone(Env().f_Server());
		EXPECT_EQ(Undone.f_Members(Munich + " Ost").size(), 11u);
		EXPECT_EQ(Undone.f_Members(Munich + " Ost").count("carol"), 0u);
		for (char const *pGroup : {"On-Call", "Platform", "Engineering", "Company"})
			EXPECT_EQ(Undone.f_Members(pGroup).count("carol"), 1u) << pGroup;
	}

	// Last, as it widens the search: both queries at the domain root, with the domain's name resolving to
	// the domain controller as in a real domain (the searches carry the domain-scope control, so the
	// partitions' references never come). The user query meets the built-in Administrator (and the service
	// accounts): the server gets one resource for it, never under the reserved name, with one welcome mail;
	// a restart makes no second. The group query meets "Domain Users", whose members are nearly all
	// members by primary group, and a group made primary for three users: on the server each holds,
	// member for member, what the directory says, start after start.
	TEST_F(CActiveDirectoryEndToEnd, DomainRootSearchMeetsAdministratorOnce)
	{
		auto pName = Dc().f_ResolveDomainName(1800.0);
		std::wstring SettingsPath = Env().f_OutFolder() + L"\\program\\AuthIntegrationSettings";
		std::string Settings = NVelTest::fg_ReadRaw(SettingsPath);
		for (std::string const Base : {"SearchBase \"OU=People,DC=samba,DC=test\"", "SearchBase \"OU=Groups,DC=samba,DC=test\""})
		{
			size_t At = Settings.find(Base);
			ASSERT_NE(At, std::string::npos) << Base;
			Settings.replace(At, Base.size(), "SearchBase \"DC=samba,DC=test\"");
		}
		ASSERT_TRUE(NVelTest::fg_WriteRaw(SettingsPath, Settings));

		// Primary Crew: office0101-office0103 its members by primary group (out of its member values), and
		// office0104 a plain member.
		std::string const Crew = std::string("CN=Primary Crew,") + CSambaDC::mc_pGroupsDN;
		std::string Ldif = CSambaDC::fs_LdifLine("dn", Crew) + "objectClass: group\nsAMAccountName: primary-crew\n";
		for (char const *pName : {"office0101", "office0102", "office0103", "office0104"})
			Ldif += CSambaDC::fs_LdifLine("member", Dc().f_DN(pName));
		Dc().f_Add(Ldif);
		std::string CrewSID = Dc().f_FindAccount("primary-crew")->f_Value("objectSid");
		ASSERT_GE(CrewSID.size(), 12u);
		uint32_t CrewRID = uint32_t(uint8_t(CrewSID[CrewSID.size() - 4])) | uint32_t(uint8_t(CrewSID[CrewSID.size() - 3])) << 8
			| uint32_t(uint8_t(CrewSID[CrewSID.size() - 2])) << 16 | uint32_t(uint8_t(CrewSID[CrewSID.size() - 1])) << 24;
		for (char const *pName : {"office0101", "office0102", "office0103"})
			Dc().f_Replace(Dc().f_DN(pName), "primaryGroupID", {std::to_string(CrewRID)});
		// What the directory says a group holds (member values and primary members, one level: neither group
		// nests another), as the objectGUIDs of its users.
		auto fDirectoryMembers = [&](std::string const &_Group, uint32_t _RID) {
			std::set<std::string> GUIDs;
			for (auto const &Member : Dc().f_FindAccount(_Group)->f_Values("member"))
			{
				auto Entries = Dc().f_Search(Member, "base", "(objectClass=user)", {"objectGUID"});
				if (!Entries.empty())
					GUIDs.insert(Entries[0].f_Value("objectGUID"));
			}
			for (auto const &User : Dc().f_Search(CSambaDC::mc_pBaseDN, "sub", "(primaryGroupID=" + std::to_string(_RID) + ")", {"objectGUID"}))
				GUIDs.insert(User.f_Value("objectGUID"));
			return GUIDs;
		};
		// The same on the server, of the users that have a resource there.
		auto fServerMembers = [&](CServerView const &_Server, std::string const &_Group, std::set<std::string> const &_Directory) {
			std::set<std::string> InDirectory, OnServer;
			int64_t Group = _Server.f_Group(_Group);
			for (auto const &GUID : _Directory)
			{
				for (auto const &Resource : _Server.f_ByGUID(GUID))
					InDirectory.insert(Resource.m_Name);
			}
			for (auto const &[Id, Resource] : _Server.m_Resources)
			{
				if (Group && Resource.m_Groups.count(Group))
					OnServer.insert(Resource.m_Name);
			}
			return std::make_pair(InDirectory, OnServer);
		};

		std::string GUID = Dc().f_GUID("Administrator");
		int nMails = ms_pMails->f_Update();
		auto fAdministratorWelcomes = [&] {
			ms_pMails->f_Update();
			return ms_pMails->f_CountWithText(nMails, mc_pWelcome, "Administrator");
		};
		for (int Start = 0; Start < 2; ++Start)
		{
			SCOPED_TRACE(Start == 0 ? "the start that meets it first" : "the next start");
			Env().f_StopService();
			Env().f_StartService();
			ASSERT_TRUE(Env().f_WaitForRuns(Env().f_ServerCalls()["ResourceEnum"], 2, 600.0));
			CServerView Server(Env().f_Server());
			auto Paired = Server.f_ByGUID(GUID);
			ASSERT_EQ(Paired.size(), 1u) << Env().f_ReadLogs().substr(0, 20000);
			EXPECT_NE(NVelTest::CDirectoryEntry::fs_Lower(Paired[0].m_Name), "administrator") << "a resource under the reserved name";
			EXPECT_EQ(Server.f_ByGUID(Dc().f_GUID(CSambaDC::mc_ServiceAES.m_pName)).size(), 1u);
			for (auto const &[Group, RID] : std::vector<std::pair<std::string, uint32_t>>{{"Domain Users", 513u}, {"primary-crew", CrewRID}})
			{
				auto [Expected, Held] = fServerMembers(Server, Group == "primary-crew" ? "Primary Crew" : Group, fDirectoryMembers(Group, RID));
				EXPECT_EQ(Held, Expected) << Group;
				EXPECT_GT(Expected.size(), Group == "primary-crew" ? 3u : 2000u) << Group;
			}
			// The mail leaves the queue a moment after the run: the first start waits for it, the next gives a
			// second one as long to come.
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Start == 0 ? 120 : 30);
			while (fAdministratorWelcomes() < Start + 1 && std::chrono::steady_clock::now() < Deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(500));
			EXPECT_EQ(fAdministratorWelcomes(), 1) << ms_pMails->f_Texts(nMails, mc_pWelcome);
		}
	}
}
