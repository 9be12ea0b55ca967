#pragma once

// The storage core of the virtual file system: the stream the image lives in, the header, the cluster
// cache between the records and the stream, taking clusters off the free list (or growing the stream)
// and giving them back, and the map of open files' internals (one set per record cluster, shared by
// every open of that file). Paths, directories and handles are built on it in virtual_fs.h.
//
// Cluster cache: one entry per cluster, a buffer of S bytes. Held entries are on the in-use list, the
// rest on the idle list, most recently released first; an idle entry is never dirty (the last release
// writes it back). Acquiring past the limit evicts from the back of the idle list; when every entry is
// held the cache grows past its limit instead. Cluster 0 (the header) never enters it.
//
//   record update:  acquire -> write record at buffer start -> mark dirty -> release (written at once)
//   data cluster:   held by the file's mapping, written when unmapped or at close
//
// Every cluster number that comes out of the image is checked against the stream's cluster count
// before it is read, with the text of the record that would be read there; a hostile image therefore
// fails with the record texts, never with a read at a position computed from a wild number.

#include <cstdint>

#include "vel/core/containers/linked_list.h"
#include "vel/core/containers/map.h"
#include "vel/storage/vfs/vfs_format.h"

namespace NVel::NFile
{
	class CVirtualFSClusters : public CVirtualFSFormat
	{
	public:
		class CFileInternal;
		class CFileStream;

		class CClusterCache
		{
		public:
			class CEntry
			{
			public:
				umint m_Cluster = 0;
				NContainer::TCVector<uint8_t> m_Data;
				NContainer::CLinkedListLink m_Link;
				umint m_Holds = 0;
				bool m_bDirty = false;
			};

			explicit CClusterCache(CVirtualFSClusters *_pOwner) noexcept
				: m_pOwner(_pOwner)
			{
			}
			~CClusterCache();
			CClusterCache(CClusterCache const &) = delete;
			CClusterCache &operator=(CClusterCache const &) = delete;

			// One more hold; a cluster not cached is read from the stream (a stream failure adds nothing).
			CEntry *f_Acquire(umint _Cluster);
			// One hold less; the last one writes a dirty entry back and makes it idle.
			void f_Release(CEntry *_pEntry);
			void f_WriteBackAll();
			// Discards every entry without writing.
			void f_Clear() noexcept;
			void f_SetLimit(umint _Limit);

			umint f_GetCount() const noexcept
			{
				return m_Count;
			}
			umint f_GetLimit() const noexcept
			{
				return m_Limit;
			}
			// Null when the lists, the map and the count agree; else what is wrong.
			char const *f_GetInvariantFault() const;

		private:
			void fp_Evict(CEntry *_pEntry) noexcept;
			void fp_WriteBack(CEntry *_pEntry);
			void fp_TrimIdle(umint _Room) noexcept;

			CVirtualFSClusters *m_pOwner;
			NContainer::TCMap<umint, CEntry *> m_Map;
			NContainer::TCLinkedList<&CEntry::m_Link> m_Idle;
			NContainer::TCLinkedList<&CEntry::m_Link> m_InUse;
			umint m_Count = 0;
			umint m_Limit = 128;
		};

		using CClusterEntry = CClusterCache::CEntry;

		CVirtualFSClusters() noexcept
			: m_ClusterCache(this)
		{
		}
		~CVirtualFSClusters();
		CVirtualFSClusters(CVirtualFSClusters const &) = delete;
		CVirtualFSClusters &operator=(CVirtualFSClusters const &) = delete;

		bool f_IsOpen() const noexcept
		{
			return m_pStream != nullptr;
		}
		CRootData const &f_GetHeader() const noexcept
		{
			return m_Header;
		}
		umint f_GetClusterSize() const noexcept
		{
			return m_Header.m_ClusterSize;
		}
		umint f_GetChainCapacity() const noexcept
		{
			return m_ChainCapacity;
		}
		NStream::CBinaryStream *f_GetStream() const noexcept
		{
			return m_pStream;
		}
		bool f_HasFailed() const noexcept
		{
			return m_bFailed;
		}
		// Whole clusters the stream holds now.
		umint f_GetClusterCount() const;
		CClusterCache &f_GetClusterCache() noexcept
		{
			return m_ClusterCache;
		}
		umint f_GetOpenFileCount() const
		{
			return umint(m_OpenFiles.f_CountNodes());
		}

	protected:
		// Cluster and record steps: driven by the file internals and the file system above, never by a
		// user (a cluster taken or given back outside a record update would be lost or shared).
		umint fp_GetNewCluster();
		void fp_FreeCluster(umint _Cluster);
		CFileInternal *fp_CreateFileRecord();
		CFileInternal *fp_GetFileInternal(umint _RecordCluster);
		void fp_ReleaseFileInternal(CFileInternal *_pInternal);
		// Recompute the header digest and write the 88 bytes at offset 0.
		void fp_WriteHeader();
		// Raises the message when the cluster cannot be a record or data cluster of this stream.
		void fp_CheckCluster(umint _Cluster, char const *_pMessage) const;

		// Open steps 2 to 6 (header, block size, capacity, cluster-cache limit); the caller closed first.
		void fp_OpenStorage(NStream::CBinaryStream &_Stream);
		// A new image in an empty stream: header and one root directory record (the caller writes the
		// root's content).
		void fp_FormatStorage(NStream::CBinaryStream &_Stream, CRootData const &_Header);
		// Every file internals left in the map freed without writing (after a failed close).
		void fp_DiscardOpenFiles() noexcept;
		void fp_DetachStream() noexcept
		{
			m_pStream = nullptr;
		}

		NStream::CBinaryStream *m_pStream = nullptr;
		CRootData m_Header;
		umint m_ChainCapacity = fs_GetChainCapacity(2048);
		bool m_bFailed = false;
		CClusterCache m_ClusterCache;
		NContainer::TCMap<umint, CFileInternal *> m_OpenFiles;

	private:
		umint fp_GrowStream();
	};
}
