/*
 * Takes a system object through construction, f_Init, f_Shutdown and destruction, and checks what
 * exists at each stage. A test subclass supplies the program path, folder and command line, so the
 * results do not depend on how the test program was started. The fixture owns a temporary folder,
 * a recorder that collects "+Name" and "-Name" entries as parts come and go, and the system object
 * itself. Tests build the system through the fixture, start it, look at its state, shut it down
 * and often destroy it early to compare the recorded order.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testenv/system_trace.h"
#include "testenv/temp_folder.h"
#include "vel/core/memory/exception.h"
#include "vel/core/system/static_object_registry.h"
#include "vel/core/system/system.h"

using namespace NVel;

namespace
{
	// A system object whose runtime answers (program file, folder, command line) come from the test.
	class CTestSystem : public CSystem
	{
	public:
		CTestSystem(char const *_pCommandLine, char const *_pProgramPath, std::string const &_ProgramDirectory)
			: m_CommandLine(_pCommandLine)
			, m_ProgramPath(_pProgramPath)
			, m_ProgramDirectory(_ProgramDirectory.c_str())
		{
		}

	protected:
		NStr::CStrNonTracked fp_GetRuntimeProgramPath() override
		{
			return m_ProgramPath;
		}
		NStr::CStr fp_GetRuntimeProgramDirectory() override
		{
			return m_ProgramDirectory;
		}
		void fp_FetchCommandLine(CCommandLine &o_CommandLine) override
		{
			o_CommandLine.f_Set(m_CommandLine);
		}

	private:
		NStr::CStr m_CommandLine;
		NStr::CStrNonTracked m_ProgramPath;
		NStr::CStr m_ProgramDirectory;
	};

	class CSystemTest : public ::testing::Test
	{
	protected:
		// Destroys the system even when a failed ASSERT left the test early, while the recorder
		// and the temporary folder still exist.
		void TearDown() override
		{
			m_System.reset();
		}

		// Calling this again destroys the previous system before the new one is constructed, so a
		// reference from an earlier call is dead afterwards, as it is after m_System.reset().
		CTestSystem &f_Build(char const *_pCommandLine = "", char const *_pProgramPath = "C:/bin/Server_x64.exe")
		{
			m_System.emplace(_pCommandLine, _pProgramPath, m_Temp.f_Framework());
			return *m_System;
		}

		void f_WriteConfigFile()
		{
			// An empty file is enough, as the tests depend on its presence and not on its content.
			// CREATE_ALWAYS also replaces one left from before.
			HANDLE hFile = CreateFileW(m_Temp.f_WindowsOf("Vel_Log_Config.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
			// A failed ASSERT returns from this helper only; the calling test carries on.
			ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
			CloseHandle(hFile);
		}

		// The trace from the first entry equal to _pFrom on, up to and without the first equal to _pTo.
		std::vector<std::string> f_TraceBetween(char const *_pFrom, char const *_pTo) const
		{
			// The entry equal to _pFrom is part of the result. A null _pTo means up to the end of
			// the trace, and a _pFrom that does not occur gives an empty result. _pTo is compared
			// only after the start was found, so an earlier occurrence does not end the range.
			std::vector<std::string> Result;
			bool bIn = false;
			for (auto const &Entry : m_Trace)
			{
				if (!bIn && Entry == _pFrom)
					bIn = true;
				else if (bIn && _pTo && Entry == _pTo)
					break;
				if (bIn)
					Result.push_back(Entry);
			}
			return Result;
		}

		NVelTest::CTempFolder m_Temp;
		NVelTest::CSystemTraceRecorder m_Recorder;
		// Refers into m_Recorder, so it has to be declared after it. m_System comes last so that
		// it is destroyed first, while its destructor can still record entries.
		std::vector<std::string> &m_Trace = m_Recorder.m_Entries;
		std::optional<CTestSystem> m_System;
	};
}

TEST_F(CSystemTest, BuiltStartedAndTornDownInOrder)
{
	{
		CTestSystem &System = f_Build();
		EXPECT_EQ(fg_GetSystem(), &System);
		EXPECT_EQ(fg_GetProcessThreadStorageContext(), &System.f_GetThreadStorageContext());
		// Construction alone registers no user and makes no logger; f_Init does both.
		EXPECT_EQ(System.f_GetUserCount(), 0);
		EXPECT_EQ(System.f_GetLogger(), nullptr);

		System.f_Init();
		EXPECT_EQ(System.f_GetUserCount(), 1);
		EXPECT_EQ(fg_GetStaticObjectRegistry().f_GetSystem(), &System);
		EXPECT_NE(System.f_GetLogger(), nullptr);

		System.f_Shutdown();
		EXPECT_EQ(System.f_GetLogger(), nullptr);
		EXPECT_EQ(System.f_GetArgumentCount(), 0u);
	}
	// The global pointers are cleared by the destructor, so they are checked after this and not
	// after f_Shutdown.
	m_System.reset();
	EXPECT_EQ(fg_GetSystem(), nullptr);
	EXPECT_EQ(fg_GetProcessThreadStorageContext(), nullptr);
	EXPECT_EQ(fg_GetStaticObjectRegistry().f_GetSystem(), nullptr);

	// The destructor entries are the construction entries in exact reverse, from TrackedHeap back
	// to Mutexes. A part added to the constructor needs an entry in both groups.
	std::vector<std::string> const Expected = {
		// Construction.
		"+Mutexes", "+ThreadPool", "+Strings", "+NonTrackedHeap", "+NonTrackedStrings", "+RegistryPool", "+EventGraph",
		"+RunTimeClassRegistry", "+TimerContext", "+ThreadStorageContext", "+TrackedHeap",
		// f_Init.
		"+StaticObjectRegistry", "+User", "+CommandLine", "+ProgramDirectory", "+Logger",
		// f_Shutdown.
		"-Logger", "-ApplicationInfo", "-CommandLine", "-TimerThread",
		// Destructor.
		"-TrackedHeap", "-ThreadStorageContext", "-TimerContext", "-RunTimeClassRegistry", "-EventGraph", "-RegistryPool",
		"-NonTrackedStrings", "-NonTrackedHeap", "-Strings", "-ThreadPool", "-Mutexes"};
	// Compares the whole trace, so an additional entry fails the test as much as a missing or
	// misplaced one.
	EXPECT_EQ(m_Trace, Expected);
}

TEST_F(CSystemTest, UnknownClassNamesFailThroughTheSystemRegistry)
{
	CTestSystem &System = f_Build();
	System.f_Init();
	CRunTimeObjectInfoContainer &Registry = System.f_GetRunTimeClassRegistry();
	EXPECT_TRUE(Registry.f_IsEmpty());
	// Looking up an unknown name gives null, while creating by that name throws.
	EXPECT_EQ(Registry.f_FindEntry("NoSuchClass"), nullptr);

	// The empty name and a qualified name must fail in the same way as a plain unknown one.
	for (char const *pName : {"NoSuchClass", "", "Outer::Inner"})
	{
		try
		{
			Registry.f_CreateObjectByName(pName);
			ADD_FAILURE() << "no exception for \"" << pName << "\"";
		}
		catch (NException::CException const &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetMessage(), "Trying to create an run time object with an unregistered class");
			EXPECT_STREQ(_Exception.f_GetClassName(), "CException");
		}
	}
	System.f_Shutdown();
}

// The "-log" fall-back: only without a configuration file, any case, named after the program file.
TEST_F(CSystemTest, LogSwitchOpensAFileOnlyWithoutConfiguration)
{
	struct CCase
	{
		char const *m_pCommandLine;
		char const *m_pProgramPath;
		bool m_bConfigFile;
		char const *m_pLogFileName; // null: no log file
	};
	// The expected names show how the program file name is shortened: Server_x64 gives Server,
	// ToolDI gives Tool, and D, which leaves nothing, falls back to Vel. The switch must match a
	// whole argument including its dash, so neither "-logs" nor "log" opens a file.
	CCase const Cases[] = {
		{"-LOG", "C:/bin/Server_x64.exe", false, "Server_%TIME%.txt"},
		{"-x -log -y", "C:/bin/ToolDI.exe", false, "Tool_%TIME%.txt"},
		{"\"-Log\"", "C:/bin/D.exe", false, "Vel_%TIME%.txt"},
		{"-log", "C:/bin/Server_x64.exe", true, nullptr},
		{"-logs log", "C:/bin/Server_x64.exe", false, nullptr},
		{"", "C:/bin/Server_x64.exe", false, nullptr},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pCommandLine);
		// The folder is shared by all cases, so the file written for the fourth would otherwise
		// still be there for the fifth. The result is ignored because usually there is nothing to
		// delete.
		DeleteFileW(m_Temp.f_WindowsOf("Vel_Log_Config.txt").c_str());
		if (Case.m_bConfigFile)
			f_WriteConfigFile();

		CTestSystem &System = f_Build(Case.m_pCommandLine, Case.m_pProgramPath);
		System.f_Init();
		// The logger finds the configuration file in the folder the system object recorded.
		EXPECT_STREQ(NLog::fg_GetLoggerProgramFolder().f_GetStr(), m_Temp.f_Framework().c_str());
		if (Case.m_pLogFileName)
		{
			// ASSERT, because the next line dereferences the log file.
			ASSERT_NE(System.f_GetLogFile(), nullptr);
			EXPECT_STREQ(System.f_GetLogFile()->f_GetFileName().f_GetStr(), Case.m_pLogFileName);
			EXPECT_EQ(System.f_GetLogger()->f_GetDetails().m_Destinations.f_GetLen(), 1u);
		}
		else
		{
			EXPECT_EQ(System.f_GetLogFile(), nullptr);
			// With a configuration file the number of destinations is left unchecked; without one
			// and without the switch it must be zero.
			if (!Case.m_bConfigFile)
			{
				EXPECT_EQ(System.f_GetLogger()->f_GetDetails().m_Destinations.f_GetLen(), 0u);
			}
		}
		System.f_Shutdown();
		EXPECT_EQ(System.f_GetLogFile(), nullptr);
		EXPECT_TRUE(NLog::fg_GetLoggerProgramFolder().f_IsEmpty());
		m_System.reset();
	}
}

TEST_F(CSystemTest, CommandLineAndApplicationInfo)
{
	// The quotes group two words, giving the arguments one, two three and four at indices 0 to 2.
	// The program name is not counted, and index 3 is the first that throws.
	CTestSystem &System = f_Build("one \"two three\" four");
	System.f_Init();
	ASSERT_EQ(System.f_GetArgumentCount(), 3u);
	EXPECT_STREQ(System.f_GetArgument(1).f_GetStr(), "two three");
	EXPECT_THROW(System.f_GetArgument(3), NException::CExceptionBase);
	EXPECT_STREQ(System.f_GetProgramDirectory().f_GetStr(), m_Temp.f_Framework().c_str());
	EXPECT_STREQ(System.f_GetProgramDirectoryNonTracked().f_GetStr(), m_Temp.f_Framework().c_str());

	EXPECT_TRUE(System.f_GetApplicationNameNonTracked().f_IsEmpty());
	EXPECT_TRUE(System.f_GetContactNonTracked().f_IsEmpty());
	EXPECT_EQ(System.f_IsService(), 0);

	System.f_SetApplicationInfo(NStr::CStr("Integration"), NStr::CStr("support@example.org"), 0);
	// A second call replaces the name, the contact and the service flag together.
	System.f_SetApplicationInfo(NStr::CStr("Integration Service"), NStr::CStr("ops"), 1);
	EXPECT_STREQ(System.f_GetApplicationName().f_GetStr(), "Integration Service");
	EXPECT_STREQ(System.f_GetApplicationNameNonTracked().f_GetStr(), "Integration Service");
	EXPECT_STREQ(System.f_GetContact().f_GetStr(), "ops");
	EXPECT_STREQ(System.f_GetContactNonTracked().f_GetStr(), "ops");
	EXPECT_EQ(System.f_IsService(), 1);

	System.f_Shutdown();
	// The tracked strings are emptied by the shutdown, unlike the non-tracked copy checked below.
	EXPECT_TRUE(System.f_GetApplicationName().f_IsEmpty());
	EXPECT_TRUE(System.f_GetProgramDirectory().f_IsEmpty());
	// Crash reports may still read the non-tracked copies after the late teardown.
	EXPECT_STREQ(System.f_GetApplicationNameNonTracked().f_GetStr(), "Integration Service");
}

// Blocks made before the teardown are freed after it, by the C run time's exit or a detaching thread,
// and new ones are still served: neither heap may be gone with the system object.
TEST_F(CSystemTest, HeapsStayUsableAfterTheTeardown)
{
	umint TrackedSize = 200;
	// 3 << 20 is 3145728 bytes, or 3 MiB, against 200 bytes for the small tracked block.
	umint LargeSize = 3 << 20;
	umint NonTrackedSize = 100;
	// Allocated before a system object is built in this test, so the blocks outlive its whole
	// life.
	void *pTracked = NMem::fg_GetTrackedHeap().f_Alloc(TrackedSize);
	void *pLarge = NMem::fg_GetTrackedHeap().f_Alloc(LargeSize);
	void *pNonTracked = NMem::fg_GetNonTrackedHeap().f_Alloc(NonTrackedSize);
	// Filled to the end, because the last byte of each tracked block is read again after the
	// teardown.
	memset(pTracked, 0x5A, TrackedSize);
	memset(pLarge, 0x5A, LargeSize);

	CTestSystem &System = f_Build();
	System.f_Init();
	System.f_Shutdown();
	m_System.reset();

	// Still readable, still owned.
	EXPECT_EQ(static_cast<unsigned char *>(pTracked)[TrackedSize - 1], 0x5A);
	EXPECT_EQ(static_cast<unsigned char *>(pLarge)[LargeSize - 1], 0x5A);
	EXPECT_TRUE(NMem::fg_GetTrackedHeap().f_Owns(pTracked));
	EXPECT_TRUE(NMem::fg_GetTrackedHeap().f_Owns(pLarge));
	EXPECT_TRUE(NMem::fg_GetNonTrackedHeap().f_Owns(pNonTracked));
	EXPECT_TRUE(NMem::fg_GetTrackedHeap().f_TryFree(pTracked));
	NMem::fg_GetTrackedHeap().f_Free(pLarge);
	NMem::fg_GetNonTrackedHeap().f_Free(pNonTracked);

	// 5000 characters do not fit inside the string object, so this has to allocate.
	std::string Text(5000, 'x'); // through the allocation hooks
	EXPECT_EQ(Text.back(), 'x');
	umint Size = 64;
	void *pAgain = NMem::fg_GetTrackedHeap().f_Alloc(Size);
	EXPECT_TRUE(NMem::fg_GetTrackedHeap().f_Owns(pAgain));
	NMem::fg_GetTrackedHeap().f_Free(pAgain);
}

TEST_F(CSystemTest, ThreadPoolIsCreatedOnceOnDemandAndDestroyedAtExit)
{
	CTestSystem &System = f_Build();
	System.f_Init();
	// f_Init alone must not create the pool object. The "+ThreadPool" entry from construction does
	// not count, since entries are compared as whole strings.
	EXPECT_TRUE(f_TraceBetween("+ThreadPoolObject", nullptr).empty());

	// Several first requests at once make one pool.
	constexpr int c_nThreads = 4;
	// Each thread writes only its own slot, and the slots are read after the joins, so the array
	// needs no lock.
	NConcurrency::CConcurrencyManager *Pools[c_nThreads] = {};
	{
		std::vector<std::thread> Threads;
		// i is captured by value because the loop changes it while the threads run.
		for (int i = 0; i < c_nThreads; ++i)
			Threads.emplace_back([&, i] { Pools[i] = &System.f_GetConcurrencyManager(); });
		for (auto &Thread : Threads)
			Thread.join();
	}
	for (int i = 1; i < c_nThreads; ++i)
		EXPECT_EQ(Pools[i], Pools[0]);
	EXPECT_EQ(&System.f_GetConcurrencyManager(), Pools[0]);
	EXPECT_GE(Pools[0]->f_GetWorkerCount(), 1);
	EXPECT_EQ(std::count(m_Trace.begin(), m_Trace.end(), "+ThreadPoolObject"), 1);

	// The pool's concurrent actor: made once, handed out as new references.
	{
		// The inner scope drops both actor references before the pool is destroyed below.
		auto Actor = System.f_GetConcurrentActor();
		auto Again = System.f_GetConcurrentActor();
		ASSERT_NE(Actor.f_Get(), nullptr);
		EXPECT_EQ(Actor.f_Get(), Again.f_Get());
	}

	// The exit step: the timer thread stops, then the pool goes; a second call finds nothing.
	System.f_DestroyThreadPool();
	EXPECT_EQ(f_TraceBetween("-TimerThread", nullptr), (std::vector<std::string>{"-TimerThread", "-ThreadPoolObject"}));
	System.f_DestroyThreadPool();
	EXPECT_EQ(std::count(m_Trace.begin(), m_Trace.end(), "-ThreadPoolObject"), 1);

	System.f_Shutdown();
}

TEST_F(CSystemTest, AThreadPoolLeftAtDestructionIsDestroyed)
{
	CTestSystem &System = f_Build();
	System.f_Init();
	// Called only for its effect: the first request creates the pool, which nothing here destroys
	// explicitly.
	System.f_GetConcurrencyManager();
	System.f_Shutdown();
	m_System.reset();
	// The pool object goes after the ThreadPool entry but before the mutexes.
	EXPECT_EQ(f_TraceBetween("-Strings", nullptr), (std::vector<std::string>{"-Strings", "-ThreadPool", "-ThreadPoolObject", "-Mutexes"}));
}
