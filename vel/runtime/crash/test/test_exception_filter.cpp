#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testenv/start_state_scope.h"
#include "testenv/test_wait.h"
#include "vel/core/memory/exception.h"
#include "vel/runtime/time/clock.h"
#include "vel/runtime/crash/crash_report.h"
#include "vel/runtime/crash/exception_filter.h"
#include "vel/runtime/start/start_state.h"

using namespace NVel;
using NMSVCRuntime::CCrashHandler;
using NMSVCRuntime::CReportRecord;
using NVelTest::CStartStateScope;

namespace
{
	// What the stand-in writer saw of each report.
	struct CWriterLog
	{
		// Atomic because the writer may run on another thread than the test. The plain members
		// below rely on reports running one at a time and on being read only after the report call
		// has returned.
		std::atomic<int> m_nCalls{0};
		std::atomic<int> m_nActive{0};
		std::atomic<int> m_MaxActive{0};
		std::atomic<int64_t> m_InFlightSeen{0};
		std::atomic<uint32_t> m_WriterThread{0};
		std::atomic<uint32_t> m_RaisingThread{0};
		std::atomic<bool> m_bHadThread{false};
		std::string m_ThreadName;
		EXCEPTION_RECORD m_Record = {};
		std::string m_Message;
		int32_t m_Result = -1;
		DWORD m_SleepMs = 0;
	};
	// The writer uses this without a null check, so a report may reach it only between SetUp and
	// TearDown.
	CWriterLog *g_pWriterLog = nullptr;

	int32_t fg_StandInWriter(CReportRecord &_Record, NThread::CThread *_pThread)
	{
		CWriterLog &Log = *g_pWriterLog;
		int Active = ++Log.m_nActive;
		int Max = Log.m_MaxActive.load();
		// Raises the maximum without losing a higher value from another thread. A failed exchange
		// reloads Max: with Active 2 and Max 1 it stores 2, but if another thread stored 3 first,
		// Max becomes 3 and the loop ends.
		while (Active > Max && !Log.m_MaxActive.compare_exchange_weak(Max, Active))
		{
		}
		// Read while the report is still being written; a counter raised too late or lowered too
		// early would not show 1 here.
		Log.m_InFlightSeen = __atomic_load_n(CCrashHandler::fs_GetReportsInFlightCounter(), __ATOMIC_ACQUIRE);
		Log.m_WriterThread = GetCurrentThreadId();
		Log.m_RaisingThread = _Record.m_RaisingThreadId;
		Log.m_bHadThread = _pThread != nullptr;
		if (_pThread)
			Log.m_ThreadName = _pThread->f_GetThreadNameText();
		// Copied by value, since the record lives on the stack of the function that raised the
		// report and is gone when the test looks at it.
		Log.m_Record = *_Record.m_pException->ExceptionRecord;
		Log.m_Message = NMSVCRuntime::fg_IsReportTextEmpty(_Record.m_pMessage) ? "" : _Record.m_pMessage->f_GetStrEncoded().f_GetStr();
		// The pause comes while m_nActive is still raised, so it stretches the time in which a
		// second writer would be noticed.
		if (Log.m_SleepMs)
			Sleep(Log.m_SleepMs);
		++Log.m_nCalls;
		--Log.m_nActive;
		return Log.m_Result;
	}

	int g_nReportsEnded = 0;
	void fg_CountReportsEnded()
	{
		++g_nReportsEnded;
	}

	class CReportEntryTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			g_pWriterLog = &m_Log;
			// The previous writer and hook are kept so that TearDown can put them back for later
			// tests.
			m_fOldWriter = CCrashHandler::fs_SetWriteReport(&fg_StandInWriter);
			m_fOldEnded = CCrashHandler::fs_SetReportsEndedHook(&fg_CountReportsEnded);
			g_nReportsEnded = 0;
		}
		void TearDown() override
		{
			CCrashHandler::fs_SetWriteReport(m_fOldWriter);
			CCrashHandler::fs_SetReportsEndedHook(m_fOldEnded);
			g_pWriterLog = nullptr;
		}

		int32_t f_Report(uint32_t _Code = 0xE0001234)
		{
			// Context, record and texts are all locals, so the report must be finished with them
			// before fs_ReportException returns, even when another thread writes it.
			CONTEXT Context = {};
			RtlCaptureContext(&Context);
			EXCEPTION_RECORD Record = {};
			Record.ExceptionCode = _Code;
			EXCEPTION_POINTERS Pointers = {&Record, &Context};
			NStr::CMStr Empty;
			return CCrashHandler::fs_ReportException(&Pointers, &Empty, &Empty, nullptr, 1);
		}

		CWriterLog m_Log;
		CCrashHandler::FWriteReport m_fOldWriter = nullptr;
		CCrashHandler::FReportsEnded m_fOldEnded = nullptr;
	};
}

// In this state no thread object is passed, and writer, raiser and test share one thread.
TEST_F(CReportEntryTest, BeforeStartUpFinishedTheReportRunsInlineAndIsCounted)
{
	if (!NTime::fg_GetRuntimeClock().f_IsCalibrated())
		NTime::fg_GetRuntimeClock().f_CalibrateClock(); // the heartbeat restarts only on a calibrated clock
	CStartStateScope State(NMSVCRuntime::mc_StartState_Registered);
	m_Log.m_Result = -1;
	EXPECT_EQ(f_Report(), -1);
	EXPECT_EQ(m_Log.m_nCalls, 1);
	EXPECT_FALSE(m_Log.m_bHadThread);
	EXPECT_EQ(m_Log.m_WriterThread, GetCurrentThreadId());
	EXPECT_EQ(m_Log.m_RaisingThread, GetCurrentThreadId());
	EXPECT_EQ(m_Log.m_InFlightSeen, 1);
	// The count must fall back to 0 afterwards: the deadlock detector uses the same counter and
	// holds back its question while a report is in flight.
	EXPECT_EQ(__atomic_load_n(CCrashHandler::fs_GetReportsInFlightCounter(), __ATOMIC_ACQUIRE), 0);
	EXPECT_EQ(g_nReportsEnded, 1);
}

TEST_F(CReportEntryTest, AfterStartUpTheReportRunsOnItsOwnThreadAndItsResultComesBack)
{
	CStartStateScope State(NMSVCRuntime::mc_StartState_Finished);
	// Differs from the log's default of -1, so the 0 coming back can only be the writer's result,
	// carried across from the other thread.
	m_Log.m_Result = 0;
	EXPECT_EQ(f_Report(), 0);
	EXPECT_EQ(m_Log.m_nCalls, 1);
	EXPECT_TRUE(m_Log.m_bHadThread);
	EXPECT_EQ(m_Log.m_ThreadName, "DumpExceptionsThread");
	EXPECT_NE(m_Log.m_WriterThread, GetCurrentThreadId());
	// The writer runs elsewhere, so the raising thread's id has to travel in the record; asking
	// for the current thread there would name the wrong one.
	EXPECT_EQ(m_Log.m_RaisingThread, GetCurrentThreadId());
	EXPECT_EQ(m_Log.m_InFlightSeen, 1);
	EXPECT_EQ(__atomic_load_n(CCrashHandler::fs_GetReportsInFlightCounter(), __ATOMIC_ACQUIRE), 0);
}

TEST_F(CReportEntryTest, ReportsOfSeveralThreadsRunOneAtATime)
{
	CStartStateScope State(NMSVCRuntime::mc_StartState_Finished);
	// Long enough for the four threads to overlap if nothing held them apart; m_MaxActive would
	// then rise above 1.
	m_Log.m_SleepMs = 30;
	// Bounds the wait, as a lock that is never released would otherwise hang the whole test run.
	NVelTest::fg_RunWithin(60.0, [&] {
		std::vector<std::thread> Threads;
		for (int i = 0; i < 4; ++i)
			Threads.emplace_back([&] {
				f_Report();
			});
		for (auto &Thread : Threads)
			Thread.join();
	});
	EXPECT_EQ(m_Log.m_nCalls, 4);
	EXPECT_EQ(m_Log.m_MaxActive, 1);
	EXPECT_EQ(__atomic_load_n(CCrashHandler::fs_GetReportsInFlightCounter(), __ATOMIC_ACQUIRE), 0);
}

TEST_F(CReportEntryTest, RaisedReportIsAWriteToAddressZeroAtTheCaller)
{
	CStartStateScope State(NMSVCRuntime::mc_StartState_Registered);
	NMSVCRuntime::CReportPathList Paths;
	CCrashHandler::fs_RaiseReport(NStr::CMStr("ExitProcess was called with exit code 3"), NStr::CMStr(), &Paths, 1);
	// An assertion that ends the test, because without a call the record below would still be all
	// zero and the checks would mislead.
	ASSERT_EQ(m_Log.m_nCalls, 1);
	EXPECT_EQ(m_Log.m_Record.ExceptionCode, 0xC0000005u);
	EXPECT_EQ(m_Log.m_Record.ExceptionFlags, 0u);
	ASSERT_EQ(m_Log.m_Record.NumberParameters, 2u);
	// For an access violation the first parameter is the kind of access, 1 for a write, and the
	// second is the target address.
	EXPECT_EQ(m_Log.m_Record.ExceptionInformation[0], 1u);
	EXPECT_EQ(m_Log.m_Record.ExceptionInformation[1], 0u);
	EXPECT_NE(m_Log.m_Record.ExceptionAddress, nullptr);
	EXPECT_EQ(m_Log.m_Message, "ExitProcess was called with exit code 3");

	NStr::CStrNonTracked Log;
	NMSVCRuntime::CCrashReportWriter::fs_AppendExceptionType(Log, m_Log.m_Record);
	EXPECT_STREQ(Log.f_GetStr(), "Exception type: Access violation trying to write to address: 0x0000000000000000\r\n\r\n");
}

TEST(CrashHandlerAtoms, AddressRoundTripsThroughTheBitAtoms)
{
	std::wstring Prefix = L"VelCrashTestAtom" + std::to_wstring(GetCurrentProcessId());
	EXPECT_FALSE(CCrashHandler::fs_AtomExists(Prefix.c_str()));
	EXPECT_EQ(CCrashHandler::fs_ReadAddressAtoms(Prefix.c_str()), 0u); // missing bits read as 0
	// Chosen to cover both ends: bit 63 is set, and the last digit 9 is binary 1001, so bits 0 and
	// 3 are set while bit 1 is clear. Only set bits get an atom, named by the prefix and the bit
	// number, hence 63 exists and 1 does not.
	uint64_t const Value = 0x8000'7FF6'1234'5679ull;
	CCrashHandler::fs_PublishAddressAtoms(Prefix.c_str(), Value);
	// The bare prefix is an atom too. It tells a published address from one never published, which
	// would also read as 0.
	EXPECT_TRUE(CCrashHandler::fs_AtomExists(Prefix.c_str()));
	EXPECT_EQ(CCrashHandler::fs_ReadAddressAtoms(Prefix.c_str()), Value);
	EXPECT_TRUE(CCrashHandler::fs_AtomExists((Prefix + L"63").c_str()));
	EXPECT_FALSE(CCrashHandler::fs_AtomExists((Prefix + L"1").c_str()));
}

TEST(CrashHandlerAtoms, InFlightCounterIsTheOneTheAtomsPublish)
{
	int64_t *pCounter = CCrashHandler::fs_GetReportsInFlightCounter();
	ASSERT_NE(pCounter, nullptr);
	EXPECT_TRUE(CCrashHandler::fs_AtomExists(L"VelDeadLockAtom"));
	EXPECT_EQ(reinterpret_cast<int64_t *>(CCrashHandler::fs_ReadAddressAtoms(L"VelDeadLockAtom")), pCounter);
}

TEST(CrashHandlerSharedText, SetsCopiesAndClearsEitherText)
{
	CCrashHandler::fs_SetSharedReportText(0, "first");
	// Index 7 is read back below as text 1: any index other than 0 tested here selects the second
	// text. The two bytes at the end are one character in UTF-8, which is why the stored text
	// comes back as Unicode.
	CCrashHandler::fs_SetSharedReportText(7, "second \xC3\xA9");
	EXPECT_STREQ(CCrashHandler::fs_GetReportText(0).f_GetStr(), "first");
	NStr::CStrNonTracked Second = CCrashHandler::fs_GetReportText(1);
	EXPECT_EQ(Second.f_GetType(), NStr::EStrType_Unicode);
	EXPECT_STREQ(Second.f_GetStr(), "second \xC3\xA9");
	CCrashHandler::fs_SetSharedReportText(0, "");
	EXPECT_TRUE(CCrashHandler::fs_GetReportText(0).f_IsEmpty());
	EXPECT_FALSE(CCrashHandler::fs_GetReportText(1).f_IsEmpty());
	// The texts outlive the test, so the second is emptied too, or it could turn up in a later
	// report.
	CCrashHandler::fs_SetSharedReportText(1, "");
}

namespace
{
	LONG WINAPI fg_ForeignFilter(EXCEPTION_POINTERS *)
	{
		return EXCEPTION_CONTINUE_SEARCH;
	}

	// The filter in place right now (read by replacing it with the foreign one).
	LPTOP_LEVEL_EXCEPTION_FILTER fg_TakeFilter()
	{
		// Windows returns the old filter only in exchange for a new one, so each look also
		// displaces what it finds. Of two calls in a row, the second sees the foreign filter
		// unless something restored ours in between.
		return SetUnhandledExceptionFilter(&fg_ForeignFilter);
	}
}

TEST(CrashHandlerInstallation, FilterPublishedFunctionAndDllNotificationKeepItInPlace)
{
	CCrashHandler::fs_InstallCrashHandling(nullptr);
	// Besides checking the installation, this leaves the foreign filter in place, which is the
	// state the poller has to repair below.
	EXPECT_EQ(fg_TakeFilter(), &NMSVCRuntime::fg_UnhandledExceptionFilter);
	EXPECT_TRUE(CCrashHandler::fs_AtomExists(L"VelAssertAtom"));
	EXPECT_EQ(CCrashHandler::fs_GetSharedReportTextFunction(), &CCrashHandler::fs_SetSharedReportText);
	EXPECT_EQ(reinterpret_cast<void *>(CCrashHandler::fs_ReadAddressAtoms(L"VelAssertAtom")), reinterpret_cast<void *>(&CCrashHandler::fs_SetSharedReportText));

	if (CCrashHandler::fs_IsPolling())
	{
		// No DLL-load notifications here: the poller puts the filter back within its 5 s pace.
		EXPECT_TRUE(CCrashHandler::fs_IsPollerStarted());
		bool bBack = false;
		// Up to 700 waits of 10 ms make 7 s, which leaves room beyond the 5 s pace.
		for (int i = 0; i < 700 && !bBack; ++i)
		{
			Sleep(10);
			bBack = fg_TakeFilter() == &NMSVCRuntime::fg_UnhandledExceptionFilter;
		}
		EXPECT_TRUE(bBack);
	}
	else
	{
		// A library load that replaced the filter: it is back within a few quick passes.
		HMODULE hLibrary = LoadLibraryW(L"msimg32.dll");
		ASSERT_NE(hLibrary, nullptr);
		// Two conditions because the poller may already have spent its credits by the time they
		// are read.
		EXPECT_EQ(CCrashHandler::fs_GetQuickPollCredits() > 0 || CCrashHandler::fs_IsPollerStarted(), true);
		bool bBack = false;
		for (int i = 0; i < 200 && !bBack; ++i)
		{
			Sleep(5);
			bBack = fg_TakeFilter() == &NMSVCRuntime::fg_UnhandledExceptionFilter;
		}
		EXPECT_TRUE(bBack);
		FreeLibrary(hLibrary);

		// After its 40 quick passes the poller sleeps and leaves a foreign filter alone.
		for (int i = 0; i < 600 && CCrashHandler::fs_GetQuickPollCredits() > 0; ++i)
			Sleep(10);
		EXPECT_EQ(CCrashHandler::fs_GetQuickPollCredits(), 0);
		// Lets a pass that had already begun come to its end, so that it cannot restore the filter
		// after the next line replaces it.
		Sleep(100);
		fg_TakeFilter();
		Sleep(300);
		EXPECT_EQ(fg_TakeFilter(), &fg_ForeignFilter);
	}

	// A second framework module finds the first one's function and installs nothing.
	int32_t bWasModule = NMSVCRuntime::g_bIsModule;
	NMSVCRuntime::g_bIsModule = 1;
	CCrashHandler::fs_InstallCrashHandling(nullptr);
	NMSVCRuntime::g_bIsModule = bWasModule;
	EXPECT_EQ(CCrashHandler::fs_GetSharedReportTextFunction(), &CCrashHandler::fs_SetSharedReportText);
	EXPECT_TRUE(CCrashHandler::fs_IsPolling());
	// The foreign filter set by the last look is still there, so the second installation did not
	// touch it.
	EXPECT_EQ(fg_TakeFilter(), &fg_ForeignFilter);

	CCrashHandler::fs_StopCrashHandling();
	EXPECT_FALSE(CCrashHandler::fs_IsPollerStarted());
	// Null brings back the system's default handling, so the foreign filter does not outlive the
	// test.
	SetUnhandledExceptionFilter(nullptr);
}

namespace
{
	std::string g_SeenThrowText;
	int g_nSeenThrows = 0;

	// Renders the exception type while the thrown object still lives.
	void fg_ObserveThrow(EXCEPTION_POINTERS *_pException)
	{
		++g_nSeenThrows;
		NStr::CStrNonTracked Text;
		NMSVCRuntime::CCrashReportWriter::fs_AppendExceptionType(Text, *_pException->ExceptionRecord);
		// Copied into a global because the observer runs during the throw and has no other way to
		// hand its text to the test.
		g_SeenThrowText = Text.f_GetStr();
	}

	[[gnu::noinline]] void fg_ThrowFrameworkException(int _Line)
	{
		// The line comes from the caller instead of __LINE__, so the expected text does not change
		// when this source is edited.
		throw NException::CException(NException::CException::mc_pClassName, "C:/src/thrower.cpp", _Line, "void fg_Thrower()", "it broke");
	}
}

TEST(CrashHandlerVectored, ThrowObserverSeesTheRealThrowRecords)
{
	CCrashHandler::fs_InstallVectoredHandler(nullptr);
	if (!CCrashHandler::fs_GetVectoredHandler())
		GTEST_SKIP() << "no vectored exception handlers on this system";

	// Set for the current thread alone; throws on other threads do not reach it.
	NMSVCRuntime::fg_SetThreadThrowObserver(&fg_ObserveThrow);
	try
	{
		fg_ThrowFrameworkException(42);
	}
	catch (NException::CExceptionBase const &)
	{
	}
	// Copied out now, as the next throw overwrites the shared text.
	std::string FrameworkText = g_SeenThrowText;
	try
	{
		throw 5;
	}
	catch (int)
	{
	}
	std::string IntText = g_SeenThrowText;

	// Without an observer nothing is offered.
	NMSVCRuntime::fg_SetThreadThrowObserver(nullptr);
	try
	{
		fg_ThrowFrameworkException(43);
	}
	catch (NException::CExceptionBase const &)
	{
	}
	// The handler applies to the whole process, so it is taken out before the results are checked.
	RemoveVectoredExceptionHandler(CCrashHandler::fs_GetVectoredHandler());

	// Three exceptions were thrown, but the last came after the observer was cleared, so only two
	// are counted.
	EXPECT_EQ(g_nSeenThrows, 2);
	EXPECT_EQ(FrameworkText, "Exception type: CException in void fg_Thrower()\r\nC:/src/thrower.cpp(42): it broke\r\n\r\n");
	// An int has no class name, function or message to show, so the text falls back to Unknown
	// with the exception code.
	EXPECT_EQ(IntText, "Exception type: Unknown (20474343)\r\n\r\n");
}
