// Members by primary group, against Samba's domain controller (testenv/samba_dc.h) with whole runs
// against the simulated server. The domain's users have "Domain Users" as primary group, which lists
// almost none of them in member; the case adds "Primary Crew" (field201-field203 made primary members,
// field204 a plain one) and "Crew Outer", which nests it. The group node searches the domain root with
// the domain's name resolving, as in a real domain (the search carries the domain-scope control); the
// user node reads OU=Field. Each group on the server must hold, member for member, what the directory
// says: its member values and the entries whose primaryGroupID is its RID, through the nesting, among
// the users that have a resource. A failed read of the primary members holds the group's removals and
// those of the groups above it, and nothing else.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/reading/sync_primary_groups.h"

#include "sync_scenario_host.h"
#include "testenv/program_peer.h"
#include "testenv/range_proxy.h"
#include "testenv/samba_dc.h"
#include "testenv/sim_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace NSyncTest;
using NVelTest::CRangeProxy;
using NVelTest::CSambaDC;
using NVelTest::CSimServer;

namespace
{
	NVelTest::TCProgramPeer<CSambaDC> g_Dc;

	constexpr char const *mc_pGroups = "(|(sAMAccountName=Domain Users)(sAMAccountName=primary-crew)(sAMAccountName=crew-outer)(sAMAccountName=field-team))";
	std::vector<std::string> const mc_Primaries{"field201", "field202", "field203"};

	// The RID of an account (the last sub-authority of its objectSid).
	uint32_t fg_RID(CSambaDC &_Dc, std::string const &_Name)
	{
		auto Entry = _Dc.f_FindAccount(_Name);
		std::string SID = Entry ? Entry->f_Value("objectSid") : std::string();
		if (SID.size() < 12)
			throw std::runtime_error("no objectSid for " + _Name);
		return uint32_t(uint8_t(SID[SID.size() - 4])) | uint32_t(uint8_t(SID[SID.size() - 3])) << 8 | uint32_t(uint8_t(SID[SID.size() - 2])) << 16
			| uint32_t(uint8_t(SID[SID.size() - 1])) << 24;
	}

	// What the directory says each group holds: its member values and the entries whose primaryGroupID is
	// its RID, through nested groups, as sAMAccountNames; read with two searches.
	class CDirectoryGroups
	{
	public:
		explicit CDirectoryGroups(CSambaDC &_Dc)
		{
			for (auto const &Entry : _Dc.f_Search(CSambaDC::mc_pBaseDN, "sub", "(|(objectClass=group)(objectClass=user))",
					 {"member", "objectSid", "sAMAccountName", "primaryGroupID", "objectClass"}))
			{
				std::string DN = NVelTest::CDirectoryEntry::fs_Lower(Entry.m_DN);
				m_Names[DN] = Entry.f_Value("sAMAccountName");
				auto Classes = Entry.f_Values("objectClass");
				if (std::find(Classes.begin(), Classes.end(), "group") != Classes.end())
				{
					std::string SID = Entry.f_Value("objectSid");
					m_Groups[DN] = Entry.f_Values("member");
					m_RIDs[DN] = uint32_t(uint8_t(SID[SID.size() - 4])) | uint32_t(uint8_t(SID[SID.size() - 3])) << 8
						| uint32_t(uint8_t(SID[SID.size() - 2])) << 16 | uint32_t(uint8_t(SID[SID.size() - 1])) << 24;
				}
				else if (!Entry.f_Value("primaryGroupID").empty())
					m_Primary[uint32_t(std::stoul(Entry.f_Value("primaryGroupID")))].push_back(Entry.f_Value("sAMAccountName"));
			}
		}

		std::set<std::string> f_Members(std::string const &_DN, std::set<std::string> &io_Visited) const
		{
			std::set<std::string> Names;
			std::string DN = NVelTest::CDirectoryEntry::fs_Lower(_DN);
			if (!io_Visited.insert(DN).second)
				return Names;
			auto Group = m_Groups.find(DN);
			if (Group == m_Groups.end())
			{
				auto Name = m_Names.find(DN);
				if (Name != m_Names.end())
					Names.insert(Name->second);
				return Names;
			}
			for (auto const &Member : Group->second)
			{
				auto Nested = f_Members(Member, io_Visited);
				Names.insert(Nested.begin(), Nested.end());
			}
			auto Primary = m_Primary.find(m_RIDs.at(DN));
			if (Primary != m_Primary.end())
				Names.insert(Primary->second.begin(), Primary->second.end());
			return Names;
		}

	private:
		std::map<std::string, std::string> m_Names;
		std::map<std::string, std::vector<std::string>> m_Groups;
		std::map<std::string, uint32_t> m_RIDs;
		std::map<uint32_t, std::vector<std::string>> m_Primary;
	};

	class CWorld
	{
	public:
		// A user node alone that expands Crew Outer through its groups (ResolveGroupsRecursively): the resources
		// are the group's members, by member value and by primary group.
		static std::string fs_CrewUsersNode()
		{
			return std::string("\tAutocreateResources\n\t{\n\t\tSearchBase \"") + CSambaDC::mc_pGroupsDN
				+ "\"\n\t\tSearchScope SubTree\n\t\tSearchFilter \"(sAMAccountName=crew-outer)\"\n\t\tResolveGroupsRecursively 1\n"
				  "\t\tResourceNameAttribute sAMAccountName\n\t\tResourceGUIDAttribute objectGUID\n\t\tEmailAttribute mail\n"
				  "\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n\t}\n";
		}

		// _bProxy: the service reads through the ranging proxy (which can refuse searches) in front of the
		// instance, not from the instance itself. _Nodes: the query nodes instead of the group and user nodes.
		explicit CWorld(CSambaDC &_Dc, bool _bProxy, std::string const &_Nodes = std::string())
			: m_Dc(_Dc)
		{
			if (_bProxy)
				m_pProxy = std::make_unique<CRangeProxy>(389, 1000000, std::string(), _Dc.f_Address());
			std::string Server = _bProxy ? "127.0.0.1" : _Dc.f_Address();
			std::string Port = _bProxy ? std::to_string(m_pProxy->f_Port()) : "389";
			std::string Head = "LDAPServer\n{\n\tServers \"" + Server + "\"\n\tServersPort " + Port
				+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + CSambaDC::mc_pServiceDN + ":" + CSambaDC::mc_ServiceAES.m_pPassword
				+ "\"\n";
			std::string Settings = !_Nodes.empty() ? Head + _Nodes + "}\n" : Head + "\tAutocreateResourceGroups\n\t{\n\t\tSearchBase \"" + CSambaDC::mc_pBaseDN + "\"\n\t\tSearchScope SubTree\n\t\tSearchFilter \"" + mc_pGroups
				+ "\"\n\t\tResourceGroupNameAttribute sAMAccountName\n\t\tResourceAssignAttribute member\n\t\tResourceGroupGUIDAttribute objectGUID\n"
				  "\t\tResourceAssignGUIDAttribute objectGUID\n\t\tResourceAssignRecursive 1\n\t}\n\tAutocreateResources\n\t{\n\t\tSearchBase \""
				+ CSambaDC::mc_pFieldDN
				+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(&(objectCategory=person)(objectClass=user))\"\n\t\tResourceNameAttribute sAMAccountName\n"
				  "\t\tResourceGUIDAttribute objectGUID\n\t\tEmailAttribute mail\n\t\tDisabledAttribute userAccountControl\n\t\tDisabledAttributeFlag 2\n"
				  "\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n\t}\n}\n";
			m_pHost = std::make_unique<CScenarioHost>(m_Server, m_Mailer, Settings);
			m_pHost->m_bMailReports = false;
			m_pSync = std::make_unique<CDirectorySync>(*m_pHost);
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

		// group name -> the names of its member resources; "<resources>" -> every resource, "<locked>" -> the locked ones.
		std::map<std::string, std::set<std::string>> f_Server()
		{
			return NVelTest::fg_SimGroupMembers(m_Server);
		}

		// What the directory says the group holds, of the users that have a resource.
		std::set<std::string> f_Expected(CDirectoryGroups const &_Directory, std::string const &_Group, std::set<std::string> const &_Resources)
		{
			std::set<std::string> Visited;
			std::set<std::string> Names;
			for (auto const &Name : _Directory.f_Members(m_Dc.f_DN(_Group), Visited))
			{
				if (_Resources.count(Name))
					Names.insert(Name);
			}
			return Names;
		}

		CSambaDC &m_Dc;
		std::unique_ptr<CRangeProxy> m_pProxy;
		CSimServer m_Server;
		NVel::NQE::CQEEmailSMTP m_Mailer;
		std::unique_ptr<CScenarioHost> m_pHost;
		std::unique_ptr<CDirectorySync> m_pSync;
	};

	// The case's groups, once per instance: Primary Crew with field201-field204 as members, made the primary
	// group of field201-field203, and Crew Outer holding Primary Crew.
	void fg_MakeGroups(CSambaDC &_Dc)
	{
		static bool s_bMade = false;
		if (s_bMade)
			return;
		std::string Crew = std::string("CN=Primary Crew,") + CSambaDC::mc_pGroupsDN;
		std::string Ldif = CSambaDC::fs_LdifLine("dn", Crew) + "objectClass: group\nsAMAccountName: primary-crew\n";
		for (char const *pName : {"field201", "field202", "field203", "field204"})
			Ldif += CSambaDC::fs_LdifLine("member", _Dc.f_DN(pName));
		Ldif += "\n" + CSambaDC::fs_LdifLine("dn", std::string("CN=Crew Outer,") + CSambaDC::mc_pGroupsDN) + "objectClass: group\nsAMAccountName: crew-outer\n"
			+ CSambaDC::fs_LdifLine("member", Crew);
		_Dc.f_Add(Ldif);
		std::string RID = std::to_string(fg_RID(_Dc, "primary-crew"));
		for (auto const &Name : mc_Primaries)
			_Dc.f_Replace(_Dc.f_DN(Name), "primaryGroupID", {RID});
		s_bMade = true;
	}
}

// Primary members on the server, member for member against the directory, run after run: Domain Users
// (almost all of it by primary group), the custom primary group, and the group that nests it. The SID
// parser and the domain of a DN, on the forms the directory gives.
TEST(SyncPrimaryGroups, MembersByPrimaryGroupStayRunAfterRun)
{
	CSambaDC *pDc = g_Dc.f_Get();
	ASSERT_TRUE(pDc);
	fg_MakeGroups(*pDc);
	// AD keeps a primary member out of member: the case is what it claims.
	auto CrewEntry = pDc->f_FindAccount("primary-crew");
	ASSERT_TRUE(CrewEntry);
	EXPECT_EQ(CrewEntry->f_Values("member").size(), 1u);
	auto Users = pDc->f_FindAccount("Domain Users");
	ASSERT_TRUE(Users);
	EXPECT_LT(Users->f_Values("member").size(), 10u);

	auto pName = pDc->f_ResolveDomainName();
	CWorld World(*pDc, false);
	for (int Run = 1; Run <= 3; ++Run)
	{
		SCOPED_TRACE("run " + std::to_string(Run));
		World.f_Run();
		EXPECT_TRUE(World.m_pHost->m_Errors.empty()) << World.m_pHost->m_Errors.front();
		auto Server = World.f_Server();
		auto const &Resources = Server["<resources>"];
		EXPECT_EQ(Resources.size(), 299u);
		EXPECT_TRUE(Server["<locked>"].empty());
		CDirectoryGroups Directory(*pDc);
		for (char const *pGroup : {"Domain Users", "primary-crew", "crew-outer", "field-team"})
			EXPECT_EQ(Server[pGroup], World.f_Expected(Directory, pGroup, Resources)) << pGroup;
		EXPECT_EQ(Server["primary-crew"], (std::set<std::string>{"field201", "field202", "field203", "field204"}));
		EXPECT_EQ(Server["crew-outer"], Server["primary-crew"]);
		// At least the 296 others (field150 is disabled) by their primary group alone.
		EXPECT_GE(Server["Domain Users"].size(), 296u);
	}
	EXPECT_EQ(World.f_Connection().f_GetDomainScope().f_GetState(), CDomainScope::EState_Listed);

	struct CCase
	{
		char const *m_pDN;
		char const *m_pDomain;
	};
	CCase const Cases[] = {
		{"CN=Primary Crew,OU=Groups,DC=samba,DC=test", "DC=samba,DC=test"},
		{"CN=Smith\\, DC=x,OU=Groups,dc=samba,dc=test", "dc=samba,dc=test"},
		{"CN=a\\2C DC=x,DC=corp", "DC=corp"},
		{"DC=samba,DC=test", "DC=samba,DC=test"},
		{"cn=team,ou=People,o=vel", ""},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Std(fg_DomainNamingContext(Case.m_pDN)), Case.m_pDomain) << Case.m_pDN;
	CDomainSID SID;
	std::string Bytes = CrewEntry->f_Value("objectSid");
	ASSERT_TRUE(fg_ParseSID(CStr(CSambaDC::fs_Base64(Bytes).c_str()), SID));
	EXPECT_EQ(SID.m_RID, fg_RID(*pDc, "primary-crew"));
	EXPECT_EQ(SID.m_Domain.size(), Bytes.size() - 5);
	for (char const *pBad : {"", "AQ==", "AQUAAAAAAAUVAAAA", "not base64!"})
		EXPECT_FALSE(fg_ParseSID(CStr(pBad), SID)) << pBad;
}

// The primary members cannot be read (the proxy refuses every search naming primaryGroupID): every group
// of the domain is then a failed read, named in the errors, and holds its removals (a member who left
// Primary Crew, a plain member who left Field Team), as do the groups above; everything else goes ahead
// (a new user is created at once). Once the reads work again, the removals follow.
TEST(SyncPrimaryGroups, FailedReadOfPrimaryMembersHoldsTheGroup)
{
	CSambaDC *pDc = g_Dc.f_Get();
	ASSERT_TRUE(pDc);
	fg_MakeGroups(*pDc);
	CWorld World(*pDc, true);
	World.f_Run();
	auto Before = World.f_Server();
	ASSERT_EQ(Before["primary-crew"], (std::set<std::string>{"field201", "field202", "field203", "field204"}));

	// field203 leaves Primary Crew (its primary group is Domain Users again: it stays there, as a primary
	// member); field010 leaves Field Team, a group of plain members.
	std::string Crew = pDc->f_DN("primary-crew");
	pDc->f_Replace(pDc->f_DN("field203"), "primaryGroupID", {"513"});
	// The former primary group keeps the user as a plain member (as a domain controller does): taken out.
	auto fIsMember = [&] {
		auto Members = pDc->f_FindAccount("primary-crew")->f_Values("member");
		return std::find(Members.begin(), Members.end(), pDc->f_DN("field203")) != Members.end();
	};
	if (fIsMember())
		pDc->f_DeleteValue(Crew, "member", pDc->f_DN("field203"));
	pDc->f_DeleteValue(pDc->f_DN("field-team"), "member", pDc->f_DN("field010"));
	World.m_pProxy->f_SetFault("refuse-search", "primaryGroupID");
	pDc->f_SambaTool("user create field301 Field-pw-301 --userou=OU=Field,OU=People");
	for (int Run = 1; Run <= 3; ++Run)
	{
		SCOPED_TRACE("run " + std::to_string(Run) + " with the fault");
		World.f_Run();
		auto Server = World.f_Server();
		EXPECT_EQ(Server["primary-crew"], Before["primary-crew"]);
		EXPECT_EQ(Server["crew-outer"], Before["crew-outer"]);
		EXPECT_EQ(Server["Domain Users"], Before["Domain Users"]);
		EXPECT_EQ(Server["field-team"], Before["field-team"]);
		EXPECT_EQ(Server["<resources>"].count("field301"), 1u);
		EXPECT_TRUE(Server["<locked>"].empty());
		auto const &Errors = World.m_pHost->m_Errors;
		std::string Expected = "LDAP Server: '127.0.0.1' BaseDN: '" + Crew + "' - the members whose primary group it is could not be read: ";
		EXPECT_TRUE(std::any_of(Errors.begin(), Errors.end(), [&](std::string const &_Error) { return _Error.rfind(Expected, 0) == 0; }))
			<< (Errors.empty() ? std::string("no error") : Errors.front());
	}

	World.m_pProxy->f_SetFault("none");
	for (int Run = 1; Run <= 2; ++Run)
	{
		SCOPED_TRACE("run " + std::to_string(Run) + " without the fault");
		World.f_Run();
		EXPECT_TRUE(World.m_pHost->m_Errors.empty()) << World.m_pHost->m_Errors.front();
	}
	auto After = World.f_Server();
	EXPECT_EQ(After["primary-crew"], (std::set<std::string>{"field201", "field202", "field204"}));
	EXPECT_EQ(After["crew-outer"], After["primary-crew"]);
	EXPECT_EQ(After["Domain Users"].count("field203"), 1u);
	EXPECT_EQ(After["Domain Users"].count("field301"), 1u);
	EXPECT_EQ(After["field-team"].count("field010"), 0u);
	CDirectoryGroups Directory(*pDc);
	for (char const *pGroup : {"Domain Users", "primary-crew", "crew-outer", "field-team"})
		EXPECT_EQ(After[pGroup], World.f_Expected(Directory, pGroup, After["<resources>"])) << pGroup;
	// Put back for the tests after this one.
	if (!fIsMember())
		pDc->f_AddValue(Crew, "member", pDc->f_DN("field203"));
	pDc->f_Replace(pDc->f_DN("field203"), "primaryGroupID", {std::to_string(fg_RID(*pDc, "primary-crew"))});
	pDc->f_AddValue(pDc->f_DN("field-team"), "member", pDc->f_DN("field010"));
	pDc->f_Delete(pDc->f_DN("field301"));
}

// A user node that takes its users from a group's members (ResolveGroupsRecursively) takes the members by
// primary group too, through the nesting: Crew Outer holds Primary Crew, whose member values name only
// field204 once field201-field203 have it as primary group. A failed read of them holds those users.
TEST(SyncPrimaryGroups, UserNodeExpandingAGroupTakesItsPrimaryMembers)
{
	CSambaDC *pDc = g_Dc.f_Get();
	ASSERT_TRUE(pDc);
	fg_MakeGroups(*pDc);
	std::set<std::string> const Crew{"field201", "field202", "field203", "field204"};
	CWorld World(*pDc, true, CWorld::fs_CrewUsersNode());
	World.f_Run();
	EXPECT_TRUE(World.m_pHost->m_Errors.empty()) << World.m_pHost->m_Errors.front();
	EXPECT_EQ(World.f_Server()["<resources>"], Crew);

	World.m_pProxy->f_SetFault("refuse-search", "primaryGroupID");
	for (int Run = 1; Run <= 3; ++Run)
	{
		SCOPED_TRACE("run " + std::to_string(Run) + " with the fault");
		World.f_Run();
		auto Server = World.f_Server();
		EXPECT_EQ(Server["<resources>"], Crew);
		EXPECT_TRUE(Server["<locked>"].empty()) << *Server["<locked>"].begin();
		auto const &Errors = World.m_pHost->m_Errors;
		std::string Expected = "LDAP Server: '127.0.0.1' BaseDN: '" + pDc->f_DN("primary-crew") + "' - the members whose primary group it is could not be read: ";
		EXPECT_TRUE(std::any_of(Errors.begin(), Errors.end(), [&](std::string const &_Error) { return _Error.rfind(Expected, 0) == 0; }))
			<< (Errors.empty() ? std::string("no error") : Errors.front());
	}
	World.m_pProxy->f_SetFault("none");
	World.f_Run();
	EXPECT_TRUE(World.m_pHost->m_Errors.empty()) << World.m_pHost->m_Errors.front();
	EXPECT_TRUE(World.f_Server()["<locked>"].empty());
}
