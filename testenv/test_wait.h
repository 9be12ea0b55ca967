#pragma once

// Waiting helpers for tests of threads and queues: a hang fails the test within a bound instead of
// blocking the whole run. Built on plain Windows calls, not on the code under test.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace NVelTest
{
	// Runs _fWork on its own thread; when it does not finish in time the test fails and the process
	// ends, since the stuck thread cannot be recovered.
	inline void fg_RunWithin(double _Seconds, std::function<void()> _fWork)
	{
		HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		std::thread Worker([&] {
			_fWork();
			SetEvent(hDone);
		});
		if (WaitForSingleObject(hDone, DWORD(_Seconds * 1000)) != WAIT_OBJECT_0)
		{
			ADD_FAILURE() << "hung for " << _Seconds << " s";
			fflush(stdout);
			TerminateProcess(GetCurrentProcess(), 3);
		}
		Worker.join();
		CloseHandle(hDone);
	}

	// A manual-reset event that opens once a count of arrivals has come in.
	class CTestLatch
	{
	public:
		explicit CTestLatch(long _Count)
			: m_Remaining(_Count)
			, m_hEvent(CreateEventW(nullptr, TRUE, _Count <= 0, nullptr))
		{
		}
		~CTestLatch()
		{
			CloseHandle(m_hEvent);
		}
		CTestLatch(CTestLatch const &) = delete;
		CTestLatch &operator=(CTestLatch const &) = delete;

		void f_Arrive()
		{
			if (InterlockedDecrement(&m_Remaining) == 0)
				SetEvent(m_hEvent);
		}
		bool f_Wait(double _Seconds = 10.0)
		{
			return WaitForSingleObject(m_hEvent, DWORD(_Seconds * 1000)) == WAIT_OBJECT_0;
		}
		// Arrives, then waits for the others: every party is inside at once when this returns true.
		bool f_ArriveAndWait(double _Seconds = 10.0)
		{
			f_Arrive();
			return f_Wait(_Seconds);
		}

	private:
		LONG volatile m_Remaining;
		HANDLE m_hEvent;
	};

	// A barrier for a fixed number of threads, used round after round: each f_ArriveAndWait returns once
	// all have arrived in that round. Built on a critical section and a condition variable rather than
	// std::barrier, whose wait in this compiler's library (GCC 12 on Windows, where it has no futex) now
	// and then left every thread of a round waiting for good: four copies of the timer soak at once hung
	// within ten rounds each with it, and ran sixty each without a hang on this one.
	class CTestBarrier
	{
	public:
		explicit CTestBarrier(long _nThreads)
			: m_nThreads(_nThreads)
		{
			InitializeCriticalSection(&m_Lock);
			InitializeConditionVariable(&m_Released);
		}
		~CTestBarrier()
		{
			DeleteCriticalSection(&m_Lock);
		}
		CTestBarrier(CTestBarrier const &) = delete;
		CTestBarrier &operator=(CTestBarrier const &) = delete;

		void f_ArriveAndWait()
		{
			EnterCriticalSection(&m_Lock);
			long Round = m_Round;
			if (++m_nArrived == m_nThreads)
			{
				m_nArrived = 0;
				++m_Round;
				LeaveCriticalSection(&m_Lock);
				WakeAllConditionVariable(&m_Released);
				return;
			}
			while (m_Round == Round)
				SleepConditionVariableCS(&m_Released, &m_Lock, INFINITE);
			LeaveCriticalSection(&m_Lock);
		}

	private:
		CRITICAL_SECTION m_Lock;
		CONDITION_VARIABLE m_Released;
		long const m_nThreads;
		long m_nArrived = 0;
		long m_Round = 0;
	};

	// The calling thread's description as set through the system, or empty.
	inline std::string fg_GetOwnThreadDescription()
	{
		using FGetThreadDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
		auto fGet = reinterpret_cast<FGetThreadDescription>(
			reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
		wchar_t *pName = nullptr;
		if (!fGet || fGet(GetCurrentThread(), &pName) < 0 || !pName)
			return {};
		std::string Name;
		for (wchar_t const *p = pName; *p; ++p)
			Name += char(*p);
		LocalFree(pName);
		return Name;
	}
}
