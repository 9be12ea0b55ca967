#pragma once
// Password logins sent to the installed service straight through the simulated server, with no login
// program between (its start under Wine is seconds on a loaded machine, and not the service's): a
// client's start packet goes in by a control request (the server hands it to the service as the SDK's
// packet callback), the service's answer comes back into the client's inbox, read with the server's
// wait on a control connection kept open.
//
//   NVelBench::CControlLine Control(Server.f_Port());
//   auto Answers = NVelBench::fg_LoginsAtOnce(Control, Client, {{"cn=alice,...", "alice-pw"}, ...}, 100, 120.0);
//   // by protocol instance (100, 101, ...): seconds from the request to the answer, accepted or the failure's text
//
// Many logins at once are one batch request: the server writes every packet callback to the service in
// one write, so they reach it together, each with a protocol instance of its own on one client session.

#include "bench_runner.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "authintegration/protocol/packet_codec.h"
#include "sdkstandin/wire/base64_text.h"
#include "testenv/sim_state.h"
#include "testenv/slapd.h"

namespace NVelBench
{
	// Control requests on one connection kept open (the fixture's connects anew for each).
	class CControlLine
	{
	public:
		explicit CControlLine(int _Port)
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
			m_Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
			BOOL bNoDelay = TRUE;
			setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, (char const *)&bNoDelay, sizeof(bNoDelay));
			sockaddr_in Address{};
			Address.sin_family = AF_INET;
			Address.sin_port = htons(u_short(_Port));
			Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			if (connect(m_Socket, (sockaddr *)&Address, sizeof(Address)) != 0)
				throw std::runtime_error("cannot connect to the simulated server");
		}
		~CControlLine()
		{
			closesocket(m_Socket);
			WSACleanup();
		}
		CControlLine(CControlLine const &) = delete;
		CControlLine &operator=(CControlLine const &) = delete;

		NKVXSdkStandin::CJsonValue f_Request(std::string const &_Request)
		{
			std::string Line = _Request + "\n";
			if (send(m_Socket, Line.data(), int(Line.size()), 0) != int(Line.size()))
				throw std::runtime_error("the simulated server's control connection broke");
			size_t End;
			char Buffer[65536];
			while ((End = m_Buffer.find('\n')) == std::string::npos)
			{
				int Received = recv(m_Socket, Buffer, sizeof(Buffer), 0);
				if (Received <= 0)
					throw std::runtime_error("the simulated server's control connection closed");
				m_Buffer.append(Buffer, size_t(Received));
			}
			std::string Reply = m_Buffer.substr(0, End);
			m_Buffer.erase(0, End + 1);
			if (Reply.rfind("{\"ok\":true", 0) != 0)
				throw std::runtime_error("control request failed: " + _Request + " -> " + Reply);
			return NKVXSdkStandin::CJsonValue::fs_Parse(Reply);
		}

	private:
		SOCKET m_Socket = INVALID_SOCKET;
		std::string m_Buffer;
	};

	// The first byte of a Base64 text: a packet's message type.
	inline int fg_FirstByte(std::wstring const &_Base64)
	{
		auto fValue = [](wchar_t _Char) -> int {
			if (_Char >= L'A' && _Char <= L'Z')
				return _Char - L'A';
			if (_Char >= L'a' && _Char <= L'z')
				return _Char - L'a' + 26;
			if (_Char >= L'0' && _Char <= L'9')
				return _Char - L'0' + 52;
			return _Char == L'+' ? 62 : 63;
		};
		if (_Base64.size() < 2)
			return -1;
		return (fValue(_Base64[0]) << 2) | (fValue(_Base64[1]) >> 4);
	}

	// A password login's start packet for protocol instance _Instance, in Base64.
	inline std::string fg_PasswordStartPacket(std::string const &_User, std::string const &_Password, uint64_t _Instance)
	{
		NAuthIntegration::NMessages::CStart Start;
		Start.m_AuthenticationType = NAuthIntegration::NMessages::EAuthenticationType_Password;
		Start.m_UserName = _User.c_str();
		Start.m_Password = _Password.c_str();
		NAuthIntegration::CBinaryStreamMemory Packet;
		NAuthIntegration::fg_WriteHeader(NAuthIntegration::NMessages::EMessageType_Start, _Instance, Packet);
		Start.f_Feed(Packet);
		return NVelTest::CSlapd::fs_Base64(std::string((char const *)Packet.f_GetData(), size_t(Packet.f_GetLength())));
	}

	struct CLoginAnswer
	{
		double m_Seconds = -1.0; // from the request to the answer's arrival in the inbox
		bool m_bAccepted = false;
		std::string m_Text;      // the resource's name, or the failure's reason
	};

	// _Logins (name, password) sent at once on client session _Client, instances _FirstInstance on; fg_Now()
	// when the request went.
	inline double fg_SendLoginsAtOnce(CControlLine &_Control, int64_t _Client, std::vector<std::pair<std::string, std::string>> const &_Logins,
		uint64_t _FirstInstance)
	{
		std::string Request = R"({"control":"client_send_batch","channel":"corvane.authintegration","packets":[)";
		for (size_t i = 0; i < _Logins.size(); ++i)
			Request += (i ? ",[" : "[") + std::to_string(_Client) + ",\"" + fg_PasswordStartPacket(_Logins[i].first, _Logins[i].second, _FirstInstance + i) + "\"]";
		Request += "]}";
		double Start = fg_Now();
		_Control.f_Request(Request);
		return Start;
	}

	// The answers on client session _Client until _nWanted came or _Seconds passed since _Start (fg_Now()),
	// by protocol instance, each timed from _Start.
	inline std::map<uint64_t, CLoginAnswer> fg_CollectAnswers(CControlLine &_Control, int64_t _Client, size_t _nWanted, double _Start, double _Seconds)
	{
		std::string const Inbox = R"({"control":"client_inbox","wait":1,"client":)" + std::to_string(_Client) + "}";
		std::map<uint64_t, CLoginAnswer> Answers;
		while (Answers.size() < _nWanted && fg_Now() - _Start < _Seconds)
		{
			auto Reply = _Control.f_Request(Inbox);
			double Seconds = fg_Now() - _Start;
			for (auto const &Packet : Reply.f_Find("packets")->f_Array())
			{
				std::vector<uint8_t> Bytes = NKVXSdkStandin::fg_Base64Decode(Packet.f_Find("packet")->f_String());
				auto Decoded = NAuthIntegration::fg_DecodePacket(Bytes.data(), NVel::mint(Bytes.size()));
				if (!Decoded.m_bValid)
					continue;
				CLoginAnswer &Answer = Answers[Decoded.m_Packet.m_Header.m_ProtocolInstance];
				Answer.m_Seconds = Seconds;
				Answer.m_bAccepted = Decoded.m_Packet.m_Header.m_MessageType == NAuthIntegration::NMessages::EMessageType_PasswordSuccess;
				Answer.m_Text = Decoded.m_Packet.m_Text.f_GetStr();
			}
		}
		return Answers;
	}

	// Both: the answers that came within _Seconds of the sending.
	inline std::map<uint64_t, CLoginAnswer> fg_LoginsAtOnce(CControlLine &_Control, int64_t _Client, std::vector<std::pair<std::string, std::string>> const &_Logins,
		uint64_t _FirstInstance, double _Seconds)
	{
		double Start = fg_SendLoginsAtOnce(_Control, _Client, _Logins, _FirstInstance);
		return fg_CollectAnswers(_Control, _Client, _Logins.size(), Start, _Seconds);
	}
}
