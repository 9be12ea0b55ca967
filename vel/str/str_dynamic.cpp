/*
 * Emits the member code of the five string instances the header declares as extern templates.
 */
#include "vel/str/str_dynamic.h"

namespace NVel::NStr
{
	template class TCStrImp_Dynamic<CStrTraits_CStr>;
	template class TCStrImp_Dynamic<CStrTraits_CWStr>;
	template class TCStrImp_Dynamic<CStrTraits_CUStr>;
	template class TCStrImp_Dynamic<CStrTraits_CStrNonTracked>;
	template class TCStrImp_Dynamic<CStrTraits_CWStrNonTracked>;
}
