#pragma once

// The tracked heap with every call counted: an allocator policy for instrumented instances of
// the framework's templates (tests and benchmarks count what a string or container asks of the
// heap through it).

#include "vel/core/memory/heap_combined.h"
#include "vel/core/types.h"

namespace NVel::NMem
{
	struct CAllocatorCallCounts
	{
		mint m_nAlloc = 0;
		mint m_nFree = 0;
		mint m_nResize = 0;
		mint m_nRealloc = 0;

		mint f_Total() const
		{
			return m_nAlloc + m_nFree + m_nResize + m_nRealloc;
		}
	};

	inline CAllocatorCallCounts g_CountingAllocatorCalls;

	struct CAllocator_Counting
	{
		static void *f_Alloc(umint &io_Size)
		{
			++g_CountingAllocatorCalls.m_nAlloc;
			return CAllocator_Heap::f_Alloc(io_Size);
		}
		static void f_Free(void *_pBlock) noexcept
		{
			++g_CountingAllocatorCalls.m_nFree;
			CAllocator_Heap::f_Free(_pBlock);
		}
		static umint f_GetSize(void const *_pBlock) noexcept
		{
			return CAllocator_Heap::f_GetSize(_pBlock);
		}
		static void *f_Realloc(void *_pBlock, umint &io_Size)
		{
			++g_CountingAllocatorCalls.m_nRealloc;
			return CAllocator_Heap::f_Realloc(_pBlock, io_Size);
		}
		static void *f_Resize(void *_pBlock, umint &io_Size)
		{
			++g_CountingAllocatorCalls.m_nResize;
			return CAllocator_Heap::f_Resize(_pBlock, io_Size);
		}
	};
}
