#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "vel/runtime/start/processor_check.h"

using namespace NVel::NSys;

namespace
{
	// A fake processor: the highest leaf and leaf 1's EDX.
	uint32_t g_HighestLeaf;
	uint32_t g_Leaf1Edx;

	CCpuidResult fg_FakeCpuid(uint32_t _Leaf)
	{
		CCpuidResult Result;
		if (_Leaf == 0)
			Result.m_Eax = g_HighestLeaf;
		else if (_Leaf == 1)
			Result.m_Edx = g_Leaf1Edx;
		return Result;
	}
}

TEST(ProcessorCheck, FeatureTable)
{
	constexpr uint32_t c_All = mc_CpuidMmx | mc_CpuidSse | mc_CpuidSse2;
	struct CCase
	{
		uint32_t m_HighestLeaf;
		uint32_t m_Edx;
		bool m_bExpected;
	};
	CCase const Cases[] = {
		{1, c_All, true},
		{0x16, c_All | 0x1, true},
		{0, c_All, false},                    // leaf 1 not available
		{0x80000001u, c_All, false},          // negative as a signed leaf count
		{1, c_All & ~mc_CpuidMmx, false},
		{1, c_All & ~mc_CpuidSse, false},
		{1, c_All & ~mc_CpuidSse2, false},
		{1, 0, false},
	};
	for (auto const &Case : Cases)
	{
		g_HighestLeaf = Case.m_HighestLeaf;
		g_Leaf1Edx = Case.m_Edx;
		EXPECT_EQ(fg_CheckProcessorRequirements(&fg_FakeCpuid), Case.m_bExpected) << std::hex << Case.m_HighestLeaf << " " << Case.m_Edx;
	}
}

TEST(ProcessorCheck, ThisProcessorPasses)
{
	EXPECT_TRUE(fg_CheckProcessorRequirements());
}

// The failure path ends the process: run it in a child (this test exe started again with a
// flag) and check the exit code the parent sees is not 0.
TEST(ProcessorCheck, FailureEndsWithNonZeroExitCode)
{
	wchar_t ExePath[MAX_PATH];
	ASSERT_NE(GetModuleFileNameW(nullptr, ExePath, MAX_PATH), 0u);
	std::wstring CommandLine = std::wstring(L"\"") + ExePath + L"\" --gtest_filter=ProcessorCheckChild.*";
	SetEnvironmentVariableW(L"VEL_PROCESSOR_CHECK_CHILD", L"1");
	STARTUPINFOW StartupInfo{};
	StartupInfo.cb = sizeof(StartupInfo);
	PROCESS_INFORMATION ProcessInfo{};
	BOOL bCreated = CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &StartupInfo, &ProcessInfo);
	SetEnvironmentVariableW(L"VEL_PROCESSOR_CHECK_CHILD", nullptr);
	ASSERT_TRUE(bCreated);
	ASSERT_EQ(WaitForSingleObject(ProcessInfo.hProcess, 60000), WAIT_OBJECT_0);
	DWORD ExitCode = 0;
	ASSERT_TRUE(GetExitCodeProcess(ProcessInfo.hProcess, &ExitCode));
	CloseHandle(ProcessInfo.hThread);
	CloseHandle(ProcessInfo.hProcess);
	EXPECT_EQ(ExitCode, mc_ExitCodeProcessorCheckFailed);
	EXPECT_NE(ExitCode, 0u);
}

TEST(ProcessorCheckChild, Fail)
{
	if (!GetEnvironmentVariableW(L"VEL_PROCESSOR_CHECK_CHILD", nullptr, 0))
		GTEST_SKIP() << "runs only as the child of FailureEndsWithNonZeroExitCode";
	fg_FailProcessorRequirements();
}
