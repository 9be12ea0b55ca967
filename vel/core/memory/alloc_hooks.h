#pragma once

// The process's allocation entry points (malloc, free, calloc, realloc, _msize, _recalloc,
// _expand and every form of operator new and delete) are defined in alloc_hooks.cpp and served
// by the tracked heap (heap_combined.h). They replace the C run time's functions at link time:
// the C run-time DLL itself keeps its own heap for what it allocates inside (_strdup,
// getcwd(NULL, 0), stdio buffers), and a block the tracked heap does not own is handed to the
// DLL's own free, realloc and _msize.
//
// The C entry points never throw: on exhaustion they return null with errno ENOMEM, because C
// callers cannot pass a C++ exception. operator new raises CExceptionMemory; its nothrow forms
// return null.

#include <cstddef>
#include <new>

#include "vel/core/types.h"

namespace NVel::NMem
{
	// The C run-time DLL's own heap functions, resolved from the DLL (the linked names are ours).
	// A member is null when the DLL lacks the function.
	struct CCrtHeapFunctions
	{
		void *(__cdecl *m_fMalloc)(size_t _Size);
		void(__cdecl *m_fFree)(void *_pBlock);
		void *(__cdecl *m_fCalloc)(size_t _Count, size_t _Size);
		void *(__cdecl *m_fRealloc)(void *_pBlock, size_t _Size);
		size_t(__cdecl *m_fMsize)(void *_pBlock);
		void *(__cdecl *m_fExpand)(void *_pBlock, size_t _Size);
	};

	CCrtHeapFunctions const &fg_GetCrtHeapFunctions() noexcept;

	namespace NPrivate
	{
		// What the entry points share (alloc_hooks.cpp).
		inline constexpr size_t mc_HeapAlignment = 16;

		// A tracked-heap block; null with errno ENOMEM when none can be had. Never throws.
		void *fg_AllocOrNull(umint _Size) noexcept;
		// Frees a tracked-heap block, or hands a block of the C run time's own heap to its free.
		void fg_FreeAny(void *_pBlock) noexcept;
		// operator new: never null, CExceptionMemory on failure.
		void *fg_New(size_t _Size);
		void *fg_NewAligned(size_t _Size, std::align_val_t _Alignment);
		void fg_DeleteAligned(void *_pBlock, std::align_val_t _Alignment) noexcept;
	}

	// count × size, false when the product does not fit in 64 bits.
	inline bool fg_MultiplySize(umint _Count, umint _Size, umint &o_Product) noexcept
	{
		return !__builtin_mul_overflow(_Count, _Size, &o_Product);
	}
}

// The element-count form of realloc: count × size bytes, contents kept. A product that does not
// fit in 64 bits gives null and leaves the old block as it was.
void *realloc(void *_pBlock, size_t _Count, size_t _Size) noexcept;

// Referenced by the link (-u) so that the hooks are taken from the library into every program.
extern "C" void fg_VelAllocHooks_Anchor() noexcept;
