#include "vel/core/threads/async_result.h"

namespace NVel::NConcurrency::NPrivate
{
	void fg_ThrowNoResult(char const *_pFunction)
	{
		// The place the crash texts and logs have always named for this failure.
		throw NException::CException("CException", "core/general/vel_container_asyncresult", 175, _pFunction, "No result specified");
	}
}
