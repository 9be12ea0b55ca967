#pragma once

#include <cstdint>

namespace NVel::NSys
{
	// The processor's time-stamp counter. The serialising CPUID on both sides keeps the processor from
	// moving the read.
	inline uint64_t fg_ReadTimeStampCounter() noexcept
	{
		uint32_t Eax;
		uint32_t Ebx;
		uint32_t Ecx;
		uint32_t Edx;
		__asm__ volatile("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(0), "c"(0) : "memory");
		uint32_t Low;
		uint32_t High;
		__asm__ volatile("rdtsc" : "=a"(Low), "=d"(High) : : "memory");
		__asm__ volatile("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(0), "c"(0) : "memory");
		return (uint64_t(High) << 32) | Low;
	}
}
