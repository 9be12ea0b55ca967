/*
 * Reads and writes a host file through one cached piece, and adds helpers for paths, listings and
 * whole files. Opening runs fp_BeginOpen, the host's open and fp_EndOpen in that order. f_Read and
 * f_Write then move bytes through fp_GetCache, or directly to and from the host where
 * fp_GetDirectSpan allows it. m_CacheStart, m_bDirty and m_Length belong together: changed bytes
 * go out through fp_FlushCache before the piece is replaced, and until then m_Length can be ahead
 * of the host's own size.
 */
#include "vel/storage/file.h"

#include <optional>

#include "vel/runtime/files/current_directory.h"
#include "vel/runtime/files/host_directory.h"
#include "vel/runtime/files/host_folders.h"
#include "vel/runtime/files/path_parts.h"

namespace NVel::NFile
{
	namespace
	{
		[[noreturn]] void fg_ThrowFile(char const *_pFunction, int32_t _Line, char const *_pMessage)
		{
			throw NException::CExceptionFile(NException::CExceptionFile::mc_pClassName, __FILE__, _Line, _pFunction, _pMessage);
		}

		// Host transfers take 32-bit counts.
		constexpr mint mc_MaxHostTransfer = 0x40000000;
	}

// A macro, so that the function name and line are those of the method that throws and not of
// fg_ThrowFile.
#define DVelThrowFile(d_Message) fg_ThrowFile(DVelFunctionName, __LINE__, d_Message)

	// A file failure while closing is dropped here; a writer that needs to know of it calls
	// f_Close(true) first.
	CFile::~CFile()
	{
		f_Close(false);
	}

	uint32_t CFile::fp_BeginOpen(uint32_t _Flags)
	{
		// Rethrows, so if the last write to the former file fails, the new open does not begin.
		f_Close(true);
		if (_Flags & mc_Directory)
			_Flags |= mc_Uncached;
		// Stored before mc_Read is added below: f_Read goes by m_Flags and still refuses a file
		// the caller opened for writing only, although the host handle can read.
		m_Flags = _Flags;
		m_CacheStart = -1;
		m_Position = 0;
		m_bDirty = false;
		m_Length = -1;
		// The cache reads back the piece it writes into. Flags that ask no access at all get none, so the
		// host refuses them instead of opening a file nothing can be done with.
		if (fp_IsCached() && (_Flags & NSys::NFile::EOpenFlag_AnyAccess))
			_Flags |= mc_Read;
		return _Flags;
	}

	void CFile::fp_EndOpen(NSys::NFile::CFileHandle *_pFile)
	{
		m_pFile = _pFile;
		if (!fp_IsCached())
		{
			m_Cache.f_SetLen(0);
			return;
		}
		try
		{
			m_Length = NSys::NFile::fg_GetSize(m_pFile);
			m_Cache.f_SetLen(umint(mc_CacheSize));
		}
		catch (...)
		{
			// The object must not stay open without its length and cache. Passing false keeps a
			// file failure on closing from replacing the exception being handled.
			f_Close(false);
			throw;
		}
	}

	void CFile::f_Open(NStr::CStr const &_Path, uint32_t _Flags)
	{
		f_OpenTracked(NStr::CMStr(_Path), _Flags);
	}

	void CFile::f_OpenTracked(NStr::CMStr const &_Path, uint32_t _Flags)
	{
		// The former file has to be closed before the host opens, as it may be the same path. If
		// the host throws, m_pFile is still null and the object counts as closed.
		uint32_t HostFlags = fp_BeginOpen(_Flags);
		fp_EndOpen(NSys::NFile::fg_OpenHelper(_Path, HostFlags));
	}

	void CFile::f_OpenNonTracked(NStr::CStrNonTracked const &_Path, uint32_t _Flags)
	{
		uint32_t HostFlags = fp_BeginOpen(_Flags);
		fp_EndOpen(NSys::NFile::fg_OpenHelperNonTracked(_Path, HostFlags));
	}

	// Closes the host handle even if the flush failed with a file exception, and throws only at
	// the end, if asked to. On a file that is not open it does nothing.
	void CFile::f_Close(bool _bRethrow)
	{
		if (!m_pFile)
			return;
		std::optional<NException::CExceptionFile> Failure;
		try
		{
			fp_FlushCache();
		}
		catch (NException::CExceptionFile const &_Exception)
		{
			Failure.emplace(_Exception);
		}
		// Reset before the host call, so the object is closed whatever that call does.
		NSys::NFile::CFileHandle *pFile = m_pFile;
		m_pFile = nullptr;
		m_CacheStart = -1;
		m_bDirty = false;
		try
		{
			NSys::NFile::fg_Close(pFile);
		}
		catch (NException::CExceptionFile const &_Exception)
		{
			// The handle is unusable either way: the object goes with it.
			pFile->f_Destroy();
			// The earlier failure is kept, as it tells of bytes that did not reach the file.
			if (!Failure)
				Failure.emplace(_Exception);
		}
		if (Failure && _bRethrow)
			throw *Failure;
	}

	void CFile::fp_CheckOpen() const
	{
		if (!m_pFile)
			DVelThrowFile("File not open");
	}

	// Splits a transfer into pieces that fit the host's count: 0x50000000 bytes go as 0x40000000
	// and 0x10000000. A short piece throws, and the pieces before it stay transferred.
	template <typename t_CByte, typename t_CTransfer>
	void CFile::fsp_HostTransfer(t_CByte *_pBytes, mint _Position, mint _Count, t_CTransfer &&_fTransfer, char const *_pShortMessage)
	{
		while (_Count > 0)
		{
			uint32_t Piece = uint32_t(_Count < mc_MaxHostTransfer ? _Count : mc_MaxHostTransfer);
			if (_fTransfer(_pBytes, _Position, Piece) != Piece)
				fg_ThrowFile(DVelFunctionName, __LINE__, _pShortMessage);
			_pBytes += Piece;
			_Position += Piece;
			_Count -= Piece;
		}
	}

	void CFile::fp_HostRead(void *o_pBuffer, mint _Position, mint _Count)
	{
		fsp_HostTransfer(static_cast<uint8_t *>(o_pBuffer), _Position, _Count,
			[&](uint8_t *_pBuffer, mint _At, uint32_t _Piece) { return NSys::NFile::fg_Read(m_pFile, _pBuffer, _At, _Piece); },
			"Not all bytes were read");
	}

	void CFile::fp_HostWrite(void const *_pData, mint _Position, mint _Count)
	{
		fsp_HostTransfer(static_cast<uint8_t const *>(_pData), _Position, _Count,
			[&](uint8_t const *_pData, mint _At, uint32_t _Piece) { return NSys::NFile::fg_Write(m_pFile, _pData, _At, _Piece); },
			"Not all bytes were written");
	}

	// Returns the address of the position's byte in the cache, loading its piece if another one is
	// held. o_Available tells how many bytes follow up to the end of the piece, including any past
	// the end of the file.
	uint8_t *CFile::fp_GetCache(mint _Position, mint &o_Available)
	{
		mint Size = mint(m_Cache.f_GetLen());
		uint8_t *pCache = m_Cache.f_GetArray();
		if (m_CacheStart < 0 || _Position < m_CacheStart || _Position >= m_CacheStart + Size)
		{
			// Must come before the load, which reuses the same buffer.
			fp_FlushCache();
			// A read that fails below then leaves no piece held, instead of half-loaded bytes
			// under the old start.
			m_CacheStart = -1;
			// The mask works only for a power-of-two size. With 4096, position 5000 gives start
			// 4096, offset 904 and 3192 bytes available.
			mint Start = _Position & ~(Size - 1);
			mint Fill = m_Length - Start;
			if (Fill > Size)
				Fill = Size;
			if (Fill > 0)
				fp_HostRead(pCache, Start, Fill);
			else
				Fill = 0;
			// Past the end the piece reads as zeros, as the host fills a gap it is asked to skip.
			memset(pCache + Fill, 0, size_t(Size - Fill));
			m_CacheStart = Start;
		}
		o_Available = m_CacheStart + Size - _Position;
		return pCache + (_Position - m_CacheStart);
	}

	// Returns how many bytes can bypass the cache, 0 meaning none. With a piece size of 4096,
	// 10000 bytes at position 8192 give 8192, and the other 1808 go through the cache.
	mint CFile::fp_GetDirectSpan(mint _Count) const noexcept
	{
		// Whole pieces from a piece boundary go straight to the host: copying them through the cache would
		// only split one host call into many. A sequential file keeps every transfer in its order.
		mint Size = mint(m_Cache.f_GetLen());
		if ((m_Flags & mc_Sequential) || (m_Position & (Size - 1)) || _Count < Size)
			return 0;
		return _Count & ~(Size - 1);
	}

	void CFile::fp_FlushCache()
	{
		if (!fp_IsCached() || !m_bDirty || m_CacheStart < 0)
			return;
		mint Size = mint(m_Cache.f_GetLen());
		// Limited to the file's length, so the zeros behind the end are not written and do not
		// lengthen the file: start 4096 and length 5000 write 904 bytes.
		mint Count = m_Length - m_CacheStart;
		if (Count > Size)
			Count = Size;
		if (Count > 0)
			fp_HostWrite(m_Cache.f_GetArray(), m_CacheStart, Count);
		// Cleared only after the host took the bytes; a failed write leaves the piece dirty for
		// another try.
		m_bDirty = false;
	}

	void CFile::f_Read(void *o_pBuffer, mint _Count)
	{
		fp_CheckOpen();
		if (!(m_Flags & mc_Read))
			DVelThrowFile("Cannot perform read, file not opened for read");
		// The whole request is refused before a byte is copied. A sequential file is not measured
		// here, and a negative count on it returns at the next test.
		if (!(m_Flags & mc_Sequential) && (_Count < 0 || f_GetLength() < m_Position + _Count))
			DVelThrowFile("Read call would have read past end of file");
		if (_Count <= 0)
			return;
		if (!fp_IsCached())
		{
			fp_HostRead(o_pBuffer, m_Position, _Count);
			m_Position += _Count;
			return;
		}
		uint8_t *pBuffer = static_cast<uint8_t *>(o_pBuffer);
		// With a piece size of 4096, 10000 bytes from position 100 of a file that is not
		// sequential come as 3996 from the cache, 4096 directly and 1908 from the cache.
		while (_Count > 0)
		{
			mint Direct = fp_GetDirectSpan(_Count);
			if (Direct > 0)
			{
				// The cached piece stays valid: it was written back and reading leaves it as the file is.
				fp_FlushCache();
				fp_HostRead(pBuffer, m_Position, Direct);
				pBuffer += Direct;
				m_Position += Direct;
				_Count -= Direct;
				continue;
			}
			mint Available;
			uint8_t const *pCache = fp_GetCache(m_Position, Available);
			mint Piece = Available < _Count ? Available : _Count;
			memcpy(pBuffer, pCache, size_t(Piece));
			pBuffer += Piece;
			m_Position += Piece;
			_Count -= Piece;
		}
	}

	void CFile::f_Write(void const *_pData, mint _Count)
	{
		fp_CheckOpen();
		if (!(m_Flags & mc_Write))
			DVelThrowFile("Cannot perform write, file not opened for write");
		if (_Count <= 0)
			return;
		if (!fp_IsCached())
		{
			fp_HostWrite(_pData, m_Position, _Count);
			m_Position += _Count;
			return;
		}
		uint8_t const *pData = static_cast<uint8_t const *>(_pData);
		while (_Count > 0)
		{
			mint Direct = fp_GetDirectSpan(_Count);
			if (Direct > 0)
			{
				// Written back first so the file has no gap before the span; a cached piece inside the span
				// is overwritten whole and dropped.
				fp_FlushCache();
				// The span and the cached piece lie on the same grid of piece sizes, so a piece
				// that starts inside the span also ends inside it.
				if (m_CacheStart >= m_Position && m_CacheStart < m_Position + Direct)
					m_CacheStart = -1;
				fp_HostWrite(pData, m_Position, Direct);
				pData += Direct;
				m_Position += Direct;
				_Count -= Direct;
				if (m_Position > m_Length)
					m_Length = m_Position;
				continue;
			}
			mint Available;
			uint8_t *pCache = fp_GetCache(m_Position, Available);
			mint Piece = Available < _Count ? Available : _Count;
			memcpy(pCache, pData, size_t(Piece));
			m_bDirty = true;
			pData += Piece;
			m_Position += Piece;
			_Count -= Piece;
			// Has to happen before the next pass: fp_FlushCache writes only up to m_Length and
			// would leave out the bytes just added.
			if (m_Position > m_Length)
				m_Length = m_Position;
		}
	}

	mint CFile::f_GetPosition() const
	{
		fp_CheckOpen();
		return m_Position;
	}

	void CFile::f_SetPosition(mint _Position)
	{
		fp_CheckOpen();
		if (_Position < 0)
			DVelThrowFile("Position is negative");
		// A file open for writing may stand past its end, where the next write lengthens it.
		if (!(m_Flags & mc_Write) && _Position > f_GetLength())
			DVelThrowFile("Position is past end of file");
		m_Position = _Position;
	}

	void CFile::f_SetPositionFromEnd(mint _Offset)
	{
		fp_CheckOpen();
		if (!(m_Flags & mc_Write) && _Offset > 0)
			DVelThrowFile("Position is past end of file");
		mint Position = f_GetLength() + _Offset;
		if (Position < 0)
			DVelThrowFile("Position is negative");
		m_Position = Position;
	}

	void CFile::f_AddPosition(mint _Offset)
	{
		fp_CheckOpen();
		mint Position = m_Position + _Offset;
		if (Position < 0)
			DVelThrowFile("New position would negative");
		if (!(m_Flags & mc_Write) && Position > f_GetLength())
			DVelThrowFile("New position would past end of file");
		m_Position = Position;
	}

	// For a cached file the host may not know the newest bytes yet, so m_Length is the one to ask.
	mint CFile::f_GetLength() const
	{
		fp_CheckOpen();
		return fp_IsCached() ? m_Length : NSys::NFile::fg_GetSize(m_pFile);
	}

	void CFile::f_SetLength(mint _Length)
	{
		fp_CheckOpen();
		// Flushed while m_Length still has the old value, so changed bytes go out before the host
		// cuts or extends the file. m_Position is not moved and can lie past the new end.
		fp_FlushCache();
		NSys::NFile::fg_SetSize(m_pFile, uint64_t(_Length));
		if (fp_IsCached())
		{
			m_Length = _Length;
			// The cached piece may hold bytes the new length cut off or the host has since zeroed.
			m_CacheStart = -1;
		}
	}

	bool CFile::f_IsAtEndOfStream() const
	{
		return f_GetPosition() >= f_GetLength();
	}

	bool CFile::f_IsValidReadPosition(mint _Position) const
	{
		return _Position >= 0 && _Position < f_GetLength();
	}

	void CFile::f_Flush(bool _bCacheOnly)
	{
		fp_CheckOpen();
		// The cache goes first, so that the host has these bytes when it is told to flush its own.
		fp_FlushCache();
		if (!_bCacheOnly && (m_Flags & mc_Write))
			NSys::NFile::fg_Flush(m_pFile);
	}

	void CFile::f_SetBlockSize(mint _Size)
	{
		fp_CheckOpen();
		// fp_FlushCache takes the piece size from m_Cache, so it has to run before the cache is
		// resized.
		fp_FlushCache();
		if (!fp_IsCached())
			return;
		// Rounds down to a power of two, which the masks in fp_GetCache and fp_GetDirectSpan need:
		// 5000 becomes 4096, and zero or less becomes 1.
		mint Size = 1;
		while (Size * 2 <= _Size)
			Size *= 2;
		m_CacheStart = -1;
		m_Cache.f_SetLen(umint(Size));
	}

	// ---------------------------------------------------------------------------------------------------------
	// Paths

	bool CFile::fs_FileExists(NStr::CStr const &_Path, uint32_t _Flags)
	{
		return NSys::NFile::fg_Exists(NStr::CMStr(_Path), _Flags);
	}

	void CFile::fs_CreateDirectory(NStr::CStr const &_Path)
	{
		NSys::NFile::fg_CreateDirectoryHelper(NStr::CMStr(_Path));
	}

	NStr::CMStr CFile::fs_GetProgramDirectory()
	{
		return NSys::NFile::fg_GetProgramDirectory();
	}

	NStr::CStrNonTracked CFile::fs_GetProgramDirectoryNonTracked()
	{
		return NSys::NFile::fg_GetProgramDirectoryNonTracked();
	}

	NStr::CMStr CFile::fs_GetProgramFilePath()
	{
		return NSys::NFile::fg_GetProgramPath();
	}

	NStr::CMStr CFile::fs_GetCurrentDirectory()
	{
		return NStr::CMStr(NSys::NFile::fg_GetCurrentDirectory());
	}

	NStr::CWStrNonTracked CFile::fs_GetCurrentDirectoryNonTracked()
	{
		return NSys::NFile::fg_GetCurrentDirectoryNonTracked();
	}

	NStr::CWStrNonTracked CFile::fs_GetLocalAppDataDirectory()
	{
		return NSys::NFile::fg_GetLocalAppDataDirectoryNonTracked();
	}

	NStr::CMStr CFile::fs_GetModulePath(void const *_pAddress)
	{
		return NSys::NFile::fg_GetModulePath(_pAddress);
	}

	// ---------------------------------------------------------------------------------------------------------
	// Listing

	namespace
	{
		// Calls the functor with each entry's path and bits; a folder that cannot be listed ends silently.
		template <typename t_CFunctor>
		void fg_ForEachEntry(NStr::CMStr const &_Pattern, t_CFunctor &&_Functor)
		{
			// Stays null if opening the search throws, and fg_FindClose below is then called with
			// null.
			NSys::NFile::CFindHandle *pFind = nullptr;
			try
			{
				pFind = NSys::NFile::fg_FindOpen(_Pattern);
				uint32_t Bits = 0;
				while (NStr::CMStr const *pEntry = NSys::NFile::fg_FindNext(Bits, pFind))
				{
					NStr::CMStr Entry = *pEntry;
					_Functor(Entry, Bits);
				}
			}
			catch (NException::CExceptionFile const &)
			{
			}
			NSys::NFile::fg_FindClose(pFind);
		}

		// Asking for files selects whatever is not a directory, even if the entry has no bit in
		// common with the mask.
		bool fg_IsSelected(uint32_t _Bits, uint32_t _Mask) noexcept
		{
			return (_Mask & _Bits) || ((_Mask & NSys::NFile::EAttrib_File) && !(_Bits & NSys::NFile::EAttrib_Directory));
		}

		// An extra mask bit for fsp_FindFilesRecursive that puts a folder behind everything found
		// below it, the order needed to empty folders before removing them.
		constexpr uint32_t mc_MaskDirectoryAfterContents = 0x80;
	}

	void CFile::fsp_FindFilesRecursive(NStr::CMStr const &_Directory, NStr::CMStr const &_Pattern, uint32_t _Mask, bool _bFollowLinks,
		NContainer::TCVector<NStr::CMStr> &o_Result)
	{
		bool bDirectories = _Mask & NSys::NFile::EAttrib_Directory;
		bool bAfter = _Mask & mc_MaskDirectoryAfterContents;
		// Folders are visited with "*" and not with the caller's pattern, so "*.txt" also finds
		// files in folders whose names do not match. For the same reason the folders inserted here
		// need not match it.
		fg_ForEachEntry(_Directory + "*",
			[&](NStr::CMStr const &_Entry, uint32_t _Bits)
			{
				if (!(_Bits & NSys::NFile::EAttrib_Directory))
					return;
				if (bDirectories && !bAfter)
					o_Result.f_Insert(_Entry);
				// A link to a folder is still inserted above when links are not followed; only its
				// contents are left out.
				if (_bFollowLinks || !(_Bits & NSys::NFile::EAttrib_Link))
					fsp_FindFilesRecursive(_Entry + "/", _Pattern, _Mask, _bFollowLinks, o_Result);
				if (bDirectories && bAfter)
					o_Result.f_Insert(_Entry);
			});
		fg_ForEachEntry(_Directory + _Pattern,
			[&](NStr::CMStr const &_Entry, uint32_t _Bits)
			{
				// The directory bit is taken out of the mask because the first pass has already
				// inserted the folders; one that matches the pattern would otherwise be listed
				// twice.
				if ((_Bits & _Mask & ~uint32_t(NSys::NFile::EAttrib_Directory)) ||
					((_Mask & NSys::NFile::EAttrib_File) && !(_Bits & NSys::NFile::EAttrib_Directory)))
					o_Result.f_Insert(_Entry);
			});
	}

	NContainer::TCVector<NStr::CMStr> CFile::fs_FindFiles(NStr::CMStr const &_Pattern, uint32_t _Mask, bool _bRecursive)
	{
		NContainer::TCVector<NStr::CMStr> Result;
		if (!_bRecursive)
		{
			fg_ForEachEntry(_Pattern,
				[&](NStr::CMStr const &_Entry, uint32_t _Bits)
				{
					if (fg_IsSelected(_Bits, _Mask))
						Result.f_Insert(_Entry);
				});
			return Result;
		}
		// Split in two because each level joins its own folder to the same name pattern. Links to
		// folders are followed here.
		fsp_FindFilesRecursive(NFile::fg_GetDirectory(_Pattern) + "/", NFile::fg_GetFileName(_Pattern), _Mask, true, Result);
		return Result;
	}

	// ---------------------------------------------------------------------------------------------------------
	// Whole files

	NContainer::TCVector<uint8_t> CFile::fs_ReadFileBytes(NStr::CMStr const &_Path)
	{
		CFile File;
		File.f_OpenTracked(_Path, 0x1184);
		NContainer::TCVector<uint8_t> Bytes;
		// Sized before the read, because f_Read fills exactly the count it is given and throws if
		// the file holds fewer bytes.
		Bytes.f_SetLen(umint(File.f_GetLength()));
		File.f_Read(Bytes.f_GetArray(), mint(Bytes.f_GetLen()));
		File.f_Close(false);
		return Bytes;
	}

	NStr::CStrNonTracked CFile::fs_ReadTextFile(NStr::CStrNonTracked const &_Path)
	{
		TCBinaryStreamFile<> Stream;
		Stream.f_GetFile().f_OpenNonTracked(_Path, 0x1184);
		return NStr::fg_StrNonTrackedFromStream(Stream);
	}

	void CFile::fs_WriteTextFileUTF8(NStr::CStrNonTracked const &_Path, NStr::CStrNonTracked const &_Text)
	{
		static constexpr uint8_t c_ByteOrderMark[3] = {0xEF, 0xBB, 0xBF};
		CFile File;
		File.f_OpenNonTracked(_Path, 0x1988);
		File.f_Write(c_ByteOrderMark, 3);
		// Text of this type is written byte for byte as stored; other text goes through
		// f_GetStrEncoded first.
		if (_Text.f_GetType() == NStr::EStrType_Unicode)
			File.f_Write(_Text.f_GetStr(), _Text.f_GetLen());
		else
		{
			NStr::CMStr Text;
			Text = _Text;
			NStr::CStr UTF8 = Text.f_GetStrEncoded(false, true);
			File.f_Write(UTF8.f_GetStr(), UTF8.f_GetLen());
		}
		File.f_Close(false);
	}
}
