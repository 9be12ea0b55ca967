#include "bench_runner.h"

#include "authintegration/sync/state/user_snapshot.h"

#include <string>

// What the logins' snapshot costs a run: merging 10,000 paired LDAP users out of the tables into the
// copy of the run before (all read again, as in a run with no change), beside filling those tables'
// users and resources in memory (the least any run does with them), and one login's look-up in the copy.

namespace
{
	constexpr int mc_nUsers = 10000;

	void fg_Fill(NAuthIntegration::CSyncTables &o_Tables)
	{
		using namespace NAuthIntegration;
		for (int i = 0; i < mc_nUsers; ++i)
		{
			std::string Number = std::to_string(i);
			CStr GUID(("GUID" + Number + "AAAAAAAAAAAAAAA==").c_str());
			CLDAPUserEntry &User = o_Tables.m_LDAPUsers[GUID];
			User.m_GUID = GUID;
			User.m_Name = CStr(("user" + Number).c_str());
			User.m_Key.m_Name = User.m_Name;
			User.m_Key.m_Domain = "corp.test";
			User.m_Email = CStr(("user" + Number + "@corp.test").c_str());
			CServerResource &Resource = o_Tables.m_ServerResources[i + 1];
			Resource.m_Resource = i + 1;
			Resource.m_Name = User.m_Name;
			Resource.m_LDAPGUID = GUID;
			Resource.m_pLDAPUser = &User;
			User.m_pResource = &Resource;
		}
	}
}

VEL_BENCH(sync_snapshot)
{
	using namespace NAuthIntegration;
	double Fill = NVelBench::fg_TimeBest(
		[&]
		{
			CSyncTables Tables;
			fg_Fill(Tables);
			NVelBench::fg_Keep(Tables.m_LDAPUsers.f_IsEmpty());
		},
		5);
	CSyncTables Tables;
	fg_Fill(Tables);
	CUserSnapshot Snapshot;
	auto fMerge = [&]
	{
		Snapshot.f_Merge(
			Tables, [](CLDAPUserEntry const &_User) -> CServerResource const * { return _User.m_pResource; },
			[](CStr const &, CServerResource const *&) { return CUserSnapshot::EMissed_Keep; });
	};
	fMerge();
	double Build = NVelBench::fg_TimeBest(fMerge, 5);
	if (char const *pFault = Snapshot.f_GetInvariantFault(Tables))
		NVelBench::fg_Fail("sync_snapshot: %s\n", pFault);
	NVelBench::fg_Report("snapshot of 10,000 paired users", Build, "filling their tables in memory", Fill, "s");

	CStr const GUID("GUID5000AAAAAAAAAAAAAAA==");
	CDirectoryUser Found;
	double Lookup = NVelBench::fg_TimePerRead([&] { return Snapshot.f_Find(GUID, Found) ? Found.m_Resource : 0; }, 100000);
	double TableLookup = NVelBench::fg_TimePerRead(
		[&]
		{
			CLDAPUserEntry const *pUser = Tables.m_LDAPUsers.f_Find(GUID);
			if (pUser)
				CUserSnapshot::fs_Fill(Found, *pUser, pUser->m_pResource);
			return Found.m_Resource;
		},
		100000);
	NVelBench::fg_Report("login look-up in the snapshot", Lookup, "the same look-up in the tables", TableLookup);
}
