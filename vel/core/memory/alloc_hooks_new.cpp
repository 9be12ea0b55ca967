// operator new and delete, the single-object forms: the group a program replaces together, so
// they sit apart from the other forms (a program's own definitions then never clash with ours).

#include "vel/core/memory/alloc_hooks.h"

using namespace NVel::NMem::NPrivate;

void *operator new(size_t _Size)
{
	return fg_New(_Size);
}

void operator delete(void *_pBlock) noexcept
{
	fg_FreeAny(_pBlock);
}

void operator delete(void *_pBlock, size_t) noexcept
{
	fg_FreeAny(_pBlock);
}
