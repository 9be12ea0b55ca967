#include "bench_runner.h"

#include "testenv/loopback_server.h"
#include "testenv/socket_context_client.h"

#include <cstdio>
#include <vector>

#include "vel/runtime/net/socket_context.h"

using NVel::mint;
using NVelTest::CLoopbackServer;
using NVelTest::CSocketContextClient;

namespace
{
	constexpr size_t c_ThroughputBytes = 16 * 1024 * 1024;
	constexpr size_t c_ChunkBytes = 64 * 1024;
	constexpr mint c_nRoundTrips = 2000;
	constexpr size_t c_RequestBytes = 64;

	// One request: an 8-byte header (0 = take the bytes and answer one byte, 1 = echo the bytes), then
	// the bytes. The server serves requests until the client closes.
	struct CHeader
	{
		uint32_t m_Mode;
		uint32_t m_Length;
	};

	void fg_Serve(SOCKET _Socket)
	{
		std::vector<char> Buffer(c_ThroughputBytes);
		CHeader Header;
		while (CLoopbackServer::fs_ReceiveAll(_Socket, reinterpret_cast<char *>(&Header), sizeof(Header)))
		{
			if (!CLoopbackServer::fs_ReceiveAll(_Socket, Buffer.data(), Header.m_Length))
				return;
			bool bSent = Header.m_Mode == 0 ? CLoopbackServer::fs_SendAll(_Socket, "k", 1) : CLoopbackServer::fs_SendAll(_Socket, Buffer.data(), Header.m_Length);
			if (!bSent)
				return;
		}
	}

	// The same buffer sizes and no-delay setting that the context gives its sockets.
	SOCKET fg_PlainConnect(uint16_t _Port)
	{
		SOCKET Socket = socket(AF_INET, SOCK_STREAM, 0);
		int32_t Value = 0x8000;
		setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char const *>(&Value), 4);
		setsockopt(Socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char const *>(&Value), 4);
		Value = 1;
		setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char const *>(&Value), 4);
		sockaddr_in Address = {};
		Address.sin_family = AF_INET;
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		Address.sin_port = htons(_Port);
		connect(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address));
		return Socket;
	}

	// Sends a request in chunks with f_fSend and waits for its answer with f_fReceive.
	template <typename tf_FSend, typename tf_FReceive>
	bool fg_Request(uint32_t _Mode, char const *_pData, size_t _Length, char *o_pAnswer, tf_FSend &&_fSend, tf_FReceive &&_fReceive)
	{
		CHeader Header{_Mode, uint32_t(_Length)};
		if (!_fSend(reinterpret_cast<char const *>(&Header), sizeof(Header)))
			return false;
		for (size_t Done = 0; Done < _Length; Done += c_ChunkBytes)
		{
			size_t Chunk = _Length - Done < c_ChunkBytes ? _Length - Done : c_ChunkBytes;
			if (!_fSend(_pData + Done, Chunk))
				return false;
		}
		return _fReceive(o_pAnswer, _Mode == 0 ? 1 : _Length);
	}
}

VEL_BENCH(socket_loopback)
{
	NVelTest::CWinSockUser WinSock;
	auto &Context = NVel::NNet::CWindowsSocketContext::fs_Get();
	CLoopbackServer OursServer(&fg_Serve);
	CLoopbackServer PlainServer(&fg_Serve);

	CSocketContextClient Ours(Context, OursServer.f_GetPort());
	SOCKET Plain = fg_PlainConnect(PlainServer.f_GetPort());
	auto fOursSend = [&](char const *_pData, size_t _Length) { return Ours.f_SendAll(_pData, _Length); };
	auto fOursReceive = [&](char *o_pData, size_t _Length) { return Ours.f_ReceiveAll(o_pData, _Length); };
	auto fPlainSend = [&](char const *_pData, size_t _Length) { return CLoopbackServer::fs_SendAll(Plain, _pData, _Length); };
	auto fPlainReceive = [&](char *o_pData, size_t _Length) { return CLoopbackServer::fs_ReceiveAll(Plain, o_pData, _Length); };

	std::vector<char> Data(c_ThroughputBytes, 'd');
	std::vector<char> Answer(c_ThroughputBytes);
	bool bOk = true;
	double const c_MegaBytes = double(c_ThroughputBytes) / (1024.0 * 1024.0);
	double OursThroughput =
		NVelBench::fg_TimeBest([&] { bOk &= fg_Request(0, Data.data(), Data.size(), Answer.data(), fOursSend, fOursReceive); }, 5) / c_MegaBytes;
	double PlainThroughput =
		NVelBench::fg_TimeBest([&] { bOk &= fg_Request(0, Data.data(), Data.size(), Answer.data(), fPlainSend, fPlainReceive); }, 5) / c_MegaBytes;
	NVelBench::fg_Report("loopback upload, 16 MB in 64 KB sends", OursThroughput, "blocking Winsock", PlainThroughput, "s/MB");

	double OursRoundTrip = NVelBench::fg_TimeBest(
							   [&] {
								   for (mint i = 0; i < c_nRoundTrips; ++i)
									   bOk &= fg_Request(1, Data.data(), c_RequestBytes, Answer.data(), fOursSend, fOursReceive);
							   },
							   3)
		/ double(c_nRoundTrips);
	double PlainRoundTrip = NVelBench::fg_TimeBest(
								[&] {
									for (mint i = 0; i < c_nRoundTrips; ++i)
										bOk &= fg_Request(1, Data.data(), c_RequestBytes, Answer.data(), fPlainSend, fPlainReceive);
								},
								3)
		/ double(c_nRoundTrips);
	NVelBench::fg_Report("64-byte echo round trip", OursRoundTrip, "blocking Winsock", PlainRoundTrip);

	Ours.f_Close();
	closesocket(Plain);
	if (!bOk)
		NVelBench::fg_Fail("socket_loopback: a transfer failed, the figures above are not valid\n");
}
