// The buffered socket against a plain Winsock peer on 127.0.0.1 (testenv/loopback_server.h): lines and
// messages split across reads, a peer closing mid-line, a slow peer while sends queue up, an endless
// line, and the errors without a connection.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "appobjects/socket/socket.h"
#include "testenv/loopback_server.h"
#include "testenv/refusing_port.h"

using NVel::mint;
using NVel::NNet::CSocket;
using NVelTest::CLoopbackServer;

namespace
{
	std::string fg_Text(NVel::NStr::CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	struct CClient
	{
		NVel::NThread::CEventAutoResetAggregate m_Event;
		CSocket m_Socket;

		explicit CClient(bool _bLineMode)
			: m_Socket(_bLineMode)
		{
		}

		bool f_Connect(uint16_t _Port)
		{
			return m_Socket.f_Connect(NVel::NStr::CMStr("127.0.0.1"), _Port, &m_Event);
		}

		// Receives until _Count messages came or nothing more arrives; signals _hDrained each time the
		// socket had nothing complete, so that the peer sends its next piece into a fresh read.
		std::vector<std::string> f_Receive(size_t _Count, HANDLE _hDrained = nullptr, double _Seconds = 20.0)
		{
			std::vector<std::string> Result;
			DWORD Start = GetTickCount();
			while (Result.size() < _Count && GetTickCount() - Start < DWORD(_Seconds * 1000))
			{
				char *pText = nullptr;
				mint Length = 0;
				bool bGot = m_Socket.f_Receive(pText, Length);
				EXPECT_EQ(m_Socket.f_GetInvariantFault(), nullptr);
				if (bGot)
				{
					Result.emplace_back(pText, size_t(Length));
					continue;
				}
				if (!m_Socket.f_IsConnected())
					break;
				if (_hDrained)
					SetEvent(_hDrained);
				WaitForSingleObject(m_Event.f_GetSemaphoreHandle(), 50);
			}
			return Result;
		}
	};

	// Sends the pieces one after the other, each after the client reported a drained socket.
	void fg_SendPieces(SOCKET _Socket, std::vector<std::string> const &_Pieces, HANDLE _hDrained)
	{
		for (auto const &Piece : _Pieces)
		{
			WaitForSingleObject(_hDrained, 10000);
			ResetEvent(_hDrained);
			CLoopbackServer::fs_SendAll(_Socket, Piece.data(), Piece.size());
		}
	}

	std::string fg_Prefixed(std::string const &_Payload)
	{
		uint32_t Length = uint32_t(_Payload.size());
		return std::string(reinterpret_cast<char const *>(&Length), 4) + _Payload;
	}
}

TEST(Socket, LinesSplitAcrossReads)
{
	NVelTest::CWinSockUser WinSock;
	std::string const Stream = "220 ready\r\n250-a\r\n250 b\r\n";
	std::vector<std::string> const Expected = {"220 ready", "250-a", "250 b"};
	// Every split point, the carriage return and line feed apart included.
	for (size_t Split = 1; Split < Stream.size(); ++Split)
	{
		HANDLE hDrained = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		CLoopbackServer Server([&](SOCKET _Socket) { fg_SendPieces(_Socket, {Stream.substr(0, Split), Stream.substr(Split)}, hDrained); });
		CClient Client(true);
		ASSERT_TRUE(Client.f_Connect(Server.f_GetPort())) << fg_Text(Client.m_Socket.f_GetLastError());
		EXPECT_EQ(Client.f_Receive(Expected.size(), hDrained), Expected) << "split at " << Split;
		SetEvent(hDrained);
		Client.m_Socket.f_Close();
		CloseHandle(hDrained);
	}
}

TEST(Socket, LengthPrefixesSplitAcrossReads)
{
	NVelTest::CWinSockUser WinSock;
	std::string const Stream = fg_Prefixed("first") + fg_Prefixed("") + fg_Prefixed(std::string("\r\n\0x", 4));
	std::vector<std::string> const Expected = {"first", "", std::string("\r\n\0x", 4)};
	for (size_t Split : {1u, 2u, 3u, 4u, 6u, 9u, 10u, 12u, 13u, 15u})
	{
		HANDLE hDrained = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		CLoopbackServer Server([&](SOCKET _Socket) { fg_SendPieces(_Socket, {Stream.substr(0, Split), Stream.substr(Split)}, hDrained); });
		CClient Client(false);
		ASSERT_TRUE(Client.f_Connect(Server.f_GetPort()));
		EXPECT_EQ(Client.f_Receive(Expected.size(), hDrained), Expected) << "split at " << Split;
		SetEvent(hDrained);
		Client.m_Socket.f_Close();
		CloseHandle(hDrained);
	}
}

TEST(Socket, LengthModeSendsTheCountFirst)
{
	NVelTest::CWinSockUser WinSock;
	std::string Received(7 + 4, '?');
	HANDLE hReceived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	CLoopbackServer Server([&](SOCKET _Socket) {
		CLoopbackServer::fs_ReceiveAll(_Socket, Received.data(), Received.size());
		SetEvent(hReceived);
	});
	CClient Client(false);
	ASSERT_TRUE(Client.f_Connect(Server.f_GetPort()));
	EXPECT_TRUE(Client.m_Socket.f_QueueSend("abc", 3));
	EXPECT_TRUE(Client.m_Socket.f_QueueSend("", 0));
	EXPECT_EQ(WaitForSingleObject(hReceived, 20000), WAIT_OBJECT_0);
	CloseHandle(hReceived);
	EXPECT_EQ(Received, std::string("\x03\0\0\0abc\0\0\0\0", 11));
}

TEST(Socket, PeerClosingMidLine)
{
	NVelTest::CWinSockUser WinSock;
	CLoopbackServer Server([](SOCKET _Socket) { CLoopbackServer::fs_SendAll(_Socket, "250 whole\r\n250 half", 19); });
	CClient Client(true);
	ASSERT_TRUE(Client.f_Connect(Server.f_GetPort()));
	// The complete line comes; the half line never does, and nothing fails.
	EXPECT_EQ(Client.f_Receive(2, nullptr, 2.0), std::vector<std::string>{"250 whole"});
	EXPECT_TRUE(Client.m_Socket.f_GetAndClearEvents() & NVel::NNet::CWindowsSocketContext::mc_Event_Closed);
	EXPECT_EQ(Client.m_Socket.f_GetFramer().f_GetReceived(), 8);
}

// What arrived behind a returned line and was not handed out: held by the framer, or still with the
// system. A line feed owed to the returned line belongs to it and is not counted.
TEST(Socket, UnreadBytesBehindALine)
{
	NVelTest::CWinSockUser WinSock;
	struct CCase
	{
		char const *m_pName;
		std::string m_First; // sent at once; holds the line
		std::string m_Later; // sent after the client has the line
		mint m_Unread;
		std::string m_Next; // the next line then, empty: none complete
	};
	std::vector<CCase> Cases = {
		{"nothing behind", "220 go\r\n", "", 0, ""},
		{"in the same read", "220 go\r\n250 injected\r\n", "", 14, "250 injected"},
		{"arriving after the line", "220 go\r\n", "XY", 2, ""},
		{"the line feed owed to the line", "220 go\r", "\nABC\r\n", 5, "ABC"},
	};
	for (auto const &Case : Cases)
	{
		HANDLE hDrained = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		HANDLE hLater = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		CLoopbackServer Server([&](SOCKET _Socket) {
			CLoopbackServer::fs_SendAll(_Socket, Case.m_First.data(), Case.m_First.size());
			WaitForSingleObject(hLater, 10000);
			CLoopbackServer::fs_SendAll(_Socket, Case.m_Later.data(), Case.m_Later.size());
			WaitForSingleObject(hDrained, 10000);
		});
		CClient Client(true);
		ASSERT_TRUE(Client.f_Connect(Server.f_GetPort())) << fg_Text(Client.m_Socket.f_GetLastError());
		ASSERT_EQ(Client.f_Receive(1), std::vector<std::string>{"220 go"}) << Case.m_pName;
		SetEvent(hLater);
		DWORD Start = GetTickCount();
		mint Unread = 0;
		while ((Unread = Client.m_Socket.f_GetUnreadCount()) < Case.m_Unread && GetTickCount() - Start < 20000)
			Sleep(5);
		EXPECT_EQ(Unread, Case.m_Unread) << Case.m_pName;
		EXPECT_EQ(Client.m_Socket.f_GetInvariantFault(), nullptr) << Case.m_pName;
		char *pText = nullptr;
		mint Length = 0;
		bool bLine = Client.m_Socket.f_Receive(pText, Length);
		EXPECT_EQ(bLine ? std::string(pText, size_t(Length)) : std::string(), Case.m_Next) << Case.m_pName;
		SetEvent(hDrained);
		Client.m_Socket.f_Close();
		CloseHandle(hDrained);
		CloseHandle(hLater);
	}
}

TEST(Socket, QueuedSendsReachASlowPeerCompleteAndInOrder)
{
	NVelTest::CWinSockUser WinSock;
	constexpr int c_nBuffers = 64;
	constexpr size_t c_BufferSize = 100000;
	HANDLE hStartReading = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	std::string Received;
	std::optional<CLoopbackServer> Server;
	Server.emplace([&](SOCKET _Socket) {
		WaitForSingleObject(hStartReading, 20000);
		std::string Buffer(c_nBuffers * c_BufferSize, 0);
		if (CLoopbackServer::fs_ReceiveAll(_Socket, Buffer.data(), Buffer.size()))
			Received = Buffer;
	});
	CClient Client(true);
	ASSERT_TRUE(Client.f_Connect(Server->f_GetPort()));
	std::string Expected;
	bool bEverBlocked = false;
	for (int i = 0; i < c_nBuffers; ++i)
	{
		std::string Buffer(c_BufferSize, char('A' + i % 26));
		memcpy(Buffer.data(), &i, sizeof(i));
		Expected += Buffer;
		EXPECT_TRUE(Client.m_Socket.f_QueueSend(Buffer.data(), mint(Buffer.size())));
		EXPECT_EQ(Client.m_Socket.f_GetInvariantFault(), nullptr);
		bEverBlocked |= Client.m_Socket.f_GetQueuedBuffers() > 0;
	}
	EXPECT_TRUE(bEverBlocked) << "the peer took everything at once; the queue was never used";
	SetEvent(hStartReading);
	DWORD Start = GetTickCount();
	while (Client.m_Socket.f_GetQueuedBytes() > 0 && GetTickCount() - Start < 20000)
	{
		bool bWouldBlock = false;
		EXPECT_TRUE(Client.m_Socket.f_FlushSend(bWouldBlock));
		EXPECT_EQ(Client.m_Socket.f_GetInvariantFault(), nullptr);
		// Would-block means a send was refused, after which a write event must come: the owner may wait
		// for it without a time-out.
		if (bWouldBlock && WaitForSingleObject(Client.m_Event.f_GetSemaphoreHandle(), 5000) != WAIT_OBJECT_0)
		{
			ADD_FAILURE() << "no event after would-block";
			break;
		}
	}
	EXPECT_EQ(Client.m_Socket.f_GetQueuedBytes(), 0);
	if (Client.m_Socket.f_GetQueuedBytes() > 0)
		Client.m_Socket.f_Close(); // the peer waits for bytes that will not come
	Server.reset();
	EXPECT_TRUE(Received == Expected);
	CloseHandle(hStartReading);
}

TEST(Socket, EndlessLineIsCutOff)
{
	NVelTest::CWinSockUser WinSock;
	CLoopbackServer Server([](SOCKET _Socket) {
		std::string Chunk(1 << 16, 'z');
		for (int i = 0; i < 100; ++i)
		{
			if (!CLoopbackServer::fs_SendAll(_Socket, Chunk.data(), Chunk.size()))
				break;
		}
	});
	CClient Client(true);
	ASSERT_TRUE(Client.f_Connect(Server.f_GetPort()));
	EXPECT_TRUE(Client.f_Receive(1).empty());
	EXPECT_FALSE(Client.m_Socket.f_IsConnected());
	EXPECT_EQ(fg_Text(Client.m_Socket.f_GetLastError()), "Received line is longer than 4194304 bytes, connection closed");
}

TEST(Socket, ErrorsWithoutAConnection)
{
	NVelTest::CWinSockUser WinSock;
	CClient Client(true);
	char *pText = nullptr;
	mint Length = 0;
	EXPECT_FALSE(Client.m_Socket.f_Receive(pText, Length));
	EXPECT_EQ(fg_Text(Client.m_Socket.f_GetLastError()), "Socket is not valid");

	CClient Sender(true);
	bool bWouldBlock = false;
	EXPECT_FALSE(Sender.m_Socket.f_QueueSend("x\r\n", 3));
	EXPECT_EQ(fg_Text(Sender.m_Socket.f_GetLastError()), "Socket is not valid");
	EXPECT_FALSE(Sender.m_Socket.f_FlushSend(bWouldBlock));
	EXPECT_TRUE(bWouldBlock);
	EXPECT_EQ(Sender.m_Socket.f_GetQueuedBuffers(), 1); // kept for a later connection

	NVelTest::CRefusingPort const RefusingPort;
	CClient Refused(true);
	EXPECT_FALSE(Refused.f_Connect(RefusingPort.f_GetPort()));
	EXPECT_EQ(fg_Text(Refused.m_Socket.f_GetLastError()).rfind("Could not connect socket, windows returned: ", 0), 0u)
		<< fg_Text(Refused.m_Socket.f_GetLastError());

	CClient Unknown(true);
	EXPECT_FALSE(Unknown.m_Socket.f_Connect(NVel::NStr::CMStr("no-such-host.invalid"), 25, &Unknown.m_Event));
	EXPECT_EQ(fg_Text(Unknown.m_Socket.f_GetLastError()).rfind("Could not resolve address", 0), 0u) << fg_Text(Unknown.m_Socket.f_GetLastError());
}
