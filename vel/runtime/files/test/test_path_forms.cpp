/*
 * Checks how paths change between the framework form with forward slashes, the plain Windows form
 * with backslashes, and the long form that starts with \\?\. Table tests run the same inputs
 * through several string types and compare the text printed by fg_Text. The PathForms tests depend
 * on a set current directory, while PathFormsOnDisk builds a real directory tree deeper than 260
 * units, because short names exist just for files that are there. TearDown has to take that tree
 * away before the next test of the fixture can build it again.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "vel/runtime/files/path_forms.h"
#include "vel/runtime/files/test/path_test_support.h"

using namespace NPathTest;
using namespace NVel::NFile;
using namespace NVel::NSys::NFile;

namespace
{
	class PathForms : public CPathCurrentDirectory
	{
	};

	// One row of the normalising table. With the flag set, a relative path is joined to the
	// current directory before it is resolved: "../x" becomes C:/work/../x and then C:/x. A rooted
	// path such as "/x" gets the drive even without the flag, and climbing stops at the root, so
	// "../../.." from C:/work ends at "C:".
	struct CNormaliseCase
	{
		char const *m_pPath;
		bool m_bMakeAbsolute;
		char const *m_pExpected;
	};

	// Current directory C:/work.
	CNormaliseCase const gc_NormaliseCases[] = {
		{"a/./b/../c", false, "a/c"},
		{"../x", false, "../x"},      // the ".." a relative path cannot resolve stays
		{"a/../..", false, ".."},
		{"a/../../b", false, "../b"},
		{"../../x/..", false, "../.."},
		{"../x", true, "C:/x"},
		{".", false, ""},
		{".", true, "C:/work"},
		{"x", true, "C:/work/x"},
		{"x", false, "x"},
		{"/x", false, "C:/x"},
		{"/x", true, "C:/x"},
		{"/", false, "C:/"},
		{"/..", false, "C:/"},
		{"../../..", true, "C:"},
		{"C:\\a\\..\\..\\b", false, "C:/b"},
		{"C:/", false, "C:"},
		{"C:/..", false, "C:"},
		{"a/b/", false, "a/b"},
		{"a//b", false, "a/b"},
		{"a//", false, "a/"},
		{"//srv/share/../..", false, "//srv"},
		{"//srv/share/../../x", true, "//srv/x"},
		{"///x", false, "///x"},
		{"\\\\.\\pipe\\x", false, "//pipe/x"},
		{"", true, ""},
	};

	std::string fg_Repeat(char const *_pPart, mint _Count)
	{
		std::string Text;
		for (mint i = 0; i < _Count; ++i)
			Text += _pPart;
		return Text;
	}

	std::string fg_Backslashed(std::string _Text)
	{
		for (char &Char : _Text)
		{
			if (Char == '/')
				Char = '\\';
		}
		return _Text;
	}

	// A drive path of exactly n units: C:/, a missing directory, then a long file name.
	std::string fg_DrivePathOfLength(mint _Length)
	{
		std::string Path = "C:/no_such_directory_for_paths_test/";
		// The fixed part has 36 units, so 259 gives 223 letters and 260 gives 224. A length below
		// 36 would wrap around in the unsigned subtraction and ask for a huge string.
		Path += std::string(size_t(_Length) - Path.size(), 'f');
		return Path;
	}
}

TEST_F(PathForms, NormaliseInEveryStringType)
{
	for (CNormaliseCase const &Case : gc_NormaliseCases)
	{
		SCOPED_TRACE(std::string(Case.m_pPath) + (Case.m_bMakeAbsolute ? " absolute" : ""));
		for (int32_t Width = CMStr::EType_Char; Width <= CMStr::EType_UTF32; ++Width)
		{
			CMStr Result = fg_MakeFullPath(fg_MStr(Case.m_pPath, Width), Case.m_bMakeAbsolute);
			EXPECT_EQ(fg_Text(Result), Case.m_pExpected) << "width " << Width;
			// The width is compared just for results with text; the row "." without the flag, for
			// one, comes out empty.
			if (!Result.f_IsEmpty())
			{
				EXPECT_EQ(Result.f_GetType(), Width);
			}
		}
		EXPECT_EQ(fg_Text(fg_MakeFullPath(CWStr(Case.m_pPath), Case.m_bMakeAbsolute)), Case.m_pExpected);
		EXPECT_EQ(fg_Text(fg_MakeFullPathNonTracked(CWStrNonTracked(Case.m_pPath), Case.m_bMakeAbsolute)), Case.m_pExpected);
		// This overload is called without the flag, so it can match just those rows whose flag is
		// false.
		if (!Case.m_bMakeAbsolute)
		{
			EXPECT_EQ(fg_Text(fg_MakeFullPathNonTracked(CStrNonTracked(Case.m_pPath))), Case.m_pExpected);
		}
	}
}

TEST_F(PathForms, RootedPathTakesTheCurrentServer)
{
	// From a server directory a rooted path keeps the server but not the share, so "/x" gives
	// //srv/x. The four ".." below remove dir and share and then stop at //srv.
	fs_Set(L"//srv/share/dir");
	EXPECT_EQ(fg_Text(fg_MakeFullPath(CMStr("/x"), true)), "//srv/x");
	EXPECT_EQ(fg_Text(fg_MakeFullPathNonTracked(CStrNonTracked("/x"))), "//srv/x");
	EXPECT_EQ(fg_Text(fg_MakeFullPath(CWStr("../../../.."), true)), "//srv");
	// A current directory that is a bare drive has no slash of its own: "a/.." falls back to "C:",
	// and joining "a" has to put the slash in.
	fs_Set(L"C:");
	EXPECT_EQ(fg_Text(fg_MakeFullPath(CWStr("a/.."), true)), "C:");
	EXPECT_EQ(fg_Text(fg_MakeFullPath(CWStr("a"), true)), "C:/a");
}

TEST_F(PathForms, CurrentDirectoryWiderThanThePath)
{
	// An 8-bit path joined to a directory that needs 16 bits: the result widens rather than losing the Ω.
	fs_Set(L"D:/\x03A9");
	CMStr Result = fg_MakeFullPath(CMStr("x/y"), true);
	// fg_Text writes the Ω as \x{3A9}, so the backslash in the expected text begins that escape
	// and is no separator.
	EXPECT_EQ(fg_Text(Result), "D:/\\x{3A9}/x/y");
	EXPECT_EQ(Result.f_GetType(), CMStr::EType_Wide);
	EXPECT_EQ(fg_Text(fg_MakeFullPath(CWStr("x"), true)), "D:/\\x{3A9}/x");
	EXPECT_EQ(fg_Text(fg_MakeFullPathNonTracked(CWStrNonTracked("x"), true)), "D:/\\x{3A9}/x");
	CStrNonTracked Rooted = fg_MakeFullPathNonTracked(CStrNonTracked("/x"));
	EXPECT_EQ(fg_Text(Rooted), "D:/x");
}

TEST_F(PathForms, Conversions)
{
	struct CCase
	{
		char const *m_pWhat;
		CWStr m_Result;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"windows 260", fg_GetWindowsPath(CMStr("C:/a/b"), false, 260), "C:\\a\\b"},
		{"windows -1", fg_GetWindowsPath(CMStr("C:/a/b"), false, -1), "\\\\?\\C:\\a\\b"},
		{"windows 0", fg_GetWindowsPath(CMStr("C:/a/b"), false, 0), "\\\\?\\C:\\a\\b"},
		{"windows unc", fg_GetWindowsPath(CMStr("//srv/share/f"), false, -1), "\\\\?\\UNC\\srv\\share\\f"},
		{"windows device", fg_GetWindowsPath(CMStr("//./pipe/x"), true, -1), "\\\\.\\pipe\\x"},
		{"long device", fg_GetLongPath(CWStr("//./pipe/x"), true), "\\\\.\\pipe\\x"},
		{"long given long", fg_GetLongPath(CWStr("\\\\?\\C:\\a\\..\\b"), true), "\\\\?\\C:\\b"},
		{"long given framework long", fg_GetLongPath(CWStr("//?/c:/a/../b"), false), "\\\\?\\c:\\b"},
		{"long given unc long", fg_GetLongPath(CWStr("\\\\?\\unc\\srv\\share\\..\\..\\x"), false), "\\\\?\\UNC\\srv\\x"},
		{"long doubled prefix", fg_GetLongPath(CWStr("//?///?/C:/x"), false), "\\\\?\\C:\\x"},
		// "\\.\?\" is no device path (tested as given) but normalises into a long form: its prefix is not doubled.
		{"long made by normalising", fg_GetLongPath(CWStr("\\\\.\\?\\C:\\x"), false), "\\\\?\\C:\\x"},
		{"windows made long by normalising", fg_GetWindowsPath(CMStr("\\\\.\\?\\C:\\x"), false, -1), "\\\\?\\C:\\x"},
		{"windows short made long by normalising", fg_GetWindowsPath(CMStr("\\\\.\\?\\C:\\x"), false, 260), "C:\\x"},
		{"long unc made by normalising", fg_GetLongPath(CWStr("\\\\.\\?\\UNC\\srv\\s"), false), "\\\\?\\UNC\\srv\\s"},
		{"long climbs not into prefix", fg_GetLongPath(CWStr("\\\\?\\C:\\.."), false), "\\\\?\\C:\\"},
		{"long relative", fg_GetLongPath(CWStr("rel/x"), false), "rel\\x"}, // no prefix before a relative path
		{"long relative made absolute", fg_GetLongPath(CWStr("rel/x"), true), "\\\\?\\C:\\work\\rel\\x"},
		{"long rooted", fg_GetLongPath(CWStr("/x"), false), "\\\\?\\C:\\x"},
		{"long bare drive", fg_GetLongPath(CWStr("C:/"), false), "\\\\?\\C:\\"}, // the root, not the volume
		{"windows bare drive", fg_GetWindowsPath(CMStr("c:"), false, 260), "c:\\"},
		{"windows empty", fg_GetWindowsPath(CMStr(), true, 260), ""},
		{"plain device", fg_GetPlainPath<CWStr>(CMStr("//./pipe/x")), "//./pipe/x"},
		{"plain long", fg_GetPlainPath(CWStr("\\\\?\\C:\\a\\..\\b")), "C:/b"},
		{"plain relative", fg_GetPlainPath(CWStr("rel/x")), "rel/x"},
		{"plain bare drive", fg_GetPlainPath(CWStr("C:\\")), "C:"},
		{"remove unc", fg_RemoveLongPathPrefix(CWStr("\\\\?\\unc\\srv\\s")), "//srv/s"},
		{"remove trims", fg_RemoveLongPathPrefix(CWStr("C:\\x  ")), "C:/x"},
		{"remove keeps after prefix", fg_RemoveLongPathPrefix(CWStr("//?/C:/x  ")), "C:/x  "},
		{"remove from CMStr", fg_RemoveLongPathPrefix<CWStr>(CMStr("\\\\?\\C:\\x\t")), "C:/x\t"},
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_EQ(fg_Text(Case.m_Result), Case.m_pExpected) << Case.m_pWhat;
		// The expected text tells the kind of result: a backslash in it means a Windows form,
		// while the framework forms in the table have forward slashes and skip the type check.
		if (std::string(Case.m_pExpected).find('\\') != std::string::npos)
		{
			EXPECT_EQ(Case.m_Result.f_GetType(), EStrType_Unicode) << Case.m_pWhat; // Windows-form results are UTF-16
		}
	}
}

TEST_F(PathForms, MembersOfEveryStringTypeAgree)
{
	// Sets the two functions apart. fg_GetPlainPath resolves "." and ".." and gives a rooted path
	// its drive; fg_RemoveLongPathPrefix drops the prefix and turns the separators, so
	// //?/C:/x/./y becomes C:/x/y with the first and C:/x/./y with the second. White space at the
	// end is cut when the input has no long prefix and kept after one, as the first and third rows
	// show.
	struct CCase
	{
		char const *m_pPath;
		char const *m_pPlain;
		char const *m_pRemoved;
	};
	CCase const Cases[] = {
		{"\\\\?\\UNC\\srv\\share\\a\\..\\b ", "//srv/share/b ", "//srv/share/a/../b "},
		{"//?/C:/x/./y", "C:/x/y", "C:/x/./y"},
		{"C:\\x\\..\\y \r\n", "C:/y", "C:/x/../y"},
		{"rel/../../x", "../x", "rel/../../x"},
		{"/x", "C:/x", "/x"},
		{"", "", ""},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pPath);
		for (int32_t Width = CMStr::EType_Char; Width <= CMStr::EType_UTF32; ++Width)
		{
			CMStr Path = fg_MStr(Case.m_pPath, Width);
			EXPECT_EQ(fg_Text(fg_GetPlainPath(Path)), Case.m_pPlain);
			EXPECT_EQ(fg_Text(fg_GetPlainPath<CWStr>(Path)), Case.m_pPlain);
			EXPECT_EQ(fg_Text(fg_RemoveLongPathPrefix(Path)), Case.m_pRemoved);
			EXPECT_EQ(fg_Text(fg_RemoveLongPathPrefix<CWStr>(Path)), Case.m_pRemoved);
		}
		EXPECT_EQ(fg_Text(fg_GetPlainPath(CWStr(Case.m_pPath))), Case.m_pPlain);
		EXPECT_EQ(fg_Text(fg_RemoveLongPathPrefix(CWStr(Case.m_pPath))), Case.m_pRemoved);
		EXPECT_EQ(fg_Text(fg_RemoveLongPathPrefix<CMStr>(CWStr(Case.m_pPath))), Case.m_pRemoved);
		EXPECT_EQ(fg_Text(fg_GetPlainPathNonTracked(CWStrNonTracked(Case.m_pPath))), Case.m_pPlain);
		EXPECT_EQ(fg_Text(fg_GetPlainPathNonTracked(CStrNonTracked(Case.m_pPath))), Case.m_pPlain);
		EXPECT_EQ(fg_Text(fg_RemoveLongPathPrefixNonTracked(CWStrNonTracked(Case.m_pPath))), Case.m_pRemoved);
		EXPECT_EQ(fg_Text(fg_RemoveLongPathPrefixNonTracked(CStrNonTracked(Case.m_pPath))), Case.m_pRemoved);
	}
}

TEST_F(PathForms, LengthLimitOfThePlainForm)
{
	// 259 units stay plain; from 260 the missing directory has no short name, so the long form follows.
	std::string Short = fg_DrivePathOfLength(259);
	EXPECT_EQ(fg_Text(fg_GetWindowsPathNonTracked(CStrNonTracked(Short.c_str()))), fg_Backslashed(Short));
	std::string AtLimit = fg_DrivePathOfLength(260);
	EXPECT_EQ(fg_Text(fg_GetWindowsPathNonTracked(CStrNonTracked(AtLimit.c_str()))), "\\\\?\\" + fg_Backslashed(AtLimit));
	EXPECT_EQ(fg_Text(fg_GetWindowsPath(CMStr(AtLimit.c_str()), false, 260)), "\\\\?\\" + fg_Backslashed(AtLimit));

	// The limit holds below 260 too, and a larger allowance does not lift Windows' own limit.
	EXPECT_EQ(fg_Text(fg_GetWindowsPath(CMStr("C:/abc"), false, 6)), "\\\\?\\C:\\abc");
	// C:/abc has 6 units. An allowance of 6 refuses it and 7 takes it, so a path must be shorter
	// than its allowance, not equal to it.
	EXPECT_EQ(fg_Text(fg_GetWindowsPath(CMStr("C:/abc"), false, 7)), "C:\\abc");
	EXPECT_EQ(fg_Text(fg_GetWindowsPath(CMStr(AtLimit.c_str()), false, 1000)), "\\\\?\\" + fg_Backslashed(AtLimit));
}

TEST_F(PathForms, LongPathsRoundTrip)
{
	std::string Names = fg_Repeat("/a_rather_long_directory_name", 12); // 348 units
	struct CCase
	{
		std::string m_Framework;
		std::string m_Long;
	};
	CCase const Cases[] = {
		{"C:" + Names + "/file.txt", "\\\\?\\C:" + fg_Backslashed(Names) + "\\file.txt"},
		{"//server/share" + Names, "\\\\?\\UNC\\server\\share" + fg_Backslashed(Names)},
	};
	for (CCase const &Case : Cases)
	{
		// The two paths have 359 and 362 units. If one fitted within 260, fg_GetWindowsPath would
		// return the plain form and could not match m_Long.
		ASSERT_GT(Case.m_Framework.size(), 260u);
		CWStr Long = fg_GetLongPath(CWStr(Case.m_Framework.c_str()), true);
		EXPECT_EQ(fg_Text(Long), Case.m_Long);
		EXPECT_EQ(fg_Text(fg_GetWindowsPath(CMStr(Case.m_Framework.c_str()), true, 260)), Case.m_Long); // nothing exists: no short name
		EXPECT_EQ(fg_Text(fg_GetPlainPath(Long)), Case.m_Framework);
		EXPECT_EQ(fg_Text(fg_RemoveLongPathPrefix(Long)), Case.m_Framework);
		CWStrNonTracked LongNonTracked = fg_GetLongPathNonTracked(CWStrNonTracked(Case.m_Framework.c_str()), true);
		EXPECT_EQ(fg_Text(LongNonTracked), Case.m_Long);
		EXPECT_EQ(fg_Text(fg_GetPlainPathNonTracked(LongNonTracked)), Case.m_Framework);
	}
}

TEST_F(PathForms, CharactersBeyondSixteenBits)
{
	CMStr Path = CMStr(CWStr::fs_FromUTF16(L"C:/d/\xD83D\xDE00/../\x03A9.txt"));
	ASSERT_EQ(Path.f_GetType(), CMStr::EType_UTF32);
	CWStr Windows = fg_GetWindowsPath(Path, false, 260);
	EXPECT_EQ(fg_Text(Windows), "C:\\d\\\\x{3A9}.txt");
	CWStr Long = fg_GetWindowsPath(CMStr(CWStr::fs_FromUTF16(L"C:/\xD83D\xDE00")), false, -1);
	// One character beyond 16 bits becomes the surrogate pair D83D DE00 here, two units in the
	// printed text; the way back to CMStr joins them into 1F600 again.
	EXPECT_EQ(fg_Text(Long), "\\\\?\\C:\\\\x{D83D}\\x{DE00}");
	EXPECT_EQ(Long.f_GetType(), EStrType_Unicode);
	CMStr Plain = fg_GetPlainPath<CMStr>(CMStr(Long));
	EXPECT_EQ(fg_Text(Plain), "C:/\\x{1F600}");
}

// On the real file system, under a temporary folder: the short names keep a long path within Windows' limit.
class PathFormsOnDisk : public ::testing::Test
{
protected:
	void SetUp() override
	{
		wchar_t Temp[MAX_PATH];
		DWORD Length = GetTempPathW(MAX_PATH, Temp);
		ASSERT_GT(Length, 0u);
		m_Base = CWStr::fs_FromUTF16(Temp);
		wchar_t Unique[32];
		swprintf(Unique, 32, L"vel_paths_%lu", GetCurrentProcessId());
		// GetTempPathW ends its result with a backslash, so the unique name can follow directly.
		// The plain form turns the separators forward, to match the parts added below.
		m_Base = fg_GetPlainPath(m_Base + CWStr::fs_FromUTF16(Unique));
		m_Deep = m_Base;
		for (int i = 0; i < 10; ++i)
		{
			// Each step adds 35 units, so ten add 350 and pass the limit wherever the temporary
			// folder lies. The name is too long for the 8.3 form, so its short name, where the
			// volume makes one, saves units.
			m_Deep += CWStr("/a_directory_name_longer_than_eight");
			m_Created.push_back(m_Deep);
		}
		ASSERT_GT(m_Deep.f_GetLen(), 260);
		// The base folder may be there already, but the nested directories must be new, so remains
		// of an earlier run show up as a failure.
		ASSERT_TRUE(CreateDirectoryW(fg_GetLongPath(m_Base, false).f_GetStr(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
		for (CWStr const &Directory : m_Created)
			ASSERT_TRUE(CreateDirectoryW(fg_GetLongPath(Directory, false).f_GetStr(), nullptr)) << GetLastError();
		m_File = m_Deep + CWStr("/existing_file_with_a_long_name.txt");
		HANDLE hFile = CreateFileW(fg_GetLongPath(m_File, false).f_GetStr(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
		ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << GetLastError();
		CloseHandle(hFile);
	}

	void TearDown() override
	{
		DeleteFileW(fg_GetLongPath(m_File, false).f_GetStr());
		// Deepest first, because RemoveDirectoryW takes away only empty directories; for the same
		// reason the file goes before them.
		for (auto i = m_Created.rbegin(); i != m_Created.rend(); ++i)
			RemoveDirectoryW(fg_GetLongPath(*i, false).f_GetStr());
		RemoveDirectoryW(fg_GetLongPath(m_Base, false).f_GetStr());
	}

	CWStr m_Base;
	CWStr m_Deep;
	CWStr m_File;
	std::vector<CWStr> m_Created;
};

// Needs a temporary volume that makes 8.3 short names. Without them no name below 260 units exists
// for these paths, and the first check fails.
TEST_F(PathFormsOnDisk, ShortNamesKeepTheLimit)
{
	// The file exists: the short directory (or the whole short path) names it within 260 units.
	CWStr Existing = fg_GetWindowsPath(CMStr(m_File), false, 260);
	EXPECT_LT(Existing.f_GetLen(), 260);
	EXPECT_NE(fg_Text(Existing).substr(0, 4), "\\\\?\\");
	EXPECT_NE(GetFileAttributesW(Existing.f_GetStr()), INVALID_FILE_ATTRIBUTES) << fg_Text(Existing);

	// Only the directory exists: the short directory and the file's own name.
	CStrNonTracked Missing(m_Deep + CWStr("/not_created_yet.log"));
	CWStrNonTracked ForLoader = fg_GetWindowsPathNonTracked(Missing);
	EXPECT_LT(ForLoader.f_GetLen(), 260);
	std::string Text = fg_Text(ForLoader);
	// A file that is not there has no short name, so its own name must stand unchanged behind the
	// shortened directory.
	std::string const Name = "\\not_created_yet.log";
	ASSERT_GT(Text.size(), Name.size());
	EXPECT_EQ(Text.substr(Text.size() - Name.size()), Name);
	HANDLE hFile = CreateFileW(ForLoader.f_GetStr(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
	ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << Text;
	CloseHandle(hFile);
	// The file was made through the short path and is deleted through the long one, so success
	// shows that both name the same file.
	EXPECT_TRUE(DeleteFileW(fg_GetLongPath(m_Deep + CWStr("/not_created_yet.log"), false).f_GetStr()));

	// Without an allowance the long form, which Windows takes whatever the length.
	CWStr Long = fg_GetWindowsPath(CMStr(m_File), false, -1);
	EXPECT_EQ(fg_Text(Long).substr(0, 4), "\\\\?\\");
	EXPECT_NE(GetFileAttributesW(Long.f_GetStr()), INVALID_FILE_ATTRIBUTES);
}

TEST(PathFormsCurrentDirectory, NonTrackedDefaultFollowsTheProcess)
{
	// No fixture sets a directory here, so the default has to be the directory of the process,
	// brought into the plain form.
	CWStrNonTracked Directory = fg_CurrentDirectoryForPathsNonTracked();
	wchar_t Buffer[MAX_PATH];
	DWORD Length = GetCurrentDirectoryW(MAX_PATH, Buffer);
	ASSERT_GT(Length, 0u);
	EXPECT_EQ(fg_Text(Directory), fg_Text(fg_GetPlainPath(CWStr::fs_FromUTF16(Buffer))));
	EXPECT_EQ(fg_Text(Directory).find('\\'), std::string::npos);
	EXPECT_EQ(fg_Text(fg_MakeFullPathNonTracked(CWStrNonTracked("x"), true)), fg_Text(Directory) + "/x");
}

TEST_F(PathFormsOnDisk, ShortFormBelowTheLimitOnly)
{
	// A short form of exactly 260 units would fail in Windows just like a plain one: the long form follows.
	CWStr LongDirectory = fg_GetLongPath(m_Deep, false);
	wchar_t Short[MAX_PATH];
	DWORD Length = GetShortPathNameW(LongDirectory.f_GetStr(), Short, MAX_PATH);
	ASSERT_GT(Length, 4u);
	// At most 199 units, less the four of the prefix, leave a directory of at most 195. The file
	// name below then has at least 63 letters, and the unsigned subtraction cannot wrap.
	ASSERT_LT(Length, 200u);
	std::string ShortDirectory = fg_Text(CWStr::fs_FromUTF16(Short + 4)); // without "\\?\"
	for (mint CandidateLength : {mint(259), mint(260)})
	{
		// Directory, one separator and name add up to the candidate length: a short directory of
		// 100 units gets 158 letters for 259 and 159 for 260.
		std::string Name(size_t(CandidateLength) - ShortDirectory.size() - 1, 'n');
		CStrNonTracked Path(m_Deep + CWStr("/") + CWStr(Name.c_str()));
		std::string Result = fg_Text(fg_GetWindowsPathNonTracked(Path));
		if (CandidateLength < 260)
		{
			EXPECT_EQ(Result, ShortDirectory + "\\" + Name);
		}
		else
		{
			// At 260 the fallback starts from the full names again; it does not put the prefix
			// before the shortened directory.
			EXPECT_EQ(Result, "\\\\?\\" + fg_Backslashed(fg_Text(m_Deep)) + "\\" + Name);
		}
	}
}
