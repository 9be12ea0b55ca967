// Texts of a refused channel registration. Administrators read and filter these: keep them as they
// are.

#include "authintegration/protocol/register_refusal.h"

#include <cstdio>

namespace NAuthIntegration
{
	CRegisterRefusalReport fg_DescribeRegisterRefusal(CStr const &_Channel, std::wstring const &_CallbackChannel, int32_t _Kind,
		CStr const &_SdkUser)
	{
		char const *pKind = _Kind == 0 ? "login authentication" : _Kind == 1 ? "credential resolution" : nullptr;
		CStr Explanation;
		if (pKind)
		{
			Explanation = CStr("The service's SDK login account, \"") + _SdkUser + "\", is not configured to permit handling of " + pKind
				+ " requests.";
		}
		else
		{
			char Number[16];
			snprintf(Number, sizeof(Number), "%u", unsigned(_Kind));
			Explanation = Number;
		}

		CRegisterRefusalReport Report;
		Report.m_Paragraphs.push_back({"884444",
			CStr("\r\n\r\nFailed to register as a listener of the '") + _Channel + "' communication channel. " + Explanation + "\r\n"});
		if (pKind)
		{
			Report.m_Paragraphs.push_back({"000000",
				CStr("Currently, ") + pKind
					+ " is disabled. Please log in as Administrator and configure the SDK login account to permit this type of request or "
					  "configure the service to use some other SDK account that is permitted to handle it."});
		}
		Report.m_LogLine = CStr("Failed to register authentication channel ") + CStr(_CallbackChannel.c_str()) + " : " + Explanation;
		return Report;
	}
}
