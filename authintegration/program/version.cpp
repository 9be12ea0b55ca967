#include "authintegration/program/version.h"

#include "vel/format/format.h"

namespace NAuthIntegration
{
	NVel::NStr::CStr fg_GetProgramVersionText()
	{
		// Fixed pattern: the start-up report shows its result.
		NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format("{nfh}.{nfh,sj4,sf0}");
		Format.f_AddArgument(mc_ProgramVersionMajor);
		Format.f_AddArgument(mc_ProgramVersionMinor);
		return Format.f_GetStr();
	}
}
