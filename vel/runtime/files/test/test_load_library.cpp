/*
 * Checks that fg_LoadLibrary gives the module handle, or null when the file is missing, and leaves
 * the process-wide unhandled-exception filter as it was in both cases.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "vel/runtime/files/load_library.h"

using NVel::NStr::CStrNonTracked;

namespace
{
	LONG WINAPI fg_TestFilter(EXCEPTION_POINTERS *)
	{
		return EXCEPTION_CONTINUE_SEARCH;
	}

	// The filter now in place, left in place.
	LPTOP_LEVEL_EXCEPTION_FILTER fg_CurrentFilter()
	{
		// Windows hands out the filter in place as the return value of a replacement, so null goes
		// in for a moment and the second call puts the filter back.
		LPTOP_LEVEL_EXCEPTION_FILTER fFilter = SetUnhandledExceptionFilter(nullptr);
		SetUnhandledExceptionFilter(fFilter);
		return fFilter;
	}
}

TEST(LoadLibrary, EmptyPathGivesTheProgram)
{
	EXPECT_EQ(NVel::NSys::fg_LoadLibrary(CStrNonTracked()), GetModuleHandleW(nullptr));
}

TEST(LoadLibrary, LoadsAndKeepsTheFilter)
{
	LPTOP_LEVEL_EXCEPTION_FILTER fSaved = SetUnhandledExceptionFilter(&fg_TestFilter);
	void *hModule = NVel::NSys::fg_LoadLibrary(CStrNonTracked("C:/windows/system32/version.dll"));
	EXPECT_NE(hModule, nullptr);
	EXPECT_EQ(hModule, GetModuleHandleW(L"version.dll"));
	EXPECT_EQ(fg_CurrentFilter(), &fg_TestFilter);

	EXPECT_EQ(NVel::NSys::fg_LoadLibrary(CStrNonTracked("C:/windows/system32/no_such_library.dll")), nullptr);
	EXPECT_EQ(fg_CurrentFilter(), &fg_TestFilter);
	SetUnhandledExceptionFilter(fSaved);
	if (hModule)
		FreeLibrary(static_cast<HMODULE>(hModule));
}
