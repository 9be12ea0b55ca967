#pragma once

// The service host's process-wide records: one set per process, shared by the host's functions and
// the tray window. Only the host's own files include this.

#include <windows.h>

#include "appobjects/service/service.h"
#include "vel/core/threads/mutual.h"

namespace NQEService
{
	struct CServiceRecords
	{
		CQEService *m_pService = nullptr;
		CQEService::CStr m_ServiceName;
		CQEService::CStr m_DisplayName;
		CQEService::CStr m_Description;
		CQEService::CDependencies m_Dependencies;
		SERVICE_STATUS_HANDLE m_hStatus = nullptr;
		SERVICE_STATUS m_Status = {};
		CQEService::CPlatform m_Platform;
		uint32_t m_StopDeadline = CQEService::mc_StopDeadline;
		// The service-status lock: the status record, its reports and the records above.
		NVel::NThread::CMutual m_StatusLock;
	};

	CServiceRecords &fg_GetServiceRecords() noexcept;
}
