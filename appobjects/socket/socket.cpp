// The buffered socket connection: see socket.h.

#include "appobjects/socket/socket.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include <openssl/ssl.h>

#include "appobjects/tls/ssl_connection.h"
#include "vel/core/memory/exception_net.h"

namespace NVel::NNet
{
	// The socket record goes back to the context it came from, and only if one is still held:
	// f_Close leaves m_pRecord null, so a socket closed earlier is not closed twice. The TLS
	// holder is left alone because it is not owned here.
	CSocket::~CSocket()
	{
		m_SendQueue.f_SetLen(0);
		m_LastError = NStr::CStr();
		if (m_pRecord)
			CWindowsSocketContext::fs_Get().f_CloseSocket(m_pRecord);
		m_pRecord = nullptr;
	}

	CSocket::CAddressPointer CSocket::fs_ResolveAddress(NStr::CMStr const &_Host)
	{
		return CWindowsSocketContext::fs_Get().f_ResolveAddress(_Host);
	}

	// The port sits in the last two bytes of the raw address, so overwriting those keeps the
	// resolved host and type. The port is copied as it lies in memory, without swapping bytes
	// here. The array has the IPv6 length.
	CSocket::CAddressPointer CSocket::fs_SetAddressPort(CAddressPointer &&_pAddress, uint16_t _Port)
	{
		uint8_t Raw[CSocketAddress::mc_RawLength_IPv6];
		mint Length = _pAddress->f_GetRaw(Raw);
		uint32_t Type = _pAddress->f_GetType();
		memcpy(Raw + Length - 2, &_Port, 2);
		return CWindowsSocketContext::fs_SetAddress(static_cast<CAddressPointer &&>(_pAddress), Type, Raw, Length);
	}

	bool CSocket::f_Connect(NStr::CMStr const &_Host, uint16_t _Port, NThread::CEventAutoResetAggregate *_pNotify)
	{
		// Resolving comes before fp_Connect, which closes the old connection. A name that cannot
		// be resolved therefore returns false with an existing connection still open, while a
		// failure in the connect itself leaves the socket closed.
		try
		{
			CAddressPointer pAddress = fs_ResolveAddress(_Host);
			pAddress = fs_SetAddressPort(static_cast<CAddressPointer &&>(pAddress), _Port);
			fp_Connect(*pAddress, _pNotify);
			return true;
		}
		catch (CExceptionNet const &_Exception)
		{
			m_LastError = _Exception.f_GetErrorStr();
			return false;
		}
	}

	void CSocket::fp_Connect(CWindowsSocketContext::CAddress const &_Address, NThread::CEventAutoResetAggregate *_pNotify)
	{
		// Closing first gives the old record back before m_pRecord is overwritten and resets the
		// framer, so a half-received line of the old connection cannot run into the new one.
		f_Close();
		m_pRecord = CWindowsSocketContext::fs_Get().f_Connect(_Address, _pNotify);
	}

	void CSocket::f_Close()
	{
		if (m_pRecord)
			CWindowsSocketContext::fs_Get().f_CloseSocket(m_pRecord);
		m_pRecord = nullptr;
		m_SendQueue.f_SetLen(0);
		m_Framer.f_Reset();
	}

	uint32_t CSocket::f_GetAndClearEvents()
	{
		return m_pRecord ? CWindowsSocketContext::fs_Get().f_GetAndClearEvents(m_pRecord) : 0;
	}

	mint CSocket::f_GetUnreadCount()
	{
		mint Count = m_Framer.f_GetReceived();
		if (!m_pRecord)
			return Count;
		// Example: after "220 go\r" was returned, "\nABC\r\n" arrives. The system counts 6 bytes,
		// the line feed is taken, and the result is 5.
		SOCKET Socket = SOCKET(m_pRecord->f_GetSocket());
		// Counted first, then the owed line feed taken from what was counted: peeking first could miss a
		// line feed that arrives between the peek and the count.
		u_long nSystem = 0;
		if (ioctlsocket(Socket, FIONREAD, &nSystem) != 0)
			nSystem = 0;
		if (Count == 0 && nSystem > 0 && m_Framer.f_IsLineFeedOwed())
		{
			char Next = 0;
			// Peeking leaves any other byte in place, so it stays counted and the next receive
			// still gets it.
			if (recv(Socket, &Next, 1, MSG_PEEK) == 1 && Next == '\n' && recv(Socket, &Next, 1, 0) == 1)
			{
				m_Framer.f_ClearOwedLineFeed();
				--nSystem;
			}
		}
		return Count + mint(nSystem);
	}

	// The text lives in the record, so it has to be fetched before f_Close, which drops the record
	// and makes this return an empty string.
	NStr::CStr CSocket::f_GetCloseText()
	{
		return m_pRecord ? m_pRecord->f_GetErrorText() : NStr::CStr();
	}

	// Callers need a handler for CExceptionNet around this: f_FlushSend has its own, and
	// fp_ReceiveRaw relies on the one in fp_Read.
	void CSocket::fp_CheckSocket() const
	{
		if (!m_pRecord)
			DVelThrow(CExceptionNet, mc_pNotValid);
	}

	// Counts what is still to go out, length prefixes included: "abc" in length mode counts 7
	// until some of it is sent.
	mint CSocket::f_GetQueuedBytes() const noexcept
	{
		mint Total = 0;
		for (umint i = 0; i < m_SendQueue.f_GetLen(); ++i)
			Total += mint(m_SendQueue[i].m_Data.f_GetLen()) - m_SendQueue[i].m_Sent;
		return Total;
	}

	char const *CSocket::f_GetInvariantFault() const noexcept
	{
		for (umint i = 0; i < m_SendQueue.f_GetLen(); ++i)
		{
			CSendBuffer const &Buffer = m_SendQueue[i];
			// The upper bound also rejects empty buffers, which f_QueueSend does not add.
			if (Buffer.m_Sent < 0 || Buffer.m_Sent >= mint(Buffer.m_Data.f_GetLen()))
				return "a queued buffer is finished or its sent count is outside it";
			if (i > 0 && Buffer.m_Sent != 0)
				return "a buffer behind the head was partly sent";
		}
		return m_Framer.f_GetInvariantFault();
	}

	bool CSocket::f_QueueSend(void const *_pData, mint _Count)
	{
		CSendBuffer Buffer;
		if (!m_Framer.f_IsLineMode())
		{
			// Shifting fixes the byte order whatever the machine: a count of 300 goes out as 44,
			// 1, 0, 0.
			uint8_t Prefix[4] = {uint8_t(_Count), uint8_t(_Count >> 8), uint8_t(_Count >> 16), uint8_t(_Count >> 24)};
			Buffer.m_Data.f_InsertArray(Prefix, 4);
		}
		if (_Count > 0)
			Buffer.m_Data.f_InsertArray(static_cast<uint8_t const *>(_pData), umint(_Count));
		// An empty payload still queues its 4 prefix bytes in length mode; in line mode nothing is
		// queued.
		if (!Buffer.m_Data.f_IsEmpty())
			m_SendQueue.f_InsertMove(Buffer);
		bool bWouldBlock = false;
		// True does not mean that everything was sent: the would-block result is dropped here, and
		// f_GetQueuedBytes tells what is left.
		return f_FlushSend(bWouldBlock);
	}

	bool CSocket::f_FlushSend(bool &o_bWouldBlock)
	{
		try
		{
			while (!m_SendQueue.f_IsEmpty())
			{
				CSendBuffer &Buffer = m_SendQueue[0];
				mint Remaining = mint(Buffer.m_Data.f_GetLen()) - Buffer.m_Sent;
				uint8_t const *pData = Buffer.m_Data.f_GetArray() + Buffer.m_Sent;
				mint n;
				if (m_pSSL)
				{
					CQESSLConnection &Connection = *m_pSSL->f_GetConnection();
					// A connection state other than none ends TLS sending for good as far as this
					// loop goes. The reason is in that state; m_LastError is not set.
					if (Connection.f_GetState() != CQESSLConnection::mc_State_None)
						return false;
					// SSL_write takes an int, so one call is capped at 1 GiB and the loop sends
					// the rest.
					int Chunk = Remaining > 0x40000000 ? 0x40000000 : int(Remaining);
					n = SSL_write(Connection.f_GetSSL(), pData, Chunk);
					// Wanting to read or write only means not now: n becomes 0 and counts as
					// refused. The head and its m_Sent stay as they are, so the next flush offers
					// the same bytes again, as OpenSSL requires for a repeated write.
					if (n < 1)
					{
						int Error = SSL_get_error(Connection.f_GetSSL(), int(n));
						if (Error == SSL_ERROR_ZERO_RETURN)
							Connection.f_SetState(CQESSLConnection::mc_State_PeerClosed);
						else if (Error != SSL_ERROR_WANT_READ && Error != SSL_ERROR_WANT_WRITE)
							Connection.f_SetState(CQESSLConnection::mc_State_WriteFailed);
						n = 0;
					}
					if (Connection.f_GetState() != CQESSLConnection::mc_State_None)
						return false;
				}
				else
				{
					fp_CheckSocket();
					int Chunk = Remaining > mc_SendPiece ? int(mc_SendPiece) : int(Remaining);
					int Sent = send(SOCKET(m_pRecord->f_GetSocket()), reinterpret_cast<char const *>(pData), Chunk, 0);
					n = Sent == SOCKET_ERROR ? CWindowsSocketContext::fs_Get().f_Send() : mint(Sent);
				}
				// A plain buffer of 100,000 bytes goes out as three pieces of 32,768 and one of
				// 1,696 if each is taken whole. Once it is removed, Buffer no longer refers to it,
				// so only n may be used below.
				Buffer.m_Sent += n;
				if (Buffer.m_Sent >= mint(Buffer.m_Data.f_GetLen()))
					m_SendQueue.f_Remove(0, 1);
				// A write event comes only after a send was refused (WSAEWOULDBLOCK); a send that took part of
				// the bytes is followed by another until one is refused, else the caller would wait for an
				// event that never comes. TLS writes are whole or refused.
				if (n == 0)
				{
					o_bWouldBlock = true;
					return true;
				}
			}
			return true;
		}
		catch (CExceptionNet const &_Exception)
		{
			// The unsent bytes stay queued. The would-block flag is set here too, so a caller
			// looping on the flag alone also stops on an error.
			m_LastError = _Exception.f_GetErrorStr();
			o_bWouldBlock = true;
			return false;
		}
	}

	mint CSocket::fp_ReceiveRaw(uint8_t *o_pData, mint _Count)
	{
		fp_CheckSocket();
		int Chunk = _Count > 0x40000000 ? 0x40000000 : int(_Count);
		int n = recv(SOCKET(m_pRecord->f_GetSocket()), reinterpret_cast<char *>(o_pData), Chunk, 0);
		// A recv of 0 means the peer closed, yet it is passed on like "nothing now"; the
		// difference shows in the event bits.
		if (n == SOCKET_ERROR)
			return CWindowsSocketContext::fs_Get().f_Receive();
		return n;
	}

	// Turns both transports into the framer's convention and lets no CExceptionNet through. A raw
	// failure leaves its text in m_LastError, a TLS failure leaves its reason in the connection
	// state.
	mint CSocket::fp_Read(uint8_t *o_pData, mint _Count)
	{
		if (m_pSSL)
		{
			CQESSLConnection &Connection = *m_pSSL->f_GetConnection();
			if (Connection.f_GetState() != CQESSLConnection::mc_State_None)
				return -1;
			int Chunk = _Count > 0x40000000 ? 0x40000000 : int(_Count);
			int n = SSL_read(Connection.f_GetSSL(), o_pData, Chunk);
			if (n <= 0)
			{
				int Error = SSL_get_error(Connection.f_GetSSL(), n);
				if (Error == SSL_ERROR_ZERO_RETURN)
					Connection.f_SetState(CQESSLConnection::mc_State_PeerClosed);
				else if (Error != SSL_ERROR_WANT_READ && Error != SSL_ERROR_WANT_WRITE)
					Connection.f_SetState(CQESSLConnection::mc_State_ReadFailed);
				n = 0;
			}
			// Also catches the states set just above, so a peer's close gives -1 over TLS but 0 on
			// a plain socket.
			if (Connection.f_GetState() != CQESSLConnection::mc_State_None)
				return -1;
			return n;
		}
		try
		{
			return fp_ReceiveRaw(o_pData, _Count);
		}
		catch (CExceptionNet const &_Exception)
		{
			m_LastError = _Exception.f_GetErrorStr();
			return -1;
		}
	}

	bool CSocket::f_Receive(char *&o_pText, mint &o_Length)
	{
		CSocketFramer::FRead fRead = [this](uint8_t *o_pData, mint _Count) { return fp_Read(o_pData, _Count); };
		switch (m_Framer.f_Receive(fRead, o_pText, o_Length))
		{
		case CSocketFramer::EResult_Message:
			return true;
		case CSocketFramer::EResult_TooLong:
			// The text must be built before f_Close, whose framer reset clears the length that it
			// quotes.
			m_LastError = m_Framer.f_GetLimitText();
			f_Close();
			return false;
		// Nothing complete and a failed read both end here, with the connection left open.
		default:
			return false;
		}
	}
}
