/*
 * Starts this executable again as a child that crashes in a chosen way, then checks the exit code
 * and the report it left; the later tests call the report writer's parts directly in this process.
 * For a child, fg_RunCrashChild takes the kind of crash and the environment variables that steer
 * the report's folder, and fg_ReadReport loads the log and dumps from that folder. The writer
 * tests feed static functions with made-up times, exception records, register contexts and stack
 * memory, so that most of the expected text can be written out exactly.
 */
#include "vel/runtime/crash/test/crash_child.h"

using namespace NCrashTest;

// Crash programs (crash_child.h): this executable runs itself as the crashing child, and the tests
// inspect its exit code and the files it leaves. The child that writes a full dump is in
// test_crash_full_dump.cpp.

// -------------------------------------------------------------------------------------------------
// Whole reports from crashing children

TEST(CrashReportChild, ExceptionTypeTexts)
{
	struct CCase
	{
		char const *m_pKind;
		char const *m_pStart;
		// Set for a framework exception, whose text runs over two lines: type and function, then
		// file, line number and message. Null demands that the text equals m_pStart exactly.
		char const *m_pEnd;
	} const Cases[] = {
		// Uncaught: the throw record reaches the filter.
		{"framework", "Exception type: CException in ", "crash_child.h("},
		// Thrown through a noexcept function: std::terminate, then the terminate handler.
		{"terminate", "Exception type: CException in ", "crash_child.h("},
		{"unknown", "Exception type: Unknown (e0123456)", nullptr},
		// Before start-up has finished the report is written on the faulting thread, without symbols.
		{"inline", "Exception type: Access violation trying to write to address: 0x0000000000000000", nullptr},
	};
	for (CCase const &Case : Cases)
	{
		// A new folder for each case, so that the report read below can only be this child's.
		NVelTest::CTempFolder Folder;
		CChildResult Result = fg_RunCrashChild(Case.m_pKind, {{L"VelCrashDumpDir", Folder.f_Windows()}});
		EXPECT_EQ(Result.m_ExitCode, NMSVCRuntime::mc_ExitCodeCrashReport) << Case.m_pKind;
		CReportFiles Files = fg_ReadReport(Folder.f_Windows());
		std::string Line = fg_ExceptionTypeLine(Files.m_Log);
		// A search with rfind from position 0 can match only at the start, so a result of 0 means
		// that the line begins with m_pStart.
		EXPECT_EQ(Line.rfind(Case.m_pStart, 0), 0u) << Case.m_pKind << ": " << Line;
		if (Case.m_pEnd)
		{
			EXPECT_NE(Line.find("fg_CrashChildThrow"), std::string::npos) << Line;
			// The file name is searched only behind the line break, because the type and the
			// function fill the first line.
			std::string::size_type File = Line.find("\r\n");
			ASSERT_NE(File, std::string::npos) << Line;
			EXPECT_NE(Line.find(Case.m_pEnd, File), std::string::npos) << Line;
			// Begins behind the line number, so that moving the throw within crash_child.h does
			// not break the test.
			EXPECT_EQ(Line.substr(Line.size() - std::strlen("): crash child boom")), "): crash child boom") << Line;
		}
		else
			EXPECT_EQ(Line, Case.m_pStart);
		EXPECT_FALSE(Files.m_MiniDump.empty()) << Case.m_pKind;
	}
}

TEST(CrashReportChild, UnusableCrashDumpDirFallsBackToTheProgramFolder)
{
	// A folder below a file can never be made.
	NVelTest::CTempFolder Folder;
	std::wstring Blocker = Folder.f_WindowsOf("blocker");
	CloseHandle(CreateFileW(Blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));

	// Room for the longest path Windows allows, so the name is not cut short.
	wchar_t Module[32768];
	DWORD Length = GetModuleFileNameW(nullptr, Module, 32768);
	std::wstring ProgramFolder(Module, Length);
	// Cuts off the program's name together with the backslash before it; fRemoveReports adds the
	// backslash again.
	ProgramFolder.resize(ProgramFolder.rfind(L'\\'));
	// Deletes by pattern, whichever run wrote the files, so no reports worth keeping may lie in
	// the program's folder. It runs before the child so that an old report is not taken for the
	// new one.
	auto fRemoveReports = [&] {
		for (wchar_t const *pPattern : {L"CrashLog_*.txt", L"MiniDump_*.dmp", L"FullDump_*.dmp"})
			for (std::wstring const &Name : fg_List(ProgramFolder, pPattern))
				DeleteFileW((ProgramFolder + L"\\" + Name).c_str());
	};
	fRemoveReports();
	CChildResult Result = fg_RunCrashChild("fault", {{L"VelCrashDumpDir", Blocker + L"\\sub"}});
	EXPECT_EQ(Result.m_ExitCode, NMSVCRuntime::mc_ExitCodeCrashReport);
	CReportFiles Files = fg_ReadReport(ProgramFolder);
	// Files already holds the contents, so the reports can go before the check, and a failed check
	// leaves none behind.
	fRemoveReports();
	EXPECT_NE(Files.m_Log.find("Access violation trying to write"), std::string::npos);
}

TEST(CrashReportChild, WithoutUsableFolderNothingIsWrittenAndTheProcessStillEnds)
{
	NVelTest::CTempFolder Folder;
	std::wstring Blocker = Folder.f_WindowsOf("blocker");
	CloseHandle(CreateFileW(Blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
	std::wstring Blocked = Blocker + L"\\sub";

	// Every candidate blocked: the system's default handling ends the process with the fault's code.
	CChildResult Result = fg_RunCrashChild("blocked", {{mc_pBlockedVariable, Blocked}, {mc_pFallbackVariable, L""}});
	EXPECT_NE(Result.m_ExitCode, 99u);
	EXPECT_NE(Result.m_ExitCode, NMSVCRuntime::mc_ExitCodeCrashReport);
	// STILL_ACTIVE is what Windows gives as the exit code of a process that is still running, so
	// this rules out a child that has not ended.
	EXPECT_NE(Result.m_ExitCode, STILL_ACTIVE);
	EXPECT_EQ(fg_List(Folder.f_Windows(), L"*").size(), 1u); // the blocker alone

	// Only the last candidate (the local application-data folder's place) usable: the report is there.
	std::wstring Fallback = Folder.f_WindowsOf("fallback");
	Result = fg_RunCrashChild("blocked", {{mc_pBlockedVariable, Blocked}, {mc_pFallbackVariable, Fallback}});
	EXPECT_EQ(Result.m_ExitCode, NMSVCRuntime::mc_ExitCodeCrashReport);
	CReportFiles Files = fg_ReadReport(Fallback);
	EXPECT_TRUE(Files.m_bOne);
}

TEST(CrashReportChild, ReportThreadNeverHangsTheProcess)
{
	// Both children may share the folder, since this test looks at their exit codes and not at
	// their files.
	NVelTest::CTempFolder Folder;
	// The report thread faults while the raising thread waits for it.
	CChildResult Result = fg_RunCrashChild("nested", {{L"VelCrashDumpDir", Folder.f_Windows()}});
	EXPECT_EQ(Result.m_ExitCode, NMSVCRuntime::mc_ExitCodeCrashReport);
	// The report thread hangs: the bounded wait ends the process.
	DWORD Start = GetTickCount();
	Result = fg_RunCrashChild("hang", {{L"VelCrashDumpDir", Folder.f_Windows()}});
	EXPECT_EQ(Result.m_ExitCode, NMSVCRuntime::mc_ExitCodeCrashReport);
	// The unsigned difference stays right even if GetTickCount wraps to 0 in between. The minute
	// has to cover the child's start as well as the bounded wait.
	EXPECT_LT(GetTickCount() - Start, 60000u);
}

TEST(CrashReportChild, ReportEndedAtTheFullDumpLeavesTheLogAndTheMiniDump)
{
	// The full dump is the step whose time grows with the memory: the log is written before it.
	NVelTest::CTempFolder Folder;
	CChildResult Result = fg_RunCrashChild("cut", {{L"VelCrashDumpDir", Folder.f_Windows()}});
	EXPECT_EQ(Result.m_ExitCode, NMSVCRuntime::mc_ExitCodeCrashReport);
	CReportFiles Files = fg_ReadReport(Folder.f_Windows());
	EXPECT_EQ(fg_ExceptionTypeLine(Files.m_Log), "Exception type: Access violation trying to write to address: 0x0000000000000000");
	// The type line stands near the start of the log; this heading shows that the writing went on
	// well past it.
	EXPECT_NE(Files.m_Log.find("Dump of Process modules\r\n"), std::string::npos) << "the log is not whole";
	EXPECT_EQ(Files.m_MiniDump.substr(0, 4), "MDMP");
	// Not even an empty or partial full dump may be left, so the pattern has to match nothing.
	EXPECT_TRUE(fg_List(Folder.f_Windows(), L"FullDump_*").empty());
}

TEST(CrashReportChild, RaisedReportWithMessageAndPathListGoesOn)
{
	NVelTest::CTempFolder Folder;
	CChildResult Result = fg_RunCrashChild("raise", {{L"VelCrashDumpDir", Folder.f_Windows()}});
	EXPECT_EQ(Result.m_ExitCode, 7u); // three paths: mini dump, full dump, crash log
	CReportFiles Files = fg_ReadReport(Folder.f_Windows());
	// The message comes first, right after the byte order mark and a line break; the exception
	// type follows further down.
	EXPECT_EQ(Files.m_Log.rfind("\xEF\xBB\xBF\r\nInvalid destruction sequence\r\n\r\n", 0), 0u);
	// The text to compare has 12 characters: 6 for "second", 2 for the line break and 4 for
	// "text".
	EXPECT_EQ(Files.m_Log.substr(Files.m_Log.size() - 12), "second\r\ntext");
	EXPECT_NE(Files.m_Log.find("Access violation trying to write to address: 0x0000000000000000"), std::string::npos);
}

TEST(CrashReportChild, ContinuableBreakpointAnsweredYesGoesOn)
{
	NVelTest::CTempFolder Folder;
	CChildResult Result = fg_RunCrashChild("breakpoint", {{L"VelCrashDumpDir", Folder.f_Windows()}}, L"-");
	// The same 7 as for the raised report above: the child went on past the breakpoint and reached
	// its own end.
	EXPECT_EQ(Result.m_ExitCode, 7u);
	CReportFiles Files = fg_ReadReport(Folder.f_Windows());
	EXPECT_EQ(fg_ExceptionTypeLine(Files.m_Log), "Exception type: Breakpoint");
}

TEST(CrashReportChild, ConsoleProgramTellsStandardErrorAndEnds)
{
	NVelTest::CTempFolder Folder;
	// Lies beside the reports folder and not in it, so the captured text does not mix with the
	// report's files.
	std::wstring StdErr = Folder.f_WindowsOf("stderr.txt");
	std::wstring Dir = Folder.f_WindowsOf("reports");
	CChildResult Result = fg_RunCrashChild("stderr", {{L"VelCrashDumpDir", Dir}}, StdErr);
	EXPECT_EQ(Result.m_ExitCode, NMSVCRuntime::mc_ExitCodeCrashReport);
	std::string Text = NVelTest::fg_ReadRaw(StdErr);
	// Only fixed fragments are compared, because the log's file name holds the time and differs
	// from run to run.
	EXPECT_NE(Text.find("CrashChild ("), std::string::npos) << Text;
	EXPECT_NE(Text.find("has encountered an unhandled exception"), std::string::npos) << Text;
	EXPECT_NE(Text.find("CrashLog_"), std::string::npos) << Text;
}

// -------------------------------------------------------------------------------------------------
// Parts of the writer

TEST(CrashReportWriter, MillisecondsRoundHalfAwayAndStayBelowOneSecond)
{
	// For example, 0.0005 is 0.5 ms and rounds up to 1, while 0.0004 gives 0. 0.9996 is 999.6 ms
	// and would round to 1000, a fourth digit in the file name, so it is held at 999.
	struct
	{
		double m_Fraction;
		int32_t m_Expected;
	} const Cases[] = {{0.0, 0}, {0.0004, 0}, {0.0005, 1}, {0.0456, 46}, {0.5, 500}, {0.9994, 999}, {0.9996, 999}, {0.99999999, 999}};
	for (auto const &Case : Cases)
		EXPECT_EQ(CCrashReportWriter::fs_GetMilliseconds(Case.m_Fraction), Case.m_Expected) << Case.m_Fraction;
}

TEST(CrashReportWriter, FileNamesShareTimeAndNumber)
{
	NTime::CCalendar Time;
	Time.m_Year = 2024;
	Time.m_Month = 3;
	Time.m_DayOfMonth = 5;
	Time.m_Hour = 7;
	Time.m_Minute = 8;
	Time.m_Second = 9;
	Time.m_Fraction = 0.0456;
	// The fraction 0.0456 becomes 46 ms and is padded to "046"; the number 0x1A2B becomes eight
	// lower-case hex digits. The three names differ only in prefix and extension, so the files of
	// one report can be matched by the rest.
	NMSVCRuntime::CReportFileNames Names = CCrashReportWriter::fs_GetFileNames(NStr::CStrNonTracked("C:/Crash"), Time, 0x1A2B);
	EXPECT_STREQ(Names.m_CrashLog.f_GetStr(), "C:/Crash/CrashLog_2024-03-05_07.08.09.046.00001a2b.txt");
	EXPECT_STREQ(Names.m_MiniDump.f_GetStr(), "C:/Crash/MiniDump_2024-03-05_07.08.09.046.00001a2b.dmp");
	EXPECT_STREQ(Names.m_FullDump.f_GetStr(), "C:/Crash/FullDump_2024-03-05_07.08.09.046.00001a2b.dmp");
}

TEST(CrashReportWriter, ExceptionTypeTable)
{
	struct
	{
		uint32_t m_Code;
		uint32_t m_nParameters;
		// For an access violation Windows gives the kind of access first, 0 for reading and 1 for
		// writing, and then the address.
		ULONG_PTR m_Parameters[2];
		char const *m_pExpected;
	} const Cases[] = {
		{0xC0000005, 2, {1, 0}, "Access violation trying to write to address: 0x0000000000000000"},
		{0xC0000005, 2, {0, 0x7FF612345678}, "Access violation trying to read to address: 0x00007ff612345678"},
		{0x80000003, 0, {}, "Breakpoint"},
		{0xC0000094, 0, {}, "Integer divide by zero"},
		{0xC0000096, 0, {}, "Priviledged instruction"},
		{0xC00000FD, 0, {}, "Stack overflow"},
		{0xE0123456, 0, {}, "Unknown (e0123456)"},
		{0x00000001, 0, {}, "Unknown (00000001)"},
		// A throw record whose object cannot be read is no framework exception.
		{0x20474343, 1, {0x10, 0}, "Unknown (20474343)"},
	};
	for (auto const &Case : Cases)
	{
		EXCEPTION_RECORD Record = {};
		Record.ExceptionCode = Case.m_Code;
		Record.NumberParameters = Case.m_nParameters;
		Record.ExceptionInformation[0] = Case.m_Parameters[0];
		Record.ExceptionInformation[1] = Case.m_Parameters[1];
		NStr::CStrNonTracked Log;
		CCrashReportWriter::fs_AppendExceptionType(Log, Record);
		// An unlisted code is shown as eight hex digits with leading zeros, so 1 becomes
		// "00000001". A blank line closes the section in each case.
		EXPECT_EQ(std::string(Log.f_GetStr()), std::string("Exception type: ") + Case.m_pExpected + "\r\n\r\n");
	}

	// The compiler-neutral throw layout with a framework exception, and with another object.
	NException::CException Exception("CExceptionFile", "C:/src/file.cpp", -3, "void NVel::NFile::CFile::f_Open()", "Cannot open");
	// Thrown with the same record as the real exception, so only the object can tell the writer
	// that this is no CException; it then falls back to the bare code.
	int NotAnException = 5;
	for (void const *pObject : {static_cast<void const *>(&Exception), static_cast<void const *>(&NotAnException)})
	{
		EXCEPTION_RECORD Record = {};
		Record.ExceptionCode = NMSVCRuntime::mc_ExceptionCode_MsvcThrow;
		// The third parameter, which describes the thrown type in this layout, stays 0, so the
		// type's name has to come from the object itself.
		Record.NumberParameters = 3;
		Record.ExceptionInformation[0] = NMSVCRuntime::mc_MsvcThrowMagic;
		Record.ExceptionInformation[1] = ULONG_PTR(pObject);
		NStr::CStrNonTracked Log;
		CCrashReportWriter::fs_AppendExceptionType(Log, Record);
		EXPECT_STREQ(Log.f_GetStr(), pObject == &Exception
				? "Exception type: CExceptionFile in void NVel::NFile::CFile::f_Open()\r\nC:/src/file.cpp(-3): Cannot open\r\n\r\n"
				: "Exception type: Unknown (e06d7363)\r\n\r\n");
	}
}

TEST(CrashReportWriter, RegisterBlocksFollowTheContextFlags)
{
	CONTEXT Context = {};
	Context.Rdi = 1;
	Context.R15 = 0xFEDCBA9876543210;
	Context.Rip = 0x1234;
	Context.SegCs = 0x33;
	Context.EFlags = 0x246;
	Context.Dr7 = 0x400;
	Context.FltSave.MxCsr = 0x1F80;
	Context.FltSave.XmmRegisters[1].High = 0x0102030405060708;
	Context.FltSave.XmmRegisters[1].Low = 0x1112131415161718;
	Context.VectorRegister[25].Low = 0xAB;

	// ContextFlags is still 0, so no block counts as filled in and none of the values set above
	// may appear.
	NStr::CStrNonTracked None;
	CCrashReportWriter::fs_AppendRegisters(None, Context);
	EXPECT_TRUE(None.f_IsEmpty());

	Context.ContextFlags = CONTEXT_ALL;
	NStr::CStrNonTracked Log;
	CCrashReportWriter::fs_AppendRegisters(Log, Context);
	std::string Text = Log.f_GetStr();
	// Segment registers take 4 hex digits, EFlags 8, the integer registers 16, and the Xmm and Vec
	// registers 32. The wide ones show High before Low, so that Xmm1 reads as one number from 0102
	// to 1718. Registers that were not set appear as zeros and are not left out.
	for (char const *pPart : {"Integer registers:\r\nrdi=0x0000000000000001 rsi=0x0000000000000000 rax=0x0000000000000000\r\n",
			 "r8=0x0000000000000000  r9=0x0000000000000000  r10=0x0000000000000000\r\n", "r14=0x0000000000000000 r15=0xfedcba9876543210\r\n\r\n",
			 "Control registers:\r\nrip=0x0000000000001234 rbp=0x0000000000000000 rsp=0x0000000000000000\r\nSegCs=0x0033 SegDs=0x0000\r\n",
			 "EFlags=0x00000246\r\n\r\n", "Dr3=0x0000000000000000 Dr6=0x0000000000000000 Dr7=0x0000000000000400\r\n\r\n",
			 "Floating point registers:\r\nMXCSR=0x0000000000001f80\r\nXmm0=0x00000000000000000000000000000000 Xmm1=0x01020304050607081112131415161718\r\n",
			 "Xmm14=0x00000000000000000000000000000000 Xmm15=0x00000000000000000000000000000000\r\n\r\nVector registers:\r\n",
			 "Vec24=0x00000000000000000000000000000000 Vec25=0x000000000000000000000000000000ab\r\n\r\n"})
		EXPECT_NE(Text.find(pPart), std::string::npos) << pPart;
	EXPECT_EQ(Text.substr(Text.size() - 4), "\r\n\r\n");
}

TEST(CrashReportWriter, StackTraceFollowsTheFramePointerChainWithinTheStack)
{
	// Two frames: F0 -> F1 (return address 0x1234), F1 -> 0, which lies below the stack.
	alignas(16) umint Stack[8] = {};
	// The stack grows downwards: Limit is its lowest address and Base lies one past its last word.
	umint Limit = umint(&Stack[0]);
	umint Base = umint(&Stack[8]);
	// A frame is two words, the caller's frame pointer and then the return address. The walk
	// prints 0xABC with the frame at Stack[0] and reads there the next frame, Stack[4], and the
	// address 0x1234. The pair at Stack[4] names frame 0, which ends the walk, so 0x5678 is not
	// printed.
	Stack[0] = umint(&Stack[4]);
	Stack[1] = 0x1234;
	Stack[4] = 0;
	Stack[5] = 0x5678;
	CONTEXT Context = {};
	Context.Rbp = umint(&Stack[0]);

	auto fHex = &fg_Hex;
	NStr::CStrNonTracked Log;
	CCrashReportWriter::fs_AppendStackTrace(Log, Context, 0xABC, Base, Limit, nullptr);
	EXPECT_EQ(std::string(Log.f_GetStr()), "StackTrace: \r\n" + fHex(0xABC) + "\r\nStackFrame: " + fHex(umint(&Stack[0])) + "\r\n\r\n" + fHex(0x1234) +
			"\r\nStackFrame: " + fHex(umint(&Stack[4])) + "\r\n\r\n");

	// A frame pointer of 0, or one too close to the base for its two words, gives no frame.
	for (umint Frame : {umint(0), umint(&Stack[7])})
	{
		// From Stack[7] there are 8 bytes left up to Base, while a frame takes 16.
		Context.Rbp = Frame;
		NStr::CStrNonTracked Empty;
		CCrashReportWriter::fs_AppendStackTrace(Empty, Context, 0xABC, Base, Limit, nullptr);
		EXPECT_STREQ(Empty.f_GetStr(), "StackTrace: \r\n");
	}
}

TEST(CrashReportWriter, StackMemoryLinesOf32BytesInMemoryOrder)
{
	// 38 bytes make one full line of 32 and a rest of 6. Each byte holds its own offset, so a
	// swapped or skipped byte shows in the text.
	alignas(16) uint8_t Memory[38];
	for (int i = 0; i < 38; ++i)
		Memory[i] = uint8_t(i);
	auto fHex = [](umint _Value) {
		return fg_Hex(_Value) + ": ";
	};
	umint Start = umint(Memory);
	NStr::CStrNonTracked Log;
	// The upper end is passed first and the start second. Each full group of 8 bytes is followed
	// by a space, even at the end of a line, but the rest of 6 is not.
	CCrashReportWriter::fs_AppendStackMemory(Log, Start + 38, Start);
	EXPECT_EQ(std::string(Log.f_GetStr()),
		fHex(Start) + "0001020304050607 08090a0b0c0d0e0f 1011121314151617 18191a1b1c1d1e1f \r\n" + fHex(Start + 32) + "202122232425");

	// A whole line ends with the header of the base's address.
	NStr::CStrNonTracked Whole;
	CCrashReportWriter::fs_AppendStackMemory(Whole, Start + 32, Start);
	EXPECT_EQ(std::string(Whole.f_GetStr()), fHex(Start) + "0001020304050607 08090a0b0c0d0e0f 1011121314151617 18191a1b1c1d1e1f \r\n" + fHex(Start + 32));

	// Unreadable memory gives nothing.
	NStr::CStrNonTracked Unreadable;
	// Windows keeps the lowest 64 KB of a process's address space unmapped, so the range from
	// 0x1000 to 0x2000 cannot be read.
	CCrashReportWriter::fs_AppendStackMemory(Unreadable, 0x2000, 0x1000);
	EXPECT_TRUE(Unreadable.f_IsEmpty());
}

TEST(CrashReportWriter, FolderWriteTestLeavesNothingAndFailsBelowAFile)
{
	NVelTest::CTempFolder Folder;
	EXPECT_EQ(NMSVCRuntime::fg_TestDirectoryWriteAccess(NStr::CStrNonTracked(Folder.f_Framework().c_str())), 1);
	// The write test has to put something into the folder to learn whether it can; nothing of that
	// may remain.
	EXPECT_TRUE(fg_List(Folder.f_Windows(), L"*").empty());

	// Neither level exists yet, so the function has to make both before it can try to write.
	EXPECT_EQ(NMSVCRuntime::fg_TestDirectoryWriteAccess(NStr::CStrNonTracked(Folder.f_Framework("new/deeper").c_str())), 1);
	EXPECT_EQ(GetFileAttributesW(Folder.f_WindowsOf("new/deeper").c_str()) & FILE_ATTRIBUTE_DIRECTORY, DWORD(FILE_ATTRIBUTE_DIRECTORY));
	EXPECT_TRUE(fg_List(Folder.f_WindowsOf("new/deeper"), L"*").empty());

	// An empty file takes the place of the parent folder, so the folder below it cannot be made
	// and the result is 0.
	CloseHandle(CreateFileW(Folder.f_WindowsOf("file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
	EXPECT_EQ(NMSVCRuntime::fg_TestDirectoryWriteAccess(NStr::CStrNonTracked(Folder.f_Framework("file/sub").c_str())), 0);
}

TEST(CrashReportWriter, DefaultFolderCandidates)
{
	NVelTest::CTempFolder Folder;
	SetEnvironmentVariableW(L"VelCrashDumpDir", Folder.f_Windows().c_str());
	NStr::CStrNonTracked Candidates[CCrashReportWriter::mc_nFolderCandidates];
	CCrashReportWriter::fs_GetFolderCandidates(Candidates);
	// Passing null deletes the variable, so that neither the second half of this test nor a child
	// started later inherits it.
	SetEnvironmentVariableW(L"VelCrashDumpDir", nullptr);
	EXPECT_EQ(std::string(Candidates[0].f_GetStr()), Folder.f_Framework());
	// The candidates have fixed places: the variable's folder at 0, the program's folder at 2 and
	// the application-data folder at 3.
	EXPECT_EQ(std::string(Candidates[2].f_GetStr()), std::string(NSys::NFile::fg_GetProgramDirectoryNonTracked().f_GetStr()));
	std::string AppData = Candidates[3].f_GetStr();
	// The last part of the path is the executable's name without its extension, so this text has
	// to follow if the program is renamed.
	EXPECT_EQ(AppData.substr(AppData.rfind('/')), "/runtime_test_crash_report");

	NStr::CStrNonTracked Unset[CCrashReportWriter::mc_nFolderCandidates];
	CCrashReportWriter::fs_GetFolderCandidates(Unset);
	// Without the variable the first place is empty; the next candidate does not move up into it.
	EXPECT_TRUE(Unset[0].f_IsEmpty());
}

TEST(CrashReportWriter, ModuleAndProcessSections)
{
	NStr::CStrNonTracked Modules;
	CCrashReportWriter::fs_DumpModules(Modules);
	std::string Text = Modules.f_GetStr();
	EXPECT_EQ(Text.rfind("\r\n\r\nDump of Process modules\r\n\r\nModule", 0), 0u);
	EXPECT_NE(Text.find("runtime_test_crash_report.exe"), std::string::npos);
	// Every Windows process has ntdll.dll loaded, so it must be listed beside the program itself.
	EXPECT_NE(Text.find("ntdll.dll"), std::string::npos);

	NStr::CStrNonTracked Gui;
	CCrashReportWriter::fs_DumpGuiObjects(Gui);
	// The numbers depend on the running process, so only the heading and the line with the total
	// are compared.
	std::string GuiText = Gui.f_GetStr();
	EXPECT_EQ(GuiText.rfind("\r\n\r\nDump of GDI and User Objects\r\n\r\nProcess", 0), 0u);
	EXPECT_NE(GuiText.find("\r\nTotal"), std::string::npos);
}

int main(int argc, char **argv)
{
	// The child is this same program, so anything placed ahead of this call would run in each
	// child as well.
	return fg_CrashTestMain(argc, argv);
}
