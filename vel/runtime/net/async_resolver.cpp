/*
 * Resolves host names on worker threads. f_Queue resets a request and appends it to the pending
 * queue; a worker moves it to the in-progress queue, keeps its lock while it resolves, stores an
 * address or an error text, and signals the notify object if there is one. The resolver's lock
 * guards both queues, and the lock in a request guards its results. A request that is still
 * waiting can be cancelled at once, otherwise f_Cancel waits for the worker to finish.
 */
#include "vel/runtime/net/async_resolver.h"

#include <windows.h>

#include "vel/core/memory/exception_net.h"
#include "vel/runtime/net/socket_context.h"

namespace NVel::NNet
{
	uint32_t CAsyncResolver::CRequest::f_GetState()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		return m_State;
	}

	CSocketAddress::CPointer CAsyncResolver::CRequest::f_TakeAddress()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		return static_cast<CSocketAddress::CPointer &&>(m_pAddress);
	}

	NStr::CMStr CAsyncResolver::CRequest::f_GetErrorText()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		return m_ErrorText;
	}

	CAsyncResolver::CAsyncResolver(CWindowsSocketContext &_Context)
		: m_Context(_Context)
	{
		m_Workers.f_SetLen(mc_nWorkers, true);
		for (mint i = 0; i < mc_nWorkers; ++i)
		{
			m_Workers.f_GetArray()[i] = NThread::CThreadObject::fs_Create(
				NStr::CStr(mc_pWorkerName), [this](NThread::CThreadObject &_Thread) { return fp_WorkerMain(_Thread); },
				NThread::CThread::mc_PriorityNormal);
		}
	}

	CAsyncResolver::~CAsyncResolver()
	{
		// Both are asked first, so they end together.
		for (auto &pWorker : m_Workers)
		{
			if (pWorker)
				pWorker->f_Stop(false);
		}
		for (auto &pWorker : m_Workers)
		{
			if (pWorker)
				pWorker->f_Stop(true);
		}
		m_Workers.f_SetLen(0);

		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		while (CRequest *pRequest = m_Pending.f_PopFirst())
			CRequestPointer Delete(pRequest);
		// A worker finishes its request before it looks at its stop request: nothing is in progress now.
		m_InProgress.f_Clear();
	}

	void CAsyncResolver::f_Queue(CRequest *_pRequest)
	{
		{
			// Resolver lock first, then the request's. A worker takes the resolver lock while it
			// holds the lock of its request, so a request still in progress must not be queued
			// again: the two threads would wait for each other.
			NThread::TCLock<NThread::CMutual> Lock(m_Lock);
			{
				NThread::TCLock<NThread::CMutual> RequestLock(_pRequest->m_Lock);
				_pRequest->m_State = mc_State_Queued;
				_pRequest->m_pAddress.f_Clear();
				_pRequest->m_ErrorText = NStr::CMStr();
			}
			m_Pending.f_PushLast(_pRequest);
		}
		m_WakeEvent.f_Signal(1);
	}

	bool CAsyncResolver::f_Cancel(CRequest *_pRequest)
	{
		{
			NThread::TCLock<NThread::CMutual> Lock(m_Lock);
			if (m_Pending.f_Remove(_pRequest))
			{
				// Still waiting: no worker has its lock.
				NThread::TCLock<NThread::CMutual> RequestLock(_pRequest->m_Lock);
				_pRequest->m_State = 0;
				return true;
			}
		}
		// A worker holds the request lock for as long as it resolves.
		NThread::TCLock<NThread::CMutual> RequestLock(_pRequest->m_Lock);
		return false;
	}

	bool CAsyncResolver::f_IsIdle()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		// The move from one queue to the other happens under this same lock, so a request on its
		// way to a worker is not missed.
		return m_Pending.f_IsEmpty() && m_InProgress.f_IsEmpty();
	}

	char const *CAsyncResolver::f_GetInvariantFault()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		if (char const *pFault = m_Pending.f_GetInvariantFault())
			return pFault;
		return m_InProgress.f_GetInvariantFault();
	}

	// Runs with the request's lock held by the worker and the queued bit already cleared, so on
	// return the state is either resolved or failed, not both.
	void CAsyncResolver::fp_Resolve(CRequest &_Request)
	{
		try
		{
			_Request.m_pAddress = m_Context.f_ResolveAddress(_Request.m_Host);
			_Request.m_State |= mc_State_Resolved;
		}
		catch (NException::CExceptionBase const &_Exception)
		{
			// Out of memory included: a worker must not end on a request.
			_Request.m_pAddress.f_Clear();
			_Request.m_ErrorText = _Exception.f_GetErrorStr();
			_Request.m_State |= mc_State_Failed;
		}
	}

	mint CAsyncResolver::fp_WorkerMain(NThread::CThreadObject &_Thread)
	{
		m_WakeEvent.f_AddAggregate(_Thread.f_GetThreadEvent());
		while (_Thread.f_GetState() != NThread::CThread::EState_StopRequested)
		{
			CRequest *pRequest;
			{
				NThread::TCLock<NThread::CMutual> Lock(m_Lock);
				pRequest = m_Pending.f_PopFirst();
				if (pRequest)
				{
					m_InProgress.f_PushLast(pRequest);
					// Locked before the resolver lock is released. Otherwise f_Cancel could miss
					// the request in the pending queue, get its lock at once and return while the
					// resolution is about to start.
					pRequest->m_Lock.f_Lock();
					pRequest->m_State &= ~mc_State_Queued;
				}
			}
			if (!pRequest)
			{
				// There is no timeout, so a stop request has to signal this event just as new work
				// does; the loop then looks at both again.
				WaitForSingleObject(_Thread.f_GetThreadEvent().f_GetSemaphoreHandle(), INFINITE);
				continue;
			}

			fp_Resolve(*pRequest);
			{
				// Out of the in-progress queue before the caller may take the request back.
				NThread::TCLock<NThread::CMutual> Lock(m_Lock);
				m_InProgress.f_Remove(pRequest);
			}
			if (pRequest->m_pNotify)
				pRequest->m_pNotify->f_Signal(1);
			// The last touch of the request: once it is unlocked, a waiting reader or f_Cancel
			// goes on and the caller may destroy it.
			pRequest->m_Lock.f_Unlock();
		}
		return 0;
	}
}
