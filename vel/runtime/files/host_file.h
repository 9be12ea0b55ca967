#pragma once

// Host files: opening with the framework's open flags, positioned reads and writes, size, flush and
// close. Paths reach Windows in their long form (unless the caller asks for the path as given), so
// paths beyond 260 characters work. Every failure throws CExceptionFile.

#include <cstdint>

#include "vel/core/types.h"
#include "vel/runtime/files/host_error.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NSys::NFile
{
	// Open flags; the same word is CFile's.
	enum EOpenFlag : uint32_t
	{
		EOpenFlag_ReadAttribs = 0x1,
		EOpenFlag_WriteAttribs = 0x2,
		EOpenFlag_Read = 0x4,
		EOpenFlag_Write = 0x8,
		EOpenFlag_DontCreate = 0x10,
		EOpenFlag_KeepContents = 0x20,
		EOpenFlag_DontOpenExisting = 0x40,
		EOpenFlag_ShareRead = 0x80,
		EOpenFlag_ShareWrite = 0x100,
		EOpenFlag_WriteThrough = 0x200,
		EOpenFlag_NoBuffering = 0x400,
		EOpenFlag_Uncached = 0x800, // CFile's own; ignored here
		EOpenFlag_ShareDelete = 0x1000,
		EOpenFlag_Temporary = 0x2000,
		EOpenFlag_PathAsGiven = 0x4000,
		EOpenFlag_Sequential = 0x8000,
		EOpenFlag_Directory = 0x10000,
		EOpenFlag_OpenReparsePoint = 0x20000,

		EOpenFlag_AnyAccess = 0xF,
	};

	// An open host file, owned by whoever opened it; fg_Close ends it.
	class CFileHandle
	{
	public:
		virtual ~CFileHandle() = default;
		// The wide path given to Windows, for messages.
		virtual CHostName f_GetName() const noexcept = 0;
		// Destroys the object and frees it to the heap it came from.
		virtual void f_Destroy() noexcept = 0;
		virtual bool f_IsNonTracked() const noexcept = 0;

		void *m_hFile = nullptr;
		uint32_t m_Flags = 0;
	};

	// Windows' parameters for a set of open flags, after the flag checks (exposed for tests).
	struct COpenParams
	{
		uint32_t m_Flags;        // adjusted: a directory open implies DontCreate and KeepContents
		uint32_t m_Access;
		uint32_t m_Share;
		uint32_t m_Disposition;
		uint32_t m_FlagsAndAttributes;
	};
	// Throws the flag messages in function "fg_OpenHelper".
	COpenParams fg_GetOpenParams(uint32_t _Flags);

	// A new handle on the tracked heap; the non-tracked twin uses only the non-tracked heap.
	CFileHandle *fg_OpenHelper(NStr::CMStr const &_Path, uint32_t _Flags);
	CFileHandle *fg_OpenHelperNonTracked(NStr::CStrNonTracked const &_Path, uint32_t _Flags);

	// On success the handle object is destroyed; on failure it is left to the caller.
	void fg_Close(CFileHandle *_pFile);
	// One ReadFile / WriteFile at the position (no positioning for a sequential handle); returns the
	// count moved. A short transfer is no error here.
	uint32_t fg_Read(CFileHandle *_pFile, void *o_pBuffer, int64_t _Position, uint32_t _Count);
	uint32_t fg_Write(CFileHandle *_pFile, void const *_pData, int64_t _Position, uint32_t _Count);
	void fg_Flush(CFileHandle *_pFile);
	int64_t fg_GetSize(CFileHandle *_pFile);
	// The file ends at the size; the file pointer stays there.
	void fg_SetSize(CFileHandle *_pFile, uint64_t _Size);
}
