#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vel/storage/md5.h"
#include "vel/storage/vfs/test/vfs_test.h"

using namespace NVelVfsTest;
using NVel::NFile::CVirtualFS;
using NVel::NStream::CBinaryStreamMemory;
using NVel::NStream::CBinaryStreamMemoryPtr;

namespace
{
	// A fresh image in a growable memory stream.
	struct CImage
	{
		CBinaryStreamMemory m_Stream;
		CTestVirtualFS m_FS;

		explicit CImage(umint _ClusterSize = 256, umint _Growth = 1)
		{
			m_FS.f_Format(m_Stream, _ClusterSize, _Growth);
		}

		std::string f_Check()
		{
			m_FS.f_Flush();
			if (char const *pFault = m_FS.f_GetClusterCache().f_GetInvariantFault())
				return pFault;
			if (char const *pFault = m_FS.f_GetDirectoryCache().f_GetInvariantFault())
				return pFault;
			return fg_CheckImage(m_Stream);
		}
	};

	// Every operation of a handle that is not open refuses.
	void fg_ExpectNotOpen(CVirtualFS::CFile &_File)
	{
		uint8_t Byte = 0;
		struct CCase
		{
			char const *m_pWhat;
			std::function<void()> m_fOperation;
		};
		CCase const Cases[] = {
			{"read", [&] { _File.f_Read(&Byte, 1); }},
			{"write", [&] { _File.f_Write(&Byte, 1); }},
			{"length", [&] { _File.f_GetLength(); }},
			{"set length", [&] { _File.f_SetLength(0); }},
		};
		for (auto const &Case : Cases)
			EXPECT_EQ(fg_FileError(Case.m_fOperation), "File is not open") << Case.m_pWhat;
	}
}

TEST(VirtualFSFormat, RecordDigestsBindClusterAndVersion)
{
	CFormat::CFileRecord Record;
	Record.m_Length = 10;
	Record.f_UpdateDigest(5, 0x103);
	EXPECT_TRUE(Record.f_Verify(5, 0x103));
	EXPECT_FALSE(Record.f_Verify(6, 0x103)) << "a record copied to another cluster";
	EXPECT_FALSE(Record.f_Verify(5, 0x102));
	Record.f_UpdateDigest(5, 0x102);
	EXPECT_TRUE(Record.f_Verify(9, 0x102)) << "unbound versions leave the cluster out";

	// The five kinds differ even over the same bytes.
	CFormat::CFreeClusterRecord Free;
	Free.f_UpdateDigest(5, 0x103);
	CFormat::CClusterChainRecord Chain;
	Chain.m_Clusters.f_SetLen(4);
	Chain.f_UpdateDigest(5, 0x103);
	EXPECT_FALSE(Free.m_Digest == Chain.m_Digest);
}

TEST(VirtualFSFormat, ShortAndOversizedRecordsFailVerification)
{
	// Header cut short: zero digest, no exception.
	uint8_t Short[40] = {};
	CBinaryStreamMemoryPtr ShortStream(Short, 40);
	CFormat::CRootData Header;
	Header.f_Read(ShortStream);
	EXPECT_FALSE(Header.f_Verify());

	// A chain record with count C + 1 is not read.
	CBinaryStreamMemory Stream;
	CFormat::CClusterChainRecord Chain;
	Chain.m_Clusters.f_SetLen(28);
	Chain.m_Count = 28;
	Chain.f_UpdateDigest(3, 0x103);
	Stream.f_FeedBytes(Chain.m_Digest.m_Bytes, 16);
	Chain.f_Write(Stream);
	Stream.f_SetPosition(0);
	CFormat::CClusterChainRecord Read;
	Read.f_Read(Stream, 27);
	EXPECT_FALSE(Read.f_Verify(3, 0x103));

	// A directory whose count claims more entries than the bytes left lists none and raises nothing.
	CBinaryStreamMemory Directory;
	uint8_t Zero[24] = {};
	Directory.f_FeedBytes(Zero, 24);
	uint32_t Count = 5;
	Directory.f_FeedBytes(&Count, 4);
	Directory.f_FeedBytes(Zero, 24);
	Directory.f_SetPosition(0);
	CFormat::CDirectory Content;
	Content.f_Read(Directory);
	EXPECT_TRUE(Content.m_Entries.f_IsEmpty());
}

TEST(VirtualFSFormat, SerialisedStringForms)
{
	EXPECT_EQ(NVel::NStream::fg_MakeLengthWord(umint(1) << 31, 4, 1), 0x7FFFFFFFu);
	EXPECT_EQ(NVel::NStream::fg_MakeLengthWord(3, 4, 2), 0x80000003u);

	struct CCase
	{
		NVel::NStr::CMStr m_Name;
		uint32_t m_Width;
	};
	NVel::NStr::CWStr Wide;
	Wide = L"\u4e2d\u6587";
	CCase Cases[] = {{"Plugin.dll", 1}, {NVel::NStr::CMStr(Wide), 2}, {NVel::NStr::CMStr(), 0}};
	for (auto const &Case : Cases)
	{
		CBinaryStreamMemory Stream;
		NVel::NStream::fg_WriteSerialisedString(Stream, Case.m_Name);
		Stream.f_SetPosition(8 - 4);
		uint32_t Width = 0;
		Stream.f_ConsumeBytes(&Width, 4);
		EXPECT_EQ(Width, Case.m_Width);
		Stream.f_SetPosition(0);
		NVel::NStr::CMStr Back;
		NVel::NStream::fg_ReadSerialisedString(Stream, Back);
		EXPECT_EQ(Back.f_Compare(Case.m_Name), 0);
	}
	// A length that the stream cannot hold ends the read before anything is allocated.
	CBinaryStreamMemory Lying;
	uint32_t Words[2] = {0x40000000u | 0x3FFFFFF0u, 2};
	Lying.f_FeedBytes(Words, 8);
	Lying.f_SetPosition(0);
	NVel::NStr::CMStr Name;
	EXPECT_THROW(NVel::NStream::fg_ReadSerialisedString(Lying, Name), NVel::NException::CException);
}

TEST(VirtualFS, OpenRefusesBadHeaders)
{
	CImage Image;
	Image.m_FS.f_Close();
	std::vector<uint8_t> Good = fg_StreamBytes(Image.m_Stream);
	struct CCase
	{
		char const *m_pWhat;
		std::function<void(std::vector<uint8_t> &)> m_fMutate;
		char const *m_pError;
	};
	CCase Cases[] = {
		{"sound", [](std::vector<uint8_t> &) {}, "<none>"},
		{"magic letters differ", [](std::vector<uint8_t> &_Bytes) { _Bytes[0] = 'X'; }, "<none>"},
		{"version 102", [](std::vector<uint8_t> &_Bytes) { _Bytes[7] = '2'; }, "<none>"},
		{"digest", [](std::vector<uint8_t> &_Bytes) { _Bytes[30] ^= 1; }, "Root data corrupt"},
		{"shorter than the header", [](std::vector<uint8_t> &_Bytes) { _Bytes.resize(80); }, "Root data corrupt"},
	};
	for (auto const &Case : Cases)
	{
		std::vector<uint8_t> Bytes = Good;
		Case.m_fMutate(Bytes);
		CBinaryStreamMemoryPtr Stream(Bytes.data(), mint(Bytes.size()));
		CVirtualFS FS;
		EXPECT_EQ(fg_FileError([&] { FS.f_Open(Stream); }), Case.m_pError) << Case.m_pWhat;
	}
	// A header whose digest is right but whose numbers do not fit the stream.
	for (umint Root : {umint(0), umint(1000)})
	{
		std::vector<uint8_t> Bytes = Good;
		CBinaryStreamMemoryPtr Read(Bytes.data(), mint(Bytes.size()));
		CFormat::CRootData Header;
		Header.f_Read(Read);
		Header.m_RootCluster = Root;
		Header.f_UpdateDigest();
		CBinaryStreamMemoryPtr Write;
		Write.f_OpenWrite(Bytes.data(), 88);
		Header.f_Write(Write);
		CBinaryStreamMemoryPtr Stream(Bytes.data(), mint(Bytes.size()));
		CVirtualFS FS;
		EXPECT_EQ(fg_FileError([&] { FS.f_Open(Stream); }), "Root data corrupt") << Root;
	}
}

TEST(VirtualFS, ClusterAllocationEdges)
{
	// Writing 10 bytes at 3 x S into an empty file takes four data clusters.
	{
		CImage Image(256, 1);
		CVirtualFS::CFile File;
		File.f_Open(Image.m_FS, "a", CVirtualFS::mc_Open_Write);
		File.f_SetPosition(3 * 256);
		File.f_Write("0123456789", 10);
		EXPECT_EQ(File.f_GetLength(), 3u * 256 + 10);
		File.f_Close();
		CImageMap Map;
		EXPECT_EQ(Image.f_Check(), "");
		fg_CheckImage(Image.m_Stream, &Map);
		EXPECT_EQ(std::count(Map.m_Owners.begin(), Map.m_Owners.end(), int(EOwner_Data)), 1 + 4) << "the root's content owns one";
	}
	// Lengthening an empty file to exactly S takes two data clusters; shortening a two-record file to
	// 100 bytes keeps one.
	{
		CImage Image(1024, 1);
		CVirtualFS::CFile File;
		File.f_Open(Image.m_FS, "a", CVirtualFS::mc_Open_Write);
		File.f_SetLength(1024);
		File.f_Close();
		CImageMap Map;
		ASSERT_EQ(Image.f_Check(), "");
		fg_CheckImage(Image.m_Stream, &Map);
		EXPECT_EQ(std::count(Map.m_Owners.begin(), Map.m_Owners.end(), int(EOwner_Data)), 1 + 2);

		File.f_Open(Image.m_FS, "b", CVirtualFS::mc_Open_Write);
		std::vector<uint8_t> Big = fg_Pattern(123 * 1024 + 1, 3);
		File.f_Write(Big.data(), Big.size());
		File.f_Close();
		ASSERT_EQ(Image.f_Check(), "");
		fg_CheckImage(Image.m_Stream, &Map);
		EXPECT_EQ(std::count(Map.m_Owners.begin(), Map.m_Owners.end(), int(EOwner_Chain)), 1 + 1 + 2) << "byte 123 x 1,024 takes a second record";
		File.f_Open(Image.m_FS, "b", CVirtualFS::mc_Open_Write | CVirtualFS::mc_Open_NoCreate);
		File.f_SetLength(100);
		File.f_Close();
		ASSERT_EQ(Image.f_Check(), "");
		fg_CheckImage(Image.m_Stream, &Map);
		EXPECT_EQ(std::count(Map.m_Owners.begin(), Map.m_Owners.end(), int(EOwner_Chain)), 1 + 1 + 1);
		EXPECT_EQ(std::count(Map.m_Owners.begin(), Map.m_Owners.end(), int(EOwner_Data)), 1 + 2 + 1);
		std::vector<uint8_t> Expected(Big.begin(), Big.begin() + 100);
		EXPECT_EQ(fg_ReadAll(Image.m_FS, "b"), Expected);
	}
	// Giving back 7 then 9 makes the next two taken 9 then 7; growth step 0 with no free cluster is
	// "Out of space".
	{
		CImage Image(256, 1);
		for (int i = 0; i < 12; ++i)
			Image.m_FS.f_GetNewCluster();
		Image.m_FS.f_FreeCluster(7);
		Image.m_FS.f_FreeCluster(9);
		EXPECT_EQ(Image.m_FS.f_GetNewCluster(), 9u);
		EXPECT_EQ(Image.m_FS.f_GetNewCluster(), 7u);
		umint Length = umint(Image.m_Stream.f_GetLength());
		umint Taken = Image.m_FS.f_GetNewCluster();
		EXPECT_EQ(Taken, Length / 256);
		EXPECT_EQ(umint(Image.m_Stream.f_GetLength()), Length + 256);
	}
	{
		// The same image with growth step 0 written into its header.
		CImage Image(256, 1);
		Image.m_FS.f_Close();
		CFormat::CRootData Header;
		Image.m_Stream.f_SetPosition(0);
		Header.f_Read(Image.m_Stream);
		Header.m_GrowthStep = 0;
		Header.f_UpdateDigest();
		Image.m_Stream.f_SetPosition(0);
		Header.f_Write(Image.m_Stream);
		Image.m_FS.f_Open(Image.m_Stream);
		EXPECT_EQ(fg_FileError([&] { Image.m_FS.f_GetNewCluster(); }), "Out of space");
		EXPECT_EQ(fg_FileError([&] { fg_WriteFile(Image.m_FS, "new", {1}); }), "Out of space");
		EXPECT_EQ(Image.f_Check(), "");
	}
}

TEST(VirtualFS, CacheAndSharedInternals)
{
	CImage Image(256, 1);
	fg_WriteFile(Image.m_FS, "f", fg_Pattern(1000, 1));
	CVirtualFS::CFile A(Image.m_FS, "f");
	CVirtualFS::CFile B(Image.m_FS, "f");
	EXPECT_EQ(A.m_pInternal, B.m_pInternal);
	EXPECT_EQ(A.m_pInternal->m_Holds, 2u);
	A.f_Close();
	EXPECT_EQ(Image.m_FS.f_GetOpenFileCount(), 1u);
	B.f_Close();
	EXPECT_EQ(Image.m_FS.f_GetOpenFileCount(), 0u);

	// Every entry held: the cache grows past its limit rather than failing.
	auto &Cache = Image.m_FS.f_GetClusterCache();
	Cache.f_SetLimit(2);
	std::vector<CVirtualFS::CClusterEntry *> Held;
	for (umint Cluster = 1; Cluster <= 4; ++Cluster)
		Held.push_back(Cache.f_Acquire(Cluster));
	EXPECT_EQ(Cache.f_GetCount(), 4u);
	EXPECT_EQ(Cache.f_GetInvariantFault(), nullptr);
	for (auto *pEntry : Held)
		Cache.f_Release(pEntry);
	Cache.f_Acquire(5);
	EXPECT_LE(Cache.f_GetCount(), 3u);
	EXPECT_EQ(Cache.f_GetInvariantFault(), nullptr);
}

TEST(VirtualFS, PathsAndOpenFlags)
{
	CImage Image;
	CVirtualFS &FS = Image.m_FS;
	FS.f_CreateDirectory("Collations");
	FS.f_CreateDirectory("Collations/Sub");
	fg_WriteFile(FS, "Collations/a.col", fg_Pattern(10, 1));
	fg_WriteFile(FS, "x", fg_Pattern(5, 2));

	struct CPathCase
	{
		char const *m_pPath;
		char const *m_pError;
	};
	CPathCase PathCases[] = {
		{"a//b", "Invalid path: An empty component found ('//')."},
		{"/", "Invalid path: Path cannot start with '/'."},
		{"/a", "Invalid path: Path cannot start with '/'."},
		{"x/", "Invalid path: Path cannot end with '/'."},
		{"", "Invalid path: Empty path."},
	};
	for (auto const &Case : PathCases)
		EXPECT_EQ(fg_FileError([&] { FS.f_GetAttributes(Case.m_pPath); }), Case.m_pError) << Case.m_pPath;

	EXPECT_FALSE(FS.f_FileExists(""));
	EXPECT_EQ(fg_FileError([&] { FS.f_FileExists("x/"); }), "Invalid path: Path cannot end with '/'.");
	EXPECT_FALSE(FS.f_FileExists("Missing/x"));
	EXPECT_TRUE(FS.f_FileExists("Collations/a.col"));
	EXPECT_FALSE(FS.f_FileExists("collations/a.col")) << "names compare exactly";

	CVirtualFS::CFile File;
	EXPECT_EQ(fg_FileError([&] { File.f_Open(FS, "Collations", CVirtualFS::mc_Open_Read); }), "File is a directory and cannot be opened");
	EXPECT_EQ(fg_FileError([&] { File.f_Open(FS, "Missing/f", CVirtualFS::mc_Open_Write); }), "File not found or could not be created");
	EXPECT_EQ(fg_FileError([&] { File.f_Open(FS, "x", CVirtualFS::mc_Open_Write | CVirtualFS::mc_Open_CreateNew); }), "File already exists");
	EXPECT_EQ(fg_FileError([&] { File.f_Open(FS, "nothing", CVirtualFS::mc_Open_Write | CVirtualFS::mc_Open_NoCreate); }),
		"File not found or could not be created");
	EXPECT_FALSE(File.f_IsOpen());
	fg_ExpectNotOpen(File);

	// 0x20 keeps an existing file; 0x08 alone empties it and moves its entry to the end.
	File.f_Open(FS, "x", CVirtualFS::mc_Open_Write | CVirtualFS::mc_Open_OpenOrCreate);
	EXPECT_EQ(File.f_GetLength(), 5u);
	File.f_Close();
	EXPECT_EQ(fg_Strings(FS.f_EnumFiles("")), (std::vector<std::string>{"Collations", "x"}));
	fg_WriteFile(FS, "y", {});
	File.f_Open(FS, "x", CVirtualFS::mc_Open_Write);
	EXPECT_EQ(File.f_GetLength(), 0u);
	EXPECT_EQ(File.m_pInternal->m_Record.m_FirstChainCluster, 0u);
	File.f_Close();
	EXPECT_EQ(fg_Strings(FS.f_EnumFiles("")), (std::vector<std::string>{"Collations", "y", "x"}));

	// A held file is neither deleted nor replaced; a refused delete changes nothing.
	CVirtualFS::CFile Holder(FS, "Collations/a.col");
	EXPECT_EQ(fg_FileError([&] { FS.f_DeleteFile("Collations/a.col"); }), "Cannot delete an open file");
	EXPECT_EQ(fg_FileError([&] { File.f_Open(FS, "Collations/a.col", CVirtualFS::mc_Open_Write); }), "Cannot delete an open file");
	EXPECT_EQ(fg_ReadAll(FS, "Collations/a.col"), fg_Pattern(10, 1));
	EXPECT_EQ(fg_FileError([&] { FS.f_DeleteFile("Collations"); }), "Cannot delete non-empty directory");
	EXPECT_EQ(fg_FileError([&] { FS.f_DeleteFile("nothing"); }), "File not found");
	EXPECT_EQ(fg_FileError([&] { FS.f_EnumFiles("nothing"); }), "No such directory");
	EXPECT_EQ(fg_FileError([&] { FS.f_GetAttributes("nothing"); }), "No such file or directory");
	EXPECT_EQ(FS.f_GetAttributes("Collations"), CFormat::mc_DirectoryFlags);

	// Reads at the end.
	EXPECT_EQ(fg_FileError([&] { Holder.f_SetPosition(5); Holder.f_Read(fg_Pattern(5, 0).data(), 5); }), "<none>");
	EXPECT_EQ(fg_FileError([&] { Holder.f_SetPosition(5); uint8_t B[6]; Holder.f_Read(B, 6); }), "Read would read past end of file");
	EXPECT_EQ(fg_FileError([&] { Holder.f_SetPosition(10); Holder.f_Read(nullptr, 0); }), "<none>");

	NVel::NContainer::TCVector<uint8_t> Bytes;
	EXPECT_FALSE(FS.f_ReadFile("nothing", Bytes));
	EXPECT_EQ(fg_FileError([&] { FS.f_GetFileDigest("nothing"); }), "File not found or could not be created");
	EXPECT_EQ(Image.f_Check(), "");

	// Closing detaches every handle.
	FS.f_Close();
	EXPECT_FALSE(Holder.f_IsOpen());
	fg_ExpectNotOpen(Holder);
}

TEST(VirtualFS, WildcardMatching)
{
	struct CCase
	{
		char const *m_pName;
		char const *m_pPattern;
		bool m_bMatch;
	};
	CCase Cases[] = {
		{"plugin.DLL", "*.dll", true},
		{"a.b.dll", "*.dll", false},
		{"abc", "abc*", true},
		{"abc", "abc**", false},
		{"abc", "abc?", false},
		{"anything", "*", true},
		{"", "", true},
		{"", "*", true},
		{"", "a", false},
		{"x", "", false},
		{"a1c", "a?C", true},
		{"\xe9t\xe9", "\xc9T\xc9", true},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(CVirtualFS::fs_MatchWildcard(Case.m_pName, Case.m_pPattern), Case.m_bMatch) << Case.m_pName << " / " << Case.m_pPattern;
}

TEST(VirtualFS, ListingsReadsAndDigests)
{
	CImage Image(1024, 1);
	CVirtualFS &FS = Image.m_FS;
	fg_WriteFile(FS, "AuthIntegration_CustomSettings.vrg", fg_Pattern(1532, 1));
	for (char const *pDirectory : {"ClientPlugin", "ClientPlugin/OSX10.5", "ClientPlugin/OSX10.5/x64", "ClientPlugin/OSX10.5/x86", "ClientPlugin/OSX10.7",
			 "ClientPlugin/OSX10.7/x64", "ClientPlugin/Win32", "ClientPlugin/Win32/x64", "ClientPlugin/Win32/x86", "Collations"})
		FS.f_CreateDirectory(pDirectory);
	std::vector<std::string> Plugins = {"ClientPlugin/OSX10.5/x64/Plugin.dylib", "ClientPlugin/OSX10.5/x86/Plugin.dylib",
		"ClientPlugin/OSX10.7/x64/Plugin.dylib", "ClientPlugin/Win32/x64/Plugin.dll", "ClientPlugin/Win32/x86/Plugin.dll"};
	unsigned Seed = 10;
	for (auto const &Path : Plugins)
		fg_WriteFile(FS, Path.c_str(), fg_Pattern(200000 + Seed * 777, Seed)), ++Seed;
	ASSERT_EQ(Image.f_Check(), "");

	struct CCase
	{
		char const *m_pPath;
		uint32_t m_Flags;
		bool m_bRecursive;
		std::vector<std::string> m_Expected;
	};
	CCase Cases[] = {
		{"ClientPlugin/*", 0x20, true, Plugins},
		{"ClientPlugin/*", 0x01, true,
			{"ClientPlugin/OSX10.5", "ClientPlugin/OSX10.5/x64", "ClientPlugin/OSX10.5/x86", "ClientPlugin/OSX10.7", "ClientPlugin/OSX10.7/x64",
				"ClientPlugin/Win32", "ClientPlugin/Win32/x64", "ClientPlugin/Win32/x86"}},
		{"ClientPlugin/*", 0x21, false, {"ClientPlugin/OSX10.5", "ClientPlugin/OSX10.7", "ClientPlugin/Win32"}},
		{"ClientPlugin\\*.dll", 0x20, true, {}},
		{"*.VRG", 0x20, false, {"AuthIntegration_CustomSettings.vrg"}},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Strings(FS.f_EnumFilesRecursive(Case.m_pPath, Case.m_Flags, Case.m_bRecursive)), Case.m_Expected) << Case.m_pPath;

	Seed = 10;
	for (auto const &Path : Plugins)
	{
		std::vector<uint8_t> Expected = fg_Pattern(200000 + Seed * 777, Seed);
		++Seed;
		EXPECT_EQ(fg_ReadAll(FS, Path.c_str()), Expected) << Path;
		auto Digest = FS.f_GetFileDigest(Path.c_str());
		EXPECT_TRUE(Digest == NVel::NDataProcessing::fg_DigestMD5(Expected.data(), mint(Expected.size()))) << Path;
	}
	// Reopened from the bytes alone, the same tree.
	FS.f_Close();
	std::vector<uint8_t> Bytes = fg_StreamBytes(Image.m_Stream);
	CBinaryStreamMemoryPtr ReadOnly(Bytes.data(), mint(Bytes.size()));
	CVirtualFS Again;
	Again.f_Open(ReadOnly);
	EXPECT_EQ(fg_Strings(Again.f_EnumFiles("")), (std::vector<std::string>{"AuthIntegration_CustomSettings.vrg", "ClientPlugin", "Collations"}));
	EXPECT_EQ(fg_ReadAll(Again, "AuthIntegration_CustomSettings.vrg"), fg_Pattern(1532, 1));
}

// A seeded soak against a plain model: random writes, growth, shrinking, deletes and directory trees,
// with reopening; after every step the image checker and the model agree.
TEST(VirtualFS, SoakAgainstModel)
{
	std::mt19937 Random(20261214);
	CImage Image(256, 3);
	CVirtualFS &FS = Image.m_FS;
	// Bytes the file system does not define (gaps, growth) are -1.
	std::map<std::string, std::vector<int>> Files;
	std::map<std::string, std::vector<std::string>> Directories = {{"", {}}};
	auto fParentOf = [](std::string const &_Path) { size_t Slash = _Path.rfind('/'); return Slash == std::string::npos ? std::string() : _Path.substr(0, Slash); };
	auto fNameOf = [](std::string const &_Path) { size_t Slash = _Path.rfind('/'); return Slash == std::string::npos ? _Path : _Path.substr(Slash + 1); };
	auto fRemoveEntry = [&](std::string const &_Path)
	{
		auto &Entries = Directories[fParentOf(_Path)];
		Entries.erase(std::find(Entries.begin(), Entries.end(), fNameOf(_Path)));
	};
	auto fPick = [&](auto const &_Map) { auto It = _Map.begin(); std::advance(It, Random() % _Map.size()); return It->first; };

	int nSteps = 1200;
	for (int Step = 0; Step < nSteps; ++Step)
	{
		unsigned Op = Random() % 100;
		std::string Directory = fPick(Directories);
		std::string NewName = Directory.empty() ? "n" + std::to_string(Random() % 40) : Directory + "/n" + std::to_string(Random() % 40);
		bool bTaken = Files.count(NewName) || Directories.count(NewName);
		if (Op < 40)
		{
			// Write at a random offset of a new or existing file.
			std::string Path = (!Files.empty() && Random() % 2) ? fPick(Files) : NewName;
			if (!Files.count(Path) && bTaken)
				continue;
			if (!Files.count(Path))
				Directories[fParentOf(Path)].push_back(fNameOf(Path));
			auto &Model = Files[Path];
			size_t Offset = Random() % (Model.size() + 600);
			size_t Count = Random() % 9000;
			std::vector<uint8_t> Data = fg_Pattern(Count, unsigned(Step));
			CVirtualFS::CFile File;
			File.f_Open(FS, Path.c_str(), CVirtualFS::mc_Open_Write | CVirtualFS::mc_Open_OpenOrCreate);
			File.f_SetPosition(Offset);
			if (Count)
				File.f_Write(Data.data(), Count);
			File.f_Close();
			if (Offset + Count > Model.size())
				Model.resize(Offset + Count, -1);
			for (size_t i = 0; i < Count; ++i)
				Model[Offset + i] = Data[i];
		}
		else if (Op < 55 && !Files.empty())
		{
			std::string Path = fPick(Files);
			auto &Model = Files[Path];
			size_t Length = Random() % 3 ? Random() % (Model.size() + 1) : Model.size() + Random() % 10000;
			CVirtualFS::CFile File;
			File.f_Open(FS, Path.c_str(), CVirtualFS::mc_Open_Write | CVirtualFS::mc_Open_NoCreate);
			File.f_SetLength(Length);
			File.f_Close();
			Model.resize(Length, -1);
		}
		else if (Op < 65 && !Files.empty())
		{
			std::string Path = fPick(Files);
			FS.f_DeleteFile(Path.c_str());
			Files.erase(Path);
			fRemoveEntry(Path);
		}
		else if (Op < 72 && !Files.empty())
		{
			// Replace: a new empty file whose entry stands last.
			std::string Path = fPick(Files);
			CVirtualFS::CFile File;
			File.f_Open(FS, Path.c_str(), CVirtualFS::mc_Open_Write);
			File.f_Close();
			Files[Path].clear();
			fRemoveEntry(Path);
			Directories[fParentOf(Path)].push_back(fNameOf(Path));
		}
		else if (Op < 82)
		{
			if (bTaken || std::count(NewName.begin(), NewName.end(), '/') > 3)
				continue;
			FS.f_CreateDirectory(NewName.c_str());
			Directories[NewName] = {};
			Directories[Directory].push_back(fNameOf(NewName));
		}
		else if (Op < 90)
		{
			std::string Path = fPick(Directories);
			if (Path.empty())
				continue;
			if (!Directories[Path].empty())
			{
				EXPECT_EQ(fg_FileError([&] { FS.f_DeleteFile(Path.c_str()); }), "Cannot delete non-empty directory");
				continue;
			}
			FS.f_DeleteFile(Path.c_str());
			Directories.erase(Path);
			fRemoveEntry(Path);
		}
		else
		{
			FS.f_Close();
			FS.f_Open(Image.m_Stream);
		}

		ASSERT_EQ(Image.f_Check(), "") << "step " << Step;
		for (auto const &[Path, Entries] : Directories)
			ASSERT_EQ(fg_Strings(FS.f_EnumFiles(Path.c_str())), Entries) << "step " << Step << " '" << Path << "'";
		if (Step % 10 == 0 || Step == nSteps - 1)
		{
			for (auto const &[Path, Model] : Files)
			{
				std::vector<uint8_t> Bytes = fg_ReadAll(FS, Path.c_str());
				ASSERT_EQ(Bytes.size(), Model.size()) << Path;
				for (size_t i = 0; i < Model.size(); ++i)
				{
					if (Model[i] >= 0)
					{
						ASSERT_EQ(Bytes[i], Model[i]) << Path << " byte " << i << " step " << Step;
					}
				}
			}
		}
	}
}

// Mutated copies of a small image opened read-only and walked: only the file system's and the
// stream's own texts, no crash, no endless walk.
TEST(VirtualFS, HostileImages)
{
	CImage Image(128, 1);
	CVirtualFS &FS = Image.m_FS;
	FS.f_CreateDirectory("d");
	FS.f_CreateDirectory("d/e");
	fg_WriteFile(FS, "a", fg_Pattern(300, 1));
	fg_WriteFile(FS, "d/big", fg_Pattern(128 * 13 + 5, 2));
	fg_WriteFile(FS, "d/e/c", fg_Pattern(10, 3));
	FS.f_Close();
	std::vector<uint8_t> Good = fg_StreamBytes(Image.m_Stream);
	CImageMap Map;
	ASSERT_EQ(fg_CheckImage(Good, &Map), "");
	umint n = Good.size() / 128;

	std::set<std::string> Allowed = {"Root data corrupt", "File record checksum failure", "Cluster chain record checksum failure",
		"Free cluster record checksum failure", "Cluster chain error", "Read would read past end of file", "Out of space", "No such directory",
		"No such file or directory", "File not found or could not be created", "File is a directory and cannot be opened", "End of stream Overrun",
		"Position is past end of stream",
		// Names are the image's too: an empty name or one holding '/' makes a path the checks refuse.
		"Invalid path: Empty path.", "Invalid path: An empty component found ('//').", "Invalid path: Path cannot start with '/'.",
		"Invalid path: Path cannot end with '/'."};
	std::set<std::string> Seen;
	std::mt19937 Random(7);
	auto fRewriteRecord = [&](std::vector<uint8_t> &_Bytes, umint _Cluster, auto &&_fChange)
	{
		CBinaryStreamMemoryPtr At(_Bytes.data() + _Cluster * 128, 128);
		int Owner = Map.m_Owners[_Cluster];
		CBinaryStreamMemoryPtr Out;
		Out.f_OpenWrite(_Bytes.data() + _Cluster * 128, 128);
		if (Owner == EOwner_FileRecord)
		{
			CFormat::CFileRecord Record;
			Record.f_Read(At);
			_fChange(Record.m_Length, Record.m_FirstChainCluster, Record.m_Flags);
			Record.f_UpdateDigest(_Cluster, 0x103);
			Out.f_FeedBytes(Record.m_Digest.m_Bytes, 16);
			Record.f_Write(Out);
		}
		else if (Owner == EOwner_Chain)
		{
			CFormat::CClusterChainRecord Record;
			Record.f_Read(At, 11);
			umint Spare = 0;
			_fChange(Record.m_Next, Record.m_Clusters[Random() % (Record.m_Count ? Record.m_Count : 1)], Spare);
			Record.f_UpdateDigest(_Cluster, 0x103);
			Out.f_FeedBytes(Record.m_Digest.m_Bytes, 16);
			Record.f_Write(Out);
		}
	};
	umint Wild[] = {0, 1, 2, n - 1, n, n + 1, ~umint(0), umint(1) << 40, 5};
	int nCopies = 100000;
	for (int Copy = 0; Copy < nCopies; ++Copy)
	{
		std::vector<uint8_t> Bytes = Good;
		switch (Random() % 4)
		{
		case 0:
			for (unsigned i = 1 + Random() % 3; i; --i)
				Bytes[Random() % Bytes.size()] ^= uint8_t(1u << (Random() % 8));
			break;
		case 1:
			Bytes.resize(Random() % Bytes.size());
			break;
		default:
		{
			// Valid digests over lying numbers, chain loops among them.
			umint Cluster = 1 + Random() % (n - 1);
			umint Value = Random() % 2 ? Wild[Random() % std::size(Wild)] : 1 + Random() % (n - 1);
			unsigned Field = Random() % 3;
			fRewriteRecord(Bytes, Cluster,
				[&](umint &_A, umint &_B, umint &_C)
				{
					umint *pFields[] = {&_A, &_B, &_C};
					*pFields[Field] = Value;
				});
			break;
		}
		}
		CBinaryStreamMemoryPtr Stream(Bytes.data(), mint(Bytes.size()));
		CVirtualFS Hostile;
		auto fRecord = [&](auto &&_fStep)
		{
			try
			{
				_fStep();
			}
			catch (NVel::NException::CException const &_Exception)
			{
				Seen.insert(_Exception.f_GetMessage());
			}
		};
		fRecord(
			[&]
			{
				Hostile.f_Open(Stream);
				auto Paths = Hostile.f_EnumFilesRecursive("*", 0x21, true);
				for (auto const &Path : Paths)
				{
					NVel::NContainer::TCVector<uint8_t> Content;
					Hostile.f_ReadFile(Path, Content);
					fRecord([&] { Hostile.f_GetFileDigest(Path); });
				}
			});
		fRecord([&] { Hostile.f_Close(); });
	}
	for (auto const &Message : Seen)
	{
		EXPECT_TRUE(Allowed.count(Message)) << Message;
	}
	std::string SeenText;
	for (auto const &Message : Seen)
		SeenText += Message + "; ";
	EXPECT_TRUE(Seen.count("Cluster chain error")) << SeenText;
	EXPECT_TRUE(Seen.count("File record checksum failure"));
}
