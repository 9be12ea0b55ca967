#pragma once

// One LDAP server as every connection to it sees it (the synchronisation's, the logins'): whether it
// answers, how many logins talk to it at once, and how many of its calls were given up and are still
// inside the client. Shared by the connections of one "LDAPServer" node (a std::shared_ptr each, so
// that a call given up outlives every connection); every member may be called from any thread.
//
// Health, fed by the connections' calls:
//
//   answering --f_Unreachable (no connection or no answer within the time-out)--> unreachable
//       ^                                                                           |
//       +---------------- f_Answered (any answer of the server) --------------------+
//
// Logins (f_Enter / f_Leave, one CAdmission per piece of a login's work on the server):
//   answering:    at most m_MaxAtOnce at once; a further one waits for a place. When the server is found
//                 unreachable meanwhile, the waiting ones are refused at once with its reason.
//   unreachable:  refused at once with the reason that made it so, except one login at a time, at most
//                 every m_ProbeSeconds, which goes through as the probe: what its calls meet decides.
// So while a server is silent a login costs nothing but the probe's time-out, one at a time, and the
// logins of other servers (each has a gate of its own) are never held by it. Only silence counts: a
// server that refuses the connection, or drops it, answers at once and holds nobody; the login asks it
// again each time (it may be back). Nor is a server silent that answered another call while this one
// waited: one call's time-out then means a busy server or one bad connection (a message cut short), and
// the other logins keep asking it rather than being refused for a silence nobody else met.
//
// Given-up calls (ldap_thread_calls.h): a call given up for silence stays inside the client until the
// server lets go; its connection is shut down when it is given up, which releases it at once where the
// platform hands the socket out (Wine's client does, once the handle has connected). While m_MaxGivenUp
// of them are counted, a further call is not started but answered as timed out. An answer of the server
// frees their places at once (a new count begins; the calls of the old one are no longer counted, and
// leave as the server answers them).

#include <windows.h>

#include <cstdint>
#include <memory>

#include "vel/str/str.h"

namespace NAuthIntegration
{
	struct CServerGateOptions
	{
		int32_t m_MaxAtOnce = 8;
		double m_ProbeSeconds = 3.0;
		int32_t m_MaxGivenUp = 16;
	};

	class CServerGate
	{
	public:
		using CStr = NVel::NStr::CStr;
		using COptions = CServerGateOptions;

		enum EAdmit
		{
			EAdmit_Go,      // a place among m_MaxAtOnce
			EAdmit_Probe,   // the one login that asks an unreachable server whether it answers again
			EAdmit_Refused, // the server is known unreachable: o_Reason says why
			EAdmit_Stopped, // the stop handle was signalled while waiting for a place
		};

		explicit CServerGate(CStr const &_ServerName, COptions const &_Options = COptions());
		~CServerGate();
		CServerGate(CServerGate const &) = delete;
		CServerGate &operator=(CServerGate const &) = delete;

		CStr const &f_GetServerName() const noexcept
		{
			return m_ServerName;
		}
		COptions const &f_GetOptions() const noexcept
		{
			return m_Options;
		}

		// ---- health ------------------------------------------------------------------------------
		void f_Answered();
		// _Reason: what was met ("no answer within 8 s", the connect's error text). _WaitStart: the
		// GetTickCount64 at which the call's wait began; when the server answered any call after it, it is
		// not silent and stays answering (0: not known, always taken).
		void f_Unreachable(CStr const &_Reason, ULONGLONG _WaitStart = 0);
		// The reason, with how long ago it was found, or false while the server answers.
		bool f_IsUnreachable(CStr *o_pReason = nullptr) const;

		// ---- logins ------------------------------------------------------------------------------
		// Waits while every place is taken (and the server answers). _hStop (optional): a handle that ends
		// the wait when signalled.
		EAdmit f_Enter(HANDLE _hStop, CStr &o_Reason);
		// After EAdmit_Go or EAdmit_Probe.
		void f_Leave(EAdmit _Admitted);
		// Places taken now (tests and the invariant).
		int32_t f_GetAtOnce() const;

		// ---- given-up calls ----------------------------------------------------------------------
		// Before a call that may be given up: false when m_MaxGivenUp calls are given up and still inside
		// the client (the call is then answered as timed out without being made).
		bool f_MayStartCall() const;
		// Counts a call given up; the count it joined, for f_GivenUpReturned.
		int64_t f_GivenUp();
		void f_GivenUpReturned(int64_t _Epoch);
		int32_t f_GetGivenUp() const;

		// Null when sound.
		char const *f_GetInvariantFault() const;

	private:
		void fp_Lock() const;
		void fp_Unlock() const;

		CStr const m_ServerName;
		COptions const m_Options;
		mutable SRWLOCK m_Lock = SRWLOCK_INIT;
		CONDITION_VARIABLE m_Changed = CONDITION_VARIABLE_INIT;
		bool m_bUnreachable = false;
		CStr m_Reason;
		ULONGLONG m_UnreachableSince = 0; // GetTickCount64 of the first failure of the outage
		ULONGLONG m_LastAnswer = 0;       // GetTickCount64 of the last f_Answered (0: none yet)
		ULONGLONG m_NextProbe = 0;
		bool m_bProbing = false;
		int32_t m_nAtOnce = 0;
		int32_t m_nGivenUp = 0;
		int64_t m_GivenUpEpoch = 0;
		// Waiters for a place, so that a signalled stop handle can wake them (they wait in slices).
		int32_t m_nWaiting = 0;
	};

	using CServerGatePtr = std::shared_ptr<CServerGate>;

	// The gate options an "LDAPServer" node gives (ConcurrentLoginChecks).
	CServerGateOptions fg_ServerGateOptions(int32_t _ConcurrentLoginChecks);
}
