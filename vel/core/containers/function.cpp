/*
 * Throws the exception for calling an empty TCFunction, so function.h needs no exception header.
 */
#include "vel/core/containers/function.h"

#include "vel/core/memory/exception.h"

namespace NVel::NFunctional::NPrivate
{
	// Must never return: the null fs_Call that calls it has no return value to give.
	void fg_ThrowEmptyFunctionCall()
	{
		using NException::CExceptionBadFunctionCall;
		throw CExceptionBadFunctionCall(CExceptionBadFunctionCall::mc_pClassName, "core/general/private/vel_function_nullfunction", __LINE__,
			"NVel::NFunctional::NPrivate::CNullFunctionImpl::operator ()", "Trying to call an empty TCFunction");
	}
}
