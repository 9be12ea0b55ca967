#pragma once

// The base class of every framework thread. A subclass supplies f_ThreadMain and its name; the base
// owns the operating-system thread, a lock over its state, a manual-reset "stopped" event and an
// event aggregate that carries both the start handshake and the stop request.
//
// A main function cooperates with the stop protocol: it loops while f_GetState() != EState_StopRequested
// and waits on f_GetThreadEvent() (or on an aggregate the thread event is linked into).
//
// A subclass whose f_ThreadMain uses its own members must call f_Stop(true) in its own destructor:
// by the time the base destructor runs, the subclass part is gone.

#include <utility>

#include "vel/core/threads/event_aggregate.h"
#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/types.h"
#include "vel/core/containers/unique_pointer.h"
#include "vel/str/str.h"

namespace NVel::NThread
{
	// Called first on every new framework thread with its own id and the id of the thread that started
	// it, before the starter is released; the thread-storage context installs it so that the new thread
	// inherits its starter's values. Returns the previous hook; null removes it.
	using FThreadStorageInheritHook = void (*)(umint _ThreadId, umint _StarterThreadId);
	FThreadStorageInheritHook fg_SetThreadStorageInheritHook(FThreadStorageInheritHook _fHook) noexcept;

	class CThread
	{
	public:
		enum EState : mint
		{
			EState_NeverRun = 0,
			EState_Ended = 1,
			EState_Running = 2,
			EState_StopRequested = 3,
		};

		// The framework's priority scale 0..65535.
		static constexpr umint mc_PriorityNormal = 32768;
		static constexpr umint mc_PriorityHighest = 57344;

		// Throws CExceptionSystemImplementation when the stopped event cannot be created.
		CThread();
		// Stops and joins a running thread.
		virtual ~CThread();

		CThread(CThread const &) = delete;
		CThread &operator=(CThread const &) = delete;

		// Destroys the object with delete (the tracked heap); subclasses made on another heap override.
		virtual void f_DeleteThis();

		// Throws CException "You cannot start a thread that is already running" in state 2 or 3, and the
		// runtime layer's exception when the thread cannot be created; the state is unchanged then.
		virtual void f_Start(umint _Priority = mc_PriorityNormal, umint _StackSize = 0, umint _AffinityMask = 0, bool _bDeleteOnExit = false,
			bool _bWaitForStart = false);

		// Requests the stop; with _bWait also waits for the end. Returns the return value when the thread
		// had already ended or was waited for, else 0. On the thread itself it never waits.
		virtual mint f_Stop(bool _bWait);

		virtual mint f_ThreadMain() = 0;
		virtual NStr::CStr f_GetThreadName() = 0;
		// Null: f_GetThreadName is asked instead.
		virtual char const *f_GetThreadNameText();

		mint f_GetState() noexcept;
		// The main function's result; throws CException unless the thread has ended.
		mint f_GetReturnValue();

		CEventAutoResetAggregate &f_GetThreadEvent() noexcept
		{
			return m_ThreadEvent;
		}
		// Manual-reset: set while no run is in progress.
		void *f_GetStoppedEventHandle() const noexcept
		{
			return m_hStoppedEvent;
		}
		// 0 once the thread has ended.
		umint f_GetThreadId() noexcept;
		umint f_GetStarterThreadId() noexcept;

	protected:
		CMutual m_StateLock;

	private:
		static uint32_t fs_ThreadEntry(void *_pThis);
		// Takes the join handle out (under the lock) and joins it outside.
		void fp_JoinPrevious() noexcept;
		void *fp_TakeJoinHandle() noexcept;

		mint m_State = EState_NeverRun;
		mint m_ReturnValue = 0;
		void *m_hThread = nullptr;
		umint m_ThreadId = 0;
		umint m_StarterThreadId = 0;
		void *m_hJoin = nullptr;
		int32_t m_bDeleteOnExit = 0;
		int32_t m_bWaitForStart = 0;
		void *m_hStoppedEvent = nullptr;
		CEventAutoResetAggregate m_ThreadEvent;
	};

	// A thread that runs a stored function object under a given name. t_CAllocator is the heap of the
	// thread object and its caller object; t_CStr the type of the name (tracked or non-tracked).
	template <typename t_CAllocator = NMem::CAllocator_Heap, typename t_CStr = NStr::CStr>
	class TCThreadObject : public CThread
	{
	public:
		using CAllocator = t_CAllocator;
		using CNameStr = t_CStr;
		using CPointer = NPtr::TCUniquePointer<TCThreadObject, t_CAllocator>;

		class CCallerObject
		{
		public:
			virtual ~CCallerObject() = default;
			virtual mint f_Run(TCThreadObject &_Thread) = 0;
			// Never null.
			virtual char const *f_GetNameText() = 0;
		};

		// Takes ownership of a caller object made on t_CAllocator's heap.
		explicit TCThreadObject(CCallerObject *_pCaller) noexcept
			: m_pCaller(_pCaller)
		{
		}
		~TCThreadObject() override
		{
			f_Stop(true);
			if (m_pCaller)
			{
				void *pBlock = dynamic_cast<void *>(m_pCaller);
				m_pCaller->~CCallerObject();
				t_CAllocator::f_Free(pBlock);
				m_pCaller = nullptr;
			}
		}

		void f_DeleteThis() override
		{
			void *pBlock = this;
			this->~TCThreadObject();
			t_CAllocator::f_Free(pBlock);
		}

		mint f_ThreadMain() override
		{
			return m_pCaller->f_Run(*this);
		}
		NStr::CStr f_GetThreadName() override
		{
			return NStr::CStr(f_GetThreadNameText());
		}
		char const *f_GetThreadNameText() override
		{
			return m_pCaller ? m_pCaller->f_GetNameText() : "";
		}

		// Builds the caller object and the thread object for _fFunction (called as mint(TCThreadObject &),
		// or void(TCThreadObject &) with result 0), starts it at _Priority and returns it owned. Whatever
		// was built is destroyed when anything throws.
		template <typename tf_FFunction>
		static CPointer fs_Create(t_CStr const &_Name, tf_FFunction &&_fFunction, umint _Priority = mc_PriorityNormal);

	private:
		CCallerObject *m_pCaller = nullptr;
	};

	namespace NPrivate
	{
		template <typename t_CThreadObject, typename t_FFunction>
		class TCCallerObjectImp : public t_CThreadObject::CCallerObject
		{
		public:
			using CNameStr = typename t_CThreadObject::CNameStr;

			template <typename tf_FFunction>
			TCCallerObjectImp(tf_FFunction &&_fFunction, CNameStr const &_Name)
				: m_fFunction(std::forward<tf_FFunction>(_fFunction))
				, m_Name(_Name)
			{
			}

			mint f_Run(t_CThreadObject &_Thread) override
			{
				if constexpr (std::is_void_v<decltype(m_fFunction(_Thread))>)
				{
					m_fFunction(_Thread);
					return 0;
				}
				else
					return mint(m_fFunction(_Thread));
			}
			char const *f_GetNameText() override
			{
				return m_Name.f_GetStr();
			}

		private:
			t_FFunction m_fFunction;
			CNameStr m_Name;
		};
	}

	template <typename t_CAllocator, typename t_CStr>
	template <typename tf_FFunction>
	auto TCThreadObject<t_CAllocator, t_CStr>::fs_Create(t_CStr const &_Name, tf_FFunction &&_fFunction, umint _Priority) -> CPointer
	{
		using CCaller = NPrivate::TCCallerObjectImp<TCThreadObject, std::decay_t<tf_FFunction>>;
		using CCallerPointer = NPtr::TCUniquePointer<CCaller, t_CAllocator>;
		CCallerPointer pCaller = CCallerPointer::fs_Make(std::forward<tf_FFunction>(_fFunction), _Name);
		CPointer pThread = CPointer::fs_Make(pCaller.f_Get());
		pCaller.f_Detach();
		pThread->f_Start(_Priority, 0, 0, false, false);
		return pThread;
	}

	// The two instances in use: tracked heap with the framework string, and the non-tracked pair for
	// threads that must not touch the tracked heap.
	using CThreadObject = TCThreadObject<>;
	using CThreadObjectNonTracked = TCThreadObject<NMem::CAllocator_NonTrackedHeap, NStr::CStrNonTracked>;
}
