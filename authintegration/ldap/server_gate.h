#pragma once

// One LDAP server as every connection to it sees it (the synchronisation's, the logins'): whether it
// answers, how many logins talk to it at once, and how many of its calls were given up and are still
// inside the client. Shared by the connections of one "LDAPServer" node (a std::shared_ptr each, so
// that a call given up outlives every connection); every member may be called from any thread.
//
// Health is the gate's own finding. The connections tell it what their calls meet (f_Answered, and
// f_CallTimedOut for a call that got no answer in time) and which calls are under way (f_CallBegan and
// f_CallEnded, ldap_thread_calls.h); whether a server that left a call unanswered is silent or only slow
// is decided by the gate's probe (f_SetProbe; server_probe.h: a read of the server's root DSE on a fresh
// connection of its own, bounded by m_ProbeAnswerSeconds), which runs on the gate's own thread and never
// inside a login:
//
//   answering --a call under way for m_OverdueSeconds, begun after the last probe began--> (probe)
//   answering --a call timed out, no answer of the server in the last m_OverdueSeconds--> suspect (probe)
//   answering --a call timed out, the server answered within the last m_OverdueSeconds--> answering, eased
//   suspect   --the probe answered, or any call did while it ran--> answering, eased for the time-outs
//   (probe)   --no answer to the probe, nor to any call while it ran--> unreachable
//   unreachable --a probe every m_ProbeSeconds, doubled after each unanswered one up to m_MaxProbeSeconds
//                 (each ±10 %, so that the gates of many servers do not probe in step); the probe answered,
//                 or any call did--> answering
//
// A slow server is eased, never refused as unreachable: the checks (password binds) at once start at
// m_MaxAtOnce (ConcurrentLoginChecks); a time-out while the server answers halves them at once (not below 1,
// once per burst: only a call begun after the last halving halves again), and each check the server
// answered raises them by one, up to m_MaxAtOnce. Each halving is logged, and the return to m_MaxAtOnce.
//
// A gate without a probe (a connection made on its own, without the service's gate) keeps the rule it had
// before probes: a time-out marks the server unreachable unless another call of it was answered while
// that one waited, and any answer ends the outage.
//
// Logins (f_Enter / f_Leave, one admission per piece of a login's work on the server), in two lanes, so
// that a Windows login's look-up never waits behind password binds:
//   look-ups:   at most m_MaxAtOnce at once
//   checks:     at most the eased limit (above) at once
//   answering:  a login waits for a place in its lane; one that has waited m_QueueSeconds for places in all
//               (CPlaceWait: its steps', at every server) is refused as busy (its client has mostly gone by then).
//               A free place is taken whatever the login waited; the time the gate spends finding out whether
//               the server answers at all (a probe under way, or due) is not counted: the verdict answers it
//   suspect:    a login waits for the probe's verdict (however long it has waited)
//   unreachable:every login is refused at once with the reason
// A stop handle ends every wait at once.
//
// Given-up calls (ldap_thread_calls.h): a call given up for silence stays inside the client until the
// server lets go; its connection is shut down when it is given up, which releases it at once where the
// platform hands the socket out (Wine's client does, once the handle has connected). While m_MaxGivenUp
// of them are counted, a further call is not started but answered as timed out. An answer of the server
// frees their places at once (a new count begins; the calls of the old one are no longer counted, and
// leave as the server answers them).

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "vel/str/str.h"

namespace NAuthIntegration
{
	struct CServerGateOptions
	{
		// ConcurrentLoginChecks: the ceiling of each lane.
		int32_t m_MaxAtOnce = 8;
		// While unreachable: the first interval of the background probe, and its cap.
		double m_ProbeSeconds = 3.0;
		double m_MaxProbeSeconds = 60.0;
		// How long a probe waits for the root DSE: a read of a few hundred bytes on loopback or a LAN, which a
		// server that answers anything answers in milliseconds (0.55 s measured against a domain controller on a
		// machine so loaded that its password checks took past 8 s).
		double m_ProbeAnswerSeconds = 3.0;
		// A call under way this long has the gate probe the server (so that the verdict comes before the call's
		// own time-out and before m_QueueSeconds): a login's look-up on slapd takes milliseconds, a check by
		// Negotiate under Wine 0.1-1 s.
		double m_OverdueSeconds = 2.0;
		// LoginQueueSeconds: the login program waits 10 s for its whole login; one that gets its place within
		// 6 s has the rest for its look-up and its check. 0: no bound.
		double m_QueueSeconds = 6.0;
		int32_t m_MaxGivenUp = 16;
	};

	class CServerGate : public std::enable_shared_from_this<CServerGate>
	{
	public:
		using CStr = NVel::NStr::CStr;
		using COptions = CServerGateOptions;

		enum class EHealth
		{
			Answering,
			Suspect,    // a call timed out and the probe decides
			Unreachable // the probe found no answer: logins are refused at once
		};

		enum class ELane
		{
			Lookup,
			Check
		};

		enum EAdmit
		{
			EAdmit_Go,      // a place in the lane
			EAdmit_Refused, // the server is known unreachable: o_Reason says why
			EAdmit_Stopped, // the stop handle was signalled while waiting
			EAdmit_Busy,    // the login waited m_QueueSeconds for places and got none: o_Reason says so
		};

		enum class EProbe
		{
			Answered, // any answer of the server, an error included
			Refused,  // the connection was refused or dropped at once: not silent, not serving either
			Silent    // no answer within the time given
		};
		// Asks the server once, at most _Seconds, ending at once when _hStop is signalled; o_Failure says what
		// was met when not answered.
		using FProbe = std::function<EProbe(HANDLE _hStop, double _Seconds, CStr &o_Failure)>;
		using FLog = std::function<void(CStr const &_Line)>;

		explicit CServerGate(CStr const &_ServerName, COptions const &_Options = COptions());
		~CServerGate();
		CServerGate(CServerGate const &) = delete;
		CServerGate &operator=(CServerGate const &) = delete;

		// Once, on a gate made by std::make_shared: the gate decides by probing from now on (its thread starts).
		void f_SetProbe(FProbe _fProbe);
		// The log lines of its findings (called from any thread, never while the gate's lock is held); empty: none.
		void f_SetLog(FLog _fLog);
		// The owner is done with the gate: no more probes and no more log lines (given-up calls may hold it on).
		void f_Retire();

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
		// A call got no answer in time (_Reason: "no answer to a bind within 8 s", the connect's). _WaitStart: the
		// GetTickCount64 at which its wait began (0: not known).
		void f_CallTimedOut(CStr const &_Reason, ULONGLONG _WaitStart = 0);
		// The reason, with how long ago it was found, or false while the server is not known unreachable.
		bool f_IsUnreachable(CStr *o_pReason = nullptr) const;
		EHealth f_GetHealth() const;
		// Waits while the probe decides (suspect), until the stop handle is signalled (then EHealth::Suspect);
		// the health then, and the reason when unreachable.
		EHealth f_AwaitVerdict(HANDLE _hStop, CStr *o_pReason = nullptr);

		// ---- calls under way (ldap_thread_calls.h) -----------------------------------------------
		int64_t f_CallBegan();
		void f_CallEnded(int64_t _Call);
		// A call's registration for its scope (nothing without a gate).
		class CCallUnderWay
		{
		public:
			explicit CCallUnderWay(std::shared_ptr<CServerGate> _pGate);
			~CCallUnderWay();
			CCallUnderWay(CCallUnderWay const &) = delete;
			CCallUnderWay &operator=(CCallUnderWay const &) = delete;

		private:
			std::shared_ptr<CServerGate> m_pGate;
			int64_t m_Call = 0;
		};

		// ---- logins ------------------------------------------------------------------------------
		// A login's wait for places, over all its steps and servers: the seconds it waited for a place while the
		// server answered and the gate was not finding out whether it does (its client's time spent queueing),
		// which m_QueueSeconds bounds. The login's own steps add the time they queued for a thread.
		struct CPlaceWait
		{
			double m_Seconds = 0.0;
		};
		// Waits for a place in the lane as the header says. _hStop (optional): a handle that ends the wait when
		// signalled. io_pWait: the login's wait so far, added to here (null: no bound).
		EAdmit f_Enter(ELane _Lane, HANDLE _hStop, CPlaceWait *io_pWait, CStr &o_Reason);
		// After EAdmit_Go. _bAnswered: the server answered the work (a check's answer raises the checks at once).
		void f_Leave(ELane _Lane, EAdmit _Admitted, bool _bAnswered = false);
		// Places taken now in a lane (tests and the invariant).
		int32_t f_GetAtOnce(ELane _Lane) const;
		int32_t f_GetAtOnce() const;
		// Checks at once now (the eased limit).
		int32_t f_GetCheckLimit() const;
		// Probes made so far, and how many were answered.
		int64_t f_GetProbes() const;
		int64_t f_GetProbesAnswered() const;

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
		struct CWatch;
		enum class EWatch
		{
			Probe,
			Wait,
			End
		};

		void fp_Lock() const;
		void fp_Unlock() const;
		// Under the lock: what the watch does next (o_Milliseconds to wait, INFINITE for nothing to watch).
		EWatch fp_NextWatch(ULONGLONG _Now, DWORD &o_Milliseconds);
		void fp_ProbeDone(EProbe _Result, CStr const &_Failure, ULONGLONG _ProbeStart);
		// Under the lock: halves the checks for a call begun at _WaitStart (once per burst); the log line or "".
		CStr fp_Ease(ULONGLONG _WaitStart, CStr const &_Reason);
		CStr fp_ReasonText(ULONGLONG _Now) const;
		// Under the lock: a probe runs, or one is due for a call under way.
		bool fp_IsDeciding(ULONGLONG _Now) const;
		void fp_Log(CStr const &_Line);
		void fp_WakeWatch();
		static DWORD WINAPI fsp_Watch(void *_pWatch);

		CStr const m_ServerName;
		COptions const m_Options;
		mutable SRWLOCK m_Lock = SRWLOCK_INIT;
		CONDITION_VARIABLE m_Changed = CONDITION_VARIABLE_INIT;
		SRWLOCK m_LogLock = SRWLOCK_INIT;
		FLog m_fLog;

		EHealth m_Health = EHealth::Answering;
		CStr m_Reason;                    // while suspect: what was met; while unreachable: that and the probe's
		ULONGLONG m_UnreachableSince = 0; // GetTickCount64 of the first failure of the outage
		ULONGLONG m_LastAnswer = 0;       // GetTickCount64 of the last answer of the server (a call's or a probe's)
		ULONGLONG m_NextProbe = 0;
		double m_ProbeInterval = 0.0;
		ULONGLONG m_LastProbeStart = 0;
		bool m_bProbing = false;
		int64_t m_nProbes = 0;
		int64_t m_nProbesAnswered = 0;
		// Time-outs met while suspect, for the easing when the verdict is "answering".
		ULONGLONG m_PendingWaitStart = 0;
		bool m_bPendingEase = false;
		std::shared_ptr<CWatch> m_pWatch;
		uint32_t m_Jitter = 0;

		// Calls under way: id -> GetTickCount64 when each began.
		std::map<int64_t, ULONGLONG> m_Calls;
		int64_t m_NextCall = 1;
		bool m_bWatchIdle = false;

		int32_t m_nAtOnce[2] = {0, 0};
		int32_t m_CheckLimit = 0;
		ULONGLONG m_LastEase = 0; // GetTickCount64 of the last halving
		int32_t m_nGivenUp = 0;
		int64_t m_GivenUpEpoch = 0;
		// Waiters for a place or a verdict, so that a signalled stop handle can wake them (they wait in slices).
		int32_t m_nWaiting = 0;
	};

	using CServerGatePtr = std::shared_ptr<CServerGate>;

	// The gate options an "LDAPServer" node gives (ConcurrentLoginChecks, LoginQueueSeconds).
	CServerGateOptions fg_ServerGateOptions(int32_t _ConcurrentLoginChecks, double _QueueSeconds = CServerGateOptions().m_QueueSeconds);
}
