#pragma once

// What the service says when the server refuses its channel registration: the log line and the
// paragraphs of the administrator's mail. The integration object logs the line and, when an
// administrator address is set, mails the paragraphs with mc_pSubject at high importance.

#include <cstdint>
#include <string>
#include <vector>

#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;

	struct CRegisterRefusalReport
	{
		struct CParagraph
		{
			char const *m_pColour;
			CStr m_Text;
		};

		static constexpr char const *mc_pSubject = "Corvane Auth Integration Error Report";

		CStr m_LogLine;
		std::vector<CParagraph> m_Paragraphs;
	};

	// _Channel: the integration's 8-bit channel identifier; _CallbackChannel: the identifier that the
	// refusal named; _Kind: 0 login authentication, 1 credential resolution, anything else unnamed;
	// _SdkUser: the configured SDK login account.
	CRegisterRefusalReport fg_DescribeRegisterRefusal(CStr const &_Channel, std::wstring const &_CallbackChannel, int32_t _Kind,
		CStr const &_SdkUser);
}
