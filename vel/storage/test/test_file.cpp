#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testenv/failure_text.h"
#include "testenv/temp_folder.h"
#include "vel/storage/file.h"

using NVel::NFile::CFile;
using NVel::NStr::CMStr;
using NVel::mint;
using NVel::umint;

namespace
{
	std::string const c_NoAccess = "Open flags contain neither read, read attribs, wriwe or write attribs flags, one of them must be specified";
	std::string const c_Conflict = "Conflicting open flags (both don't open existing and don't create)";
	std::string const c_ReadOnlyNew = "You are trying to open a file that does not exist for read access only, this makes no sence)";


	std::string fg_Pattern(size_t _Length)
	{
		std::string Bytes(_Length, 0);
		for (size_t i = 0; i < _Length; ++i)
			Bytes[i] = char((i * 7 + i / 251) & 0xFF);
		return Bytes;
	}

	std::string fg_Text(CMStr const &_String)
	{
		return _String.f_GetStrEncoded(false, true).f_GetStr();
	}

	std::vector<std::string> fg_Names(NVel::NContainer::TCVector<CMStr> const &_Paths, std::string const &_Base)
	{
		std::vector<std::string> Names;
		for (umint i = 0; i < _Paths.f_GetLen(); ++i)
		{
			std::string Path = fg_Text(_Paths[i]);
			Names.push_back(Path.compare(0, _Base.size(), _Base) == 0 ? Path.substr(_Base.size()) : Path);
		}
		return Names;
	}

	class CFileTest : public ::testing::Test
	{
	protected:
		CMStr f_Path(std::string const &_Name) const
		{
			return CMStr(m_Folder.f_Framework(_Name).c_str());
		}

		struct CListingCase
		{
			char const *m_pPattern;
			uint32_t m_Mask;
			std::vector<std::string> m_Expected;
		};

		// The host decides the order within one folder: a flat listing is compared sorted, a recursive one
		// with each run of files (names with a '.') sorted.
		void f_CheckListings(std::vector<CListingCase> const &_Cases, bool _bRecursive) const
		{
			std::string Base = m_Folder.f_Framework() + "/";
			auto fNormalise = [&](std::vector<std::string> &io_Names)
			{
				if (!_bRecursive)
				{
					std::sort(io_Names.begin(), io_Names.end());
					return;
				}
				for (size_t i = 0; i < io_Names.size();)
				{
					size_t j = i;
					while (j < io_Names.size() && io_Names[j].find('.') != std::string::npos)
						++j;
					std::sort(io_Names.begin() + i, io_Names.begin() + j);
					i = j == i ? i + 1 : j;
				}
			};
			for (CListingCase const &Case : _Cases)
			{
				auto Names = fg_Names(CFile::fs_FindFiles(f_Path(Case.m_pPattern), Case.m_Mask, _bRecursive), Base);
				std::vector<std::string> Expected = Case.m_Expected;
				fNormalise(Names);
				fNormalise(Expected);
				EXPECT_EQ(Names, Expected) << Case.m_pPattern << " " << Case.m_Mask;
			}
		}

		NVelTest::CTempFolder m_Folder;
	};
}

TEST_F(CFileTest, OpenFlagsRefused)
{
	struct CCase
	{
		uint32_t m_Flags;
		std::string const &m_Message;
	};
	// No access asked at all is refused as such; the cache's read access is added only to an access.
	CCase const Cases[] = {{0, c_NoAccess}, {0x180, c_NoAccess}, {0x50, c_NoAccess}, {0x58, c_Conflict}, {0x44, c_ReadOnlyNew}};
	for (CCase const &Case : Cases)
	{
		CFile File;
		EXPECT_EQ(NVelTest::fg_FailureText([&] { File.f_OpenTracked(f_Path("refused.bin"), Case.m_Flags); }), Case.m_Message) << std::hex << Case.m_Flags;
		EXPECT_FALSE(File.f_IsOpen());
	}
	EXPECT_EQ(GetFileAttributesW(m_Folder.f_WindowsOf("refused.bin").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(CFileTest, OpenFlagsDecideCreationAndTruncation)
{
	struct CCase
	{
		uint32_t m_Flags;
		bool m_bExisting;
		char const *m_pExpected; // null: the open fails
	};
	CCase const Cases[] = {
		{0x8, true, "NEW"},
		{0x8, false, "NEW"},
		{0x28, true, "NEW contents"},
		{0x28, false, "NEW"},
		{0x18, true, "NEW"},
		{0x18, false, nullptr},
		{0x38, true, "NEW contents"},
		{0x38, false, nullptr},
		{0x4C, false, "NEW"},
		{0x4C, true, nullptr},
	};
	for (CCase const &Case : Cases)
	{
		std::wstring Windows = m_Folder.f_WindowsOf("flags.bin");
		DeleteFileW(Windows.c_str());
		if (Case.m_bExisting)
		{
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Windows, "old contents"));
		}
		CFile File;
		std::string Failure = NVelTest::fg_FailureText(
			[&]
			{
				File.f_OpenTracked(f_Path("flags.bin"), Case.m_Flags);
				File.f_Write("NEW", 3);
				File.f_Close();
			});
		std::string Context = "flags " + std::to_string(Case.m_Flags) + (Case.m_bExisting ? " existing" : " missing");
		if (Case.m_pExpected)
		{
			EXPECT_EQ(Failure, "<no exception>") << Context;
			EXPECT_EQ(NVelTest::fg_ReadRaw(Windows), Case.m_pExpected) << Context;
		}
		else
		{
			EXPECT_EQ(Failure.rfind("Windows returned an error from CreateFile(", 0), 0u) << Context << ": " << Failure;
		}
	}
}

TEST_F(CFileTest, WritesAndReadsAcrossCachePieces)
{
	std::string const Pattern = fg_Pattern(3 * CFile::mc_CacheSize + 123);
	{
		CFile File;
		File.f_OpenTracked(f_Path("pieces.bin"), 0x8);
		// Odd piece sizes so writes straddle every piece boundary.
		for (size_t Done = 0; Done < Pattern.size();)
		{
			size_t Piece = std::min<size_t>(7777, Pattern.size() - Done);
			File.f_Write(Pattern.data() + Done, mint(Piece));
			Done += Piece;
		}
		EXPECT_EQ(File.f_GetLength(), mint(Pattern.size()));
	}
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("pieces.bin")), Pattern);

	CFile File;
	File.f_OpenTracked(f_Path("pieces.bin"), 0x3C);
	struct CSpan
	{
		mint m_Position;
		mint m_Count;
	};
	CSpan const Spans[] = {{CFile::mc_CacheSize - 5, 10}, {0, mint(Pattern.size())}, {2 * CFile::mc_CacheSize - 1, 2}, {mint(Pattern.size()) - 1, 1}};
	for (CSpan const &Span : Spans)
	{
		std::string Read(size_t(Span.m_Count), 0);
		File.f_SetPosition(Span.m_Position);
		File.f_Read(Read.data(), Span.m_Count);
		EXPECT_EQ(Read, Pattern.substr(size_t(Span.m_Position), size_t(Span.m_Count))) << Span.m_Position;
		EXPECT_EQ(File.f_GetPosition(), Span.m_Position + Span.m_Count);
	}
	// A write over a boundary into a piece that is then replaced reaches the file.
	File.f_SetPosition(CFile::mc_CacheSize - 1);
	File.f_Write("XY", 2);
	File.f_SetPosition(0);
	char Byte;
	File.f_Read(&Byte, 1);
	File.f_Close();
	std::string Expected = Pattern;
	Expected.replace(CFile::mc_CacheSize - 1, 2, "XY");
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("pieces.bin")), Expected);
}

TEST_F(CFileTest, WholePiecesStayCoherentWithTheCache)
{
	mint const Size = CFile::mc_CacheSize;
	std::string Expected = fg_Pattern(size_t(4 * Size));
	CFile File;
	File.f_OpenTracked(f_Path("coherent.bin"), 0xC);
	File.f_Write("0123456789", 10);    // a dirty cached piece ...
	File.f_SetPosition(0);
	File.f_Write(Expected.data(), 2 * Size); // ... overwritten by whole pieces
	File.f_SetPosition(3 * Size);
	File.f_Write(Expected.data() + 3 * Size, 5); // dirty beyond what the host has so far
	File.f_SetPosition(2 * Size);
	File.f_Write(Expected.data() + 2 * Size, Size);
	File.f_SetPosition(Size - 1);
	File.f_Write("AB", 2);
	Expected.replace(size_t(Size - 1), 2, "AB");
	Expected.resize(size_t(3 * Size + 5));

	std::string Read(Expected.size(), 0);
	File.f_SetPosition(0);
	File.f_Read(Read.data(), mint(Read.size()));
	EXPECT_EQ(Read, Expected);
	File.f_SetPosition(Size);
	File.f_Read(Read.data(), 2 * Size);
	EXPECT_EQ(Read.substr(0, size_t(2 * Size)), Expected.substr(size_t(Size), size_t(2 * Size)));
	File.f_Close();
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("coherent.bin")), Expected);
}

TEST_F(CFileTest, TwentyThousandBytesLeaveTwoPieces)
{
	std::string const Pattern = fg_Pattern(20000);
	CFile File;
	File.f_OpenTracked(f_Path("twenty.bin"), 0x8);
	File.f_Write(Pattern.data(), 20000);
	File.f_Close();
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("twenty.bin")), Pattern);
}

TEST_F(CFileTest, BoundsOfReadOnlyFile)
{
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("bounds.bin"), "0123456789"));
	CFile File;
	File.f_OpenTracked(f_Path("bounds.bin"), 0x1184);
	ASSERT_EQ(File.f_GetLength(), 10);

	char Buffer[16];
	File.f_SetPosition(5);
	EXPECT_EQ(NVelTest::fg_FailureText([&] { File.f_Read(Buffer, 10); }), "Read call would have read past end of file");
	EXPECT_EQ(File.f_GetPosition(), 5);

	struct CCase
	{
		char const *m_pWhat;
		void (*m_fMove)(CFile &);
		char const *m_pMessage;
	};
	CCase const Cases[] = {
		{"past end", [](CFile &_File) { _File.f_SetPosition(11); }, "Position is past end of file"},
		{"negative", [](CFile &_File) { _File.f_SetPosition(-1); }, "Position is negative"},
		{"from end past", [](CFile &_File) { _File.f_SetPositionFromEnd(1); }, "Position is past end of file"},
		{"from end before start", [](CFile &_File) { _File.f_SetPositionFromEnd(-11); }, "Position is negative"},
		{"add before start", [](CFile &_File) { _File.f_AddPosition(-6); }, "New position would negative"},
		{"add past end", [](CFile &_File) { _File.f_AddPosition(6); }, "New position would past end of file"},
		{"write", [](CFile &_File) { _File.f_Write("x", 1); }, "Cannot perform write, file not opened for write"},
	};
	for (CCase const &Case : Cases)
	{
		File.f_SetPosition(5);
		EXPECT_EQ(NVelTest::fg_FailureText([&] { Case.m_fMove(File); }), Case.m_pMessage) << Case.m_pWhat;
		EXPECT_EQ(File.f_GetPosition(), 5) << Case.m_pWhat;
	}

	File.f_SetPositionFromEnd(0);
	EXPECT_EQ(File.f_GetPosition(), 10);
	EXPECT_TRUE(File.f_IsAtEndOfStream());
	File.f_SetPositionFromEnd(-3);
	EXPECT_EQ(File.f_GetPosition(), 7);
	File.f_Read(Buffer, 3);
	EXPECT_EQ(std::string(Buffer, 3), "789");
	EXPECT_TRUE(File.f_IsValidReadPosition(9));
	EXPECT_FALSE(File.f_IsValidReadPosition(10));
	EXPECT_FALSE(File.f_IsValidReadPosition(-1));
}

TEST_F(CFileTest, WritableFileMovesPastItsEnd)
{
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("grow.bin"), "0123456789"));
	CFile File;
	File.f_OpenTracked(f_Path("grow.bin"), 0x28);
	File.f_SetPosition(10 + 100);
	File.f_Write("!", 1);
	EXPECT_EQ(File.f_GetLength(), 111);
	File.f_SetPositionFromEnd(5);
	EXPECT_EQ(File.f_GetPosition(), 116);
	char Byte;
	EXPECT_EQ(NVelTest::fg_FailureText([&] { File.f_Read(&Byte, 1); }), "Cannot perform read, file not opened for read");
	File.f_Close();
	std::string Contents = NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("grow.bin"));
	ASSERT_EQ(Contents.size(), 111u);
	EXPECT_EQ(Contents.substr(0, 10), "0123456789");
	EXPECT_EQ(Contents.back(), '!');
}

TEST_F(CFileTest, SetLengthCutsAndExtendsWithZeros)
{
	CFile File;
	File.f_OpenTracked(f_Path("length.bin"), 0xC);
	std::string const Pattern = fg_Pattern(1000);
	File.f_Write(Pattern.data(), 1000);
	File.f_SetLength(10);
	EXPECT_EQ(File.f_GetLength(), 10);
	File.f_SetLength(20);
	std::string Read(20, 'x');
	File.f_SetPosition(0);
	File.f_Read(Read.data(), 20);
	EXPECT_EQ(Read, Pattern.substr(0, 10) + std::string(10, '\0'));
	File.f_Close();
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("length.bin")), Pattern.substr(0, 10) + std::string(10, '\0'));
}

TEST_F(CFileTest, UncachedFileAsksTheHost)
{
	CFile Writer;
	Writer.f_OpenTracked(f_Path("uncached.bin"), 0xA88 & ~0x200u); // write, keep, share read, uncached
	Writer.f_Write("abc", 3);
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("uncached.bin")), "abc"); // nothing held back
	Writer.f_Write("def", 3);
	EXPECT_EQ(Writer.f_GetLength(), 6);
	Writer.f_Close();

	CFile Reader;
	Reader.f_OpenTracked(f_Path("uncached.bin"), 0x884);
	char Buffer[6];
	Reader.f_Read(Buffer, 6);
	EXPECT_EQ(std::string(Buffer, 6), "abcdef");
	EXPECT_EQ(NVelTest::fg_FailureText([&] { Reader.f_Read(Buffer, 1); }), "Read call would have read past end of file");
}

TEST_F(CFileTest, ClosedFileRefusesEverything)
{
	CFile File;
	char Byte = 0;
	std::vector<std::string> Failures = {
		NVelTest::fg_FailureText([&] { File.f_Read(&Byte, 1); }),
		NVelTest::fg_FailureText([&] { File.f_Write(&Byte, 1); }),
		NVelTest::fg_FailureText([&] { File.f_SetPosition(0); }),
		NVelTest::fg_FailureText([&] { File.f_GetLength(); }),
		NVelTest::fg_FailureText([&] { File.f_SetLength(0); }),
		NVelTest::fg_FailureText([&] { File.f_Flush(false); }),
	};
	for (std::string const &Failure : Failures)
		EXPECT_EQ(Failure, "File not open");
	File.f_Close(); // nothing to do
}

TEST_F(CFileTest, StreamFace)
{
	{
		NVel::NFile::TCBinaryStreamFile<> Stream;
		Stream.f_Open(f_Path("stream.bin"), 0xC);
		NVel::NStream::CBinaryStream &Base = Stream;
		std::string const Pattern = fg_Pattern(5000);
		Base.f_SetBlockSize(1000); // a 512-byte cache
		Base.f_FeedBytes(Pattern.data(), 5000);
		EXPECT_EQ(Base.f_GetLength(), 5000);
		Base.f_SetPosition(700);
		std::string Read(600, 0);
		Base.f_ConsumeBytes(Read.data(), 600);
		EXPECT_EQ(Read, Pattern.substr(700, 600));
		Base.f_SetPositionFromEnd(0);
		EXPECT_TRUE(Base.f_IsAtEndOfStream());
		EXPECT_EQ(Base.f_GetCountWidth(), 4);
	}
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("stream.bin")), fg_Pattern(5000));
}

TEST_F(CFileTest, WholeFileHelpers)
{
	NVel::NStr::CStrNonTracked Path(m_Folder.f_Framework("text.txt").c_str());
	CFile::fs_WriteTextFileUTF8(Path, NVel::NStr::CStrNonTracked());
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("text.txt")), "\xEF\xBB\xBF");

	CFile::fs_WriteTextFileUTF8(Path, NVel::NStr::CStrNonTracked("caf\xE9")); // Latin-1 text, tag 1
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("text.txt")), "\xEF\xBB\xBF" "caf\xC3\xA9");
	NVel::NStr::CStrNonTracked Text = CFile::fs_ReadTextFile(Path);
	EXPECT_EQ(CMStr(NVel::NStr::CStr(Text)), CMStr("caf\xE9"));

	auto Bytes = CFile::fs_ReadFileBytes(f_Path("text.txt"));
	ASSERT_EQ(Bytes.f_GetLen(), 8u);
	EXPECT_EQ(Bytes[3], uint8_t('c'));
	EXPECT_EQ(Bytes[7], uint8_t(0xA9));
	EXPECT_EQ(NVelTest::fg_FailureText([&] { CFile::fs_ReadFileBytes(f_Path("missing.txt")); }).rfind("Windows returned an error from CreateFile(", 0), 0u);
}

TEST_F(CFileTest, ListingSelectsByMaskAndNeverDots)
{
	ASSERT_TRUE(CreateDirectoryW(m_Folder.f_WindowsOf("dir").c_str(), nullptr));
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("file.txt"), "x"));
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("other.bin"), "x"));
	f_CheckListings(
		{
			{"*", 0x21, {"dir", "file.txt", "other.bin"}},
			{"*", 0x20, {"file.txt", "other.bin"}},
			{"*", 0x1, {"dir"}},
			{"*.txt", 0x20, {"file.txt"}},
			{"missing/*", 0x21, {}},
		},
		false);
}

TEST_F(CFileTest, RecursiveListingOrder)
{
	ASSERT_TRUE(CreateDirectoryW(m_Folder.f_WindowsOf("a").c_str(), nullptr));
	ASSERT_TRUE(CreateDirectoryW(m_Folder.f_WindowsOf("a/b").c_str(), nullptr));
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("a/b/deep.txt"), "x"));
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("a/mid.txt"), "x"));
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("a/mid.bin"), "x"));
	f_CheckListings(
		{
			{"*", 0x21, {"a", "a/b", "a/b/deep.txt", "a/mid.bin", "a/mid.txt"}},
			{"*", 0xA1, {"a/b/deep.txt", "a/b", "a/mid.bin", "a/mid.txt", "a"}},
			{"*.txt", 0x20, {"a/b/deep.txt", "a/mid.txt"}},
			{"*", 0x1, {"a", "a/b"}},
			{"missing/*", 0x21, {}},
		},
		true);
}
