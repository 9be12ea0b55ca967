#pragma once

// The crash reports' access to the Windows debug-help library: MiniDumpWriteDump for the dumps and
// symbol lookup (name, source file and line, module image) for addresses. The library is loaded at run
// time in two stages (library, then symbols); a failed stage is never tried again. Every text, cache
// entry and the symbol buffer come from a heap of the context's own, so lookups work while a crashed
// thread holds the framework heaps' locks.
//
// Looked-up addresses are cached with a use count; entries that nobody uses go on an idle list and are
// freed by the first release that comes more than 10 s after the last flush.

#include <cstddef>
#include <cstdint>

#include "vel/core/containers/avl_tree.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/core/containers/linked_list.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/types.h"
#include "vel/runtime/system/runtime_access.h"
#include "vel/str/str.h"
#include "vel/str/str_fixed.h"

namespace NVel::NSys
{
	class CDebugHelpContext
	{
	public:
		using CHeap = NMem::CHeap_DebugHelp;
		using CMutual = NThread::CMutual;
		using CErrorStrFixed = NStr::TCStrImp_Fixed<char, 256>;

		// One cached lookup. Callers read the first four fields; the texts are never null (a part that
		// was not found is an empty text).
		struct CSymbol
		{
			char *m_pName;
			char *m_pModule;
			char *m_pFile;
			int64_t m_Line;
			NContainer::CAVLLink m_TreeLink;
			NContainer::CLinkedListLink m_IdleLink;
			uint64_t m_Address;
			int64_t m_UseCount;
		};
		static_assert(sizeof(CSymbol) == 80);

		using CTree = NContainer::TCAVLTree<NContainer::TCAVLTraits_Displacement<NContainer::CAVLLink, uint64_t,
			mint(offsetof(CSymbol, m_Address)) - mint(offsetof(CSymbol, m_TreeLink))>>;
		using CIdleList = NContainer::TCLinkedList<&CSymbol::m_IdleLink>;

		// The debug-help functions in use (Windows calling convention; arguments as the library has them).
		using FSymInitializeW = int32_t(__stdcall *)(void *, wchar_t const *, int32_t);
		using FSymCleanup = int32_t(__stdcall *)(void *);
		using FSymRefreshModuleList = int32_t(__stdcall *)(void *);
		using FSymGetSymFromAddr64 = int32_t(__stdcall *)(void *, uint64_t, uint64_t *, void *);
		using FSymGetLineFromAddr64 = int32_t(__stdcall *)(void *, uint64_t, uint32_t *, void *);
		using FSymGetModuleInfo64 = int32_t(__stdcall *)(void *, uint64_t, void *);
		using FMiniDumpWriteDump = int32_t(__stdcall *)(void *, uint32_t, void *, uint32_t, void *, void *, void *);
		using FUnDecorateSymbolName = uint32_t(__stdcall *)(char const *, char *, uint32_t, uint32_t);
		// Optional: line loading is an option of the library, and a module the library does not know is
		// loaded on the first lookup inside it.
		using FSymGetOptions = uint32_t(__stdcall *)();
		using FSymSetOptions = uint32_t(__stdcall *)(uint32_t);
		using FSymLoadModuleExW = uint64_t(__stdcall *)(void *, void *, wchar_t const *, wchar_t const *, uint64_t, uint32_t, void *, uint32_t);

		// Resolved from the loaded library; all null until then and again after a failed load.
		struct CFunctions
		{
			FSymInitializeW m_fSymInitializeW = nullptr;
			FSymCleanup m_fSymCleanup = nullptr;
			FSymRefreshModuleList m_fSymRefreshModuleList = nullptr;
			FSymGetSymFromAddr64 m_fSymGetSymFromAddr64 = nullptr;
			FSymGetLineFromAddr64 m_fSymGetLineFromAddr64 = nullptr;
			FSymGetModuleInfo64 m_fSymGetModuleInfo64 = nullptr;
			FMiniDumpWriteDump m_fMiniDumpWriteDump = nullptr;
			FUnDecorateSymbolName m_fUnDecorateSymbolName = nullptr;
			FSymGetOptions m_fSymGetOptions = nullptr;
			FSymSetOptions m_fSymSetOptions = nullptr;
			FSymLoadModuleExW m_fSymLoadModuleExW = nullptr;
		};

		// Loads one candidate library (a framework-form path or a plain file name); null when it failed.
		using FLoadLibrary = void *(*)(NStr::CStrNonTracked const &_Path);

		static constexpr mint mc_MaxNameLength = 4096;
		static constexpr mint mc_SymbolBufferSize = 4128;
		static constexpr double mc_FlushSeconds = 10.0;

		static constexpr char const *mc_pErrorNotFound = "Dbghelp.dll not found";
		static constexpr char const *mc_pErrorMissingFunction =
			"Dbghelp.dll dose not contain !SymInitialize || !SymCleanup || !SymGetSymFromAddr64 || !SymGetLineFromAddr64 || "
			"!SymGetModuleInfo64 || !MiniDumpWriteDump";
		static constexpr char const *mc_pErrorOpenProcess = "Could not open process handle";

		// Empty: nothing loaded, process handle -1, last flush now.
		CDebugHelpContext() noexcept;
		~CDebugHelpContext();

		CDebugHelpContext(CDebugHelpContext const &) = delete;
		CDebugHelpContext &operator=(CDebugHelpContext const &) = delete;

		// The runtime object's view (the system object's program directory); set before the first report.
		void f_SetRuntimeAccess(CRuntimeAccess const &_Access) noexcept
		{
			m_Access = _Access;
		}

		// Stage 1: the library and its functions. 1 ready, 0 failed (with the reason).
		int32_t f_InitLibrary(CErrorStrFixed &o_Error);
		// Stage 2: stage 1, then the symbol handler on a process handle. 1 ready, 0 failed.
		int32_t f_InitSymbols(NStr::CStrNonTracked &o_Error);

		// The cached or newly looked-up entry for an address, its use count raised; null when no symbol
		// is known there or symbols cannot be had. A non-null entry goes back through f_ReleaseSymbol.
		CSymbol *f_GetSymbol(uint64_t _Address);
		void f_ReleaseSymbol(CSymbol *_pSymbol) noexcept;

		// For the dump writer; null / -1 until the stages have run.
		FMiniDumpWriteDump f_GetMiniDumpWriteDump() const noexcept
		{
			return m_Functions.m_fMiniDumpWriteDump;
		}
		void *f_GetProcessHandle() const noexcept
		{
			return m_hProcess;
		}
		void *f_GetDebugHelpModule() const noexcept
		{
			return m_hDebugHelp;
		}
		void *f_GetSymbolServerModule() const noexcept
		{
			return m_hSymbolServer;
		}
		bool f_IsLibraryReady() const noexcept
		{
			return m_bLibraryReady != 0;
		}
		bool f_AreSymbolsReady() const noexcept
		{
			return m_bSymbolsReady != 0;
		}

		// Replaces how candidates are loaded (NVel::NSys::fg_LoadLibrary by default); before stage 1.
		void f_SetLoadLibrary(FLoadLibrary _fLoadLibrary) noexcept
		{
			m_fLoadLibrary = _fLoadLibrary;
		}

		// The symbol search path for a program folder (framework form): the folder, then ";" and
		// "_NT_SYMBOL_PATH", else ";" and "_NT_ALTERNATE_SYMBOL_PATH", else "SystemRoot" + "\Symbols"
		// and "PATH", each where set.
		static NStr::CWStrNonTracked fs_GetSymbolSearchPath(NStr::CStrNonTracked const &_ProgramDirectory);
		// A source file under one of the compiler run-time's build folders moved to the local copy of
		// those sources; anything else unchanged.
		static NStr::CStrNonTracked fs_MapSourceFile(char const *_pFile);

		// Diagnostics and tests: cache size, idle entries, the flush clock (counter ticks).
		mint f_GetCachedCount() noexcept;
		mint f_GetIdleCount() noexcept;
		int64_t f_GetLastFlushTicks() noexcept;
		void f_SetLastFlushTicks(int64_t _Ticks) noexcept;
		// Checks the tree, that the idle list holds exactly the cached entries with use count 0, and that
		// no use count is negative. Null when sound, else what is wrong.
		char const *f_Validate() noexcept;

	private:
		static CSymbol *fs_GetSymbolFromTreeLink(NContainer::CAVLLink *_pLink) noexcept
		{
			return reinterpret_cast<CSymbol *>(reinterpret_cast<char *>(_pLink) - offsetof(CSymbol, m_TreeLink));
		}

		char *fp_CopyText(char const *_pText, mint _Length);
		void fp_FreeSymbol(CSymbol *_pSymbol) noexcept;
		void fp_Flush() noexcept;
		bool fp_LoadFirst(void *&o_hModule, NStr::CStrNonTracked const *_pFolders, mint _nFolders, char const *_pSubPath, char const *_pFileName);
		CSymbol *fp_LookUp(uint64_t _Address);
		void fp_LoadModuleOf(uint64_t _Address) noexcept;

		CHeap m_Heap;
		int64_t m_LastFlushTicks = 0;
		umint m_CacheRoot = 0;
		CIdleList m_Idle;
		CMutual m_Lock;

		CFunctions m_Functions;
		// A failed stage gives its reason again on every later call.
		CErrorStrFixed m_LibraryError;
		NStr::CStrNonTracked m_SymbolsError;

		void *m_hDebugHelp = nullptr;
		void *m_hSymbolServer = nullptr;
		void *m_pSymbolBuffer = nullptr;
		void *m_hProcess = reinterpret_cast<void *>(intptr_t(-1));
		int32_t m_bSymbolsReady = 0;
		int32_t m_bLibraryReady = 0;
		int32_t m_bSymbolsFailed = 0;
		int32_t m_bLibraryFailed = 0;

		CRuntimeAccess m_Access;
		FLoadLibrary m_fLoadLibrary = nullptr;
	};
}
