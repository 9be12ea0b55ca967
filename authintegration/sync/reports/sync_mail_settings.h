#pragma once

// The mail texts and switches of a user query node: every user the node finds carries them, and the
// welcome and rename mails are built from them.

#include <cstdint>

#include "vel/str/str.h"

namespace NAuthIntegration
{
	struct CUserMailSettings
	{
		NVel::NStr::CStr m_WelcomeSubject;
		NVel::NStr::CStr m_WelcomeText;
		NVel::NStr::CStr m_WelcomeTextLDAPPassword;
		NVel::NStr::CStr m_WelcomeTextEitherPassword;
		NVel::NStr::CStr m_AccountRenameSubject;
		NVel::NStr::CStr m_AccountRenameText;
		int32_t m_SendPasswordEmailToResource = 1;
		int32_t m_SendPasswordEmailToAdmin = 1;
		int32_t m_SendAccountNameChangeEmailToResource = 1;
		int32_t m_SendAccountNameChangeEmailToAdmin = 1;
	};
}
