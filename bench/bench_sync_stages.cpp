// Which stage of a run with nothing changed grows faster than the users: the full synchronisation in
// this process against real peers (the demo's directory settings: subtree queries, recursive groups), at
// two sizes, a first run into an empty server and then a run with nothing changed; each stage's wall
// time and the worker thread's processor time per 1,000 users of the no-change run at the larger size,
// beside the same at the smaller size (ours/other above 1: the stage grows faster than the users).
//
// Sizes: VEL_BENCH_STAGE_USERS and VEL_BENCH_STAGE_SMALL_USERS (default 30,000 and 10,000) users, a tenth
// as many groups of ten. The first runs dominate the case's time (every creation is a call to the
// simulated server): about a minute per 5,000 users here.

#include "bench_runner.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/test/sync_scenario_host.h"
#include "testenv/flat_directory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
	std::string fg_Settings(int _Port)
	{
		std::string Suffix = NVelTest::CSlapd::mc_pSuffix;
		return "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(_Port)
			+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + NVelTest::CSlapd::mc_pRootDN + ":"
			+ NVelTest::CSlapd::mc_pRootPassword + "\"\n\tAutocreateResourceGroups\n\t{\n\t\tSearchBase \"ou=Groups," + Suffix
			+ "\"\n\t\tSearchScope SubTree\n\t\tSearchFilter \"(objectClass=groupOfNames)\"\n\t\tResourceGroupNameAttribute cn\n"
			  "\t\tResourceAssignAttribute member\n\t\tResourceGroupGUIDAttribute objectGUID\n\t\tResourceAssignGUIDAttribute objectGUID\n"
			  "\t\tResourceAssignRecursive 1\n\t}\n\tAutocreateResources\n\t{\n\t\tSearchBase \"ou=People,"
			+ Suffix
			+ "\"\n\t\tSearchScope SubTree\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n\t\tEmailAttribute mail\n\t\tResourceNameAttribute "
			  "\"sAMAccountName;cn\"\n\t\tResourceGUIDAttribute objectGUID\n\t\tDisabledAttribute userAccountControl\n\t\tDisabledAttributeFlag 2\n"
			  "\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n\t}\n}\n";
	}

	int fg_Users(char const *_pVariable, int _Default)
	{
		char const *pValue = std::getenv(_pVariable);
		return pValue && std::atoi(pValue) > 0 ? std::atoi(pValue) : _Default;
	}

	struct CSizeRun
	{
		int m_nUsers = 0;
		double m_First = 0.0;
		double m_NoChange = 0.0;
		int64_t m_Writes = -1;
		std::vector<NAuthIntegration::CSyncStageClock::CStage> m_Stages;
	};

	CSizeRun fg_Run(int _nUsers)
	{
		CSizeRun Run;
		Run.m_nUsers = _nUsers;
		NVelTest::CSlapd Slapd;
		Slapd.f_AddLdif(NVelTest::fg_FlatDirectoryLdif(_nUsers, _nUsers / 10));
		NVelTest::CSimServer Server;
		Server.f_ControlOk(R"({"control":"persist","on":false})");
		Server.f_ControlOk(R"({"control":"set_default","identifier":"corvane.authintegration","path":"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton","value":"Unset"})");
		NVel::NQE::CQEEmailSMTP Mailer; // never started: no mail is sent (welcome mails are off, no admin address)
		NSyncTest::CScenarioHost Host(Server, Mailer, fg_Settings(Slapd.f_Port()));
		Host.m_AdminAddress = "";
		NAuthIntegration::CDirectorySync Sync(Host);
		double Start = NVelBench::fg_Now();
		Sync.f_FullSync();
		Run.m_First = NVelBench::fg_Now() - Start;
		Server.f_ControlOk(R"({"control":"writes","reset":true})");
		Start = NVelBench::fg_Now();
		Sync.f_FullSync();
		Run.m_NoChange = NVelBench::fg_Now() - Start;
		Run.m_Writes = NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"writes"})"), "writes");
		Run.m_Stages = Sync.f_StageClock().f_Stages();
		if (!Sync.f_LastRunEndedEarly().f_IsEmpty())
			NVelBench::fg_Fail("  sync stages: the %d-user run ended early: %s\n", _nUsers, NSyncTest::fg_Std(Sync.f_LastRunEndedEarly()).c_str());
		return Run;
	}

	NAuthIntegration::CSyncStageClock::CStage fg_Stage(CSizeRun const &_Run, char const *_pName)
	{
		for (auto const &Stage : _Run.m_Stages)
		{
			if (std::strcmp(Stage.m_pName, _pName) == 0)
				return Stage;
		}
		return {};
	}
}

VEL_BENCH(sync_stages)
{
	int nSmall = fg_Users("VEL_BENCH_STAGE_SMALL_USERS", 10000);
	int nLarge = fg_Users("VEL_BENCH_STAGE_USERS", 30000);
	try
	{
		CSizeRun Small = fg_Run(nSmall);
		CSizeRun Large = fg_Run(nLarge);
		char What[200];
		std::printf("  sync stages: %d users against %d; figures per 1,000 users of the no-change run\n", nLarge, nSmall);
		for (CSizeRun const *pRun : {&Small, &Large})
		{
			snprintf(What, sizeof(What), "sync stages %d users: writes of the no-change run (must be 0)", pRun->m_nUsers);
			NVelBench::fg_Note(What, double(pRun->m_Writes), "writes");
			snprintf(What, sizeof(What), "sync stages %d users: first run", pRun->m_nUsers);
			NVelBench::fg_Note(What, pRun->m_First, "s");
		}
		double const SmallK = nSmall / 1000.0, LargeK = nLarge / 1000.0;
		NVelBench::fg_Report("sync stages no-change run, per 1,000 users", Large.m_NoChange / LargeK, "the smaller size", Small.m_NoChange / SmallK, "s");
		double CpuSmall = 0.0, CpuLarge = 0.0;
		for (auto const &Stage : Large.m_Stages)
		{
			auto SmallStage = fg_Stage(Small, Stage.m_pName);
			CpuSmall += SmallStage.m_CpuSeconds;
			CpuLarge += Stage.m_CpuSeconds;
			// Stages that take under a millisecond per 1,000 users at both sizes are only listed.
			if (Stage.m_Seconds / LargeK < 0.001 && SmallStage.m_Seconds / SmallK < 0.001)
			{
				std::printf("  sync stages %-34s under 1 ms per 1,000 users at both sizes\n", Stage.m_pName);
				continue;
			}
			snprintf(What, sizeof(What), "sync stages %s: wall", Stage.m_pName);
			NVelBench::fg_Report(What, Stage.m_Seconds / LargeK * 1000.0, "the smaller size", SmallStage.m_Seconds / SmallK * 1000.0, "ms");
			snprintf(What, sizeof(What), "sync stages %s: thread CPU", Stage.m_pName);
			NVelBench::fg_Report(What, Stage.m_CpuSeconds / LargeK * 1000.0, "the smaller size", SmallStage.m_CpuSeconds / SmallK * 1000.0, "ms");
		}
		NVelBench::fg_Report("sync stages no-change run: thread CPU per 1,000 users", CpuLarge / LargeK * 1000.0, "the smaller size", CpuSmall / SmallK * 1000.0, "ms");
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("sync_stages: %s\n", _Exception.what());
	}
}
