#pragma once

// CVirtualFS: the public face of the cluster file system. Paths are CMStr of any width, components
// separated by '/', no leading or trailing '/', no empty component; the root is the empty path. Names
// compare exactly; only the wildcard listing ignores case.
//
// Directory cache: path -> cached directory (its content, its record cluster, a dirty flag, holds).
// A path is resolved from its deepest cached ancestor; every directory loaded stays cached until the
// file system closes or the directory is deleted. A released dirty directory is written back at once.
//
//   open flags  0x04 read | 0x08 write (create or replace) | 0x10 do not create | 0x20 open or create
//               | 0x40 create new
//   listing     0x20 files | 0x01 directories
//
// Beyond what the service reads, the image packer needs to build images: f_Format writes a new empty
// image into a stream and f_CreateDirectory adds a directory (flags 0x11, the next identifier).

#include <cstdint>

#include "vel/core/containers/str_order.h"
#include "vel/storage/vfs/vfs_file.h"

namespace NVel::NFile
{
	class CVirtualFS : public CVirtualFSClusters
	{
	public:
		static constexpr uint32_t mc_Open_Read = 0x04;
		static constexpr uint32_t mc_Open_Write = 0x08;
		static constexpr uint32_t mc_Open_NoCreate = 0x10;
		static constexpr uint32_t mc_Open_OpenOrCreate = 0x20;
		static constexpr uint32_t mc_Open_CreateNew = 0x40;

		static constexpr uint32_t mc_List_Directories = 0x01;
		static constexpr uint32_t mc_List_Files = 0x20;

		static constexpr mint mc_DigestPiece = 0x8000;

		class CCachedDirectory
		{
		public:
			NStr::CMStr m_Path;
			CDirectory m_Content;
			umint m_RecordCluster = 0;
			NContainer::CLinkedListLink m_Link;
			bool m_bDirty = false;
			umint m_Holds = 0;
		};

		class CDirectoryCache
		{
		public:
			explicit CDirectoryCache(CVirtualFS *_pOwner) noexcept
				: m_pOwner(_pOwner)
			{
			}
			~CDirectoryCache();
			CDirectoryCache(CDirectoryCache const &) = delete;
			CDirectoryCache &operator=(CDirectoryCache const &) = delete;

			// The directory with one hold, or null when the path names no directory.
			CCachedDirectory *f_GetDirectory(NStr::CMStr const &_Path);
			void f_Release(CCachedDirectory *_pDirectory);
			void f_Flush(CCachedDirectory *_pDirectory);
			void f_FlushAll();
			void f_SetLimit(umint _Limit);
			// Every cached directory destroyed without writing.
			void f_Clear() noexcept;

			umint f_GetCount() const noexcept
			{
				return m_Count;
			}
			char const *f_GetInvariantFault() const;

		private:
			// The file system drops a deleted directory's entry itself.
			friend class CVirtualFS;

			CCachedDirectory *fp_FindOrLoad(NStr::CMStr const &_Path);
			CCachedDirectory *fp_ResolvePath(CCachedDirectory *_pStart, NStr::CMStr const &_Rest);
			CCachedDirectory *fp_LoadDirectory(umint _RecordCluster, NStr::CMStr const &_Path);
			void fp_Remove(CCachedDirectory *_pDirectory) noexcept;
			void fp_Hold(CCachedDirectory *_pDirectory) noexcept;

			CVirtualFS *m_pOwner;
			NContainer::TCMap<NStr::CMStr, CCachedDirectory *> m_Map;
			NContainer::TCLinkedList<&CCachedDirectory::m_Link> m_Idle;
			NContainer::TCLinkedList<&CCachedDirectory::m_Link> m_InUse;
			umint m_Count = 0;
			umint m_Limit = 128;
		};

		// An open file, owned by its user. Closing the file system detaches it ("File is not open").
		class CFile
		{
		public:
			CFile() noexcept = default;
			// Opens for reading (0x04).
			CFile(CVirtualFS &_FS, NStr::CMStr const &_Path);
			~CFile();
			CFile(CFile const &) = delete;
			CFile &operator=(CFile const &) = delete;

			void f_Open(CVirtualFS &_FS, NStr::CMStr const &_Path, uint32_t _Flags);
			void f_Close();
			bool f_IsOpen() const noexcept
			{
				return m_pInternal != nullptr;
			}

			// At the position, which then advances.
			void f_Read(void *o_pBuffer, umint _Count);
			void f_Write(void const *_pData, umint _Count);
			umint f_GetLength() const;
			void f_SetLength(umint _Length);
			umint f_GetPosition() const noexcept
			{
				return m_Position;
			}
			void f_SetPosition(umint _Position) noexcept
			{
				m_Position = _Position;
			}

			CFileInternal *m_pInternal = nullptr;
			umint m_Position = 0;
			NContainer::CLinkedListLink m_Link;
			CVirtualFS *m_pFS = nullptr;

		private:
			// The file system releases its handles when it closes or replaces a file.
			friend class CVirtualFS;

			void fp_Release();
			void fp_CheckValid() const;
		};

		CVirtualFS() noexcept
			: m_DirectoryCache(this)
		{
		}
		~CVirtualFS();

		// Raises "Root data corrupt" on a bad header; the stream then stays attached, fit to be closed.
		void f_Open(NStream::CBinaryStream &_Stream);
		// Writes everything back and empties every cache; safe when closed.
		void f_Close();
		// Everything written to the stream, caches kept (what close writes, without closing).
		void f_Flush();

		// A new image in the stream (its old content discarded): header with these values, an empty root
		// directory with identifier 1. The file system is then open over it.
		void f_Format(NStream::CBinaryStream &_Stream, umint _ClusterSize, umint _GrowthStep, umint _DirectoryCacheLimit = 128,
			umint _ClusterCacheLimit = 128);
		// A new empty directory; its parent must exist. "File already exists" when the name is taken.
		void f_CreateDirectory(NStr::CMStr const &_Path);

		void f_OpenFile(CFile &_File, NStr::CMStr const &_Path, uint32_t _Flags);
		void f_DeleteFile(NStr::CMStr const &_Path);
		umint f_GetAttributes(NStr::CMStr const &_Path);
		bool f_FileExists(NStr::CMStr const &_Path);
		NContainer::TCVector<NStr::CMStr> f_EnumFiles(NStr::CMStr const &_Path);
		NContainer::TCVector<NStr::CMStr> f_EnumFilesRecursive(NStr::CMStr const &_Path, uint32_t _Flags, bool _bRecursive);
		static bool fs_MatchWildcard(NStr::CStr const &_Name, NStr::CStr const &_Pattern);
		bool f_ReadFile(NStr::CMStr const &_Path, NContainer::TCVector<uint8_t> &o_Bytes);
		CDigest f_GetFileDigest(NStr::CMStr const &_Path);

		CDirectoryCache &f_GetDirectoryCache() noexcept
		{
			return m_DirectoryCache;
		}
		umint f_GetOpenHandleCount() const;

	private:
		friend class CFile;

		// One hold on a file's internals, released on every way out.
		class CInternalHold;

		void fp_CheckPath(NStr::CMStr const &_Path, bool _bAllowEmpty) const;
		CFileInternal *fp_FindFile(NStr::CMStr const &_Path, bool _bCreate);

		void fp_CloseOpenFiles();
		void fp_EnumFilesRecursive(NStr::CMStr const &_Directory, NStr::CStr const &_Pattern, uint32_t _Flags, bool _bRecursive,
			NContainer::TCSet<umint> &io_Walked, NContainer::TCVector<NStr::CMStr> &o_Result);

		CDirectoryCache m_DirectoryCache;
		NContainer::TCLinkedList<&CFile::m_Link> m_OpenHandles;
	};
}
