#pragma once

#include "vel/core/memory/exception.h"

namespace NVel::NException
{
	// Failures of the host file system and of file objects.
	class CExceptionFile : public TCException<CNormalExceptionTag>
	{
	public:
		static constexpr char const *mc_pClassName = "CExceptionFile";
		using TCException::TCException;
	};
}
