// CFile against plain WriteFile / ReadFile: 256 MB written and read back sequentially, in 4 KB calls
// (where the 16 KB cache turns four calls into one host call) and in 1 MB calls (which pass whole
// cache pieces straight to the host). Both sides use the same file in the temporary folder, so the host's own caching treats
// them alike.

#include "bench_runner.h"

#include <windows.h>

#include <string>
#include <vector>

#include "vel/storage/file.h"

namespace
{
	using NVel::mint;

	// This is 268,435,456 bytes. Both chunk sizes, 4,096 and 1,048,576, divide it exactly, so the
	// loops end on the total after 65,536 or 256 calls; a size that did not would run past it and
	// skew the per-megabyte figures.
	constexpr mint mc_TotalBytes = mint(256) << 20;

	std::wstring fg_BenchPath()
	{
		wchar_t Temp[MAX_PATH + 1];
		// GetTempPathW ends the path with a backslash, so the file name is appended without one.
		GetTempPathW(MAX_PATH + 1, Temp);
		return std::wstring(Temp) + L"vel_bench_file.bin";
	}

	NVel::NStr::CMStr fg_Framework(std::wstring const &_Path)
	{
		NVel::NStr::CWStr Wide = NVel::NStr::CWStr::fs_FromUTF16(_Path.c_str());
		return NVel::NStr::CMStr(Wide);
	}

	void fg_WriteOurs(NVel::NStr::CMStr const &_Path, std::vector<char> const &_Chunk)
	{
		NVel::NFile::CFile File;
		File.f_OpenTracked(_Path, 0x8);
		for (mint Done = 0; Done < mc_TotalBytes; Done += mint(_Chunk.size()))
			File.f_Write(_Chunk.data(), mint(_Chunk.size()));
		// The close is part of the timed work, as CloseHandle is in fg_WriteRaw, so whatever CFile
		// leaves for closing is counted too.
		File.f_Close();
	}

	void fg_ReadOurs(NVel::NStr::CMStr const &_Path, std::vector<char> &o_Chunk)
	{
		NVel::NFile::CFile File;
		File.f_OpenTracked(_Path, 0x84);
		for (mint Done = 0; Done < mc_TotalBytes; Done += mint(o_Chunk.size()))
			File.f_Read(o_Chunk.data(), mint(o_Chunk.size()));
		NVelBench::fg_Keep(o_Chunk[0]);
	}

	void fg_WriteRaw(std::wstring const &_Path, std::vector<char> const &_Chunk)
	{
		// CREATE_ALWAYS empties an existing file, so each repeat starts from nothing. Share mode 0
		// lets no other handle be open meanwhile, so the CFile side must have closed the file
		// first.
		HANDLE hFile = CreateFileW(_Path.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
		DWORD Written = 0;
		for (mint Done = 0; Done < mc_TotalBytes; Done += mint(_Chunk.size()))
			WriteFile(hFile, _Chunk.data(), DWORD(_Chunk.size()), &Written, nullptr);
		CloseHandle(hFile);
	}

	void fg_ReadRaw(std::wstring const &_Path, std::vector<char> &o_Chunk)
	{
		HANDLE hFile = CreateFileW(_Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
		DWORD Read = 0;
		for (mint Done = 0; Done < mc_TotalBytes; Done += mint(o_Chunk.size()))
			ReadFile(hFile, o_Chunk.data(), DWORD(o_Chunk.size()), &Read, nullptr);
		CloseHandle(hFile);
		NVelBench::fg_Keep(o_Chunk[0]);
	}
}

VEL_BENCH(file_sequential_256mb)
{
	std::wstring const Path = fg_BenchPath();
	NVel::NStr::CMStr const FrameworkPath = fg_Framework(Path);
	double const Megabytes = double(mc_TotalBytes) / double(1 << 20);
	for (mint ChunkSize : {mint(4096), mint(1) << 20})
	{
		std::vector<char> Chunk(size_t(ChunkSize), 'v');
		std::string Label = ChunkSize == 4096 ? "4 KB calls" : "1 MB calls";

		double OursWrite = NVelBench::fg_TimeBest([&] { fg_WriteOurs(FrameworkPath, Chunk); }, 3);
		double RawWrite = NVelBench::fg_TimeBest([&] { fg_WriteRaw(Path, Chunk); }, 3);
		// Seconds for the whole file become milliseconds per megabyte: 0.128 s gives 1000 * 0.128
		// / 256 = 0.5.
		NVelBench::fg_Report(("write 256 MB, " + Label + ", CFile").c_str(), 1000 * OursWrite / Megabytes, "WriteFile", 1000 * RawWrite / Megabytes, "ms/MB");

		// Reading has to follow writing, since fg_ReadRaw opens with OPEN_EXISTING. Both readers
		// get the file left by the last fg_WriteRaw pass.
		double OursRead = NVelBench::fg_TimeBest([&] { fg_ReadOurs(FrameworkPath, Chunk); }, 3);
		double RawRead = NVelBench::fg_TimeBest([&] { fg_ReadRaw(Path, Chunk); }, 3);
		NVelBench::fg_Report(("read 256 MB, " + Label + ", CFile").c_str(), 1000 * OursRead / Megabytes, "ReadFile", 1000 * RawRead / Megabytes, "ms/MB");
	}
	DeleteFileW(Path.c_str());
}
