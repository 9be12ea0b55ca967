// The rotating log writer with a hand-moved clock and a short flush period: lines reach the file,
// rotation by size and by interval, the final flush, a folder that cannot be written for a while,
// configuring again, writes that fail part way, and the file names.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "appobjects/logfile/log_file.h"
#include "testenv/temp_folder.h"

using NVel::mint;
using NVel::NTime::CTime;
using CStr = NVel::NStr::CStr;

namespace
{
	constexpr double mc_Period = 0.2;

	class CManualClock : public CQELogFile::ICClock
	{
	public:
		CTime f_GetTime() override
		{
			NVel::NThread::TCLock<> Lock(m_Lock);
			return m_Now;
		}
		CTime f_GetZoneOffset() override
		{
			return CTime(3600, 0); // one hour east
		}
		void f_Advance(double _Seconds)
		{
			NVel::NThread::TCLock<> Lock(m_Lock);
			m_Now = m_Now.f_Add(CTime::fs_FromSeconds(_Seconds));
		}

	private:
		NVel::NThread::CMutual m_Lock;
		// 2024-02-29 12:05:09.250 UTC
		CTime m_Now = CTime::fs_FromCalendar(2024, 0).f_Add(CTime::fs_CreateSpan(0, 59, 12, 5, 9, 0.25));
	};

	// Name -> contents of every file in the folder.
	std::map<std::string, std::string> fg_Files(NVelTest::CTempFolder const &_Folder, std::string const &_Sub)
	{
		std::map<std::string, std::string> Files;
		WIN32_FIND_DATAW Data;
		std::wstring Path = _Folder.f_WindowsOf(_Sub);
		HANDLE hFind = FindFirstFileW((Path + L"\\*").c_str(), &Data);
		if (hFind == INVALID_HANDLE_VALUE)
			return Files;
		do
		{
			std::wstring Name = Data.cFileName;
			if (Name == L"." || Name == L"..")
				continue;
			std::string Narrow(Name.begin(), Name.end());
			Files[Narrow] = NVelTest::fg_ReadRaw(Path + L"\\" + Name);
		} while (FindNextFileW(hFind, &Data));
		FindClose(hFind);
		return Files;
	}

	// Polls until everything written is in a file and the folder holds _nBytes in all, at most _Seconds.
	std::map<std::string, std::string> fg_WaitFor(CQELogFile &_Writer, NVelTest::CTempFolder const &_Folder, std::string const &_Sub, size_t _nBytes,
		double _Seconds = 5.0)
	{
		DWORD Start = GetTickCount();
		std::map<std::string, std::string> Files;
		for (;;)
		{
			Files = fg_Files(_Folder, _Sub);
			size_t Total = 0;
			for (auto const &[Name, Contents] : Files)
				Total += Contents.size();
			if ((Total >= _nBytes && _Writer.f_GetUnwrittenBytes() == 0) || GetTickCount() - Start > DWORD(_Seconds * 1000))
				return Files;
			Sleep(10);
		}
	}

	std::string fg_Lines(int _From, int _To)
	{
		std::string Text;
		for (int i = _From; i < _To; ++i)
			Text += "line " + std::to_string(i) + "\r\n";
		return Text;
	}

	// The thread's first flush (at its start) has opened the file.
	void fg_WaitForStart(NVelTest::CTempFolder const &_Folder, std::string const &_Sub)
	{
		DWORD Start = GetTickCount();
		while (fg_Files(_Folder, _Sub).empty() && GetTickCount() - Start < 5000)
			Sleep(5);
	}

	CTime fg_Minutes(int _Minutes)
	{
		return CTime::fs_CreateSpan(0, 0, 0, _Minutes, 0, 0.0);
	}

	// A disk that fails: call i < m_Parts.size() writes the first m_Parts[i] bytes it is given (-1: all
	// of them, then the flush to disk fails) and throws. Later calls fail without writing while m_bHold,
	// then write normally.
	class CFailingBatchWriter : public CQELogFile::ICBatchWriter
	{
	public:
		explicit CFailingBatchWriter(std::vector<mint> _Parts, bool _bHold = false)
			: m_Parts(std::move(_Parts))
			, m_bHold(_bHold)
		{
		}

		void f_WriteBatch(NVel::NFile::CFile &_File, void const *_pData, mint _Count) override
		{
			size_t iCall = m_nCalls.load();
			if (iCall < m_Parts.size() || m_bHold.load())
			{
				mint Part = iCall < m_Parts.size() ? m_Parts[iCall] : 0;
				_File.f_Write(_pData, Part < 0 || Part > _Count ? _Count : Part);
				++m_nCalls;
				throw NVel::NException::CExceptionFile(NVel::NException::CExceptionFile::mc_pClassName, __FILE__, __LINE__, "f_WriteBatch", "disk full");
			}
			_File.f_Write(_pData, _Count);
			_File.f_Flush(false);
			++m_nCalls;
		}

		std::vector<mint> const m_Parts;
		std::atomic<bool> m_bHold;
		std::atomic<size_t> m_nCalls{0};
	};

	void fg_WaitForCalls(CFailingBatchWriter const &_Writer, size_t _nCalls)
	{
		DWORD Start = GetTickCount();
		while (_Writer.m_nCalls.load() < _nCalls && GetTickCount() - Start < 5000)
			Sleep(5);
	}

	std::string fg_Concatenated(std::map<std::string, std::string> const &_Files)
	{
		std::string All;
		for (auto const &[Name, Contents] : _Files)
			All += Contents;
		return All;
	}
}

TEST(LogFile, FileNames)
{
	CManualClock Clock;
	CQELogFile Writer(&Clock, mc_Period);
	struct CCase
	{
		double m_Seconds; // after 2024-01-01 00:00:00 local
		char const *m_pName;
	} const c_Cases[] = {
		{0.0, "2024-01-01_00.00.00.000"},
		{0.0015, "2024-01-01_00.00.00.001"},
		{0.9999, "2024-01-01_00.00.00.999"},
		{86400.0 * 59 + 13 * 3600 + 5 * 60 + 9.25, "2024-02-29_13.05.09.250"},
		{86400.0 * 365 + 23 * 3600 + 59 * 60 + 59.5, "2024-12-31_23.59.59.500"},
	};
	for (auto const &Case : c_Cases)
	{
		CTime Local = CTime::fs_FromCalendar(2024, 0).f_Add(CTime::fs_FromSeconds(Case.m_Seconds));
		EXPECT_EQ(std::string(Writer.f_MakeFileName(Local).f_GetStr()), std::string("/") + Case.m_pName + ".log");
	}
	// Two files begun in the same second differ by their milliseconds.
	CTime First = CTime::fs_FromCalendar(2024, 0);
	EXPECT_FALSE(Writer.f_MakeFileName(First) == Writer.f_MakeFileName(First.f_Add(CTime::fs_FromSeconds(0.002))));
}

TEST(LogFile, LinesReachTheFileWithinOneFlushPeriod)
{
	NVelTest::CTempFolder Folder;
	CManualClock Clock;
	CQELogFile Writer(&Clock, mc_Period);
	Writer.f_Write(CStr("before configuration\r\n"));
	EXPECT_EQ(Writer.f_GetPendingBytes(), 22);
	Writer.f_Configure(CStr(Folder.f_Framework("Log").c_str()), fg_Minutes(60 * 24 * 28), CStr("_main"));
	auto Files = fg_WaitFor(Writer, Folder, "Log", 22);
	ASSERT_EQ(Files.size(), 1u);
	// The clock is UTC 12:05; the name is local time, one hour on.
	EXPECT_EQ(Files.begin()->first, "2024-02-29_13.05.09.250_main.log");
	EXPECT_EQ(Files.begin()->second, "before configuration\r\n");

	// A later line: taken at the next tick, not at once, and within one period.
	Writer.f_Write(CStr("later\r\n"));
	DWORD Start = GetTickCount();
	Files = fg_WaitFor(Writer, Folder, "Log", 22 + 7, mc_Period * 3);
	EXPECT_LE(GetTickCount() - Start, DWORD(mc_Period * 1000 * 2 + 100));
	EXPECT_EQ(Files.begin()->second, "before configuration\r\nlater\r\n");
	EXPECT_EQ(Writer.f_GetInvariantFault(), nullptr);
}

TEST(LogFile, RotationBySize)
{
	NVelTest::CTempFolder Folder;
	CManualClock Clock;
	CQELogFile Writer(&Clock, mc_Period);
	Writer.f_Configure(CStr(Folder.f_Framework("Log").c_str()), fg_Minutes(60), CStr());
	// The first flush sets the count to 0 for the new file: bytes written before it would not count.
	fg_WaitForStart(Folder, "Log");
	std::string Block(1000, 'x');
	Block += "\r\n";
	// 300 KB, flushed into the first file.
	for (int i = 0; i < 300; ++i)
		Writer.f_Write(Block.data(), mint(Block.size()));
	auto Files = fg_WaitFor(Writer, Folder, "Log", 300 * Block.size());
	ASSERT_EQ(Files.size(), 1u);
	// 300 KB more crosses 512 KB: the name changes after the crossing write, so the whole next batch
	// goes to the new file. Several rotations between two flushes leave only the last name.
	Clock.f_Advance(0.001);
	for (int i = 0; i < 300; ++i)
	{
		Writer.f_Write(Block.data(), mint(Block.size()));
		Clock.f_Advance(0.001);
	}
	Files = fg_WaitFor(Writer, Folder, "Log", 600 * Block.size());
	ASSERT_EQ(Files.size(), 2u);
	EXPECT_EQ(Files.begin()->second.size(), 300 * Block.size());
	EXPECT_EQ(std::next(Files.begin())->second.size(), 300 * Block.size());
	EXPECT_EQ(Writer.f_GetInvariantFault(), nullptr);
}

TEST(LogFile, RotationByInterval)
{
	NVelTest::CTempFolder Folder;
	CManualClock Clock;
	CQELogFile Writer(&Clock, mc_Period);
	Writer.f_Configure(CStr(Folder.f_Framework("Log").c_str()), fg_Minutes(1), CStr("_mail"));
	Writer.f_Write(CStr("one\r\n"));
	fg_WaitFor(Writer, Folder, "Log", 5);
	Clock.f_Advance(30);
	Writer.f_Write(CStr("two\r\n")); // not due yet
	fg_WaitFor(Writer, Folder, "Log", 10);
	Clock.f_Advance(31);
	Writer.f_Write(CStr("three\r\n"));
	auto Files = fg_WaitFor(Writer, Folder, "Log", 17);
	ASSERT_EQ(Files.size(), 2u);
	EXPECT_EQ(Files["2024-02-29_13.05.09.250_mail.log"], "one\r\ntwo\r\n");
	EXPECT_EQ(Files["2024-02-29_13.06.10.250_mail.log"], "three\r\n");
}

TEST(LogFile, StoppingWritesWhatIsBuffered)
{
	NVelTest::CTempFolder Folder;
	CManualClock Clock;
	{
		// A period that never comes: only the stop can write the lines.
		CQELogFile Writer(&Clock, 3600.0);
		Writer.f_Configure(CStr(Folder.f_Framework("Log").c_str()), fg_Minutes(60), CStr());
		fg_WaitForStart(Folder, "Log"); // the start's own flush has run (an empty file)
		Writer.f_Write(CStr(fg_Lines(0, 100).c_str()));
	}
	auto Files = fg_Files(Folder, "Log");
	ASSERT_EQ(Files.size(), 1u);
	EXPECT_EQ(Files.begin()->second, fg_Lines(0, 100));
}

// A line that must be in the file before its writer goes on (a mail's loss, before the mail leaves the
// spool): f_WriteOut writes everything buffered on the caller's thread, the period never coming, and
// the writer's thread goes on with the same file; nothing is written twice or out of order.
TEST(LogFile, WriteOutWritesWhatIsBufferedAtOnce)
{
	NVelTest::CTempFolder Folder;
	CManualClock Clock;
	CQELogFile Writer(&Clock, 3600.0);
	Writer.f_Configure(CStr(Folder.f_Framework("Log").c_str()), fg_Minutes(60), CStr());
	fg_WaitForStart(Folder, "Log");
	std::string Expected;
	for (int i = 0; i < 50; ++i)
	{
		std::string Line = "line " + std::to_string(i) + "\r\n";
		Writer.f_Write(CStr(Line.c_str()));
		Expected += Line;
		if (i % 10 != 9)
			continue;
		Writer.f_WriteOut();
		auto Files = fg_Files(Folder, "Log");
		ASSERT_EQ(Files.size(), 1u);
		EXPECT_EQ(Files.begin()->second, Expected) << i;
		EXPECT_EQ(Writer.f_GetUnwrittenBytes(), 0);
	}
	EXPECT_EQ(Writer.f_GetInvariantFault(), nullptr);
}

TEST(LogFile, FolderThatCannotBeWrittenLosesNothing)
{
	NVelTest::CTempFolder Folder;
	// A file where the folder's parent should be: the folder cannot be created.
	ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("Blocked"), "a file"));
	CManualClock Clock;
	CQELogFile Writer(&Clock, mc_Period);
	Writer.f_Configure(CStr(Folder.f_Framework("Blocked/Log").c_str()), fg_Minutes(60), CStr());
	Writer.f_Write(CStr(fg_Lines(0, 50).c_str()));
	Sleep(DWORD(mc_Period * 3000));
	Writer.f_Write(CStr(fg_Lines(50, 100).c_str()));
	Sleep(DWORD(mc_Period * 2000));
	EXPECT_TRUE(fg_Files(Folder, "Blocked/Log").empty());

	ASSERT_TRUE(DeleteFileW(Folder.f_WindowsOf("Blocked").c_str()));
	Writer.f_Write(CStr(fg_Lines(100, 150).c_str()));
	auto Files = fg_WaitFor(Writer, Folder, "Blocked/Log", fg_Lines(0, 150).size());
	ASSERT_EQ(Files.size(), 1u);
	EXPECT_EQ(Files.begin()->second, fg_Lines(0, 150));
}

TEST(LogFile, WriteFailingPartWayIsResumedWithoutDuplicates)
{
	std::string const Lines = fg_Lines(0, 100);
	struct CCase
	{
		char const *m_pName;
		std::vector<mint> m_Parts;
	} const c_Cases[] = {
		{"nothing written", {0}},
		{"mid-line", {7}},
		{"all written, flush to disk failed", {-1}},
		{"twice in a row", {7, 12}},
		{"retry fails before writing", {300, 0, 0}},
	};
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		NVelTest::CTempFolder Folder;
		CManualClock Clock;
		CFailingBatchWriter Disk(Case.m_Parts);
		{
			CQELogFile Writer(&Clock, mc_Period, &Disk);
			Writer.f_Write(CStr(Lines.c_str())); // one batch: the first flush takes it whole
			Writer.f_Configure(CStr(Folder.f_Framework("Log").c_str()), fg_Minutes(60), CStr());
			fg_WaitFor(Writer, Folder, "Log", Lines.size());
			EXPECT_GE(Disk.m_nCalls.load(), Case.m_Parts.size());
			Writer.f_Write(CStr("after\r\n"));
			fg_WaitFor(Writer, Folder, "Log", Lines.size() + 7);
			EXPECT_EQ(Writer.f_GetInvariantFault(), nullptr);
		}
		auto Files = fg_Files(Folder, "Log");
		ASSERT_EQ(Files.size(), 1u);
		EXPECT_EQ(Files.begin()->second, Lines + "after\r\n");
	}
}

TEST(LogFile, RestOfAFailedBatchGoesToTheNextFile)
{
	// The head of the batch stays in the file that failed; a rotation meanwhile sends the rest to the
	// new file, ahead of what was written after it.
	std::string const Lines = fg_Lines(0, 100);
	NVelTest::CTempFolder Folder;
	CManualClock Clock;
	CFailingBatchWriter Disk({300}, true);
	{
		CQELogFile Writer(&Clock, mc_Period, &Disk);
		Writer.f_Write(CStr(Lines.c_str()));
		Writer.f_Configure(CStr(Folder.f_Framework("Log").c_str()), fg_Minutes(1), CStr());
		fg_WaitForCalls(Disk, 1);
		Clock.f_Advance(61);
		Writer.f_Write(CStr("after\r\n"));
		size_t nCalls = Disk.m_nCalls.load();
		fg_WaitForCalls(Disk, nCalls + 2); // a failed try against the new name
		Disk.m_bHold = false;
		fg_WaitFor(Writer, Folder, "Log", Lines.size() + 7);
	}
	auto Files = fg_Files(Folder, "Log");
	ASSERT_EQ(Files.size(), 2u);
	EXPECT_EQ(Files["2024-02-29_13.05.09.250.log"], Lines.substr(0, 300));
	EXPECT_EQ(Files["2024-02-29_13.06.10.250.log"], Lines.substr(300) + "after\r\n");
}

TEST(LogFile, SizeLimitCountsEveryByteOfTheNewFile)
{
	// A batch written between a rotation and the next flush belongs to the new file and counts toward
	// its limit; the name changes when the count reaches the limit, not one byte before.
	NVelTest::CTempFolder Folder;
	CManualClock Clock;
	CQELogFile Writer(&Clock, mc_Period);
	Writer.f_Configure(CStr(Folder.f_Framework("Log").c_str()), fg_Minutes(60), CStr());
	fg_WaitForStart(Folder, "Log");
	mint const Limit = CQELogFile::mc_SizeLimit;
	std::string const Almost(size_t(Limit - 1), 'a');

	Writer.f_Write(Almost.data(), mint(Almost.size()));
	fg_WaitFor(Writer, Folder, "Log", Almost.size());
	EXPECT_EQ(Writer.f_GetCountedBytes(), Limit - 1);
	CStr First = Writer.f_GetCurrentFileName();

	Clock.f_Advance(0.001);
	Writer.f_Write(CStr("b")); // reaches the limit: what follows goes to a new file, this byte too
	CStr Second = Writer.f_GetCurrentFileName();
	EXPECT_FALSE(Second == First);
	EXPECT_EQ(Writer.f_GetCountedBytes(), 1);
	fg_WaitFor(Writer, Folder, "Log", Almost.size() + 1);
	EXPECT_EQ(Writer.f_GetCountedBytes(), 1); // the flush into the new file keeps its count

	Clock.f_Advance(0.001);
	Writer.f_Write(Almost.data(), Limit - 2);
	EXPECT_TRUE(Writer.f_GetCurrentFileName() == Second);
	fg_WaitFor(Writer, Folder, "Log", 2 * Almost.size());
	Writer.f_Write(CStr("c"));
	EXPECT_FALSE(Writer.f_GetCurrentFileName() == Second);
	Writer.f_Stop(true);

	auto Files = fg_Files(Folder, "Log");
	ASSERT_EQ(Files.size(), 3u);
	std::vector<size_t> Sizes;
	for (auto const &[Name, Contents] : Files)
		Sizes.push_back(Contents.size());
	EXPECT_EQ(Sizes, (std::vector<size_t>{size_t(Limit - 1), size_t(Limit - 1), 1}));
	EXPECT_EQ(Writer.f_GetInvariantFault(), nullptr);
}

TEST(LogFile, ConfiguringAgainKeepsTheOldFileAndAppends)
{
	NVelTest::CTempFolder Folder;
	CManualClock Clock;
	CQELogFile Writer(&Clock, 3600.0);
	CStr LogFolder(Folder.f_Framework("Log").c_str());
	Writer.f_Configure(LogFolder, fg_Minutes(60), CStr());
	fg_WaitForStart(Folder, "Log");
	Writer.f_Write(CStr("old\r\n"));
	Clock.f_Advance(5);
	Writer.f_Configure(LogFolder, fg_Minutes(60), CStr()); // the stop's flush writes "old"
	Writer.f_Write(CStr("new\r\n"));
	Writer.f_Stop(true);
	auto Files = fg_Files(Folder, "Log");
	ASSERT_EQ(Files.size(), 2u);
	EXPECT_EQ(Files["2024-02-29_13.05.09.250.log"], "old\r\n");
	EXPECT_EQ(Files["2024-02-29_13.05.14.250.log"], "new\r\n");

	// The same name again appends to the existing file instead of replacing it.
	Clock.f_Advance(-5);
	Writer.f_Configure(LogFolder, fg_Minutes(60), CStr());
	Writer.f_Write(CStr("more\r\n"));
	Writer.f_Stop(true);
	EXPECT_EQ(fg_Files(Folder, "Log")["2024-02-29_13.05.09.250.log"], "old\r\nmore\r\n");
}

TEST(LogFile, ThreadName)
{
	CQELogFile Writer;
	EXPECT_EQ(std::string(Writer.f_GetThreadName().f_GetStr()), "QE_LogFile");
	EXPECT_EQ(CQELogFile::mc_FlushPeriod, 5.0);
	EXPECT_EQ(CQELogFile::mc_SizeLimit, 512 * 1024);
}
