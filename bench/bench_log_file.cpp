/*
 * Builds one set of log lines in memory, then times writing the whole set through the buffered log
 * writer and through direct system calls, and reports the better writer time of three passes for
 * each side.
 */
#include "bench_runner.h"

#include <windows.h>

#include <string>
#include <vector>

#include "appobjects/logfile/log_file.h"
#include "testenv/temp_folder.h"

// Log lines per second: CQELogFile (append under the lock, its thread writes the batch; the stop's
// flush is counted) against one WriteFile per line into a plain file.
namespace
{
	// The report's label spells out 100k, so it must change together with this count.
	constexpr int c_nLines = 100000;

	std::vector<std::string> fg_MakeLines()
	{
		std::vector<std::string> Lines;
		for (int i = 0; i < c_nLines; ++i)
			Lines.push_back("2024-02-29 13:05:09.250 [Info] synchronisation step " + std::to_string(i) + " done\r\n");
		return Lines;
	}
}

VEL_BENCH(log_file_lines)
{
	// Built before either timing starts, so formatting the strings costs neither side anything.
	std::vector<std::string> Lines = fg_MakeLines();
	NVelTest::CTempFolder Folder;
	// Shared by both lambdas and raised on each pass, so no pass reopens earlier output: three
	// passes each give Log0 to Log2, then plain3 to plain5.
	int Run = 0;
	double Ours = NVelBench::fg_TimeBest(
		[&]
		{
			CQELogFile Writer;
			Writer.f_Configure(NVel::NStr::CStr(Folder.f_Framework("Log" + std::to_string(Run++)).c_str()),
				NVel::NTime::CTime::fs_CreateSpan(4, 0, 0, 0, 0, 0.0), NVel::NStr::CStr());
			for (auto const &Line : Lines)
				Writer.f_Write(Line.data(), NVel::mint(Line.size()));
			Writer.f_Stop(true);
		},
		3);
	double Theirs = NVelBench::fg_TimeBest(
		[&]
		{
			HANDLE hFile = CreateFileW(Folder.f_WindowsOf("plain" + std::to_string(Run++) + ".log").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
				CREATE_ALWAYS, 0, nullptr);
			for (auto const &Line : Lines)
			{
				DWORD Written = 0;
				WriteFile(hFile, Line.data(), DWORD(Line.size()), &Written, nullptr);
			}
			CloseHandle(hFile);
		},
		3);
	NVelBench::fg_Report("100k log lines written and flushed", Ours, "WriteFile per line", Theirs);
}
