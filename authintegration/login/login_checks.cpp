// The logins' task threads; the rules are in the header.

#include "authintegration/login/login_checks.h"

namespace NAuthIntegration
{
	namespace
	{
		// The directory calls run on threads of their own (the LDAP connection's): a task needs little stack.
		constexpr SIZE_T mc_StackSize = 512 * 1024;
	}

	struct CLoginChecks::CShared
	{
		mutable SRWLOCK m_Lock = SRWLOCK_INIT;
		CONDITION_VARIABLE m_ThreadEnded = CONDITION_VARIABLE_INIT;
		std::deque<std::unique_ptr<CLoginTask>> m_Lookups;
		std::deque<std::unique_ptr<CLoginTask>> m_Checks;
		std::vector<std::unique_ptr<CLoginTask>> m_Done;
		std::function<void()> m_fWake;
		size_t m_nUnfinished = 0;
		int m_nThreads = 0;
		int m_nCheckThreads = 0;
		bool m_bStopped = false;
		HANDLE m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);

		~CShared()
		{
			if (m_hStop)
				CloseHandle(m_hStop);
		}

		// Under the lock: the next task a thread may take (look-ups first; a check while fewer than
		// mc_MaxCheckThreads run checks), or none.
		std::unique_ptr<CLoginTask> f_Next()
		{
			std::unique_ptr<CLoginTask> pTask;
			if (!m_Lookups.empty())
			{
				pTask = std::move(m_Lookups.front());
				m_Lookups.pop_front();
			}
			else if (!m_Checks.empty() && m_nCheckThreads < mc_MaxCheckThreads)
			{
				pTask = std::move(m_Checks.front());
				m_Checks.pop_front();
				++m_nCheckThreads;
			}
			return pTask;
		}

		void f_Queue(std::unique_ptr<CLoginTask> _pTask)
		{
			(_pTask->m_bLookup ? m_Lookups : m_Checks).push_back(std::move(_pTask));
		}
	};

	CLoginChecks::CLoginChecks(std::function<void()> _fWake)
		: m_pShared(std::make_shared<CShared>())
	{
		m_pShared->m_fWake = std::move(_fWake);
	}

	CLoginChecks::~CLoginChecks()
	{
		f_Stop();
	}

	HANDLE CLoginChecks::f_GetStopHandle() const noexcept
	{
		return m_pShared->m_hStop;
	}

	DWORD WINAPI CLoginChecks::fsp_Thread(void *_pShared)
	{
		// The thread's own reference: the object may be gone before the thread ends.
		std::shared_ptr<CShared> pShared(std::move(*static_cast<std::shared_ptr<CShared> *>(_pShared)));
		delete static_cast<std::shared_ptr<CShared> *>(_pShared);
		CShared &Shared = *pShared;
		while (true)
		{
			AcquireSRWLockExclusive(&Shared.m_Lock);
			std::unique_ptr<CLoginTask> pTask = Shared.f_Next();
			if (!pTask)
			{
				--Shared.m_nThreads;
				ReleaseSRWLockExclusive(&Shared.m_Lock);
				WakeAllConditionVariable(&Shared.m_ThreadEnded);
				return 0;
			}
			bool const bCheck = !pTask->m_bLookup;
			ReleaseSRWLockExclusive(&Shared.m_Lock);

			pTask->f_RunAside();
			pTask->m_bRan = true;

			AcquireSRWLockExclusive(&Shared.m_Lock);
			if (bCheck)
				--Shared.m_nCheckThreads;
			Shared.m_Done.push_back(std::move(pTask));
			std::function<void()> fWake = Shared.m_fWake;
			ReleaseSRWLockExclusive(&Shared.m_Lock);
			if (fWake)
				fWake();
		}
	}

	void CLoginChecks::f_Submit(std::unique_ptr<CLoginTask> _pTask)
	{
		CShared &Shared = *m_pShared;
		AcquireSRWLockExclusive(&Shared.m_Lock);
		++Shared.m_nUnfinished;
		if (Shared.m_bStopped)
		{
			// Nothing runs after the stop: handed back unrun at once.
			Shared.m_Done.push_back(std::move(_pTask));
			ReleaseSRWLockExclusive(&Shared.m_Lock);
			return;
		}
		bool const bLookup = _pTask->m_bLookup;
		_pTask->m_QueuedAt = GetTickCount64();
		Shared.f_Queue(std::move(_pTask));
		// A check beyond the checks' threads waits for one of them; a look-up gets a thread while any is left.
		bool bStart = Shared.m_nThreads < mc_MaxThreads && (bLookup || Shared.m_nCheckThreads < mc_MaxCheckThreads);
		if (bStart)
			++Shared.m_nThreads;
		ReleaseSRWLockExclusive(&Shared.m_Lock);
		if (!bStart)
			return;
		auto *pReference = new std::shared_ptr<CShared>(m_pShared);
		HANDLE hThread = CreateThread(nullptr, mc_StackSize, &fsp_Thread, pReference, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
		if (hThread)
		{
			CloseHandle(hThread);
			return;
		}
		delete pReference;
		AcquireSRWLockExclusive(&Shared.m_Lock);
		--Shared.m_nThreads;
		// No thread could be had: the task waits for a running thread, or, with none, runs here.
		bool bNone = Shared.m_nThreads == 0;
		std::unique_ptr<CLoginTask> pTask;
		if (bNone)
			pTask = Shared.f_Next();
		ReleaseSRWLockExclusive(&Shared.m_Lock);
		if (pTask)
		{
			bool const bCheck = !pTask->m_bLookup;
			pTask->f_RunAside();
			pTask->m_bRan = true;
			AcquireSRWLockExclusive(&Shared.m_Lock);
			if (bCheck)
				--Shared.m_nCheckThreads;
			Shared.m_Done.push_back(std::move(pTask));
			ReleaseSRWLockExclusive(&Shared.m_Lock);
		}
	}

	std::vector<std::unique_ptr<CLoginTask>> CLoginChecks::f_TakeDone()
	{
		CShared &Shared = *m_pShared;
		AcquireSRWLockExclusive(&Shared.m_Lock);
		std::vector<std::unique_ptr<CLoginTask>> Done = std::move(Shared.m_Done);
		Shared.m_Done.clear();
		Shared.m_nUnfinished -= Done.size();
		ReleaseSRWLockExclusive(&Shared.m_Lock);
		return Done;
	}

	size_t CLoginChecks::f_GetUnfinished() const
	{
		AcquireSRWLockShared(&m_pShared->m_Lock);
		size_t n = m_pShared->m_nUnfinished;
		ReleaseSRWLockShared(&m_pShared->m_Lock);
		return n;
	}

	int CLoginChecks::f_GetThreads() const
	{
		AcquireSRWLockShared(&m_pShared->m_Lock);
		int n = m_pShared->m_nThreads;
		ReleaseSRWLockShared(&m_pShared->m_Lock);
		return n;
	}

	int CLoginChecks::f_GetCheckThreads() const
	{
		AcquireSRWLockShared(&m_pShared->m_Lock);
		int n = m_pShared->m_nCheckThreads;
		ReleaseSRWLockShared(&m_pShared->m_Lock);
		return n;
	}

	bool CLoginChecks::f_Stop()
	{
		CShared &Shared = *m_pShared;
		SetEvent(Shared.m_hStop);
		AcquireSRWLockExclusive(&Shared.m_Lock);
		// Stopped before (the owner's stop, then the destructor): the threads had their seconds then, and a
		// second wait would double the stop (10 s with a step that does not end, seen on two cores).
		bool const bStoppedBefore = Shared.m_bStopped;
		Shared.m_bStopped = true;
		for (auto *pQueue : {&Shared.m_Lookups, &Shared.m_Checks})
		{
			while (!pQueue->empty())
			{
				Shared.m_Done.push_back(std::move(pQueue->front()));
				pQueue->pop_front();
			}
		}
		ULONGLONG const Deadline = GetTickCount64() + (bStoppedBefore ? 0 : ULONGLONG(mc_StopWaitSeconds * 1000.0));
		while (Shared.m_nThreads > 0)
		{
			ULONGLONG Now = GetTickCount64();
			if (Now >= Deadline)
				break;
			SleepConditionVariableSRW(&Shared.m_ThreadEnded, &Shared.m_Lock, DWORD(Deadline - Now), 0);
		}
		bool bAllEnded = Shared.m_nThreads == 0;
		// A thread still running must not call its owner back once the owner has gone.
		if (!bAllEnded)
			Shared.m_fWake = nullptr;
		ReleaseSRWLockExclusive(&Shared.m_Lock);
		return bAllEnded;
	}
}
