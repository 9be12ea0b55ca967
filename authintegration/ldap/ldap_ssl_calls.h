#pragma once

// Search calls of the platform's LDAP client over SSL, bounded by the caller rather than by the client.
//
// Wine 8's client waits forever when one LDAP message of an answer spans more than one TLS record
// (slapd writes records of up to 16 KB, Samba of 1 KB): neither the search's time limit nor
// ldap_result's time-out fires, and the call never returns while the server keeps the connection. So
// over SSL each search call runs on a thread of its own and the caller waits for it at most the
// search's time limit and mc_GraceSeconds more:
//
//   caller                          call thread
//   start thread, wait  ---------->  the client call
//   returned in time: take the results and go on
//   deadline passed:  state 0 -> 2   ... (still inside the client)
//     forget the handle,             returns one day (the server closes the connection):
//     report the read as failed      state was 2: free the answer, abandon the page search,
//                                    unbind the handle, free the call
//
// The state word decides who owns the results and the handle when the deadline and the return meet:
// 0 running, 1 returned (the caller takes everything), 2 given up (the thread cleans up).

#include <windows.h>
#include <winldap.h>

#include <string>
#include <vector>

namespace NAuthIntegration
{
	class CSSLSearchCall
	{
	public:
		static constexpr double mc_GraceSeconds = 2.0;

		// The call of one page of an open page search.
		static CSSLSearchCall fs_NextPage(LDAP *_pHandle, PLDAPSearch _pSearch, ULONG _TimeLimitSeconds, ULONG _PageSize);
		// One plain search (the strings and the control are copied: the call may outlive the caller's), with
		// _pServerControl as its one server control when given.
		static CSSLSearchCall fs_Search(LDAP *_pHandle, wchar_t const *_pBase, ULONG _Scope, wchar_t const *_pFilter, PWCHAR const *_pAttributes,
			ULONG _TimeLimitSeconds, LDAPControlW const *_pServerControl = nullptr);

		CSSLSearchCall(CSSLSearchCall &&_Other) noexcept;
		~CSSLSearchCall();

		// Runs the call and waits at most its time limit and mc_GraceSeconds. True when it returned: o_Code
		// and o_pAnswer (the caller frees it) are its results. False when it did not: the handle now belongs
		// to the call, which unbinds it once the client lets go; the caller must not touch it again.
		bool f_Run(ULONG &o_Code, LDAPMessage *&o_pAnswer);

	private:
		struct CShared;
		explicit CSSLSearchCall(CShared *_pShared);
		CShared *m_pShared;
	};
}
