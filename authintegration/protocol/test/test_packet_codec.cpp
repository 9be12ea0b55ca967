// The packet codec: exact bytes of the header and the registration record, every packet type both
// ways, every truncation, lying lengths and unknown types; the login key's layout.

#include "authintegration/protocol/random_key.h"
#include "authintegration/protocol/test/protocol_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace NAuthIntegrationTest;

namespace
{
	uint8_t const c_Key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

	struct CValidCase
	{
		char const *m_pName;
		CBytes m_Bytes;
		int32_t m_Type;
	};

	std::vector<CValidCase> fg_ValidCases()
	{
		std::vector<CValidCase> Cases;
		auto fAdd = [&](char const *_pName, int32_t _Type, auto &&_fWrite)
		{
			CBinaryStreamMemory Stream;
			_fWrite(Stream);
			Cases.push_back({_pName, fg_Bytes(Stream), _Type});
		};
		fAdd("failure", EMessageType_Failure, [](auto &_S) { fg_WriteFailure(0x8000000000000001ull, NVel::NStr::CMStr("Access denied"), _S); });
		fAdd("failure, empty reason", EMessageType_Failure, [](auto &_S) { fg_WriteFailure(1, NVel::NStr::CMStr(""), _S); });
		fAdd("start, Windows", EMessageType_Start, [](auto &_S) { fg_WriteHeader(EMessageType_Start, 7, _S); fg_WindowsStart({0x4e, 0x54, 0x4c}).f_Feed(_S); });
		fAdd("start, Windows, empty token", EMessageType_Start, [](auto &_S) { fg_WriteHeader(EMessageType_Start, 7, _S); fg_WindowsStart({}).f_Feed(_S); });
		fAdd("start, password", EMessageType_Start, [](auto &_S) { fg_WriteHeader(EMessageType_Start, 8, _S); fg_PasswordStart("jdoe", "s3cret").f_Feed(_S); });
		fAdd("continue", EMessageType_Continue, [](auto &_S) { uint8_t T[] = {9, 9}; fg_WriteContinue(9, T, 2, _S); });
		fAdd("continue, empty token", EMessageType_Continue, [](auto &_S) { fg_WriteContinue(9, nullptr, 0, _S); });
		fAdd("Windows success", EMessageType_WindowsSuccess, [](auto &_S) { fg_WriteWindowsSuccess(10, fg_Vector({1}), fg_Vector({2, 3, 4}), _S); });
		fAdd("Windows success, no last token", EMessageType_WindowsSuccess, [](auto &_S) { fg_WriteWindowsSuccess(10, {}, fg_Vector({2}), _S); });
		fAdd("final", EMessageType_Final, [](auto &_S) { fg_WriteHeader(EMessageType_Final, 11, _S); _S.f_WriteBytes(fg_Vector({5, 6})); });
		fAdd("password success", EMessageType_PasswordSuccess, [](auto &_S) { fg_WritePasswordSuccess(12, "Jane Doe", c_Key, _S); });
		return Cases;
	}
}

TEST(PacketCodec, HeaderIsTwelveLittleEndianBytes)
{
	CBinaryStreamMemory Stream;
	fg_WriteHeader(EMessageType_Final, 0x0102030405060708ull, Stream);
	CBytes const Expected = {4, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
	EXPECT_EQ(fg_Bytes(Stream), Expected);

	// The identifier is unsigned: the top bit survives the round trip.
	Stream = CBinaryStreamMemory();
	fg_WriteHeader(-1, ~uint64_t(0), Stream);
	auto Result = fg_DecodePacket(Stream.f_GetData(), Stream.f_GetLength());
	EXPECT_FALSE(Result.m_bValid);
	EXPECT_EQ(Result.m_Packet.m_Header.m_ProtocolInstance, ~uint64_t(0));
	EXPECT_EQ(fg_Std(Result.m_Error), "Unknown message type: 4294967295");
}

TEST(PacketCodec, PasswordStartAndSuccessBytes)
{
	// Header, type 2, texts with their length words (tag 1 in the top bits), port, user, password.
	CBytes Packet = fg_StartPacket(3, fg_PasswordStart("u", "p"));
	CBytes const Expected = {
		1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
		2, 0, 0, 0,
		8, 0, 0, 0x40, '1', '0', '.', '0', '.', '0', '.', '8',
		0xbb, 0x01, 0, 0,
		8, 0, 0, 0x40, 'P', 'r', 'o', 'j', 'e', 'c', 't', 's',
		1, 0, 0, 0x40, 'u',
		1, 0, 0, 0x40, 'p'};
	EXPECT_EQ(Packet, Expected);

	CBinaryStreamMemory Stream;
	fg_WritePasswordSuccess(3, "R", c_Key, Stream);
	CBytes Success = fg_Bytes(Stream);
	CBytes ExpectedSuccess = {5, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x40, 'R', 16, 0, 0, 0};
	ExpectedSuccess.insert(ExpectedSuccess.end(), c_Key, c_Key + 16);
	EXPECT_EQ(Success, ExpectedSuccess);
}

TEST(PacketCodec, EveryTypeRoundTripsAndEveryTruncationFails)
{
	for (auto const &Case : fg_ValidCases())
	{
		SCOPED_TRACE(Case.m_pName);
		auto Result = fg_DecodePacket(Case.m_Bytes.data(), mint(Case.m_Bytes.size()));
		ASSERT_TRUE(Result.m_bValid) << fg_Std(Result.m_Error);
		EXPECT_EQ(Result.m_Packet.m_Header.m_MessageType, Case.m_Type);

		// Re-encoding the decoded record gives the same bytes.
		CBinaryStreamMemory Again;
		auto const &P = Result.m_Packet;
		switch (Case.m_Type)
		{
		case EMessageType_Failure: fg_WriteFailure(P.m_Header.m_ProtocolInstance, NVel::NStr::CMStr(P.m_Text), Again); break;
		case EMessageType_Start: fg_WriteHeader(1, P.m_Header.m_ProtocolInstance, Again); P.m_Start.f_Feed(Again); break;
		case EMessageType_Continue:
		case EMessageType_Final: fg_WriteHeader(Case.m_Type, P.m_Header.m_ProtocolInstance, Again); Again.f_WriteBytes(P.m_Token); break;
		case EMessageType_WindowsSuccess: fg_WriteWindowsSuccess(P.m_Header.m_ProtocolInstance, P.m_Token, P.m_Block, Again); break;
		case EMessageType_PasswordSuccess:
		{
			uint8_t Key[16];
			memcpy(Key, P.m_Block.f_GetArray(), 16);
			fg_WritePasswordSuccess(P.m_Header.m_ProtocolInstance, P.m_Text, Key, Again);
			break;
		}
		}
		EXPECT_EQ(fg_Bytes(Again), Case.m_Bytes);

		// Every proper prefix is short somewhere: no prefix decodes and none reads past its end.
		for (size_t Length = 0; Length < Case.m_Bytes.size(); ++Length)
		{
			CBytes Prefix(Case.m_Bytes.begin(), Case.m_Bytes.begin() + Length);
			auto Short = fg_DecodePacket(Prefix.data(), mint(Prefix.size()));
			EXPECT_FALSE(Short.m_bValid) << "prefix of " << Length;
			EXPECT_EQ(fg_Std(Short.m_Error), "End of stream Overrun") << "prefix of " << Length;
		}

		// Bytes after the last field are the peer's business.
		CBytes Longer = Case.m_Bytes;
		Longer.push_back(0xee);
		EXPECT_TRUE(fg_DecodePacket(Longer.data(), mint(Longer.size())).m_bValid);
	}
}

TEST(PacketCodec, DecodedFields)
{
	CBytes Packet = fg_StartPacket(0xfedcba9876543210ull, fg_WindowsStart({1, 2, 3}));
	auto Result = fg_DecodePacket(Packet.data(), mint(Packet.size()));
	ASSERT_TRUE(Result.m_bValid);
	auto const &Start = Result.m_Packet.m_Start;
	EXPECT_EQ(Result.m_Packet.m_Header.m_ProtocolInstance, 0xfedcba9876543210ull);
	EXPECT_EQ(Start.m_AuthenticationType, EAuthenticationType_Windows);
	EXPECT_EQ(fg_Std(Start.m_ClientAddress), "10.0.0.7");
	EXPECT_EQ(Start.m_ClientPort, 50123u);
	EXPECT_EQ(fg_Std(Start.m_Database), "Projects");
	EXPECT_EQ(fg_Std(Start.m_Token), (CBytes{1, 2, 3}));
	EXPECT_EQ(Start.m_UserName.f_GetLen(), 0);

	Packet = fg_StartPacket(1, fg_PasswordStart("jdoe", "pw"));
	Result = fg_DecodePacket(Packet.data(), mint(Packet.size()));
	ASSERT_TRUE(Result.m_bValid);
	EXPECT_EQ(fg_Std(Result.m_Packet.m_Start.m_UserName), "jdoe");
	EXPECT_EQ(fg_Std(Result.m_Packet.m_Start.m_Password), "pw");
	EXPECT_EQ(Result.m_Packet.m_Start.m_Token.f_GetLen(), 0u);
}

// A user name or password holding a NUL arrives whole, in each encoding a client may tag it with: the
// login must see the text after the NUL to refuse it. Text without a NUL is decoded as before.
TEST(PacketCodec, ClientTextWithANulKeepsEveryUnit)
{
	using NVel::NStr::EStrType;
	struct CCase
	{
		EStrType m_Type;
		std::string m_Units;
		std::string m_Decoded;
	} Cases[] = {
		{NVel::NStr::EStrType_Ansi, std::string("pw\0junk", 7), std::string("pw\0junk", 7)},
		{NVel::NStr::EStrType_OneUnit, std::string("pw\0junk", 7), std::string("pw\0junk", 7)},
		{NVel::NStr::EStrType_Unicode, std::string("p\xc3\xa9\0", 4), std::string("p\xc3\xa9\0", 4)},
		{NVel::NStr::EStrType_Ansi, std::string("\0", 1), std::string("\0", 1)},
		{NVel::NStr::EStrType_Ansi, "caf\xe9", "caf\xe9"},  // code page 1252, no NUL: decoded to Latin-1
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(int(Case.m_Type));
		CStart Start = fg_PasswordStart("jdoe", "");
		Start.m_UserName = CStr();
		Start.m_UserName.f_AddStr(Case.m_Units.data(), mint(Case.m_Units.size()), Case.m_Type);
		Start.m_Password = Start.m_UserName;
		CBytes Packet = fg_StartPacket(1, Start);
		auto Result = fg_DecodePacket(Packet.data(), mint(Packet.size()));
		ASSERT_TRUE(Result.m_bValid) << fg_Std(Result.m_Error);
		EXPECT_EQ(fg_Std(Result.m_Packet.m_Start.m_UserName), Case.m_Decoded);
		EXPECT_EQ(fg_Std(Result.m_Packet.m_Start.m_Password), Case.m_Decoded);
	}
}

TEST(PacketCodec, Refused)
{
	auto fWithWord = [](CBytes _Bytes, size_t _Offset, uint32_t _Word)
	{
		memcpy(_Bytes.data() + _Offset, &_Word, 4);
		return _Bytes;
	};
	CBytes Windows = fg_StartPacket(1, fg_WindowsStart({1, 2}));
	CBinaryStreamMemory ShortKey;
	fg_WriteHeader(EMessageType_PasswordSuccess, 1, ShortKey);
	ShortKey.f_WriteStr(CStr("R"));
	ShortKey.f_WriteBytes(c_Key, 15);
	struct CCase
	{
		char const *m_pName;
		CBytes m_Bytes;
		char const *m_pError;
	} const c_Cases[] = {
		{"authentication type 3", fWithWord(Windows, 12, 3), "Unknown authentication type"},
		{"authentication type 0", fWithWord(Windows, 12, 0), "Unknown authentication type"},
		{"authentication type -1", fWithWord(Windows, 12, 0xffffffff), "Unknown authentication type"},
		{"message type 6", fg_HeaderOnly(6, 1), "Unknown message type: 6"},
		{"message type -2", fg_HeaderOnly(-2, 1), "Unknown message type: 4294967294"},
		{"token length 4 GB - 1", fWithWord(fg_TokenPacket(2, 1, {7}), 12, 0xffffffff), "End of stream Overrun"},
		{"token length one too many", fWithWord(fg_TokenPacket(4, 1, {7}), 12, 2), "End of stream Overrun"},
		{"address length at its maximum", fWithWord(Windows, 16, 0x7fffffff), "End of stream Overrun"},
		{"empty", {}, "End of stream Overrun"},
		{"password success with a 15-byte key", fg_Bytes(ShortKey), "Key is not 16 bytes"},
	};
	for (auto const &Case : c_Cases)
	{
		auto Result = fg_DecodePacket(Case.m_Bytes.data(), mint(Case.m_Bytes.size()));
		EXPECT_FALSE(Result.m_bValid) << Case.m_pName;
		EXPECT_EQ(fg_Std(Result.m_Error), Case.m_pError) << Case.m_pName;
	}
}

TEST(PacketCodec, ChannelInfoRecord)
{
	CChannelInfo Info;
	Info.m_LDAPAuthTarget = "DC";
	Info.m_Flags = CChannelInfo::mc_FlagsAlways | CChannelInfo::mc_FlagAllowUserNameSave;
	Info.m_SecurityPackages.f_Insert(CStr("Kerberos"));
	Info.m_SecurityPackages.f_Insert(CStr("NTLM"));
	CBinaryStreamMemory Stream;
	Info.f_Feed(Stream);
	CBytes const Expected = {
		1, 0, 0, 0,
		1, 0, 0, 0,
		2, 0, 0, 0x40, 'D', 'C',
		7, 0, 0, 0,
		2, 0, 0, 0,
		8, 0, 0, 0x40, 'K', 'e', 'r', 'b', 'e', 'r', 'o', 's',
		4, 0, 0, 0x40, 'N', 'T', 'L', 'M'};
	EXPECT_EQ(fg_Bytes(Stream), Expected);

	// Without the user-name flag and packages: bits 1 and 2 stay.
	CChannelInfo Bare;
	CBinaryStreamMemory BareStream;
	Bare.f_Feed(BareStream);
	CBytes const ExpectedBare = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 6, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(fg_Bytes(BareStream), ExpectedBare);
}

TEST(LoginKey, LayoutAndFreshness)
{
	uint8_t Key[16];
	fg_StoreKey(0x0807060504030201ull, 0x100f0e0d0c0b0a09ull, Key);
	EXPECT_EQ(memcmp(Key, c_Key, 16), 0);

	// Fresh keys differ from each other and are not mostly zero bytes.
	std::set<CBytes> Seen;
	int nZero = 0;
	for (int i = 0; i < 64; ++i)
	{
		fg_NewKeyBytes(Key);
		Seen.insert(CBytes(Key, Key + 16));
		for (uint8_t Byte : Key)
			nZero += Byte == 0;
	}
	EXPECT_EQ(Seen.size(), 64u);
	EXPECT_LT(nZero, 64 * 16 / 16);
}
