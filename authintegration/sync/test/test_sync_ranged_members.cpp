// Group members of a directory that hands out large attributes in ranges, as a domain controller
// does: slapd behind the ranging proxy (testenv/range_proxy.h) with a limit of a few values, so that
// every group of the case needs several follow-ups, and whole runs against the simulated server. The
// server's groups must hold every member; when the ranges of a group cannot be completed, the group is
// a failed read: its removals are held (a member that really left stays until a complete read), the
// other groups go ahead, and the error names the group and what went wrong.
//
// The case's directory: People u00 .. u29; below ou=Groups "big" (all 30), "outer" (big), "nested"
// (the group "inner" of ou=Inner, which the group search does not return, and u28, u29) and "small"
// (u27 .. u29); "inner" holds everyone too. The user node reads the people, or the users through the groups (then its
// member values, and at a limit of 1 every entry's objectClass values, are ranged too).

#include "authintegration/sync/directory_sync.h"

#include "sync_scenario_host.h"
#include "testenv/range_proxy.h"
#include "testenv/sim_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace NSyncTest;
using NVelTest::CRangeProxy;
using NVelTest::CSimServer;
using NVelTest::CSlapd;

namespace
{
	constexpr int mc_nPeople = 30;

	CSlapd *g_pSlapd = nullptr;

	class CPeers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pSlapd = std::make_unique<CSlapd>();
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pSlapd = m_pSlapd.get();
		}
		void TearDown() override
		{
			g_pSlapd = nullptr;
			m_pSlapd.reset();
		}

	private:
		std::unique_ptr<CSlapd> m_pSlapd;
	};
	auto *g_pEnvironment = ::testing::AddGlobalTestEnvironment(new CPeers);

	std::string fg_Base(std::string const &_Case)
	{
		return "ou=" + _Case + "," + CSlapd::mc_pSuffix;
	}

	std::string fg_Person(int _Index)
	{
		char Name[8];
		snprintf(Name, sizeof(Name), "u%02d", _Index);
		return Name;
	}

	std::string fg_GUID(std::string const &_Case, std::string const &_Name)
	{
		std::string Key = _Case + "/" + _Name;
		std::string Bytes(16, '\0');
		for (size_t i = 0; i < Key.size(); ++i)
			Bytes[i % 16] = char(uint8_t(Bytes[i % 16]) * 31 + uint8_t(Key[i]) + 0x80);
		return CSlapd::fs_Base64(Bytes);
	}

	std::string fg_Group(std::string const &_Case, std::string const &_DN, std::string const &_Name, std::vector<std::string> const &_Members)
	{
		std::string Ldif = "dn: " + _DN + "\nobjectClass: groupOfNames\nobjectClass: directoryAccount\ncn: " + _Name + "\nobjectGUID:: " + fg_GUID(_Case, _Name)
			+ "\n";
		for (auto const &Member : _Members)
			Ldif += "member: " + Member + "\n";
		return Ldif + "\n";
	}

	class CWorld
	{
	public:
		// _bUsersThroughGroups: the user node reads the users of the groups (objectClass and member of
		// every entry on its way); otherwise the people below ou=People.
		CWorld(std::string const &_Case, int _Limit, bool _bUsersThroughGroups)
			: m_Case(_Case)
			, m_Proxy(g_pSlapd->f_Port(), _Limit)
		{
			std::string Base = fg_Base(_Case);
			std::string Ldif = "dn: " + Base + "\nobjectClass: organizationalUnit\nou: " + _Case + "\n\n";
			for (char const *pUnit : {"People", "Groups", "Inner"})
				Ldif += "dn: ou=" + std::string(pUnit) + "," + Base + "\nobjectClass: organizationalUnit\nou: " + pUnit + "\n\n";
			for (int i = 0; i < mc_nPeople; ++i)
			{
				std::string Name = fg_Person(i);
				Ldif += "dn: " + f_PersonDN(i) + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + Name + "\nsn: " + Name
					+ "\nsAMAccountName: " + Name + "\nmail: " + Name + "@corp.test\nuserAccountControl: 512\nobjectGUID:: " + fg_GUID(_Case, Name) + "\n\n";
			}
			std::vector<std::string> All, Inner, Small;
			for (int i = 0; i < mc_nPeople; ++i)
				All.push_back(f_PersonDN(i));
			for (int i = 0; i < mc_nPeople; ++i)
				Inner.push_back(f_PersonDN(i));
			for (int i = 27; i < 30; ++i)
				Small.push_back(f_PersonDN(i));
			Ldif += fg_Group(_Case, f_GroupDN("big"), "big", All) + fg_Group(_Case, f_InnerDN(), "inner", Inner)
				+ fg_Group(_Case, f_GroupDN("nested"), "nested", {f_InnerDN(), f_PersonDN(28), f_PersonDN(29)}) + fg_Group(_Case, f_GroupDN("small"), "small", Small)
				+ fg_Group(_Case, f_GroupDN("outer"), "outer", {f_GroupDN("big")});
			g_pSlapd->f_AddLdif(Ldif);

			std::string UserNode = "\t\tEmailAttribute mail\n\t\tResourceNameAttribute sAMAccountName\n\t\tDisabledAttribute userAccountControl\n"
								   "\t\tDisabledAttributeFlag 2\n\t\tResourceGUIDAttribute objectGUID\n\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n";
			std::string Settings = "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(m_Proxy.f_Port())
				+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + CSlapd::mc_pRootDN + ":" + CSlapd::mc_pRootPassword
				+ "\"\n\tAutocreateResourceGroups\n\t{\n\t\tSearchBase \"ou=Groups," + Base
				+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=groupOfNames)\"\n\t\tResourceGroupNameAttribute cn\n"
				  "\t\tResourceAssignAttribute member\n\t\tResourceGroupGUIDAttribute objectGUID\n\t\tResourceAssignGUIDAttribute objectGUID\n\t}\n"
				  "\tAutocreateResources\n\t{\n"
				+ (_bUsersThroughGroups ? "\t\tSearchBase \"ou=Groups," + Base
						+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=groupOfNames)\"\n\t\tResolveGroupsRecursively 1\n"
						  "\t\tRecursiveResourceObjectClass inetOrgPerson\n\t\tRecursiveGroupObjectClass groupOfNames\n"
									   : "\t\tSearchBase \"ou=People," + Base + "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n")
				+ UserNode + "\t}\n}\n";
			m_pHost = std::make_unique<CScenarioHost>(m_Server, m_Mailer, Settings);
			m_pHost->m_bMailReports = false;
			m_pSync = std::make_unique<CDirectorySync>(*m_pHost);
		}

		std::string f_PersonDN(int _Index) const
		{
			return "cn=" + fg_Person(_Index) + ",ou=People," + fg_Base(m_Case);
		}
		std::string f_GroupDN(std::string const &_Name) const
		{
			return "cn=" + _Name + ",ou=Groups," + fg_Base(m_Case);
		}
		std::string f_InnerDN() const
		{
			return "cn=inner,ou=Inner," + fg_Base(m_Case);
		}

		CLDAPConnection &f_Connection()
		{
			return *m_pHost->f_PrimaryConnections().f_GetFirstMember();
		}

		void f_Run()
		{
			m_pHost->m_Errors.clear();
			m_pSync->f_FullSync();
			EXPECT_EQ(m_pSync->f_LastRunEndedEarly().f_GetLen(), 0) << fg_Std(m_pSync->f_LastRunEndedEarly());
			EXPECT_EQ(m_pSync->f_Tables().f_GetInvariantFault(), nullptr);
			EXPECT_EQ(m_pSync->f_ReadCompleteness().f_GetInvariantFault(), nullptr);
			EXPECT_EQ(f_Connection().f_GetInvariantFault(), nullptr);
		}

		// group name -> the names of its member resources; "<resources>" -> every resource, "<locked>" ->
		// the locked ones.
		std::map<std::string, std::set<std::string>> f_Server()
		{
			std::map<std::string, std::set<std::string>> Server;
			std::map<std::string, std::string> Groups;
			auto Summary = NKVXSdkStandin::CJsonValue::fs_Parse(m_Server.f_ControlOk(R"({"control":"summary"})"));
			std::vector<std::vector<std::string>> Resources;
			for (auto const &Line : Summary.f_Find("lines")->f_Array())
			{
				auto Fields = NVelTest::fg_Split(NVelTest::fg_Narrow(Line.f_String()), '|');
				if (Fields[0] == "G")
				{
					Groups[Fields[1]] = Fields[2];
					Server[Fields[2]];
				}
				else
					Resources.push_back(Fields);
			}
			for (auto const &Fields : Resources)
			{
				Server["<resources>"].insert(Fields[2]);
				if (Fields[7] != "0")
					Server["<locked>"].insert(Fields[2]);
				if (!Fields[8].empty())
				{
					for (auto const &Id : NVelTest::fg_Split(Fields[8], ','))
						Server[Groups[Id]].insert(Fields[2]);
				}
			}
			return Server;
		}

		std::string m_Case;
		CRangeProxy m_Proxy;
		CSimServer m_Server;
		NVel::NQE::CQEEmailSMTP m_Mailer;
		std::unique_ptr<CScenarioHost> m_pHost;
		std::unique_ptr<CDirectorySync> m_pSync;
	};

	std::set<std::string> fg_People(int _From, int _To, std::set<std::string> const &_Without = {})
	{
		std::set<std::string> People;
		for (int i = _From; i <= _To; ++i)
		{
			if (!_Without.count(fg_Person(i)))
				People.insert(fg_Person(i));
		}
		return People;
	}
}

// Every member of every group reaches the server, for limits that range the members (and at 1 also
// each entry's object classes) into many pieces; the follow-ups are counted at the connection.
TEST(SyncRangedMembers, EveryMemberReachesTheServer)
{
	for (int Limit : {1, 4})
	{
		std::string Case = "Whole" + std::to_string(Limit);
		SCOPED_TRACE(Case);
		CWorld World(Case, Limit, Limit == 1);
		World.f_Run();
		auto Server = World.f_Server();
		EXPECT_EQ(Server["<resources>"], fg_People(0, mc_nPeople - 1));
		EXPECT_EQ(Server["big"], fg_People(0, mc_nPeople - 1));
		EXPECT_EQ(Server["outer"], fg_People(0, mc_nPeople - 1));
		EXPECT_EQ(Server["nested"], fg_People(0, mc_nPeople - 1));
		EXPECT_EQ(Server["small"], fg_People(27, 29));
		EXPECT_TRUE(World.m_pHost->m_Errors.empty()) << World.m_pHost->m_Errors.front();
		// At least big's follow-ups (twice when the users are read through the groups).
		EXPECT_GE(World.f_Connection().f_GetRangeRequests(), (Limit == 1 ? 2 : 1) * ((mc_nPeople - 1) / Limit));
		EXPECT_EQ(World.m_Proxy.f_FollowUps(), World.f_Connection().f_GetRangeRequests());
	}
}

// Ranges that cannot be completed (the proxy's follow-ups never advance) for a group the search
// returns (big, also below outer) and for one only a member read meets (inner, below nested): each is
// a failed read that names the group; members who left are not removed from any group above while it lasts, nobody is
// locked, and a group read whole (small) loses its leaver on time. Once the ranges work again, the
// removals follow.
TEST(SyncRangedMembers, GroupsThatCannotBeReadWholeHoldTheirRemovals)
{
	// A limit near the groups' sizes: what a cut-short group lacks is not a sharp fall of its members,
	// which would hold its removals by itself; only its failed read does.
	CWorld World("Held", 27, false);
	World.f_Run();
	auto Before = World.f_Server();
	ASSERT_EQ(Before["big"], fg_People(0, mc_nPeople - 1));

	// u00 leaves big, u05 leaves inner (so nested), u27 leaves small; the follow-ups fail from now on.
	auto fRemove = [&](std::string const &_Group, int _Person) {
		g_pSlapd->f_ModifyLdif("dn: " + _Group + "\nchangetype: modify\ndelete: member\nmember: " + World.f_PersonDN(_Person) + "\n\n");
	};
	fRemove(World.f_GroupDN("big"), 0);
	fRemove(World.f_InnerDN(), 5);
	fRemove(World.f_GroupDN("small"), 27);
	World.m_Proxy.f_SetFault("stuck", "member");

	std::string const Reason = "' - the values of member could not be read whole: the answer to 'member;range=27-*' starts at 0, not at 27";
	for (int Run = 1; Run <= 3; ++Run)
	{
		SCOPED_TRACE("run " + std::to_string(Run) + " with the fault");
		World.f_Run();
		auto Server = World.f_Server();
		EXPECT_EQ(Server["big"], fg_People(0, mc_nPeople - 1));
		EXPECT_EQ(Server["outer"], fg_People(0, mc_nPeople - 1));
		EXPECT_EQ(Server["nested"], fg_People(0, mc_nPeople - 1));
		EXPECT_EQ(Server["small"], Run == 1 ? fg_People(27, 29) : fg_People(28, 29)) << "read whole: removed after two runs";
		EXPECT_EQ(Server["<locked>"], std::set<std::string>());
		auto const &Errors = World.m_pHost->m_Errors;
		for (std::string const &DN : {World.f_GroupDN("big"), World.f_InnerDN()})
		{
			std::string Expected = "LDAP Server: '127.0.0.1' BaseDN: '" + DN + Reason;
			EXPECT_NE(std::find(Errors.begin(), Errors.end(), Expected), Errors.end()) << Expected;
		}
	}

	World.m_Proxy.f_SetFault("none");
	for (int Run = 1; Run <= 2; ++Run)
	{
		SCOPED_TRACE("run " + std::to_string(Run) + " without the fault");
		World.f_Run();
		EXPECT_TRUE(World.m_pHost->m_Errors.empty()) << World.m_pHost->m_Errors.front();
	}
	auto After = World.f_Server();
	EXPECT_EQ(After["big"], fg_People(1, mc_nPeople - 1));
	EXPECT_EQ(After["outer"], fg_People(1, mc_nPeople - 1));
	EXPECT_EQ(After["nested"], fg_People(0, mc_nPeople - 1, {"u05"}));
	EXPECT_EQ(After["small"], fg_People(28, 29));
	EXPECT_EQ(After["<locked>"], std::set<std::string>());
}
