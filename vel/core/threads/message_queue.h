#pragma once

// First-in first-out queue of stored functions: the thread pool's job queue and each actor's call and
// report queues. Nodes come from a fixed-size static pool per node kind, so posting allocates no heap
// block in the steady state.

#include <new>
#include <utility>

#include "vel/core/containers/function.h"
#include "vel/core/containers/linked_queue.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/containers/static_pool.h"
#include "vel/core/types.h"

namespace NVel::NConcurrency
{
	// t_CTag gives each kind of node its own pool.
	template <typename t_CTag>
	struct TCMessageNode
	{
		NContainer::CLinkedQueueLink m_Link;
		NFunctional::TCFunction<void()> m_fFunction;

		using CPool = NMem::TCStaticPoolAllocator<TCMessageNode>;

		// Throws CExceptionMemory when the pool cannot grow; the function is left untouched then.
		static TCMessageNode *fs_New(NFunctional::TCFunction<void()> &&_fFunction)
		{
			void *pItem = CPool::fs_AllocItem();
			return ::new (pItem) TCMessageNode{{}, std::move(_fFunction)};
		}

		// Destroys the function first: its destroy may post again, even into the same queue.
		static void fs_Delete(TCMessageNode *_pNode) noexcept
		{
			_pNode->~TCMessageNode();
			CPool::fs_FreeItem(_pNode);
		}

		// Frees a popped node when the scope ends, also when its function throws.
		class COwner
		{
		public:
			explicit COwner(TCMessageNode *_pNode) noexcept
				: m_pNode(_pNode)
			{
			}
			~COwner()
			{
				fs_Delete(m_pNode);
			}
			COwner(COwner const &) = delete;
			COwner &operator=(COwner const &) = delete;

		private:
			TCMessageNode *m_pNode;
		};
	};

	template <typename t_CTag>
	class TCMessageQueue
	{
	public:
		using CNode = TCMessageNode<t_CTag>;

		TCMessageQueue() noexcept = default;
		~TCMessageQueue()
		{
			f_Clear();
		}

		TCMessageQueue(TCMessageQueue const &) = delete;
		TCMessageQueue &operator=(TCMessageQueue const &) = delete;

		// Queues the function at the tail. Throws CExceptionMemory (function untouched) when no node can be had.
		void f_Push(NFunctional::TCFunction<void()> &&_fFunction)
		{
			f_Append(CNode::fs_New(std::move(_fFunction)));
		}

		void f_Append(CNode *_pNode) noexcept
		{
			NThread::TCLock<NThread::CMutual> Lock(m_Lock);
			m_Queue.f_PushLast(_pNode);
		}

		// The first node, unlinked, or null when empty.
		CNode *f_Pop() noexcept
		{
			NThread::TCLock<NThread::CMutual> Lock(m_Lock);
			return m_Queue.f_PopFirst();
		}

		bool f_IsEmpty() noexcept
		{
			NThread::TCLock<NThread::CMutual> Lock(m_Lock);
			return m_Queue.f_IsEmpty();
		}

		// Pops one node and frees it, calling its function first when _bRun. True when one was popped.
		bool f_Step(bool _bRun)
		{
			CNode *pNode = f_Pop();
			if (!pNode)
				return false;
			typename CNode::COwner Owner(pNode);
			if (_bRun)
				pNode->m_fFunction();
			return true;
		}

		// Frees every node without calling it; each function's destroy still runs.
		void f_Clear() noexcept
		{
			while (CNode *pNode = f_Pop())
				CNode::fs_Delete(pNode);
		}

	private:
		NThread::CMutual m_Lock;
		NContainer::TCLinkedQueue<&CNode::m_Link> m_Queue;
	};
}
