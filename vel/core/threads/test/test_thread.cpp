/*
 * Drives CThread and CThreadObject through their life cycle: never run, running, stop requested,
 * ended and started again. A typical main function here loops until f_GetState gives
 * EState_StopRequested and sleeps on the semaphore of its thread event between checks, so f_Stop
 * has to change the state as well as wake the sleeper. f_Stop(true) then hands back what the main
 * function returned. CGatedThread adds an event that holds the main function after the request, so
 * that the state between request and end can be examined without a race.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "vel/core/memory/exception.h"
#include "vel/core/threads/thread.h"
#include "testenv/test_wait.h"

using namespace NVel;
using namespace NVel::NThread;
using NVelTest::fg_GetOwnThreadDescription;

namespace
{
	// A thread whose main function is given by the test; by default it runs the stop protocol and
	// returns 7.
	class CTestThread : public CThread
	{
	public:
		explicit CTestThread(char const *_pName = "Vel_Test_Thread", std::function<mint(CTestThread &)> _fMain = {})
			: m_pName(_pName)
			, m_fMain(std::move(_fMain))
		{
		}
		~CTestThread() override
		{
			// The stop belongs in this destructor and not only in the base: the running main
			// function uses m_fMain and m_Description, which are gone by the time the base
			// destructor runs.
			f_Stop(true);
			if (m_pDestroyed)
				*m_pDestroyed = true;
		}

		mint f_ThreadMain() override
		{
			// Read on the thread itself and stored, so a test must join with f_Stop(true) before
			// it looks at m_Description.
			m_Description = fg_GetOwnThreadDescription();
			if (m_fMain)
				return m_fMain(*this);
			// The state is checked before each wait, so a stop requested before the first wait is
			// noticed, and a signal without a stop request only leads to another check.
			while (f_GetState() != EState_StopRequested)
				WaitForSingleObject(f_GetThreadEvent().f_GetSemaphoreHandle(), INFINITE);
			return 7;
		}
		NStr::CStr f_GetThreadName() override
		{
			return NStr::CStr(m_pName);
		}

		char const *m_pName;
		std::function<mint(CTestThread &)> m_fMain;
		std::string m_Description;
		// Points outside the object, so the flag can still be read after the thread object has
		// deleted itself.
		std::atomic<bool> *m_pDestroyed = nullptr;
	};

	template <typename tf_FThrow>
	std::string fg_ThrownMessage(tf_FThrow &&_fThrow)
	{
		// Only CException is turned into text; other exceptions pass through and fail the test.
		// The text for "nothing thrown" matches none of the expected messages.
		try
		{
			_fThrow();
		}
		catch (NException::CException const &_Exception)
		{
			return _Exception.f_GetMessage();
		}
		return "(nothing thrown)";
	}

	// The main function stops at a gate after it has seen the stop request, so the test can look at
	// state 3 while the main function has not returned.
	struct CGatedThread : public ::testing::Test
	{
		// A manual-reset event stays set, so a second SetEvent from the destructor does no harm
		// after a test has already opened the gate.
		HANDLE m_hGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		std::atomic<int> m_nWakes = 0;
		std::atomic<bool> m_bAtGate = false;
		std::atomic<bool> m_bInLoop = false;
		// Declared last because its main function uses the gate and the flags above: they exist
		// before it and are destroyed after it.
		CTestThread m_Thread{"Vel_Test_Gated", [this](CTestThread &_Thread) -> mint {
			while (_Thread.f_GetState() != CThread::EState_StopRequested)
			{
				// Set between the state check and the wait. A stop requested after this is seen
				// must end the wait, which is why the test can expect exactly one wake.
				m_bInLoop = true;
				WaitForSingleObject(_Thread.f_GetThreadEvent().f_GetSemaphoreHandle(), INFINITE);
				++m_nWakes;
			}
			m_bAtGate = true;
			WaitForSingleObject(m_hGate, INFINITE);
			return 42;
		}};

		~CGatedThread() override
		{
			// The gate opens before the join, or a test that left early would wait forever for a
			// main function parked there. The handle closes last because the main function waits
			// on it.
			SetEvent(m_hGate);
			m_Thread.f_Stop(true);
			CloseHandle(m_hGate);
		}
	};
}

TEST(Thread, NeverStartedThread)
{
	CTestThread Thread;
	EXPECT_EQ(Thread.f_GetState(), CThread::EState_NeverRun);
	EXPECT_EQ(Thread.f_Stop(true), 0);
	EXPECT_EQ(Thread.f_Stop(false), 0);
	EXPECT_EQ(Thread.f_GetState(), CThread::EState_NeverRun);
	EXPECT_EQ(fg_ThrownMessage([&] { Thread.f_GetReturnValue(); }),
		"You are trying to get a return value from a thread that isn't stopped (or has never run)");
	// The stopped event is signalled even before a first run, so waiting on it does not block for
	// a thread that never ran.
	EXPECT_EQ(WaitForSingleObject(Thread.f_GetStoppedEventHandle(), 0), WAIT_OBJECT_0);
}

TEST_F(CGatedThread, StopWithoutWaitLeavesStateThreeUntilMainReturns)
{
	m_Thread.f_Start();
	EXPECT_EQ(m_Thread.f_GetState(), CThread::EState_Running);
	EXPECT_NE(m_Thread.f_GetThreadId(), 0u);
	EXPECT_EQ(m_Thread.f_GetStarterThreadId(), GetCurrentThreadId());
	EXPECT_EQ(fg_ThrownMessage([&] { m_Thread.f_GetReturnValue(); }),
		"You are trying to get a return value from a thread that isn't stopped (or has never run)");

	// Once past its state check, the main function takes the stop signal in its wait, however loaded the machine.
	for (int i = 0; i < 1000 && !m_bInLoop; ++i)
		Sleep(5);
	ASSERT_TRUE(m_bInLoop);
	EXPECT_EQ(m_Thread.f_Stop(false), 0);
	EXPECT_EQ(m_Thread.f_GetState(), CThread::EState_StopRequested);
	// The stop signal wakes the main function, which parks at the gate.
	for (int i = 0; i < 1000 && !m_bAtGate; ++i)
		Sleep(5);
	ASSERT_TRUE(m_bAtGate);
	EXPECT_EQ(m_nWakes, 1);
	// Takes away a signal that may be left, without blocking, so the check below sees only what
	// the second f_Stop does.
	WaitForSingleObject(m_Thread.f_GetThreadEvent().f_GetSemaphoreHandle(), 0);
	EXPECT_EQ(m_Thread.f_Stop(false), 0);
	EXPECT_EQ(WaitForSingleObject(m_Thread.f_GetThreadEvent().f_GetSemaphoreHandle(), 0), WAIT_TIMEOUT) << "second stop signalled again";
	EXPECT_EQ(m_Thread.f_GetState(), CThread::EState_StopRequested);
	EXPECT_EQ(WaitForSingleObject(m_Thread.f_GetStoppedEventHandle(), 0), WAIT_TIMEOUT);

	SetEvent(m_hGate);
	EXPECT_EQ(m_Thread.f_Stop(true), 42);
	EXPECT_EQ(m_Thread.f_GetState(), CThread::EState_Ended);
	EXPECT_EQ(m_Thread.f_GetReturnValue(), 42);
	EXPECT_EQ(m_Thread.f_GetThreadId(), 0u);
	EXPECT_EQ(WaitForSingleObject(m_Thread.f_GetStoppedEventHandle(), 0), WAIT_OBJECT_0);
}

TEST_F(CGatedThread, StartingARunningThreadThrowsAndChangesNothing)
{
	m_Thread.f_Start();
	umint ThreadId = m_Thread.f_GetThreadId();
	EXPECT_EQ(fg_ThrownMessage([&] { m_Thread.f_Start(); }), "You cannot start a thread that is already running");
	EXPECT_EQ(m_Thread.f_GetState(), CThread::EState_Running);
	EXPECT_EQ(m_Thread.f_GetThreadId(), ThreadId);

	// The gate is still closed, so the main function cannot have returned: a requested stop alone
	// does not permit a new start.
	m_Thread.f_Stop(false);
	EXPECT_EQ(fg_ThrownMessage([&] { m_Thread.f_Start(); }), "You cannot start a thread that is already running");
	EXPECT_EQ(m_Thread.f_GetState(), CThread::EState_StopRequested);
}

TEST(Thread, EndedThreadStartsAgain)
{
	std::atomic<int> nRuns = 0;
	// The runs return 101, 102 and 103, so a result left over from an earlier run would be
	// noticed.
	CTestThread Thread("Vel_Test_Rerun", [&](CTestThread &) -> mint { return 100 + ++nRuns; });
	for (int iRun = 1; iRun <= 3; ++iRun)
	{
		Thread.f_Start();
		EXPECT_EQ(Thread.f_Stop(true), 100 + iRun);
		EXPECT_EQ(Thread.f_GetState(), CThread::EState_Ended);
		EXPECT_EQ(Thread.f_Stop(true), 100 + iRun) << "stop on an ended thread gives its result";
	}
}

TEST(Thread, NameReachesTheSystem)
{
	CTestThread Thread("Vel_Test_Named");
	Thread.f_Start();
	Thread.f_Stop(true);
	if (Thread.m_Description.empty())
		GTEST_SKIP() << "GetThreadDescription is not available";
	EXPECT_EQ(Thread.m_Description, "Vel_Test_Named");
}

TEST(Thread, WaitForStartReturnsAfterTheHandshakeAndTheInheritHook)
{
	// The hook is a lambda without captures, so it passes the ids out through statics.
	static std::atomic<umint> s_ThreadId = 0;
	static std::atomic<umint> s_StarterId = 0;
	FThreadStorageInheritHook fOld = fg_SetThreadStorageInheritHook([](umint _ThreadId, umint _StarterId) {
		Sleep(50); // A starter that did not wait would look too early.
		s_StarterId = _StarterId;
		s_ThreadId = _ThreadId;
	});
	CTestThread Thread;
	Thread.f_Start(CThread::mc_PriorityNormal, 0, 0, false, true);
	// Read straight after f_Start: a 0 here would mean that the starter returned before the hook
	// had finished its sleep.
	umint ThreadId = s_ThreadId;
	umint StarterId = s_StarterId;
	fg_SetThreadStorageInheritHook(fOld);
	EXPECT_EQ(ThreadId, Thread.f_GetThreadId());
	EXPECT_EQ(StarterId, GetCurrentThreadId());
	EXPECT_EQ(Thread.f_Stop(true), 7);
}

TEST(Thread, DestroyingARunningThreadStopsAndJoinsIt)
{
	std::atomic<bool> bMainReturned = false;
	{
		CTestThread Thread("Vel_Test_Destroyed", [&](CTestThread &_Thread) -> mint {
			while (_Thread.f_GetState() != CThread::EState_StopRequested)
				WaitForSingleObject(_Thread.f_GetThreadEvent().f_GetSemaphoreHandle(), INFINITE);
			// Gives a destructor that failed to join time to reach the check below with
			// bMainReturned still false.
			Sleep(30);
			bMainReturned = true;
			return 0;
		});
		Thread.f_Start();
	}
	EXPECT_TRUE(bMainReturned);
}

TEST(Thread, DeleteOnExitDestroysItself)
{
	std::atomic<bool> bDestroyed = false;
	HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	CTestThread *pThread = new CTestThread("Vel_Test_SelfDelete", [&](CTestThread &) -> mint {
		WaitForSingleObject(hGo, INFINITE);
		return 0;
	});
	// Must be set before the start, because the object may be gone once its main function returns.
	pThread->m_pDestroyed = &bDestroyed;
	pThread->f_Start(CThread::mc_PriorityNormal, 0, 0, true, false);
	// From here on pThread may already be deleted, so only bDestroyed is polled, for about 2000 *
	// 5 ms = 10 s.
	SetEvent(hGo);
	for (int i = 0; i < 2000 && !bDestroyed; ++i)
		Sleep(5);
	EXPECT_TRUE(bDestroyed);
	CloseHandle(hGo);
}

TEST(ThreadObject, RunsTheFunctionUnderItsName)
{
	std::string Description;
	// fs_Create also starts the thread; no f_Start follows. Description is captured by reference
	// and read only after f_Stop(true) has joined.
	CThreadObject::CPointer pThread = CThreadObject::fs_Create(NStr::CStr("Vel_Test_Object"), [&](CThreadObject &_Thread) -> mint {
		Description = fg_GetOwnThreadDescription();
		while (_Thread.f_GetState() != CThread::EState_StopRequested)
			WaitForSingleObject(_Thread.f_GetThreadEvent().f_GetSemaphoreHandle(), INFINITE);
		return 5;
	});
	ASSERT_TRUE(pThread);
	EXPECT_STREQ(pThread->f_GetThreadNameText(), "Vel_Test_Object");
	EXPECT_STREQ(pThread->f_GetThreadName().f_GetStr(), "Vel_Test_Object");
	EXPECT_EQ(pThread->f_Stop(true), 5);
	if (!Description.empty())
	{
		EXPECT_EQ(Description, "Vel_Test_Object");
	}
}

TEST(ThreadObject, NonTrackedVoidFunctionWithoutName)
{
	std::atomic<int> nCalls = 0;
	// A function that returns nothing gives the thread the result 0.
	auto pThread = CThreadObjectNonTracked::fs_Create(NStr::CStrNonTracked(), [&](CThreadObjectNonTracked &) { ++nCalls; });
	EXPECT_STREQ(pThread->f_GetThreadNameText(), "");
	EXPECT_EQ(pThread->f_Stop(true), 0);
	EXPECT_EQ(nCalls, 1);
	pThread.f_Clear(); // Destroying an ended thread object is fine.
}

TEST(ThreadObject, DestroyingTheOwnerStopsTheRunningThread)
{
	std::atomic<bool> bReturned = false;
	{
		auto pThread = CThreadObject::fs_Create(NStr::CStr("Vel_Test_Owned"), [&](CThreadObject &_Thread) {
			while (_Thread.f_GetState() != CThread::EState_StopRequested)
				WaitForSingleObject(_Thread.f_GetThreadEvent().f_GetSemaphoreHandle(), INFINITE);
			bReturned = true;
		});
	}
	EXPECT_TRUE(bReturned);
}

TEST(Thread, StopWithWaitFromItsOwnMainDoesNotWaitForItself)
{
	std::atomic<mint> StopResult = -1;
	std::atomic<mint> StateAfterStop = -1;
	CTestThread Thread("Vel_Test_SelfStop", [&](CTestThread &_Thread) -> mint {
		// Waiting here would be a thread waiting for its own end. The request is still recorded,
		// and the result is 0 because the main function has not returned its 3 yet.
		StopResult = _Thread.f_Stop(true);
		StateAfterStop = _Thread.f_GetState();
		return 3;
	});
	NVelTest::fg_RunWithin(30, [&] {
		Thread.f_Start();
		EXPECT_EQ(Thread.f_Stop(true), 3);
	});
	EXPECT_EQ(StopResult, 0);
	EXPECT_EQ(StateAfterStop, CThread::EState_StopRequested);
}
