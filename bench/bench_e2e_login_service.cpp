// A password login inside the installed service, idle and during a synchronisation run. The login is
// a client's start packet sent through the simulated server (control request in, SDK callback to the
// service, the service's directory lookup and the user's bind, its success packet back into the
// client's inbox): timed here from the control request to the answer in the inbox (read in a loop on a
// control connection kept open), which the service's own time is inside of. Beside it, measured in the
// same run:
// - the same path without the service: the simulator's own echo of the same bytes into the same
//   inbox (the control request and the inbox read: the loopback hops the login adds to the service);
// - a bare LDAP bind of the same user from here on a connection kept open;
// - a login while the service runs a synchronisation (the bundled directory and VEL_BENCH_LOGIN_USERS
//   more users, default 2,000, so that a run lasts seconds): the run is seen to have started by the
//   server's count of resource reads rising, and each login counts only if the run had not ended
//   when its answer came.

#include "bench_runner.h"

#include <windows.h>
#include <winldap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "authintegration/protocol/packet_codec.h"
#include "e2e/environment/e2e_environment.h"
#include "testenv/flat_directory.h"
#include "testenv/sim_state.h"

namespace
{
	constexpr char const *mc_pUser = "cn=alice,ou=People,dc=vel,dc=test";
	constexpr char const *mc_pPassword = "alice-pw";
	constexpr char const *mc_pSyncLine = "Processing of 'Do full sync' took excessive time: ";
	constexpr int mc_nIdleLogins = 20;
	constexpr int mc_nRunLogins = 8;
	constexpr double mc_AnswerSeconds = 120.0;

	size_t fg_CountRuns(NVelE2E::CE2EEnvironment &_Environment)
	{
		std::string Log = _Environment.f_ReadLogs();
		size_t nRuns = 0;
		for (size_t Pos = Log.find(mc_pSyncLine); Pos != std::string::npos; Pos = Log.find(mc_pSyncLine, Pos + 1))
			++nRuns;
		return nRuns;
	}

	template <typename t_CDone>
	bool fg_WaitUntil(double _Seconds, t_CDone &&_fDone, int _PollMilliseconds = 200)
	{
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		while (!_fDone())
		{
			if (std::chrono::steady_clock::now() >= Deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(_PollMilliseconds));
		}
		return true;
	}

	std::string fg_StartPacket()
	{
		NAuthIntegration::NMessages::CStart Start;
		Start.m_AuthenticationType = NAuthIntegration::NMessages::EAuthenticationType_Password;
		Start.m_UserName = mc_pUser;
		Start.m_Password = mc_pPassword;
		NAuthIntegration::CBinaryStreamMemory Packet;
		NAuthIntegration::fg_WriteHeader(NAuthIntegration::NMessages::EMessageType_Start, 9, Packet);
		Start.f_Feed(Packet);
		return NVelTest::CSlapd::fs_Base64(std::string((char const *)Packet.f_GetData(), size_t(Packet.f_GetLength())));
	}

	// The first byte of a Base64 text: a packet's message type.
	int fg_FirstByte(std::wstring const &_Base64)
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

	// Control requests on one connection kept open (the fixture's connects anew for each): an inbox read
	// then costs one loopback exchange, so the poll for an answer sees it within a fraction of a ms.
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

	// Seconds from the control request to the first packet in the client's inbox; negative when none
	// came in time. o_Type: that packet's message type.
	double fg_RoundTrip(CControlLine &_Control, int64_t _Client, std::string const &_Request, int &o_Type)
	{
		std::string const Inbox = R"({"control":"client_inbox","client":)" + std::to_string(_Client) + "}";
		double Start = NVelBench::fg_Now();
		_Control.f_Request(_Request);
		o_Type = -1;
		while (NVelBench::fg_Now() - Start < mc_AnswerSeconds)
		{
			auto Reply = _Control.f_Request(Inbox);
			auto const &Packets = Reply.f_Find("packets")->f_Array();
			if (!Packets.empty())
			{
				double Time = NVelBench::fg_Now() - Start;
				o_Type = fg_FirstByte(Packets[0].f_Find("packet")->f_String());
				return Time;
			}
		}
		return -1.0;
	}

	double fg_Median(std::vector<double> _Values)
	{
		if (_Values.empty())
			return 0.0;
		std::sort(_Values.begin(), _Values.end());
		return _Values[_Values.size() / 2];
	}

	void fg_Replace(std::string &io_Text, std::string const &_From, std::string const &_To)
	{
		for (size_t Pos = io_Text.find(_From); Pos != std::string::npos; Pos = io_Text.find(_From, Pos + _To.size()))
			io_Text.replace(Pos, _From.size(), _To);
	}
}

VEL_BENCH(e2e_login_service)
{
	char const *pUsers = std::getenv("VEL_BENCH_LOGIN_USERS");
	int nExtra = pUsers && std::atoi(pUsers) > 0 ? std::atoi(pUsers) : 2000;
	try
	{
		NVelTest::CTempFolder Out;
		NVelE2E::CE2EOptions Options;
		Options.m_OutFolder = Out.f_Windows() + L"\\run";
		// Runs a minute apart (from start to start): the gap after the first is the idle service.
		Options.m_UpdateInterval = 60.0;
		// The bundled directory (alice and her password) and more users without their ou entries.
		std::string Extra = NVelTest::fg_FlatDirectoryLdif(nExtra, 0);
		for (int i = 0; i < 2; ++i)
			Extra.erase(0, Extra.find("\n\n") + 2);
		Options.m_DirectoryLdif =
			NVelTest::fg_ReadRaw(NVelTest::CPeerProcess::fs_ToWindowsPath(NVelTest::CPeerProcess::fs_RepoRoot() + "/e2e/data/directory.ldif")) + "\n" + Extra;
		Options.m_fEditSettings = [](std::string &io_Text) {
			fg_Replace(io_Text, "LogSearchResults 1", "LogSearchResults 0");
			fg_Replace(io_Text, "EmailAttribute \"mail\"\n", "EmailAttribute \"mail\"\n\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n");
		};
		NVelE2E::CE2EEnvironment Environment(Options);
		Environment.f_StartPeers();
		Environment.f_Server().f_ControlOk(R"({"control":"persist","on":false})");
		Environment.f_SeedServer();
		Environment.f_WriteSettings();
		Environment.f_StageProgram();
		Environment.f_InstallAndStartService();
		NVelTest::CSimServer &Server = Environment.f_Server();
		if (!fg_WaitUntil(600.0, [&] { return fg_CountRuns(Environment) >= 1; }))
		{
			std::printf("e2e_login_service: no synchronisation within 600 s: nothing measured\n");
			return;
		}

		int64_t Client = NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"open_client"})"), "client");
		CControlLine Control(Server.f_Port());
		std::string const Packet = fg_StartPacket();
		std::string const Send = R"({"control":"client_send","channel":"corvane.authintegration","client":)" + std::to_string(Client)
			+ R"(,"packet":")" + Packet + "\"}";
		std::string const Echo = R"({"control":"client_echo","channel":"corvane.authintegration","client":)" + std::to_string(Client)
			+ R"(,"packet":")" + Packet + "\"}";
		// A run reads the group map first and every resource after: a login reads neither.
		auto fResourceReads = [&] {
			auto Calls = Environment.f_ServerCalls();
			return Calls["GlobalGetCustomSettingsValue"] + Calls["ResourceGetProperties"];
		};

		// Idle: no run may start meanwhile (the server's resource reads would rise).
		int64_t ReadsBefore = fResourceReads();
		std::vector<double> Idle;
		int Type = -1;
		for (int i = 0; i < mc_nIdleLogins; ++i)
		{
			double Time = fg_RoundTrip(Control, Client, Send, Type);
			if (Time < 0.0 || Type != NAuthIntegration::NMessages::EMessageType_PasswordSuccess)
			{
				std::printf("e2e_login_service: the login was not accepted (answer type %d): nothing measured\n", Type);
				return;
			}
			Idle.push_back(Time);
		}
		bool bIdle = fResourceReads() == ReadsBefore;
		std::vector<double> Echoes;
		for (int i = 0; i < mc_nIdleLogins; ++i)
			Echoes.push_back(fg_RoundTrip(Control, Client, Echo, Type));

		std::wstring const WideUser(mc_pUser, mc_pUser + strlen(mc_pUser));
		std::wstring const WidePassword(mc_pPassword, mc_pPassword + strlen(mc_pPassword));
		LDAP *pLdap = ldap_initW(const_cast<PWSTR>(L"127.0.0.1"), ULONG(Environment.f_Slapd().f_Port()));
		ULONG Version = LDAP_VERSION3;
		ldap_set_optionW(pLdap, LDAP_OPT_PROTOCOL_VERSION, &Version);
		std::vector<double> Binds;
		int nBound = 0;
		for (int i = 0; i < mc_nIdleLogins; ++i)
		{
			double Start = NVelBench::fg_Now();
			nBound += ldap_simple_bind_sW(pLdap, const_cast<PWSTR>(WideUser.c_str()), const_cast<PWSTR>(WidePassword.c_str())) == LDAP_SUCCESS;
			Binds.push_back(NVelBench::fg_Now() - Start);
		}
		ldap_unbind(pLdap);
		if (nBound != mc_nIdleLogins)
			std::printf("e2e_login_service: %d of %d bare binds accepted\n", nBound, mc_nIdleLogins);

		// During the next run: wait for it to start, then log in until it ends.
		int64_t ReadsAtIdle = fResourceReads();
		std::vector<double> During;
		int nAfterRun = 0;
		if (!fg_WaitUntil(180.0, [&] { return fResourceReads() > ReadsAtIdle; }, 100))
			std::printf("e2e_login_service: no second run within 180 s\n");
		else
		{
			for (int i = 0; i < mc_nRunLogins; ++i)
			{
				// A run answers logins at points a fixed time apart: one sent right after an answer would
				// always wait the whole time, so the logins start at spread moments.
				std::this_thread::sleep_for(std::chrono::milliseconds((i * 53) % 150));
				double Time = fg_RoundTrip(Control, Client, Send, Type);
				if (Time < 0.0 || Type != NAuthIntegration::NMessages::EMessageType_PasswordSuccess)
				{
					std::printf("e2e_login_service: a login during the run was not accepted (answer type %d)\n", Type);
					break;
				}
				if (fg_CountRuns(Environment) >= 2)
				{
					++nAfterRun; // the run had ended when the answer was read: not a login during it
					break;
				}
				During.push_back(Time);
			}
		}
		Environment.f_StopService();

		double const Login = fg_Median(Idle);
		double const Bind = fg_Median(Binds);
		NVelBench::fg_Note("e2e login service: users in the directory (bundled and generated)", double(300 + nExtra), "users");
		if (!bIdle)
			std::printf("  e2e login service: a run started during the idle logins: the idle figures are mixed\n");
		NVelBench::fg_Report("password login in the service, idle (send to answer, median)", Login, "bare LDAP bind of the user (median)", Bind);
		NVelBench::fg_Report("password login in the service, idle (send to answer, median)", Login, "simulator echo of the packet (median)",
			fg_Median(Echoes));
		NVelBench::fg_Note("password login in the service minus echo minus bare bind (target under 5 ms)",
			(Login - fg_Median(Echoes) - Bind) * 1000.0 * 1000.0, "us");
		if (!During.empty())
		{
			NVelBench::fg_Report("password login during a run (send to answer, median)", fg_Median(During), "the same on the idle service", Login);
			NVelBench::fg_Report("password login during a run (send to answer, slowest)", *std::max_element(During.begin(), During.end()),
				"the same on the idle service (slowest)", *std::max_element(Idle.begin(), Idle.end()));
			NVelBench::fg_Note("password logins answered during the run", double(During.size()), "logins");
		}
		else
			std::printf("  e2e login service: no login was answered during a run (%d after it ended)\n", nAfterRun);
	}
	catch (std::exception const &_Exception)
	{
		std::printf("e2e_login_service: %s\n", _Exception.what());
	}
}
