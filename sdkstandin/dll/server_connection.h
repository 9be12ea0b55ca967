#pragma once

// One session's TCP connection to the simulated server.
//
//   caller thread                     reader thread
//   f_Call: send {"id","call","args"} --> reads lines; a reply with that id wakes the caller;
//           wait for the reply            a callback event is queued and the owner's processing
//           (at most the call time-out)   callback is called; EOF, a malformed or oversized line
//                                         marks the connection lost (with a reason), wakes every
//                                         waiting caller and calls the processing callback.
//
// A call that gets no answer within the call time-out marks the connection lost too: a server that
// keeps one reply back cannot be trusted with the next call, and the owner learns of the loss the way
// it learns of every other (13 from the call and from its next processing), closes the session and
// opens a new one. The time-out is the session's connection-lost time-out when the owner sets one.
//
// Under Wine a shutdown does not end a receive that another thread has under way (measured), so a
// reader left in recv would keep a close waiting until the server hangs up, and for good when the
// server hangs. A close or a loss therefore cancels the reader's receive (CancelIoEx, which Wine
// honours), again until the reader has ended; the reader looks at the closing and lost flags before
// each recv and ends once either is set.
//
// Once lost, every call answers 13 (connection lost) at once. Events wait in the queue until the
// owner's SessionProcess takes them on its own thread. Invariant (f_GetInvariantFault): when lost,
// every held reply belongs to a caller still waiting.

#include "sdkstandin/wire/json_value.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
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
		// How often a close cancels the reader's receive again while it waits for the reader to end.
		static constexpr DWORD mc_CancelRetryMs = 100;

		CServerConnection();
		~CServerConnection();

		// Connects and starts the reader. Returns false with a text when the server cannot be reached.
		bool f_Connect(std::wstring const &_Host, int32_t _Port, CProcessCallback _ProcessCallback, std::wstring &o_Error);
		// Stops the reader and closes the socket; waits for the reader to end, whatever the server does.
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
		static DWORD WINAPI fsp_ReaderMain(void *_pThis);
		void fp_Reader();
		bool fp_ShouldReaderEnd();
		void fp_CancelReceive();
		void fp_HandleLine(std::string const &_Line);
		void fp_Notify();

		SOCKET m_Socket = INVALID_SOCKET;
		HANDLE m_hReader = nullptr;
		CProcessCallback m_ProcessCallback;
		SRWLOCK m_Lock = SRWLOCK_INIT;
		CONDITION_VARIABLE m_Changed = CONDITION_VARIABLE_INIT;
		SRWLOCK m_SendLock = SRWLOCK_INIT;
		int64_t m_NextId = 1;
		std::set<int64_t> m_Outstanding;
		std::map<int64_t, CJsonValue> m_Replies;
		std::deque<CJsonValue> m_Events;
		bool m_bLost = false;
		bool m_bClosing = false;
		std::wstring m_LostReason;
		std::wstring m_ServerReason;
		bool m_bWinSock = false;
		DWORD m_CallTimeoutMs = mc_DefaultCallTimeoutMs;
	};
}
