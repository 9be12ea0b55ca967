/*
 * Compares looking up a stack frame's symbol through CDebugHelpContext with asking the debug-help
 * library directly each time. The context is set up first, and the direct lookup borrows its
 * loaded module and process handle, so both sides work on the same symbols. Both go round the same
 * three function addresses.
 */
#include "bench_runner.h"

#include <windows.h>

#include <dbghelp.h>

#include "vel/runtime/crash/debug_help_context.h"

using NVel::mint;
using NVel::NSys::CDebugHelpContext;

namespace
{
	constexpr mint c_nLookups = 2000;

	// What a crash log asks per stack frame: name, source line and module of an address.
	struct CLibraryLookup
	{
		decltype(&SymGetSymFromAddr64) m_fGetSymbol = nullptr;
		decltype(&SymGetLineFromAddr64) m_fGetLine = nullptr;
		decltype(&SymGetModuleInfo64) m_fGetModule = nullptr;
		// The library writes the symbol structure and the name that follows it into this buffer,
		// so it needs room for both and the alignment of the structure's 64-bit fields.
		alignas(8) char m_Buffer[CDebugHelpContext::mc_SymbolBufferSize] = {};

		explicit CLibraryLookup(void *_hModule)
		{
			HMODULE hModule = static_cast<HMODULE>(_hModule);
			m_fGetSymbol = reinterpret_cast<decltype(m_fGetSymbol)>(reinterpret_cast<void *>(GetProcAddress(hModule, "SymGetSymFromAddr64")));
			m_fGetLine = reinterpret_cast<decltype(m_fGetLine)>(reinterpret_cast<void *>(GetProcAddress(hModule, "SymGetLineFromAddr64")));
			m_fGetModule = reinterpret_cast<decltype(m_fGetModule)>(reinterpret_cast<void *>(GetProcAddress(hModule, "SymGetModuleInfo64")));
		}

		bool f_LookUp(void *_hProcess, DWORD64 _Address)
		{
			auto *pSymbol = reinterpret_cast<IMAGEHLP_SYMBOL64 *>(m_Buffer);
			// The library requires the structure size to be filled in before the call, and
			// MaxNameLength limits how much of the name it writes.
			pSymbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
			pSymbol->MaxNameLength = CDebugHelpContext::mc_MaxNameLength;
			DWORD64 Displacement = 0;
			if (!m_fGetSymbol(_hProcess, _Address, &Displacement, pSymbol))
				return false;
			// Zeroed first, so an address without line information leaves LineNumber at 0; the
			// result of the call isn't needed.
			IMAGEHLP_LINE64 Line = {};
			Line.SizeOfStruct = sizeof(Line);
			DWORD LineDisplacement = 0;
			m_fGetLine(_hProcess, _Address, &LineDisplacement, &Line);
			IMAGEHLP_MODULE64 Module = {};
			Module.SizeOfStruct = sizeof(Module);
			m_fGetModule(_hProcess, _Address, &Module);
			NVelBench::fg_Keep(Line.LineNumber);
			return true;
		}
	};
}

// A second report soon after the first asks for the same frames: the cache answers them.
VEL_BENCH(debug_help_symbol_lookup)
{
	CDebugHelpContext Context;
	NVel::NStr::CStrNonTracked Error;
	if (!Context.f_InitSymbols(Error))
	{
		NVelBench::fg_Fail("debug help unavailable: %s\n", Error.f_GetStr());
		return;
	}
	// Four bytes past the entry, the lookup has to find the function that contains the address, as
	// it must for a stack frame, and can't match an exact start.
	uint64_t const Addresses[] = {
		reinterpret_cast<uint64_t>(&NVelBench::fg_Now) + 4,
		reinterpret_cast<uint64_t>(&NVelBench::fg_Report) + 4,
		reinterpret_cast<uint64_t>(&NVelBench::fg_Note) + 4,
	};
	constexpr mint c_nAddresses = sizeof(Addresses) / sizeof(Addresses[0]);

	double Ours = NVelBench::fg_TimeBest(
					  [&]
					  {
						  // The index runs 0, 1, 2, 0 and so on, so only the first three of the
						  // 2,000 lookups bring a new address.
						  for (mint i = 0; i < c_nLookups; ++i)
						  {
							  CDebugHelpContext::CSymbol *pSymbol = Context.f_GetSymbol(Addresses[i % c_nAddresses]);
							  NVelBench::fg_Keep(pSymbol);
							  // Each symbol obtained is given back, and the release counts in the
							  // measured time.
							  Context.f_ReleaseSymbol(pSymbol);
						  }
					  })
		/ c_nLookups;

	// Must come after f_InitSymbols has succeeded, and Context must outlive it, since the function
	// pointers lead into the module that Context supplies.
	CLibraryLookup Library(Context.f_GetDebugHelpModule());
	double Theirs = NVelBench::fg_TimeBest(
						[&]
						{
							for (mint i = 0; i < c_nLookups; ++i)
								NVelBench::fg_Keep(Library.f_LookUp(Context.f_GetProcessHandle(), Addresses[i % c_nAddresses]));
						})
		/ c_nLookups;
	NVelBench::fg_Report("symbol, line and module of a frame", Ours, "debug-help library per lookup", Theirs);
}
