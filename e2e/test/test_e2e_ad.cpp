// The service end to end against Active Directory: the real program installed as a service under
// Wine's service manager, with the Active Directory page's worked settings file, against Samba's
// domain controller holding 2,300 users in two OUs (17 disabled), eight groups nested three deep
// (one of 2,000 members) and names with commas, escapes and umlauts (testenv/samba_dc.h), the SMTP
// server and the simulated project server. One environment for the whole program; the tests run in
// order and each leaves the system running for the next.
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
			auto fPath = [](char const *_pName) {
				std::string Path = std::getenv(_pName);
				return Path.rfind("FILE:", 0) == 0 ? Path.substr(5) : Path;
			};
			_Dc.f_WriteKrb5Config(fPath("KRB5_CONFIG"));
			DeleteFileW(NVelTest::CPeerProcess::fs_ToWindowsPath(fPath("KRB5_KTNAME")).c_str());
			_Dc.f_ExportKeytab(CSambaDC::mc_ServiceAES.m_pSPN, fPath("KRB5_KTNAME"));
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

	// As a user of the server logs in: the login program through the plug-in the service published, with
	// the user's principal name and Windows password.
	TEST_F(CActiveDirectoryEndToEnd, PasswordLoginByPrincipalName)
	{
		EXPECT_EQ(ms_pLogins->f_PasswordLogin("alice@samba.test", "Alice-pw-1"), "Logged in as: alice") << Env().f_ReadLogs().substr(0, 20000);
		EXPECT_EQ(ms_pLogins->f_PasswordLogin("alice@samba.test", "Bob-pw-1").find("Logged in as"), std::string::npos);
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

	// Last, as it widens the search: the user query at the domain root meets the built-in Administrator
	// (and the service accounts). The server gets one resource for it, never under the reserved name,
	// with one welcome mail; a restart makes no second.
	TEST_F(CActiveDirectoryEndToEnd, DomainRootSearchMeetsAdministratorOnce)
	{
		std::wstring SettingsPath = Env().f_OutFolder() + L"\\program\\AuthIntegrationSettings";
		std::string Settings = NVelTest::fg_ReadRaw(SettingsPath);
		std::string const People = "SearchBase \"OU=People,DC=samba,DC=test\"";
		size_t At = Settings.find(People);
		ASSERT_NE(At, std::string::npos);
		Settings.replace(At, People.size(), "SearchBase \"DC=samba,DC=test\"");
		ASSERT_TRUE(NVelTest::fg_WriteRaw(SettingsPath, Settings));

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
			// The mail leaves the queue a moment after the run: the first start waits for it, the next gives a
			// second one as long to come.
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Start == 0 ? 120 : 30);
			while (fAdministratorWelcomes() < Start + 1 && std::chrono::steady_clock::now() < Deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(500));
			EXPECT_EQ(fAdministratorWelcomes(), 1) << ms_pMails->f_Texts(nMails, mc_pWelcome);
		}
	}
}
