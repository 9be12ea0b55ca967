/*
 * Checks what a crash message says and how it reaches the user: through the standard error handle
 * if there is one, otherwise through a message box. Each test fills a CReportTexts, which
 * fg_Render and fg_Show spread over the arguments of CCrashMessage. The fixture hooks
 * fg_BoxStandIn in place of the box; it records its call in g_BoxLog and returns m_Answer, so a
 * test sets the answer before fg_Show and reads the log after it. The display tests take their
 * expected text from fg_Render, so the wording itself is pinned by the first two tests.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "testenv/start_state_scope.h"
#include "testenv/temp_folder.h"
#include "testenv/test_wait.h"
#include "vel/runtime/crash/crash_message.h"

using NVel::NStr::CStrNonTracked;
using NVel::NSys::CCrashMessage;
using NVel::NSys::CRuntimeAccess;

namespace
{
	// The report's texts as the writer hands them over.
	struct CReportTexts
	{
		// Empty by default, which selects the text for an unhandled exception. A message replaces
		// that text, and the program and contact then do not appear.
		CStrNonTracked m_Message;
		CStrNonTracked m_Program = CStrNonTracked("Vel Test (1234)");
		CStrNonTracked m_Contact = CStrNonTracked("support@example.com");
		CStrNonTracked m_CrashLog = CStrNonTracked("C:/Crash/CrashLog.txt");
		CStrNonTracked m_MiniDump = CStrNonTracked("C:/Crash/MiniDump.dmp");
		CStrNonTracked m_FullDump = CStrNonTracked("C:/Crash/FullDump.dmp");
	};

	// Indexed by the mc_MessageBoxText_ constants. An entry left empty keeps the built-in text for
	// its case.
	CStrNonTracked g_Templates[3];

	// _iText must be below 3, the size of g_Templates.
	CStrNonTracked fg_GetTemplate(void *, NVel::mint _iText)
	{
		return g_Templates[_iText];
	}

	CRuntimeAccess fg_TemplateAccess()
	{
		CRuntimeAccess Access;
		Access.m_fGetMessageBoxText = &fg_GetTemplate;
		return Access;
	}

	// The default access carries no template getter from this test, so the built-in texts come
	// out.
	CStrNonTracked fg_Render(CReportTexts const &_Texts, bool _bBreakpoint, CRuntimeAccess const &_Access = CRuntimeAccess())
	{
		return CCrashMessage::fs_RenderText(_Access, _Texts.m_Message, _Texts.m_Program, _Texts.m_Contact, _Texts.m_CrashLog, _Texts.m_MiniDump,
			_Texts.m_FullDump, _bBreakpoint);
	}

	// Uses a default CRuntimeAccess like fg_Render does, so that what is shown can be compared
	// with fg_Render of the same texts.
	bool fg_Show(CReportTexts const &_Texts, bool _bBreakpoint)
	{
		return CCrashMessage::fs_ShowCrashMessage(CRuntimeAccess(), _Texts.m_Message, _Texts.m_Program, _Texts.m_Contact, _Texts.m_CrashLog,
			_Texts.m_MiniDump, _Texts.m_FullDump, _bBreakpoint);
	}

	// What the stand-in for MessageBoxW saw; it answers with m_Answer.
	struct CBoxLog
	{
		int m_nCalls = 0;
		std::string m_Text;
		std::string m_Caption;
		uint32_t m_Flags = 0;
		DWORD m_ThreadId = 0;
		std::string m_ThreadName;
		int32_t m_Answer = 0;
	};
	// Has no lock although the box may run on a thread of its own; the tests read it only after
	// their call to fg_Show.
	CBoxLog g_BoxLog;

	int32_t fg_BoxStandIn(CStrNonTracked const &_Text, CStrNonTracked const &_Caption, uint32_t _Flags)
	{
		++g_BoxLog.m_nCalls;
		g_BoxLog.m_Text = _Text.f_GetStr();
		g_BoxLog.m_Caption = _Caption.f_GetStr();
		g_BoxLog.m_Flags = _Flags;
		// The thread's id and name can only be taken here, inside the call: they tell the tests
		// whether the box ran inline or on its own thread.
		g_BoxLog.m_ThreadId = GetCurrentThreadId();
		g_BoxLog.m_ThreadName = NVelTest::fg_GetOwnThreadDescription();
		return g_BoxLog.m_Answer;
	}

	// No real box may ever appear in a test: every test runs with the stand-in in place.
	class CrashMessage : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			g_BoxLog = CBoxLog();
			m_fPreviousHook = NVel::NSys::fg_SetMessageBoxHook(&fg_BoxStandIn);
			m_hStdErr = GetStdHandle(STD_ERROR_HANDLE);
		}
		// The box tests leave the standard error handle at null, and a failed ASSERT ends a test
		// early, so the handle is put back here.
		void TearDown() override
		{
			SetStdHandle(STD_ERROR_HANDLE, m_hStdErr);
			NVel::NSys::fg_SetMessageBoxHook(m_fPreviousHook);
			for (CStrNonTracked &Template : g_Templates)
				Template = CStrNonTracked();
		}

		NVel::NSys::FMessageBoxHook m_fPreviousHook = nullptr;
		HANDLE m_hStdErr = nullptr;
	};
}

TEST_F(CrashMessage, BuiltInTexts)
{
	// Even with the breakpoint flag set, a message brings no question, and the text ends right
	// after the full dump's path.
	CReportTexts WithMessage;
	WithMessage.m_Message = "Exit was called before main returned";
	EXPECT_STREQ(fg_Render(WithMessage, true).f_GetStr(),
		"Exit was called before main returned\r\n\r\nC:/Crash/CrashLog.txt\r\nC:/Crash/MiniDump.dmp\r\n\r\n"
		"Also please save the following crash log file for future reference:\r\n\r\nC:/Crash/FullDump.dmp");

	// Without a message the text ends in a line break. A breakpoint adds a second one and the
	// question, so Head serves both checks.
	CReportTexts Fault;
	std::string const Head = "Vel Test (1234) has encountered an unhandled exception. Please send the following crash log files to "
							 "support@example.com along with a description of what you were doing when the program crashed.\r\n\r\n"
							 "C:/Crash/CrashLog.txt\r\nC:/Crash/MiniDump.dmp\r\n\r\n"
							 "Also please save the following crash log file for future reference:\r\n\r\nC:/Crash/FullDump.dmp\r\n";
	EXPECT_EQ(std::string(fg_Render(Fault, false).f_GetStr()), Head);
	EXPECT_EQ(std::string(fg_Render(Fault, true).f_GetStr()), Head + "\r\nDo you want to continue execution?");

	// Failed dumps: their lines stay, empty.
	CReportTexts NoDumps;
	NoDumps.m_MiniDump = CStrNonTracked();
	NoDumps.m_FullDump = CStrNonTracked();
	std::string Text = fg_Render(NoDumps, false).f_GetStr();
	// Three line breaks in a row: the end of the log's line, the empty mini dump line, and the
	// blank line before the next paragraph.
	EXPECT_NE(Text.find("C:/Crash/CrashLog.txt\r\n\r\n\r\nAlso please"), std::string::npos) << Text;
	// The blank line after the colon gives two line breaks and the empty full dump line the third,
	// six characters in all.
	EXPECT_EQ(Text.substr(Text.size() - 6), "\r\n\r\n\r\n");
}

TEST_F(CrashMessage, ApplicationTemplatesReplaceTheirCase)
{
	// The placeholders are numbered by case: the full dump is {3} beside a message but {4} in the
	// crash text, where {0} is the program and {1} the contact.
	g_Templates[CRuntimeAccess::mc_MessageBoxText_Message] = "M:{3}|{0}";
	g_Templates[CRuntimeAccess::mc_MessageBoxText_Crash] = "C:{1}|{0}|{4}";
	CRuntimeAccess Access = fg_TemplateAccess();

	CReportTexts WithMessage;
	WithMessage.m_Message = "Guard";
	EXPECT_STREQ(fg_Render(WithMessage, false, Access).f_GetStr(), "M:C:/Crash/FullDump.dmp|Guard");
	CReportTexts Fault;
	EXPECT_STREQ(fg_Render(Fault, false, Access).f_GetStr(), "C:support@example.com|Vel Test (1234)|C:/Crash/FullDump.dmp");
	// The question has no template of its own here: the built-in text.
	EXPECT_NE(std::string(fg_Render(Fault, true, Access).f_GetStr()).find("Do you want to continue execution?"), std::string::npos);
}

TEST_F(CrashMessage, StandardErrorGetsTheTextAndNobodyIsAsked)
{
	NVelTest::CTempFolder Folder;
	struct CCase
	{
		char const *m_pMessage;
		bool m_bBreakpoint;
		bool m_bExpected;
	};
	CCase const Cases[] = {
		{"Exit guard", false, true},
		{"", true, false}, // a breakpoint on a console ends the process
		{"", false, false},
	};
	int iCase = 0;
	for (CCase const &Case : Cases)
	{
		std::wstring Path = Folder.f_Windows() + L"\\stderr" + std::to_wstring(iCase++) + L".txt";
		HANDLE hFile = CreateFileW(Path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
		ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
		SetStdHandle(STD_ERROR_HANDLE, hFile);
		CReportTexts Texts;
		Texts.m_Message = Case.m_pMessage;
		bool bResult = fg_Show(Texts, Case.m_bBreakpoint);
		// The old handle goes back before hFile is closed, so that the process's standard error
		// does not name a closed handle.
		SetStdHandle(STD_ERROR_HANDLE, m_hStdErr);
		CloseHandle(hFile);

		EXPECT_EQ(bResult, Case.m_bExpected) << Case.m_pMessage;
		// A file gets the text with "\n" line ends (the standard-handle writer's rule for files and pipes).
		std::string Expected = std::string(fg_Render(Texts, Case.m_bBreakpoint).f_GetStr()) + "\r\n";
		// Erasing the "\r" leaves Position on the "\n", so the next search goes on from there and
		// finds the following pair.
		for (size_t Position = Expected.find("\r\n"); Position != std::string::npos; Position = Expected.find("\r\n", Position))
			Expected.erase(Position, 1);
		EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Expected);
	}
	EXPECT_EQ(g_BoxLog.m_nCalls, 0);
}

TEST_F(CrashMessage, MessageBoxCasesAndAnswers)
{
	// Without a standard error the box is the only way to tell the user.
	SetStdHandle(STD_ERROR_HANDLE, nullptr);
	// With start-up finished the box gets a thread of its own, which the check of m_ThreadName
	// below relies on.
	NVelTest::CStartStateScope StartState(NMSVCRuntime::mc_StartState_Finished);

	struct CCase
	{
		char const *m_pMessage;
		bool m_bBreakpoint;
		int32_t m_Answer;
		uint32_t m_ExpectedFlags;
		// Whether the program may go on: a breakpoint needs IDYES, and a fault ends it even after
		// IDOK.
		bool m_bExpected;
	};
	CCase const Cases[] = {
		{"Exit guard", false, IDOK, MB_OK | MB_ICONERROR, true},
		{"Exit guard", true, 0, MB_OK | MB_ICONERROR, true}, // a message goes on whatever the box says
		{"", true, IDYES, MB_YESNO | MB_ICONERROR, true},
		{"", true, IDNO, MB_YESNO | MB_ICONERROR, false},
		{"", true, 0, MB_YESNO | MB_ICONERROR, false}, // MessageBoxW failed
		{"", false, IDOK, MB_OK | MB_ICONERROR, false},
	};
	for (CCase const &Case : Cases)
	{
		// Cleared for each case, so that a count of 1 means one box for this case alone.
		g_BoxLog = CBoxLog();
		g_BoxLog.m_Answer = Case.m_Answer;
		CReportTexts Texts;
		Texts.m_Message = Case.m_pMessage;
		bool bResult = true;
		NVelTest::fg_RunWithin(30.0, [&] { bResult = fg_Show(Texts, Case.m_bBreakpoint); });

		SCOPED_TRACE(std::string(Case.m_pMessage) + (Case.m_bBreakpoint ? " breakpoint " : " fault ") + std::to_string(Case.m_Answer));
		EXPECT_EQ(bResult, Case.m_bExpected);
		ASSERT_EQ(g_BoxLog.m_nCalls, 1);
		EXPECT_EQ(g_BoxLog.m_Caption, "Exception");
		EXPECT_EQ(g_BoxLog.m_Flags, Case.m_ExpectedFlags);
		EXPECT_EQ(g_BoxLog.m_Text, fg_Render(Texts, Case.m_bBreakpoint).f_GetStr());
		EXPECT_EQ(g_BoxLog.m_ThreadName, NVel::NSys::CMessageBoxThread::mc_pThreadName);
	}
}

TEST_F(CrashMessage, BeforeStartUpFinishedTheBoxRunsInline)
{
	SetStdHandle(STD_ERROR_HANDLE, nullptr);
	// Any state before Finished would not do for the case above: here the box must run on the
	// calling thread, which the equal thread ids show.
	NVelTest::CStartStateScope StartState(NMSVCRuntime::mc_StartState_Registered);
	g_BoxLog.m_Answer = IDYES;
	CReportTexts Texts;
	EXPECT_TRUE(fg_Show(Texts, true));
	EXPECT_EQ(g_BoxLog.m_nCalls, 1);
	EXPECT_EQ(g_BoxLog.m_ThreadId, GetCurrentThreadId());
}
