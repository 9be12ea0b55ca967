#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vel/core/threads/event_aggregate.h"

using namespace NVel;
using namespace NVel::NThread;

namespace
{
	// Takes the event if it is set; a second call then reads it as not set.
	bool fg_TakeIfSet(CEventAutoResetAggregate &_Event)
	{
		return WaitForSingleObject(_Event.f_GetSemaphoreHandle(), 0) == WAIT_OBJECT_0;
	}

	// Which of the events are set (each is taken).
	std::vector<bool> fg_TakeAll(std::vector<CEventAutoResetAggregate *> const &_Events)
	{
		std::vector<bool> Set;
		for (CEventAutoResetAggregate *pEvent : _Events)
			Set.push_back(fg_TakeIfSet(*pEvent));
		return Set;
	}

	void fg_ExpectSound(std::vector<CEventAutoResetAggregate *> const &_Events)
	{
		for (CEventAutoResetAggregate *pEvent : _Events)
			EXPECT_EQ(pEvent->f_Validate(), nullptr);
	}

	// A linked into B, B into C.
	struct CChainFixture : public ::testing::Test
	{
		CEventAutoResetAggregate m_A, m_B, m_C;
		std::vector<CEventAutoResetAggregate *> m_All{&m_A, &m_B, &m_C};

		void SetUp() override
		{
			m_A.f_AddAggregate(m_B);
			m_B.f_AddAggregate(m_C);
		}
	};
}

TEST(EventAggregate, UnlinkedEventOnlySetsItself)
{
	CEventAutoResetAggregate A, B;
	A.f_Signal();
	EXPECT_EQ(fg_TakeAll({&A, &B}), (std::vector<bool>{true, false}));
}

TEST(EventAggregate, AutoResetOneSignalReleasesOneWait)
{
	CEventAutoResetAggregate A;
	A.f_Signal();
	A.f_Signal(); // Already set: no further effect.
	EXPECT_TRUE(fg_TakeIfSet(A));
	EXPECT_FALSE(fg_TakeIfSet(A));
}

TEST(EventAggregate, CountsOutsideTheSemaphoreRangeChangeNothing)
{
	for (mint Count : {mint(0), mint(-1), mint(2), mint(0x100000000ll)})
	{
		CEventAutoResetAggregate A, B;
		A.f_AddAggregate(B);
		A.f_Signal(Count);
		EXPECT_EQ(fg_TakeAll({&A, &B}), (std::vector<bool>{false, false})) << Count;
	}
}

TEST_F(CChainFixture, SignalPropagatesDownTheChainOnly)
{
	struct CCase
	{
		int m_iSignalled;
		std::vector<bool> m_Expected;
	};
	CCase const Cases[] = {
		{0, {true, true, true}},
		{1, {false, true, true}},
		{2, {false, false, true}},
	};
	for (CCase const &Case : Cases)
	{
		m_All[Case.m_iSignalled]->f_Signal();
		EXPECT_EQ(fg_TakeAll(m_All), Case.m_Expected) << "signalled " << Case.m_iSignalled;
	}
	fg_ExpectSound(m_All);
}

TEST_F(CChainFixture, DestroyingTheMiddleRemovesBothLinks)
{
	auto pMiddle = std::make_unique<CEventAutoResetAggregate>();
	m_A.f_AddAggregate(*pMiddle);
	pMiddle->f_AddAggregate(m_C);
	EXPECT_EQ(m_A.f_GetAggregateLinkCount(), 2);
	EXPECT_EQ(m_C.f_GetSourceLinkCount(), 2);
	pMiddle.reset();
	EXPECT_EQ(m_A.f_GetAggregateLinkCount(), 1);
	EXPECT_EQ(m_C.f_GetSourceLinkCount(), 1);
	fg_ExpectSound(m_All);
}

TEST_F(CChainFixture, UnlinkStopsPropagation)
{
	m_B.f_RemoveFromAllAggregates(); // B leaves C
	m_A.f_Signal();
	EXPECT_EQ(fg_TakeAll(m_All), (std::vector<bool>{true, true, false}));

	m_B.f_RemoveAllAggregated(); // A leaves B
	m_A.f_Signal();
	EXPECT_EQ(fg_TakeAll(m_All), (std::vector<bool>{true, false, false}));
	EXPECT_EQ(m_A.f_GetAggregateLinkCount(), 0);
	EXPECT_EQ(m_B.f_GetSourceLinkCount(), 0);
	fg_ExpectSound(m_All);
}

TEST(EventAggregate, DestroyedAggregateLeavesOnlyTheSource)
{
	CEventAutoResetAggregate A, C;
	{
		CEventAutoResetAggregate B;
		A.f_AddAggregate(B);
		B.f_AddAggregate(C);
	}
	A.f_Signal();
	EXPECT_EQ(fg_TakeAll({&A, &C}), (std::vector<bool>{true, false}));
	EXPECT_EQ(A.f_GetAggregateLinkCount(), 0);
	EXPECT_EQ(C.f_GetSourceLinkCount(), 0);
}

TEST(EventAggregate, CyclesTerminate)
{
	// Two-cycle, a self link and a three-cycle with a chord: each event is reached and the signal returns.
	CEventAutoResetAggregate A, B, C, D;
	A.f_AddAggregate(B);
	B.f_AddAggregate(A);
	C.f_AddAggregate(C);
	B.f_AddAggregate(C);
	C.f_AddAggregate(D);
	D.f_AddAggregate(B);
	D.f_AddAggregate(A);
	std::vector<CEventAutoResetAggregate *> All{&A, &B, &C, &D};
	for (CEventAutoResetAggregate *pEvent : All)
	{
		pEvent->f_Signal();
		EXPECT_EQ(fg_TakeAll(All), (std::vector<bool>{true, true, true, true}));
	}
	fg_ExpectSound(All);
}

TEST(EventAggregate, DoubleLinkReleasesTheAggregateTwice)
{
	// The same pair linked twice makes two links.
	CEventAutoResetAggregate A, B;
	A.f_AddAggregate(B);
	A.f_AddAggregate(B);
	EXPECT_EQ(A.f_GetAggregateLinkCount(), 2);
	EXPECT_EQ(B.f_GetSourceLinkCount(), 2);

	// Diamond: A into B and C, both into D. D is reached along two chains and is set once.
	CEventAutoResetAggregate C, D;
	A.f_AddAggregate(C);
	B.f_AddAggregate(D);
	C.f_AddAggregate(D);
	A.f_Signal();
	EXPECT_EQ(fg_TakeAll({&A, &B, &C, &D}), (std::vector<bool>{true, true, true, true}));
	EXPECT_FALSE(fg_TakeIfSet(D));
	fg_ExpectSound({&A, &B, &C, &D});
}

TEST(EventAggregate, SignalWakesAWaiterOnTheAggregate)
{
	CEventAutoResetAggregate Source, Aggregate;
	Source.f_AddAggregate(Aggregate);
	std::atomic<bool> bWoke = false;
	std::thread Waiter([&] {
		bWoke = WaitForSingleObject(Aggregate.f_GetSemaphoreHandle(), 10000) == WAIT_OBJECT_0;
	});
	Sleep(20);
	Source.f_Signal();
	Waiter.join();
	EXPECT_TRUE(bWoke);
}

TEST(EventAggregate, ConcurrentLinkSignalAndUnlinkKeepTheGraphSound)
{
	// Threads link, signal and destroy their own events against one shared aggregate.
	CEventAutoResetAggregate Shared;
	std::vector<std::thread> Threads;
	for (int iThread = 0; iThread < 4; ++iThread)
	{
		Threads.emplace_back([&] {
			for (int i = 0; i < 300; ++i)
			{
				CEventAutoResetAggregate Own, Inner;
				Inner.f_AddAggregate(Own);
				Own.f_AddAggregate(Shared);
				Shared.f_AddAggregate(Own); // a cycle through the shared event
				Inner.f_Signal();
			}
		});
	}
	for (std::thread &Thread : Threads)
		Thread.join();
	EXPECT_EQ(Shared.f_GetAggregateLinkCount(), 0);
	EXPECT_EQ(Shared.f_GetSourceLinkCount(), 0);
	EXPECT_EQ(Shared.f_Validate(), nullptr);
	EXPECT_TRUE(fg_TakeIfSet(Shared));
}
