/*
 * Defines the state that start-up shares with the thread, exit and crash code, and fills the table
 * of optional system functions. Filling happens on first demand: the kernel32 handle serves as the
 * done mark, written with release order and read with acquire order, so a reader that sees it also
 * sees the table. The system information step comes later and draws on that table for the
 * large-page minimum.
 */
#include "vel/runtime/start/start_state.h"

namespace NMSVCRuntime
{
	// These need constant initialisers. Start-up writes them from the TLS callback, before the C
	// run time runs dynamic initialisers, and one that ran afterwards would wipe the values.
	NVel::TCAtomic<int64_t> g_StartState{0};
	int32_t g_bRuntimeInitialised = 0;
	int32_t g_bRuntimeInitEntered = 0;
	int32_t g_bIsModule = 0;
	HMODULE g_hOwnModule = nullptr;
	volatile uint8_t g_bProcessDetaching = 0;
	// Stands until fg_RuntimeInit allocates the slot.
	NVel::umint g_RuntimeSlotIndex = mc_NoRuntimeSlot;
	void *g_pSavedExitProcess = nullptr;
	void *g_pSavedTerminateProcess = nullptr;
	int32_t g_bExitProcessAllowed = 0;
	int32_t g_bDestructionAllowed = 0;
	int32_t g_bTornDown = 0;
	// fg_RuntimeInit installs the vectored handler only while this is still -1.
	NVel::TCAtomic<int64_t> g_ModuleLoadCounter{-1};
	SYSTEM_INFO g_SystemInfo = {};
	uint32_t g_LargePageGranularity = 0;
	OSVERSIONINFOEXW g_OSVersion = {};

	COptionalFunctions g_OptionalFunctions = {};
	HMODULE g_hKernel32 = nullptr;
	HMODULE g_hNtdll = nullptr;
	HMODULE g_hAdvapi32 = nullptr;

	namespace
	{
		// A null module gives a null entry without a lookup, so a missing library looks the same
		// to users as a missing export. Also takes plain void * entries, which carry no signature.
		template <typename t_CFunction>
		void fg_Resolve(HMODULE _hModule, char const *_pName, t_CFunction &o_Function) noexcept
		{
			void *pAddress = _hModule ? reinterpret_cast<void *>(GetProcAddress(_hModule, _pName)) : nullptr;
			o_Function = reinterpret_cast<t_CFunction>(pAddress);
		}
	}

	void fg_ResolveOptionalFunctions() noexcept
	{
		if (__atomic_load_n(&g_hKernel32, __ATOMIC_ACQUIRE))
			return;

		// The kernel32 handle marks the table done, so it is published last: a caller that finds it
		// set may use every entry.
		HMODULE hKernel32 = GetModuleHandleW(L"kernel32.dll");
		HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
		// Unlike the other two, advapi32 need not be in the process this early. If it is absent,
		// its entry stays null for good, because the table is filled once.
		HMODULE hAdvapi32 = GetModuleHandleW(L"advapi32.dll");

		COptionalFunctions &Table = g_OptionalFunctions;
		fg_Resolve(hKernel32, "GetLogicalProcessorInformation", Table.m_fGetLogicalProcessorInformation);
		fg_Resolve(hNtdll, "RtlAcquirePebLock", Table.m_fRtlAcquirePebLock);
		fg_Resolve(hNtdll, "RtlReleasePebLock", Table.m_fRtlReleasePebLock);
		fg_Resolve(hNtdll, "RtlFindClearBitsAndSet", Table.m_fRtlFindClearBitsAndSet);
		fg_Resolve(hNtdll, "RtlClearBits", Table.m_fRtlClearBits);
		fg_Resolve(hNtdll, "NtQueryInformationThread", Table.m_fNtQueryInformationThread);
		fg_Resolve(hKernel32, "AddVectoredExceptionHandler", Table.m_fAddVectoredExceptionHandler);
		fg_Resolve(hKernel32, "GetNativeSystemInfo", Table.m_fGetNativeSystemInfo);
		fg_Resolve(hKernel32, "RemoveVectoredExceptionHandler", Table.m_fRemoveVectoredExceptionHandler);
		fg_Resolve(hKernel32, "SetProcessUserModeExceptionPolicy", Table.m_fSetProcessUserModeExceptionPolicy);
		fg_Resolve(hKernel32, "GetProcessUserModeExceptionPolicy", Table.m_fGetProcessUserModeExceptionPolicy);
		fg_Resolve(hNtdll, "KiUserApcDispatcher", Table.m_pKiUserApcDispatcher);
		fg_Resolve(hNtdll, "KiUserCallbackDispatcher", Table.m_pKiUserCallbackDispatcher);
		fg_Resolve(hNtdll, "wine_get_version", Table.m_fwine_get_version);
		fg_Resolve(hKernel32, "GetLargePageMinimum", Table.m_fGetLargePageMinimum);
		fg_Resolve(hKernel32, "VirtualAllocExNuma", Table.m_fVirtualAllocExNuma);
		fg_Resolve(hKernel32, "GetNumaNodeProcessorMaskEx", Table.m_fGetNumaNodeProcessorMaskEx);
		fg_Resolve(hKernel32, "SetThreadGroupAffinity", Table.m_fSetThreadGroupAffinity);
		fg_Resolve(hKernel32, "WTSGetActiveConsoleSessionId", Table.m_fWTSGetActiveConsoleSessionId);
		fg_Resolve(hAdvapi32, "CreateProcessWithTokenW", Table.m_fCreateProcessWithTokenW);
		fg_Resolve(hKernel32, "CreateSymbolicLinkW", Table.m_fCreateSymbolicLinkW);
		fg_Resolve(hKernel32, "CreateHardLinkW", Table.m_fCreateHardLinkW);
		fg_Resolve(hKernel32, "Wow64DisableWow64FsRedirection", Table.m_fWow64DisableWow64FsRedirection);
		fg_Resolve(hKernel32, "Wow64RevertWow64FsRedirection", Table.m_fWow64RevertWow64FsRedirection);
		fg_Resolve(hNtdll, "NtSetInformationProcess", Table.m_fNtSetInformationProcess);
		fg_Resolve(hKernel32, "SetProcessInformation", Table.m_fSetProcessInformation);

		g_OSVersion = {};
		// The size tells GetVersionExW which structure it gets: the basic one is 276 bytes, and
		// the extended one adds three 16-bit and two 8-bit fields, 8 bytes more.
		g_OSVersion.dwOSVersionInfoSize = 284;
		static_assert(sizeof(OSVERSIONINFOEXW) == 284);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
		// The result is not tested: after a failure the version stays 0.0, which
		// fg_RegisterExistingThreads treats as a system before version 6. Newer Windows may report
		// 6.2 to a program whose manifest does not name it, which is still enough for that test.
		GetVersionExW(reinterpret_cast<OSVERSIONINFOW *>(&g_OSVersion));
#pragma GCC diagnostic pop

		g_hNtdll = hNtdll;
		g_hAdvapi32 = hAdvapi32;
		__atomic_store_n(&g_hKernel32, hKernel32, __ATOMIC_RELEASE);
	}

	// With 4096-byte pages and a 2 MiB minimum the result is 2097152. A missing export, or a
	// minimum of 0 where the processor has no large pages, leaves 4096. The minimum must fit in 32
	// bits.
	uint32_t fg_ComputeLargePageGranularity(uint32_t _PageSize, SIZE_T(WINAPI *_fGetLargePageMinimum)()) noexcept
	{
		uint32_t Granularity = _PageSize;
		if (_fGetLargePageMinimum)
		{
			SIZE_T Minimum = _fGetLargePageMinimum();
			if (Minimum > Granularity)
				Granularity = uint32_t(Minimum);
		}
		return Granularity;
	}

	void fg_InitSystemInformation() noexcept
	{
		// Must come first, since the page size it fills in is the lower bound for the granularity.
		GetSystemInfo(&g_SystemInfo);
		g_LargePageGranularity = fg_ComputeLargePageGranularity(g_SystemInfo.dwPageSize, fg_GetOptionalFunctions().m_fGetLargePageMinimum);
	}
}
