/*
 * Exercises actor calls on a real worker pool: one call at a time per actor, where continuations
 * run, what deletion does to queued calls, and reference counts. The fixture owns a pool, a log
 * and a handle to the pool's concurrent actor, which is passed to f_Call as the caller that
 * receives the results. Test bodies post lambdas, block on a latch or an event until the
 * continuations have run, and then compare what the log or a CSeen recorded. The log has to
 * outlive the actors writing to it, so teardown waits for them to go.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testenv/test_wait.h"
#include "vel/core/threads/concurrency_manager.h"

using namespace NVel;
using namespace NVel::NConcurrency;
using NVelTest::CTestLatch;
using NVelTest::fg_RunWithin;

namespace
{
	// Records what happens to it in a log shared with the test.
	class CLogActor
	{
	public:
		// The actor keeps only a reference to its log. The mutex is needed because workers add
		// entries while the test thread may read them.
		struct CLog
		{
			std::mutex m_Mutex;
			std::vector<std::string> m_Entries;
			// Must be set before an actor is destroyed: ~CLogActor reads it without a null check.
			CConcurrencyManager *m_pPool = nullptr;

			void f_Add(std::string const &_Entry)
			{
				std::lock_guard Lock(m_Mutex);
				m_Entries.push_back(_Entry);
			}
			// Returns a copy made under the lock, so the caller can compare it without holding the
			// mutex.
			std::vector<std::string> f_Get()
			{
				std::lock_guard Lock(m_Mutex);
				return m_Entries;
			}
		};

		explicit CLogActor(CLog &_Log)
			: m_Log(_Log)
		{
		}
		~CLogActor()
		{
			// The holder is still registered while its object goes.
			m_Log.f_Add("destroyed with " + std::to_string(m_Log.m_pPool->f_GetActorCount()) + " actor");
		}

		CLog &m_Log;
		// Calls inside the body right now; anything but 1 just after the increment means that two
		// overlap.
		std::atomic<int> m_nInside = 0;
		int m_nCalls = 0; // not atomic: overlapping calls would lose counts
		bool m_bOverlap = false;
	};

	class CActorTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_Log.m_pPool = &m_Pool;
			// This actor stays registered for the whole test, so the actor count is 1 before a
			// test builds its own and 2 with one CLogActor.
			m_Caller = m_Pool.f_GetConcurrentActor();
		}
		// Gives up the caller handle, then waits until one actor is left. The wait has to come
		// before the members go: m_Log is declared after m_Pool and is therefore destroyed first,
		// while a late ~CLogActor would still write to it.
		void TearDown() override
		{
			m_Caller.f_Clear();
			EXPECT_TRUE(fg_WaitForActors(1)) << "an actor outlived its handles";
		}

		// Waits until only _nLeft actors (the pool's own) are registered.
		bool fg_WaitForActors(mint _nLeft)
		{
			// Up to 10000 polls with a 1 ms sleep after each, so ten seconds or somewhat more
			// before giving up.
			for (int i = 0; i < 10000; ++i)
			{
				if (m_Pool.f_GetActorCount() == _nLeft)
					return true;
				Sleep(1);
			}
			return false;
		}

		TCActor<CLogActor> fp_NewActor()
		{
			return fg_ConstructActor<CLogActor>(m_Pool, m_Log);
		}

		CConcurrencyManager m_Pool;
		CLogActor::CLog m_Log;
		TCActor<CConcurrentActor> m_Caller;
	};

	// A call result as the continuation saw it.
	struct CSeen
	{
		bool m_bHasValue = false;
		std::string m_Message;
		std::string m_ClassName;
		std::string m_Function;
		std::string m_File;
		int m_Line = 0;
		std::string m_Thread;

		// Either f_Get returns and m_bHasValue becomes true, or it throws and the flag stays false
		// while the exception's fields are copied, because the exception may not live past the
		// handler. There is no lock: tests read the fields only after the latch that the
		// continuation arrives at next.
		void f_Take(TCAsyncResult<void> const &_Result)
		{
			m_Thread = NVelTest::fg_GetOwnThreadDescription();
			try
			{
				_Result.f_Get();
				m_bHasValue = true;
			}
			catch (NException::CExceptionBase const &_Exception)
			{
				m_Message = _Exception.f_GetMessage();
				m_ClassName = _Exception.f_GetClassName();
				m_Function = _Exception.f_GetFunction();
				m_File = _Exception.f_GetFile();
				m_Line = _Exception.f_GetLine();
			}
		}
	};
}

TEST_F(CActorTest, CallsFromTwoThreadsNeverOverlap)
{
	fg_RunWithin(120, [&] {
		TCActor<CLogActor> Actor = fp_NewActor();
		constexpr int c_nPerThread = 400;
		CTestLatch Done(2 * c_nPerThread);
		auto fPost = [&] {
			TCActor<CLogActor> Target = Actor;
			for (int i = 0; i < c_nPerThread; ++i)
			{
				Target->f_Call(
					[](CLogActor &_Actor) {
						if (++_Actor.m_nInside != 1)
							_Actor.m_bOverlap = true;
						// Read, spin, then write back: the gap widens the window in which an
						// overlapping call would lose a count. The empty asm statement keeps the
						// compiler from removing the loop.
						int nCalls = _Actor.m_nCalls;
						for (int Spin = 0; Spin < 200; ++Spin)
							__asm__ volatile("" ::: "memory");
						_Actor.m_nCalls = nCalls + 1;
						--_Actor.m_nInside;
					},
					m_Caller, [&](TCAsyncResult<void> const &) { Done.f_Arrive(); });
			}
		};
		std::thread First(fPost);
		std::thread Second(fPost);
		First.join();
		Second.join();
		ASSERT_TRUE(Done.f_Wait(60));

		// The fields are not atomic, so they are read by one more call on the actor, which runs in
		// turn with the others. bOverlap starts as true, so a call that never ran cannot pass the
		// check.
		CTestLatch Checked(1);
		bool bOverlap = true;
		int nCalls = 0;
		Actor->f_Call(
			[&](CLogActor &_Actor) {
				bOverlap = _Actor.m_bOverlap;
				nCalls = _Actor.m_nCalls;
			},
			m_Caller, [&](TCAsyncResult<void> const &) { Checked.f_Arrive(); });
		ASSERT_TRUE(Checked.f_Wait());
		EXPECT_FALSE(bOverlap);
		EXPECT_EQ(nCalls, 2 * c_nPerThread);
	});
}

TEST_F(CActorTest, DifferentActorsRunAtOnce)
{
	if (m_Pool.f_GetWorkerCount() < 2)
		GTEST_SKIP() << "one worker cannot run two actors at once";
	fg_RunWithin(60, [&] {
		TCActor<CLogActor> First = fp_NewActor();
		TCActor<CLogActor> Second = fp_NewActor();
		// Each call waits until the other one has started: only possible when they run together.
		CTestLatch BothIn(2);
		CTestLatch Done(2);
		std::atomic<int> nTogether = 0;
		for (TCActor<CLogActor> *pActor : {&First, &Second})
		{
			(*pActor)->f_Call(
				[&](CLogActor &) {
					if (BothIn.f_ArriveAndWait(10))
						++nTogether;
				},
				m_Caller, [&](TCAsyncResult<void> const &) { Done.f_Arrive(); });
		}
		ASSERT_TRUE(Done.f_Wait(30));
		// If the calls ran one after the other, the first would wait in vain at BothIn and the
		// count would end below 2.
		EXPECT_EQ(nTogether, 2);
	});
}

TEST_F(CActorTest, ResultsArriveOnTheCallersReportQueue)
{
	fg_RunWithin(60, [&] {
		TCActor<CLogActor> Actor = fp_NewActor();
		CSeen Seen;
		CTestLatch Done(1);
		Actor->f_Call([](CLogActor &_Actor) { _Actor.m_Log.f_Add("called"); }, m_Caller, [&](TCAsyncResult<void> const &_Result) {
			Seen.f_Take(_Result);
			Done.f_Arrive();
		});
		ASSERT_TRUE(Done.f_Wait());
		EXPECT_TRUE(Seen.m_bHasValue);
		// Compares the prefix only, since any worker may run the continuation and the index behind
		// it varies.
		EXPECT_EQ(Seen.m_Thread.rfind("VELThreadPool ", 0), 0u) << Seen.m_Thread;
		EXPECT_EQ(m_Log.f_Get(), std::vector<std::string>{"called"});
	});
}

TEST_F(CActorTest, WithoutCallerTheContinuationFollowsTheCall)
{
	fg_RunWithin(60, [&] {
		TCActor<CLogActor> Actor = fp_NewActor();
		CSeen Seen;
		CTestLatch Done(1);
		// The two ids start out different, so untouched variables cannot compare equal.
		DWORD CallThread = 0;
		DWORD ContinuationThread = 1;
		Actor->f_Call([&](CLogActor &) { CallThread = GetCurrentThreadId(); }, nullptr, [&](TCAsyncResult<void> const &_Result) {
			ContinuationThread = GetCurrentThreadId();
			Seen.f_Take(_Result);
			Done.f_Arrive();
		});
		ASSERT_TRUE(Done.f_Wait());
		EXPECT_TRUE(Seen.m_bHasValue);
		EXPECT_EQ(CallThread, ContinuationThread);
	});
}

TEST_F(CActorTest, LastReleaseRunsQueuedCallsThenDeletesObjectThenHolder)
{
	fg_RunWithin(60, [&] {
		// Manual-reset and initially unset: it holds call 0 inside the actor, so that calls 1 and
		// 2 are still queued when the only handle goes out of scope.
		HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		{
			TCActor<CLogActor> Actor = fp_NewActor();
			EXPECT_EQ(m_Pool.f_GetActorCount(), 2);
			Actor->f_Call(
				[&](CLogActor &_Actor) {
					WaitForSingleObject(hGo, 10000);
					_Actor.m_Log.f_Add("call 0");
				},
				m_Caller, [](TCAsyncResult<void> const &) {});
			for (int i = 1; i < 3; ++i)
				Actor->f_Call([i](CLogActor &_Actor) { _Actor.m_Log.f_Add("call " + std::to_string(i)); }, m_Caller,
					[](TCAsyncResult<void> const &) {});
		}
		SetEvent(hGo);
		ASSERT_TRUE(fg_WaitForActors(1));
		// The count of 2 in the last entry is the concurrent actor plus this one, which shows that
		// the object is destroyed before its holder is unregistered.
		EXPECT_EQ(m_Log.f_Get(), (std::vector<std::string>{"call 0", "call 1", "call 2", "destroyed with 2 actor"}));
		CloseHandle(hGo);
	});
}

TEST_F(CActorTest, CallQueuedBehindTheDeletionReportsActorDeleted)
{
	fg_RunWithin(60, [&] {
		HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		TCActor<CLogActor> Actor = fp_NewActor();
		CSeen Before;
		CSeen Behind;
		CTestLatch Done(2);
		// Blocks the actor, so that the deletion and then the second call queue up behind this one
		// in a known order.
		Actor->f_Call([&](CLogActor &) { WaitForSingleObject(hGo, 10000); }, m_Caller, [&](TCAsyncResult<void> const &_Result) {
			Before.f_Take(_Result);
			Done.f_Arrive();
		});
		// Only the first request starts the deletion; a repeated one returns false and changes
		// nothing the test can see.
		EXPECT_TRUE(Actor->f_StartDeletion());
		EXPECT_FALSE(Actor->f_StartDeletion());
		EXPECT_EQ(Actor->f_GetDeletionState(), CDefaultActorHolder::EDeletionState_HandedOff);
		// Queued behind the deletion, so the function itself must not run, yet its continuation
		// still arrives, carrying an exception.
		Actor->f_Call([](CLogActor &_Actor) { _Actor.m_Log.f_Add("must not run"); }, m_Caller, [&](TCAsyncResult<void> const &_Result) {
			Behind.f_Take(_Result);
			Done.f_Arrive();
		});
		SetEvent(hGo);
		ASSERT_TRUE(Done.f_Wait());

		EXPECT_TRUE(Before.m_bHasValue);
		EXPECT_FALSE(Behind.m_bHasValue);
		EXPECT_EQ(Behind.m_Message, "Actor called has been deleted");
		EXPECT_EQ(Behind.m_ClassName, "CExceptionActorDeleted");
		EXPECT_EQ(Behind.m_File, "core/general/vel_concurrency_manager");
		EXPECT_EQ(Behind.m_Line, 3776);
		// The function text contains the actor's type name, so it differs from one actor class to
		// the next.
		EXPECT_EQ(Behind.m_Function,
			std::string("NVel::NConcurrency::TCActorInternal<") + fg_GetTypeName<CLogActor>() + ">::f_Call::CReportLocal::~CReportLocal");
		EXPECT_EQ(m_Log.f_Get(), std::vector<std::string>{"destroyed with 2 actor"});
		// Our handle keeps the holder readable after the object is gone; only the object pointer
		// has become null.
		EXPECT_EQ(Actor->f_GetDeletionState(), CDefaultActorHolder::EDeletionState_Destroyed);
		EXPECT_EQ(Actor->f_GetActor(), nullptr);
		CloseHandle(hGo);
	});
}

TEST(Actor, DeletedReportNamesTheTimerActorsDestructor)
{
	char Buffer[512];
	NConcurrency::NPrivate::fg_BuildReportFunctionText(fg_GetTypeName<CTimerActor>(), Buffer, sizeof(Buffer));
	EXPECT_STREQ(Buffer, "NVel::NConcurrency::TCActorInternal<class NVel::NConcurrency::CTimerActor>::f_Call::CReportLocal::~CReportLocal");
	// A size of 20 leaves 19 characters and the terminator, which ends the text after the first
	// colon behind NConcurrency.
	NConcurrency::NPrivate::fg_BuildReportFunctionText("class X", Buffer, 20); // cut to the buffer, still terminated
	EXPECT_STREQ(Buffer, "NVel::NConcurrency:");
}

TEST_F(CActorTest, HandlesCountReferences)
{
	TCActor<CLogActor> Actor = fp_NewActor();
	EXPECT_EQ(Actor->f_GetRefCount(), 2); // ours and the object's own
	{
		TCActor<CLogActor> Copy = Actor;
		CActorHandle Untyped = Copy;
		// The two from before, plus Copy and Untyped. The move below hands Copy's reference to
		// Moved, so the count stays at 4.
		EXPECT_EQ(Actor->f_GetRefCount(), 4);
		TCActor<CLogActor> Moved = std::move(Copy);
		EXPECT_FALSE(Copy);
		EXPECT_EQ(Actor->f_GetRefCount(), 4);
	}
	EXPECT_EQ(Actor->f_GetRefCount(), 2);
	EXPECT_EQ(Actor->f_GetDeletionState(), CDefaultActorHolder::EDeletionState_Alive);

	TCActor<CLogActor> Null;
	Null.f_Clear(); // releasing null does nothing
	EXPECT_FALSE(Null);
}
