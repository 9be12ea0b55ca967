/*
 * Checks the functions that cut a path into directory, file name and root, and with them a counted
 * comparison and a split at a separator. The path table runs through the string types, since the
 * same cut is made on units of different widths and must give the same text. Later tests cover
 * what the table does not show: that the input keeps its text, that characters outside ASCII come
 * through whole, and that their results keep their type.
 */
#include <gtest/gtest.h>

#include "vel/runtime/files/path_parts.h"
#include "vel/runtime/files/test/path_test_support.h"
#include "vel/str/str_compare.h"

using namespace NPathTest;
using namespace NVel::NFile;

namespace
{
	// One path and its parts, cut at the last separator. In "//srv" that separator is the second
	// slash, so the directory is "/" and the name srv, although the root is the whole "//srv". The
	// extension starts at the last dot: "x.y.z" leaves x.y, and "a/.cfg" leaves nothing.
	struct CPartsCase
	{
		char const *m_pPath;
		char const *m_pDirectory;
		char const *m_pFileName;
		char const *m_pNoExtension;
		char const *m_pRoot;
	};

	CPartsCase const gc_PartsCases[] = {
		{"a/b/c.txt", "a/b", "c.txt", "c", ""},
		{"a\\b\\c", "a/b", "c", "c", ""},
		{"/", "", "", "", ""},
		{"/a", "/", "a", "a", ""},
		{"a/", "a", "", "", ""},
		{"name", "", "name", "name", ""},
		{"C:", "", "C:", "C:", "C:"},
		{"C:/", "C:", "", "", "C:"},
		{"c:/x/y", "c:/x", "y", "y", "c:"},
		{"//srv", "/", "srv", "srv", "//srv"},
		{"//srv/share/x", "//srv/share", "x", "x", "//srv"},
		{"//", "/", "", "", "//"},
		{"dir.d/file", "dir.d", "file", "file", ""},
		{"a/.cfg", "a", ".cfg", "", ""},
		{"file.", "", "file.", "file", ""},
		{"x.y.z", "", "x.y.z", "x.y", ""},
		{"", "", "", "", ""},
		{"\\\\srv\\share", "//srv", "share", "share", "//srv"},
		{"C:\\dir.d\\", "C:/dir.d", "", "", "C:"},
		{"Tool_x64_x86.exe", "", "Tool_x64_x86.exe", "Tool_x64_x86", ""},
	};

	// A CMStr result keeps the width of the input it was cut from; the "/" made by the directory part is 8-bit.
	void fg_CheckWidth(CMStr const &_Result, int32_t _Width, char const *_pWhat, char const *_pPath)
	{
		if (_Result.f_IsEmpty())
			return;
		// For "/a" in UTF-32, the directory "/" is expected as EType_Char but the file name "a" as
		// EType_UTF32. Empty results have returned above, so their type is not compared.
		int32_t Expected = fg_Text(_Result) == "/" && std::string(_pWhat) == "directory" ? CMStr::EType_Char : _Width;
		EXPECT_EQ(_Result.f_GetType(), Expected) << _pWhat << " of " << _pPath << " in width " << _Width;
	}
}

TEST(PathParts, TableInEveryStringType)
{
	for (CPartsCase const &Case : gc_PartsCases)
	{
		SCOPED_TRACE(Case.m_pPath);
		for (int32_t Width = CMStr::EType_Char; Width <= CMStr::EType_UTF32; ++Width)
		{
			CMStr Path = fg_MStr(Case.m_pPath, Width);
			CMStr Directory = fg_GetDirectory(Path);
			CMStr FileName = fg_GetFileName(Path);
			CMStr Root = fg_GetPathRoot(Path);
			EXPECT_EQ(fg_Text(Directory), Case.m_pDirectory) << "width " << Width;
			EXPECT_EQ(fg_Text(FileName), Case.m_pFileName) << "width " << Width;
			EXPECT_EQ(fg_Text(Root), Case.m_pRoot) << "width " << Width;
			fg_CheckWidth(Directory, Width, "directory", Case.m_pPath);
			fg_CheckWidth(FileName, Width, "file name", Case.m_pPath);
			fg_CheckWidth(Root, Width, "root", Case.m_pPath);
		}

		CWStr Wide(Case.m_pPath);
		EXPECT_EQ(fg_Text(fg_GetDirectory(Wide)), Case.m_pDirectory);
		EXPECT_EQ(fg_Text(fg_GetFileName(Wide)), Case.m_pFileName);
		EXPECT_EQ(fg_Text(fg_GetPathRoot(Wide)), Case.m_pRoot);

		CWStrNonTracked WideNonTracked(Case.m_pPath);
		EXPECT_EQ(fg_Text(fg_GetDirectoryNonTracked(WideNonTracked)), Case.m_pDirectory);
		EXPECT_EQ(fg_Text(fg_GetFileNameNonTracked(WideNonTracked)), Case.m_pFileName);
		EXPECT_EQ(fg_Text(fg_GetPathRootNonTracked(WideNonTracked)), Case.m_pRoot);

		CStrNonTracked Narrow(Case.m_pPath);
		EXPECT_EQ(fg_Text(fg_GetDirectoryNonTracked(Narrow)), Case.m_pDirectory);
		EXPECT_EQ(fg_Text(fg_GetFileNameNonTracked(Narrow)), Case.m_pFileName);
		EXPECT_EQ(fg_Text(fg_GetFileNameNoExtensionNonTracked(Narrow)), Case.m_pNoExtension);
		EXPECT_EQ(fg_Text(fg_GetPathRootNonTracked(Narrow)), Case.m_pRoot);
	}
}

TEST(PathParts, InputSharedWithOthersStaysUntouched)
{
	// The separators are converted in a private copy: another holder of the block must not see it change.
	CWStr Wide(L"a\\b\\c.txt");
	// The copy is the other holder. The texts have backslashes because those get converted: with
	// forward slashes a changed block would look like an untouched one.
	CWStr WideCopy = Wide;
	CStrNonTracked Narrow("a\\b\\c.txt");
	CStrNonTracked NarrowCopy = Narrow;
	CMStr Multi = fg_MStr("a\\b\\c.txt", CMStr::EType_Wide);
	CMStr MultiCopy = Multi;

	EXPECT_EQ(fg_Text(fg_GetDirectory(Wide)), "a/b");
	EXPECT_EQ(fg_Text(fg_GetFileNameNoExtensionNonTracked(Narrow)), "c");
	EXPECT_EQ(fg_Text(fg_GetPathRoot(Multi)), "");
	EXPECT_EQ(fg_Text(fg_GetFileName(Multi)), "c.txt");

	EXPECT_EQ(fg_Text(WideCopy), "a\\b\\c.txt");
	EXPECT_EQ(fg_Text(Wide), "a\\b\\c.txt");
	EXPECT_EQ(fg_Text(NarrowCopy), "a\\b\\c.txt");
	EXPECT_EQ(fg_Text(MultiCopy), "a\\b\\c.txt");
}

TEST(PathParts, WideCharactersAreKept)
{
	CWStr Wide = CWStr::fs_FromUTF16(L"C:\\\x03A9\\\xD83D\xDE00.txt");
	EXPECT_EQ(fg_Text(fg_GetDirectory(Wide)), "C:/\\x{3A9}");
	EXPECT_EQ(fg_Text(fg_GetFileName(Wide)), "\\x{D83D}\\x{DE00}.txt");

	CMStr Multi(Wide);
	// The conversion joins the surrogate pair D83D DE00, two units in the CWStr, into the single
	// character 1F600, which needs the 32-bit width.
	ASSERT_EQ(Multi.f_GetType(), CMStr::EType_UTF32);
	EXPECT_EQ(fg_Text(fg_GetFileName(Multi)), "\\x{1F600}.txt");
	EXPECT_EQ(fg_GetFileName(Multi).f_GetType(), CMStr::EType_UTF32);

	// UTF-8 bytes never hold a separator: the cut falls between whole characters.
	CStrNonTracked Utf8 = CStrNonTracked::fs_FromText("d/\xCE\xA9x.e", EStrType_Unicode);
	CStrNonTracked NoExtension = fg_GetFileNameNoExtensionNonTracked(Utf8);
	// The Ω is the two bytes CE A9 in UTF-8, and a narrow string is printed byte by byte.
	EXPECT_EQ(fg_Text(NoExtension), "\\x{CE}\\x{A9}x");
	EXPECT_EQ(NoExtension.f_GetType(), EStrType_Unicode);
}

TEST(PathParts, CountedCaseInsensitiveComparison)
{
	// The result is 0 for equal texts, -1 or 1 when the text or the prefix ends first, and
	// otherwise twice the difference of the folded units. Folding goes to lower case: "[" against
	// "a" gives 2 * (0x5B - 0x61) = -12, where folding to upper case would give 2 * (0x5B - 0x41)
	// = 52.
	struct CCase
	{
		char const *m_pText;
		char const *m_pPrefix;
		mint m_Count;
		int64_t m_Expected;
	};
	CCase const Cases[] = {
		{"//?/unc/srv", "//?/UNC/", 8, 0},
		{"//?", "//?/", 4, -1},
		{"//?/C:", "//?/", 4, 0},
		{"ab", "ab", 8, 0},       // both end together
		{"abc", "ab", 8, 1},      // the prefix ends first
		{"abX", "aby", 2, 0},     // only n characters count
		{"a", "B", 1, -2},        // twice the folded difference
		{"x", "y", 0, -2},        // the first character is always compared
		{"\xC9", "\xE9", 1, 0},   // 0xC0-0xDF fold...
		{"\xD7", "\xF7", 1, 0},   // ...the whole block
		{"\xDF", "\xFF", 1, 0},
		{"\xE9", "a", 1, 2 * (0xE9 - 0x61)}, // 8-bit units are unsigned
		{"[", "a", 1, 2 * (0x5B - 0x61)},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.m_pText) + " / " + Case.m_pPrefix);
		EXPECT_EQ(NVel::NStr::fg_StrCmpNoCaseN(Case.m_pText, Case.m_pPrefix, Case.m_Count), Case.m_Expected);
		// The same text in 16-bit and then 32-bit units, while the prefix stays 8-bit: both sides
		// must widen without a sign for 0xC9 and 0xE9 to meet.
		CWStr Wide(Case.m_pText);
		EXPECT_EQ(NVel::NStr::fg_StrCmpNoCaseN(Wide.f_GetStr(), Case.m_pPrefix, Case.m_Count), Case.m_Expected);
		CUStr Wide32(Case.m_pText);
		EXPECT_EQ(NVel::NStr::fg_StrCmpNoCaseN(Wide32.f_GetStr(), Case.m_pPrefix, Case.m_Count), Case.m_Expected);
		for (int32_t Width = CMStr::EType_Char; Width <= CMStr::EType_UTF32; ++Width)
			EXPECT_EQ(NVel::NStr::fg_StrCmpNoCaseN(fg_MStr(Case.m_pText, Width), Case.m_pPrefix, Case.m_Count), Case.m_Expected);
	}

	// Above 0xFF nothing folds: 0x1C9 is not 0xE9 (nor 0xC9) in disguise.
	EXPECT_EQ(NVel::NStr::fg_StrCmpNoCaseN(L"\x01C9", "\xE9", 1), 2 * (0x1C9 - 0xE9));
	unsigned long const Wide32[] = {0x1F600, 0};
	EXPECT_EQ(NVel::NStr::fg_StrCmpNoCaseN(Wide32, "a", 1), 2 * (int64_t(0x1F600) - 0x61));
	EXPECT_EQ(NVel::NStr::fg_StrCmpNoCaseN(CMStr(), "/", 1), -1);
}

TEST(PathParts, SplitAtSeparator)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pSeparator;
		char const *m_pResult;
		char const *m_pRest;
	};
	CCase const Cases[] = {
		{"  level : file.txt", ":", "level", " file.txt"},
		{"abc", ",", "abc", ""},
		{"", ",", "", ""},
		{"a|b|c", "|", "a", "b|c"},
		{"\t x \r\n", "", "x", ""}, // an empty separator takes the whole text
		{"a:", "::", "a:", ""},      // the rest is shorter than the separator
	};
	for (CCase const &Case : Cases)
	{
		CStrNonTracked Text(Case.m_pText);
		// Returns the trimmed part before the first separator and leaves the rest, untrimmed, in
		// Text: "  level : file.txt" gives "level" and leaves " file.txt". Without a separator in
		// the text, the whole of it is returned and Text ends up empty.
		CStrNonTracked Result = fg_GetStrSep(Text, Case.m_pSeparator);
		EXPECT_EQ(fg_Text(Result), Case.m_pResult) << Case.m_pText;
		EXPECT_EQ(fg_Text(Text), Case.m_pRest) << Case.m_pText;
	}
}
