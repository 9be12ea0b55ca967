#include "vel/runtime/start/processor_check.h"

#include <windows.h>

#include <cpuid.h>

#include "vel/runtime/start/start_state.h"

namespace NVel::NSys
{
	CCpuidResult fg_Cpuid(uint32_t _Leaf) noexcept
	{
		CCpuidResult Result;
		__cpuid(_Leaf, Result.m_Eax, Result.m_Ebx, Result.m_Ecx, Result.m_Edx);
		return Result;
	}

	bool fg_CheckProcessorRequirements(FCpuid _fCpuid) noexcept
	{
		// The highest leaf is compared signed: a reply with the top bit set counts as none.
		if (int32_t(_fCpuid(0).m_Eax) < 1)
			return false;
		constexpr uint32_t c_Needed = mc_CpuidMmx | mc_CpuidSse | mc_CpuidSse2;
		return (_fCpuid(1).m_Edx & c_Needed) == c_Needed;
	}

	void fg_FailProcessorRequirements() noexcept
	{
		MessageBoxA(nullptr,
			"Your computer does not meet the minimum system requirements for this application.\n\nPlease upgrade or use a newer computer.",
			"VEL based application", MB_ICONERROR);
		NMSVCRuntime::g_bExitProcessAllowed = 1;
		NMSVCRuntime::g_bDestructionAllowed = 1;
		// Nothing has hooked TerminateProcess yet at this point of start-up.
		TerminateProcess(GetCurrentProcess(), mc_ExitCodeProcessorCheckFailed);
		for (;;)
			Sleep(INFINITE);
	}
}
