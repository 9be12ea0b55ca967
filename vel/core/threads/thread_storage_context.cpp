/*
 * Gives each thread its own value per storage key and copies that value into an operating-system
 * storage cell. Keys of equal identity share a CSlot, whose m_Index picks the entry in each
 * thread's CPerThread vector and whose m_OSIndex picks the cell. f_Alloc and f_ThreadAttach create
 * values; f_Free and f_ThreadDetach destroy them. m_Lock guards the trees, lists and slots and is
 * taken before a record's own lock, which guards that thread's vector; f_GetPointer and
 * f_SetPointer need just the latter once fp_FindOwn finds the record.
 */
#include "vel/core/threads/thread_storage_context.h"

#include <windows.h>

#include <new>

#include "vel/core/memory/exception.h"

namespace NVel::NThread
{
	CThreadStorageKey::~CThreadStorageKey()
	{
		m_Link.f_Unlink();
	}

	void *CThreadStorageKey::f_InheritValue(void *_pCreatorValue)
	{
		return nullptr;
	}

	// Orders first by the number of strings, then string by string on unsigned bytes: {"b"}
	// precedes {"a", "a"} because 1 < 2, and {"ab"} precedes {"abc"} because the terminator is
	// less than 'c'. Two keys without strings compare equal and so share a slot.
	int CThreadStorageKey::fs_CompareIdentity(CThreadStorageKey const &_Left, CThreadStorageKey const &_Right) noexcept
	{
		if (_Left.m_nIdentity != _Right.m_nIdentity)
			return _Left.m_nIdentity < _Right.m_nIdentity ? -1 : 1;
		for (int32_t i = 0; i < _Left.m_nIdentity; ++i)
		{
			auto const *pLeft = reinterpret_cast<unsigned char const *>(_Left.m_pIdentity[i]);
			auto const *pRight = reinterpret_cast<unsigned char const *>(_Right.m_pIdentity[i]);
			while (*pLeft && *pLeft == *pRight)
			{
				++pLeft;
				++pRight;
			}
			if (*pLeft != *pRight)
				return *pLeft < *pRight ? -1 : 1;
		}
		return 0;
	}
}

namespace NVel
{
	namespace
	{
		using namespace NContainer;
		using CKey = CThreadStorageContext::CKey;
		using CSlot = CThreadStorageContext::CSlot;
		using CPerThread = CThreadStorageContext::CPerThread;

		constexpr char const *mc_pSourceFile = "core/general/vel_system";

		using CThreadTree = TCAVLTree<TCAVLTraits_KeyAfterLink<CAVLLink, umint>>;

		CPerThread *fg_RecordFromLink(CAVLLink *_pLink) noexcept
		{
			return reinterpret_cast<CPerThread *>(_pLink); // the link is the record's first member
		}

		// Steps back from the embedded link to its slot: with the link at offset 16, link address
		// 0x1010 gives slot 0x1000.
		CSlot *fg_SlotFromLink(CAVLLink const *_pLink) noexcept
		{
			return reinterpret_cast<CSlot *>(reinterpret_cast<umint>(_pLink) - NContainer::NPrivate::fg_LinkOffset<&CSlot::m_TreeLink>());
		}

		// Slots ordered by the identity of their first key; a search passes the key it looks for.
		struct CKeyTreeTraits
		{
			using CLink = CAVLLink;
			using CKey = NThread::CThreadStorageKey const *;

			static CKey fs_GetKey(CLink const *_pLink)
			{
				// A slot needs at least one key for as long as it is in the tree, since its
				// position is read from that key.
				return fg_SlotFromLink(_pLink)->f_GetFirstKey();
			}
			static bool fs_Less(CKey _pLeft, CKey _pRight)
			{
				return NThread::CThreadStorageKey::fs_CompareIdentity(*_pLeft, *_pRight) < 0;
			}
		};
		using CKeyTree = TCAVLTree<CKeyTreeTraits>;

		umint fg_CurrentThreadId() noexcept
		{
			return NThread::CMutual::fs_GetCurrentThreadId();
		}

		// Also true for a thread the system no longer knows.
		bool fg_HasEnded(umint _ThreadId) noexcept
		{
			HANDLE hThread = OpenThread(SYNCHRONIZE, FALSE, DWORD(_ThreadId));
			if (!hThread)
				return true;
			bool bEnded = WaitForSingleObject(hThread, 0) == WAIT_OBJECT_0;
			CloseHandle(hThread);
			return bEnded;
		}

		template <typename tf_FVisit>
		void fg_ForEachRecord(umint const *_pRoot, tf_FVisit &&_fVisit)
		{
			for (CThreadTree::CIterator Iterator(_pRoot); Iterator; ++Iterator)
				_fVisit(fg_RecordFromLink(Iterator.f_GetNode()));
		}
	}

	static_assert(offsetof(CPerThread, m_TreeLink) == 0);

	CThreadStorageContext::CThreadStorageContext()
	{
		m_RuntimeIndex = NSys::fg_Thread_AllocStorage();
	}

	CThreadStorageContext::~CThreadStorageContext()
	{
		try
		{
			f_ThreadDetach();
		}
		catch (...)
		{
			// A destructor cannot report it; the remaining teardown needs nothing from the detach.
		}

		while (CAVLLink *pRoot = CThreadTree::fs_GetPtr(m_ThreadTree))
		{
			CThreadTree::f_Remove(&m_ThreadTree, pRoot);
			fp_DestroyRecord(fg_RecordFromLink(pRoot));
		}

		// Keys that outlive the context must not point into its freed pool.
		while (CSlot *pSlot = m_UsedSlots.f_GetFirstMember())
		{
			CKeyTree::f_Remove(&m_KeyTree, &pSlot->m_TreeLink);
			pSlot->m_Keys.f_UnlinkAll();
			try
			{
				fs_FreeOSIndex(pSlot->m_OSIndex);
			}
			catch (...)
			{
			}
			pSlot->m_ListLink.f_Unlink();
			pSlot->~CSlot();
			m_SlotPool.f_Free(pSlot);
		}
		while (CSlot *pSlot = m_FreeSlots.f_GetFirstMember())
		{
			pSlot->m_ListLink.f_Unlink();
			pSlot->~CSlot();
			m_SlotPool.f_Free(pSlot);
		}

		try
		{
			NSys::fg_Thread_FreeStorage(m_RuntimeIndex);
		}
		catch (...)
		{
		}
	}

	// One number covers both kinds of cell: values below mc_nPrimarySlots are fast indices, and an
	// ordinary index 3 arrives as mc_nPrimarySlots + 3 and is turned back into 3 here.
	void CThreadStorageContext::fs_SetOSValue(umint _ThreadId, umint _OSIndex, void *_pValue)
	{
		try
		{
			if (_OSIndex < NSys::NLayout::mc_nPrimarySlots)
				NSys::fg_Thread_SetStorageFast(_ThreadId, _OSIndex, _pValue);
			else
				NSys::fg_Thread_SetStorage(_ThreadId, _OSIndex - NSys::NLayout::mc_nPrimarySlots, _pValue);
		}
		catch (...)
		{
			// A thread that ended without unregistering has no cells left to mirror into.
			if (_ThreadId == fg_CurrentThreadId() || !fg_HasEnded(_ThreadId))
				throw;
		}
	}

	void CThreadStorageContext::fs_FreeOSIndex(umint _OSIndex)
	{
		if (_OSIndex < NSys::NLayout::mc_nPrimarySlots)
			NSys::fg_Thread_FreeStorageFast(_OSIndex);
		else
			NSys::fg_Thread_FreeStorage(_OSIndex - NSys::NLayout::mc_nPrimarySlots);
	}

	CPerThread *CThreadStorageContext::fp_FindRecord(umint _ThreadId) const noexcept
	{
		CAVLLink *pLink = CThreadTree::f_Find(&m_ThreadTree, _ThreadId);
		return pLink ? fg_RecordFromLink(pLink) : nullptr;
	}

	// The pointer stays valid without m_Lock because, while the context lives, a record is
	// destroyed only by its own thread's detach.
	CPerThread *CThreadStorageContext::fp_GetOwnRecord()
	{
		if (CPerThread *pRecord = fp_FindOwn()) [[likely]]
			return pRecord;
		NThread::TCLock Lock(m_Lock);
		return fp_FindOrCreateRecord(fg_CurrentThreadId());
	}

	CPerThread *CThreadStorageContext::fp_FindOrCreateRecord(umint _ThreadId)
	{
		bool bOwn = _ThreadId == fg_CurrentThreadId();
		if (bOwn)
		{
			if (CPerThread *pRecord = fp_FindOwn())
				return pRecord;
		}

		// A record made for this thread by another one whose mirroring failed, or left by an ended
		// thread whose id the system gave again: either way it is this thread's now.
		CPerThread *pRecord = fp_FindRecord(_ThreadId);
		if (!pRecord)
		{
			void *pCell = m_PerThreadPool.f_Alloc();
			pRecord = new (pCell) CPerThread;
			pRecord->m_ThreadId = _ThreadId;
			try
			{
				// Long enough for every slot index handed out so far, so that later lookups can
				// index without a length check.
				pRecord->m_Pointers.f_SetLen(umint(m_NextIndex), true);
			}
			catch (...)
			{
				pRecord->~CPerThread();
				m_PerThreadPool.f_Free(pCell);
				throw;
			}
			CThreadTree::f_Insert(&m_ThreadTree, &pRecord->m_TreeLink);
		}
		else if (!bOwn)
			return pRecord;

		fs_SetOSValue(_ThreadId, m_RuntimeIndex + NSys::NLayout::mc_nPrimarySlots, pRecord);
		return pRecord;
	}

	void CThreadStorageContext::fp_DestroyRecord(CPerThread *_pRecord) noexcept
	{
		_pRecord->~CPerThread();
		m_PerThreadPool.f_Free(_pRecord);
	}

	// Adds a batch of free slots, with m_Lock held. With 8 slots and a batch of 4, every vector
	// first grows to 12 entries, then the new slots take indices 8 to 11. m_NextIndex moves only
	// after all allocations succeeded, so a failure leaves the slot count unchanged.
	void CThreadStorageContext::fp_AddSlots()
	{
		mint NewCount = m_NextIndex + mc_SlotsPerGrowth;

		// Vectors first: a failure leaves them longer than needed, never shorter.
		fg_ForEachRecord(&m_ThreadTree, [&](CPerThread *_pRecord) {
			// The owner reads its vector under this lock alone, and growing may move the entries.
			NThread::TCLock RecordLock(_pRecord->m_Lock);
			_pRecord->m_Pointers.f_SetLen(umint(NewCount), true);
		});

		CSlot *pNew[mc_SlotsPerGrowth];
		mint nMade = 0;
		try
		{
			for (; nMade < mc_SlotsPerGrowth; ++nMade)
				pNew[nMade] = new (m_SlotPool.f_Alloc()) CSlot;
		}
		catch (...)
		{
			while (nMade > 0)
			{
				CSlot *pSlot = pNew[--nMade];
				pSlot->~CSlot();
				m_SlotPool.f_Free(pSlot);
			}
			throw;
		}
		for (CSlot *pSlot : pNew)
		{
			pSlot->m_Index = m_NextIndex++;
			m_FreeSlots.f_InsertLast(pSlot);
		}
	}

	// Links the key to the slot of its identity, or claims a free slot and creates a value for
	// every known thread, all on the calling thread. o_OSIndex is written only on success.
	CSlot *CThreadStorageContext::f_Alloc(CKey *_pKey, umint &o_OSIndex)
	{
		NThread::TCLock Lock(m_Lock);
		// Makes sure the caller is among the records visited below, so that a new slot gets a
		// value for it too.
		fp_FindOrCreateRecord(fg_CurrentThreadId());

		if (CAVLLink *pFound = CKeyTree::f_Find(&m_KeyTree, static_cast<CKey const *>(_pKey)))
		{
			CSlot *pSlot = fg_SlotFromLink(pFound);
			pSlot->m_Keys.f_InsertLast(_pKey);
			o_OSIndex = pSlot->m_OSIndex;
			return pSlot;
		}

		CSlot *pSlot = m_FreeSlots.f_GetFirstMember();
		if (!pSlot)
		{
			fp_AddSlots();
			pSlot = m_FreeSlots.f_GetFirstMember();
		}
		if (!pSlot)
		{
			throw NException::CException(NException::CException::mc_pClassName, mc_pSourceFile, __LINE__,
				"NVel::CSystem::CThreadStorageContext::f_Alloc", "Failed to allocate thread storage index");
		}

		// Index first: if this throws, the slot is still on the free list and the key is still
		// unlinked.
		if (_pKey->f_IsFast())
			pSlot->m_OSIndex = NSys::fg_Thread_AllocStorageFast();
		else
			pSlot->m_OSIndex = NSys::fg_Thread_AllocStorage() + NSys::NLayout::mc_nPrimarySlots;

		pSlot->m_ListLink.f_Unlink();
		pSlot->m_Keys.f_InsertLast(_pKey);
		CKeyTree::f_Insert(&m_KeyTree, &pSlot->m_TreeLink);
		m_UsedSlots.f_InsertLast(pSlot);

		try
		{
			fg_ForEachRecord(&m_ThreadTree, [&](CPerThread *_pRecord) {
				void *pValue = _pKey->f_CreateValue(1);
				if (!pValue)
					return;
				{
					NThread::TCLock RecordLock(_pRecord->m_Lock);
					// Recorded before the cell is set, so that if fs_SetOSValue throws,
					// fp_ReleaseSlot finds the value and destroys it.
					_pRecord->m_Pointers[umint(pSlot->m_Index)].m_pValue = pValue;
				}
				fs_SetOSValue(_pRecord->m_ThreadId, pSlot->m_OSIndex, pValue);
			});
		}
		catch (...)
		{
			// Half-made slots would outlive their key: undo everything this call made.
			fp_ReleaseSlot(pSlot, _pKey);
			_pKey->m_Link.f_Unlink();
			throw;
		}

		o_OSIndex = pSlot->m_OSIndex;
		return pSlot;
	}

	// Destroys the slot's value in every thread record and returns the slot to the free list;
	// _pKey must be its only key. Entries still null, such as those f_Alloc had not reached when
	// it failed, are skipped.
	void CThreadStorageContext::fp_ReleaseSlot(CSlot *_pSlot, CKey *_pKey)
	{
		umint Index = umint(_pSlot->m_Index);
		fg_ForEachRecord(&m_ThreadTree, [&](CPerThread *_pRecord) {
			void *pValue;
			{
				NThread::TCLock RecordLock(_pRecord->m_Lock);
				auto &Pointer = _pRecord->m_Pointers[Index];
				pValue = Pointer.m_pValue;
				Pointer.m_pValue = nullptr;
			}
			if (!pValue)
				return;
			// The thread stops seeing the value before it goes.
			fs_SetOSValue(_pRecord->m_ThreadId, _pSlot->m_OSIndex, nullptr);
			_pKey->f_DestroyValue(pValue);
		});

		CKeyTree::f_Remove(&m_KeyTree, &_pSlot->m_TreeLink);
		_pSlot->m_ListLink.f_Unlink();
		m_FreeSlots.f_InsertLast(_pSlot);
		umint OSIndex = _pSlot->m_OSIndex;
		_pSlot->m_OSIndex = ~umint(0);
		// Last, because it may throw: the slot is reusable by then, and f_Free has only the key
		// left to unlink.
		fs_FreeOSIndex(OSIndex);
	}

	void CThreadStorageContext::f_Free(CKey *_pKey, CSlot *_pSlot)
	{
		NThread::TCLock Lock(m_Lock);
		// An unlinked key was already freed, or its f_Alloc failed; freeing it again does nothing.
		if (!_pKey->f_IsLinked())
			return;
		CKey *pFirst = _pSlot->m_Keys.f_GetFirstMember();
		// Only the last key takes the values with it. With A and B sharing a slot, freeing A just
		// unlinks it; freeing B then releases the slot.
		if (pFirst == _pKey && _pSlot->m_Keys.fs_GetNextMember(pFirst) == nullptr)
		{
			try
			{
				fp_ReleaseSlot(_pSlot, _pKey);
			}
			catch (...)
			{
				_pKey->m_Link.f_Unlink();
				throw;
			}
		}
		_pKey->m_Link.f_Unlink();
	}

	// Gives a thread a value in each used slot, once per record. If the creator holds V in a slot,
	// f_InheritValue(V) is tried first; without a creator, without V or when that returns null,
	// f_CreateValue is used, and if its result is null too the entry stays empty.
	void CThreadStorageContext::f_ThreadAttach(umint _ThreadId, umint _CreatorThreadId)
	{
		NThread::TCLock Lock(m_Lock);
		CPerThread *pRecord = fp_FindOrCreateRecord(_ThreadId);
		if (pRecord->m_bAttached)
			return;
		pRecord->m_bAttached = 1;

		CPerThread *pCreator = _CreatorThreadId && _CreatorThreadId != _ThreadId ? fp_FindRecord(_CreatorThreadId) : nullptr;
		for (CSlot &Slot : m_UsedSlots)
		{
			umint Index = umint(Slot.m_Index);
			{
				NThread::TCLock RecordLock(pRecord->m_Lock);
				// Keeps values the record already has, for instance from an f_Alloc that ran after
				// the record was made.
				if (pRecord->m_Pointers[Index].m_pValue)
					continue;
			}
			CKey *pKey = Slot.f_GetFirstKey();
			void *pValue = nullptr;
			if (pCreator)
			{
				// Under the creator's lock: its value cannot be replaced while it is copied.
				NThread::TCLock CreatorLock(pCreator->m_Lock);
				if (void *pCreatorValue = pCreator->m_Pointers[Index].m_pValue)
					pValue = pKey->f_InheritValue(pCreatorValue);
			}
			if (!pValue)
				pValue = pKey->f_CreateValue(1);
			if (!pValue)
				continue;
			{
				NThread::TCLock RecordLock(pRecord->m_Lock);
				pRecord->m_Pointers[Index].m_pValue = pValue;
			}
			fs_SetOSValue(_ThreadId, Slot.m_OSIndex, pValue);
		}
	}

	// Works on the calling thread alone, so each ending thread has to call it itself; without a
	// record it does nothing.
	void CThreadStorageContext::f_ThreadDetach()
	{
		NThread::TCLock Lock(m_Lock);
		umint ThreadId = fg_CurrentThreadId();
		CPerThread *pRecord = fp_FindOwn();
		if (!pRecord)
			pRecord = fp_FindRecord(ThreadId);
		if (!pRecord)
			return;

		pRecord->m_bDetaching = 1;
		for (CSlot &Slot : m_UsedSlots)
		{
			fs_SetOSValue(ThreadId, Slot.m_OSIndex, nullptr);
			void *pValue;
			{
				NThread::TCLock RecordLock(pRecord->m_Lock);
				auto &Pointer = pRecord->m_Pointers[umint(Slot.m_Index)];
				pValue = Pointer.m_pValue;
				Pointer.m_pValue = nullptr;
			}
			// The first key may not be the one that created the value, so keys of one identity
			// must be able to destroy each other's values.
			if (pValue)
				Slot.f_GetFirstKey()->f_DestroyValue(pValue);
		}

		fs_SetOSValue(ThreadId, m_RuntimeIndex + NSys::NLayout::mc_nPrimarySlots, nullptr);
		CThreadTree::f_Remove(&m_ThreadTree, &pRecord->m_TreeLink);
		fp_DestroyRecord(pRecord);
	}

	void *CThreadStorageContext::f_GetPointer(CSlot const *_pSlot)
	{
		CPerThread *pRecord = fp_GetOwnRecord();
		NThread::TCLock RecordLock(pRecord->m_Lock);
		return pRecord->m_Pointers[umint(_pSlot->m_Index)].m_pValue;
	}

	// Hands the new value to the slot, which destroys it on detach or release. The old value is
	// just replaced, without f_DestroyValue, and vector entry and cell change together under the
	// record lock.
	void CThreadStorageContext::f_SetPointer(CSlot const *_pSlot, void *_pValue)
	{
		CPerThread *pRecord = fp_GetOwnRecord();
		NThread::TCLock RecordLock(pRecord->m_Lock);
		auto &Pointer = pRecord->m_Pointers[umint(_pSlot->m_Index)];
		// Mirrored first: when that fails, nothing holds the value.
		fs_SetOSValue(pRecord->m_ThreadId, _pSlot->m_OSIndex, _pValue);
		Pointer.m_pValue = _pValue;
	}

	mint CThreadStorageContext::f_GetSlotCount() const noexcept
	{
		NThread::TCLock Lock(m_Lock);
		return m_NextIndex;
	}

	mint CThreadStorageContext::f_GetUsedSlotCount() const noexcept
	{
		NThread::TCLock Lock(m_Lock);
		mint Count = 0;
		for ([[maybe_unused]] CSlot &Slot : m_UsedSlots)
			++Count;
		return Count;
	}

	mint CThreadStorageContext::f_GetThreadCount() const noexcept
	{
		NThread::TCLock Lock(m_Lock);
		mint Count = 0;
		fg_ForEachRecord(&m_ThreadTree, [&](CPerThread *) { ++Count; });
		return Count;
	}

	mint CThreadStorageContext::f_GetVectorLength(umint _ThreadId) const noexcept
	{
		NThread::TCLock Lock(m_Lock);
		CPerThread *pRecord = fp_FindRecord(_ThreadId);
		if (!pRecord)
			return -1;
		NThread::TCLock RecordLock(pRecord->m_Lock);
		return mint(pRecord->m_Pointers.f_GetLen());
	}

	// Returns the first broken rule as text, or null. Trees and lists are checked first because
	// the later loops walk them.
	char const *CThreadStorageContext::f_GetInvariantFault() const noexcept
	{
		NThread::TCLock Lock(m_Lock);
		if (!CThreadTree::fs_Validate(&m_ThreadTree))
			return "thread tree unsound";
		if (!CKeyTree::fs_Validate(&m_KeyTree))
			return "key tree unsound";
		if (fg_ValidateLinkedList(m_FreeSlots) || fg_ValidateLinkedList(m_UsedSlots))
			return "slot list unsound";

		char const *pFault = nullptr;
		fg_ForEachRecord(&m_ThreadTree, [&](CPerThread *_pRecord) {
			if (!pFault && _pRecord->m_Pointers.f_GetLen() < umint(m_NextIndex))
				pFault = "a thread's vector shorter than the slot count";
		});
		if (pFault)
			return pFault;

		mint nSlots = 0;
		for (CSlot &Slot : m_FreeSlots)
		{
			++nSlots;
			if (!Slot.m_Keys.f_IsEmpty() || !CKeyTree::fs_IsDetached(&Slot.m_TreeLink))
				return "a free slot with keys or in the key tree";
		}
		mint nUsed = 0;
		for (CSlot &Slot : m_UsedSlots)
		{
			++nSlots;
			++nUsed;
			if (Slot.m_Keys.f_IsEmpty())
				return "a used slot without keys";
			if (fg_ValidateSentinelList(Slot.m_Keys))
				return "a slot's key list unsound";
			// The search goes by identity, so it also catches two used slots with equal identity:
			// it can return just one of them.
			if (CKeyTree::f_Find(&m_KeyTree, static_cast<CKey const *>(Slot.f_GetFirstKey())) != &Slot.m_TreeLink)
				return "a used slot missing from the key tree";
			for (CKey &Key : Slot.m_Keys)
			{
				if (CKey::fs_CompareIdentity(Key, *Slot.f_GetFirstKey()) != 0)
					return "keys of different identity share a slot";
			}
			if (Slot.m_Index < 0 || Slot.m_Index >= m_NextIndex)
				return "a slot index beyond the slot count";
		}
		// Every slot is on exactly one list: with m_NextIndex at 8, 3 used and 5 free pass, 3 used
		// and 4 free do not.
		if (nSlots != m_NextIndex)
			return "slot records lost or counted twice";
		// Each used slot was found in the tree above, so equal counts rule out extra nodes.
		if (CKeyTree::fs_Validate(&m_KeyTree).m_nNodes != nUsed)
			return "key tree and used list differ";
		return nullptr;
	}
}
