/*
 * Fills a table of kernel32 function pointers, choosing for each the system's export or a local
 * fallback. The table starts out with the fallbacks; fg_PatchKernel32Cells then looks up the names
 * in table order and stores through fg_StoreCell, which lifts the page protection for the write.
 * If FlsAlloc was missing, fg_SwitchToFlsEmulator, which has to run after the patch, gives the
 * four fiber-storage cells forms that skip the initialisation check. The locale fallbacks turn the
 * name into an LCID with fg_LocaleNameToLCID and call the older function.
 */
#include "vel/runtime/start/kernel32_compat.h"

#include "vel/core/threads/mutual.h"
#include "vel/core/types.h"
#include "vel/format/format.h"
#include "vel/runtime/start/fls_emulator.h"
#include "vel/runtime/system/parse_int.h"

namespace NMSVCRuntime
{
	// A page of their own, so that start-up can change its protection without touching other data.
	__attribute__((section("writeble"), aligned(4096))) CKernel32Cells g_Kernel32Cells = {
		CFlsEmulator::fs_FlsAlloc,
		CFlsEmulator::fs_FlsFree,
		CFlsEmulator::fs_FlsGetValue,
		CFlsEmulator::fs_FlsSetValue,
		fg_FallbackGetUserDefaultLocaleName,
		fg_FallbackIsValidLocaleName,
		fg_FallbackLCMapStringEx,
		fg_FallbackGetLocaleInfoEx,
		fg_FallbackGetTickCount64,
		fg_FallbackEnumSystemLocalesEx,
		fg_FallbackCompareStringEx,
		fg_FallbackGetTimeFormatEx,
		fg_FallbackGetDateFormatEx,
		fg_FallbackInitializeCriticalSectionEx,
		fg_FallbackInitOnceExecuteOnce,
	};

	int32_t g_bFlsAllocMissing = 0;

	namespace
	{
		constexpr uintptr_t mc_PageSize = 4096;

		// The cell's pages are made writable for the one store and given their protection back. When
		// they cannot be made writable the cell keeps what it holds (a fallback is always valid).
		BOOL fg_StoreCell(void *_pCell, void *_pValue) noexcept
		{
			// Rounds out to whole pages: a cell at 0x5008 gives 0x5000 to 0x6000, and one that
			// straddled a boundary would cover both pages.
			uintptr_t Start = reinterpret_cast<uintptr_t>(_pCell) & ~(mc_PageSize - 1);
			uintptr_t End = (reinterpret_cast<uintptr_t>(_pCell) + sizeof(void *) + mc_PageSize - 1) & ~(mc_PageSize - 1);
			DWORD OldProtection = 0;
			if (!VirtualProtect(reinterpret_cast<void *>(Start), End - Start, PAGE_READWRITE, &OldProtection))
				return FALSE;
			__atomic_store_n(static_cast<void **>(_pCell), _pValue, __ATOMIC_RELEASE);
			DWORD Unused = 0;
			// FALSE here means the protection was not restored; the new value is already in the
			// cell.
			return VirtualProtect(reinterpret_cast<void *>(Start), End - Start, OldProtection, &Unused);
		}

		// Gives functions of different signatures one pointer type, so they fit the same table and
		// the same store.
		template <typename t_CFunction>
		void *fg_Address(t_CFunction _fFunction) noexcept
		{
			return reinterpret_cast<void *>(_fFunction);
		}

		void *fg_GetProcAddress(HMODULE _hKernel32, char const *_pName) noexcept
		{
			// Without a module handle each lookup yields null, which makes the caller take the
			// fallback.
			return _hKernel32 ? reinterpret_cast<void *>(GetProcAddress(_hKernel32, _pName)) : nullptr;
		}

		struct CCellEntry
		{
			char const *m_pName;
			void *m_pFallback;
		};
	}

	namespace NPrivate
	{
		BOOL fg_PatchKernel32Cells(FLookupExport _fLookup) noexcept
		{
			HMODULE hKernel32 = GetModuleHandleW(L"kernel32");
			// The order must match the members of CKernel32Cells, because entry and cell are
			// paired by index alone. FlsAlloc has to stay first, since cell 0 decides
			// g_bFlsAllocMissing.
			CCellEntry const Entries[mc_nKernel32Cells] = {
				{"FlsAlloc", fg_Address(CFlsEmulator::fs_FlsAlloc)},
				{"FlsFree", fg_Address(CFlsEmulator::fs_FlsFree)},
				{"FlsGetValue", fg_Address(CFlsEmulator::fs_FlsGetValue)},
				{"FlsSetValue", fg_Address(CFlsEmulator::fs_FlsSetValue)},
				{"GetUserDefaultLocaleName", fg_Address(fg_FallbackGetUserDefaultLocaleName)},
				{"IsValidLocaleName", fg_Address(fg_FallbackIsValidLocaleName)},
				{"LCMapStringEx", fg_Address(fg_FallbackLCMapStringEx)},
				{"GetLocaleInfoEx", fg_Address(fg_FallbackGetLocaleInfoEx)},
				{"GetTickCount64", fg_Address(fg_FallbackGetTickCount64)},
				{"EnumSystemLocalesEx", fg_Address(fg_FallbackEnumSystemLocalesEx)},
				{"CompareStringEx", fg_Address(fg_FallbackCompareStringEx)},
				{"GetTimeFormatEx", fg_Address(fg_FallbackGetTimeFormatEx)},
				{"GetDateFormatEx", fg_Address(fg_FallbackGetDateFormatEx)},
				{"InitializeCriticalSectionEx", fg_Address(fg_FallbackInitializeCriticalSectionEx)},
				{"InitOnceExecuteOnce", fg_Address(fg_FallbackInitOnceExecuteOnce)},
			};

			// The structure is walked as an array of pointers; the size assertion in the header
			// rules out padding between the cells.
			void **pCells = reinterpret_cast<void **>(&g_Kernel32Cells);
			BOOL Result = TRUE;
			for (int iCell = 0; iCell < mc_nKernel32Cells; ++iCell)
			{
				void *pExport = _fLookup(hKernel32, Entries[iCell].m_pName);
				Result = fg_StoreCell(&pCells[iCell], pExport ? pExport : Entries[iCell].m_pFallback);
				if (iCell == 0)
					g_bFlsAllocMissing = pExport ? 0 : 1;
			}
			return Result;
		}
	}

	BOOL fg_PatchKernel32Cells() noexcept
	{
		return NPrivate::fg_PatchKernel32Cells(fg_GetProcAddress);
	}

	void fg_SwitchToFlsEmulator() noexcept
	{
		if (!g_bFlsAllocMissing)
			return;
		// Has to come before the stores: the Emulated forms don't check for initialisation, so a
		// call through a switched cell relies on it being done.
		CFlsEmulator::fs_Init();
		fg_StoreCell(&g_Kernel32Cells.m_fFlsAlloc, fg_Address(CFlsEmulator::fs_FlsAllocEmulated));
		fg_StoreCell(&g_Kernel32Cells.m_fFlsFree, fg_Address(CFlsEmulator::fs_FlsFreeEmulated));
		fg_StoreCell(&g_Kernel32Cells.m_fFlsGetValue, fg_Address(CFlsEmulator::fs_FlsGetValueEmulated));
		fg_StoreCell(&g_Kernel32Cells.m_fFlsSetValue, fg_Address(CFlsEmulator::fs_FlsSetValueEmulated));
	}

	LCID fg_LocaleNameToLCID(wchar_t const *_pName) noexcept
	{
		if (!_pName)
			return LOCALE_USER_DEFAULT;
		if (_pName[0] == 0)
			return LOCALE_INVARIANT;
		static constexpr wchar_t c_SystemDefault[] = L"!x-sys-default-locale";
		NVel::mint i = 0;
		// Stops at the first difference or at the constant's end. A shorter name differs at its
		// terminator, so nothing behind it is read. Both strings must have ended for a match,
		// which leaves out mere prefixes and longer names.
		while (c_SystemDefault[i] && _pName[i] == c_SystemDefault[i])
			++i;
		if (c_SystemDefault[i] == 0 && _pName[i] == 0)
			return LOCALE_SYSTEM_DEFAULT;
		// The enumeration fallback hands out eight hexadecimal digits: those must come back as the
		// same identifier.
		return LCID(NVel::NStr::fg_ParseLocaleNumber(_pName));
	}

	int WINAPI fg_FallbackGetUserDefaultLocaleName(LPWSTR _pBuffer, int _BufferLength)
	{
		LCID Locale = GetUserDefaultLCID();
		NVel::NStr::TCFormat<NVel::NStr::TCStrImp_Fixed<wchar_t, 32>> Format(L"{}");
		Format.f_AddArgument(Locale);
		NVel::NStr::TCStrImp_Fixed<wchar_t, 32> Text = Format.f_GetStr();
		NVel::mint Length = Text.f_GetLen();
		// The terminator counts in both the required size and the result: a text of 4 characters
		// needs room for 5 and returns 5. A null buffer fails like a short one, so the needed size
		// can't be queried.
		if (_pBuffer && _BufferLength >= Length + 1)
		{
			__builtin_memcpy(_pBuffer, Text.f_GetStr(), size_t(Length + 1) * sizeof(wchar_t));
			return int(Length + 1);
		}
		SetLastError(ERROR_INSUFFICIENT_BUFFER);
		return 0;
	}

	BOOL WINAPI fg_FallbackIsValidLocaleName(LPCWSTR _pName)
	{
		return IsValidLocale(fg_LocaleNameToLCID(_pName), LCID_INSTALLED | LCID_SUPPORTED);
	}

	int WINAPI fg_FallbackLCMapStringEx(LPCWSTR _pName, DWORD _Flags, LPCWSTR _pSource, int _SourceLength, LPWSTR _pDestination, int _DestinationLength,
		LPNLSVERSIONINFO _pVersion, LPVOID _pReserved, LPARAM _SortHandle)
	{
		// Version information, the reserved pointer and the sort handle have no counterpart in the
		// older call and are ignored. Result and last error are those of LCMapStringW.
		return LCMapStringW(fg_LocaleNameToLCID(_pName), _Flags, _pSource, _SourceLength, _pDestination, _DestinationLength);
	}

	int WINAPI fg_FallbackGetLocaleInfoEx(LPCWSTR _pName, LCTYPE _Type, LPWSTR _pData, int _DataLength)
	{
		return GetLocaleInfoW(fg_LocaleNameToLCID(_pName), _Type, _pData, _DataLength);
	}

	ULONGLONG WINAPI fg_FallbackGetTickCount64()
	{
		return ULONGLONG(GetTickCount());
	}

	namespace
	{
		struct CEnumRecord
		{
			LOCALE_ENUMPROCEX m_fCallback;
			DWORD m_Flags;
			LPARAM m_Parameter;
			LPVOID m_pReserved;
		};

		// One enumeration at a time: the system procedure has no parameter, so the caller's arguments
		// live here while it runs. A callback that enumerates again (same thread) gets its own record
		// and the outer one is put back afterwards.
		NVel::NThread::CMutual g_EnumLock;
		CEnumRecord g_EnumRecord = {};

		// Adapts the system's one-argument callback to the three-argument one by taking the rest
		// from g_EnumRecord. The caller's return value goes back to the system, so FALSE ends the
		// enumeration.
		BOOL CALLBACK fg_EnumProcedure(LPWSTR _pLocale)
		{
			return g_EnumRecord.m_fCallback(_pLocale, g_EnumRecord.m_Flags, g_EnumRecord.m_Parameter);
		}
	}

	BOOL WINAPI fg_FallbackEnumSystemLocalesEx(LOCALE_ENUMPROCEX _fCallback, DWORD _Flags, LPARAM _Parameter, LPVOID _pReserved)
	{
		// Held for the whole enumeration, callbacks included, so another thread's call waits until
		// this one has finished.
		NVel::NThread::TCLock<> Lock(g_EnumLock);
		CEnumRecord Outer = g_EnumRecord;
		g_EnumRecord = {_fCallback, _Flags, _Parameter, _pReserved};
		BOOL Result = EnumSystemLocalesW(fg_EnumProcedure, _Flags);
		// After a nested call, the outer enumeration's remaining callbacks need their own
		// arguments again.
		g_EnumRecord = Outer;
		return Result;
	}

	int WINAPI fg_FallbackCompareStringEx(LPCWSTR _pName, DWORD _Flags, LPCWCH _pString1, int _Length1, LPCWCH _pString2, int _Length2,
		LPNLSVERSIONINFO _pVersion, LPVOID _pReserved, LPARAM _SortHandle)
	{
		return CompareStringW(fg_LocaleNameToLCID(_pName), _Flags, _pString1, _Length1, _pString2, _Length2);
	}

	int WINAPI fg_FallbackGetTimeFormatEx(LPCWSTR _pName, DWORD _Flags, SYSTEMTIME const *_pTime, LPCWSTR _pFormat, LPWSTR _pOutput, int _OutputLength)
	{
		return GetTimeFormatW(fg_LocaleNameToLCID(_pName), _Flags, _pTime, _pFormat, _pOutput, _OutputLength);
	}

	int WINAPI fg_FallbackGetDateFormatEx(LPCWSTR _pName, DWORD _Flags, SYSTEMTIME const *_pDate, LPCWSTR _pFormat, LPWSTR _pOutput, int _OutputLength,
		LPCWSTR _pCalendar)
	{
		// The calendar argument is dropped, as GetDateFormatW takes none.
		return GetDateFormatW(fg_LocaleNameToLCID(_pName), _Flags, _pDate, _pFormat, _pOutput, _OutputLength);
	}

	BOOL WINAPI fg_FallbackInitializeCriticalSectionEx(LPCRITICAL_SECTION _pSection, DWORD _SpinCount, DWORD _Flags)
	{
		// The flags are not passed on; the older function has no parameter for them.
		return InitializeCriticalSectionAndSpinCount(_pSection, _SpinCount);
	}

	// Once word: bit 0 claimed, bit 1 done, the rest the context (its two low bits are the state's).
	BOOL WINAPI fg_FallbackInitOnceExecuteOnce(PINIT_ONCE _pOnce, PINIT_ONCE_FN _fInit, PVOID _pParameter, LPVOID *o_pContext)
	{
		uintptr_t *pWord = reinterpret_cast<uintptr_t *>(&_pOnce->Ptr);
		for (;;)
		{
			uintptr_t Old = __atomic_load_n(pWord, __ATOMIC_ACQUIRE);
			// Sets the claim bit whatever the state was; a failed exchange reloads Old and tries
			// again. Old then tells the outcome: 0 means this thread made the claim and must run
			// the initialiser, while a set bit 0 means another run is under way or done, and the
			// word is left as it was.
			while (!__atomic_compare_exchange_n(pWord, &Old, Old | 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			{
			}

			if (!(Old & 1))
			{
				if (!_fInit(_pOnce, _pParameter, o_pContext))
				{
					// Withdraws the claim, so a waiting thread or a later call can run the
					// initialiser again.
					__atomic_fetch_and(pWord, ~uintptr_t(1), __ATOMIC_ACQ_REL);
					return FALSE;
				}
				uintptr_t Done = 2;
				// The context must be aligned to 4 bytes, as its two low bits are cut off. Context
				// 0x7F10 makes the finished word 0x7F13: context, done and the claim bit, which
				// stays set.
				if (o_pContext)
					Done |= reinterpret_cast<uintptr_t>(*o_pContext) & ~uintptr_t(3);
				// Done and context appear in one atomic step, so a waiter that sees bit 1 also
				// sees the context and what the initialiser wrote before.
				__atomic_fetch_or(pWord, Done, __ATOMIC_ACQ_REL);
				return TRUE;
			}

			for (;;)
			{
				uintptr_t Word = __atomic_load_n(pWord, __ATOMIC_ACQUIRE);
				// Tested before the claim bit, because a finished word has both set.
				if (Word & 2)
				{
					if (o_pContext)
						*o_pContext = reinterpret_cast<void *>(Word & ~uintptr_t(3));
					return TRUE;
				}
				if (!(Word & 1))
					break; // the run failed: claim again
				// Waiters poll; nothing signals them when the run ends.
				Sleep(1);
			}
		}
	}
}
