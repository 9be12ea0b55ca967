#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "vel/runtime/start/start_state.h"

using namespace NMSVCRuntime;

namespace
{
	void *fg_Lookup(wchar_t const *_pModule, char const *_pName)
	{
		return reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(_pModule), _pName));
	}

	SIZE_T WINAPI fg_LargePageMinimum2M()
	{
		return 2 * 1024 * 1024;
	}

	SIZE_T WINAPI fg_LargePageMinimumZero()
	{
		return 0;
	}
}

TEST(StartState, OptionalEntryPointsUnderWine)
{
	fg_ResolveOptionalFunctions();
	ASSERT_NE(g_hKernel32, nullptr);
	EXPECT_EQ(g_hKernel32, GetModuleHandleW(L"kernel32.dll"));
	EXPECT_EQ(g_hNtdll, GetModuleHandleW(L"ntdll.dll"));
	EXPECT_EQ(g_hAdvapi32, GetModuleHandleW(L"advapi32.dll"));

	// The tests run under Wine: its version export is found and switches the substitutes on.
	ASSERT_NE(g_OptionalFunctions.m_fwine_get_version, nullptr);
	EXPECT_TRUE(fg_IsWine());
	char const *pVersion = g_OptionalFunctions.m_fwine_get_version();
	ASSERT_NE(pVersion, nullptr);
	EXPECT_GT(std::strlen(pVersion), 0u);

	// Every entry is exactly what its module exports (null where it does not).
	struct CCase
	{
		wchar_t const *m_pModule;
		char const *m_pName;
		void *m_pEntry;
	};
	COptionalFunctions const &T = g_OptionalFunctions;
	CCase const Cases[] = {
		{L"kernel32.dll", "GetLogicalProcessorInformation", reinterpret_cast<void *>(T.m_fGetLogicalProcessorInformation)},
		{L"ntdll.dll", "RtlAcquirePebLock", reinterpret_cast<void *>(T.m_fRtlAcquirePebLock)},
		{L"ntdll.dll", "RtlReleasePebLock", reinterpret_cast<void *>(T.m_fRtlReleasePebLock)},
		{L"ntdll.dll", "RtlFindClearBitsAndSet", reinterpret_cast<void *>(T.m_fRtlFindClearBitsAndSet)},
		{L"ntdll.dll", "RtlClearBits", reinterpret_cast<void *>(T.m_fRtlClearBits)},
		{L"ntdll.dll", "NtQueryInformationThread", reinterpret_cast<void *>(T.m_fNtQueryInformationThread)},
		{L"kernel32.dll", "AddVectoredExceptionHandler", reinterpret_cast<void *>(T.m_fAddVectoredExceptionHandler)},
		{L"kernel32.dll", "GetNativeSystemInfo", reinterpret_cast<void *>(T.m_fGetNativeSystemInfo)},
		{L"kernel32.dll", "RemoveVectoredExceptionHandler", reinterpret_cast<void *>(T.m_fRemoveVectoredExceptionHandler)},
		{L"kernel32.dll", "SetProcessUserModeExceptionPolicy", reinterpret_cast<void *>(T.m_fSetProcessUserModeExceptionPolicy)},
		{L"kernel32.dll", "GetProcessUserModeExceptionPolicy", reinterpret_cast<void *>(T.m_fGetProcessUserModeExceptionPolicy)},
		{L"ntdll.dll", "KiUserApcDispatcher", T.m_pKiUserApcDispatcher},
		{L"ntdll.dll", "KiUserCallbackDispatcher", T.m_pKiUserCallbackDispatcher},
		{L"ntdll.dll", "wine_get_version", reinterpret_cast<void *>(T.m_fwine_get_version)},
		{L"kernel32.dll", "GetLargePageMinimum", reinterpret_cast<void *>(T.m_fGetLargePageMinimum)},
		{L"kernel32.dll", "VirtualAllocExNuma", reinterpret_cast<void *>(T.m_fVirtualAllocExNuma)},
		{L"kernel32.dll", "GetNumaNodeProcessorMaskEx", reinterpret_cast<void *>(T.m_fGetNumaNodeProcessorMaskEx)},
		{L"kernel32.dll", "SetThreadGroupAffinity", reinterpret_cast<void *>(T.m_fSetThreadGroupAffinity)},
		{L"kernel32.dll", "WTSGetActiveConsoleSessionId", reinterpret_cast<void *>(T.m_fWTSGetActiveConsoleSessionId)},
		{L"advapi32.dll", "CreateProcessWithTokenW", reinterpret_cast<void *>(T.m_fCreateProcessWithTokenW)},
		{L"kernel32.dll", "CreateSymbolicLinkW", reinterpret_cast<void *>(T.m_fCreateSymbolicLinkW)},
		{L"kernel32.dll", "CreateHardLinkW", reinterpret_cast<void *>(T.m_fCreateHardLinkW)},
		{L"kernel32.dll", "Wow64DisableWow64FsRedirection", reinterpret_cast<void *>(T.m_fWow64DisableWow64FsRedirection)},
		{L"kernel32.dll", "Wow64RevertWow64FsRedirection", reinterpret_cast<void *>(T.m_fWow64RevertWow64FsRedirection)},
		{L"ntdll.dll", "NtSetInformationProcess", reinterpret_cast<void *>(T.m_fNtSetInformationProcess)},
		{L"kernel32.dll", "SetProcessInformation", reinterpret_cast<void *>(T.m_fSetProcessInformation)},
	};
	static_assert(sizeof(Cases) / sizeof(Cases[0]) * sizeof(void *) == sizeof(COptionalFunctions), "every entry is checked");
	for (CCase const &Case : Cases)
		EXPECT_EQ(Case.m_pEntry, fg_Lookup(Case.m_pModule, Case.m_pName)) << Case.m_pName;

	// The entries the runtime itself depends on exist here.
	EXPECT_NE(T.m_fRtlFindClearBitsAndSet, nullptr);
	EXPECT_NE(T.m_fNtQueryInformationThread, nullptr);

	// The version record was read with the extended size.
	EXPECT_EQ(g_OSVersion.dwOSVersionInfoSize, 284u);
	EXPECT_GE(g_OSVersion.dwMajorVersion, 5u);
}

TEST(StartState, SecondResolveChangesNothing)
{
	fg_ResolveOptionalFunctions();
	COptionalFunctions Before = g_OptionalFunctions;
	HMODULE hKernel32 = g_hKernel32;
	// A changed entry would be put back by a second full lookup; a finished table is left alone.
	g_OptionalFunctions.m_fWTSGetActiveConsoleSessionId = nullptr;
	fg_ResolveOptionalFunctions();
	EXPECT_EQ(g_OptionalFunctions.m_fWTSGetActiveConsoleSessionId, nullptr);
	g_OptionalFunctions.m_fWTSGetActiveConsoleSessionId = Before.m_fWTSGetActiveConsoleSessionId;
	EXPECT_EQ(std::memcmp(&Before, &g_OptionalFunctions, sizeof(Before)), 0);
	EXPECT_EQ(g_hKernel32, hKernel32);
}

TEST(StartState, LargePageGranularity)
{
	EXPECT_EQ(fg_ComputeLargePageGranularity(4096, nullptr), 4096u);                 // export missing
	EXPECT_EQ(fg_ComputeLargePageGranularity(4096, fg_LargePageMinimumZero), 4096u); // no large pages
	EXPECT_EQ(fg_ComputeLargePageGranularity(4096, fg_LargePageMinimum2M), 2u * 1024 * 1024);

	fg_InitSystemInformation();
	EXPECT_EQ(g_SystemInfo.dwPageSize, 4096u);
	EXPECT_GE(g_LargePageGranularity, g_SystemInfo.dwPageSize);
}
