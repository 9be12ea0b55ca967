/*
 * Loads the DbgHelp library at run time and turns code addresses into cached entries with function
 * name, source file, line and module. f_GetSymbol sets everything up on first use: it calls
 * f_InitSymbols, which calls f_InitLibrary, and a failure in either is remembered and not retried.
 * These calls nest while holding m_Lock, so the lock has to allow the same thread in again; it
 * also serializes the use of the library and the shared symbol buffer. An entry is counted per
 * user and goes back through f_ReleaseSymbol, after which it waits on the idle list until a flush
 * frees it.
 */
#include "vel/runtime/crash/debug_help_context.h"

#include <windows.h>

#include <dbghelp.h>

#include <new>

#include "vel/format/format.h"
#include "vel/runtime/time/clock.h"
#include "vel/runtime/system/environment.h"
#include "vel/runtime/files/host_folders.h"
#include "vel/runtime/files/load_library.h"
#include "vel/runtime/files/path_forms.h"
#include "vel/runtime/system/system_error.h"

namespace NVel::NSys
{
	namespace
	{
		// These sizes go to the library in SizeOfStruct, so a header with a different layout stops
		// the build here.
		static_assert(sizeof(IMAGEHLP_SYMBOL64) == 32);
		static_assert(sizeof(IMAGEHLP_LINE64) == 40);
		static_assert(sizeof(IMAGEHLP_MODULE64) == 0x690);

		struct CRunTimeSourceFolder
		{
			char const *m_pPrefix;
			mint m_Length;
		};

		// The length must be the prefix's exact character count without the terminator, because
		// fs_MapSourceFile both compares and cuts by it.
		constexpr CRunTimeSourceFolder mc_RunTimeSourceFolders[] = {
			{"f:\\rtm\\vctools\\crt_bld\\self_x86\\crt\\src\\", 40},
			{"f:\\sp\\vctools\\crt_bld\\self_x86\\crt\\src\\", 39},
			{"f:\\dd\\vctools\\crt_bld\\self_x86\\crt\\src\\", 39},
		};
		constexpr char const *mc_pLocalRunTimeSources = "X:\\Apps\\Dev\\VS.2010\\VC\\Crt\\src\\";

		mint fg_Length(char const *_pText) noexcept
		{
			mint Length = 0;
			while (_pText[Length])
				++Length;
			return Length;
		}

		bool fg_StartsWith(char const *_pText, char const *_pPrefix, mint _PrefixLength) noexcept
		{
			for (mint i = 0; i < _PrefixLength; ++i)
			{
				if (_pText[i] != _pPrefix[i])
					return false; // also stops at the text's end
			}
			return true;
		}

		// Can still return 0 or less when the calibrating read brings no frequency;
		// f_ReleaseSymbol then skips its flush instead of dividing by it.
		int64_t fg_ClockFrequency() noexcept
		{
			NTime::CRuntimeClock &Clock = NTime::fg_GetRuntimeClock();
			int64_t Frequency = Clock.f_GetFrequency();
			if (Frequency <= 0)
			{
				// The first read calibrates the clock.
				Clock.f_GetTime();
				Frequency = Clock.f_GetFrequency();
			}
			return Frequency;
		}
	}

	CDebugHelpContext::CDebugHelpContext() noexcept
		: m_LastFlushTicks(NTime::fg_GetRuntimeClock().f_GetClockTicks())
	{
	}

	CDebugHelpContext::~CDebugHelpContext()
	{
		NThread::TCLock<CMutual> Lock(m_Lock);
		// The order matters: the symbol handler is closed while both the process handle and the
		// library still exist, then the handle goes, then the libraries. The cached texts are
		// copies on m_Heap, so they can outlive the library.
		if (m_bSymbolsReady && m_Functions.m_fSymCleanup)
			m_Functions.m_fSymCleanup(m_hProcess);
		// The value -1 marks that no handle was opened, so there is nothing to close.
		if (m_hProcess != reinterpret_cast<void *>(intptr_t(-1)))
			CloseHandle(m_hProcess);
		m_hProcess = reinterpret_cast<void *>(intptr_t(-1));
		m_Heap.f_Free(m_pSymbolBuffer);
		m_pSymbolBuffer = nullptr;
		if (m_hDebugHelp)
			FreeLibrary(static_cast<HMODULE>(m_hDebugHelp));
		if (m_hSymbolServer)
			FreeLibrary(static_cast<HMODULE>(m_hSymbolServer));
		m_hDebugHelp = nullptr;
		m_hSymbolServer = nullptr;
		m_bSymbolsReady = 0;
		m_bLibraryReady = 0;
		fp_Flush();
		// After the flush only entries still in use remain. They are freed as well, so a pointer
		// from f_GetSymbol must not be used beyond the context's life.
		while (CTree::CTreeLink *pLink = CTree::fs_GetPtr(m_CacheRoot))
		{
			CSymbol *pSymbol = fs_GetSymbolFromTreeLink(pLink);
			CTree::f_Remove(&m_CacheRoot, pLink);
			pSymbol->m_IdleLink.f_Unlink();
			fp_FreeSymbol(pSymbol);
		}
	}

	// Tries the folders in order, then the bare file name, which leaves the search to the loader.
	// With an empty first folder and "C:/App" as the second, it tries
	// "C:/App/DebugHelp/x64/Dbghelp.dll" and then "Dbghelp.dll". A module that is already loaded
	// is kept.
	bool CDebugHelpContext::fp_LoadFirst(void *&o_hModule, NStr::CStrNonTracked const *_pFolders, mint _nFolders, char const *_pSubPath,
		char const *_pFileName)
	{
		if (o_hModule)
			return true;
		FLoadLibrary fLoad = m_fLoadLibrary ? m_fLoadLibrary : &fg_LoadLibrary;
		for (mint i = 0; i < _nFolders && !o_hModule; ++i)
		{
			// An empty folder would name a file at the root of the current drive.
			if (_pFolders[i].f_IsEmpty())
				continue;
			NStr::CStrNonTracked Path = _pFolders[i];
			Path += _pSubPath;
			o_hModule = fLoad(Path);
		}
		if (!o_hModule)
			o_hModule = fLoad(NStr::CStrNonTracked(_pFileName));
		return o_hModule != nullptr;
	}

	int32_t CDebugHelpContext::f_InitLibrary(CErrorStrFixed &o_Error)
	{
		NThread::TCLock<CMutual> Lock(m_Lock);
		if (m_bLibraryReady)
			return 1;
		if (m_bLibraryFailed)
		{
			// Every failed call gives the reason, not only the first.
			o_Error = m_LibraryError;
			return 0;
		}

		NStr::CStrNonTracked Folders[2] = {m_Access.f_GetProgramDirectory(), NFile::fg_GetProgramDirectoryNonTracked()};
		fp_LoadFirst(m_hDebugHelp, Folders, 2, "/DebugHelp/x64/Dbghelp.dll", "Dbghelp.dll");
		// The symbol server is optional: without it symbols come from local files only.
		fp_LoadFirst(m_hSymbolServer, Folders, 2, "/DebugHelp/x64/SymSrv.dll", "SymSrv.dll");

		if (!m_hDebugHelp)
		{
			m_bLibraryFailed = 1;
			m_LibraryError.f_Assign(mc_pErrorNotFound, NStr::EStrType_OneUnit);
			o_Error = m_LibraryError;
			return 0;
		}

		HMODULE hModule = static_cast<HMODULE>(m_hDebugHelp);
		auto fResolve = [&]<typename t_CFunction>(t_CFunction &o_fFunction, char const *_pName)
		{
			// The pointer type comes from the member passed in. A missing export leaves null,
			// which the check below or the caller has to catch.
			o_fFunction = reinterpret_cast<t_CFunction>(reinterpret_cast<void *>(GetProcAddress(hModule, _pName)));
		};
		fResolve(m_Functions.m_fSymInitializeW, "SymInitializeW");
		fResolve(m_Functions.m_fSymCleanup, "SymCleanup");
		fResolve(m_Functions.m_fSymRefreshModuleList, "SymRefreshModuleList");
		fResolve(m_Functions.m_fSymGetSymFromAddr64, "SymGetSymFromAddr64");
		fResolve(m_Functions.m_fSymGetLineFromAddr64, "SymGetLineFromAddr64");
		fResolve(m_Functions.m_fSymGetModuleInfo64, "SymGetModuleInfo64");
		fResolve(m_Functions.m_fMiniDumpWriteDump, "MiniDumpWriteDump");
		fResolve(m_Functions.m_fUnDecorateSymbolName, "UnDecorateSymbolName");
		fResolve(m_Functions.m_fSymGetOptions, "SymGetOptions");
		fResolve(m_Functions.m_fSymSetOptions, "SymSetOptions");
		fResolve(m_Functions.m_fSymLoadModuleExW, "SymLoadModuleExW");

		// These seven are required. The option functions and SymLoadModuleExW may be missing, and
		// their callers test them before use.
		CFunctions const &Functions = m_Functions;
		if (!Functions.m_fSymInitializeW || !Functions.m_fSymCleanup || !Functions.m_fSymRefreshModuleList || !Functions.m_fSymGetSymFromAddr64
			|| !Functions.m_fSymGetLineFromAddr64 || !Functions.m_fSymGetModuleInfo64 || !Functions.m_fMiniDumpWriteDump)
		{
			m_bLibraryFailed = 1;
			FreeLibrary(hModule);
			m_hDebugHelp = nullptr;
			// Nothing of the library may be called once it is gone, the dump writer least of all.
			m_Functions = CFunctions();
			m_LibraryError.f_Assign(mc_pErrorMissingFunction, NStr::EStrType_OneUnit);
			o_Error = m_LibraryError;
			return 0;
		}

		m_bLibraryReady = 1;
		return 1;
	}

	// The program directory comes first. _NT_SYMBOL_PATH, if set, ends the list, and otherwise
	// _NT_ALTERNATE_SYMBOL_PATH does. Only when both are empty do the system's folder and PATH
	// follow: "C:\App" and a SystemRoot of "C:\Windows" give "C:\App;C:\Windows\Symbols;" and then
	// PATH.
	NStr::CWStrNonTracked CDebugHelpContext::fs_GetSymbolSearchPath(NStr::CStrNonTracked const &_ProgramDirectory)
	{
		NStr::CWStrNonTracked Path = NFile::fg_GetWindowsPathNonTracked(_ProgramDirectory);
		auto fAppend = [&](NStr::CStrNonTracked const &_Value, char const *_pSuffix)
		{
			Path += L";";
			Path += NStr::CWStrNonTracked(_Value);
			if (_pSuffix)
				Path += _pSuffix;
		};

		NStr::CStrNonTracked SymbolPath = fg_GetEnvironmentVariableNonTracked(NStr::CStrNonTracked("_NT_SYMBOL_PATH"));
		if (!SymbolPath.f_IsEmpty())
		{
			fAppend(SymbolPath, nullptr);
			return Path;
		}
		NStr::CStrNonTracked AlternatePath = fg_GetEnvironmentVariableNonTracked(NStr::CStrNonTracked("_NT_ALTERNATE_SYMBOL_PATH"));
		if (!AlternatePath.f_IsEmpty())
		{
			fAppend(AlternatePath, nullptr);
			return Path;
		}
		NStr::CStrNonTracked SystemRoot = fg_GetEnvironmentVariableNonTracked(NStr::CStrNonTracked("SystemRoot"));
		if (!SystemRoot.f_IsEmpty())
			fAppend(SystemRoot, "\\Symbols");
		NStr::CStrNonTracked SearchPath = fg_GetEnvironmentVariableNonTracked(NStr::CStrNonTracked("PATH"));
		if (!SearchPath.f_IsEmpty())
			fAppend(SearchPath, nullptr);
		return Path;
	}

	int32_t CDebugHelpContext::f_InitSymbols(NStr::CStrNonTracked &o_Error)
	{
		NThread::TCLock<CMutual> Lock(m_Lock);
		if (m_bSymbolsReady)
			return 1;
		if (m_bSymbolsFailed)
		{
			o_Error = m_SymbolsError;
			return 0;
		}

		CErrorStrFixed LibraryError;
		if (!f_InitLibrary(LibraryError))
		{
			o_Error = NStr::CStrNonTracked(LibraryError.f_GetStr());
			return 0;
		}

		NStr::CWStrNonTracked SearchPath = NStr::CWStrNonTracked::fs_CopyAsUTF16(fs_GetSymbolSearchPath(NFile::fg_GetProgramDirectoryNonTracked()));

		// Taken first: a refusal of the heap then leaves no handle and no symbol handler half set up.
		if (!m_pSymbolBuffer)
		{
			umint Size = mc_SymbolBufferSize;
			m_pSymbolBuffer = m_Heap.f_Alloc(Size);
		}

		HANDLE hProcess = OpenProcess(0x1F0FFF, FALSE, GetCurrentProcessId());
		if (!hProcess)
		{
			m_SymbolsError = mc_pErrorOpenProcess;
			o_Error = m_SymbolsError;
			m_bSymbolsFailed = 1;
			return 0;
		}
		// Stored before the handler starts, so the destructor closes the handle even when
		// SymInitializeW fails below.
		m_hProcess = hProcess;

		// Without this option the library keeps no line numbers, and every source line stays unknown.
		if (m_Functions.m_fSymGetOptions && m_Functions.m_fSymSetOptions)
			m_Functions.m_fSymSetOptions(m_Functions.m_fSymGetOptions() | SYMOPT_LOAD_LINES);
		FSymInitializeW fSymInitializeW = m_Functions.m_fSymInitializeW;
		// If the built path is refused, a second try with null lets the library use its own
		// default path. FALSE means that modules are not loaded here, which is why the module list
		// is refreshed afterwards.
		if (!fSymInitializeW(m_hProcess, SearchPath.f_GetStr(), FALSE) && !fSymInitializeW(m_hProcess, nullptr, FALSE))
		{
			CErrorStrFixed SystemError = fg_GetSystemErrorStr(GetLastError());
			NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("SymInitialize failed with {}");
			Format.f_AddArgument(SystemError);
			m_SymbolsError = Format.f_GetStr();
			o_Error = m_SymbolsError;
			m_bSymbolsFailed = 1;
			return 0;
		}

		m_Functions.m_fSymRefreshModuleList(m_hProcess);
		m_bSymbolsReady = 1;
		return 1;
	}

	// Swaps a known build folder for the local source folder and keeps the rest: of
	// "f:\dd\vctools\crt_bld\self_x86\crt\src\malloc.c" the first 39 characters are cut and
	// "malloc.c" is appended. The comparison is case-sensitive, and other paths come back
	// unchanged.
	NStr::CStrNonTracked CDebugHelpContext::fs_MapSourceFile(char const *_pFile)
	{
		for (CRunTimeSourceFolder const &Folder : mc_RunTimeSourceFolders)
		{
			if (fg_StartsWith(_pFile, Folder.m_pPrefix, Folder.m_Length))
			{
				NStr::CStrNonTracked Mapped(mc_pLocalRunTimeSources);
				Mapped += _pFile + Folder.m_Length;
				return Mapped;
			}
		}
		return NStr::CStrNonTracked(_pFile);
	}

	char *CDebugHelpContext::fp_CopyText(char const *_pText, mint _Length)
	{
		// One more byte for the terminator. A length of 0 thus still gives a valid empty string,
		// and f_Validate relies on the texts not being null.
		umint Size = umint(_Length) + 1;
		char *pCopy = static_cast<char *>(m_Heap.f_Alloc(Size));
		for (mint i = 0; i < _Length; ++i)
			pCopy[i] = _pText[i];
		pCopy[_Length] = 0;
		return pCopy;
	}

	// Frees memory only: the caller must first take the entry out of the tree and the idle list.
	// fp_LookUp also calls it for an entry whose texts are only partly built.
	void CDebugHelpContext::fp_FreeSymbol(CSymbol *_pSymbol) noexcept
	{
		m_Heap.f_Free(_pSymbol->m_pName);
		m_Heap.f_Free(_pSymbol->m_pModule);
		m_Heap.f_Free(_pSymbol->m_pFile);
		m_Heap.f_Free(_pSymbol);
	}

	void CDebugHelpContext::fp_LoadModuleOf(uint64_t _Address) noexcept
	{
		// Some versions of the library learn of no module from SymRefreshModuleList: the module holding
		// the address is then loaded by hand.
		if (!m_Functions.m_fSymLoadModuleExW)
			return;
		IMAGEHLP_MODULE64 Module = {};
		Module.SizeOfStruct = sizeof(IMAGEHLP_MODULE64);
		if (m_Functions.m_fSymGetModuleInfo64(m_hProcess, _Address, &Module))
			return;
		HMODULE hModule = nullptr;
		// The unchanged reference count means that no FreeLibrary is owed for this handle.
		if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
				reinterpret_cast<wchar_t const *>(uintptr_t(_Address)), &hModule))
			return;
		wchar_t Path[MAX_PATH + 1] = {};
		DWORD Length = GetModuleFileNameW(hModule, Path, MAX_PATH);
		// A length that reaches MAX_PATH means the path was cut off, and a cut path would name the
		// wrong file.
		if (Length == 0 || Length >= MAX_PATH)
			return;
		auto const *pDos = reinterpret_cast<IMAGE_DOS_HEADER const *>(hModule);
		// A module handle is the address where the image is mapped, so its headers can be read in
		// place for the size.
		auto const *pNt = reinterpret_cast<IMAGE_NT_HEADERS const *>(reinterpret_cast<uint8_t const *>(hModule) + pDos->e_lfanew);
		m_Functions.m_fSymLoadModuleExW(
			m_hProcess, nullptr, Path, nullptr, uint64_t(uintptr_t(hModule)), pNt->OptionalHeader.SizeOfImage, nullptr, 0);
	}

	// Requires m_Lock and a ready symbol handler, since it fills the shared buffer. Returns null
	// when the library knows no symbol there; that result is not cached, so the next request asks
	// again. A missing line or module is no failure and leaves an empty text.
	CDebugHelpContext::CSymbol *CDebugHelpContext::fp_LookUp(uint64_t _Address)
	{
		fp_LoadModuleOf(_Address);
		IMAGEHLP_SYMBOL64 *pBuffer = static_cast<IMAGEHLP_SYMBOL64 *>(m_pSymbolBuffer);
		pBuffer->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
		pBuffer->MaxNameLength = mc_MaxNameLength;
		uint64_t Displacement = 0;
		if (!m_Functions.m_fSymGetSymFromAddr64(m_hProcess, _Address, &Displacement, pBuffer))
			return nullptr;
		// The name may fill MaxNameLength characters; the buffer's last byte keeps it terminated.
		static_cast<char *>(m_pSymbolBuffer)[mc_SymbolBufferSize - 1] = 0;

		// Built whole before it enters the cache: a failed allocation leaves nothing behind.
		umint EntrySize = sizeof(CSymbol);
		CSymbol *pSymbol = new (m_Heap.f_Alloc(EntrySize)) CSymbol{};
		// The exact address is the key, so two addresses inside one function get separate entries.
		pSymbol->m_Address = _Address;
		// This first use belongs to the caller of f_GetSymbol, who has to release it.
		pSymbol->m_UseCount = 1;
		try
		{
			pSymbol->m_pName = fp_CopyText(pBuffer->Name, fg_Length(pBuffer->Name));

			IMAGEHLP_LINE64 Line = {};
			Line.SizeOfStruct = sizeof(IMAGEHLP_LINE64);
			DWORD LineDisplacement = 0;
			auto *pLineDisplacement = reinterpret_cast<uint32_t *>(&LineDisplacement);
			if (m_Functions.m_fSymGetLineFromAddr64(m_hProcess, _Address, pLineDisplacement, &Line) && Line.FileName)
			{
				NStr::CStrNonTracked File = fs_MapSourceFile(Line.FileName);
				pSymbol->m_pFile = fp_CopyText(File.f_GetStr(), File.f_GetLen());
				pSymbol->m_Line = Line.LineNumber;
			}
			else
				pSymbol->m_pFile = fp_CopyText("", 0);

			IMAGEHLP_MODULE64 Module = {};
			Module.SizeOfStruct = sizeof(IMAGEHLP_MODULE64);
			if (m_Functions.m_fSymGetModuleInfo64(m_hProcess, _Address, &Module))
			{
				Module.ImageName[sizeof(Module.ImageName) - 1] = 0;
				pSymbol->m_pModule = fp_CopyText(Module.ImageName, fg_Length(Module.ImageName));
			}
			else
				pSymbol->m_pModule = fp_CopyText("", 0);
		}
		catch (...)
		{
			fp_FreeSymbol(pSymbol);
			throw;
		}
		CTree::f_Insert(&m_CacheRoot, &pSymbol->m_TreeLink);
		return pSymbol;
	}

	// Returns null when the setup failed or no symbol is known. Otherwise the entry stays valid
	// until the matching f_ReleaseSymbol.
	CDebugHelpContext::CSymbol *CDebugHelpContext::f_GetSymbol(uint64_t _Address)
	{
		NThread::TCLock<CMutual> Lock(m_Lock);
		if (!m_bSymbolsReady)
		{
			NStr::CStrNonTracked Error;
			if (!f_InitSymbols(Error))
				return nullptr;
		}
		if (!m_pSymbolBuffer)
			return nullptr;

		if (CTree::CTreeLink *pLink = CTree::f_Find(&m_CacheRoot, _Address))
		{
			CSymbol *pSymbol = fs_GetSymbolFromTreeLink(pLink);
			// Going from 0 to 1 means the entry was idle. It must leave the list, or the next
			// flush would free it while in use.
			if (++pSymbol->m_UseCount == 1)
				pSymbol->m_IdleLink.f_Unlink();
			return pSymbol;
		}
		return fp_LookUp(_Address);
	}

	// Requires m_Lock. Frees the unused entries only; those in use are not on the idle list.
	void CDebugHelpContext::fp_Flush() noexcept
	{
		while (CSymbol *pSymbol = m_Idle.f_GetFirstMember())
		{
			pSymbol->m_IdleLink.f_Unlink();
			CTree::f_Remove(&m_CacheRoot, &pSymbol->m_TreeLink);
			fp_FreeSymbol(pSymbol);
		}
	}

	void CDebugHelpContext::f_ReleaseSymbol(CSymbol *_pSymbol) noexcept
	{
		if (!_pSymbol)
			return;
		NThread::TCLock<CMutual> Lock(m_Lock);
		if (--_pSymbol->m_UseCount == 0)
			m_Idle.f_InsertLast(_pSymbol);

		int64_t Now = NTime::fg_GetRuntimeClock().f_GetClockTicks();
		int64_t Frequency = fg_ClockFrequency();
		if (Frequency <= 0)
			return;
		// Flushing happens only on a release, by the time since the last flush: 30,000,000 ticks
		// at 10,000,000 per second compare as 3 s. The entry just released may be freed right
		// here, so the caller must not touch it afterwards.
		if (double(Now - m_LastFlushTicks) / double(Frequency) > mc_FlushSeconds)
		{
			fp_Flush();
			m_LastFlushTicks = Now;
		}
	}

	mint CDebugHelpContext::f_GetCachedCount() noexcept
	{
		NThread::TCLock<CMutual> Lock(m_Lock);
		// Counts entries in use and idle ones alike, by walking the whole tree.
		return CTree::fs_Validate(&m_CacheRoot).m_nNodes;
	}

	mint CDebugHelpContext::f_GetIdleCount() noexcept
	{
		NThread::TCLock<CMutual> Lock(m_Lock);
		mint nIdle = 0;
		NContainer::fg_ValidateLinkedList(m_Idle, &nIdle);
		return nIdle;
	}

	int64_t CDebugHelpContext::f_GetLastFlushTicks() noexcept
	{
		NThread::TCLock<CMutual> Lock(m_Lock);
		return m_LastFlushTicks;
	}

	void CDebugHelpContext::f_SetLastFlushTicks(int64_t _Ticks) noexcept
	{
		NThread::TCLock<CMutual> Lock(m_Lock);
		// An earlier value makes the next release see more time passed, and so can bring on a
		// flush.
		m_LastFlushTicks = _Ticks;
	}

	// Returns null when tree, idle list and use counts agree, else the text of the first mismatch
	// found.
	char const *CDebugHelpContext::f_Validate() noexcept
	{
		NThread::TCLock<CMutual> Lock(m_Lock);
		NContainer::CAVLValidation Tree = CTree::fs_Validate(&m_CacheRoot);
		if (!Tree)
			return Tree.m_pError;
		mint nIdle = 0;
		if (char const *pError = NContainer::fg_ValidateLinkedList(m_Idle, &nIdle))
			return pError;

		mint nUnused = 0;
		for (typename CTree::CIterator It(&m_CacheRoot); It; ++It)
		{
			CSymbol *pSymbol = fs_GetSymbolFromTreeLink(It.f_GetNode());
			if (pSymbol->m_UseCount < 0)
				return "A cached entry has a negative use count";
			if (pSymbol->m_UseCount == 0)
			{
				if (!pSymbol->m_IdleLink.f_IsLinked())
					return "An unused entry is not on the idle list";
				++nUnused;
			}
			else if (pSymbol->m_IdleLink.f_IsLinked())
				return "An entry in use is on the idle list";
			if (!pSymbol->m_pName || !pSymbol->m_pModule || !pSymbol->m_pFile)
				return "A cached entry lacks a text";
		}
		// The unused entries in the tree were all found linked, so a differing count means that
		// the list holds something beyond them.
		if (nUnused != nIdle)
			return "The idle list holds entries that are not cached";
		return nullptr;
	}
}
