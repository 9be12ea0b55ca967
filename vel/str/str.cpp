#include "vel/str/str.h"

namespace NVel::NStr
{
	template class TCStr<CStrTraits_CStr>;
	template class TCStr<CStrTraits_CWStr>;
	template class TCStr<CStrTraits_CUStr>;
	template class TCStr<CStrTraits_CStrNonTracked>;
	template class TCStr<CStrTraits_CWStrNonTracked>;
}
