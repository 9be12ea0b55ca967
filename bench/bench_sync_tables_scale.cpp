// The in-memory stages of a run at two sizes: the tables filled as a run fills them (users, resources,
// indexes, pairing, groups of ten with their members' texts shared), the logins' snapshot merged into
// the copy of the run before, the snapshot stored into the state file and the file saved and loaded
// again, and the tables cleared as a run clears them (record by record, a safe point every 256). Each
// per 1,000 users at VEL_BENCH_TABLE_USERS users (default 100,000) beside a tenth as many, the least
// of three rounds each (the machine is shared): above 1, the step grows faster than the users.

#include "bench_runner.h"

#include "authintegration/sync/state/sync_state_file.h"
#include "authintegration/sync/state/user_snapshot.h"
#include "authintegration/sync/state/user_snapshot_file.h"
#include "authintegration/sync/sync_tables.h"
#include "authintegration/sync/sync_text.h"
#include "testenv/temp_folder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace NAuthIntegration;

namespace
{
	std::string fg_GUIDText(int _i)
	{
		char Text[32];
		snprintf(Text, sizeof(Text), "Zm9v%08dYmFyYmF6cXV4==", (_i * 7919) % 100000000);
		return Text;
	}

	enum EStep
	{
		EStep_Fill,
		EStep_Merge,
		EStep_Store,
		EStep_Load,
		EStep_Clear,
		EStep_Count
	};
	char const *const c_pStepNames[EStep_Count] = {"fill the tables", "merge the logins' snapshot", "store and save the state file",
		"load the state file's snapshot", "clear the tables"};

	void fg_Fill(CSyncTables &o_Tables, int _nUsers)
	{
		CUserNodeValues const *pNode = &o_Tables.f_AddUserNode(CUserNodeValues());
		CStr Domain = "vel.test";
		for (int i = 0; i < _nUsers; ++i)
		{
			char Name[16];
			snprintf(Name, sizeof(Name), "u%05d", i);
			CStr GUID(fg_GUIDText(i).c_str());
			CLDAPUserEntry &User = o_Tables.m_LDAPUsers[GUID];
			User.m_Key.m_Domain = Domain;
			User.m_Key.m_Name = CStr(Name);
			User.m_GUID = GUID;
			User.m_Name = User.m_Key.m_Name;
			User.m_Email = CStr((std::string(Name) + "@corp.test").c_str());
			User.m_pNode = pNode;
			o_Tables.m_LDAPUserList.f_InsertLast(&User);
			o_Tables.f_IndexLDAPUserName(User);
		}
		for (int i = 0; i < _nUsers; ++i)
		{
			char Name[16];
			snprintf(Name, sizeof(Name), "u%05d", i);
			CServerResource &Resource = o_Tables.m_ServerResources[i + 1];
			Resource.m_Resource = i + 1;
			Resource.m_Name = CStr(Name);
			Resource.m_Email = CStr((std::string(Name) + "@corp.test").c_str());
			Resource.m_LDAPGUID = CStr(fg_GUIDText(i).c_str());
			Resource.m_CheckButton = 1;
			o_Tables.f_ShareUserTexts(Resource);
			Resource.m_Groups[i / 10 + 1] = 1;
			o_Tables.m_ReadResources.f_InsertLast(&Resource);
			o_Tables.f_IndexServerResourceName(Resource);
			o_Tables.f_IndexResourceLDAPGUID(Resource);
			if (CLDAPUserEntry *pUser = o_Tables.m_LDAPUsers.f_Find(Resource.m_LDAPGUID))
			{
				pUser->m_pResource = &Resource;
				Resource.m_pLDAPUser = pUser;
			}
		}
		for (int g = 0; g < _nUsers / 10; ++g)
		{
			char Name[16];
			snprintf(Name, sizeof(Name), "g%04d", g);
			CStr GUID(fg_GUIDText(_nUsers + g).c_str());
			CLDAPGroupEntry &Group = o_Tables.m_LDAPGroups[GUID];
			Group.m_GUID = GUID;
			Group.m_Key.m_Domain = Domain;
			Group.m_Key.m_Name = CStr(Name);
			Group.m_Name = Group.m_Key.m_Name;
			for (int m = 0; m < 10; ++m)
				Group.m_Members.f_Insert(CStr(fg_GUIDText(g * 10 + m).c_str()));
			NVel::fg_Sort(Group.m_Members);
			o_Tables.f_IndexLDAPGroupName(Group);
		}
		o_Tables.f_ShareMemberTexts([] {});
	}

	// Seconds of each step at one size, the least of three rounds.
	void fg_Measure(int _nUsers, double (&o_Seconds)[EStep_Count])
	{
		for (double &Seconds : o_Seconds)
			Seconds = 1e30;
		NVelTest::CTempFolder Folder;
		CStr Path = NSyncText::fg_Str(Folder.f_WindowsOf("state.dat"));
		CUserSnapshot Snapshot;
		for (int Round = 0; Round < 3; ++Round)
		{
			CSyncTables Tables;
			double Start = NVelBench::fg_Now();
			fg_Fill(Tables, _nUsers);
			double Now = NVelBench::fg_Now();
			o_Seconds[EStep_Fill] = std::min(o_Seconds[EStep_Fill], Now - Start);

			// From the second round on the snapshot holds the round before's copy, as in a run with no change.
			Start = NVelBench::fg_Now();
			Snapshot.f_Merge(
				Tables, [](CLDAPUserEntry const &_User) -> CServerResource const * { return _User.m_pResource; },
				[](CStr const &, CServerResource const *&) { return CUserSnapshot::EMissed_Drop; });
			Now = NVelBench::fg_Now();
			if (Round > 0)
				o_Seconds[EStep_Merge] = std::min(o_Seconds[EStep_Merge], Now - Start);

			CSyncStateFile File;
			File.f_SetPath(Path);
			CStr Error;
			Start = NVelBench::fg_Now();
			fg_StoreUserSnapshot(Snapshot, File);
			bool bSaved = File.f_Save(Error);
			Now = NVelBench::fg_Now();
			o_Seconds[EStep_Store] = std::min(o_Seconds[EStep_Store], Now - Start);

			CSyncStateFile Loaded;
			Loaded.f_SetPath(Path);
			CUserSnapshot Restored;
			CStr Note, Fault;
			mint nAdded = 0;
			Start = NVelBench::fg_Now();
			bool bLoaded = bSaved && Loaded.f_Load(Note) == CSyncStateFile::ELoad_Read && fg_LoadUserSnapshot(Loaded, Restored, nAdded, Fault);
			Now = NVelBench::fg_Now();
			o_Seconds[EStep_Load] = std::min(o_Seconds[EStep_Load], Now - Start);
			if (!bLoaded || nAdded != _nUsers)
				NVelBench::fg_Fail("  sync tables scale: the state file of %d users did not load whole (%s%s)\n", _nUsers, Error.f_GetStr(), Fault.f_GetStr());

			Start = NVelBench::fg_Now();
			Tables.f_Clear([] {});
			Now = NVelBench::fg_Now();
			o_Seconds[EStep_Clear] = std::min(o_Seconds[EStep_Clear], Now - Start);
		}
	}
}

VEL_BENCH(sync_tables_scale)
{
	char const *pValue = std::getenv("VEL_BENCH_TABLE_USERS");
	int nLarge = pValue && std::atoi(pValue) >= 1000 ? std::atoi(pValue) : 100000;
	int nSmall = nLarge / 10;
	try
	{
		double Small[EStep_Count], Large[EStep_Count];
		fg_Measure(nSmall, Small);
		fg_Measure(nLarge, Large);
		char What[160], Other[64];
		snprintf(Other, sizeof(Other), "at %d users", nSmall);
		for (int i = 0; i < EStep_Count; ++i)
		{
			snprintf(What, sizeof(What), "sync tables per 1,000 users, %d: %s", nLarge, c_pStepNames[i]);
			NVelBench::fg_Report(What, Large[i] / (nLarge / 1000.0) * 1000.0, Other, Small[i] / (nSmall / 1000.0) * 1000.0, "ms");
		}
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("sync_tables_scale: %s\n", _Exception.what());
	}
}
