#include "vel/runtime/system/system_str.h"

namespace NVel::NSys::NStr
{
	NVel::NStr::CStr fg_FromWideSystemStr(wchar_t const *_pText)
	{
		NVel::NStr::CMStr Text;
		if (_pText && *_pText)
			Text.f_SetStr(_pText, -1);
		return Text.f_GetStrEncoded();
	}
}
