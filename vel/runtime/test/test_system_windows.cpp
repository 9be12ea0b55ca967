/*
 * Drives the process-wide runtime object through its life: construction, path set-up, start,
 * stopping of threads, shutdown and destruction. The fixture records a trace of parts coming and
 * going, and tests compare it or look at paths, crash windows, stoppable objects and lazy holders
 * along the way. Since the object is global, each fixture test must leave none behind, which the
 * teardown sees to. The xorshift generator is checked here too, on its own and through the
 * runtime.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "testenv/system_trace.h"
#include "vel/core/static_object_registry.h"
#include "vel/core/virtual_memory.h"
#include "vel/runtime/system_windows.h"

using namespace NVel;

namespace
{
	class CRuntimeObjectTest : public ::testing::Test
	{
	protected:
		// Runs after every test, also when the test has already released the object or stopped
		// half-way. Releasing the last user leaves the address hints switched off for the whole
		// process, so they are put back on for the next test.
		void TearDown() override
		{
			NMSVCRuntime::fg_DestroyRuntimeObject();
			NSys::fg_SetAddressHintsOff(false);
		}

		// The start-up's three steps.
		CSystemWindows &f_Start()
		{
			// The order matters: construction leaves the program path empty, fp_InitPaths fills
			// it, and f_Init comes last. The returned reference is good only until the object is
			// destroyed.
			CSystemWindows *pRuntime = NMSVCRuntime::fg_ConstructRuntimeObject();
			EXPECT_NE(pRuntime, nullptr);
			pRuntime->fp_InitPaths();
			pRuntime->f_Init();
			return *pRuntime;
		}

		// As a fixture member the recorder exists before the test body builds the runtime and
		// outlives TearDown. It must stay declared above m_Trace, which is bound to its entries.
		NVelTest::CSystemTraceRecorder m_Recorder;
		std::vector<std::string> &m_Trace = m_Recorder.m_Entries;
	};

	// The program file as Windows names the main module, in framework form.
	std::string fg_ModulePath()
	{
		wchar_t Buffer[32768];
		DWORD Length = GetModuleFileNameW(nullptr, Buffer, 32768);
		std::string Result;
		// Turns C:\a\b.exe into C:/a/b.exe, the form the runtime's path getters are compared with.
		for (DWORD i = 0; i < Length; ++i)
			Result += Buffer[i] == L'\\' ? '/' : char(Buffer[i]);
		return Result;
	}

	// Compares addresses only, so the registration asked about is never read through the pointer.
	bool fg_IsRegistered(CStaticObjectRegistry::CRegistration const *_pRegistration)
	{
		bool bFound = false;
		fg_GetStaticObjectRegistry().f_GetList().f_ForEach([&](CStaticObjectRegistry::CRegistration const &_Entry) {
			bFound = bFound || &_Entry == _pRegistration;
		});
		return bFound;
	}
}

TEST_F(CRuntimeObjectTest, BuiltStartedAndTornDownInOrder)
{
	CSystemWindows &Runtime = f_Start();
	EXPECT_EQ(NMSVCRuntime::fg_GetRuntimeObject(), &Runtime);
	EXPECT_EQ(fg_GetSystem(), &Runtime);
	EXPECT_EQ(NMSVCRuntime::fg_ConstructRuntimeObject(), nullptr); // one per process
	EXPECT_EQ(Runtime.f_GetUserCount(), 1);

	// The exit: runtime threads, then the last user's teardown.
	Runtime.f_StopRuntimeThreads();
	// True means this call dropped the last user and tore the object down. Runtime dangles from
	// here on, so the checks below go through the global getters; the later call finds no object
	// and answers false.
	EXPECT_TRUE(NMSVCRuntime::fg_ReleaseRuntimeObjectUser());
	EXPECT_EQ(NMSVCRuntime::fg_GetRuntimeObject(), nullptr);
	EXPECT_EQ(fg_GetSystem(), nullptr);
	EXPECT_EQ(fg_GetProcessThreadStorageContext(), nullptr);
	EXPECT_TRUE(NSys::fg_GetAddressHintsOff());
	EXPECT_FALSE(NMSVCRuntime::fg_ReleaseRuntimeObjectUser());

	// A plus marks a part coming up, a minus one going. The destruction block mirrors the first
	// two blocks exactly, from CrashWindowClass back to Mutexes, so a member added or moved there
	// changes both ends. TimerThread goes twice because both the thread stop and the shutdown
	// record it.
	std::vector<std::string> const Expected = {
		// The system object.
		"+Mutexes", "+ThreadPool", "+Strings", "+NonTrackedHeap", "+NonTrackedStrings", "+RegistryPool", "+EventGraph",
		"+RunTimeClassRegistry", "+TimerContext", "+ThreadStorageContext", "+TrackedHeap",
		// The runtime object's own members.
		"+Paths", "+CrashHandler", "+StopRegistry", "+Random", "+MessageBoxTexts", "+ReportLock", "+ExceptionFilterPoller",
		"+DeadlockDetector", "+DebugHelpContext", "+CrashWindowClass",
		// f_Init.
		"+StaticObjectRegistry", "+User", "+CommandLine", "+ProgramDirectory", "+Logger",
		// f_StopRuntimeThreads.
		"-StopRegistry.Objects", "-LazyHolders", "-TimerThread",
		// Last user: crash windows, then fp_Shutdown with the system object's f_Shutdown inside.
		"-CrashWindowCache", "-ExceptionFilterPoller.Thread", "-DllNotification", "-PathStrings", "-CrashHandlerTexts", "-Logger",
		"-ApplicationInfo", "-CommandLine", "-TimerThread", "+ShutDownMark", "-VectoredHandler",
		// Destruction.
		"-CrashWindowClass", "-DebugHelpContext", "-DeadlockDetector", "-ExceptionFilterPoller", "-ReportLock", "-MessageBoxTexts",
		"-Random", "-StopRegistry", "-CrashHandler", "-Paths", "-TrackedHeap", "-ThreadStorageContext", "-TimerContext",
		"-RunTimeClassRegistry", "-EventGraph", "-RegistryPool", "-NonTrackedStrings", "-NonTrackedHeap", "-Strings", "-ThreadPool",
		"-Mutexes"};
	EXPECT_EQ(m_Trace, Expected);
}

TEST_F(CRuntimeObjectTest, ProgramPathAndFolderAreTheImagePath)
{
	CSystemWindows *pRuntime = NMSVCRuntime::fg_ConstructRuntimeObject();
	ASSERT_NE(pRuntime, nullptr);
	EXPECT_TRUE(pRuntime->f_GetProgramPath().f_IsEmpty());
	pRuntime->fp_InitPaths();
	pRuntime->f_Init();

	std::string const Path = fg_ModulePath();
	// The folder carries no trailing slash: C:/a/b.exe gives C:/a.
	std::string const Folder = Path.substr(0, Path.rfind('/'));
	ASSERT_FALSE(Path.empty());
	EXPECT_EQ(NStr::fg_StrNonTrackedFromMStr(pRuntime->f_GetProgramPath()).f_GetStr(), Path);
	EXPECT_EQ(pRuntime->f_GetProgramPath().f_GetLen(), mint(Path.size()));
	EXPECT_EQ(pRuntime->f_GetProgramPathChar().f_GetStr(), Path);
	EXPECT_EQ(pRuntime->f_GetProgramPathNonTracked().f_GetStr(), Path);
	EXPECT_EQ(NStr::fg_StrNonTrackedFromMStr(pRuntime->f_GetProgramDirectoryPath()).f_GetStr(), Folder);
	EXPECT_EQ(pRuntime->f_GetProgramDirectoryChar().f_GetStr(), Folder);
	EXPECT_EQ(pRuntime->f_GetProgramDirectoryPathNonTracked().f_GetStr(), Folder);
	// The system object's start step recorded the same folder.
	EXPECT_EQ(pRuntime->f_GetProgramDirectory().f_GetStr(), Folder);
	EXPECT_EQ(pRuntime->f_GetProgramDirectoryNonTracked().f_GetStr(), Folder);

	// Before the program tells its name, crash texts see empty ones.
	EXPECT_TRUE(pRuntime->f_GetApplicationNameNonTracked().f_IsEmpty());
	EXPECT_TRUE(pRuntime->f_GetContactNonTracked().f_IsEmpty());
	EXPECT_EQ(pRuntime->f_IsService(), 0);

	// The exit steps are called one by one instead of releasing the user, because a release would
	// destroy the object and the getters below still need it.
	pRuntime->f_StopRuntimeThreads();
	pRuntime->fp_DestroyCrashWindowCache();
	pRuntime->fp_Shutdown();
	EXPECT_TRUE(pRuntime->f_GetProgramPath().f_IsEmpty());
	EXPECT_TRUE(pRuntime->f_GetProgramDirectoryChar().f_IsEmpty());
	// The non-tracked copies serve crash reports until the object goes.
	EXPECT_EQ(pRuntime->f_GetProgramPathNonTracked().f_GetStr(), Path);
	EXPECT_TRUE(pRuntime->f_IsShutDown());
}

TEST_F(CRuntimeObjectTest, CrashWindowCacheAndItsClass)
{
	CSystemWindows &Runtime = f_Start();
	HINSTANCE hModule = GetModuleHandleW(nullptr);
	WNDCLASSA Class;
	ASSERT_TRUE(GetClassInfoA(hModule, CSystemWindows::mc_pCrashWindowClass, &Class));

	// A message-only window is never shown. It is made on this thread because Windows lets only
	// the creating thread destroy a window.
	HWND hWindow = CreateWindowExA(0, CSystemWindows::mc_pCrashWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, hModule, nullptr);
	ASSERT_NE(hWindow, nullptr);
	// One filled slot among empty ones makes the cleanup deal with both kinds.
	Runtime.f_GetCrashWindows()[3] = hWindow;

	Runtime.fp_DestroyCrashWindowCache();
	EXPECT_FALSE(IsWindow(hWindow));
	for (mint i = 0; i < CSystemWindows::mc_nCrashWindows; ++i)
		EXPECT_EQ(Runtime.f_GetCrashWindows()[i], nullptr);
	// Windows refuses to unregister a class that still has windows, so the class being gone also
	// shows that the windows went first.
	EXPECT_FALSE(GetClassInfoA(hModule, CSystemWindows::mc_pCrashWindowClass, &Class));

	Runtime.f_StopRuntimeThreads();
	Runtime.fp_Shutdown();
}

namespace
{
	int g_nHolderDestroyed = 0;

	// Only counts: the test marks a holder as built without making any object, so there is nothing
	// to free.
	void fg_DestroyHolderObject(CStaticObjectRegistry::CRegistration *_pRegistration)
	{
		++g_nHolderDestroyed;
	}

	int g_nStoppablesDeleted = 0;

	// Stops on request from a thread of its own, then hands itself to the finished list.
	class CTestStoppable : public CSystemWindows::CStoppable
	{
	public:
		~CTestStoppable() override
		{
			++g_nStoppablesDeleted;
		}

		// Runs on the worker thread. A wake-up counts only once m_bRun is false, read under
		// m_Lock; otherwise the loop waits again.
		void f_Run(CSystemWindows::CStopRegistry &_Registry)
		{
			for (;;)
			{
				WaitForSingleObject(m_Wake.f_GetSemaphoreHandle(), INFINITE);
				NThread::TCLock<NThread::CMutual> Lock(m_Lock);
				if (!m_bRun)
					break;
			}
			Sleep(20); // still working when the runtime first looks
			// Leaving one list and joining the other happens under a single hold of the lock, so
			// nobody who takes it sees the object in neither. Once the lock is released the
			// runtime may delete the object, so nothing may touch it afterwards.
			NThread::TCLock<NThread::CMutual> Lock(_Registry.m_Lock);
			m_StopLink.f_Unlink();
			_Registry.m_Finished.f_InsertLast(this);
		}

		NThread::CEventAutoResetAggregate m_Wake;
	};
}

TEST_F(CRuntimeObjectTest, StoppingRuntimeThreadsStopsRegisteredObjectsAndBuiltHolders)
{
	CSystemWindows &Runtime = f_Start();

	// A built holder goes, with its object; an unbuilt one is left alone.
	g_nHolderDestroyed = 0;
	CSystemWindows::CLazyHolder &Built = Runtime.f_GetSocketContextHolder();
	Built.m_Registration.m_Priority = 64;
	Built.m_Registration.m_fDestroy = &fg_DestroyHolderObject;
	// This flag is what makes the holder count as built. The other holder gets the same destroy
	// function but not the flag, so a final count of 1 shows it was passed over.
	Built.m_Registration.m_Flags |= CSystemWindows::CLazyHolder::mc_Flag_Constructed;
	fg_GetStaticObjectRegistry().f_Add(&Built.m_Registration);
	Runtime.f_GetOwnedObjectsHolder().m_Registration.m_fDestroy = &fg_DestroyHolderObject;

	g_nStoppablesDeleted = 0;
	// The runtime takes ownership through the registry and deletes the object while stopping,
	// which is why the test never does.
	auto *pStoppable = new CTestStoppable;
	pStoppable->m_pWakeEvent = &pStoppable->m_Wake;
	CSystemWindows::CStopRegistry &Registry = Runtime.f_GetStopRegistry();
	{
		NThread::TCLock<NThread::CMutual> Lock(Registry.m_Lock);
		Registry.m_Registered.f_InsertLast(pStoppable);
	}
	// Started after the registration, so the worker finds its link already in the list when it
	// unlinks.
	std::thread Worker([&] { pStoppable->f_Run(Registry); });

	Runtime.f_StopRuntimeThreads();
	Worker.join();
	EXPECT_EQ(g_nStoppablesDeleted, 1);
	EXPECT_TRUE(Registry.m_Registered.f_IsEmpty());
	EXPECT_TRUE(Registry.m_Finished.f_IsEmpty());
	EXPECT_EQ(g_nHolderDestroyed, 1);
	EXPECT_FALSE(Built.f_IsConstructed());
	EXPECT_FALSE(fg_IsRegistered(&Built.m_Registration));

	// A second pass finds nothing more to do.
	Runtime.f_StopRuntimeThreads();
	EXPECT_EQ(g_nHolderDestroyed, 1);
	Runtime.fp_Shutdown();
}

TEST(CXorShiftRandom, SeedsAndSequences)
{
	struct CCase
	{
		uint32_t m_Seed[3];
		uint32_t m_State[3];
		uint32_t m_Next[3];
	};
	// Zero words take the defaults; the numbers were worked out independently of this code.
	CCase const Cases[] = {
		{{0, 0, 0}, {0xd7f857d7, 0x873a69bc, 0xbd85d433}, {0xb6cdca34, 0x315ef114, 0x389e9c96}},
		{{123456789, 362436069, 2521288629u}, {0xd7f857d7, 0x873a69bc, 0xbd85d433}, {0xb6cdca34, 0x315ef114, 0x389e9c96}},
		{{1, 2, 3}, {0x31802, 0x52807, 0x31800}, {0x29450141, 0x52805288, 0x52805289}},
	};
	for (CCase const &Case : Cases)
	{
		NMisc::CXorShiftRandom Random;
		// Worked for seeds 1, 2, 3: mixing 1 gives 0x10001, 0x10801, then 0x31803, and xor with 3
		// and 2 makes x 0x31802. The state is read before f_Next, which shifts it.
		Random.f_Seed(Case.m_Seed[0], Case.m_Seed[1], Case.m_Seed[2]);
		EXPECT_EQ(Random.f_GetX(), Case.m_State[0]);
		EXPECT_EQ(Random.f_GetY(), Case.m_State[1]);
		EXPECT_EQ(Random.f_GetZ(), Case.m_State[2]);
		for (uint32_t Expected : Case.m_Next)
			EXPECT_EQ(Random.f_Next(), Expected);
	}
}

TEST_F(CRuntimeObjectTest, ReportRandomNumbersDiffer)
{
	CSystemWindows &Runtime = f_Start();
	uint32_t First = Runtime.f_NextRandom();
	bool bChanged = false;
	// The seed is not known here, so no exact values can be expected. A single repeat would be
	// legitimate; only nine equal draws in a row fail.
	for (int i = 0; i < 8; ++i)
		bChanged = bChanged || Runtime.f_NextRandom() != First;
	EXPECT_TRUE(bChanged);
	Runtime.f_StopRuntimeThreads();
	Runtime.fp_Shutdown();
}
