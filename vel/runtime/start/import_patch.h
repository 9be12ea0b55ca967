#pragma once

// Replaces an entry of a module's import address table (kernel32's unless another library is named),
// so that the module's own calls of that function reach a replacement. Calls that other modules make
// (the C run-time DLL's, say) are not affected.

#include <cstdint>

#include <windows.h>

namespace NMSVCRuntime
{
	inline constexpr int32_t mc_PatchImport_NotPE = int32_t(0x800700C1);        // bad image format
	inline constexpr int32_t mc_PatchImport_NoKernel32 = int32_t(0x8007007E);   // module not found (kernel32, or the library named)
	inline constexpr int32_t mc_PatchImport_BadDescriptor = int32_t(0x80070057); // invalid parameter
	inline constexpr int32_t mc_PatchImport_NoFunction = int32_t(0x8007007F);   // procedure not found

	// On the own module's import table (start-up's own module handle). 0 on success, with the previous
	// entry stored through o_pPrevious when it is non-null; otherwise one of the codes above or the
	// failed VirtualProtect's error as an HRESULT.
	int32_t fg_PatchImport(char const *_pFunction, void *_pReplacement, void **o_pPrevious) noexcept;

	namespace NPrivate
	{
		// The headers of a loaded image, from the offset at 0x3C of its start.
		inline IMAGE_NT_HEADERS64 const *fg_GetNtHeaders(HMODULE _hModule) noexcept
		{
			auto const *pBase = reinterpret_cast<uint8_t const *>(_hModule);
			return reinterpret_cast<IMAGE_NT_HEADERS64 const *>(pBase + *reinterpret_cast<int32_t const *>(pBase + 0x3C));
		}

		// A data directory of a loaded image (import table, TLS directory, ...).
		inline IMAGE_DATA_DIRECTORY const &fg_GetImageDirectory(HMODULE _hModule, unsigned _iDirectory) noexcept
		{
			return fg_GetNtHeaders(_hModule)->OptionalHeader.DataDirectory[_iDirectory];
		}

		// The same on any loaded module.
		int32_t fg_PatchImport(HMODULE _hModule, char const *_pFunction, void *_pReplacement, void **o_pPrevious) noexcept;
		// A function the module imports by name from _pLibrary ("ws2_32.dll", any case).
		int32_t fg_PatchImport(HMODULE _hModule, char const *_pLibrary, char const *_pFunction, void *_pReplacement, void **o_pPrevious) noexcept;
	}
}
