#pragma once

// A generated directory for the synchronisation benchmarks: users u00000.. under ou=People (each
// with a name, an account name, a mail address, enabled account flags and a GUID) and groups g0000..
// under ou=Groups of ten users each, none nested. GUIDs come from a fixed xorshift sequence, so two
// calls give the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testenv/slapd.h"

namespace NVelTest
{
	// Users of the synchronisation benchmarks: VEL_BENCH_SYNC_USERS when it is a positive number.
	inline int fg_SyncBenchUsers(int _Default = 10000)
	{
		char const *pUsers = getenv("VEL_BENCH_SYNC_USERS");
		return pUsers && atoi(pUsers) > 0 ? atoi(pUsers) : _Default;
	}

	inline std::string fg_FlatDirectoryLdif(int _nUsers, int _nGroups)
	{
		std::string Suffix = CSlapd::mc_pSuffix;
		std::string Ldif = "dn: ou=People," + Suffix + "\nobjectClass: organizationalUnit\nou: People\n\ndn: ou=Groups," + Suffix
			+ "\nobjectClass: organizationalUnit\nou: Groups\n\n";
		uint32_t State = 0x1234567;
		auto fGUID = [&] { return CSlapd::fs_Base64(CSlapd::fs_NextGUID(State)); };
		char Name[32];
		for (int i = 0; i < _nUsers; ++i)
		{
			snprintf(Name, sizeof(Name), "u%05d", i);
			Ldif += std::string("dn: cn=") + Name + ",ou=People," + Suffix + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + Name
				+ "\nsn: " + Name + "\nsAMAccountName: " + Name + "\nmail: " + Name + "@corp.test\nuserAccountControl: 512\nobjectGUID:: " + fGUID() + "\n\n";
		}
		for (int g = 0; g < _nGroups; ++g)
		{
			snprintf(Name, sizeof(Name), "g%04d", g);
			Ldif += std::string("dn: cn=") + Name + ",ou=Groups," + Suffix + "\nobjectClass: groupOfNames\nobjectClass: directoryAccount\ncn: " + Name
				+ "\nobjectGUID:: " + fGUID() + "\n";
			for (int m = 0; m < 10; ++m)
			{
				snprintf(Name, sizeof(Name), "u%05d", (g * 10 + m) % _nUsers);
				Ldif += std::string("member: cn=") + Name + ",ou=People," + Suffix + "\n";
			}
			Ldif += "\n";
		}
		return Ldif;
	}
}
