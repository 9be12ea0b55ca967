/*
 * Opens files and directories through CreateFileW and carries out positioned reads, writes and
 * size changes on them. Open flags are checked and translated into Windows parameters by
 * fg_GetOpenParams, then fg_CreateHandle opens the file and wraps it in an object from the tracked
 * or non-tracked heap. The other functions work on the base CFileHandle and do not care which heap
 * it came from. A handle stays usable until fg_Close, which also frees the object.
 */
#include "vel/runtime/files/host_file.h"

#include <windows.h>

#include <new>

#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/runtime/files/path_forms.h"

namespace NVel::NSys::NFile
{
	namespace
	{
		// Ties the path string and the object's own memory to one kind of heap, so that a
		// non-tracked handle keeps both off the tracked heap.
		template <typename t_CWStr, typename t_CAllocator, bool t_bNonTracked>
		class TCFileHandle final : public CFileHandle
		{
		public:
			using CAllocatorType = t_CAllocator;

			// The text is borrowed from m_Path and lasts no longer than the handle object.
			CHostName f_GetName() const noexcept override
			{
				return {m_Path.f_GetStr(), m_Path.f_GetLen()};
			}

			// The object was built by placement new in memory from t_CAllocator, so it runs its
			// destructor by hand and returns the memory to that same allocator. Nothing may touch
			// the object afterwards.
			void f_Destroy() noexcept override
			{
				this->~TCFileHandle();
				t_CAllocator::f_Free(this);
			}

			bool f_IsNonTracked() const noexcept override
			{
				return t_bNonTracked;
			}

			// The Windows form of the path, kept so that later failures can name the file.
			t_CWStr m_Path;
		};

		using CFileHandleTracked = TCFileHandle<NStr::CWStr, NMem::CAllocator_Heap, false>;
		using CFileHandleNonTracked = TCFileHandle<NStr::CWStrNonTracked, NMem::CAllocator_NonTrackedHeap, true>;

		template <typename t_CHandle, typename t_CWStr>
		CFileHandle *fg_CreateHandle(t_CWStr const &_WindowsPath, COpenParams const &_Params)
		{
			HANDLE hFile = CreateFileW(_WindowsPath.f_GetStr(), _Params.m_Access, _Params.m_Share, nullptr, _Params.m_Disposition,
				_Params.m_FlagsAndAttributes, nullptr);
			if (hFile == INVALID_HANDLE_VALUE)
			{
				auto ErrorText = fg_GetSystemErrorStr();
				CHostName Name{_WindowsPath.f_GetStr(), _WindowsPath.f_GetLen()};
				DVelThrowHost("fg_OpenHelper", "Windows returned an error from CreateFile({}, 0x{nfh,sf0,sj8}, 0x{nfh,sf0,sj8}, {}, 0x{nfh,sf0,sj8}): {}",
					Name, _Params.m_Access, _Params.m_Share, _Params.m_Disposition, _Params.m_FlagsAndAttributes, ErrorText);
			}
			t_CHandle *pHandle;
			try
			{
				umint Size = sizeof(t_CHandle);
				pHandle = new (t_CHandle::CAllocatorType::f_Alloc(Size)) t_CHandle;
			}
			catch (...)
			{
				// No object owns the Windows handle yet, so it would leak if the allocation or
				// construction threw.
				CloseHandle(hFile);
				throw;
			}
			pHandle->m_hFile = hFile;
			pHandle->m_Flags = _Params.m_Flags;
			pHandle->m_Path = _WindowsPath;
			return pHandle;
		}

		HANDLE fg_Handle(CFileHandle *_pFile) noexcept
		{
			return static_cast<HANDLE>(_pFile->m_hFile);
		}

		// Sets the file pointer from the start of the file and throws unless Windows reports
		// exactly that position.
		void fg_MoveTo(CFileHandle *_pFile, int64_t _Position, char const *_pFunction, char const *_pMissedMessage)
		{
			LARGE_INTEGER Wanted;
			Wanted.QuadPart = _Position;
			LARGE_INTEGER Reached;
			// Starts at a value that no valid position has, so the comparison below cannot match
			// by accident.
			Reached.QuadPart = -1;
			if (!SetFilePointerEx(fg_Handle(_pFile), Wanted, &Reached, FILE_BEGIN))
			{
				auto ErrorText = fg_GetSystemErrorStr();
				DVelThrowHost(_pFunction, "Windows returned an error from SetFilePointerEx({}): {}", _pFile->f_GetName(), ErrorText);
			}
			if (Reached.QuadPart != _Position)
				DVelThrowHost(_pFunction, _pMissedMessage);
		}
	}

	namespace
	{
		struct CFlagBits
		{
			uint32_t m_Flag;
			uint32_t m_Bits;
		};

		constexpr CFlagBits mc_AccessBits[] = {
			{EOpenFlag_ReadAttribs, FILE_READ_ATTRIBUTES | FILE_READ_EA},
			{EOpenFlag_WriteAttribs, FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA},
			{EOpenFlag_Read, FILE_GENERIC_READ},
			{EOpenFlag_Write, FILE_GENERIC_WRITE},
		};
		// Without a share bit, other opens that ask for that kind of access fail while this handle
		// is open.
		constexpr CFlagBits mc_ShareBits[] = {
			{EOpenFlag_ShareRead, FILE_SHARE_READ},
			{EOpenFlag_ShareWrite, FILE_SHARE_WRITE},
			{EOpenFlag_ShareDelete, FILE_SHARE_DELETE},
		};
		// CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. A temporary file is
		// deleted by Windows once its last handle closes.
		constexpr CFlagBits mc_FlagsAndAttributesBits[] = {
			{EOpenFlag_WriteThrough, FILE_FLAG_WRITE_THROUGH},
			{EOpenFlag_NoBuffering, FILE_FLAG_NO_BUFFERING},
			{EOpenFlag_Temporary, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE},
			{EOpenFlag_Directory, FILE_FLAG_BACKUP_SEMANTICS},
			{EOpenFlag_OpenReparsePoint, FILE_FLAG_OPEN_REPARSE_POINT},
		};
	}

	COpenParams fg_GetOpenParams(uint32_t _Flags)
	{
		if (!(_Flags & EOpenFlag_AnyAccess))
			DVelThrowHost("fg_OpenHelper", "Open flags contain neither read, read attribs, wriwe or write attribs flags, one of them must be specified");
		// Together these two flags would leave neither opening nor creating as a way to succeed.
		if ((_Flags & EOpenFlag_DontCreate) && (_Flags & EOpenFlag_DontOpenExisting))
			DVelThrowHost("fg_OpenHelper", "Conflicting open flags (both don't open existing and don't create)");
		if ((_Flags & EOpenFlag_DontOpenExisting) && (_Flags & EOpenFlag_Read) && !(_Flags & EOpenFlag_Write))
			DVelThrowHost("fg_OpenHelper", "You are trying to open a file that does not exist for read access only, this makes no sence)");

		COpenParams Params{};
		// CreateFileW cannot create a directory, and truncating one makes no sense, so both are
		// ruled out before the disposition is chosen.
		if (_Flags & EOpenFlag_Directory)
			_Flags |= EOpenFlag_DontCreate | EOpenFlag_KeepContents;
		Params.m_Flags = _Flags;

		// Chooses what happens when the file exists or is missing. Write alone gives
		// CREATE_ALWAYS, Write with KeepContents gives OPEN_ALWAYS, Write with DontCreate gives
		// TRUNCATE_EXISTING, and Read alone gives OPEN_EXISTING, which fails on a missing file.
		if (_Flags & EOpenFlag_DontOpenExisting)
			Params.m_Disposition = CREATE_NEW;
		else if (_Flags & EOpenFlag_DontCreate)
		{
			// Truncating needs write access: a file opened only to read it keeps its contents.
			bool bTruncate = !(_Flags & EOpenFlag_KeepContents) && (_Flags & EOpenFlag_Write);
			Params.m_Disposition = bTruncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
		}
		else if (_Flags & EOpenFlag_Write)
			Params.m_Disposition = (_Flags & EOpenFlag_KeepContents) ? OPEN_ALWAYS : CREATE_ALWAYS;
		else
			Params.m_Disposition = OPEN_EXISTING;

		// Each table adds the bits of every flag that is set, so Read with Write yields both
		// generic access masks.
		for (CFlagBits const &Map : mc_AccessBits)
			Params.m_Access |= (_Flags & Map.m_Flag) ? Map.m_Bits : 0;
		for (CFlagBits const &Map : mc_ShareBits)
			Params.m_Share |= (_Flags & Map.m_Flag) ? Map.m_Bits : 0;
		for (CFlagBits const &Map : mc_FlagsAndAttributesBits)
			Params.m_FlagsAndAttributes |= (_Flags & Map.m_Flag) ? Map.m_Bits : 0;
		return Params;
	}

	CFileHandle *fg_OpenHelper(NStr::CMStr const &_Path, uint32_t _Flags)
	{
		COpenParams Params = fg_GetOpenParams(_Flags);
		// With EOpenFlag_PathAsGiven the caller has already put the path in Windows form, and it
		// is not converted a second time.
		NStr::CWStr WindowsPath = (_Flags & EOpenFlag_PathAsGiven) ? _Path.f_GetWStrUTF16() : fg_GetWindowsPath(_Path, true, -1);
		return fg_CreateHandle<CFileHandleTracked>(WindowsPath, Params);
	}

	CFileHandle *fg_OpenHelperNonTracked(NStr::CStrNonTracked const &_Path, uint32_t _Flags)
	{
		COpenParams Params = fg_GetOpenParams(_Flags);
		NStr::CWStrNonTracked Wide(_Path);
		NStr::CWStrNonTracked WindowsPath = (_Flags & EOpenFlag_PathAsGiven) ? Wide : fg_GetLongPathNonTracked(Wide, true);
		return fg_CreateHandle<CFileHandleNonTracked>(WindowsPath, Params);
	}

	// The handle object is destroyed only after Windows has closed the file, and the pointer is
	// then no longer valid. If CloseHandle fails, the throw comes first and the object remains.
	void fg_Close(CFileHandle *_pFile)
	{
		if (!CloseHandle(fg_Handle(_pFile)))
		{
			auto ErrorText = fg_GetSystemErrorStr();
			DVelThrowHost("NVel::NSys::NFile::fg_Close", "Windows returned an error from CloseHandle: {}", ErrorText);
		}
		_pFile->f_Destroy();
	}

	namespace
	{
		// One positioned ReadFile or WriteFile.
		template <typename t_CCall>
		uint32_t fg_Transfer(CFileHandle *_pFile, int64_t _Position, char const *_pFunction, char const *_pMissedMessage, char const *_pFailurePattern,
			t_CCall &&_fCall)
		{
			// A sequential handle ignores _Position and continues from the current file pointer.
			// For other handles the move and the transfer are two calls sharing one pointer, so
			// transfers on the same handle must not overlap.
			if (!(_pFile->m_Flags & EOpenFlag_Sequential))
				fg_MoveTo(_pFile, _Position, _pFunction, _pMissedMessage);
			DWORD Moved = 0;
			if (!_fCall(fg_Handle(_pFile), &Moved))
			{
				auto ErrorText = fg_GetSystemErrorStr();
				fg_ThrowHost(__FILE__, __LINE__, _pFunction, _pFailurePattern, _pFile->f_GetName(), ErrorText);
			}
			return Moved;
		}
	}

	// Returns the number of bytes read, which can be less than _Count and is 0 at the end of a
	// file; neither case throws.
	uint32_t fg_Read(CFileHandle *_pFile, void *o_pBuffer, int64_t _Position, uint32_t _Count)
	{
		return fg_Transfer(_pFile, _Position, "NVel::NSys::NFile::fg_Read", "Failed to move file pointer to read location",
			"Windows returned an error from ReadFile({}): {}",
			[&](HANDLE _hFile, DWORD *o_pMoved) { return ReadFile(_hFile, o_pBuffer, _Count, o_pMoved, nullptr); });
	}

	// Returns the number of bytes Windows reports as written, which the caller compares with
	// _Count if it needs them all.
	uint32_t fg_Write(CFileHandle *_pFile, void const *_pData, int64_t _Position, uint32_t _Count)
	{
		return fg_Transfer(_pFile, _Position, "NVel::NSys::NFile::fg_Write", "Failed to move file pointer to write location",
			"Windows returned an error from WriteFile({}): {}",
			[&](HANDLE _hFile, DWORD *o_pMoved) { return WriteFile(_hFile, _pData, _Count, o_pMoved, nullptr); });
	}

	// FlushFileBuffers needs a handle opened with write access.
	void fg_Flush(CFileHandle *_pFile)
	{
		if (!FlushFileBuffers(fg_Handle(_pFile)))
		{
			auto ErrorText = fg_GetSystemErrorStr();
			DVelThrowHost("NVel::NSys::NFile::fg_Flush", "Windows returned an error from FlushFileBuffers({}): {}", _pFile->f_GetName(), ErrorText);
		}
	}

	int64_t fg_GetSize(CFileHandle *_pFile)
	{
		LARGE_INTEGER Size;
		if (!GetFileSizeEx(fg_Handle(_pFile), &Size))
		{
			auto ErrorText = fg_GetSystemErrorStr();
			DVelThrowHost("NVel::NSys::NFile::fg_GetSize", "Windows returned an error from GetFileSizeEx({}): {}", _pFile->f_GetName(), ErrorText);
		}
		return Size.QuadPart;
	}

	void fg_SetSize(CFileHandle *_pFile, uint64_t _Size)
	{
		// SetEndOfFile cuts or extends the file at the current pointer, so the pointer must be
		// moved first. A size of 100 on a 250-byte file drops the last 150 bytes, and the pointer
		// stays at 100. A size above the signed 64-bit range turns negative, which
		// SetFilePointerEx rejects, so it throws.
		fg_MoveTo(_pFile, int64_t(_Size), "NVel::NSys::NFile::fg_SetSize", "Failed to move file pointer to file size location");
		if (!SetEndOfFile(fg_Handle(_pFile)))
		{
			auto ErrorText = fg_GetSystemErrorStr();
			DVelThrowHost("NVel::NSys::NFile::fg_SetSize", "Windows returned an error from SetEndOfFile({}): {}", _pFile->f_GetName(), ErrorText);
		}
	}
}
