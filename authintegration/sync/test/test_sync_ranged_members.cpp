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
#include "testenv/file_environment.h"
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
	auto *g_pEnvironment = NVelTest::fg_AddFileEnvironment(new CPeers);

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
			// As the integration does: a code of the connection's own trouble ends the run.
			m_pHost->m_bThrowConnectionErrors = true;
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
			return NVelTest::fg_SimGroupMembers(m_Server);
		}

		std::string m_Case;
		CRangeProxy m_Proxy;
		CSimServer m_Server;
		NVel::NQE::CQEEmailSMTP m_Mailer;
		std::unique_ptr<CScenarioHost> m_pHost;
		std::unique_ptr<CDirectorySync> m_pSync;
	};

	std::string fg_Lines(std::vector<std::string> const &_Lines)
	{
		std::string Text;
		for (auto const &Line : _Lines)
			Text += Line + "\n";
		return Text;
	}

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

// Ranges that cannot be completed, each way a follow-up can fail (it never advances, comes back short,
// malformed or without the values, is refused with any code, or answers without the entry), for a
// group the search returns (big, also below outer) and for one only a member read meets (inner, below
// nested): each is a failed read that names the group, never a member that does not exist; members who
// left are not removed from any group above while it lasts, nobody is locked, the run goes on, and a
// group read whole (small) loses its leaver on time. Once the ranges work again, the removals follow.
TEST(SyncRangedMembers, GroupsThatCannotBeReadWholeHoldTheirRemovals)
{
	struct CCase
	{
		char const *m_pFault;
		// A limit near the groups' sizes: what a cut-short group lacks is then no sharp fall of its
		// members. "short" needs a range between the first and the last.
		int m_Limit;
		std::string m_Reason;
		ULONG m_ErrorCode; // the refusal whose text ends the reason (0: none)
	};
	std::vector<CCase> const Cases = {
		{"stuck", 27, "the answer to 'member;range=27-*' starts at 0, not at 27", 0},
		{"short", 12, "the range 'member;range=12-23' holds 11 values", 0},
		{"malformed", 27, "the range 'member;range=27-x' is malformed", 0},
		{"empty", 27, "the answer to 'member;range=27-*' holds no range of them", 0},
		{"refuse", 27, "the request for 'member;range=27-*' failed: ", LDAP_UNWILLING_TO_PERFORM},
		{"busy", 27, "the request for 'member;range=27-*' failed: ", LDAP_BUSY},
		{"gone", 27, "the request for 'member;range=27-*' failed: ", LDAP_NO_SUCH_OBJECT},
		{"noentry", 27, "the entry was not returned for 'member;range=27-*'", 0},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pFault);
		CWorld World(std::string("Held") + Case.m_pFault, Case.m_Limit, false);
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
		World.m_Proxy.f_SetFault(Case.m_pFault, "member");

		std::string Reason = "' - the values of member could not be read whole: " + Case.m_Reason;
		if (Case.m_ErrorCode)
			Reason += fg_Std(World.f_Connection().f_GetErrorText(Case.m_ErrorCode));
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
				EXPECT_NE(std::find(Errors.begin(), Errors.end(), Expected), Errors.end()) << Expected << "\n" << fg_Lines(Errors);
			}
			// Never a member that names nobody (the groups that could not be read whole are members of others).
			EXPECT_EQ(World.m_pHost->m_StandingBook.f_CountStanding(), 0);
			for (auto const &Line : World.m_pHost->m_Log)
				EXPECT_EQ(Line.find("lists the member"), std::string::npos) << Line;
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
}
