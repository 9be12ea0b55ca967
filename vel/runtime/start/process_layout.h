#pragma once

// The few fields of the x64 thread and process environment blocks that the runtime reads and
// writes directly: thread-local cells, the TLS allocation bitmaps, the loader lock and the
// debugger flag. Only these offsets are relied on; everything between them is padding.

#include <cstddef>
#include <cstdint>

#include "vel/core/types.h"

namespace NVel::NSys::NLayout
{
	inline constexpr umint mc_nPrimarySlots = 64;
	inline constexpr umint mc_nExpansionSlots = 1024;
	inline constexpr umint mc_ExpansionBlockSize = mc_nExpansionSlots * sizeof(void *); // 8192 bytes

	// The system's bit-map header (bit count, then the bits).
	struct CBitmap
	{
		uint32_t m_nBits;
		uint32_t m_Padding;
		uint32_t *m_pBits;
	};
	static_assert(sizeof(CBitmap) == 16);

	// A critical section as the loader lock is laid out.
	struct CCriticalSection
	{
		void *m_pDebugInfo;
		int32_t m_LockCount;
		int32_t m_RecursionCount;
		umint m_OwningThread; // the owner's thread identifier, 0 when free
		void *m_hLockSemaphore;
		umint m_SpinCount;
	};
	static_assert(offsetof(CCriticalSection, m_OwningThread) == 0x10);

	struct CProcessBlock
	{
		uint8_t m_Reserved0[2];
		uint8_t m_bBeingDebugged;
		uint8_t m_Reserved1[0x10 - 0x3];
		void *m_pImageBase;
		uint8_t m_Reserved2[0x78 - 0x18];
		CBitmap *m_pTlsBitmap;
		uint8_t m_Reserved3[0x110 - 0x80];
		CCriticalSection *m_pLoaderLock;
		uint8_t m_Reserved4[0x238 - 0x118];
		CBitmap *m_pTlsExpansionBitmap;
	};
	static_assert(offsetof(CProcessBlock, m_bBeingDebugged) == 0x2);
	static_assert(offsetof(CProcessBlock, m_pImageBase) == 0x10);
	static_assert(offsetof(CProcessBlock, m_pTlsBitmap) == 0x78);
	static_assert(offsetof(CProcessBlock, m_pLoaderLock) == 0x110);
	static_assert(offsetof(CProcessBlock, m_pTlsExpansionBitmap) == 0x238);

	struct CThreadBlock
	{
		uint8_t m_Reserved0[0x30];
		CThreadBlock *m_pSelf;
		uint8_t m_Reserved1[0x48 - 0x38];
		umint m_ThreadId;
		uint8_t m_Reserved2[0x60 - 0x50];
		CProcessBlock *m_pProcess;
		uint8_t m_Reserved3[0x1480 - 0x68];
		void *m_TlsSlots[mc_nPrimarySlots];
		uint8_t m_Reserved4[0x1780 - 0x1680];
		void **m_pTlsExpansionSlots;
	};
	static_assert(offsetof(CThreadBlock, m_pSelf) == 0x30);
	static_assert(offsetof(CThreadBlock, m_ThreadId) == 0x48);
	static_assert(offsetof(CThreadBlock, m_pProcess) == 0x60);
	static_assert(offsetof(CThreadBlock, m_TlsSlots) == 0x1480);
	static_assert(offsetof(CThreadBlock, m_pTlsExpansionSlots) == 0x1780);

	// What NtQueryInformationThread returns for ThreadBasicInformation (class 0), 48 bytes.
	struct CThreadBasicInformation
	{
		int32_t m_ExitStatus;
		uint32_t m_Padding;
		CThreadBlock *m_pThreadBlock;
		umint m_ProcessId;
		umint m_ThreadId;
		umint m_AffinityMask;
		int32_t m_Priority;
		int32_t m_BasePriority;
	};
	static_assert(sizeof(CThreadBasicInformation) == 48);

	inline CThreadBlock *fg_GetCurrentThreadBlock() noexcept
	{
		CThreadBlock *pBlock;
		__asm__("movq %%gs:0x30, %0" : "=r"(pBlock));
		return pBlock;
	}

	inline CProcessBlock *fg_GetProcessBlock() noexcept
	{
		return fg_GetCurrentThreadBlock()->m_pProcess;
	}
}
