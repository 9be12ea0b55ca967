#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "testenv/test_wait.h"
#include "vel/runtime/crash/deadlock_detector.h"

using NVel::NStr::CStrNonTracked;
using NVel::NSys::CRuntimeAccess;
using NVel::NSys::CWindowsDeadlockDetector;

namespace
{
	// Short enough for tests; the loop still passes every 2 s.
	constexpr double mc_ShortTimeout = 1.0;

	// One detector's view of the runtime and what it asked and raised. No dialog ever: the application
	// ask function answers.
	struct CWatch
	{
		int32_t m_bIsService = 0;
		int32_t m_AskAnswer = 0; // 0 keep waiting, non-zero create a report
		LONG volatile m_nAsked = 0;
		LONG volatile m_nRaised = 0;
		DWORD volatile m_FirstAskTick = 0;
		std::string m_Title;
		std::string m_Text;

		static CStrNonTracked fs_GetName(void *)
		{
			return CStrNonTracked("Vel Test");
		}
		static int32_t fs_IsService(void *_pWatch)
		{
			return static_cast<CWatch *>(_pWatch)->m_bIsService;
		}
		static void fs_Raise(void *_pWatch)
		{
			InterlockedIncrement(&static_cast<CWatch *>(_pWatch)->m_nRaised);
		}

		CRuntimeAccess f_Access()
		{
			CRuntimeAccess Access;
			Access.m_pRuntime = this;
			Access.m_fGetApplicationName = &fs_GetName;
			Access.m_fIsService = &fs_IsService;
			Access.m_fRaiseReport = &fs_Raise;
			return Access;
		}
	};

	// The detector under test knows its watch through the access record; the ask function finds it there.
	class CTestDetector : public CWindowsDeadlockDetector
	{
	public:
		explicit CTestDetector(CWatch &_Watch, double _Timeout = mc_ShortTimeout)
			: m_Watch(_Watch)
		{
			f_SetRuntimeAccess(_Watch.f_Access());
			f_SetTimeout(_Timeout);
			f_SetAskFunction(&fs_Ask);
		}
		~CTestDetector() override
		{
			f_Stop(true);
		}

		static int32_t fs_Ask(CWindowsDeadlockDetector *_pDetector, CStrNonTracked const &_Title, CStrNonTracked const &_Text)
		{
			CWatch &Watch = static_cast<CTestDetector *>(_pDetector)->m_Watch;
			if (InterlockedIncrement(&Watch.m_nAsked) == 1)
			{
				Watch.m_Title = _Title.f_GetStr();
				Watch.m_Text = _Text.f_GetStr();
				Watch.m_FirstAskTick = GetTickCount();
			}
			return Watch.m_AskAnswer;
		}

		CWatch &m_Watch;
	};

	bool fg_WaitFor(LONG volatile const &_Value, LONG _AtLeast, double _Seconds)
	{
		DWORD Start = GetTickCount();
		while (_Value < _AtLeast)
		{
			if (GetTickCount() - Start > DWORD(_Seconds * 1000))
				return false;
			Sleep(20);
		}
		return true;
	}

	// Heartbeats every 100 ms for the given time.
	void fg_Heartbeat(NVel::NSystem::CDeadlockDetector &_Detector, double _Seconds)
	{
		DWORD Start = GetTickCount();
		while (GetTickCount() - Start < DWORD(_Seconds * 1000))
		{
			_Detector.f_ResetHeartbeat();
			Sleep(100);
		}
	}

	// Sets the shared count of reports in flight for one scope.
	class CInFlightGuard
	{
	public:
		explicit CInFlightGuard(int64_t *_pCounter)
			: m_pCounter(_pCounter)
		{
			__atomic_add_fetch(m_pCounter, 1, __ATOMIC_SEQ_CST);
		}
		~CInFlightGuard()
		{
			f_End();
		}
		void f_End()
		{
			if (m_pCounter)
				__atomic_sub_fetch(m_pCounter, 1, __ATOMIC_SEQ_CST);
			m_pCounter = nullptr;
		}

	private:
		int64_t *m_pCounter;
	};
}

TEST(DeadlockDetector, SharedCounterPublishedThroughAtoms)
{
	CWindowsDeadlockDetector First;
	int64_t *pCounter = First.f_GetReportsInFlight();
	ASSERT_NE(pCounter, nullptr);
	EXPECT_EQ(*pCounter, 0);
	EXPECT_NE(FindAtomW(L"VelDeadLockAtom"), 0);

	// Every bit atom matches a bit of the address.
	for (int iBit = 0; iBit < 64; ++iBit)
	{
		std::wstring Name = L"VelDeadLockAtom" + std::to_wstring(iBit);
		bool bSet = (reinterpret_cast<uintptr_t>(pCounter) >> iBit) & 1;
		EXPECT_EQ(FindAtomW(Name.c_str()) != 0, bSet) << iBit;
	}

	// A later detector (another module's, say) finds the same counter.
	CWindowsDeadlockDetector Second;
	EXPECT_EQ(Second.f_GetReportsInFlight(), pCounter);
	EXPECT_EQ(CWindowsDeadlockDetector::fs_FindSharedCounter(), pCounter);
}

TEST(DeadlockDetector, QuestionTexts)
{
	CStrNonTracked Name("Vel Service");
	EXPECT_STREQ(NVel::NSystem::CDeadlockDetector::fs_GetTitle(Name).f_GetStr(), "Vel Service is not responding");
	EXPECT_STREQ(NVel::NSystem::CDeadlockDetector::fs_GetText(Name).f_GetStr(),
		"Vel Service is not responding. This might be temporary.\n\nWould you like to continue waiting for Vel Service to respond?\n\n"
		"To report this problem, please press 'Create error report' to create an error report.");
}

TEST(DeadlockDetector, HeldUpLimit)
{
	using NVel::NSystem::CDeadlockDetector;
	// Long timeouts: half the timeout. Short ones: never below one and a half passes, or every ordinary
	// pass would count as a hold-up and no stall would ever be seen.
	EXPECT_DOUBLE_EQ(CDeadlockDetector::fs_HeldUpSeconds(10.0, 1.0), 5.0);
	EXPECT_DOUBLE_EQ(CDeadlockDetector::fs_HeldUpSeconds(1.0, 1.0), 3.0);
	EXPECT_GT(CDeadlockDetector::fs_HeldUpSeconds(mc_ShortTimeout, 1.0), CDeadlockDetector::mc_PassSeconds);
}

TEST(DeadlockDetector, SteadyHeartbeatNeverAsks)
{
	CWatch Watch;
	CTestDetector Detector(Watch);
	Detector.f_Start();
	fg_Heartbeat(Detector, 5.0);
	EXPECT_FALSE(Detector.f_IsStalled());
	Detector.f_Stop(true);
	EXPECT_EQ(Watch.m_nAsked, 0);
	EXPECT_EQ(Watch.m_nRaised, 0);
}

TEST(DeadlockDetector, StallAsksOrReports)
{
	// Run side by side: each stall is seen on the second pass after the heartbeat stopped.
	struct CCase
	{
		char const *m_pName;
		int32_t m_bIsService;
		int32_t m_AskAnswer;
		LONG m_ExpectedAsked;
		LONG m_ExpectedRaised;
	};
	CCase const Cases[] = {
		{"keep waiting", 0, 0, 1, 0},
		{"create report", 0, 1, 1, 1},
		{"service", 1, 0, 0, 1},
	};
	constexpr int c_nCases = sizeof(Cases) / sizeof(Cases[0]);
	CWatch Watches[c_nCases];
	CTestDetector *pDetectors[c_nCases];
	DWORD const Start = GetTickCount();
	for (int i = 0; i < c_nCases; ++i)
	{
		Watches[i].m_bIsService = Cases[i].m_bIsService;
		Watches[i].m_AskAnswer = Cases[i].m_AskAnswer;
		pDetectors[i] = new CTestDetector(Watches[i]);
		pDetectors[i]->f_Start();
	}
	for (int i = 0; i < c_nCases; ++i)
	{
		SCOPED_TRACE(Cases[i].m_pName);
		LONG volatile const &Seen = Cases[i].m_ExpectedAsked ? Watches[i].m_nAsked : Watches[i].m_nRaised;
		EXPECT_TRUE(fg_WaitFor(Seen, 1, 10.0));
	}
	for (int i = 0; i < c_nCases; ++i)
	{
		pDetectors[i]->f_Stop(true);
		SCOPED_TRACE(Cases[i].m_pName);
		EXPECT_EQ(Watches[i].m_nAsked, Cases[i].m_ExpectedAsked);
		EXPECT_EQ(Watches[i].m_nRaised, Cases[i].m_ExpectedRaised);
		if (Watches[i].m_nAsked)
		{
			EXPECT_EQ(Watches[i].m_Title, "Vel Test is not responding");
			EXPECT_EQ(Watches[i].m_Text.rfind("Vel Test is not responding. This might be temporary.", 0), 0u);
			// Not before the timeout has passed.
			EXPECT_GE(Watches[i].m_FirstAskTick - Start, DWORD(mc_ShortTimeout * 1000));
		}
		delete pDetectors[i];
	}
}

TEST(DeadlockDetector, ReportInFlightSuppressesTheQuestion)
{
	CWatch Watch;
	CTestDetector Detector(Watch);
	CInFlightGuard InFlight(Detector.f_GetReportsInFlight());
	Detector.f_Start();
	// Passes at 0, 2 and 4 s: the stall at 4 s meets a report in flight.
	Sleep(5000);
	EXPECT_EQ(Watch.m_nAsked, 0);
	EXPECT_EQ(Watch.m_nRaised, 0);

	// The skipped stall restarted the heartbeat: once the report is over, the next question waits for a
	// whole new stall rather than coming at the very next pass.
	InFlight.f_End();
	DWORD const Ended = GetTickCount();
	EXPECT_TRUE(fg_WaitFor(Watch.m_nAsked, 1, 10.0));
	EXPECT_GE(Watch.m_FirstAskTick - Ended, 2000u);
	Detector.f_Stop(true);
	EXPECT_EQ(Watch.m_nRaised, 0);
}

TEST(DeadlockDetector, HeldUpLoopIsNoStall)
{
	// The process stood still (here: the detector's thread suspended) while the watched code was idle.
	CWatch Watch;
	CTestDetector Detector(Watch, 3.0);
	Detector.f_Start();
	fg_Heartbeat(Detector, 1.0);
	HANDLE hThread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, DWORD(Detector.f_GetThreadId()));
	ASSERT_NE(hThread, nullptr);
	SuspendThread(hThread);
	Sleep(7000);
	ResumeThread(hThread);
	CloseHandle(hThread);
	// The first pass after waking sees the long gap and discounts it; without that, the pass after it
	// (2 s later) would ask. A real stall from here on is seen only at the third pass.
	Sleep(4500);
	EXPECT_EQ(Watch.m_nAsked, 0);
	fg_Heartbeat(Detector, 0.5);
	Detector.f_Stop(true);
	EXPECT_EQ(Watch.m_nAsked, 0);
	EXPECT_EQ(Watch.m_nRaised, 0);
}

TEST(DeadlockDetector, StopEndsTheLoopAtOnce)
{
	CWatch Watch;
	CTestDetector Detector(Watch);
	Detector.f_Start();
	Sleep(200);
	DWORD Start = GetTickCount();
	NVelTest::fg_RunWithin(10.0, [&] { Detector.f_Stop(true); });
	// Far below the 2-s pass: the stop request woke the wait.
	EXPECT_LT(GetTickCount() - Start, 1500u);
	EXPECT_EQ(Detector.f_GetState(), NVel::NThread::CThread::EState_Ended);
}

TEST(DeadlockDetector, DialogTemplateHoldsItsTexts)
{
	struct CCase
	{
		std::string m_Caption;
		std::string m_Text;
	};
	std::string LongName(600, 'N');
	CCase const Cases[] = {
		{"Vel Test is not responding", "Short text"},
		// A name far beyond the 50-unit caption field and a text beyond the 2048-byte block.
		{LongName + " is not responding", LongName + " is not responding. " + LongName},
	};
	for (CCase const &Case : Cases)
	{
		NVel::umint Size = 0;
		void *pBlock = CWindowsDeadlockDetector::fs_BuildDialogTemplate(CStrNonTracked(Case.m_Text.c_str()), CStrNonTracked(Case.m_Caption.c_str()), Size);
		ASSERT_NE(pBlock, nullptr);
		EXPECT_GE(Size, CWindowsDeadlockDetector::mc_TemplateSize);
		EXPECT_LE(GlobalSize(pBlock), SIZE_T(Size) + 16);
		EXPECT_GE(GlobalSize(pBlock), SIZE_T(Size));

		// Read it back as Windows would.
		uint8_t const *pBytes = static_cast<uint8_t const *>(pBlock);
		size_t Offset = 0;
		auto fWord = [&]() -> uint16_t {
			uint16_t Value;
			memcpy(&Value, pBytes + Offset, 2);
			Offset += 2;
			EXPECT_LE(Offset, Size);
			return Value;
		};
		auto fDoubleWord = [&]() -> uint32_t {
			uint32_t Low = fWord();
			return Low | (uint32_t(fWord()) << 16);
		};
		auto fText = [&]() {
			std::string Text;
			while (uint16_t Unit = fWord())
				Text += char(Unit);
			return Text;
		};

		EXPECT_EQ(fDoubleWord(), 0x80C80080u);
		EXPECT_EQ(fDoubleWord(), 0u);
		EXPECT_EQ(fWord(), 3);
		uint16_t const DialogBox[4] = {10, 10, 200, 75};
		for (uint16_t Expected : DialogBox)
			EXPECT_EQ(fWord(), Expected);
		EXPECT_EQ(fWord(), 0); // menu
		EXPECT_EQ(fWord(), 0); // class
		EXPECT_EQ(fText(), Case.m_Caption);

		struct CItem
		{
			uint32_t m_Style;
			uint16_t m_Box[4];
			uint16_t m_Id;
			uint16_t m_Class;
			std::string m_Text;
		};
		CItem const Items[] = {
			{0x50000001, {37, 55, 60, 12}, 201, 0x0080, "Continue waiting"},
			{0x50000000, {102, 55, 60, 12}, 202, 0x0080, "Create error report"},
			{0x50000000, {7, 7, 180, 45}, 200, 0x0082, Case.m_Text},
		};
		for (CItem const &Item : Items)
		{
			Offset = (Offset + 3) & ~size_t(3);
			EXPECT_EQ(fDoubleWord(), Item.m_Style);
			EXPECT_EQ(fDoubleWord(), 0u);
			for (uint16_t Expected : Item.m_Box)
				EXPECT_EQ(fWord(), Expected);
			EXPECT_EQ(fWord(), Item.m_Id);
			EXPECT_EQ(fWord(), 0xFFFF);
			EXPECT_EQ(fWord(), Item.m_Class);
			EXPECT_EQ(fText(), Item.m_Text);
			EXPECT_EQ(fWord(), 0); // creation data
		}
		GlobalFree(pBlock);
	}
}
