#pragma once

// Helpers shared by the stream tests.

#include <string>
#include <vector>

#include "vel/core/memory/exception.h"

namespace NVelStreamTest
{
	// The message of the exception of the given type that the call throws, "<none>" when it throws
	// nothing; other exception types pass through and fail the test.
	template <typename t_CException = NVel::NException::CException, typename t_CFunction>
	std::string fg_Thrown(t_CFunction &&_Function)
	{
		try
		{
			_Function();
		}
		catch (t_CException const &_Exception)
		{
			return _Exception.f_GetMessage();
		}
		return "<none>";
	}

	inline std::vector<unsigned char> fg_Bytes(unsigned char const *_pData, NVel::mint _Count)
	{
		return std::vector<unsigned char>(_pData, _pData + _Count);
	}
}
