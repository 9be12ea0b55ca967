#pragma once

// The parameter set of the framework's owning heaps (the tracked combined heap and the
// stand-alone heaps): chunk size, page-allocator policy, the smallest block in units (2: 32 bytes),
// the unit as a power of two (4: 16 bytes) and the lock type.

#include "vel/core/threads/mutual.h"
#include "vel/core/types.h"

namespace NVel::NMem
{
	// Page-allocator policies; their names are part of the heap types. Chunks of the first two are
	// reserved only, their pages committed when a block needs them and decommitted when whole pages
	// fall free; the third reserves and commits a chunk whole and never commits or decommits inside it.
	class CAllocator_Virtual
	{
	public:
		// Committed free pages each engine of the process heap keeps for reuse instead of decommitting.
		static constexpr umint mc_CommittedFreeReserve = umint(8) << 20;
	};

	class CAllocator_VirtualNoTracking
	{
	};

	class CAllocator_VirtualNoTrackingNoCommit
	{
	public:
		static constexpr bool mc_bReserveCommitted = true;
	};

	template <umint t_ChunkSize, typename t_CPageAllocator, mint t_MinBlockUnits, mint t_UnitShift, typename t_CLock>
	struct TCHeapParams
	{
		static_assert(t_MinBlockUnits == 2 && t_UnitShift == 4, "the heap engine works in 16-byte units with 32-byte smallest blocks");

		using CPageAllocator = t_CPageAllocator;
		using CLock = t_CLock;

		static constexpr umint mc_ChunkSize = t_ChunkSize;
		static constexpr umint mc_Unit = umint(1) << t_UnitShift;
		static constexpr umint mc_MinBlock = umint(t_MinBlockUnits) << t_UnitShift;
	};

	// Requests above this are refused by every owning heap: block size and chunk rounding would pass 2^64.
	inline constexpr umint mc_HeapLargestRequest = 0xFFFFFFFFFFFFFFB0ull;

	// The message of that refusal.
	inline constexpr char const *mc_pHeapTooLargeMessage = "Memory of size requested is bigger than heap supports";

	namespace NPrivate
	{
		// Raises CExceptionMemory with that message, the heap's source file and function text.
		[[noreturn]] void fg_ThrowHeapTooLarge(char const *_pFile, char const *_pFunction);
	}
}
