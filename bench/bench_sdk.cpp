#include "bench_runner.h"

#include "sdk/session/sdk_session.h"
#include "testenv/loopback_server.h"
#include "testenv/sim_server.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

// One typed call through the stand-in library and the simulated server, and 10,000 resources
// enumerated, each beside a raw TCP echo of the same number of bytes (the request line out and the
// reply line back) on a blocking Winsock connection: the echo is the floor that the wire alone costs.
// The call is also timed after a quiet stretch, when the connection's watcher thread waits on the
// socket, beside the same call made right after another. And a server callback (a login, on the
// service) from the control request to the library's processing request: 5 ms after a call, when
// nothing but the watcher reads the socket, beside the same after a quiet stretch.

namespace
{
	constexpr int c_nCalls = 300;
	constexpr int c_nResources = 10000;

	// Echoes whatever arrives until the client closes.
	void fg_Echo(SOCKET _Socket)
	{
		std::vector<char> Buffer(1 << 20);
		while (true)
		{
			int Received = recv(_Socket, Buffer.data(), int(Buffer.size()), 0);
			if (Received <= 0 || !NVelTest::CLoopbackServer::fs_SendAll(_Socket, Buffer.data(), size_t(Received)))
				return;
		}
	}

	// Seconds for one echo of _OutBytes answered by _BackBytes (the echo sends back what came in, so
	// the larger size travels both ways).
	double fg_EchoSeconds(SOCKET _Socket, size_t _OutBytes, size_t _BackBytes, int _nRepeats)
	{
		size_t Bytes = _OutBytes > _BackBytes ? _OutBytes : _BackBytes;
		std::vector<char> Data(Bytes, 'x'), Answer(Bytes);
		return NVelBench::fg_TimeBest(
				   [&]
				   {
					   for (int i = 0; i < _nRepeats; ++i)
					   {
						   NVelTest::CLoopbackServer::fs_SendAll(_Socket, Data.data(), Bytes);
						   NVelTest::CLoopbackServer::fs_ReceiveAll(_Socket, Answer.data(), Bytes);
					   }
				   },
				   3)
			/ _nRepeats;
	}

	// When the library last asked for processing.
	std::atomic<double> g_ProcessingAskedAt{0.0};

	struct CProcessingClock
	{
		static void fs_Signal(void *)
		{
			g_ProcessingAskedAt = NVelBench::fg_Now();
		}
	};

	double fg_Median(std::vector<double> _Values)
	{
		std::sort(_Values.begin(), _Values.end());
		return _Values.empty() ? 0.0 : _Values[_Values.size() / 2];
	}
}

VEL_BENCH(sdk_standin)
{
	NVelTest::CWinSockUser WinSock;
	NVelTest::CSimServer Server;
	Server.f_ControlOk(R"({"control":"add_user","name":"bench","password":"pw"})");
	int64_t Id = NVelTest::CSimServer::fs_Number(
		Server.f_ControlOk(R"({"control":"add_resource","name":"Bench Resource","email":"bench@example.test","groups":[]})"), "id");
	KVXSdk::KVXSdkProcessCallback Callback{nullptr, &CProcessingClock::fs_Signal};
	KVXSdk::KVXSdkSession *pSession =
		KVXSdk::KVXSdkSession::SessionOpen(L"127.0.0.1", Server.f_Port(), L"db", L"bench", L"pw", nullptr, &Callback, L"", NVelBench::fg_StandinFolder(), nullptr);

	NVelTest::CLoopbackServer EchoServer(&fg_Echo);
	SOCKET Echo = socket(AF_INET, SOCK_STREAM, 0);
	int NoDelay = 1;
	setsockopt(Echo, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char const *>(&NoDelay), 4);
	sockaddr_in Address = {};
	Address.sin_family = AF_INET;
	Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	Address.sin_port = htons(EchoServer.f_GetPort());
	connect(Echo, reinterpret_cast<sockaddr *>(&Address), sizeof(Address));

	// Sizes of the lines the stand-in sends and gets back for these calls.
	std::string Request = R"({"id":1000,"call":"ResourceGetProperties","args":[)" + std::to_string(Id) + "]}\n";
	std::string Reply = R"({"id":1000,"code":0,"result":["Bench Resource","","","bench@example.test",0,1,1,-1,"",[]]})" "\n";

	size_t nNames = 0;
	double Ours = NVelBench::fg_TimeBest(
					  [&]
					  {
						  for (int i = 0; i < c_nCalls; ++i)
							  nNames += pSession->ResourceGetProperties(int32_t(Id)).m_Name.size();
					  },
					  3)
		/ c_nCalls;
	double Raw = fg_EchoSeconds(Echo, Request.size(), Reply.size(), c_nCalls);
	NVelBench::fg_Report("ResourceGetProperties round trip", Ours, "raw TCP echo of the same bytes", Raw);

	// Each call alone after a quiet stretch, when the connection's watcher waits on the socket (the sleep
	// is outside the time): the caller still reads its own reply.
	constexpr int c_nQuietCalls = 100;
	double Quiet = 1e300;
	for (int i = 0; i < c_nQuietCalls; ++i)
	{
		Sleep(40);
		double Start = NVelBench::fg_Now();
		nNames += pSession->ResourceGetProperties(int32_t(Id)).m_Name.size();
		double Time = NVelBench::fg_Now() - Start;
		Quiet = Time < Quiet ? Time : Quiet;
	}
	double Own = 1e300;
	for (int i = 0; i < c_nQuietCalls; ++i)
	{
		pSession->ResourceGetProperties(int32_t(Id));
		double Start = NVelBench::fg_Now();
		nNames += pSession->ResourceGetProperties(int32_t(Id)).m_Name.size();
		double Time = NVelBench::fg_Now() - Start;
		Own = Time < Own ? Time : Own;
	}
	NVelBench::fg_Report("ResourceGetProperties right after a call (fastest of 100)", Own, "after a quiet stretch (fastest of 100)", Quiet);

	// A callback's way in: from the control request that makes the server send it to the processing
	// request, with the connection idle since a call (5 ms, waited on the counter) or for 100 ms.
	constexpr int c_nCallbacks = 40;
	int nUnasked = 0;
	auto fCallbackSeconds = [&](bool _bAfterACall) {
		std::vector<double> Times;
		for (int i = 0; i < c_nCallbacks; ++i)
		{
			if (_bAfterACall)
			{
				pSession->ResourceGetProperties(int32_t(Id));
				double Since = NVelBench::fg_Now();
				while (NVelBench::fg_Now() - Since < 0.005)
					SwitchToThread();
			}
			else
				Sleep(100);
			g_ProcessingAskedAt = 0.0;
			double Start = NVelBench::fg_Now();
			Server.f_ControlOk(R"({"control":"callback","kind":94,"record":["bench",)" + std::to_string(i) + "]}");
			while (g_ProcessingAskedAt.load() == 0.0 && NVelBench::fg_Now() - Start < 10.0)
				Sleep(0);
			double AskedAt = g_ProcessingAskedAt.load();
			// Never asked: counted as the whole wait, and said below.
			nUnasked += AskedAt == 0.0;
			Times.push_back(AskedAt == 0.0 ? 10.0 : AskedAt - Start);
			pSession->SessionProcess();
		}
		return fg_Median(Times);
	};
	double AfterACall = fCallbackSeconds(true);
	double AfterQuiet = fCallbackSeconds(false);
	if (nUnasked)
		NVelBench::fg_Note("server callbacks that asked for no processing within 10 s", double(nUnasked), "callbacks");
	NVelBench::fg_Report("server callback 5 ms after a call, to the processing request (median of 40)", AfterACall,
		"after a quiet stretch (median of 40)", AfterQuiet);

	Server.f_ControlOk(R"({"control":"add_resources","count":)" + std::to_string(c_nResources - 1) + "}");
	size_t nIds = 0;
	double OursEnum = NVelBench::fg_TimeBest([&] { nIds = pSession->ResourceEnum().size(); }, 3);
	std::string EnumReply = R"({"id":1000,"code":0,"result":[[)";
	for (int i = 1; i <= c_nResources; ++i)
		EnumReply += std::to_string(i) + (i < c_nResources ? "," : "");
	EnumReply += "]]}\n";
	double RawEnum = fg_EchoSeconds(Echo, 60, EnumReply.size(), 3);
	NVelBench::fg_Report("ResourceEnum of 10,000 resources", OursEnum, "raw TCP echo of the same bytes", RawEnum);
	NVelBench::fg_Note("resources enumerated", double(nIds), "ids");
	NVelBench::fg_Keep(nNames);

	closesocket(Echo);
	// The watcher waits on the socket while nothing is asked: the close ends that wait.
	Sleep(40);
	double CloseStart = NVelBench::fg_Now();
	pSession->SessionClose();
	NVelBench::fg_Note("session close after a quiet stretch", (NVelBench::fg_Now() - CloseStart) * 1000.0, "ms");
	delete pSession;
}
