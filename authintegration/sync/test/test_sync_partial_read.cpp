// Whole runs whose directory read is incomplete or whose directory really changed, against a slapd
// reconfigured through cn=config while the run reads it (the bind account is an ordinary one, so
// access rules apply to it), the simulated server and the SMTP test server. Each world keeps its state
// file in a folder of its own and a clock of the test's own, so a restart (a new synchronisation
// object) and the 24 hours of a hold are real to the code and cost nothing.
//
// The fault table: each case first brings the server in step with its part of the directory (paired
// resources, memberships, paired groups, one resource limited to Windows logins), then changes the
// directory a little (one user disabled, one new), then runs twice with the fault: the server keeps
// everything that follows from an object's absence as it was (nothing locked, removed from a group,
// marked deleted, no login method opened, no user choice dropped), what was read goes ahead (a user
// read as disabled is disabled, a new user read is created), the logins still find the users that were
// missed, and one report mail says what was missed. A run without the fault then completes the rest.
//
// The lost answer of a creation: the server carried out a resource or group creation, or a ghost
// conversion, and its answer never came (the simulator keeps it back, and the session ends at its call
// time-out or is dropped). The next run, also after a restart, pairs what the call left behind instead
// of creating a second one, and the account's welcome mail carries the password the server holds.
//
// The directory states: a directory that really changed, in the ways a guard against partial reads
// meets (a group or an OU emptied, one of two user queries hidden across a restart, an attribute
// hidden or never there, a stale member, a second server down, a shortfall for one run, people joining
// and leaving while a hold stands, a clock set back), and the service's own files lost or in the way
// (the state file during a hold, the file of creations in doubt), each with its own script.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/login/login_rules.h"

#include "sync_scenario_host.h"
#include "testenv/file_environment.h"
#include "testenv/sim_state.h"
#include "testenv/temp_folder.h"
#include "vel/runtime/time/calendar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace NSyncTest;
using NVelTest::CSimServer;
using NVelTest::CSlapd;
using NVelTest::CSMTPServerPeer;

namespace
{
	constexpr char const *mc_pReader = "cn=reader,dc=vel,dc=test";
	constexpr char const *mc_pReaderPassword = "reader-pw";
	constexpr char const *mc_pReadReport = "Corvane Auth Integration LDAP Read Error Report";
	constexpr char const *mc_pReadEndReport = "Corvane Auth Integration LDAP Read Error Report - Resolved";
	constexpr char const *mc_pErrorReport = "Corvane Auth Integration Error Report";
	constexpr char const *mc_pErrorResolved = "Corvane Auth Integration Error Report - Resolved";
	std::string const mc_AuthMethodsPath = "corvane.authintegration.settings/LDAPGUID/AUTHMETHODS";
	std::string const mc_CheckButtonPath = "corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton";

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
				m_pSlapd = std::make_unique<CSlapd>(CSlapd::fs_LiveConfig());
				m_pSlapd->f_AddLdif(std::string("dn: ") + mc_pReader + "\nobjectClass: person\ncn: reader\nsn: reader\nuserPassword: " + mc_pReaderPassword
					+ "\n\n");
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

	std::string fg_Base(std::string const &_Case)
	{
		return "ou=" + _Case + "," + CSlapd::mc_pSuffix;
	}

	std::string fg_GUIDText(std::string const &_Name)
	{
		std::string Bytes(16, '\0');
		for (size_t i = 0; i < 16; ++i)
			Bytes[i] = char(uint8_t(0x90 + i * 11) ^ uint8_t(i < _Name.size() ? _Name[i] : 0x3c));
		return CSlapd::fs_Base64(Bytes);
	}

	std::string fg_User(std::string const &_Case, std::string const &_Name, int _AccountControl = 512)
	{
		return "dn: cn=" + _Name + ",ou=People," + fg_Base(_Case) + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + _Name
			+ "\nsn: " + _Name + "\nsAMAccountName: " + _Name + "\nmail: " + _Name + "@corp.test\nuserAccountControl: " + std::to_string(_AccountControl)
			+ "\nobjectGUID:: " + fg_GUIDText(_Name) + "\n\n";
	}

	// A groupOfNames, or (_bRole) an organizationalRole, whose members (occupants) may be none.
	std::string fg_Group(std::string const &_Case, std::string const &_Name, std::vector<std::string> const &_Members, bool _bRole = false)
	{
		std::string Ldif = "dn: cn=" + _Name + ",ou=Groups," + fg_Base(_Case) + "\nobjectClass: " + (_bRole ? "organizationalRole" : "groupOfNames")
			+ "\nobjectClass: directoryAccount\ncn: " + _Name + "\nobjectGUID:: " + fg_GUIDText((_bRole ? "role-" : "group-") + _Name) + "\n";
		for (auto const &Member : _Members)
			Ldif += (_bRole ? "roleOccupant: cn=" : "member: cn=") + Member + ",ou=People," + fg_Base(_Case) + "\n";
		return Ldif + "\n";
	}

	// An access rule, second in the database's list, that hides the children of an entry from the bind
	// account (slapd then answers a search below it with nothing and a read of one of them with "no
	// such object").
	void fg_Hide(std::string const &_DN)
	{
		g_pSlapd->f_ModifyConfig("dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\nadd: olcAccess\nolcAccess: {1}to dn.children=\""
			+ _DN + "\" by dn.exact=\"" + mc_pReader + "\" none by * read\n\n");
	}
	void fg_Unhide()
	{
		g_pSlapd->f_ModifyConfig("dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\ndelete: olcAccess\nolcAccess: {1}\n\n");
	}
	// Every read of the database refused ("unwilling to perform"), or allowed again.
	void fg_RestrictReads(bool _bRestrict)
	{
		g_pSlapd->f_ModifyConfig("dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\n"
			+ (_bRestrict ? "add: olcRestrict\nolcRestrict: read\n\n" : "delete: olcRestrict\n\n"));
	}

	using NVelTest::fg_Split;

	// The server as the tests compare it: the summary lines ("G|id|name", "R|id|name|email|type|account
	// flags|second flags|lock flags|groups|LDAPGUID|CheckButton|AUTHMETHODS"), the group map and the
	// registered definition.
	struct CServerState
	{
		std::set<std::string> m_Lines;
		std::string m_GroupMap;
		std::string m_Definition;

		// The resource line of a name, split into its fields (empty when there is none).
		std::vector<std::string> f_Resource(std::string const &_Name) const
		{
			for (auto const &Line : m_Lines)
			{
				auto Fields = fg_Split(Line, '|');
				if (Fields[0] == "R" && Fields[2] == _Name)
					return Fields;
			}
			return {};
		}
		std::vector<std::string> f_GroupNames() const
		{
			std::vector<std::string> Names;
			for (auto const &Line : m_Lines)
			{
				auto Fields = fg_Split(Line, '|');
				if (Fields[0] == "G")
					Names.push_back(Fields[2]);
			}
			std::sort(Names.begin(), Names.end());
			return Names;
		}
		// A resource's groups by name.
		std::string f_Groups(std::string const &_Name) const
		{
			auto Fields = f_Resource(_Name);
			if (Fields.empty())
				return "<no resource>";
			std::map<std::string, std::string> Groups;
			for (auto const &Line : m_Lines)
			{
				auto Group = fg_Split(Line, '|');
				if (Group[0] == "G")
					Groups[Group[1]] = Group[2];
			}
			std::vector<std::string> Names;
			if (!Fields[8].empty())
			{
				for (auto const &Id : fg_Split(Fields[8], ','))
					Names.push_back(Groups[Id]);
			}
			std::sort(Names.begin(), Names.end());
			std::string Text;
			for (auto const &Name : Names)
				Text += Name + ";";
			return Text;
		}
	};

	struct CMail
	{
		std::string m_Subject;
		std::string m_Text;
		std::string m_To;
	};

	// One case's world: its part of the directory, its simulated server, its synchronisation (which
	// lives across the case's runs, as the integration's does), and the mails since the last look.
	// One group query node below the case's ou=Groups: groupOfNames with member, or (_bRoles) the
	// organizationalRole entries with roleOccupant, which may have none.
	std::string fg_GroupNode(std::string const &_Case, bool _bRoles = false)
	{
		return "\tAutocreateResourceGroups\n\t{\n\t\tSearchBase \"ou=Groups," + fg_Base(_Case) + "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass="
			+ (_bRoles ? "organizationalRole" : "groupOfNames") + ")\"\n\t\tResourceGroupNameAttribute cn\n\t\tResourceAssignAttribute "
			+ (_bRoles ? "roleOccupant" : "member") + "\n\t\tResourceGroupGUIDAttribute objectGUID\n\t\tResourceAssignGUIDAttribute objectGUID\n\t}\n";
	}
	// One user query node: the query lines (fg_PeopleNode, fg_GroupUsersNode) and the common rest.
	std::string fg_UserNode(std::string const &_Query)
	{
		return "\tAutocreateResources\n\t{\n" + _Query
			+ "\t\tEmailAttribute mail\n\t\tResourceNameAttribute sAMAccountName\n\t\tDisabledAttribute userAccountControl\n"
			  "\t\tDisabledAttributeFlag 2\n\t\tResourceGUIDAttribute objectGUID\n\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n\t}\n";
	}
	std::string fg_ServerNode(int _Port, std::string const &_Nodes)
	{
		return "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(_Port) + "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \""
			+ mc_pReader + ":" + mc_pReaderPassword + "\"\n" + _Nodes + "}\n";
	}

	class CWorld
	{
	public:
		// The case's ou with People and Groups below it on the shared directory, and the settings: one
		// server with the case's groups and the given user query, or the text given.
		CWorld(std::string const &_Case, std::string const &_UserQuery, std::string const &_Settings = {})
			: m_Case(_Case)
		{
			m_Server.f_ControlOk(R"({"control":"set_default","identifier":"corvane.authintegration","path":")" + mc_CheckButtonPath
				+ R"(","value":"Unset"})");
			g_pSlapd->f_AddLdif("dn: " + fg_Base(_Case) + "\nobjectClass: organizationalUnit\nou: " + _Case + "\n\ndn: ou=People," + fg_Base(_Case)
				+ "\nobjectClass: organizationalUnit\nou: People\n\ndn: ou=Groups," + fg_Base(_Case) + "\nobjectClass: organizationalUnit\nou: Groups\n\n");
			std::string Settings = !_Settings.empty() ? _Settings : fg_ServerNode(g_pSlapd->f_Port(), fg_GroupNode(_Case) + fg_UserNode(_UserQuery));
			m_pHost = std::make_unique<CScenarioHost>(m_Server, *g_pMailer, Settings);
			m_pHost->m_StateFolder = CStr(m_StateFolder.f_Framework().c_str());
			m_pSync = std::make_unique<CDirectorySync>(*m_pHost);
			m_nMailsSeen = g_pSMTP->f_GetMessageCount();
		}

		// The service started again: a new synchronisation (the state file is what it remembers) and
		// connections that bind afresh.
		void f_Restart()
		{
			m_pSync = std::make_unique<CDirectorySync>(*m_pHost);
			m_pHost->f_PrimaryConnections().f_ForEach([](CLDAPConnection &_Connection) { _Connection.f_Close(); });
			m_pHost->f_SecondaryConnections().f_ForEach([](CLDAPConnection &_Connection) { _Connection.f_Close(); });
		}
		// The clock, in hours after the world's start.
		void f_At(double _Hours)
		{
			m_pHost->m_Now = NVel::NTime::CTime(1000000 + int64_t(_Hours * 3600.0), 0);
		}
		std::wstring f_StateFile() const
		{
			return m_StateFolder.f_WindowsOf("SyncState.dat");
		}
		// What a login finds of the user (its resource id; -1 when the logins do not know the user).
		int f_LoginResource(std::string const &_Name)
		{
			CDirectoryUser User;
			if (!m_pSync->f_FindUserByGUID(CStr(fg_GUIDText(_Name).c_str()), User))
				return -1;
			return User.m_Resource;
		}
		// Why a password login of the user would be refused, as the login handlers decide from what they
		// find ("" when it would be accepted).
		std::string f_LoginRefusal(std::string const &_Name)
		{
			CDirectoryUser User;
			CStr GUID(fg_GUIDText(_Name).c_str());
			bool bFound = m_pSync->f_FindUserByGUID(GUID, User);
			std::string Refusal = fg_Std(fg_LoginRefusal(bFound, User, GUID));
			if (Refusal.empty() && !(User.m_EnabledMethods & mc_EnabledMethodWindows))
				Refusal = "LDAP login is not enabled";
			return Refusal;
		}

		CLDAPConnection &f_Connection()
		{
			return *m_pHost->f_PrimaryConnections().f_GetFirstMember();
		}

		void f_Run()
		{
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
			EXPECT_EQ(m_pSync->f_ReadCompleteness().f_GetInvariantFault(), nullptr);
			EXPECT_EQ(m_pSync->f_GetSnapshotInvariantFault(), nullptr);
			EXPECT_EQ(f_Connection().f_GetInvariantFault(), nullptr);
		}

		CServerState f_State()
		{
			CServerState State;
			std::string Reply = m_Server.f_ControlOk(R"({"control":"summary"})");
			auto Summary = NKVXSdkStandin::CJsonValue::fs_Parse(Reply);
			for (auto const &Line : Summary.f_Find("lines")->f_Array())
				State.m_Lines.insert(NVelTest::fg_Narrow(Line.f_String()));
			auto Full = NVelTest::fg_SimState(m_Server);
			auto const *pIdentifier = Full.f_Find("global_custom")->f_Find("corvane.authintegration");
			auto const *pMap = pIdentifier ? pIdentifier->f_Find("corvane.authintegration.internal/ResourceGroupMap") : nullptr;
			State.m_GroupMap = pMap ? NVelTest::fg_Narrow(pMap->f_Array()[2].f_String()) : std::string("<none>");
			State.m_Definition = NVelTest::fg_SimDefinition(m_Server, "corvane.authintegration");
			return State;
		}

		std::vector<CMail> f_NewMails()
		{
			std::vector<CMail> Mails;
			int nNow = g_pSMTP->f_GetMessageCount();
			for (int i = m_nMailsSeen + 1; i <= nNow; ++i)
			{
				auto Fields = g_pSMTP->f_WaitForMessage(i, 10.0);
				if (Fields)
					Mails.push_back({(*Fields)["header.Subject"], (*Fields)["text/plain"], (*Fields)["rcpt_tos"]});
			}
			m_nMailsSeen = nNow;
			return Mails;
		}

		// The read reports (or, with _bEnd, the mails that a hold ended) since the last look at mails.
		std::vector<CMail> f_NewReadReports(bool _bEnd = false)
		{
			std::vector<CMail> Reports;
			for (auto const &Mail : f_NewMails())
			{
				if (Mail.m_Subject == (_bEnd ? mc_pReadEndReport : mc_pReadReport))
				{
					Reports.push_back(Mail);
					Reports.back().m_Text.erase(std::remove(Reports.back().m_Text.begin(), Reports.back().m_Text.end(), '\r'), Reports.back().m_Text.end());
				}
			}
			return Reports;
		}

		std::string m_Case;
		NVelTest::CTempFolder m_StateFolder;
		// What an observer of the run's searches keeps between two searches.
		int m_nSearches = 0;
		bool m_bRestricted = false;
		CSimServer m_Server;
		std::unique_ptr<CScenarioHost> m_pHost;
		std::unique_ptr<CDirectorySync> m_pSync;
		bool m_bMailFlushed = false;
		int m_nMailsSeen = 0;
	};

	// A user query node of the case: the people below its own base, or the users of its groups.
	std::string fg_PeopleNode(std::string const &_Case)
	{
		return "\t\tSearchBase \"ou=People," + fg_Base(_Case) + "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n";
	}
	std::string fg_GroupUsersNode(std::string const &_Case)
	{
		return "\t\tSearchBase \"ou=Groups," + fg_Base(_Case)
			+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=groupOfNames)\"\n\t\tResolveGroupsRecursively 1\n"
			  "\t\tRecursiveResourceObjectClass inetOrgPerson\n\t\tRecursiveGroupObjectClass groupOfNames\n";
	}

	struct CFaultCase
	{
		char const *m_pName;
		bool m_bUsersThroughGroups;
		// Sets the fault up before a faulty run (directly, or as an observer of the run's searches) and
		// takes it away after it.
		std::function<void(CWorld &)> m_fArm;
		std::function<void(CWorld &)> m_fDisarm;
		bool m_bNewUserReadable; // eve is read (and created) despite the fault
		bool m_bDanRead;         // dan is read (and so disabled) despite the fault
		std::vector<std::string> m_Report; // what the report mail says
	};
}

TEST(SyncPartialRead, NothingFollowsFromWhatWasNotReadAndOneReportSaysSo)
{
	ASSERT_NE(g_pSlapd, nullptr);
	std::vector<CFaultCase> const Cases = {
		{"hidden", false, [](CWorld &W) { fg_Hide("ou=People," + fg_Base(W.m_Case)); }, [](CWorld &) { fg_Unhide(); }, false, false,
			{"LDAP user query on LDAP server '127.0.0.1' (SearchBase = ou=People,ou=hidden,dc=vel,dc=test, SearchScope = OneLevel, "
			 "SearchFilter = (objectClass=inetOrgPerson)):\nIt found no users although it found 3 in an earlier run of this service.",
				"LDAP group query on LDAP server '127.0.0.1' (SearchBase = ou=Groups,ou=hidden,dc=vel,dc=test",
				"Its group 'Dev' has no members although it had 3 in an earlier run of this service."}},
		{"groupshidden", false, [](CWorld &W) { fg_Hide("ou=Groups," + fg_Base(W.m_Case)); }, [](CWorld &) { fg_Unhide(); }, true, true,
			{"LDAP group query on LDAP server '127.0.0.1' (SearchBase = ou=Groups,ou=groupshidden,dc=vel,dc=test, SearchScope = OneLevel, "
			 "SearchFilter = (objectClass=groupOfNames)):\nIt found no groups although it found 2 in an earlier run of this service."}},
		{"restricted", false,
			[](CWorld &W)
			{
				// Reads are refused from the first read of members on (a batch of them, or one member's
				// own read) and allowed again when the user search begins: the group search listed
				// members that then could not be read. Members are read on their own here: taken from
				// the user search (made before the groups for that), they would need no read at all.
				W.m_nSearches = 0;
				W.m_pSync->f_SetMemberBatches(false);
				W.f_Connection().f_SetQueryObserver(
					[&W](CStr const &_BaseDN, CStr const &)
					{
						std::string People = "ou=People," + fg_Base(W.m_Case);
						std::string BaseDN(_BaseDN.f_GetStr(), size_t(_BaseDN.f_GetLen()));
						if (!W.m_bRestricted && W.m_nSearches == 0 && BaseDN.find(People) != std::string::npos)
						{
							fg_RestrictReads(true);
							W.m_bRestricted = true;
							W.m_nSearches = 1;
						}
						else if (W.m_bRestricted && BaseDN == People)
						{
							fg_RestrictReads(false);
							W.m_bRestricted = false;
						}
					});
			},
			[](CWorld &W)
			{
				W.f_Connection().f_SetQueryObserver({});
				W.m_pSync->f_SetMemberBatches(true);
			},
			true, true,
			{"LDAP group query on LDAP server '127.0.0.1' (SearchBase = ou=Groups,ou=restricted,dc=vel,dc=test", "5 of the entries its search led to",
				"Unwilling"}},
		{"listedthenhidden", true,
			[](CWorld &W)
			{
				// The people are hidden when the user search (of the groups) begins: it lists the groups and
				// their members, whose reads then answer "no such object".
				W.m_nSearches = 0;
				W.f_Connection().f_SetQueryObserver(
					[&W](CStr const &_BaseDN, CStr const &)
					{
						if (std::string(_BaseDN.f_GetStr(), size_t(_BaseDN.f_GetLen())) == "ou=Groups," + fg_Base(W.m_Case) && ++W.m_nSearches == 2)
							fg_Hide("ou=People," + fg_Base(W.m_Case));
					});
			},
			[](CWorld &W)
			{
				W.f_Connection().f_SetQueryObserver({});
				fg_Unhide();
			},
			false, false,
			{"LDAP user query on LDAP server '127.0.0.1' (SearchBase = ou=Groups,ou=listedthenhidden,dc=vel,dc=test",
				"It found no users although it found 3"}},
	};

	for (CFaultCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::string const Name = Case.m_pName;
		CWorld W(Name, Case.m_bUsersThroughGroups ? fg_GroupUsersNode(Name) : fg_PeopleNode(Name));
		W.f_At(0);
		// In step: three paired resources, two paired groups, ann limited to Windows logins.
		g_pSlapd->f_AddLdif(fg_User(Name, "ann") + fg_User(Name, "bob") + fg_User(Name, "dan") + fg_Group(Name, "Dev", {"ann", "bob", "dan"})
			+ fg_Group(Name, "Ops", {"ann"}));
		W.f_Run();
		auto fId = [&](char const *_pName) { return std::stoi(W.f_State().f_Resource(_pName).at(1)); };
		W.m_Server.f_ControlOk(R"({"control":"set_resource_custom","id":)" + std::to_string(fId("ann"))
			+ R"(,"identifier":"corvane.authintegration","path":")" + mc_AuthMethodsPath + R"(","value":"$2"})");
		W.f_Run();
		CServerState InStep = W.f_State();
		ASSERT_EQ(InStep.f_GroupNames(), (std::vector<std::string>{"Dev", "Ops"}));
		ASSERT_EQ(InStep.f_Groups("ann"), "Dev;Ops;");
		ASSERT_EQ(InStep.f_Resource("ann").at(6), "9") << "ann's login methods exclude the server password";
		ASSERT_EQ(InStep.f_Resource("dan").at(5), "73");
		ASSERT_NE(InStep.m_Definition.find("\\ann"), std::string::npos) << InStep.m_Definition;
		EXPECT_TRUE(W.f_NewReadReports().empty());

		// The directory changes a little: dan is disabled, eve arrives (in Ops).
		g_pSlapd->f_ModifyLdif("dn: cn=dan,ou=People," + fg_Base(Name) + "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n\n"
			+ "dn: cn=Ops,ou=Groups," + fg_Base(Name) + "\nchangetype: modify\nadd: member\nmember: cn=eve,ou=People," + fg_Base(Name) + "\n\n");
		g_pSlapd->f_AddLdif(fg_User(Name, "eve"));

		for (int iRun = 0; iRun < 2; ++iRun)
		{
			SCOPED_TRACE(iRun == 0 ? "first faulty run" : "second faulty run");
			W.f_At(1 + iRun);
			Case.m_fArm(W);
			W.f_Run();
			Case.m_fDisarm(W);
			CServerState State = W.f_State();
			// Every line of the server in step is there unchanged, but dan's when dan was read (disabled
			// now: a fact read goes ahead); only eve may have come.
			std::string DanBefore = "R|" + InStep.f_Resource("dan").at(1) + "|dan|";
			for (auto const &Line : InStep.m_Lines)
			{
				if (Case.m_bDanRead && Line.rfind(DanBefore, 0) == 0)
					continue;
				EXPECT_EQ(State.m_Lines.count(Line), 1u) << "changed: " << Line;
			}
			EXPECT_EQ(State.f_Resource("dan").at(5), Case.m_bDanRead ? "72" : "73");
			EXPECT_EQ(State.m_Lines.size(), InStep.m_Lines.size() + (Case.m_bNewUserReadable ? 1 : 0));
			EXPECT_EQ(!State.f_Resource("eve").empty(), Case.m_bNewUserReadable);
			EXPECT_EQ(State.m_GroupMap, InStep.m_GroupMap);
			// No user choice dropped; eve's added when she was read.
			for (char const *pName : {"ann", "bob", "dan"})
				EXPECT_NE(State.m_Definition.find(std::string("\\") + pName), std::string::npos) << pName << "\n" << State.m_Definition;
			EXPECT_EQ(State.m_Definition.find("\\eve") != std::string::npos, Case.m_bNewUserReadable) << State.m_Definition;
			EXPECT_FALSE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
			// The logins still find ann, read or not, with her resource as it is.
			CDirectoryUser Ann;
			ASSERT_TRUE(W.m_pSync->f_FindUserByGUID(CStr(fg_GUIDText("ann").c_str()), Ann));
			EXPECT_EQ(Ann.m_Resource, fId("ann"));
			EXPECT_FALSE(Ann.m_bLocked);
			EXPECT_EQ(Ann.m_EnabledMethods, 2);

			auto Reports = W.f_NewReadReports();
			if (iRun == 1)
			{
				EXPECT_TRUE(Reports.empty()) << "mailed again while the condition lasts";
				continue;
			}
			ASSERT_EQ(Reports.size(), 1u);
			std::string Text = Reports[0].m_Text;
			for (auto const &Part : Case.m_Report)
				EXPECT_NE(Text.find(Part), std::string::npos) << Part << "\n---\n" << Text;
		}

		// Without the fault the run is complete: what was held back happens now, nothing else.
		W.f_At(3);
		W.f_Run();
		EXPECT_TRUE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
		EXPECT_TRUE(W.f_NewReadReports().empty());
		EXPECT_TRUE(W.m_pHost->f_Logged("The LDAP directories were read completely again."));
		CServerState After = W.f_State();
		EXPECT_EQ(After.f_GroupNames(), (std::vector<std::string>{"Dev", "Ops"}));
		EXPECT_EQ(After.f_Groups("ann"), "Dev;Ops;");
		EXPECT_EQ(After.f_Groups("bob"), "Dev;");
		EXPECT_EQ(After.f_Groups("dan"), "Dev;");
		EXPECT_EQ(After.f_Groups("eve"), "Ops;");
		for (char const *pName : {"ann", "bob", "dan", "eve"})
			EXPECT_EQ(After.f_Resource(pName).at(7), "0") << pName << " locked";
		EXPECT_EQ(After.f_Resource("dan").at(5), "72") << "disabled now";
		EXPECT_EQ(After.f_Resource("ann").at(6), "9");
		EXPECT_NE(After.m_Definition.find("\\eve"), std::string::npos);
	}
}

namespace
{
	void fg_ReplaceAll(std::string &io_Text, std::string const &_From, std::string const &_To)
	{
		for (size_t Pos = io_Text.find(_From); Pos != std::string::npos; Pos = io_Text.find(_From, Pos + _To.size()))
			io_Text.replace(Pos, _From.size(), _To);
	}

	// A person below another ou of the case (ou=Staff, say).
	std::string fg_UserIn(std::string const &_Case, std::string const &_OU, std::string const &_Name, int _AccountControl = 512)
	{
		std::string Ldif = fg_User(_Case, _Name, _AccountControl);
		fg_ReplaceAll(Ldif, ",ou=People,", ",ou=" + _OU + ",");
		return Ldif;
	}

	std::string fg_PersonDN(std::string const &_Case, std::string const &_Name)
	{
		return "cn=" + _Name + ",ou=People," + fg_Base(_Case);
	}

	// An access rule second in the database's list, as fg_Hide, of any text; removed by fg_Unhide.
	void fg_Rule(std::string const &_Rule)
	{
		g_pSlapd->f_ModifyConfig("dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\nadd: olcAccess\nolcAccess: {1}" + _Rule + "\n\n");
	}

	struct CUnhide
	{
		~CUnhide()
		{
			fg_Unhide();
		}
	};

	int fg_Id(CServerState const &_State, char const *_pName)
	{
		auto Fields = _State.f_Resource(_pName);
		return Fields.empty() ? -1 : std::stoi(Fields[1]);
	}

	bool fg_Locked(CServerState const &_State, char const *_pName)
	{
		auto Fields = _State.f_Resource(_pName);
		return !Fields.empty() && Fields[7] == "2";
	}

	bool fg_Has(std::vector<CMail> const &_Mails, std::string const &_Part)
	{
		for (auto const &Mail : _Mails)
		{
			if (Mail.m_Text.find(_Part) != std::string::npos)
				return true;
		}
		return false;
	}

	std::string fg_Texts(std::vector<CMail> const &_Mails)
	{
		std::string Text;
		for (auto const &Mail : _Mails)
			Text += "---\n" + Mail.m_Text + "\n";
		return Text;
	}

	// "not before ..." of a hold whose first clean run was at _Hours.
	std::string fg_HoldEnd(double _Hours)
	{
		NVel::NTime::CCalendar End = NVel::NTime::CTime(1000000 + int64_t((_Hours + 24.0) * 3600.0), 0).f_GetCalendar();
		char Text[64];
		snprintf(Text, sizeof(Text), "not before %d-%02d-%02d %02d:%02d UTC", int(End.m_Year), int(End.m_Month), int(End.m_DayOfMonth), int(End.m_Hour),
			int(End.m_Minute));
		return Text;
	}

	struct CStateCase
	{
		char const *m_pName;
		// The settings for the case's name (empty: one server, the case's groups and people).
		std::function<std::string(std::string const &)> m_fSettings;
		std::function<void(CWorld &)> m_fScript;
	};

	// A person without any userAccountControl.
	std::string fg_UserWithoutFlags(std::string const &_Case, std::string const &_Name)
	{
		std::string Ldif = fg_User(_Case, _Name);
		fg_ReplaceAll(Ldif, "userAccountControl: 512\n", "");
		return Ldif;
	}

	// People "<prefix>00" .. of the case, as one LDIF text, and their DNs.
	std::string fg_People(std::string const &_Case, char const *_pPrefix, int _nFrom, int _nTo)
	{
		std::string Ldif;
		for (int i = _nFrom; i < _nTo; ++i)
			Ldif += fg_User(_Case, _pPrefix + std::string(i < 10 ? "0" : "") + std::to_string(i));
		return Ldif;
	}
	std::string fg_Deleted(std::string const &_Case, char const *_pPrefix, int _nFrom, int _nTo)
	{
		std::string Ldif;
		for (int i = _nFrom; i < _nTo; ++i)
			Ldif += "dn: " + fg_PersonDN(_Case, _pPrefix + std::string(i < 10 ? "0" : "") + std::to_string(i)) + "\nchangetype: delete\n\n";
		return Ldif;
	}
	std::string fg_Members(std::string const &_Case, char const *_pGroup, char const *_pChange, std::vector<std::string> const &_Names)
	{
		std::string Ldif = "dn: cn=" + std::string(_pGroup) + ",ou=Groups," + fg_Base(_Case) + "\nchangetype: modify\n" + _pChange + ": member\n";
		for (auto const &Name : _Names)
			Ldif += "member: " + fg_PersonDN(_Case, Name) + "\n";
		return Ldif + "\n";
	}

	// The settings of a case with its people and a second user query below ou=Staff.
	std::string fg_StaffSettings(std::string const &_Case)
	{
		return fg_ServerNode(g_pSlapd->f_Port(),
			fg_GroupNode(_Case) + fg_UserNode(fg_PeopleNode(_Case))
				+ fg_UserNode("\t\tSearchBase \"ou=Staff," + fg_Base(_Case) + "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n"));
	}

	// How the state file is lost at a restart, in the ways the field meets: open in another program at
	// the start (and closed again while the first run reads), a folder in its place, one byte damaged.
	enum class EStateLoss
	{
		Busy,
		Folder,
		Damaged,
	};

	// Six people of a second query held (their branch hidden), then a restart without the state file:
	// nothing held may be locked, the administrator hears of it once, and once more when it is over.
	void fg_StateLostDuringAHold(CWorld &W, EStateLoss _Loss)
	{
		std::string const &C = W.m_Case;
		std::vector<char const *> const Staff = {"sam", "tia", "uma", "vic", "wes", "xia"};
		std::string Ldif = "dn: ou=Staff," + fg_Base(C) + "\nobjectClass: organizationalUnit\nou: Staff\n\n" + fg_User(C, "ann") + fg_User(C, "bob");
		for (char const *pName : Staff)
			Ldif += fg_UserIn(C, "Staff", pName);
		g_pSlapd->f_AddLdif(Ldif);
		W.f_At(0);
		W.f_Run();
		CServerState const InStep = W.f_State();
		ASSERT_EQ(InStep.f_Resource("sam").at(7), "0");
		W.f_NewMails();
		CUnhide Unhide;
		fg_Hide("ou=Staff," + fg_Base(C));
		for (double Hours : {1.0, 2.0})
		{
			W.f_At(Hours);
			W.f_Run();
		}
		ASSERT_EQ(W.f_State().m_Lines, InStep.m_Lines);
		ASSERT_EQ(W.f_NewReadReports().size(), 1u);

		std::wstring const Path = W.f_StateFile();
		std::string const Kept = NVelTest::fg_ReadRaw(Path);
		W.f_Restart();
		HANDLE hBusy = INVALID_HANDLE_VALUE;
		switch (_Loss)
		{
		case EStateLoss::Busy:
			hBusy = CreateFileW(Path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
			ASSERT_NE(hBusy, INVALID_HANDLE_VALUE);
			W.m_pHost->m_fOnSafePoint = [&hBusy]
			{
				if (hBusy != INVALID_HANDLE_VALUE)
					CloseHandle(hBusy);
				hBusy = INVALID_HANDLE_VALUE;
			};
			break;
		case EStateLoss::Folder:
			ASSERT_TRUE(MoveFileW(Path.c_str(), (Path + L".kept").c_str()));
			ASSERT_TRUE(CreateDirectoryW(Path.c_str(), nullptr));
			break;
		case EStateLoss::Damaged:
		{
			std::string Bytes = Kept;
			Bytes[Bytes.size() / 2] ^= 0x01;
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Path, Bytes));
			break;
		}
		}
		// The first run after the restart; a memory taken as empty locked all six at the second.
		W.f_At(3);
		W.f_Run();
		W.m_pHost->m_fOnSafePoint = nullptr;
		EXPECT_EQ(hBusy, INVALID_HANDLE_VALUE) << "the file was never let go during the run";
		EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
		auto Reports = W.f_NewReadReports();
		ASSERT_EQ(Reports.size(), 1u);
		EXPECT_TRUE(fg_Has(Reports, _Loss == EStateLoss::Damaged ? "is damaged" : "could not be read")) << fg_Texts(Reports);
		EXPECT_TRUE(fg_Has(Reports, "While this lasts no resource is locked")) << fg_Texts(Reports);
		if (_Loss == EStateLoss::Busy)
			EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Kept) << "overwritten while it could not be read";
		W.f_At(4);
		W.f_Run();
		EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
		if (_Loss == EStateLoss::Folder)
		{
			EXPECT_TRUE(W.f_NewMails().empty());
			ASSERT_TRUE(RemoveDirectoryW(Path.c_str()));
			ASSERT_TRUE(MoveFileW((Path + L".kept").c_str(), Path.c_str()));
			W.f_At(5);
			W.f_Run();
		}
		if (_Loss != EStateLoss::Damaged)
		{
			// Read again: the hold it kept goes on, announced already; the end of the loss is said once.
			auto Ended = W.f_NewReadReports(true);
			ASSERT_EQ(Ended.size(), 1u);
			EXPECT_TRUE(fg_Has(Ended, "could be read again")) << fg_Texts(Ended);
			W.f_At(6);
			W.f_Run();
			EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
			EXPECT_TRUE(W.f_NewMails().empty());
			EXPECT_FALSE(W.m_pSync->f_ReadCompleteness().f_MemoryUnknown());
			return;
		}
		// Set aside: unknown until the queries have been read with every read succeeding for 24 hours in 3
		// runs. The staff query, which the memory no longer knows, found nobody while the server holds six
		// accounts paired with users no remembered query found: it began a hold of its own at the first run,
		// which ends after the same span, so the six are locked as the memory is rebuilt.
		EXPECT_TRUE(W.f_NewMails().empty());
		W.f_At(26.9);
		W.f_Run();
		EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
		EXPECT_TRUE(W.f_NewMails().empty());
		W.f_At(27);
		W.f_Run();
		CServerState const After = W.f_State();
		for (char const *pName : Staff)
			EXPECT_TRUE(fg_Locked(After, pName)) << pName;
		EXPECT_FALSE(fg_Locked(After, "ann"));
		auto Ended = W.f_NewReadReports(true);
		ASSERT_EQ(Ended.size(), 1u);
		EXPECT_TRUE(fg_Has(Ended, "has been rebuilt")) << fg_Texts(Ended);
		// Counted as its start counted: the staff query found none of the eight pairs no remembered query found
		// (the people query, which the memory no longer knows either, found two).
		EXPECT_TRUE(fg_Has(Ended, "Its hold began when this service had no memory of the query's earlier answers: it found no users that were "
								  "enabled or paired already, although the server held 8 resources paired with LDAP users that no query it "
								  "remembered found. 6 of those stayed missing for more than 24 hours in 4 runs")) << fg_Texts(Ended);
		W.f_At(28);
		W.f_Run();
		EXPECT_EQ(W.f_State().m_Lines, After.m_Lines);
	}

	// bob missed, then read by a run that ends before the lock stage (the server refuses a group's
	// creation, or a stop at the first safe point after the users were read), then missed again: two
	// misses, but not in a row.
	void fg_MissesNotInARow(CWorld &W, bool _bGroupCreation)
	{
		std::string const &C = W.m_Case;
		g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_User(C, "bob") + fg_User(C, "cal") + fg_User(C, "dan") + fg_User(C, "eve") + fg_User(C, "fay")
			+ fg_Group(C, "Dev", {"ann"}));
		W.f_At(0);
		W.f_Run();
		std::string const HideBob = "to dn.base=\"" + fg_PersonDN(C, "bob") + "\" by dn.exact=\"" + mc_pReader + "\" none by * read";
		{
			CUnhide Unhide;
			fg_Rule(HideBob);
			W.f_At(1);
			W.f_Run();
		}
		W.f_At(2);
		if (_bGroupCreation)
		{
			g_pSlapd->f_AddLdif(fg_Group(C, "Ops", {"cal"}));
			W.m_Server.f_ControlOk(R"({"control":"force_error","call":"ResourceGroupCreate","code":12,"times":1})");
			EXPECT_THROW(W.f_Run(), KVXSdk::KVXSdkException);
			EXPECT_TRUE(NVelTest::fg_SimStateParts(W.m_Server, {"forced_errors"}).f_Find("forced_errors")->f_Members().empty()) << "the fault was not met";
		}
		else
		{
			bool bInUsers = false;
			W.m_pHost->m_fOnSafePoint = [&]
			{
				auto const &Nodes = W.m_pSync->f_ReadCompleteness().f_Nodes();
				if (!Nodes.empty() && Nodes.back().m_bOpen && Nodes.back().m_Name.m_Kind == EReadKind_Users)
					bInUsers = true;
				else if (bInUsers)
					throw CRunStopped();
			};
			EXPECT_THROW(W.f_Run(), CRunStopped);
			W.m_pHost->m_fOnSafePoint = nullptr;
			EXPECT_TRUE(bInUsers);
		}
		CUnhide Unhide;
		fg_Rule(HideBob);
		W.f_At(3);
		W.f_Run();
		EXPECT_FALSE(fg_Locked(W.f_State(), "bob")) << "locked after two misses that were not in a row";
		W.f_At(4);
		W.f_Run();
		EXPECT_TRUE(fg_Locked(W.f_State(), "bob"));
		EXPECT_FALSE(fg_Locked(W.f_State(), "ann"));
	}
}

// A directory that really changed, in the ways a guard against partial reads meets. Each script
// starts from a world in step (its first run) and says what the server, the logins and the mails show.
TEST(SyncPartialRead, DirectoryStates)
{
	ASSERT_NE(g_pSlapd, nullptr);
	std::vector<CStateCase> const Cases = {
		{"a shortfall for one run changes nothing; real departures go two runs later", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_User(C, "bob") + fg_User(C, "cal") + fg_User(C, "dan") + fg_User(C, "eli") + fg_User(C, "fay")
					+ fg_Group(C, "Dev", {"ann", "bob"}));
				W.f_At(0);
				W.f_Run();
				CServerState InStep = W.f_State();
				ASSERT_EQ(InStep.f_Groups("bob"), "Dev;");

				// One run does not see bob (a rule hides his entry): one of six is no hold, so his absence
				// counts, but once only; the next run sees him again. Dev's read of him answers "no such
				// object": a member that names nobody, said once and said over once he is back.
				W.f_NewMails();
				{
					CUnhide Unhide;
					fg_Rule("to dn.base=\"" + fg_PersonDN(C, "bob") + "\" by dn.exact=\"" + mc_pReader + "\" none by * read");
					W.f_At(1);
					W.f_Run();
				}
				EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
				EXPECT_EQ(W.f_LoginResource("bob"), fg_Id(InStep, "bob")) << "the logins lost a user missed once";
				auto Mails = W.f_NewMails();
				ASSERT_EQ(Mails.size(), 1u) << fg_Texts(Mails);
				EXPECT_EQ(Mails[0].m_Subject, mc_pErrorReport);
				EXPECT_TRUE(fg_Has(Mails, "The LDAP group 'Dev' on LDAP server '127.0.0.1' lists the member '" + fg_PersonDN(C, "bob") + "'")) << fg_Texts(Mails);
				W.f_At(2);
				W.f_Run();
				EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
				EXPECT_TRUE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
				Mails = W.f_NewMails();
				ASSERT_EQ(Mails.size(), 1u) << fg_Texts(Mails);
				EXPECT_EQ(Mails[0].m_Subject, mc_pErrorResolved);
				EXPECT_TRUE(fg_Has(Mails, "lists the member '" + fg_PersonDN(C, "bob") + "'")) << fg_Texts(Mails);

				// bob leaves (and Dev): missed once, then locked.
				g_pSlapd->f_ModifyLdif("dn: " + fg_PersonDN(C, "bob") + "\nchangetype: delete\n\ndn: cn=Dev,ou=Groups," + fg_Base(C)
					+ "\nchangetype: modify\ndelete: member\nmember: " + fg_PersonDN(C, "bob") + "\n\n");
				W.f_At(3);
				W.f_Run();
				EXPECT_FALSE(fg_Locked(W.f_State(), "bob")) << "locked after one run that missed him";
				W.f_At(4);
				W.f_Run();
				EXPECT_TRUE(fg_Locked(W.f_State(), "bob"));
				EXPECT_FALSE(fg_Locked(W.f_State(), "ann"));
				EXPECT_TRUE(W.f_NewReadReports().empty()) << "nothing was held";

				// ann leaves Dev: still a member after one run, removed after the second.
				g_pSlapd->f_ModifyLdif("dn: cn=Dev,ou=Groups," + fg_Base(C) + "\nchangetype: modify\nadd: member\nmember: " + fg_PersonDN(C, "cal")
					+ "\n-\ndelete: member\nmember: " + fg_PersonDN(C, "ann") + "\n\n");
				W.f_At(5);
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Groups("ann"), "Dev;");
				EXPECT_EQ(W.f_State().f_Groups("cal"), "Dev;") << "an addition waits for nothing";
				W.f_At(6);
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Groups("ann"), "");
			}},
		{"a group emptied for real: held, then taken as real after 24 hours and 3 runs",
			[](std::string const &_Case) { return fg_ServerNode(g_pSlapd->f_Port(), fg_GroupNode(_Case, true) + fg_UserNode(fg_PeopleNode(_Case))); },
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_User(C, "bob") + fg_User(C, "cal") + fg_Group(C, "Solo", {"ann", "bob"}, true) + fg_Group(C, "Crew", {"ann", "cal"}, true));
				W.f_At(0);
				W.f_Run();
				ASSERT_EQ(W.f_State().f_Groups("ann"), "Crew;Solo;");
				ASSERT_EQ(W.f_State().f_Groups("bob"), "Solo;");
				W.f_NewMails();

				g_pSlapd->f_ModifyLdif("dn: cn=Solo,ou=Groups," + fg_Base(C) + "\nchangetype: modify\ndelete: roleOccupant\n\n");
				for (double Hours : {1.0, 2.0, 3.0, 24.9})
				{
					SCOPED_TRACE(Hours);
					W.f_At(Hours);
					W.f_Run();
					EXPECT_EQ(W.f_State().f_Groups("ann"), "Crew;Solo;");
					EXPECT_EQ(W.f_State().f_Groups("bob"), "Solo;");
					auto Reports = W.f_NewReadReports();
					if (Hours > 1.0)
					{
						EXPECT_TRUE(Reports.empty()) << fg_Texts(Reports);
						continue;
					}
					ASSERT_EQ(Reports.size(), 1u);
					for (std::string const &Part : {std::string("Its group 'Solo' has no members although it had 2 in an earlier run of this service."),
							 std::string("Held back for it now: 0 locks, 2 removals from resource groups, 0 resource groups marked deleted."), fg_HoldEnd(1.0)})
						EXPECT_TRUE(fg_Has(Reports, Part)) << Part << "\n" << fg_Texts(Reports);
				}
				W.f_At(25);
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Groups("ann"), "Crew;");
				EXPECT_EQ(W.f_State().f_Groups("bob"), "");
				auto Ended = W.f_NewReadReports(true);
				ASSERT_EQ(Ended.size(), 1u);
				EXPECT_TRUE(fg_Has(Ended, "Its group 'Solo' had 0 members (of 2 before) for more than 24 hours in 5 runs")) << fg_Texts(Ended);
			}},
		{"an OU emptied for real: nothing locked until its answer is taken as real", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_User(C, "bob") + fg_User(C, "cal"));
				W.f_At(0);
				W.f_Run();
				CServerState InStep = W.f_State();
				W.f_NewMails();
				g_pSlapd->f_ModifyLdif("dn: " + fg_PersonDN(C, "ann") + "\nchangetype: delete\n\ndn: " + fg_PersonDN(C, "bob") + "\nchangetype: delete\n\ndn: "
					+ fg_PersonDN(C, "cal") + "\nchangetype: delete\n\n");
				for (double Hours : {1.0, 2.0, 3.0, 24.9})
				{
					SCOPED_TRACE(Hours);
					W.f_At(Hours);
					W.f_Run();
					EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
					EXPECT_EQ(W.f_State().m_Definition, InStep.m_Definition) << "a held user's choice was dropped";
					EXPECT_EQ(W.f_LoginResource("ann"), fg_Id(InStep, "ann"));
				}
				auto Reports = W.f_NewReadReports();
				ASSERT_EQ(Reports.size(), 1u);
				EXPECT_TRUE(fg_Has(Reports, "It found no users although it found 3 in an earlier run of this service.")) << fg_Texts(Reports);
				EXPECT_TRUE(fg_Has(Reports, "Held back for it now: 3 locks, 0 removals")) << fg_Texts(Reports);
				W.f_At(25);
				W.f_Run();
				CServerState After = W.f_State();
				for (char const *pName : {"ann", "bob", "cal"})
					EXPECT_TRUE(fg_Locked(After, pName)) << pName;
				EXPECT_EQ(After.m_Definition.find("\\ann"), std::string::npos) << "a user confirmed gone keeps a choice";
				CDirectoryUser Ann;
				ASSERT_TRUE(W.m_pSync->f_FindUserByGUID(CStr(fg_GUIDText("ann").c_str()), Ann));
				EXPECT_TRUE(Ann.m_bLocked) << "the logins' entry does not follow the lock";
				EXPECT_TRUE(fg_Has(W.f_NewReadReports(true), "It found 0 users (of 3 before) for more than 24 hours in 5 runs"));
			}},
		{"one of two user queries hidden, across a restart",
			[](std::string const &_Case)
			{
				return fg_ServerNode(g_pSlapd->f_Port(),
					fg_GroupNode(_Case) + fg_UserNode(fg_PeopleNode(_Case))
						+ fg_UserNode("\t\tSearchBase \"ou=Staff," + fg_Base(_Case) + "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n"));
			},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif("dn: ou=Staff," + fg_Base(C) + "\nobjectClass: organizationalUnit\nou: Staff\n\n" + fg_User(C, "ann") + fg_User(C, "bob")
					+ fg_UserIn(C, "Staff", "sam") + fg_UserIn(C, "Staff", "tia"));
				W.f_At(0);
				W.f_Run();
				CServerState InStep = W.f_State();
				ASSERT_EQ(InStep.f_Resource("sam").at(7), "0");
				W.f_NewMails();
				CUnhide Unhide;
				fg_Hide("ou=Staff," + fg_Base(C));
				for (int iRun = 1; iRun <= 3; ++iRun)
				{
					SCOPED_TRACE(iRun);
					// A restart between the first two runs: what a fresh start would not hold, the two runs after
					// it would lock.
					if (iRun == 2)
						W.f_Restart();
					W.f_At(iRun);
					W.f_Run();
					EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
					EXPECT_EQ(W.f_NewReadReports().size(), iRun == 1 ? 1u : 0u) << "a restart forgot that the hold was announced";
				}
			}},
		{"the disabled attribute hidden: no enable, no creation", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_User(C, "dan"));
				W.f_At(0);
				W.f_Run();
				g_pSlapd->f_ModifyLdif("dn: " + fg_PersonDN(C, "dan") + "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n\n");
				W.f_At(0.5);
				W.f_Run();
				ASSERT_EQ(W.f_State().f_Resource("dan").at(5), "72");
				W.f_NewMails();
				// dan enabled and nia (disabled) added, both behind a rule that hides the attribute.
				g_pSlapd->f_ModifyLdif("dn: " + fg_PersonDN(C, "dan") + "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 512\n\n");
				g_pSlapd->f_AddLdif(fg_User(C, "nia", 514));
				{
					CUnhide Unhide;
					fg_Rule("to dn.subtree=\"" + fg_Base(C) + "\" attrs=userAccountControl by dn.exact=\"" + mc_pReader + "\" none by * read");
					W.f_At(1);
					W.f_Run();
				}
				CServerState State = W.f_State();
				EXPECT_EQ(State.f_Resource("dan").at(5), "72") << "enabled from an attribute not read";
				EXPECT_TRUE(State.f_Resource("nia").empty()) << "created without its disabled state";
				EXPECT_EQ(State.f_Resource("ann").at(5), "73");
				EXPECT_EQ(W.f_LoginResource("dan"), fg_Id(State, "dan"));
				auto Reports = W.f_NewReadReports();
				ASSERT_EQ(Reports.size(), 1u);
				EXPECT_TRUE(fg_Has(Reports, "the entry was returned without its userAccountControl attribute")) << fg_Texts(Reports);
				W.f_At(2);
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Resource("dan").at(5), "73");
				EXPECT_TRUE(W.f_State().f_Resource("nia").empty());
			}},
		{"no disabled attribute set: an entry without one is no failed read",
			[](std::string const &_Case)
			{
				std::string Settings = fg_ServerNode(g_pSlapd->f_Port(), fg_GroupNode(_Case) + fg_UserNode(fg_PeopleNode(_Case)));
				fg_ReplaceAll(Settings, "\t\tDisabledAttribute userAccountControl\n\t\tDisabledAttributeFlag 2\n", "");
				return Settings;
			},
			[](CWorld &W)
			{
				g_pSlapd->f_AddLdif(fg_User(W.m_Case, "ann"));
				CUnhide Unhide;
				fg_Rule("to dn.subtree=\"" + fg_Base(W.m_Case) + "\" attrs=userAccountControl by dn.exact=\"" + mc_pReader + "\" none by * read");
				W.f_At(0);
				W.f_Run();
				EXPECT_TRUE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
				EXPECT_EQ(W.f_State().f_Resource("ann").at(5), "73");
			}},
		{"a stale member after a start: it names nobody, the group's removals go ahead, said once and said over", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_User(C, "bob") + fg_User(C, "dan") + fg_Group(C, "Dev", {"ann", "bob", "dan"}));
				W.f_At(0);
				W.f_Run();
				CServerState InStep = W.f_State();
				ASSERT_EQ(InStep.f_Groups("dan"), "Dev;");
				W.f_NewMails();
				// bob deleted; Dev still lists him (nothing keeps references whole here). dan leaves Dev.
				g_pSlapd->f_ModifyLdif("dn: " + fg_PersonDN(C, "bob") + "\nchangetype: delete\n\ndn: cn=Dev,ou=Groups," + fg_Base(C)
					+ "\nchangetype: modify\ndelete: member\nmember: " + fg_PersonDN(C, "dan") + "\n\n");
				W.f_Restart();
				W.f_At(1);
				W.f_Run();
				EXPECT_TRUE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
				EXPECT_TRUE(W.m_pSync->f_LoginsOpen());
				EXPECT_EQ(W.f_LoginResource("ann"), fg_Id(InStep, "ann"));
				EXPECT_EQ(W.f_LoginRefusal("ann"), "");
				EXPECT_EQ(W.f_LoginRefusal("dan"), "");
				EXPECT_FALSE(fg_Locked(W.f_State(), "bob"));
				EXPECT_EQ(W.f_State().f_Groups("dan"), "Dev;") << "removed after one run";
				auto Mails = W.f_NewMails();
				ASSERT_EQ(Mails.size(), 1u) << fg_Texts(Mails);
				EXPECT_EQ(Mails[0].m_Subject, mc_pErrorReport);
				EXPECT_TRUE(fg_Has(Mails, "The LDAP group 'Dev' on LDAP server '127.0.0.1' lists the member '" + fg_PersonDN(C, "bob")
					+ "', which does not exist or cannot be read by the service's account (the directory answers no such object)")) << fg_Texts(Mails);
				EXPECT_FALSE(fg_Has(Mails, "exception")) << fg_Texts(Mails);
				EXPECT_TRUE(W.m_pHost->f_Logged("lists the member '" + fg_PersonDN(C, "bob") + "'"));

				W.f_At(2);
				W.f_Run();
				CServerState After = W.f_State();
				EXPECT_TRUE(fg_Locked(After, "bob"));
				EXPECT_EQ(After.f_Groups("ann"), "Dev;");
				EXPECT_EQ(After.f_Groups("dan"), "") << "a stale member held the group's removals back";
				EXPECT_EQ(W.f_LoginResource("ann"), fg_Id(InStep, "ann"));
				Mails = W.f_NewMails();
				for (auto const &Mail : Mails)
					EXPECT_NE(Mail.m_Subject, mc_pErrorReport) << "mailed again while it stands";
				EXPECT_TRUE(W.m_pHost->f_LogLines("lists the member '" + fg_PersonDN(C, "bob") + "'").size() >= 2u) << "not logged at every run";

				// The stale value removed: said over, once.
				g_pSlapd->f_ModifyLdif("dn: cn=Dev,ou=Groups," + fg_Base(C) + "\nchangetype: modify\ndelete: member\nmember: " + fg_PersonDN(C, "bob") + "\n\n");
				W.f_At(3);
				W.f_Run();
				Mails = W.f_NewMails();
				ASSERT_EQ(Mails.size(), 1u) << fg_Texts(Mails);
				EXPECT_EQ(Mails[0].m_Subject, mc_pErrorResolved);
				EXPECT_TRUE(fg_Has(Mails, "What follows is over")) << fg_Texts(Mails);
				W.f_At(4);
				W.f_Run();
				EXPECT_TRUE(W.f_NewMails().empty());
			}},
		{"the state file open in another program at a restart during a hold", fg_StaffSettings, [](CWorld &W) { fg_StateLostDuringAHold(W, EStateLoss::Busy); }},
		{"a folder in the state file's place at a restart during a hold", fg_StaffSettings, [](CWorld &W) { fg_StateLostDuringAHold(W, EStateLoss::Folder); }},
		{"one byte of the state file damaged at a restart during a hold", fg_StaffSettings, [](CWorld &W) { fg_StateLostDuringAHold(W, EStateLoss::Damaged); }},
		{"a hold's clock ignores joiners and leavers: a leaver while it stands is held with it, all released a day after the fall", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				std::vector<std::string> Crew;
				for (int i = 12; i < 24; ++i)
					Crew.push_back("p" + std::to_string(i));
				g_pSlapd->f_AddLdif(fg_People(C, "p", 0, 24) + fg_Group(C, "Crew", Crew));
				W.f_At(0);
				W.f_Run();
				ASSERT_EQ(W.f_State().f_Groups("p12"), "Crew;");
				W.f_NewMails();
				// At once: six people deleted, six others leave Crew. Then a joiner or a leaver in every run.
				g_pSlapd->f_ModifyLdif(fg_Deleted(C, "p", 0, 6) + fg_Members(C, "Crew", "delete", {"p12", "p13", "p14", "p15", "p16", "p17"}));
				struct CStep
				{
					double m_Hours;
					std::function<void()> m_fChange;
				} const Steps[] = {
					{1, [] {}},
					{7, [&] { g_pSlapd->f_AddLdif(fg_User(C, "n1")); g_pSlapd->f_ModifyLdif(fg_Members(C, "Crew", "add", {"n1"})); }},
					{13, [&] { g_pSlapd->f_ModifyLdif(fg_Deleted(C, "p", 11, 12) + fg_Members(C, "Crew", "delete", {"p23"})); }},
					{19, [&] { g_pSlapd->f_AddLdif(fg_User(C, "n2")); }},
					{24.9, [] {}},
				};
				for (CStep const &Step : Steps)
				{
					SCOPED_TRACE(Step.m_Hours);
					Step.m_fChange();
					W.f_At(Step.m_Hours);
					W.f_Run();
					CServerState State = W.f_State();
					for (char const *pName : {"p00", "p05"})
						EXPECT_FALSE(fg_Locked(State, pName)) << pName;
					for (char const *pName : {"p12", "p17"})
						EXPECT_EQ(State.f_Groups(pName), "Crew;") << pName;
					// A leaver while the hold stands is held with it: no run that holds reads completely.
					EXPECT_FALSE(fg_Locked(State, "p11"));
					EXPECT_EQ(State.f_Groups("p23"), "Crew;");
				}
				EXPECT_EQ(W.f_NewReadReports().size(), 1u);
				W.f_At(25);
				W.f_Run();
				CServerState After = W.f_State();
				for (int i = 0; i < 6; ++i)
					EXPECT_TRUE(fg_Locked(After, ("p0" + std::to_string(i)).c_str())) << i;
				for (int i = 12; i < 18; ++i)
					EXPECT_EQ(After.f_Groups(("p" + std::to_string(i)).c_str()), "") << i;
				EXPECT_EQ(After.f_Groups("n1"), "Crew;");
				EXPECT_FALSE(fg_Locked(After, "p06"));
				EXPECT_TRUE(fg_Locked(After, "p11")) << "released with the hold it joined";
				EXPECT_EQ(After.f_Groups("p23"), "");
				auto Ended = W.f_NewReadReports(true);
				ASSERT_EQ(Ended.size(), 1u);
				// Of the 24 its start mail said it found before (two joined and one left since).
				EXPECT_TRUE(fg_Has(Ended, "It found 19 users (of 24 before) for more than 24 hours in 6 runs")) << fg_Texts(Ended);
				EXPECT_TRUE(fg_Has(Ended, "Its group 'Crew' had 6 members (of 12 before) for more than 24 hours in 6 runs")) << fg_Texts(Ended);
			}},
		{"a fall in two steps while a hold stands: held whole against what it began from, nobody locked; a departure after it goes as usual", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_People(C, "p", 0, 60));
				W.f_At(0);
				W.f_Run();
				ASSERT_FALSE(W.f_State().f_Resource("p59").empty());
				W.f_NewMails();
				std::string const People = "ou=People," + fg_Base(C);
				auto fHide = [&](std::string const &_Filter) {
					fg_Rule("to dn.children=\"" + People + "\" filter=" + _Filter + " by dn.exact=\"" + mc_pReader + "\" none by * read");
				};
				auto fNobodyLocked = [&](char const *_pWhen) {
					CServerState State = W.f_State();
					for (int i = 0; i < 60; ++i)
					{
						char Name[8];
						snprintf(Name, sizeof(Name), "p%02d", i);
						EXPECT_FALSE(fg_Locked(State, Name)) << Name << " " << _pWhen;
					}
				};
				{
					// Ten hidden: a hold.
					CUnhide UnhideFirst;
					fHide("(cn=p0*)");
					for (double Hours : {1.0, 2.0})
					{
						W.f_At(Hours);
						W.f_Run();
					}
					fNobodyLocked("with ten hidden");
					auto Reports = W.f_NewReadReports();
					ASSERT_EQ(Reports.size(), 1u);
					EXPECT_TRUE(fg_Has(Reports, "It found 50 users although it found 60 in an earlier run")) << fg_Texts(Reports);
					EXPECT_TRUE(fg_Has(Reports, "Held back for it now: 10 locks")) << fg_Texts(Reports);
					{
						// Four more, too few to be a fall of their own: held with it, measured against the 60 it began from.
						CUnhide UnhideSecond;
						fHide("(|(cn=p10)(cn=p11)(cn=p12)(cn=p13))");
						for (double Hours : {3.0, 4.0, 5.0})
						{
							SCOPED_TRACE(Hours);
							W.f_At(Hours);
							W.f_Run();
							fNobodyLocked("with fourteen hidden");
							EXPECT_TRUE(W.m_pHost->f_LogLines("It found 46 users although it found 60 in an earlier run").size() >= size_t(Hours - 2.0))
								<< "not measured against 60";
							EXPECT_FALSE(W.m_pHost->f_Logged("although it found 56")) << "measured against a held run's answer";
						}
						EXPECT_TRUE(W.m_pHost->f_Logged("Held back for it now: 14 locks"));
						EXPECT_TRUE(W.f_NewReadReports().empty()) << "mailed again while the hold stands";
					}
				}
				// All shown again: the hold ends, nothing it held was done.
				W.f_At(6);
				W.f_Run();
				EXPECT_TRUE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
				fNobodyLocked("once shown again");
				auto Ended = W.f_NewReadReports(true);
				ASSERT_EQ(Ended.size(), 1u);
				EXPECT_TRUE(fg_Has(Ended, "It finds 60 users again (it found 60 before). Nothing it held back was done.")) << fg_Texts(Ended);
				// A real departure after it: locked when two runs in a row missed it.
				g_pSlapd->f_ModifyLdif(fg_Deleted(C, "p", 59, 60));
				W.f_At(7);
				W.f_Run();
				EXPECT_FALSE(fg_Locked(W.f_State(), "p59"));
				W.f_At(8);
				W.f_Run();
				CServerState After = W.f_State();
				EXPECT_TRUE(fg_Locked(After, "p59"));
				EXPECT_FALSE(fg_Locked(After, "p10"));
				EXPECT_TRUE(W.f_NewReadReports().empty());
			}},
		{"a person missed once, then a run whose search meets a reference: held until two runs in a row read the branch whole; a run stopped "
		 "part way says nothing is over",
			{},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				// Dev's member sam is no user the query finds: the group query reads him on his own.
				std::string Dev = fg_Group(C, "Dev", {"sam"});
				fg_ReplaceAll(Dev, "cn=sam,ou=People,", "cn=sam,ou=Staff,");
				g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_User(C, "bob") + fg_User(C, "cal") + fg_User(C, "dan") + fg_User(C, "eli") + fg_User(C, "fay")
					+ "dn: ou=Staff," + fg_Base(C) + "\nobjectClass: organizationalUnit\nou: Staff\n\n" + fg_UserIn(C, "Staff", "sam") + Dev);
				W.f_At(0);
				W.f_Run();
				W.f_NewMails();
				// bob goes; a run reads the branch whole without him (one miss locks nothing).
				g_pSlapd->f_ModifyLdif("dn: " + fg_PersonDN(C, "bob") + "\nchangetype: delete\n\n");
				W.f_At(1);
				W.f_Run();
				EXPECT_FALSE(fg_Locked(W.f_State(), "bob"));
				// Then the branch refers elsewhere: the search's branch is not read, so it cannot confirm that he is gone.
				std::string const Referral = "ou=Elsewhere,ou=People," + fg_Base(C);
				g_pSlapd->f_AddLdif("dn: " + Referral + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: Elsewhere\nref: ldap://elsewhere.invalid/"
					+ Referral + "\n\n");
				W.f_At(2);
				W.f_Run();
				EXPECT_FALSE(fg_Locked(W.f_State(), "bob")) << "locked by a run that did not read his branch";
				auto Reports = W.f_NewReadReports();
				ASSERT_EQ(Reports.size(), 1u);
				EXPECT_TRUE(fg_Has(Reports, "which the service does not follow")) << fg_Texts(Reports);
				EXPECT_TRUE(fg_Has(Reports, "Held back for it now: 1 locks")) << fg_Texts(Reports);
				// A run stopped while its group query reads (before the user query's answer is taken) saw nothing
				// of the reference: it says nothing is over, and the next run does not mail the report again.
				W.m_pHost->m_fOnSafePoint = [&W]
				{
					auto const &Nodes = W.m_pSync->f_ReadCompleteness().f_Nodes();
					if (!Nodes.empty() && Nodes.back().m_bOpen && Nodes.back().m_Name.m_Kind == EReadKind_Groups)
						throw CRunStopped();
				};
				W.f_At(2.5);
				EXPECT_THROW(W.f_Run(), CRunStopped);
				W.m_pHost->m_fOnSafePoint = nullptr;
				EXPECT_FALSE(W.m_pHost->f_Logged("The LDAP directories were read completely again.")) << "said by a run that read nothing whole";
				W.f_At(2.6);
				W.f_Run();
				EXPECT_FALSE(fg_Locked(W.f_State(), "bob"));
				EXPECT_TRUE(W.f_NewReadReports().empty()) << "mailed again while the reference stands";
				// Across a restart too.
				W.f_Restart();
				W.f_At(3);
				W.f_Run();
				EXPECT_FALSE(fg_Locked(W.f_State(), "bob"));
				// The reference gone: the row starts again, and he is locked by the second run that reads the branch whole.
				g_pSlapd->f_ModifyLdif("dn: " + Referral + "\ncontrol: 2.16.840.1.113730.3.4.2 true\nchangetype: delete\n\n");
				W.f_At(4);
				W.f_Run();
				EXPECT_TRUE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
				EXPECT_FALSE(fg_Locked(W.f_State(), "bob"));
				W.f_At(5);
				W.f_Run();
				CServerState After = W.f_State();
				EXPECT_TRUE(fg_Locked(After, "bob"));
				for (char const *pName : {"ann", "cal", "dan", "eli", "fay"})
					EXPECT_FALSE(fg_Locked(After, pName)) << pName;
			}},
		{"a hold begun with the clock 30 days ahead ends a day after the clock is set right", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_People(C, "q", 0, 12));
				W.f_At(0);
				W.f_Run();
				g_pSlapd->f_ModifyLdif(fg_Deleted(C, "q", 0, 6));
				for (double Hours : {720.0, 1.0, 2.0, 24.9})
				{
					SCOPED_TRACE(Hours);
					W.f_At(Hours);
					W.f_Run();
					EXPECT_FALSE(fg_Locked(W.f_State(), "q00"));
				}
				W.f_At(25);
				W.f_Run();
				EXPECT_TRUE(fg_Locked(W.f_State(), "q00"));
				EXPECT_TRUE(fg_Locked(W.f_State(), "q05"));
				EXPECT_FALSE(fg_Locked(W.f_State(), "q06"));
			}},
		{"two misses with a run between that read the user but ended before the lock stage (a group's creation refused): not locked", {},
			[](CWorld &W) { fg_MissesNotInARow(W, true); }},
		{"two misses with a run between that read the user but was stopped before the lock stage: not locked", {},
			[](CWorld &W) { fg_MissesNotInARow(W, false); }},
		{"a folder in the place of the file of creations in doubt: only creations wait", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_User(C, "bob") + fg_User(C, "cal") + fg_Group(C, "Dev", {"ann", "bob"}));
				W.f_At(0);
				W.f_Run();
				W.f_Restart();
				std::wstring const Doubts = W.m_StateFolder.f_WindowsOf("SyncDoubt.dat");
				DeleteFileW(Doubts.c_str());
				ASSERT_TRUE(CreateDirectoryW(Doubts.c_str(), nullptr));
				g_pSlapd->f_ModifyLdif("dn: " + fg_PersonDN(C, "ann") + "\nchangetype: modify\nreplace: mail\nmail: ann@new.test\n\ndn: " + fg_PersonDN(C, "bob")
					+ "\nchangetype: delete\n\n" + fg_Members(C, "Dev", "delete", {"bob"}) + fg_Members(C, "Dev", "add", {"cal"}));
				g_pSlapd->f_AddLdif(fg_User(C, "dee") + fg_Group(C, "Ops", {"dee"}));
				for (double Hours : {1.0, 2.0})
				{
					W.f_At(Hours);
					W.f_Run();
				}
				CServerState State = W.f_State();
				EXPECT_EQ(State.f_Resource("ann").at(3), "ann@new.test");
				EXPECT_TRUE(fg_Locked(State, "bob"));
				EXPECT_EQ(State.f_Groups("cal"), "Dev;");
				EXPECT_TRUE(State.f_Resource("dee").empty()) << "created without its record";
				EXPECT_EQ(State.f_GroupNames(), (std::vector<std::string>{"Dev"}));
				EXPECT_TRUE(W.m_pHost->f_Logged("cannot be read, so no resource or resource group is created"));
				ASSERT_TRUE(RemoveDirectoryW(Doubts.c_str()));
				W.f_At(3);
				W.f_Run();
				State = W.f_State();
				EXPECT_FALSE(State.f_Resource("dee").empty());
				EXPECT_EQ(State.f_Groups("dee"), "Ops;");
			}},
		{"an entry that never carried the disabled attribute is enabled; one that had it and comes without it is a failed read", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_UserWithoutFlags(C, "bea"));
				for (double Hours : {0.0, 1.0})
				{
					W.f_At(Hours);
					W.f_Run();
					EXPECT_TRUE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
					EXPECT_EQ(W.f_State().f_Resource("bea").at(5), "73");
				}
				EXPECT_EQ(W.m_pHost->m_Errors, std::vector<std::string>{});
				EXPECT_TRUE(W.f_NewReadReports().empty());
				// bea disabled: a fact read. Then her attribute goes: she had it, so it may be hidden now.
				g_pSlapd->f_ModifyLdif("dn: " + fg_PersonDN(C, "bea") + "\nchangetype: modify\nadd: userAccountControl\nuserAccountControl: 514\n\n");
				W.f_At(2);
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Resource("bea").at(5), "72");
				g_pSlapd->f_ModifyLdif("dn: " + fg_PersonDN(C, "bea") + "\nchangetype: modify\ndelete: userAccountControl\n\n");
				W.f_At(3);
				W.f_Run();
				EXPECT_EQ(W.f_State().f_Resource("bea").at(5), "72") << "enabled from an attribute that is no longer read";
				auto Reports = W.f_NewReadReports();
				ASSERT_EQ(Reports.size(), 1u);
				EXPECT_TRUE(fg_Has(Reports, "the entry was returned without its userAccountControl attribute")) << fg_Texts(Reports);
			}},
		{"a user missed once after a restart keeps its choice", {},
			[](CWorld &W)
			{
				std::string const &C = W.m_Case;
				g_pSlapd->f_AddLdif(fg_People(C, "r", 0, 6));
				W.f_At(0);
				W.f_Run();
				ASSERT_NE(W.f_State().m_Definition.find("\\r01"), std::string::npos);
				W.f_Restart();
				{
					CUnhide Unhide;
					fg_Rule("to dn.base=\"" + fg_PersonDN(C, "r01") + "\" by dn.exact=\"" + mc_pReader + "\" none by * read");
					W.f_At(1);
					W.f_Run();
				}
				EXPECT_NE(W.f_State().m_Definition.find("\\r01"), std::string::npos) << "dropped for a run";
				W.f_At(2);
				W.f_Run();
				EXPECT_NE(W.f_State().m_Definition.find("\\r01"), std::string::npos);
				// Gone for real after a restart: the choice goes once the absence is confirmed.
				g_pSlapd->f_ModifyLdif(fg_Deleted(C, "r", 2, 3));
				W.f_Restart();
				for (double Hours : {3.0, 4.0})
				{
					W.f_At(Hours);
					W.f_Run();
					EXPECT_EQ(W.f_State().m_Definition.find("\\r02") != std::string::npos, Hours == 3.0) << Hours;
				}
				EXPECT_TRUE(fg_Locked(W.f_State(), "r02"));
			}},
	};
	// SYNC_STATE_CASE=<part of a name> runs those cases alone (the others keep their folders' names).
	char const *pOnly = getenv("SYNC_STATE_CASE");
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		static int s_iCase = 0;
		std::string const Name = "state" + std::to_string(++s_iCase);
		if (pOnly && !strstr(Case.m_pName, pOnly))
			continue;
		CWorld W(Name, fg_PeopleNode(Name), Case.m_fSettings ? Case.m_fSettings(Name) : std::string());
		Case.m_fScript(W);
	}
}

// Two directories, the second stopped: a run after a start ends at its login and changes nothing, but
// the logins find the users of the first (paired as the server holds them) from that run's reading on.
namespace
{
	// People "<prefix>000" .. in an ou of their own below the case's People, and their DNs.
	std::string fg_PeopleIn(std::string const &_Case, std::string const &_OU, char const *_pPrefix, int _nFrom, int _nTo)
	{
		std::string Ldif;
		for (int i = _nFrom; i < _nTo; ++i)
		{
			char Name[16];
			snprintf(Name, sizeof(Name), "%s%03d", _pPrefix, i);
			std::string Person = fg_User(_Case, Name);
			fg_ReplaceAll(Person, ",ou=People,", ",ou=" + _OU + ",ou=People,");
			Ldif += Person;
		}
		return Ldif;
	}

	std::vector<std::string> fg_Names(char const *_pPrefix, int _nFrom, int _nTo)
	{
		std::vector<std::string> Names;
		for (int i = _nFrom; i < _nTo; ++i)
		{
			char Name[16];
			snprintf(Name, sizeof(Name), "%s%03d", _pPrefix, i);
			Names.push_back(Name);
		}
		return Names;
	}

	// The query a text edits: the case's groups and people, with one line of one node replaced.
	std::string fg_EditedSettings(std::string const &_Case, std::string const &_GroupFrom, std::string const &_GroupTo, std::string const &_UserFrom,
		std::string const &_UserTo)
	{
		std::string Groups = fg_GroupNode(_Case);
		std::string People = fg_PeopleNode(_Case);
		if (!_GroupFrom.empty())
			fg_ReplaceAll(Groups, _GroupFrom, _GroupTo);
		if (!_UserFrom.empty())
			fg_ReplaceAll(People, _UserFrom, _UserTo);
		return fg_ServerNode(g_pSlapd->f_Port(), Groups + fg_UserNode(People));
	}
}

// Queries the memory does not know: an edited query (a mistyped scope on the group query, a user filter
// edited to match nothing) and a state file removed while the service was stopped, while an access rule
// hides 100 users from the service's account. Their answers are compared with what the server holds
// paired: nothing is locked, removed from a group or renamed "(deleted)", the hold is mailed once as
// any other, and a hold that stays is taken as real after 24 hours as any other.
TEST(SyncPartialRead, QueriesWithoutMemoryAreComparedWithTheServer)
{
	ASSERT_NE(g_pSlapd, nullptr);
	std::string const NoMemory = "This service has no memory of the query's earlier answers (a new or edited query, or a state file that was lost).";
	// Each case a script of its own (a failed assertion ends that script only).
	std::vector<std::pair<char const *, std::function<void()>>> const Cases = {
		{"a mistyped SearchScope on the group query", [&]
	{
		CWorld W("scopetypo", fg_PeopleNode("scopetypo"));
		std::string const &C = W.m_Case;
		g_pSlapd->f_AddLdif(fg_User(C, "ann") + fg_User(C, "bob") + fg_User(C, "cal") + fg_Group(C, "Dev", {"ann", "bob"}) + fg_Group(C, "Ops", {"cal"})
			+ fg_Group(C, "QA", {"ann"}));
		W.f_At(0);
		W.f_Run();
		CServerState const InStep = W.f_State();
		ASSERT_EQ(InStep.f_GroupNames(), (std::vector<std::string>{"Dev", "Ops", "QA"}));
		W.f_NewMails();

		// "Sub" is no scope the service knows: the base entry alone, which is no group.
		W.m_pHost->f_SetSettings(fg_EditedSettings(C, "SearchScope OneLevel", "SearchScope Sub", "", ""));
		W.f_Restart();
		for (double Hours : {1.0, 2.0, 3.0})
		{
			SCOPED_TRACE(Hours);
			W.f_At(Hours);
			W.f_Run();
			EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines) << "a group renamed, or a membership removed";
			auto Reports = W.f_NewReadReports();
			if (Hours > 1.0)
			{
				EXPECT_TRUE(Reports.empty()) << fg_Texts(Reports);
				continue;
			}
			ASSERT_EQ(Reports.size(), 1u);
			for (std::string const &Part : {std::string("LDAP group query on LDAP server '127.0.0.1' (SearchBase = ou=Groups,ou=scopetypo,dc=vel,dc=test, "
													  "SearchScope = Sub, SearchFilter = (objectClass=groupOfNames)):"),
					 NoMemory,
					 std::string("It found no groups, although the server holds 3 resource groups paired with LDAP groups that no query it remembers "
								 "found."),
					 std::string("Held back for it now: 0 locks, 0 removals from resource groups, 3 resource groups marked deleted."), fg_HoldEnd(1.0)})
				EXPECT_TRUE(fg_Has(Reports, Part)) << Part << "\n" << fg_Texts(Reports);
		}

		// Mended: the groups are found again, the typo's hold ends with its query.
		W.m_pHost->f_SetSettings(fg_EditedSettings(C, "", "", "", ""));
		W.f_Restart();
		W.f_At(4);
		W.f_Run();
		EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
		auto Ended = W.f_NewReadReports(true);
		ASSERT_EQ(Ended.size(), 1u);
		EXPECT_TRUE(fg_Has(Ended, "The query is no longer in the settings; its hold ended.")) << fg_Texts(Ended);
	}},
		{"a user filter edited to match nothing", [&]
	{
		CWorld W("filternothing", fg_PeopleNode("filternothing"));
		std::string const &C = W.m_Case;
		g_pSlapd->f_AddLdif(fg_People(C, "p", 0, 8) + fg_Group(C, "Dev", {"p00", "p01"}));
		W.f_At(0);
		W.f_Run();
		CServerState const InStep = W.f_State();
		ASSERT_GT(fg_Id(InStep, "p07"), 0);
		W.f_NewMails();

		W.m_pHost->f_SetSettings(fg_EditedSettings(C, "", "", "(objectClass=inetOrgPerson)", "(objectClass=nothingOfTheKind)"));
		W.f_Restart();
		for (double Hours : {1.0, 2.0, 3.0, 24.9})
		{
			SCOPED_TRACE(Hours);
			W.f_At(Hours);
			W.f_Run();
			EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines) << "an account locked, or a membership removed";
			EXPECT_EQ(W.f_LoginResource("p03"), fg_Id(InStep, "p03")) << "the logins lost a held user";
			auto Reports = W.f_NewReadReports();
			if (Hours > 1.0)
			{
				EXPECT_TRUE(Reports.empty()) << fg_Texts(Reports);
				continue;
			}
			ASSERT_EQ(Reports.size(), 1u);
			for (std::string const &Part : {NoMemory,
					 std::string("It found no users, although the server holds 8 resources paired with LDAP users that no query it remembers found."),
					 std::string("Held back for it now: 8 locks, 0 removals from resource groups, 0 resource groups marked deleted."), fg_HoldEnd(1.0)})
				EXPECT_TRUE(fg_Has(Reports, Part)) << Part << "\n" << fg_Texts(Reports);
			EXPECT_FALSE(fg_Has(Reports, "No LDAP user query found any user")) << fg_Texts(Reports);
		}
		// As for a known query: an answer that stays is taken as real after 24 hours and 3 runs.
		W.f_At(25);
		W.f_Run();
		CServerState const After = W.f_State();
		for (int i = 0; i < 8; ++i)
			EXPECT_TRUE(fg_Locked(After, ("p0" + std::to_string(i)).c_str())) << i;
		auto Ended = W.f_NewReadReports(true);
		ASSERT_EQ(Ended.size(), 1u);
		EXPECT_TRUE(fg_Has(Ended, "Its hold began when this service had no memory of the query's earlier answers: it found no users that were "
								  "enabled or paired already, although the server held 8 resources paired with LDAP users that no query it remembered "
								  "found. 8 of those stayed missing for more than 24 hours in 5 runs with every read succeeding.")) << fg_Texts(Ended);
	}},
		{"the state file removed while the service was stopped, 100 users hidden", [&]
	{
		std::string const C = "statehidden";
		CWorld W(C, {},
			fg_ServerNode(g_pSlapd->f_Port(), fg_GroupNode(C) + fg_UserNode("\t\tSearchBase \"ou=People," + fg_Base(C)
															+ "\"\n\t\tSearchScope SubTree\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n")));
		std::string Ldif = "dn: ou=Far,ou=People," + fg_Base(C) + "\nobjectClass: organizationalUnit\nou: Far\n\n" + fg_PeopleIn(C, "Near", "n", 0, 20)
			+ fg_PeopleIn(C, "Far", "f", 0, 100);
		Ldif = "dn: ou=Near,ou=People," + fg_Base(C) + "\nobjectClass: organizationalUnit\nou: Near\n\n" + Ldif;
		std::string Group = "dn: cn=All,ou=Groups," + fg_Base(C) + "\nobjectClass: groupOfNames\nobjectClass: directoryAccount\ncn: All\nobjectGUID:: "
			+ fg_GUIDText("group-All") + "\n";
		for (auto const &Name : fg_Names("n", 0, 20))
			Group += "member: cn=" + Name + ",ou=Near,ou=People," + fg_Base(C) + "\n";
		for (auto const &Name : fg_Names("f", 0, 100))
			Group += "member: cn=" + Name + ",ou=Far,ou=People," + fg_Base(C) + "\n";
		g_pSlapd->f_AddLdif(Ldif + Group + "\n");
		W.f_At(0);
		W.f_Run();
		CServerState const InStep = W.f_State();
		ASSERT_EQ(InStep.f_Groups("f099"), "All;");
		W.f_NewMails();

		// Stopped; the state file goes; a rule hides ou=Far from the service's account; started again.
		W.m_pSync.reset();
		ASSERT_TRUE(DeleteFileW(W.f_StateFile().c_str()));
		// Taken away once (a second delete would take the next rule with it), also when the script fails.
		auto pUnhide = std::make_unique<CUnhide>();
		fg_Hide("ou=Far,ou=People," + fg_Base(C));
		W.f_Restart();
		for (double Hours : {1.0, 2.0, 3.0})
		{
			SCOPED_TRACE(Hours);
			W.f_At(Hours);
			W.f_Run();
			CServerState const Now = W.f_State();
			EXPECT_EQ(Now.m_Lines, InStep.m_Lines) << "an account locked, or a membership removed";
			auto Mails = W.f_NewMails();
			if (Hours > 1.0)
			{
				EXPECT_TRUE(Mails.empty()) << fg_Texts(Mails);
				continue;
			}
			// One read report, which also tells of the members the service cannot read: their group's removals
			// are held, so no error report says that they hold nothing back.
			ASSERT_EQ(Mails.size(), 1u) << fg_Texts(Mails);
			EXPECT_EQ(Mails[0].m_Subject, mc_pReadReport);
			for (std::string const &Part : {NoMemory,
					 std::string("The queries it has no memory of found 20 users, although the server holds 120 resources paired with LDAP users that no "
								 "query it remembers found."),
					 std::string("Held back for it now: 100 locks,"),
					 std::string("This service has no memory of the members of its group 'All' (a new or edited query, a group found for the first time, "
								 "or a state file that was lost). It lists 20 members, although its resource group on the server has 120 members paired "
								 "with LDAP users."),
					 std::string("100 members of the groups it read do not exist or cannot be read by the service's account (the directory answers no "
								 "such object); what would follow from their absence is held back with the rest")})
				EXPECT_TRUE(fg_Has(Mails, Part)) << Part << "\n" << fg_Texts(Mails);
			EXPECT_FALSE(fg_Has(Mails, "holds nothing back")) << fg_Texts(Mails);
			EXPECT_TRUE(W.m_pHost->f_Logged("lists the member 'cn=f099,ou=Far,ou=People," + fg_Base(C)
				+ "', which does not exist or cannot be read by the service's account (the directory answers no such object): what would follow from "
				  "its absence is held back")) << "every one is in the log";
			EXPECT_FALSE(W.m_pHost->f_Logged("left out of the group")) << "told two ways";
		}
		pUnhide.reset();
		W.f_At(4);
		W.f_Run();
		EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
		EXPECT_FALSE(W.m_pSync->f_ReadCompleteness().f_Stands());
		auto Ended = W.f_NewReadReports(true);
		ASSERT_EQ(Ended.size(), 1u);
		for (std::string const &Part : {std::string("the queries it had no memory of found 20 users that were enabled or paired already, although the server "
													"held 120 resources paired with LDAP users that no query it remembered found. It finds 120 of those again. "
													"Nothing it held back was done."),
				 std::string("it listed 20 members that were enabled users or paired already, although its resource group on the server had 120 members "
							 "paired with LDAP users. It lists 120 of those again. Nothing it held back was done.")})
			EXPECT_TRUE(fg_Has(Ended, Part)) << Part << "\n" << fg_Texts(Ended);
	}},
	};
	for (auto const &[pName, fScript] : Cases)
	{
		SCOPED_TRACE(pName);
		fScript();
	}
}

// A query without memory, an access rule hiding paired users from the service's account, and beside them
// an OU of disabled accounts that the user query also finds (a leavers' OU): the disabled ones are never
// created or paired, so they fill no gap in the comparison with the server's pairs. Whatever made the
// memory go (the state file lost while the service was stopped, a new query in place of the old ones,
// an edited one), nothing is locked or removed from a group, and the mails tell one story: the read
// report names what it compared and the members it could not read, no error report says they hold
// nothing back, and the end mail gives the counts the start mail gave. The row with 20 of 120 hidden
// beside 100 disabled is one a hold counted in the query's whole answer would end in its second run (its
// memory then weighs 220 against 200), and lock at the third. (The state file lost without disabled
// entries is a case of QueriesWithoutMemoryAreComparedWithTheServer.)
TEST(SyncPartialRead, WithoutMemoryLikeIsComparedWithLike)
{
	ASSERT_NE(g_pSlapd, nullptr);
	enum class ELoss
	{
		StateFile,
		NewQuery,
		EditedQuery,
	};
	struct CCase
	{
		char const *m_pName;
		ELoss m_Loss;
		int m_nNear;    // paired and still read
		int m_nFar;     // paired, then hidden
		int m_nLeavers; // disabled, found by the user query, members of the group too
	};
	std::vector<CCase> const Cases = {
		{"leavers1", ELoss::StateFile, 20, 100, 100},
		{"leavers2", ELoss::StateFile, 100, 20, 100},
		{"leavers3", ELoss::NewQuery, 20, 100, 100},
		{"leavers4", ELoss::NewQuery, 20, 100, 0},
		{"leavers5", ELoss::EditedQuery, 20, 100, 100},
		{"leavers6", ELoss::EditedQuery, 20, 100, 0},
	};
	// Each case a script of its own (a failed assertion ends that script only).
	auto fCase = [&](CCase const &Case)
	{
		std::string const C = Case.m_pName;
		int const nPaired = Case.m_nNear + Case.m_nFar;
		int const nListed = nPaired + Case.m_nLeavers;
		std::string const People = "ou=People," + fg_Base(C);
		auto fQuery = [&](std::string const &_Base, char const *_pScope, std::string const &_Filter) {
			return fg_UserNode("\t\tSearchBase \"" + _Base + "\"\n\t\tSearchScope " + _pScope + "\n\t\tSearchFilter \"" + _Filter + "\"\n");
		};
		std::string const Filter = "(objectClass=inetOrgPerson)";
		std::string const Whole = fQuery(People, "SubTree", Filter);
		// Before: one query over the people, or (replaced by it later) one per OU.
		std::string UserNodes = Whole;
		if (Case.m_Loss == ELoss::NewQuery)
		{
			UserNodes = fQuery("ou=Near," + People, "OneLevel", Filter) + fQuery("ou=Far," + People, "OneLevel", Filter);
			if (Case.m_nLeavers > 0)
				UserNodes += fQuery("ou=Leavers," + People, "OneLevel", Filter);
		}
		CWorld W(C, {}, fg_ServerNode(g_pSlapd->f_Port(), fg_GroupNode(C) + UserNodes));
		std::string Ldif;
		for (char const *pOU : {"Near", "Far", "Leavers"})
			Ldif += "dn: ou=" + std::string(pOU) + "," + People + "\nobjectClass: organizationalUnit\nou: " + pOU + "\n\n";
		Ldif += fg_PeopleIn(C, "Near", "n", 0, Case.m_nNear) + fg_PeopleIn(C, "Far", "f", 0, Case.m_nFar);
		std::string Leavers = fg_PeopleIn(C, "Leavers", "l", 0, Case.m_nLeavers);
		fg_ReplaceAll(Leavers, "userAccountControl: 512\n", "userAccountControl: 514\n");
		Ldif += Leavers;
		std::string Group = "dn: cn=All,ou=Groups," + fg_Base(C) + "\nobjectClass: groupOfNames\nobjectClass: directoryAccount\ncn: All\nobjectGUID:: "
			+ fg_GUIDText("group-All") + "\n";
		for (auto const &[pPrefix, pOU, n] : {std::tuple{"n", "Near", Case.m_nNear}, std::tuple{"f", "Far", Case.m_nFar}, std::tuple{"l", "Leavers", Case.m_nLeavers}})
		{
			for (auto const &Name : fg_Names(pPrefix, 0, n))
				Group += "member: cn=" + Name + ",ou=" + pOU + "," + People + "\n";
		}
		g_pSlapd->f_AddLdif(Ldif + Group + "\n");
		W.f_At(0);
		W.f_Run();
		CServerState const InStep = W.f_State();
		int nResources = 0;
		for (auto const &Line : InStep.m_Lines)
			nResources += Line.rfind("R|", 0) == 0 ? 1 : 0;
		ASSERT_EQ(nResources, nPaired) << "the disabled ones were created";
		ASSERT_EQ(InStep.f_Groups("f000"), "All;");
		W.f_NewMails();

		// Stopped; the memory goes the case's way; a rule hides ou=Far from the service's account; started.
		W.m_pSync.reset();
		if (Case.m_Loss == ELoss::StateFile)
			ASSERT_TRUE(DeleteFileW(W.f_StateFile().c_str()));
		else if (Case.m_Loss == ELoss::NewQuery)
			W.m_pHost->f_SetSettings(fg_ServerNode(g_pSlapd->f_Port(), fg_GroupNode(C) + Whole));
		else
			W.m_pHost->f_SetSettings(fg_ServerNode(g_pSlapd->f_Port(), fg_GroupNode(C) + fQuery(People, "SubTree", "(&" + Filter + "(cn=*))")));
		auto pUnhide = std::make_unique<CUnhide>();
		fg_Hide("ou=Far," + People);
		W.f_Restart();

		std::string const Far = std::to_string(Case.m_nFar);
		std::string UserStart = Case.m_nLeavers == 0
			? "The queries it has no memory of found " + std::to_string(Case.m_nNear) + " users, although the server holds " + std::to_string(nPaired)
				+ " resources paired with LDAP users that no query it remembers found."
			: "The queries it has no memory of found " + std::to_string(Case.m_nNear + Case.m_nLeavers) + " users, " + std::to_string(Case.m_nNear)
				+ " of them enabled or paired already, although the server holds " + std::to_string(nPaired)
				+ " resources paired with LDAP users that no query it remembers found.";
		// The group query keeps its memory, but not with the state file.
		std::string GroupStart = Case.m_Loss != ELoss::StateFile
			? "Its group 'All' has " + std::to_string(nListed - Case.m_nFar) + " members although it had " + std::to_string(nListed)
				+ " in an earlier run of this service."
			: "It lists " + std::to_string(nListed - Case.m_nFar) + " members, " + std::to_string(Case.m_nNear)
				+ " of them enabled users or paired already, although its resource group on the server has " + std::to_string(nPaired)
				+ " members paired with LDAP users.";
		for (double Hours : {1.0, 2.0, 3.0})
		{
			SCOPED_TRACE(Hours);
			W.f_At(Hours);
			W.f_Run();
			CServerState const Now = W.f_State();
			int nLocked = 0;
			for (auto const &Line : Now.m_Lines)
			{
				auto Fields = fg_Split(Line, '|');
				nLocked += Fields[0] == "R" && Fields[7] == "2" ? 1 : 0;
			}
			EXPECT_EQ(nLocked, 0);
			EXPECT_EQ(Now.m_Lines, InStep.m_Lines) << "an account locked, or a membership removed";
			auto Mails = W.f_NewMails();
			if (Hours > 1.0)
			{
				EXPECT_TRUE(Mails.empty()) << fg_Texts(Mails);
				continue;
			}
			// The read report alone: no error report tells of the same members another way.
			EXPECT_EQ(Mails.size(), 1u) << fg_Texts(Mails);
			for (auto const &Mail : Mails)
				EXPECT_EQ(Mail.m_Subject, mc_pReadReport);
			for (std::string const &Part : {UserStart, "Held back for it now: " + Far + " locks,", GroupStart,
					 Far + " members of the groups it read do not exist or cannot be read by the service's account (the directory answers no such "
						   "object); what would follow from their absence is held back with the rest"})
				EXPECT_TRUE(fg_Has(Mails, Part)) << Part << "\n" << fg_Texts(Mails);
			EXPECT_FALSE(fg_Has(Mails, "holds nothing back")) << fg_Texts(Mails);
		}
		EXPECT_TRUE(W.m_pHost->f_Logged("lists the member 'cn=f000,ou=Far," + People + "', which does not exist or cannot be read by the service's "
			"account (the directory answers no such object): what would follow from its absence is held back"));
		EXPECT_FALSE(W.m_pHost->f_Logged("left out of the group")) << "told two ways";

		// The rule goes: the end mail counts what the start mail counted.
		pUnhide.reset();
		W.f_At(4);
		W.f_Run();
		EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
		EXPECT_FALSE(W.m_pSync->f_ReadCompleteness().f_Stands());
		auto Ended = W.f_NewReadReports(true);
		ASSERT_EQ(Ended.size(), 1u);
		std::string UserEnd = "the queries it had no memory of found " + std::to_string(Case.m_nNear)
			+ " users that were enabled or paired already, although the server held " + std::to_string(nPaired)
			+ " resources paired with LDAP users that no query it remembered found. It finds " + std::to_string(nPaired)
			+ " of those again. Nothing it held back was done.";
		std::string GroupEnd = Case.m_Loss != ELoss::StateFile
			? "Its group 'All' has " + std::to_string(nListed) + " members again (it had " + std::to_string(nListed) + " before)."
			: "it listed " + std::to_string(Case.m_nNear) + " members that were enabled users or paired already, although its resource group on the "
				  "server had " + std::to_string(nPaired) + " members paired with LDAP users. It lists " + std::to_string(nPaired) + " of those again.";
		for (std::string const &Part : {UserEnd, GroupEnd})
			EXPECT_TRUE(fg_Has(Ended, Part)) << Part << "\n" << fg_Texts(Ended);
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		fCase(Case);
	}
}

TEST(SyncPartialRead, SecondServerDownLeavesTheFirstsLoginsWorking)
{
	ASSERT_NE(g_pSlapd, nullptr);
	std::string const Name = "twoservers";
	CSlapd Second;
	Second.f_AddLdif(std::string("dn: ") + mc_pReader + "\nobjectClass: person\ncn: reader\nsn: reader\nuserPassword: " + mc_pReaderPassword + "\n\n"
		+ "dn: " + fg_Base(Name) + "\nobjectClass: organizationalUnit\nou: " + Name + "\n\ndn: ou=People," + fg_Base(Name)
		+ "\nobjectClass: organizationalUnit\nou: People\n\n" + fg_User(Name, "zed"));
	std::string Settings = fg_ServerNode(g_pSlapd->f_Port(), fg_GroupNode(Name) + fg_UserNode(fg_PeopleNode(Name)))
		+ fg_ServerNode(Second.f_Port(), fg_UserNode(fg_PeopleNode(Name)));
	CWorld W(Name, {}, Settings);
	g_pSlapd->f_AddLdif(fg_User(Name, "ann") + fg_User(Name, "bob"));
	W.f_At(0);
	W.f_Run();
	CServerState InStep = W.f_State();
	ASSERT_GT(fg_Id(InStep, "zed"), 0);
	ASSERT_GT(fg_Id(InStep, "ann"), 0);

	Second.f_Stop();
	W.f_Restart();
	EXPECT_FALSE(W.m_pSync->f_LoginsOpen());
	for (int iRun = 1; iRun <= 2; ++iRun)
	{
		SCOPED_TRACE(iRun);
		W.f_At(iRun);
		W.f_Run();
		EXPECT_NE(fg_Std(W.m_pSync->f_LastRunEndedEarly()), "");
		EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
		EXPECT_TRUE(W.m_pSync->f_LoginsOpen());
		EXPECT_EQ(W.f_LoginResource("ann"), fg_Id(InStep, "ann"));
		EXPECT_EQ(W.f_LoginRefusal("ann"), "");
		EXPECT_EQ(W.f_LoginRefusal("bob"), "");
		// Kept from the last session's reading: its password check says that the directory is away.
		EXPECT_EQ(W.f_LoginResource("zed"), fg_Id(InStep, "zed")) << "a user of the directory that cannot be reached";
	}

	Second.f_Restart();
	W.f_At(3);
	W.f_Run();
	EXPECT_EQ(fg_Std(W.m_pSync->f_LastRunEndedEarly()), "");
	EXPECT_EQ(W.f_State().m_Lines, InStep.m_Lines);
	EXPECT_EQ(W.f_LoginResource("zed"), fg_Id(InStep, "zed"));
}

// A search refused part way through its pages (reads restricted after the first page of the user
// search) ends the run before anything is paired or changed, whatever it had listed: the cycle then
// closes the connection and reports the error. The next run completes.
TEST(SyncPartialRead, SearchRefusedBetweenPagesEndsTheRunBeforeAnyChange)
{
	ASSERT_NE(g_pSlapd, nullptr);
	std::string const Name = "paged";
	CWorld W(Name, fg_PeopleNode(Name));
	std::string Ldif;
	for (int i = 0; i < 120; ++i)
		Ldif += fg_User(Name, "p" + std::to_string(1000 + i));
	g_pSlapd->f_AddLdif(Ldif + fg_Group(Name, "Dev", {"p1000", "p1001"}));
	W.f_Run();
	CServerState InStep = W.f_State();
	ASSERT_EQ(InStep.m_Lines.size(), 121u);
	ASSERT_EQ(InStep.f_Groups("p1001"), "Dev;");
	g_pSlapd->f_ModifyLdif("dn: cn=p1001,ou=People," + fg_Base(Name) + "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n\n");

	// After the first page of the people: reads refused.
	W.m_nSearches = 0;
	W.f_Connection().f_SetQueryObserver([&W](CStr const &_BaseDN, CStr const &) {
		W.m_nSearches = std::string(_BaseDN.f_GetStr(), size_t(_BaseDN.f_GetLen())) == "ou=People," + fg_Base(W.m_Case) ? 1 : 0;
	});
	W.f_Connection().f_SetPageObserver([&W](mint _nEntries) {
		if (W.m_nSearches == 1 && _nEntries == 100 && !W.m_bRestricted)
		{
			fg_RestrictReads(true);
			W.m_bRestricted = true;
		}
	});
	uint32_t Code = 0;
	try
	{
		W.f_Run();
	}
	catch (CLDAPException const &_Exception)
	{
		Code = _Exception.f_GetErrorCode();
	}
	W.f_Connection().f_SetQueryObserver({});
	W.f_Connection().f_SetPageObserver({});
	ASSERT_TRUE(W.m_bRestricted);
	fg_RestrictReads(false);
	EXPECT_EQ(Code, uint32_t(LDAP_UNWILLING_TO_PERFORM));
	CServerState State = W.f_State();
	EXPECT_EQ(State.m_Lines, InStep.m_Lines);
	EXPECT_EQ(State.m_GroupMap, InStep.m_GroupMap);
	EXPECT_EQ(State.m_Definition, InStep.m_Definition);

	W.f_Run();
	EXPECT_TRUE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
	EXPECT_EQ(W.f_State().f_Resource("p1001").at(5), "72");
	EXPECT_TRUE(W.f_NewReadReports().empty());
}

// The directory stops answering with its connections up (SIGSTOP). A run whose connection must bind
// first ends at the bind (its time-out) as a failed login; a run on a bound connection ends at its
// first search (a page's time limit), which the cycle then handles like any failed search; frozen
// after the group search, at the first batch of members (one page's time limit), then at the first
// member read the batch left over (another one), since a batch never ends a run itself. Either way
// the server is left as it was, and the first run after the thaw does what the held-back run would
// have done. A watchdog thaws the directory at the latest, so a wait without a time-out fails here on
// the watchdog instead of hanging the test. The frozen searches' time limit is shortened to the bind's
// (the connection's ceiling, set as the directory freezes): what is proved is that the run ends on a
// time limit of its own, not how long the minute of mc_PageTimeLimitSeconds is.
TEST(SyncPartialRead, DirectoryThatAnswersNothingEndsTheRunInBoundedTimeWithoutAChange)
{
	ASSERT_NE(g_pSlapd, nullptr);
	constexpr ULONG c_FrozenPageSeconds = ULONG(CLDAPConnection::mc_BindTimeoutSeconds);
	struct CCase
	{
		char const *m_pName;
		bool m_bConnected;
		bool m_bAtFirstBatch; // frozen when the members' first batch is sent, else before the run
		double m_Bound;
	};
	CCase const c_Cases[] = {
		{"frozenbind", false, false, double(CLDAPConnection::mc_BindTimeoutSeconds) + 15.0},
		{"frozensearch", true, false, double(c_FrozenPageSeconds) + 15.0},
		{"frozenbatch", true, true, 2.0 * double(c_FrozenPageSeconds) + 20.0},
	};
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::string const Name = Case.m_pName;
		CWorld W(Name, fg_PeopleNode(Name));
		// As the service: a read that finds the connection in trouble (here: timed out) ends the run.
		W.m_pHost->m_bThrowConnectionErrors = true;
		g_pSlapd->f_AddLdif(fg_User(Name, "fay") + fg_User(Name, "gus") + fg_Group(Name, "Ops", {"fay", "gus"}));
		// A member the user search does not return (it is not below the people): read in a batch.
		if (Case.m_bAtFirstBatch)
		{
			g_pSlapd->f_AddLdif("dn: cn=ext," + fg_Base(Name) + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: ext\nsn: ext\nobjectGUID:: "
				+ fg_GUIDText("ext") + "\n\n");
			g_pSlapd->f_ModifyLdif("dn: cn=Ops,ou=Groups," + fg_Base(Name) + "\nchangetype: modify\nadd: member\nmember: cn=ext," + fg_Base(Name) + "\n\n");
		}
		W.f_Run();
		CServerState InStep = W.f_State();
		ASSERT_EQ(InStep.f_Groups("gus"), "Ops;");
		ASSERT_EQ(InStep.f_Resource("gus").at(5), "73");
		W.f_NewMails();
		// What a completed run would change: gus disabled, hal new.
		g_pSlapd->f_ModifyLdif("dn: cn=gus,ou=People," + fg_Base(Name) + "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n\n");
		g_pSlapd->f_AddLdif(fg_User(Name, "hal"));
		if (!Case.m_bConnected)
			W.f_Connection().f_Close(); // as a failed cycle leaves it

		uint32_t Code = 0;
		double Seconds = 0.0;
		// The server's process state when frozen and when the run ended: what shows a freeze that did
		// not hold.
		std::string StateAtFreeze, StateAtEnd;
		{
			std::optional<NVelTest::CFrozenSlapd> Frozen;
			std::string const Parent = fg_Base(Name);
			// The user search and the group search come first; the one-level search below the case's
			// own ou is the batch of Ops's member that the user search did not return.
			auto fObserve = [&](CStr const &_BaseDN, CStr const &_Scope)
			{
				if (!Frozen && fg_Std(_BaseDN) == Parent && fg_Std(_Scope) == "OneLevel")
				{
					Frozen.emplace(*g_pSlapd, 2 * Case.m_Bound);
					StateAtFreeze = g_pSlapd->f_ProcessState();
					W.f_Connection().f_SetTimeLimitCeiling(c_FrozenPageSeconds);
				}
			};
			if (Case.m_bAtFirstBatch)
			{
				W.f_Connection().f_SetQueryObserver([pObserve = &fObserve](CStr const &_BaseDN, CStr const &_Scope) { (*pObserve)(_BaseDN, _Scope); });
			}
			else
			{
				Frozen.emplace(*g_pSlapd, 2 * Case.m_Bound);
				StateAtFreeze = g_pSlapd->f_ProcessState();
				W.f_Connection().f_SetTimeLimitCeiling(c_FrozenPageSeconds);
			}
			auto Start = std::chrono::steady_clock::now();
			try
			{
				W.f_Run();
			}
			catch (CLDAPException const &_Exception)
			{
				Code = _Exception.f_GetErrorCode();
			}
			Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
			StateAtEnd = g_pSlapd->f_ProcessState();
			W.f_Connection().f_SetQueryObserver({});
			W.f_Connection().f_SetTimeLimitCeiling(0);
			ASSERT_TRUE(Frozen.has_value()) << "never frozen";
			EXPECT_FALSE(Frozen->f_ThawedByWatchdog());
		}
		EXPECT_LT(Seconds, Case.m_Bound);
		std::string Recorded;
		for (auto const &Error : W.m_pHost->m_Errors)
			Recorded += "\n  " + Error;
		SCOPED_TRACE("the run took " + std::to_string(Seconds) + " s; the server's process state when frozen " + StateAtFreeze + ", when the run ended "
			+ StateAtEnd + "; the errors the run recorded:" + (Recorded.empty() ? std::string(" none") : Recorded));
		EXPECT_EQ(StateAtFreeze, "T");
		CServerState State = W.f_State();
		EXPECT_EQ(State.m_Lines, InStep.m_Lines);
		EXPECT_EQ(State.m_GroupMap, InStep.m_GroupMap);
		EXPECT_EQ(State.m_Definition, InStep.m_Definition);
		if (Case.m_bConnected)
		{
			EXPECT_EQ(Code, uint32_t(LDAP_TIMEOUT));
			W.f_Connection().f_Close(); // what the cycle does after a failed search
		}
		else
		{
			EXPECT_EQ(Code, 0u);
			EXPECT_NE(fg_Std(W.m_pSync->f_LastRunEndedEarly()), "");
			EXPECT_EQ(W.m_pHost->m_nEarlyRetries, 1);
			std::vector<CMail> Mails = W.f_NewMails();
			ASSERT_EQ(Mails.size(), 1u);
			EXPECT_EQ(Mails[0].m_Subject, "Corvane Auth Integration LDAP Login Error Report");
			EXPECT_NE(Mails[0].m_Text.find("ldap_bind_s failed"), std::string::npos) << Mails[0].m_Text;
		}

		W.f_Run();
		EXPECT_EQ(fg_Std(W.m_pSync->f_LastRunEndedEarly()), "");
		EXPECT_TRUE(W.m_pSync->f_ReadCompleteness().f_IsComplete());
		State = W.f_State();
		EXPECT_EQ(State.f_Resource("gus").at(5), "72") << "disabled now";
		EXPECT_FALSE(State.f_Resource("hal").empty());
	}
}

namespace
{
	struct CLostAnswerCase
	{
		char const *m_pName;
		// The simulator's control that makes the fault, armed before the faulty run.
		std::string m_Fault;
		bool m_bPairByName;
		bool m_bRestart; // the service restarted between the faulty run and the next
		bool m_bGhost;   // gia's ghost resource is converted in the faulty run
	};

	std::string fg_LoseAnswer(char const *_pCall, char const *_pThen)
	{
		return std::string(R"({"control":"lose_answer","call":")") + _pCall + R"(","times":1,"then":")" + _pThen + R"("})";
	}
	std::string fg_Force(char const *_pCall)
	{
		return std::string(R"({"control":"force_error","call":")") + _pCall + R"(","code":12,"times":1})";
	}

	// The case's settings with welcome mails to the users (their text names the account and its
	// password), and pairing by name as the case says.
	std::string fg_LostAnswerSettings(std::string const &_Case, bool _bPairByName)
	{
		std::string Settings = fg_ServerNode(g_pSlapd->f_Port(), fg_GroupNode(_Case) + fg_UserNode(fg_PeopleNode(_Case)));
		fg_ReplaceAll(Settings, "\t\tSendPasswordEmailToResource 0\n",
			"\t\tSendPasswordEmailToResource 1\n\t\tWelcomeSubject Welcome\n\t\tWelcomeText \"Account {2} password {3}\"\n"
				+ std::string(_bPairByName ? "" : "\t\tAutoAssignAlreadyCreatedCorvaneResources 0\n"));
		if (!_bPairByName)
			fg_ReplaceAll(Settings, "\t\tResourceAssignAttribute member\n", "\t\tResourceAssignAttribute member\n\t\tAutoAssignAlreadyCreatedCorvaneResourceGroups 0\n");
		return Settings;
	}
}

TEST(SyncPartialRead, LostAnswerOfACreationLeavesOneAccountAndOneMail)
{
	ASSERT_NE(g_pSlapd, nullptr);
	std::vector<CLostAnswerCase> const Cases = {
		{"creation, answer kept back, pairing by name", fg_LoseAnswer("ResourceCreate", "silence"), true, false, false},
		{"creation, answer kept back, no pairing by name, restart", fg_LoseAnswer("ResourceCreate", "silence"), false, true, false},
		{"creation, session dropped, no pairing by name", fg_LoseAnswer("ResourceCreate", "drop"), false, false, false},
		{"creation refused: the record finds nothing and the account is made once", fg_Force("ResourceCreate"), false, false, false},
		{"group creation, answer kept back, pairing by name", fg_LoseAnswer("ResourceGroupCreate", "silence"), true, false, false},
		{"group creation, session dropped, no pairing by name, restart", fg_LoseAnswer("ResourceGroupCreate", "drop"), false, true, false},
		{"two groups created, the second one's next call fails", R"({"control":"force_error","call":"ResourceGroupGetProperties","code":12,"times":1,"after":1})",
			false, false, false},
		{"ghost conversion, answer kept back, restart", fg_LoseAnswer("ResourceSetProperties", "silence"), false, true, true},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		static int s_iCase = 0;
		std::string const Name = "lost" + std::to_string(++s_iCase);
		CWorld W(Name, {}, fg_LostAnswerSettings(Name, Case.m_bPairByName));
		W.f_At(0);
		std::vector<std::string> Users = {"ann", "bob"};
		std::string Ldif = fg_User(Name, "ann") + fg_User(Name, "bob") + fg_Group(Name, "Dev", {"ann"}) + fg_Group(Name, "Ops", {"bob"});
		if (Case.m_bGhost)
		{
			Users.push_back("gia");
			Ldif += fg_User(Name, "gia");
			W.m_Server.f_ControlOk(R"({"control":"add_resource","name":"gia","type":2,"email":"gia@corp.test"})");
		}
		g_pSlapd->f_AddLdif(Ldif);

		// The faulty run: the session's calls time out after 3 s (the service's 30 s).
		W.m_pHost->f_Session()->SessionSetConnectionLostTimeout(3.0);
		W.m_Server.f_ControlOk(Case.m_Fault);
		bool bEnded = false;
		try
		{
			W.f_Run();
		}
		catch (KVXSdk::KVXSdkException const &)
		{
			bEnded = true;
		}
		EXPECT_TRUE(bEnded) << "the fault did not end the run";
		// The fault was met (used up).
		EXPECT_TRUE(NVelTest::fg_SimReply(W.m_Server, R"({"control":"lose_answer","call":"-","times":0})").f_Find("lost_answers")->f_Members().empty());
		EXPECT_TRUE(NVelTest::fg_SimStateParts(W.m_Server, {"forced_errors"}).f_Find("forced_errors")->f_Members().empty());
		// What the cycle does after a failed call: a new session.
		W.m_pHost->f_CloseSession();
		W.m_pHost->f_OpenSession();
		if (Case.m_bRestart)
			W.f_Restart();

		W.f_At(1);
		W.f_Run();
		W.f_At(2);
		W.f_Run();
		CServerState State = W.f_State();
		EXPECT_EQ(State.f_GroupNames(), (std::vector<std::string>{"Dev", "Ops"}));
		EXPECT_EQ(State.f_Groups("ann"), "Dev;");
		EXPECT_EQ(State.f_Groups("bob"), "Ops;");
		for (char const *pGroup : {"group-Dev", "group-Ops"})
			EXPECT_NE(State.m_GroupMap.find(fg_GUIDText(pGroup)), std::string::npos) << pGroup << " unpaired\n" << State.m_GroupMap;
		size_t nResources = 0;
		for (auto const &Line : State.m_Lines)
			nResources += Line.rfind("R|", 0) == 0;
		EXPECT_EQ(nResources, Users.size()) << "an account was made twice";
		auto Mails = W.f_NewMails();
		for (auto const &User : Users)
		{
			SCOPED_TRACE(User);
			auto Fields = State.f_Resource(User);
			if (Fields.empty())
			{
				ADD_FAILURE() << "no resource";
				continue;
			}
			EXPECT_EQ(Fields[9], "$" + fg_GUIDText(User)) << "not paired";
			EXPECT_EQ(Fields[10], "1");
			EXPECT_EQ(Fields[4], "1") << "not a normal resource";
			// One welcome mail, with the password the server holds.
			std::vector<CMail> Welcome;
			for (auto const &Mail : Mails)
			{
				if (Mail.m_Subject == "Welcome" && Mail.m_To.find(User + "@corp.test") != std::string::npos)
					Welcome.push_back(Mail);
			}
			if (Welcome.size() != 1u)
			{
				ADD_FAILURE() << Welcome.size() << " welcome mails\n" << fg_Texts(Mails);
				continue;
			}
			auto Resource = NKVXSdkStandin::CJsonValue::fs_Parse(W.m_Server.f_ControlOk(R"({"control":"resource","id":)" + Fields[1] + "}"));
			std::string Password = NVelTest::fg_Narrow(Resource.f_Find("resource")->f_Find("password")->f_String());
			size_t At = Welcome[0].m_Text.find("password ");
			ASSERT_NE(At, std::string::npos) << Welcome[0].m_Text;
			EXPECT_EQ(Welcome[0].m_Text.substr(At + 9, 16), Password) << "the mail's password is not the account's";
			EXPECT_EQ(Password.size(), 16u);
		}
		EXPECT_TRUE(W.m_pSync->f_Doubts().f_Records().empty());
		EXPECT_EQ(W.m_pSync->f_Doubts().f_GetInvariantFault(), nullptr);
		if (Case.m_Fault == fg_Force("ResourceCreate"))
		{
			EXPECT_TRUE(W.m_pHost->f_Logged("the server holds no such resource: it is made again"));
		}

		// Nothing is left in doubt: a run changes nothing and mails nothing.
		W.f_At(3);
		W.f_Run();
		EXPECT_EQ(W.f_State().m_Lines, State.m_Lines);
		EXPECT_TRUE(W.f_NewMails().empty());
	}
}
