/*
 * Times the logger's file path, then replays the lines it produced through direct Win32 calls,
 * giving a cost per record for each side. The logger must run first, because its output file
 * supplies the input of the second measurement.
 */
#include "bench_runner.h"

#include <windows.h>

#include <string>
#include <vector>

#include "vel/core/system/logger.h"
#include "testenv/temp_folder.h"

using NVel::mint;
using namespace NVel::NLog;

namespace
{
	constexpr mint c_nRecords = 2000;

	// Held at file scope because the folder callback takes no arguments and has no other way to
	// reach the benchmark's temporary folder.
	CLogStr g_Folder;

	CLogStr fg_BenchLogFolder()
	{
		return g_Folder;
	}
}

// One record through the logger to a File destination (format, write, flush to disk), against the
// same lines, formatted beforehand, written with WriteFile and flushed with FlushFileBuffers.
VEL_BENCH(logger_file_records)
{
	NVelTest::CTempFolder Temp;
	g_Folder = CLogStr(Temp.f_Framework().c_str());
	FLogFolderSource fOldSource = fg_SetLogFolderSource(&fg_BenchLogFolder);

	CLogStr Message("Synchronisation pass finished: 1234 users, 56 groups, 7 changes");
	CLogLocation Location = {"authintegration/sync.cpp", 1234};

	double Ours;
	std::vector<std::string> Lines;
	{
		CLogFile LogFile(CLogStr("bench.log"));
		// Declared after LogFile, so it is destroyed first, while the file it was given a pointer
		// to still exists.
		CLogger Logger;
		Logger.f_AddDestination(CLogger::fs_GetFileWriter(), &LogFile, CLogFilter{ELogLevel_Info, {}});
		Ours = NVelBench::fg_TimeBest(
				   [&] {
					   for (mint i = 0; i < c_nRecords; ++i)
						   Logger.f_Log(ELogLevel_Info, Message, Location);
				   },
				   3)
			/ c_nRecords;

		// The same lines as the logger wrote them, for the plain writer to write again.
		LogFile.f_GetFile().f_Close(true);
		std::string Text = NVelTest::fg_ReadRaw(Temp.f_WindowsOf("bench_0.log"));
		// The timed rounds share one log file, so the cap keeps one round's worth of lines.
		for (size_t Start = 0; Start < Text.size() && Lines.size() < size_t(c_nRecords);)
		{
			size_t End = Text.find('\n', Start);
			if (End == std::string::npos)
				break;
			// The length includes the newline: for "ab\n" at 0, End is 2, three bytes are copied
			// and the next Start is 3.
			Lines.push_back(Text.substr(Start, End + 1 - Start));
			Start = End + 1;
		}
	}

	HANDLE hFile = CreateFileW(Temp.f_WindowsOf("plain.log").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
	// Dividing by the lines actually read, or by 1 when there are none, avoids a division by zero.
	double Theirs = NVelBench::fg_TimeBest(
						[&] {
							for (std::string const &Line : Lines)
							{
								DWORD Written = 0;
								WriteFile(hFile, Line.data(), DWORD(Line.size()), &Written, nullptr);
								FlushFileBuffers(hFile);
							}
						},
						3)
		/ double(Lines.empty() ? 1 : Lines.size());
	CloseHandle(hFile);

	NVelBench::fg_Report("log record to a file", Ours, "WriteFile+FlushFileBuffers", Theirs);
	NVelBench::fg_Note("records per second (ours)", Ours > 0 ? 1.0 / Ours : 0.0, "records/s");

	// The previous source goes back before the string its callback read is cleared.
	fg_SetLogFolderSource(fOldSource);
	g_Folder = CLogStr();
}
