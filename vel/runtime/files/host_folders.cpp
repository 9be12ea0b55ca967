#include "vel/runtime/files/host_folders.h"

#include <windows.h>
#include <shlobj.h>

#include "vel/runtime/files/host_error.h"
#include "vel/runtime/files/path_forms.h"
#include "vel/runtime/files/path_parts.h"
#include "vel/runtime/system/system_windows.h"

namespace NVel::NSys::NFile
{
	namespace
	{
		struct CProgramPaths
		{
			NStr::CMStr m_Path;
			NStr::CMStr m_Directory;
			NStr::CStrNonTracked m_PathNonTracked;
			NStr::CStrNonTracked m_DirectoryNonTracked;
		};

		CProgramPaths const &fg_ProgramPaths()
		{
			static CProgramPaths const s_Paths = []
			{
				CProgramPaths Paths;
				Paths.m_Path = fg_ReadProgramPathFromSystem();
				Paths.m_Directory = NVel::NFile::fg_GetDirectory(Paths.m_Path);
				Paths.m_PathNonTracked = NStr::fg_StrNonTrackedFromMStr(Paths.m_Path);
				Paths.m_DirectoryNonTracked = NStr::fg_StrNonTrackedFromMStr(Paths.m_Directory);
				return Paths;
			}();
			return s_Paths;
		}

		// The module's file name, the buffer doubled until the name fits (a full buffer may hold a cut
		// name). Length 0: the system's error is in GetLastError.
		NStr::CWStr fg_ReadModuleFileName(HMODULE _hModule, DWORD &o_Length)
		{
			for (DWORD Units = 1024; Units <= 65536; Units *= 2)
			{
				NStr::CWStr Buffer;
				wchar_t *pBuffer = Buffer.f_GetWriteBuffer(Units);
				o_Length = GetModuleFileNameW(_hModule, pBuffer, Units);
				if (o_Length == 0 || o_Length < Units)
					return Buffer;
			}
			SetLastError(ERROR_INSUFFICIENT_BUFFER);
			o_Length = 0;
			return {};
		}

		using FSHGetFolderPathW = HRESULT(WINAPI *)(HWND, int, HANDLE, DWORD, LPWSTR);

		// Looked up at run time: the framework links no shell library.
		FSHGetFolderPathW fg_GetSHGetFolderPathW() noexcept
		{
			static FSHGetFolderPathW const s_fFunction = []() -> FSHGetFolderPathW
			{
				HMODULE hShell = LoadLibraryW(L"shell32.dll");
				if (!hShell)
					return nullptr;
				return reinterpret_cast<FSHGetFolderPathW>(reinterpret_cast<void *>(GetProcAddress(hShell, "SHGetFolderPathW")));
			}();
			return s_fFunction;
		}
	}

	NStr::CMStr fg_ReadProgramPathFromSystem()
	{
		DWORD Length = 0;
		NStr::CWStr Buffer = fg_ReadModuleFileName(nullptr, Length);
		if (Length == 0)
			return {};
		return fg_GetPlainPath<NStr::CMStr>(NStr::CMStr(NStr::CWStr::fs_FromUTF16(Buffer.f_GetStr(), Length)));
	}

	// The runtime object holds the paths once it has read them; before it exists (or in a program
	// without one) they are read from the system once.
	namespace
	{
		CSystemWindows const *fg_RuntimeWithPaths() noexcept
		{
			CSystemWindows const *pRuntime = NMSVCRuntime::fg_GetRuntimeObject();
			return pRuntime && !pRuntime->f_GetProgramPath().f_IsEmpty() ? pRuntime : nullptr;
		}
	}

	NStr::CMStr fg_GetProgramPath()
	{
		if (auto *pRuntime = fg_RuntimeWithPaths())
			return pRuntime->f_GetProgramPath();
		return fg_ProgramPaths().m_Path;
	}

	NStr::CMStr fg_GetProgramDirectory()
	{
		if (auto *pRuntime = fg_RuntimeWithPaths())
			return pRuntime->f_GetProgramDirectoryPath();
		return fg_ProgramPaths().m_Directory;
	}

	NStr::CStrNonTracked fg_GetProgramPathNonTracked()
	{
		if (auto *pRuntime = fg_RuntimeWithPaths())
			return pRuntime->f_GetProgramPathNonTracked();
		return fg_ProgramPaths().m_PathNonTracked;
	}

	NStr::CStrNonTracked fg_GetProgramDirectoryNonTracked()
	{
		if (auto *pRuntime = fg_RuntimeWithPaths())
			return pRuntime->f_GetProgramDirectoryPathNonTracked();
		return fg_ProgramPaths().m_DirectoryNonTracked;
	}

	NStr::CWStrNonTracked fg_GetCurrentDirectoryNonTracked()
	{
		constexpr DWORD c_BufferUnits = 65536;
		NStr::CWStrNonTracked Buffer;
		wchar_t *pBuffer = Buffer.f_GetWriteBuffer(c_BufferUnits);
		DWORD Length = GetCurrentDirectoryW(c_BufferUnits, pBuffer);
		if (Length == 0 || Length >= c_BufferUnits)
		{
			auto ErrorText = fg_GetSystemErrorStr(Length ? uint32_t(ERROR_INSUFFICIENT_BUFFER) : uint32_t(GetLastError()));
			DVelThrowHost("NVel::NSys::NFile::fg_GetCurrentDirectoryNonTracked", "Windows returned an error from GetCurrentDirectoryW: {}", ErrorText);
		}
		return fg_GetPlainPathNonTracked(NStr::CWStrNonTracked::fs_FromUTF16(pBuffer, Length));
	}

	NStr::CMStr fg_GetModulePath(void const *_pAddress)
	{
		MEMORY_BASIC_INFORMATION Region;
		// A free region has no allocation base: it belongs to no module (the base 0 would name the program).
		if (!VirtualQuery(_pAddress, &Region, sizeof(Region)) || Region.State == MEM_FREE || !Region.AllocationBase)
			return {};
		HMODULE hModule = static_cast<HMODULE>(Region.AllocationBase);
		DWORD Length = 0;
		NStr::CWStr Buffer = fg_ReadModuleFileName(hModule, Length);
		if (Length == 0)
		{
			auto ErrorText = fg_GetSystemErrorStr();
			umint Handle = umint(reinterpret_cast<uintptr_t>(hModule));
			mint const Width = 16;
			fg_ThrowHost<NException::CException>(__FILE__, __LINE__, "NVel::NSys::NFile::fg_GetModulePath",
				"Windows returned an error from GetModuleFileName(0x{nfh,sj*2,sf0}): {}", Handle, ErrorText, Width);
		}
		return fg_GetPlainPath<NStr::CMStr>(NStr::CMStr(NStr::CWStr::fs_FromUTF16(Buffer.f_GetStr(), Length)));
	}

	NStr::CStrNonTracked fg_GetAppDataFolderName(NStr::CStrNonTracked const &_ProgramPath)
	{
		NStr::CStrNonTracked Name = NVel::NFile::fg_GetFileNameNoExtensionNonTracked(_ProgramPath);
		char const *pName = Name.f_GetStr();
		mint Cut = -1;
		for (mint i = 0; pName[i] && pName[i + 1]; ++i)
		{
			if (pName[i] == '_' && pName[i + 1] == 'x')
				Cut = i;
		}
		return Cut >= 0 ? Name.f_Left(Cut) : Name;
	}

	NStr::CWStrNonTracked fg_GetLocalAppDataDirectoryNonTracked()
	{
		FSHGetFolderPathW fGetFolderPath = fg_GetSHGetFolderPathW();
		wchar_t Folder[MAX_PATH + 1] = {};
		if (!fGetFolderPath || FAILED(fGetFolderPath(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, Folder)))
			return NStr::CWStrNonTracked(fg_GetProgramDirectoryNonTracked());
		NStr::CWStrNonTracked Result = fg_GetPlainPathNonTracked(NStr::CWStrNonTracked::fs_FromUTF16(Folder));
		Result += "/";
		Result += NStr::CWStrNonTracked(fg_GetAppDataFolderName(fg_GetProgramPathNonTracked()));
		return Result;
	}
}
