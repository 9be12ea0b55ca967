#pragma once

// Host-name resolution on two worker threads ("Async Resolver Worker") that wait for queued requests.
// A request is the caller's object; the resolver holds it from f_Queue until its state shows resolved
// or failed (the request's notify object is signalled then) or until f_Cancel returns.

#include <cstdint>

#include "vel/core/threads/event_aggregate.h"
#include "vel/core/containers/linked_queue.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/threads/thread.h"
#include "vel/core/types.h"
#include "vel/core/containers/unique_pointer.h"
#include "vel/core/containers/vector.h"
#include "vel/runtime/net/socket_address.h"
#include "vel/str/mstr.h"

namespace NVel::NNet
{
	class CWindowsSocketContext;

	class CAsyncResolver
	{
	public:
		static constexpr uint32_t mc_State_Resolved = 0x1;
		static constexpr uint32_t mc_State_Failed = 0x2;
		static constexpr uint32_t mc_State_Queued = 0x4;
		static constexpr mint mc_nWorkers = 2;
		static constexpr char const *mc_pWorkerName = "Async Resolver Worker";

		class CRequest
		{
		public:
			// The notify object may be null; otherwise it must outlive the request's resolution.
			CRequest(NStr::CMStr const &_Host, NThread::CEventAutoResetAggregate *_pNotify) noexcept
				: m_Host(_Host)
				, m_pNotify(_pNotify)
			{
			}
			CRequest(CRequest const &) = delete;
			CRequest &operator=(CRequest const &) = delete;

			NStr::CMStr const &f_GetHost() const noexcept
			{
				return m_Host;
			}
			// Each read takes the request lock, so it waits for a resolution in progress to finish.
			uint32_t f_GetState();
			CSocketAddress::CPointer f_TakeAddress();
			NStr::CMStr f_GetErrorText();

		private:
			friend class CAsyncResolver;

			NStr::CMStr m_Host;
			NThread::CMutual m_Lock;
			uint32_t m_State = 0;
			CSocketAddress::CPointer m_pAddress;
			NThread::CEventAutoResetAggregate *m_pNotify;
			NStr::CMStr m_ErrorText;
			NContainer::CLinkedQueueLink m_QueueLink;
		};

		using CRequestPointer = NPtr::TCUniquePointer<CRequest>;

		// Starts both workers; _Context resolves the names.
		explicit CAsyncResolver(CWindowsSocketContext &_Context);
		// Stops and joins the workers, then destroys the requests still queued.
		~CAsyncResolver();

		CAsyncResolver(CAsyncResolver const &) = delete;
		CAsyncResolver &operator=(CAsyncResolver const &) = delete;

		// Takes a request made on the tracked heap that is not queued: state = queued, a worker is woken.
		void f_Queue(CRequest *_pRequest);
		// Gives a queued request back to the caller: true when it was still waiting (state 0 again);
		// false when it was resolved already or in progress, in which case this waits for its end.
		bool f_Cancel(CRequest *_pRequest);

		// Both queues empty.
		bool f_IsIdle();
		mint f_GetWorkerCount() const noexcept
		{
			return mint(m_Workers.f_GetLen());
		}
		// Null when both queues are sound, else what is wrong.
		char const *f_GetInvariantFault();

	private:
		using CQueue = NContainer::TCLinkedQueue<&CRequest::m_QueueLink>;

		mint fp_WorkerMain(NThread::CThreadObject &_Thread);
		void fp_Resolve(CRequest &_Request);

		CWindowsSocketContext &m_Context;
		NThread::CMutual m_Lock;
		CQueue m_Pending;
		CQueue m_InProgress;
		NThread::CEventAutoResetAggregate m_WakeEvent;
		// Last: destroyed (stopping the workers) before anything they use.
		NContainer::TCVector<NThread::CThreadObject::CPointer> m_Workers;
	};
}
