// The run's stage clock: a stage marked again (once per LDAP connection) adds to its first entry, and
// the time between two marks goes to the later mark's stage, which is what the logged line and the
// benchmarks that compare stages across sizes rely on.

#include "authintegration/sync/sync_stage_clock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

using NAuthIntegration::CSyncStageClock;

TEST(SyncStageClock, TimeGoesToTheLaterMarkAndRepeatedStagesAddUp)
{
	CSyncStageClock Clock;
	Clock.f_Start();
	Clock.f_Mark("group queries");
	Sleep(30);
	Clock.f_Mark("user queries");
	Clock.f_Mark("group queries");
	Sleep(30);
	Clock.f_Mark("group queries");

	auto const &Stages = Clock.f_Stages();
	ASSERT_EQ(Stages.size(), 2u);
	EXPECT_STREQ(Stages[0].m_pName, "group queries");
	EXPECT_STREQ(Stages[1].m_pName, "user queries");
	// Each stage got one of the two sleeps.
	EXPECT_GE(Stages[0].m_Seconds, 0.025);
	EXPECT_GE(Stages[1].m_Seconds, 0.025);
	EXPECT_LT(Stages[0].m_Seconds, Clock.f_TotalSeconds());
	for (auto const &Stage : Stages)
		EXPECT_GE(Stage.m_CpuSeconds, 0.0);

	// The logged text names them in the order first marked, each with wall/processor seconds.
	std::string Text = Clock.f_Text().f_GetStr();
	size_t Groups = Text.find("group queries ");
	size_t Users = Text.find(", user queries ");
	EXPECT_EQ(Groups, 0u) << Text;
	EXPECT_NE(Users, std::string::npos) << Text;
	EXPECT_NE(Text.find('/'), std::string::npos) << Text;

	// A new run starts from nothing.
	Clock.f_Start();
	EXPECT_TRUE(Clock.f_Stages().empty());
	EXPECT_EQ(Clock.f_TotalSeconds(), 0.0);
}

// A stage that a failure leaves (a search that times out ends the run) gets the time it took; one left
// normally books nothing, its own mark does. Without it the wait went to whatever stage was marked next.
TEST(SyncStageClock, FailedStageGetsItsTime)
{
	CSyncStageClock Clock;
	Clock.f_Start();
	{
		CSyncStageClock::CFailedStage Stage(Clock, "login check");
		Clock.f_Mark("login check");
		Stage.f_Set("group queries");
	}
	EXPECT_EQ(Clock.f_Stages().size(), 1u) << "a stage left normally books nothing";
	try
	{
		CSyncStageClock::CFailedStage Stage(Clock, "user searches");
		Stage.f_Set("group queries");
		Sleep(40);
		throw 1;
	}
	catch (int)
	{
	}
	Clock.f_Mark("state file");
	auto const &Stages = Clock.f_Stages();
	ASSERT_EQ(Stages.size(), 3u);
	EXPECT_STREQ(Stages[1].m_pName, "group queries");
	EXPECT_GE(Stages[1].m_Seconds, 0.035);
	EXPECT_STREQ(Stages[2].m_pName, "state file");
	EXPECT_LT(Stages[2].m_Seconds, 0.035);
}
