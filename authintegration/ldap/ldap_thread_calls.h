#pragma once

// Every call of the platform's LDAP client that waits for the server runs on a thread of its own and is
// bounded by its caller rather than by the client:
//   - the client's own time limits cannot be trusted: a message that announces more bytes than it
//     sends holds ldap_result past its time-out (seconds each time under Wine), and over SSL a message
//     that spans two TLS records holds it for ever (Wine 8's client);
//   - binds of the methods the client has no asynchronous form of (all but Simple) are synchronous, with
//     no time-out at all against a server that keeps its connections and answers nothing;
//   - ldap_connect resolves the name and connects, up to its own time-out, inside one call.
// The caller waits for the call at most its time limit and mc_GraceSeconds more, in slices: between two
// slices it runs its waiting call (the synchronisation answers logins and notices a stop there; a login
// notices a stop), so nothing waits behind the client.
//
//   caller                                 call thread
//   the server's gate: too many given up?  (then the call is not made: LDAP_TIMEOUT at once)
//   start thread, wait a slice  -------->  the client call
//   waiting call, wait a slice ...
//   returned in time: take the results and go on
//   deadline passed, or the waiting call   ... (still inside the client)
//   threw:  state 0 -> 2, and the          returns (at once where the connection was shut down,
//     connection shut down; forget the     else when the server lets go): state was 2: free the
//     handle, report the call as failed    answer, abandon the page search, unbind the handle,
//     (or pass the waiting call's throw    count the gate's given-up call out, free the call
//     on)
//
// The state word decides who owns the results and the handle when the deadline and the return meet:
// 0 running, 1 returned (the caller takes everything), 2 given up (the thread cleans up). The shut-down
// happens under the call's lock, before the thread can unbind: a socket number closed and reused in
// between is never shut down.

#include <windows.h>
#include <rpc.h>
#include <winldap.h>

#include <string>
#include <vector>

#include "authintegration/ldap/server_gate.h"
#include "vel/core/containers/function.h"

namespace NAuthIntegration
{
	// The messages of one answer, each taken from the client on its own (LDAP_MSG_ONE) with its type, and
	// freed with the object. Wine's client cannot walk a chain of messages whose first is not of the kind
	// asked for (ldap_first_entry on a chain that begins with a continuation reference ends the process),
	// so answers are never taken as chains.
	class CLDAPMessages
	{
	public:
		CLDAPMessages() = default;
		CLDAPMessages(CLDAPMessages &&_Other) noexcept;
		CLDAPMessages &operator=(CLDAPMessages &&_Other) noexcept;
		CLDAPMessages(CLDAPMessages const &) = delete;
		CLDAPMessages &operator=(CLDAPMessages const &) = delete;
		~CLDAPMessages();

		void f_Add(LDAPMessage *_pMessage, ULONG _Type);
		void f_Clear();
		size_t f_GetCount() const noexcept
		{
			return m_Messages.size();
		}
		LDAPMessage *f_Get(size_t _i) const noexcept
		{
			return m_Messages[_i];
		}
		ULONG f_GetType(size_t _i) const noexcept
		{
			return m_Types[_i];
		}
		// The answer's final message (the search's result, the bind's answer); null when it did not come.
		LDAPMessage *f_GetFinal() const noexcept;

	private:
		std::vector<LDAPMessage *> m_Messages;
		std::vector<ULONG> m_Types;
	};

	class CLDAPThreadCall
	{
	public:
		static constexpr double mc_GraceSeconds = 2.0;
		// With a wake handle the waiting call still runs this often when the handle stays quiet.
		static constexpr double mc_WakeSliceSeconds = 0.25;

		// The answer to a request sent on the handle (a search, a page of one, a simple bind): its messages
		// one at a time until the final one. o_Code of f_Run is what the last ldap_result returned: the final
		// message's type, 0 (no final message within the time limit) or -1; the messages (f_TakeMessages)
		// are those that came.
		static CLDAPThreadCall fs_Answer(LDAP *_pHandle, ULONG _MessageID, ULONG _TimeLimitSeconds);
		// One synchronous bind (ldap_bind_sW): the name and the credentials (a password for the simple method,
		// a SEC_WINNT_AUTH_IDENTITY_W for the others) are copied, since a given-up call outlives the caller's.
		static CLDAPThreadCall fs_Bind(LDAP *_pHandle, PWCHAR _pName, PWCHAR _pCredentials, ULONG _Method, ULONG _TimeLimitSeconds);
		// ldap_connect with the time-out.
		static CLDAPThreadCall fs_Connect(LDAP *_pHandle, ULONG _TimeLimitSeconds);

		CLDAPThreadCall(CLDAPThreadCall &&_Other) noexcept;
		~CLDAPThreadCall();

		// Counts its given-up calls against the server's gate (and refuses to start past its limit).
		CLDAPThreadCall &&f_ForServer(CServerGatePtr const &_pGate) &&;

		// Runs the call and waits at most its time limit and mc_GraceSeconds, calling _fWhileWaiting (when
		// set) meanwhile: each time _hWake is signalled (when given; at least every mc_WakeSliceSeconds), else
		// about every _SliceSeconds. True when it returned: o_Code is its result (and f_TakeMessages its
		// messages); a call the gate did not let start "returned" LDAP_TIMEOUT (0 for fs_Answer), with
		// o_pNotStarted set. False when it did not: the handle now belongs to the call, which unbinds it once
		// the client lets go; the caller must not touch it again. What _fWhileWaiting throws is thrown on with
		// the handle gone the same way (unbound here when the call had just returned).
		bool f_Run(ULONG &o_Code, NVel::NFunctional::TCFunction<void()> const &_fWhileWaiting = {}, void *_hWake = nullptr, double _SliceSeconds = 0.003,
			bool *o_pNotStarted = nullptr);
		// After f_Run returned true: the messages of an answer.
		CLDAPMessages f_TakeMessages();

	private:
		struct CShared;
		explicit CLDAPThreadCall(CShared *_pShared);
		CShared *m_pShared;
	};
}
