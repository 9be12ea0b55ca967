/*
 * Exercises the logger from configuration text to the bytes in its log files. The CLoggerTest
 * fixture gives each of its tests a scratch folder and redirects the logger's program and log
 * folder lookups into it. A test typically writes a configuration there, loads it into a CLogger,
 * logs records and reads the resulting files back while the logger may still hold them. Other
 * tests drive CLogFile or the file writer directly to pin down naming and line layout. The
 * start-up name table and the thread storage test need no folder and run without the fixture.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "vel/core/system/log_startup.h"
#include "vel/core/system/logger.h"
#include "vel/core/threads/thread_storage_context.h"
#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/clock.h"
#include "testenv/temp_folder.h"

using namespace NVel;
using namespace NVel::NLog;

namespace
{
	// ---------------------------------------------------------------------------------------------
	// A scratch folder under the system's temp folder, with the logger's folders pointed into it.

	CLogStr g_ProgramFolder;
	CLogStr g_LogFolder;

	// Handed to the logger as a callback that takes no arguments, so the path has to come from a
	// global, which SetUp fills and TearDown clears.
	CLogStr fg_ProgramFolderSource()
	{
		return g_ProgramFolder;
	}

	CLogStr fg_LogFolderSource()
	{
		return g_LogFolder;
	}

	// Returns bare names without the folder. A folder that does not exist gives an empty list, the
	// same as an empty folder, so tests can use it before the log folder has been made.
	std::vector<std::wstring> fg_ListFiles(std::wstring const &_Folder)
	{
		std::vector<std::wstring> Names;
		WIN32_FIND_DATAW Data;
		HANDLE hFind = FindFirstFileW((_Folder + L"\\*").c_str(), &Data);
		if (hFind == INVALID_HANDLE_VALUE)
			return Names;
		do
		{
			// Skipping directories also drops the "." and ".." entries that the search reports.
			if (!(Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
				Names.push_back(Data.cFileName);
		} while (FindNextFileW(hFind, &Data));
		FindClose(hFind);
		return Names;
	}

	// Another holder of a file: reads it and lets others only read, so the logger cannot write it.
	struct CHeldFile
	{
		HANDLE m_hFile = INVALID_HANDLE_VALUE;

		explicit CHeldFile(std::wstring const &_Path)
		{
			// OPEN_ALWAYS creates the file if it is missing, so a name can be occupied before any
			// log was written. Sharing for read alone makes a later open for writing fail until
			// the handle is closed.
			m_hFile = CreateFileW(_Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
		}
		~CHeldFile()
		{
			f_Release();
		}
		void f_Release()
		{
			if (m_hFile != INVALID_HANDLE_VALUE)
				CloseHandle(m_hFile);
			// Resetting the handle keeps the destructor from closing it a second time after an
			// explicit release.
			m_hFile = INVALID_HANDLE_VALUE;
		}
	};

	// Keeps the logger's process-wide folder sources pointed at this test's own temp folder for
	// the length of one test. The "logs" subfolder is not created here, so a test can make it,
	// block it with a file, or leave it to the logger.
	class CLoggerTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// m_Logs and g_LogFolder name the same folder, once as a wide path for the Windows
			// calls and once in the framework's form for the logger.
			m_Logs = m_Temp.f_WindowsOf("logs");
			g_ProgramFolder = CLogStr(m_Temp.f_Framework().c_str());
			g_LogFolder = CLogStr(m_Temp.f_Framework("logs").c_str());
			// The setters return the former source, which is kept so that TearDown can put it
			// back.
			m_fOldProgramFolder = fg_SetLoggerProgramFolderSource(&fg_ProgramFolderSource);
			m_fOldLogFolder = fg_SetLogFolderSource(&fg_LogFolderSource);
		}

		void TearDown() override
		{
			// The sources are restored before the globals are cleared, so the logger is never
			// pointed at emptied paths.
			fg_SetLoggerProgramFolderSource(m_fOldProgramFolder);
			fg_SetLogFolderSource(m_fOldLogFolder);
			g_ProgramFolder = CLogStr();
			g_LogFolder = CLogStr();
		}

		void f_WriteConfig(std::string const &_Text)
		{
			// A failed ASSERT in a helper leaves just the helper; the calling test carries on with
			// its next statement.
			ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Temp.f_WindowsOf("Vel_Log_Config.txt"), _Text));
		}

		std::string f_ReadLog(char const *_pName)
		{
			// The name is widened character by character, which is right for ASCII names. A file
			// that does not exist reads as "<missing>", which one test below relies on.
			return NVelTest::fg_ReadRaw(m_Logs + L"\\" + std::wstring(_pName, _pName + strlen(_pName)));
		}

		static CLogger::CDetails::CDestination const &fs_Destination(CLogger const &_Logger, umint _Index)
		{
			return _Logger.f_GetDetails().m_Destinations[_Index];
		}

		NVelTest::CTempFolder m_Temp;
		std::wstring m_Logs;
		FProgramFolderSource m_fOldProgramFolder = nullptr;
		FLogFolderSource m_fOldLogFolder = nullptr;
	};

	// Shows up in a log line as test_logger.cpp and (   7), since the writer drops the folder.
	CLogLocation const gc_Here = {"vel/core/system/test/test_logger.cpp", 7};
}

// -------------------------------------------------------------------------------------------------
// Configuration

TEST_F(CLoggerTest, ConfigLinesGiveDestinations)
{
	struct CExpected
	{
		bool m_bFile;
		char const *m_pFileName;
		// The levels combined by OR. Warning is 0x04 and Error 0x08, so "error|WARNING" gives
		// 0x0C; an unknown name such as "bogus" adds no bit, so Info 0x02 with Critical 0x80 stays
		// 0x82.
		uint32_t m_Mask;
		// The comma-separated fields after the levels. An empty field keeps its place and a fourth
		// is dropped: "one, , three, four" gives "one", "" and "three".
		char const *m_pTexts[3];
	};
	struct CCase
	{
		char const *m_pText;
		std::vector<CExpected> m_Destinations;
	};
	// Keywords and level names match in any case, and lines that are blank or unknown are skipped
	// without failing the load. "DebugOut" works without a colon, whereas "File" needs one with
	// something after it: "File:" gives nothing, but "File:   " gives a destination with an empty
	// name.
	CCase const Cases[] = {
		{"", {}},
		{"\r\n  \n\t\x08\nBogus: x, Error\nno colon at all\n  \r\n", {}},
		{"file: app.log, error|WARNING", {{true, "app.log", 0x0C, {"", "", ""}}}},
		{"File: Trace.txt, Error|Warning|Critical", {{true, "Trace.txt", 0x8C, {"", "", ""}}}},
		{"File:", {}},
		{"File", {}},
		{"File:   ", {{true, "", 0, {"", "", ""}}}},
		{"DebugOut", {{false, nullptr, 0, {"", "", ""}}}},
		{"DEBUGOUT : Info | bogus | critical , one, , three, four", {{false, nullptr, 0x82, {"one", "", "three"}}}},
		{"File: C:/logs/run.txt, All, a, b, c", {{true, "C:/logs/run.txt", 0xFF, {"a", "b", "c"}}}},
		{"File: x.txt, None|Perf_Info|perf_warning|Perf_Error", {{true, "x.txt", 0x30, {"", "", ""}}}},
		{"File: x.txt, , text", {{true, "x.txt", 0, {"text", "", ""}}}},
		{"  File : first.txt , Debug\r\n\r\nDebugOut: Error\n\tFile: second.txt,\n",
			{{true, "first.txt", 0x01, {"", "", ""}}, {false, nullptr, 0x08, {"", "", ""}}, {true, "second.txt", 0, {"", "", ""}}}},
	};

	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pText);
		f_WriteConfig(Case.m_pText);
		CLogger Logger;
		// Loading succeeds as soon as the file can be read, even if no line in it yields a
		// destination.
		ASSERT_TRUE(Logger.f_LoadConfigFile(CLogStr("Vel_Log_Config.txt")));
		ASSERT_EQ(Logger.f_GetDetails().m_Destinations.f_GetLen(), Case.m_Destinations.size());
		// Counts the File lines seen so far, because m_LogFiles has no entry for DebugOut. In the
		// last case second.txt is destination 2 but log file 1.
		umint nFiles = 0;
		for (umint i = 0; i < Case.m_Destinations.size(); ++i)
		{
			CExpected const &Expected = Case.m_Destinations[i];
			auto const &Destination = fs_Destination(Logger, i);
			EXPECT_EQ(Destination.m_Filter.m_LevelMask, Expected.m_Mask);
			for (int t = 0; t < 3; ++t)
				EXPECT_STREQ(Destination.m_Filter.m_Texts[t].f_GetStr(), Expected.m_pTexts[t]);
			if (Expected.m_bFile)
			{
				EXPECT_EQ(Destination.m_fWriter, CLogger::fs_GetFileWriter());
				ASSERT_NE(Destination.m_pContext, nullptr);
				// The context is an untyped pointer whose meaning depends on the writer; with the
				// file writer it is a CLogFile.
				auto *pLogFile = static_cast<CLogFile *>(Destination.m_pContext);
				EXPECT_STREQ(pLogFile->f_GetFileName().f_GetStr(), Expected.m_pFileName);
				// The logger owns the file it made for the line.
				ASSERT_LT(nFiles, Logger.f_GetDetails().m_LogFiles.f_GetLen());
				EXPECT_EQ(Logger.f_GetDetails().m_LogFiles[nFiles].f_Get(), pLogFile);
				++nFiles;
			}
			else
			{
				EXPECT_EQ(Destination.m_fWriter, CLogger::fs_GetDebugOutWriter());
				EXPECT_EQ(Destination.m_pContext, nullptr);
			}
		}
		EXPECT_EQ(Logger.f_GetDetails().m_LogFiles.f_GetLen(), nFiles);
		// Opening is lazy: no record, no file.
		EXPECT_TRUE(fg_ListFiles(m_Logs).empty());
	}
}

TEST_F(CLoggerTest, ConfigFileCandidates)
{
	// Missing everywhere.
	{
		CLogger Logger;
		EXPECT_FALSE(Logger.f_LoadConfigFile(CLogStr("Vel_Log_Config.txt")));
		EXPECT_EQ(Logger.f_GetDetails().m_Destinations.f_GetLen(), 0u);
	}
	// A folder of that name exists but cannot be read as text.
	{
		ASSERT_TRUE(CreateDirectoryW(m_Temp.f_WindowsOf("Vel_Log_Config.txt").c_str(), nullptr));
		CLogger Logger;
		EXPECT_FALSE(Logger.f_LoadConfigFile(CLogStr("Vel_Log_Config.txt")));
		// The folder has to go, or the next block could not write a file under the same name.
		RemoveDirectoryW(m_Temp.f_WindowsOf("Vel_Log_Config.txt").c_str());
	}
	// The name as given comes before the program folder.
	{
		f_WriteConfig("DebugOut: Info");
		// Two lines here against one in the program folder, and Error against Info, so both the
		// count and the mask tell which file was read.
		ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Temp.f_WindowsOf("given.txt"), "DebugOut: Error\nDebugOut: Debug"));
		CLogger Logger;
		EXPECT_TRUE(Logger.f_LoadConfigFile(CLogStr(m_Temp.f_Framework("given.txt").c_str())));
		ASSERT_EQ(Logger.f_GetDetails().m_Destinations.f_GetLen(), 2u);
		EXPECT_EQ(fs_Destination(Logger, 0).m_Filter.m_LevelMask, 0x08u);
	}
	// Without a recorded program folder, the file there is not found.
	{
		// The configuration from the block above is still on disk; just the path that led to it is
		// gone.
		g_ProgramFolder = CLogStr();
		CLogger Logger;
		EXPECT_FALSE(Logger.f_LoadConfigFile(CLogStr("Vel_Log_Config.txt")));
	}
}

TEST_F(CLoggerTest, ConfigTextInUTF16IsRead)
{
	// FF FE is the byte order mark of little-endian UTF-16. Each ASCII character then becomes its
	// own byte followed by a zero byte.
	std::string Text = "\xFF\xFE";
	for (char Char : std::string("File: wide.txt, Info"))
	{
		Text += Char;
		Text += '\0';
	}
	f_WriteConfig(Text);
	CLogger Logger;
	ASSERT_TRUE(Logger.f_LoadConfigFile(CLogStr("Vel_Log_Config.txt")));
	ASSERT_EQ(Logger.f_GetDetails().m_Destinations.f_GetLen(), 1u);
	EXPECT_EQ(fs_Destination(Logger, 0).m_Filter.m_LevelMask, 0x02u);
	EXPECT_STREQ(static_cast<CLogFile *>(fs_Destination(Logger, 0).m_pContext)->f_GetFileName().f_GetStr(), "wide.txt");
}

// -------------------------------------------------------------------------------------------------
// Log file names

TEST_F(CLoggerTest, NumberedNameTakesFirstFreeNumber)
{
	f_WriteConfig("File: C:/logs/run.txt, Info");
	{
		CLogger Logger;
		ASSERT_TRUE(Logger.f_LoadConfigFile(CLogStr("Vel_Log_Config.txt")));
		// The first record that passes the filter opens the file; loading the configuration did
		// not.
		Logger.f_Log(ELogLevel_Info, CLogStr("first"), gc_Here);
		auto *pLogFile = Logger.f_GetDetails().m_LogFiles[0].f_Get();
		EXPECT_TRUE(pLogFile->f_IsOpen());
		EXPECT_FALSE(pLogFile->f_IsTimeStamped());
		// The configured folder is dropped; the number goes before the extension.
		EXPECT_STREQ(pLogFile->f_GetFileName().f_GetStr(), "run.txt");
		// Read while the logger still has the file open, so a record must have reached the file
		// when f_Log returns, and the logger's handle must let others read.
		EXPECT_NE(f_ReadLog("run_0.txt").find("first"), std::string::npos);

		// While this logger holds run_0.txt, a second one moves on to run_1.txt.
		CLogger Second;
		ASSERT_TRUE(Second.f_LoadConfigFile(CLogStr("Vel_Log_Config.txt")));
		Second.f_Log(ELogLevel_Info, CLogStr("second"), gc_Here);
		EXPECT_NE(f_ReadLog("run_1.txt").find("second"), std::string::npos);
		// The second logger must not have truncated or appended to the file that the first one
		// holds.
		EXPECT_EQ(f_ReadLog("run_0.txt").find("second"), std::string::npos);
	}
	// Free again: a new logger takes run_0.txt and empties it.
	CLogger Third;
	// The closing brace above destroyed both loggers and with them their open files, which is what
	// makes number 0 available again.
	ASSERT_TRUE(Third.f_LoadConfigFile(CLogStr("Vel_Log_Config.txt")));
	Third.f_Log(ELogLevel_Info, CLogStr("third"), gc_Here);
	std::string Text = f_ReadLog("run_0.txt");
	EXPECT_EQ(Text.find("first"), std::string::npos);
	EXPECT_NE(Text.find("third"), std::string::npos);
}

TEST_F(CLoggerTest, AllNumbersHeldDropsRecordsUntilOneIsFree)
{
	// CreateFileW makes files but not folders, so the log folder must exist before the names can
	// be occupied.
	ASSERT_TRUE(CreateDirectoryW(m_Logs.c_str(), nullptr));
	std::vector<std::unique_ptr<CHeldFile>> Held;
	// Occupies busy_0.log to busy_99.log, every number the logger tries, so the open below has to
	// give up.
	for (int i = 0; i < 100; ++i)
	{
		Held.push_back(std::make_unique<CHeldFile>(m_Logs + L"\\busy_" + std::to_wstring(i) + L".log"));
		ASSERT_NE(Held.back()->m_hFile, INVALID_HANDLE_VALUE);
	}

	CLogFile LogFile(CLogStr("busy.log"));
	EXPECT_FALSE(LogFile.f_Open());
	EXPECT_FALSE(LogFile.f_IsOpen());

	CLogger Logger;
	// The logger stores a bare pointer to LogFile and does not own it. LogFile is declared first
	// and so is destroyed after the logger.
	Logger.f_AddDestination(CLogger::fs_GetFileWriter(), &LogFile, CLogFilter{ELogLevel_Error, {}});
	EXPECT_NO_THROW(Logger.f_Log(ELogLevel_Error, CLogStr("dropped"), gc_Here));

	// The next record tries the open again, passes the held numbers 0 to 41 and takes 42. The
	// earlier record was not kept for later, so it must be absent from the file.
	Held[42]->f_Release();
	Logger.f_Log(ELogLevel_Error, CLogStr("kept"), gc_Here);
	EXPECT_TRUE(LogFile.f_IsOpen());
	std::string Text = f_ReadLog("busy_42.log");
	EXPECT_NE(Text.find("kept"), std::string::npos);
	EXPECT_EQ(Text.find("dropped"), std::string::npos);
}

TEST_F(CLoggerTest, NameWithoutExtensionKeepsTheDot)
{
	CLogFile LogFile(CLogStr("logs\\Trace"));
	ASSERT_TRUE(LogFile.f_Open());
	EXPECT_STREQ(LogFile.f_GetFileName().f_GetStr(), "Trace");
	// The folder is listed rather than the file opened by name, because an ordinary Windows path
	// loses its trailing dot and would not show that the dot is there.
	std::vector<std::wstring> Files = fg_ListFiles(m_Logs);
	ASSERT_EQ(Files.size(), 1u);
	EXPECT_EQ(Files[0], L"Trace_0.");
	// Only the long form reaches a name that ends in a dot.
	LogFile.f_GetFile().f_Close(true);
	EXPECT_TRUE(DeleteFileW((L"\\\\?\\" + m_Logs + L"\\Trace_0.").c_str()));
}

TEST_F(CLoggerTest, TimeStampedName)
{
	// Before and After enclose the open, so the stamp in the name lies between them even if the
	// minute or the year turns over meanwhile.
	NTime::CCalendar Before = NTime::fg_GetLocalTime().f_GetCalendar();
	CLogFile LogFile(CLogStr("C:\\elsewhere/run_%TIME%.txt"));
	ASSERT_TRUE(LogFile.f_Open());
	NTime::CCalendar After = NTime::fg_GetLocalTime().f_GetCalendar();
	EXPECT_TRUE(LogFile.f_IsTimeStamped());

	std::vector<std::wstring> Files = fg_ListFiles(m_Logs);
	ASSERT_EQ(Files.size(), 1u);
	std::string Name(CLogStr(Files[0].c_str()).f_GetStr());
	// A stamped file reports the name it was really created under, unlike a numbered one, which
	// goes on reporting run.txt without its number.
	EXPECT_STREQ(LogFile.f_GetFileName().f_GetStr(), Name.c_str());
	// run_2024-05-06 07_08_09_010.txt: no number appended.
	ASSERT_EQ(Name.size(), std::string("run_2024-05-06 07_08_09_010.txt").size()) << Name;
	EXPECT_EQ(Name.substr(0, 4), "run_");
	EXPECT_EQ(Name.substr(Name.size() - 4), ".txt");
	std::string Pattern = "run_dddd-dd-dd dd_dd_dd_ddd.txt";
	// In the pattern d stands for any digit; the other characters must match exactly. The length
	// assertion above keeps the indexing and the substr calls within the name.
	for (size_t i = 0; i < Pattern.size(); ++i)
	{
		if (Pattern[i] == 'd')
			EXPECT_TRUE(Name[i] >= '0' && Name[i] <= '9') << Name;
		else
			EXPECT_EQ(Name[i], Pattern[i]) << Name;
	}
	int64_t Year = std::stoll(Name.substr(4, 4));
	EXPECT_TRUE(Year == Before.m_Year || Year == After.m_Year);
	// "run_" takes 4 characters, the date 10, the blank 1, and the hour with its underscore 3, so
	// the minute starts at 4 + 10 + 1 + 3 = 18.
	int64_t Minute = std::stoll(Name.substr(18, 2));
	EXPECT_TRUE(Minute == Before.m_Minute || Minute == After.m_Minute);
}

TEST_F(CLoggerTest, LowerCaseTimeMarkerIsNotReplaced)
{
	CLogFile LogFile(CLogStr("run_%time%.txt"));
	ASSERT_TRUE(LogFile.f_Open());
	// The marker is detected in any case, which turns numbering off, but it is replaced just in
	// upper case. The name is therefore used as written, with neither a time nor a number.
	EXPECT_TRUE(LogFile.f_IsTimeStamped());
	EXPECT_STREQ(LogFile.f_GetFileName().f_GetStr(), "run_%time%.txt");
	std::vector<std::wstring> Files = fg_ListFiles(m_Logs);
	ASSERT_EQ(Files.size(), 1u);
	EXPECT_EQ(Files[0], L"run_%time%.txt");
}

TEST_F(CLoggerTest, UnwritableFolderFailsTheOpen)
{
	// A file stands where the folder should be.
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Logs, "in the way"));
	// Nothing can be created below a path that is a plain file, so both naming schemes must report
	// failure instead of throwing.
	CLogFile Numbered(CLogStr("a.txt"));
	EXPECT_FALSE(Numbered.f_Open());
	CLogFile Stamped(CLogStr("a_%TIME%.txt"));
	EXPECT_FALSE(Stamped.f_Open());
}

// -------------------------------------------------------------------------------------------------
// Lines

TEST_F(CLoggerTest, FileWriterLineForm)
{
	// Gives the start of 2024. January to April have 31 + 29 + 31 + 30 = 121 days, so May 1 is day
	// 121 and May 6 day 126, counted from 0.
	NTime::CTime Known = NTime::CTime::fs_FromCalendar(2024, 0.0);
	// May 6 is day 126 of the leap year 2024 (0-based), then 07:08:09 and 10 ms.
	Known = Known.f_Add(NTime::CTime(126 * 86400 + 7 * 3600 + 8 * 60 + 9, NTime::CTime::fs_FractionToUnits(0.010)));

	// The line shows just the innermost scope, the last in the array, in a column of 8 characters.
	// "AVeryLongScope" is too long and keeps its end, "ongScope".
	char const *const Scopes[] = {"Outer", "Inner"};
	char const *const LongScopes[] = {"AVeryLongScope"};
	struct CCase
	{
		CLogLocation m_Location;
		umint m_RecordId;
		NTime::CTime m_Time;
		uint32_t m_Level;
		char const *const *m_pScopes;
		mint m_nScopes;
		char const *m_pMessage;
		char const *m_pLine;
	};
	CCase const Cases[] = {
		{{"a\\b\\c.cpp", 42}, 0x1F, Known, ELogLevel_Warning, nullptr, 0, "hello",
			"                           c.cpp(  42) : #0000001f : [2024-05-06 07:08:09] : ( Warning) :          : hello\r\n"},
		{{"dir/x.cpp", 7}, 1, NTime::CTime::fs_Invalid(), ELogLevel_Perf_Info, Scopes, 2, "undefined time",
			"                           x.cpp(   7) : #00000001 : [0-01-01 00:00:00] : (   PInfo) :    Inner : undefined time\r\n"},
		{{nullptr, 12345}, 0x123456789, Known, ELogLevel_Perf_Error, LongScopes, 1, "",
			"                                (2345) : #23456789 : [2024-05-06 07:08:09] : (  PError) : ongScope : \r\n"},
		{{"", 0}, 2, Known, 0x03, nullptr, 0, "mask",
			"                                (   0) : #00000002 : [2024-05-06 07:08:09] : ( Unknown) :          : mask\r\n"},
		// A longer file text keeps its last 32 characters.
		{{"dir/a_file_name_longer_than_thirty_two.cpp", 1}, 3, Known, ELogLevel_All, nullptr, 0, "all",
			"_name_longer_than_thirty_two.cpp(   1) : #00000003 : [2024-05-06 07:08:09] : ( Unknown) :          : all\r\n"},
		{{"f.cpp", -5}, 4, Known, ELogLevel_None, nullptr, 0, "none",
			"                           f.cpp(  -5) : #00000004 : [2024-05-06 07:08:09] : (    None) :          : none\r\n"},
	};

	CLogFile LogFile(CLogStr("lines.txt"));
	std::string Expected;
	for (CCase const &Case : Cases)
	{
		// Calls the writer without a logger, so the test chooses record number and time itself.
		// The first call opens the file.
		CLogger::fs_GetFileWriter()(&LogFile, Case.m_RecordId, Case.m_Time, Case.m_Level, CLogStr(Case.m_pMessage), Case.m_pScopes, Case.m_nScopes, 0, 0,
			Case.m_Location);
		Expected += Case.m_pLine;
	}
	// Line by line, so that a fault names its case.
	std::string Text = f_ReadLog("lines_0.txt");
	size_t Position = 0;
	for (CCase const &Case : Cases)
	{
		std::string Line = Text.substr(Position, strlen(Case.m_pLine));
		EXPECT_EQ(Line, Case.m_pLine);
		// Advances by what was really read, so Position cannot pass the end of a text that is too
		// short, and substr does not throw.
		Position += Line.size();
	}
	// The whole text is compared too, which catches anything written after the last expected line.
	EXPECT_EQ(Text, Expected);
}

TEST_F(CLoggerTest, RecordsReachTheirDestinations)
{
	f_WriteConfig(
		"File: errors.txt, Error|Critical\n"
		"DebugOut: All\n"
		"File: everything.txt, All\n"
		"File: silent.txt\n");
	CLogger Logger;
	ASSERT_TRUE(Logger.f_LoadConfigFile(CLogStr("Vel_Log_Config.txt")));

	// Numbers come from the logger, not from the destination: this record is 1, and errors.txt
	// starts with 2 because its filter leaves this one out.
	Logger.f_Log(ELogLevel_Info, CLogStr("info record"), gc_Here);
	Logger.f_Log(ELogLevel_Error, CLogStr("error record"), gc_Here);
	Logger.f_Log(ELogLevel_Critical, CLogStr("critical record"), {"other.cpp", 99});

	std::string Errors = f_ReadLog("errors_0.txt");
	std::string Everything = f_ReadLog("everything_0.txt");
	EXPECT_EQ(Errors.find("info record"), std::string::npos);
	EXPECT_NE(Errors.find("#00000002 : "), std::string::npos);
	EXPECT_NE(Errors.find("(   Error) :          : error record\r\n"), std::string::npos);
	EXPECT_NE(Errors.find("                       other.cpp(  99) : #00000003 : "), std::string::npos);
	EXPECT_NE(Errors.find("(Critical) :          : critical record\r\n"), std::string::npos);
	// Every record, in order, one line each.
	size_t Info = Everything.find("info record");
	size_t Error = Everything.find("error record");
	size_t Critical = Everything.find("critical record");
	// npos is the largest value, so the rising order together with a found last record proves that
	// all three were found.
	EXPECT_TRUE(Info < Error && Error < Critical && Critical != std::string::npos) << Everything;
	EXPECT_EQ(std::count(Everything.begin(), Everything.end(), '\n'), 3);
	EXPECT_NE(Everything.find("             test_logger.cpp(   7) : #00000001 : ["), std::string::npos);
	// A destination without levels selects nothing and so never creates its file.
	EXPECT_EQ(f_ReadLog("silent_0.txt"), "<missing>");
}

// -------------------------------------------------------------------------------------------------
// Start-up

TEST(CLoggerStartup, CommandLineLogBaseName)
{
	struct CCase
	{
		char const *m_pApplication;
		char const *m_pProgram;
		char const *m_pBase;
	};
	// Folder and extension are removed, then an ending such as _x64, DI or D in any case, but just
	// one: Tool_x64_x86 gives Tool_x64. If nothing remains, as for D.exe, the name is "Vel". A dot
	// in a folder name does not count as an extension, and a given application name is used as it
	// stands.
	CCase const Cases[] = {
		{"", "C:/Program Files/Vendor/Server_x64.exe", "Server"},
		{"", "C:\\bin\\ToolDI.exe", "Tool"},
		{"", "C:/bin/ToolD.exe", "Tool"},
		{"", "C:/bin/toold.exe", "tool"},
		{"", "C:/bin/DIDI.exe", "DIDI"},
		{"", "C:/bin/ModD.exe", "ModD"},  // the first "D" is not the last character
		{"", "C:/bin/D.exe", "Vel"},
		{"", "C:/bin/DI.exe", "Vel"},
		{"", "C:/bin/_x64.exe", "Vel"},
		{"", "C:/bin/Tool_x64_x86.exe", "Tool_x64"},
		{"", "C:/dot.dir/Plain", "Plain"},
		{"", "", "Vel"},
		{"MyService", "C:/bin/Server_x64.exe", "MyService"},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pProgram);
		EXPECT_STREQ(fg_GetCommandLineLogBaseName(CLogStr(Case.m_pApplication), CLogStr(Case.m_pProgram)).f_GetStr(), Case.m_pBase);
	}
}

TEST_F(CLoggerTest, InitLoggerLogSwitch)
{
	// One array serves all three blocks; the count passed along decides whether "-LOG" is seen.
	NStr::CStr const Arguments[] = {NStr::CStr("-RunAsProgram"), NStr::CStr("-LOG")};
	CLogStr const Program("C:/bin/Server_x64.exe");

	// Neither a configuration file nor "-log": no destination.
	{
		CLogger Logger;
		// A null result means that no log file was made for the switch.
		EXPECT_FALSE(fg_InitLogger(Logger, Arguments, 1, CLogStr(), Program));
		EXPECT_EQ(Logger.f_GetDetails().m_Destinations.f_GetLen(), 0u);
	}
	// "-log" in any case: a File destination for Server_%TIME%.txt, owned by the caller.
	{
		CLogger Logger;
		NPtr::TCUniquePointer<CLogFile> pLogFile = fg_InitLogger(Logger, Arguments, 2, CLogStr(), Program);
		ASSERT_TRUE(pLogFile);
		EXPECT_STREQ(pLogFile->f_GetFileName().f_GetStr(), "Server_%TIME%.txt");
		ASSERT_EQ(Logger.f_GetDetails().m_Destinations.f_GetLen(), 1u);
		auto const &Destination = fs_Destination(Logger, 0);
		EXPECT_EQ(Destination.m_fWriter, CLogger::fs_GetFileWriter());
		EXPECT_EQ(Destination.m_pContext, pLogFile.f_Get());
		EXPECT_EQ(Destination.m_Filter.m_LevelMask, 0u);
		// The file belongs to the returned pointer, so the logger's own list, used for configured
		// files, stays empty.
		EXPECT_EQ(Logger.f_GetDetails().m_LogFiles.f_GetLen(), 0u);
	}
	// With a configuration file, "-log" is ignored.
	{
		f_WriteConfig("DebugOut: Error");
		CLogger Logger;
		// The switch is present this time, yet the configuration wins: the result is null and the
		// one destination is the DebugOut line.
		EXPECT_FALSE(fg_InitLogger(Logger, Arguments, 2, CLogStr(), Program));
		ASSERT_EQ(Logger.f_GetDetails().m_Destinations.f_GetLen(), 1u);
		EXPECT_EQ(fs_Destination(Logger, 0).m_fWriter, CLogger::fs_GetDebugOutWriter());
	}
}

// -------------------------------------------------------------------------------------------------
// Per-thread storage

TEST(CLoggerThreadStorage, KeyLivesWithTheLogger)
{
	// Without a process context the logger has no key.
	{
		CLogger Logger;
		EXPECT_FALSE(Logger.f_GetDetails().m_ThreadStorage.has_value());
	}

	CThreadStorageContext Context;
	// Must come before the logger is constructed, since that is when the logger takes its key from
	// the process context. The context is declared outside the block so that it outlives the
	// logger, which gives the slot back on destruction.
	fg_SetProcessThreadStorageContext(&Context);
	{
		CLogger Logger;
		CLogger::CDetails &Details = Logger.f_GetDetails();
		ASSERT_TRUE(Details.m_ThreadStorage.has_value());
		EXPECT_EQ(Context.f_GetUsedSlotCount(), 1);

		auto &Key = Details.m_ThreadStorage->f_GetKey();
		EXPECT_TRUE(Key.f_IsFast());
		EXPECT_LT(Details.m_ThreadStorage->f_GetOSIndex(), 64u);
		char Name[32];
		// The third identity part is the address of the details as 16 hex digits, which keeps the
		// keys of loggers that live at the same time apart.
		snprintf(Name, sizeof(Name), "%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&Details)));
		ASSERT_EQ(Key.m_nIdentity, 3);
		EXPECT_STREQ(Key.m_pIdentity[2], Name);

		// Values are made only when a thread asks for one.
		EXPECT_EQ(Details.m_ThreadStorage->f_GetIfExists(), nullptr);
		// f_Get makes the value for the calling thread on first use, while f_GetIfExists just
		// looks. After this call both must give the same object.
		CLogger::CDetails::CThreadInfo *pInfo = Details.m_ThreadStorage->f_Get();
		ASSERT_NE(pInfo, nullptr);
		EXPECT_EQ(pInfo->m_pBlock0, nullptr);
		EXPECT_EQ(pInfo->m_pBlock1, nullptr);
		EXPECT_TRUE(pInfo->m_Destinations.f_IsEmpty());
		EXPECT_EQ(Details.m_ThreadStorage->f_GetIfExists(), pInfo);
	}
	// The logger's slot goes with it.
	EXPECT_EQ(Context.f_GetUsedSlotCount(), 0);
	EXPECT_EQ(Context.f_GetInvariantFault(), nullptr);
	// The context is a local variable, so the process pointer has to be cleared before it goes out
	// of scope.
	fg_SetProcessThreadStorageContext(nullptr);
}
