#pragma once

// Fixed-size item pools for the nodes of maps, sets and lists: one pool per item type, a static object
// built on first use and destroyed at exit through the static-object registry (priority 16). Items come
// from chunks of virtual memory reserved and committed whole, so node traffic never touches the heaps.
// A chunk is found from an item's address through an address-ordered tree of chunks; a pool keeps at
// most one empty chunk, so a node count moving around a chunk boundary does not reserve and release on
// every step.
//
//   chunk: tree left | tree right | list link (2 words) | free list | use count | size | items ...

#include <cstdint>
#include <new>

#include "vel/core/containers/avl_tree.h"
#include "vel/core/memory/heap_params.h"
#include "vel/core/containers/linked_list.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/containers/sentinel_list.h"
#include "vel/core/system/static_object_registry.h"
#include "vel/core/types.h"

namespace NVel::NMem
{
	// Items can be given back and empty chunks released.
	class CPoolType_FreeableSmall
	{
	};

	// How a pool gets and returns chunks: reserved and committed whole, anywhere from the top of the
	// address space. Specialised by tests to count and refuse calls.
	template <typename t_CPageSource>
	struct TCPoolPageOps
	{
		static void *fs_ReserveChunk(umint &io_Size, uint32_t _NumaNode);
		// Throws CExceptionMemory when the system refuses.
		static void fs_ReleaseChunk(void *_pChunk, umint _Size);
		static umint fs_GetGranularity() noexcept;
	};

	namespace NPrivate
	{
		struct CStaticPoolChunk
		{
			NContainer::CAVLLink m_TreeLink;          // first: the chunk's address is its tree key
			NContainer::CSentinelListLink m_ListLink;
			void *m_pFreeList;
			umint m_nUsed;
			umint m_Size;
		};
		static_assert(sizeof(CStaticPoolChunk) == 56);

		using CStaticPoolChunkList = NContainer::TCSentinelList<&CStaticPoolChunk::m_ListLink>;
		using CStaticPoolChunkTree = NContainer::TCAVLTree<NContainer::TCAVLTraits_LinkAddress<NContainer::CAVLLink>>;

		struct CStaticPoolParams
		{
			umint m_ItemSize;
			umint m_MinItems;
			void *(*m_fReserve)(umint &io_Size, uint32_t _NumaNode);
			void (*m_fRelease)(void *_pChunk, umint _Size);
			umint (*m_fGetGranularity)() noexcept;
		};

		// Everything after the registration, built by fs_Get.
		struct CStaticPoolState
		{
			NThread::CMutualPool m_Lock;
			CStaticPoolChunkList m_Full;
			CStaticPoolChunkList m_Partial;
			CStaticPoolChunkList m_Free;
			umint m_ChunkTree = 0;
			uint32_t m_NumaNode = 0xFFFFFFFFu;
			CStaticPoolParams m_Params = {};
			umint m_ChunkSize = 0;
			umint m_ItemsPerChunk = 0;
		};

		// The item-size independent part of a static pool. Zero-filled is a valid unconstructed pool
		// with an unlocked construction lock: static pools are constant-initialised and never run a
		// C++ destructor, so they stay usable by other static objects' destructors until the registry
		// destroys them.
		class CStaticPoolBase
		{
		public:
			constexpr CStaticPoolBase() noexcept = default;
			CStaticPoolBase(CStaticPoolBase const &) = delete;
			CStaticPoolBase &operator=(CStaticPoolBase const &) = delete;

			static constexpr umint mc_Constructed = 1;
			static constexpr mint mc_Priority = 16;
			static constexpr umint mc_ChunkHeaderSize = sizeof(CStaticPoolChunk);

			bool f_IsConstructed() const noexcept
			{
				return __atomic_load_n(&m_Registration.m_Flags, __ATOMIC_ACQUIRE) & mc_Constructed;
			}

			NThread::CMutualPool &f_GetLock() noexcept
			{
				return fp_State().m_Lock;
			}

			// One item; the caller holds the pool lock. Throws CExceptionMemory when no chunk can be had.
			void *f_Alloc()
			{
				CStaticPoolState &State = fp_State();
				CStaticPoolChunk *pChunk = State.m_Partial.f_GetFirstMember();
				if (pChunk && pChunk->m_pFreeList) [[likely]]
				{
					void **pItem = static_cast<void **>(pChunk->m_pFreeList);
					if (*pItem && pChunk->m_nUsed) [[likely]]
					{
						pChunk->m_pFreeList = *pItem;
						*pItem = nullptr;
						++pChunk->m_nUsed;
						return pItem;
					}
				}
				return fp_AllocSlow();
			}

			// Takes an item of this pool back; the caller holds the pool lock.
			void f_Free(void *_pItem);

			// The exit-time destruction: every chunk released (items still in use go with them), the
			// registration removed and the pool unconstructed, so a later use builds it again.
			static void fs_Destroy(CStaticObjectRegistry::CRegistration *_pRegistration);

			CStaticObjectRegistry::CRegistration *f_GetRegistration() noexcept
			{
				return &m_Registration;
			}

			// Diagnostics and tests (pool lock held or the pool idle).
			struct CCounts
			{
				mint m_nFull = 0;
				mint m_nPartial = 0;
				mint m_nFree = 0;
				mint m_nUsedItems = 0;
			};
			CCounts f_GetCounts() const noexcept;
			umint f_GetItemsPerChunk() const noexcept
			{
				return fp_State().m_ItemsPerChunk;
			}
			umint f_GetChunkSize() const noexcept
			{
				return fp_State().m_ChunkSize;
			}
			CStaticPoolState const &f_GetState() const noexcept
			{
				return fp_State();
			}
			// Null when sound, else what is wrong: list shapes; full chunks without free items, partial ones
			// with both used and free items, at most one free chunk and that one unused; each chunk's free
			// list inside its item area and as long as its unused items; the chunk tree sound and holding
			// exactly the listed chunks.
			char const *f_GetInvariantFault() const noexcept;

		protected:
			void fp_Construct(CStaticPoolParams const &_Params);

		private:
			CStaticPoolState &fp_State() noexcept
			{
				return *std::launder(reinterpret_cast<CStaticPoolState *>(m_State));
			}
			CStaticPoolState const &fp_State() const noexcept
			{
				return *std::launder(reinterpret_cast<CStaticPoolState const *>(m_State));
			}
			NThread::CMutual &fp_ConstructLock() noexcept
			{
				return *std::launder(reinterpret_cast<NThread::CMutual *>(m_ConstructLock));
			}

			void *fp_AllocSlow();
			CStaticPoolChunk *fp_NewChunk();
			void fp_ReleaseChunk(CStaticPoolChunk *_pChunk);
			static void fs_ClearChunk(CStaticPoolChunk *_pChunk) noexcept;
			char const *fp_CheckChunk(CStaticPoolChunk const *_pChunk, int _List) const noexcept;

			CStaticObjectRegistry::CRegistration m_Registration = {};
			alignas(CStaticPoolState) unsigned char m_State[sizeof(CStaticPoolState)] = {};
			alignas(NThread::CMutual) unsigned char m_ConstructLock[sizeof(NThread::CMutual)] = {};
		};
	}

	// The pool of one item type. t_MinItems: a chunk holds at least this many items.
	template <typename t_CItem, mint t_MinItems = 128, typename t_CPageSource = CAllocator_Virtual, typename t_CPoolType = CPoolType_FreeableSmall,
		typename t_CLock = NThread::CMutualPool>
	class TCStaticPoolAllocator : public NPrivate::CStaticPoolBase
	{
	public:
		static_assert(alignof(t_CItem) <= 8, "items follow the 56-byte chunk header");
		static_assert(sizeof(NThread::CMutualPool) == sizeof(t_CLock), "the pool lock is the pools' recursive mutex");

		// A free item's first word links it to the next.
		static constexpr umint mc_ItemSize = sizeof(t_CItem) < sizeof(void *) ? sizeof(void *) : (sizeof(t_CItem) + 7) & ~umint(7);

		constexpr TCStaticPoolAllocator() noexcept = default;

		static TCStaticPoolAllocator &fs_GetPool() noexcept
		{
			return ms_Pool;
		}

		// Builds the pool on first use; later calls return at once.
		static void fs_Get()
		{
			if (!ms_Pool.f_IsConstructed()) [[unlikely]]
				ms_Pool.fp_Construct(NPrivate::CStaticPoolParams{
					mc_ItemSize, umint(t_MinItems), &TCPoolPageOps<t_CPageSource>::fs_ReserveChunk, &TCPoolPageOps<t_CPageSource>::fs_ReleaseChunk,
					&TCPoolPageOps<t_CPageSource>::fs_GetGranularity});
		}

		// The usual pattern around f_Alloc and f_Free: build if needed, lock, call, unlock.
		static void *fs_AllocItem()
		{
			fs_Get();
			NThread::TCLock<NThread::CMutualPool> Lock(ms_Pool.f_GetLock());
			return ms_Pool.f_Alloc();
		}
		static void fs_FreeItem(void *_pItem)
		{
			fs_Get();
			NThread::TCLock<NThread::CMutualPool> Lock(ms_Pool.f_GetLock());
			ms_Pool.f_Free(_pItem);
		}

	private:
		static TCStaticPoolAllocator ms_Pool;
	};

	template <typename t_CItem, mint t_MinItems, typename t_CPageSource, typename t_CPoolType, typename t_CLock>
	constinit TCStaticPoolAllocator<t_CItem, t_MinItems, t_CPageSource, t_CPoolType, t_CLock>
		TCStaticPoolAllocator<t_CItem, t_MinItems, t_CPageSource, t_CPoolType, t_CLock>::ms_Pool{};

	// The virtual-memory page source of the pools.
	template <>
	struct TCPoolPageOps<CAllocator_Virtual>
	{
		static void *fs_ReserveChunk(umint &io_Size, uint32_t _NumaNode);
		static void fs_ReleaseChunk(void *_pChunk, umint _Size);
		static umint fs_GetGranularity() noexcept;
	};

	// A list node that sits in three lists at once: three words of payload owned by its user, then three
	// links. t_CTag gives each use its own node type and so its own pool.
	template <typename t_CTag>
	struct TCThreeLinkNode
	{
		umint m_Payload[3];
		NContainer::CLinkedListLink m_Link0;
		NContainer::CLinkedListLink m_Link1;
		NContainer::CLinkedListLink m_Link2;

		using CPool = TCStaticPoolAllocator<TCThreeLinkNode>;

		// A node from the pool with its three links unlinked (zero), ready to go into three lists; the
		// payload is as the previous user left it.
		static TCThreeLinkNode *fs_AllocZeroed()
		{
			auto *pNode = static_cast<TCThreeLinkNode *>(CPool::fs_AllocItem());
			pNode->m_Link0.m_Next = pNode->m_Link0.m_Prev = 0;
			pNode->m_Link1.m_Next = pNode->m_Link1.m_Prev = 0;
			pNode->m_Link2.m_Next = pNode->m_Link2.m_Prev = 0;
			return pNode;
		}

		// Deletes every node of a list that runs through one of the links, last first: each node leaves
		// all three of its lists and goes back to the pool.
		template <auto t_pLink>
		static void fs_DeleteAll(NContainer::TCLinkedList<t_pLink> &_List)
		{
			while (TCThreeLinkNode *pNode = _List.f_GetLastMember())
			{
				pNode->m_Link0.f_Unlink();
				pNode->m_Link1.f_Unlink();
				pNode->m_Link2.f_Unlink();
				CPool::fs_FreeItem(pNode);
			}
		}
	};
}
