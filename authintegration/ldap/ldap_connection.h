#pragma once

// One connection to one LDAP server through the platform's LDAP client (wldap32), configured by a
// copy of the server's "LDAPServer" settings node. Connecting and binding are in ldap_bind.h (and
// ldap_bind.cpp); the searches here (ldap_connection.cpp) and their range follow-ups in
// ldap_ranged_values.h.
//
// States (the handle is the state; f_GetInvariantFault checks the pairs below):
//
//   closed --f_Connect/f_Bind(no bind)--> connected --f_Bind(bind)--> bound (service credentials)
//     ^                                      |  ^                         |
//     |                                      |  +-- f_BindUser refused ---+
//     |                                      +----- f_BindUser accepted --> bound as that user
//     +--------------- f_Close, failed f_Bind, destructor --------------------+
//
// The service keeps two connections per server: a primary one, bound with the service credentials,
// on which the synchronisation searches; and a secondary one, only connected, on which the simple
// method's password checks bind as the user (f_BindUser), each bind replacing the last. A password
// check of any other method binds on a connection of its own (ldap_password_binds.h): a server
// refuses a second bind on a connection that a sealed bind left behind.
//
// f_Connect and f_Bind never throw: each failure appends one line ending in "\r\n" to the caller's
// error text.
//
// Time-outs (a server that keeps its connections but answers nothing, cuts a message short or refers
// elsewhere must hold neither the worker, which also answers the logins, nor a stop): every call of the
// client that waits for the server runs on a thread of its own (ldap_thread_calls.h) and is given up,
// with the handle, after its time limit and 2 s; the connection is then closed (the next run or login
// connects again) and the call fails with LDAP_TIMEOUT (85):
//   connect        mc_ConnectTimeoutSeconds (8 s)
//   bind           mc_BindTimeoutSeconds (8 s), every method (the client has no asynchronous form of the
//                  methods but Simple, and Wine's connects a handle at its first request, on the caller's
//                  thread, inside even the asynchronous simple bind)
//   search         the time limit given to f_LDAPQuery, per page and per plain search:
//                  mc_PageTimeLimitSeconds (60 s) for the synchronisation, mc_LoginTimeLimitSeconds
//                  (8 s) for a login's look-up; the server is asked to spend no longer. Over plain LDAP
//                  a page is asked for without waiting and its whole answer awaited on a thread; over
//                  SSL the page call itself runs there.
// The client follows no continuation reference or referral (LDAP_OPT_REFERRALS off on every handle): a
// referred server that accepts and never answers would hold the call inside the client. A reference is
// skipped and reported (f_GetSkippedReferences): the branch it names was not read.
// Every call's outcome is told to the server's gate (server_gate.h): a time-out (of the connect, a bind
// or a search), whose cause the gate's own probe decides (a silent server or a slow one), and any answer.
// A search whose answer did not end within its time limit closes the connection, given up or not: the
// client may hold the start of a message that announced more than came, and would read the next answer
// into it (the next search connects again). What such a message costs is bounded by the client's reads in
// slices (ldap_client_reads.h): its pages are written as data comes, not as the announced length.
// f_LDAPQuery throws CLDAPException for every server-side failure; its result tree is filled only by a
// complete search, so a search that fails part way leaves it empty.
//
// Waits block nobody: while a call waits for the server, the waiting call set with f_SetBetweenPages
// runs at least every mc_WakeSliceSeconds, and at once when its wake handle is signalled (the
// synchronisation answers logins and notices a stop there); what it throws ends the call, given up with
// the handle. A search asked for from inside it on this connection is one plain search without it: on
// this handle when nothing of the handle is awaited, else (a call on another thread holds the handle) on
// a second connection to the same server made for it, bound as this one and closed when the outer call
// ends; where that second connection cannot be had, the search fails (the handle is inside another
// thread's call).
//
// Safety rules kept here rather than by callers:
//   - an empty password never reaches a bind (a simple bind with a name and no password is an
//     anonymous success on many servers, which would accept anyone);
//   - filter texts built from outside input go through fg_EscapeLDAPFilterValue (ldap_filter_value.h);
//   - values of attributes asked for as binary are kept whenever their bytes arrive, whether or
//     not the client could also show them as text (GUIDs are random bytes).

#include <windows.h>
#include <rpc.h>
#include <winldap.h>

#include <cstdint>
#include <memory>

#include "authintegration/ldap/ldap_bind.h"
#include "authintegration/ldap/ldap_domain_scope.h"
#include "authintegration/ldap/ldap_filter_value.h" // fg_EscapeLDAPFilterValue
#include "authintegration/ldap/ldap_thread_calls.h"
#include "authintegration/ldap/server_gate.h"
#include "vel/core/containers/function.h"
#include "vel/core/containers/linked_list.h"
#include "vel/core/containers/vector.h"
#include "vel/core/memory/exception.h"
#include "vel/runtime/time/time.h"
#include "vel/storage/registry.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::umint;
	using NVel::NStr::CStr;
	using NVel::NStr::CWStr;
	using NVel::NStr::CMStr;
	using NVel::NRegistry::CRegistryPreserve;
	using NVel::NRegistry::CRegistryMulti;

	class CLDAPConnection;
	struct CRangedAnswer;

	// A failed search. The message names the server, what was asked and the LDAP error's text; the
	// code is the LDAP result code, which the error report uses.
	class CLDAPException : public NVel::NException::TCException<NVel::NException::CNormalExceptionTag>
	{
	public:
		static constexpr char const *mc_pClassName = "CLDAPException";

		CLDAPException(char const *_pFile, int32_t _Line, CStr const &_Message, CLDAPConnection *_pConnection, uint32_t _ErrorCode) noexcept;

		CLDAPConnection *f_GetConnection() const noexcept
		{
			return m_pConnection;
		}
		uint32_t f_GetErrorCode() const noexcept
		{
			return m_ErrorCode;
		}

	private:
		CLDAPConnection *m_pConnection;
		uint32_t m_ErrorCode;
	};


	class CLDAPConnection
	{
	public:
		// Bind methods (wldap32's values).
		static constexpr ULONG mc_AuthSimple = 0x80;
		static constexpr ULONG mc_AuthDigest = 0x4086;
		static constexpr ULONG mc_AuthDPA = 0x2086;
		static constexpr ULONG mc_AuthNTLM = 0x1086;
		static constexpr ULONG mc_AuthSicily = 0x286;
		static constexpr ULONG mc_AuthNegotiate = 0x486;

		static constexpr ULONG mc_PageSize = 100;
		// Pages over SSL hold one entry: Samba writes a page's whole answer as one stream cut into TLS records
		// of 1 KB, and the client cannot read a message that spans records (README), so only an answer of one
		// entry and its page's end fits. Measured against Samba: 300 small entries read in 3-4 s in pages of 1,
		// 3 s in pages of 4; groups of 0.3 to 0.8 KB read in pages of 1 fail in pages of 2 or 4. Only Wine's
		// client has the limit: on Windows pages over SSL are as large as over plain LDAP (fs_SSLPageSize).
		static constexpr ULONG mc_SSLPageSize = 1;
		static constexpr ULONG mc_EntriesBetweenCalls = 25;
		// The between-pages call also comes between two entries of a page once this long has passed since
		// the last one (the page's own wait included): a login waits that long, not for 25 slow entries.
		static constexpr double mc_BetweenCallsSeconds = 0.003;
		static constexpr ULONG mc_PageTimeLimitSeconds = 60;
		// The LDAPServer key of the tests' ceiling (f_SetTimeLimitCeiling); fixed text, settings files name it.
		static constexpr char const *mc_pTestOnlySearchTimeLimitKey = "TestOnlySearchTimeLimit";
		static constexpr LONG mc_ConnectTimeoutSeconds = 8;
		static constexpr LONG mc_BindTimeoutSeconds = mc_ConnectTimeoutSeconds;
		static constexpr ULONG mc_LoginTimeLimitSeconds = ULONG(mc_ConnectTimeoutSeconds);

		// _pGate: the server's gate, shared with the other connections to it (none: one of its own).
		explicit CLDAPConnection(CRegistryPreserve const &_Settings, CServerGatePtr _pGate = nullptr);
		// Unbinds when connected and leaves both lists.
		~CLDAPConnection();

		CLDAPConnection(CLDAPConnection const &) = delete;
		CLDAPConnection &operator=(CLDAPConnection const &) = delete;

		// A new handle with the configured options, connected; null after a failure, which appends its
		// line to io_ErrorText and gives o_pCode the failed call's code. The connection's own handle is
		// not touched.
		LDAP *f_Connect(CStr &io_ErrorText, ULONG *o_pCode = nullptr);
		// Connects (replacing any handle this connection held) and, with _bBind, binds with the
		// configured credentials. False after any failure, the connection then closed.
		bool f_Bind(CStr &io_ErrorText, bool _bBind);
		// The LDAP code of the last f_Bind: 0 after a success, else the code of the step that failed (the
		// connection's, or the bind's); LDAP_PARAM_ERROR where the settings allow no bind (Simple without
		// a BindDN or its password). Tells a server that answered (a refused bind) from one that could
		// not be asked.
		uint32_t f_GetBindResult() const noexcept
		{
			return m_BindResult;
		}
		// Unbinds and forgets the handle; nothing when there is none.
		void f_Close();

		// Binds as a user on this connection (ldap_password_binds.h decides which connection): the simple
		// method binds the name as given (a distinguished name); the other methods split it at its first
		// backslash into domain and user. True when the server accepted. An empty password and a
		// connection without a handle are refused without contacting the server. o_pCode gets the LDAP
		// result (0 on success). Writes no log line: the caller says what a refusal means.
		bool f_BindUser(CStr const &_UserName, CStr const &_Password, uint32_t *o_pCode = nullptr);

		static ULONG fs_ParseBindMethod(CLDAPConnection const &_Connection);
		static ULONG fs_ParseBindMethod(CRegistryPreserve const &_Settings);
		// Entries per page over SSL on this platform: mc_SSLPageSize under Wine, else mc_PageSize.
		static ULONG fs_SSLPageSize() noexcept;
		// The identity points into the three strings, which must outlive it.
		static void fs_BuildWindowsIdentity(CWStr const &_Domain, CWStr const &_User, CWStr const &_Password, SEC_WINNT_AUTH_IDENTITY_W &o_Identity);

		// An entry whose ranged values (ldap_ranged_values.h) could not be completed: its DN and the failure,
		// whose code is the failed follow-up's or CRangedValues::mc_Code... The entry stays in the result
		// with the values read.
		using FIncompleteEntry = NVel::NFunctional::TCFunction<void(CStr const &_DN, CLDAPException const &_Failure)>;

		// A paged search (pages of 100; of one entry over SSL). Each entry becomes a child of the result keyed by its DN; each
		// attribute value a child of the entry keyed by the attribute name as the server returned it
		// (the attributes come with the pages: nothing is read again per entry), except that values the
		// server cut into ranges are followed up and kept whole under the plain name (the follow-ups
		// are base reads on this connection, see ldap_ranged_values.h). An entry whose ranges cannot be
		// completed goes to _fIncomplete, or, without one, ends the search with that failure;
		// values of attributes flagged binary (by position in _Attributes, names compared without case)
		// are the Base64 of their bytes. The scope is "OneLevel", "SubTree" (any case) or else the base
		// object; an empty filter is none; no attribute names ask for all. False when the connection
		// has no handle; true after a complete search, the result then holding exactly its entries.
		// _TimeLimitSeconds bounds each page, at the client and at the server.
		bool f_LDAPQuery(CRegistryMulti &o_Result, CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope,
			NVel::NContainer::TCVector<CStr> const &_Attributes, NVel::NContainer::TCVector<bool> const &_BinaryFlags,
			ULONG _TimeLimitSeconds = mc_PageTimeLimitSeconds, FIncompleteEntry const &_fIncomplete = {});
		// A search for at most _MaxEntries entries (a size limit the server is asked for; one plain search,
		// not paged), for look-ups whose answer is one entry: the entries as f_LDAPQuery gives them, and
		// o_bMore set when the server held more than it sent ("Size Limit Exceeded", which is no failure
		// here). False when the connection has no handle.
		bool f_LDAPQueryAtMost(CRegistryMulti &o_Result, CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope,
			NVel::NContainer::TCVector<CStr> const &_Attributes, NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds,
			ULONG _MaxEntries, bool &o_bMore);
		// The same search, handed on a page at a time: _fPage gets each page's entries as f_LDAPQuery's
		// result would hold them (a tree of their own, emptied after the call), so a search of 100,000
		// entries never holds more than one page's tree. A failure part way throws after the pages before
		// it were handed on. False when the connection has no handle.
		bool f_LDAPQueryPages(CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope, NVel::NContainer::TCVector<CStr> const &_Attributes,
			NVel::NContainer::TCVector<bool> const &_BinaryFlags, NVel::NFunctional::TCFunction<void(CRegistryMulti &_Page)> const &_fPage,
			ULONG _TimeLimitSeconds = mc_PageTimeLimitSeconds, FIncompleteEntry const &_fIncomplete = {});
		// One attribute of one entry read with its values asked for in ranges from the start
		// ("member;range=0-<_FirstHigh>", then as many values a time on to the end, so that no answer holds
		// more): the entry, with the values under the plain name, into o_Result. Throws CLDAPException when the read fails or the ranges cannot be completed. A
		// server that knows no range requests (slapd) answers them with nothing: the entry comes without values.
		bool f_LDAPReadInRanges(CRegistryMulti &o_Result, CStr const &_DN, CStr const &_Attribute, bool _bBinary, int64_t _FirstHigh,
			ULONG _TimeLimitSeconds = mc_PageTimeLimitSeconds);
		// Range follow-up requests sent on this connection since it was made (counted in f_GetSearchRequests too).
		int64_t f_GetRangeRequests() const noexcept
		{
			return m_nRangeRequests;
		}

		// Texts of LDAP errors: the client's text for a code, for the client's last error, and the
		// server's own message on a handle (empty when it has none).
		CStr f_GetErrorText(ULONG _Code) const;
		static CStr fs_GetLastError();
		CStr f_GetServerErrorText(LDAP *_pHandle) const;

		// The Servers value, or "Unknown" when it is empty: how logs and reports name the server.
		CStr f_GetServerName() const;
		static CStr fs_GetServerName(CRegistryPreserve const &_Settings);
		CMStr const &f_GetSetting(char const *_pKey, CMStr const &_Default) const;

		LDAP *f_GetHandle() const noexcept
		{
			return m_pHandle;
		}
		bool f_IsBound() const noexcept
		{
			return m_bBound;
		}
		CRegistryPreserve const &f_GetSettings() const noexcept
		{
			return m_Settings;
		}
		// The server's gate (server_gate.h): what every call of this connection meets is told to it, and its
		// given-up calls count there.
		CServerGatePtr const &f_GetGate() const noexcept
		{
			return m_pGate;
		}
		// The continuation references the last search met and skipped, each "<URL>" (the service reads the
		// servers it is configured with, and follows none: a referred server that accepts and never answers
		// would hold the call). A search given _fIncomplete hands each to it as a failed read of the branch it
		// names; one without fails after its entries with LDAP_REFERRAL, except f_LDAPQueryAtMost, whose caller
		// looks here.
		NVel::NContainer::TCVector<CStr> const &f_GetSkippedReferences() const noexcept
		{
			return m_SkippedReferences;
		}

		// Called after each page of a search with the entries read so far (tests stop the server part
		// way through a search with it).
		void f_SetPageObserver(NVel::NFunctional::TCFunction<void(mint)> &&_fObserver);
		// Called before each search with its base DN and scope text (tests change the server between
		// two searches of a run with it).
		void f_SetQueryObserver(NVel::NFunctional::TCFunction<void(CStr const &, CStr const &)> &&_fObserver);
		// For tests: no search of this connection waits longer than _Seconds for a page, whatever its
		// time limit (0: each search's own; the start takes the node's TestOnlySearchTimeLimit). A frozen
		// directory then ends a run in seconds rather than a minute of mc_PageTimeLimitSeconds; set from a
		// query observer, it holds from the search observed on.
		void f_SetTimeLimitCeiling(ULONG _Seconds) noexcept
		{
			m_TimeLimitCeiling = _Seconds;
		}
		// Called before each search with everything it asks (base DN, filter, scope text, attribute names):
		// a benchmark replays a run's requests from it with another client.
		void f_SetRequestObserver(
			NVel::NFunctional::TCFunction<void(CStr const &, CStr const &, CStr const &, NVel::NContainer::TCVector<CStr> const &)> &&_fObserver);
		// Called after each page of a paged search, and between its entries every mc_EntriesBetweenCalls
		// or once mc_BetweenCallsSeconds have passed since the last call, and every mc_BetweenCallsSeconds
		// while any call of a search or bind of this connection waits for the server (the synchronisation
		// answers logins there; see the head of this file). What it throws ends the search or bind and
		// leaves it. A search asked for from inside it on this connection is made as one plain search,
		// leaving the open one's paging alone; it is never called from inside itself.
		// _hWake (optional): a handle signalled when the call has work (and at least every 0.1 s); a call on
		// another thread is then waited for until it returns or the handle is signalled, rather than in
		// slices of mc_BetweenCallsSeconds (each a wake of the waiting thread).
		void f_SetBetweenPages(NVel::NFunctional::TCFunction<void()> &&_fBetweenPages, void *_hWake = nullptr);
		// The same between-pages call and wake handle as another connection's, which must outlive this one (one
		// that stands in for it within a call).
		void f_WaitLike(CLDAPConnection const &_Other);
		// A call of this connection is under way: a paged search is open, or a search or bind waits (its
		// caller is inside the between-pages call). Such a connection is neither closed nor bound again by
		// anyone else.
		bool f_IsInUse() const noexcept
		{
			return m_nOpenPageSearches > 0 || m_bAwaiting;
		}
		// A call of this connection waits for the server now, on another thread that holds the handle (a
		// search asked for meanwhile goes to a second connection).
		bool f_IsAwaiting() const noexcept
		{
			return m_bAwaiting;
		}

		// Search requests sent on this connection since it was made: one per page (a base read is one),
		// failed ones included. How much a synchronisation run asks of the directory.
		int64_t f_GetSearchRequests() const noexcept
		{
			return m_nSearchRequests;
		}
		// Calls given up for silence, and the handle with them (ldap_thread_calls.h).
		int64_t f_GetGivenUp() const noexcept
		{
			return m_nGivenUp;
		}
		// The domain-scope control (ldap_domain_scope.h): whether this handle's server lists it, and off for
		// tests and comparisons of searches without it.
		CDomainScope const &f_GetDomainScope() const noexcept
		{
			return m_DomainScope;
		}
		void f_SetDomainScopeControl(bool _bOn) noexcept
		{
			m_DomainScope.f_SetEnabled(_bOn);
		}
		// False when the server's root DSE (read now when it was not yet) shows it is no domain controller
		// (it lists no domain-scope control, as slapd); true for one that lists it or that could not be asked.
		bool f_MayBeDomainController(ULONG _TimeLimitSeconds = mc_PageTimeLimitSeconds);

		// Seconds spent inside f_LDAPQuery on this connection (the client's calls and the result tree).
		double f_GetSearchSeconds() const noexcept
		{
			return m_SearchSeconds;
		}

		// Null when sound: a bound connection has a handle, page searches end as often as they begin, the
		// between-pages call runs only while a call is under way, and a second connection exists only while one
		// is, beside a handle (and is sound).
		char const *f_GetInvariantFault() const noexcept;

		// The last good login and the standing login error report, on the monotonic clock (the owner's
		// f_Elapsed): they time the hourly report and the outage it names.
		NVel::NTime::CTime m_StatusTime;
		NVel::NTime::CTime m_ReportTime;
		NVel::NContainer::CLinkedListLink m_PrimaryLink;
		NVel::NContainer::CLinkedListLink m_SecondaryLink;

	private:
		void fp_AppendFailure(CStr &io_ErrorText, char const *_pPattern, ULONG _Code, LDAP *_pHandle) const;
		// A bind on the connection's handle, on a thread of its own bounded by mc_BindTimeoutSeconds (the handle
		// given up after a time-out, ldap_bind.h). The LDAP result code.
		ULONG fp_BindBounded(PWCHAR _pName, PWCHAR _pCredentials, ULONG _Method);
		// _Cause follows the error's text (the likely cause, where the code alone would mislead).
		[[noreturn]] void fp_ThrowSearch(int32_t _Line, ULONG _Code, CStr const &_BaseDN, CStr const &_Filter, LDAP *_pHandle, CStr const &_Cause = CStr(), bool _bAfterWait = false);
		// The failure fp_ThrowSearch throws, without telling the gate.
		CLDAPException fp_SearchFailure(int32_t _Line, ULONG _Code, CStr const &_BaseDN, CStr const &_Filter, LDAP *_pHandle, CStr const &_Cause);
		// A search asked for without a handle: when the handle went with an answer that did not end (m_bLostToTimeOut),
		// it fails as that time-out did; else the caller answers false (never connected, or closed by its owner).
		void fp_NoHandle(CStr const &_BaseDN, CStr const &_Filter);
		// The handle goes because an answer did not end within its time limit (closed here, or given up with
		// its call): searches fail as that time-out until the owner closes or binds the connection.
		void fp_LoseToTimeOut(bool _bClose);
		// A search call that did not return in time (ldap_thread_calls.h): the handle is gone with it, the
		// connection closed, and the search fails with LDAP_TIMEOUT.
		// A search's time limit under the tests' ceiling (f_SetTimeLimitCeiling).
		ULONG fp_TimeLimit(ULONG _TimeLimitSeconds) const noexcept
		{
			return m_TimeLimitCeiling && _TimeLimitSeconds > m_TimeLimitCeiling ? m_TimeLimitCeiling : _TimeLimitSeconds;
		}
		[[noreturn]] void fp_GiveUp(int32_t _Line, CStr const &_BaseDN, CStr const &_Filter, ULONG _TimeLimitSeconds);
		// What a call met, told to the server's gate: an answer, or silence or a failed connection (the
		// reason); codes that say neither (a lost connection, which the callers connect again for) tell nothing.
		void fp_Answered();
		// _bAfterWait: what was met ends the wait that began at m_WaitStart (else the wait is not known); see
		// CServerGate::f_CallTimedOut.
		void fp_Unreachable(CStr const &_Reason, bool _bAfterWait = false);
		// A continuation reference of an answer: kept, and handed to _fIncomplete when given.
		void fp_SkipReference(LDAPMessage *_pReference, CStr const &_BaseDN, FIncompleteEntry const &_fIncomplete);
		// The messages of the answer to a request sent on the handle, awaited on a thread of its own with the
		// between-pages call meanwhile (o_Type: what the last ldap_result returned). False when the call was
		// given up, with the handle.
		bool fp_AwaitMessages(ULONG _MessageID, ULONG _TimeLimitSeconds, ULONG &o_Type, CLDAPMessages &o_Messages);
		// A search whose caller takes no incomplete entries fails after its entries when it skipped references.
		void fp_ThrowSkippedReferences(CStr const &_BaseDN, CStr const &_Filter);
		// The handle went with a call on another thread (given up): the connection is closed without it.
		void fp_ForgetHandle() noexcept;
		// The code of a call that failed without an LDAP code (-1: the handle's last error, else Server Down).
		ULONG fp_CodeOf(ULONG _Code);
		// An outer call awaits an answer of the handle for the scope's time; when no call is left under way the
		// second connection goes.
		struct CAwaitScope
		{
			explicit CAwaitScope(CLDAPConnection &_Connection) noexcept;
			~CAwaitScope();
			CAwaitScope(CAwaitScope const &) = delete;
			CAwaitScope &operator=(CAwaitScope const &) = delete;
			CLDAPConnection &m_Connection;
			bool m_bWasAwaiting;
		};
		// The between-pages call may run now: one is set and it does not run already.
		bool fp_MayCallBetween() const noexcept
		{
			return m_fBetweenPages && !m_bInBetween;
		}
		// Runs the between-pages call (what it throws passes on).
		void fp_CallBetween();
		// The waiting call for a call on another thread: the between-pages call when it may run, else none; and
		// the handle that tells it has work (null: it is asked every mc_BetweenCallsSeconds).
		NVel::NFunctional::TCFunction<void()> fp_WhileWaiting();
		void *fp_WhileWaitingWake() const noexcept;
		// Entries of one answer that came with ranged values.
		struct CRangedEntry
		{
			CRegistryMulti *m_pEntry;
			CStr m_DN;
			NVel::NContainer::TCVector<CStr> m_EmptyRanges;
		};
		// At most so many entries (0: no limit); o_pMore is set when the server held more.
		struct CSizeLimit
		{
			constexpr CSizeLimit(ULONG _MaxEntries = 0, bool *_pMore = nullptr) noexcept
				: m_MaxEntries(_MaxEntries)
				, m_pMore(_pMore)
			{
			}
			ULONG m_MaxEntries;
			bool *m_pMore;
		};
		// One search on the handle: each answer's entries into io_Into, their ranges completed, then
		// _fPageDone (when set). With o_pRaw: one plain search whose ranged entries are handed out as they
		// came (a follow-up of a completion). With a size limit: one plain search.
		void fp_Search(CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope, NVel::NContainer::TCVector<CStr> const &_Attributes,
			NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds, CRegistryMulti &io_Into,
			NVel::NFunctional::TCFunction<void()> const &_fPageDone, FIncompleteEntry const &_fIncomplete,
			NVel::NContainer::TCVector<CRangedEntry> *o_pRaw = nullptr, CSizeLimit const &_SizeLimit = CSizeLimit());
		// A search asked for while an answer of this connection's handle is awaited (another thread's call
		// holds the handle): made on the second connection (m_pAside), bound as this one, made here when
		// there is none. A failure of the search, and a second connection that cannot be bound, throw as this
		// connection's. True.
		bool fp_SearchAside(CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope, NVel::NContainer::TCVector<CStr> const &_Attributes,
			NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds, CRegistryMulti &io_Into, FIncompleteEntry const &_fIncomplete,
			CSizeLimit const &_SizeLimit);
		// One plain search call on the handle, on a thread of its own (ldap_thread_calls.h), the between-pages
		// call meanwhile when it may run. False when the call was given up, with the handle; what the
		// between-pages call throws passes on (the call takes the handle with it). _SizeLimit: at most so
		// many entries (0: no limit).
		bool fp_SearchCall(PWCHAR _pBase, ULONG _Scope, PWCHAR _pFilter, PWCHAR *_pAttributes, PLDAPControlW _pControl, ULONG _TimeLimitSeconds,
			ULONG _SizeLimit, ULONG &o_Code, CLDAPMessages &o_Answer);
		// Follows up the ranged entries of one answer (ldap_ranged_values.h), each follow-up asking for
		// _FollowUpSize values (0: the rest).
		void fp_CompleteRanges(NVel::NContainer::TCVector<CRangedEntry> &io_Entries, NVel::NContainer::TCVector<CStr> const &_Attributes,
			NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds, FIncompleteEntry const &_fIncomplete,
			int64_t _FollowUpSize = 0);
		// One plain base read of _DN asking for the one range request; the entry into o_Tree (its only
		// child), o_Answer pointing at it.
		void fp_ReadRange(CStr const &_DN, CStr const &_Request, bool _bBinary, ULONG _TimeLimitSeconds, CRegistryMulti &o_Tree,
			CRangedAnswer &o_Answer);
		// The domain-scope control for a search of this handle (null: none), the root DSE read first when the
		// handle's server is not known yet and no page of it is on its way.
		PLDAPControlW fp_DomainScopeControl(CStr const &_BaseDN, CStr const &_Filter, ULONG _TimeLimitSeconds);

		LDAP *m_pHandle = nullptr;
		CServerGatePtr m_pGate;
		ULONGLONG m_WaitStart = 0; // GetTickCount64 when the last wait for the server began
		NVel::NContainer::TCVector<CStr> m_SkippedReferences;
		bool m_bBound = false;
		uint32_t m_BindResult = 0;
		// The handle is an SSL one: its searches run bounded (ldap_thread_calls.h).
		bool m_bSSL = false;
		int64_t m_nGivenUp = 0;
		// The handle went because an answer did not end within its time limit (fp_LoseToTimeOut); cleared by
		// f_Close and f_Bind.
		bool m_bLostToTimeOut = false;
		int32_t m_nOpenPageSearches = 0;
		// An answer to a request of the outer call on this handle is awaited (a page, a follow-up, a bind), or a
		// call on another thread holds the handle.
		bool m_bAwaiting = false;
		// The between-pages call runs now.
		bool m_bInBetween = false;
		// The second connection for searches made while the handle is awaited (fp_SearchAside); closed when
		// the outer call ends.
		std::unique_ptr<CLDAPConnection> m_pAside;
		CDomainScope m_DomainScope;
		NVel::NFunctional::TCFunction<void()> m_fBetweenPages;
		void *m_hBetweenWake = nullptr;
		CRegistryPreserve m_Settings;
		NVel::NFunctional::TCFunction<void(mint)> m_fPageObserver;
		NVel::NFunctional::TCFunction<void(CStr const &, CStr const &)> m_fQueryObserver;
		ULONG m_TimeLimitCeiling = 0;
		NVel::NFunctional::TCFunction<void(CStr const &, CStr const &, CStr const &, NVel::NContainer::TCVector<CStr> const &)> m_fRequestObserver;
		int64_t m_nSearchRequests = 0;
		int64_t m_nRangeRequests = 0;
		double m_SearchSeconds = 0.0;
	};

	// The integration's two lists of connections (configuration order).
	using CLDAPPrimaryList = NVel::NContainer::TCLinkedList<&CLDAPConnection::m_PrimaryLink>;
	using CLDAPSecondaryList = NVel::NContainer::TCLinkedList<&CLDAPConnection::m_SecondaryLink>;

	// Destroys and frees every connection of a list (each was made with new).
	void fg_DeleteAll(CLDAPPrimaryList &io_List);
	void fg_DeleteAll(CLDAPSecondaryList &io_List);
}
