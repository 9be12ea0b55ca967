#pragma once

// The integration object of this build. The worker proper (server session, LDAP, synchronisation,
// reports) is not part of it yet: this object reads the settings at every start and resume, logs what
// it read (secrets masked) or why the file does not parse, says plainly that the worker is missing,
// and then waits for its stop. While the settings file does not parse it is read again on each cycle
// once it has changed.
//
// Its log lines have the integration log's form ("2012-03-04 05:06:07.089: text") and go to the
// framework logger and, when run as a program, to standard output. Lines logged before the
// run-as-program flag is set are kept for the current run and written out when it is set.

#include "authintegration/program/integration_object.h"
#include "authintegration/settings/settings_source.h"
#include "vel/core/containers/vector.h"
#include "vel/core/threads/mutual.h"

namespace NAuthIntegration
{
	class CIntegrationPlaceholder final : public CIntegrationObject
	{
	public:
		static constexpr char const *mc_pThreadName = "VX_AuthIntegration";
		// Fixed text: tests and operators look for it.
		static constexpr char const *mc_pNotBuilt =
			"The integration worker is not part of this build yet: no server login, LDAP connection, synchronisation or report mail takes place.";
		// Seconds between two cycles.
		static constexpr double mc_CyclePeriod = 0.1;

		explicit CIntegrationPlaceholder(CIntegrationContext const &_Context);
		~CIntegrationPlaceholder() override;

		static CIntegrationObject *fs_Create(CIntegrationContext const &_Context);

		NVel::mint f_ThreadMain() override;
		NVel::NStr::CStr f_GetThreadName() override;
		char const *f_GetThreadNameText() override;
		void f_SetRunAsProgram(bool _bRunAsProgram) override;

		// The integration log line of a text at the current local time (trailing blanks, tabs, line
		// ends and backspaces removed, "\r\n" added).
		static CStr fs_MakeLogLine(CStr const &_Text);

	private:
		void fp_Log(CStr const &_Text);
		void fp_ReportSettings(CSettingsSource::EOutcome _Outcome);

		CIntegrationContext m_Context;
		CSettingsSource m_Settings;
		NVel::NThread::CMutual m_LogLock;
		bool m_bRunAsProgram = false;
		CStrVector m_RunLines;
	};
}
