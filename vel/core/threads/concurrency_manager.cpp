#include "vel/core/threads/concurrency_manager.h"

#include <windows.h>

#include "vel/core/threads/event_aggregate.h"
#include "vel/core/memory/exception.h"
#include "vel/format/format.h"

namespace NVel::NConcurrency
{
	void CTimerActor::f_AddCancel(NFunctional::TCFunction<void()> &&_fCancel)
	{
		m_Cancels.f_InsertMove(_fCancel);
	}

	void CTimerActor::f_CleanUp()
	{
		NContainer::TCVector<NFunctional::TCFunction<void()>> Cancels = std::move(m_Cancels);
		for (auto &fCancel : Cancels)
			fCancel();
	}

	CConcurrencyManager::CConcurrencyManager(mint _nWorkers)
	{
		if (_nWorkers < 0)
		{
			SYSTEM_INFO Info;
			GetSystemInfo(&Info);
			_nWorkers = Info.dwNumberOfProcessors;
		}

		// A semaphore cannot have a maximum of 0; a pool without workers runs its jobs at destruction.
		m_hJobSemaphore = CreateSemaphoreW(nullptr, 0, LONG(_nWorkers > 0 ? _nWorkers : 1), nullptr);
		if (!m_hJobSemaphore)
			NThread::NPrivate::fg_ThrowLastSystemError("Windows returned an error from CreateSemaphoreW: {}", __FILE__, __LINE__, DVelFunctionName);

		try
		{
			for (mint i = 0; i < _nWorkers; ++i)
			{
				NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("VELThreadPool {}");
				Format.f_AddArgument(i);
				CWorker::CPointer pWorker = CWorker::fs_Create(Format.f_GetStr(), [this](CWorker &_Thread) { fp_RunWorker(_Thread); });
				m_Workers.f_InsertMove(pWorker);
			}
		}
		catch (...)
		{
			fp_StopWorkers();
			CloseHandle(m_hJobSemaphore);
			m_hJobSemaphore = nullptr;
			throw;
		}
	}

	CConcurrencyManager::~CConcurrencyManager()
	{
		// Wait for the actors, handing off the deletion of the pool's own ones as long as any live.
		m_ActorLock.f_Lock();
		while (!m_Actors.f_IsEmpty())
		{
			m_ActorLock.f_Unlock();

			fp_CleanUpTimerActor();

			TCActor<CConcurrentActor> ConcurrentActor;
			{
				NThread::TCLock<NThread::CMutual> Lock(m_ConcurrentActorLock);
				ConcurrentActor = std::move(m_ConcurrentActor);
			}
			if (ConcurrentActor)
				ConcurrentActor->f_StartDeletion();
			ConcurrentActor.f_Clear();

			Sleep(1);
			m_ActorLock.f_Lock();
		}
		m_ActorLock.f_Unlock();

		fp_StopWorkers();

		// Jobs queued after the workers ended run here, in order, including any they post.
		while (m_JobQueue.f_Step(true))
		{
		}

		m_TimerActor.f_Clear();
		m_ConcurrentActor.f_Clear();
		CloseHandle(m_hJobSemaphore);
		m_hJobSemaphore = nullptr;
		m_JobQueue.f_Clear();
		m_Actors.f_Clear();
	}

	void CConcurrencyManager::fp_StopWorkers() noexcept
	{
		umint nWorkers = m_Workers.f_GetLen();
		for (umint i = 0; i < nWorkers; ++i)
			m_Workers[i]->f_Stop(false);

		// One at a time: a release refused at the maximum means every worker has a wake waiting already,
		// while one release of the whole count would be refused as a whole.
		for (umint i = 0; i < nWorkers; ++i)
		{
			if (!ReleaseSemaphore(m_hJobSemaphore, 1, nullptr))
				break;
		}

		while (umint Length = m_Workers.f_GetLen())
		{
			m_Workers[Length - 1].f_Clear(); // joins the thread
			m_Workers.f_Remove(Length - 1, 1);
		}
	}

	void CConcurrencyManager::fp_RunWorker(CWorker &_Thread)
	{
		while (_Thread.f_GetState() != NThread::CThread::EState_StopRequested)
		{
			while (m_JobQueue.f_Step(true))
			{
			}
			WaitForSingleObject(m_hJobSemaphore, INFINITE);
		}
	}

	void CConcurrencyManager::fp_CleanUpTimerActor() noexcept
	{
		TCActor<CTimerActor> TimerActor;
		{
			NThread::TCLock<NThread::CMutual> Lock(m_TimerActorLock);
			TimerActor = std::move(m_TimerActor);
		}
		if (!TimerActor)
			return;

		try
		{
			TCActor<CTimerActor> ToDelete = TimerActor;
			TimerActor->f_Call([](CTimerActor &_Actor) { _Actor.f_CleanUp(); }, f_GetConcurrentActor(),
				[ToDelete = std::move(ToDelete)](TCAsyncResult<void> const &_Result) {
					try
					{
						_Result.f_Get();
					}
					catch (NException::CExceptionBase const &)
					{
						// A failed clean-up must not keep the pool from shutting down.
					}
					ToDelete->f_StartDeletion();
				});
		}
		catch (...)
		{
			// Nothing could be queued: delete without the clean-up.
			TimerActor->f_StartDeletion();
		}
	}

	CConcurrencyManager *CConcurrencyManager::fs_Create()
	{
		umint Size = sizeof(CConcurrencyManager);
		void *pBlock = NMem::CAllocator_NonTrackedHeap::f_Alloc(Size);
		try
		{
			return ::new (pBlock) CConcurrencyManager();
		}
		catch (...)
		{
			NMem::CAllocator_NonTrackedHeap::f_Free(pBlock);
			throw;
		}
	}

	void CConcurrencyManager::fs_Destroy(CConcurrencyManager *_pManager) noexcept
	{
		if (!_pManager)
			return;
		_pManager->~CConcurrencyManager();
		NMem::CAllocator_NonTrackedHeap::f_Free(_pManager);
	}

	void CConcurrencyManager::f_PostJob(NFunctional::TCFunction<void()> &&_fJob)
	{
		m_JobQueue.f_Push(std::move(_fJob));
		fp_WakeWorker();
	}

	void CConcurrencyManager::f_PostJobNode(CJobNode *_pNode) noexcept
	{
		m_JobQueue.f_Append(_pNode);
		fp_WakeWorker();
	}

	void CConcurrencyManager::fp_WakeWorker() noexcept
	{
		// Refused at the maximum: the job still runs, a worker drains the whole queue before it sleeps.
		ReleaseSemaphore(m_hJobSemaphore, 1, nullptr);
	}

	TCActor<CConcurrentActor> CConcurrencyManager::f_GetConcurrentActor()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_ConcurrentActorLock);
		if (!m_ConcurrentActor)
		{
			m_ConcurrentActor = fg_ConstructActor<CConcurrentActor>(*this);
			CConcurrentActor *pActor = m_ConcurrentActor->f_GetActor();
			pActor->m_pHolder = m_ConcurrentActor.f_Get();
			pActor->m_pPool = this;
		}
		return m_ConcurrentActor;
	}

	TCActor<CTimerActor> CConcurrencyManager::f_GetTimerActor()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_TimerActorLock);
		if (!m_TimerActor)
			m_TimerActor = fg_ConstructActor<CTimerActor>(*this);
		return m_TimerActor;
	}

	void CConcurrencyManager::f_LinkActor(CDefaultActorHolder &_Holder) noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_ActorLock);
		m_Actors.f_InsertLast(&_Holder);
	}

	void CConcurrencyManager::f_UnlinkActor(CDefaultActorHolder &_Holder) noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_ActorLock);
		_Holder.m_PoolLink.f_Unlink();
	}

	mint CConcurrencyManager::f_GetActorCount() noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_ActorLock);
		mint Count = 0;
		m_Actors.f_ForEachLink([&](NContainer::CLinkedListLink *) { ++Count; });
		return Count;
	}
}
