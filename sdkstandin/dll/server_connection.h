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
//           missing: takes the receive   While none is, it waits for the socket to become readable
//           when free and reads itself,  and reads what came at once (an event, a hang-up), so that
//           or waits for its holder      a login that arrives between calls is not left waiting.
//
// A reply read by its own caller saves the hand-over between threads (under Wine each costs a round of
// wake-ups through the Wine server, as much as the call's own receive). The watcher therefore never
// waits inside recv: it takes the receive only when bytes are there and no call is under way, and
// looks again whether they still are before it reads, so a call made meanwhile finds the receive free
// (or held for the moment one recv of bytes already there takes) and reads its own reply. Between
// calls it looks every mc_BusyCheckMs whether they have ended (they end without a word to the watcher:
// a wake-up per call would cost a switch per call); bytes that come while a call is under way are the
// caller's to read.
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
		// While calls are under way the watcher looks this often whether they have ended, and then
		// waits on the socket: what an event that comes right after a call may wait.
		static constexpr DWORD mc_BusyCheckMs = 1;
		// Longest wait on the socket before the watcher looks at the closing and lost flags again (a
		// close or a loss also cancels the wait).
		static constexpr DWORD mc_ReadableWaitMs = 100;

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
		// _bOnlyIfReadable: receives only when bytes are there (the watcher's read, which must not wait
		// inside recv where a caller would need it).
		bool fp_ReceiveHeld(bool _bOnlyIfReadable = false);
		// One recv and the lines it completes; false when it ended the connection.
		bool fp_ReceiveOnce();
		// Whether the socket has bytes (or a hang-up) to read within _Milliseconds.
		bool fp_WaitReadable(DWORD _Milliseconds);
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
		bool m_bLost = false;
		bool m_bClosing = false;
		std::wstring m_LostReason;
		std::wstring m_ServerReason;
		bool m_bWinSock = false;
		DWORD m_CallTimeoutMs = mc_DefaultCallTimeoutMs;
	};
}
