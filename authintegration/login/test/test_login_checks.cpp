// The login checks: queued tasks come back unrun at a stop, a task that heeds the stop handle ends at once,
// and one that does not is waited for a few seconds once, not again when the object goes; look-ups go
// before checks and always find a thread.

#include "authintegration/login/login_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace NAuthIntegration;

namespace
{
	// Waits _Milliseconds, or until _hStop is signalled when one is given.
	class CWaitTask : public CLoginTask
	{
	public:
		CWaitTask(HANDLE _hStop, DWORD _Milliseconds, std::atomic<int> &_nStarted, std::atomic<int> &_nEnded)
			: m_hStop(_hStop)
			, m_Milliseconds(_Milliseconds)
			, m_nStarted(_nStarted)
			, m_nEnded(_nEnded)
		{
		}
		void f_RunAside() noexcept override
		{
			++m_nStarted;
			if (m_hStop)
				WaitForSingleObject(m_hStop, m_Milliseconds);
			else
				Sleep(m_Milliseconds);
			++m_nEnded;
		}

	private:
		HANDLE m_hStop;
		DWORD m_Milliseconds;
		std::atomic<int> &m_nStarted;
		std::atomic<int> &m_nEnded;
	};

	void fg_WaitStarted(std::atomic<int> const &_nStarted, int _n)
	{
		for (int i = 0; i < 3000 && _nStarted.load() < _n; ++i)
			Sleep(10);
		ASSERT_GE(_nStarted.load(), _n) << "the tasks did not start";
	}
}

TEST(LoginChecks, StopEndsTasksThatHeedItAndHandsQueuedOnesBack)
{
	std::atomic<int> nStarted{0}, nEnded{0};
	CLoginChecks Checks([] {});
	for (int i = 0; i < 4; ++i)
		Checks.f_Submit(std::make_unique<CWaitTask>(Checks.f_GetStopHandle(), 60000, nStarted, nEnded));
	fg_WaitStarted(nStarted, 4);
	EXPECT_TRUE(Checks.f_Stop());
	EXPECT_EQ(nEnded.load(), 4);
	EXPECT_EQ(Checks.f_GetThreads(), 0);
	auto Done = Checks.f_TakeDone();
	EXPECT_EQ(Done.size(), 4u);
	for (auto const &pTask : Done)
		EXPECT_TRUE(pTask->m_bRan);
}

// A task that ignores the stop outlives the stop's wait; the object then goes without waiting for it a
// second time (the owner's stop and the destructor once made a stop twice that wait).
TEST(LoginChecks, TaskThatIgnoresTheStopIsWaitedForOnce)
{
	std::atomic<int> nStarted{0}, nEnded{0};
	DWORD const TaskMs = DWORD(CLoginChecks::mc_StopWaitSeconds * 1000.0) + 4000;
	{
		CLoginChecks Checks([] {});
		Checks.f_Submit(std::make_unique<CWaitTask>(nullptr, TaskMs, nStarted, nEnded));
		fg_WaitStarted(nStarted, 1);
		EXPECT_FALSE(Checks.f_Stop()) << "the task ended within the stop's wait";
		EXPECT_EQ(nEnded.load(), 0);
	}
	// The destructor did not wait the task out: it is still running, and ends on its own.
	EXPECT_EQ(nEnded.load(), 0) << "the destructor waited for the task again";
	for (int i = 0; i < 1500 && nEnded.load() == 0; ++i)
		Sleep(10);
	EXPECT_EQ(nEnded.load(), 1);
}

// A wave of password checks that hold their threads (each waits for its server) takes at most the checks'
// share of the threads; a look-up submitted behind them gets a thread at once and runs while they wait,
// and the queued checks run as the first ones end.
TEST(LoginChecks, LookUpGetsAThreadWhileChecksHoldTheirs)
{
	std::atomic<int> nStarted{0}, nEnded{0};
	HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	CLoginChecks Checks([] {});
	int const nChecks = CLoginChecks::mc_MaxThreads + 8;
	for (int i = 0; i < nChecks; ++i)
		Checks.f_Submit(std::make_unique<CWaitTask>(hRelease, 60000, nStarted, nEnded));
	fg_WaitStarted(nStarted, CLoginChecks::mc_MaxCheckThreads);
	EXPECT_EQ(Checks.f_GetCheckThreads(), CLoginChecks::mc_MaxCheckThreads);
	EXPECT_EQ(nStarted.load(), CLoginChecks::mc_MaxCheckThreads) << "more checks ran than their share of the threads";

	std::atomic<int> nLookupStarted{0}, nLookupEnded{0};
	auto pLookup = std::make_unique<CWaitTask>(nullptr, 0, nLookupStarted, nLookupEnded);
	pLookup->m_bLookup = true;
	Checks.f_Submit(std::move(pLookup));
	for (int i = 0; i < 3000 && nLookupEnded.load() == 0; ++i)
		Sleep(10);
	EXPECT_EQ(nLookupEnded.load(), 1) << "the look-up waited behind the checks";
	EXPECT_EQ(nEnded.load(), 0);

	SetEvent(hRelease);
	for (int i = 0; i < 6000 && nEnded.load() < nChecks; ++i)
		Sleep(10);
	EXPECT_EQ(nEnded.load(), nChecks);
	EXPECT_TRUE(Checks.f_Stop());
	EXPECT_EQ(Checks.f_TakeDone().size(), size_t(nChecks + 1));
	CloseHandle(hRelease);
}
