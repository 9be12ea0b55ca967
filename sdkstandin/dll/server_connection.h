#pragma once

// One session's TCP connection to the simulated server.
//
// Whoever waits for the socket reads it: one thread at a time holds the receive (m_bReceiving), reads
// whatever lines come and files them: a reply with an id goes to its caller, a callback event is queued
// and the owner's processing callback is called.
//
//   caller thread                        watcher thread
//   f_Call: send {"id","call","args"};   while calls are being made it only keeps time: a call whose
//           then, while its reply is     reply is still missing at its deadline ends the connection.
//           missing: takes the receive   Once no call has been made for mc_IdleMs it takes the
//           when free and reads itself,  receive, so that callbacks and a hang-up are seen between
//           or waits for its holder      calls too.
//
// A reply read by its own caller saves the hand-over between threads (under Wine each costs a round of
// wake-ups through the Wine server, as much as the call's own receive); the watcher hands a reply over
// only for the first call after an idle stretch.
//
// A call that gets no answer within the call time-out marks the connection lost: a server that keeps
// one reply back cannot be trusted with the next call, and the owner learns of the loss the way it
// learns of every other (13 from the call and from its next processing), closes the session and opens a
// new one. The time-out is the session's connection-lost time-out when the owner sets one. EOF, a
// malformed or oversized line marks the connection lost too (with a reason) and wakes every caller.
//
// Under Wine a shutdown does not end a receive that another thread has under way (measured), so a
// receive left waiting would keep a close or a lost call waiting until the server hangs up, and for
// good when the server hangs. A close or a loss therefore cancels the receive (CancelIoEx, which Wine
// honours), again until its holder has let go; a holder looks at the closing and lost flags before each
// recv, and a recv begun after the loss's shutdown fails at once.
//
// Once lost, every call answers 13 (connection lost) at once. Events wait in the queue until the
// owner's SessionProcess takes them on its own thread. Invariant (f_GetInvariantFault): a connection
// not lost has its socket, and every held reply belongs to a caller still waiting.

#include "sdkstandin/wire/json_value.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace NKVXSdkStandin
{
	struct CProcessCallback
	{
		void *m_pContext = nullptr;
		void (*m_fCallback)(void *_pContext) = nullptr;
	};

	class CServerConnection
	{
	public:
		static constexpr size_t mc_MaxLine = 16 * 1024 * 1024;
		// The simulated server answers every call in milliseconds; its slowest calls (the enumeration of
		// ten thousand resources, the plug-in's upload) take well under a second on a loaded machine.
		// Thirty seconds is far beyond any of them, yet short enough that a lost reply costs the
		// integration one error report and a new session instead of a worker that waits for good, and
		// that a stop request waiting behind such a call still ends within the service's stop time.
		static constexpr DWORD mc_DefaultCallTimeoutMs = 30000;
		// Below this a time-out would take slow answers for lost ones.
		static constexpr DWORD mc_MinCallTimeoutMs = 100;
		// How often a close or a loss cancels the receive again while it waits for its holder to let go.
		static constexpr DWORD mc_CancelRetryMs = 100;
		// Quiet time after the last call before the watcher reads the socket itself: short against
		// what an event may wait, long against the gap between two calls of a burst.
		static constexpr DWORD mc_IdleMs = 20;

		CServerConnection();
		~CServerConnection();

		// Connects and starts the watcher. Returns false with a text when the server cannot be reached.
		bool f_Connect(std::wstring const &_Host, int32_t _Port, CProcessCallback _ProcessCallback, std::wstring &o_Error);
		// Stops the watcher and closes the socket; waits for the watcher to end, whatever the server does.
		void f_Close();

		// Sends one call and waits for its reply. Returns the server's code (0 with o_Result set), or
		// 13 when the connection is or becomes lost, also when no reply comes within the call time-out
		// (the connection is then lost with a reason that names the call). o_Error gets the server's
		// text of a failure.
		int32_t f_Call(char const *_pName, CJsonValue _Args, CJsonValue &o_Result, std::wstring *o_pError = nullptr);

		// Seconds a call may wait for its reply; 0 or less restores the default. Applies to calls made
		// from then on.
		void f_SetCallTimeout(double _Seconds);

		// Takes the events queued so far.
		std::deque<CJsonValue> f_TakeEvents();
		bool f_IsLost();
		std::wstring f_LostReason();

		// Ends the connection with a reason (a bad record found by the owner's thread).
		void f_MarkLost(std::wstring const &_Reason);

		char const *f_GetInvariantFault();

	private:
		struct CWaitingCall
		{
			ULONGLONG m_Deadline;
			char const *m_pName;
			DWORD m_TimeoutMs;
		};

		static DWORD WINAPI fsp_WatcherMain(void *_pThis);
		void fp_Watcher();
		// Called with m_Lock held; releases it while it receives. False when the connection is lost.
		bool fp_ReceiveHeld();
		// One recv and the lines it completes; false when it ended the connection.
		bool fp_ReceiveOnce();
		void fp_CancelReceive();
		void fp_CancelUntilReleased();
		void fp_HandleLine(std::string const &_Line);
		void fp_Notify();

		SOCKET m_Socket = INVALID_SOCKET;
		HANDLE m_hWatcher = nullptr;
		CProcessCallback m_ProcessCallback;
		SRWLOCK m_Lock = SRWLOCK_INIT;
		CONDITION_VARIABLE m_Changed = CONDITION_VARIABLE_INIT;   // callers: a reply, a loss, the receive free
		CONDITION_VARIABLE m_WatcherWake = CONDITION_VARIABLE_INIT; // the watcher: closing or lost
		SRWLOCK m_SendLock = SRWLOCK_INIT;
		int64_t m_NextId = 1;
		std::map<int64_t, CWaitingCall> m_Outstanding;
		std::map<int64_t, CJsonValue> m_Replies;
		std::deque<CJsonValue> m_Events;
		bool m_bReceiving = false; // a thread holds the receive (owns m_Pending)
		std::string m_Pending;     // bytes of a line not complete yet
		ULONGLONG m_LastCallEnd = 0;
		bool m_bLost = false;
		bool m_bClosing = false;
		std::wstring m_LostReason;
		std::wstring m_ServerReason;
		bool m_bWinSock = false;
		DWORD m_CallTimeoutMs = mc_DefaultCallTimeoutMs;
	};
}
