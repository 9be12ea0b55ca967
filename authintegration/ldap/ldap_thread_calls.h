#pragma once

// Calls of the platform's LDAP client that may wait long, run on a thread of their own and bounded by
// the caller rather than by the client:
//   - search calls over SSL: Wine 8's client waits forever when one LDAP message of an answer spans
//     more than one TLS record (slapd writes records of up to 16 KB, Samba of 1 KB); neither the
//     search's time limit nor ldap_result's time-out fires while the server keeps the connection;
//   - binds of the methods the client has no asynchronous form of (all but Simple): synchronous, with
//     no time-out at all against a server that keeps its connections and answers nothing.
// The caller waits for the call at most its time limit and mc_GraceSeconds more, in slices: between two
// slices it runs its waiting call (the synchronisation answers logins and notices a stop there), so
// nothing waits behind the client.
//
//   caller                                 call thread
//   start thread, wait a slice  -------->  the client call
//   waiting call, wait a slice ...
//   returned in time: take the results and go on
//   deadline passed, or the waiting call   ... (still inside the client)
//   threw:  state 0 -> 2                   returns one day (the server closes the connection):
//     forget the handle,                   state was 2: free the answer, abandon the page search,
//     report the call as failed            unbind the handle, free the call
//     (or pass the waiting call's throw on)
//
// The state word decides who owns the results and the handle when the deadline and the return meet:
// 0 running, 1 returned (the caller takes everything), 2 given up (the thread cleans up).

#include <windows.h>
#include <rpc.h>
#include <winldap.h>

#include <string>
#include <vector>

#include "vel/core/containers/function.h"

namespace NAuthIntegration
{
	class CLDAPThreadCall
	{
	public:
		static constexpr double mc_GraceSeconds = 2.0;
		// With a wake handle the waiting call still runs this often when the handle stays quiet.
		static constexpr double mc_WakeSliceSeconds = 0.25;

		// The call of one page of an open page search.
		static CLDAPThreadCall fs_NextPage(LDAP *_pHandle, PLDAPSearch _pSearch, ULONG _TimeLimitSeconds, ULONG _PageSize);
		// One plain search (the strings and the control are copied: the call may outlive the caller's), with
		// _pServerControl as its one server control when given; _SizeLimit 0 for none.
		static CLDAPThreadCall fs_Search(LDAP *_pHandle, wchar_t const *_pBase, ULONG _Scope, wchar_t const *_pFilter, PWCHAR const *_pAttributes,
			ULONG _TimeLimitSeconds, LDAPControlW const *_pServerControl = nullptr, ULONG _SizeLimit = 0);
		// One synchronous bind (ldap_bind_sW): the name and the credentials (a password for the simple method,
		// a SEC_WINNT_AUTH_IDENTITY_W for the others) are copied, since a given-up call outlives the caller's.
		static CLDAPThreadCall fs_Bind(LDAP *_pHandle, PWCHAR _pName, PWCHAR _pCredentials, ULONG _Method, ULONG _TimeLimitSeconds);

		// Binds given up and still inside the client: each holds a thread, a connection and, under Wine, a
		// helper process until the server lets go (ldap_bind.h caps them).
		static LONG fs_GetGivenUpBinds() noexcept;

		CLDAPThreadCall(CLDAPThreadCall &&_Other) noexcept;
		~CLDAPThreadCall();

		// Runs the call and waits at most its time limit and mc_GraceSeconds, calling _fWhileWaiting (when
		// set) meanwhile: each time _hWake is signalled (when given; at least every mc_WakeSliceSeconds), else
		// about every _SliceSeconds. True when it returned: o_Code and o_pAnswer (the caller frees it) are its
		// results. False when it did not: the handle now belongs to the call, which unbinds it once the client
		// lets go; the caller must not touch it again. What _fWhileWaiting throws is thrown on with the handle
		// gone the same way (unbound here when the call had just returned).
		bool f_Run(ULONG &o_Code, LDAPMessage *&o_pAnswer, NVel::NFunctional::TCFunction<void()> const &_fWhileWaiting = {}, void *_hWake = nullptr,
			double _SliceSeconds = 0.003);

	private:
		struct CShared;
		explicit CLDAPThreadCall(CShared *_pShared);
		CShared *m_pShared;
	};
}
