// The log follower reads only what the files gained, hands out whole lines only, and picks up files
// that appear later.

#include "testenv/log_follower.h"
#include "testenv/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
	void fg_Append(std::wstring const &_Path, std::string const &_Bytes)
	{
		FILE *pFile = _wfopen(_Path.c_str(), L"ab");
		ASSERT_NE(pFile, nullptr);
		ASSERT_EQ(fwrite(_Bytes.data(), 1, _Bytes.size(), pFile), _Bytes.size());
		fclose(pFile);
	}
}

TEST(LogFollower, ReadsOnlyWhatTheFilesGainedInWholeLines)
{
	NVelTest::CTempFolder Folder;
	NVelTest::CLogFollower Log(Folder.f_Windows());
	EXPECT_EQ(Log.f_ReadNew(), "");

	std::wstring First = Folder.f_WindowsOf("2024-01-01_00.00.00.000.log");
	std::wstring Second = Folder.f_WindowsOf("2024-01-01_00.00.05.000.log");
	// Each step appends and then says what the next read must hand out, and how many bytes it may read.
	struct CStep
	{
		std::wstring const *m_pFile;
		char const *m_pAppend;
		char const *m_pExpected;
		int64_t m_BytesRead; // in total after the read
	};
	CStep const c_Steps[] = {
		{&First, "one\r\ntw", "one\r\n", 7},
		{&First, "", "", 7},                          // nothing new: nothing read again
		{&First, "o\r\nthr", "two\r\n", 13},          // the cut line comes whole
		{&Second, "four\r\n", "four\r\n", 19},        // a file that appears later, from its start
		{&First, "ee\r\n", "three\r\n", 23},          // files in name order (the older file first)
		{&Second, "five\r\nsix\r\n", "five\r\nsix\r\n", 34},
	};
	for (auto const &Step : c_Steps)
	{
		if (*Step.m_pAppend)
			fg_Append(*Step.m_pFile, Step.m_pAppend);
		EXPECT_EQ(Log.f_ReadNew(), Step.m_pExpected) << Step.m_pAppend;
		EXPECT_EQ(Log.f_BytesRead(), Step.m_BytesRead) << Step.m_pAppend;
	}
}

TEST(LogFollower, AMissingFolderReadsAsEmpty)
{
	NVelTest::CTempFolder Folder;
	NVelTest::CLogFollower Log(Folder.f_WindowsOf("not-made-yet"));
	EXPECT_EQ(Log.f_ReadNew(), "");
	CreateDirectoryW(Folder.f_WindowsOf("not-made-yet").c_str(), nullptr);
	fg_Append(Folder.f_WindowsOf("not-made-yet/a.log"), "line\n");
	EXPECT_EQ(Log.f_ReadNew(), "line\n");
}
