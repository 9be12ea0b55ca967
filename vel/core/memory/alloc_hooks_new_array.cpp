// operator new[] and delete[].

#include "vel/core/memory/alloc_hooks.h"

using namespace NVel::NMem::NPrivate;

void *operator new[](size_t _Size)
{
	return fg_New(_Size);
}

void operator delete[](void *_pBlock) noexcept
{
	fg_FreeAny(_pBlock);
}

void operator delete[](void *_pBlock, size_t) noexcept
{
	fg_FreeAny(_pBlock);
}
