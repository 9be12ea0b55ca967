#pragma once

// Process-wide statics of the runtime start-up and the table of optional system entry points.
// Start-up fills them once, on one thread, before any other thread reads them; afterwards they
// are read-only, except the start state, which only grows and is always accessed atomically.

#include <cstdint>

#include <windows.h>

#include "vel/core/threads/atomic.h"
#include "vel/core/types.h"

namespace NMSVCRuntime
{
	// 0 not started, 1 early start claimed, 2 runtime object built and existing threads
	// registered, 3 start-up finished.
	inline constexpr int64_t mc_StartState_NotStarted = 0;
	inline constexpr int64_t mc_StartState_Claimed = 1;
	inline constexpr int64_t mc_StartState_Registered = 2;
	inline constexpr int64_t mc_StartState_Finished = 3;

	inline constexpr NVel::umint mc_NoRuntimeSlot = 0x00000000FFFFFFFFull;

	extern NVel::TCAtomic<int64_t> g_StartState;
	extern int32_t g_bRuntimeInitialised;
	extern int32_t g_bRuntimeInitEntered;
	extern int32_t g_bIsModule;
	extern HMODULE g_hOwnModule;
	extern volatile uint8_t g_bProcessDetaching;
	// Expansion index of the slot in which each thread keeps its creator's identifier.
	extern NVel::umint g_RuntimeSlotIndex;
	extern void *g_pSavedExitProcess;
	extern void *g_pSavedTerminateProcess;
	extern int32_t g_bExitProcessAllowed;
	extern int32_t g_bDestructionAllowed;
	extern int32_t g_bTornDown;
	// -1: no framework module has announced a load of this one.
	extern NVel::TCAtomic<int64_t> g_ModuleLoadCounter;
	extern SYSTEM_INFO g_SystemInfo;
	extern uint32_t g_LargePageGranularity;
	extern OSVERSIONINFOEXW g_OSVersion;

	// Optional entry points, looked up by name because older systems lack them; null when absent,
	// so every user tests its entry before calling through it.
	struct COptionalFunctions
	{
		BOOL(WINAPI *m_fGetLogicalProcessorInformation)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);
		void(NTAPI *m_fRtlAcquirePebLock)();
		void(NTAPI *m_fRtlReleasePebLock)();
		ULONG(NTAPI *m_fRtlFindClearBitsAndSet)(void *_pBitmap, ULONG _nBits, ULONG _Hint);
		void(NTAPI *m_fRtlClearBits)(void *_pBitmap, ULONG _Start, ULONG _nBits);
		LONG(NTAPI *m_fNtQueryInformationThread)(HANDLE, ULONG _Class, void *_pInformation, ULONG _Length, ULONG *o_pReturned);
		PVOID(WINAPI *m_fAddVectoredExceptionHandler)(ULONG, PVECTORED_EXCEPTION_HANDLER);
		void(WINAPI *m_fGetNativeSystemInfo)(LPSYSTEM_INFO);
		ULONG(WINAPI *m_fRemoveVectoredExceptionHandler)(PVOID);
		BOOL(WINAPI *m_fSetProcessUserModeExceptionPolicy)(DWORD);
		BOOL(WINAPI *m_fGetProcessUserModeExceptionPolicy)(LPDWORD);
		void *m_pKiUserApcDispatcher;
		void *m_pKiUserCallbackDispatcher;
		char const *(CDECL *m_fwine_get_version)();
		SIZE_T(WINAPI *m_fGetLargePageMinimum)();
		LPVOID(WINAPI *m_fVirtualAllocExNuma)(HANDLE, LPVOID, SIZE_T, DWORD, DWORD, DWORD);
		BOOL(WINAPI *m_fGetNumaNodeProcessorMaskEx)(USHORT, PGROUP_AFFINITY);
		BOOL(WINAPI *m_fSetThreadGroupAffinity)(HANDLE, GROUP_AFFINITY const *, PGROUP_AFFINITY);
		DWORD(WINAPI *m_fWTSGetActiveConsoleSessionId)();
		BOOL(WINAPI *m_fCreateProcessWithTokenW)(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
		BOOLEAN(WINAPI *m_fCreateSymbolicLinkW)(LPCWSTR, LPCWSTR, DWORD);
		BOOL(WINAPI *m_fCreateHardLinkW)(LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES);
		BOOL(WINAPI *m_fWow64DisableWow64FsRedirection)(PVOID *);
		BOOL(WINAPI *m_fWow64RevertWow64FsRedirection)(PVOID);
		LONG(NTAPI *m_fNtSetInformationProcess)(HANDLE, ULONG, PVOID, ULONG);
		BOOL(WINAPI *m_fSetProcessInformation)(HANDLE, ULONG, LPVOID, DWORD);
	};

	extern COptionalFunctions g_OptionalFunctions;
	extern HMODULE g_hKernel32;
	extern HMODULE g_hNtdll;
	extern HMODULE g_hAdvapi32;

	// Fills the table, the three module handles and the OS version record once (modules are never
	// loaded, only found); a second call returns at once.
	void fg_ResolveOptionalFunctions() noexcept;

	// The table, resolved first when start-up has not done it yet (code that runs without start-up,
	// such as tests and tools).
	inline COptionalFunctions const &fg_GetOptionalFunctions() noexcept
	{
		if (!__atomic_load_n(&g_hKernel32, __ATOMIC_ACQUIRE)) [[unlikely]]
			fg_ResolveOptionalFunctions();
		return g_OptionalFunctions;
	}

	// True under Wine (its version export resolved): Wine-only substitutes switch on by this.
	inline bool fg_IsWine() noexcept
	{
		return fg_GetOptionalFunctions().m_fwine_get_version != nullptr;
	}

	// System information and the large-page granularity: the page size, raised to the large-page
	// minimum when the system has that export and it is larger.
	void fg_InitSystemInformation() noexcept;
	uint32_t fg_ComputeLargePageGranularity(uint32_t _PageSize, SIZE_T(WINAPI *_fGetLargePageMinimum)()) noexcept;
}
