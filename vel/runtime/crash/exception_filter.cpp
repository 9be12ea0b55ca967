/*
 * Turns unhandled exceptions, calls of std::terminate and direct requests into crash reports, and
 * keeps the process's exception filter in place. Installation sets the filter and registers a
 * loader notification; a poller thread sets the filter again after library loads, or at intervals
 * where no notification is to be had. Filter, terminate handler and fs_RaiseReport meet in
 * fs_ReportException, which counts the report, takes one lock and writes on the raising thread or
 * on a thread made for it. The counter and the text setter are shared between the modules of the
 * process by spelling their addresses out as atom names.
 */
#include "vel/runtime/crash/exception_filter.h"

#include <windows.h>

#include <exception>
#include <new>

#include "vel/core/memory/exception.h"
#include "vel/format/format.h"
#include "vel/runtime/time/clock.h"
#include "vel/runtime/crash/crash_report.h"
#include "vel/runtime/start/loader_lock.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_windows.h"
#include "vel/runtime/threads/wait_handle.h"

using namespace NVel;

namespace NMSVCRuntime
{
	namespace
	{
		using FLdrRegisterDllNotification = LONG(NTAPI *)(ULONG _Flags, void *_fCallback, void *_pContext, void **o_pCookie);
		using FLdrUnregisterDllNotification = LONG(NTAPI *)(void *_pCookie);
		using CAtomName = NStr::TCStrImp_Fixed<wchar_t, 128>;

		constexpr wchar_t const *mc_pAssertAtom = L"VelAssertAtom";
		constexpr wchar_t const *mc_pDeadLockAtom = L"VelDeadLockAtom";

		// Runs fs_PollOnce and sleeps for as long as that asks. The sleep is on the thread's own
		// event, so a signal from fs_DllNotification cuts it short.
		class CFilterPoller : public NThread::CThread
		{
		public:
			// Stopped here, while the overrides still exist: once the base destructor runs,
			// virtual calls no longer reach this class.
			~CFilterPoller() override
			{
				f_Stop(true);
			}
			mint f_ThreadMain() override
			{
				while (f_GetState() != EState_StopRequested)
				{
					double Wait = CCrashHandler::fs_PollOnce();
					double Rate = NTime::fg_GetRuntimeClock().f_GetClockRateFactor();
					// A negative wait means there is nothing to poll for, so the thread sleeps
					// until it is signalled. A clock rate that is not positive is replaced by 1.0.
					DWORD Milliseconds = Wait < 0.0 ? INFINITE : NSys::fg_WaitMilliseconds(Wait, Rate > 0.0 ? Rate : 1.0);
					WaitForSingleObject(f_GetThreadEvent().f_GetSemaphoreHandle(), Milliseconds);
				}
				return 0;
			}
			NStr::CStr f_GetThreadName() override
			{
				return NStr::CStr(CCrashHandler::mc_pPollerThreadName);
			}
			char const *f_GetThreadNameText() override
			{
				return CCrashHandler::mc_pPollerThreadName;
			}
		};

		// Crash handling's own state. It is process-wide and never destroyed: filters, notifications and
		// the terminate handler may run at any point of the exit.
		struct CState
		{
			CCrashHandler::FSetSharedReportText m_fSharedReportText = nullptr;
			// The filter found at installation. Polling does not update it.
			void *m_pPreviousFilter = nullptr;
			void *m_pVectoredHandler = nullptr;
			// 1 while the filter must be set again at regular intervals; 0 once the loader
			// notification is available.
			int64_t m_bPoll = 1;
			// Quick polls still to do after a library notification; each poll uses up one.
			int64_t m_Credits = 0;
			int64_t m_bPollerStarted = 0;
			CFilterPoller *m_pPoller = nullptr;
			// Holds the notification cookie when no runtime object exists; see fg_CookieSlot.
			void *m_pCookie = nullptr;
			// Nonzero just while a report thread is writing, so that fs_ReportException can
			// recognise a fault of that very thread.
			uint32_t m_ReportThreadId = 0;
			std::terminate_handler m_fPreviousTerminate = nullptr;
			// May point to memory that another module of the process allocated and published.
			int64_t *m_pInFlight = nullptr;
			CCrashHandler::FReportsEnded m_fReportsEnded = nullptr;
			CCrashHandler::FWriteReport m_fWriteReport = nullptr;
			DWORD m_ObserverSlot = TLS_OUT_OF_INDEXES;
			// Set by the first terminate and not cleared again.
			int32_t m_bTerminating = 0;
			double m_StartSeconds = CCrashHandler::mc_ReportThreadStartSeconds;
			double m_ReportSeconds = CCrashHandler::mc_ReportSeconds;

			NThread::CMutual m_InstallLock;
			NThread::CMutual m_ReportLock; // used while no runtime object exists
			NThread::CMutual m_TextLocks[2];
			NStr::CStrNonTracked m_Texts[2];
		};

		// Built at compile time and never destroyed: a fault during the static destructors still finds it.
		union CStateHolder
		{
			// The constexpr constructor is what allows constinit below, so the state is usable
			// before any dynamic initialiser has run.
			constexpr CStateHolder()
				: m_State()
			{
			}
			// A union does not destroy its members by itself, so with this empty body the locks
			// and texts outlive the static destructors.
			~CStateHolder()
			{
			}
			CState m_State;
		};
		constinit CStateHolder g_StateHolder;
		CState &g_State = g_StateHolder.m_State;
		// The poller is constructed in place here, which needs no heap and registers no destructor
		// for the exit.
		alignas(CFilterPoller) unsigned char g_PollerStorage[sizeof(CFilterPoller)];

		// Takes the filter back if other code has replaced it. The replaced filter is dropped, not
		// kept as the previous one.
		void fg_SetFilter() noexcept
		{
			SetUnhandledExceptionFilter(&fg_UnhandledExceptionFilter);
		}

		// The prefix followed by the bit number in decimal: bit 12 of the counter's address gives
		// "VelDeadLockAtom12".
		CAtomName fg_BitAtomName(wchar_t const *_pPrefix, int32_t const &_iBit) noexcept
		{
			NStr::TCFormat<CAtomName> Format(L"{}{}");
			Format.f_AddArgument(_pPrefix);
			Format.f_AddArgument(_iBit);
			return Format.f_GetStr();
		}

		// The exchange lets one caller through, so the thread is not started twice. A failed start
		// clears the flag again, which leaves the next notification free to retry. Without a
		// poller object, as in a module, nothing happens.
		void fg_StartPoller() noexcept
		{
			if (!g_State.m_pPoller || __atomic_exchange_n(&g_State.m_bPollerStarted, 1, __ATOMIC_ACQ_REL))
				return;
			try
			{
				g_State.m_pPoller->f_Start(NThread::CThread::mc_PriorityNormal, 0);
			}
			catch (NException::CExceptionBase const &)
			{
				__atomic_store_n(&g_State.m_bPollerStarted, 0, __ATOMIC_RELEASE);
			}
		}

		void *&fg_CookieSlot() noexcept
		{
			if (CSystemWindows *pRuntime = fg_GetRuntimeObject())
				return pRuntime->m_pDllNotificationCookie;
			return g_State.m_pCookie;
		}

		void fg_UnregisterDllNotification() noexcept
		{
			// The cookie may have been stored before the runtime object existed or while it did,
			// so both places are looked at. Without a runtime object both are the same slot, and
			// the second pass finds it already null.
			for (void **ppCookie : {&g_State.m_pCookie, &fg_CookieSlot()})
			{
				if (!*ppCookie)
					continue;
				HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
				auto fUnregister = hNtdll ? reinterpret_cast<FLdrUnregisterDllNotification>(reinterpret_cast<void *>(GetProcAddress(hNtdll, "LdrUnregisterDllNotification")))
										  : nullptr;
				if (fUnregister)
					fUnregister(*ppCookie);
				*ppCookie = nullptr;
			}
		}

		NThread::CMutual &fg_ReportLock() noexcept
		{
			if (CSystemWindows *pRuntime = fg_GetRuntimeObject())
				return pRuntime->f_GetReportLock();
			return g_State.m_ReportLock;
		}

		NThread::CMutual &fg_TextLock(int32_t _Which) noexcept
		{
			// fg_Text chooses by the same test, so a lock and the text it guards come from the
			// same place.
			if (CSystemWindows *pRuntime = fg_GetRuntimeObject())
				return _Which ? pRuntime->f_GetCrashHandlerState().m_TextLock1 : pRuntime->f_GetCrashHandlerState().m_TextLock0;
			return g_State.m_TextLocks[_Which ? 1 : 0];
		}

		NStr::CStrNonTracked &fg_Text(int32_t _Which) noexcept
		{
			if (CSystemWindows *pRuntime = fg_GetRuntimeObject())
				return _Which ? pRuntime->f_GetCrashHandlerState().m_Text1 : pRuntime->f_GetCrashHandlerState().m_Text0;
			return g_State.m_Texts[_Which ? 1 : 0];
		}

		int32_t fg_WriteReport(CReportRecord &_Record, NThread::CThread *_pThread)
		{
			if (CCrashHandler::FWriteReport fWrite = __atomic_load_n(&g_State.m_fWriteReport, __ATOMIC_ACQUIRE))
				return fWrite(_Record, _pThread);
			return CCrashReportWriter::fs_WriteCrashReport(_Record, _pThread);
		}

		// A new Windows thread needs the loader lock before it reaches its own code. If this
		// thread holds that lock, waiting for a report thread would only run into the time bound,
		// so the report is written here. The same goes for a crash before the start has finished.
		bool fg_MustReportInline() noexcept
		{
			uint32_t bHeld = 0;
			if (fg_IsLoaderLockHeld(&bHeld) && bHeld)
				return true;
			return g_StartState.f_Load() < mc_StartState_Finished;
		}

		// What the raising thread and its report thread share. It lives on the non-tracked heap: a report
		// thread that the raising thread gave up on may still touch it later, so it is then never freed.
		struct CReportHandOver
		{
			// Points into the raising thread's stack. It is valid for the report thread only after
			// it has won the claim, since the raising thread then stays until the report is done.
			CReportRecord *m_pRecord = nullptr;
			int64_t m_Claim = 0; // 1: taken by the report thread, 2: taken back by the raising thread
			HANDLE m_hStarted = nullptr;
			HANDLE m_hDone = nullptr;
			int32_t m_Result = 0;
		};

		// One compare-exchange away from Open decides who writes the report. The loser leaves the
		// record alone, so a report is written once even when the thread starts just as the wait
		// for it runs out.
		enum : int64_t
		{
			EClaim_Open = 0,
			EClaim_ReportThread = 1,
			EClaim_RaisingThread = 2,
		};

		// Writes the report on a new thread, which has a whole stack of its own, while the raising
		// thread waits. When memory, events or the thread cannot be had, the raising thread writes
		// the report itself and passes no thread.
		int32_t fg_ReportOnOwnThread(CReportRecord &_Record)
		{
			umint BlockSize = sizeof(CReportHandOver);
			void *pBlock = NMem::fg_GetNonTrackedHeap().f_Alloc(BlockSize);
			if (!pBlock)
				return fg_WriteReport(_Record, nullptr);
			auto *pHandOver = ::new (pBlock) CReportHandOver;
			pHandOver->m_pRecord = &_Record;
			pHandOver->m_hStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
			pHandOver->m_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
			auto fRelease = [&] {
				CloseHandle(pHandOver->m_hStarted);
				CloseHandle(pHandOver->m_hDone);
				pHandOver->~CReportHandOver();
				NMem::fg_GetNonTrackedHeap().f_Free(pBlock);
			};
			if (!pHandOver->m_hStarted || !pHandOver->m_hDone)
			{
				fRelease();
				return fg_WriteReport(_Record, nullptr);
			}

			NThread::CThreadObjectNonTracked::CPointer pThread;
			try
			{
				pThread = NThread::CThreadObjectNonTracked::fs_Create(NStr::CStrNonTracked(CCrashHandler::mc_pReportThreadName),
					[pHandOver](NThread::CThreadObjectNonTracked &_Thread) -> mint {
						// If the raising thread has already taken the report back, its record may
						// be gone, so the thread ends without touching it.
						int64_t Expected = EClaim_Open;
						if (!__atomic_compare_exchange_n(&pHandOver->m_Claim, &Expected, EClaim_ReportThread, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
							return 0;
						// Set before the report begins, so a fault anywhere in the writer is
						// recognised.
						__atomic_store_n(&g_State.m_ReportThreadId, GetCurrentThreadId(), __ATOMIC_RELEASE);
						SetEvent(pHandOver->m_hStarted);
						int32_t Result = 0;
						// An exception that got out here would leave m_hDone unset and the raising
						// thread waiting until its bound.
						try
						{
							Result = fg_WriteReport(*pHandOver->m_pRecord, &_Thread);
						}
						catch (...)
						{
							Result = 0;
						}
						pHandOver->m_Result = Result;
						__atomic_store_n(&g_State.m_ReportThreadId, 0, __ATOMIC_RELEASE);
						// The raising thread releases the hand-over after this event, so the
						// result must be stored before it and nothing in the hand-over may be used
						// after it.
						SetEvent(pHandOver->m_hDone);
						return mint(Result);
					});
			}
			catch (NException::CExceptionBase const &)
			{
				// No thread to be had: the report is still written, here.
				fRelease();
				return fg_WriteReport(_Record, nullptr);
			}

			// A thread that cannot begin (its start waits for a lock the raising thread holds) must not
			// hang the process: after the bound the raising thread takes the report back.
			if (NSys::fg_WaitForHandle(pHandOver->m_hStarted, g_State.m_StartSeconds))
			{
				int64_t Expected = EClaim_Open;
				// The time may run out just as the thread claims the report. The exchange then
				// fails, and this thread goes on to wait for the end of the report as usual.
				if (__atomic_compare_exchange_n(&pHandOver->m_Claim, &Expected, EClaim_RaisingThread, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
				{
					pThread.f_Detach(); // left to itself; the hand-over stays for it
					return fg_WriteReport(_Record, nullptr);
				}
			}

			// Returning instead would take the record, which lies on this thread's stack, away
			// from a writer that still uses it.
			if (NSys::fg_WaitForHandle(pHandOver->m_hDone, g_State.m_ReportSeconds))
				fg_EndProcessAfterReport(); // the report hangs: end rather than wait for ever

			int32_t Result = pHandOver->m_Result;
			// The thread object goes first, because its function holds a pointer to the hand-over.
			pThread = NThread::CThreadObjectNonTracked::CPointer();
			fRelease();
			return Result;
		}

		// The raising thread's stack bounds, from its thread block.
		void fg_GetStackBounds(umint &o_Base, umint &o_Limit) noexcept
		{
			NT_TIB const *pTib;
			__asm__("movq %%gs:0x30, %0" : "=r"(pTib)); // the thread block's self pointer
			// The stack grows downwards: StackBase is its high end, StackLimit the lowest address
			// committed so far.
			o_Base = umint(pTib->StackBase);
			o_Limit = umint(pTib->StackLimit);
		}
	}

	// -------------------------------------------------------------------------------------------------
	// Atoms

	bool CCrashHandler::fs_AtomExists(wchar_t const *_pName) noexcept
	{
		return FindAtomW(_pName) != 0;
	}

	// Spells a value out as atoms: the bare prefix says that something is published, and each set
	// bit adds one numbered name. 0x28 has bits 3 and 5 set and so gives the prefix, prefix3 and
	// prefix5. Publishing a second value under the same prefix would mix the bits of both, so
	// callers test fs_AtomExists first.
	void CCrashHandler::fs_PublishAddressAtoms(wchar_t const *_pPrefix, uint64_t _Value) noexcept
	{
		AddAtomW(_pPrefix);
		for (int32_t iBit = 0; iBit < 64; ++iBit)
		{
			if ((_Value >> iBit) & 1)
				AddAtomW(fg_BitAtomName(_pPrefix, iBit).f_GetStr());
		}
	}

	// Rebuilds the value from the names that exist: prefix3 and prefix5 give 8 + 32 = 0x28.
	// Without any numbered name the result is 0.
	uint64_t CCrashHandler::fs_ReadAddressAtoms(wchar_t const *_pPrefix) noexcept
	{
		uint64_t Value = 0;
		for (int32_t iBit = 0; iBit < 64; ++iBit)
		{
			if (FindAtomW(fg_BitAtomName(_pPrefix, iBit).f_GetStr()))
				Value |= uint64_t(1) << iBit;
		}
		return Value;
	}

	// The first module to ask allocates the counter and publishes its address; later ones read the
	// address back. The result is kept in g_State, so the atoms are searched once per module. The
	// second test under the lock catches a thread that got there first.
	int64_t *CCrashHandler::fs_GetReportsInFlightCounter() noexcept
	{
		if (int64_t *pCounter = __atomic_load_n(&g_State.m_pInFlight, __ATOMIC_ACQUIRE))
			return pCounter;
		NThread::TCLock<NThread::CMutual> Lock(g_State.m_InstallLock);
		if (g_State.m_pInFlight)
			return g_State.m_pInFlight;
		int64_t *pCounter;
		if (fs_AtomExists(mc_pDeadLockAtom))
			pCounter = reinterpret_cast<int64_t *>(fs_ReadAddressAtoms(mc_pDeadLockAtom));
		else
		{
			// The process heap is common to all modules, so the counter stays valid when the
			// module that made it is unloaded. The memory is not zeroed, hence the store before
			// its address is published.
			pCounter = static_cast<int64_t *>(HeapAlloc(GetProcessHeap(), 0, 8));
			if (pCounter)
			{
				__atomic_store_n(pCounter, 0, __ATOMIC_RELEASE);
				fs_PublishAddressAtoms(mc_pDeadLockAtom, uint64_t(pCounter));
			}
		}
		if (!pCounter)
		{
			// Without memory this module counts for itself, so callers need not test for null.
			static int64_t s_Fallback = 0;
			pCounter = &s_Fallback;
		}
		__atomic_store_n(&g_State.m_pInFlight, pCounter, __ATOMIC_RELEASE);
		return pCounter;
	}

	auto CCrashHandler::fs_SetReportsEndedHook(FReportsEnded _fHook) noexcept -> FReportsEnded
	{
		return __atomic_exchange_n(&g_State.m_fReportsEnded, _fHook, __ATOMIC_ACQ_REL);
	}

	// -------------------------------------------------------------------------------------------------
	// Installation

	void CCrashHandler::fs_InstallCrashHandling(CSystemWindows *_pRuntime)
	{
		(void)_pRuntime;
		// fs_LeaveReport does nothing on a clock that is not calibrated.
		NTime::CRuntimeClock &Clock = NTime::fg_GetRuntimeClock();
		if (!Clock.f_IsCalibrated())
			Clock.f_CalibrateClock();
		// Done before the lock below, because it takes the install lock itself. Having the counter
		// now also means that a crash need not allocate it.
		fs_GetReportsInFlightCounter();

		NThread::TCLock<NThread::CMutual> Lock(g_State.m_InstallLock);
		// A module takes over the published text function and stops there: filter, notification,
		// poller and terminate handler are left to the program.
		if (g_bIsModule)
		{
			if (fs_AtomExists(mc_pAssertAtom))
				g_State.m_fSharedReportText = reinterpret_cast<FSetSharedReportText>(fs_ReadAddressAtoms(mc_pAssertAtom));
			__atomic_store_n(&g_State.m_bPoll, 1, __ATOMIC_RELEASE);
			return;
		}

		if (!fs_AtomExists(mc_pAssertAtom))
		{
			g_State.m_fSharedReportText = &fs_SetSharedReportText;
			fs_PublishAddressAtoms(mc_pAssertAtom, uint64_t(&fs_SetSharedReportText));
		}
		else
			g_State.m_fSharedReportText = reinterpret_cast<FSetSharedReportText>(fs_ReadAddressAtoms(mc_pAssertAtom));

		void *pPrevious = reinterpret_cast<void *>(SetUnhandledExceptionFilter(&fg_UnhandledExceptionFilter));
		// On a repeated installation the filter found is our own, and storing it would lose the
		// real previous one.
		if (pPrevious != reinterpret_cast<void *>(&fg_UnhandledExceptionFilter))
			g_State.m_pPreviousFilter = pPrevious;

		// A second installation replaces the first one's notification.
		fg_UnregisterDllNotification();
		__atomic_store_n(&g_State.m_bPoll, 1, __ATOMIC_RELEASE);
		// Only the object is made here. Its thread starts below or with the first library
		// notification.
		if (!g_State.m_pPoller)
			g_State.m_pPoller = ::new (g_PollerStorage) CFilterPoller();

		HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
		auto fRegister = hNtdll ? reinterpret_cast<FLdrRegisterDllNotification>(reinterpret_cast<void *>(GetProcAddress(hNtdll, "LdrRegisterDllNotification")))
								: nullptr;
		if (fRegister)
		{
			__atomic_store_n(&g_State.m_bPoll, 0, __ATOMIC_RELEASE);
			void *pCookie = nullptr;
			fRegister(0, reinterpret_cast<void *>(&fs_DllNotification), &g_State, &pCookie);
			fg_CookieSlot() = pCookie;
		}
		// With the notification in use the thread is not started yet; fs_DllNotification does that
		// on the first library event.
		if (__atomic_load_n(&g_State.m_bPoll, __ATOMIC_ACQUIRE))
			fg_StartPoller();

		// Uncaught C++ exceptions that end in std::terminate without passing the filter.
		std::terminate_handler fPrevious = std::set_terminate(&fg_TerminateHandler);
		// Without this test a repeated installation would make fg_TerminateHandler its own
		// predecessor, and it would call itself without end.
		if (fPrevious != &fg_TerminateHandler)
			g_State.m_fPreviousTerminate = fPrevious;
	}

	// Adds the throw observer as a vectored handler, or the variant that also repairs callback
	// unwinding. Where the system has an exception policy for callbacks, clearing its filter bit
	// does the job and the plain observer is enough.
	void CCrashHandler::fs_InstallVectoredHandler(CSystemWindows *_pRuntime)
	{
		COptionalFunctions const &Functions = fg_GetOptionalFunctions();
		g_State.m_pVectoredHandler = nullptr;
		if (_pRuntime)
			_pRuntime->m_pVectoredHandler = nullptr;
		if (!Functions.m_fAddVectoredExceptionHandler || !Functions.m_fGetNativeSystemInfo)
			return;
		if (g_State.m_ObserverSlot == TLS_OUT_OF_INDEXES)
			g_State.m_ObserverSlot = TlsAlloc();

		PVECTORED_EXCEPTION_HANDLER fHandler = &fg_VectoredThrowObserver;
		if (Functions.m_fGetProcessUserModeExceptionPolicy)
		{
			DWORD Flags = 0;
			if (Functions.m_fGetProcessUserModeExceptionPolicy(&Flags) && Functions.m_fSetProcessUserModeExceptionPolicy)
				Functions.m_fSetProcessUserModeExceptionPolicy(Flags & ~DWORD(1)); // PROCESS_CALLBACK_FILTER_ENABLED
		}
		else
		{
			SYSTEM_INFO Info = {};
			Functions.m_fGetNativeSystemInfo(&Info);
			OSVERSIONINFOEXW const &Version = g_OSVersion;
			// On x64 this takes in 6.0 from service pack 1, and 6.1 and later without one; 6.0
			// with no service pack stays out.
			bool bAffected = Info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 &&
				(Version.dwMajorVersion > 6 || (Version.dwMajorVersion == 6 && (Version.wServicePackMajor >= 1 || Version.dwMinorVersion > 0)));
			// Wine's dispatchers are no kernel-to-user callbacks: the fix would only break its unwinding.
			if (bAffected && !fg_IsWine())
				fHandler = &fg_VectoredCallbackUnwindFix;
		}
		// The 1 puts the handler ahead of those already registered.
		g_State.m_pVectoredHandler = Functions.m_fAddVectoredExceptionHandler(1, fHandler);
		if (_pRuntime)
			_pRuntime->m_pVectoredHandler = g_State.m_pVectoredHandler;
	}

	// The notification goes first, so that it cannot refill the credits or start the poller again
	// behind the stop. Filter, vectored handler and terminate handler stay installed.
	void CCrashHandler::fs_StopCrashHandling() noexcept
	{
		fg_UnregisterDllNotification();
		if (g_State.m_pPoller && __atomic_load_n(&g_State.m_bPollerStarted, __ATOMIC_ACQUIRE))
		{
			g_State.m_pPoller->f_Stop(true);
			__atomic_store_n(&g_State.m_bPollerStarted, 0, __ATOMIC_RELEASE);
		}
		__atomic_store_n(&g_State.m_Credits, 0, __ATOMIC_RELEASE);
	}

	// -------------------------------------------------------------------------------------------------
	// Poller

	double CCrashHandler::fs_PollOnce() noexcept
	{
		bool bPoll = __atomic_load_n(&g_State.m_bPoll, __ATOMIC_ACQUIRE) != 0;
		int64_t Credits = __atomic_load_n(&g_State.m_Credits, __ATOMIC_ACQUIRE);
		if (bPoll || Credits > 0)
		{
			// A failed exchange reloads Credits, so a refill that arrives meanwhile is not
			// overwritten with an old count.
			while (Credits > 0 &&
				!__atomic_compare_exchange_n(&g_State.m_Credits, &Credits, Credits - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			{
			}
			fg_SetFilter();
		}
		if (__atomic_load_n(&g_State.m_Credits, __ATOMIC_ACQUIRE) > 0)
			return mc_QuickPollSeconds;
		if (__atomic_load_n(&g_State.m_bPoll, __ATOMIC_ACQUIRE))
			return mc_PollSeconds;
		return -1.0;
	}

	// The credits are set, not added to, so a burst of loads ends in one full set of quick polls
	// after the last. Several polls are needed because a library's own initialisation, which may
	// set a filter, runs after its load notification.
	void __stdcall CCrashHandler::fs_DllNotification(uint32_t, void const *, void *)
	{
		// Runs under the loader lock: only the credits, a signal and (once) the poller's start.
		__atomic_store_n(&g_State.m_Credits, mc_QuickPollCredits, __ATOMIC_RELEASE);
		if (g_State.m_pPoller)
		{
			// A running poller may be in an endless wait, which the signal ends.
			if (__atomic_load_n(&g_State.m_bPollerStarted, __ATOMIC_ACQUIRE))
				g_State.m_pPoller->f_GetThreadEvent().f_Signal();
			else
				fg_StartPoller();
		}
	}

	bool CCrashHandler::fs_IsPolling() noexcept
	{
		return __atomic_load_n(&g_State.m_bPoll, __ATOMIC_ACQUIRE) != 0;
	}
	int64_t CCrashHandler::fs_GetQuickPollCredits() noexcept
	{
		return __atomic_load_n(&g_State.m_Credits, __ATOMIC_ACQUIRE);
	}
	bool CCrashHandler::fs_IsPollerStarted() noexcept
	{
		return __atomic_load_n(&g_State.m_bPollerStarted, __ATOMIC_ACQUIRE) != 0;
	}
	void *CCrashHandler::fs_GetPreviousFilter() noexcept
	{
		return g_State.m_pPreviousFilter;
	}
	void *CCrashHandler::fs_GetVectoredHandler() noexcept
	{
		return g_State.m_pVectoredHandler;
	}
	// Null brings back the standard writer. The previous function is returned so that the caller
	// can restore it.
	auto CCrashHandler::fs_SetWriteReport(FWriteReport _fWrite) noexcept -> FWriteReport
	{
		return __atomic_exchange_n(&g_State.m_fWriteReport, _fWrite, __ATOMIC_ACQ_REL);
	}

	// A negative bound restores the default, while 0 is kept as it is. The fields are plain
	// doubles, so set them while no report is being made.
	void CCrashHandler::fs_SetReportWaitBounds(double _StartSeconds, double _ReportSeconds) noexcept
	{
		g_State.m_StartSeconds = _StartSeconds < 0.0 ? mc_ReportThreadStartSeconds : _StartSeconds;
		g_State.m_ReportSeconds = _ReportSeconds < 0.0 ? mc_ReportSeconds : _ReportSeconds;
	}

	// -------------------------------------------------------------------------------------------------
	// Shared report texts

	void CCrashHandler::fs_SetSharedReportText(int32_t _Which, char const *_pText)
	{
		NThread::TCLock<NThread::CMutual> Lock(fg_TextLock(_Which));
		// Null and empty texts both clear the entry.
		if (!_pText || !*_pText)
			fg_Text(_Which) = NStr::CStrNonTracked();
		else
			fg_Text(_Which) = NStr::CStrNonTracked(_pText, NStr::EStrType_Unicode);
	}

	auto CCrashHandler::fs_GetSharedReportTextFunction() noexcept -> FSetSharedReportText
	{
		return g_State.m_fSharedReportText;
	}

	NStr::CStrNonTracked CCrashHandler::fs_GetReportText(int32_t _Which)
	{
		NThread::TCLock<NThread::CMutual> Lock(fg_TextLock(_Which));
		// The returned text is made before the lock is released, so a concurrent change cannot
		// disturb it.
		return fg_Text(_Which);
	}

	// -------------------------------------------------------------------------------------------------
	// Reports

	void CCrashHandler::fs_LeaveReport() noexcept
	{
		// Only the last report in flight, over all modules that share the counter, resets the
		// heartbeat and calls the hook.
		int64_t *pCounter = fs_GetReportsInFlightCounter();
		if (__atomic_sub_fetch(pCounter, 1, __ATOMIC_ACQ_REL) == 0 && NTime::fg_GetRuntimeClock().f_IsCalibrated())
		{
			if (CSystemWindows *pRuntime = fg_GetRuntimeObject())
				pRuntime->f_GetDeadlockDetector().f_ResetHeartbeat();
			if (FReportsEnded fHook = __atomic_load_n(&g_State.m_fReportsEnded, __ATOMIC_ACQUIRE))
				fHook();
		}
	}

	// The common path of all reports. The result is the writer's, and the exception filter hands
	// it to the system as its decision.
	int32_t CCrashHandler::fs_ReportException(EXCEPTION_POINTERS *_pException, NStr::CMStr const *_pMessage, NStr::CMStr const *_pSecondText,
		CReportPathList *_pPathList, int32_t _bAsk)
	{
		// A fault of the report thread itself: the raising thread holds the report lock and waits for
		// this thread, so no report can be written; end now rather than deadlock.
		if (GetCurrentThreadId() == __atomic_load_n(&g_State.m_ReportThreadId, __ATOMIC_ACQUIRE))
			fg_EndProcessAfterReport();

		// Raised before the lock is taken, so waiting threads count too. With two crashing threads
		// the counter goes to 2, the first to leave makes it 1 with no reset, and the second makes
		// it 0.
		__atomic_add_fetch(fs_GetReportsInFlightCounter(), 1, __ATOMIC_ACQ_REL);
		// The reference is kept so that the unlock reaches the same lock even if fg_ReportLock
		// would choose another by then.
		NThread::CMutual &Lock = fg_ReportLock();
		Lock.f_Lock();
		// Runs on every way out, exceptions included; otherwise the next report would wait for
		// ever.
		struct CLeave
		{
			NThread::CMutual &m_Lock;
			~CLeave()
			{
				m_Lock.f_Unlock();
				CCrashHandler::fs_LeaveReport();
			}
		} Leave{Lock};

		CReportRecord Record;
		Record.m_pMessage = _pMessage;
		Record.m_pSecondText = _pSecondText;
		Record.m_pException = _pException;
		Record.m_pPathList = _pPathList;
		Record.m_bAsk = _bAsk;
		Record.m_RaisingThreadId = GetCurrentThreadId();
		// Must be read here, since on the report thread the same call would give that thread's
		// stack.
		fg_GetStackBounds(Record.m_StackBase, Record.m_StackLimit);

		if (fg_MustReportInline())
			return fg_WriteReport(Record, nullptr);
		return fg_ReportOnOwnThread(Record);
	}

	// Makes a report without a real fault, by describing a write to address 0 at the current
	// place. Not inlined, so that the captured context belongs to a frame of its own. The writer's
	// result is dropped, and the caller goes on if the report returns.
	__attribute__((noinline)) void CCrashHandler::fs_RaiseReport(NStr::CMStr const &_Message, NStr::CMStr const &_SecondText, CReportPathList *_pPathList,
		int32_t _bAsk)
	{
		CONTEXT Context = {};
		RtlCaptureContext(&Context);
		EXCEPTION_RECORD Record = {};
		Record.ExceptionCode = mc_ExceptionCode_AccessViolation;
		Record.ExceptionFlags = 0;
		Record.ExceptionAddress = reinterpret_cast<void *>(Context.Rip);
		Record.NumberParameters = 2;
		Record.ExceptionInformation[0] = 1; // write
		Record.ExceptionInformation[1] = 0; // to address 0
		EXCEPTION_POINTERS Pointers = {&Record, &Context};
		fs_ReportException(&Pointers, &_Message, &_SecondText, _pPathList, _bAsk);
	}

	// -------------------------------------------------------------------------------------------------
	// Filter and handlers

	LONG WINAPI fg_UnhandledExceptionFilter(EXCEPTION_POINTERS *_pException)
	{
		NStr::CMStr Message;
		NStr::CMStr SecondText;
		try
		{
			return CCrashHandler::fs_ReportException(_pException, &Message, &SecondText, nullptr, 1);
		}
		catch (...)
		{
			// Nothing may leave a filter; the system's default handling ends the process.
			return EXCEPTION_CONTINUE_SEARCH;
		}
	}

	// Sets the calling thread's observer and returns the one before it, so that nested users can
	// restore it. Null also comes back when no slot can be had, and nothing is set then.
	FThrowObserver fg_SetThreadThrowObserver(FThrowObserver _fObserver) noexcept
	{
		if (g_State.m_ObserverSlot == TLS_OUT_OF_INDEXES)
		{
			NThread::TCLock<NThread::CMutual> Lock(g_State.m_InstallLock);
			// Tested again under the lock: two threads could otherwise each allocate a slot, and
			// one observer would be lost.
			if (g_State.m_ObserverSlot == TLS_OUT_OF_INDEXES)
				g_State.m_ObserverSlot = TlsAlloc();
		}
		if (g_State.m_ObserverSlot == TLS_OUT_OF_INDEXES)
			return nullptr;
		auto fPrevious = reinterpret_cast<FThrowObserver>(TlsGetValue(g_State.m_ObserverSlot));
		TlsSetValue(g_State.m_ObserverSlot, reinterpret_cast<void *>(_fObserver));
		return fPrevious;
	}

	LONG WINAPI fg_VectoredThrowObserver(EXCEPTION_POINTERS *_pException)
	{
		// Runs for every exception of every thread: a TLS slot read, nothing that allocates.
		EXCEPTION_RECORD const *pRecord = _pException->ExceptionRecord;
		// Either GCC's throw code or the compiler-neutral layout with its magic in the first
		// parameter. The parameter count is tested before the parameter is read.
		bool bThrow = pRecord->ExceptionCode == mc_ExceptionCode_GccThrow ||
			(pRecord->NumberParameters >= 3 && pRecord->ExceptionInformation[0] == mc_MsvcThrowMagic);
		if (bThrow && g_State.m_ObserverSlot != TLS_OUT_OF_INDEXES)
		{
			// TlsGetValue resets the last error when it succeeds, and the interrupted code may
			// still want to read its own.
			DWORD LastError = GetLastError();
			auto fObserver = reinterpret_cast<FThrowObserver>(TlsGetValue(g_State.m_ObserverSlot));
			SetLastError(LastError);
			if (fObserver)
				fObserver(_pException);
		}
		return EXCEPTION_CONTINUE_SEARCH;
	}

	// Walks from here up the stack through the frames that led to the exception. Where a frame's
	// handler lies between ntdll's two dispatchers, its handler flags are cleared in the unwind
	// data, so the system no longer calls that handler for the exception.
	LONG WINAPI fg_VectoredCallbackUnwindFix(EXCEPTION_POINTERS *_pException)
	{
		fg_VectoredThrowObserver(_pException);

		COptionalFunctions const &Functions = fg_GetOptionalFunctions();
		umint ApcDispatcher = umint(Functions.m_pKiUserApcDispatcher);
		umint CallbackDispatcher = umint(Functions.m_pKiUserCallbackDispatcher);
		if (!g_hNtdll || !ApcDispatcher || !CallbackDispatcher)
			return EXCEPTION_CONTINUE_SEARCH;

		CONTEXT Context;
		RtlCaptureContext(&Context);
		UNWIND_HISTORY_TABLE History;
		memset(&History, 0, sizeof(History));
		while (Context.Rip != 0)
		{
			DWORD64 ImageBase = 0;
			PRUNTIME_FUNCTION pFunction = RtlLookupFunctionEntry(Context.Rip, &ImageBase, &History);
			if (!pFunction)
			{
				// A leaf: its return address is on top of the stack.
				Context.Rip = *reinterpret_cast<DWORD64 const *>(Context.Rsp);
				// Popping the return address completes the step to the caller.
				Context.Rsp += 8;
				continue;
			}

			auto *pUnwind = reinterpret_cast<uint8_t *>(ImageBase + pFunction->UnwindData);
			// The low three bits of the first byte are the version, the upper five the flags. 0x19
			// is version 1 with both handler flags; clearing them below leaves 0x01.
			uint8_t Flags = uint8_t(pUnwind[0] >> 3);
			if (Flags & (UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER))
			{
				// The handler's address follows a 4-byte header and the 2-byte unwind codes, whose
				// number is padded to even. Three codes take the room of four, so it is found at 4
				// + 8 = 12.
				uint32_t nCodes = (pUnwind[2] + 1u) & ~1u;
				uint32_t HandlerRva = *reinterpret_cast<uint32_t const *>(pUnwind + 4 + nCodes * 2);
				umint Handler = umint(ImageBase + HandlerRva);
				if (Handler >= ApcDispatcher && Handler <= CallbackDispatcher)
				{
					void *pPage = reinterpret_cast<void *>(umint(pUnwind) & ~umint(4095));
					MEMORY_BASIC_INFORMATION Information;
					if (VirtualQuery(pPage, &Information, sizeof(Information)))
					{
						DWORD OldProtection = 0;
						// Unwind data is normally read-only, so the page is made writable first.
						// The change lasts, and later exceptions find the flags already clear.
						if (Information.Protect == PAGE_READWRITE || VirtualProtect(pPage, 4096, PAGE_READWRITE, &OldProtection))
							pUnwind[0] = uint8_t(pUnwind[0] & ~((UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER) << 3));
					}
				}
			}

			void *pHandlerData = nullptr;
			DWORD64 EstablisherFrame = 0;
			// Moves Context to the caller's frame. It does not call the frame's handler but
			// returns it, and that result is not used here.
			RtlVirtualUnwind(UNW_FLAG_EHANDLER, ImageBase, Context.Rip, pFunction, &Context, &pHandlerData, &EstablisherFrame, nullptr);
		}
		return EXCEPTION_CONTINUE_SEARCH;
	}

	// Reports the exception behind the terminate, if there is one, and then goes on to the
	// previous handler or abort. The captured context is that of this handler, not of the throw.
	[[noreturn]] void fg_TerminateHandler()
	{
		// A second terminate while the first is being reported goes straight on.
		if (!__atomic_exchange_n(&g_State.m_bTerminating, 1, __ATOMIC_ACQ_REL))
		{
			CONTEXT Context = {};
			RtlCaptureContext(&Context);
			EXCEPTION_RECORD Record = {};
			Record.ExceptionCode = mc_ExceptionCode_GccThrow;
			Record.ExceptionAddress = reinterpret_cast<void *>(Context.Rip);
			NStr::CMStr Message;
			NStr::CMStr SecondText("std::terminate was called");
			try
			{
				if (std::exception_ptr pException = std::current_exception())
				{
					try
					{
						// Thrown again because the catch clauses below are the way to learn its
						// type.
						std::rethrow_exception(pException);
					}
					catch (NException::CExceptionBase const &Exception)
					{
						// The compiler-neutral throw layout: magic, object.
						Record.ExceptionCode = mc_ExceptionCode_MsvcThrow;
						Record.NumberParameters = 3;
						Record.ExceptionInformation[0] = mc_MsvcThrowMagic;
						Record.ExceptionInformation[1] = umint(&Exception);
						EXCEPTION_POINTERS Pointers = {&Record, &Context};
						// Reported inside the catch clause, while the exception object that the
						// record points to is sure to be alive.
						CCrashHandler::fs_ReportException(&Pointers, &Message, &SecondText, nullptr, 1);
						// Marks the report as made, so that the general one below is left out.
						Record.ExceptionCode = 0;
					}
					catch (std::exception const &Exception)
					{
						// Changes the text alone; the report itself is made below.
						SecondText = NStr::CMStr("std::terminate was called for an exception: ") + NStr::CMStr(Exception.what());
					}
					catch (...)
					{
					}
				}
				if (Record.ExceptionCode)
				{
					EXCEPTION_POINTERS Pointers = {&Record, &Context};
					CCrashHandler::fs_ReportException(&Pointers, &Message, &SecondText, nullptr, 1);
				}
			}
			catch (...)
			{
			}
		}
		// The report was not written or the user chose to go on: what would have happened without us.
		if (std::terminate_handler fPrevious = g_State.m_fPreviousTerminate)
			fPrevious();
		std::abort();
	}

	// Prefers the saved TerminateProcess pointer and calls the function directly if there is none
	// or the call returns. The endless sleep keeps the promise not to return, on which
	// fs_ReportException and fg_ReportOnOwnThread rely.
	[[noreturn]] void fg_EndProcessAfterReport() noexcept
	{
		using FTerminateProcess = BOOL(WINAPI *)(HANDLE, UINT);
		if (auto fTerminate = reinterpret_cast<FTerminateProcess>(__atomic_load_n(&g_pSavedTerminateProcess, __ATOMIC_ACQUIRE)))
			fTerminate(GetCurrentProcess(), mc_ExitCodeCrashReport);
		TerminateProcess(GetCurrentProcess(), mc_ExitCodeCrashReport);
		for (;;)
			Sleep(INFINITE);
	}
}
