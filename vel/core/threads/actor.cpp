#include "vel/core/threads/actor.h"

#include "vel/core/threads/concurrency_manager.h"

namespace NVel::NConcurrency
{
	// A pool job that runs one of a holder's queues; it holds a reference to the holder.
	struct CActorJob
	{
		CActorHolder *m_pHolder;
		bool m_bReports;

		CActorJob(CActorHolder *_pHolder, bool _bReports) noexcept
			: m_pHolder(_pHolder)
			, m_bReports(_bReports)
		{
			m_pHolder->f_AddRef();
		}
		CActorJob(CActorJob &&_Other) noexcept
			: m_pHolder(std::exchange(_Other.m_pHolder, nullptr))
			, m_bReports(_Other.m_bReports)
		{
		}
		CActorJob(CActorJob const &) = delete;
		CActorJob &operator=(CActorJob const &) = delete;
		~CActorJob()
		{
			if (CActorHolder *pHolder = std::exchange(m_pHolder, nullptr))
			{
				if (pHolder->fp_Release() == 1)
					CActorHolder::fs_Destroy(pHolder);
			}
		}

		void operator()()
		{
			if (m_bReports)
				m_pHolder->f_RunReports();
			else
				m_pHolder->f_RunCalls();
		}
	};

	// Rides in the call queue; whoever destroys it while armed performs the deletion, so the object goes
	// after every call queued before it.
	struct CActorDeletionGuard
	{
		CDefaultActorHolder *m_pHolder;
		uint32_t m_bArmed;

		explicit CActorDeletionGuard(CDefaultActorHolder *_pHolder) noexcept
			: m_pHolder(_pHolder)
			, m_bArmed(1)
		{
		}
		CActorDeletionGuard(CActorDeletionGuard &&_Other) noexcept
			: m_pHolder(_Other.m_pHolder)
			, m_bArmed(std::exchange(_Other.m_bArmed, 0))
		{
		}
		CActorDeletionGuard(CActorDeletionGuard const &) = delete;
		CActorDeletionGuard &operator=(CActorDeletionGuard const &) = delete;
		~CActorDeletionGuard()
		{
			if (m_bArmed)
				m_pHolder->fp_PerformDeletion();
		}

		void operator()() noexcept
		{
		}
	};

	namespace
	{
		// Pops until the queue is empty; a message runs only while the actor object lives. True when any was popped.
		bool fg_DrainMessages(CActorMessageQueue &_Queue, CDefaultActorHolder const &_Holder)
		{
			bool bPopped = false;
			for (;;)
			{
				bool bObject = _Holder.f_HasActorObject();
				CActorMessageQueue::CNode *pNode = _Queue.f_Pop();
				if (!pNode)
					return bPopped;
				bPopped = true;
				CActorMessageQueue::CNode::COwner Owner(pNode);
				if (bObject)
					pNode->m_fFunction();
			}
		}
	}

	void CActorHolder::fs_Destroy(CActorHolder *_pHolder) noexcept
	{
		void *pBlock = dynamic_cast<void *>(_pHolder);
		_pHolder->~CActorHolder();
		NMem::CAllocator_Heap::f_Free(pBlock);
	}

	CDefaultActorHolder::CDefaultActorHolder(CConcurrencyManager &_Pool, void *_pActorObject, FDestroyObject _fDestroyObject)
		: CActorHolder(1)
		, m_pPool(&_Pool)
		, m_pActorObject(_pActorObject)
		, m_fDestroyObject(_fDestroyObject)
	{
		_Pool.f_LinkActor(*this);
	}

	CDefaultActorHolder::~CDefaultActorHolder()
	{
		if (void *pObject = __atomic_exchange_n(&m_pActorObject, nullptr, __ATOMIC_ACQ_REL))
			m_fDestroyObject(pObject);
		// Whatever is discarded here runs its destroy: pending reports still reach their callers.
		m_ReportQueue.f_Clear();
		m_CallQueue.f_Clear();
		m_pPool->f_UnlinkActor(*this);
	}

	void CDefaultActorHolder::fp_Post(CActorMessageQueue &_Queue, NFunctional::TCFunction<void()> &&_fFunction, bool _bReports)
	{
		// The job node first: once the message is queued nothing may fail, or it would wait for the next post.
		CConcurrencyManager::CJobNode *pJob = CConcurrencyManager::CJobNode::fs_New(CActorJob(this, _bReports));
		CActorMessageQueue::CNode *pMessage;
		try
		{
			pMessage = CActorMessageQueue::CNode::fs_New(std::move(_fFunction));
		}
		catch (...)
		{
			CConcurrencyManager::CJobNode::fs_Delete(pJob);
			throw;
		}
		_Queue.f_Append(pMessage);
		m_pPool->f_PostJobNode(pJob);
	}

	void CDefaultActorHolder::f_PostCall(NFunctional::TCFunction<void()> &&_fFunction)
	{
		fp_Post(m_CallQueue, std::move(_fFunction), false);
	}

	void CDefaultActorHolder::f_PostReport(NFunctional::TCFunction<void()> &&_fFunction)
	{
		fp_Post(m_ReportQueue, std::move(_fFunction), true);
	}

	bool CDefaultActorHolder::f_StepCall(bool _bRun)
	{
		return m_CallQueue.f_Step(_bRun);
	}

	bool CDefaultActorHolder::f_StepReport(bool _bRun)
	{
		return m_ReportQueue.f_Step(_bRun);
	}

	bool CDefaultActorHolder::f_IsCallQueueEmpty()
	{
		return m_CallQueue.f_IsEmpty();
	}

	void CDefaultActorHolder::f_RunCalls()
	{
		for (;;)
		{
			// Another runner has the queue: it looks at the queue again after letting go.
			if (!m_RunLock.f_TryLock())
				return;
			{
				// A throwing call leaves through here with the run lock released.
				struct CUnlock
				{
					NThread::CMutual &m_Lock;
					~CUnlock()
					{
						m_Lock.f_Unlock();
					}
				} Unlock{m_RunLock};

				fg_DrainMessages(m_CallQueue, *this);
			}
			// A post whose runner found the lock taken during our last empty pass is seen here.
			if (m_CallQueue.f_IsEmpty())
				return;
		}
	}

	void CDefaultActorHolder::f_RunReports()
	{
		bool bPopped;
		do
		{
			CActorRWLock::CSharedLock Lock(m_RWLock);
			bPopped = fg_DrainMessages(m_ReportQueue, *this);
		}
		while (bPopped);
	}

	mint CDefaultActorHolder::fp_Release() noexcept
	{
		mint Old = m_RefCount.f_Decrement();
		if (Old == 2)
		{
			// Only the object's own reference is left.
			mint Expected = EDeletionState_Alive;
			if (__atomic_compare_exchange_n(&m_DeletionState, &Expected, mint(EDeletionState_HandedOff), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
				fp_HandOffDeletion(); // may destroy this holder: no member access after it
		}
		return Old;
	}

	bool CDefaultActorHolder::f_StartDeletion() noexcept
	{
		mint Expected = EDeletionState_Alive;
		if (!__atomic_compare_exchange_n(&m_DeletionState, &Expected, mint(EDeletionState_HandedOff), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return false;
		// Our own reference keeps the holder alive through the hand-off, even when it deletes at once.
		CActorHandle Self(this);
		fp_HandOffDeletion();
		return true;
	}

	void CDefaultActorHolder::fp_HandOffDeletion() noexcept
	{
		NFunctional::TCFunction<void()> fGuard(CActorDeletionGuard{this});
		try
		{
			f_PostCall(std::move(fGuard));
		}
		catch (...)
		{
			// Not queued: the guard is still armed in fGuard and deletes at once when it goes.
		}
	}

	void CDefaultActorHolder::fp_PerformDeletion() noexcept
	{
		bool bLast = false;
		{
			CActorRWLock::CExclusiveLock Lock(m_RWLock);
			if (void *pObject = __atomic_exchange_n(&m_pActorObject, nullptr, __ATOMIC_ACQ_REL))
			{
				m_fDestroyObject(pObject);
				__atomic_store_n(&m_DeletionState, mint(EDeletionState_Destroyed), __ATOMIC_SEQ_CST);
				bLast = fp_Release() == 1;
			}
		}
		// Only when nothing else held a reference (a deletion that could not be queued): the holder goes
		// here, outside its own lock.
		if (bLast)
			fs_Destroy(this);
	}

	namespace NPrivate
	{
		void fg_BuildReportFunctionText(char const *_pTypeName, char *o_pBuffer, mint _BufferSize) noexcept
		{
			char const *pParts[] = {"NVel::NConcurrency::TCActorInternal<", _pTypeName, ">::f_Call::CReportLocal::~CReportLocal"};
			mint Position = 0;
			for (char const *pPart : pParts)
			{
				for (; *pPart && Position < _BufferSize - 1; ++pPart)
					o_pBuffer[Position++] = *pPart;
			}
			o_pBuffer[Position] = 0;
		}

		CCapturedException fg_CaptureActorDeleted(char const *_pFunction) noexcept
		{
			try
			{
				// The place the crash texts and logs have always named for this failure.
				return CCapturedException::fs_Capture(CExceptionActorDeleted(
					CExceptionActorDeleted::mc_pClassName, "core/general/vel_concurrency_manager", 3776, _pFunction, "Actor called has been deleted"));
			}
			catch (...)
			{
				return {};
			}
		}
	}
}
