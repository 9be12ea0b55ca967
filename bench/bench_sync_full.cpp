#include "bench_runner.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/test/sync_scenario_host.h"
#include "testenv/flat_directory.h"

#include <cstdlib>
#include <string>

// A full synchronisation of a flat directory (users, and groups of ten members each) into an empty
// simulated server, then a run with nothing changed: the wall time of each, the server writes of the
// second (must be 0), and the no-change run beside the reading stages alone (the floor: a run that
// changes nothing cannot cost less than reading both sides).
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

		double Start = NVelBench::fg_Now();
		Sync.f_FullSync();
		double Full = NVelBench::fg_Now() - Start;

		Server.f_ControlOk(R"({"control":"writes","reset":true})");
		Start = NVelBench::fg_Now();
		Sync.f_FullSync();
		double NoChange = NVelBench::fg_Now() - Start;
		int64_t Writes = NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"writes"})"), "writes");

		Start = NVelBench::fg_Now();
		bool bRead = Sync.f_RunReadingStages();
		double Reading = NVelBench::fg_Now() - Start;

		NVelBench::fg_Note("sync users", double(nUsers), "users");
		NVelBench::fg_Note("sync groups", double(nGroups), "groups");
		NVelBench::fg_Note("sync first run into an empty server", Full, "s");
		NVelBench::fg_Note("sync server writes of the no-change run (must be 0)", double(Writes), "writes");
		NVelBench::fg_Report("sync no-change run", NoChange, "reading stages alone", Reading, "s");
		if (!bRead)
			printf("sync: the reading stages ended early: %s\n", NSyncTest::fg_Std(Sync.f_LastRunEndedEarly()).c_str());
	}
	catch (std::exception const &_Exception)
	{
		printf("sync_full: %s\n", _Exception.what());
	}
}
