// The report window in this process, without an icon (no display is needed for a message-only
// window); the icon and the menu under a display are covered with the real program.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "appobjects/service/service.h"
#include "testenv/message_window.h"

namespace
{
	class CTestService final : public CQEService
	{
	public:
		CTestService()
			: CQEService(CStr("TrayTest"), CStr("Tray Test"), CStr("A test"), CDependencies())
		{
		}
		~CTestService() = default;
		bool f_Start() override
		{
			return true;
		}
		void f_Stop() override
		{
		}
		void f_Pause() override
		{
			m_Calls += "pause ";
		}
		void f_Resume() override
		{
			m_Calls += "resume ";
		}
		std::string m_Calls;
	};

	struct CWindowScope
	{
		~CWindowScope()
		{
			CQEService::fs_DestroyReportWindow();
		}
	};

	TEST(ReportWindow, CreatedOnceWithoutIcon)
	{
		CTestService Service;
		CWindowScope Scope;
		CQEService::fs_CreateReportWindow(nullptr);
		HWND hWindow = CQEService::fs_GetReportWindow();
		ASSERT_NE(hWindow, nullptr);
		EXPECT_FALSE(CQEService::fs_HasReportIcon());
		// A message-only window, where another process finds it.
		EXPECT_EQ(GetAncestor(hWindow, GA_PARENT), NVelTest::fg_GetMessageRoot());
		EXPECT_EQ(NVelTest::fg_FindMessageWindow("QEService_ReportWindow", GetCurrentProcessId()), hWindow);
		char Title[64] = {};
		GetWindowTextA(hWindow, Title, sizeof(Title));
		EXPECT_STREQ(Title, "QEService_ReportWindow");

		CQEService::fs_CreateReportWindow(nullptr);
		EXPECT_EQ(CQEService::fs_GetReportWindow(), hWindow);
		int nWindows = 0;
		for (HWND hChild = GetWindow(NVelTest::fg_GetMessageRoot(), GW_CHILD); hChild; hChild = GetWindow(hChild, GW_HWNDNEXT))
		{
			char ClassName[64] = {};
			GetClassNameA(hChild, ClassName, sizeof(ClassName));
			nWindows += strcmp(ClassName, "QEService_ReportWindow") == 0;
		}
		EXPECT_EQ(nWindows, 1) << "a second window";

		CQEService::fs_DestroyReportWindow();
		EXPECT_EQ(CQEService::fs_GetReportWindow(), nullptr);
		EXPECT_FALSE(IsWindow(hWindow));
	}

	// Each message: whether the window procedure handles it, what the service sees, whether the loop ends.
	TEST(ReportWindow, MessagesTable)
	{
		struct CCase
		{
			UINT m_Message;
			WPARAM m_wParam;
			LPARAM m_lParam;
			LRESULT m_Result;
			char const *m_pCalls;
			bool m_bQuits;
		} const Cases[] = {
			{WM_COMMAND, 123, 0, 1, "pause ", false},
			{WM_COMMAND, 124, 0, 1, "resume ", false},
			{WM_COMMAND, 125, 0, 1, "", true},
			{WM_COMMAND, 126, 0, 0, "", false},
			{WM_COMMAND, 127, 0, 0, "", false},
			{1044, 0, WM_LBUTTONDBLCLK, 1, "", true},
			{1044, 0, WM_LBUTTONDOWN, 0, "", false},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(testing::Message() << "message " << Case.m_Message << " " << Case.m_wParam << " " << Case.m_lParam);
			CTestService Service;
			CWindowScope Scope;
			CQEService::fs_CreateReportWindow(nullptr);
			HWND hWindow = CQEService::fs_GetReportWindow();
			ASSERT_NE(hWindow, nullptr);
			EXPECT_EQ(SendMessageW(hWindow, Case.m_Message, Case.m_wParam, Case.m_lParam), Case.m_Result);
			EXPECT_EQ(Service.m_Calls, Case.m_pCalls);
			MSG Message;
			bool bQuit = PeekMessageW(&Message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
			EXPECT_EQ(bQuit, Case.m_bQuits);
			if (bQuit)
				EXPECT_EQ(Message.wParam, 0u);
		}
	}

	// The loop dispatches to the window until the quit message.
	TEST(ReportWindow, ProgramLoopRunsUntilQuit)
	{
		CTestService Service;
		CWindowScope Scope;
		CQEService::fs_CreateReportWindow(nullptr);
		HWND hWindow = CQEService::fs_GetReportWindow();
		PostMessageW(hWindow, WM_COMMAND, 123, 0);
		PostMessageW(hWindow, WM_COMMAND, 124, 0);
		PostMessageW(hWindow, WM_COMMAND, 125, 0);
		// The loop must run on the window's thread; a guard ends it should the quit never come.
		DWORD MainThread = GetCurrentThreadId();
		HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		bool bGuardFired = false;
		std::thread Guard([&] {
			if (WaitForSingleObject(hDone, 20000) != WAIT_OBJECT_0)
			{
				bGuardFired = true;
				PostThreadMessageW(MainThread, WM_QUIT, 0, 0);
			}
		});
		CQEService::fs_RunProgramLoop();
		SetEvent(hDone);
		Guard.join();
		CloseHandle(hDone);
		EXPECT_FALSE(bGuardFired);
		EXPECT_EQ(Service.m_Calls, "pause resume ");
	}

	TEST(ReportWindow, TipIsCut)
	{
		struct CCase
		{
			std::string m_Name;
			size_t m_Length;
		} const Cases[] = {
			{"KVXAuthInt", 31},
			{std::string(106, 'a'), 127},
			{std::string(200, 'b'), 127},
		};
		for (auto const &Case : Cases)
		{
			auto Tip = CQEService::fs_MakeReportTip(CQEService::CStr(Case.m_Name.c_str()));
			std::wstring Text = Tip.f_GetStr();
			EXPECT_EQ(Text.size(), Case.m_Length);
			EXPECT_EQ(Text.substr(0, 21), L"Double click to quit ");
		}
		// 8-bit characters are widened one to one.
		auto Tip = CQEService::fs_MakeReportTip(CQEService::CStr("\xE9"));
		EXPECT_EQ(std::wstring(Tip.f_GetStr()), L"Double click to quit \u00E9");
	}
}
