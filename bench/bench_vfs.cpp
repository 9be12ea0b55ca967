// The virtual file system against the host folder: a 12 MB image of 40 files (the program image's
// shape: a few large plug-ins and small texts) read file by file through CVirtualFS over memory,
// against reading the same files from a folder in the temporary directory with CFile; and the image
// written as the packer writes it (CVirtualFS into a memory stream), against writing the same files
// into the folder with CFile.

#include "bench_runner.h"

#include <windows.h>

#include <string>
#include <vector>

#include "vel/storage/file.h"
#include "vel/storage/memory_ptr_stream.h"
#include "vel/storage/memory_stream.h"
#include "vel/storage/vfs/virtual_fs.h"

namespace
{
	using NVel::mint;
	using NVel::umint;
	using NVel::NFile::CVirtualFS;

	struct CBenchFile
	{
		std::string m_Name;
		std::vector<uint8_t> m_Bytes;
	};

	std::vector<CBenchFile> fg_Files()
	{
		std::vector<CBenchFile> Files;
		umint Total = 0;
		for (int i = 0; Total < (umint(12) << 20); ++i)
		{
			size_t Size = i % 8 == 0 ? 1700000 + i * 1000 : 2000 + (i * 7919) % 60000;
			CBenchFile File{"f" + std::to_string(i), std::vector<uint8_t>(Size)};
			for (size_t j = 0; j < Size; ++j)
				File.m_Bytes[j] = uint8_t(j * 31 + i);
			Total += Size;
			Files.push_back(static_cast<CBenchFile &&>(File));
		}
		return Files;
	}

	NVel::NStr::CMStr fg_Framework(std::wstring const &_Path)
	{
		return NVel::NStr::CMStr(NVel::NStr::CWStr::fs_FromUTF16(_Path.c_str()));
	}

	void fg_PackImage(std::vector<CBenchFile> const &_Files, NVel::NStream::CBinaryStreamMemory &o_Stream)
	{
		CVirtualFS FS;
		FS.f_Format(o_Stream, 1024, 1, 256, 8192);
		for (auto const &File : _Files)
		{
			CVirtualFS::CFile Handle;
			Handle.f_Open(FS, File.m_Name.c_str(), CVirtualFS::mc_Open_Write);
			Handle.f_Write(File.m_Bytes.data(), File.m_Bytes.size());
			Handle.f_Close();
		}
		FS.f_Close();
	}

	void fg_WriteFolder(std::vector<CBenchFile> const &_Files, std::wstring const &_Folder)
	{
		for (auto const &File : _Files)
		{
			NVel::NFile::CFile Host;
			Host.f_OpenTracked(fg_Framework(_Folder + std::wstring(File.m_Name.begin(), File.m_Name.end())), 0x8);
			Host.f_Write(File.m_Bytes.data(), mint(File.m_Bytes.size()));
			Host.f_Close();
		}
	}
}

VEL_BENCH(vfs_read_and_pack)
{
	std::vector<CBenchFile> Files = fg_Files();
	wchar_t Temp[MAX_PATH + 1];
	GetTempPathW(MAX_PATH + 1, Temp);
	std::wstring Folder = std::wstring(Temp) + L"vel_bench_vfs\\";
	CreateDirectoryW(Folder.c_str(), nullptr);

	double Pack = NVelBench::fg_TimeBest(
		[&]
		{
			NVel::NStream::CBinaryStreamMemory Stream;
			fg_PackImage(Files, Stream);
			NVelBench::fg_Keep(Stream.f_GetLength());
		},
		3);
	double Write = NVelBench::fg_TimeBest([&] { fg_WriteFolder(Files, Folder); }, 3);
	NVelBench::fg_Report("write 12 MB image / folder", Pack, "CFile into a folder", Write);

	NVel::NStream::CBinaryStreamMemory Stream;
	fg_PackImage(Files, Stream);
	NVel::NStream::CBinaryStreamMemoryPtr Image(Stream.f_GetData(), Stream.f_GetLength());
	double Ours = NVelBench::fg_TimeBest(
		[&]
		{
			CVirtualFS FS;
			FS.f_Open(Image);
			NVel::NContainer::TCVector<uint8_t> Bytes;
			for (auto const &File : Files)
			{
				FS.f_ReadFile(File.m_Name.c_str(), Bytes);
				NVelBench::fg_Keep(Bytes.f_GetArray()[0]);
			}
		},
		5);
	double Host = NVelBench::fg_TimeBest(
		[&]
		{
			for (auto const &File : Files)
			{
				auto Bytes = NVel::NFile::CFile::fs_ReadFileBytes(fg_Framework(Folder + std::wstring(File.m_Name.begin(), File.m_Name.end())));
				NVelBench::fg_Keep(Bytes.f_GetArray()[0]);
			}
		},
		5);
	NVelBench::fg_Report("read every file of 12 MB", Ours, "CFile from a folder", Host);
	NVelBench::fg_Note("image bytes", double(Stream.f_GetLength()), "B");
	for (auto const &File : Files)
		DeleteFileW((Folder + std::wstring(File.m_Name.begin(), File.m_Name.end())).c_str());
	RemoveDirectoryW(Folder.c_str());
}
