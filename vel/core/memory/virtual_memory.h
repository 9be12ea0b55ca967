#pragma once

#include <cstdint>

#include "vel/core/types.h"

namespace NVel::NSys
{
	// Windows allocation-type bits that matter here (the system's own values; no windows.h needed).
	inline constexpr uint32_t mc_MemCommit = 0x1000;
	inline constexpr uint32_t mc_MemReserve = 0x2000;
	inline constexpr uint32_t mc_MemTopDown = 0x100000;
	inline constexpr uint32_t mc_MemLargePages = 0x20000000;

	// NUMA node value for "no preferred node".
	inline constexpr uint32_t mc_NumaNodeNone = 0xFFFFFFFFu;

	// Address hints: anything else is an exact address tried first, then anywhere from the bottom.
	inline constexpr uintptr_t mc_AddressHintTop = 0;      // anywhere, from the top of the address space
	inline constexpr uintptr_t mc_AddressHintBottom = 1;   // anywhere, from the bottom
	inline constexpr uintptr_t mc_AddressHintTop2 = 2;     // as mc_AddressHintTop

	inline void *fg_AddressHint(uintptr_t _Hint) noexcept
	{
		return reinterpret_cast<void *>(_Hint);
	}

	// Process-wide values read from the system once, before the first reservation.
	struct CVirtualMemoryInfo
	{
		uint32_t m_AllocationGranularity;   // every reservation is a multiple of it (64 KiB)
		uint32_t m_LargePageSize;           // the page size, raised to the large-page minimum when the system has one
		uint32_t m_PageSize;
		void *m_pVirtualAllocExNuma;        // null when the system lacks it
	};

	CVirtualMemoryInfo const &fg_GetVirtualMemoryInfo() noexcept;

	inline uint32_t fg_GetAllocationGranularity() noexcept
	{
		return fg_GetVirtualMemoryInfo().m_AllocationGranularity;
	}

	inline uint32_t fg_GetLargePageSize() noexcept
	{
		return fg_GetVirtualMemoryInfo().m_LargePageSize;
	}

	inline uint32_t fg_GetPageSize() noexcept
	{
		return fg_GetVirtualMemoryInfo().m_PageSize;
	}

	// The unit a reservation of this allocation type is rounded to: the granularity, or with
	// mc_MemLargePages the greater of the large-page size and the granularity.
	umint fg_GetAllocationUnit(uint32_t _AllocationType) noexcept;

	// _Size rounded up to a multiple of _Multiple (a power of two); false when that does not fit in 64 bits.
	inline bool fg_RoundUpToMultiple(umint _Size, umint _Multiple, umint &o_Rounded) noexcept
	{
		umint Mask = _Multiple - 1;
		if (_Size > ~umint(0) - Mask)
			return false;
		o_Rounded = (_Size + Mask) & ~Mask;
		return true;
	}

	// Late in the runtime's teardown every reservation searches from the top, whatever its hint.
	void fg_SetAddressHintsOff(bool _bOff) noexcept;
	bool fg_GetAddressHintsOff() noexcept;

	// Commits pages of a reserved range read-write. Throws CExceptionMemory
	// "Windows returned an error from VirtualAlloc: {}".
	void fg_Mem_VirtualCommit(void *_pAddress, umint _Size);

	// Decommits pages of a range (it stays reserved). Never throws: it runs on the free path, where a
	// throw would end the process. On refusal it returns false and the pages stay committed.
	bool fg_Mem_VirtualDecommit(void *_pAddress, umint _Size) noexcept;

	// Releases the whole reservation that starts at the address; size and flags are not used.
	// Null does nothing. Never throws; false when the system refuses.
	bool fg_Mem_VirtualFree(void *_pAddress, umint _Size = 0, uint32_t _Flags = 0) noexcept;

	// Enables one privilege in the process's own token; true only when it was really assigned.
	bool fg_EnablePrivilege(wchar_t const *_pName) noexcept;

	// Whether the process holds "SeLockMemoryPrivilege" enabled; asked at most once per process,
	// a refusal is remembered too.
	bool fg_TryEnableLockMemoryPrivilege() noexcept;
}

// Reserves (and with mc_MemCommit commits) a region and returns its base; never null.
// io_Size: wanted size in (0 means one allocation granularity), size reserved out.
// _pAddress: an address hint (fg_AddressHint) or an exact address. _Alignment: 0 or a power of two.
// Failure throws NVel::NException::CExceptionMemory "Windows returned an error from VirtualAlloc: {}"
// ("VirtualAllocExNuma" when a NUMA node was used); sizes whose rounding would pass 2^64 are refused the same way.
void *fg_AllocVirtualMemory(NVel::umint &io_Size, void *_pAddress, uint32_t _AllocationType, uint32_t _NumaNode, NVel::umint _Alignment);

namespace NVel::NSys
{
	using ::fg_AllocVirtualMemory;
}

namespace NVel::NMem
{
	inline constexpr uint32_t mc_AllocPages_ReserveOnly = 2;   // else reserve and commit
	inline constexpr uint32_t mc_AllocPages_LargePages = 4;    // used only when the privilege can be had

	// A heap's way to obtain a chunk: fg_AllocVirtualMemory with alignment 0.
	void *fg_AllocPages(umint &io_Size, void *_pAddress, uint32_t _Flags, uint32_t _NumaNode);
}
