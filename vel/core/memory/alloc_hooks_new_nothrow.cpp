// The nothrow forms of operator new (null on failure) and their deletes.

#include "vel/core/memory/alloc_hooks.h"

using namespace NVel::NMem::NPrivate;

void *operator new(size_t _Size, std::nothrow_t const &) noexcept
{
	return fg_AllocOrNull(_Size);
}

void *operator new[](size_t _Size, std::nothrow_t const &) noexcept
{
	return fg_AllocOrNull(_Size);
}

void operator delete(void *_pBlock, std::nothrow_t const &) noexcept
{
	fg_FreeAny(_pBlock);
}

void operator delete[](void *_pBlock, std::nothrow_t const &) noexcept
{
	fg_FreeAny(_pBlock);
}
