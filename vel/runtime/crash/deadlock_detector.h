#pragma once

// The deadlock detector watches a heartbeat: code that must stay responsive calls f_ResetHeartbeat
// regularly, and the detector's thread checks every 2 s how old the heartbeat is. Past the timeout the
// user is asked whether to keep waiting or to create an error report; a service gets the report at
// once. Time in which the detector's own loop was held up (the machine slept, the process was
// suspended) does not count. While any framework module of the process has a crash report in flight,
// the detector neither asks nor reports.
//
// The count of reports in flight is shared by all framework modules of the process through the local
// atom table: "VelDeadLockAtom" marks that it exists, and "VelDeadLockAtom{i}" exists exactly when bit
// i of its address is 1.

#include <cstdint>

#include "vel/core/threads/event_aggregate.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/threads/thread.h"
#include "vel/core/types.h"
#include "vel/runtime/system/runtime_access.h"
#include "vel/runtime/time/time.h"
#include "vel/str/str.h"

namespace NVel::NSystem
{
	class CDeadlockDetector : public NThread::CThread
	{
	public:
		using CMutual = NThread::CMutual;

		static constexpr char const *mc_pThreadName = "Vel_Runtime_DeadlockDetector";
		// Seconds between two passes of the loop (divided by the clock-rate factor).
		static constexpr double mc_PassSeconds = 2.0;

		CDeadlockDetector();
		~CDeadlockDetector() override;

		// The stall limit in seconds; set before f_Start.
		void f_SetTimeout(double _Seconds) noexcept
		{
			m_Timeout = _Seconds;
		}
		double f_GetTimeout() const noexcept
		{
			return m_Timeout;
		}
		// The runtime object's view: display name, is-service flag, report raising.
		void f_SetRuntimeAccess(NSys::CRuntimeAccess const &_Access) noexcept
		{
			m_Access = _Access;
		}

		// Heartbeat = now; the allowance for held-up passes starts again.
		void f_ResetHeartbeat() noexcept;
		// True when the heartbeat is at least half the timeout old.
		bool f_IsStalled() noexcept;

		// The process-wide count of reports in flight (null in a detector that has none).
		int64_t *f_GetReportsInFlight() const noexcept
		{
			return m_pReportsInFlight;
		}

		mint f_ThreadMain() override
		{
			return fp_Run();
		}
		NStr::CStr f_GetThreadName() override;

		// True: keep waiting; false: create an error report.
		virtual bool f_AskUser(NStr::CStrNonTracked const &_Title, NStr::CStrNonTracked const &_Text) = 0;

		// The question's title and text for an application name.
		static NStr::CStrNonTracked fs_GetTitle(NStr::CStrNonTracked const &_ApplicationName);
		static NStr::CStrNonTracked fs_GetText(NStr::CStrNonTracked const &_ApplicationName);

		// A gap between two passes longer than this counts as the loop being held up: half the timeout,
		// but never less than one and a half of the loop's own pass (a shorter timeout would take every
		// ordinary pass for a hold-up and never see a stall).
		static double fs_HeldUpSeconds(double _Timeout, double _Rate) noexcept;

	protected:
		NThread::CEventAutoResetAggregate m_WakeEvent;
		double m_Timeout = 0.0;
		int64_t *m_pReportsInFlight = nullptr;
		CMutual m_Lock;
		NTime::CTime m_Heartbeat;
		NTime::CTime m_LastPass;
		NTime::CTime m_Allowance = NTime::CTime(NTime::mc_MaxSpanSeconds + 1, 0);
		NSys::CRuntimeAccess m_Access;

	private:
		void fp_OnStall();
		mint fp_Run();
	};
}

namespace NVel::NSys
{
	class CWindowsDeadlockDetector : public NSystem::CDeadlockDetector
	{
	public:
		// The application's own question (null unless the application sets it): non-zero creates an error
		// report, 0 keeps waiting. Replaces the dialog.
		using FAskFunction = int32_t (*)(CWindowsDeadlockDetector *_pDetector, NStr::CStrNonTracked const &_Title, NStr::CStrNonTracked const &_Text);

		static constexpr char const *mc_pAtomName = "VelDeadLockAtom";

		// Dialog results and controls.
		static constexpr intptr_t mc_ResultKeepWaiting = 1;
		static constexpr intptr_t mc_ResultCreateReport = 335;
		static constexpr intptr_t mc_ResultNoMemory = -1;
		static constexpr int32_t mc_IdText = 200;
		static constexpr int32_t mc_IdContinue = 201;
		static constexpr int32_t mc_IdCreateReport = 202;
		static constexpr uint32_t mc_TimerMilliseconds = 100;
		// The template block: at least this, more when the texts need it.
		static constexpr umint mc_TemplateSize = 2048;

		// Finds the shared count of reports in flight, or creates and publishes it.
		CWindowsDeadlockDetector();
		~CWindowsDeadlockDetector() override;

		bool f_AskUser(NStr::CStrNonTracked const &_Title, NStr::CStrNonTracked const &_Text) override;

		void f_SetAskFunction(FAskFunction _fAsk) noexcept
		{
			m_fAskFunction = _fAsk;
		}

		// Null while no dialog is shown.
		void *f_GetDialogWindow() const noexcept
		{
			return __atomic_load_n(&m_hDialog, __ATOMIC_ACQUIRE);
		}

		// 1 keep waiting, 335 create an error report, -1 no memory for the template.
		static intptr_t fs_ShowDialog(CWindowsDeadlockDetector *_pDetector, NStr::CStrNonTracked const &_Text, NStr::CStrNonTracked const &_Caption);
		static intptr_t __stdcall fs_DialogProc(void *_hWindow, uint32_t _Message, uintptr_t _wParam, intptr_t _lParam);

		// The dialog template in a zero-filled GlobalAlloc block (null when none could be had), its size
		// in o_Size: the dialog, "Continue waiting", "Create error report" and the text, in dialog units.
		static void *fs_BuildDialogTemplate(NStr::CStrNonTracked const &_Text, NStr::CStrNonTracked const &_Caption, umint &o_Size);

		// The shared counter: the address the atoms publish, or null when "VelDeadLockAtom" does not exist.
		static int64_t *fs_FindSharedCounter() noexcept;

	private:
		void *m_hDialog = nullptr;
		void *m_hFont = nullptr;
		FAskFunction m_fAskFunction = nullptr;
	};
}
