/*
 * Tells whether the calling thread owns the loader lock. fg_InitLoaderLockProbe must succeed
 * first: it records the system version and looks for a kernel32 export that answers the question.
 * fg_IsLoaderLockHeld calls that probe if there is one; otherwise it reads the owner field of the
 * lock found through the process block. That choice is kept in g_Method, so later calls go
 * straight to the field or fail at once.
 */
#include "vel/runtime/start/loader_lock.h"

#include <windows.h>

#include "vel/runtime/start/process_layout.h"

namespace
{
	using FProbe = BOOL(WINAPI *)(BOOL *o_pHeld);

	enum EMethod : int32_t
	{
		EMethod_Undecided = 0,
		EMethod_OwnerField = 1,
		EMethod_Unsupported = 2,
	};

	int32_t g_bProbeInitialised = 0;
	DWORD g_Platform = 0;
	DWORD g_MajorVersion = 0;
	DWORD g_MinorVersion = 0;
	void *g_pSetSystemFileCacheSize = nullptr;  // looked up only: tells the platform generation
	void *g_pNtSetSystemInformation = nullptr;  // looked up only
	FProbe g_fProbe = nullptr;
	int32_t g_Method = EMethod_Undecided;
	NVel::umint volatile *g_pOwnerField = nullptr;

	// Systems without a loader lock of this kind never hold it.
	BOOL WINAPI fg_ProbeNeverHeld(BOOL *o_pHeld)
	{
		*o_pHeld = FALSE;
		return TRUE;
	}

	BOOL fg_Fail(DWORD _Error)
	{
		SetLastError(_Error);
		return FALSE;
	}

	// Tells a function that is merely absent from a failed lookup. The last error must be cleared
	// before the lookup, or an older one would be taken for its result.
	bool fg_MissingIsTolerable()
	{
		DWORD Error = GetLastError();
		return Error == 0 || Error == ERROR_PROC_NOT_FOUND;
	}
}

int32_t fg_InitLoaderLockProbe() noexcept
{
	if (__atomic_load_n(&g_bProbeInitialised, __ATOMIC_ACQUIRE))
		return TRUE;

	OSVERSIONINFOW Version = {};
	// Five 4-byte fields and 128 two-byte characters: 20 + 256 = 276.
	Version.dwOSVersionInfoSize = 276;
	static_assert(sizeof(OSVERSIONINFOW) == 276);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	if (!GetVersionExW(&Version))
		return FALSE;
#pragma GCC diagnostic pop

	bool bNT = Version.dwPlatformId == VER_PLATFORM_WIN32_NT;
	if (!bNT && Version.dwPlatformId != VER_PLATFORM_WIN32_WINDOWS)
		return fg_Fail(ERROR_NOT_SUPPORTED);

	HMODULE hKernel32 = GetModuleHandleW(L"kernel32.dll");
	if (!hKernel32)
		return fg_Fail(ERROR_DLL_NOT_FOUND);
	HMODULE hNtdll = nullptr;
	if (bNT)
	{
		hNtdll = GetModuleHandleW(L"ntdll.dll");
		if (!hNtdll)
			return fg_Fail(ERROR_DLL_NOT_FOUND);
	}

	SetLastError(0);
	g_pSetSystemFileCacheSize = reinterpret_cast<void *>(GetProcAddress(hKernel32, "SetSystemFileCacheSize"));
	if (!g_pSetSystemFileCacheSize && !fg_MissingIsTolerable())
		return FALSE;

	if (bNT)
	{
		g_pNtSetSystemInformation = reinterpret_cast<void *>(GetProcAddress(hNtdll, "NtSetSystemInformation"));
		if (!g_pNtSetSystemInformation)
			return fg_Fail(ERROR_NOT_SUPPORTED);
		SetLastError(0);
		g_fProbe = reinterpret_cast<FProbe>(reinterpret_cast<void *>(GetProcAddress(hKernel32, "PrivIsDllSynchronizationHeld")));
		if (!g_fProbe && !fg_MissingIsTolerable())
			return FALSE;
	}
	else
		g_fProbe = fg_ProbeNeverHeld;

	g_Platform = Version.dwPlatformId;
	g_MajorVersion = Version.dwMajorVersion;
	g_MinorVersion = Version.dwMinorVersion;
	// Set last, so a thread that reads 1 also sees the probe and version stored above. Threads
	// that get here together store the same values.
	__atomic_exchange_n(&g_bProbeInitialised, 1, __ATOMIC_SEQ_CST);
	return TRUE;
}

int32_t fg_IsLoaderLockHeld(uint32_t *o_pHeld) noexcept
{
	if (__atomic_load_n(&g_Method, __ATOMIC_ACQUIRE) != EMethod_OwnerField)
	{
		if (!__atomic_load_n(&g_bProbeInitialised, __ATOMIC_ACQUIRE))
			return fg_Fail(ERROR_INVALID_FUNCTION);
		if (g_fProbe)
			return g_fProbe(reinterpret_cast<BOOL *>(o_pHeld));

		int32_t Method = __atomic_load_n(&g_Method, __ATOMIC_ACQUIRE);
		if (Method == EMethod_Undecided)
		{
			if (g_MajorVersion < 5)
			{
				__atomic_exchange_n(&g_Method, int32_t(EMethod_Unsupported), __ATOMIC_SEQ_CST);
				return fg_Fail(ERROR_NOT_SUPPORTED);
			}
			NVel::NSys::NLayout::CCriticalSection *pLoaderLock = NVel::NSys::NLayout::fg_GetProcessBlock()->m_pLoaderLock;
			if (!pLoaderLock)
			{
				__atomic_exchange_n(&g_Method, int32_t(EMethod_Unsupported), __ATOMIC_SEQ_CST);
				return fg_Fail(ERROR_NOT_SUPPORTED);
			}
			// Stored before the method is published, because a reader that sees EMethod_OwnerField
			// uses the pointer without further checks.
			g_pOwnerField = &pLoaderLock->m_OwningThread;
			__atomic_exchange_n(&g_Method, int32_t(EMethod_OwnerField), __ATOMIC_SEQ_CST);
		}
		else if (Method == EMethod_Unsupported)
			return fg_Fail(ERROR_NOT_SUPPORTED);
	}

	// Read without a lock: other threads may change the field meanwhile, but they never put this
	// thread's identifier there, so the comparison holds. Owner 0 means free.
	NVel::umint Owner = *g_pOwnerField;
	*o_pHeld = Owner != 0 && Owner == GetCurrentThreadId() ? 1 : 0;
	return TRUE;
}
