// Packet reading and writing; the layout is in the header.

#include "authintegration/protocol/packet_codec.h"

#include <cstdio>
#include <cstring>

#include "vel/core/memory/exception.h"
#include "vel/storage/stream_serialise.h"

namespace NAuthIntegration
{
	using namespace NMessages;
	using NVel::NStream::fg_ConsumeInt;
	using NVel::NStream::fg_FeedInt;

	namespace
	{
		// Clients compare this text: keep it as it is.
		constexpr char const *mc_pUnknownAuthenticationType = "Unknown authentication type";

		// A user name or password. The stream's reader decodes text of the system code page, which ends
		// it at a NUL; a text holding a NUL keeps its units as they came instead, so that nothing after
		// the NUL is lost and the login sees what the client sent (and refuses it).
		void fg_ReadClientText(CBinaryStreamMemoryPtr &_Stream, CStr &o_Text)
		{
			// Kept from before the read, because f_ReadStr moves the position past the text and
			// the raw length word is needed again below.
			mint Start = _Stream.f_GetPosition();
			_Stream.f_ReadStr(o_Text);  // checks the length against the end
			unsigned char const *pWord = _Stream.f_GetData() + Start;
			// Built byte by byte, so neither the alignment of the packet nor the byte order of the
			// machine matters. The bytes 05 00 00 40 give 0x40000005: encoding tag 1 in the top
			// two bits, length 5. These four bytes are there to read, since f_ReadStr would have
			// thrown on a shorter stream.
			uint32_t Word = uint32_t(pWord[0]) | uint32_t(pWord[1]) << 8 | uint32_t(pWord[2]) << 16 | uint32_t(pWord[3]) << 24;
			mint Length = mint(NVel::NStream::fg_StrLengthWordLength(4, Word));
			char const *pUnits = reinterpret_cast<char const *>(pWord + 4);
			if (Length > 0 && memchr(pUnits, 0, size_t(Length)))
			{
				o_Text = CStr();
				// The type comes from the same length word, so the units keep the encoding the
				// client tagged them with.
				o_Text.f_SetUnits(pUnits, Length, NVel::NStream::fg_StrLengthWordType(4, Word));
			}
		}
	}

	// fg_DecodePacket calls this before f_Consume, which fills either the token or the name and
	// password and leaves the other as it was.
	void CStart::f_Reset()
	{
		m_AuthenticationType = EAuthenticationType_None;
		m_ClientAddress = CStr();
		m_ClientPort = 0;
		m_Database = CStr();
		m_Token.f_SetLen(0);
		m_UserName = CStr();
		m_Password = CStr();
	}

	void CStart::f_Consume(CBinaryStreamMemoryPtr &_Stream)
	{
		m_AuthenticationType = fg_ConsumeInt<int32_t>(_Stream);
		// Checked before the rest is read, because the type decides which fields end the body.
		// EAuthenticationType_None is refused too.
		if (m_AuthenticationType != EAuthenticationType_Windows && m_AuthenticationType != EAuthenticationType_Password)
			DVelThrow(NVel::NException::CException, mc_pUnknownAuthenticationType);
		_Stream.f_ReadStr(m_ClientAddress);
		m_ClientPort = fg_ConsumeInt<uint32_t>(_Stream);
		_Stream.f_ReadStr(m_Database);
		if (m_AuthenticationType == EAuthenticationType_Windows)
			_Stream.f_ReadBytes(m_Token);
		else
		{
			fg_ReadClientText(_Stream, m_UserName);
			fg_ReadClientText(_Stream, m_Password);
		}
	}

	// Mirrors f_Consume field for field, so the two must change together. The type is not checked
	// here: type 0 is written with name and password, and f_Consume then refuses it.
	void CStart::f_Feed(CBinaryStreamMemory &_Stream) const
	{
		fg_FeedInt<int32_t>(_Stream, m_AuthenticationType);
		_Stream.f_WriteStr(m_ClientAddress);
		fg_FeedInt<uint32_t>(_Stream, m_ClientPort);
		_Stream.f_WriteStr(m_Database);
		if (m_AuthenticationType == EAuthenticationType_Windows)
			_Stream.f_WriteBytes(m_Token);
		else
		{
			_Stream.f_WriteStr(m_UserName);
			_Stream.f_WriteStr(m_Password);
		}
	}

	CHeader fg_ReadHeader(CBinaryStreamMemoryPtr &_Stream)
	{
		CHeader Header;
		// The order of these two reads is the wire order, 4 bytes and then 8. A short header
		// throws, which fg_DecodePacket turns into an error result.
		Header.m_MessageType = fg_ConsumeInt<int32_t>(_Stream);
		Header.m_ProtocolInstance = fg_ConsumeInt<uint64_t>(_Stream);
		return Header;
	}

	void fg_WriteHeader(int32_t _MessageType, uint64_t _ProtocolInstance, CBinaryStreamMemory &_Stream)
	{
		fg_FeedInt<int32_t>(_Stream, _MessageType);
		fg_FeedInt<uint64_t>(_Stream, _ProtocolInstance);
	}

	// Stream exceptions end up as text in m_Error, and m_bValid is set only after the whole body
	// was read. On failure m_Packet may hold the fields read so far, so check m_bValid first.
	CDecodeResult fg_DecodePacket(void const *_pData, mint _Length)
	{
		CDecodeResult Result;
		CPacket &Packet = Result.m_Packet;
		try
		{
			CBinaryStreamMemoryPtr Stream(_pData, _Length);
			Packet.m_Header = fg_ReadHeader(Stream);
			switch (Packet.m_Header.m_MessageType)
			{
			case EMessageType_Failure:
				Stream.f_ReadStr(Packet.m_Text);
				break;
			case EMessageType_Start:
				Packet.m_Start.f_Reset();
				Packet.m_Start.f_Consume(Stream);
				break;
			case EMessageType_Continue:
			case EMessageType_Final:
				Stream.f_ReadBytes(Packet.m_Token);
				break;
			case EMessageType_WindowsSuccess:
				Stream.f_ReadBytes(Packet.m_Token);
				Stream.f_ReadBytes(Packet.m_Block);
				break;
			case EMessageType_PasswordSuccess:
				Stream.f_ReadStr(Packet.m_Text);
				Stream.f_ReadBytes(Packet.m_Block);
				// f_ReadBytes takes whatever length the packet states, so the key size needs its
				// own check: a block of 15 bytes reads well but is refused here.
				if (Packet.m_Block.f_GetLen() != umint(mc_KeySize))
				{
					Result.m_Error = "Key is not 16 bytes";
					return Result;
				}
				break;
			default:
			{
				char Text[48];
				// Printed unsigned, so type -1 shows as 4294967295. The longest text is 22
				// characters, 10 digits and the NUL, 33 of the 48 bytes.
				snprintf(Text, sizeof(Text), "Unknown message type: %u", unsigned(Packet.m_Header.m_MessageType));
				Result.m_Error = Text;
				return Result;
			}
			}
		}
		catch (NVel::NException::CExceptionBase const &_Exception)
		{
			Result.m_Error = _Exception.f_GetMessage();
			return Result;
		}
		Result.m_bValid = true;
		return Result;
	}

	void fg_WriteFailure(uint64_t _ProtocolInstance, NVel::NStr::CMStr const &_Reason, CBinaryStreamMemory &_Stream)
	{
		fg_WriteHeader(EMessageType_Failure, _ProtocolInstance, _Stream);
		_Stream.f_WriteStr(_Reason.f_GetCharStr());
	}

	void fg_WriteContinue(uint64_t _ProtocolInstance, void const *_pToken, mint _TokenLength, CBinaryStreamMemory &_Stream)
	{
		fg_WriteHeader(EMessageType_Continue, _ProtocolInstance, _Stream);
		_Stream.f_WriteBytes(_pToken, _TokenLength);
	}

	// The token goes before the block, as fg_DecodePacket reads them. The block must arrive
	// already encrypted; nothing is encrypted here.
	void fg_WriteWindowsSuccess(uint64_t _ProtocolInstance, CPacketBytes const &_LastToken, CPacketBytes const &_EncryptedBlock,
		CBinaryStreamMemory &_Stream)
	{
		fg_WriteHeader(EMessageType_WindowsSuccess, _ProtocolInstance, _Stream);
		_Stream.f_WriteBytes(_LastToken);
		_Stream.f_WriteBytes(_EncryptedBlock);
	}

	// Writes no header, as the block is either encrypted first or placed after one by
	// fg_WritePasswordSuccess. A name of 5 bytes gives 4 + 5 + 4 + 16 = 29 bytes.
	void fg_WriteSuccessBlock(CStr const &_ResourceName, uint8_t const (&_Key)[mc_KeySize], CBinaryStreamMemory &_Stream)
	{
		_Stream.f_WriteStr(_ResourceName);
		_Stream.f_WriteBytes(_Key, mc_KeySize);
	}

	void fg_WritePasswordSuccess(uint64_t _ProtocolInstance, CStr const &_ResourceName, uint8_t const (&_Key)[mc_KeySize],
		CBinaryStreamMemory &_Stream)
	{
		fg_WriteHeader(EMessageType_PasswordSuccess, _ProtocolInstance, _Stream);
		fg_WriteSuccessBlock(_ResourceName, _Key, _Stream);
	}

	void CChannelInfo::f_Feed(CBinaryStreamMemory &_Stream) const
	{
		fg_FeedInt<int32_t>(_Stream, m_Version1);
		fg_FeedInt<int32_t>(_Stream, m_Version2);
		_Stream.f_WriteStr(m_LDAPAuthTarget);
		// Written as it stands: code that assigns m_Flags must keep mc_FlagsAlways in it, so
		// allowing the user name to be saved makes 6 | 1 = 7.
		fg_FeedInt<int32_t>(_Stream, m_Flags);
		_Stream.f_WriteStrVector(m_SecurityPackages);
	}
}
