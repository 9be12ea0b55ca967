#pragma once

// The message of the framework exception a call throws, or "<no exception>".

#include <string>

#include "vel/core/memory/exception_file.h"

namespace NVelTest
{
	template <typename t_CException = NVel::NException::CExceptionFile, typename t_CFunctor>
	std::string fg_FailureText(t_CFunctor &&_Functor)
	{
		try
		{
			_Functor();
		}
		catch (t_CException const &_Exception)
		{
			return _Exception.f_GetMessage();
		}
		return "<no exception>";
	}
}
