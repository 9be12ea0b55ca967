// Line and length framing of received bytes: see socket_framer.h.

#include "appobjects/socket/socket_framer.h"

#include <cstring>

#include "vel/format/format.h"

namespace NVel::NNet
{
	namespace
	{
		// Fixed texts: they become the socket's last error.
		constexpr char const *mc_pLineTooLong = "Received line is longer than {} bytes, connection closed";
		// The placeholders are filled in the order f_GetLimitText adds the arguments: the
		// announced length, then the limit.
		constexpr char const *mc_pMessageTooLong = "Received message length {} is larger than {} bytes, connection closed";
	}

	// The buffer, the target and the mode are kept. Buffer and target must stay paired, because a
	// buffer once allocated in line mode has to hold the target plus the spare.
	void CSocketFramer::f_Reset() noexcept
	{
		m_nReceived = 0;
		m_ScanPosition = 0;
		m_KeptStart = 0;
		m_nKept = 0;
		m_PayloadLength = 0;
		m_bSkipLineFeed = false;
		m_LimitLength = 0;
	}

	NStr::CStr CSocketFramer::f_GetLimitText() const
	{
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(m_bLineMode ? mc_pLineTooLong : mc_pMessageTooLong);
		if (m_bLineMode)
			Format.f_AddArgument(mc_MaxLineLength);
		else
		{
			Format.f_AddArgument(m_LimitLength);
			Format.f_AddArgument(mc_MaxMessageLength);
		}
		return Format.f_GetStr();
	}

	char const *CSocketFramer::f_GetInvariantFault() const noexcept
	{
		mint Length = mint(m_Buffer.f_GetLen());
		if (m_bLineMode)
		{
			if (m_nReceived < 0 || m_nReceived > Length)
				return "received count outside the buffer";
			if (m_ScanPosition < 0 || m_ScanPosition > m_nReceived)
				return "scan position beyond the received bytes";
			// Between a returned line and the next call, the bytes held are exactly the kept ones,
			// still lying behind that line.
			if (m_nKept != 0 && (m_nKept != m_nReceived || m_KeptStart + m_nKept > Length))
				return "kept bytes do not match the received count";
			if (m_nReceived > m_Target)
				return "received more than the target";
			// Length 0 is allowed: nothing is allocated before the first receive.
			if (Length != 0 && Length < m_Target + mc_Spare)
				return "buffer shorter than target and spare";
		}
		else
		{
			if (m_nReceived < 0 || (m_nReceived > 4 && m_nReceived - 4 > m_PayloadLength))
				return "message bytes beyond its length";
			if (m_nReceived >= 4 && Length < m_PayloadLength + mc_Spare)
				return "buffer shorter than the message";
		}
		return nullptr;
	}

	// Only grows. Growing may move the bytes, so pointers into the buffer have to be taken again
	// afterwards.
	void CSocketFramer::fp_EnsureBuffer(mint _Length)
	{
		mint Old = mint(m_Buffer.f_GetLen());
		if (Old >= _Length)
			return;
		m_Buffer.f_SetLen(umint(_Length));
		memset(m_Buffer.f_GetArray() + Old, 0, size_t(_Length - Old));
	}

	CSocketFramer::EResult CSocketFramer::f_Receive(FRead const &_fRead, char *&o_pText, mint &o_Length)
	{
		return m_bLineMode ? fp_ReceiveLine(_fRead, o_pText, o_Length) : fp_ReceiveMessage(_fRead, o_pText, o_Length);
	}

	// Example: "220 go\r\n250 injected\r\n" is 22 bytes. The carriage return is at 6, so the line
	// has length 6, the kept bytes start at 8 and 14 remain.
	bool CSocketFramer::fp_FindLine(char *&o_pText, mint &o_Length) noexcept
	{
		uint8_t *pBuffer = m_Buffer.f_GetArray();
		void *pFound = m_nReceived > m_ScanPosition ? memchr(pBuffer + m_ScanPosition, '\r', size_t(m_nReceived - m_ScanPosition)) : nullptr;
		if (!pFound)
		{
			// These bytes hold no carriage return, so the next search starts behind them and a
			// long line is not scanned again from its start.
			m_ScanPosition = m_nReceived;
			return false;
		}
		mint i = static_cast<uint8_t *>(pFound) - pBuffer;
		pBuffer[i] = 0;
		o_pText = reinterpret_cast<char *>(pBuffer);
		o_Length = i;
		// A line feed already here is stepped over. If the carriage return was the last byte held,
		// the flag makes the next read drop it instead.
		mint After = i + 1;
		if (After < m_nReceived && pBuffer[After] == '\n')
			++After;
		else if (After == m_nReceived)
			m_bSkipLineFeed = true;
		// The kept bytes are not moved yet: moving them to the front now would overwrite the line
		// just returned.
		m_KeptStart = After;
		m_nKept = m_nReceived - After;
		m_nReceived = m_nKept;
		m_ScanPosition = 0;
		return true;
	}

	CSocketFramer::EResult CSocketFramer::fp_ReceiveLine(FRead const &_fRead, char *&o_pText, mint &o_Length)
	{
		if (m_nKept > 0)
		{
			uint8_t *pBuffer = m_Buffer.f_GetArray();
			memmove(pBuffer, pBuffer + m_KeptStart, size_t(m_nKept));
			m_nKept = 0;
			m_KeptStart = 0;
			// Two lines that came in one read: the second is returned before reading again.
			if (fp_FindLine(o_pText, o_Length))
				return EResult_Message;
		}
		for (;;)
		{
			fp_EnsureBuffer(m_Target + mc_Spare);
			// With 61,440 bytes held, 4,096 of the first target are free, so the target becomes
			// 131,072 and the buffer 135,168.
			if (m_Target - m_nReceived <= mc_Spare)
			{
				m_Target += mc_TargetStep;
				fp_EnsureBuffer(m_Target + mc_Spare);
			}
			if (m_nReceived >= mc_MaxLineLength)
				return EResult_TooLong;

			uint8_t *pInto = m_Buffer.f_GetArray() + m_nReceived;
			mint n = _fRead(pInto, m_Target - m_nReceived);
			if (n < 0)
				return EResult_Failed;
			// n and nKept differ on purpose: a read of just the owed line feed keeps 0 bytes, but
			// n is 1, so the loop reads on instead of reporting that nothing came.
			mint nKept = n;
			if (n > 0 && m_bSkipLineFeed)
			{
				m_bSkipLineFeed = false;
				if (pInto[0] == '\n')
				{
					memmove(pInto, pInto + 1, size_t(n - 1));
					--nKept;
				}
			}
			m_nReceived += nKept;
			if (fp_FindLine(o_pText, o_Length))
				return EResult_Message;
			if (n == 0)
				return EResult_None;
		}
	}

	// Each read asks for no more than the current prefix or payload still lacks, so bytes of the
	// next message are never taken and none need keeping.
	CSocketFramer::EResult CSocketFramer::fp_ReceiveMessage(FRead const &_fRead, char *&o_pText, mint &o_Length)
	{
		for (;;)
		{
			if (m_nReceived < 4)
			{
				mint n = _fRead(m_Prefix + m_nReceived, 4 - m_nReceived);
				if (n < 0)
					return EResult_Failed;
				if (n == 0)
					return EResult_None;
				m_nReceived += n;
				if (m_nReceived < 4)
					continue;
				m_PayloadLength = mint(uint32_t(m_Prefix[0]) | (uint32_t(m_Prefix[1]) << 8) | (uint32_t(m_Prefix[2]) << 16) | (uint32_t(m_Prefix[3]) << 24));
				// Checked before the buffer grows, so an announced length above 67,108,864
				// allocates nothing.
				if (m_PayloadLength > mc_MaxMessageLength)
				{
					m_LimitLength = m_PayloadLength;
					m_nReceived = 0;
					m_PayloadLength = 0;
					return EResult_TooLong;
				}
				// The spare also leaves room for the NUL written behind the payload.
				fp_EnsureBuffer(m_PayloadLength + mc_Spare);
				// An empty message must skip the payload read: asking for 0 bytes would give 0,
				// which reads as nothing complete yet.
				if (m_PayloadLength != 0)
					continue;
			}
			else
			{
				mint Have = m_nReceived - 4;
				mint n = _fRead(m_Buffer.f_GetArray() + Have, m_PayloadLength - Have);
				if (n < 0)
					return EResult_Failed;
				if (n == 0)
					return EResult_None;
				m_nReceived += n;
			}
			if (m_nReceived - 4 == m_PayloadLength)
			{
				uint8_t *pBuffer = m_Buffer.f_GetArray();
				pBuffer[m_PayloadLength] = 0;
				o_pText = reinterpret_cast<char *>(pBuffer);
				o_Length = m_PayloadLength;
				// Starts the next message. Its prefix goes into m_Prefix, so the returned text
				// stays intact until the next receive.
				m_nReceived = 0;
				return EResult_Message;
			}
		}
	}
}
