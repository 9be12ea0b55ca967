// The login program: logs in to the server the way a user's client does, through the client plug-in
// and the simulated server's client session (its open_client, client_send and client_inbox controls).
//
//   VelLogin --windows [options]          the current user's Kerberos/Negotiate credentials
//   VelLogin --password USER [options]    the password is read from standard input (one line)
//
// Options: --port P (the simulated server on 127.0.0.1, required), --channel ID
// ("corvane.authintegration"), --target NAME ("HTTP/localhost"), --packages LIST ("Negotiate"),
// --database NAME (""), --plugin PATH (Plugin.dll beside the program), --timeout SECONDS (10),
// --show-key (also print the login key, for tests).
//
// Output: "Logged in as: <resource>" (exit 0), the service's refusal text (exit 1), or
// "Login failed: <reason>" (exit 2; 3 for a wrong command line).

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tools/clientplugin/plugin.h"

namespace
{
	using CBytes = std::vector<uint8_t>;

	struct CPlugin
	{
		decltype(&VelAuth_StartWindows) m_fStartWindows = nullptr;
		decltype(&VelAuth_StartPassword) m_fStartPassword = nullptr;
		decltype(&VelAuth_Receive) m_fReceive = nullptr;
		decltype(&VelAuth_GetResourceName) m_fGetResourceName = nullptr;
		decltype(&VelAuth_GetKey) m_fGetKey = nullptr;
		decltype(&VelAuth_GetText) m_fGetText = nullptr;
		decltype(&VelAuth_Close) m_fClose = nullptr;

		bool f_Load(std::wstring const &_Path, std::string &o_Error)
		{
			HMODULE Module = LoadLibraryW(_Path.c_str());
			if (!Module)
			{
				o_Error = "cannot load the client plug-in (" + std::to_string(GetLastError()) + ")";
				return false;
			}
			auto fGet = [&](char const *_pName) { return (void *)GetProcAddress(Module, _pName); };
			m_fStartWindows = (decltype(m_fStartWindows))fGet("VelAuth_StartWindows");
			m_fStartPassword = (decltype(m_fStartPassword))fGet("VelAuth_StartPassword");
			m_fReceive = (decltype(m_fReceive))fGet("VelAuth_Receive");
			m_fGetResourceName = (decltype(m_fGetResourceName))fGet("VelAuth_GetResourceName");
			m_fGetKey = (decltype(m_fGetKey))fGet("VelAuth_GetKey");
			m_fGetText = (decltype(m_fGetText))fGet("VelAuth_GetText");
			m_fClose = (decltype(m_fClose))fGet("VelAuth_Close");
			if (!m_fStartWindows || !m_fStartPassword || !m_fReceive || !m_fGetResourceName || !m_fGetKey || !m_fGetText || !m_fClose)
			{
				o_Error = "the client plug-in lacks the login functions";
				return false;
			}
			return true;
		}
	};

	char const c_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

	std::string fg_Base64(uint8_t const *_pData, size_t _Length)
	{
		std::string Result;
		for (size_t i = 0; i < _Length; i += 3)
		{
			uint32_t Group = uint32_t(_pData[i]) << 16 | (i + 1 < _Length ? uint32_t(_pData[i + 1]) << 8 : 0) | (i + 2 < _Length ? _pData[i + 2] : 0);
			Result += c_Alphabet[(Group >> 18) & 63];
			Result += c_Alphabet[(Group >> 12) & 63];
			Result += i + 1 < _Length ? c_Alphabet[(Group >> 6) & 63] : '=';
			Result += i + 2 < _Length ? c_Alphabet[Group & 63] : '=';
		}
		return Result;
	}

	bool fg_FromBase64(std::string const &_Text, CBytes &o_Bytes)
	{
		o_Bytes.clear();
		uint32_t Group = 0;
		int nBits = 0;
		for (char Char : _Text)
		{
			if (Char == '=')
				break;
			char const *pFound = strchr(c_Alphabet, Char);
			if (!pFound || !Char)
				return false;
			Group = Group << 6 | uint32_t(pFound - c_Alphabet);
			nBits += 6;
			if (nBits >= 8)
			{
				nBits -= 8;
				o_Bytes.push_back(uint8_t(Group >> nBits));
			}
		}
		return true;
	}

	// One control connection to the simulated server: a JSON line out, a JSON line back.
	class CSimulator
	{
	public:
		~CSimulator()
		{
			if (m_Socket != INVALID_SOCKET)
				closesocket(m_Socket);
		}
		bool f_Connect(int _Port, std::string &o_Error)
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
			m_Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
			sockaddr_in Address{};
			Address.sin_family = AF_INET;
			Address.sin_port = htons(u_short(_Port));
			Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			if (m_Socket == INVALID_SOCKET || connect(m_Socket, (sockaddr *)&Address, sizeof(Address)) != 0)
			{
				o_Error = "cannot reach the server on port " + std::to_string(_Port);
				return false;
			}
			return true;
		}
		// The reply line; empty when the connection broke.
		std::string f_Request(std::string const &_Json)
		{
			std::string Line = _Json + "\n";
			if (send(m_Socket, Line.data(), int(Line.size()), 0) != int(Line.size()))
				return {};
			while (true)
			{
				size_t End = m_Pending.find('\n');
				if (End != std::string::npos)
				{
					std::string Reply = m_Pending.substr(0, End);
					m_Pending.erase(0, End + 1);
					return Reply;
				}
				char Buffer[16384];
				int nRead = recv(m_Socket, Buffer, sizeof(Buffer), 0);
				if (nRead <= 0)
					return {};
				m_Pending.append(Buffer, size_t(nRead));
			}
		}

	private:
		SOCKET m_Socket = INVALID_SOCKET;
		std::string m_Pending;
	};

	// The string values of every "_Key":"..." in a reply (the simulator's texts need no unescaping here:
	// Base64 and numbers only).
	std::vector<std::string> fg_Strings(std::string const &_Json, std::string const &_Key)
	{
		std::vector<std::string> Values;
		std::string Pattern = "\"" + _Key + "\":";
		for (size_t Position = _Json.find(Pattern); Position != std::string::npos; Position = _Json.find(Pattern, Position + 1))
		{
			size_t Start = Position + Pattern.size();
			while (Start < _Json.size() && _Json[Start] == ' ')
				++Start;
			if (Start >= _Json.size() || _Json[Start] != '"')
				continue;
			size_t End = _Json.find('"', Start + 1);
			if (End == std::string::npos)
				break;
			Values.push_back(_Json.substr(Start + 1, End - Start - 1));
		}
		return Values;
	}

	std::string fg_Escape(std::string const &_Text)
	{
		std::string Result;
		for (char Char : _Text)
		{
			if (Char == '"' || Char == '\\')
				Result += '\\';
			if (uint8_t(Char) >= 0x20)
				Result += Char;
		}
		return Result;
	}

	int fg_Usage(char const *_pWhy)
	{
		std::fprintf(stderr, "%s\nusage: VelLogin (--windows | --password USER) --port P [--channel ID] [--target NAME] [--packages LIST]\n"
							 "       [--database NAME] [--plugin PATH] [--timeout SECONDS] [--show-key]\n",
			_pWhy);
		return 3;
	}
}

int main(int _nArgs, char **_ppArgs)
{
	bool bWindows = false, bShowKey = false;
	std::string User, Channel = "corvane.authintegration", Target = "HTTP/localhost", Packages = "Negotiate", Database, PluginPath;
	int Port = 0;
	double Timeout = 10.0;
	for (int iArg = 1; iArg < _nArgs; ++iArg)
	{
		std::string Arg = _ppArgs[iArg];
		auto fValue = [&](std::string &o_Value) {
			if (iArg + 1 >= _nArgs)
				return false;
			o_Value = _ppArgs[++iArg];
			return true;
		};
		std::string Number;
		if (Arg == "--windows")
			bWindows = true;
		else if (Arg == "--show-key")
			bShowKey = true;
		else if ((Arg == "--password" && fValue(User)) || (Arg == "--channel" && fValue(Channel)) || (Arg == "--target" && fValue(Target))
			|| (Arg == "--packages" && fValue(Packages)) || (Arg == "--database" && fValue(Database)) || (Arg == "--plugin" && fValue(PluginPath)))
			continue;
		else if (Arg == "--port" && fValue(Number))
			Port = std::atoi(Number.c_str());
		else if (Arg == "--timeout" && fValue(Number))
			Timeout = std::atof(Number.c_str());
		else
			return fg_Usage(("unknown or incomplete argument: " + Arg).c_str());
	}
	if (bWindows == !User.empty())
		return fg_Usage("give one of --windows and --password USER");
	if (Port <= 0 || Port > 65535)
		return fg_Usage("--port is required");

	std::string Password;
	if (!bWindows)
	{
		std::getline(std::cin, Password);
		while (!Password.empty() && (Password.back() == '\r' || Password.back() == '\n'))
			Password.pop_back();
	}

	std::string Error;
	CPlugin Plugin;
	std::wstring Path;
	if (PluginPath.empty())
	{
		wchar_t Module[MAX_PATH];
		DWORD Length = GetModuleFileNameW(nullptr, Module, MAX_PATH);
		Path.assign(Module, Length);
		Path = Path.substr(0, Path.find_last_of(L"\\/") + 1) + L"Plugin.dll";
	}
	else
		Path.assign(PluginPath.begin(), PluginPath.end());
	if (!Plugin.f_Load(Path, Error))
	{
		std::printf("Login failed: %s\n", Error.c_str());
		return 2;
	}

	CSimulator Server;
	if (!Server.f_Connect(Port, Error))
	{
		std::printf("Login failed: %s\n", Error.c_str());
		return 2;
	}
	std::string Opened = Server.f_Request(R"({"control":"open_client"})");
	size_t ClientAt = Opened.find("\"client\":");
	if (Opened.find("\"ok\":true") == std::string::npos || ClientAt == std::string::npos)
	{
		std::printf("Login failed: the server opened no client session: %s\n", Opened.c_str());
		return 2;
	}
	long long Client = std::atoll(Opened.c_str() + ClientAt + 9);

	std::random_device Random;
	uint64_t Instance = uint64_t(Random()) << 32 | Random();
	VelAuthLogin *pLogin = nullptr;
	uint8_t const *pPacket = nullptr;
	uint32_t PacketLength = 0;
	int32_t Result = bWindows
		? Plugin.m_fStartWindows(Instance, Target.c_str(), Packages.c_str(), Database.c_str(), "127.0.0.1", 0, &pLogin, &pPacket, &PacketLength)
		: Plugin.m_fStartPassword(Instance, User.c_str(), Password.c_str(), Database.c_str(), "127.0.0.1", 0, &pLogin, &pPacket, &PacketLength);
	Password.assign(Password.size(), '\0');

	auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(Timeout * 1000));
	while (Result == VELAUTH_SEND)
	{
		std::string Sent = Server.f_Request(R"({"control":"client_send","channel":")" + fg_Escape(Channel) + R"(","client":)" + std::to_string(Client)
			+ R"(,"packet":")" + fg_Base64(pPacket, PacketLength) + R"("})");
		if (Sent.find("\"ok\":true") == std::string::npos)
		{
			std::printf("Login failed: the server did not take the packet: %s\n", Sent.c_str());
			Plugin.m_fClose(pLogin);
			return 2;
		}
		// The answer arrives in the client session's inbox. The server holds each ask until a packet comes
		// (a second at most, never past the deadline): clients that asked every 10 ms, thirty at once on two
		// cores, kept the server from the service's own calls, and the service's answers came late for it.
		std::vector<std::string> Packets;
		while (Packets.empty())
		{
			double Left = std::chrono::duration<double>(Deadline - std::chrono::steady_clock::now()).count();
			char Wait[32];
			std::snprintf(Wait, sizeof(Wait), "%.3f", Left < 0.0 ? 0.0 : Left > 1.0 ? 1.0 : Left);
			std::string Inbox =
				Server.f_Request(R"({"control":"client_inbox","client":)" + std::to_string(Client) + R"(,"wait":)" + Wait + "}");
			if (Inbox.find("\"ok\":true") == std::string::npos)
			{
				std::printf("Login failed: the server's client session broke: %s\n", Inbox.c_str());
				Plugin.m_fClose(pLogin);
				return 2;
			}
			Packets = fg_Strings(Inbox, "packet");
			if (Packets.empty())
			{
				if (std::chrono::steady_clock::now() >= Deadline)
				{
					std::printf("Login failed: no answer from the service\n");
					Plugin.m_fClose(pLogin);
					return 2;
				}
			}
		}
		CBytes Answer;
		if (!fg_FromBase64(Packets.front(), Answer))
		{
			std::printf("Login failed: an answer that is not Base64\n");
			Plugin.m_fClose(pLogin);
			return 2;
		}
		Result = Plugin.m_fReceive(pLogin, Answer.data(), uint32_t(Answer.size()), &pPacket, &PacketLength);
	}

	int ExitCode = 0;
	if (Result == VELAUTH_SUCCEEDED)
	{
		std::printf("Logged in as: %s\n", Plugin.m_fGetResourceName(pLogin));
		uint8_t Key[16];
		if (bShowKey && Plugin.m_fGetKey(pLogin, Key))
		{
			std::printf("Key: ");
			for (uint8_t Byte : Key)
				std::printf("%02x", Byte);
			std::printf("\n");
		}
	}
	else if (Result == VELAUTH_REFUSED)
	{
		std::printf("%s\n", Plugin.m_fGetText(pLogin));
		ExitCode = 1;
	}
	else
	{
		std::printf("Login failed: %s\n", Plugin.m_fGetText(pLogin));
		ExitCode = 2;
	}
	Plugin.m_fClose(pLogin);
	return ExitCode;
}
