/*
 * Keeps the clusters of a virtual file system in one stream and reaches them through a write-back
 * cache. Users acquire a cluster, change the cached bytes, set the dirty flag and release it; the
 * last release writes it out. The header in cluster 0 bypasses the cache and starts a free list
 * linked through the free clusters themselves. Open files are shared per record cluster and
 * counted by holds in the same way. fp_OpenStorage or fp_FormatStorage must run first, since they
 * set the stream, header, chain capacity and cache limit.
 */
#include "vel/storage/vfs/vfs_clusters.h"

#include <cstring>

#include "vel/runtime/time/clock.h"
#include "vel/storage/memory_ptr_stream.h"
#include "vel/storage/vfs/vfs_file.h"

namespace NVel::NFile
{
	// -------------------------------------------------------------------------------------------------
	// Cluster cache

	CVirtualFSClusters::CClusterCache::~CClusterCache()
	{
		f_Clear();
	}

	// The caller must give the added hold back through f_Release. A cached cluster is shared, not
	// read again, so its holders see the same bytes and one dirty flag. Only cluster 0 is refused
	// here; the upper bound is left to callers, which have fp_CheckCluster for it.
	CVirtualFSClusters::CClusterEntry *CVirtualFSClusters::CClusterCache::f_Acquire(umint _Cluster)
	{
		if (_Cluster == 0)
			DVelThrowVirtualFS("Cluster chain error");
		CEntry *pEntry;
		if (CEntry **ppFound = m_Map.f_Find(_Cluster))
			pEntry = *ppFound;
		else
		{
			// Only idle entries can make room, so the count may pass the limit while many clusters
			// are held.
			fp_TrimIdle(1);
			NStream::CBinaryStream &Stream = *m_pOwner->m_pStream;
			umint Size = m_pOwner->m_Header.m_ClusterSize;
			CEntry *pNew = new CEntry;
			try
			{
				pNew->m_Cluster = _Cluster;
				pNew->m_Data.f_SetLen(Size);
				Stream.f_SetPosition(mint(_Cluster * Size));
				Stream.f_ConsumeBytes(pNew->m_Data.f_GetArray(), mint(Size));
				m_Map[_Cluster] = pNew;
			}
			catch (...)
			{
				delete pNew;
				throw;
			}
			// Count and lists change only after the read and the map entry succeeded, so a failed
			// read has just the new entry to delete.
			++m_Count;
			pEntry = pNew;
		}
		// Taking the entry off the idle list puts it out of reach of fp_TrimIdle while it is held.
		pEntry->m_Link.f_Unlink();
		m_InUse.f_Insert(pEntry);
		++pEntry->m_Holds;
		return pEntry;
	}

	// Any release drops one hold (a cluster can be held twice, by a file's mapping and by the record
	// writer that gives it back); only the last one writes back. A failed write-back leaves the entry
	// dirty on the in-use list, so a later write-back or the close still sees it.
	void CVirtualFSClusters::CClusterCache::f_Release(CEntry *_pEntry)
	{
		// With two holds on a dirty entry, the first release only counts down to 1 and the second
		// writes.
		if (_pEntry->m_Holds == 0 || --_pEntry->m_Holds != 0)
			return;
		if (_pEntry->m_bDirty)
			fp_WriteBack(_pEntry);
		_pEntry->m_Link.f_Unlink();
		m_Idle.f_Insert(_pEntry);
	}

	// Writes the whole cluster, whatever part changed. The dirty flag is cleared last, so a throw
	// from the stream leaves the entry marked for another attempt.
	void CVirtualFSClusters::CClusterCache::fp_WriteBack(CEntry *_pEntry)
	{
		NStream::CBinaryStream &Stream = *m_pOwner->m_pStream;
		umint Size = m_pOwner->m_Header.m_ClusterSize;
		Stream.f_SetPosition(mint(_pEntry->m_Cluster * Size));
		Stream.f_FeedBytes(_pEntry->m_Data.f_GetArray(), mint(Size));
		Stream.f_Flush(true);
		_pEntry->m_bDirty = false;
	}

	// Held entries are written but stay in use. Entries without holds are left over from a failed
	// write-back in f_Release; once written, they finish their move to the idle list.
	void CVirtualFSClusters::CClusterCache::f_WriteBackAll()
	{
		for (CEntry *pNext = m_InUse.f_GetFirstMember(); pNext;)
		{
			CEntry *pEntry = pNext;
			// The successor is fetched first, because moving the entry to the idle list changes
			// its link.
			pNext = m_InUse.fs_GetNextMember(pEntry);
			if (pEntry->m_bDirty)
				fp_WriteBack(pEntry);
			if (pEntry->m_Holds == 0)
			{
				pEntry->m_Link.f_Unlink();
				m_Idle.f_Insert(pEntry);
			}
		}
	}

	// Drops the entry without writing it, so changes that must survive have to be written back
	// before.
	void CVirtualFSClusters::CClusterCache::fp_Evict(CEntry *_pEntry) noexcept
	{
		_pEntry->m_Link.f_Unlink();
		m_Map.f_Remove(_pEntry->m_Cluster);
		--m_Count;
		delete _pEntry;
	}

	// _Room is the number of entries about to be added: with a limit of 8 and 8 cached, room 1
	// evicts one idle entry and room 0 none.
	void CVirtualFSClusters::CClusterCache::fp_TrimIdle(umint _Room) noexcept
	{
		while (m_Count + _Room > m_Limit && !m_Idle.f_IsEmpty())
			fp_Evict(m_Idle.f_GetLastMember());
	}

	// Held and dirty entries go too, unwritten, so no entry pointer may be used afterwards.
	void CVirtualFSClusters::CClusterCache::f_Clear() noexcept
	{
		while (!m_Idle.f_IsEmpty())
			fp_Evict(m_Idle.f_GetFirstMember());
		while (!m_InUse.f_IsEmpty())
			fp_Evict(m_InUse.f_GetFirstMember());
	}

	void CVirtualFSClusters::CClusterCache::f_SetLimit(umint _Limit)
	{
		m_Limit = _Limit;
		fp_TrimIdle(0);
	}

	// Returns nullptr when the cache is consistent. An in-use entry without holds is not reported,
	// since a failed write-back leaves exactly that state.
	char const *CVirtualFSClusters::CClusterCache::f_GetInvariantFault() const
	{
		umint nListed = 0;
		char const *pFault = nullptr;
		m_Idle.f_ForEach(
			[&](CEntry const &_Entry)
			{
				++nListed;
				if (_Entry.m_Holds != 0)
					pFault = "a held cluster is on the idle list";
				else if (_Entry.m_bDirty)
					pFault = "a dirty cluster is on the idle list";
			});
		m_InUse.f_ForEach([&](CEntry const &) { ++nListed; });
		if (pFault)
			return pFault;
		if (nListed != m_Count)
			return "the lists do not hold every cached cluster";
		if (umint(m_Map.f_CountNodes()) != m_Count)
			return "the map and the count disagree";
		return nullptr;
	}

	// -------------------------------------------------------------------------------------------------
	// The file system's storage

	CVirtualFSClusters::~CVirtualFSClusters()
	{
		// Open files go first, because their mappings point at cache entries that f_Clear deletes.
		// Neither step writes, so changes not flushed by now are lost.
		fp_DiscardOpenFiles();
		m_ClusterCache.f_Clear();
	}

	umint CVirtualFSClusters::f_GetClusterCount() const
	{
		if (!m_pStream || m_Header.m_ClusterSize == 0)
			return 0;
		mint Length = m_pStream->f_GetLength();
		// A partial cluster at the end is not counted: 10000 bytes at size 4096 give 2.
		return Length <= 0 ? 0 : umint(Length) / m_Header.m_ClusterSize;
	}

	void CVirtualFSClusters::fp_CheckCluster(umint _Cluster, char const *_pMessage) const
	{
		if (_Cluster == 0 || _Cluster >= f_GetClusterCount())
			fg_ThrowVirtualFS(DVelFunctionName, __LINE__, _pMessage);
	}

	void CVirtualFSClusters::fp_OpenStorage(NStream::CBinaryStream &_Stream)
	{
		m_pStream = &_Stream;
		m_Header = CRootData();
		_Stream.f_SetPosition(0);
		m_Header.f_Read(_Stream);
		if (!m_Header.f_Verify())
			DVelThrowVirtualFS("Root data corrupt");
		// A header whose own numbers do not fit the stream is as corrupt as one with a wrong digest: the
		// cluster must hold the header and one chain entry and fit the stream, the references must lie
		// in it, and the free list cannot be longer than the stream.
		mint Length = _Stream.f_GetLength();
		umint Size = m_Header.m_ClusterSize;
		if (Size < umint(mc_HeaderSize) || Length < 0 || Size > umint(Length))
			DVelThrowVirtualFS("Root data corrupt");
		// With 10 clusters, valid references are 1 to 9. A free head of 0 means an empty list and
		// must come with a count of 0; one without the other is refused.
		umint nClusters = umint(Length) / Size;
		if (m_Header.m_RootCluster == 0 || m_Header.m_RootCluster >= nClusters || m_Header.m_FreeHead >= nClusters
			|| m_Header.m_FreeCount >= nClusters || (m_Header.m_FreeHead == 0) != (m_Header.m_FreeCount == 0))
			DVelThrowVirtualFS("Root data corrupt");
		_Stream.f_SetBlockSize(mint(Size));
		m_ChainCapacity = fs_GetChainCapacity(Size);
		m_ClusterCache.f_SetLimit(m_Header.m_ClusterCacheLimit);
	}

	// Erases the stream. The header written at the end has root cluster 0, which fp_OpenStorage
	// refuses, so a root must be set and the header written again before the image can be opened.
	void CVirtualFSClusters::fp_FormatStorage(NStream::CBinaryStream &_Stream, CRootData const &_Header)
	{
		m_pStream = &_Stream;
		m_Header = _Header;
		m_Header.m_RootCluster = 0;
		m_Header.m_FreeHead = 0;
		m_Header.m_FreeCount = 0;
		if (m_Header.m_ClusterSize < umint(mc_HeaderSize) || m_Header.m_ClusterSize > (umint(1) << 24))
			DVelThrowVirtualFS("Invalid cluster size");
		umint Size = m_Header.m_ClusterSize;
		// Cluster 0, whole, so the first growth starts at cluster 1.
		NContainer::TCVector<uint8_t> Zero;
		Zero.f_SetLen(Size);
		memset(Zero.f_GetArray(), 0, Size);
		_Stream.f_SetLength(0);
		_Stream.f_SetPosition(0);
		_Stream.f_FeedBytes(Zero.f_GetArray(), mint(Size));
		_Stream.f_SetBlockSize(mint(Size));
		m_ChainCapacity = fs_GetChainCapacity(Size);
		m_ClusterCache.f_SetLimit(m_Header.m_ClusterCacheLimit);
		fp_WriteHeader();
	}

	// Call this after the last change to m_Header: the digest covers the state at this moment, and
	// fp_OpenStorage rejects a header that does not match it.
	void CVirtualFSClusters::fp_WriteHeader()
	{
		m_Header.f_UpdateDigest();
		m_pStream->f_SetPosition(0);
		m_Header.f_Write(*m_pStream);
	}

	// Needs an empty free list, because head and count are overwritten, not extended. With size
	// 4096, 10 clusters and step 4, the stream grows to 57344 bytes, the new list runs 10, 11, 12,
	// 13, and 10 is returned.
	umint CVirtualFSClusters::fp_GrowStream()
	{
		umint Size = m_Header.m_ClusterSize;
		umint Step = m_Header.m_GrowthStep;
		umint First = umint(m_pStream->f_GetLength()) / Size;
		// Positions are signed 64-bit: a step that cannot be addressed is as good as no room.
		if (Step > (umint(1) << 62) / Size - First)
			DVelThrowVirtualFS("Out of space");
		try
		{
			uint32_t Zero = 0;
			// Writing the last four bytes extends the stream at once, so that f_Acquire below,
			// which reads a cluster before it can be changed, finds it there.
			m_pStream->f_SetPosition(mint((First + Step) * Size - 4));
			m_pStream->f_FeedBytes(&Zero, 4);
			m_Header.m_FreeCount = Step;
			m_Header.m_FreeHead = First;
			for (umint i = 0; i < Step; ++i)
			{
				CFreeClusterRecord Record;
				Record.m_Next = i + 1 < Step ? First + i + 1 : 0;
				Record.f_UpdateDigest(First + i, m_Header.m_Version);
				CClusterEntry *pEntry = m_ClusterCache.f_Acquire(First + i);
				NStream::CBinaryStreamMemoryPtr Buffer;
				Buffer.f_OpenWrite(pEntry->m_Data.f_GetArray(), mint(Size));
				Record.f_Write(Buffer);
				pEntry->m_bDirty = true;
				m_ClusterCache.f_Release(pEntry);
			}
			// The header goes out after the records, so it does not point at free records still to
			// be written.
			fp_WriteHeader();
		}
		catch (CExceptionFile const &)
		{
			// The header in memory may already name clusters that never reached the stream, so the
			// failure is recorded for the whole file system.
			m_bFailed = true;
			DVelThrowVirtualFS("Out of space");
		}
		return First;
	}

	// Pops the head of the free list. The cluster still contains its free record, so the caller
	// must write its own content. Head and count move on only after the record and its next link
	// have passed the checks.
	umint CVirtualFSClusters::fp_GetNewCluster()
	{
		// A growth step of 0 means a fixed size: an empty list then ends in "Out of space".
		if (m_Header.m_FreeCount == 0 && m_Header.m_GrowthStep != 0)
			fp_GrowStream();
		umint Head = m_Header.m_FreeHead;
		if (Head == 0 || m_Header.m_FreeCount == 0)
			DVelThrowVirtualFS("Out of space");
		fp_CheckCluster(Head, "Free cluster record checksum failure");
		CFreeClusterRecord Record;
		CClusterEntry *pEntry = m_ClusterCache.f_Acquire(Head);
		{
			NStream::CBinaryStreamMemoryPtr Buffer(pEntry->m_Data.f_GetArray(), mint(pEntry->m_Data.f_GetLen()));
			Record.f_Read(Buffer);
		}
		m_ClusterCache.f_Release(pEntry);
		if (!Record.f_Verify(Head, m_Header.m_Version))
			DVelThrowVirtualFS("Free cluster record checksum failure");
		// The next link is checked like every other number of the image: the list ends at 0.
		if (Record.m_Next != 0)
			fp_CheckCluster(Record.m_Next, "Free cluster record checksum failure");
		// A list that ends before its count, or runs on past it, is as corrupt as a wrong digest.
		if ((Record.m_Next == 0) != (m_Header.m_FreeCount == 1))
			DVelThrowVirtualFS("Free cluster record checksum failure");
		m_Header.m_FreeHead = Record.m_Next;
		--m_Header.m_FreeCount;
		fp_WriteHeader();
		return Head;
	}

	// Pushes the cluster onto the front of the free list, so it is the next one handed out: with
	// the head at 7, freeing 12 gives 12, 7. Only the range is checked, so the caller must own the
	// cluster.
	void CVirtualFSClusters::fp_FreeCluster(umint _Cluster)
	{
		fp_CheckCluster(_Cluster, "Cluster chain error");
		CFreeClusterRecord Record;
		Record.m_Next = m_Header.m_FreeHead;
		Record.f_UpdateDigest(_Cluster, m_Header.m_Version);
		CClusterEntry *pEntry = m_ClusterCache.f_Acquire(_Cluster);
		{
			NStream::CBinaryStreamMemoryPtr Buffer;
			Buffer.f_OpenWrite(pEntry->m_Data.f_GetArray(), mint(pEntry->m_Data.f_GetLen()));
			Record.f_Write(Buffer);
		}
		pEntry->m_bDirty = true;
		m_Header.m_FreeHead = _Cluster;
		++m_Header.m_FreeCount;
		// If a file still maps this cluster, the record stays in the cache until that hold goes
		// too; otherwise it reaches the stream here, ahead of the header.
		m_ClusterCache.f_Release(pEntry);
		fp_WriteHeader();
	}

	// Opens of the same record cluster share one internal and so one state. Each call adds a hold
	// that fp_ReleaseFileInternal takes back.
	CVirtualFSClusters::CFileInternal *CVirtualFSClusters::fp_GetFileInternal(umint _RecordCluster)
	{
		if (CFileInternal **ppFound = m_OpenFiles.f_Find(_RecordCluster))
		{
			++(*ppFound)->m_Holds;
			return *ppFound;
		}
		CFileInternal *pInternal = new CFileInternal;
		try
		{
			pInternal->f_Create(this, _RecordCluster, true);
			m_OpenFiles[_RecordCluster] = pInternal;
		}
		catch (...)
		{
			delete pInternal;
			throw;
		}
		pInternal->m_Holds = 1;
		return pInternal;
	}

	// Builds the record in memory only; the dirty flag marks it for a later flush. Until then the
	// cluster still contains a free record, so fp_GetFileInternal must find the internal in
	// m_OpenFiles and not read the cluster.
	CVirtualFSClusters::CFileInternal *CVirtualFSClusters::fp_CreateFileRecord()
	{
		umint Cluster = fp_GetNewCluster();
		CFileInternal *pInternal = new CFileInternal;
		try
		{
			pInternal->m_pFS = this;
			pInternal->m_RecordCluster = Cluster;
			pInternal->m_Chain.m_Clusters.f_SetLen(m_ChainCapacity);
			NTime::CTime Now = NTime::fg_GetRuntimeClock().f_GetTime();
			for (auto &Time : pInternal->m_Record.m_Times)
				Time = Now;
			pInternal->m_bRecordDirty = true;
			m_OpenFiles[Cluster] = pInternal;
		}
		catch (...)
		{
			delete pInternal;
			// No record refers to the cluster yet, so it can go straight back to the free list.
			fp_FreeCluster(Cluster);
			throw;
		}
		pInternal->m_Holds = 1;
		return pInternal;
	}

	void CVirtualFSClusters::fp_ReleaseFileInternal(CFileInternal *_pInternal)
	{
		if (--_pInternal->m_Holds != 0)
			return;
		// Leaves the map before the flushes, so that even if one throws, no later open finds a
		// pointer to the deleted internal.
		m_OpenFiles.f_Remove(_pInternal->m_RecordCluster);
		// The internals go whatever the write-backs do; the first failure passes on afterwards.
		struct CDeleter
		{
			CFileInternal *m_pInternal;
			~CDeleter()
			{
				delete m_pInternal;
			}
		} Deleter{_pInternal};
		try
		{
			_pInternal->f_FlushClusterChain();
			_pInternal->f_FlushFileRecord();
		}
		catch (...)
		{
			_pInternal->m_bChainLoaded = false;
			try
			{
				_pInternal->f_ReleaseMappedClusters();
			}
			catch (...)
			{
			}
			throw;
		}
		_pInternal->m_bChainLoaded = false;
		_pInternal->f_ReleaseMappedClusters();
	}

	// Gives up open files without flushing them. Flags and holds are reset by hand because
	// f_Release could write and throw, which a noexcept method cannot allow. The entries stay on
	// the in-use list until the cache is cleared or written back.
	void CVirtualFSClusters::fp_DiscardOpenFiles() noexcept
	{
		for (auto Iterator = m_OpenFiles.f_GetIterator(); Iterator; ++Iterator)
		{
			CFileInternal *pInternal = Iterator.f_GetValue();
			for (umint i = 0; i < pInternal->m_nMapped; ++i)
			{
				pInternal->m_Mapped[i].m_pEntry->m_bDirty = false;
				if (pInternal->m_Mapped[i].m_pEntry->m_Holds)
					--pInternal->m_Mapped[i].m_pEntry->m_Holds;
			}
			delete pInternal;
		}
		m_OpenFiles.f_Clear();
	}
}
