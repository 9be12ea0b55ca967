#pragma once

// A log file of the logger: named by the configuration ("%TIME%" stands for the time of opening, a
// name without it gets the first free number 0..99), opened lazily in the program's per-user folder at
// the first record, and written through: every line reaches the disk before the write returns.

#include <cstdint>

#include "vel/core/types.h"
#include "vel/storage/file.h"
#include "vel/str/str.h"

namespace NVel::NLog
{
	class CLogFile
	{
	public:
		// Read and write, create or empty an existing file, others may only read.
		static constexpr uint32_t mc_OpenFlags = 0x8C;
		static constexpr mint mc_nNumberedNames = 100;

		CLogFile() = default;
		explicit CLogFile(NStr::CStrNonTracked const &_FileName);
		~CLogFile();

		CLogFile(CLogFile const &) = delete;
		CLogFile &operator=(CLogFile const &) = delete;

		// Opens the file unless it is open; true when it is open afterwards. A failed attempt leaves the
		// file closed and is retried from the start at the next call.
		bool f_Open();

		// Writes the bytes at the current position and pushes them to the disk (file cache, then the
		// system's buffers). Errors of the file pass as its exceptions.
		void f_WriteThrough(void const *_pData, mint _nBytes);

		bool f_IsOpen() const noexcept;
		// The configured name; once opened, the name that was opened (without folder or number).
		NStr::CStrNonTracked const &f_GetFileName() const noexcept
		{
			return m_FileName;
		}
		bool f_IsTimeStamped() const noexcept
		{
			return m_bTimeStamped != 0;
		}
		NFile::CFile &f_GetFile() noexcept
		{
			return m_File;
		}

	private:
		bool fp_OpenPath(NStr::CStrNonTracked const &_Folder, NStr::CStrNonTracked const &_Path);

		NStr::CStrNonTracked m_FileName;
		uint32_t m_bTimeStamped = 0;
		NFile::CFile m_File;
	};

	// The folder of the log files, without a trailing '/': the program's per-user folder by default. A
	// test sets its own source; null restores the default. Returns the previous source.
	using FLogFolderSource = NStr::CStrNonTracked (*)();
	FLogFolderSource fg_SetLogFolderSource(FLogFolderSource _fSource) noexcept;
	NStr::CStrNonTracked fg_GetLogFolder();

	// The text after the last '/' or '\' of a path (all of it when there is none).
	char const *fg_GetLogFileNamePart(char const *_pPath) noexcept;

	// The text with every occurrence of the sought text (exact units) replaced; left to right, an
	// inserted replacement is not searched again. An empty sought text changes nothing.
	NStr::CStrNonTracked fg_LogReplaceAll(NStr::CStrNonTracked const &_Text, char const *_pSought, char const *_pReplacement);
}
