#pragma once

// The processor features every framework program needs (MMX, SSE, SSE2), checked first thing
// at start-up, before any framework state exists.

#include <cstdint>

namespace NVel::NSys
{
	struct CCpuidResult
	{
		uint32_t m_Eax = 0;
		uint32_t m_Ebx = 0;
		uint32_t m_Ecx = 0;
		uint32_t m_Edx = 0;
	};
	using FCpuid = CCpuidResult (*)(uint32_t _Leaf);

	inline constexpr uint32_t mc_CpuidMmx = uint32_t(1) << 23;
	inline constexpr uint32_t mc_CpuidSse = uint32_t(1) << 25;
	inline constexpr uint32_t mc_CpuidSse2 = uint32_t(1) << 26;

	// A failed check must not look like a clean run to whoever started the program.
	inline constexpr uint32_t mc_ExitCodeProcessorCheckFailed = 3;

	CCpuidResult fg_Cpuid(uint32_t _Leaf) noexcept;

	// True when the processor has MMX, SSE and SSE2. The CPUID source is replaceable for tests.
	bool fg_CheckProcessorRequirements(FCpuid _fCpuid = &fg_Cpuid) noexcept;

	// Tells the user, allows the exit, and ends the process with mc_ExitCodeProcessorCheckFailed.
	[[noreturn]] void fg_FailProcessorRequirements() noexcept;
}
