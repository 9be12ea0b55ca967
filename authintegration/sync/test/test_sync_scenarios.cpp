// Whole synchronisation runs against real peers: slapd holds the directory, the simulated server the
// resources and groups, the SMTP test server receives every mail (parsed back by Python's own mail
// package). Each scenario is a small directory and server state, one or more runs, and what the
// server and the mailboxes hold afterwards. One slapd and one SMTP server serve the whole program;
// each scenario has its own part of the directory and its own simulated server.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/reports/sync_mails.h"

#include "sync_scenario_host.h"
#include "testenv/file_environment.h"
#include "testenv/sim_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace NSyncTest;
using NVelTest::CSimServer;
using NVelTest::CSlapd;
using NVelTest::CSMTPServerPeer;

namespace
{
	CSlapd *g_pSlapd = nullptr;
	CSMTPServerPeer *g_pSMTP = nullptr;
	NVel::NQE::CQEEmailSMTP *g_pMailer = nullptr;

	class CPeers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pSlapd = std::make_unique<CSlapd>();
				m_pSMTP = std::make_unique<CSMTPServerPeer>("plain");
				if (!m_pSMTP->f_IsReady())
					throw std::runtime_error("SMTP test server did not start: " + m_pSMTP->f_Log());
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pSlapd = m_pSlapd.get();
			g_pSMTP = m_pSMTP.get();
			// One mailer for every scenario, as the service keeps one for its whole life.
			m_pMailer = std::make_unique<NVel::NQE::CQEEmailSMTP>();
			g_pMailer = m_pMailer.get();
		}
		void TearDown() override
		{
			g_pSlapd = nullptr;
			g_pSMTP = nullptr;
			g_pMailer = nullptr;
			m_pMailer.reset();
			m_pSMTP.reset();
			m_pSlapd.reset();
		}

	private:
		std::unique_ptr<CSlapd> m_pSlapd;
		std::unique_ptr<CSMTPServerPeer> m_pSMTP;
		std::unique_ptr<NVel::NQE::CQEEmailSMTP> m_pMailer;
	};
	auto *g_pEnvironment = NVelTest::fg_AddFileEnvironment(new CPeers);

	// 16 GUID bytes made from a name (with bytes above 0x7F, as real ones have).
	std::string fg_GUID(std::string const &_Name)
	{
		std::string Bytes(16, '\0');
		for (size_t i = 0; i < 16; ++i)
			Bytes[i] = char(uint8_t(0x80 + i * 7) ^ uint8_t(i < _Name.size() ? _Name[i] : 0x55));
		return Bytes;
	}
	std::string fg_GUIDText(std::string const &_Name)
	{
		return CSlapd::fs_Base64(fg_GUID(_Name));
	}

	// A directory user below "ou=People,ou=<scenario>": sAMAccountName is the name the sync reads.
	std::string fg_User(std::string const &_Scenario, std::string const &_Cn, std::string const &_Account, std::string const &_Mail,
		int _AccountControl = 0)
	{
		std::string Ldif = "dn: cn=" + _Cn + ",ou=People,ou=" + _Scenario + "," + CSlapd::mc_pSuffix
			+ "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + _Cn + "\nsn: " + _Cn + "\nsAMAccountName: " + _Account
			+ "\nobjectGUID:: " + fg_GUIDText(_Cn) + "\nuserAccountControl: " + std::to_string(_AccountControl) + "\n";
		if (!_Mail.empty())
			Ldif += "mail:: " + CSlapd::fs_Base64(_Mail) + "\n";
		return Ldif + "\n";
	}

	// A group below "ou=Groups,ou=<scenario>"; members are cn values of users or groups ("g:" prefix).
	std::string fg_Group(std::string const &_Scenario, std::string const &_Cn, std::vector<std::string> const &_Members)
	{
		std::string Ldif = "dn: cn=" + _Cn + ",ou=Groups,ou=" + _Scenario + "," + CSlapd::mc_pSuffix
			+ "\nobjectClass: groupOfNames\nobjectClass: directoryAccount\ncn: " + _Cn + "\nobjectGUID:: " + fg_GUIDText("group-" + _Cn) + "\n";
		for (auto const &Member : _Members)
		{
			if (Member.rfind("g:", 0) == 0)
				Ldif += "member: cn=" + Member.substr(2) + ",ou=Groups,ou=" + _Scenario + "," + CSlapd::mc_pSuffix + "\n";
			else
				Ldif += "member: cn=" + Member + ",ou=People,ou=" + _Scenario + "," + CSlapd::mc_pSuffix + "\n";
		}
		return Ldif + "\n";
	}

	std::string fg_DN(std::string const &_Scenario, std::string const &_Unit, std::string const &_Cn)
	{
		return "cn=" + _Cn + ",ou=" + _Unit + ",ou=" + _Scenario + "," + CSlapd::mc_pSuffix;
	}

	struct CResource
	{
		int m_Id = 0;
		std::string m_Name;
		std::string m_Email;
		int m_Type = 0;
		int m_AccountFlags = 0;
		int m_SecondFlags = 0;
		int m_LockFlags = 0;
		std::vector<std::string> m_Groups; // names
		std::string m_LDAPGUID;
		std::string m_CheckButton;

		bool operator==(CResource const &) const = default;
	};

	struct CServerState
	{
		std::map<int, std::string> m_Groups;
		std::vector<CResource> m_Resources;

		int f_Count(std::string const &_Name) const
		{
			int n = 0;
			for (auto const &Resource : m_Resources)
				n += Resource.m_Name == _Name ? 1 : 0;
			return n;
		}
		CResource const *f_Find(std::string const &_Name) const
		{
			for (auto const &Resource : m_Resources)
			{
				if (Resource.m_Name == _Name)
					return &Resource;
			}
			return nullptr;
		}
		std::vector<std::string> f_GroupNames() const
		{
			std::vector<std::string> Names;
			for (auto const &[Id, Name] : m_Groups)
				Names.push_back(Name);
			return Names;
		}
	};

	using NVelTest::fg_Split;

	// The strings of the reply's "lines" list (the test data is ASCII: only \" and \\ are escaped).
	std::vector<std::string> fg_Lines(std::string const &_Reply)
	{
		std::vector<std::string> Lines;
		size_t Pos = _Reply.find("\"lines\"");
		if (Pos == std::string::npos)
			return Lines;
		Pos = _Reply.find('[', Pos);
		while (Pos != std::string::npos)
		{
			size_t Quote = _Reply.find_first_of("\"]", Pos + 1);
			if (Quote == std::string::npos || _Reply[Quote] == ']')
				break;
			std::string Line;
			size_t i = Quote + 1;
			for (; i < _Reply.size() && _Reply[i] != '"'; ++i)
			{
				if (_Reply[i] == '\\' && i + 1 < _Reply.size())
				{
					++i;
					char Escaped = _Reply[i];
					Line += Escaped == 'n' ? '\n' : Escaped == 'r' ? '\r' : Escaped;
				}
				else
					Line += _Reply[i];
			}
			Lines.push_back(Line);
			Pos = i;
		}
		return Lines;
	}

	// The first JSON string after the key (the test data is ASCII: only \", \\, \n, \r and \t are escaped).
	std::string fg_JsonStringAfter(std::string const &_Json, std::string const &_Key)
	{
		size_t Pos = _Json.find(_Key);
		if (Pos == std::string::npos)
			return std::string();
		Pos = _Json.find('"', Pos + _Key.size());
		std::string Text;
		for (size_t i = Pos + 1; Pos != std::string::npos && i < _Json.size() && _Json[i] != '"'; ++i)
		{
			char Char = _Json[i];
			if (Char == '\\' && i + 1 < _Json.size())
			{
				Char = _Json[++i];
				Char = Char == 'n' ? '\n' : Char == 'r' ? '\r' : Char == 't' ? '\t' : Char;
			}
			Text += Char;
		}
		return Text;
	}

	struct CMail
	{
		std::string m_To;
		std::string m_Subject;
		std::string m_Text;
	};

	std::string const mc_CheckButtonPath = "corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton";
	std::string const mc_LDAPGUIDPath = "corvane.authintegration.settings/LDAPGUID/LDAPGUID";
	std::string const mc_AuthMethodsPath = "corvane.authintegration.settings/LDAPGUID/AUTHMETHODS";

	// One scenario's world: its own simulated server, settings for its part of the directory, and
	// the mails that arrived since the scenario began.
	class CWorld
	{
	public:
		// _bNewDirectory false: the scenario's part of the directory is there already (several worlds
		// share one directory).
		CWorld(std::string const &_Scenario, std::string const &_GroupKeys, std::string const &_UserKeys,
			std::string const &_BindDN = std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword, bool _bNewDirectory = true)
			: m_Scenario(_Scenario)
			, m_BindDN(_BindDN)
			, m_GroupKeys(_GroupKeys)
			, m_UserKeys(_UserKeys)
		{
			// The definition's default for the managed mark: a resource nobody marked is "Unset".
			m_Server.f_ControlOk(R"({"control":"set_default","identifier":"corvane.authintegration","path":")" + mc_CheckButtonPath
				+ R"(","value":"Unset"})");
			m_pHost = std::make_unique<CScenarioHost>(m_Server, *g_pMailer, fp_Settings(_GroupKeys, _UserKeys));
			m_pSync = std::make_unique<CDirectorySync>(*m_pHost);
			m_nMailsSeen = g_pSMTP->f_GetMessageCount();
			if (!_bNewDirectory)
				return;
			g_pSlapd->f_AddLdif("dn: ou=" + _Scenario + "," + CSlapd::mc_pSuffix + "\nobjectClass: organizationalUnit\nou: " + _Scenario
				+ "\n\ndn: ou=People,ou=" + _Scenario + "," + CSlapd::mc_pSuffix + "\nobjectClass: organizationalUnit\nou: People\n\n"
				+ "dn: ou=Groups,ou=" + _Scenario + "," + CSlapd::mc_pSuffix + "\nobjectClass: organizationalUnit\nou: Groups\n\n");
		}

		void f_Add(std::string const &_Ldif)
		{
			g_pSlapd->f_AddLdif(_Ldif);
		}
		void f_Modify(std::string const &_Ldif)
		{
			g_pSlapd->f_ModifyLdif(_Ldif);
		}
		void f_Delete(std::string const &_Unit, std::string const &_Cn)
		{
			g_pSlapd->f_ModifyLdif("dn: " + fg_DN(m_Scenario, _Unit, _Cn) + "\nchangetype: delete\n\n");
		}
		std::string f_Control(std::string const &_Request)
		{
			return m_Server.f_ControlOk(_Request);
		}
		int f_AddResource(std::string const &_Fields)
		{
			return int(CSimServer::fs_Number(m_Server.f_ControlOk(R"({"control":"add_resource",)" + _Fields + "}"), "id"));
		}
		void f_SetResourceCustom(int _Id, std::string const &_Path, std::string const &_Value)
		{
			m_Server.f_ControlOk(R"({"control":"set_resource_custom","id":)" + std::to_string(_Id) + R"(,"identifier":"corvane.authintegration","path":")"
				+ _Path + R"(","value":")" + _Value + R"("})");
		}

		// One run; returns the server writes it made.
		int64_t f_Run()
		{
			m_Server.f_ControlOk(R"({"control":"writes","reset":true})");
			// The run only queues its mail; the mailer's thread delivers it afterwards and ends before the
			// test goes on. While the mailer connected or disconnected beside other sockets of this
			// process, one of those was seen closed under Wine (a peer's lease, the session).
			struct CDeliver
			{
				CWorld &m_World;
				~CDeliver()
				{
					CScenarioHost::fs_ConfigureMailer(*g_pMailer, g_pSMTP->f_GetPort());
					m_World.m_bMailFlushed = m_World.m_pHost->f_FlushMail();
					g_pMailer->f_Stop(true);
				}
			};
			{
				CDeliver Deliver{*this};
				m_pSync->f_FullSync();
			}
			EXPECT_TRUE(m_bMailFlushed) << "the mailer did not hand over its mail";
			EXPECT_EQ(m_pSync->f_Tables().f_GetInvariantFault(), nullptr);
			EXPECT_EQ(m_pSync->f_GetSnapshotInvariantFault(), nullptr);
			return CSimServer::fs_Number(m_Server.f_ControlOk(R"({"control":"writes"})"), "writes");
		}

		// The same settings with another bind DN and password ("dn:password"): new LDAP connections.
		void f_Rebind(std::string const &_BindDN)
		{
			m_BindDN = _BindDN;
			m_pHost->f_SetSettings(fp_Settings(m_GroupKeys, m_UserKeys));
		}

		// The same settings with one line of a query node replaced (the whole line as written, tabs and
		// all): new LDAP connections, the same synchronisation.
		void f_ReplaceSettingsLine(std::string const &_Line, std::string const &_By)
		{
			std::string Text = fp_Settings(m_GroupKeys, m_UserKeys);
			size_t Position = Text.find(_Line);
			ASSERT_NE(Position, std::string::npos) << _Line;
			Text.replace(Position, _Line.size(), _By);
			m_pHost->f_SetSettings(Text);
		}

		// A new session after the old one was dropped.
		void f_Reconnect()
		{
			m_pHost->f_CloseSession();
			m_pHost->f_OpenSession();
		}

		// The group map as the server keeps it.
		std::string f_GroupMap()
		{
			return fg_JsonStringAfter(m_Server.f_ControlOk(R"({"control":"state"})"), "\"corvane.authintegration.internal/ResourceGroupMap\"");
		}

		std::string f_Password(int _Id)
		{
			return fg_JsonStringAfter(m_Server.f_ControlOk(R"({"control":"resource","id":)" + std::to_string(_Id) + "}"), "\"password\"");
		}

		// The LDAP user of a directory name as a login finds it (false when it finds none).
		bool f_FindUser(std::string const &_Cn, CDirectoryUser &o_User)
		{
			return m_pSync->f_FindUserByGUID(CStr(fg_GUIDText(_Cn).c_str()), o_User);
		}

		// The domain the run derived from the directory's DNs (the same for every entry here).
		std::string f_Domain()
		{
			auto Iterator = m_pSync->f_Tables().m_LDAPUsers.f_GetIterator();
			return Iterator ? fg_Std(Iterator.f_GetValue().m_Key.m_Domain) : std::string();
		}

		CServerState f_State()
		{
			CServerState State;
			std::vector<std::string> Lines = fg_Lines(m_Server.f_ControlOk(R"({"control":"summary"})"));
			for (auto const &Line : Lines)
			{
				auto Fields = fg_Split(Line, '|');
				if (Fields[0] == "G")
					State.m_Groups[std::stoi(Fields[1])] = Fields[2];
			}
			for (auto const &Line : Lines)
			{
				auto Fields = fg_Split(Line, '|');
				if (Fields[0] != "R")
					continue;
				CResource Resource;
				Resource.m_Id = std::stoi(Fields[1]);
				Resource.m_Name = Fields[2];
				Resource.m_Email = Fields[3];
				Resource.m_Type = std::stoi(Fields[4]);
				Resource.m_AccountFlags = std::stoi(Fields[5]);
				Resource.m_SecondFlags = std::stoi(Fields[6]);
				Resource.m_LockFlags = std::stoi(Fields[7]);
				if (!Fields[8].empty())
				{
					for (auto const &Id : fg_Split(Fields[8], ','))
						Resource.m_Groups.push_back(State.m_Groups[std::stoi(Id)]);
				}
				Resource.m_LDAPGUID = Fields[9];
				Resource.m_CheckButton = Fields[10];
				State.m_Resources.push_back(Resource);
			}
			return State;
		}

		// The mails delivered since the last call.
		std::vector<CMail> f_NewMails()
		{
			std::vector<CMail> Mails;
			int nNow = g_pSMTP->f_GetMessageCount();
			for (int i = m_nMailsSeen + 1; i <= nNow; ++i)
			{
				auto Fields = g_pSMTP->f_WaitForMessage(i, 10.0);
				if (!Fields)
					continue;
				Mails.push_back({(*Fields)["rcpt_tos"], (*Fields)["header.Subject"], (*Fields)["text/plain"]});
			}
			m_nMailsSeen = nNow;
			return Mails;
		}

		std::string m_Scenario;
		std::string m_BindDN;
		std::string m_GroupKeys;
		std::string m_UserKeys;
		bool m_bMailFlushed = false;
		CSimServer m_Server;
		std::unique_ptr<CScenarioHost> m_pHost;
		std::unique_ptr<CDirectorySync> m_pSync;
		int m_nMailsSeen = 0;
	private:
		std::string fp_Settings(std::string const &_GroupKeys, std::string const &_UserKeys)
		{
			std::string Base = "ou=" + m_Scenario + "," + CSlapd::mc_pSuffix;
			return "CorvaneDatabase Main\nCorvanePort 50256\nLDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(g_pSlapd->f_Port())
				+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + m_BindDN + "\"\n\tAutocreateResourceGroups\n\t{\n\t\tSearchBase \"ou=Groups," + Base
				+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=groupOfNames)\"\n\t\tResourceGroupNameAttribute \"displayName; cn\""
				  "\n\t\tResourceAssignAttribute member\n\t\tResourceGroupGUIDAttribute objectGUID\n\t\tResourceAssignGUIDAttribute objectGUID\n"
				+ _GroupKeys + "\t}\n\tAutocreateResources\n\t{\n\t\tSearchBase \"ou=People," + Base
				+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n\t\tEmailAttribute mail\n\t\tResourceNameAttribute "
				  "sAMAccountName\n\t\tDisabledAttribute userAccountControl\n\t\tDisabledAttributeFlag 2\n\t\tResourceGUIDAttribute objectGUID\n"
				  "\t\tWelcomeSubject Welcome\n\t\tWelcomeText \"Account {2} password {3} at {1}\"\n\t\tAccountRenameSubject Renamed\n"
				  "\t\tAccountRenameText \"Now {2}, was {3}\"\n"
				+ _UserKeys + "\t}\n}\n";
		}
	};

	std::vector<std::string> fg_Subjects(std::vector<CMail> const &_Mails)
	{
		std::vector<std::string> Subjects;
		for (auto const &Mail : _Mails)
			Subjects.push_back(Mail.m_To + ": " + Mail.m_Subject);
		std::sort(Subjects.begin(), Subjects.end());
		return Subjects;
	}

	CMail const *fg_MailTo(std::vector<CMail> const &_Mails, std::string const &_To, std::string const &_Subject)
	{
		for (auto const &Mail : _Mails)
		{
			if (Mail.m_To == _To && Mail.m_Subject == _Subject)
				return &Mail;
		}
		return nullptr;
	}

	struct CScenario
	{
		char const *m_pName;
		std::string m_GroupKeys;
		std::string m_UserKeys;
		std::function<void(CWorld &)> m_fRun;
	};
}

TEST(SyncScenarios, Table)
{
	ASSERT_NE(g_pSlapd, nullptr);
	std::vector<CScenario> const c_Scenarios = {
		{"first", "", "",
			[](CWorld &W)
			{
				W.f_Add(fg_User("first", "ann", "ann", "ann@corp.test") + fg_User("first", "bob", "bob", "bob@corp.test")
					+ fg_Group("first", "Dev", {"ann", "bob"}) + fg_Group("first", "Ops", {"ann"}));
				EXPECT_GT(W.f_Run(), 0);
				CServerState State = W.f_State();
				EXPECT_EQ(State.f_GroupNames(), (std::vector<std::string>{"Dev", "Ops"}));
				ASSERT_EQ(State.m_Resources.size(), 2u);
				CResource const *pAnn = State.f_Find("ann");
				ASSERT_NE(pAnn, nullptr);
				EXPECT_EQ(pAnn->m_Email, "ann@corp.test");
				EXPECT_EQ(pAnn->m_Type, 1);
				EXPECT_EQ(pAnn->m_AccountFlags, 73);
				EXPECT_EQ(pAnn->m_LDAPGUID, "$" + fg_GUIDText("ann"));
				EXPECT_EQ(pAnn->m_CheckButton, "1");
				EXPECT_EQ(pAnn->m_Groups, (std::vector<std::string>{"Dev", "Ops"}));
				EXPECT_EQ(State.f_Find("bob")->m_Groups, (std::vector<std::string>{"Dev"}));

				auto Mails = W.f_NewMails();
				EXPECT_EQ(fg_Subjects(Mails), (std::vector<std::string>{"admin@corp.test: Corvane Auth Integration Change Log",
												  "admin@corp.test: Corvane account created notification: Welcome",
												  "admin@corp.test: Corvane account created notification: Welcome", "ann@corp.test: Welcome",
												  "bob@corp.test: Welcome"}));
				// Both login methods by default: domain account, and the password (16 characters) in the text.
				CMail const *pWelcome = fg_MailTo(Mails, "ann@corp.test", "Welcome");
				ASSERT_NE(pWelcome, nullptr);
				EXPECT_NE(pWelcome->m_Text.find("Account " + W.f_Domain() + "\\ann password "), std::string::npos) << pWelcome->m_Text;
				EXPECT_NE(pWelcome->m_Text.find(" at corvane.test"), std::string::npos) << pWelcome->m_Text;
				CMail const *pLog = fg_MailTo(Mails, "admin@corp.test", "Corvane Auth Integration Change Log");
				ASSERT_NE(pLog, nullptr);
				EXPECT_NE(pLog->m_Text.find("LDAP group '" + W.f_Domain() + "\\Dev' was automatically created as Corvane resource group 'Dev'."),
					std::string::npos);
				EXPECT_NE(pLog->m_Text.find("was added to resource group Ops."), std::string::npos);

				// Nothing changed: no write, no mail.
				EXPECT_EQ(W.f_Run(), 0);
				EXPECT_TRUE(W.f_NewMails().empty());
				EXPECT_EQ(W.f_State().m_Resources.size(), 2u);
			}},
		{"groups", "\t\tAutoAssignAlreadyCreatedCorvaneResourceGroups 0\n", "",
			[](CWorld &W)
			{
				// An unpaired server group of the same name is not taken: the new group gets a free name.
				W.f_Control(R"({"control":"add_group","name":"Sales"})");
				W.f_Add(fg_User("groups", "ann", "ann", "") + fg_Group("groups", "Sales", {"ann"}) + fg_Group("groups", "Ops", {"ann"}));
				W.f_Run();
				EXPECT_EQ(W.f_State().f_GroupNames(), (std::vector<std::string>{"Sales", "Ops", "Sales (2)"}));
				EXPECT_EQ(W.f_State().f_Find("ann")->m_Groups, (std::vector<std::string>{"Ops", "Sales (2)"}));
				// The LDAP group goes: marked by its name (once two runs in a row missed it); no longer paired, it
				// keeps its members.
				W.f_Delete("Groups", "Ops");
				W.f_Run();
				EXPECT_EQ(W.f_State().f_GroupNames(), (std::vector<std::string>{"Sales", "Ops", "Sales (2)"}));
				W.f_Run();
				EXPECT_EQ(W.f_State().f_GroupNames(), (std::vector<std::string>{"Sales", "Ops (deleted)", "Sales (2)"}));
				EXPECT_EQ(W.f_State().f_Find("ann")->m_Groups, (std::vector<std::string>{"Ops (deleted)", "Sales (2)"}));
				// It comes back with its GUID: paired again, renamed back, its member back in it.
				W.f_Add(fg_Group("groups", "Ops", {"ann"}));
				W.f_Run();
				EXPECT_EQ(W.f_State().f_GroupNames(), (std::vector<std::string>{"Sales", "Ops", "Sales (2)"}));
				EXPECT_EQ(W.f_State().f_Find("ann")->m_Groups, (std::vector<std::string>{"Ops", "Sales (2)"}));
				EXPECT_EQ(W.f_Run(), 0);
			}},
		{"renames", "", "",
			[](CWorld &W)
			{
				W.f_Add(fg_User("renames", "ann", "ann", "ann@corp.test") + fg_Group("renames", "Dev", {"ann"}));
				W.f_Run();
				int AnnId = W.f_State().f_Find("ann")->m_Id;
				W.f_NewMails();
				W.f_Modify("dn: " + fg_DN("renames", "People", "ann") + "\nchangetype: modify\nreplace: sAMAccountName\nsAMAccountName: anne\n\n"
					+ "dn: " + fg_DN("renames", "Groups", "Dev") + "\nchangetype: modify\nreplace: displayName\ndisplayName: Development\n\n");
				W.f_Run();
				CServerState State = W.f_State();
				ASSERT_NE(State.f_Find("anne"), nullptr);
				EXPECT_EQ(State.f_Find("anne")->m_Id, AnnId);
				EXPECT_EQ(State.f_GroupNames(), (std::vector<std::string>{"Development"}));
				auto Mails = W.f_NewMails();
				CMail const *pNotice = fg_MailTo(Mails, "ann@corp.test", "Renamed");
				ASSERT_NE(pNotice, nullptr);
				EXPECT_NE(pNotice->m_Text.find("Now anne, was ann"), std::string::npos);
				EXPECT_NE(fg_MailTo(Mails, "admin@corp.test", "Corvane account renamed notification: Renamed"), nullptr);
				// A rename that only changes letter case is carried out.
				W.f_Modify("dn: " + fg_DN("renames", "People", "ann") + "\nchangetype: modify\nreplace: sAMAccountName\nsAMAccountName: Anne\n\n");
				W.f_Run();
				EXPECT_NE(W.f_State().f_Find("Anne"), nullptr);
			}},
		{"locks", "", "",
			[](CWorld &W)
			{
				W.f_Add(fg_User("locks", "ann", "ann", "ann@corp.test") + fg_User("locks", "bob", "bob", "bob@corp.test"));
				W.f_Run();
				W.f_Delete("People", "bob");
				// Locked once two runs in a row missed him.
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Find("bob")->m_LockFlags & 2, 0);
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Find("bob")->m_LockFlags & 2, 2);
				EXPECT_EQ(W.f_State().f_Find("ann")->m_LockFlags, 0);
				// Back with the same GUID: unlocked, not created again.
				W.f_Add(fg_User("locks", "bob", "bob", "bob@corp.test"));
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Count("bob"), 1);
				EXPECT_EQ(W.f_State().f_Find("bob")->m_LockFlags & 2, 0);
			}},
		{"disabled", "", "",
			[](CWorld &W)
			{
				W.f_Add(fg_User("disabled", "ann", "ann", "ann@corp.test") + fg_User("disabled", "dan", "dan", "dan@corp.test", 2));
				W.f_Run();
				// Disabled from the start: no resource.
				EXPECT_EQ(W.f_State().f_Find("dan"), nullptr);
				W.f_Modify("dn: " + fg_DN("disabled", "People", "ann") + "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n\n");
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Find("ann")->m_AccountFlags, 72);
				W.f_Modify("dn: " + fg_DN("disabled", "People", "ann") + "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 512\n\n");
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Find("ann")->m_AccountFlags, 73);
			}},
		{"badflag", "", "",
			[](CWorld &W)
			{
				W.f_Add(fg_User("badflag", "ann", "ann", "") + fg_User("badflag", "bob", "bob", "") + fg_User("badflag", "carl", "carl", "")
					+ fg_User("badflag", "dan", "dan", "", 2));
				W.f_Run();
				W.f_Modify("dn: " + fg_DN("badflag", "People", "carl") + "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n\n");
				W.f_Run();
				CServerState Before = W.f_State();
				ASSERT_EQ(Before.m_Resources.size(), 3u);
				ASSERT_EQ(Before.f_Find("carl")->m_AccountFlags, 72);

				// A flag that is not a number would read as 0 and take every user for enabled: dan would get an
				// account, carl be enabled; and eve, new, an account from a query that cannot say who is disabled.
				// Nothing changes, in any number of runs (bob, gone, would be locked in the second).
				W.f_ReplaceSettingsLine("\t\tDisabledAttributeFlag 2\n", "\t\tDisabledAttributeFlag two\n");
				W.f_Delete("People", "bob");
				W.f_Add(fg_User("badflag", "eve", "eve", ""));
				for (int iRun = 0; iRun < 2; ++iRun)
				{
					EXPECT_EQ(W.f_Run(), 0);
					CServerState State = W.f_State();
					ASSERT_EQ(State.m_Resources.size(), 3u);
					for (char const *pName : {"ann", "bob", "carl"})
						EXPECT_TRUE(*State.f_Find(pName) == *Before.f_Find(pName)) << pName;
					EXPECT_EQ(State.f_Find("dan"), nullptr);
					EXPECT_EQ(State.f_Find("eve"), nullptr);
				}
				EXPECT_NE(fg_Std(W.m_pSync->f_LastRunEndedEarly()).find("DisabledAttributeFlag two in AutocreateResources cannot be read"),
					std::string::npos)
					<< fg_Std(W.m_pSync->f_LastRunEndedEarly());
				EXPECT_TRUE(W.m_pHost->f_Logged("DisabledAttributeFlag two in AutocreateResources cannot be read"));

				// Mended: the run goes ahead as it would have.
				W.f_ReplaceSettingsLine("\t\tDisabledAttributeFlag 2\n", "\t\tDisabledAttributeFlag 2\n");
				W.f_Run();
				EXPECT_NE(W.f_State().f_Find("eve"), nullptr);
				EXPECT_EQ(W.f_State().f_Find("dan"), nullptr);
				EXPECT_EQ(W.f_State().f_Find("carl")->m_AccountFlags, 72);
			}},
		{"nested", "\t\tResourceAssignRecursive 1\n", "",
			[](CWorld &W)
			{
				W.f_Add(fg_User("nested", "ann", "ann", "") + fg_User("nested", "bob", "bob", "") + fg_User("nested", "carl", "carl", "")
					+ fg_Group("nested", "Dev", {"ann", "carl"}) + fg_Group("nested", "All", {"g:Dev", "bob"}));
				W.f_Run();
				CServerState State = W.f_State();
				EXPECT_EQ(State.f_Find("ann")->m_Groups, (std::vector<std::string>{"All", "Dev"})) << "All listed first: created in directory order";
				EXPECT_EQ(State.f_Find("bob")->m_Groups, (std::vector<std::string>{"All"}));
				W.f_Modify("dn: " + fg_DN("nested", "Groups", "Dev") + "\nchangetype: modify\ndelete: member\nmember: " + fg_DN("nested", "People", "ann")
					+ "\n\n");
				// Removed once two runs in a row missed the memberships.
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Find("ann")->m_Groups.size(), 2u);
				W.f_Run();
				EXPECT_TRUE(W.f_State().f_Find("ann")->m_Groups.empty());
				EXPECT_EQ(W.f_State().f_Find("carl")->m_Groups.size(), 2u);
			}},
		{"ghosts", "", "",
			[](CWorld &W)
			{
				int Ghost = W.f_AddResource(R"("name":"ann","email":"ann@corp.test","type":2,"account_flags":0)");
				W.f_Add(fg_User("ghosts", "ann", "ann", "ann@corp.test"));
				W.f_Run();
				CServerState State = W.f_State();
				ASSERT_EQ(State.m_Resources.size(), 1u);
				EXPECT_EQ(State.m_Resources[0].m_Id, Ghost);
				EXPECT_EQ(State.m_Resources[0].m_Type, 1);
				EXPECT_EQ(State.m_Resources[0].m_SecondFlags & 1, 1);
				EXPECT_EQ(State.m_Resources[0].m_AccountFlags & 1, 1);
				EXPECT_EQ(State.m_Resources[0].m_LDAPGUID, "$" + fg_GUIDText("ann"));
				auto Mails = W.f_NewMails();
				EXPECT_NE(fg_MailTo(Mails, "ann@corp.test", "Welcome"), nullptr);
				CMail const *pLog = fg_MailTo(Mails, "admin@corp.test", "Corvane Auth Integration Change Log");
				ASSERT_NE(pLog, nullptr);
				EXPECT_NE(pLog->m_Text.find("was converted from a ghost resource to a normal resource account."), std::string::npos);
			}},
		{"fuzzy", "", "",
			[](CWorld &W)
			{
				W.m_pHost->m_FuzzyMatchingStrength = 0.2f;
				int Smith = W.f_AddResource(R"("name":"Smith John","account_flags":73)");
				W.f_Add(fg_User("fuzzy", "js1", "John Smith", "") + fg_User("fuzzy", "js2", "jsmith", ""));
				W.f_Run();
				CServerState State = W.f_State();
				// "John Smith" takes "Smith John" (0.1) and renames it; "jsmith" (0.5) is above the strength.
				ASSERT_NE(State.f_Find("John Smith"), nullptr);
				EXPECT_EQ(State.f_Find("John Smith")->m_Id, Smith);
				ASSERT_NE(State.f_Find("jsmith"), nullptr);
				EXPECT_NE(State.f_Find("jsmith")->m_Id, Smith);
				EXPECT_EQ(State.m_Resources.size(), 2u);
			}},
		{"methods", "", "",
			[](CWorld &W)
			{
				// Explicitly unmanaged, with the "no server password" bit: cleared (its methods are 1).
				int Other = W.f_AddResource(R"("name":"other","account_flags":73,"flags2":9)");
				W.f_SetResourceCustom(Other, mc_CheckButtonPath, "0");
				W.f_Add(fg_User("methods", "ann", "ann", "ann@corp.test"));
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Find("other")->m_SecondFlags, 1);
				EXPECT_EQ(W.f_State().f_Find("ann")->m_SecondFlags & 8, 0);
				W.f_SetResourceCustom(W.f_State().f_Find("ann")->m_Id, mc_AuthMethodsPath, "$2");
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Find("ann")->m_SecondFlags & 8, 8);
			}},
		{"unsetguids", "", "",
			[](CWorld &W)
			{
				// An administrator gave yan ann's GUID and zed the GUID of dan (disabled) but marked neither as
				// managed: both are plain pairing candidates whose names and addresses match nobody.
				W.f_Add(fg_User("unsetguids", "ann", "ann", "ann@corp.test") + fg_User("unsetguids", "dan", "dan", "dan@corp.test", 2));
				int Yan = W.f_AddResource(R"("name":"yan","account_flags":73)");
				int Zed = W.f_AddResource(R"("name":"zed","account_flags":73)");
				W.f_SetResourceCustom(Yan, mc_LDAPGUIDPath, "$" + fg_GUIDText("ann"));
				W.f_SetResourceCustom(Zed, mc_LDAPGUIDPath, "$" + fg_GUIDText("dan"));
				CServerState Before = W.f_State();
				W.f_Run();
				CServerState State = W.f_State();
				ASSERT_EQ(State.m_Resources.size(), 3u);
				ASSERT_NE(State.f_Find("yan"), nullptr);
				ASSERT_NE(State.f_Find("zed"), nullptr);
				EXPECT_TRUE(*State.f_Find("yan") == *Before.f_Find("yan")) << "yan untouched";
				EXPECT_TRUE(*State.f_Find("zed") == *Before.f_Find("zed")) << "zed untouched";
				// ann gets a resource of her own; dan, disabled, none.
				CResource const *pAnn = State.f_Find("ann");
				ASSERT_NE(pAnn, nullptr);
				EXPECT_NE(pAnn->m_Id, Yan);
				EXPECT_EQ(pAnn->m_CheckButton, "1");
				EXPECT_EQ(pAnn->m_LDAPGUID, "$" + fg_GUIDText("ann"));
				EXPECT_EQ(State.f_Find("dan"), nullptr);
				EXPECT_EQ(W.f_Run(), 0);
			}},
		{"injection", "", "",
			[](CWorld &W)
			{
				W.f_Add(fg_User("injection", "eve", "eve", "eve@corp.test\r\nBcc: x@evil.test"));
				W.f_Run();
				auto Mails = W.f_NewMails();
				for (auto const &Mail : Mails)
				{
					EXPECT_EQ(Mail.m_To.find("evil"), std::string::npos);
					EXPECT_EQ(Mail.m_To.find("eve@"), std::string::npos);
				}
				// The administrator gets the mail to forward; the log says why the user got none.
				EXPECT_NE(fg_MailTo(Mails, "admin@corp.test", "Welcome"), nullptr);
				EXPECT_TRUE(W.m_pHost->f_Logged("not sent: its address could change the mail's headers"));
				EXPECT_NE(W.f_State().f_Find("eve"), nullptr);
			}},
		{"reserved", "", "",
			[](CWorld &W)
			{
				// A search at a domain's root meets its built-in Administrator; the server keeps that name for
				// its own, so the first creation takes the numbered form.
				W.f_Add(fg_User("reserved", "Administrator", "Administrator", "administrator@corp.test"));
				W.f_Run();
				CServerState State = W.f_State();
				ASSERT_EQ(State.m_Resources.size(), 1u);
				EXPECT_EQ(State.m_Resources[0].m_Name, "Administrator (2)");
				EXPECT_EQ(State.m_Resources[0].m_LDAPGUID, "$" + fg_GUIDText("Administrator"));
				auto Mails = W.f_NewMails();
				CMail const *pWelcome = fg_MailTo(Mails, "administrator@corp.test", "Welcome");
				ASSERT_NE(pWelcome, nullptr);
				// The account to log in with is the directory's, not the numbered resource name.
				EXPECT_NE(pWelcome->m_Text.find("Account " + W.f_Domain() + "\\Administrator password "), std::string::npos) << pWelcome->m_Text;
				// A restart pairs it: no second resource, no second welcome mail, then nothing to write.
				for (int iStart = 0; iStart < 2; ++iStart)
				{
					W.m_pSync = std::make_unique<CDirectorySync>(*W.m_pHost);
					W.f_Run();
					EXPECT_EQ(W.f_State().m_Resources.size(), 1u);
					EXPECT_EQ(W.f_State().f_Count("Administrator (2)"), 1);
					EXPECT_TRUE(fg_Subjects(W.f_NewMails()).empty());
				}
				EXPECT_EQ(W.f_Run(), 0);
			}},
	};

	char const *pOnly = getenv("SYNC_SCENARIO");
	for (CScenario const &Scenario : c_Scenarios)
	{
		if (pOnly && ("," + std::string(pOnly) + ",").find("," + std::string(Scenario.m_pName) + ",") == std::string::npos)
			continue;
		SCOPED_TRACE(Scenario.m_pName);
		try
		{
			CWorld World(Scenario.m_pName, Scenario.m_GroupKeys, Scenario.m_UserKeys);
			Scenario.m_fRun(World);
		}
		catch (std::exception const &_Exception)
		{
			ADD_FAILURE() << _Exception.what();
		}
	}
}

// A run cut by a failing server call in the resource stages: the next run completes it without a
// second resource or group for anybody. Assigning existing objects by name is off, so only the
// recorded pairings (GUIDs and the group map) can prevent duplicates.
TEST(SyncScenarios, InterruptedRunCompletesWithoutDuplicates)
{
	ASSERT_NE(g_pSlapd, nullptr);
	struct CCase
	{
		char const *m_pName;
		char const *m_pCall;
		int m_After;
	};
	CCase const c_Cases[] = {
		{"cut1", "ResourceCreate", 1},                  // ann complete, bob not created
		{"cut2", "ResourceSetCustomSettingsValue", 1},  // ann has her GUID but not the managed mark
		{"cut3", "ResourceSetCustomSettingsValue", 3},  // ann complete, bob with GUID only
		{"cut4", "ResourceSetProperties", 0},           // both created, memberships not written
	};
	for (CCase const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::string const Name = Case.m_pName;
		CWorld W(Name, "\t\tAutoAssignAlreadyCreatedCorvaneResourceGroups 0\n",
			"\t\tAutoAssignAlreadyCreatedCorvaneResources 0\n\t\tAutoAssignAlreadyCreatedCorvaneGhostResources 0\n");
		W.f_Add(fg_User(Name, "ann", "ann", "ann@corp.test") + fg_User(Name, "bob", "bob", "bob@corp.test") + fg_Group(Name, "Dev", {"ann", "bob"}));
		W.f_Control(std::string(R"({"control":"force_error","call":")") + Case.m_pCall + R"(","code":12,"after":)" + std::to_string(Case.m_After) + "}");
		EXPECT_THROW(W.f_Run(), KVXSdk::KVXSdkException);
		W.f_Run();
		W.f_Run();
		CServerState State = W.f_State();
		EXPECT_EQ(State.f_GroupNames(), (std::vector<std::string>{"Dev"}));
		EXPECT_EQ(State.m_Resources.size(), 2u);
		EXPECT_EQ(State.f_Count("ann"), 1);
		EXPECT_EQ(State.f_Count("bob"), 1);
		for (auto const &Resource : State.m_Resources)
		{
			EXPECT_EQ(Resource.m_CheckButton, "1") << Resource.m_Name;
			EXPECT_EQ(Resource.m_Groups, (std::vector<std::string>{"Dev"})) << Resource.m_Name;
		}
		EXPECT_EQ(W.f_Run(), 0);
	}
}

// The LDAP login error report of a full run goes out at most once an hour per connection; the
// resolved report once, only while a report stands. The service account's password is wrong at
// first and then changed in the directory to the configured one.
TEST(SyncScenarios, LDAPLoginReportsOncePerHour)
{
	ASSERT_NE(g_pSlapd, nullptr);
	std::string const Service = "cn=svc,ou=logins," + std::string(CSlapd::mc_pSuffix);
	CWorld W("logins", "", "", Service + ":right-pw");
	W.f_Add("dn: " + Service + "\nobjectClass: inetOrgPerson\ncn: svc\nsn: svc\nuserPassword: wrong-pw\n\n");
	W.f_NewMails();
	NVel::NTime::CTime Start(5000000, 0);
	W.m_pHost->f_PrimaryConnections().f_GetFirstMember()->m_StatusTime = Start;

	struct CStep
	{
		int64_t m_At;
		bool m_bFixPassword;
		char const *m_pExpectedSubject; // null: no report mail and no report log line
	};
	CStep const c_Steps[] = {
		{7530, false, "Corvane Auth Integration LDAP Login Error Report"},  // 2 h 5 min 30 s after the last good login
		{9000, false, nullptr},                                              // within the hour
		{11130, false, "Corvane Auth Integration LDAP Login Error Report"}, // an hour after the first report
		{11200, true, "Corvane Auth Integration LDAP Login Error Report - Resolved"},
		{11300, false, nullptr}, // nothing stands any more
	};
	for (CStep const &Step : c_Steps)
	{
		SCOPED_TRACE(Step.m_At);
		if (Step.m_bFixPassword)
			W.f_Modify("dn: " + Service + "\nchangetype: modify\nreplace: userPassword\nuserPassword: right-pw\n\n");
		W.m_pHost->m_Now = NVel::NTime::CTime(Start.m_Seconds + Step.m_At, 0);
		size_t nLog = W.m_pHost->m_Log.size();
		W.f_Run();
		auto Mails = W.f_NewMails();
		std::vector<std::string> Reports;
		for (auto const &Mail : Mails)
		{
			if (Mail.m_Subject.find("LDAP Login Error Report") != std::string::npos)
				Reports.push_back(Mail.m_Subject);
		}
		bool bReportLogged = false;
		for (size_t i = nLog; i < W.m_pHost->m_Log.size(); ++i)
			bReportLogged |= W.m_pHost->m_Log[i].find("login to LDAP server '127.0.0.1'") != std::string::npos;
		if (!Step.m_pExpectedSubject)
		{
			EXPECT_TRUE(Reports.empty());
			EXPECT_FALSE(bReportLogged);
			continue;
		}
		EXPECT_EQ(Reports, std::vector<std::string>{Step.m_pExpectedSubject});
		EXPECT_TRUE(bReportLogged);
		if (Step.m_At == 7530)
		{
			ASSERT_EQ(Mails.size(), 1u);
			EXPECT_NE(Mails[0].m_Text.find("for 2 hours 5 minutes 30 seconds."), std::string::npos) << Mails[0].m_Text;
		}
	}
}

// A creation whose next write fails (a forced error, or the connection dropped right after the
// create) has made an account whose password only the welcome mail carries: the mail still goes out,
// once, with the password the server holds, and the next run pairs the account without a second mail.
TEST(SyncScenarios, WelcomeMailOfACreationCutShort)
{
	ASSERT_NE(g_pSlapd, nullptr);
	struct CCase
	{
		char const *m_pName;
		bool m_bDrop;
	};
	CCase const c_Cases[] = {
		{"cutmail1", false}, // the first write after ann's create fails
		{"cutmail2", true},  // the server drops the session as soon as ann's create is answered
	};
	for (CCase const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::string const Name = Case.m_pName;
		CWorld W(Name, "", "");
		W.f_Add(fg_User(Name, "ann", "ann", "ann@corp.test") + fg_User(Name, "bob", "bob", "bob@corp.test"));
		bool bDropped = false;
		if (Case.m_bDrop)
		{
			W.m_pHost->m_fOnSession = [&]
			{
				if (bDropped || W.f_Control(R"({"control":"calls"})").find("\"ResourceCreate\"") == std::string::npos)
					return;
				bDropped = true;
				W.f_Control(R"({"control":"drop","reason":"maintenance"})");
			};
		}
		else
			W.f_Control(R"({"control":"force_error","call":"ResourceSetCustomSettingsValue","code":12})");
		EXPECT_THROW(W.f_Run(), KVXSdk::KVXSdkException);
		EXPECT_EQ(bDropped, Case.m_bDrop);
		W.m_pHost->m_fOnSession = nullptr;
		if (Case.m_bDrop)
			W.f_Reconnect();
		W.f_Run();
		EXPECT_EQ(W.f_Run(), 0);

		CServerState State = W.f_State();
		ASSERT_EQ(State.m_Resources.size(), 2u);
		ASSERT_EQ(State.f_Count("ann"), 1);
		ASSERT_EQ(State.f_Count("bob"), 1);
		auto Mails = W.f_NewMails();
		for (char const *pUser : {"ann", "bob"})
		{
			SCOPED_TRACE(pUser);
			std::string const Address = std::string(pUser) + "@corp.test";
			int nToUser = 0;
			int nToAdmin = 0;
			std::string Text;
			for (auto const &Mail : Mails)
			{
				if (Mail.m_To == Address && Mail.m_Subject == "Welcome")
				{
					++nToUser;
					Text = Mail.m_Text;
				}
				nToAdmin += Mail.m_Subject == "Corvane account created notification: Welcome"
					&& Mail.m_Text.find("FYI: This message was sent to " + std::string(pUser) + " <" + Address + ">") != std::string::npos;
			}
			EXPECT_EQ(nToUser, 1);
			EXPECT_EQ(nToAdmin, 1);
			std::string const Password = W.f_Password(State.f_Find(pUser)->m_Id);
			EXPECT_EQ(Password.size(), 16u);
			EXPECT_NE(Text.find("password " + Password + " at"), std::string::npos) << Text;
		}
	}
}

// Logins read the LDAP users the runs read: at every safe point of a later run (while its tables are
// cleared, half read, half changed) they see the run before, and a run that ended before its reading
// did (stopped, a failed server call, a failed LDAP login) changes nothing of them. A user the runs miss
// stays until two runs in a row missed it, then follows its (locked) resource. The end of the session
// keeps them for the next one, each asking the server for its resource again.
TEST(SyncScenarios, LoginsSeeWhatTheRunsRead)
{
	ASSERT_NE(g_pSlapd, nullptr);
	CWorld W("snapshot", "", "");
	W.f_Add(fg_User("snapshot", "ann", "ann", "ann@corp.test") + fg_User("snapshot", "bob", "bob", "bob@corp.test")
		+ fg_User("snapshot", "dan", "dan", "dan@corp.test", 2));
	CDirectoryUser User;
	EXPECT_FALSE(W.f_FindUser("ann", User)) << "nothing before the first run";
	W.f_Run();
	ASSERT_TRUE(W.f_FindUser("ann", User));
	int32_t const Ann = User.m_Resource;
	EXPECT_EQ(Ann, W.f_State().f_Find("ann")->m_Id);
	EXPECT_EQ(fg_Std(User.m_ResourceName), "ann");
	EXPECT_EQ(User.m_EnabledMethods, 3);
	ASSERT_TRUE(W.f_FindUser("dan", User));
	EXPECT_TRUE(User.m_bDisabled);
	EXPECT_EQ(User.m_Resource, 0);
	EXPECT_EQ(W.m_pSync->f_Snapshot().f_GetCount(), 3);

	// ann is renamed anne and bob leaves the directory: until the run's writes are done, every login
	// sees the first run; from then on (the publishing of the choices has safe points) the second, and
	// never the first again.
	W.f_Modify("dn: " + fg_DN("snapshot", "People", "ann") + "\nchangetype: modify\nreplace: sAMAccountName\nsAMAccountName: anne\n\n");
	W.f_Delete("People", "bob");
	int nLookups = 0;
	bool bRenameSeen = false;
	std::vector<std::string> Wrong;
	W.m_pHost->m_fOnSafePoint = [&]
	{
		++nLookups;
		CDirectoryUser Seen;
		std::string const Name = W.f_FindUser("ann", Seen) && Seen.m_Resource == Ann ? fg_Std(Seen.m_ResourceName) : "<none>";
		if (Name == "anne" && !bRenameSeen)
		{
			bRenameSeen = true;
			if (!W.f_State().f_Find("anne"))
				Wrong.push_back("ann renamed before the server had the rename, at safe point " + std::to_string(nLookups));
		}
		if (Name != (bRenameSeen ? "anne" : "ann"))
			Wrong.push_back("ann as " + Name + " at safe point " + std::to_string(nLookups));
		if (!W.f_FindUser("bob", Seen) || Seen.m_Resource == 0 || Seen.m_bLocked)
			Wrong.push_back("bob at safe point " + std::to_string(nLookups));
		if (char const *pFault = W.m_pSync->f_GetSnapshotInvariantFault())
			Wrong.push_back(pFault);
	};
	W.f_Run();
	EXPECT_GT(nLookups, 3);
	EXPECT_TRUE(bRenameSeen) << "no login was answered after the run's writes";
	EXPECT_EQ(Wrong, std::vector<std::string>{});
	W.m_pHost->m_fOnSafePoint = nullptr;
	ASSERT_TRUE(W.f_FindUser("ann", User));
	EXPECT_EQ(fg_Std(User.m_ResourceName), "anne");
	EXPECT_EQ(User.m_Resource, Ann);
	ASSERT_TRUE(W.f_FindUser("bob", User)) << "dropped after one run that missed him";
	EXPECT_FALSE(User.m_bLocked);

	// Runs that end early leave the logins as they were; each would see ann renamed again.
	W.f_Modify("dn: " + fg_DN("snapshot", "People", "ann") + "\nchangetype: modify\nreplace: sAMAccountName\nsAMAccountName: annie\n\n");
	struct CEarlyEnd
	{
		char const *m_pWhat;
		std::function<void(CWorld &)> m_fRun;
		std::function<void(CWorld &)> m_fRestore;
	};
	std::vector<CEarlyEnd> const c_EarlyEnds = {
		{"stopped at the third safe point",
			[](CWorld &_W)
			{
				int nSafePoints = 0;
				_W.m_pHost->m_fOnSafePoint = [&nSafePoints]
				{
					if (++nSafePoints == 3)
						throw CRunStopped();
				};
				EXPECT_THROW(_W.f_Run(), CRunStopped);
			},
			[](CWorld &_W) { _W.m_pHost->m_fOnSafePoint = nullptr; }},
		{"a failed server call",
			[](CWorld &_W)
			{
				_W.f_Control(R"({"control":"force_error","call":"ResourceEnum","code":12})");
				EXPECT_THROW(_W.f_Run(), KVXSdk::KVXSdkException);
			},
			[](CWorld &) {}},
		{"a failed LDAP login",
			[](CWorld &_W)
			{
				_W.f_Rebind(std::string(CSlapd::mc_pRootDN) + ":wrong-password");
				_W.f_Run();
				EXPECT_TRUE(_W.m_pSync->f_Tables().m_LDAPUsers.f_IsEmpty());
			},
			[](CWorld &_W) { _W.f_Rebind(std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword); }},
	};
	for (CEarlyEnd const &EarlyEnd : c_EarlyEnds)
	{
		SCOPED_TRACE(EarlyEnd.m_pWhat);
		EarlyEnd.m_fRun(W);
		EarlyEnd.m_fRestore(W);
		EXPECT_EQ(W.m_pSync->f_GetSnapshotInvariantFault(), nullptr);
		ASSERT_TRUE(W.f_FindUser("ann", User));
		EXPECT_EQ(fg_Std(User.m_ResourceName), "anne");
		EXPECT_EQ(User.m_Resource, Ann);
		EXPECT_EQ(W.m_pSync->f_Snapshot().f_GetCount(), 3);
	}
	W.f_Run();
	ASSERT_TRUE(W.f_FindUser("ann", User));
	EXPECT_EQ(fg_Std(User.m_ResourceName), "annie");
	// The runs that ended early broke the row of bob's misses: this one is a first miss again.
	ASSERT_TRUE(W.f_FindUser("bob", User));
	EXPECT_FALSE(User.m_bLocked);
	W.f_Run();
	// bob missed a second time in a row: locked, and his entry says so.
	ASSERT_TRUE(W.f_FindUser("bob", User));
	EXPECT_TRUE(User.m_bLocked);
	EXPECT_EQ(User.m_Resource, W.f_State().f_Find("bob")->m_Id);

	W.m_pSync->f_ClearTables();
	EXPECT_EQ(W.m_pSync->f_Snapshot().f_GetCount(), 3);
	EXPECT_EQ(W.m_pSync->f_GetSnapshotInvariantFault(), nullptr);
	ASSERT_TRUE(W.f_FindUser("ann", User));
	EXPECT_EQ(fg_Std(User.m_ResourceName), "annie");
	EXPECT_EQ(User.m_Resource, Ann);
}

namespace
{
	// The server side of the stop test, the same in every world: a managed resource whose user was
	// renamed (annie -> ann), an unmarked one that pairs by name (bob), a ghost (gus), a managed one
	// whose user is gone (gone), an unpaired group (Dev) and one whose LDAP group is gone (Old).
	void fg_SeedStopServer(CWorld &W)
	{
		int Annie = W.f_AddResource(R"("name":"annie","email":"ann@corp.test","account_flags":73)");
		W.f_SetResourceCustom(Annie, mc_LDAPGUIDPath, "$" + fg_GUIDText("ann"));
		W.f_SetResourceCustom(Annie, mc_CheckButtonPath, "1");
		W.f_AddResource(R"("name":"bob","email":"bob@corp.test","account_flags":73)");
		W.f_AddResource(R"("name":"gus","email":"gus@corp.test","type":2,"account_flags":0)");
		int Gone = W.f_AddResource(R"("name":"gone","account_flags":73)");
		W.f_SetResourceCustom(Gone, mc_LDAPGUIDPath, "$" + fg_GUIDText("gone"));
		W.f_SetResourceCustom(Gone, mc_CheckButtonPath, "1");
		W.f_Control(R"({"control":"add_group","name":"Dev"})");
		int Old = int(CSimServer::fs_Number(W.f_Control(R"({"control":"add_group","name":"Old"})"), "id"));
		// The map's text as a JSON string: "GUID { <Old> "<GUID of the LDAP group Old>" }".
		std::string Map = "GUID\\n{\\n\\t" + std::to_string(Old) + " \\\"" + fg_GUIDText("group-Old") + "\\\"\\n}\\n";
		W.f_Control("{\"control\":\"set_global_custom\",\"identifier\":\"corvane.authintegration\",\"path\":"
					"\"corvane.authintegration.internal/ResourceGroupMap\",\"value\":\""
			+ Map + "\"}");
	}

	struct CStopOutcome
	{
		std::vector<std::string> m_Summary;  // the simulator's summary lines
		std::string m_GroupMap;
		std::vector<std::string> m_UserMails; // recipient and subject of each welcome and rename mail, sorted
	};

	CStopOutcome fg_StopOutcome(CWorld &W)
	{
		CStopOutcome Outcome;
		Outcome.m_Summary = fg_Lines(W.f_Control(R"({"control":"summary"})"));
		Outcome.m_GroupMap = W.f_GroupMap();
		for (auto const &Mail : W.f_NewMails())
		{
			if (Mail.m_Subject.find("Change Log") == std::string::npos)
				Outcome.m_UserMails.push_back(Mail.m_To + ": " + Mail.m_Subject);
		}
		std::sort(Outcome.m_UserMails.begin(), Outcome.m_UserMails.end());
		return Outcome;
	}
}

// A run stopped at any of its safe points, then two complete runs: the server ends as two uninterrupted
// runs leave it (the second locks and marks what both missed; no second resource or group, every
// rename and lock once), every welcome mail and rename notice has gone out exactly once, and a further
// run changes nothing. Assigning resources by
// name is on, as by default; groups are never assigned by name, so only the recorded group map keeps a
// group created before a stop from being created again.
// The definition with the users' choices goes to the server when the choices change, not on every run;
// after a restart (nothing registered by this process) it goes once more.
TEST(SyncScenarios, ChoicesRegisteredWhenTheyChange)
{
	ASSERT_NE(g_pSlapd, nullptr);
	CWorld W("choices", "", "");
	W.f_Add(fg_User("choices", "ann", "ann", "ann@corp.test") + fg_User("choices", "bob", "bob", "bob@corp.test"));
	// Each run starts the server's call counts anew.
	auto fRegistrations = [&] { return NVelTest::CSimCalls(W.m_Server)["GlobalRegisterCustomSettings"]; };
	auto fDefinition = [&] { return NVelTest::fg_SimDefinition(W.m_Server, "corvane.authintegration"); };

	W.f_Run();
	std::string const First = fDefinition();
	EXPECT_EQ(fRegistrations(), 1);
	EXPECT_NE(First.find("\\ann\""), std::string::npos) << First;
	EXPECT_NE(First.find("\\bob\""), std::string::npos) << First;

	W.f_Run();
	EXPECT_EQ(fRegistrations(), 0) << "the same users registered again";

	W.f_Modify("dn: " + fg_DN("choices", "People", "ann") + "\nchangetype: modify\nreplace: sAMAccountName\nsAMAccountName: annie\n\n");
	W.f_Run();
	EXPECT_EQ(fRegistrations(), 1);
	std::string const Renamed = fDefinition();
	EXPECT_NE(Renamed.find("\\annie\""), std::string::npos) << Renamed;
	EXPECT_EQ(Renamed.find("\\ann\""), std::string::npos) << Renamed;

	W.m_pHost->m_RegisteredDefinition.f_Clear();
	W.f_Run();
	EXPECT_EQ(fRegistrations(), 1);
	EXPECT_EQ(fDefinition(), Renamed);
}

TEST(SyncScenarios, StopAtEverySafePointCompletesLikeOneRun)
{
	ASSERT_NE(g_pSlapd, nullptr);
	std::string const Scenario = "stops";
	auto fMakeWorld = [&](bool _bNewDirectory)
	{
		auto pWorld = std::make_unique<CWorld>(Scenario, "\t\tAutoAssignAlreadyCreatedCorvaneResourceGroups 0\n", "",
			std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword, _bNewDirectory);
		fg_SeedStopServer(*pWorld);
		return pWorld;
	};

	// The reference: two runs from start to end.
	std::unique_ptr<CWorld> pReference = fMakeWorld(true);
	pReference->f_Add(fg_User(Scenario, "ann", "ann", "ann@corp.test") + fg_User(Scenario, "bob", "bob", "bob@corp.test")
		+ fg_User(Scenario, "gus", "gus", "gus@corp.test") + fg_User(Scenario, "cat", "cat", "cat@corp.test")
		+ fg_User(Scenario, "eve", "eve", "eve@corp.test") + fg_User(Scenario, "dan", "dan", "dan@corp.test", 2)
		+ fg_Group(Scenario, "Dev", {"ann", "bob", "cat"}) + fg_Group(Scenario, "Ops", {"gus", "cat"}) + fg_Group(Scenario, "QA", {"eve"}));
	pReference->f_Run();
	int64_t const nSafePoints = pReference->m_pHost->m_nSafePoints;
	pReference->f_Run();
	CStopOutcome const Expected = fg_StopOutcome(*pReference);
	EXPECT_EQ(pReference->f_Run(), 0);
	pReference.reset();
	// What the reference did, so that the stops below cover every kind of apply loop.
	EXPECT_EQ(Expected.m_UserMails,
		(std::vector<std::string>{"admin@corp.test: Corvane account created notification: Welcome",
			"admin@corp.test: Corvane account created notification: Welcome", "admin@corp.test: Corvane account created notification: Welcome",
			"admin@corp.test: Corvane account renamed notification: Renamed", "ann@corp.test: Renamed", "cat@corp.test: Welcome",
			"eve@corp.test: Welcome", "gus@corp.test: Welcome"}));
	std::string const ExpectedText = [&]
	{
		std::string Text;
		for (auto const &Line : Expected.m_Summary)
			Text += Line + "\n";
		return Text;
	}();
	for (char const *pSeen : {"|Old (deleted)", "|Dev (2)", "|Ops", "|QA", "|ann|", "|cat|", "|eve|", "|gone|"})
		EXPECT_NE(ExpectedText.find(pSeen), std::string::npos) << pSeen << " in\n" << ExpectedText;
	EXPECT_GT(nSafePoints, 15);

	for (int64_t nBefore = 0; nBefore < nSafePoints; ++nBefore)
	{
		SCOPED_TRACE("stopped after " + std::to_string(nBefore) + " of " + std::to_string(nSafePoints) + " safe points");
		std::unique_ptr<CWorld> pWorld = fMakeWorld(false);
		CWorld &W = *pWorld;
		W.m_pHost->m_fOnSafePoint = [&W, nBefore]
		{
			if (W.m_pHost->m_nSafePoints > nBefore)
				throw CRunStopped();
		};
		// The directory reading's safe points come by time as well as by entries (while a page is awaited,
		// and between a page's entries), so this run may reach fewer than the reference did: it then runs
		// to its end, and must still end as the reference did.
		try
		{
			W.f_Run();
		}
		catch (CRunStopped const &)
		{
		}
		EXPECT_EQ(W.m_pSync->f_Tables().f_GetInvariantFault(), nullptr);
		EXPECT_EQ(W.m_pSync->f_GetSnapshotInvariantFault(), nullptr);
		W.m_pHost->m_fOnSafePoint = nullptr;
		W.f_Run();
		W.f_Run();
		CStopOutcome const Outcome = fg_StopOutcome(W);
		EXPECT_EQ(Outcome.m_Summary, Expected.m_Summary);
		EXPECT_EQ(Outcome.m_GroupMap, Expected.m_GroupMap);
		EXPECT_EQ(Outcome.m_UserMails, Expected.m_UserMails);
		EXPECT_EQ(W.f_Run(), 0);
	}
}

// A stop during a first run of many creations, then a restart: every account created appears in a
// change-log mail, once. The stop either reaches a safe point of the run (the change log is mailed
// there) or ends the process where it stands (a stop the host found overdue: the next start's first
// run mails the text kept beside the state file). A session lost at a safe point mails it at once too.
TEST(SyncScenarios, ChangeLogOfAStoppedRunIsMailed)
{
	ASSERT_NE(g_pSlapd, nullptr);
	// The process ends: nothing of the run's own ending is carried out.
	struct CProcessEnds
	{
	};
	enum EEnd
	{
		EEnd_Stop,
		EEnd_SessionLost,
		EEnd_ProcessEnds,
	};
	struct CCase
	{
		char const *m_pName;
		EEnd m_End;
	};
	CCase const c_Cases[] = {{"clstop", EEnd_Stop}, {"cllost", EEnd_SessionLost}, {"clkill", EEnd_ProcessEnds}};
	constexpr int c_nUsers = 30;
	constexpr char const *c_pSubject = "Corvane Auth Integration Change Log";
	for (CCase const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::string const Name = Case.m_pName;
		NVelTest::CTempFolder StateFolder;
		CWorld W(Name, "", "");
		W.m_pHost->m_StateFolder = CStr(StateFolder.f_Framework().c_str());
		std::string Ldif;
		for (int i = 0; i < c_nUsers; ++i)
			Ldif += fg_User(Name, "u" + std::to_string(i), "u" + std::to_string(i), "");
		W.f_Add(Ldif);

		// Stopped after the tenth creation.
		auto fCreations = [&] {
			return std::count_if(W.m_pHost->m_Log.begin(), W.m_pHost->m_Log.end(),
				[](std::string const &_Line) { return _Line.find("was automatically created as Corvane resource") != std::string::npos; });
		};
		W.m_pHost->m_fOnSafePoint = [&] {
			if (fCreations() < 10)
				return;
			if (Case.m_End == EEnd_Stop)
				throw CRunStopped();
			if (Case.m_End == EEnd_SessionLost)
				throw CRunSessionLost();
			throw CProcessEnds();
		};
		if (Case.m_End == EEnd_Stop)
			EXPECT_THROW(W.f_Run(), CRunStopped);
		else if (Case.m_End == EEnd_SessionLost)
			EXPECT_THROW(W.f_Run(), CRunSessionLost);
		else
			EXPECT_THROW(W.f_Run(), CProcessEnds);
		std::vector<CMail> ChangeLogs;
		auto fCollect = [&] {
			for (CMail const &Mail : W.f_NewMails())
			{
				if (Mail.m_Subject == c_pSubject)
					ChangeLogs.push_back(Mail);
			}
		};
		fCollect();
		EXPECT_EQ(ChangeLogs.size(), Case.m_End == EEnd_ProcessEnds ? 0u : 1u) << "mailed as the run ended";
		int64_t const nCreated = fCreations();
		EXPECT_GE(nCreated, 10);
		EXPECT_LT(nCreated, c_nUsers);

		// The next start (a new synchronisation object over the same state folder), or after a lost
		// session the next run of the same one.
		W.m_pHost->m_fOnSafePoint = nullptr;
		if (Case.m_End != EEnd_SessionLost)
		{
			W.m_pSync.reset();
			W.m_pSync = std::make_unique<CDirectorySync>(*W.m_pHost);
		}
		W.f_Run();
		W.f_Run();
		fCollect();
		EXPECT_EQ(W.f_State().m_Resources.size(), size_t(c_nUsers));
		for (int i = 0; i < c_nUsers; ++i)
		{
			std::string const Created = "was automatically created as Corvane resource 'u" + std::to_string(i) + "'";
			size_t nMailed = 0;
			for (CMail const &Mail : ChangeLogs)
			{
				for (size_t At = Mail.m_Text.find(Created); At != std::string::npos; At = Mail.m_Text.find(Created, At + 1))
					++nMailed;
			}
			EXPECT_EQ(nMailed, 1u) << Created;
		}
	}
}
