#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "testenv/failure_text.h"
#include "testenv/temp_folder.h"
#include "vel/runtime/files/host_directory.h"
#include "vel/runtime/files/host_ext_attribs.h"
#include "vel/runtime/files/host_file.h"

using namespace NVel::NSys::NFile;
using NVel::NStr::CMStr;
using NVel::NStr::CStrNonTracked;

namespace
{

	// Entry names below the folder and their bits, in a stable order.
	std::map<std::string, uint32_t> fg_List(NVelTest::CTempFolder const &_Folder, std::string const &_Pattern)
	{
		std::map<std::string, uint32_t> Entries;
		CFindHandle *pFind = fg_FindOpen(CMStr(_Folder.f_Framework(_Pattern).c_str()));
		std::string Base = _Folder.f_Framework() + "/";
		uint32_t Bits = 0;
		while (CMStr const *pEntry = fg_FindNext(Bits, pFind))
		{
			std::string Path = pEntry->f_GetStrEncoded(false, true).f_GetStr();
			EXPECT_EQ(Path.compare(0, Base.size(), Base), 0) << Path;
			Entries[Path.substr(Base.size())] = Bits;
		}
		fg_FindClose(pFind);
		return Entries;
	}

	class CHostDirectoryTest : public ::testing::Test
	{
	protected:
		CMStr f_Path(std::string const &_Name) const
		{
			return CMStr(m_Folder.f_Framework(_Name).c_str());
		}
		CStrNonTracked f_PathNonTracked(std::string const &_Name) const
		{
			return CStrNonTracked(m_Folder.f_Framework(_Name).c_str());
		}

		NVelTest::CTempFolder m_Folder;
	};
}

TEST_F(CHostDirectoryTest, Exists)
{
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("file.txt"), "x"));
	struct CCase
	{
		std::string m_Path;
		uint32_t m_Wanted;
		bool m_bExpected;
	};
	CCase const Cases[] = {
		{"C:", EAttrib_Directory, true},
		{"C:", EAttrib_File, false},
		{"C:/", EAttrib_Directory, true},
		{m_Folder.f_Framework("file.txt"), EAttrib_File, true},
		{m_Folder.f_Framework("file.txt"), EAttrib_Directory, false},
		{m_Folder.f_Framework("file.txt"), EAttrib_Directory | EAttrib_File, true},
		{m_Folder.f_Framework(), EAttrib_Directory, true},
		{m_Folder.f_Framework(), EAttrib_File, false},
		{m_Folder.f_Framework("missing"), EAttrib_Directory | EAttrib_File, false},
		{"", EAttrib_Directory | EAttrib_File, false},
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_EQ(fg_Exists(CMStr(Case.m_Path.c_str()), Case.m_Wanted), Case.m_bExpected) << Case.m_Path << " " << Case.m_Wanted;
		EXPECT_EQ(fg_ExistsNonTracked(CStrNonTracked(Case.m_Path.c_str()), Case.m_Wanted), Case.m_bExpected) << Case.m_Path << " " << Case.m_Wanted;
	}
}

TEST_F(CHostDirectoryTest, CreateDirectoryMakesParents)
{
	fg_CreateDirectoryHelper(f_Path("a/b/c"));
	EXPECT_TRUE(fg_Exists(f_Path("a/b"), EAttrib_Directory));
	EXPECT_TRUE(fg_Exists(f_Path("a/b/c"), EAttrib_Directory));
	fg_CreateDirectoryHelper(f_Path("a/b/c")); // there already: nothing to do
	fg_CreateDirectoryHelperNonTracked(f_PathNonTracked("a/x/y"));
	EXPECT_TRUE(fg_Exists(f_Path("a/x/y"), EAttrib_Directory));
}

TEST_F(CHostDirectoryTest, CreateDirectoryWhereAFileStandsFails)
{
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("file"), "x"));
	for (char const *pName : {"file", "file/below"})
	{
		std::string Message = NVelTest::fg_FailureText([&] { fg_CreateDirectoryHelper(f_Path(pName)); });
		EXPECT_EQ(Message.rfind("Windows returned an error from CreateDirectory(\\\\?\\", 0), 0u) << pName << ": " << Message;
		EXPECT_NE(Message.find(m_Folder.f_Framework(pName)), std::string::npos) << Message; // the caller's path
		std::string MessageNonTracked = NVelTest::fg_FailureText([&] { fg_CreateDirectoryHelperNonTracked(f_PathNonTracked(pName)); });
		EXPECT_EQ(MessageNonTracked, Message);
	}
	EXPECT_EQ(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("file")), "x");
}

TEST_F(CHostDirectoryTest, Delete)
{
	fg_CreateDirectoryHelper(f_Path("empty"));
	fg_Delete(f_PathNonTracked("empty")); // handed on to the directory removal
	EXPECT_FALSE(fg_Exists(f_Path("empty"), EAttrib_Directory));

	fg_CreateDirectoryHelper(f_Path("full"));
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("full/inside"), "x"));
	EXPECT_EQ(NVelTest::fg_FailureText([&] { fg_Delete(f_PathNonTracked("full")); }).rfind("Windows returned an error from RemoveDirectory(" + m_Folder.f_Framework("full") + "): ", 0), 0u);
	EXPECT_EQ(NVelTest::fg_FailureText([&] { fg_DeleteDirectory(f_PathNonTracked("full")); }).rfind("Windows returned an error from RemoveDirectory(", 0), 0u);
	fg_Delete(f_PathNonTracked("full/inside"));
	fg_DeleteDirectory(f_PathNonTracked("full"));
	EXPECT_FALSE(fg_Exists(f_Path("full"), EAttrib_Directory));

	EXPECT_EQ(NVelTest::fg_FailureText([&] { fg_Delete(f_PathNonTracked("missing")); }).rfind("Windows returned an error from DeleteFile(" + m_Folder.f_Framework("missing") + "): ", 0), 0u);
}

TEST_F(CHostDirectoryTest, FindGivesFullPathsAndBits)
{
	fg_CreateDirectoryHelper(f_Path("dir"));
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("plain.txt"), "x"));
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("hidden.txt"), "x"));
	ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("locked.txt"), "x"));
	SetFileAttributesW(m_Folder.f_WindowsOf("hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
	SetFileAttributesW(m_Folder.f_WindowsOf("locked.txt").c_str(), FILE_ATTRIBUTE_READONLY);

	std::map<std::string, uint32_t> const Expected = {{"dir", 0x1}, {"hidden.txt", 0x24}, {"locked.txt", 0x28}, {"plain.txt", 0x20}};
	EXPECT_EQ(fg_List(m_Folder, "*"), Expected); // never "." or ".."
	EXPECT_EQ(fg_List(m_Folder, "*.txt").size(), 3u);

	CFindHandle *pFind = fg_FindOpen(f_Path("missing/*"));
	EXPECT_FALSE(pFind->f_IsValid());
	uint32_t Bits = 0;
	EXPECT_EQ(fg_FindNext(Bits, pFind), nullptr);
	EXPECT_EQ(fg_FindNext(Bits, pFind), nullptr);
	fg_FindClose(pFind);
	EXPECT_EQ(NVelTest::fg_FailureText([] { fg_FindClose(fg_FindOpen(CMStr("*"))); }), "<no exception>"); // made absolute first
}

TEST_F(CHostDirectoryTest, ExtendedAttributes)
{
	std::wstring Entry = m_Folder.f_WindowsOf("entry.txt");
	ASSERT_TRUE(NVelTest::fg_WriteRaw(Entry, "x"));
	std::wstring LongEntry = L"\\\\?\\" + Entry;
	bool bNamedStreams = fg_HasNamedStreams(LongEntry.c_str());
	std::wstring Record = Entry + (bNamedStreams ? L":VelExtAttribs:$DATA" : L".VelExtAttribs");

	auto fWords = [](std::vector<uint32_t> const &_Words)
	{
		return std::string(reinterpret_cast<char const *>(_Words.data()), _Words.size() * 4);
	};
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Record;
		uint32_t m_Expected;
	};
	CCase const Cases[] = {
		{"version 1", fWords({1, 0x400}), 0x420},
		{"last version", fWords({0x101, 0x400}), 0x420},
		{"later version", fWords({300, 0x400}), 0x20},
		{"host bits masked", fWords({1, 0x40F}), 0x420},
		{"version only", fWords({1}), 0x20},
		{"short", std::string("\x01\x00", 2), 0x20},
		{"empty", std::string(), 0x20},
		{"later version only", fWords({300}), 0x20},
	};
	for (CCase const &Case : Cases)
	{
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Record, Case.m_Record));
		EXPECT_EQ(fg_List(m_Folder, "*"), (std::map<std::string, uint32_t>{{"entry.txt", Case.m_Expected}})) << Case.m_pWhat;
	}

	fg_WriteExtendedAttributes(CMStr(m_Folder.f_Framework("entry.txt").c_str()), 0x1000);
	EXPECT_EQ(fg_ReadExtendedAttributes(CMStr(m_Folder.f_Framework("entry.txt").c_str()), bNamedStreams), 0x1000u);
	fg_CreateDirectoryHelper(f_Path("folder"));
	fg_WriteExtendedAttributes(f_Path("folder"), 0x2000);
	EXPECT_EQ(fg_List(m_Folder, "*"), (std::map<std::string, uint32_t>{{"entry.txt", 0x1020}, {"folder", 0x2001}}));

	// Deleting an entry takes its attributes along, so its folder can go too.
	fg_Delete(f_PathNonTracked("entry.txt"));
	fg_DeleteDirectory(f_PathNonTracked("folder"));
	EXPECT_EQ(GetFileAttributesW(Record.c_str()), INVALID_FILE_ATTRIBUTES);
	EXPECT_TRUE(RemoveDirectoryW(m_Folder.f_Windows().c_str())) << GetLastError();
	CreateDirectoryW(m_Folder.f_Windows().c_str(), nullptr);
}

TEST_F(CHostDirectoryTest, NamesBeyondAscii)
{
	// Latin-1 in an 8-bit path, a character beyond 0xFFFF in a wide one: both reach Windows as UTF-16.
	std::wstring Probe = m_Folder.f_Windows() + L"\\probe\u00E9";
	if (!NVelTest::fg_WriteRaw(Probe, "x"))
		GTEST_SKIP() << "this host cannot store names beyond ASCII (Wine without a UTF-8 locale)";
	DeleteFileW(Probe.c_str());
	CMStr Latin(m_Folder.f_Framework("caf\xE9.txt").c_str());
	CFileHandle *pFile = nullptr;
	ASSERT_EQ(NVelTest::fg_FailureText([&] { pFile = fg_OpenHelper(Latin, 0x8); }), "<no exception>");
	fg_Close(pFile);
	EXPECT_NE(GetFileAttributesW((m_Folder.f_Windows() + L"\\caf\u00E9.txt").c_str()), INVALID_FILE_ATTRIBUTES);

	std::wstring Wide = m_Folder.f_Windows() + L"\\smile\xD83D\xDE00";
	NVel::NStr::CWStr WidePath = NVel::NStr::CWStr::fs_FromUTF16(Wide.c_str());
	ASSERT_EQ(NVelTest::fg_FailureText([&] { fg_CreateDirectoryHelper(CMStr(WidePath)); }), "<no exception>");
	EXPECT_TRUE(fg_Exists(CMStr(WidePath), EAttrib_Directory));

	CFindHandle *pFind = fg_FindOpen(CMStr(m_Folder.f_Framework("*").c_str()));
	std::vector<CMStr> Entries;
	uint32_t Bits = 0;
	while (CMStr const *pEntry = fg_FindNext(Bits, pFind))
		Entries.push_back(*pEntry);
	fg_FindClose(pFind);
	ASSERT_EQ(Entries.size(), 2u);
	CMStr const ExpectedLatin(m_Folder.f_Framework("caf\xE9.txt").c_str());
	CMStr const ExpectedWide = CMStr(m_Folder.f_Framework("").c_str()) + "/" +
		CMStr(NVel::NStr::CWStr::fs_FromUTF16(L"smile\xD83D\xDE00"));
	EXPECT_TRUE((Entries[0] == ExpectedLatin && Entries[1] == ExpectedWide) || (Entries[1] == ExpectedLatin && Entries[0] == ExpectedWide));
}
