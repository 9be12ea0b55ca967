// The peer fixture itself: a Linux process started from the Wine test program reports its end and
// the ports it listens on, can be killed, and goes away with its fixture; a peer's port taken by
// another program before the peer binds it costs a start, never the test.

#include "testenv/peer_process.h"
#include "testenv/sim_server.h"
#include "testenv/slapd.h"
#include "testenv/smtp_server_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using NVelTest::CPeerProcess;

TEST(PeerProcess, ReportsExitCodes)
{
	struct CCase
	{
		char const *m_pCommand;
		int m_ExitCode;
	};
	CCase const c_Cases[] = {
		{"exit 0", 0},
		{"exit 7", 7},
		{"kill -TERM $$", -15},
	};
	for (auto const &Case : c_Cases)
	{
		CPeerProcess Peer(Case.m_pCommand);
		EXPECT_GT(Peer.f_Pid(), 0);
		auto ExitCode = Peer.f_WaitExit(10.0);
		ASSERT_TRUE(ExitCode.has_value()) << Case.m_pCommand;
		EXPECT_EQ(*ExitCode, Case.m_ExitCode) << Case.m_pCommand;
	}
}

namespace
{
	// A Python HTTP server on _Port (0: a port of its own), its output in _Log.
	std::unique_ptr<CPeerProcess> fg_HttpServer(int _Port, std::string const &_Log = {}, std::string const &_Prefix = "exec ")
	{
		return std::make_unique<CPeerProcess>(_Prefix + "/usr/bin/python3 -m http.server " + std::to_string(_Port) + " --bind 127.0.0.1", _Log);
	}

	// The first line an HTTP server on the port answers to a GET, or "" when nothing answers.
	std::string fg_HttpStatus(int _Port)
	{
		WSADATA Data;
		WSAStartup(0x0202, &Data);
		SOCKET Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_port = htons(u_short(_Port));
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		std::string Reply;
		char const Request[] = "GET / HTTP/1.0\r\n\r\n";
		if (connect(Socket, (sockaddr *)&Address, sizeof(Address)) == 0 && send(Socket, Request, int(sizeof(Request) - 1), 0) > 0)
		{
			char Buffer[512];
			int nRead;
			while (Reply.find("\r\n") == std::string::npos && (nRead = recv(Socket, Buffer, sizeof(Buffer), 0)) > 0)
				Reply.append(Buffer, size_t(nRead));
		}
		closesocket(Socket);
		WSACleanup();
		return Reply.substr(0, Reply.find("\r\n"));
	}

	// Another program on a port: a Linux process that listens there until it is released.
	class CPortHolder
	{
	public:
		explicit CPortHolder(int _Port)
			: m_pHolder(std::make_unique<CPeerProcess>("exec /usr/bin/python3 -c \"import socket, time\ns = socket.socket()\n"
														"s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\ns.bind(('127.0.0.1', "
				  + std::to_string(_Port) + "))\ns.listen()\ntime.sleep(3600)\""))
		{
			m_bHolding = m_pHolder->f_WaitListening(1, 10.0) == std::vector<int>{_Port};
		}
		bool f_IsHolding() const
		{
			return m_bHolding;
		}
		void f_Release()
		{
			if (m_pHolder)
				m_pHolder->f_Kill();
			m_pHolder.reset();
		}

	private:
		std::unique_ptr<CPeerProcess> m_pHolder;
		bool m_bHolding = false;
	};

	std::string const c_LogDir = "/tmp";
	std::string fg_LogPath(char const *_pName)
	{
		return c_LogDir + "/vel_peer_" + _pName + "_" + std::to_string(GetCurrentProcessId()) + ".log";
	}
}

TEST(PeerProcess, KillAndStopEndTheWholeGroup)
{
	for (bool bKill : {true, false})
	{
		SCOPED_TRACE(bKill ? "kill" : "stop");
		// Through a shell that forks the server as a child: stopping must reach the child too.
		std::vector<int> Ports{0};
		std::string Error;
		auto pPeer = CPeerProcess::fs_StartListening([](std::vector<int> const &) { return fg_HttpServer(0, {}, ""); }, Ports, false, 10.0, Error);
		ASSERT_TRUE(pPeer) << Error;
		EXPECT_FALSE(pPeer->f_HasExited());
		auto ExitCode = bKill ? pPeer->f_Kill() : pPeer->f_Stop();
		ASSERT_TRUE(ExitCode.has_value());
		if (bKill)
			EXPECT_EQ(*ExitCode, -9);
		EXPECT_FALSE(CPeerProcess::fs_WaitForPort(Ports[0], 0.2));
		EXPECT_EQ(pPeer->f_ListeningPorts(), std::nullopt);
	}
}

TEST(PeerProcess, DestroyingTheFixtureStopsThePeer)
{
	std::vector<int> Ports{0};
	std::string Error;
	{
		auto pPeer = CPeerProcess::fs_StartListening([](std::vector<int> const &) { return fg_HttpServer(0); }, Ports, false, 10.0, Error);
		ASSERT_TRUE(pPeer) << Error;
	}
	// The launcher stops the peer once the lease closes: poll until the port is gone.
	bool bGone = false;
	for (int i = 0; i < 250 && !bGone; ++i)
	{
		bGone = !CPeerProcess::fs_WaitForPort(Ports[0], 0.0);
		if (!bGone)
			Sleep(20);
	}
	EXPECT_TRUE(bGone);
}

// A peer that binds port 0 reports, through the launcher, the port it got: the port on which that
// peer (not another program) answers.
TEST(PeerProcess, PeerOnPortZeroReportsThePortItGot)
{
	std::vector<int> Ports{0};
	std::string Error;
	auto pPeer = CPeerProcess::fs_StartListening([](std::vector<int> const &_Ports) { return fg_HttpServer(_Ports[0]); }, Ports, true, 10.0, Error);
	ASSERT_TRUE(pPeer) << Error;
	ASSERT_EQ(Ports.size(), 1u);
	EXPECT_GT(Ports[0], 0);
	EXPECT_EQ(pPeer->f_ListeningPorts(), std::optional<std::vector<int>>(Ports));
	EXPECT_EQ(fg_HttpStatus(Ports[0]).rfind("HTTP/1.0 200", 0), 0u);
	// Two at once get two ports.
	std::vector<int> Other{0};
	auto pOther = CPeerProcess::fs_StartListening([](std::vector<int> const &_Ports) { return fg_HttpServer(_Ports[0]); }, Other, true, 10.0, Error);
	ASSERT_TRUE(pOther) << Error;
	EXPECT_NE(Other[0], Ports[0]);
}

// A port another program holds when the peer starts (as happens between a pick and the peer's bind):
// the peer says so and is started again on fresh ports, or, when it must keep its port, once the port
// is free; another program listening there is never taken for the peer.
TEST(PeerProcess, PortTakenBeforeThePeerStarts)
{
	struct CCase
	{
		char const *m_pWhat;
		bool m_bFreshPorts;
		bool m_bReleased;  // the other program lets the port go before the second start
		double m_StartSeconds;
		bool m_bStarts;
		bool m_bOnTheSamePort;
	} const Cases[] = {
		{"fresh ports allowed", true, false, 20.0, true, false},
		{"the port must be kept, and is freed", false, true, 20.0, true, true},
		{"the port must be kept, and stays taken", false, false, 3.0, false, true},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		int Taken = CPeerProcess::fs_FreePort();
		CPortHolder Holder(Taken);
		ASSERT_TRUE(Holder.f_IsHolding());
		std::string Log = fg_LogPath("taken");
		std::vector<int> Ports{Taken};
		std::string Error;
		int nStarts = 0;
		auto pPeer = CPeerProcess::fs_StartListening(
			[&](std::vector<int> const &_Ports) {
				if (++nStarts == 2 && Case.m_bReleased)
					Holder.f_Release();
				return fg_HttpServer(_Ports[0], Log);
			},
			Ports, Case.m_bFreshPorts, Case.m_StartSeconds, Error);
		if (Case.m_bStarts)
			EXPECT_EQ(nStarts, 2) << "the first start met the taken port, the second did not";
		EXPECT_EQ(pPeer != nullptr, Case.m_bStarts) << Error;
		EXPECT_EQ(Ports[0] == Taken, Case.m_bOnTheSamePort);
		if (pPeer)
		{
			EXPECT_EQ(pPeer->f_ListeningPorts(), std::optional<std::vector<int>>(Ports));
			EXPECT_EQ(fg_HttpStatus(Ports[0]).rfind("HTTP/1.0 200", 0), 0u);
		}
		else
		{
			EXPECT_EQ(Error.rfind("the port was still taken (ports " + std::to_string(Taken) + ", start ", 0), 0u) << Error;
			EXPECT_NE(Error.find("Address already in use"), std::string::npos) << Error;
		}
		pPeer.reset();
		DeleteFileW(CPeerProcess::fs_ToWindowsPath(Log).c_str());
	}
}

TEST(PeerProcess, PathsAndLog)
{
	std::string Root = CPeerProcess::fs_RepoRoot();
	ASSERT_FALSE(Root.empty());
	std::wstring Windows = CPeerProcess::fs_ToWindowsPath(Root);
	EXPECT_EQ(CPeerProcess::fs_ToUnixPath(Windows), Root);

	std::string Log = "/tmp/vel_peer_log_" + std::to_string(GetCurrentProcessId()) + ".txt";
	{
		CPeerProcess Peer("echo hello from the peer", Log);
		ASSERT_EQ(Peer.f_WaitExit(10.0).value_or(-1), 0);
		EXPECT_NE(Peer.f_Log().find("hello from the peer"), std::string::npos) << Peer.f_Log();
	}
	DeleteFileW(CPeerProcess::fs_ToWindowsPath(Log).c_str());
}

namespace
{
	size_t fg_CountTaken(std::wstring const &_Log)
	{
		std::string Text = NVelTest::fg_ReadRaw(_Log);
		for (char &Char : Text)
			Char = char(tolower((unsigned char)Char));
		size_t Count = 0;
		for (size_t At = Text.find("address already in use"); At != std::string::npos; At = Text.find("address already in use", At + 1))
			++Count;
		return Count;
	}

	// Kills a peer, lets another program take its port, and restarts the peer; the other program lets
	// the port go only once the peer's log (_Log, appended across starts) shows a start that met it.
	void fg_RestartWhileHeld(int _Port, std::wstring const &_Log, std::function<void()> const &_fKill, std::function<void()> const &_fRestart)
	{
		_fKill();
		size_t Before = fg_CountTaken(_Log);
		CPortHolder Holder(_Port);
		ASSERT_TRUE(Holder.f_IsHolding());
		std::atomic<bool> bMet{false};
		std::thread Releaser([&] {
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (!(bMet = fg_CountTaken(_Log) > Before) && std::chrono::steady_clock::now() < Deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			Holder.f_Release();
		});
		std::string Failure;
		try
		{
			_fRestart();
		}
		catch (std::exception const &_Error)
		{
			Failure = _Error.what();
		}
		Releaser.join();
		EXPECT_EQ(Failure, "");
		EXPECT_TRUE(bMet) << "no start met the taken port";
	}
}

// A peer restarted while another program holds its port (taken between the peer's end and its
// restart): the fixture waits for the port, whatever words the peer uses to say it is taken, and the
// peer comes back on it and answers.
TEST(PeerFixtures, RestartWaitsWhileAnotherProgramHoldsThePort)
{
	{
		SCOPED_TRACE("slapd");
		NVelTest::CSlapd Server;
		int Port = Server.f_Port();
		fg_RestartWhileHeld(Port, Server.f_Folder().f_WindowsOf("slapd.log"), [&] { Server.f_Kill(); }, [&] { Server.f_Restart(); });
		EXPECT_EQ(Server.f_Port(), Port);
		EXPECT_NO_THROW(Server.f_AddLdif("dn: ou=Back,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: Back\n"));
	}
	{
		SCOPED_TRACE("simulated server");
		NVelTest::CSimServer Server;
		int Port = Server.f_Port();
		fg_RestartWhileHeld(Port, Server.f_Folder().f_WindowsOf("simulator.log"), [&] { Server.f_Kill(); }, [&] { Server.f_Restart(); });
		EXPECT_EQ(Server.f_Port(), Port);
		EXPECT_NO_THROW(Server.f_ControlOk(R"({"control":"ping"})"));
	}
	{
		SCOPED_TRACE("SMTP server");
		NVelTest::CSMTPServerPeer Server("plain");
		ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
		int Port = Server.f_GetPort();
		bool bBack = false;
		fg_RestartWhileHeld(Port, Server.f_Folder().f_WindowsOf("peer.log"), [&] { Server.f_Kill(); }, [&] { bBack = Server.f_Restart(); });
		EXPECT_TRUE(bBack) << Server.f_Log();
		EXPECT_EQ(Server.f_GetPort(), Port);
		EXPECT_TRUE(Server.f_IsRunning());
	}
}

// Any program may connect to the lease's port on 127.0.0.1 before the launcher does (one that keeps
// trying a port that was its peer's, say): the fixture takes the connection whose first line carries
// its start's token, turns the others away whatever they send or keep back, and the peer starts.
TEST(PeerProcess, OtherConnectionsToTheLeaseAreTurnedAway)
{
	struct CCase
	{
		char const *m_pName;
		std::vector<std::string> m_Sent; // each one connection before the launcher's; "" stays silent
	};
	CCase const c_Cases[] = {
		{"one that stays silent", {""}},
		{"a line of its own", {"GET / HTTP/1.0\r\n"}},
		{"bytes without a line end", {std::string("\x30\x0c\x02\x01\x01\x60\x07", 7)}},
		{"another start's token", {"hello 1-2-3 0.10\n"}},
		{"several at once", {"", "x\n", "", "hello\n", ""}},
	};
	WSADATA Data;
	WSAStartup(0x0202, &Data);
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::vector<SOCKET> Others;
		CPeerProcess::ms_fOnLeaseListening = [&](int _Port) {
			for (auto const &Sent : Case.m_Sent)
			{
				SOCKET Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
				sockaddr_in Address{};
				Address.sin_family = AF_INET;
				Address.sin_port = htons(u_short(_Port));
				Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
				EXPECT_EQ(connect(Socket, (sockaddr *)&Address, sizeof(Address)), 0);
				if (!Sent.empty())
					EXPECT_EQ(send(Socket, Sent.data(), int(Sent.size()), 0), int(Sent.size()));
				Others.push_back(Socket);
			}
		};
		std::optional<int> ExitCode;
		try
		{
			CPeerProcess Peer("exit 3");
			ExitCode = Peer.f_WaitExit(10.0);
		}
		catch (std::exception const &_Error)
		{
			ADD_FAILURE() << _Error.what();
		}
		CPeerProcess::ms_fOnLeaseListening = nullptr;
		EXPECT_EQ(ExitCode, std::optional<int>(3));
		// Each was closed by the fixture: it reads the end of the connection, never a line of the lease.
		for (SOCKET Socket : Others)
		{
			DWORD Milliseconds = 10000;
			setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, (char const *)&Milliseconds, sizeof(Milliseconds));
			char Buffer[64];
			EXPECT_EQ(recv(Socket, Buffer, sizeof(Buffer), 0), 0);
			closesocket(Socket);
		}
	}
	WSACleanup();
}

// A peer that has ended keeps its process id until its fixture goes (the launcher reaps it last): an
// order or the lease's end that comes later reaches its own group or nobody, never a group that took
// the id meanwhile (pid_max is 32,768 on these machines, and a reaped id comes round within minutes).
TEST(PeerProcess, AnEndedPeersIdIsHeldUntilTheFixtureGoes)
{
	auto fState = [](int _Pid) { return CPeerProcess::fs_ProcessState(_Pid); };
	int Pid = 0;
	{
		CPeerProcess Peer("exit 4");
		Pid = Peer.f_Pid();
		ASSERT_EQ(Peer.f_WaitExit(10.0), std::optional<int>(4));
		EXPECT_EQ(fState(Pid), "Z") << "the ended peer's id was given up";
		// Orders after the end are answered with its code.
		EXPECT_EQ(Peer.f_Stop(10.0), std::optional<int>(4));
		EXPECT_EQ(Peer.f_Kill(10.0), std::optional<int>(4));
		EXPECT_EQ(fState(Pid), "Z");
	}
	// The lease closed: the launcher stops the group, reaps the peer and ends.
	bool bGone = false;
	for (int i = 0; i < 500 && !bGone; ++i)
	{
		bGone = fState(Pid) == "gone";
		if (!bGone)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	EXPECT_TRUE(bGone) << "state " << fState(Pid);
}
