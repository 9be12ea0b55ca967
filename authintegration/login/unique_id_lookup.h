#pragma once

// From a user principal name ("user@domain") to the braced GUID text of the account
// ("{00112233-4455-6677-8899-aabbccddeeff}"), which the logins look up in the LDAP user table.
//
//   1. TranslateNameW(NameUserPrincipal -> NameUniqueId): once for the size, once into a buffer.
//   2. Only where that call reports that the platform cannot translate names (not supported, not
//      implemented, no mapping, or a failure without any error code, which is what Wine 8 answers
//      for every name): the name is
//      looked up as userPrincipalName on the configured LDAP servers (the primary connections, in
//      configuration order, under each "AutocreateResources" query's SearchBase, sub-tree), and the
//      first value of that query's ResourceGUIDAttribute is turned back into the braced text. The
//      filter value is escaped, so a name holding "*" or ")" cannot widen the search.
//
// A primary connection without a bind (a failed synchronisation run closes its connection) is
// connected and bound again here, and one whose server went away since (a search answers that the
// connection is lost) is connected again once: the first login after a directory outage needs no
// synchronisation run. A connection in the middle of a paged search (a login answered between two
// pages of a run) is never closed or reconnected here. When no server holds the name and one could
// not be asked, the answer is "directory unreachable" with the server's text, never "no such name".
//
// The directory's GUID attribute may hold 16 raw bytes or a text form (braced, without braces, 32
// hexadecimal digits in byte order, or the Base64 of the raw bytes); each comes back braced.

#include <cstdint>

#include "authintegration/integration/integration_services.h"
#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;

	enum EUniqueIdResult : int32_t
	{
		EUniqueIdResult_Found = 0,
		EUniqueIdResult_SizeFailed,           // the size query failed
		EUniqueIdResult_LookupFailed,         // the translation into the buffer failed
		EUniqueIdResult_DirectoryUnreachable  // the directory behind it could not be asked
	};

	class ICUniqueIdLookup
	{
	public:
		virtual ~ICUniqueIdLookup() = default;
		// o_Error is the system error code of a failure (the LDAP code when the directory was unreachable).
		virtual EUniqueIdResult f_Lookup(CStr const &_PrincipalName, CStr &o_GUIDText, uint32_t &o_Error) = 0;
		// After EUniqueIdResult_DirectoryUnreachable: which servers could not be asked, and why.
		virtual CStr f_GetDirectoryFailure() const
		{
			return CStr();
		}
	};

	enum EDirectoryLookup : int32_t
	{
		EDirectoryLookup_Found = 0,
		EDirectoryLookup_NotFound,
		EDirectoryLookup_Unreachable
	};

	class CUniqueIdLookup : public ICUniqueIdLookup
	{
	public:
		explicit CUniqueIdLookup(ICIntegrationServices &_Services);
		EUniqueIdResult f_Lookup(CStr const &_PrincipalName, CStr &o_GUIDText, uint32_t &o_Error) override;

		CStr f_GetDirectoryFailure() const override
		{
			return m_DirectoryFailure;
		}

		// The directory half on its own (tests, and platforms without the translation). Other LDAP
		// errors of a server (a wrong SearchBase, say) are logged and the next server tried.
		EDirectoryLookup f_LookupInDirectory(CStr const &_PrincipalName, CStr &o_GUIDText);

		// Whether an error of the translation means that the platform cannot translate at all.
		static bool fs_IsNotSupported(uint32_t _Error);
		// The last error of a failed call; ERROR_NOT_SUPPORTED when the call set none.
		static uint32_t fs_FailureCode();

	private:
		// One connection's queries; false when the server could not be asked (o_Code its LDAP code).
		bool fp_SearchConnection(CLDAPConnection &_Connection, CStr const &_Filter, CStr &o_GUIDText, uint32_t &o_Code);
		void fp_AddFailure(CLDAPConnection const &_Connection, CStr const &_Text);

		ICIntegrationServices &m_Services;
		CStr m_DirectoryFailure;
		uint32_t m_DirectoryCode = 0;
	};

	// The braced lower-case text of a GUID attribute's value, given as the Base64 text the LDAP query
	// returns for binary attributes; false when the value is in none of the known forms.
	bool fg_GUIDTextFromAttribute(CStr const &_Base64Value, CStr &o_GUIDText);
	// The braced lower-case text of 16 GUID bytes.
	CStr fg_GUIDTextFromBytes(uint8_t const (&_Bytes)[16]);
	// Standard Base64 with "=" padding; false for any other character or a bad length.
	bool fg_Base64Decode(CStr const &_Text, NVel::NContainer::TCVector<uint8_t> &o_Bytes);
}
