// The rotating log writer with a hand-moved clock and a short flush period: lines reach the file,
// rotation by size and by interval, the final flush, a folder that cannot be written for a while,
// configuring again, and the file names.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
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

	// Polls until the writer has taken everything and the folder holds _nBytes in all, at most _Seconds.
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
			if ((Total >= _nBytes && _Writer.f_GetPendingBytes() == 0) || GetTickCount() - Start > DWORD(_Seconds * 1000))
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
