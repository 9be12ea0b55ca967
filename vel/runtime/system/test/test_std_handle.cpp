#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "testenv/peer_process.h"
#include "testenv/program_run.h"
#include "testenv/temp_folder.h"
#include "testenv/virtual_display.h"
#include "vel/runtime/system/std_handle.h"

using namespace NVel;

namespace
{
	// Standard output redirected into a pipe for the test's life; what was written is read back.
	class CStdOutPipe : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			SECURITY_ATTRIBUTES Attributes = {sizeof(Attributes), nullptr, FALSE};
			ASSERT_TRUE(CreatePipe(&m_hRead, &m_hWrite, &Attributes, 1 << 20));
			m_hOld = GetStdHandle(STD_OUTPUT_HANDLE);
			ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, m_hWrite));
		}

		void TearDown() override
		{
			SetStdHandle(STD_OUTPUT_HANDLE, m_hOld);
			CloseHandle(m_hWrite);
			CloseHandle(m_hRead);
		}

		std::string f_ReadAll()
		{
			std::string Result;
			DWORD nAvailable = 0;
			while (PeekNamedPipe(m_hRead, nullptr, 0, nullptr, &nAvailable, nullptr) && nAvailable)
			{
				std::vector<char> Buffer(nAvailable);
				DWORD nRead = 0;
				if (!ReadFile(m_hRead, Buffer.data(), nAvailable, &nRead, nullptr))
					break;
				Result.append(Buffer.data(), nRead);
			}
			return Result;
		}

		HANDLE m_hRead = nullptr;
		HANDLE m_hWrite = nullptr;
		HANDLE m_hOld = nullptr;
	};
}

TEST_F(CStdOutPipe, WritesUtf8ToPipe)
{
	struct CCase
	{
		char const *m_pText;
		NStr::EStrType m_Type;
		char const *m_pExpected;
	};
	// A pipe is read on the other side of Wine (tee, a log): "\r\n" goes as "\n", other controls as they are.
	CCase const Cases[] = {
		{"plain text\r\n", NStr::EStrType_OneUnit, "plain text\n"},
		{"one\r\ntwo\r\n\r\nthree", NStr::EStrType_OneUnit, "one\ntwo\n\nthree"},
		{"line feed\nalone", NStr::EStrType_OneUnit, "line feed\nalone"},
		{"12345\rxy\r\r\n\r", NStr::EStrType_OneUnit, "12345\rxy\r\n\r"},
		{"caf\xE9\r\n", NStr::EStrType_OneUnit, "caf\xC3\xA9\n"},
		{"caf\xE9", NStr::EStrType_OneUnit, "caf\xC3\xA9"},
		{"caf\xC3\xA9", NStr::EStrType_Unicode, "caf\xC3\xA9"},
		{"raw\xFF", NStr::EStrType_Raw, "raw\xFF"},
	};
	for (CCase const &Case : Cases)
	{
		NStr::CStrNonTracked Text = NStr::CStrNonTracked::fs_FromText(Case.m_pText, Case.m_Type);
		Text.f_SetType(Case.m_Type); // raw text is copied without its tag
		NSys::fg_WriteToStdHandle(Text, STD_OUTPUT_HANDLE);
		EXPECT_EQ(f_ReadAll(), Case.m_pExpected) << (&Case - Cases);
		// The caller's string is left as it was.
		EXPECT_EQ(Text.f_GetType(), Case.m_Type);
		EXPECT_EQ(std::string(Text.f_GetStr()), Case.m_pText);
	}
}

TEST_F(CStdOutPipe, LongTextAndEmbeddedNul)
{
	std::string Long(5000, 'x');
	for (size_t i = 0; i < Long.size(); i += 97)
		Long[i] = char('a' + i % 26);
	NStr::CStrNonTracked Text;
	Text.f_AddStr(Long.data(), mint(Long.size()), NStr::EStrType_OneUnit);
	NSys::fg_WriteToStdHandle(Text, STD_OUTPUT_HANDLE);
	EXPECT_TRUE(f_ReadAll() == Long);

	NStr::CStrNonTracked WithNul;
	WithNul.f_AddStr("before\0after", 12, NStr::EStrType_OneUnit);
	ASSERT_EQ(WithNul.f_GetLen(), 12);
	NSys::fg_WriteToStdHandle(WithNul, STD_OUTPUT_HANDLE);
	EXPECT_EQ(f_ReadAll(), "before");

	NSys::fg_WriteToStdHandle(NStr::CStrNonTracked(), STD_OUTPUT_HANDLE);
	EXPECT_EQ(f_ReadAll(), "");
}

TEST(CStdHandle, FileGetsLineFeeds)
{
	NVelTest::CTempFolder Folder;
	std::wstring Path = Folder.f_Windows() + L"\\out.txt";
	HANDLE hFile = CreateFileW(Path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
	ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
	HANDLE hOld = GetStdHandle(STD_ERROR_HANDLE);
	SetStdHandle(STD_ERROR_HANDLE, hFile);
	// A "\r\n" across the boundary of two pieces is one line end all the same.
	std::string Long(NSys::NPrivate::mc_StdHandlePieceSize - 1, 'x');
	NSys::fg_WriteToStdHandle(NStr::CStrNonTracked::fs_FromText((Long + "\r\nend\r\n").c_str(), NStr::EStrType_OneUnit), STD_ERROR_HANDLE);
	NSys::fg_WriteToStdHandle(NStr::CStrNonTracked::fs_FromText("2024-05-06 07:08:09.123: a log line\r\n", NStr::EStrType_OneUnit), STD_ERROR_HANDLE);
	SetStdHandle(STD_ERROR_HANDLE, hOld);
	CloseHandle(hFile);
	EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Long + "\nend\n2024-05-06 07:08:09.123: a log line\n");
}

namespace
{
	constexpr char const *mc_pConsoleText = "ab\r\ncd\nef\r\n";

	// The row of the console's screen buffer as its characters' codes, trailing blanks left out.
	std::string fg_ReadRow(HANDLE _hConsole, SHORT _Row)
	{
		wchar_t Row[80] = {};
		DWORD nRead = 0;
		ReadConsoleOutputCharacterW(_hConsole, Row, 80, COORD{0, _Row}, &nRead);
		std::string Text;
		for (DWORD i = 0; i < nRead; ++i)
			Text += char(Row[i]);
		while (!Text.empty() && Text.back() == ' ')
			Text.pop_back();
		return Text;
	}
}

// Run by ConsoleGetsTheTextAsGiven in a process of its own (a console of its own, on a display): writes
// the text to a console as it shows it (processed output) and as it takes it (unprocessed, every control
// character kept in the buffer), and prints the rows to its standard output.
TEST(CStdHandle, DISABLED_ConsoleChild)
{
	HANDLE hReport = GetStdHandle(STD_OUTPUT_HANDLE);
	FreeConsole();
	ASSERT_TRUE(AllocConsole());
	HANDLE hConsole = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
	ASSERT_NE(hConsole, INVALID_HANDLE_VALUE);
	ASSERT_EQ(GetFileType(hConsole), DWORD(FILE_TYPE_CHAR));
	SetStdHandle(STD_OUTPUT_HANDLE, hConsole);
	NStr::CStrNonTracked Text = NStr::CStrNonTracked::fs_FromText(mc_pConsoleText, NStr::EStrType_OneUnit);
	NSys::fg_WriteToStdHandle(Text, STD_OUTPUT_HANDLE);
	DWORD Mode = 0;
	GetConsoleMode(hConsole, &Mode);
	SetConsoleMode(hConsole, Mode & ~DWORD(ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT));
	NSys::fg_WriteToStdHandle(Text, STD_OUTPUT_HANDLE);
	std::string Report;
	for (SHORT Row = 0; Row < 4; ++Row)
	{
		std::string Codes;
		for (char Char : fg_ReadRow(hConsole, Row))
			Codes += Char == '\r' ? "<CR>" : Char == '\n' ? "<LF>" : std::string(1, Char);
		Report += "ROW " + Codes + "\n";
	}
	DWORD nWritten = 0;
	WriteFile(hReport, Report.data(), DWORD(Report.size()), &nWritten, nullptr);
}

// What a console gets is what the program gave: its lines show as lines, and its screen buffer holds
// each "\r\n" and "\n" as written. Wine keeps a console's screen buffer only on a desktop with a display:
// the child runs on a desktop of its own (this session's desktop has none).
TEST(CStdHandle, ConsoleGetsTheTextAsGiven)
{
	NVelTest::CVirtualDisplay Display;
	ASSERT_TRUE(Display.f_IsReady()) << Display.f_Log();
	NVelTest::CTempFolder Folder;
	wchar_t Program[2048];
	DWORD Length = GetModuleFileNameW(nullptr, Program, 2048);
	std::string const Log = NVelTest::CPeerProcess::fs_ToUnixPath(Folder.f_Windows()) + "/child.log";
	std::string Display8;
	for (wchar_t Char : Display.f_Display())
		Display8 += char(Char);
	NVelTest::CPeerProcess Child("DISPLAY=" + Display8 + " exec /usr/lib/wine/wine64 explorer /desktop=VelConsoleTest,800x600 "
			+ NVelTest::CPeerProcess::fs_ShellQuote(NVelTest::CPeerProcess::fs_ToUnixPath(std::wstring(Program, Length)))
			+ " --gtest_also_run_disabled_tests --gtest_filter=CStdHandle.DISABLED_ConsoleChild </dev/null",
		Log);
	std::optional<int> ExitCode = Child.f_WaitExit(120.0);
	ASSERT_TRUE(ExitCode.has_value()) << Child.f_Log();
	EXPECT_EQ(*ExitCode, 0) << Child.f_Log();
	std::string Rows;
	std::string Output = Child.f_Log();
	for (size_t Position = Output.find("ROW "); Position != std::string::npos; Position = Output.find("ROW ", Position + 1))
		Rows += Output.substr(Position, Output.find('\n', Position) + 1 - Position);
	// Processed: three lines; then the unprocessed write from the start of the fourth row.
	EXPECT_EQ(Rows, "ROW ab\nROW cd\nROW ef\nROW ab<CR><LF>cd<LF>ef<CR><LF>\n") << Output;
}

TEST(CStdHandle, Pieces)
{
	std::vector<mint> Pieces;
	std::vector<wchar_t> Text(5000, L'y');
	NSys::NPrivate::fg_WriteInPieces(Text.data(), mint(Text.size()),
		[&](wchar_t const *, mint _nUnits)
		{
			Pieces.push_back(_nUnits);
			return true;
		});
	EXPECT_EQ(Pieces, (std::vector<mint>{2047, 2047, 906}));

	// The first failed write ends it.
	Pieces.clear();
	NSys::NPrivate::fg_WriteInPieces(Text.data(), mint(Text.size()),
		[&](wchar_t const *, mint _nUnits)
		{
			Pieces.push_back(_nUnits);
			return false;
		});
	EXPECT_EQ(Pieces.size(), 1u);
}

TEST(CStdHandle, StdErrUsable)
{
	HANDLE hOld = GetStdHandle(STD_ERROR_HANDLE);
	SetStdHandle(STD_ERROR_HANDLE, nullptr);
	EXPECT_FALSE(NMSVCRuntime::fg_IsStdErrUsable());
	// Writing to a missing handle does nothing (and does not crash).
	NSys::fg_WriteToStdHandle(NStr::CStrNonTracked::fs_FromText("lost", NStr::EStrType_OneUnit), STD_ERROR_HANDLE);

	HANDLE hRead;
	HANDLE hWrite;
	ASSERT_TRUE(CreatePipe(&hRead, &hWrite, nullptr, 0));
	SetStdHandle(STD_ERROR_HANDLE, hWrite);
	EXPECT_TRUE(NMSVCRuntime::fg_IsStdErrUsable());
	SetStdHandle(STD_ERROR_HANDLE, hOld);
	CloseHandle(hRead);
	CloseHandle(hWrite);
}
