/*
 * Decides whether the process may end now and runs the teardown when it may. Two flags, one for
 * ExitProcess and one for the C run time's exit, stay clear until they are explicitly set; an exit
 * before that is reported and the process terminated through the saved system function, which
 * bypasses the hook. Once allowed, fg_CrtDoExitHook destroys the early static objects and
 * fg_CrtExitProcessHook then does the rest, with g_bTornDown keeping a second pass out.
 */
#include "vel/runtime/start/exit_guard.h"

#include "vel/core/system/static_object_registry.h"
#include "vel/core/system/system.h"
#include "vel/runtime/crash/exception_filter.h"
#include "vel/format/format.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_windows.h"
#include "vel/runtime/threads/thread_storage.h"

namespace NMSVCRuntime
{
	namespace
	{
		using CMessage = NVel::NStr::TCStrImp_Fixed<char, 128>;

		// The exit code as a signed 32-bit number, as the system's caller meant it.
		CMessage fg_ExitCodeMessage(char const *_pPattern, UINT _ExitCode) noexcept
		{
			// For example, 0xFFFFFFFF is printed as -1 and 0xC0000005 as -1073741819.
			int32_t Code = int32_t(_ExitCode);
			NVel::NStr::TCFormat<CMessage> Format(_pPattern);
			Format.f_AddArgument(Code);
			return Format.f_GetStr();
		}

		// Both C run-time exit hooks: an exit before main returned is reported and ends with 541.
		void fg_GuardDestruction() noexcept
		{
			if (__atomic_load_n(&g_bDestructionAllowed, __ATOMIC_ACQUIRE))
				return;
			fg_RaiseExitGuardReport("Invalid destruction sequence");
			fg_TerminateOwnProcess(mc_ExitCodeInvalidDestruction);
		}

		// The system's function as it was before the hook went in (the hook itself would report).
		decltype(&TerminateProcess) fg_SavedTerminateProcess() noexcept
		{
			// While no entry has been saved, the import itself is used.
			auto fTerminate = reinterpret_cast<decltype(&TerminateProcess)>(__atomic_load_n(&g_pSavedTerminateProcess, __ATOMIC_ACQUIRE));
			return fTerminate ? fTerminate : &TerminateProcess;
		}

		bool fg_IsRuntimeLive() noexcept
		{
			// False before the runtime is set up and after its teardown; the exit hooks then leave
			// the registry alone.
			return g_bRuntimeInitialised && !__atomic_load_n(&g_bTornDown, __ATOMIC_ACQUIRE);
		}
	}

	void fg_RaiseExitGuardReport(char const *_pMessage) noexcept
	{
		try
		{
			CReportPathList PathList;
			CCrashHandler::fs_RaiseReport(NVel::NStr::CMStr(_pMessage), NVel::NStr::CMStr(), &PathList, 1);
		}
		catch (...)
		{
			// The guard's termination follows in any case.
		}
	}

	void fg_SetExitProcessAllowed() noexcept
	{
		__atomic_store_n(&g_bExitProcessAllowed, 1, __ATOMIC_RELEASE);
	}

	void fg_SetDestructionAllowed() noexcept
	{
		__atomic_store_n(&g_bDestructionAllowed, 1, __ATOMIC_RELEASE);
	}

	void fg_TerminateOwnProcess(uint32_t _ExitCode) noexcept
	{
		fg_SavedTerminateProcess()(GetCurrentProcess(), _ExitCode);
		// Keeps the promise not to return, even if the termination call does.
		for (;;)
			Sleep(INFINITE);
	}

	void WINAPI fg_ExitProcessHook(UINT _ExitCode)
	{
		if (!__atomic_load_n(&g_bExitProcessAllowed, __ATOMIC_ACQUIRE))
		{
			CMessage Message = fg_ExitCodeMessage("ExitProcess was called with exit code {}", _ExitCode);
			fg_RaiseExitGuardReport(Message.f_GetStr());
			// Keeps the caller's exit code, unlike an early C run-time exit, which ends with 541.
			fg_TerminateOwnProcess(_ExitCode);
		}
		auto fExit = reinterpret_cast<decltype(&ExitProcess)>(__atomic_load_n(&g_pSavedExitProcess, __ATOMIC_ACQUIRE));
		if (!fExit)
			fExit = &ExitProcess;
		fExit(_ExitCode);
		for (;;)
			Sleep(INFINITE);
	}

	BOOL WINAPI fg_TerminateProcessHook(HANDLE _hProcess, UINT _ExitCode)
	{
		// Only the pseudo-handle is recognised; a real handle to the own process passes unreported.
		if (_hProcess == GetCurrentProcess())
		{
			CMessage Message = fg_ExitCodeMessage("TerminateProcess was called with exit code {}", _ExitCode);
			fg_RaiseExitGuardReport(Message.f_GetStr());
		}
		return fg_SavedTerminateProcess()(_hProcess, _ExitCode);
	}

	void fg_CrtDoExitHook()
	{
		fg_GuardDestruction();
		if (!fg_IsRuntimeLive())
			return;
		NVel::fg_GetStaticObjectRegistry().f_DestroyEarly();
		NVel::NPrivate::fg_SystemTrace("EarlyStaticObjects", false);
	}

	void fg_CrtExitProcessHook()
	{
		fg_GuardDestruction();
		if (!fg_IsRuntimeLive())
			return;
		// Runtime threads stop first, as they could still be using the static objects destroyed
		// below.
		CSystemWindows *pRuntime = fg_GetRuntimeObject();
		if (pRuntime)
			pRuntime->f_StopRuntimeThreads();
		// Set before the objects go, so an exit hook entered again from a destructor returns
		// early.
		__atomic_store_n(&g_bTornDown, 1, __ATOMIC_RELEASE);

		NVel::fg_GetStaticObjectRegistry().f_DestroyAll();
		NVel::NPrivate::fg_SystemTrace("StaticObjects", false);

		if (fg_ReleaseRuntimeObjectUser())
		{
			NVel::umint RuntimeSlot = g_RuntimeSlotIndex;
			if (RuntimeSlot != mc_NoRuntimeSlot)
			{
				// Cleared before the slot is freed, so the global never names a freed slot.
				g_RuntimeSlotIndex = mc_NoRuntimeSlot;
				NVel::NSys::fg_Thread_FreeStorage(RuntimeSlot);
			}
			NVel::NPrivate::fg_SystemTrace("RuntimeSlot", false);
		}
	}
}
