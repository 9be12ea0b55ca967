#pragma once

// The one process-wide system object. It holds the heaps, the run-time class registry with its pool,
// the event graph's lock, the timer context, the thread-storage context, the lazily created thread
// pool, the logger with its optional "-log" file, the command line and the application's name,
// contact and program directory. The runtime layer's object derives from it and is its only instance.
//
// Life: constructor, f_Init (once), users registered with the start count; at exit the runtime layer
// destroys the thread pool, then for the last user calls f_Shutdown and destroys the object.
//
// The tracked and non-tracked heaps are process statics that serve the very first allocation and
// stay usable until the process ends: blocks that the C run time or a detaching thread frees after
// f_Shutdown still go back into a live heap. The system object holds them, it never destroys them.

#include <cstdint>

#include "vel/core/system/command_line_split.h"
#include "vel/core/threads/concurrency_manager.h"
#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/core/system/logger.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/system/runtime_class_registry.h"
#include "vel/core/threads/thread_storage_context.h"
#include "vel/core/threads/timer_context.h"
#include "vel/core/types.h"
#include "vel/core/containers/unique_pointer.h"
#include "vel/str/str.h"

namespace NVel
{
	// Watches the system object and the runtime object build (_bBuilt true) and tear down (false) their
	// members, one call per member in the order it happens. Null (the default) watches nothing.
	// Returns the previous watcher.
	using FSystemTrace = void (*)(char const *_pMember, bool _bBuilt);
	FSystemTrace fg_SetSystemTrace(FSystemTrace _fTrace) noexcept;

	namespace NPrivate
	{
		void fg_SystemTrace(char const *_pMember, bool _bBuilt) noexcept;

		// Placed right after the member it names: reports it built once the member is, and torn down just
		// before the member goes.
		class CSystemTracePoint
		{
		public:
			explicit CSystemTracePoint(char const *_pMember) noexcept
				: m_pMember(_pMember)
			{
				fg_SystemTrace(m_pMember, true);
			}
			~CSystemTracePoint()
			{
				fg_SystemTrace(m_pMember, false);
			}

			CSystemTracePoint(CSystemTracePoint const &) = delete;
			CSystemTracePoint &operator=(CSystemTracePoint const &) = delete;

		private:
			char const *m_pMember;
		};
	}

	class CSystem
	{
	public:
		using CThreadStorageContext = NVel::CThreadStorageContext;

		// Publishes itself as the process's system object. Throws when the thread-storage context cannot
		// have its runtime index; whatever was built is destroyed again.
		CSystem();
		virtual ~CSystem();

		CSystem(CSystem const &) = delete;
		CSystem &operator=(CSystem const &) = delete;

		// Start-up, once, right after construction (and after the runtime layer recorded its paths):
		// static-object registry, one user, command line, program directory, logger with its
		// configuration file or the "-log" fall-back.
		void f_Init();

		// Late teardown for the last user: logger and log file, strings, command line, timer thread.
		void f_Shutdown();

		// The thread pool, created on first use (thread-safe).
		NConcurrency::CConcurrencyManager &f_GetConcurrencyManager();
		// A new reference to the thread pool's concurrent actor (pool and actor made on first use).
		NConcurrency::TCActor<NConcurrency::CConcurrentActor> f_GetConcurrentActor();
		// At exit, before the static objects go: stops the timer thread and destroys the thread pool.
		void f_DestroyThreadPool();

		// Stores the name and the contact with non-tracked copies, and the is-service flag. Takes no
		// lock: called on the main thread before the program starts threads of its own.
		void f_SetApplicationInfo(NStr::CStr const &_Name, NStr::CStr const &_Contact, int32_t _bIsService);

		// The start count: f_Init adds one user; the runtime layer's exit releases one and tears the
		// object down when none is left. f_ReleaseUser returns the count left.
		int64_t f_GetUserCount() const noexcept
		{
			return __atomic_load_n(&m_UserCount, __ATOMIC_ACQUIRE);
		}
		int64_t f_AddUser() noexcept
		{
			return __atomic_add_fetch(&m_UserCount, 1, __ATOMIC_ACQ_REL);
		}
		int64_t f_ReleaseUser() noexcept
		{
			return __atomic_sub_fetch(&m_UserCount, 1, __ATOMIC_ACQ_REL);
		}

		CCommandLine const &f_GetCommandLine() const noexcept
		{
			return m_CommandLine;
		}
		// A new reference to argument _Index; out of range throws CExceptionListBoundCheck.
		NStr::CStr f_GetArgument(umint _Index) const
		{
			return m_CommandLine.f_GetArgument(_Index);
		}
		umint f_GetArgumentCount() const noexcept
		{
			return m_CommandLine.f_GetArgumentCount();
		}

		NStr::CStr const &f_GetApplicationName() const noexcept
		{
			return m_ApplicationName;
		}
		NStr::CStr const &f_GetContact() const noexcept
		{
			return m_Contact;
		}
		// For crash reporting, which must not touch the tracked heap.
		NStr::CStrNonTracked const &f_GetApplicationNameNonTracked() const noexcept
		{
			return m_ApplicationNameNonTracked;
		}
		NStr::CStrNonTracked const &f_GetContactNonTracked() const noexcept
		{
			return m_ContactNonTracked;
		}
		int32_t f_IsService() const noexcept
		{
			return m_bIsService;
		}
		NStr::CStr const &f_GetProgramDirectory() const noexcept
		{
			return m_ProgramDirectory;
		}
		NStr::CStrNonTracked const &f_GetProgramDirectoryNonTracked() const noexcept
		{
			return m_ProgramDirectoryNonTracked;
		}

		// Null before f_Init and after f_Shutdown.
		NLog::CLogger *f_GetLogger() const noexcept
		{
			return m_pLogger.f_Get();
		}
		// The "-log" file; null without the switch or when the configuration file was found.
		NLog::CLogFile *f_GetLogFile() const noexcept
		{
			return m_pLogFile.f_Get();
		}

		CRunTimeObjectInfoContainer &f_GetRunTimeClassRegistry() noexcept
		{
			return m_RunTimeClassRegistry;
		}
		NThread::CMutual &f_GetAggregateGraphLock() const noexcept
		{
			return m_AggregateGraphLock;
		}
		NSystem::CTimerContext &f_GetTimerContext() const noexcept
		{
			return m_TimerContext;
		}
		CThreadStorageContext &f_GetThreadStorageContext() noexcept
		{
			return m_ThreadStorageContext;
		}
		NMem::CHeap_Tracked &f_GetTrackedHeap() const noexcept
		{
			return m_TrackedHeap;
		}
		NMem::CHeap_NonTracked &f_GetNonTrackedHeap() const noexcept
		{
			return m_NonTrackedHeap;
		}

		// Set by the runtime layer's last-user teardown.
		int32_t f_IsShutDown() const noexcept
		{
			return __atomic_load_n(&m_bShutDown, __ATOMIC_ACQUIRE);
		}
		void f_SetShutDown() noexcept
		{
			__atomic_store_n(&m_bShutDown, 1, __ATOMIC_RELEASE);
		}

	protected:
		// What the runtime layer knows: the program file's path and folder (framework form, no trailing
		// '/'). The defaults ask the host file functions; the runtime object answers from what it recorded.
		virtual NStr::CStrNonTracked fp_GetRuntimeProgramPath();
		virtual NStr::CStr fp_GetRuntimeProgramDirectory();
		// The process's command line; a test substitutes its own.
		virtual void fp_FetchCommandLine(CCommandLine &o_CommandLine);

		// Replaces the program directory and its non-tracked copy (the runtime object's path step).
		void fp_SetProgramDirectory(NStr::CStr const &_Directory, NStr::CStrNonTracked const &_DirectoryNonTracked);

	private:
		// Publishes the thread-storage context while it lives, so that threads register with it.
		class CThreadStoragePublisher
		{
		public:
			explicit CThreadStoragePublisher(CThreadStorageContext &_Context) noexcept;
			~CThreadStoragePublisher();

			CThreadStoragePublisher(CThreadStoragePublisher const &) = delete;
			CThreadStoragePublisher &operator=(CThreadStoragePublisher const &) = delete;
		};

		// Destroys a thread pool that is still there when the object goes.
		class CThreadPoolSlot
		{
		public:
			CThreadPoolSlot() noexcept = default;
			~CThreadPoolSlot();

			CThreadPoolSlot(CThreadPoolSlot const &) = delete;
			CThreadPoolSlot &operator=(CThreadPoolSlot const &) = delete;

			// Destroys the pool and frees it to the non-tracked heap; nothing without one.
			void f_Destroy() noexcept;

			NConcurrency::CConcurrencyManager *m_pPool = nullptr;
		};

		static NLog::CLogStr fsp_GetLoggerProgramFolder();

		// Members in the order they are built; the destructor runs them backwards. Members named by a
		// trace point report themselves to the system trace.

		// 1. Mutexes, null strings and pointers.
		NThread::CMutual m_ThreadPoolLock;
		NPrivate::CSystemTracePoint m_Trace_Mutexes{"Mutexes"};
		CThreadPoolSlot m_ThreadPool;
		NPrivate::CSystemTracePoint m_Trace_ThreadPool{"ThreadPool"};
		NStr::CStr m_ApplicationName;
		NStr::CStr m_Contact;
		NStr::CStr m_ProgramDirectory;
		CCommandLine m_CommandLine;
		NPrivate::CSystemTracePoint m_Trace_Strings{"Strings"};
		int64_t m_UserCount = 0;
		int32_t m_bIsService = 0;
		int32_t m_bShutDown = 0;

		// 2. The non-tracked heap, the registry pool, the event graph (its link pool and lock).
		NMem::CHeap_NonTracked &m_NonTrackedHeap;
		NPrivate::CSystemTracePoint m_Trace_NonTrackedHeap{"NonTrackedHeap"};
		NStr::CStrNonTracked m_ApplicationNameNonTracked;
		NStr::CStrNonTracked m_ContactNonTracked;
		NStr::CStrNonTracked m_ProgramDirectoryNonTracked;
		NPrivate::CSystemTracePoint m_Trace_NonTrackedStrings{"NonTrackedStrings"};
		CRunTimeObjectInfoPool m_RegistryPool;
		NPrivate::CSystemTracePoint m_Trace_RegistryPool{"RegistryPool"};
		NThread::CMutual &m_AggregateGraphLock;
		NPrivate::CSystemTracePoint m_Trace_EventGraph{"EventGraph"};

		// 3. The root of the run-time class registry.
		CRunTimeObjectInfoContainer m_RunTimeClassRegistry;
		NPrivate::CSystemTracePoint m_Trace_RunTimeClassRegistry{"RunTimeClassRegistry"};

		// 4. The timer context, its thread not started.
		NSystem::CTimerContext &m_TimerContext;
		NPrivate::CSystemTracePoint m_Trace_TimerContext{"TimerContext"};

		// 5. The thread-storage context, then the tracked heap.
		CThreadStorageContext m_ThreadStorageContext;
		CThreadStoragePublisher m_ThreadStoragePublisher;
		NPrivate::CSystemTracePoint m_Trace_ThreadStorageContext{"ThreadStorageContext"};
		NMem::CHeap_Tracked &m_TrackedHeap;
		NPrivate::CSystemTracePoint m_Trace_TrackedHeap{"TrackedHeap"};

		// Made by f_Init, gone with f_Shutdown (or with the object when f_Shutdown never ran).
		NPtr::TCUniquePointer<NLog::CLogFile> m_pLogFile;
		NPtr::TCUniquePointer<NLog::CLogger> m_pLogger;
		NLog::FProgramFolderSource m_fPreviousLoggerFolderSource = nullptr;
		int32_t m_bLoggerFolderSourceSet = 0;
	};

	// The process's system object; null while none exists.
	CSystem *fg_GetSystem() noexcept;
}
