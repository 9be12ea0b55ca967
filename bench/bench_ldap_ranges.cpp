// LDAP ranged values: a group of 2,000 members read through the ranging proxy as a domain controller
// hands it out (ranges of 1,500, its default: one answer and one follow-up; and ranges of 500: four
// follow-ups) against the same read through the same proxy answering in one piece, so that only the
// follow-ups differ. The read straight from slapd is noted beside them.

#include "bench_runner.h"

#include "authintegration/ldap/test/ldap_test_support.h"

#include "testenv/range_proxy.h"
#include "testenv/slapd.h"

#include <cstdio>
#include <string>

using namespace NAuthIntegration;
using NVelTest::CRangeProxy;
using NVelTest::CSlapd;

namespace
{
	constexpr int mc_nMembers = 2000;
	constexpr char const *mc_pGroup = "cn=big,dc=vel,dc=test";

	struct CReader
	{
		CLDAPConnection m_Connection;
		mint m_nValues = 0;

		explicit CReader(int _Port)
			: m_Connection(NLDAPTest::fg_ServerSettings(_Port))
		{
			CStr Errors;
			if (!m_Connection.f_Bind(Errors, true))
				NVelBench::fg_Fail("ldap_ranges: bind failed: %s\n", Errors.f_GetStr());
		}

		// Seconds for one read of the group's members (best of five).
		double f_Time()
		{
			NVel::NContainer::TCVector<CStr> Names;
			Names.f_Insert(CStr("member"));
			NVel::NContainer::TCVector<bool> Binary;
			Binary.f_Insert(false);
			return NVelBench::fg_TimeBest(
				[&] {
					CRegistryMulti Result;
					m_Connection.f_LDAPQuery(Result, mc_pGroup, CStr(), CStr(), Names, Binary);
					m_nValues = 0;
					if (CRegistryMulti const *pEntry = Result.f_GetFirstChild())
					{
						for (auto Iterator = pEntry->f_FindFirstChild(CMStr("member")); Iterator && Iterator->f_GetKey() == CMStr("member"); ++Iterator)
							++m_nValues;
					}
				},
				5);
		}
	};
}

VEL_BENCH(ldap_ranges)
{
	CSlapd Server;
	std::string Ldif = CSlapd::fs_PeopleLdif("People", mc_nMembers, 0x7f4a7c15u, false);
	Ldif += std::string("dn: ") + mc_pGroup + "\nobjectClass: groupOfNames\ncn: big\n";
	for (int i = 0; i < mc_nMembers; ++i)
	{
		char Name[16];
		snprintf(Name, sizeof(Name), "u%05d", i);
		Ldif += std::string("member: cn=") + Name + ",ou=People,dc=vel,dc=test\n";
	}
	Server.f_AddLdif(Ldif);

	CRangeProxy Whole(Server.f_Port(), 1000000);
	CRangeProxy Ranged(Server.f_Port(), 1500);
	CRangeProxy SmallRanges(Server.f_Port(), 500);
	CReader ReadWhole(Whole.f_Port());
	CReader ReadRanged(Ranged.f_Port());
	CReader ReadSmallRanges(SmallRanges.f_Port());
	CReader ReadDirect(Server.f_Port());

	double TimeWhole = ReadWhole.f_Time();
	double TimeRanged = ReadRanged.f_Time();
	double TimeSmallRanges = ReadSmallRanges.f_Time();
	double TimeDirect = ReadDirect.f_Time();
	for (CReader const *pReader : {&ReadWhole, &ReadRanged, &ReadSmallRanges, &ReadDirect})
	{
		if (pReader->m_nValues != mc_nMembers)
			NVelBench::fg_Fail("ldap_ranges: %lld members read, not %d\n", (long long)pReader->m_nValues, mc_nMembers);
	}
	NVelBench::fg_Note("ldap ranges: follow-ups per read, ranges of 1,500", double(ReadRanged.m_Connection.f_GetRangeRequests()) / 5.0, "requests");
	NVelBench::fg_Note("ldap ranges: follow-ups per read, ranges of 500", double(ReadSmallRanges.m_Connection.f_GetRangeRequests()) / 5.0, "requests");
	NVelBench::fg_Report("ldap: a group of 2,000 members in ranges of 1,500 (proxy)", TimeRanged, "in one answer (proxy)", TimeWhole);
	NVelBench::fg_Report("ldap: a group of 2,000 members in ranges of 500 (proxy)", TimeSmallRanges, "in one answer (proxy)", TimeWhole);
	NVelBench::fg_Report("ldap: a group of 2,000 members in one answer through the proxy", TimeWhole, "straight from slapd", TimeDirect);
}
