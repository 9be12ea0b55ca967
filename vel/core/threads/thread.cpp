/*
 * Drives one operating-system thread at a time for an object and allows a new start after each run
 * has ended. f_Start creates the thread under the state lock; fs_ThreadEntry then runs
 * f_ThreadMain, records the result and EState_Ended under the same lock and sets the stopped
 * event, on which f_Stop waits. The join handle outlives the run until the next f_Start, f_Stop or
 * destructor takes it, except in a self-deleting thread, which closes it itself.
 */
#include "vel/core/threads/thread.h"

#include <windows.h>

#include "vel/core/memory/exception.h"
#include "vel/runtime/threads/thread_create.h"

namespace NVel::NThread
{
	namespace
	{
		FThreadStorageInheritHook g_fThreadStorageInheritHook = nullptr;

		// Also the value of the current-process pseudo handle, so it must be neither waited on nor
		// closed; fp_JoinPrevious skips both for it.
		void *const mc_hNoWait = INVALID_HANDLE_VALUE;

		void fg_CloseUnlessPseudo(void *_hHandle) noexcept
		{
			if (_hHandle && _hHandle != mc_hNoWait)
				CloseHandle(_hHandle);
		}
	}

	FThreadStorageInheritHook fg_SetThreadStorageInheritHook(FThreadStorageInheritHook _fHook) noexcept
	{
		return __atomic_exchange_n(&g_fThreadStorageInheritHook, _fHook, __ATOMIC_ACQ_REL);
	}

	CThread::CThread()
	{
		// Manual-reset and set from the start: a wait on an object that never ran returns at once,
		// and one SetEvent releases all waiters.
		m_hStoppedEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
		if (!m_hStoppedEvent)
			NPrivate::fg_ThrowLastSystemError("Windows returned an error from CreateEventW: {}", __FILE__, __LINE__, DVelFunctionName);
	}

	CThread::~CThread()
	{
		if (f_GetState() > EState_Ended)
			CThread::f_Stop(true);
		fp_JoinPrevious();
		if (m_hStoppedEvent)
			CloseHandle(m_hStoppedEvent);
		m_hStoppedEvent = nullptr;
	}

	void CThread::f_DeleteThis()
	{
		delete this;
	}

	char const *CThread::f_GetThreadNameText()
	{
		return nullptr;
	}

	void *CThread::fp_TakeJoinHandle() noexcept
	{
		TCLock<CMutual> Lock(m_StateLock);
		void *hJoin = m_hJoin;
		m_hJoin = nullptr;
		return hJoin;
	}

	void CThread::fp_JoinPrevious() noexcept
	{
		// Taken out under the lock so that two joiners never wait on a handle the other closes.
		void *hJoin = fp_TakeJoinHandle();
		if (!hJoin)
			return;
		if (hJoin != mc_hNoWait)
			NSys::fg_Thread_Join(hJoin);
		fg_CloseUnlessPseudo(hJoin);
	}

	void CThread::f_Start(umint _Priority, umint _StackSize, umint _AffinityMask, bool _bDeleteOnExit, bool _bWaitForStart)
	{
		TCLock<CMutual> Lock(m_StateLock);
		if (m_State > EState_Ended)
			DVelThrow(NException::CException, "You cannot start a thread that is already running");

		// Joined before the reset: the old thread may have published EState_Ended but not yet
		// called SetEvent, and a late SetEvent would show the new run as stopped.
		// fp_TakeJoinHandle locks m_StateLock again here, so the lock must admit its owner twice.
		fp_JoinPrevious();
		ResetEvent(m_hStoppedEvent);
		// Drains a leftover signal, such as the last run's stop request, which would otherwise
		// pass for the start signal.
		if (_bWaitForStart)
			WaitForSingleObject(m_ThreadEvent.f_GetSemaphoreHandle(), 0);

		m_ReturnValue = 0;
		m_StarterThreadId = GetCurrentThreadId();
		m_bDeleteOnExit = _bDeleteOnExit;
		m_bWaitForStart = _bWaitForStart;

		NStr::CStr Name;
		char const *pName = f_GetThreadNameText();
		if (!pName)
		{
			Name = f_GetThreadName();
			pName = Name.f_GetStr();
		}

		uint32_t ThreadId = 0;
		try
		{
			// With the lock held, a thread that finishes at once blocks before writing
			// EState_Ended until EState_Running is stored, so the two cannot land in reverse
			// order.
			m_hThread = NSys::fg_Thread_Create(&fs_ThreadEntry, this, _Priority, _StackSize, pName, _AffinityMask, ThreadId);
		}
		catch (...)
		{
			// No run began: the object stays as idle as it was.
			SetEvent(m_hStoppedEvent);
			throw;
		}
		m_ThreadId = ThreadId;
		m_State = EState_Running;

		try
		{
			m_hJoin = NSys::fg_Thread_BeginDestroy(m_hThread);
		}
		catch (...)
		{
			// The thread runs already; its end is still seen through the stopped event.
			m_hJoin = nullptr;
		}

		if (_bWaitForStart)
			WaitForSingleObject(m_ThreadEvent.f_GetSemaphoreHandle(), INFINITE);
	}

	uint32_t CThread::fs_ThreadEntry(void *_pThis)
	{
		CThread *pThis = static_cast<CThread *>(_pThis);
		// Written before the thread was created, so read without the lock.
		if (FThreadStorageInheritHook fHook = __atomic_load_n(&g_fThreadStorageInheritHook, __ATOMIC_ACQUIRE))
			fHook(GetCurrentThreadId(), pThis->m_StarterThreadId);
		if (pThis->m_bWaitForStart)
			pThis->m_ThreadEvent.f_Signal(1);

		mint Result = pThis->f_ThreadMain();

		void *hThread;
		void *hJoin = nullptr;
		bool bDeleteOnExit;
		{
			TCLock<CMutual> Lock(pThis->m_StateLock);
			pThis->m_ReturnValue = Result;
			pThis->m_State = EState_Ended;
			hThread = pThis->m_hThread;
			pThis->m_hThread = nullptr;
			pThis->m_ThreadId = 0;
			bDeleteOnExit = pThis->m_bDeleteOnExit != 0;
			if (bDeleteOnExit)
			{
				// Taken out so that the destructor, which runs on this very thread, finds nothing
				// to join.
				hJoin = pThis->m_hJoin;
				pThis->m_hJoin = nullptr;
			}
		}

		if (bDeleteOnExit)
		{
			fg_CloseUnlessPseudo(hJoin);
			fg_CloseUnlessPseudo(hThread);
			SetEvent(pThis->m_hStoppedEvent);
			pThis->f_DeleteThis();
		}
		else
		{
			// The object may be destroyed as soon as the event is set: only locals after it.
			SetEvent(pThis->m_hStoppedEvent);
			fg_CloseUnlessPseudo(hThread);
		}
		return uint32_t(Result);
	}

	mint CThread::f_Stop(bool _bWait)
	{
		m_StateLock.f_Lock();
		switch (m_State)
		{
		case EState_NeverRun:
			m_StateLock.f_Unlock();
			return 0;
		case EState_Ended:
			m_StateLock.f_Unlock();
			fp_JoinPrevious();
			return f_GetReturnValue();
		case EState_Running:
			m_State = EState_StopRequested;
			m_ThreadEvent.f_Signal(1);
			break;
		// Stop already requested: no second signal, but this caller may still wait for the end.
		default:
			break;
		}

		// The thread waiting for itself would wait forever.
		if (!_bWait || m_ThreadId == GetCurrentThreadId())
		{
			m_StateLock.f_Unlock();
			return 0;
		}
		// Released first, because fs_ThreadEntry needs the lock to record its result and the wait
		// would otherwise never end.
		m_StateLock.f_Unlock();

		WaitForSingleObject(m_hStoppedEvent, INFINITE);
		fp_JoinPrevious();
		return f_GetReturnValue();
	}

	mint CThread::f_GetState() noexcept
	{
		TCLock<CMutual> Lock(m_StateLock);
		return m_State;
	}

	mint CThread::f_GetReturnValue()
	{
		TCLock<CMutual> Lock(m_StateLock);
		if (m_State != EState_Ended)
			DVelThrow(NException::CException, "You are trying to get a return value from a thread that isn't stopped (or has never run)");
		return m_ReturnValue;
	}

	umint CThread::f_GetThreadId() noexcept
	{
		TCLock<CMutual> Lock(m_StateLock);
		return m_ThreadId;
	}

	umint CThread::f_GetStarterThreadId() noexcept
	{
		TCLock<CMutual> Lock(m_StateLock);
		return m_StarterThreadId;
	}
}
