#pragma once

// The framework's thread pool: one worker per processor, a first-in first-out job queue fed through a
// counting semaphore, and the register of live actors whose queues the jobs run. At most one exists
// per process; the system object creates it on first request and destroys it at exit.

#include "vel/core/threads/actor.h"
#include "vel/core/containers/function.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/core/containers/linked_list.h"
#include "vel/core/threads/message_queue.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/threads/thread.h"
#include "vel/core/types.h"
#include "vel/core/containers/vector.h"

namespace NVel::NConcurrency
{
	// The pool's own actor: runs what is posted to it, and receives the reports of the pool's calls.
	class CConcurrentActor
	{
	public:
		CActorHolder *m_pHolder = nullptr;
		CConcurrencyManager *m_pPool = nullptr;
	};

	// The pool's timer actor. It keeps cancel operations of registrations made on it; the clean-up at
	// pool shutdown runs each of them once.
	class CTimerActor
	{
	public:
		void f_AddCancel(NFunctional::TCFunction<void()> &&_fCancel);
		// Runs every cancel operation once, in the order added, and forgets them.
		void f_CleanUp();
		mint f_GetCancelCount() const noexcept
		{
			return mint(m_Cancels.f_GetLen());
		}

	private:
		NContainer::TCVector<NFunctional::TCFunction<void()>> m_Cancels;
	};

	class CConcurrencyManager
	{
	public:
		struct CJobTag;
		using CJobQueue = TCMessageQueue<CJobTag>;
		using CJobNode = CJobQueue::CNode;
		using CWorker = NThread::CThreadObjectNonTracked;
		using CActorList = NContainer::TCLinkedList<&CDefaultActorHolder::m_PoolLink>;

		// The worker count when none is given: the processors the system reports.
		static constexpr mint mc_nWorkersFromSystem = -1;

		// Starts the workers, named "VELThreadPool 0" upwards. Throws CExceptionSystemImplementation when
		// the semaphore or a thread cannot be created and CExceptionMemory when memory runs out; whatever
		// was started is stopped again then.
		explicit CConcurrencyManager(mint _nWorkers = mc_nWorkersFromSystem);
		// Waits until every actor is gone (handing off the pool's own actors' deletion), stops and joins the
		// workers, then runs the jobs still queued on the calling thread.
		~CConcurrencyManager();

		CConcurrencyManager(CConcurrencyManager const &) = delete;
		CConcurrencyManager &operator=(CConcurrencyManager const &) = delete;

		// The system object's pair: a pool on the non-tracked heap, and its destruction.
		static CConcurrencyManager *fs_Create();
		static void fs_Destroy(CConcurrencyManager *_pManager) noexcept;

		// Queues a job and wakes one worker. Throws CExceptionMemory (function untouched) when no node can be had.
		void f_PostJob(NFunctional::TCFunction<void()> &&_fJob);
		// Queues a node made with CJobNode::fs_New; never fails.
		void f_PostJobNode(CJobNode *_pNode) noexcept;

		// A new reference to the pool's concurrent actor, created on first request.
		TCActor<CConcurrentActor> f_GetConcurrentActor();
		// A new reference to the pool's timer actor, created on first request.
		TCActor<CTimerActor> f_GetTimerActor();

		// Actor holders link themselves in at creation and out in their destructors.
		void f_LinkActor(CDefaultActorHolder &_Holder) noexcept;
		void f_UnlinkActor(CDefaultActorHolder &_Holder) noexcept;

		// Diagnostics.
		mint f_GetWorkerCount() const noexcept
		{
			return mint(m_Workers.f_GetLen());
		}
		CWorker &f_GetWorker(mint _Index)
		{
			return *m_Workers[umint(_Index)];
		}
		mint f_GetActorCount() noexcept;
		bool f_IsJobQueueEmpty() noexcept
		{
			return m_JobQueue.f_IsEmpty();
		}

	private:
		void fp_RunWorker(CWorker &_Thread);
		void fp_WakeWorker() noexcept;
		// Stop request to every worker, one wake each, then each joined and destroyed, last first.
		void fp_StopWorkers() noexcept;
		void fp_CleanUpTimerActor() noexcept;

		NThread::CMutual m_ActorLock;
		CActorList m_Actors;
		CJobQueue m_JobQueue;
		void *m_hJobSemaphore = nullptr;
		NContainer::TCVector<CWorker::CPointer, NMem::CAllocator_NonTrackedHeap> m_Workers;
		NThread::CMutual m_ConcurrentActorLock;
		TCActor<CConcurrentActor> m_ConcurrentActor;
		NThread::CMutual m_TimerActorLock;
		TCActor<CTimerActor> m_TimerActor;
	};

	// A holder on _Pool over a new object of t_CActor built from _Args.
	template <typename t_CActor, typename... tp_CArgs>
	TCActor<t_CActor> fg_ConstructActor(CConcurrencyManager &_Pool, tp_CArgs &&...p_Args)
	{
		return TCActorInternal<t_CActor>::fs_Create(_Pool, NPtr::TCUniquePointer<t_CActor>::fs_Make(std::forward<tp_CArgs>(p_Args)...));
	}
}
