#pragma once

// The framework's thread-local storage. A key asks for a slot; every registered thread gets a value
// for it, kept in the thread's pointer vector and mirrored into an operating-system thread-storage
// index, so that the owning thread reads its value with one load and no lock. Threads register when
// they attach (a late one inherits from the thread that created it) and unregister when they detach.
//
// Operating-system indexes are numbered as the system numbers them: 0..63 the fast (primary) cells,
// 64 and up the expansion cells.
//
// Lock order: the context's lock before a per-thread record's lock.

#include <cstdint>

#include "vel/core/containers/avl_tree.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/core/containers/linked_list.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/memory/node_pool.h"
#include "vel/core/containers/sentinel_list.h"
#include "vel/core/types.h"
#include "vel/core/containers/vector.h"
#include "vel/runtime/threads/thread_storage.h"

namespace NVel::NThread
{
	enum EThreadStorageFlag : uint32_t
	{
		EThreadStorageFlag_None = 0,
		// One of the first 64 operating-system indexes, set through the fast calls.
		EThreadStorageFlag_Fast = 1,
	};

	// Base of every typed key. Keys with the same identity (equal text count, equal texts) share one
	// slot and its values. The identity texts are constants that must outlive the key.
	class CThreadStorageKey
	{
	public:
		CThreadStorageKey(char const *const *_pIdentity, int32_t _nIdentity, uint32_t _Flags) noexcept
			: m_nIdentity(_nIdentity)
			, m_Flags(_Flags)
			, m_pIdentity(_pIdentity)
		{
		}
		// Leaves its slot's key list.
		virtual ~CThreadStorageKey();

		CThreadStorageKey(CThreadStorageKey const &) = delete;
		CThreadStorageKey &operator=(CThreadStorageKey const &) = delete;

		virtual void f_DestroyValue(void *_pValue) = 0;
		// The context passes mode 1; null leaves the thread without a value until one is set.
		virtual void *f_CreateValue(mint _Mode) = 0;
		// A new thread's value made from its creator's; null asks for a fresh one instead.
		virtual void *f_InheritValue(void *_pCreatorValue);

		bool f_IsFast() const noexcept
		{
			return m_Flags & EThreadStorageFlag_Fast;
		}
		bool f_IsLinked() const noexcept
		{
			return m_Link.f_IsLinked();
		}

		// Sign only: count first, then text by text in unsigned byte order (a prefix first).
		static int fs_CompareIdentity(CThreadStorageKey const &_Left, CThreadStorageKey const &_Right) noexcept;

		NContainer::CSentinelListLink m_Link;
		int32_t m_nIdentity;
		uint32_t m_Flags;
		char const *const *m_pIdentity;
	};

	// The calling thread's value at an operating-system index: one load, no lock.
	inline void *fg_ThreadStorage_GetOwn(umint _OSIndex) noexcept
	{
		if (_OSIndex < NSys::NLayout::mc_nPrimarySlots)
			return NSys::fg_Thread_GetStorageFast(_OSIndex);
		return NSys::fg_Thread_GetStorage(_OSIndex - NSys::NLayout::mc_nPrimarySlots);
	}
}

namespace NVel
{
	// The system object's member; the system object names it CSystem::CThreadStorageContext.
	class CThreadStorageContext
	{
	public:
		using CKey = NThread::CThreadStorageKey;

		static constexpr mint mc_SlotsPerGrowth = 32;

		struct CSlot
		{
			NContainer::TCSentinelList<&CKey::m_Link> m_Keys;
			mint m_Index = 0;        // into every thread's pointer vector
			umint m_OSIndex = ~umint(0);
			NContainer::CLinkedListLink m_ListLink; // free or used list
			NContainer::CAVLLink m_TreeLink;       // key tree, while used

			CKey *f_GetFirstKey() const noexcept
			{
				return m_Keys.f_GetFirstMember();
			}
		};

		struct CPerThread
		{
			struct CPointer
			{
				void *m_pValue = nullptr;
			};

			NContainer::CAVLLink m_TreeLink;
			umint m_ThreadId = 0; // the thread tree's key: right after the link
			int32_t m_bDetaching = 0;
			int32_t m_bAttached = 0;
			NContainer::TCVector<CPointer, NMem::CAllocator_NonTrackedHeap> m_Pointers;
			NThread::CMutual m_Lock; // guards m_Pointers
		};

		// Allocates the runtime index; throws when the system has none left.
		CThreadStorageContext();
		// Unregisters the calling thread, then releases every record without destroying the values
		// that other threads still hold. Keys still registered are unlinked and their indexes freed.
		~CThreadStorageContext();

		CThreadStorageContext(CThreadStorageContext const &) = delete;
		CThreadStorageContext &operator=(CThreadStorageContext const &) = delete;

		// Gives the key a slot (shared with keys of the same identity) and every registered thread a
		// value made with f_CreateValue(1). The key must not hold a slot already. Throws "Failed to
		// allocate thread storage index"; whatever f_CreateValue throws undoes the allocation.
		CSlot *f_Alloc(CKey *_pKey, umint &o_OSIndex);
		// Takes the key out of its slot; the last key destroys every thread's value and frees the slot.
		void f_Free(CKey *_pKey, CSlot *_pSlot);

		// Registers a thread once: every used slot gets a value, inherited from the creating thread's
		// when that thread is registered and its key agrees, else fresh.
		void f_ThreadAttach(umint _ThreadId, umint _CreatorThreadId);
		// Unregisters the calling thread: its values are destroyed once each, its record released.
		void f_ThreadDetach();

		// The calling thread's value (registering the thread when it has no record yet). An index
		// outside the thread's vector throws CExceptionListBoundCheck.
		void *f_GetPointer(CSlot const *_pSlot);
		void f_SetPointer(CSlot const *_pSlot, void *_pValue);

		// Diagnostics and tests.
		umint f_GetRuntimeIndex() const noexcept
		{
			return m_RuntimeIndex;
		}
		mint f_GetSlotCount() const noexcept;
		mint f_GetUsedSlotCount() const noexcept;
		mint f_GetThreadCount() const noexcept;
		// Length of a registered thread's vector; -1 when the thread has no record.
		mint f_GetVectorLength(umint _ThreadId) const noexcept;
		// Null when sound, else what is wrong. Takes the lock.
		char const *f_GetInvariantFault() const noexcept;

	private:
		using CSlotList = NContainer::TCLinkedList<&CSlot::m_ListLink>;

		CPerThread *fp_FindOwn() const noexcept
		{
			return static_cast<CPerThread *>(NSys::fg_Thread_GetStorage(m_RuntimeIndex));
		}
		CPerThread *fp_FindRecord(umint _ThreadId) const noexcept;
		CPerThread *fp_GetOwnRecord();
		CPerThread *fp_FindOrCreateRecord(umint _ThreadId);
		void fp_DestroyRecord(CPerThread *_pRecord) noexcept;
		void fp_AddSlots();
		// Destroys every thread's value with _pKey, leaves the key tree, goes to the free list and
		// frees the operating-system index.
		void fp_ReleaseSlot(CSlot *_pSlot, CKey *_pKey);
		static void fs_SetOSValue(umint _ThreadId, umint _OSIndex, void *_pValue);
		static void fs_FreeOSIndex(umint _OSIndex);

		mutable NThread::CMutual m_Lock;
		umint m_ThreadTree = 0;
		NMem::TCNodePool<sizeof(CPerThread)> m_PerThreadPool;
		umint m_RuntimeIndex = ~umint(0); // expansion index holding each thread's record
		umint m_KeyTree = 0;
		mint m_NextIndex = 0;
		NMem::TCNodePool<sizeof(CSlot)> m_SlotPool;
		CSlotList m_FreeSlots;
		CSlotList m_UsedSlots;
	};

	// The process's context. Setting one makes every framework thread register with it as it starts
	// (inheriting from its starter); null undoes that. The runtime layer's thread-detach step must
	// call f_ThreadDetach on it.
	void fg_SetProcessThreadStorageContext(CThreadStorageContext *_pContext) noexcept;
	CThreadStorageContext *fg_GetProcessThreadStorageContext() noexcept;
	// What a new thread runs first: registers it with the process's context, if there is one.
	void fg_ThreadStorage_OnThreadStart(umint _ThreadId, umint _CreatorThreadId);
}
