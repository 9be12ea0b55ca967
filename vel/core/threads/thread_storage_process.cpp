#include "vel/core/threads/thread.h"
#include "vel/core/threads/thread_storage_context.h"

namespace NVel
{
	namespace
	{
		CThreadStorageContext *g_pProcessContext = nullptr;

		// Runs on the new thread's entry, where an exception would end the process: a thread that cannot
		// inherit still gets its values on first use.
		void fg_InheritHook(umint _ThreadId, umint _StarterThreadId) noexcept
		{
			try
			{
				fg_ThreadStorage_OnThreadStart(_ThreadId, _StarterThreadId);
			}
			catch (...)
			{
			}
		}
	}

	void fg_ThreadStorage_OnThreadStart(umint _ThreadId, umint _CreatorThreadId)
	{
		if (CThreadStorageContext *pContext = __atomic_load_n(&g_pProcessContext, __ATOMIC_ACQUIRE))
			pContext->f_ThreadAttach(_ThreadId, _CreatorThreadId);
	}

	void fg_SetProcessThreadStorageContext(CThreadStorageContext *_pContext) noexcept
	{
		__atomic_store_n(&g_pProcessContext, _pContext, __ATOMIC_RELEASE);
		NThread::fg_SetThreadStorageInheritHook(_pContext ? &fg_InheritHook : nullptr);
	}

	CThreadStorageContext *fg_GetProcessThreadStorageContext() noexcept
	{
		return __atomic_load_n(&g_pProcessContext, __ATOMIC_ACQUIRE);
	}
}
