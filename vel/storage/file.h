#pragma once

// CFile: a host file with a cache of one aligned 16 KB piece, positioned reads and writes with bounds
// checks, its stream face TCBinaryStreamFile, whole-file helpers and the recursive listing. Every failure
// throws CExceptionFile; host failures pass through with their "Windows returned an error from " text.

#include <cstdint>
#include <cstring>

#include "vel/core/memory/exception_file.h"
#include "vel/core/containers/vector.h"
#include "vel/runtime/files/host_file.h"
#include "vel/storage/binary_stream.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NFile
{
	class CFile
	{
	public:
		static constexpr mint mc_CacheSize = 16384;

		// Open flags CFile reads itself (the rest go to the host open, NSys::NFile::EOpenFlag).
		static constexpr uint32_t mc_Read = NSys::NFile::EOpenFlag_Read;
		static constexpr uint32_t mc_Write = NSys::NFile::EOpenFlag_Write;
		static constexpr uint32_t mc_Uncached = NSys::NFile::EOpenFlag_Uncached;
		static constexpr uint32_t mc_Sequential = NSys::NFile::EOpenFlag_Sequential;
		static constexpr uint32_t mc_Directory = NSys::NFile::EOpenFlag_Directory;

		CFile() noexcept = default;
		~CFile();
		CFile(CFile const &) = delete;
		CFile &operator=(CFile const &) = delete;

		// Close first (its failure is thrown), then open; a failed open leaves the object closed.
		void f_Open(NStr::CStr const &_Path, uint32_t _Flags);
		void f_OpenTracked(NStr::CMStr const &_Path, uint32_t _Flags);
		void f_OpenNonTracked(NStr::CStrNonTracked const &_Path, uint32_t _Flags);
		// Writes the cache back and closes; the host file is closed even when that fails, and the failure
		// is thrown only with _bRethrow.
		void f_Close(bool _bRethrow = true);

		bool f_IsOpen() const noexcept
		{
			return m_pFile != nullptr;
		}

		void f_Read(void *o_pBuffer, mint _Count);
		void f_Write(void const *_pData, mint _Count);

		mint f_GetPosition() const;
		void f_SetPosition(mint _Position);
		void f_SetPositionFromEnd(mint _Offset);
		void f_AddPosition(mint _Offset);
		mint f_GetLength() const;
		void f_SetLength(mint _Length);
		bool f_IsAtEndOfStream() const;
		bool f_IsValidReadPosition(mint _Position) const;
		// Writes the cache back; without _bCacheOnly a file open for writing is also flushed to disk.
		void f_Flush(bool _bCacheOnly);
		// Writes the cache back and, when cached, resizes it to the largest power of two not above the size.
		void f_SetBlockSize(mint _Size);

		uint32_t f_GetFlags() const noexcept
		{
			return m_Flags;
		}

		// Paths: host existence test (0x1 directory, 0x20 file), directory creation with parents, and the
		// runtime's folders.
		static bool fs_FileExists(NStr::CStr const &_Path, uint32_t _Flags);
		static void fs_CreateDirectory(NStr::CStr const &_Path);
		static NStr::CMStr fs_GetProgramDirectory();
		static NStr::CStrNonTracked fs_GetProgramDirectoryNonTracked();
		static NStr::CMStr fs_GetProgramFilePath();
		static NStr::CMStr fs_GetCurrentDirectory();
		static NStr::CWStrNonTracked fs_GetCurrentDirectoryNonTracked();
		static NStr::CWStrNonTracked fs_GetLocalAppDataDirectory();
		static NStr::CMStr fs_GetModulePath(void const *_pAddress);

		// The entries matching a pattern whose last part may hold wildcards, selected by the attribute
		// mask: an entry is taken when it shares a bit with the mask, or is no directory and the mask has
		// 0x20. Recursive listings put a directory before its contents, or after them with mask bit 0x80.
		// A folder that cannot be listed ends its part of the listing silently.
		static NContainer::TCVector<NStr::CMStr> fs_FindFiles(NStr::CMStr const &_Pattern, uint32_t _Mask, bool _bRecursive);

		static NContainer::TCVector<uint8_t> fs_ReadFileBytes(NStr::CMStr const &_Path);
		// The text decoded by its byte-order mark.
		static NStr::CStrNonTracked fs_ReadTextFile(NStr::CStrNonTracked const &_Path);
		// Byte-order mark EF BB BF, then the text as UTF-8.
		static void fs_WriteTextFileUTF8(NStr::CStrNonTracked const &_Path, NStr::CStrNonTracked const &_Text);

	private:
		// Closes, resets the state and returns the flags for the host open.
		uint32_t fp_BeginOpen(uint32_t _Flags);
		void fp_EndOpen(NSys::NFile::CFileHandle *_pFile);
		void fp_CheckOpen() const;
		// The cache at a file offset and the bytes from there to the cache's end.
		uint8_t *fp_GetCache(mint _Position, mint &o_Available);
		void fp_FlushCache();
		// The bytes of a transfer at the position that bypass the cache: whole pieces only.
		mint fp_GetDirectSpan(mint _Count) const noexcept;
		void fp_HostRead(void *o_pBuffer, mint _Position, mint _Count);
		void fp_HostWrite(void const *_pData, mint _Position, mint _Count);
		template <typename t_CByte, typename t_CTransfer>
		static void fsp_HostTransfer(t_CByte *_pBytes, mint _Position, mint _Count, t_CTransfer &&_fTransfer, char const *_pShortMessage);
		bool fp_IsCached() const noexcept
		{
			return !(m_Flags & mc_Uncached);
		}
		static void fsp_FindFilesRecursive(NStr::CMStr const &_Directory, NStr::CMStr const &_Pattern, uint32_t _Mask, bool _bFollowLinks,
			NContainer::TCVector<NStr::CMStr> &o_Result);

		NSys::NFile::CFileHandle *m_pFile = nullptr;
		mint m_Position = 0;
		uint32_t m_Flags = 0;
		mint m_CacheStart = -1;
		bool m_bDirty = false;
		mint m_Length = -1;
		NContainer::TCVector<uint8_t> m_Cache;
	};

	// The stream face of a CFile.
	template <typename t_CBase = NStream::CBinaryStreamDefault>
	class TCBinaryStreamFile : public t_CBase
	{
	public:
		~TCBinaryStreamFile() override
		{
			m_File.f_Close(false);
		}

		void f_Open(NStr::CMStr const &_Path, uint32_t _Flags)
		{
			m_File.f_OpenTracked(_Path, _Flags);
		}
		void f_Close(bool _bRethrow = true)
		{
			m_File.f_Close(_bRethrow);
		}
		CFile &f_GetFile() noexcept
		{
			return m_File;
		}

		void f_FeedBytes(void const *_pData, mint _Count) override
		{
			m_File.f_Write(_pData, _Count);
		}
		void f_ConsumeBytes(void *_pData, mint _Count) override
		{
			m_File.f_Read(_pData, _Count);
		}
		bool f_IsOpen() const override
		{
			return m_File.f_IsOpen();
		}
		bool f_IsAtEndOfStream() const override
		{
			return m_File.f_IsAtEndOfStream();
		}
		mint f_GetPosition() const override
		{
			return m_File.f_GetPosition();
		}
		void f_SetPosition(mint _Position) override
		{
			m_File.f_SetPosition(_Position);
		}
		void f_SetPositionFromEnd(mint _Offset) override
		{
			m_File.f_SetPositionFromEnd(_Offset);
		}
		void f_AddPosition(mint _Offset) override
		{
			m_File.f_AddPosition(_Offset);
		}
		bool f_IsValidReadPosition(mint _Position) const override
		{
			return m_File.f_IsValidReadPosition(_Position);
		}
		void f_Flush(bool _bCacheOnly) override
		{
			m_File.f_Flush(_bCacheOnly);
		}
		void f_SetBlockSize(mint _Size) override
		{
			m_File.f_SetBlockSize(_Size);
		}
		mint f_GetLength() const override
		{
			return m_File.f_GetLength();
		}
		void f_SetLength(mint _Length) override
		{
			m_File.f_SetLength(_Length);
		}

	private:
		CFile m_File;
	};
}
