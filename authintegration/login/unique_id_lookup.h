#pragma once

// From a login name in any of its forms (login_name_forms.h) to the directory account it names: the
// braced GUID text of the account ("{00112233-4455-6677-8899-aabbccddeeff}"), which the logins look up
// in the LDAP user table, and, for a password check, its entry's distinguished name and the server that
// holds it.
//
//   1. TranslateNameW(the form's platform format -> NameUniqueId): once for the size, once into a
//      buffer. It answers the GUID only: a password check then finds the entry by that GUID
//      (f_FindEntry). A bare user name has no platform format and goes to step 2 at once.
//   2. Only where that call reports that the platform cannot translate names (not supported, not
//      implemented, no mapping, or a failure without any error code, which is what Wine 8 answers
//      for every name): the directory is searched as the form says, on the configured LDAP servers
//      (the logins' own connections, login_directory.h, in configuration order, those the gate knows
//      unreachable last, under each "AutocreateResources" query's SearchBase, sub-tree; a
//      distinguished name is read as it is). The first server that holds a matching entry answers, except for a bare user name, which every server is asked for. The
//      entry gives the GUID (the query's ResourceGUIDAttribute turned back into the braced text), its
//      DN, its server and its sAMAccountName (the name a Windows bind method binds it by). Every filter
//      value is escaped (on the UTF-16 text the client receives), so a name holding "*" or ")" cannot
//      widen the search. Each search asks for at most two entries: more than one account for one name
//      (entries with different GUIDs) is ambiguous, and so is a server that holds more entries than it
//      sent when those sent make no two accounts; nobody is named, and the refusal names at most the two
//      entries read.
//
//   f_FindEntry(GUID key): the entry whose ResourceGUIDAttribute holds exactly the bytes the user
//   table keys it by (Base64 of the attribute's value), searched the same way with every byte
//   escaped; the first server in configuration order that holds it.
//
// The password of an account is checked on the server its entry came from, against that entry: a
// name that one directory resolves cannot be authenticated by another directory, or by another entry
// that the typed name would bind as.
//
// A connection without a bind is connected and bound here, and one whose server went away since (a
// search answers that the connection is lost) is connected again once: the first login after a
// directory outage needs no synchronisation run. A server the gate knows unreachable (or is probing) is
// asked after the others, so a name an answering server holds never waits for it, and is not asked at
// all (the gate refuses at once; its reason stands in the text). When no server holds the name and one
// could not be asked, the
// answer is "directory unreachable" with the server's text, never "no such name"; so is a bare user
// name one server could not be asked for. A server that answers but does not take the service's own
// bind (a wrong BindDN password, a policy that refuses the bind) is not unreachable: the answer is
// "service bind refused", and its text names the bind's code and the likely cause. A server that
// answers the search with an error (a SearchBase it does not hold, a refusal, busy, its time limit), or
// only with a continuation reference, was not asked for the name either: the answer is "directory
// error" with the server's text, never "no such name". A server whose search (or the service's bind)
// got no answer in time while its gate's probe found it answering is slow, not unreachable ("directory
// slow"); one that gave the login no place once it had waited LoginQueueSeconds for places is busy; one whose
// gate found it silent while a call waited gives that call up at once (unreachable, the gate's reason).
//
// The directory's GUID attribute may hold 16 raw bytes or a text form (braced, without braces, 32
// hexadecimal digits in byte order, or the Base64 of the raw bytes); each comes back braced.

#include <cstdint>
#include <functional>

#include "authintegration/login/login_directory.h"
#include "authintegration/login/login_name_forms.h" // with the platform's name formats (security.h)
#include "vel/core/containers/vector.h"

namespace NAuthIntegration
{
	enum EUniqueIdResult : int32_t
	{
		EUniqueIdResult_Found = 0,
		EUniqueIdResult_SizeFailed,           // the size query failed
		EUniqueIdResult_LookupFailed,         // the translation into the buffer failed
		EUniqueIdResult_DirectoryUnreachable, // the directory behind it could not be asked
		EUniqueIdResult_NotInDirectory,       // the directory behind it was asked and has no such name
		EUniqueIdResult_Ambiguous,            // ... and holds more than one account of that name
		EUniqueIdResult_NoForm,               // the name is in no known form: nothing was asked
		EUniqueIdResult_ServiceBindRefused,   // a server behind it did not take the service's own bind (BindDN)
		EUniqueIdResult_DirectoryError,       // a server behind it answered the search with an error
		EUniqueIdResult_DirectorySlow,        // a server behind it answered too slowly (while it answered other calls)
		EUniqueIdResult_Busy                  // no place at a server behind it within LoginQueueSeconds
	};

	enum EDirectoryLookup : int32_t
	{
		EDirectoryLookup_Found = 0,
		EDirectoryLookup_NotFound,
		EDirectoryLookup_Unreachable,
		EDirectoryLookup_Ambiguous,
		EDirectoryLookup_NoForm,
		EDirectoryLookup_ServiceBindRefused,
		EDirectoryLookup_DirectoryError,
		EDirectoryLookup_Slow,
		EDirectoryLookup_Busy
	};

	// A directory account as a look-up found it.
	struct CDirectoryAccount
	{
		CStr m_GUIDText;     // braced, lower case
		CStr m_DN;           // its entry's distinguished name; empty while not known
		mint m_iServer = -1; // its server: the position of its LDAPServer node (the order of both connection lists)
		CStr m_LogonName;    // its entry's sAMAccountName, read with the entry; empty when it has none
	};

	class ICUniqueIdLookup
	{
	public:
		virtual ~ICUniqueIdLookup() = default;
		// o_Account gets the GUID text, and the entry and its server when the directory answered (the
		// platform's translation names the GUID only). o_Error is the system error code of a failure
		// (the LDAP code when the directory was unreachable).
		virtual EUniqueIdResult f_Lookup(CLoginName const &_Name, CDirectoryAccount &o_Account, uint32_t &o_Error) = 0;
		// The entry and server of an account known by its user-table key (the Base64 of its GUID
		// attribute's value): io_Account's DN and server are filled when found.
		virtual EDirectoryLookup f_FindEntry(CStr const &_GUIDKey, CDirectoryAccount &io_Account) = 0;
		// After an unreachable answer, a refused service bind, a directory error, a slow server or a busy one:
		// which servers could not be asked, and why.
		virtual CStr f_GetDirectoryFailure() const
		{
			return CStr();
		}
		// The login's wait for places (../ldap/server_gate.h), which the look-up's waits add to and each server's
		// LoginQueueSeconds bounds (null: not bounded). It outlives the look-up's calls.
		virtual void f_SetPlaceWait(CServerGate::CPlaceWait *io_pWait)
		{
			(void)io_pWait;
		}
		// After a name was not found, found ambiguous or in no form: what was searched where, or why not.
		virtual CStr f_GetSearched() const
		{
			return CStr();
		}
	};

	// TranslateNameW's form, so that a test can stand in for a platform that translates names.
	using FTranslateName = std::function<BOOLEAN(LPCWSTR _pName, EXTENDED_NAME_FORMAT _From, EXTENDED_NAME_FORMAT _To, LPWSTR o_pTranslated, PULONG io_pSize)>;

	class CUniqueIdLookup : public ICUniqueIdLookup
	{
	public:
		// _fTranslate: the platform's translation (null: TranslateNameW). One look-up at a time per object; any
		// number of objects may share one directory.
		explicit CUniqueIdLookup(CLoginDirectory &_Directory, FTranslateName _fTranslate = nullptr);
		EUniqueIdResult f_Lookup(CLoginName const &_Name, CDirectoryAccount &o_Account, uint32_t &o_Error) override;
		EDirectoryLookup f_FindEntry(CStr const &_GUIDKey, CDirectoryAccount &io_Account) override;

		CStr f_GetDirectoryFailure() const override
		{
			return m_DirectoryFailure;
		}
		CStr f_GetSearched() const override
		{
			return m_Searched;
		}
		void f_SetPlaceWait(CServerGate::CPlaceWait *io_pWait) override
		{
			m_pPlaceWait = io_pWait;
		}

		// The directory half on its own (tests, and platforms without the translation).
		EDirectoryLookup f_LookupInDirectory(CLoginName const &_Name, CDirectoryAccount &o_Account);

		// Whether an error of the translation means that the platform cannot translate at all.
		static bool fs_IsNotSupported(uint32_t _Error);
		// The last error of a failed call; ERROR_NOT_SUPPORTED when the call set none.
		static uint32_t fs_FailureCode();

	private:
		// The filter of one query, made from its ResourceGUIDAttribute.
		using FQueryFilter = std::function<CStr(CStr const &_GUIDAttribute)>;

		// One search of the primary connections.
		struct CSearch
		{
			CStr m_What;                 // what is searched, for the texts ("userPrincipalName")
			FQueryFilter m_fFilter;      // the filter of one query
			CStr m_EntryDN;              // not empty: this entry is read instead of searching the queries' bases
			CStr m_Domain;               // not empty: only entries of this domain count (by their DN's DNS name)
			bool m_bNetBIOS = false;     // ... or of the domain the server gives this NetBIOS name
			bool m_bEveryServer = false; // every server is asked, not only until one holds a match
		};

		struct CMatch
		{
			CStr m_GUIDText;
			CStr m_DN;
			mint m_iServer = -1;
			CStr m_ServerName;
			CStr m_LogonName;
		};
		using CMatches = NVel::NContainer::TCVector<CMatch>;

		enum EAsked
		{
			EAsked_Yes,
			EAsked_Unreachable, // the server could not be asked (o_Code)
			EAsked_Error,       // the server answered the search with an error, or referred elsewhere (o_Code, o_Error)
		};
		// The search on every server in turn, appending what it did to m_Searched.
		EDirectoryLookup fp_Search(CSearch const &_Search, CDirectoryAccount &o_Account);
		// One connection's queries, each asking for at most two entries, until io_Matches holds two accounts;
		// new accounts are added to io_Matches. o_bUndecided: the server holds more entries than it sent, and
		// those sent make no two accounts.
		EAsked fp_SearchConnection(CLDAPConnection &_Connection, CSearch const &_Search, CMatches &io_Matches, uint32_t &o_Code, bool &o_bUndecided,
			CStr &o_Error);
		// Whether an entry lies in the search's domain; false with o_bUnreachable when the server's NetBIOS
		// names could not be read.
		bool fp_InDomain(CLDAPConnection &_Connection, CSearch const &_Search, CStr const &_DN, bool &o_bUnreachable, uint32_t &o_Code);
		void fp_AddFailure(CStr const &_Server, CStr const &_Text);
		// After a failed f_Bind of a primary connection: true, with the failure named, when the server
		// answered (the service's bind was refused, or the client refused the settings); false when it
		// could not be asked.
		bool fp_ServiceBindRefused(CLDAPConnection const &_Connection, CStr const &_BindError);
		void fp_AddSearched(CStr const &_Text);

		CLoginDirectory &m_Directory;
		FTranslateName m_fTranslate;
		CStr m_DirectoryFailure;
		CStr m_Searched;
		CStr m_UndecidedOn; // the server of an undecided search
		uint32_t m_DirectoryCode = 0;
		CServerGate::CPlaceWait *m_pPlaceWait = nullptr;
	};

	// Why a look-up named no account, for the log: the name, and what was searched or why it was not
	// ("the name alice has no entry on the configured LDAP servers (sAMAccountName in any domain searched
	// on LDAP server 'dc1')"). _Result is neither found nor unreachable.
	CStr fg_LookupRefusal(ICUniqueIdLookup const &_Lookup, EUniqueIdResult _Result, CStr const &_Name, uint32_t _Error);
	// What the client of a login is told when the directory, not the name, stopped the look-up (it could
	// not be asked, did not take the service's bind, or answered the search with an error): the texts a
	// password login gets, which clients and administrators know (keep them as they are); null for any
	// other result.
	char const *fg_LookupFailureAnswer(EUniqueIdResult _Result);

	// The look-up's answer for what the directory half found.
	EUniqueIdResult fg_UniqueIdResultOf(EDirectoryLookup _Lookup);
	// Whether a look-up's answer is that the directory could not answer it (unreachable, the service's bind
	// refused, an error, too slow, too busy): not an answer about the name.
	bool fg_IsDirectoryFailure(EUniqueIdResult _Result);

	// The braced lower-case text of a GUID attribute's value, given as the Base64 text the LDAP query
	// returns for binary attributes; false when the value is in none of the known forms.
	bool fg_GUIDTextFromAttribute(CStr const &_Base64Value, CStr &o_GUIDText);
	// The braced lower-case text of 16 GUID bytes.
	CStr fg_GUIDTextFromBytes(uint8_t const (&_Bytes)[16]);
	// Standard Base64 with "=" padding; false for any other character or a bad length.
	bool fg_Base64Decode(CStr const &_Text, NVel::NContainer::TCVector<uint8_t> &o_Bytes);
}
