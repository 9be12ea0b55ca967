#pragma once

#include "vel/core/memory/exception.h"

namespace NVel::NNet
{
	// Failures of the socket context and of the connections over it.
	class CExceptionNet : public NException::TCException<NException::CNormalExceptionTag>
	{
	public:
		static constexpr char const *mc_pClassName = "CExceptionNet";
		using TCException::TCException;
	};
}
