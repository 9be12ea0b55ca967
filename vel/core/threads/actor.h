#pragma once

// Actors: an object entered only through messages. Its holder keeps the object, queues what is posted
// to it and has the thread pool run the queues, so at most one call runs inside the object at a time.
// Handles are counted references; when the last handle from outside goes, the holder hands the
// deletion of the object to its own call queue, so the object dies in its own serialised context after
// the calls queued before, and the holder's memory goes with the last reference.
//
// Reference count: handles, queued jobs and report records each hold one; the actor object holds one
// of its own until it is deleted. Deletion state: 0 alive, 1 deletion handed off, 2 object destroyed.

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "vel/core/threads/actor_rw_lock.h"
#include "vel/core/threads/async_result.h"
#include "vel/core/threads/atomic.h"
#include "vel/core/memory/exception.h"
#include "vel/core/containers/function.h"
#include "vel/core/memory/heap_combined.h"
#include "vel/core/containers/linked_list.h"
#include "vel/core/threads/message_queue.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/types.h"
#include "vel/core/containers/unique_pointer.h"

namespace NVel::NConcurrency
{
	class CConcurrencyManager;
	class CActorHolder;

	template <typename t_CHolder>
	class TCActorHandle;

	// The interface every holder type presents to handles, jobs and the pool.
	class CActorHolder
	{
	public:
		virtual ~CActorHolder() = default;

		CActorHolder(CActorHolder const &) = delete;
		CActorHolder &operator=(CActorHolder const &) = delete;

		// Queue a call (or a report) and schedule its runner on the pool. Throws CExceptionMemory with the
		// function left untouched when no node can be had; nothing is queued then.
		virtual void f_PostCall(NFunctional::TCFunction<void()> &&_fFunction) = 0;
		virtual void f_PostReport(NFunctional::TCFunction<void()> &&_fFunction) = 0;
		// Pop one message, run it when _bRun, free it; true when one was popped.
		virtual bool f_StepCall(bool _bRun) = 0;
		virtual bool f_StepReport(bool _bRun) = 0;
		virtual bool f_IsCallQueueEmpty() = 0;
		virtual void f_RunCalls() = 0;
		virtual void f_RunReports() = 0;

		void f_AddRef() noexcept
		{
			m_RefCount.f_Increment();
		}
		mint f_GetRefCount() const noexcept
		{
			return m_RefCount.f_Load();
		}

		// Runs the destructor and frees the block to the tracked heap.
		static void fs_Destroy(CActorHolder *_pHolder) noexcept;

	protected:
		template <typename t_CHolder>
		friend class TCActorHandle;
		friend struct CActorJob;

		explicit CActorHolder(mint _RefCount) noexcept
			: m_RefCount(_RefCount)
		{
		}

		// Drops one reference and returns the count it had before; the caller destroys the holder when that
		// was 1. When only the actor object's own reference remains, the deletion is handed off.
		virtual mint fp_Release() noexcept = 0;

		TCAtomic<mint> m_RefCount;
	};

	// A counted reference to a holder; null is allowed everywhere. t_CHolder is CActorHolder for an
	// untyped reference (callers, jobs) or a TCActorInternal for a typed one.
	template <typename t_CHolder>
	class TCActorHandle
	{
	public:
		constexpr TCActorHandle() noexcept = default;
		constexpr TCActorHandle(std::nullptr_t) noexcept
		{
		}
		// Takes a new reference.
		explicit TCActorHandle(t_CHolder *_pHolder) noexcept
			: m_pHolder(_pHolder)
		{
			if (m_pHolder)
				m_pHolder->f_AddRef();
		}
		// Takes over a reference already counted.
		static TCActorHandle fs_Adopt(t_CHolder *_pHolder) noexcept
		{
			TCActorHandle Handle;
			Handle.m_pHolder = _pHolder;
			return Handle;
		}

		TCActorHandle(TCActorHandle const &_Other) noexcept
			: TCActorHandle(_Other.m_pHolder)
		{
		}
		TCActorHandle(TCActorHandle &&_Other) noexcept
			: m_pHolder(std::exchange(_Other.m_pHolder, nullptr))
		{
		}
		template <typename t_COther>
			requires(!std::is_same_v<t_COther, t_CHolder> && std::is_convertible_v<t_COther *, t_CHolder *>)
		TCActorHandle(TCActorHandle<t_COther> const &_Other) noexcept
			: TCActorHandle(static_cast<t_CHolder *>(_Other.f_Get()))
		{
		}
		template <typename t_COther>
			requires(!std::is_same_v<t_COther, t_CHolder> && std::is_convertible_v<t_COther *, t_CHolder *>)
		TCActorHandle(TCActorHandle<t_COther> &&_Other) noexcept
			: m_pHolder(_Other.f_Detach())
		{
		}

		TCActorHandle &operator=(TCActorHandle const &_Other) noexcept
		{
			TCActorHandle Copy(_Other);
			std::swap(m_pHolder, Copy.m_pHolder);
			return *this;
		}
		TCActorHandle &operator=(TCActorHandle &&_Other) noexcept
		{
			TCActorHandle Taken(std::move(_Other));
			std::swap(m_pHolder, Taken.m_pHolder);
			return *this;
		}

		~TCActorHandle()
		{
			f_Clear();
		}

		// Releases the reference: the holder is destroyed when it was the last one. Null does nothing.
		void f_Clear() noexcept
		{
			if (t_CHolder *pHolder = std::exchange(m_pHolder, nullptr))
			{
				CActorHolder *pBase = pHolder;
				if (pBase->fp_Release() == 1)
					CActorHolder::fs_Destroy(pBase);
			}
		}

		// Gives up the reference without releasing it.
		t_CHolder *f_Detach() noexcept
		{
			return std::exchange(m_pHolder, nullptr);
		}

		t_CHolder *f_Get() const noexcept
		{
			return m_pHolder;
		}
		t_CHolder *operator->() const noexcept
		{
			return m_pHolder;
		}
		explicit operator bool() const noexcept
		{
			return m_pHolder != nullptr;
		}

	private:
		t_CHolder *m_pHolder = nullptr;
	};

	using CActorHandle = TCActorHandle<CActorHolder>;

	struct CActorMessageTag;
	using CActorMessageQueue = TCMessageQueue<CActorMessageTag>;

	// The queues, locks and deletion of every holder; the actor object is kept untyped here and typed
	// by TCActorInternal.
	class CDefaultActorHolder : public CActorHolder
	{
	public:
		using FDestroyObject = void (*)(void *_pObject) noexcept;

		enum EDeletionState : mint
		{
			EDeletionState_Alive = 0,
			EDeletionState_HandedOff = 1,
			EDeletionState_Destroyed = 2,
		};

		void f_PostCall(NFunctional::TCFunction<void()> &&_fFunction) override;
		void f_PostReport(NFunctional::TCFunction<void()> &&_fFunction) override;
		bool f_StepCall(bool _bRun) override;
		bool f_StepReport(bool _bRun) override;
		bool f_IsCallQueueEmpty() override;
		void f_RunCalls() override;
		void f_RunReports() override;

		// Starts the deletion (state 0 to 1) and hands it to the call queue, behind the calls queued so far;
		// false when it had been started already. Calls queued after it are discarded.
		bool f_StartDeletion() noexcept;

		mint f_GetDeletionState() const noexcept
		{
			return __atomic_load_n(&m_DeletionState, __ATOMIC_SEQ_CST);
		}
		bool f_HasActorObject() const noexcept
		{
			return __atomic_load_n(&m_pActorObject, __ATOMIC_ACQUIRE) != nullptr;
		}
		CConcurrencyManager *f_GetPool() const noexcept
		{
			return m_pPool;
		}

		// Membership in the pool's actor list, under the pool's actor lock.
		NContainer::CLinkedListLink m_PoolLink;

	protected:
		// Starts with the actor object's own reference and links itself into the pool's list.
		CDefaultActorHolder(CConcurrencyManager &_Pool, void *_pActorObject, FDestroyObject _fDestroyObject);
		~CDefaultActorHolder() override;

		mint fp_Release() noexcept override;

		void *fp_GetActorObject() const noexcept
		{
			return __atomic_load_n(&m_pActorObject, __ATOMIC_ACQUIRE);
		}

	private:
		friend struct CActorDeletionGuard;

		void fp_Post(CActorMessageQueue &_Queue, NFunctional::TCFunction<void()> &&_fFunction, bool _bReports);
		void fp_HandOffDeletion() noexcept;
		// The armed guard's destroy: the object goes under the exclusive lock, and with it its own reference.
		void fp_PerformDeletion() noexcept;

		CConcurrencyManager *m_pPool;
		CActorMessageQueue m_CallQueue;
		CActorMessageQueue m_ReportQueue;
		void *m_pActorObject;
		FDestroyObject m_fDestroyObject;
		NThread::CMutual m_RunLock;
		CActorRWLock m_RWLock;
		mint m_DeletionState = EDeletionState_Alive;
	};

	namespace NPrivate
	{
		// "NVel::NConcurrency::TCActorInternal<_pTypeName>::f_Call::CReportLocal::~CReportLocal"
		void fg_BuildReportFunctionText(char const *_pTypeName, char *o_pBuffer, mint _BufferSize) noexcept;

		// The result a discarded call reports: "Actor called has been deleted". Empty when even that
		// cannot be allocated; the continuation then sees no result at all.
		CCapturedException fg_CaptureActorDeleted(char const *_pFunction) noexcept;
	}

	template <typename t_CActor>
	class TCActorInternal;

	template <typename t_CActor>
	using TCActor = TCActorHandle<TCActorInternal<t_CActor>>;

	template <typename t_CActor>
	class TCActorInternal final : public CDefaultActorHolder
	{
	public:
		using CActor = t_CActor;
		using CHandle = TCActor<t_CActor>;
		using FCall = NFunctional::TCFunction<void(t_CActor &)>;
		using FContinuation = NFunctional::TCFunction<void(TCAsyncResult<void> const &)>;

		// A holder over the object (made on the tracked heap), linked into the pool's actor list.
		static CHandle fs_Create(CConcurrencyManager &_Pool, NPtr::TCUniquePointer<t_CActor> &&_pActor)
		{
			umint Size = sizeof(TCActorInternal);
			void *pBlock = NMem::CAllocator_Heap::f_Alloc(Size);
			TCActorInternal *pHolder;
			try
			{
				pHolder = ::new (pBlock) TCActorInternal(_Pool, _pActor.f_Get());
			}
			catch (...)
			{
				NMem::CAllocator_Heap::f_Free(pBlock);
				throw;
			}
			_pActor.f_Detach();
			pHolder->f_AddRef();
			return CHandle::fs_Adopt(pHolder);
		}

		// Null once the object has been deleted. Only calls running on this actor may touch it.
		t_CActor *f_GetActor() const noexcept
		{
			return static_cast<t_CActor *>(fp_GetActorObject());
		}

		// Runs _fFunction on the actor object, then delivers the outcome to _fContinuation on the caller's
		// report queue. A call that never runs because the object was deleted first reports
		// CExceptionActorDeleted. Without a caller the continuation runs where the call completes.
		// Throws CExceptionMemory when nothing could be queued; the continuation is then dropped.
		void f_Call(FCall &&_fFunction, CActorHandle _Caller, FContinuation &&_fContinuation)
		{
			CReportLocal Local{std::move(_fFunction), {}, std::move(_fContinuation), std::move(_Caller), CHandle(this)};
			umint Size = sizeof(CReportLocal);
			CReportLocal *pRecord = ::new (NMem::CAllocator_Heap::f_Alloc(Size)) CReportLocal(std::move(Local));
			NFunctional::TCFunction<void()> fReport{CReport(pRecord)};
			try
			{
				f_PostCall(std::move(fReport));
			}
			catch (...)
			{
				// Never queued: nothing to report, the caller learns of it from the exception.
				pRecord->m_Target.f_Clear();
				throw;
			}
		}

	private:
		TCActorInternal(CConcurrencyManager &_Pool, t_CActor *_pActor)
			: CDefaultActorHolder(_Pool, _pActor, &fs_DestroyObject)
		{
		}

		static void fs_DestroyObject(void *_pObject) noexcept
		{
			NPtr::TCUniquePointer<t_CActor> Owner(static_cast<t_CActor *>(_pObject));
		}

		static char const *fs_GetReportFunctionText() noexcept
		{
			static char s_Buffer[512];
			static volatile bool s_bBuilt = false;
			if (!s_bBuilt)
			{
				NPrivate::fg_BuildReportFunctionText(fg_GetTypeName<t_CActor>(), s_Buffer, sizeof(s_Buffer));
				__atomic_thread_fence(__ATOMIC_RELEASE);
				s_bBuilt = true;
			}
			return s_Buffer;
		}

		struct CReportLocal
		{
			FCall m_fFunction;
			TCAsyncResult<void> m_Result;
			FContinuation m_fContinuation;
			CActorHandle m_Caller;
			CHandle m_Target; // null once the call has run or been discarded
		};

		// Owns one record on the tracked heap. On the target's call queue it runs the call; on the
		// caller's report queue it runs the continuation. Destroyed without having run the call, it
		// reports the deletion instead.
		class CReport
		{
		public:
			explicit CReport(CReportLocal *_pRecord) noexcept
				: m_pRecord(_pRecord)
			{
			}
			CReport(CReport &&_Other) noexcept
				: m_pRecord(std::exchange(_Other.m_pRecord, nullptr))
			{
			}
			CReport(CReport const &) = delete;
			CReport &operator=(CReport const &) = delete;
			~CReport()
			{
				CReportLocal *pRecord = std::exchange(m_pRecord, nullptr);
				if (!pRecord)
					return;
				if (pRecord->m_Target)
				{
					pRecord->m_Result.f_SetException(NPrivate::fg_CaptureActorDeleted(fs_GetReportFunctionText()));
					fs_Deliver(pRecord);
				}
				else
					fs_Free(pRecord);
			}

			void operator()()
			{
				CReportLocal *pRecord = m_pRecord;
				if (pRecord->m_Result.f_IsSet())
				{
					pRecord->m_fContinuation(pRecord->m_Result);
					return;
				}
				try
				{
					pRecord->m_fFunction(*pRecord->m_Target->f_GetActor());
				}
				catch (...)
				{
					// The call's own failure leaves through the runner; it must not read as a deletion.
					pRecord->m_Target.f_Clear();
					throw;
				}
				pRecord->m_fFunction.f_Clear();
				pRecord->m_Result.f_SetValue();
				m_pRecord = nullptr;
				fs_Deliver(pRecord);
			}

		private:
			static void fs_Free(CReportLocal *_pRecord) noexcept
			{
				_pRecord->~CReportLocal();
				NMem::CAllocator_Heap::f_Free(_pRecord);
			}

			// Clears the target and hands the record to the caller's report queue.
			static void fs_Deliver(CReportLocal *_pRecord) noexcept
			{
				CActorHandle Caller = std::move(_pRecord->m_Caller);
				_pRecord->m_Target.f_Clear();
				NFunctional::TCFunction<void()> fReport(CReport{_pRecord});
				if (!Caller)
				{
					fReport();
					return;
				}
				try
				{
					Caller->f_PostReport(std::move(fReport));
				}
				catch (...)
				{
					// No node for the report: the record is freed with fReport, the continuation dropped.
				}
			}

			CReportLocal *m_pRecord;
		};
	};
}
