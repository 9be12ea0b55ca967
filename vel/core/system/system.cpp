/*
 * Builds up and tears down the process-wide system object and publishes its address through an
 * atomic pointer. The constructor publishes it, f_Init then sets up the command line, program
 * directory and logger, and f_Shutdown releases them while the object itself stays. The destructor
 * repeats the logger part of that work for an object that was never shut down. The thread pool is
 * separate: it is made on first demand under its own lock.
 */
#include "vel/core/system/system.h"

#include "vel/core/threads/concurrency_manager.h"
#include "vel/core/threads/event_aggregate.h"
#include "vel/core/system/log_startup.h"
#include "vel/core/system/static_object_registry.h"
#include "vel/runtime/files/host_folders.h"

namespace NVel
{
	namespace
	{
		FSystemTrace g_fSystemTrace = nullptr;
		CSystem *g_pSystem = nullptr;
	}

	FSystemTrace fg_SetSystemTrace(FSystemTrace _fTrace) noexcept
	{
		return __atomic_exchange_n(&g_fSystemTrace, _fTrace, __ATOMIC_ACQ_REL);
	}

	namespace NPrivate
	{
		void fg_SystemTrace(char const *_pMember, bool _bBuilt) noexcept
		{
			// Loaded once into a local, so the null test and the call use the same pointer even if
			// another thread swaps the watcher in between.
			if (FSystemTrace fTrace = __atomic_load_n(&g_fSystemTrace, __ATOMIC_ACQUIRE))
				fTrace(_pMember, _bBuilt);
		}
	}

	CSystem *fg_GetSystem() noexcept
	{
		return __atomic_load_n(&g_pSystem, __ATOMIC_ACQUIRE);
	}

	CSystem::CThreadStoragePublisher::CThreadStoragePublisher(CThreadStorageContext &_Context) noexcept
	{
		fg_SetProcessThreadStorageContext(&_Context);
	}

	CSystem::CThreadStoragePublisher::~CThreadStoragePublisher()
	{
		// The publisher is declared after the context in the class, so this runs while the context
		// still exists and no pointer to a destroyed one stays published.
		fg_SetProcessThreadStorageContext(nullptr);
	}

	CSystem::CSystem()
		: m_NonTrackedHeap(NMem::fg_GetNonTrackedHeap())
		, m_AggregateGraphLock(NThread::NPrivate::fg_GetEventGraphLock())
		, m_RunTimeClassRegistry(&m_RegistryPool)
		, m_TimerContext(NSystem::fg_GetTimerContext())
		, m_ThreadStoragePublisher(m_ThreadStorageContext)
		, m_TrackedHeap(NMem::fg_GetTrackedHeap())
	{
		// Runs after all members are built, so a thread that gets the pointer through the acquire
		// load also sees them complete.
		__atomic_store_n(&g_pSystem, this, __ATOMIC_RELEASE);
	}

	CSystem::~CSystem()
	{
		// What f_Shutdown would have released goes first when it never ran.
		m_pLogger.f_Clear();
		m_pLogFile.f_Clear();
		if (m_bLoggerFolderSourceSet)
			NLog::fg_SetLoggerProgramFolderSource(m_fPreviousLoggerFolderSource);

		CStaticObjectRegistry &Registry = fg_GetStaticObjectRegistry();
		if (Registry.f_GetSystem() == this)
			Registry.f_SetSystem(nullptr);
		// A failed exchange writes the current value into its expected argument, so a local copy
		// of this is passed. The pointer is cleared only while it still names this object.
		CSystem *pThis = this;
		__atomic_compare_exchange_n(&g_pSystem, &pThis, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	}

	NLog::CLogStr CSystem::fsp_GetLoggerProgramFolder()
	{
		CSystem *pSystem = fg_GetSystem();
		return pSystem ? pSystem->m_ProgramDirectoryNonTracked : NLog::CLogStr();
	}

	NStr::CStrNonTracked CSystem::fp_GetRuntimeProgramPath()
	{
		return NSys::NFile::fg_GetProgramPathNonTracked();
	}

	NStr::CStr CSystem::fp_GetRuntimeProgramDirectory()
	{
		return NSys::NFile::fg_GetProgramDirectory().f_GetStrEncoded();
	}

	void CSystem::fp_FetchCommandLine(CCommandLine &o_CommandLine)
	{
		o_CommandLine.f_Fetch();
	}

	void CSystem::fp_SetProgramDirectory(NStr::CStr const &_Directory, NStr::CStrNonTracked const &_DirectoryNonTracked)
	{
		m_ProgramDirectory = _Directory;
		m_ProgramDirectoryNonTracked = _DirectoryNonTracked;
	}

	// Calls virtual functions for the paths and the command line, so it must run after the derived
	// object is constructed; from the CSystem constructor the base versions would answer.
	void CSystem::f_Init()
	{
		// The registry lives from the first static object on; it only learns who the system is. Emptying
		// it here would lose what static constructors registered before us.
		fg_GetStaticObjectRegistry().f_SetSystem(this);
		NPrivate::fg_SystemTrace("StaticObjectRegistry", true);

		f_AddUser();
		NPrivate::fg_SystemTrace("User", true);

		fp_FetchCommandLine(m_CommandLine);
		NPrivate::fg_SystemTrace("CommandLine", true);

		NStr::CStr Directory = fp_GetRuntimeProgramDirectory();
		fp_SetProgramDirectory(Directory, NStr::CStrNonTracked(Directory));
		// Without this test a second pass would save our own function as the previous source, and
		// the real one could not be restored.
		if (!m_bLoggerFolderSourceSet)
		{
			m_fPreviousLoggerFolderSource = NLog::fg_SetLoggerProgramFolderSource(&fsp_GetLoggerProgramFolder);
			m_bLoggerFolderSourceSet = 1;
		}
		NPrivate::fg_SystemTrace("ProgramDirectory", true);

		m_pLogger = NPtr::TCUniquePointer<NLog::CLogger>::fs_Make();
		NPrivate::fg_SystemTrace("Logger", true);

		CCommandLine::CArguments const &Arguments = m_CommandLine.f_GetArguments();
		// Uses the application name as it stands now, so f_SetApplicationInfo has to come earlier
		// for the name to reach this call.
		m_pLogFile = NLog::fg_InitLogger(
			*m_pLogger, Arguments.f_GetArray(), Arguments.f_GetLen(), m_ApplicationNameNonTracked, fp_GetRuntimeProgramPath());
		if (m_pLogFile.f_Get())
			NPrivate::fg_SystemTrace("LogFile", true);
	}

	void CSystem::f_Shutdown()
	{
		m_pLogger.f_Clear();
		NPrivate::fg_SystemTrace("Logger", false);
		if (m_bLoggerFolderSourceSet)
		{
			NLog::fg_SetLoggerProgramFolderSource(m_fPreviousLoggerFolderSource);
			m_bLoggerFolderSourceSet = 0;
		}

		if (m_pLogFile.f_Get())
		{
			m_pLogFile.f_Clear();
			NPrivate::fg_SystemTrace("LogFile", false);
		}

		// Only the tracked strings are emptied. Their non-tracked copies stay readable until the
		// object is destroyed.
		m_ApplicationName = NStr::CStr();
		m_Contact = NStr::CStr();
		m_ProgramDirectory = NStr::CStr();
		NPrivate::fg_SystemTrace("ApplicationInfo", false);

		m_CommandLine.f_Clear();
		NPrivate::fg_SystemTrace("CommandLine", false);

		m_TimerContext.f_Stop(true);
		NPrivate::fg_SystemTrace("TimerThread", false);

		// The tracked heap is deliberately not destroyed: the C run time's exit and detaching threads
		// still free (and read) blocks after this, so it stays whole until the process ends.
	}

	CSystem::CThreadPoolSlot::~CThreadPoolSlot()
	{
		f_Destroy();
	}

	void CSystem::CThreadPoolSlot::f_Destroy() noexcept
	{
		if (NConcurrency::CConcurrencyManager *pPool = m_pPool)
		{
			// Nulled before the pool goes, so a second call, or the slot's destructor after
			// f_DestroyThreadPool, finds nothing to do.
			m_pPool = nullptr;
			NConcurrency::CConcurrencyManager::fs_Destroy(pPool);
			NPrivate::fg_SystemTrace("ThreadPoolObject", false);
		}
	}

	NConcurrency::CConcurrencyManager &CSystem::f_GetConcurrencyManager()
	{
		// The lock covers both the test and the creation, so two threads asking first at the same
		// time get one pool. It is released on return, and the reference stays valid only until
		// the pool is destroyed.
		NThread::TCLock<NThread::CMutual> Lock(m_ThreadPoolLock);
		if (!m_ThreadPool.m_pPool)
		{
			m_ThreadPool.m_pPool = NConcurrency::CConcurrencyManager::fs_Create();
			NPrivate::fg_SystemTrace("ThreadPoolObject", true);
		}
		return *m_ThreadPool.m_pPool;
	}

	NConcurrency::TCActor<NConcurrency::CConcurrentActor> CSystem::f_GetConcurrentActor()
	{
		return f_GetConcurrencyManager().f_GetConcurrentActor();
	}

	void CSystem::f_DestroyThreadPool()
	{
		// Stopped before the lock is taken, so m_ThreadPoolLock is not held during this call.
		m_TimerContext.f_Stop(true);
		NPrivate::fg_SystemTrace("TimerThread", false);
		NThread::TCLock<NThread::CMutual> Lock(m_ThreadPoolLock);
		m_ThreadPool.f_Destroy();
	}

	void CSystem::f_SetApplicationInfo(NStr::CStr const &_Name, NStr::CStr const &_Contact, int32_t _bIsService)
	{
		m_ApplicationName = _Name;
		m_ApplicationNameNonTracked = NStr::CStrNonTracked(_Name);
		m_Contact = _Contact;
		m_ContactNonTracked = NStr::CStrNonTracked(_Contact);
		m_bIsService = _bIsService;
	}
}
