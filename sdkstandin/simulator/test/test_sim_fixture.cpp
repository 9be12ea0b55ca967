// The simulated server as the Windows tests reach it (testenv/sim_server.h, testenv/sim_state.h):
// what it answered is still there after the fixture kills and restarts it, and the counts and state
// parts that tests of large servers read agree with the whole state.

#include "testenv/sim_server.h"
#include "testenv/sim_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using NVelTest::CSimServer;

namespace
{
	// Returns the fault text of the server's self-check; the tests take an empty text to mean that
	// nothing is wrong. The "fault" member is dereferenced without a test, so the reply has to
	// carry it.
	std::string fg_Fault(CSimServer &_Server)
	{
		return NVelTest::fg_Narrow(NVelTest::fg_SimReply(_Server, R"({"control":"check"})").f_Find("fault")->f_String());
	}

	// The id in the first reply addresses the second request. An empty pairing sends no second
	// request, which leaves the resource without the custom value altogether.
	void fg_AddResource(CSimServer &_Server, std::string const &_Name, int _LockFlags, std::string const &_Pairing)
	{
		int64_t Id = CSimServer::fs_Number(
			_Server.f_ControlOk(R"({"control":"add_resource","name":)" + CSimServer::fs_Quote(_Name) + R"(,"lock_flags":)" + std::to_string(_LockFlags) + "}"), "id");
		if (!_Pairing.empty())
			_Server.f_ControlOk(R"({"control":"set_resource_custom","id":)" + std::to_string(Id)
				+ R"(,"identifier":"corvane.authintegration","path":"corvane.authintegration.settings/LDAPGUID/LDAPGUID","value":)"
				+ CSimServer::fs_Quote(_Pairing) + "}");
	}
}

TEST(CSimFixture, KillAndRestartKeepWhatWasAnsweredAndCountsAgreeWithTheState)
{
	CSimServer Server;
	// Three of the four resources carry a pairing value, yet only one may count as paired below:
	// lock flags 2 and the one-character "x" set the other two apart.
	fg_AddResource(Server, "plain", 0, "");
	fg_AddResource(Server, "paired", 0, "QUJD");
	fg_AddResource(Server, "paired, locked", 2, "QUJD");
	fg_AddResource(Server, "too short", 0, "x");
	Server.f_ControlOk(R"({"control":"add_group","name":"Ops"})");
	NVelTest::fg_SimPutFile(Server, "SDK/Plugins/corvane.authintegration/Win32/x64/Plugin.dll", "plug-in");
	NVelTest::fg_SimPutFile(Server, "SDK/Other/readme.txt", "other");
	Server.f_ControlOk(R"({"control":"set_default","identifier":"corvane.authintegration","path":"d/p","value":"Unset"})");
	EXPECT_EQ(fg_Fault(Server), "");

	// Nothing is written after this point, so every value read below had to survive the kill.
	Server.f_Kill();
	Server.f_Restart();
	EXPECT_EQ(fg_Fault(Server), "");

	auto Files = NVelTest::fg_SimFiles(Server);
	ASSERT_EQ(Files.size(), 2u);
	EXPECT_EQ(Files["SDK/Plugins/corvane.authintegration/Win32/x64/Plugin.dll"].m_Content, "plug-in");
	EXPECT_EQ(Files["SDK/Other/readme.txt"].m_Content, "other");

	// The prefix is in lower case while the file was stored under "SDK/Plugins", so the one file
	// expected under it also shows that case is ignored.
	auto Counts = NVelTest::fg_SimCounts(Server, "sdk/plugins/corvane.authintegration/");
	auto State = NVelTest::fg_SimState(Server);
	// Compared with the state and then with a literal, so that two equally wrong answers still
	// fail.
	EXPECT_EQ(Counts.m_nResources, int64_t(State.f_Find("resources")->f_Members().size()));
	EXPECT_EQ(Counts.m_nResources, 4);
	EXPECT_EQ(Counts.m_nLocked, 1);
	EXPECT_EQ(Counts.m_nPaired, 1);
	EXPECT_EQ(Counts.m_nGroups, int64_t(State.f_Find("groups")->f_Members().size()));
	EXPECT_TRUE(Counts.m_Channels.empty()) << "channels end with the sessions of the killed process";
	EXPECT_EQ(Counts.m_nFiles, 2);
	EXPECT_EQ(Counts.m_nFilesUnderPrefix, 1);

	auto Parts = NVelTest::fg_SimStateParts(Server, {"definition_defaults", "next_resource"});
	ASSERT_EQ(Parts.f_Members().size(), 2u);
	// Four resources were added before the kill; the counter at 5 shows that numbering goes on
	// instead of starting over.
	EXPECT_EQ(Parts.f_Find("next_resource")->f_Integer(), 5);
	EXPECT_EQ(Parts.f_Find("definition_defaults")->f_Serialise(), R"({"corvane.authintegration":{"d/p":"Unset"}})");
}
