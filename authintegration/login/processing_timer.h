#pragma once

// A scope timer over one handler: when the scope took longer than its limit, one line
// "Processing of 'label' took excessive time: S seconds." goes to the integration log. A login whose
// directory steps run aside (login_checks.h) is timed from its packet to its answer the same way.

#include <windows.h>

#include <cstdio>

#include "authintegration/services/integration_services.h"

namespace NAuthIntegration
{
	// Logs the line when the time since _StartCounter (QueryPerformanceCounter) is over the limit.
	inline void fg_LogProcessingTime(ICIntegrationServices &_Services, char const *_pLabel, double _Limit, LONGLONG _StartCounter)
	{
		LARGE_INTEGER Now;
		LARGE_INTEGER Frequency;
		QueryPerformanceCounter(&Now);
		QueryPerformanceFrequency(&Frequency);
		double Seconds = double(Now.QuadPart - _StartCounter) / double(Frequency.QuadPart);
		if (Seconds <= _Limit)
			return;
		char Text[64];
		snprintf(Text, sizeof(Text), "%.10f", Seconds);
		// The line's readers know this text: keep it as it is.
		_Services.f_Log(NVel::NStr::CStr("Processing of '") + _pLabel + "' took excessive time: " + Text + " seconds.\r\n");
	}

	inline LONGLONG fg_ProcessingCounter()
	{
		LARGE_INTEGER Now;
		QueryPerformanceCounter(&Now);
		return Now.QuadPart;
	}

	class CLoginProcessingTimer
	{
	public:
		CLoginProcessingTimer(ICIntegrationServices &_Services, char const *_pLabel, double _Limit)
			: m_Services(_Services)
			, m_pLabel(_pLabel)
			, m_Limit(_Limit)
			, m_Start(fg_ProcessingCounter())
		{
		}
		~CLoginProcessingTimer()
		{
			fg_LogProcessingTime(m_Services, m_pLabel, m_Limit, m_Start);
		}
		CLoginProcessingTimer(CLoginProcessingTimer const &) = delete;
		CLoginProcessingTimer &operator=(CLoginProcessingTimer const &) = delete;

	private:
		ICIntegrationServices &m_Services;
		char const *m_pLabel;
		double m_Limit;
		LONGLONG m_Start;
	};
}
