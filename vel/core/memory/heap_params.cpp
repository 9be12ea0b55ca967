#include "vel/core/memory/heap_params.h"

#include "vel/core/memory/exception.h"

namespace NVel::NMem::NPrivate
{
	void fg_ThrowHeapTooLarge(char const *_pFile, char const *_pFunction)
	{
		// Built under the heap's lock; throwing allocates (the exception object) from the tracked heap
		// again, which its recursive lock allows.
		throw NException::CExceptionMemory(NException::CExceptionMemory::mc_pClassName, _pFile, __LINE__, _pFunction, mc_pHeapTooLargeMessage);
	}
}
