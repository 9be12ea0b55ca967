#pragma once

// The program's own file-system image. Two places are tried in order:
//
//   1. an image linked into the program's data, registered before WinMain through g_EmbeddedImageAddress
//      and g_EmbeddedImageSize (read through a memory stream that refuses every write);
//   2. an image appended to the program file, found by its trailer near the end of the file:
//
//        S .. M      the image
//        M           "VELEXEFS"
//        M + 8       S as u64, little-endian
//
//      M is a multiple of 1,024 above 0, at most 1,024 candidates below the last one that fits; the image
//      the file system sees is exactly the bytes from S up to M.
//
// The registered image always wins: the program file is then not opened at all.

#include <cstdint>

#include "vel/storage/file.h"
#include "vel/storage/memory_ptr_stream.h"
#include "vel/storage/sub_stream.h"
#include "vel/storage/vfs/virtual_fs.h"

namespace NVel::NFile
{
	// Set before WinMain by the static initialiser of a program that links an image; 0 otherwise.
	extern uint8_t const *g_EmbeddedImageAddress;
	extern umint g_EmbeddedImageSize;

	class CExeFS
	{
	public:
		static constexpr char mc_Marker[9] = "VELEXEFS";
		static constexpr mint mc_TrailerSize = 16;
		static constexpr mint mc_TrailerStep = 1024;
		static constexpr mint mc_MaxTrailerTries = 1024;
		// Read, sharing reading, writing and deleting.
		static constexpr uint32_t mc_ProgramOpenFlags = 0x1184;

		CExeFS() noexcept = default;
		~CExeFS();
		CExeFS(CExeFS const &) = delete;
		CExeFS &operator=(CExeFS const &) = delete;

		CVirtualFS &f_GetFS() noexcept
		{
			return m_FS;
		}
		bool f_IsProgramFileOpen() const
		{
			return m_ProgramFile.f_IsOpen();
		}

		CVirtualFS m_FS;
		TCBinaryStreamFile<> m_ProgramFile;
		NStream::CBinaryStreamSubStream m_Window;
		NStream::CBinaryStreamMemoryPtr m_Memory;
	};

	// True when an image was found and opened; raises nothing.
	bool fg_OpenExecutableFileSystem(CExeFS &_Holder);
	// One whole file of the program's image; false when the image or the file cannot be had.
	bool fg_ReadExecutableFile(NStr::CMStr const &_Path, NContainer::TCVector<uint8_t> &o_Bytes);

	namespace NPrivate
	{
		// Step 2 on its own: the trailer search in a given file.
		bool fg_OpenAppendedFileSystem(CExeFS &_Holder, NStr::CMStr const &_ProgramPath);
	}
}
