#include <gtest/gtest.h>

#include <vector>

#include "vel/core/containers/linked_queue.h"

using namespace NVel;
using namespace NVel::NContainer;

namespace
{
	// The link sits behind other fields so that finding the record from its link is exercised.
	struct CItem
	{
		int m_Value = 0;
		char m_Pad[24] = {};
		CLinkedQueueLink m_Link;
	};

	using CQueue = TCLinkedQueue<&CItem::m_Link>;

	std::vector<int> fg_Drain(CQueue &_Queue)
	{
		std::vector<int> Values;
		while (CItem *pItem = _Queue.f_PopFirst())
			Values.push_back(pItem->m_Value);
		return Values;
	}
}

TEST(CLinkedQueue, FirstInFirstOut)
{
	CItem Items[4];
	CQueue Queue;
	EXPECT_TRUE(Queue.f_IsEmpty());
	EXPECT_EQ(Queue.f_PopFirst(), nullptr);
	for (int i = 0; i < 4; ++i)
	{
		Items[i].m_Value = i;
		Queue.f_PushLast(&Items[i]);
	}
	EXPECT_EQ(Queue.f_GetFirst(), &Items[0]);
	EXPECT_EQ(Queue.f_GetCount(), 4);
	EXPECT_EQ(Queue.f_GetInvariantFault(), nullptr);
	EXPECT_EQ(fg_Drain(Queue), (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(Queue.f_GetInvariantFault(), nullptr);

	// Emptied by popping, the tail is back at the head: pushing again works.
	Queue.f_PushLast(&Items[2]);
	EXPECT_EQ(fg_Drain(Queue), (std::vector<int>{2}));
}

TEST(CLinkedQueue, RemoveKeepsTail)
{
	struct CCase
	{
		int m_Remove;
		std::vector<int> m_Left;
	};
	CCase const Cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
	for (CCase const &Case : Cases)
	{
		CItem Items[4];
		CQueue Queue;
		for (int i = 0; i < 3; ++i)
		{
			Items[i].m_Value = i;
			Queue.f_PushLast(&Items[i]);
		}
		EXPECT_TRUE(Queue.f_Remove(&Items[Case.m_Remove]));
		EXPECT_EQ(Queue.f_GetInvariantFault(), nullptr) << Case.m_Remove;
		EXPECT_FALSE(Queue.f_Remove(&Items[Case.m_Remove]));
		// An append after removing the last member must land behind the new last one.
		Items[3].m_Value = 3;
		Queue.f_PushLast(&Items[3]);
		std::vector<int> Expected = Case.m_Left;
		Expected.push_back(3);
		EXPECT_EQ(fg_Drain(Queue), Expected) << Case.m_Remove;
	}
}

TEST(CLinkedQueue, ClearUnlinksAll)
{
	CItem Items[3];
	CQueue Queue;
	for (CItem &Item : Items)
		Queue.f_PushLast(&Item);
	Queue.f_Clear();
	EXPECT_TRUE(Queue.f_IsEmpty());
	EXPECT_EQ(Queue.f_GetInvariantFault(), nullptr);
	for (CItem &Item : Items)
		EXPECT_EQ(Item.m_Link.m_pNext, nullptr);
	Queue.f_PushLast(&Items[1]);
	EXPECT_EQ(Queue.f_GetFirst(), &Items[1]);
}
