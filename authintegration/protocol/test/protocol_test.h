#pragma once

// Packet building for the protocol tests: each packet as the client would send it.

#include <cstdint>
#include <string>
#include <vector>

#include "authintegration/protocol/packet_codec.h"

namespace NAuthIntegrationTest
{
	using namespace NAuthIntegration;
	using namespace NAuthIntegration::NMessages;

	using CBytes = std::vector<uint8_t>;

	inline CBytes fg_Bytes(CBinaryStreamMemory const &_Stream)
	{
		return CBytes(_Stream.f_GetData(), _Stream.f_GetData() + _Stream.f_GetLength());
	}

	inline std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	inline CPacketBytes fg_Vector(CBytes const &_Bytes)
	{
		CPacketBytes Result;
		Result.f_SetLen(_Bytes.size());
		for (size_t i = 0; i < _Bytes.size(); ++i)
			Result[i] = _Bytes[i];
		return Result;
	}

	inline CBytes fg_Std(CPacketBytes const &_Bytes)
	{
		return CBytes(_Bytes.f_GetArray(), _Bytes.f_GetArray() + _Bytes.f_GetLen());
	}

	inline CStart fg_WindowsStart(CBytes const &_Token)
	{
		CStart Start;
		Start.m_AuthenticationType = EAuthenticationType_Windows;
		Start.m_ClientAddress = "10.0.0.7";
		Start.m_ClientPort = 50123;
		Start.m_Database = "Projects";
		Start.m_Token = fg_Vector(_Token);
		return Start;
	}

	inline CStart fg_PasswordStart(char const *_pUser, char const *_pPassword)
	{
		CStart Start;
		Start.m_AuthenticationType = EAuthenticationType_Password;
		Start.m_ClientAddress = "10.0.0.8";
		Start.m_ClientPort = 443;
		Start.m_Database = "Projects";
		Start.m_UserName = _pUser;
		Start.m_Password = _pPassword;
		return Start;
	}

	inline CBytes fg_StartPacket(uint64_t _Id, CStart const &_Start)
	{
		CBinaryStreamMemory Stream;
		fg_WriteHeader(EMessageType_Start, _Id, Stream);
		_Start.f_Feed(Stream);
		return fg_Bytes(Stream);
	}

	inline CBytes fg_TokenPacket(int32_t _Type, uint64_t _Id, CBytes const &_Token)
	{
		CBinaryStreamMemory Stream;
		fg_WriteHeader(_Type, _Id, Stream);
		Stream.f_WriteBytes(_Token.data(), mint(_Token.size()));
		return fg_Bytes(Stream);
	}

	inline CBytes fg_HeaderOnly(int32_t _Type, uint64_t _Id)
	{
		CBinaryStreamMemory Stream;
		fg_WriteHeader(_Type, _Id, Stream);
		return fg_Bytes(Stream);
	}
}
