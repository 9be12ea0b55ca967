#pragma once

// CSocket: a client connection over the runtime's socket context. It resolves and connects, queues
// outgoing bytes and sends as much as the socket takes, and assembles incoming bytes into lines or
// length-prefixed messages (socket_framer.h). With a TLS holder attached, application data goes
// through the TLS connection instead of plain send and recv.
//
// Driven by one thread from the socket's events: the notification target given to f_Connect is
// signalled on read, write and close; the owner then reads the event bits (f_GetAndClearEvents),
// receives until nothing is complete and flushes the send queue until it would block.
//
// Nothing throws to the caller: network errors are caught, their text kept as the last error, and the
// operation returns false. A peer that passes a framing limit is cut off: the socket closes.
//
//   not connected --f_Connect--> connected --f_Close / f_Connect / limit passed / destructor--> closed

#include <cstdint>

#include "appobjects/socket/socket_framer.h"
#include "vel/core/containers/vector.h"
#include "vel/core/threads/event_aggregate.h"
#include "vel/core/types.h"
#include "vel/runtime/net/socket_context.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

class CQESSLConnectionHolder;

namespace NVel::NNet
{
	class CSocket
	{
	public:
		using CAddressPointer = CWindowsSocketContext::CAddressPointer;

		// Fixed text, callers compare it.
		static constexpr char const *mc_pNotValid = "Socket is not valid";
		// Most bytes one plain send is given: the connection's send buffer size. A send that fills the
		// whole buffer leaves one segment in flight, which the peer acknowledges late (delayed ACK): the
		// buffer then stays full for tens of milliseconds before the next write event.
		static constexpr mint mc_SendPiece = 0x8000;

		explicit CSocket(bool _bLineMode = true) noexcept
			: m_Framer(_bLineMode)
		{
		}
		~CSocket();
		CSocket(CSocket const &) = delete;
		CSocket &operator=(CSocket const &) = delete;

		bool f_Connect(NStr::CMStr const &_Host, uint16_t _Port, NThread::CEventAutoResetAggregate *_pNotify);
		// Closes the connection; queued bytes and received bytes are dropped.
		void f_Close();

		// Line mode: the bytes as given; length mode: a 4-byte little-endian count, then the bytes.
		// Then f_FlushSend.
		bool f_QueueSend(void const *_pData, mint _Count);
		// Sends from the head of the queue until it is empty or the socket would block (o_bWouldBlock).
		bool f_FlushSend(bool &o_bWouldBlock);
		// One complete line or message; the text lies in the receive buffer until the next receive.
		bool f_Receive(char *&o_pText, mint &o_Length);

		void f_SetSSL(CQESSLConnectionHolder *_pHolder) noexcept
		{
			m_pSSL = _pHolder;
		}
		CQESSLConnectionHolder *f_GetSSL() const noexcept
		{
			return m_pSSL;
		}

		bool f_IsConnected() const noexcept
		{
			return m_pRecord != nullptr;
		}
		// The Windows socket (for the TLS library); ~0 when not connected.
		umint f_GetSocketHandle() const noexcept
		{
			return m_pRecord ? m_pRecord->f_GetSocket() : ~umint(0);
		}
		// Bytes that arrived and were not handed out yet: those the framer holds behind the last line and
		// those the system holds for the socket. A line feed owed to the last line is taken first when it
		// is there (it belongs to that line). Before a TLS handshake on the connection anything here came
		// in plain text from the peer ahead of the handshake.
		mint f_GetUnreadCount();
		// The event bits of CWindowsSocketContext since the last call; 0 when not connected.
		uint32_t f_GetAndClearEvents();
		// Why the socket context saw the socket close; empty before that.
		NStr::CStr f_GetCloseText();

		NStr::CStr const &f_GetLastError() const noexcept
		{
			return m_LastError;
		}
		mint f_GetQueuedBytes() const noexcept;
		mint f_GetQueuedBuffers() const noexcept
		{
			return mint(m_SendQueue.f_GetLen());
		}
		CSocketFramer const &f_GetFramer() const noexcept
		{
			return m_Framer;
		}
		bool f_IsLineMode() const noexcept
		{
			return m_Framer.f_IsLineMode();
		}
		void f_SetLineMode(bool _bLineMode) noexcept
		{
			m_Framer.f_SetLineMode(_bLineMode);
		}

		static CAddressPointer fs_ResolveAddress(NStr::CMStr const &_Host);
		static CAddressPointer fs_SetAddressPort(CAddressPointer &&_pAddress, uint16_t _Port);

		// Null when the send queue is sound (no finished buffer kept, counts within their buffers) and
		// the framer is sound; else what is wrong.
		char const *f_GetInvariantFault() const noexcept;

	private:
		struct CSendBuffer
		{
			NContainer::TCVector<uint8_t> m_Data;
			mint m_Sent = 0;
		};

		void fp_Connect(CWindowsSocketContext::CAddress const &_Address, NThread::CEventAutoResetAggregate *_pNotify);
		void fp_CheckSocket() const;
		// Count read, 0 when nothing now or the peer closed; throws CExceptionNet.
		mint fp_ReceiveRaw(uint8_t *o_pData, mint _Count);
		// The framer's read: TLS or raw; -1 after a failure (recorded).
		mint fp_Read(uint8_t *o_pData, mint _Count);

		CSocketFramer m_Framer;
		CQESSLConnectionHolder *m_pSSL = nullptr; // not owned
		CWindowsSocketContext::CSocketRecord *m_pRecord = nullptr;
		NStr::CStr m_LastError;
		NContainer::TCVector<CSendBuffer> m_SendQueue;
	};
}
