/*
 * Drives the context that finds the debug-help library, opens symbols with it and turns addresses
 * into cached symbol entries. Set-up has two stages, f_InitLibrary and then f_InitSymbols, and a
 * failure of the first is passed on by the second. Some tests use the system's real library and
 * look up functions of this program. Others swap in a recording loader, whose results collect in
 * g_LoadLog, so that search order and failures can be checked without touching real folders. The
 * last two feed fixed inputs to the static path helpers and compare the resulting strings.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "vel/runtime/time/clock.h"
#include "vel/runtime/crash/debug_help_context.h"
#include "vel/runtime/files/host_folders.h"
#include "vel/runtime/files/path_forms.h"

using NVel::NStr::CStrNonTracked;
using NVel::NStr::CWStrNonTracked;
using NVel::NSys::CDebugHelpContext;

// The lookup target: its definition line is known, and it stays a function of its own.
static int const g_TargetLine = __LINE__ + 2;
extern "C" __attribute__((noinline)) int fg_DebugHelpLookupTarget(int _Value)
{
	int Result = _Value * 3;
	// The empty assembly claims to read and change Result, so the compiler must have the product
	// in a register here and cannot fold the arithmetic into the callers. Extra lines in this body
	// move the line numbers that the first test checks.
	__asm__ volatile("" : "+r"(Result));
	return Result + 1;
}

namespace
{
	bool fg_EndsWith(char const *_pText, char const *_pSuffix)
	{
		// The length test comes first because otherwise the pointer sum would land before the
		// start of a text shorter than the suffix. Case is ignored, as in Windows file names.
		size_t Length = std::strlen(_pText);
		size_t SuffixLength = std::strlen(_pSuffix);
		return Length >= SuffixLength && _stricmp(_pText + Length - SuffixLength, _pSuffix) == 0;
	}

	// Keeps only the low byte of each UTF-16 unit, so the result is right for plain ASCII alone.
	// The text must not be null.
	std::string fg_Narrow(wchar_t const *_pText)
	{
		std::string Result;
		for (; *_pText; ++_pText)
			Result += char(*_pText);
		return Result;
	}

	// Every candidate the context asks for, and what the test hands back for it.
	struct CLoadLog
	{
		// Kept in call order, since the order of the candidates is itself under test.
		std::vector<std::string> m_Paths;
		// Loaded for the plain "Dbghelp.dll" request; empty: nothing is found.
		wchar_t const *m_pDebugHelpStandIn = nullptr;
	};
	// Global because the loader is a plain function that receives nothing but the path. A test
	// that installs it has to reset the log first, or it sees the paths of an earlier test.
	CLoadLog g_LoadLog;

	void *fg_RecordingLoad(CStrNonTracked const &_Path)
	{
		g_LoadLog.m_Paths.push_back(_Path.f_GetStr());
		if (g_LoadLog.m_pDebugHelpStandIn && std::strcmp(_Path.f_GetStr(), "Dbghelp.dll") == 0)
			return LoadLibraryW(g_LoadLog.m_pDebugHelpStandIn);
		return nullptr;
	}

	CStrNonTracked fg_TestProgramDirectory(void *)
	{
		// The loader in use here never opens this folder; the name only has to be recognizable in
		// the recorded paths.
		return CStrNonTracked("C:/vel_no_such_program_folder");
	}

	NVel::NSys::CRuntimeAccess fg_TestAccess()
	{
		NVel::NSys::CRuntimeAccess Access;
		// Sets just the hook for the program folder; the other members keep their default values.
		Access.m_fGetProgramDirectory = &fg_TestProgramDirectory;
		return Access;
	}

	// Out of line: its address must name one function body, never an inlined copy in a caller.
	__attribute__((noinline)) int64_t fg_TicksPerSecond()
	{
		NVel::NTime::CRuntimeClock &Clock = NVel::NTime::fg_GetRuntimeClock();
		Clock.f_GetTime();
		return Clock.f_GetFrequency();
	}

	// Saves an environment variable and puts it back.
	class CEnvironmentGuard
	{
	public:
		explicit CEnvironmentGuard(wchar_t const *_pName)
			: m_pName(_pName)
		{
			// Without a buffer the call returns the size including the terminator, and 0 for a
			// missing variable. An existing value C:\Bin gives 7: the string grows to 7, is
			// filled, and is cut back to 6. A variable that exists but is empty gives 1 and so
			// counts as set.
			DWORD Length = GetEnvironmentVariableW(_pName, nullptr, 0);
			m_bWasSet = Length != 0;
			if (m_bWasSet)
			{
				m_Value.resize(Length);
				GetEnvironmentVariableW(_pName, m_Value.data(), Length);
				m_Value.resize(Length - 1);
			}
		}
		~CEnvironmentGuard()
		{
			// Null removes the variable, so one that was missing before ends up missing again
			// rather than empty.
			SetEnvironmentVariableW(m_pName, m_bWasSet ? m_Value.c_str() : nullptr);
		}

	private:
		wchar_t const *m_pName;
		std::wstring m_Value;
		bool m_bWasSet = false;
	};
}

// Runs against the real library and the program's own debug data, with no hooks installed.
TEST(DebugHelpContext, FunctionNameFileAndLineFromDwarf)
{
	CDebugHelpContext Context;
	CStrNonTracked Error;
	ASSERT_EQ(Context.f_InitSymbols(Error), 1) << Error.f_GetStr();
	// No "DebugHelp/x64" beside the test program: the system's library is in use.
	EXPECT_EQ(Context.f_GetDebugHelpModule(), GetModuleHandleW(L"dbghelp.dll"));
	EXPECT_NE(Context.f_GetMiniDumpWriteDump(), nullptr);
	// The value -1 is the pseudo handle that GetCurrentProcess returns. The debug-help library
	// tells symbol sessions apart by handle, so a handle of its own keeps the context out of a
	// session opened by other code with the pseudo handle.
	EXPECT_NE(Context.f_GetProcessHandle(), reinterpret_cast<void *>(intptr_t(-1)));

	// Four bytes past the entry, because addresses in a call stack lie inside functions; the
	// lookup must find the function that covers the address, not just an exact start.
	uint64_t Address = reinterpret_cast<uint64_t>(&fg_DebugHelpLookupTarget) + 4;
	CDebugHelpContext::CSymbol *pSymbol = Context.f_GetSymbol(Address);
	ASSERT_NE(pSymbol, nullptr);
	EXPECT_NE(std::strstr(pSymbol->m_pName, "fg_DebugHelpLookupTarget"), nullptr) << pSymbol->m_pName;
	EXPECT_TRUE(fg_EndsWith(pSymbol->m_pFile, "test_debug_help_context.cpp")) << pSymbol->m_pFile;
	// The function's opening brace sits at g_TargetLine, and the window reaches five lines beyond
	// it. Lines added between the constant and the function, or too many in the body, push the
	// reported line out of the window.
	EXPECT_GE(pSymbol->m_Line, g_TargetLine);
	EXPECT_LE(pSymbol->m_Line, g_TargetLine + 5);

	wchar_t ProgramPath[MAX_PATH] = {};
	GetModuleFileNameW(nullptr, ProgramPath, MAX_PATH);
	std::string Program = fg_Narrow(ProgramPath);
	std::string ProgramFile = Program.substr(Program.find_last_of("\\/") + 1);
	EXPECT_TRUE(fg_EndsWith(pSymbol->m_pModule, ProgramFile.c_str())) << pSymbol->m_pModule;
	EXPECT_EQ(Context.f_Validate(), nullptr);
	Context.f_ReleaseSymbol(pSymbol);

	// Where no symbol is, nothing is found and nothing is cached.
	NVel::mint nCached = Context.f_GetCachedCount();
	// The lowest addresses are never mapped in a Windows process, so no module can cover 0x10. A
	// null result holds no use count and needs no release.
	EXPECT_EQ(Context.f_GetSymbol(0x10), nullptr);
	EXPECT_EQ(Context.f_GetCachedCount(), nCached);
}

// Follows entries through their life: in use, idle once the last user lets go, then freed by a
// flush that runs as part of a release. The flush clock is set by hand so that no test has to wait
// ten seconds.
TEST(DebugHelpContext, UseCountsIdleListAndTimedFlush)
{
	CDebugHelpContext Context;
	uint64_t const Address = reinterpret_cast<uint64_t>(&fg_DebugHelpLookupTarget);
	uint64_t const OtherAddress = reinterpret_cast<uint64_t>(&fg_TicksPerSecond);
	int64_t const TicksPerSecond = fg_TicksPerSecond();
	ASSERT_GT(TicksPerSecond, 0);

	CDebugHelpContext::CSymbol *pFirst = Context.f_GetSymbol(Address);
	ASSERT_NE(pFirst, nullptr);
	CDebugHelpContext::CSymbol *pSecond = Context.f_GetSymbol(Address);
	ASSERT_EQ(pSecond, pFirst);
	// Two lookups of one address share one entry, and each adds a use, so two releases are owed.
	EXPECT_EQ(pFirst->m_UseCount, 2);
	EXPECT_EQ(Context.f_GetCachedCount(), 1);

	Context.f_ReleaseSymbol(pFirst);
	// The first release only lowers the count from 2 to 1; the entry becomes idle at 0.
	EXPECT_EQ(Context.f_GetIdleCount(), 0);
	Context.f_ReleaseSymbol(pSecond);
	EXPECT_EQ(Context.f_GetIdleCount(), 1);
	EXPECT_EQ(Context.f_GetCachedCount(), 1);
	EXPECT_EQ(Context.f_Validate(), nullptr);

	// Taken again while idle: the same entry, off the idle list.
	CDebugHelpContext::CSymbol *pAgain = Context.f_GetSymbol(Address);
	EXPECT_EQ(pAgain, pFirst);
	EXPECT_EQ(Context.f_GetIdleCount(), 0);
	EXPECT_EQ(Context.f_Validate(), nullptr);
	Context.f_ReleaseSymbol(pAgain);

	// Within 10 s of the last flush a release frees nothing.
	int64_t Now = NVel::NTime::fg_GetRuntimeClock().f_GetClockTicks();
	// Nine seconds back leaves about one second for the steps up to the next release before the
	// ten-second limit would trigger a flush.
	Context.f_SetLastFlushTicks(Now - 9 * TicksPerSecond);
	CDebugHelpContext::CSymbol *pOther = Context.f_GetSymbol(OtherAddress);
	ASSERT_NE(pOther, nullptr);
	Context.f_ReleaseSymbol(pOther);
	EXPECT_EQ(Context.f_GetCachedCount(), 2);
	EXPECT_EQ(Context.f_GetIdleCount(), 2);

	// 11 s after it, the next release frees every idle entry and restarts the flush clock; an entry in
	// use stays.
	CDebugHelpContext::CSymbol *pHeld = Context.f_GetSymbol(OtherAddress);
	Context.f_SetLastFlushTicks(Now - 11 * TicksPerSecond);
	CDebugHelpContext::CSymbol *pThird = Context.f_GetSymbol(Address);
	ASSERT_NE(pThird, nullptr);
	Context.f_ReleaseSymbol(pThird);
	// Both entries were idle. The lookup for pHeld took one off the idle list and the one for
	// pThird took the other. Releasing pThird made it idle again and the due flush freed it at
	// once, leaving 1 cached and 0 idle. From here on pFirst, pSecond, pAgain and pThird point to
	// freed memory.
	EXPECT_EQ(Context.f_GetCachedCount(), 1);
	EXPECT_EQ(Context.f_GetIdleCount(), 0);
	EXPECT_GE(Context.f_GetLastFlushTicks(), Now);
	EXPECT_EQ(Context.f_Validate(), nullptr);
	EXPECT_EQ(pHeld->m_UseCount, 1);
	EXPECT_NE(std::strstr(pHeld->m_pName, "fg_TicksPerSecond"), nullptr) << pHeld->m_pName;
	// Left in use: the destructor frees it.
}

TEST(DebugHelpContext, CandidatesInOrderAndNotFound)
{
	g_LoadLog = CLoadLog();
	CDebugHelpContext Context;
	Context.f_SetRuntimeAccess(fg_TestAccess());
	Context.f_SetLoadLibrary(&fg_RecordingLoad);

	CDebugHelpContext::CErrorStrFixed Error;
	EXPECT_EQ(Context.f_InitLibrary(Error), 0);
	EXPECT_STREQ(Error.f_GetStr(), "Dbghelp.dll not found");

	// The runtime's own idea of the program folder, which may differ from what the hook reports;
	// both are searched, the hook's first.
	std::string Runtime = NVel::NSys::NFile::fg_GetProgramDirectoryNonTracked().f_GetStr();
	std::vector<std::string> const Expected = {
		"C:/vel_no_such_program_folder/DebugHelp/x64/Dbghelp.dll",
		Runtime + "/DebugHelp/x64/Dbghelp.dll",
		"Dbghelp.dll",
		"C:/vel_no_such_program_folder/DebugHelp/x64/SymSrv.dll",
		Runtime + "/DebugHelp/x64/SymSrv.dll",
		"SymSrv.dll",
	};
	// Comparing the whole list also catches a candidate that is missing or asked for twice. The
	// SymSrv.dll candidates appear although Dbghelp.dll was not found, so the first failure does
	// not cut the search short.
	EXPECT_EQ(g_LoadLog.m_Paths, Expected);

	// Never tried again, in either stage, and every failed call still says why (stage 2 passes stage
	// 1's text on).
	g_LoadLog.m_Paths.clear();
	// Cleared so that the text checked below must come from the second call and not be left over
	// from the first.
	Error.f_Clear();
	EXPECT_EQ(Context.f_InitLibrary(Error), 0);
	EXPECT_STREQ(Error.f_GetStr(), "Dbghelp.dll not found");
	CStrNonTracked SymbolsError;
	EXPECT_EQ(Context.f_InitSymbols(SymbolsError), 0);
	EXPECT_STREQ(SymbolsError.f_GetStr(), "Dbghelp.dll not found");
	// A lookup after failed set-up ends in null and, as the empty log below shows, does not start
	// another search.
	EXPECT_EQ(Context.f_GetSymbol(reinterpret_cast<uint64_t>(&fg_DebugHelpLookupTarget)), nullptr);
	EXPECT_TRUE(g_LoadLog.m_Paths.empty());
	EXPECT_EQ(Context.f_GetMiniDumpWriteDump(), nullptr);
}

TEST(DebugHelpContext, LibraryWithoutTheFunctionsFails)
{
	// A library that has none of the debug-help functions stands in for one that lacks some.
	g_LoadLog = CLoadLog();
	// Part of Windows, so the load itself succeeds and the failure can only come from looking up
	// the functions.
	g_LoadLog.m_pDebugHelpStandIn = L"version.dll";
	CDebugHelpContext Context;
	Context.f_SetRuntimeAccess(fg_TestAccess());
	Context.f_SetLoadLibrary(&fg_RecordingLoad);

	CDebugHelpContext::CErrorStrFixed Error;
	EXPECT_EQ(Context.f_InitLibrary(Error), 0);
	EXPECT_STREQ(Error.f_GetStr(), CDebugHelpContext::mc_pErrorMissingFunction);
	// The load succeeded, yet no module is reported: a library lacking needed functions counts as
	// no library at all.
	EXPECT_EQ(Context.f_GetDebugHelpModule(), nullptr);
	EXPECT_EQ(Context.f_GetMiniDumpWriteDump(), nullptr);
	EXPECT_FALSE(Context.f_IsLibraryReady());

	g_LoadLog.m_Paths.clear();
	Error.f_Clear();
	EXPECT_EQ(Context.f_InitLibrary(Error), 0);
	EXPECT_STREQ(Error.f_GetStr(), CDebugHelpContext::mc_pErrorMissingFunction);
	EXPECT_TRUE(g_LoadLog.m_Paths.empty());
}

TEST(DebugHelpContext, SymbolSearchPath)
{
	// The environment belongs to the whole process, so each variable changed below gets a guard
	// that restores it when the test ends.
	CEnvironmentGuard SymbolPath(L"_NT_SYMBOL_PATH");
	CEnvironmentGuard AlternatePath(L"_NT_ALTERNATE_SYMBOL_PATH");
	CEnvironmentGuard SystemRoot(L"SystemRoot");
	CEnvironmentGuard SearchPath(L"PATH");

	struct CCase
	{
		wchar_t const *m_pSymbolPath;
		wchar_t const *m_pAlternatePath;
		wchar_t const *m_pSystemRoot;
		wchar_t const *m_pPath;
		char const *m_pExpected;
	};
	// The program folder leads, with its slash turned into a backslash. _NT_SYMBOL_PATH comes next
	// and hides everything else; the alternate variable counts only when it is missing. Without
	// both, the Symbols folder under SystemRoot and then PATH are added, each only if set, and no
	// stray semicolon stays behind for a missing part.
	CCase const Cases[] = {
		{L"X:\\Symbols", L"Y:\\Alt", L"C:\\Windows", L"C:\\Bin", "C:\\Prog;X:\\Symbols"},
		{nullptr, L"Y:\\Alt", L"C:\\Windows", L"C:\\Bin", "C:\\Prog;Y:\\Alt"},
		{nullptr, nullptr, L"C:\\Windows", L"C:\\Bin;D:\\Tools", "C:\\Prog;C:\\Windows\\Symbols;C:\\Bin;D:\\Tools"},
		{nullptr, nullptr, nullptr, L"C:\\Bin", "C:\\Prog;C:\\Bin"},
		{nullptr, nullptr, L"C:\\Windows", nullptr, "C:\\Prog;C:\\Windows\\Symbols"},
		{nullptr, nullptr, nullptr, nullptr, "C:\\Prog"},
	};
	for (CCase const &Case : Cases)
	{
		// All four are written for every case, so nothing carries over from the case before. Null
		// removes a variable.
		SetEnvironmentVariableW(L"_NT_SYMBOL_PATH", Case.m_pSymbolPath);
		SetEnvironmentVariableW(L"_NT_ALTERNATE_SYMBOL_PATH", Case.m_pAlternatePath);
		SetEnvironmentVariableW(L"SystemRoot", Case.m_pSystemRoot);
		SetEnvironmentVariableW(L"PATH", Case.m_pPath);
		CWStrNonTracked Path = CDebugHelpContext::fs_GetSymbolSearchPath(CStrNonTracked("C:/Prog"));
		CWStrNonTracked Wide = CWStrNonTracked::fs_CopyAsUTF16(Path);
		EXPECT_EQ(fg_Narrow(Wide.f_GetStr()), Case.m_pExpected);
	}
}

TEST(DebugHelpContext, RunTimeSourceFoldersMapped)
{
	struct CCase
	{
		char const *m_pFile;
		char const *m_pExpected;
	};
	// The three build prefixes differ only in their second folder, and each is replaced up to and
	// including src with its backslash. What follows is kept, even when it is empty or has
	// subfolders. A path that stops at crt lacks the full prefix and stays as it is.
	CCase const Cases[] = {
		{"f:\\rtm\\vctools\\crt_bld\\self_x86\\crt\\src\\crt0.c", "X:\\Apps\\Dev\\VS.2010\\VC\\Crt\\src\\crt0.c"},
		{"f:\\sp\\vctools\\crt_bld\\self_x86\\crt\\src\\intel\\memcpy.asm", "X:\\Apps\\Dev\\VS.2010\\VC\\Crt\\src\\intel\\memcpy.asm"},
		{"f:\\dd\\vctools\\crt_bld\\self_x86\\crt\\src\\", "X:\\Apps\\Dev\\VS.2010\\VC\\Crt\\src\\"},
		// Only at the start, and case-sensitive.
		{"c:\\copy\\f:\\sp\\vctools\\crt_bld\\self_x86\\crt\\src\\a.c", "c:\\copy\\f:\\sp\\vctools\\crt_bld\\self_x86\\crt\\src\\a.c"},
		{"F:\\sp\\vctools\\crt_bld\\self_x86\\crt\\src\\a.c", "F:\\sp\\vctools\\crt_bld\\self_x86\\crt\\src\\a.c"},
		{"f:\\sp\\vctools\\crt_bld\\self_x86\\crt", "f:\\sp\\vctools\\crt_bld\\self_x86\\crt"},
		{"", ""},
	};
	for (CCase const &Case : Cases)
		EXPECT_STREQ(CDebugHelpContext::fs_MapSourceFile(Case.m_pFile).f_GetStr(), Case.m_pExpected) << Case.m_pFile;
}
