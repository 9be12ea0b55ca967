#include <gtest/gtest.h>

#include <windows.h>

#include "vel/runtime/threads/wait_handle.h"

using namespace NVel;

TEST(CWaitHandle, Milliseconds)
{
	struct CCase
	{
		double m_Seconds;
		double m_RateFactor;
		uint32_t m_Expected;
	};
	CCase const Cases[] = {
		{0.0015, 1.0, 2},
		{-0.0015, 1.0, 2},
		{0.0, 1.0, 0},
		{1.0, 1.0, 1000},
		{1.0, 2.0, 500},
		{0.0001, 1.0, 1},
		// Far beyond 49 days: the longest finite wait, never INFINITE.
		{1e12, 1.0, INFINITE - 1},
		{-1e300, 1.0, INFINITE - 1},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(NSys::fg_WaitMilliseconds(Case.m_Seconds, Case.m_RateFactor), Case.m_Expected) << Case.m_Seconds;
}

namespace
{
	void CALLBACK fg_CountApc(ULONG_PTR _pCount)
	{
		++*reinterpret_cast<int *>(_pCount);
	}
}

TEST(CWaitHandle, Waits)
{
	HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	ASSERT_TRUE(hEvent);
	// Not signalled: the wait times out.
	EXPECT_TRUE(NSys::fg_WaitForHandle(hEvent, 0.01));
	SetEvent(hEvent);
	EXPECT_FALSE(NSys::fg_WaitForHandle(hEvent, 5.0));

	// A negative duration waits alertably: a queued APC ends it at once.
	ResetEvent(hEvent);
	int nApcs = 0;
	ASSERT_TRUE(QueueUserAPC(&fg_CountApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&nApcs)));
	ULONGLONG Start = GetTickCount64();
	EXPECT_TRUE(NSys::fg_WaitForHandle(hEvent, -10.0));
	EXPECT_EQ(nApcs, 1);
	EXPECT_LT(GetTickCount64() - Start, 5000u);
	CloseHandle(hEvent);
}
