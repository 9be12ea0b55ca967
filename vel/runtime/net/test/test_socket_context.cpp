/*
 * Drives the process-wide socket context against loopback servers and checks what its window
 * thread, resolver and error paths report. The fixture tests share the one context from fs_Get, so
 * state carries over from test to test: each leaves its sockets closed, because checks on the
 * thread, window and socket count expect an empty table. Connected sockets get their events
 * through the context's window, and the client helper waits for the bits. Failed startup is tried
 * on separate contexts with substitute WinSock functions, and the last test destroys the shared
 * context and builds it again.
 */
#include <gtest/gtest.h>

#include "testenv/loopback_server.h"
#include "testenv/socket_context_client.h"
#include "testenv/refusing_port.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "vel/core/memory/exception_net.h"
#include "vel/runtime/net/socket_context.h"
#include "vel/runtime/system/system_error.h"

using namespace NVel;
using namespace NVel::NNet;
using NVelTest::CLoopbackServer;
using CClient = NVelTest::CSocketContextClient;

namespace
{
	using CContext = CWindowsSocketContext;
	// Upper bound of 20 seconds for the waits in server handlers and polling loops, so a lost
	// signal ends in a failed check instead of a hang.
	constexpr DWORD mc_TimeoutMs = 20000;

	// Expected error texts are fetched at run time, since their wording depends on the system and
	// its language.
	std::string fg_SystemText(uint32_t _Error)
	{
		return NSys::fg_GetSystemErrorStr(_Error).f_GetStr();
	}

	// Wine's ntdll exports this function and the one of Windows does not, so the lookup alone
	// tells them apart.
	bool fg_IsWine()
	{
		return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
	}

	CContext::CAddressPointer fg_Loopback(uint16_t _Port)
	{
		return NVelTest::CSocketContextClient::fs_Loopback(_Port);
	}

	// Repeatable test data from a linear congruential generator whose state wraps at 32 bits. Seed
	// 1 gives the state 1015568748 first, whose top byte is 60. The same seed and length give the
	// same bytes again.
	std::vector<char> fg_Pattern(size_t _Length, unsigned _Seed)
	{
		std::vector<char> Data(_Length);
		uint32_t State = _Seed;
		for (char &Byte : Data)
		{
			State = State * 1664525u + 1013904223u;
			// The top byte is taken because the low bits of such a generator repeat quickly; the
			// lowest one merely alternates.
			Byte = char(State >> 24);
		}
		return Data;
	}

	// Runs _fTest and returns the exception it throws; fails the test when none comes.
	template <typename t_FTest>
	std::string fg_NetMessage(t_FTest &&_fTest, char const **o_pFunction = nullptr)
	{
		// Only CExceptionNet is caught; another exception type passes through to gtest, which
		// fails the test with it.
		try
		{
			_fTest();
		}
		catch (CExceptionNet const &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetClassName(), "CExceptionNet");
			EXPECT_STREQ(_Exception.f_GetFile(), "core/runtime/vel_runtime_msvc_net");
			// Callers read this pointer after the exception object is gone, so the function name
			// must be text that outlives it. The message is copied into a string for the same
			// reason.
			if (o_pFunction)
				*o_pFunction = _Exception.f_GetFunction();
			return _Exception.f_GetErrorStr().f_GetStr();
		}
		ADD_FAILURE() << "no CExceptionNet";
		return {};
	}

	// Member order matters: m_WinSock is constructed before the context is fetched. The context is
	// held by reference, so the end of a test does not destroy it.
	class CSocketContextTest : public ::testing::Test
	{
	protected:
		NVelTest::CWinSockUser m_WinSock;
		CContext &m_Context = CContext::fs_Get();
	};
}

TEST(CSocketAddress, CreateFromRawForms)
{
	uint8_t const Raw[18] = {127, 0, 0, 1, 0x50, 0x00, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x34, 0x12};
	struct CCase
	{
		uint32_t m_Type;
		mint m_Length;
		bool m_bMade;
	};
	// Type and length have to agree exactly: 1 goes with 6 bytes and 2 with 18. A known type with
	// the other's length, a length one short and an unknown type all give no address.
	CCase const Cases[] = {{1, 6, true}, {2, 18, true}, {1, 18, false}, {2, 6, false}, {1, 5, false}, {3, 6, false}, {0, 0, false}};
	for (CCase const &Case : Cases)
	{
		auto pAddress = CContext::fs_CreateAddress(Case.m_Type, Raw, Case.m_Length);
		EXPECT_EQ(bool(pAddress), Case.m_bMade) << Case.m_Type << "/" << Case.m_Length;
	}

	auto pIPv4 = CContext::fs_CreateAddress(1, Raw, 6);
	ASSERT_TRUE(pIPv4);
	// 16 and, further down, 28 are the sizes of sockaddr_in and sockaddr_in6; the families 2 and
	// 23 are AF_INET and AF_INET6 on Windows.
	ASSERT_EQ(pIPv4->f_GetSockAddrLength(), 16);
	sockaddr_in const *pIn = static_cast<sockaddr_in const *>(pIPv4->f_GetSockAddr());
	EXPECT_EQ(pIn->sin_family, 2);
	EXPECT_EQ(pIn->sin_port, htons(0x0050)); // the raw port is in host order
	EXPECT_EQ(pIn->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
	EXPECT_EQ(pIPv4->f_GetPort(), 0x0050);

	auto pIPv6 = CContext::fs_CreateAddress(2, Raw, 18);
	ASSERT_TRUE(pIPv6);
	ASSERT_EQ(pIPv6->f_GetSockAddrLength(), 28);
	sockaddr_in6 const *pIn6 = static_cast<sockaddr_in6 const *>(pIPv6->f_GetSockAddr());
	EXPECT_EQ(pIn6->sin6_family, 23);
	EXPECT_EQ(pIn6->sin6_port, htons(0x1234));
	EXPECT_EQ(pIn6->sin6_flowinfo, 0u);
	EXPECT_EQ(pIn6->sin6_scope_id, 0u);
	EXPECT_EQ(memcmp(&pIn6->sin6_addr, Raw, 16), 0);

	// Writing the address back must reproduce the input byte for byte, port order included.
	uint8_t Back[18] = {};
	ASSERT_EQ(pIPv6->f_GetRaw(Back), 18);
	EXPECT_EQ(memcmp(Back, Raw, 18), 0);
}

TEST(CSocketAddress, SetRefillsOrReplaces)
{
	// The bytes not listed are zero, so the same buffer can later be passed as an 18-byte IPv6
	// form.
	uint8_t Raw[18] = {10, 1, 2, 3, 0x01, 0x00};
	auto pAddress = CContext::fs_CreateAddress(1, Raw, 6);
	CSocketAddress *pOriginal = pAddress.f_Get();

	// Same type: the same record, refilled.
	uint16_t Port = 25;
	// The port follows the four address bytes in host order, so 25 is stored as 25, 0.
	memcpy(Raw + 4, &Port, 2);
	pAddress = CContext::fs_SetAddress(static_cast<CContext::CAddressPointer &&>(pAddress), 1, Raw, 6);
	// Comparing the pointers shows that the record was reused; equal contents alone would not.
	ASSERT_EQ(pAddress.f_Get(), pOriginal);
	EXPECT_EQ(pAddress->f_GetPort(), 25);

	// Another type: a new record of that type.
	pAddress = CContext::fs_SetAddress(static_cast<CContext::CAddressPointer &&>(pAddress), 2, Raw, 18);
	ASSERT_TRUE(pAddress);
	EXPECT_EQ(pAddress->f_GetType(), 2u);

	// A raw form that fits no type: none.
	pAddress = CContext::fs_SetAddress(static_cast<CContext::CAddressPointer &&>(pAddress), 2, Raw, 6);
	EXPECT_FALSE(pAddress);
	// With no record to refill, a valid raw form still produces a new one.
	pAddress = CContext::fs_SetAddress(CContext::CAddressPointer(), 1, Raw, 6);
	EXPECT_TRUE(pAddress);
}

TEST_F(CSocketContextTest, OneContextPerProcess)
{
	EXPECT_EQ(&CContext::fs_Get(), &m_Context);
	CStaticObjectRegistry::CRegistration const &Registration = fg_GetSocketContextHolder().f_GetRegistration();
	// Priority 64 lies between the fiber slots at 128 and the fiber emulator's own state at 0,
	// which goes last.
	EXPECT_EQ(Registration.m_Priority, 64);
	EXPECT_NE(Registration.m_fDestroy, nullptr);
	EXPECT_TRUE(Registration.m_Link.f_IsLinked());
	EXPECT_FALSE(m_Context.f_IsFailed());
	EXPECT_EQ(m_Context.f_GetResolver().f_GetWorkerCount(), 2);
}

TEST_F(CSocketContextTest, MegabyteBothWays)
{
	size_t const c_Length = 1024 * 1024;
	std::vector<char> const Up = fg_Pattern(c_Length, 1);
	// A different seed for each direction, so data that came back from the wrong side would not
	// compare equal.
	std::vector<char> const Down = fg_Pattern(c_Length, 2);
	bool bServerGotAll = false;
	CLoopbackServer Server([&](SOCKET _Socket) {
		std::vector<char> Received(c_Length);
		// The result is stored before the reply is sent. The reply goes out even after a mismatch,
		// so the client is not left waiting and the failure shows in the check of bServerGotAll.
		bServerGotAll = CLoopbackServer::fs_ReceiveAll(_Socket, Received.data(), c_Length) && Received == Up;
		CLoopbackServer::fs_SendAll(_Socket, Down.data(), c_Length);
	});

	CClient Client(m_Context, Server.f_GetPort());
	EXPECT_TRUE(m_Context.f_IsThreadRunning());
	EXPECT_TRUE(m_Context.f_HasSocket(Client.f_GetRecord()->f_GetSocket()));
	ASSERT_TRUE(Client.f_SendAll(Up.data(), Up.size()));
	std::vector<char> Received(c_Length);
	ASSERT_TRUE(Client.f_ReceiveAll(Received.data(), c_Length));
	EXPECT_TRUE(Received == Down);
	Client.f_Close();
	// The server has read everything once the client has everything back.
	EXPECT_TRUE(bServerGotAll);
	// Null means no broken invariant was found; asked after the close, so the removal of the
	// socket is covered too.
	EXPECT_EQ(m_Context.f_GetInvariantFault(), nullptr);
}

TEST_F(CSocketContextTest, GracefulCloseAndClearedEvents)
{
	// Holds the server back until the client has seen its first write event and read the empty
	// error text, so data and close cannot mix into those checks.
	HANDLE hGo = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	CLoopbackServer Server([&](SOCKET _Socket) {
		WaitForSingleObject(hGo, mc_TimeoutMs);
		send(_Socket, "ab", 2, 0);
		// Ends the server's sending side after the two bytes, so the client gets the data first
		// and then an orderly end.
		shutdown(_Socket, SD_SEND);
	});
	CClient Client(m_Context, Server.f_GetPort());
	// A fresh registered socket can send at once.
	ASSERT_TRUE(Client.f_WaitFor(CContext::mc_Event_Write));
	// Waiting has already taken the write bit, and reading clears it, so a second read has to give
	// 0.
	EXPECT_EQ(m_Context.f_GetAndClearEvents(Client.f_GetRecord()), 0u) << "read twice without a new notification";
	EXPECT_EQ(Client.f_GetRecord()->f_GetErrorText().f_GetStr(), std::string());

	SetEvent(hGo);
	char Buffer[2];
	ASSERT_TRUE(Client.f_ReceiveAll(Buffer, 2));
	ASSERT_TRUE(Client.f_WaitFor(CContext::mc_Event_Closed));
	EXPECT_EQ(Client.f_GetRecord()->f_GetErrorText().f_GetStr(), std::string("Connection gracefully disconnected."));
	// A recv result of 0 is WinSock's sign of an orderly end; a reset would give an error.
	EXPECT_EQ(recv(Client.f_GetSocket(), Buffer, 2, 0), 0);
	CloseHandle(hGo);
}

TEST_F(CSocketContextTest, ResetByPeer)
{
	if (fg_IsWine())
		GTEST_SKIP() << "Wine 8 reports a reset peer as a graceful close (FD_CLOSE without error); "
						"the error path is covered by NotificationsToEventBits";
	CLoopbackServer Server([&](SOCKET _Socket) {
		// Linger switched on with a time of zero makes closing the socket send a reset instead of
		// an orderly end.
		linger Linger = {1, 0};
		setsockopt(_Socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<char const *>(&Linger), sizeof(Linger));
	});
	CClient Client(m_Context, Server.f_GetPort());
	ASSERT_TRUE(Client.f_WaitFor(CContext::mc_Event_Closed));
	EXPECT_EQ(Client.f_GetRecord()->f_GetErrorText().f_GetStr(), fg_SystemText(WSAECONNRESET));
}

// Every notification the window can get, delivered through the window as WinSock would post it.
TEST_F(CSocketContextTest, NotificationsToEventBits)
{
	// Keeps the server's end open through all cases, so no genuine close adds its bit to the
	// posted ones.
	HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	CLoopbackServer Server([&](SOCKET) { WaitForSingleObject(hDone, mc_TimeoutMs); });
	CClient Client(m_Context, Server.f_GetPort());
	// Takes the genuine write notification of the new socket out of the way before messages are
	// posted by hand.
	ASSERT_TRUE(Client.f_WaitFor(CContext::mc_Event_Write));
	HWND hWindow = static_cast<HWND>(m_Context.f_GetWindow());
	ASSERT_NE(hWindow, nullptr);

	struct CCase
	{
		WORD m_Event;
		WORD m_Error;
		uint32_t m_Bits;
		std::string m_Text; // empty: the text is not touched
	};
	// The reply packs the event into the low word and the error into the high word. FD_CONNECT
	// with an error has to become Closed, not Connected, and FD_READ combined with FD_CLOSE has to
	// set both bits. An event without a close or an error leaves the text of an earlier case
	// standing, so there the text is not compared.
	CCase const Cases[] = {
		{FD_READ, 0, CContext::mc_Event_Read, ""},
		{FD_WRITE, 0, CContext::mc_Event_Write, ""},
		{FD_ACCEPT, 0, CContext::mc_Event_Accept, ""},
		{FD_CONNECT, 0, CContext::mc_Event_Connected, ""},
		{FD_CONNECT, WSAECONNREFUSED, CContext::mc_Event_Closed, fg_SystemText(WSAECONNREFUSED)},
		{FD_CLOSE, 0, CContext::mc_Event_Closed, "Connection gracefully disconnected."},
		{FD_CLOSE, WSAECONNRESET, CContext::mc_Event_Closed, fg_SystemText(WSAECONNRESET)},
		{FD_READ | FD_CLOSE, WSAECONNABORTED, CContext::mc_Event_Read | CContext::mc_Event_Closed, fg_SystemText(WSAECONNABORTED)},
	};
	SOCKET Socket = Client.f_GetSocket();
	for (CCase const &Case : Cases)
	{
		// A socket that is not in the table is ignored; the messages are handled in order.
		PostMessageW(hWindow, WM_USER, WPARAM(Socket + 0x10000), WSAMAKESELECTREPLY(FD_CLOSE, 0));
		// Posted after the stray FD_CLOSE, so the stray has been handled by the time these bits
		// arrive. Had it reached this record, the Closed bit would upset the exact comparison
		// below.
		PostMessageW(hWindow, WM_USER, WPARAM(Socket), WSAMAKESELECTREPLY(Case.m_Event, Case.m_Error));
		// Drops the bits gathered in earlier rounds, so that the comparison sees this case alone.
		Client.f_Forget(~0u);
		ASSERT_TRUE(Client.f_WaitFor(Case.m_Bits)) << Case.m_Event;
		EXPECT_EQ(Client.f_GetSeen(), Case.m_Bits) << Case.m_Event;
		if (!Case.m_Text.empty())
		{
			EXPECT_EQ(Client.f_GetRecord()->f_GetErrorText().f_GetStr(), Case.m_Text) << Case.m_Event;
		}
	}
	SetEvent(hDone);
	CloseHandle(hDone);
}

TEST_F(CSocketContextTest, ThreadFollowsTheSockets)
{
	// Holds only if the earlier tests have closed their sockets, as the context is shared.
	EXPECT_FALSE(m_Context.f_IsThreadRunning()) << "no socket open";
	EXPECT_EQ(m_Context.f_GetWindow(), nullptr);

	// Manual reset, so that one SetEvent releases all three server handlers.
	HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	auto fHold = [&](SOCKET) { WaitForSingleObject(hDone, mc_TimeoutMs); };
	CLoopbackServer Server1(fHold);
	CLoopbackServer Server2(fHold);
	CLoopbackServer Server3(fHold);

	// Held by pointer so that each socket can be closed at a chosen point in the middle of the
	// test.
	auto pFirst = std::make_unique<CClient>(m_Context, Server1.f_GetPort());
	HWND hFirstWindow = static_cast<HWND>(m_Context.f_GetWindow());
	ASSERT_NE(hFirstWindow, nullptr);
	EXPECT_TRUE(IsWindow(hFirstWindow));
	auto pSecond = std::make_unique<CClient>(m_Context, Server2.f_GetPort());
	EXPECT_EQ(m_Context.f_GetWindow(), hFirstWindow) << "one window serves every socket";
	EXPECT_EQ(m_Context.f_GetSocketCount(), 2);

	pFirst.reset();
	EXPECT_TRUE(m_Context.f_IsThreadRunning()) << "a socket is still open";
	ASSERT_TRUE(pSecond->f_WaitFor(CContext::mc_Event_Write)) << "the remaining socket is still served";

	pSecond.reset();
	// Checked at once, without waiting: closing the last socket has to return only after the
	// thread has stopped and its window is gone.
	EXPECT_FALSE(m_Context.f_IsThreadRunning());
	EXPECT_EQ(m_Context.f_GetWindow(), nullptr);
	EXPECT_FALSE(IsWindow(hFirstWindow));
	EXPECT_EQ(m_Context.f_GetSocketCount(), 0);

	// The next connect starts a new thread with a new window.
	CClient Third(m_Context, Server3.f_GetPort());
	EXPECT_TRUE(m_Context.f_IsThreadRunning());
	ASSERT_NE(m_Context.f_GetWindow(), nullptr);
	EXPECT_TRUE(IsWindow(static_cast<HWND>(m_Context.f_GetWindow())));
	ASSERT_TRUE(Third.f_WaitFor(CContext::mc_Event_Write));
	Third.f_Close();
	EXPECT_FALSE(m_Context.f_IsThreadRunning());
	SetEvent(hDone);
	CloseHandle(hDone);
}

// Owners on several threads open and close their sockets at once: the thread stops whenever the table
// is empty and must never be stopped under a socket that has just been connected.
TEST_F(CSocketContextTest, ConcurrentConnectAndClose)
{
	constexpr int c_nThreads = 3;
	constexpr int c_nRounds = 40;
	// The server is told to expect 3 * 40 = 120 connections, and its handler returns at once.
	CLoopbackServer Server([](SOCKET) {}, c_nThreads * c_nRounds);
	std::atomic<int> nServed{0};
	std::vector<std::thread> Threads;
	for (int i = 0; i < c_nThreads; ++i)
	{
		// The lambda refers to locals of the test, so the threads must be joined before the test
		// ends.
		Threads.emplace_back([&] {
			for (int Round = 0; Round < c_nRounds; ++Round)
			{
				// The server closes at once: its close arrives after the other owners' closes.
				CClient Client(m_Context, Server.f_GetPort());
				if (Client.f_WaitFor(CContext::mc_Event_Closed))
					++nServed;
			}
		});
	}
	for (std::thread &Thread : Threads)
		Thread.join();
	// A round whose close notification got lost, for instance because the thread stopped under its
	// socket, is missing from the 120.
	EXPECT_EQ(nServed.load(), c_nThreads * c_nRounds);
	EXPECT_EQ(m_Context.f_GetSocketCount(), 0);
	EXPECT_FALSE(m_Context.f_IsThreadRunning());
	EXPECT_EQ(m_Context.f_GetInvariantFault(), nullptr);
}

TEST_F(CSocketContextTest, RefusedConnectLeavesNothing)
{
	NVelTest::CRefusingPort const Refusing;
	uint16_t Port = Refusing.f_GetPort();
	char const *pFunction = nullptr;
	// The temporary address lives until the end of the full expression, which covers the whole
	// f_Connect call.
	std::string Message = fg_NetMessage([&] { m_Context.f_Connect(*fg_Loopback(Port), nullptr); }, &pFunction);
	EXPECT_EQ(Message, "Could not connect socket, windows returned: " + fg_SystemText(WSAECONNREFUSED));
	EXPECT_STREQ(pFunction, "CWindowsSocketContext::f_Connect");
	// A failed connect must undo what it set up, including a thread started for this socket alone.
	EXPECT_EQ(m_Context.f_GetSocketCount(), 0);
	EXPECT_FALSE(m_Context.f_IsThreadRunning());
}

TEST_F(CSocketContextTest, SendReceiveErrorClassification)
{
	struct CCase
	{
		int m_Error;
		bool m_bThrows;
	};
	CCase const Cases[] = {{WSAEWOULDBLOCK, false}, {WSAECONNRESET, true}, {WSAENOTSOCK, true}};
	for (CCase const &Case : Cases)
	{
		for (bool bSend : {true, false})
		{
			auto fCall = [&] {
				// These overloads get neither socket nor buffer; the outcome rests on the calling
				// thread's last WinSock error. It is set directly before the call, since another
				// WinSock call in between could replace it.
				WSASetLastError(Case.m_Error);
				return bSend ? m_Context.f_Send() : m_Context.f_Receive();
			};
			if (!Case.m_bThrows)
			{
				// A socket that would block is no failure: the call reports 0 bytes moved and the
				// owner waits for the next event.
				EXPECT_EQ(fCall(), 0);
				continue;
			}
			char const *pFunction = nullptr;
			std::string Message = fg_NetMessage(fCall, &pFunction);
			// The prefixes must match the library's texts letter for letter.
			std::string Prefix = bSend ? "Could not sendfrom socket, windows returned: " : "Could not revc from socket, windows returned: ";
			EXPECT_EQ(Message, Prefix + fg_SystemText(uint32_t(Case.m_Error)));
			EXPECT_STREQ(pFunction, bSend ? "CWindowsSocketContext::f_Send" : "CWindowsSocketContext::f_Receive");
		}
	}
}

TEST_F(CSocketContextTest, InvalidAddressType)
{
	// A default-constructed address has no type that can be connected; it must be refused before a
	// thread is started for it.
	CSocketAddress Empty;
	EXPECT_EQ(fg_NetMessage([&] { m_Context.f_Connect(Empty, nullptr); }), "Invalid address type.");
	EXPECT_FALSE(m_Context.f_IsThreadRunning());
}

TEST_F(CSocketContextTest, ResolveNames)
{
	// The name has no port, so the port comes back as 0 and the caller has to fill it in.
	auto pLocal = m_Context.f_ResolveAddress(NStr::CMStr("localhost"));
	ASSERT_TRUE(pLocal);
	EXPECT_EQ(pLocal->f_GetType(), 1u);
	EXPECT_EQ(pLocal->f_GetPort(), 0);
	EXPECT_EQ(static_cast<sockaddr_in const *>(pLocal->f_GetSockAddr())->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

	// Only an IPv6 answer: the IPv4 query fails first.
	auto pIPv6 = m_Context.f_ResolveAddress(NStr::CMStr("::1"));
	ASSERT_TRUE(pIPv6);
	EXPECT_EQ(pIPv6->f_GetType(), 2u);
	EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&static_cast<sockaddr_in6 const *>(pIPv6->f_GetSockAddr())->sin6_addr));

	char const *pFunction = nullptr;
	// The top-level domain invalid is reserved and never resolves. Which error comes back can
	// differ between systems, so only the start of the message is compared.
	std::string Message = fg_NetMessage([&] { m_Context.f_ResolveAddress(NStr::CMStr("no-such-host.invalid")); }, &pFunction);
	EXPECT_EQ(Message.rfind("Could not resolve address, windows returned: ", 0), 0u) << Message;
	EXPECT_STREQ(pFunction, "CWindowsSocketContext::f_ResolveAddress");
}

TEST_F(CSocketContextTest, ResolvedAddressConnects)
{
	CLoopbackServer Server([](SOCKET _Socket) { send(_Socket, "x", 1, 0); });
	auto pAddress = m_Context.f_ResolveAddress(NStr::CMStr("localhost"));
	ASSERT_TRUE(pAddress);
	uint8_t Raw[18];
	mint Length = pAddress->f_GetRaw(Raw);
	uint16_t Port = Server.f_GetPort();
	// The port is the last two bytes of either raw form: offset 4 of 6 for IPv4, 16 of 18 for
	// IPv6.
	memcpy(Raw + Length - 2, &Port, 2);
	pAddress = CContext::fs_SetAddress(static_cast<CContext::CAddressPointer &&>(pAddress), pAddress->f_GetType(), Raw, Length);
	NThread::CEventAutoResetAggregate Event;
	CContext::CSocketRecord *pRecord = m_Context.f_Connect(*pAddress, &Event);
	char Byte = 0;
	DWORD Start = GetTickCount();
	// The socket does not block, so recv fails until the byte is there. Each wait lasts at most a
	// second, after which recv is tried again even without a signal. The unsigned tick difference
	// stays right when the counter wraps.
	while (recv(SOCKET(pRecord->f_GetSocket()), &Byte, 1, 0) != 1 && GetTickCount() - Start < mc_TimeoutMs)
		WaitForSingleObject(Event.f_GetSemaphoreHandle(), 1000);
	EXPECT_EQ(Byte, 'x');
	m_Context.f_CloseSocket(pRecord);
}

TEST_F(CSocketContextTest, ResolverWorkers)
{
	CAsyncResolver &Resolver = m_Context.f_GetResolver();
	NThread::CEventAutoResetAggregate Done;
	// The queue is given plain pointers, so this vector must keep the requests alive until they
	// finish. Its growth moves the pointers, not the requests.
	std::vector<CAsyncResolver::CRequestPointer> Requests;
	for (int i = 0; i < 12; ++i)
	{
		// Indices 2, 5, 8 and 11 get the name that cannot resolve, so 4 requests fail and 8
		// succeed, mixed over two workers.
		Requests.push_back(CAsyncResolver::CRequestPointer::fs_Make(NStr::CMStr(i % 3 == 2 ? "no-such-host.invalid" : "localhost"), &Done));
		Resolver.f_Queue(Requests.back().f_Get());
	}
	EXPECT_EQ(Resolver.f_GetInvariantFault(), nullptr);
	for (int i = 0; i < 12; ++i)
	{
		CAsyncResolver::CRequest &Request = *Requests[i];
		DWORD Start = GetTickCount();
		// All requests share one auto-reset event, so a single wake-up can stand for several
		// finished requests. The loop therefore goes by the request's own state and does not count
		// signals.
		while (!(Request.f_GetState() & (CAsyncResolver::mc_State_Resolved | CAsyncResolver::mc_State_Failed)) && GetTickCount() - Start < mc_TimeoutMs)
			WaitForSingleObject(Done.f_GetSemaphoreHandle(), 1000);
		if (i % 3 == 2)
		{
			// Compared for equality, not as a mask: no bit from an earlier stage may be left.
			EXPECT_EQ(Request.f_GetState(), CAsyncResolver::mc_State_Failed) << i;
			EXPECT_FALSE(Request.f_TakeAddress());
			std::string Text = Request.f_GetErrorText().f_GetCharStr().f_GetStr();
			EXPECT_EQ(Text.rfind("Could not resolve address, windows returned: ", 0), 0u) << Text;
		}
		else
		{
			EXPECT_EQ(Request.f_GetState(), CAsyncResolver::mc_State_Resolved) << i;
			auto pAddress = Request.f_TakeAddress();
			ASSERT_TRUE(pAddress) << i;
			EXPECT_EQ(pAddress->f_GetType(), 1u);
		}
	}
	// Finished requests are out of both queues and belong to the caller again.
	EXPECT_TRUE(Resolver.f_IsIdle());
	// Cancelling a finished request reports false and must leave its state as it was.
	EXPECT_FALSE(Resolver.f_Cancel(Requests[0].f_Get()));
	EXPECT_EQ(Requests[0]->f_GetState(), CAsyncResolver::mc_State_Resolved);
	EXPECT_EQ(Resolver.f_GetInvariantFault(), nullptr);
}

namespace
{
	// A global, because the substitutes are plain function pointers and cannot capture a counter;
	// it is reset for each case.
	mint g_nCleanups = 0;

	// Startup itself fails, so there is nothing to clean up: WSACleanup only pairs with a
	// successful WSAStartup.
	int fg_StartupFails(uint16_t, uint16_t *o_pVersion)
	{
		*o_pVersion = 0;
		return WSASYSNOTREADY;
	}
	// Startup succeeds but offers only version 1.1, which the context must refuse, giving the
	// successful startup back with one cleanup.
	int fg_StartupOldVersion(uint16_t, uint16_t *o_pVersion)
	{
		*o_pVersion = 0x0101;
		return 0;
	}
	int fg_CountCleanup()
	{
		++g_nCleanups;
		return 0;
	}
}

TEST(CSocketContextFailed, EveryUseReportsWinSock)
{
	struct CCase
	{
		CContext::FWinSockStartup m_fStartup;
		mint m_nCleanups;
	};
	CCase const Cases[] = {{&fg_StartupFails, 0}, {&fg_StartupOldVersion, 1}};
	for (CCase const &Case : Cases)
	{
		g_nCleanups = 0;
		CContext Context(Case.m_fStartup, &fg_CountCleanup);
		EXPECT_TRUE(Context.f_IsFailed());
		// Read while the context still exists, so the cleanup has to happen during construction
		// and not in the destructor.
		EXPECT_EQ(g_nCleanups, Case.m_nCleanups);

		char const *const c_pMessage = "Initziation of WinSock has faild, cannot use net";
		char const *pFunction = nullptr;
		EXPECT_EQ(fg_NetMessage([&] { Context.f_ResolveAddress(NStr::CMStr("localhost")); }, &pFunction), c_pMessage);
		EXPECT_STREQ(pFunction, "CWindowsSocketContext::f_CheckFailed");
		// Port 1 is never contacted; the failed state is reported before a connection is tried.
		EXPECT_EQ(fg_NetMessage([&] { Context.f_Connect(*fg_Loopback(1), nullptr); }), c_pMessage);
		EXPECT_FALSE(Context.f_IsThreadRunning());
	}
}

// Last: it takes the process's context down and builds a new one.
TEST(CSocketContextHolder, DestroyAndRebuild)
{
	// Without the fixture, whose context reference would refer to a destroyed object after
	// f_Destroy.
	NVelTest::CWinSockUser WinSock;
	CWindowsSocketContextHolder &Holder = fg_GetSocketContextHolder();
	CContext &Context = CContext::fs_Get();
	ASSERT_TRUE(Holder.f_IsConstructed());

	HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	CLoopbackServer Server([&](SOCKET) { WaitForSingleObject(hDone, mc_TimeoutMs); });
	NThread::CEventAutoResetAggregate Event;
	CContext::CSocketRecord *pRecord = Context.f_Connect(*fg_Loopback(Server.f_GetPort()), &Event);
	ASSERT_TRUE(Context.f_IsThreadRunning());
	// The handle is copied out now, because the socket has to be closed after the context that
	// made it is gone.
	SOCKET Socket = SOCKET(pRecord->f_GetSocket());

	// Destruction stops the thread with a socket still open; the record is left to its owner.
	Holder.f_Destroy();
	EXPECT_FALSE(Holder.f_IsConstructed());
	EXPECT_FALSE(Holder.f_GetRegistration().m_Link.f_IsLinked());
	Holder.f_Destroy(); // nothing left to destroy

	// fs_Get builds a context on demand and the holder registers itself again, so use after
	// destruction starts afresh.
	CContext &Rebuilt = CContext::fs_Get();
	EXPECT_TRUE(Holder.f_IsConstructed());
	EXPECT_TRUE(Holder.f_GetRegistration().m_Link.f_IsLinked());
	EXPECT_FALSE(Rebuilt.f_IsThreadRunning());
	EXPECT_EQ(Rebuilt.f_GetSocketCount(), 0);
	// Closed through WinSock directly, as the rebuilt context has an empty table and does not know
	// this socket.
	closesocket(Socket);
	SetEvent(hDone);
	CloseHandle(hDone);
}
