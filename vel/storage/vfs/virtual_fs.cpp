#include "vel/storage/vfs/virtual_fs.h"

#include <exception>

#include "vel/runtime/files/path_parts.h"
#include "vel/str/str_path.h"

namespace NVel::NFile
{
	namespace
	{
		// Fixed texts: callers compare them.
		constexpr char const *mc_pErrorEmptyComponent = "Invalid path: An empty component found ('//').";
		constexpr char const *mc_pErrorEmptyPath = "Invalid path: Empty path.";
		constexpr char const *mc_pErrorLeadingSlash = "Invalid path: Path cannot start with '/'.";
		constexpr char const *mc_pErrorTrailingSlash = "Invalid path: Path cannot end with '/'.";
		constexpr char const *mc_pErrorNoDirectory = "No such directory";
		constexpr char const *mc_pErrorNoSuchPath = "No such file or directory";
		constexpr char const *mc_pErrorExists = "File already exists";
		constexpr char const *mc_pErrorIsDirectory = "File is a directory and cannot be opened";
		constexpr char const *mc_pErrorNotFoundOrCreated = "File not found or could not be created";
		constexpr char const *mc_pErrorNotFound = "File not found";
		constexpr char const *mc_pErrorOpenFile = "Cannot delete an open file";
		constexpr char const *mc_pErrorNotEmpty = "Cannot delete non-empty directory";
		constexpr char const *mc_pErrorDirectoryFile = "Could not open directory file";
		constexpr char const *mc_pErrorNotOpen = "File is not open";

		// Directory part (the root when there is no '/') and name.
		void fg_SplitPath(NStr::CMStr const &_Path, NStr::CMStr &o_Directory, NStr::CMStr &o_Name)
		{
			mint Slash = _Path.f_FindCharReverse('/');
			if (Slash < 0)
			{
				o_Directory = NStr::CMStr();
				o_Name = _Path;
				return;
			}
			o_Directory = _Path.f_Left(Slash);
			o_Name = _Path.f_Extract(Slash + 1);
		}

		// Holds released on every way out.
		struct CDirectoryHold
		{
			CVirtualFS::CDirectoryCache &m_Cache;
			CVirtualFS::CCachedDirectory *m_pDirectory;
			~CDirectoryHold() noexcept(false)
			{
				if (m_pDirectory)
				{
					if (std::uncaught_exceptions())
					{
						try
						{
							m_Cache.f_Release(m_pDirectory);
						}
						catch (...)
						{
						}
					}
					else
						m_Cache.f_Release(m_pDirectory);
				}
			}
		};

		void fg_WriteDirectoryContent(CVirtualFS &_FS, CVirtualFS::CFileInternal *_pInternal, CVirtualFSFormat::CDirectory &_Content)
		{
			_Content.f_UpdateDigest(_pInternal->m_RecordCluster, _FS.f_GetHeader().m_Version);
			CVirtualFS::CFileStream Stream(_pInternal);
			_Content.f_Write(Stream);
			_pInternal->f_SetLength(umint(Stream.f_GetPosition()));
		}
	}

	class CVirtualFS::CInternalHold
	{
	public:
		CVirtualFS &m_FS;
		CVirtualFS::CFileInternal *m_pInternal;
		~CInternalHold() noexcept(false)
		{
			if (m_pInternal)
			{
				if (std::uncaught_exceptions())
				{
					try
					{
						m_FS.fp_ReleaseFileInternal(m_pInternal);
					}
					catch (...)
					{
					}
				}
				else
					m_FS.fp_ReleaseFileInternal(m_pInternal);
			}
		}
		CVirtualFS::CFileInternal *f_Take() noexcept
		{
			auto *pInternal = m_pInternal;
			m_pInternal = nullptr;
			return pInternal;
		}
	};

	// -------------------------------------------------------------------------------------------------
	// Directory cache

	CVirtualFS::CDirectoryCache::~CDirectoryCache()
	{
		f_Clear();
	}

	void CVirtualFS::CDirectoryCache::fp_Hold(CCachedDirectory *_pDirectory) noexcept
	{
		++_pDirectory->m_Holds;
		_pDirectory->m_Link.f_Unlink();
		m_InUse.f_Insert(_pDirectory);
	}

	CVirtualFS::CCachedDirectory *CVirtualFS::CDirectoryCache::f_GetDirectory(NStr::CMStr const &_Path)
	{
		CCachedDirectory *pDirectory = fp_FindOrLoad(_Path);
		if (!pDirectory)
			return nullptr;
		fp_Hold(pDirectory);
		if (pDirectory->m_Path.f_Compare(_Path) != 0)
		{
			f_Release(pDirectory);
			return nullptr;
		}
		return pDirectory;
	}

	CVirtualFS::CCachedDirectory *CVirtualFS::CDirectoryCache::fp_FindOrLoad(NStr::CMStr const &_Path)
	{
		NStr::CMStr Search = _Path;
		CCachedDirectory *pFound = nullptr;
		for (;;)
		{
			if (CCachedDirectory **ppFound = m_Map.f_Find(Search))
			{
				pFound = *ppFound;
				break;
			}
			if (Search.f_IsZeroLength())
				break;
			mint Slash = Search.f_FindCharReverse('/');
			Search = Slash < 0 ? NStr::CMStr() : Search.f_Left(Slash);
		}
		NStr::CMStr Rest;
		if (!pFound || pFound->m_Path.f_IsZeroLength())
			Rest = _Path;
		else if (_Path.f_GetLen() > pFound->m_Path.f_GetLen())
			Rest = _Path.f_Extract(pFound->m_Path.f_GetLen() + 1);
		return fp_ResolvePath(pFound, Rest);
	}

	CVirtualFS::CCachedDirectory *CVirtualFS::CDirectoryCache::fp_ResolvePath(CCachedDirectory *_pStart, NStr::CMStr const &_Rest)
	{
		CCachedDirectory *pDirectory = _pStart;
		if (!pDirectory)
		{
			pDirectory = fp_LoadDirectory(m_pOwner->m_Header.m_RootCluster, NStr::CMStr());
			if (!pDirectory)
				return nullptr;
		}
		NStr::CMStr Rest = _Rest;
		while (!Rest.f_IsZeroLength())
		{
			mint Slash = Rest.f_FindSlash();
			NStr::CMStr Component = Slash < 0 ? Rest : Rest.f_Left(Slash);
			Rest = Slash < 0 ? NStr::CMStr() : Rest.f_Extract(Slash + 1);
			umint Cluster = pDirectory->m_Content.f_FindFile(Component);
			if (Cluster == 0)
				break;
			NStr::CMStr ChildPath = pDirectory->m_Path.f_IsZeroLength() ? Component : pDirectory->m_Path + "/" + Component;
			CCachedDirectory *pChild;
			if (CCachedDirectory **ppCached = m_Map.f_Find(ChildPath))
				pChild = *ppCached;
			else
				pChild = fp_LoadDirectory(Cluster, ChildPath);
			if (!pChild)
				break;
			pDirectory = pChild;
		}
		return pDirectory;
	}

	CVirtualFS::CCachedDirectory *CVirtualFS::CDirectoryCache::fp_LoadDirectory(umint _RecordCluster, NStr::CMStr const &_Path)
	{
		CInternalHold Internal{*m_pOwner, m_pOwner->fp_GetFileInternal(_RecordCluster)};
		// Any flag makes a directory here; opening looks at bit 0 alone.
		if (Internal.m_pInternal->m_Record.m_Flags == 0)
			return nullptr;
		CCachedDirectory *pDirectory = new CCachedDirectory;
		pDirectory->m_Path = _Path;
		pDirectory->m_RecordCluster = _RecordCluster;
		try
		{
			CFileStream Stream(Internal.m_pInternal);
			pDirectory->m_Content.f_Read(Stream);
			m_Map[_Path] = pDirectory;
		}
		catch (...)
		{
			delete pDirectory;
			throw;
		}
		++m_Count;
		return pDirectory;
	}

	void CVirtualFS::CDirectoryCache::f_Release(CCachedDirectory *_pDirectory)
	{
		if (_pDirectory->m_Holds == 0 || --_pDirectory->m_Holds != 0)
			return;
		if (_pDirectory->m_bDirty)
			f_Flush(_pDirectory);
		_pDirectory->m_Link.f_Unlink();
		m_Idle.f_Insert(_pDirectory);
	}

	void CVirtualFS::CDirectoryCache::f_Flush(CCachedDirectory *_pDirectory)
	{
		if (!_pDirectory->m_bDirty)
			return;
		CFileInternal *pInternal;
		try
		{
			pInternal = m_pOwner->fp_GetFileInternal(_pDirectory->m_RecordCluster);
		}
		catch (CExceptionFile const &)
		{
			DVelThrowVirtualFS(mc_pErrorDirectoryFile);
		}
		CInternalHold Internal{*m_pOwner, pInternal};
		fg_WriteDirectoryContent(*m_pOwner, pInternal, _pDirectory->m_Content);
		_pDirectory->m_bDirty = false;
	}

	void CVirtualFS::CDirectoryCache::f_FlushAll()
	{
		for (CCachedDirectory *pNext = m_InUse.f_GetFirstMember(); pNext;)
		{
			CCachedDirectory *pDirectory = pNext;
			pNext = m_InUse.fs_GetNextMember(pDirectory);
			f_Flush(pDirectory);
			if (pDirectory->m_Holds == 0)
			{
				pDirectory->m_Link.f_Unlink();
				m_Idle.f_Insert(pDirectory);
			}
		}
	}

	void CVirtualFS::CDirectoryCache::f_SetLimit(umint _Limit)
	{
		m_Limit = _Limit;
		while (m_Count > m_Limit && !m_Idle.f_IsEmpty())
			fp_Remove(m_Idle.f_GetLastMember());
	}

	void CVirtualFS::CDirectoryCache::fp_Remove(CCachedDirectory *_pDirectory) noexcept
	{
		_pDirectory->m_Link.f_Unlink();
		m_Map.f_Remove(_pDirectory->m_Path);
		--m_Count;
		delete _pDirectory;
	}

	void CVirtualFS::CDirectoryCache::f_Clear() noexcept
	{
		for (auto Iterator = m_Map.f_GetIterator(); Iterator; ++Iterator)
		{
			Iterator.f_GetValue()->m_Link.f_Unlink();
			delete Iterator.f_GetValue();
		}
		m_Map.f_Clear();
		m_Count = 0;
	}

	char const *CVirtualFS::CDirectoryCache::f_GetInvariantFault() const
	{
		char const *pFault = nullptr;
		m_Idle.f_ForEach(
			[&](CCachedDirectory const &_Directory)
			{
				if (_Directory.m_Holds)
					pFault = "a held directory is on the idle list";
				else if (_Directory.m_bDirty)
					pFault = "a dirty directory is on the idle list";
			});
		if (pFault)
			return pFault;
		if (umint(m_Map.f_CountNodes()) != m_Count)
			return "the map and the count disagree";
		for (auto Iterator = m_Map.f_GetIterator(); Iterator; ++Iterator)
		{
			if (Iterator.f_GetValue()->m_Path.f_Compare(Iterator.f_GetKey()) != 0)
				return "a directory is cached under another path";
		}
		return nullptr;
	}

	// -------------------------------------------------------------------------------------------------
	// Handles

	CVirtualFS::CFile::CFile(CVirtualFS &_FS, NStr::CMStr const &_Path)
	{
		m_pFS = &_FS;
		_FS.f_OpenFile(*this, _Path, mc_Open_Read);
	}

	CVirtualFS::CFile::~CFile()
	{
		try
		{
			fp_Release();
		}
		catch (...)
		{
		}
	}

	void CVirtualFS::CFile::f_Open(CVirtualFS &_FS, NStr::CMStr const &_Path, uint32_t _Flags)
	{
		fp_Release();
		m_pFS = &_FS;
		_FS.f_OpenFile(*this, _Path, _Flags);
	}

	void CVirtualFS::CFile::f_Close()
	{
		fp_Release();
	}

	void CVirtualFS::CFile::fp_Release()
	{
		m_Position = 0;
		m_Link.f_Unlink();
		if (CFileInternal *pInternal = m_pInternal)
		{
			m_pInternal = nullptr;
			m_pFS->fp_ReleaseFileInternal(pInternal);
		}
	}

	void CVirtualFS::CFile::fp_CheckValid() const
	{
		if (!m_pInternal)
			DVelThrowVirtualFS(mc_pErrorNotOpen);
	}

	void CVirtualFS::CFile::f_Read(void *o_pBuffer, umint _Count)
	{
		fp_CheckValid();
		m_pInternal->f_Read(o_pBuffer, m_Position, _Count);
		m_Position += _Count;
	}

	void CVirtualFS::CFile::f_Write(void const *_pData, umint _Count)
	{
		fp_CheckValid();
		m_pInternal->f_Write(_pData, m_Position, _Count);
		m_Position += _Count;
	}

	umint CVirtualFS::CFile::f_GetLength() const
	{
		fp_CheckValid();
		return m_pInternal->f_GetLength();
	}

	void CVirtualFS::CFile::f_SetLength(umint _Length)
	{
		fp_CheckValid();
		m_pInternal->f_SetLength(_Length);
	}

	// -------------------------------------------------------------------------------------------------
	// Opening and closing

	CVirtualFS::~CVirtualFS()
	{
		try
		{
			f_Close();
		}
		catch (...)
		{
		}
		m_OpenHandles.f_Clear();
		m_DirectoryCache.f_Clear();
		fp_DiscardOpenFiles();
		m_ClusterCache.f_Clear();
	}

	void CVirtualFS::f_Open(NStream::CBinaryStream &_Stream)
	{
		f_Close();
		try
		{
			fp_OpenStorage(_Stream);
		}
		catch (...)
		{
			// Fit to be closed only: no record can be reached through a header that did not verify.
			m_Header.m_RootCluster = 0;
			throw;
		}
		m_DirectoryCache.f_SetLimit(m_Header.m_DirectoryCacheLimit);
	}

	void CVirtualFS::fp_CloseOpenFiles()
	{
		std::exception_ptr pFailure;
		while (CFile *pFile = m_OpenHandles.f_GetFirstMember())
		{
			try
			{
				pFile->fp_Release();
			}
			catch (...)
			{
				if (!pFailure)
					pFailure = std::current_exception();
			}
		}
		if (pFailure)
			std::rethrow_exception(pFailure);
	}

	void CVirtualFS::f_Close()
	{
		std::exception_ptr pFailure;
		auto fAttempt = [&](auto &&_fStep)
		{
			try
			{
				_fStep();
			}
			catch (...)
			{
				if (!pFailure)
					pFailure = std::current_exception();
			}
		};
		fAttempt([&] { fp_CloseOpenFiles(); });
		if (m_pStream && !m_bFailed)
		{
			fAttempt([&] { m_DirectoryCache.f_FlushAll(); });
			fAttempt([&] { m_ClusterCache.f_WriteBackAll(); });
			fAttempt([&] { m_pStream->f_Flush(false); });
		}
		if (m_pStream)
		{
			fAttempt([&] { m_DirectoryCache.f_FlushAll(); });
			fAttempt([&] { m_ClusterCache.f_WriteBackAll(); });
		}
		m_DirectoryCache.f_Clear();
		fp_DiscardOpenFiles();
		m_ClusterCache.f_Clear();
		fp_DetachStream();
		if (pFailure)
			std::rethrow_exception(pFailure);
	}

	void CVirtualFS::f_Flush()
	{
		m_DirectoryCache.f_FlushAll();
		for (auto Iterator = m_OpenFiles.f_GetIterator(); Iterator; ++Iterator)
		{
			Iterator.f_GetValue()->f_FlushClusterChain();
			Iterator.f_GetValue()->f_FlushFileRecord();
		}
		m_ClusterCache.f_WriteBackAll();
		m_pStream->f_Flush(false);
	}

	umint CVirtualFS::f_GetOpenHandleCount() const
	{
		umint Count = 0;
		m_OpenHandles.f_ForEach([&](CFile const &) { ++Count; });
		return Count;
	}

	// -------------------------------------------------------------------------------------------------
	// Building images

	void CVirtualFS::f_Format(NStream::CBinaryStream &_Stream, umint _ClusterSize, umint _GrowthStep, umint _DirectoryCacheLimit,
		umint _ClusterCacheLimit)
	{
		f_Close();
		CRootData Header;
		Header.m_ClusterSize = _ClusterSize;
		Header.m_GrowthStep = _GrowthStep;
		Header.m_DirectoryCacheLimit = _DirectoryCacheLimit;
		Header.m_ClusterCacheLimit = _ClusterCacheLimit;
		Header.m_HighestDirectory = 1;
		fp_FormatStorage(_Stream, Header);
		m_DirectoryCache.f_SetLimit(_DirectoryCacheLimit);
		CInternalHold Root{*this, fp_CreateFileRecord()};
		Root.m_pInternal->m_Record.m_Flags = mc_DirectoryFlags;
		Root.m_pInternal->m_bRecordDirty = true;
		m_Header.m_RootCluster = Root.m_pInternal->m_RecordCluster;
		fp_WriteHeader();
		CDirectory Content;
		Content.m_Identifier = 1;
		fg_WriteDirectoryContent(*this, Root.m_pInternal, Content);
	}

	void CVirtualFS::f_CreateDirectory(NStr::CMStr const &_Path)
	{
		fp_CheckPath(_Path, false);
		NStr::CMStr Directory;
		NStr::CMStr Name;
		fg_SplitPath(_Path, Directory, Name);
		CDirectoryHold Parent{m_DirectoryCache, m_DirectoryCache.f_GetDirectory(Directory)};
		if (!Parent.m_pDirectory)
			DVelThrowVirtualFS(mc_pErrorNotFoundOrCreated);
		if (Parent.m_pDirectory->m_Content.f_FindFile(Name) != 0)
			DVelThrowVirtualFS(mc_pErrorExists);
		CInternalHold Internal{*this, fp_CreateFileRecord()};
		CFileInternal *pInternal = Internal.m_pInternal;
		pInternal->m_Record.m_Flags = mc_DirectoryFlags;
		pInternal->m_Record.m_DirectoryId = Parent.m_pDirectory->m_Content.m_Identifier;
		pInternal->m_bRecordDirty = true;
		CDirectory Content;
		Content.m_Identifier = ++m_Header.m_HighestDirectory;
		fp_WriteHeader();
		fg_WriteDirectoryContent(*this, pInternal, Content);
		auto &Entry = *Parent.m_pDirectory->m_Content.m_Entries.f_Insert(CDirectory::CFile());
		Entry.m_Cluster = pInternal->m_RecordCluster;
		Entry.m_Name = Name;
		Parent.m_pDirectory->m_bDirty = true;
	}

	// -------------------------------------------------------------------------------------------------
	// Paths and files

	void CVirtualFS::fp_CheckPath(NStr::CMStr const &_Path, bool _bAllowEmpty) const
	{
		mint Length = _Path.f_GetLen();
		for (mint i = 1; i < Length; ++i)
		{
			if (_Path.f_GetCharAt(i) == '/' && _Path.f_GetCharAt(i - 1) == '/')
				DVelThrowVirtualFS(mc_pErrorEmptyComponent);
		}
		if (Length == 0)
		{
			if (_bAllowEmpty)
				return;
			DVelThrowVirtualFS(mc_pErrorEmptyPath);
		}
		if (_Path.f_GetCharAt(0) == '/')
			DVelThrowVirtualFS(mc_pErrorLeadingSlash);
		if (_Path.f_GetCharAt(Length - 1) == '/')
			DVelThrowVirtualFS(mc_pErrorTrailingSlash);
	}

	CVirtualFS::CFileInternal *CVirtualFS::fp_FindFile(NStr::CMStr const &_Path, bool _bCreate)
	{
		fp_CheckPath(_Path, false);
		NStr::CMStr Directory;
		NStr::CMStr Name;
		fg_SplitPath(_Path, Directory, Name);
		CDirectoryHold Hold{m_DirectoryCache, m_DirectoryCache.f_GetDirectory(Directory)};
		CCachedDirectory *pDirectory = Hold.m_pDirectory;
		if (!pDirectory)
			return nullptr;
		if (umint Cluster = pDirectory->m_Content.f_FindFile(Name))
			return fp_GetFileInternal(Cluster);
		if (!_bCreate)
			return nullptr;
		CInternalHold Internal{*this, fp_CreateFileRecord()};
		Internal.m_pInternal->m_Record.m_DirectoryId = pDirectory->m_Content.m_Identifier;
		Internal.m_pInternal->m_bRecordDirty = true;
		auto &Entry = *pDirectory->m_Content.m_Entries.f_Insert(CDirectory::CFile());
		Entry.m_Cluster = Internal.m_pInternal->m_RecordCluster;
		Entry.m_Name = Name;
		pDirectory->m_bDirty = true;
		return Internal.f_Take();
	}

	void CVirtualFS::f_OpenFile(CFile &_File, NStr::CMStr const &_Path, uint32_t _Flags)
	{
		CFileInternal *pInternal = nullptr;
		bool bWrite = (_Flags & mc_Open_Write) != 0;
		if (!bWrite || (_Flags & mc_Open_NoCreate))
			pInternal = fp_FindFile(_Path, false);
		else if (_Flags & mc_Open_CreateNew)
		{
			if (f_FileExists(_Path))
				DVelThrowVirtualFS(mc_pErrorExists);
			pInternal = fp_FindFile(_Path, true);
		}
		else if (_Flags & mc_Open_OpenOrCreate)
			pInternal = fp_FindFile(_Path, true);
		else
		{
			if (f_FileExists(_Path))
			{
				if (f_GetAttributes(_Path) & mc_FileFlag_Directory)
					DVelThrowVirtualFS(mc_pErrorIsDirectory);
				f_DeleteFile(_Path);
			}
			pInternal = fp_FindFile(_Path, true);
		}
		if (!pInternal)
			DVelThrowVirtualFS(mc_pErrorNotFoundOrCreated);
		CInternalHold Internal{*this, pInternal};
		if (pInternal->m_Record.m_Flags & mc_FileFlag_Directory)
			DVelThrowVirtualFS(mc_pErrorIsDirectory);
		if (bWrite && (pInternal->m_Record.m_Flags & mc_FileFlag_Cleared6))
		{
			pInternal->m_Record.m_Flags &= ~mc_FileFlag_Cleared6;
			pInternal->m_bRecordDirty = true;
		}
		_File.fp_Release();
		_File.m_pFS = this;
		_File.m_pInternal = Internal.f_Take();
		m_OpenHandles.f_Insert(&_File);
	}

	void CVirtualFS::f_DeleteFile(NStr::CMStr const &_Path)
	{
		fp_CheckPath(_Path, false);
		CInternalHold Internal{*this, fp_FindFile(_Path, false)};
		CFileInternal *pInternal = Internal.m_pInternal;
		if (!pInternal)
			DVelThrowVirtualFS(mc_pErrorNotFound);
		if (pInternal->m_Holds > 1)
			DVelThrowVirtualFS(mc_pErrorOpenFile);
		NStr::CMStr Directory;
		NStr::CMStr Name;
		fg_SplitPath(_Path, Directory, Name);
		CDirectoryHold Parent{m_DirectoryCache, m_DirectoryCache.f_GetDirectory(Directory)};
		if (!Parent.m_pDirectory)
			DVelThrowVirtualFS(mc_pErrorNotFound);
		CCachedDirectory *pSelf = nullptr;
		if (pInternal->m_Record.m_Flags != 0)
		{
			pSelf = m_DirectoryCache.f_GetDirectory(_Path);
			if (pSelf && !pSelf->m_Content.m_Entries.f_IsEmpty())
			{
				m_DirectoryCache.f_Release(pSelf);
				DVelThrowVirtualFS(mc_pErrorNotEmpty);
			}
		}
		// Every check passed: only now does anything change.
		auto &Entries = Parent.m_pDirectory->m_Content.m_Entries;
		for (umint i = 0; i < Entries.f_GetLen(); ++i)
		{
			if (Entries[i].m_Cluster == pInternal->m_RecordCluster)
			{
				Entries.f_Remove(i, 1);
				break;
			}
		}
		Parent.m_pDirectory->m_bDirty = true;
		if (pSelf)
		{
			// Gone with the file: nothing of it is written back.
			pSelf->m_bDirty = false;
			pSelf->m_Holds = 0;
			m_DirectoryCache.fp_Remove(pSelf);
		}
		pInternal->f_FreeAllClusters();
	}

	umint CVirtualFS::f_GetAttributes(NStr::CMStr const &_Path)
	{
		CInternalHold Internal{*this, fp_FindFile(_Path, false)};
		if (!Internal.m_pInternal)
			DVelThrowVirtualFS(mc_pErrorNoSuchPath);
		return Internal.m_pInternal->m_Record.m_Flags;
	}

	bool CVirtualFS::f_FileExists(NStr::CMStr const &_Path)
	{
		if (_Path.f_IsZeroLength())
			return false;
		fp_CheckPath(_Path, false);
		NStr::CMStr Directory;
		NStr::CMStr Name;
		fg_SplitPath(_Path, Directory, Name);
		CDirectoryHold Hold{m_DirectoryCache, m_DirectoryCache.f_GetDirectory(Directory)};
		return Hold.m_pDirectory && Hold.m_pDirectory->m_Content.f_FindFile(Name) != 0;
	}

	NContainer::TCVector<NStr::CMStr> CVirtualFS::f_EnumFiles(NStr::CMStr const &_Path)
	{
		fp_CheckPath(_Path, true);
		CDirectoryHold Hold{m_DirectoryCache, m_DirectoryCache.f_GetDirectory(_Path)};
		if (!Hold.m_pDirectory)
			DVelThrowVirtualFS(mc_pErrorNoDirectory);
		NContainer::TCVector<NStr::CMStr> Names;
		for (auto const &Entry : Hold.m_pDirectory->m_Content.m_Entries)
			Names.f_Insert(Entry.m_Name);
		return Names;
	}

	NContainer::TCVector<NStr::CMStr> CVirtualFS::f_EnumFilesRecursive(NStr::CMStr const &_Path, uint32_t _Flags, bool _bRecursive)
	{
		NStr::CMStr Directory = fg_GetDirectory(_Path);
		NStr::CStr Pattern = fg_GetFileName(_Path).f_GetStrEncoded();
		NContainer::TCVector<NStr::CMStr> Result;
		NContainer::TCSet<umint> Walked;
		fp_EnumFilesRecursive(Directory, Pattern, _Flags, _bRecursive, Walked, Result);
		return Result;
	}

	// Each directory record is walked once per listing: a directory that lists one of its ancestors (or
	// a record shared by two entries) cannot make the walk endless.
	void CVirtualFS::fp_EnumFilesRecursive(NStr::CMStr const &_Directory, NStr::CStr const &_Pattern, uint32_t _Flags, bool _bRecursive,
		NContainer::TCSet<umint> &io_Walked, NContainer::TCVector<NStr::CMStr> &o_Result)
	{
		{
			CDirectoryHold Hold{m_DirectoryCache, m_DirectoryCache.f_GetDirectory(_Directory)};
			if (Hold.m_pDirectory && !io_Walked.f_InsertNew(Hold.m_pDirectory->m_RecordCluster).second)
				return;
		}
		NContainer::TCVector<NStr::CMStr> Names = f_EnumFiles(_Directory);
		for (auto const &Name : Names)
		{
			if (!fs_MatchWildcard(Name.f_GetStrEncoded(), _Pattern))
				continue;
			NStr::CMStr Path = NStr::fg_AppendPath(_Directory, Name);
			umint Attributes = f_GetAttributes(Path);
			if (!(Attributes & mc_FileFlag_Directory))
			{
				if (_Flags & mc_List_Files)
					o_Result.f_Insert(Path);
				continue;
			}
			if (_Flags & mc_List_Directories)
				o_Result.f_Insert(Path);
			if (_bRecursive)
				fp_EnumFilesRecursive(Path, _Pattern, _Flags, _bRecursive, io_Walked, o_Result);
		}
	}

	bool CVirtualFS::fs_MatchWildcard(NStr::CStr const &_Name, NStr::CStr const &_Pattern)
	{
		auto fUpper = [](char _Char) -> uint8_t
		{
			uint8_t Byte = uint8_t(_Char);
			if ((Byte >= 'a' && Byte <= 'z') || Byte >= 0xE0)
				return uint8_t(Byte - 0x20);
			return Byte;
		};
		char const *pName = _Name.f_GetStr();
		char const *pPattern = _Pattern.f_GetStr();
		mint NameLength = _Name.f_GetLen();
		mint PatternLength = _Pattern.f_GetLen();
		mint n = 0;
		mint p = 0;
		while (n < NameLength)
		{
			if (p == PatternLength)
				break;
			uint8_t Char = fUpper(pPattern[p]);
			if (Char == '*')
			{
				++p;
				if (p == PatternLength)
					n = NameLength;
				else
				{
					uint8_t Next = fUpper(pPattern[p]);
					while (n < NameLength && fUpper(pName[n]) != Next)
						++n;
				}
				if (n == NameLength)
					break;
				continue;
			}
			if (Char == '?' || Char == fUpper(pName[n]))
			{
				++n;
				++p;
				continue;
			}
			break;
		}
		if (n == NameLength && p == PatternLength)
			return true;
		return n == NameLength && p + 1 == PatternLength && pPattern[p] == '*';
	}

	bool CVirtualFS::f_ReadFile(NStr::CMStr const &_Path, NContainer::TCVector<uint8_t> &o_Bytes)
	{
		try
		{
			CFile File(*this, _Path);
			File.fp_CheckValid();
			umint Length = File.f_GetLength();
			o_Bytes.f_SetLen(Length);
			if (Length)
				File.f_Read(o_Bytes.f_GetArray(), Length);
			File.f_Close();
			return true;
		}
		catch (CExceptionFile const &)
		{
			return false;
		}
	}

	CVirtualFS::CDigest CVirtualFS::f_GetFileDigest(NStr::CMStr const &_Path)
	{
		CFile File;
		File.f_Open(*this, _Path, mc_Open_Read);
		File.fp_CheckValid();
		umint Left = File.f_GetLength();
		NContainer::TCVector<uint8_t> Piece;
		Piece.f_SetLen(Left < umint(mc_DigestPiece) ? Left : umint(mc_DigestPiece));
		NDataProcessing::CHash_MD5 Hash;
		while (Left)
		{
			umint n = Left < umint(mc_DigestPiece) ? Left : umint(mc_DigestPiece);
			File.f_Read(Piece.f_GetArray(), n);
			Hash.f_Update(Piece.f_GetArray(), mint(n));
			Left -= n;
		}
		File.f_Close();
		return Hash.f_Final();
	}
}
