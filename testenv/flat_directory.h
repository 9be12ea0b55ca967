#pragma once

// A generated directory for the synchronisation benchmarks: users u00000.. under ou=People (each
// with a name, an account name, a mail address and a GUID) and groups g0000.. under ou=Groups of ten
// users each, none nested. GUIDs come from a fixed xorshift sequence, so two calls give the same text.

#include <cstdint>
#include <cstdio>
#include <string>

#include "testenv/slapd.h"

namespace NVelTest
{
	inline std::string fg_FlatDirectoryLdif(int _nUsers, int _nGroups)
	{
		std::string Suffix = CSlapd::mc_pSuffix;
		std::string Ldif = "dn: ou=People," + Suffix + "\nobjectClass: organizationalUnit\nou: People\n\ndn: ou=Groups," + Suffix
			+ "\nobjectClass: organizationalUnit\nou: Groups\n\n";
		uint32_t State = 0x1234567;
		auto fGUID = [&]
		{
			std::string GUID;
			for (int b = 0; b < 16; ++b)
			{
				State ^= State << 13;
				State ^= State >> 17;
				State ^= State << 5;
				GUID += char(State >> 24);
			}
			return CSlapd::fs_Base64(GUID);
		};
		char Name[32];
		for (int i = 0; i < _nUsers; ++i)
		{
			snprintf(Name, sizeof(Name), "u%05d", i);
			Ldif += std::string("dn: cn=") + Name + ",ou=People," + Suffix + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + Name
				+ "\nsn: " + Name + "\nsAMAccountName: " + Name + "\nmail: " + Name + "@corp.test\nobjectGUID:: " + fGUID() + "\n\n";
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
