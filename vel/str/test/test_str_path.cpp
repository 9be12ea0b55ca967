#include <gtest/gtest.h>

#include "vel/str/str_path.h"
#include "vel/str/test/str_test_support.h"

using namespace NStrTest;

namespace
{
	char const *g_pCurrentDirectory = "C:/w/d";
	mint g_nCurrentDirectoryReads = 0;

	CStr fg_TestCurrentDirectory()
	{
		++g_nCurrentDirectoryReads;
		return CStr(g_pCurrentDirectory);
	}

	class StrPath : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_fPrevious = fg_SetCurrentDirectorySource(fg_TestCurrentDirectory);
			g_pCurrentDirectory = "C:/w/d";
			g_nCurrentDirectoryReads = 0;
		}
		void TearDown() override
		{
			fg_SetCurrentDirectorySource(m_fPrevious);
		}

		FGetCurrentDirectoryPath m_fPrevious = nullptr;
	};

	struct CCase
	{
		char const *m_pPath;
		char const *m_pExpected;
	};
}

TEST(StrPathJoin, AppendPath)
{
	struct CJoin
	{
		char const *m_pFirst;
		char const *m_pSecond;
		char const *m_pExpected;
	};
	CJoin const Cases[] = {
		{"a", "b", "a/b"},
		{"a/", "b", "a/b"},
		{"a", "/b", "a//b"},
		{"", "b", "b"},
		{"a", "", "a"},
		{"a\\", "b", "a\\/b"}, // a backslash is no separator here
	};
	for (CJoin const &Case : Cases)
		EXPECT_EQ(fg_Bytes(fg_AppendPath(CMStr(Case.m_pFirst), CMStr(Case.m_pSecond)).f_GetCharStr()), Case.m_pExpected) << Case.m_pFirst;
	EXPECT_EQ(fg_Bytes(fg_AppendPath(CMStr(), CMStr("b")).f_GetCharStr()), "b");
	// The wider width wins.
	CMStr Wide(CWStr(L"\x4E2D"));
	CMStr Joined = fg_AppendPath(CMStr("a"), Wide);
	EXPECT_EQ(Joined.f_GetType(), CMStr::EType_Wide);
	EXPECT_EQ(fg_Units(Joined.f_GetWStr()), fg_U({'a', '/', 0x4E2D}));
}

TEST_F(StrPath, Directory)
{
	CCase const Cases[] = {
		{"a/b/c", "a/b"},
		{"/a", "/"},
		{"/", ""},
		{"\\", "/"}, // compared before the backslash becomes a slash
		{"abc", ""},
		{"a/", "a"},
		{"C:\\x\\y", "C:/x"},
		{"", ""},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_Bytes(fg_GetPathDirectory(CStr(Case.m_pPath))), Case.m_pExpected) << Case.m_pPath;
}

TEST_F(StrPath, Root)
{
	CCase const Cases[] = {
		{"C:/x", "C:"},
		{"//srv/share/x", "//srv"},
		{"//srv", "//srv"},
		{"\\\\srv\\share", "//srv"},
		{"/x", ""},
		{"x", ""},
		{"C", ""},
		{"", ""},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_Bytes(fg_GetPathRoot(CStr(Case.m_pPath))), Case.m_pExpected) << Case.m_pPath;
}

TEST_F(StrPath, FullPathAbsolute)
{
	CCase const Cases[] = {
		{"x/y", "C:/w/d/x/y"},
		{"../x", "C:/w/x"},
		{"./x", "C:/w/d/x"},
		{"/x", "C:/x"},
		{"/", "C:/"},
		{"..\\..\\..\\..\\x", "C:/x"},
		{"C:\\a\\b\\..\\c", "C:/a/c"},
		{"C:/a/../..", "C:"},
		{"C:/..", "C:"},
		{"C:", "C:"},
		{"C:x", "C:x"},
		{"//srv/share/../..", "//srv"},
		{"//srv/share/./f", "//srv/share/f"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_Bytes(fg_MakeFullPath(CStr(Case.m_pPath), true)), Case.m_pExpected) << Case.m_pPath;
}

TEST_F(StrPath, FullPathRelativeKept)
{
	CCase const Cases[] = {
		{"a//b", "a/b"},
		{"a/b/", "a/b"},
		{"a//", "a/"},
		{"../../a", "a"},
		{"a/../../b", "b"},
		{".", ""},
		{"C:/a/../..", "C:"},
		{"//srv/share/../..", "//srv"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_Bytes(fg_MakeFullPath(CStr(Case.m_pPath), false)), Case.m_pExpected) << Case.m_pPath;
	// A relative path with the flag clear and a drive path never ask for the current directory.
	EXPECT_EQ(g_nCurrentDirectoryReads, 0);
	EXPECT_TRUE(fg_MakeFullPath(CStr(), true).f_GetBlock() == nullptr);
}

TEST_F(StrPath, NetworkCurrentDirectory)
{
	g_pCurrentDirectory = "//srv/share/d";
	EXPECT_EQ(fg_Bytes(fg_MakeFullPath(CStr("/x"), false)), "//srv/x");
	EXPECT_EQ(fg_Bytes(fg_MakeFullPath(CStr("../../../x"), true)), "//srv/x");
	EXPECT_EQ(g_nCurrentDirectoryReads, 2);
}

TEST_F(StrPath, Utf8SegmentsKeepTheirEncoding)
{
	g_pCurrentDirectory = "C:/w";
	CStr Path = CStr::fs_FromText("\xC3\xA9/f", EStrType_Unicode);
	CStr Full = fg_MakeFullPath(Path, true);
	EXPECT_EQ(fg_Bytes(Full), "C:/w/\xC3\xA9/f");
	EXPECT_EQ(Full.f_GetType(), EStrType_Unicode);
}

TEST(StrPathSystem, CurrentDirectoryFromTheSystem)
{
	// The default source: the runtime's current directory in the slash form.
	CStr Directory = fg_GetCurrentDirectoryPath();
	ASSERT_GE(Directory.f_GetLen(), 2);
	EXPECT_EQ(std::string(Directory.f_GetStr()).find('\\'), std::string::npos);
	EXPECT_EQ(fg_Bytes(fg_MakeFullPath(CStr("x"), true)), fg_Bytes(Directory) + (fg_Bytes(Directory).back() == '/' ? "x" : "/x"));
}
