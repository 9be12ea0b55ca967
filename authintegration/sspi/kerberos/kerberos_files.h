#pragma once

// The two Kerberos files the platform's Kerberos package works from, read where the platform cannot
// answer for itself: the service's keytab (its keys, for reading client tickets) and a credentials
// cache (its default principal, for naming outbound credentials).
//
//   keytab  0x05 0x02, then entries: int32 size (negative: a hole), uint16 components, realm,
//           components (uint16-counted), uint32 name type, uint32 time, uint8 kvno, uint16 enctype,
//           uint16-counted key, then an optional uint32 kvno that overrides the 8-bit one
//   ccache  0x05 0x03 or 0x05 0x04 (version 4 adds a uint16-counted header), then the default
//           principal: uint32 name type, uint32 components, realm, components (uint32-counted)
//
//   krb5.conf  read only for "clockskew" of its [libdefaults] section: seconds, or a duration such as
//           "5m" or "1h30m"; a missing file, section or value, or one that reads as no duration,
//           leaves the usual 300 seconds
//
// Integers are big-endian (the versions 1 and 2 of either format, in host order, are refused).
// Locations: "FILE:" or "WRFILE:" prefixes are dropped; a path starting with "/" is a Unix path,
// reached through the platform's Unix file names; empty: the environment (KRB5_KTNAME, KRB5CCNAME,
// KRB5_CONFIG, whose first file of a ":" list counts), then the usual defaults "/etc/krb5.keytab" and
// "/etc/krb5.conf". Every reader checks each length against the
// file's end and answers false with the file and the reason.

#include <cstdint>
#include <string>
#include <vector>

#include "authintegration/sspi/kerberos/kerberos_crypto.h"

namespace NAuthIntegration::NKerberos
{
	// The clock skew a Kerberos realm allows unless its configuration says otherwise, in seconds.
	inline constexpr int64_t mc_DefaultClockSkewSeconds = 300;

	struct CKeytabEntry
	{
		std::string m_Realm;
		std::vector<std::string> m_Components;
		uint32_t m_KeyVersion = 0;
		int32_t m_EncType = 0;
		CBytes m_Key;

		std::string f_Principal() const;  // "comp1/comp2@REALM"
	};

	bool fg_ParseKeytab(uint8_t const *_pData, size_t _Length, std::vector<CKeytabEntry> &o_Entries, std::string &o_Error);
	bool fg_ParseCachePrincipal(uint8_t const *_pData, size_t _Length, std::string &o_Principal, std::string &o_Error);

	// The files, by location (see above).
	bool fg_ReadKeytab(std::string const &_Location, std::vector<CKeytabEntry> &o_Entries, std::string &o_Error);
	bool fg_KeytabPrincipal(std::string const &_Location, std::string &o_Principal, std::string &o_Error);
	bool fg_CachePrincipal(std::string const &_Location, std::string &o_Principal, std::string &o_Error);

	// "clockskew" of a krb5.conf text in seconds; -1 when it is not set or reads as no duration.
	int64_t fg_ParseClockSkew(std::string const &_ConfigText);
	// The realm's clock skew from the configuration at a location (see above).
	int64_t fg_ClockSkew(std::string const &_Location);

	// The location a reader opens: _Location, else the environment's value, else the default, without a
	// "FILE:" or "WRFILE:" prefix; empty when none is set.
	std::string fg_ResolveLocation(std::string const &_Location, char const *_pEnvironment, char const *_pDefault);
	// The keytab's location as fg_ReadKeytab resolves it.
	std::string fg_KeytabLocation(std::string const &_Location);

	// The whole file at a location; false with the reason.
	bool fg_ReadLocation(std::string const &_Location, char const *_pEnvironment, char const *_pDefault, CBytes &o_Bytes, std::string &o_Error);
}
