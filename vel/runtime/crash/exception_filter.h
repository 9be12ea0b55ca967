#pragma once

// Crash handling: the process's unhandled-exception filter (kept installed by a poller thread and the
// DLL-load notification against libraries that replace it), the vectored handler, the terminate
// handler for C++ exceptions that reach std::terminate, and the one entry through which every crash
// report runs. Reports run one at a time, on a thread of their own once start-up has finished, and
// are counted while in flight so that the deadlock detector stays quiet meanwhile.

#include <cstdint>

#include <windows.h>

#include "vel/core/threads/thread.h"
#include "vel/core/types.h"
#include "vel/core/containers/vector.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

class CSystemWindows;

namespace NMSVCRuntime
{
	using CReportPathList = NVel::NContainer::TCVector<NVel::NStr::CMStr>;

	// Exit code of a process that a crash report ends.
	inline constexpr uint32_t mc_ExitCodeCrashReport = 201;

	// Exception codes the crash handling tells apart.
	inline constexpr uint32_t mc_ExceptionCode_GccThrow = 0x20474343;     // libgcc's RaiseException for a throw
	inline constexpr uint32_t mc_ExceptionCode_MsvcThrow = 0xE06D7363;    // the compiler-neutral C++ throw record
	inline constexpr NVel::umint mc_MsvcThrowMagic = 0x19930520;
	inline constexpr uint32_t mc_ExceptionCode_AccessViolation = 0xC0000005;
	inline constexpr uint32_t mc_ExceptionCode_Breakpoint = 0x80000003;

	// One report: what its caller hands to the writer. The strings and the list belong to the caller.
	struct CReportRecord
	{
		NVel::NStr::CMStr const *m_pMessage = nullptr;       // shown first; empty for faults
		NVel::NStr::CMStr const *m_pSecondText = nullptr;    // appended at the end of the crash log
		EXCEPTION_POINTERS *m_pException = nullptr;
		CReportPathList *m_pPathList = nullptr;             // receives the written files; changes the outcome
		int32_t m_bAsk = 0;                                   // the user may be told and asked

		// Taken on the raising thread by the report entry: the writer may run on another thread.
		uint32_t m_RaisingThreadId = 0;
		NVel::umint m_StackBase = 0;
		NVel::umint m_StackLimit = 0;
	};

	// Is the message of a record empty (null counts as empty).
	inline bool fg_IsReportTextEmpty(NVel::NStr::CMStr const *_pText) noexcept
	{
		return !_pText || _pText->f_IsEmpty();
	}

	class CCrashHandler
	{
	public:
		// How long the report entry waits for the report thread to begin, and then for the whole
		// report. A report thread that has not begun by then is abandoned and the report written on
		// the raising thread; a report that is not done by then ends the process (exit code 201).
		static constexpr double mc_ReportThreadStartSeconds = 10.0;
		static constexpr double mc_ReportSeconds = 600.0;

		// The poller's pace: every 5 s without DLL notifications; 40 quick re-installs 25 ms apart
		// after each notification.
		static constexpr double mc_PollSeconds = 5.0;
		static constexpr double mc_QuickPollSeconds = 0.025;
		static constexpr int64_t mc_QuickPollCredits = 40;

		static constexpr char const *mc_pReportThreadName = "DumpExceptionsThread";
		static constexpr char const *mc_pPollerThreadName = "Vel_Runtime_ExceptionFilterPoller";

		using FSetSharedReportText = void (*)(int32_t _Which, char const *_pText);
		// Replaces the report writer (tests of the entry itself); null restores the real one.
		using FWriteReport = int32_t (*)(CReportRecord &_Record, NVel::NThread::CThread *_pThread);

		// Start-up, once: runtime clock, shared report-text function through the atoms, the filter, the
		// DLL-load notification or else the poller, the terminate handler. A module that is not the main
		// image only reads the shared function.
		static void fs_InstallCrashHandling(CSystemWindows *_pRuntime);
		// The vectored handler (never the callback-unwind fix under Wine).
		static void fs_InstallVectoredHandler(CSystemWindows *_pRuntime);
		// Teardown: stops the poller and ends the DLL-load notification. Idempotent.
		static void fs_StopCrashHandling() noexcept;

		// The single report entry: -1 continue execution, 0 continue search; returns only if the
		// process was not ended.
		static int32_t fs_ReportException(EXCEPTION_POINTERS *_pException, NVel::NStr::CMStr const *_pMessage,
			NVel::NStr::CMStr const *_pSecondText, CReportPathList *_pPathList, int32_t _bAsk);
		// A report from ordinary code: an access-violation record (write to address 0) at the caller.
		static void fs_RaiseReport(NVel::NStr::CMStr const &_Message, NVel::NStr::CMStr const &_SecondText, CReportPathList *_pPathList,
			int32_t _bAsk);
		// One report fewer in flight; at zero the deadlock detector's heartbeat restarts.
		static void fs_LeaveReport() noexcept;

		// The function published through the atoms: sets report text 1 (_Which non-zero) or 0.
		static void fs_SetSharedReportText(int32_t _Which, char const *_pText);
		// The process-wide shared function as installation found or published it; null before.
		static FSetSharedReportText fs_GetSharedReportTextFunction() noexcept;
		// Report texts 0 and 1 (copies), for tests and diagnostics.
		static NVel::NStr::CStrNonTracked fs_GetReportText(int32_t _Which);

		// LdrRegisterDllNotification's callback.
		static void __stdcall fs_DllNotification(uint32_t _Reason, void const *_pData, void *_pContext);

		// The process-wide count of reports in flight, shared with every framework module through the
		// "VelDeadLockAtom" atoms (found, or made on the process heap).
		static int64_t *fs_GetReportsInFlightCounter() noexcept;
		// When the last report in flight ends and the runtime clock is calibrated, the runtime object's
		// deadlock detector restarts its heartbeat and this hook (null: none) is called. Returns the
		// previous hook.
		using FReportsEnded = void (*)();
		static FReportsEnded fs_SetReportsEndedHook(FReportsEnded _fHook) noexcept;

		// State, for tests.
		static bool fs_IsPolling() noexcept;
		static int64_t fs_GetQuickPollCredits() noexcept;
		static bool fs_IsPollerStarted() noexcept;
		static void *fs_GetPreviousFilter() noexcept;
		static void *fs_GetVectoredHandler() noexcept;
		static FWriteReport fs_SetWriteReport(FWriteReport _fWrite) noexcept;
		// Replaces the two report-thread bounds (tests); negative values restore the defaults.
		static void fs_SetReportWaitBounds(double _StartSeconds, double _ReportSeconds) noexcept;

		// A 64-bit value published as the atom "<prefix>" and one atom "<prefix>{i}" for every set bit i.
		// Reading gives 0 for bits whose atom is missing.
		static bool fs_AtomExists(wchar_t const *_pName) noexcept;
		static void fs_PublishAddressAtoms(wchar_t const *_pPrefix, uint64_t _Value) noexcept;
		static uint64_t fs_ReadAddressAtoms(wchar_t const *_pPrefix) noexcept;

		// One poller pass (the poller thread's loop body): re-installs the filter when polling or while
		// credits remain, and returns how long to wait next in seconds (negative: without limit).
		static double fs_PollOnce() noexcept;
	};

	// The process's unhandled-exception filter.
	LONG WINAPI fg_UnhandledExceptionFilter(EXCEPTION_POINTERS *_pException);
	// The two vectored handlers: both return 0 (continue search).
	LONG WINAPI fg_VectoredThrowObserver(EXCEPTION_POINTERS *_pException);
	LONG WINAPI fg_VectoredCallbackUnwindFix(EXCEPTION_POINTERS *_pException);
	// Offered every C++ throw that passes the vectored handler on the calling thread; null: none.
	using FThrowObserver = void (*)(EXCEPTION_POINTERS *_pException);
	FThrowObserver fg_SetThreadThrowObserver(FThrowObserver _fObserver) noexcept;
	// std::terminate's handler: the exception in flight (if any) as a crash report, then the handler
	// that was there before.
	[[noreturn]] void fg_TerminateHandler();

	// Ends the process at once with the crash exit code, through the saved TerminateProcess entry when
	// start-up saved one.
	[[noreturn]] void fg_EndProcessAfterReport() noexcept;
}
