#pragma once

// The authentication packets on the communication channel, both ways. Every packet is a 12-byte
// header followed by the body of its type; integers are little-endian and packed, "text" is the
// 4-byte string form of the memory streams (length word with the encoding tag in its top two bits),
// "bytes" a 4-byte unsigned length then the bytes.
//
//   offset 0   int32   message type
//   offset 4   int64   protocol instance identifier (unsigned when compared)
//
//   0 failure            service -> client   text reason
//   1 start              client -> service   CStart
//   2 continue           both                bytes token
//   3 Windows success    service -> client   bytes last token, bytes encrypted success block
//   4 final              client -> service   bytes token
//   5 password success   service -> client   text resource name, bytes key (16)
//
// Only bytes in, records out: no socket and no SDK here. The readers check every field against the
// end before they allocate, so a short or lying packet fails with "End of stream Overrun" and a length
// word of 4 GB costs nothing. Bytes after the last field are ignored, as the peer may append fields.
// A user name or password holding a NUL keeps every unit it came with, undecoded: nothing after the
// NUL is dropped on the way to the login, which refuses it.

#include <cstdint>

#include "vel/core/containers/vector.h"
#include "vel/storage/memory_ptr_stream.h"
#include "vel/storage/memory_stream.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::umint;
	using NVel::NStr::CStr;
	using NVel::NStream::CBinaryStreamMemory;
	using NVel::NStream::CBinaryStreamMemoryPtr;

	using CPacketBytes = NVel::NContainer::TCVector<unsigned char>;

	namespace NMessages
	{
		enum EMessageType : int32_t
		{
			EMessageType_Failure = 0,
			EMessageType_Start = 1,
			EMessageType_Continue = 2,
			EMessageType_WindowsSuccess = 3,
			EMessageType_Final = 4,
			EMessageType_PasswordSuccess = 5
		};

		inline constexpr mint mc_HeaderSize = 12;
		// Length of the login key in the success packets and in the protocol-ended call.
		inline constexpr mint mc_KeySize = 16;

		enum EAuthenticationType : int32_t
		{
			EAuthenticationType_None = 0,
			EAuthenticationType_Windows = 1,
			EAuthenticationType_Password = 2
		};

		struct CHeader
		{
			int32_t m_MessageType = 0;
			uint64_t m_ProtocolInstance = 0;
		};

		// The body of a start packet.
		class CStart
		{
		public:
			// Clears every field (type 0, texts and token empty).
			void f_Reset();
			// Reads the body from the stream's position; throws "Unknown authentication type" for a type
			// other than 1 or 2 and "End of stream Overrun" for a short body.
			void f_Consume(CBinaryStreamMemoryPtr &_Stream);
			void f_Feed(CBinaryStreamMemory &_Stream) const;

			int32_t m_AuthenticationType = 0;
			CStr m_ClientAddress;
			uint32_t m_ClientPort = 0;
			CStr m_Database;
			CPacketBytes m_Token;   // Windows login only
			CStr m_UserName;        // password login only
			CStr m_Password;        // password login only
		};

		// Any packet of either direction, decoded whole.
		struct CPacket
		{
			CHeader m_Header;
			CStart m_Start;        // type 1
			CStr m_Text;           // type 0: the reason; type 5: the resource name
			CPacketBytes m_Token;  // types 2, 3 and 4
			CPacketBytes m_Block;  // type 3: the encrypted block; type 5: the key
		};

		struct CDecodeResult
		{
			bool m_bValid = false;
			CPacket m_Packet;
			CStr m_Error;  // when not valid: why, in the stream's or the start message's words
		};
	}

	// The header, read from the stream's position.
	NMessages::CHeader fg_ReadHeader(CBinaryStreamMemoryPtr &_Stream);
	void fg_WriteHeader(int32_t _MessageType, uint64_t _ProtocolInstance, CBinaryStreamMemory &_Stream);

	// A whole packet of any type; a type outside 0 to 5 is an error ("Unknown message type: N").
	NMessages::CDecodeResult fg_DecodePacket(void const *_pData, mint _Length);

	// The service's answers, each appended to the stream.
	void fg_WriteFailure(uint64_t _ProtocolInstance, NVel::NStr::CMStr const &_Reason, CBinaryStreamMemory &_Stream);
	void fg_WriteContinue(uint64_t _ProtocolInstance, void const *_pToken, mint _TokenLength, CBinaryStreamMemory &_Stream);
	void fg_WriteWindowsSuccess(uint64_t _ProtocolInstance, CPacketBytes const &_LastToken, CPacketBytes const &_EncryptedBlock,
		CBinaryStreamMemory &_Stream);
	void fg_WritePasswordSuccess(uint64_t _ProtocolInstance, CStr const &_ResourceName, uint8_t const (&_Key)[NMessages::mc_KeySize],
		CBinaryStreamMemory &_Stream);
	// The plaintext that the completed security context encrypts into the Windows success packet.
	void fg_WriteSuccessBlock(CStr const &_ResourceName, uint8_t const (&_Key)[NMessages::mc_KeySize], CBinaryStreamMemory &_Stream);

	// What the channel registration tells the server about this channel.
	class CChannelInfo
	{
	public:
		static constexpr int32_t mc_FlagAllowUserNameSave = 1;
		// Bits 1 and 2 are always set; the server reads them as values.
		static constexpr int32_t mc_FlagsAlways = 6;

		void f_Feed(CBinaryStreamMemory &_Stream) const;

		int32_t m_Version1 = 1;
		int32_t m_Version2 = 1;
		CStr m_LDAPAuthTarget;
		int32_t m_Flags = mc_FlagsAlways;
		NVel::NContainer::TCVector<CStr> m_SecurityPackages;
	};
}
