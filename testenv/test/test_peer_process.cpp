// The peer fixture itself: a Linux process started from the Wine test program reports its end,
// can be killed, and goes away with its fixture.

#include "testenv/peer_process.h"

#include <gtest/gtest.h>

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

TEST(PeerProcess, KillAndStopEndTheWholeGroup)
{
	int Port = CPeerProcess::fs_FreePort();
	ASSERT_GT(Port, 0);
	{
		// The shell forks the server as a child: stopping must reach the child too.
		CPeerProcess Peer("/usr/bin/python3 -m http.server " + std::to_string(Port) + " --bind 127.0.0.1; echo after");
		ASSERT_TRUE(CPeerProcess::fs_WaitForPort(Port, 10.0));
		EXPECT_FALSE(Peer.f_HasExited());
		auto ExitCode = Peer.f_Kill();
		ASSERT_TRUE(ExitCode.has_value());
		EXPECT_EQ(*ExitCode, -9);
		EXPECT_FALSE(CPeerProcess::fs_WaitForPort(Port, 0.2));
	}
	{
		CPeerProcess Peer("exec /usr/bin/python3 -m http.server " + std::to_string(Port) + " --bind 127.0.0.1");
		ASSERT_TRUE(CPeerProcess::fs_WaitForPort(Port, 10.0));
		auto ExitCode = Peer.f_Stop();
		ASSERT_TRUE(ExitCode.has_value());
		EXPECT_FALSE(CPeerProcess::fs_WaitForPort(Port, 0.2));
	}
}

TEST(PeerProcess, DestroyingTheFixtureStopsThePeer)
{
	int Port = CPeerProcess::fs_FreePort();
	{
		CPeerProcess Peer("exec /usr/bin/python3 -m http.server " + std::to_string(Port) + " --bind 127.0.0.1");
		ASSERT_TRUE(CPeerProcess::fs_WaitForPort(Port, 10.0));
	}
	// The launcher stops the peer once the lease closes: poll until the port is gone.
	bool bGone = false;
	for (int i = 0; i < 250 && !bGone; ++i)
	{
		bGone = !CPeerProcess::fs_WaitForPort(Port, 0.0);
		if (!bGone)
			Sleep(20);
	}
	EXPECT_TRUE(bGone);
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
