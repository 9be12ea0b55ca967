#pragma once

// One file's internals: its record, the chain record it stands on, and up to 8 mapped data clusters
// (most recently used first), plus the stream view over one file.
//
// A file's data clusters are listed by its chain records, record k listing file clusters k*C to
// k*C + C - 1; every record but the last is full. Reaching a file cluster takes every missing cluster
// before it, in order, so a file never has holes. Walking the chain checks that each record starts
// where the previous one ended and that only the last one is short: a chain that loops or skips is
// "Cluster chain error", never an endless walk.
//
//   f_GetDataCluster(position) -> chain record reached -> data cluster (position made relative)
//   fp_MapCluster(position)    -> mapped entry, held until it falls off the list of 8

#include <cstdint>

#include "vel/storage/vfs/vfs_clusters.h"

namespace NVel::NFile
{
	class CVirtualFSClusters::CFileInternal
	{
	public:
		static constexpr umint mc_MaxMapped = 8;

		struct CMapped
		{
			CClusterEntry *m_pEntry = nullptr;
			umint m_Start = 0;
		};

		CFileInternal() = default;
		CFileInternal(CFileInternal const &) = delete;
		CFileInternal &operator=(CFileInternal const &) = delete;

		// Loads the record of an existing file (raises "File record checksum failure").
		void f_Create(CVirtualFSClusters *_pFS, umint _RecordCluster, bool _bRead);
		// Raises "Read would read past end of file" when position + n passes the length.
		void f_Read(void *o_pBuffer, umint _Position, umint _Count);
		void f_Write(void const *_pData, umint _Position, umint _Count);
		void f_SetLength(umint _Length);
		umint f_GetLength() const noexcept
		{
			return m_Record.m_Length;
		}
		// The data cluster at a byte position; the position becomes the offset in that cluster.
		umint f_GetDataCluster(umint &io_Position);
		void f_ReadClusterChain(umint _Cluster);

		// The loaded chain record and the file record written when changed.
		void f_FlushClusterChain();
		void f_FlushFileRecord();
		// Every cluster of the file given back, the record cluster last (deleting the file).
		void f_FreeAllClusters();
		void f_ReleaseMappedClusters();

		CVirtualFSClusters *m_pFS = nullptr;
		umint m_Holds = 0;
		umint m_RecordCluster = 0;
		CFileRecord m_Record;
		CClusterChainRecord m_Chain;
		umint m_ChainCluster = 0;
		bool m_bChainLoaded = false;
		bool m_bChainDirty = false;
		bool m_bRecordDirty = false;
		bool m_bFailed = false;
		CMapped m_Mapped[mc_MaxMapped];
		umint m_nMapped = 0;

	private:
		CClusterEntry *fp_MapCluster(umint &io_Position);
		// Every mapping that starts at or beyond the position (they may name clusters just given back).
		void fp_DropMappingsFrom(umint _Start);
		// Loads the next chain record of the one loaded, checking that it continues the chain.
		void fp_LoadNextChainRecord();
		// A new chain record at a new cluster: current = empty, loaded, dirty.
		void fp_StartChainRecord(umint _Cluster, umint _FirstIndex);
		umint fp_TakeCluster();
		void fp_FillChain(umint _UpTo);
		void fp_DropMapping(umint _Index);
	};

	class CVirtualFSClusters::CFileStream : public NStream::CBinaryStreamDefault
	{
	public:
		CFileStream() noexcept = default;
		explicit CFileStream(CFileInternal *_pInternal) noexcept
			: m_pInternal(_pInternal)
		{
		}

		void f_FeedBytes(void const *_pData, mint _Count) override;
		void f_ConsumeBytes(void *_pData, mint _Count) override;
		bool f_IsOpen() const override
		{
			return m_pInternal != nullptr;
		}
		bool f_IsAtEndOfStream() const override;
		mint f_GetPosition() const override
		{
			return m_Position;
		}
		void f_SetPosition(mint _Position) override
		{
			m_Position = _Position;
		}
		void f_SetPositionFromEnd(mint _Offset) override;
		void f_AddPosition(mint _Offset) override
		{
			m_Position += _Offset;
		}
		bool f_IsValidReadPosition(mint _Position) const override;
		void f_Flush(bool _bCacheOnly) override;
		void f_SetBlockSize(mint) override
		{
		}
		mint f_GetLength() const override;
		void f_SetLength(mint _Length) override;

	private:
		CFileInternal &fp_Internal() const;

		CFileInternal *m_pInternal = nullptr;
		mint m_Position = 0;
	};
}
