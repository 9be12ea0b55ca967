#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vel/storage/vfs/exe_fs.h"
#include "vel/storage/vfs/test/vfs_test.h"

using namespace NVelVfsTest;
using NVel::NFile::CExeFS;
using NVel::NFile::CVirtualFS;

namespace
{
	std::vector<uint8_t> fg_MakeImage()
	{
		NVel::NStream::CBinaryStreamMemory Stream;
		CVirtualFS FS;
		FS.f_Format(Stream, 1024, 1, 256, 8192);
		fg_WriteFile(FS, "AuthIntegration_CustomSettings.vrg", fg_Pattern(1532, 1));
		FS.f_CreateDirectory("ClientPlugin");
		fg_WriteFile(FS, "ClientPlugin/Plugin.dll", fg_Pattern(5000, 2));
		FS.f_Close();
		return fg_StreamBytes(Stream);
	}

	// Registered for one test, cleared after it.
	struct CRegistered
	{
		CRegistered(std::vector<uint8_t> const &_Image)
		{
			NVel::NFile::g_EmbeddedImageAddress = _Image.data();
			NVel::NFile::g_EmbeddedImageSize = _Image.size();
		}
		~CRegistered()
		{
			NVel::NFile::g_EmbeddedImageAddress = nullptr;
			NVel::NFile::g_EmbeddedImageSize = 0;
		}
	};

	void fg_WriteHostFile(std::string const &_Path, std::vector<uint8_t> const &_Bytes)
	{
		FILE *pFile = fopen(_Path.c_str(), "wb");
		ASSERT_NE(pFile, nullptr);
		fwrite(_Bytes.data(), 1, _Bytes.size(), pFile);
		fclose(pFile);
	}

	// prefix (so the marker lands on a multiple of 1,024) | image | "VELEXEFS" | start | tail
	std::vector<uint8_t> fg_Appended(std::vector<uint8_t> const &_Image, size_t _MinPrefix, size_t _Tail, uint64_t _StartDelta = 0)
	{
		size_t Marker = (_MinPrefix + _Image.size() + 1023) / 1024 * 1024;
		size_t Start = Marker - _Image.size();
		std::vector<uint8_t> Bytes(Start, 0x5A);
		Bytes.insert(Bytes.end(), _Image.begin(), _Image.end());
		Bytes.insert(Bytes.end(), CExeFS::mc_Marker, CExeFS::mc_Marker + 8);
		uint64_t Written = Start + _StartDelta;
		Bytes.insert(Bytes.end(), reinterpret_cast<uint8_t *>(&Written), reinterpret_cast<uint8_t *>(&Written) + 8);
		Bytes.insert(Bytes.end(), _Tail, 0x33);
		return Bytes;
	}
}

TEST(ExeFS, RegisteredImageWinsWithoutTheProgramFile)
{
	std::vector<uint8_t> Image = fg_MakeImage();
	CRegistered Registered(Image);
	CExeFS Holder;
	ASSERT_TRUE(NVel::NFile::fg_OpenExecutableFileSystem(Holder));
	EXPECT_FALSE(Holder.f_IsProgramFileOpen());
	EXPECT_EQ(fg_Strings(Holder.m_FS.f_EnumFiles("")), (std::vector<std::string>{"AuthIntegration_CustomSettings.vrg", "ClientPlugin"}));
	EXPECT_EQ(fg_ReadAll(Holder.m_FS, "ClientPlugin/Plugin.dll"), fg_Pattern(5000, 2));

	NVel::NContainer::TCVector<uint8_t> Bytes;
	EXPECT_TRUE(NVel::NFile::fg_ReadExecutableFile("AuthIntegration_CustomSettings.vrg", Bytes));
	EXPECT_EQ(Bytes.f_GetLen(), 1532u);
	EXPECT_FALSE(NVel::NFile::fg_ReadExecutableFile("missing", Bytes));
}

TEST(ExeFS, WritesThroughTheRegisteredImageFailAndChangeNothing)
{
	std::vector<uint8_t> Image = fg_MakeImage();
	std::vector<uint8_t> Before = Image;
	CRegistered Registered(Image);
	{
		CExeFS Holder;
		ASSERT_TRUE(NVel::NFile::fg_OpenExecutableFileSystem(Holder));
		CVirtualFS::CFile File;
		// The first change that reaches the stream is refused by the stream itself.
		std::string Error = fg_FileError([&] { File.f_Open(Holder.m_FS, "ClientPlugin/Plugin.dll", CVirtualFS::mc_Open_Write | CVirtualFS::mc_Open_NoCreate); });
		EXPECT_EQ(Error, "<none>");
		EXPECT_THROW(
			{
				File.f_Write("xyz", 3);
				File.f_Close();
				Holder.m_FS.f_Close();
			},
			NVel::NException::CException);
	}
	EXPECT_EQ(Image, Before);
	{
		CExeFS Holder;
		EXPECT_THROW(
			{
				NVel::NFile::fg_OpenExecutableFileSystem(Holder);
				fg_WriteFile(Holder.m_FS, "new", {1, 2, 3});
			},
			NVel::NException::CException);
	}
	EXPECT_EQ(Image, Before);
}

TEST(ExeFS, AppendedImageBehindItsTrailer)
{
	std::vector<uint8_t> Image = fg_MakeImage();
	std::vector<uint8_t> BadHeader = Image;
	BadHeader[40] ^= 0xFF;
	struct CCase
	{
		char const *m_pWhat;
		std::vector<uint8_t> m_Bytes;
		bool m_bFound;
	};
	std::vector<uint8_t> AtZero(CExeFS::mc_Marker, CExeFS::mc_Marker + 8);
	AtZero.resize(3000, 0);
	CCase Cases[] = {
		{"found", fg_Appended(Image, 3000, 100), true},
		{"found with the largest tail", fg_Appended(Image, 3000, 1023 * 1024), true},
		{"trailer out of the window", fg_Appended(Image, 3000, 1024 * 1024 + 100), false},
		{"marker at 0", AtZero, false},
		{"bad header", fg_Appended(BadHeader, 3000, 10), false},
		{"start past the marker", fg_Appended(Image, 3000, 10, 1u << 20), false},
		{"no trailer", std::vector<uint8_t>(50000, 0x11), false},
	};
	int Index = 0;
	for (auto const &Case : Cases)
	{
		std::string Path = "exe_fs_case_" + std::to_string(Index++) + ".bin";
		fg_WriteHostFile(Path, Case.m_Bytes);
		CExeFS Holder;
		EXPECT_EQ(NVel::NFile::NPrivate::fg_OpenAppendedFileSystem(Holder, Path.c_str()), Case.m_bFound) << Case.m_pWhat;
		if (Case.m_bFound)
		{
			EXPECT_EQ(fg_ReadAll(Holder.m_FS, "ClientPlugin/Plugin.dll"), fg_Pattern(5000, 2)) << Case.m_pWhat;
			EXPECT_EQ(Holder.m_FS.f_GetFileDigest("AuthIntegration_CustomSettings.vrg"),
				NVel::NDataProcessing::fg_DigestMD5(fg_Pattern(1532, 1).data(), 1532));
		}
	}
	CExeFS Missing;
	EXPECT_FALSE(NVel::NFile::NPrivate::fg_OpenAppendedFileSystem(Missing, "no_such_program.exe"));
}

TEST(ExeFS, NothingRegisteredAndNoTrailerInTheProgram)
{
	CExeFS Holder;
	EXPECT_FALSE(NVel::NFile::fg_OpenExecutableFileSystem(Holder));
	EXPECT_TRUE(Holder.f_IsProgramFileOpen()) << "the program file was searched";
}
