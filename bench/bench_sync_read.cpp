// Directory synchronisation, reading stages (group map, tables, login check, group and user queries
// with member resolution, server groups and resources) for a generated directory of users and groups
// nested three deep in slapd and as many resources in the simulated server: the reading in one pass
// (attributes with the paged searches) with the members the group search did not return read in
// batches, against the same with each such member read by its own base query, and against the earlier
// reading that read every entry again with a base query, all run here on the same directory and
// server, with the LDAP requests each sends and the time spent inside the LDAP searches; and against
// the command-line client fetching the same entries with the same page size. Also: the
// process's private memory that the run's tables keep. VEL_BENCH_SYNC_USERS sets the number of users
// (groups: one per ten users).

#include "bench_runner.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/test/sync_test_host.h"

#include "testenv/sim_server.h"
#include "testenv/flat_directory.h"
#include "testenv/slapd.h"

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace NAuthIntegration;
using NVelTest::CPeerProcess;
using NVelTest::CSimServer;
using NVelTest::CSlapd;

namespace
{
	// Committed private bytes (the commit charge; Wine leaves PrivateUsage at 0).
	double fg_PrivateBytes()
	{
		PROCESS_MEMORY_COUNTERS Counters{};
		Counters.cb = sizeof(Counters);
		K32GetProcessMemoryInfo(GetCurrentProcess(), &Counters, sizeof(Counters));
		return double(Counters.PagefileUsage);
	}

	double fg_TimeCommand(std::string const &_Command)
	{
		double Start = NVelBench::fg_Now();
		CPeerProcess Command(_Command);
		auto ExitCode = Command.f_WaitExit(600.0);
		double Time = NVelBench::fg_Now() - Start;
		if (!ExitCode || *ExitCode != 0)
			NVelBench::fg_Fail("command failed: %s\n", _Command.c_str());
		return Time;
	}

	std::string fg_GUID(uint32_t _Seed)
	{
		uint32_t State = _Seed * 2654435761u + 977;
		return CSlapd::fs_NextGUID(State);
	}

	// Groups nested three deep: tops hold mids, mids hold lows, lows hold the users, every user in
	// one low group.
	std::string fg_GroupsLdif(int _nUsers, int _nGroups, int &o_nTops, int &o_nMids)
	{
		int nTops = _nGroups / 100 > 0 ? _nGroups / 100 : 1;
		int nMids = _nGroups / 10 > 0 ? _nGroups / 10 : 1;
		int nLows = _nGroups - nTops - nMids;
		if (nLows < 1)
			nLows = 1;
		o_nTops = nTops;
		o_nMids = nMids;
		std::string Ldif = "dn: ou=Groups,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: Groups\n\n";
		auto fGroup = [&](std::string const &_Name, uint32_t _Seed, std::string const &_Members) {
			Ldif += "dn: cn=" + _Name + ",ou=Groups,dc=vel,dc=test\nobjectClass: groupOfNames\nobjectClass: directoryAccount\ncn: " + _Name
				+ "\nobjectGUID:: " + CSlapd::fs_Base64(fg_GUID(_Seed)) + "\n" + _Members + "\n";
		};
		char Name[32];
		for (int i = 0; i < nLows; ++i)
		{
			std::string Members;
			for (int u = i; u < _nUsers; u += nLows)
			{
				snprintf(Name, sizeof(Name), "u%05d", u);
				Members += std::string("member: cn=") + Name + ",ou=People,dc=vel,dc=test\n";
			}
			if (Members.empty())
				Members = "member: cn=u00000,ou=People,dc=vel,dc=test\n";
			snprintf(Name, sizeof(Name), "low%04d", i);
			fGroup(Name, uint32_t(100000 + i), Members);
		}
		for (int i = 0; i < nMids; ++i)
		{
			std::string Members;
			for (int l = i; l < nLows; l += nMids)
			{
				snprintf(Name, sizeof(Name), "low%04d", l);
				Members += std::string("member: cn=") + Name + ",ou=Groups,dc=vel,dc=test\n";
			}
			if (Members.empty())
				Members = "member: cn=low0000,ou=Groups,dc=vel,dc=test\n";
			snprintf(Name, sizeof(Name), "mid%04d", i);
			fGroup(Name, uint32_t(200000 + i), Members);
		}
		for (int i = 0; i < nTops; ++i)
		{
			std::string Members;
			for (int m = i; m < nMids; m += nTops)
			{
				snprintf(Name, sizeof(Name), "mid%04d", m);
				Members += std::string("member: cn=") + Name + ",ou=Groups,dc=vel,dc=test\n";
			}
			snprintf(Name, sizeof(Name), "top%04d", i);
			fGroup(Name, uint32_t(300000 + i), Members);
		}
		return Ldif;
	}
}

VEL_BENCH(sync_read)
{
	int nUsers = NVelTest::fg_SyncBenchUsers();
	int nGroups = nUsers / 10;

	double BuildStart = NVelBench::fg_Now();
	CSlapd Directory;
	Directory.f_AddLdif("dn: cn=svc,dc=vel,dc=test\nobjectClass: person\ncn: svc\nsn: svc\nuserPassword: svc-pw\n\n");
	Directory.f_AddLdif(CSlapd::fs_PeopleLdif("People", nUsers, 0x9e3779b9u, false));
	int nTops = 0;
	int nMids = 0;
	Directory.f_AddLdif(fg_GroupsLdif(nUsers, nGroups, nTops, nMids));

	CSimServer Server;
	Server.f_ControlOk(R"({"control":"add_user","name":"bench","password":"pw"})");
	for (int i = 0; i < nGroups; ++i)
		Server.f_ControlOk("{\"control\":\"add_group\",\"name\":\"group" + std::to_string(i) + "\"}");
	Server.f_ControlOk("{\"control\":\"add_resources\",\"count\":" + std::to_string(nUsers) + ",\"prefix\":\"u\"}");
	NVelBench::fg_Note("sync read: building the directory and the server", NVelBench::fg_Now() - BuildStart, "s");

	KVXSdk::KVXSdkProcessCallback Callback{nullptr, [](void *) {}};
	KVXSdk::KVXSdkSession *pSession =
		KVXSdk::KVXSdkSession::SessionOpen(L"127.0.0.1", Server.f_Port(), L"db", L"bench", L"pw", nullptr, &Callback, L"", NVelBench::fg_StandinFolder(), nullptr);

	std::string Connection = "Servers 127.0.0.1\nServersPort " + std::to_string(Directory.f_Port())
		+ "\nServersSigning 0\nServersEncrypt 0\nBindMethod Simple\nBindDN \"cn=svc,dc=vel,dc=test:svc-pw\"\n";

	// The server side alone: a connection without queries.
	double ServerSide = 0.0;
	{
		NSyncTest::CSyncTestHost Host;
		Host.m_pSession = pSession;
		Host.f_AddConnection(Connection);
		CDirectorySync Sync(Host);
		double ServerStart = NVelBench::fg_Now();
		Sync.f_RunReadingStages();
		ServerSide = NVelBench::fg_Now() - ServerStart;
	}

	std::string const Queries = Connection
		+ "AutocreateResourceGroups\n{\n\tSearchBase \"ou=Groups,dc=vel,dc=test\"\n\tSearchScope OneLevel\n\tSearchFilter \"(objectClass=groupOfNames)\"\n"
		  "\tResourceGroupNameAttribute cn\n\tResourceAssignAttribute member\n\tResourceGroupGUIDAttribute objectGUID\n"
		  "\tResourceAssignGUIDAttribute objectGUID\n}\n"
		  "AutocreateResources\n{\n\tSearchBase \"ou=People,dc=vel,dc=test\"\n\tSearchScope OneLevel\n\tSearchFilter \"(objectClass=inetOrgPerson)\"\n"
		  "\tResourceNameAttribute cn\n\tResourceGUIDAttribute objectGUID\n\tEmailAttribute mail\n}\n";

	// One reading run: its time, the LDAP requests it sent, the member GUIDs it resolved and the memory
	// its tables keep.
	struct CRun
	{
		double m_Seconds = 0.0;
		int64_t m_nRequests = 0;
		double m_LDAPSeconds = 0.0;
		mint m_nMembers = 0;
		double m_MemoryBefore = 0.0;
		double m_MemoryAfter = 0.0;
	};
	auto fRun = [&](bool _bEntryReads, bool _bMemberBatches) {
		NSyncTest::CSyncTestHost Host;
		Host.m_pSession = pSession;
		CLDAPConnection &LDAP = Host.f_AddConnection(Queries);
		CRun Run;
		Run.m_MemoryBefore = fg_PrivateBytes();
		CDirectorySync Sync(Host);
		Sync.f_SetEntryReads(_bEntryReads);
		Sync.f_SetMemberBatches(_bMemberBatches);
		double Start = NVelBench::fg_Now();
		Sync.f_RunReadingStages();
		Run.m_Seconds = NVelBench::fg_Now() - Start;
		Run.m_MemoryAfter = fg_PrivateBytes();
		Run.m_nRequests = LDAP.f_GetSearchRequests();
		Run.m_LDAPSeconds = LDAP.f_GetSearchSeconds();
		for (auto Iterator = Sync.f_Tables().m_LDAPGroups.f_GetIterator(); Iterator; ++Iterator)
			Run.m_nMembers += mint(Iterator.f_GetValue().m_Members.f_GetLen());
		if (Sync.f_Tables().m_LDAPUsers.f_CountNodes() != nUsers || Sync.f_Tables().m_ServerResources.f_CountNodes() != nUsers
			|| !Sync.f_ReadCompleteness().f_IsComplete())
			NVelBench::fg_Fail("sync read: tables incomplete (users %lld, resources %lld, failed reads %lld): %s\n", (long long)Sync.f_Tables().m_LDAPUsers.f_CountNodes(),
				(long long)Sync.f_Tables().m_ServerResources.f_CountNodes(), (long long)Sync.f_ReadCompleteness().f_CountFailedReads(),
				Sync.f_LastRunEndedEarly().f_GetStr());
		return Run;
	};
	CRun EntryReads = fRun(true, false);
	CRun OneByOne = fRun(false, false);
	CRun OnePass = fRun(false, true);
	if (EntryReads.m_nMembers != OnePass.m_nMembers || OneByOne.m_nMembers != OnePass.m_nMembers)
		NVelBench::fg_Fail("sync read: the readings resolved different members (%lld, %lld and %lld)\n", (long long)EntryReads.m_nMembers,
			(long long)OneByOne.m_nMembers, (long long)OnePass.m_nMembers);

	// The command-line client: the same users and groups, pages of the same size, one process each.
	std::string Users = Directory.f_SearchCommand("ou=People,dc=vel,dc=test", int(CLDAPConnection::mc_PageSize))
		+ " -s one '(objectClass=inetOrgPerson)' cn objectGUID mail > /dev/null";
	std::string Groups = Directory.f_SearchCommand("ou=Groups,dc=vel,dc=test", int(CLDAPConnection::mc_PageSize))
		+ " -s one '(objectClass=groupOfNames)' cn objectGUID member > /dev/null";
	double Theirs = NVelBench::fg_TimeBest([&] { fg_TimeCommand(Users); fg_TimeCommand(Groups); }, 3);

	char What[200];
	snprintf(What, sizeof(What), "sync stages 1-4 in one pass, members in batches: %d users, %d groups nested 3 deep (%d top, %d mid)", nUsers,
		nGroups, nTops, nMids);
	NVelBench::fg_Report(What, OnePass.m_Seconds, "the same, each member read by its own base query", OneByOne.m_Seconds);
	NVelBench::fg_Report("sync stages 1-4 in one pass, members in batches", OnePass.m_Seconds, "every entry read again (earlier reading)",
		EntryReads.m_Seconds);
	NVelBench::fg_Report("sync stages 1-4, members in batches: LDAP requests per run", double(OnePass.m_nRequests), "each member read on its own",
		double(OneByOne.m_nRequests), "requests");
	NVelBench::fg_Report("sync stages 1-4, members in batches: LDAP requests per run", double(OnePass.m_nRequests), "every entry read again",
		double(EntryReads.m_nRequests), "requests");
	NVelBench::fg_Report("sync stages 1-4, members in batches: time inside LDAP searches", OnePass.m_LDAPSeconds, "each member read on its own",
		OneByOne.m_LDAPSeconds);
	NVelBench::fg_Report("sync stages 1-4, members in batches: time inside LDAP searches", OnePass.m_LDAPSeconds, "every entry read again",
		EntryReads.m_LDAPSeconds);
	NVelBench::fg_Report("sync stages 1-4 in one pass", OnePass.m_Seconds, "ldapsearch pr=100 of the same entries (2 processes)", Theirs);
	NVelBench::fg_Note("sync read: of which the server's groups and resources (run without queries)", ServerSide, "s");
	NVelBench::fg_Note("sync read: member GUIDs resolved", double(OnePass.m_nMembers), "members");
	NVelBench::fg_Note("sync read: private memory kept by the run's tables", (OnePass.m_MemoryAfter - OnePass.m_MemoryBefore) / (1024.0 * 1024.0), "MB");
	NVelBench::fg_Note("sync read: private memory of the process after the run", OnePass.m_MemoryAfter / (1024.0 * 1024.0), "MB");

	pSession->SessionClose();
	delete pSession;
}
