/*
 * Brings the framework up once per process and keeps its thread register current afterwards. The
 * early start claims g_StartState, and the second step picks the module handle, builds the runtime
 * object, registers the threads and raises the state twice. Thread attach polls that state before
 * it touches the slot index or the runtime object, so both must be ready before the first raise.
 * The entry points for the C run time go through the same claim and flags, so they fall through
 * when the work is done.
 */
#include "vel/runtime/start/runtime_start.h"

#include <tlhelp32.h>

#include "vel/core/system/system.h"
#include "vel/runtime/crash/exception_filter.h"
#include "vel/runtime/start/exit_guard.h"
#include "vel/runtime/start/fls_emulator.h"
#include "vel/runtime/start/import_patch.h"
#include "vel/runtime/start/kernel32_compat.h"
#include "vel/runtime/start/loader_lock.h"
#include "vel/runtime/start/processor_check.h"
#include "vel/runtime/start/process_layout.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_windows.h"
#include "vel/runtime/threads/thread_storage.h"

namespace NMSVCRuntime
{
	namespace
	{
		// The start state is claimed by compare-and-swap, which the counter type does not offer.
		static_assert(sizeof(g_StartState) == sizeof(int64_t));
		bool fg_ClaimStart() noexcept
		{
			// The exchange overwrites this local with the value it found when it fails; only the
			// success flag is used.
			int64_t Expected = mc_StartState_NotStarted;
			return __atomic_compare_exchange_n(reinterpret_cast<int64_t *>(&g_StartState), &Expected, mc_StartState_Claimed, false, __ATOMIC_SEQ_CST,
				__ATOMIC_SEQ_CST);
		}

		NVel::CThreadStorageContext *fg_GetContext() noexcept
		{
			CSystemWindows *pRuntime = fg_GetRuntimeObject();
			return pRuntime ? &pRuntime->f_GetThreadStorageContext() : nullptr;
		}

		void fg_RegisterThread(NVel::umint _ThreadId, NVel::umint _CreatorId)
		{
			if (NVel::CThreadStorageContext *pContext = fg_GetContext())
				pContext->f_ThreadAttach(_ThreadId, _CreatorId);
		}

		// Adapts the helper's callback to fg_RegisterThread: the context is the address of the
		// creator's identifier, which must stay valid while the helper enumerates.
		void fg_RegisterEnumeratedThread(void *_pCreatorId, uint32_t _ThreadId)
		{
			fg_RegisterThread(_ThreadId, *static_cast<NVel::umint *>(_pCreatorId));
		}

		// The image's TLS callback list, from the own module's TLS directory.
		void *fg_GetTlsCallbackList() noexcept
		{
			auto *pBase = reinterpret_cast<uint8_t *>(g_hOwnModule);
			if (!pBase)
				return nullptr;
			IMAGE_DATA_DIRECTORY const &TlsDirectory = NPrivate::fg_GetImageDirectory(g_hOwnModule, IMAGE_DIRECTORY_ENTRY_TLS);
			if (TlsDirectory.VirtualAddress == 0)
				return nullptr;
			auto const *pTls = reinterpret_cast<IMAGE_TLS_DIRECTORY64 const *>(pBase + TlsDirectory.VirtualAddress);
			// The directory entry holds an offset from the image base, but AddressOfCallBacks is
			// already a full address, so the base is not added again.
			return reinterpret_cast<void *>(pTls->AddressOfCallBacks);
		}
	}

	bool fg_RuntimeStartEarly(void *_pReserved, HMODULE _hModule)
	{
		// A losing caller returns at once and does not wait for the winner, so false does not mean
		// that start-up has finished.
		if (!fg_ClaimStart())
			return false;

		if (!NVel::NSys::fg_CheckProcessorRequirements())
			NVel::NSys::fg_FailProcessorRequirements();

		fg_PatchKernel32Cells();
		// This C run time keeps no encoded exit-table bounds and no security cookie: nothing to set up.
		fg_InitLoaderLockProbe();

		fg_RuntimeStart(_pReserved, _hModule);
		return true;
	}

	// Expects the state at 1: the two increments below take it to 2 and then 3.
	int32_t fg_RuntimeStart(void *_pReserved, HMODULE _hModule)
	{
		// Comes first because fg_RegisterExistingThreads reads the ntdll handle and the OS version
		// that this fills.
		fg_ResolveOptionalFunctions();

		HMODULE hImage = static_cast<HMODULE>(NVel::NSys::NLayout::fg_GetProcessBlock()->m_pImageBase);
		// A null handle, or the process image's own, means the program itself; a different one
		// means this code runs inside a loaded module.
		if (_hModule && _hModule != hImage)
		{
			g_bIsModule = 1;
			g_hOwnModule = _hModule;
		}
		else
		{
			g_bIsModule = 0;
			g_hOwnModule = hImage;
		}

		if (!g_bRuntimeInitialised)
			fg_RuntimeInit();

		fg_SwitchToFlsEmulator();

		// The starting thread has no known creator and gets 0; the threads found next name it as
		// theirs.
		fg_RegisterThread(GetCurrentThreadId(), 0);
		fg_RegisterExistingThreads();
		// Raising 1 to 2 releases the threads that poll in fg_RuntimeThreadAttach, so it must stay
		// after fg_RuntimeInit and the registrations.
		g_StartState.f_FetchAdd(1);

		CCrashHandler::fs_InstallCrashHandling(fg_GetRuntimeObject());

		int32_t Result = NVel::NSys::fg_StartupHook(nullptr, fg_GetTlsCallbackList());
		g_StartState.f_FetchAdd(1);
		return Result;
	}

	void fg_RuntimeInit()
	{
		if (g_bRuntimeInitEntered)
			return;
		// Both flags are set before the work, so a nested call from a step below returns instead
		// of starting over. They say that the init has begun, not that it is complete.
		g_bRuntimeInitEntered = 1;
		g_bRuntimeInitialised = 1;

		fg_InitSystemInformation();
		g_RuntimeSlotIndex = NVel::NSys::fg_Thread_AllocStorage();

		// A failed patch leaves that hook out; the C run time's exit hooks still guard the exit.
		fg_PatchImport("ExitProcess", reinterpret_cast<void *>(&fg_ExitProcessHook), &g_pSavedExitProcess);
		fg_PatchImport("TerminateProcess", reinterpret_cast<void *>(&fg_TerminateProcessHook), &g_pSavedTerminateProcess);

		// The timer context links its thread's event into its wake event when it is built.
		CSystemWindows *pRuntime = fg_ConstructRuntimeObject();
		pRuntime->f_InitPaths();
		pRuntime->f_Init();

		if (g_ModuleLoadCounter.f_Load() == -1)
			CCrashHandler::fs_InstallVectoredHandler(pRuntime);
	}

	// Tries three ways in turn: a stack test that shows there is nothing to do, the helper
	// module's enumeration, then a system thread snapshot.
	void fg_RegisterExistingThreads()
	{
		NVel::umint CreatorId = GetCurrentThreadId();

		// Still inside the initial loader run: no other thread can exist yet.
		void *Frames[64];
		// Systems before version 6 accept fewer frames per capture.
		ULONG nMaxFrames = g_OSVersion.dwMajorVersion < 6 ? 63 : 64;
		USHORT nFrames = RtlCaptureStackBackTrace(0, nMaxFrames, Frames, nullptr);
		if (nFrames > 0 && g_hNtdll)
		{
			auto LoaderStart = reinterpret_cast<NVel::umint>(GetProcAddress(g_hNtdll, "LdrInitializeThunk"));
			auto Outermost = reinterpret_cast<NVel::umint>(Frames[nFrames - 1]);
			// The last captured frame is the outermost. With LdrInitializeThunk at 0x1000, a
			// return address of 0x1010 is 16 bytes in and counts as the loader run; 0x1020 is 32
			// bytes in and does not. A stack deeper than the capture limit fails the test and goes
			// on to the enumeration.
			if (LoaderStart && Outermost >= LoaderStart && Outermost - LoaderStart < 32)
				return;
		}

		HMODULE hHelper = GetModuleHandleA("VelHelper_x64.dll");
		if (hHelper && hHelper != g_hOwnModule)
		{
			auto fEnum = reinterpret_cast<FEnumProcessThreads>(reinterpret_cast<void *>(GetProcAddress(hHelper, "fg_EnumProcessThreads")));
			if (fEnum)
			{
				fEnum(&fg_RegisterEnumeratedThread, &CreatorId);
				return;
			}
		}

		// A thread snapshot covers the whole system whatever process identifier is passed, hence
		// the owner test in the loop.
		HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, GetCurrentProcessId());
		if (hSnapshot == INVALID_HANDLE_VALUE)
			return;
		DWORD ProcessId = GetCurrentProcessId();
		THREADENTRY32 Entry;
		Entry.dwSize = sizeof(Entry);
		static_assert(sizeof(THREADENTRY32) == 28);
		for (BOOL bMore = Thread32First(hSnapshot, &Entry); bMore; bMore = Thread32Next(hSnapshot, &Entry))
		{
			// The owner field is the fourth 32-bit field and ends at byte 16, so a smaller
			// returned size means it was not filled in. The creator is already registered.
			if (Entry.dwSize >= 16 && Entry.th32OwnerProcessID == ProcessId && Entry.th32ThreadID != CreatorId)
				fg_RegisterThread(Entry.th32ThreadID, CreatorId);
			// The call may have stored a smaller size, and the next one reads this field as the
			// room available.
			Entry.dwSize = sizeof(Entry);
		}
		CloseHandle(hSnapshot);
	}

	void fg_RuntimeStartFromCrt()
	{
		fg_RuntimeStartEarly(nullptr, nullptr);
	}

	void fg_RuntimeInitFromCrt()
	{
		if (!g_bRuntimeInitialised)
			fg_RuntimeInit();
	}

	void fg_RuntimeCrtStarted()
	{
		if (g_StartState.f_Load() == mc_StartState_Finished && !g_bIsModule)
			CCrashHandler::fs_InstallCrashHandling(fg_GetRuntimeObject());
	}

	void fg_RuntimeThreadAttach() noexcept
	{
		// Tested before the wait, so a thread that starts after the teardown leaves without
		// touching the runtime object.
		if (__atomic_load_n(&g_bTornDown, __ATOMIC_ACQUIRE))
			return;
		while (g_StartState.f_Load() < mc_StartState_Registered)
			Sleep(1);
		NVel::umint RuntimeSlot = g_RuntimeSlotIndex;
		NVel::umint CreatorId = 0;
		// An index outside the expansion slots, such as the initial mc_NoRuntimeSlot, leaves the
		// creator at 0.
		if (RuntimeSlot < NVel::NSys::NLayout::mc_nExpansionSlots)
			CreatorId = reinterpret_cast<NVel::umint>(NVel::NSys::fg_Thread_GetStorage(RuntimeSlot));
		try
		{
			fg_RegisterThread(GetCurrentThreadId(), CreatorId);
		}
		catch (...)
		{
			// A thread that cannot be registered now gets its values on first use.
		}
	}

	void fg_RuntimeThreadDetach() noexcept
	{
		// Runs even after the teardown and in a module; the unregistering below is skipped in both
		// cases.
		CFlsEmulator::fs_ThreadDetach();
		if (__atomic_load_n(&g_bTornDown, __ATOMIC_ACQUIRE) || g_bIsModule)
			return;
		// The function is noexcept, so an exception that got out would end the whole process over
		// one thread's exit.
		try
		{
			if (NVel::CThreadStorageContext *pContext = fg_GetContext())
				pContext->f_ThreadDetach();
		}
		catch (...)
		{
		}
	}
}

namespace NVel::NSys
{
	// Ignores its arguments. fg_RuntimeStart passes the 1 on, and fg_RuntimeStartEarly drops it.
	int32_t fg_StartupHook(void *_pReserved, ...)
	{
		return 1;
	}
}
