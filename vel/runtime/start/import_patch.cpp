/*
 * Redirects one imported function of a loaded module by overwriting its entry in the import
 * address table. The public fg_PatchImport picks the module, the next overload fills in kernel32,
 * and the last one walks the image: import descriptors by library name, then the name table by
 * function name. The matching address entry is made writable, swapped and given its protection
 * back. Failures are returned as HRESULT codes, before anything is written unless restoring the
 * protection is what failed.
 */
#include "vel/runtime/start/import_patch.h"

#include "vel/runtime/start/process_layout.h"
#include "vel/runtime/start/start_state.h"
#include "vel/str/str_compare.h"

namespace NMSVCRuntime
{
	namespace
	{
		constexpr uint32_t c_PESignature = 0x00004550;
		constexpr uint32_t c_SkippedNameOffset = 0xFFFF;

		int32_t fg_HResultFromLastError() noexcept
		{
			int32_t Error = int32_t(GetLastError());
			// Error 5 becomes 0x80070005; 0 and values with the top bit set pass through
			// unchanged.
			if (Error <= 0)
				return Error;
			return int32_t(0x80070000u | (uint32_t(Error) & 0xFFFF));
		}
	}

	namespace NPrivate
	{
		int32_t fg_PatchImport(HMODULE _hModule, char const *_pFunction, void *_pReplacement, void **o_pPrevious) noexcept
		{
			return fg_PatchImport(_hModule, "KERNEL32.dll", _pFunction, _pReplacement, o_pPrevious);
		}

		int32_t fg_PatchImport(HMODULE _hModule, char const *_pLibrary, char const *_pFunction, void *_pReplacement, void **o_pPrevious) noexcept
		{
			// Runs before the C run time has started: raw image reads and system calls only.
			auto *pBase = reinterpret_cast<uint8_t *>(_hModule);
			if (fg_GetNtHeaders(_hModule)->Signature != c_PESignature)
				return mc_PatchImport_NotPE;

			IMAGE_DATA_DIRECTORY const &ImportDirectory = fg_GetImageDirectory(_hModule, IMAGE_DIRECTORY_ENTRY_IMPORT);
			// An image without imports has no table to walk (offset 0 would read the image header).
			if (ImportDirectory.VirtualAddress == 0 || ImportDirectory.Size == 0)
				return mc_PatchImport_NoKernel32;
			auto const *pDescriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR const *>(pBase + ImportDirectory.VirtualAddress);
			for (;; ++pDescriptor)
			{
				if (pDescriptor->OriginalFirstThunk == 0)
					return mc_PatchImport_NoKernel32;
				if (pDescriptor->Name == c_SkippedNameOffset)
					continue;
				if (NVel::NStr::fg_StrCmpNoCase(reinterpret_cast<char const *>(pBase + pDescriptor->Name), _pLibrary) == 0)
					break;
			}

			if (pDescriptor->FirstThunk == 0 || pDescriptor->OriginalFirstThunk == 0)
				return mc_PatchImport_BadDescriptor;

			// The two tables run in step: entry n of the first still names the function whose
			// address the loader put in entry n of the second.
			auto const *pNameThunk = reinterpret_cast<IMAGE_THUNK_DATA64 const *>(pBase + pDescriptor->OriginalFirstThunk);
			auto *pAddressThunk = reinterpret_cast<IMAGE_THUNK_DATA64 *>(pBase + pDescriptor->FirstThunk);
			for (;; ++pNameThunk, ++pAddressThunk)
			{
				if (pNameThunk->u1.AddressOfData == 0)
					return mc_PatchImport_NoFunction;
				// An import by ordinal has no name record, so its value must not be used as an
				// offset.
				if (pNameThunk->u1.Ordinal & IMAGE_ORDINAL_FLAG64)
					continue;
				auto const *pByName = reinterpret_cast<IMAGE_IMPORT_BY_NAME const *>(pBase + pNameThunk->u1.AddressOfData);
				if (NVel::NStr::fg_StrCmpNoCase(reinterpret_cast<char const *>(pByName->Name), _pFunction) == 0)
					break;
			}

			MEMORY_BASIC_INFORMATION Region = {};
			VirtualQuery(pAddressThunk, &Region, sizeof(Region));
			DWORD OldProtection = 0;
			if (!VirtualProtect(Region.BaseAddress, Region.RegionSize, PAGE_EXECUTE_READWRITE, &OldProtection))
				return fg_HResultFromLastError();
			void **pEntry = reinterpret_cast<void **>(&pAddressThunk->u1.Function);
			// The old address is handed out before the swap, so a replacement that calls through
			// it finds it already set.
			if (o_pPrevious)
				*o_pPrevious = __atomic_load_n(pEntry, __ATOMIC_ACQUIRE);
			__atomic_store_n(pEntry, _pReplacement, __ATOMIC_RELEASE);
			DWORD Ignored = 0;
			// An error from here leaves the replacement in place.
			if (!VirtualProtect(Region.BaseAddress, Region.RegionSize, OldProtection, &Ignored))
				return fg_HResultFromLastError();
			return 0;
		}
	}

	int32_t fg_PatchImport(char const *_pFunction, void *_pReplacement, void **o_pPrevious) noexcept
	{
		// Without a recorded own module, the process's main image is patched.
		HMODULE hModule = g_hOwnModule;
		if (!hModule)
			hModule = static_cast<HMODULE>(NVel::NSys::NLayout::fg_GetProcessBlock()->m_pImageBase);
		return NPrivate::fg_PatchImport(hModule, _pFunction, _pReplacement, o_pPrevious);
	}
}
