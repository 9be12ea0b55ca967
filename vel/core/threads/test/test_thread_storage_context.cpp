/*
 * Tests CThreadStorageContext, which holds one value for each key and registered thread and
 * mirrors it into a system storage index, where fg_ThreadStorage_GetOwn reads it. Most tests
 * register CWorker threads by hand and run closures on them one at a time, because a thread's own
 * storage has to be read on that thread. CTestKey creates, inherits and destroys the values and
 * counts each of these steps. The usual order is attach, f_Alloc, access, detach of the workers
 * and then f_Free, after which the fixture checks the context's invariants. The last tests cover
 * TCThreadStorage, the process-wide context and a thread that ended without detaching.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vel/core/threads/thread.h"
#include "vel/core/threads/thread_storage_context.h"
#include "vel/core/threads/thread_storage_typed.h"

using namespace NVel;
using NThread::CThreadStorageKey;
using NThread::fg_ThreadStorage_GetOwn;

namespace
{
	umint fg_OwnId()
	{
		return GetCurrentThreadId();
	}

	// A thread that runs what it is given, one call at a time, and waits for the caller's next call.
	class CWorker
	{
	public:
		CWorker()
			: m_Thread([this] { fp_Loop(); })
		{
			// Returns once the worker has stored its id, so m_ThreadId can be read from the
			// creating thread without a lock.
			f_Run([this] { m_ThreadId = fg_OwnId(); });
		}
		~CWorker()
		{
			// Quitting is itself a task: the worker is awake when the flag changes, and its loop
			// tests the flag before it would wait again.
			f_Run([this] { m_bQuit = true; });
			m_Thread.join();
		}

		// m_fTask is the whole handshake: filled means work is pending, empty means it is done. It
		// holds a single task, so calls from different threads must not overlap. Because the call
		// returns only after the task has run, tasks may capture the caller's locals by reference.
		void f_Run(std::function<void()> _fTask)
		{
			std::unique_lock Lock(m_Mutex);
			m_fTask = std::move(_fTask);
			// Caller and worker share one condition variable, and each wakes only for its own
			// predicate.
			m_Condition.notify_all();
			m_Condition.wait(Lock, [&] { return !m_fTask; });
			if (m_pError)
			{
				// The stored error is cleared before it is thrown again, otherwise the next
				// successful f_Run would report it once more.
				std::exception_ptr pError = m_pError;
				m_pError = nullptr;
				std::rethrow_exception(pError);
			}
		}

		umint m_ThreadId = 0;

	private:
		void fp_Loop()
		{
			// The lock is held while a task runs and released only inside the wait, so a task must
			// not call f_Run on its own worker.
			std::unique_lock Lock(m_Mutex);
			while (!m_bQuit)
			{
				m_Condition.wait(Lock, [&] { return bool(m_fTask); });
				try
				{
					m_fTask();
				}
				catch (...)
				{
					// An exception leaving a std::thread function would terminate the process, so
					// it travels to the caller of f_Run instead.
					m_pError = std::current_exception();
				}
				m_fTask = nullptr;
				m_Condition.notify_all();
			}
		}

		std::mutex m_Mutex;
		std::condition_variable m_Condition;
		std::function<void()> m_fTask;
		std::exception_ptr m_pError;
		bool m_bQuit = false;
		// Declared last, since fp_Loop starts at once and uses the members above.
		std::thread m_Thread;
	};

	struct CValue
	{
		umint m_MadeFor = 0;      // the thread that created it
		// 0 marks a value that was made fresh and not inherited.
		umint m_InheritedFrom = 0;
		int m_Payload = 0;
	};

	// A key that records what it makes and destroys.
	class CTestKey : public CThreadStorageKey
	{
	public:
		CTestKey(char const *_pName, bool _bInherit = true, uint32_t _Flags = 0)
			: CThreadStorageKey(m_pTexts, 2, _Flags)
			, m_bInherit(_bInherit)
		{
			// The array is a member and is initialized after the base, so the base constructor
			// gets only its address and the texts are filled in here. Two keys with equal texts
			// count as one identity and share a slot.
			m_pTexts[0] = "CTestKey";
			m_pTexts[1] = _pName;
		}
		~CTestKey() override
		{
			// Values still listed here were not destroyed through the context, for instance after
			// a failed check.
			for (CValue *pValue : m_Live)
				delete pValue;
		}

		void f_DestroyValue(void *_pValue) override
		{
			std::lock_guard Lock(m_Mutex);
			auto *pValue = static_cast<CValue *>(_pValue);
			// Erasing does nothing for a value that another key made; that key would go on listing
			// it.
			std::erase(m_Live, pValue);
			++m_nDestroyed;
			delete pValue;
		}
		void *f_CreateValue(mint _Mode) override
		{
			EXPECT_EQ(_Mode, 1);
			std::lock_guard Lock(m_Mutex);
			// Throws before anything is counted or allocated. With m_nFailAfter = 1 the first
			// value succeeds and the second throws; -1 switches the failure off.
			if (m_nFailAfter >= 0 && m_nCreated >= m_nFailAfter)
				throw std::runtime_error("create failed");
			++m_nCreated;
			// Records the calling thread. During f_Alloc the workers are idle, so the values made
			// for them carry the id of the allocating thread.
			auto *pValue = new CValue{fg_OwnId(), 0, 0};
			m_Live.push_back(pValue);
			return pValue;
		}
		void *f_InheritValue(void *_pCreatorValue) override
		{
			// Null declines the inheritance, and the context then asks f_CreateValue for a fresh
			// value.
			if (!m_bInherit)
				return nullptr;
			std::lock_guard Lock(m_Mutex);
			auto const *pCreator = static_cast<CValue const *>(_pCreatorValue);
			// m_InheritedFrom is taken from the creator's value, not from a thread id passed in,
			// so it proves which value was the source.
			auto *pValue = new CValue{fg_OwnId(), pCreator->m_MadeFor, pCreator->m_Payload};
			m_Live.push_back(pValue);
			++m_nInherited;
			return pValue;
		}

		std::mutex m_Mutex;
		std::vector<CValue *> m_Live;
		mint m_nCreated = 0;
		mint m_nInherited = 0;
		mint m_nDestroyed = 0;
		mint m_nFailAfter = -1;
		bool m_bInherit;

	private:
		char const *m_pTexts[2] = {};
	};

	struct CContextFixture : public ::testing::Test
	{
		CThreadStorageContext m_Context;

		void TearDown() override
		{
			// Null means that no fault was found. This runs after each test of the fixture, also
			// when one of its assertions failed.
			EXPECT_EQ(m_Context.f_GetInvariantFault(), nullptr);
		}

	protected:
		// A worker registered as if it had just attached; it leaves the context before it ends.
		std::unique_ptr<CWorker> fp_StartRegistered(umint _CreatorId = 0)
		{
			auto pWorker = std::make_unique<CWorker>();
			// fg_OwnId runs inside the task and so gives the worker's id, not the caller's. A
			// creator id of 0 stands for no creator.
			pWorker->f_Run([&] { m_Context.f_ThreadAttach(fg_OwnId(), _CreatorId); });
			return pWorker;
		}
		void fp_Detach(CWorker &_Worker)
		{
			_Worker.f_Run([&] { m_Context.f_ThreadDetach(); });
		}

		CValue *fp_ValueSeenBy(CWorker &_Worker, umint _OSIndex)
		{
			CValue *pValue = nullptr;
			_Worker.f_Run([&] { pValue = static_cast<CValue *>(fg_ThreadStorage_GetOwn(_OSIndex)); });
			return pValue;
		}
	};
}

TEST_F(CContextFixture, AllocGivesEveryRegisteredThreadItsOwnMirroredValue)
{
	auto pWorker1 = fp_StartRegistered();
	auto pWorker2 = fp_StartRegistered();

	CTestKey Key("Values");
	umint OSIndex = 0;
	auto *pSlot = m_Context.f_Alloc(&Key, OSIndex);
	ASSERT_NE(pSlot, nullptr);
	EXPECT_GE(OSIndex, 64u) << "an ordinary key takes an expansion index";

	// The allocating thread registers too: three threads, three values.
	EXPECT_EQ(Key.m_nCreated, 3);
	CValue *pOwn = static_cast<CValue *>(fg_ThreadStorage_GetOwn(OSIndex));
	CValue *pSeen1 = fp_ValueSeenBy(*pWorker1, OSIndex);
	CValue *pSeen2 = fp_ValueSeenBy(*pWorker2, OSIndex);
	ASSERT_TRUE(pOwn && pSeen1 && pSeen2);
	EXPECT_TRUE(pOwn != pSeen1 && pOwn != pSeen2 && pSeen1 != pSeen2);
	EXPECT_EQ(m_Context.f_GetPointer(pSlot), pOwn);

	// Each thread's own read and its record agree, and a set value is mirrored.
	pWorker1->f_Run([&] {
		EXPECT_EQ(m_Context.f_GetPointer(pSlot), pSeen1);
		// f_SetPointer destroys nothing; it only replaces the pointer and its mirror. The value is
		// put back below so that the detach can destroy it.
		m_Context.f_SetPointer(pSlot, nullptr);
		EXPECT_EQ(fg_ThreadStorage_GetOwn(OSIndex), nullptr);
		m_Context.f_SetPointer(pSlot, pSeen1);
		EXPECT_EQ(fg_ThreadStorage_GetOwn(OSIndex), pSeen1);
	});

	fp_Detach(*pWorker1);
	fp_Detach(*pWorker2);
	EXPECT_EQ(Key.m_nDestroyed, 2);
	// The two detaches destroyed the workers' values; this destroys the third, which belongs to
	// the allocating thread.
	m_Context.f_Free(&Key, pSlot);
	EXPECT_EQ(Key.m_nDestroyed, 3);
	EXPECT_TRUE(Key.m_Live.empty());
	EXPECT_EQ(fg_ThreadStorage_GetOwn(OSIndex), nullptr);
}

TEST_F(CContextFixture, LateThreadInheritsFromItsCreatorElseGetsAFreshValue)
{
	CTestKey Inheriting("Inheriting");
	CTestKey Fresh("Fresh", false);
	umint InheritIndex = 0, FreshIndex = 0;
	auto *pInheritSlot = m_Context.f_Alloc(&Inheriting, InheritIndex);
	auto *pFreshSlot = m_Context.f_Alloc(&Fresh, FreshIndex);
	// Set before the child attaches, because the value is copied at that moment.
	static_cast<CValue *>(m_Context.f_GetPointer(pInheritSlot))->m_Payload = 42;

	// Created by this (registered) thread.
	auto pChild = fp_StartRegistered(fg_OwnId());
	CValue *pInherited = fp_ValueSeenBy(*pChild, InheritIndex);
	ASSERT_NE(pInherited, nullptr);
	EXPECT_EQ(pInherited->m_InheritedFrom, fg_OwnId());
	EXPECT_EQ(pInherited->m_Payload, 42);
	EXPECT_EQ(pInherited->m_MadeFor, pChild->m_ThreadId) << "the new thread registers itself";
	CValue *pNotInherited = fp_ValueSeenBy(*pChild, FreshIndex);
	ASSERT_NE(pNotInherited, nullptr);
	EXPECT_EQ(pNotInherited->m_InheritedFrom, 0u) << "a key that declines inheritance gives a fresh value";

	// A creator that is not registered: fresh values.
	auto pOrphan = fp_StartRegistered(0x7FFFFFF0);
	CValue *pOrphanValue = fp_ValueSeenBy(*pOrphan, InheritIndex);
	ASSERT_NE(pOrphanValue, nullptr);
	EXPECT_EQ(pOrphanValue->m_InheritedFrom, 0u);
	EXPECT_EQ(Inheriting.m_nInherited, 1);

	// A second attach of the same thread changes nothing.
	pChild->f_Run([&] { m_Context.f_ThreadAttach(fg_OwnId(), 0); });
	EXPECT_EQ(fp_ValueSeenBy(*pChild, InheritIndex), pInherited);

	fp_Detach(*pChild);
	fp_Detach(*pOrphan);
	m_Context.f_Free(&Inheriting, pInheritSlot);
	m_Context.f_Free(&Fresh, pFreshSlot);
	EXPECT_TRUE(Inheriting.m_Live.empty());
	EXPECT_TRUE(Fresh.m_Live.empty());
}

TEST_F(CContextFixture, ThirtyThirdSlotGrowsEveryThreadsVectorTo64)
{
	auto pWorker = fp_StartRegistered();
	std::vector<std::string> Names;
	std::vector<std::unique_ptr<CTestKey>> Keys;
	std::vector<CThreadStorageContext::CSlot *> Slots;
	std::vector<umint> OSIndexes;
	// The names are completed before a key takes a c_str(). A growing vector moves its strings,
	// and a short one such as "Key32" usually keeps its characters inside the object, so earlier
	// pointers would dangle.
	for (int i = 0; i < 33; ++i)
		Names.push_back("Key" + std::to_string(i));
	for (int i = 0; i < 33; ++i)
	{
		Keys.push_back(std::make_unique<CTestKey>(Names[i].c_str()));
		umint OSIndex = 0;
		Slots.push_back(m_Context.f_Alloc(Keys.back().get(), OSIndex));
		OSIndexes.push_back(OSIndex);
		// The key with i = 31 is the 32nd and just fills the first 32 slots; the next one forces
		// the growth to 64.
		if (i == 31)
		{
			EXPECT_EQ(m_Context.f_GetSlotCount(), 32);
			EXPECT_EQ(m_Context.f_GetVectorLength(fg_OwnId()), 32);
			EXPECT_EQ(m_Context.f_GetVectorLength(pWorker->m_ThreadId), 32);
		}
	}
	EXPECT_EQ(m_Context.f_GetSlotCount(), 64);
	EXPECT_EQ(m_Context.f_GetVectorLength(fg_OwnId()), 64);
	EXPECT_EQ(m_Context.f_GetVectorLength(pWorker->m_ThreadId), 64);
	EXPECT_EQ(m_Context.f_GetUsedSlotCount(), 33);
	EXPECT_EQ(m_Context.f_GetInvariantFault(), nullptr);

	// The values made before the growth survive it.
	pWorker->f_Run([&] {
		for (int i = 0; i < 33; ++i)
		{
			auto *pValue = static_cast<CValue *>(m_Context.f_GetPointer(Slots[i]));
			ASSERT_NE(pValue, nullptr);
			EXPECT_EQ(fg_ThreadStorage_GetOwn(OSIndexes[i]), pValue);
			// One value for the worker and one for the test thread.
			EXPECT_EQ(Keys[i]->m_Live.size(), 2u);
		}
	});

	fp_Detach(*pWorker);
	for (int i = 0; i < 33; ++i)
		m_Context.f_Free(Keys[i].get(), Slots[i]);
	EXPECT_EQ(m_Context.f_GetUsedSlotCount(), 0);
}

TEST_F(CContextFixture, KeysOfOneIdentityShareASlotUntilTheLastGoes)
{
	auto pWorker = fp_StartRegistered();
	CTestKey First("Shared");
	CTestKey Second("Shared");
	umint FirstIndex = 0, SecondIndex = 0;
	auto *pFirstSlot = m_Context.f_Alloc(&First, FirstIndex);
	auto *pSecondSlot = m_Context.f_Alloc(&Second, SecondIndex);
	EXPECT_EQ(pFirstSlot, pSecondSlot);
	EXPECT_EQ(FirstIndex, SecondIndex);
	EXPECT_EQ(First.m_nCreated, 2);
	EXPECT_EQ(Second.m_nCreated, 0) << "the second key finds the values already there";

	// Second still holds the slot, so First is only unlinked and the values stay.
	m_Context.f_Free(&First, pFirstSlot);
	EXPECT_EQ(First.m_nDestroyed + Second.m_nDestroyed, 0);
	EXPECT_FALSE(First.f_IsLinked());
	EXPECT_NE(fp_ValueSeenBy(*pWorker, SecondIndex), nullptr);
	EXPECT_EQ(m_Context.f_GetInvariantFault(), nullptr);

	// The remaining key destroys the values, whoever made them.
	std::vector<CValue *> Made = First.m_Live;
	First.m_Live.clear();
	Second.m_Live = Made;
	m_Context.f_Free(&Second, pSecondSlot);
	EXPECT_EQ(Second.m_nDestroyed, 2);
	EXPECT_EQ(m_Context.f_GetUsedSlotCount(), 0);
	EXPECT_EQ(fp_ValueSeenBy(*pWorker, SecondIndex), nullptr);
	fp_Detach(*pWorker);
}

TEST_F(CContextFixture, DetachDestroysEachValueOnceAndTheRecordIsReused)
{
	CTestKey KeyA("A");
	CTestKey KeyB("B");
	umint IndexA = 0, IndexB = 0;
	auto *pSlotA = m_Context.f_Alloc(&KeyA, IndexA);
	auto *pSlotB = m_Context.f_Alloc(&KeyB, IndexB);

	auto pLeaving = fp_StartRegistered();
	void *pLeavingRecord = nullptr;
	pLeaving->f_Run([&] { pLeavingRecord = NSys::fg_Thread_GetStorage(m_Context.f_GetRuntimeIndex()); });
	ASSERT_NE(pLeavingRecord, nullptr);
	EXPECT_EQ(m_Context.f_GetThreadCount(), 2);

	fp_Detach(*pLeaving);
	EXPECT_EQ(KeyA.m_nDestroyed, 1);
	EXPECT_EQ(KeyB.m_nDestroyed, 1);
	EXPECT_EQ(m_Context.f_GetThreadCount(), 1);
	// -1 is the answer for a thread that is not registered.
	EXPECT_EQ(m_Context.f_GetVectorLength(pLeaving->m_ThreadId), -1);
	EXPECT_EQ(fp_ValueSeenBy(*pLeaving, IndexA), nullptr);
	pLeaving->f_Run([&] { EXPECT_EQ(NSys::fg_Thread_GetStorage(m_Context.f_GetRuntimeIndex()), nullptr); });

	// A second detach of the same thread does nothing.
	fp_Detach(*pLeaving);
	EXPECT_EQ(KeyA.m_nDestroyed, 1);

	// The leaving thread is still alive, so this is a different thread, and an equal record
	// pointer shows that the detached record was taken up again.
	auto pNext = fp_StartRegistered();
	void *pNextRecord = nullptr;
	pNext->f_Run([&] { pNextRecord = NSys::fg_Thread_GetStorage(m_Context.f_GetRuntimeIndex()); });
	EXPECT_EQ(pNextRecord, pLeavingRecord);
	EXPECT_NE(fp_ValueSeenBy(*pNext, IndexB), nullptr);

	fp_Detach(*pNext);
	m_Context.f_Free(&KeyA, pSlotA);
	m_Context.f_Free(&KeyB, pSlotB);
	EXPECT_TRUE(KeyA.m_Live.empty());
	EXPECT_TRUE(KeyB.m_Live.empty());
}

TEST_F(CContextFixture, IndexBeyondTheVectorThrowsBoundCheck)
{
	CTestKey Key("Bounds");
	umint OSIndex = 0;
	auto *pSlot = m_Context.f_Alloc(&Key, OSIndex);

	CThreadStorageContext::CSlot Foreign;
	// The vector has 32 entries, 0 to 31, so 32 is the first index outside. The system index is
	// the real one, so a set that mirrored before checking would wipe the live value.
	Foreign.m_Index = 32;
	Foreign.m_OSIndex = OSIndex;
	// The leading plus turns each lambda into a plain function pointer, which gives the list a
	// single element type.
	for (auto fAccess : {+[](CThreadStorageContext &_Context, CThreadStorageContext::CSlot *_pSlot) { _Context.f_GetPointer(_pSlot); },
			 +[](CThreadStorageContext &_Context, CThreadStorageContext::CSlot *_pSlot) { _Context.f_SetPointer(_pSlot, nullptr); }})
	{
		try
		{
			fAccess(m_Context, &Foreign);
			ADD_FAILURE() << "no exception";
		}
		catch (NContainer::CExceptionListBoundCheck const &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetMessage(), "Tried to access element outside list");
		}
	}
	EXPECT_NE(fg_ThreadStorage_GetOwn(OSIndex), nullptr) << "a refused set leaves the mirrored value alone";
	m_Context.f_Free(&Key, pSlot);
}

TEST_F(CContextFixture, FastKeyTakesAPrimaryIndex)
{
	auto pWorker = fp_StartRegistered();
	CTestKey Key("Fast", true, NThread::EThreadStorageFlag_Fast);
	umint OSIndex = 0;
	auto *pSlot = m_Context.f_Alloc(&Key, OSIndex);
	EXPECT_LT(OSIndex, 64u);
	// Windows keeps the first 64 indexes in the thread's own block, and the mirrored value is also
	// visible to a plain TlsGetValue.
	EXPECT_EQ(TlsGetValue(DWORD(OSIndex)), m_Context.f_GetPointer(pSlot));
	CValue *pSeen = fp_ValueSeenBy(*pWorker, OSIndex);
	ASSERT_NE(pSeen, nullptr);
	EXPECT_NE(pSeen, m_Context.f_GetPointer(pSlot));
	fp_Detach(*pWorker);
	m_Context.f_Free(&Key, pSlot);
	EXPECT_TRUE(Key.m_Live.empty());
}

TEST_F(CContextFixture, FailedCreationUndoesTheAllocation)
{
	auto pWorker = fp_StartRegistered();
	CTestKey Key("Failing");
	// Two threads need a value, the worker and this one, so the allocation fails halfway with one
	// value already made.
	Key.m_nFailAfter = 1;
	umint OSIndex = 0;
	EXPECT_THROW(m_Context.f_Alloc(&Key, OSIndex), std::runtime_error);
	EXPECT_EQ(Key.m_nCreated, 1);
	EXPECT_EQ(Key.m_nDestroyed, 1) << "the value made before the failure is destroyed";
	EXPECT_FALSE(Key.f_IsLinked());
	EXPECT_EQ(m_Context.f_GetUsedSlotCount(), 0);
	EXPECT_EQ(m_Context.f_GetInvariantFault(), nullptr);

	// The slot is usable again.
	Key.m_nFailAfter = -1;
	auto *pSlot = m_Context.f_Alloc(&Key, OSIndex);
	EXPECT_NE(fp_ValueSeenBy(*pWorker, OSIndex), nullptr);
	fp_Detach(*pWorker);
	m_Context.f_Free(&Key, pSlot);
}

namespace
{
	// Counts living instances over all threads. The copy constructor must count too, since an
	// inherited value may be made by copying.
	struct CCounted
	{
		static inline std::atomic<mint> ms_nLive = 0;
		CCounted()
		{
			++ms_nLive;
		}
		CCounted(CCounted const &_Other)
			: m_Value(_Other.m_Value)
		{
			++ms_nLive;
		}
		~CCounted()
		{
			--ms_nLive;
		}
		int m_Value = 0;
	};
}

TEST_F(CContextFixture, TypedStorageMakesValuesOnFirstUseAndFreesThem)
{
	{
		NThread::TCThreadStorage<CCounted> Storage(m_Context);
		EXPECT_EQ(Storage.f_GetIfExists(), nullptr) << "lazy storage makes nothing up front";
		CCounted *pOwn = Storage.f_Get();
		ASSERT_NE(pOwn, nullptr);
		EXPECT_EQ(Storage.f_Get(), pOwn);
		EXPECT_EQ(CCounted::ms_nLive, 1);

		auto pWorker = fp_StartRegistered();
		CCounted *pOther = nullptr;
		// The attach alone made no value for the worker; this first f_Get does.
		pWorker->f_Run([&] { pOther = Storage.f_Get(); });
		EXPECT_NE(pOther, pOwn);
		EXPECT_EQ(CCounted::ms_nLive, 2);
		fp_Detach(*pWorker);
		EXPECT_EQ(CCounted::ms_nLive, 1);
	}
	EXPECT_EQ(CCounted::ms_nLive, 0);
	EXPECT_EQ(m_Context.f_GetUsedSlotCount(), 0);
}

TEST_F(CContextFixture, TypedStorageInheritsThroughTheThreadStartHook)
{
	// The thread below is not attached by hand: its start registers it with the process-wide
	// context. That pointer has to be cleared again before the fixture's m_Context is destroyed.
	fg_SetProcessThreadStorageContext(&m_Context);
	{
		NThread::TCThreadStorage<CCounted> Storage(m_Context, NThread::EThreadStorageValues_Inherit);
		Storage.f_Get()->m_Value = 7;

		int SeenValue = -1;
		CCounted *pSeen = nullptr;
		auto pThread = NThread::CThreadObject::fs_Create("Inheritor", [&](NThread::CThreadObject &) {
			// f_GetIfExists creates nothing, so a value found here must have come from the
			// thread's start.
			pSeen = Storage.f_GetIfExists();
			SeenValue = pSeen ? pSeen->m_Value : -1;
			fg_GetProcessThreadStorageContext()->f_ThreadDetach();
		});
		// Joins before SeenValue and pSeen are read. The value behind pSeen is destroyed by then,
		// so only its address is compared.
		pThread->f_Stop(true);
		EXPECT_EQ(SeenValue, 7);
		EXPECT_NE(pSeen, Storage.f_Get());
		EXPECT_EQ(CCounted::ms_nLive, 1) << "the thread's copy went with its detach";
	}
	fg_SetProcessThreadStorageContext(nullptr);
	EXPECT_EQ(CCounted::ms_nLive, 0);
}

TEST_F(CContextFixture, ThreadThatEndedWithoutUnregisteringIsSkipped)
{
	// Ended, but its handle is still open: the system still knows the thread.
	static CThreadStorageContext *s_pContext;
	s_pContext = &m_Context;
	HANDLE hThread = CreateThread(
		nullptr, 0, [](void *) -> DWORD {
			s_pContext->f_ThreadAttach(fg_OwnId(), 0);
			return 0;
		},
		nullptr, 0, nullptr);
	ASSERT_NE(hThread, nullptr);
	WaitForSingleObject(hThread, INFINITE);

	CTestKey Key("AfterEnd");
	umint OSIndex = 0;
	auto *pSlot = m_Context.f_Alloc(&Key, OSIndex);
	// One value for this thread and one for the ended thread's record; f_Free below has to destroy
	// both without that thread's help.
	EXPECT_EQ(Key.m_nCreated, 2) << "the ended thread's record still takes a value";
	m_Context.f_Free(&Key, pSlot);
	EXPECT_TRUE(Key.m_Live.empty());
	CloseHandle(hThread);
}
