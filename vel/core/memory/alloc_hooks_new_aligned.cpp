// The over-aligned forms of operator new and delete, kept together: a block and its delete must
// agree on where the heap's own pointer is.

#include "vel/core/memory/alloc_hooks.h"

using namespace NVel::NMem::NPrivate;

void *operator new(size_t _Size, std::align_val_t _Alignment)
{
	return fg_NewAligned(_Size, _Alignment);
}

void *operator new[](size_t _Size, std::align_val_t _Alignment)
{
	return fg_NewAligned(_Size, _Alignment);
}

void *operator new(size_t _Size, std::align_val_t _Alignment, std::nothrow_t const &) noexcept
{
	try
	{
		return fg_NewAligned(_Size, _Alignment);
	}
	catch (...)
	{
		return nullptr;
	}
}

void *operator new[](size_t _Size, std::align_val_t _Alignment, std::nothrow_t const &) noexcept
{
	try
	{
		return fg_NewAligned(_Size, _Alignment);
	}
	catch (...)
	{
		return nullptr;
	}
}

void operator delete(void *_pBlock, std::align_val_t _Alignment) noexcept
{
	fg_DeleteAligned(_pBlock, _Alignment);
}

void operator delete[](void *_pBlock, std::align_val_t _Alignment) noexcept
{
	fg_DeleteAligned(_pBlock, _Alignment);
}

void operator delete(void *_pBlock, size_t, std::align_val_t _Alignment) noexcept
{
	fg_DeleteAligned(_pBlock, _Alignment);
}

void operator delete[](void *_pBlock, size_t, std::align_val_t _Alignment) noexcept
{
	fg_DeleteAligned(_pBlock, _Alignment);
}

void operator delete(void *_pBlock, std::align_val_t _Alignment, std::nothrow_t const &) noexcept
{
	fg_DeleteAligned(_pBlock, _Alignment);
}

void operator delete[](void *_pBlock, std::align_val_t _Alignment, std::nothrow_t const &) noexcept
{
	fg_DeleteAligned(_pBlock, _Alignment);
}
