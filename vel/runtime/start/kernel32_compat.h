#pragma once

// Cells for fifteen kernel32 functions that older Windows lacks. Start-up fills each with the
// system's export, or with a fallback built on the older functions when the export is missing.
// Nothing in the program calls through them; the fallbacks define what the cells promise.

#include <cstdint>

#include <windows.h>

namespace NMSVCRuntime
{
	struct CKernel32Cells
	{
		DWORD(WINAPI *m_fFlsAlloc)(PFLS_CALLBACK_FUNCTION);
		BOOL(WINAPI *m_fFlsFree)(DWORD);
		PVOID(WINAPI *m_fFlsGetValue)(DWORD);
		BOOL(WINAPI *m_fFlsSetValue)(DWORD, PVOID);
		int(WINAPI *m_fGetUserDefaultLocaleName)(LPWSTR, int);
		BOOL(WINAPI *m_fIsValidLocaleName)(LPCWSTR);
		int(WINAPI *m_fLCMapStringEx)(LPCWSTR, DWORD, LPCWSTR, int, LPWSTR, int, LPNLSVERSIONINFO, LPVOID, LPARAM);
		int(WINAPI *m_fGetLocaleInfoEx)(LPCWSTR, LCTYPE, LPWSTR, int);
		ULONGLONG(WINAPI *m_fGetTickCount64)();
		BOOL(WINAPI *m_fEnumSystemLocalesEx)(LOCALE_ENUMPROCEX, DWORD, LPARAM, LPVOID);
		int(WINAPI *m_fCompareStringEx)(LPCWSTR, DWORD, LPCWCH, int, LPCWCH, int, LPNLSVERSIONINFO, LPVOID, LPARAM);
		int(WINAPI *m_fGetTimeFormatEx)(LPCWSTR, DWORD, SYSTEMTIME const *, LPCWSTR, LPWSTR, int);
		int(WINAPI *m_fGetDateFormatEx)(LPCWSTR, DWORD, SYSTEMTIME const *, LPCWSTR, LPWSTR, int, LPCWSTR);
		BOOL(WINAPI *m_fInitializeCriticalSectionEx)(LPCRITICAL_SECTION, DWORD, DWORD);
		BOOL(WINAPI *m_fInitOnceExecuteOnce)(PINIT_ONCE, PINIT_ONCE_FN, PVOID, LPVOID *);
	};

	inline constexpr int mc_nKernel32Cells = 15;
	static_assert(sizeof(CKernel32Cells) == mc_nKernel32Cells * sizeof(void *));

	// In a page of their own; every cell holds its fallback until start-up patches it.
	extern CKernel32Cells g_Kernel32Cells;
	// Set by the patch when the system has no FlsAlloc.
	extern int32_t g_bFlsAllocMissing;

	// Fills the cells; returns the result of the last VirtualProtect.
	BOOL fg_PatchKernel32Cells() noexcept;
	// When FlsAlloc was missing: the four fiber-storage cells switch to the emulator's direct forms.
	void fg_SwitchToFlsEmulator() noexcept;

	namespace NPrivate
	{
		// The patch with another export lookup (a test stands in for an older system).
		using FLookupExport = void *(*)(HMODULE _hKernel32, char const *_pName);
		BOOL fg_PatchKernel32Cells(FLookupExport _fLookup) noexcept;
	}

	// null: user default (0x0400); "": invariant (0x007F); "!x-sys-default-locale": system default
	// (0x0800); anything else read as a number (decimal or 0x/0b/0o), -1 when it has no digits.
	LCID fg_LocaleNameToLCID(wchar_t const *_pName) noexcept;

	int WINAPI fg_FallbackGetUserDefaultLocaleName(LPWSTR _pBuffer, int _BufferLength);
	BOOL WINAPI fg_FallbackIsValidLocaleName(LPCWSTR _pName);
	int WINAPI fg_FallbackLCMapStringEx(LPCWSTR _pName, DWORD _Flags, LPCWSTR _pSource, int _SourceLength, LPWSTR _pDestination, int _DestinationLength,
		LPNLSVERSIONINFO _pVersion, LPVOID _pReserved, LPARAM _SortHandle);
	int WINAPI fg_FallbackGetLocaleInfoEx(LPCWSTR _pName, LCTYPE _Type, LPWSTR _pData, int _DataLength);
	ULONGLONG WINAPI fg_FallbackGetTickCount64();
	BOOL WINAPI fg_FallbackEnumSystemLocalesEx(LOCALE_ENUMPROCEX _fCallback, DWORD _Flags, LPARAM _Parameter, LPVOID _pReserved);
	int WINAPI fg_FallbackCompareStringEx(LPCWSTR _pName, DWORD _Flags, LPCWCH _pString1, int _Length1, LPCWCH _pString2, int _Length2,
		LPNLSVERSIONINFO _pVersion, LPVOID _pReserved, LPARAM _SortHandle);
	int WINAPI fg_FallbackGetTimeFormatEx(LPCWSTR _pName, DWORD _Flags, SYSTEMTIME const *_pTime, LPCWSTR _pFormat, LPWSTR _pOutput, int _OutputLength);
	int WINAPI fg_FallbackGetDateFormatEx(LPCWSTR _pName, DWORD _Flags, SYSTEMTIME const *_pDate, LPCWSTR _pFormat, LPWSTR _pOutput, int _OutputLength,
		LPCWSTR _pCalendar);
	BOOL WINAPI fg_FallbackInitializeCriticalSectionEx(LPCRITICAL_SECTION _pSection, DWORD _SpinCount, DWORD _Flags);
	BOOL WINAPI fg_FallbackInitOnceExecuteOnce(PINIT_ONCE _pOnce, PINIT_ONCE_FN _fInit, PVOID _pParameter, LPVOID *o_pContext);
}
