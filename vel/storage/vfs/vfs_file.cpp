/*
 * Moves one file's bytes between a caller's buffer and the clusters that hold them. A read or
 * write turns each byte position into a cached data cluster through fp_MapCluster, which asks
 * f_GetDataCluster to walk or extend the chain when no mapping covers the position. Only one chain
 * record is in memory at a time, so a changed one has to be flushed before another takes its
 * place. Data stays in the mapped cache entries until a mapping is dropped, while the chain and
 * file records have dirty flags and flushes of their own. CFileStream adds a position and
 * signed-argument checks on top.
 */
#include "vel/storage/vfs/vfs_file.h"

#include <cstring>
#include <exception>

#include "vel/storage/memory_ptr_stream.h"

namespace NVel::NFile
{
	using CFileInternal = CVirtualFSClusters::CFileInternal;

	namespace
	{
		// A record at the start of a cached cluster's buffer.
		template <typename t_FWrite>
		void fg_WriteIntoCluster(CVirtualFSClusters &_FS, umint _Cluster, t_FWrite &&_fWrite)
		{
			// The hold is given back on both paths, since an entry still held can't go idle.
			// Marking it dirty before the release is what makes the last release write it to the
			// stream.
			auto &Cache = _FS.f_GetClusterCache();
			CVirtualFSClusters::CClusterEntry *pEntry = Cache.f_Acquire(_Cluster);
			try
			{
				NStream::CBinaryStreamMemoryPtr Buffer;
				Buffer.f_OpenWrite(pEntry->m_Data.f_GetArray(), mint(pEntry->m_Data.f_GetLen()));
				_fWrite(Buffer);
				pEntry->m_bDirty = true;
			}
			catch (...)
			{
				Cache.f_Release(pEntry);
				throw;
			}
			Cache.f_Release(pEntry);
		}

		template <typename t_FRead>
		void fg_ReadFromCluster(CVirtualFSClusters &_FS, umint _Cluster, t_FRead &&_fRead)
		{
			auto &Cache = _FS.f_GetClusterCache();
			CVirtualFSClusters::CClusterEntry *pEntry = Cache.f_Acquire(_Cluster);
			NStream::CBinaryStreamMemoryPtr Buffer(pEntry->m_Data.f_GetArray(), mint(pEntry->m_Data.f_GetLen()));
			_fRead(Buffer);
			Cache.f_Release(pEntry);
		}
	}

	// Without _bRead the record keeps its default values and nothing is read, as a new file needs.
	// With it, the cluster number is checked before the read, and the digest before the length is
	// believed.
	void CFileInternal::f_Create(CVirtualFSClusters *_pFS, umint _RecordCluster, bool _bRead)
	{
		m_pFS = _pFS;
		m_RecordCluster = _RecordCluster;
		m_Chain.m_Clusters.f_SetLen(_pFS->f_GetChainCapacity());
		if (!_bRead)
			return;
		_pFS->fp_CheckCluster(_RecordCluster, "File record checksum failure");
		fg_ReadFromCluster(*_pFS, _RecordCluster, [&](NStream::CBinaryStream &_Buffer) { m_Record.f_Read(_Buffer); });
		if (!m_Record.f_Verify(_RecordCluster, _pFS->f_GetHeader().m_Version))
			DVelThrowVirtualFS("File record checksum failure");
		// No file holds more bytes than the stream: a larger length is a lying record, and would
		// otherwise size a whole-file read.
		if (m_Record.m_Length > umint(_pFS->f_GetStream()->f_GetLength()))
			DVelThrowVirtualFS("File record checksum failure");
	}

	// ---------------------------------------------------------------------------------------------------
	// Chain records

	void CFileInternal::f_ReadClusterChain(umint _Cluster)
	{
		// m_Chain is the only copy of the loaded record, so pending changes are written before the
		// read overwrites them.
		if (m_bChainDirty)
		{
			f_FlushClusterChain();
			f_FlushFileRecord();
		}
		// The loaded flag stays false until every check below has passed. A throw in between
		// therefore leaves a chain that the next f_GetDataCluster starts again from the first
		// record.
		m_bChainLoaded = false;
		m_pFS->fp_CheckCluster(_Cluster, "Cluster chain record checksum failure");
		m_ChainCluster = _Cluster;
		umint Capacity = m_pFS->f_GetChainCapacity();
		fg_ReadFromCluster(*m_pFS, _Cluster, [&](NStream::CBinaryStream &_Buffer) { m_Chain.f_Read(_Buffer, Capacity); });
		if (!m_Chain.f_Verify(_Cluster, m_pFS->f_GetHeader().m_Version))
			DVelThrowVirtualFS("Cluster chain record checksum failure");
		if (m_Chain.m_Next != 0)
			m_pFS->fp_CheckCluster(m_Chain.m_Next, "Cluster chain error");
		for (umint i = 0; i < m_Chain.m_Count; ++i)
			m_pFS->fp_CheckCluster(m_Chain.m_Clusters[i], "Cluster chain error");
		m_bChainLoaded = true;
	}

	void CFileInternal::fp_LoadNextChainRecord()
	{
		// Expected is worked out first because f_ReadClusterChain replaces m_Chain, the start
		// index included.
		umint Capacity = m_pFS->f_GetChainCapacity();
		umint Expected = m_Chain.m_FirstIndex + Capacity;
		// Only the last record may be short; the next one must start where this one ends.
		if (m_Chain.m_Count != Capacity)
			DVelThrowVirtualFS("Cluster chain error");
		f_ReadClusterChain(m_Chain.m_Next);
		if (m_Chain.m_FirstIndex != Expected)
		{
			m_bChainLoaded = false;
			DVelThrowVirtualFS("Cluster chain error");
		}
	}

	void CFileInternal::fp_StartChainRecord(umint _Cluster, umint _FirstIndex)
	{
		if (m_bChainDirty)
		{
			f_FlushClusterChain();
			f_FlushFileRecord();
		}
		m_ChainCluster = _Cluster;
		m_Chain.m_Next = 0;
		m_Chain.m_FirstIndex = _FirstIndex;
		m_Chain.m_Count = 0;
		m_bChainLoaded = true;
		m_bChainDirty = true;
	}

	umint CFileInternal::fp_TakeCluster()
	{
		return m_pFS->fp_GetNewCluster();
	}

	// Entries count .. _UpTo - 1 of the current record with new clusters, the count following each one
	// so a failure midway loses none.
	void CFileInternal::fp_FillChain(umint _UpTo)
	{
		while (m_Chain.m_Count < _UpTo)
		{
			m_Chain.m_Clusters[m_Chain.m_Count] = fp_TakeCluster();
			++m_Chain.m_Count;
			m_bChainDirty = true;
		}
	}

	// Example with 2048-byte clusters and a capacity of 200: position 500000 gives Index 244,
	// offset 288 and Slot 44, in the record whose first index is 200. Records start at multiples
	// of the capacity, so Slot is also Index minus that first index. A position beyond the chain
	// takes new clusters, so calling this can grow the file's storage, though not its length.
	umint CFileInternal::f_GetDataCluster(umint &io_Position)
	{
		umint Size = m_pFS->f_GetClusterSize();
		umint Capacity = m_pFS->f_GetChainCapacity();
		umint Index = io_Position / Size;
		io_Position %= Size;
		umint Slot = Index % Capacity;

		if (m_bChainLoaded && m_Chain.m_FirstIndex <= Index && Index < m_Chain.m_FirstIndex + m_Chain.m_Count)
			return m_Chain.m_Clusters[Slot];

		// Records link forward only, so an index before the loaded record means starting over from
		// the first one. A file with no chain gets its first record here.
		if (!m_bChainLoaded || Index < m_Chain.m_FirstIndex || m_Record.m_FirstChainCluster == 0)
		{
			if (m_Record.m_FirstChainCluster != 0)
			{
				f_ReadClusterChain(m_Record.m_FirstChainCluster);
				if (m_Chain.m_FirstIndex != 0)
				{
					m_bChainLoaded = false;
					DVelThrowVirtualFS("Cluster chain error");
				}
			}
			else
			{
				umint Cluster = fp_TakeCluster();
				fp_StartChainRecord(Cluster, 0);
				m_Record.m_FirstChainCluster = Cluster;
				m_bRecordDirty = true;
			}
		}

		while (Index >= m_Chain.m_FirstIndex + Capacity)
		{
			if (m_Chain.m_Next != 0)
			{
				fp_LoadNextChainRecord();
				continue;
			}
			// The next record's cluster is taken before the current record is filled, and given
			// back if filling fails, because nothing links to it yet. Entries already filled stay
			// counted in the current record, which remains dirty.
			umint NewRecord = fp_TakeCluster();
			try
			{
				fp_FillChain(Capacity);
			}
			catch (...)
			{
				m_pFS->fp_FreeCluster(NewRecord);
				throw;
			}
			m_Chain.m_Next = NewRecord;
			m_bChainDirty = true;
			// The full record goes out with its new link before fp_StartChainRecord reuses m_Chain
			// for the next one.
			f_FlushClusterChain();
			fp_StartChainRecord(NewRecord, m_Chain.m_FirstIndex + Capacity);
		}

		if (Slot >= m_Chain.m_Count)
			fp_FillChain(Slot + 1);
		if (Index < m_Chain.m_FirstIndex || Index >= m_Chain.m_FirstIndex + m_Chain.m_Count)
			DVelThrowVirtualFS("Cluster chain error");
		// The chain record is written before the file record that may have just begun to point at
		// it.
		f_FlushClusterChain();
		f_FlushFileRecord();
		return m_Chain.m_Clusters[Slot];
	}

	// ---------------------------------------------------------------------------------------------------
	// Mapped clusters

	void CFileInternal::fp_DropMapping(umint _Index)
	{
		// The list is closed up before the release, so a write-back that throws leaves no mapping
		// to this entry behind.
		CClusterEntry *pEntry = m_Mapped[_Index].m_pEntry;
		for (umint i = _Index + 1; i < m_nMapped; ++i)
			m_Mapped[i - 1] = m_Mapped[i];
		--m_nMapped;
		m_pFS->f_GetClusterCache().f_Release(pEntry);
	}

	// Finds or makes the mapping and moves it to the front, which leaves the least recently used
	// one at the back to be dropped when the list is full. The returned entry is held only while
	// its mapping stays listed, so callers use it before mapping further clusters.
	CVirtualFSClusters::CClusterEntry *CFileInternal::fp_MapCluster(umint &io_Position)
	{
		umint Size = m_pFS->f_GetClusterSize();
		for (umint i = 0; i < m_nMapped; ++i)
		{
			CMapped Mapped = m_Mapped[i];
			if (Mapped.m_Start <= io_Position && io_Position - Mapped.m_Start < Size)
			{
				for (umint j = i; j > 0; --j)
					m_Mapped[j] = m_Mapped[j - 1];
				m_Mapped[0] = Mapped;
				io_Position -= Mapped.m_Start;
				return Mapped.m_pEntry;
			}
		}
		// f_GetDataCluster reduces io_Position to an offset, so the original is kept to recover
		// the cluster's start: 5000 with 2048-byte clusters becomes 904, and 5000 - 904 = 4096.
		umint Asked = io_Position;
		umint Cluster = f_GetDataCluster(io_Position);
		if (m_nMapped == mc_MaxMapped)
			fp_DropMapping(m_nMapped - 1);
		CClusterEntry *pEntry = m_pFS->f_GetClusterCache().f_Acquire(Cluster);
		for (umint j = m_nMapped; j > 0; --j)
			m_Mapped[j] = m_Mapped[j - 1];
		m_Mapped[0] = CMapped{pEntry, Asked - io_Position};
		++m_nMapped;
		return pEntry;
	}

	void CFileInternal::fp_DropMappingsFrom(umint _Start)
	{
		// Goes from back to front because fp_DropMapping shifts the later mappings down by one.
		for (umint i = m_nMapped; i > 0; --i)
		{
			if (m_Mapped[i - 1].m_Start >= _Start)
				fp_DropMapping(i - 1);
		}
	}

	// A failed write-back marks the file failed and passes on, the first time; afterwards, and once
	// the file system has failed, the remaining mappings go without writing.
	void CFileInternal::f_ReleaseMappedClusters()
	{
		auto &Cache = m_pFS->f_GetClusterCache();
		bool bWriting = !m_bFailed && !m_pFS->f_HasFailed();
		bool bThrow = false;
		std::exception_ptr pFailure;
		while (m_nMapped)
		{
			CClusterEntry *pEntry = m_Mapped[m_nMapped - 1].m_pEntry;
			// Counted off before the release, so the loop moves on even when the release throws.
			--m_nMapped;
			if (!bWriting)
				pEntry->m_bDirty = false;
			try
			{
				Cache.f_Release(pEntry);
			}
			catch (...)
			{
				if (bWriting)
				{
					m_bFailed = true;
					bWriting = false;
					bThrow = true;
					pFailure = std::current_exception();
				}
				// The failed release left its hold in place. With the dirty flag cleared, the
				// second release drops it without another write.
				pEntry->m_bDirty = false;
				Cache.f_Release(pEntry);
			}
		}
		if (bThrow)
			std::rethrow_exception(pFailure);
	}

	// ---------------------------------------------------------------------------------------------------
	// Write-back

	void CFileInternal::f_FlushFileRecord()
	{
		if (!m_bRecordDirty)
			return;
		m_bRecordDirty = false;
		// The digest takes in the record's cluster number and the image version, the same values
		// f_Verify is given on load. It must be computed after the last change to the record and
		// before the bytes are written.
		m_Record.f_UpdateDigest(m_RecordCluster, m_pFS->f_GetHeader().m_Version);
		fg_WriteIntoCluster(*m_pFS, m_RecordCluster,
			[&](NStream::CBinaryStream &_Buffer)
			{
				_Buffer.f_FeedBytes(m_Record.m_Digest.m_Bytes, CDigest::mc_Size);
				m_Record.f_Write(_Buffer);
			});
	}

	void CFileInternal::f_FlushClusterChain()
	{
		if (!m_bChainDirty)
			return;
		m_bChainDirty = false;
		m_Chain.f_UpdateDigest(m_ChainCluster, m_pFS->f_GetHeader().m_Version);
		fg_WriteIntoCluster(*m_pFS, m_ChainCluster,
			[&](NStream::CBinaryStream &_Buffer)
			{
				_Buffer.f_FeedBytes(m_Chain.m_Digest.m_Bytes, CDigest::mc_Size);
				m_Chain.f_Write(_Buffer);
			});
	}

	// ---------------------------------------------------------------------------------------------------
	// Content

	void CFileInternal::f_Read(void *o_pBuffer, umint _Position, umint _Count)
	{
		// Comparing the count first keeps the subtraction from wrapping. With length 100 and count
		// 30, position 70 passes and 80 throws; an empty read at 100 passes. The test comes before
		// any mapping, since mapping beyond the chain would take new clusters.
		if (_Count > m_Record.m_Length || _Position > m_Record.m_Length - _Count)
			DVelThrowVirtualFS("Read would read past end of file");
		umint Size = m_pFS->f_GetClusterSize();
		uint8_t *pOut = static_cast<uint8_t *>(o_pBuffer);
		while (_Count)
		{
			umint Offset = _Position;
			CClusterEntry *pEntry = fp_MapCluster(Offset);
			umint n = Size - Offset < _Count ? Size - Offset : _Count;
			memcpy(pOut, pEntry->m_Data.f_GetArray() + Offset, n);
			pOut += n;
			_Position += n;
			_Count -= n;
		}
	}

	void CFileInternal::f_Write(void const *_pData, umint _Position, umint _Count)
	{
		umint Size = m_pFS->f_GetClusterSize();
		uint8_t const *pIn = static_cast<uint8_t const *>(_pData);
		umint End = _Position + _Count;
		while (_Count)
		{
			umint Offset = _Position;
			CClusterEntry *pEntry = fp_MapCluster(Offset);
			// Each turn stops at the cluster's end. With 2048-byte clusters, 3000 bytes at 5000 go
			// as 1144 from offset 904, then 1856 from offset 0 of the next cluster.
			umint n = Size - Offset < _Count ? Size - Offset : _Count;
			memcpy(pEntry->m_Data.f_GetArray() + Offset, pIn, n);
			pEntry->m_bDirty = true;
			pIn += n;
			_Position += n;
			_Count -= n;
		}
		// The length grows only after all bytes are copied, so a failure midway leaves the old
		// length. The record is just marked dirty here; a later flush writes it.
		if (End > m_Record.m_Length)
		{
			m_Record.m_Length = End;
			m_bRecordDirty = true;
		}
	}

	void CFileInternal::f_SetLength(umint _Length)
	{
		if (_Length == m_Record.m_Length)
			return;
		f_FlushClusterChain();
		f_FlushFileRecord();
		umint Size = m_pFS->f_GetClusterSize();
		umint Capacity = m_pFS->f_GetChainCapacity();
		if (_Length < m_Record.m_Length)
		{
			// Dropping a mapping may write its data, so it has to happen while the clusters still
			// belong to this file.
			fp_DropMappingsFrom(_Length);
			m_Record.m_Length = _Length;
			m_bRecordDirty = true;
			if (m_Record.m_FirstChainCluster != 0)
			{
				f_ReadClusterChain(m_Record.m_FirstChainCluster);
				if (m_Chain.m_FirstIndex != 0)
				{
					m_bChainLoaded = false;
					DVelThrowVirtualFS("Cluster chain error");
				}
				// Rounded up to whole clusters: 5000 bytes in 2048-byte clusters keep 7047 / 2048
				// = 3.
				umint Keep = (_Length + Size - 1) / Size;
				for (;;)
				{
					// Copied out because freeing the record clears these fields and reading the
					// next one overwrites them.
					umint Next = m_Chain.m_Next;
					umint First = m_Chain.m_FirstIndex;
					umint Count = m_Chain.m_Count;
					if (Next != 0 && Count != Capacity)
						DVelThrowVirtualFS("Cluster chain error");
					// The record starts at or beyond the new end, so it goes with all its
					// clusters. Its state is cleared first, so no later flush writes to a cluster
					// that has been given back.
					if (First * Size >= _Length)
					{
						umint Own = m_ChainCluster;
						m_bChainLoaded = false;
						m_bChainDirty = false;
						m_Chain.m_Next = 0;
						m_Chain.m_FirstIndex = 0;
						m_Chain.m_Count = 0;
						if (Own == m_Record.m_FirstChainCluster)
							m_Record.m_FirstChainCluster = 0;
						for (umint i = 0; i < Count; ++i)
							m_pFS->fp_FreeCluster(m_Chain.m_Clusters[i]);
						m_pFS->fp_FreeCluster(Own);
					}
					else if ((First + Count) * Size >= _Length)
					{
						umint Kept = Keep - First;
						for (umint i = Kept; i < Count; ++i)
							m_pFS->fp_FreeCluster(m_Chain.m_Clusters[i]);
						m_Chain.m_Count = Kept;
						m_Chain.m_Next = 0;
						m_bChainDirty = true;
					}
					if (Next == 0)
						break;
					f_ReadClusterChain(Next);
					if (m_Chain.m_FirstIndex != First + Capacity)
					{
						m_bChainLoaded = false;
						DVelThrowVirtualFS("Cluster chain error");
					}
				}
			}
		}
		else
		{
			// Mapping the cluster at the new end takes every missing cluster up to it. The length
			// changes only afterwards, so running out of space leaves the old one.
			umint Position = _Length;
			fp_MapCluster(Position);
			m_Record.m_Length = _Length;
			m_bRecordDirty = true;
		}
		f_FlushClusterChain();
		f_FlushFileRecord();
	}

	void CFileInternal::f_FreeAllClusters()
	{
		// The walk below reads the chain again from its first record, so pending changes must be
		// written before it starts.
		f_FlushClusterChain();
		f_FlushFileRecord();
		m_bChainLoaded = false;
		// The clusters are about to be given back: nothing may be written through these mappings.
		f_ReleaseMappedClusters();
		umint Capacity = m_pFS->f_GetChainCapacity();
		if (m_Record.m_FirstChainCluster != 0)
		{
			f_ReadClusterChain(m_Record.m_FirstChainCluster);
			umint Expected = 0;
			for (;;)
			{
				if (m_Chain.m_FirstIndex != Expected || (m_Chain.m_Next != 0 && m_Chain.m_Count != Capacity))
				{
					m_bChainLoaded = false;
					DVelThrowVirtualFS("Cluster chain error");
				}
				umint Next = m_Chain.m_Next;
				// Cleared before the clusters are freed, so the next f_ReadClusterChain doesn't
				// flush into a record that was given back. The entries can still be read below
				// because m_Chain is a copy of its own.
				m_bChainLoaded = false;
				m_bChainDirty = false;
				m_pFS->fp_FreeCluster(m_ChainCluster);
				for (umint i = 0; i < m_Chain.m_Count; ++i)
					m_pFS->fp_FreeCluster(m_Chain.m_Clusters[i]);
				if (Next == 0)
					break;
				Expected += Capacity;
				f_ReadClusterChain(Next);
			}
		}
		m_Chain.m_Next = 0;
		m_Chain.m_FirstIndex = 0;
		m_Chain.m_Count = 0;
		m_bChainLoaded = false;
		m_bChainDirty = false;
		m_Record.m_FirstChainCluster = 0;
		m_Record.m_Length = 0;
		// With both dirty flags off, a later flush has nothing to write into the freed clusters.
		m_bRecordDirty = false;
		m_pFS->fp_FreeCluster(m_RecordCluster);
	}

	// ---------------------------------------------------------------------------------------------------
	// Stream over one file

	CFileInternal &CVirtualFSClusters::CFileStream::fp_Internal() const
	{
		if (!m_pInternal)
			DVelThrowStream("Stream not open");
		return *m_pInternal;
	}

	void CVirtualFSClusters::CFileStream::f_FeedBytes(void const *_pData, mint _Count)
	{
		// An empty write returns before the open check, so it succeeds even on a stream with no
		// file.
		if (_Count <= 0)
			return;
		fp_Internal().f_Write(_pData, umint(m_Position), umint(_Count));
		m_Position += _Count;
	}

	void CVirtualFSClusters::CFileStream::f_ConsumeBytes(void *_pData, mint _Count)
	{
		// Negative values are refused before the casts, which would turn them into huge unsigned
		// ones. The position moves only once the read has succeeded.
		if (_Count < 0 || m_Position < 0)
			DVelThrowVirtualFS("Read would read past end of file");
		fp_Internal().f_Read(_pData, umint(m_Position), umint(_Count));
		m_Position += _Count;
	}

	bool CVirtualFSClusters::CFileStream::f_IsAtEndOfStream() const
	{
		return umint(m_Position) == fp_Internal().f_GetLength();
	}

	void CVirtualFSClusters::CFileStream::f_SetPositionFromEnd(mint _Offset)
	{
		// The offset is added to the length, so a negative one lands inside the file: -10 with
		// length 100 gives 90.
		m_Position = mint(fp_Internal().f_GetLength()) + _Offset;
	}

	bool CVirtualFSClusters::CFileStream::f_IsValidReadPosition(mint _Position) const
	{
		return _Position >= 0 && umint(_Position) < fp_Internal().f_GetLength();
	}

	// Writes the chain and file records only; changed data clusters stay with their mappings until
	// those are released.
	void CVirtualFSClusters::CFileStream::f_Flush(bool)
	{
		fp_Internal().f_FlushClusterChain();
		fp_Internal().f_FlushFileRecord();
	}

	mint CVirtualFSClusters::CFileStream::f_GetLength() const
	{
		return mint(fp_Internal().f_GetLength());
	}

	void CVirtualFSClusters::CFileStream::f_SetLength(mint _Length)
	{
		// A negative length counts as 0, which gives back the whole chain but keeps the file
		// record. The stream's position doesn't move.
		fp_Internal().f_SetLength(umint(_Length < 0 ? 0 : _Length));
	}
}
