#include "bench_runner.h"
#include "bench_sync_floor.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/test/sync_scenario_host.h"
#include "testenv/flat_directory.h"

#include <cstdlib>
#include <memory>
#include <string>

// A full synchronisation of a flat directory (users, and groups of ten members each) into an empty
// simulated server, then a run with nothing changed: the wall time of each, the server writes of the
// second (must be 0), the no-change run beside the reading stages alone (a run that changes nothing
// cannot cost less than reading both sides), and each run beside its round-trip floor (its LDAP
// requests and SDK calls, counted, each kind timed alone here afterwards: bench_sync_floor.h).
//
// Sizes: VEL_BENCH_SYNC_USERS (default 10,000) users and a tenth as many groups. The case takes
// about five minutes here: every server call is a JSON line over TCP to the Python simulator.

namespace
{
	std::string fg_Settings(int _Port)
	{
		std::string Suffix = NVelTest::CSlapd::mc_pSuffix;
		return "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(_Port)
			+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + NVelTest::CSlapd::mc_pRootDN + ":"
			+ NVelTest::CSlapd::mc_pRootPassword + "\"\n\tAutocreateResourceGroups\n\t{\n\t\tSearchBase \"ou=Groups," + Suffix
			+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=groupOfNames)\"\n\t\tResourceGroupNameAttribute cn\n"
			  "\t\tResourceAssignAttribute member\n\t\tResourceGroupGUIDAttribute objectGUID\n\t\tResourceAssignGUIDAttribute objectGUID\n"
			  "\t\tResourceAssignRecursive 0\n\t}\n\tAutocreateResources\n\t{\n\t\tSearchBase \"ou=People,"
			+ Suffix
			+ "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n\t\tEmailAttribute mail\n\t\tResourceNameAttribute "
			  "sAMAccountName\n\t\tResourceGUIDAttribute objectGUID\n\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n\t}\n}\n";
	}
}

VEL_BENCH(sync_full)
{
	int nUsers = NVelTest::fg_SyncBenchUsers();
	int nGroups = nUsers / 10;
	try
	{
		NVelTest::CSlapd Slapd;
		Slapd.f_AddLdif(NVelTest::fg_FlatDirectoryLdif(nUsers, nGroups));
		NVelTest::CSimServer Server;
		Server.f_ControlOk(R"({"control":"persist","on":false})");
		Server.f_ControlOk(R"({"control":"set_default","identifier":"corvane.authintegration","path":"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton","value":"Unset"})");
		NVel::NQE::CQEEmailSMTP Mailer; // never started: no mail is sent (welcome mails are off, no admin address)
		NSyncTest::CScenarioHost Host(Server, Mailer, fg_Settings(Slapd.f_Port()));
		Host.m_AdminAddress = "";
		NAuthIntegration::CDirectorySync Sync(Host);

		NVelBench::CCallCounts Calls = NVelBench::fg_SimCalls(Server);
		auto pCount = std::make_unique<NVelBench::CLDAPRequestCount>(Host);
		double Start = NVelBench::fg_Now();
		Sync.f_FullSync();
		double Full = NVelBench::fg_Now() - Start;
		NVelBench::CCallCounts FullCalls = NVelBench::fg_CallDelta(Calls, NVelBench::fg_SimCalls(Server));
		int64_t FullBaseReads = pCount->f_BaseReads();
		int64_t FullPages = pCount->f_Pages();

		Server.f_ControlOk(R"({"control":"writes","reset":true})");
		pCount.reset(); // before the next count is made: its end clears the connections' observers
		pCount = std::make_unique<NVelBench::CLDAPRequestCount>(Host);
		Start = NVelBench::fg_Now();
		Sync.f_FullSync();
		double NoChange = NVelBench::fg_Now() - Start;
		NVelBench::CCallCounts NoChangeCalls = NVelBench::fg_SimCalls(Server); // counted from the reset
		int64_t NoChangeBaseReads = pCount->f_BaseReads();
		int64_t NoChangePages = pCount->f_Pages();
		int64_t Writes = NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"writes"})"), "writes");
		pCount.reset();

		Start = NVelBench::fg_Now();
		bool bRead = Sync.f_RunReadingStages();
		double Reading = NVelBench::fg_Now() - Start;

		// Each kind alone, on the same connection, session and server; creations last.
		NVelBench::CRoundTrips RoundTrips;
		std::string const Suffix = NVelTest::CSlapd::mc_pSuffix;
		Host.f_PrimaryConnections().f_ForEach([&](NAuthIntegration::CLDAPConnection &_Connection) {
			if (RoundTrips.m_Page == 0.0)
				RoundTrips.f_TimeLDAP(_Connection, "cn=u00000,ou=People," + Suffix, "ou=People," + Suffix, "(objectClass=inetOrgPerson)");
		});
		RoundTrips.f_TimeSdk(*Host.f_Session(), Host.f_Identifier());

		NVelBench::fg_Note("sync users", double(nUsers), "users");
		NVelBench::fg_Note("sync groups", double(nGroups), "groups");
		NVelBench::fg_Note("sync server writes of the no-change run (must be 0)", double(Writes), "writes");
		NVelBench::fg_Report("sync no-change run", NoChange, "reading stages alone", Reading, "s");
		RoundTrips.f_Print("sync round trip");
		NVelBench::fg_ReportFloor("sync first run into an empty server", Full, RoundTrips.f_Floor(FullCalls, FullBaseReads, FullPages));
		NVelBench::fg_ReportFloor("sync no-change run", NoChange, RoundTrips.f_Floor(NoChangeCalls, NoChangeBaseReads, NoChangePages));
		for (auto const &[Name, Count] : NoChangeCalls)
			printf("  sync no-change run: %s x %lld\n", Name.c_str(), (long long)Count);
		if (!bRead)
			NVelBench::fg_Fail("sync: the reading stages ended early: %s\n", NSyncTest::fg_Std(Sync.f_LastRunEndedEarly()).c_str());
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("sync_full: %s\n", _Exception.what());
	}
}
