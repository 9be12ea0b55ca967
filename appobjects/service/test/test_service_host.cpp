// The host's service main function and control handler, driven without an SCM: the platform pair is
// replaced by a recorder of every status report.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "appobjects/service/service.h"
#include "testenv/test_wait.h"

namespace
{
	struct CReport
	{
		DWORD m_State;
		DWORD m_CheckPoint;
		DWORD m_WaitHint;
		DWORD m_Win32ExitCode;

		bool operator==(CReport const &) const = default;
	};

	std::ostream &operator<<(std::ostream &_Stream, CReport const &_Report)
	{
		return _Stream << "{state " << _Report.m_State << ", checkpoint " << _Report.m_CheckPoint << ", hint " << _Report.m_WaitHint << ", exit "
					   << _Report.m_Win32ExitCode << "}";
	}

	std::mutex g_ReportLock;
	std::vector<CReport> g_Reports;
	bool g_bRegisterFails = false;

	SERVICE_STATUS_HANDLE fg_Register(wchar_t const *, LPHANDLER_FUNCTION_EX, void *)
	{
		return g_bRegisterFails ? nullptr : (SERVICE_STATUS_HANDLE)0x1234;
	}

	BOOL fg_Report(SERVICE_STATUS_HANDLE, SERVICE_STATUS const &_Status)
	{
		std::lock_guard<std::mutex> Lock(g_ReportLock);
		g_Reports.push_back({_Status.dwCurrentState, _Status.dwCheckPoint, _Status.dwWaitHint, _Status.dwWin32ExitCode});
		return FALSE; // a failed report is ignored
	}

	// The process ends the host asked for: the exit code and how many reports had been made by then.
	struct CEnd
	{
		uint32_t m_ExitCode;
		size_t m_nReportsBefore;
		ULONGLONG m_Tick;
	};
	std::vector<CEnd> g_Ends;

	void fg_EndProcess(uint32_t _ExitCode)
	{
		std::lock_guard<std::mutex> Lock(g_ReportLock);
		g_Ends.push_back({_ExitCode, g_Reports.size(), GetTickCount64()});
	}

	std::vector<CEnd> fg_TakeEnds()
	{
		std::lock_guard<std::mutex> Lock(g_ReportLock);
		std::vector<CEnd> Ends;
		Ends.swap(g_Ends);
		return Ends;
	}

	std::vector<CReport> fg_TakeReports()
	{
		std::lock_guard<std::mutex> Lock(g_ReportLock);
		std::vector<CReport> Reports;
		Reports.swap(g_Reports);
		return Reports;
	}

	// Records its operations in order; f_Stop may be held up to let the stop-report thread report, or
	// kept until the test lets it go (as a worker that does not stop); the note of an overdue stop may
	// be kept the same way.
	class CTestService final : public CQEService
	{
	public:
		explicit CTestService(bool _bStartResult = true, DWORD _StopMilliseconds = 0)
			: CQEService(CStr("TestSvc"), CStr("Test Service"), CStr("A test"), CDependencies())
			, m_bStartResult(_bStartResult)
			, m_StopMilliseconds(_StopMilliseconds)
		{
		}
		~CTestService()
		{
			f_Release();
			CloseHandle(m_hRelease);
		}

		void f_HoldStop(bool _bHoldNote)
		{
			m_bHoldStop = true;
			m_bHoldNote = _bHoldNote;
		}
		// Lets a held stop and a held note go.
		void f_Release()
		{
			SetEvent(m_hRelease);
		}
		void f_OnStopOverdue(uint32_t _Waited) override
		{
			fp_Record("overdue");
			m_Waited = _Waited;
			if (m_bHoldNote)
				WaitForSingleObject(m_hRelease, INFINITE);
		}
		uint32_t m_Waited = 0;

		bool f_Start() override
		{
			fp_Record("start");
			return m_bStartResult;
		}
		void f_Stop() override
		{
			if (m_StopMilliseconds)
				Sleep(m_StopMilliseconds);
			if (m_bHoldStop)
				WaitForSingleObject(m_hRelease, INFINITE);
			fp_Record("stop");
		}
		void f_Pause() override
		{
			fp_Record("pause");
		}
		void f_Resume() override
		{
			fp_Record("resume");
		}

		std::string f_Calls()
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			return m_Calls;
		}

	private:
		void fp_Record(char const *_pCall)
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			m_Calls += std::string(m_Calls.empty() ? "" : " ") + _pCall;
		}

		bool m_bStartResult;
		DWORD m_StopMilliseconds;
		bool m_bHoldStop = false;
		bool m_bHoldNote = false;
		HANDLE m_hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		std::mutex m_Lock;
		std::string m_Calls;
	};

	class CServiceHost : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_Previous = CQEService::fs_SetPlatform({&fg_Register, &fg_Report, &fg_EndProcess});
			g_bRegisterFails = false;
			fg_TakeReports();
			fg_TakeEnds();
		}
		void TearDown() override
		{
			CQEService::fs_SetPlatform(m_Previous);
			CQEService::fs_SetStopDeadline(CQEService::mc_StopDeadline);
			EXPECT_EQ(fg_TakeEnds().size(), 0u) << "the process was ended";
		}

		// Waits for the stop-report thread's final report.
		static void fs_WaitStopped()
		{
			NVelTest::fg_RunWithin(20.0, [] {
				while (CQEService::fs_GetStatus().dwCurrentState != SERVICE_STOPPED)
					Sleep(5);
			});
		}

		CQEService::CPlatform m_Previous;
	};

	TEST_F(CServiceHost, SecondServiceInOneProcessIsRefused)
	{
		CTestService First;
		try
		{
			CTestService Second;
			FAIL() << "a second service object was accepted";
		}
		catch (NVel::NException::CException const &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetMessage(), "You cannot have two services running in the same process at once");
			EXPECT_STREQ(_Exception.f_GetClassName(), "CException");
			EXPECT_EQ(_Exception.f_GetLine(), 601);
		}
		EXPECT_EQ(CQEService::fs_GetService(), &First);
		EXPECT_STREQ(CQEService::fs_GetServiceName().f_GetStr(), "TestSvc");
	}

	TEST_F(CServiceHost, StartOutcomes)
	{
		{
			CTestService Service(true);
			CQEService::fs_ServiceMain(0, nullptr);
			EXPECT_EQ(fg_TakeReports(), (std::vector<CReport>{{SERVICE_RUNNING, 0, 0, 0}}));
			EXPECT_EQ(CQEService::fs_GetStatus().dwControlsAccepted, CQEService::fs_GetControlsAccepted());
		}
		{
			CTestService Service(false);
			CQEService::fs_ServiceMain(0, nullptr);
			EXPECT_EQ(fg_TakeReports(), (std::vector<CReport>{{SERVICE_STOPPED, 0, 0, 1}}));
		}
		{
			// Without a handler nothing is reported and the service is not started.
			CTestService Service(true);
			g_bRegisterFails = true;
			CQEService::fs_ServiceMain(0, nullptr);
			EXPECT_EQ(fg_TakeReports().size(), 0u);
			EXPECT_EQ(Service.f_Calls(), "");
		}
	}

	// Each control from running or paused: the operations called, the state after and the report.
	TEST_F(CServiceHost, ControlTable)
	{
		struct CCase
		{
			bool m_bPausedFirst;
			DWORD m_Control;
			char const *m_pCalls;
			DWORD m_StateAfter;
			DWORD m_Result;
			bool m_bReported;
		} const Cases[] = {
			{false, SERVICE_CONTROL_PAUSE, "start pause", SERVICE_PAUSED, 0, true},
			{true, SERVICE_CONTROL_PAUSE, "start pause", SERVICE_PAUSED, 0, true},
			{false, SERVICE_CONTROL_CONTINUE, "start", SERVICE_RUNNING, 0, true},
			{true, SERVICE_CONTROL_CONTINUE, "start pause resume", SERVICE_RUNNING, 0, true},
			{false, SERVICE_CONTROL_INTERROGATE, "start", SERVICE_RUNNING, 0, true},
			{false, 128, "start", SERVICE_RUNNING, 120, false},
			{true, SERVICE_CONTROL_PARAMCHANGE, "start pause", SERVICE_PAUSED, 120, false},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(testing::Message() << "control " << Case.m_Control << (Case.m_bPausedFirst ? " paused" : " running"));
			CTestService Service;
			CQEService::fs_ServiceMain(0, nullptr);
			if (Case.m_bPausedFirst)
				CQEService::fs_ControlHandler(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr);
			fg_TakeReports();
			EXPECT_EQ(CQEService::fs_ControlHandler(Case.m_Control, 0, nullptr, nullptr), Case.m_Result);
			EXPECT_EQ(Service.f_Calls(), Case.m_pCalls);
			EXPECT_EQ(CQEService::fs_GetStatus().dwCurrentState, Case.m_StateAfter);
			EXPECT_EQ(fg_TakeReports().size(), Case.m_bReported ? 1u : 0u);
		}
	}

	// STOP, SHUTDOWN and PRE-SHUTDOWN alike; a paused service is resumed first; a repeated request
	// starts no further threads and only reports.
	TEST_F(CServiceHost, StopKinds)
	{
		for (DWORD Control : {DWORD(SERVICE_CONTROL_STOP), DWORD(SERVICE_CONTROL_SHUTDOWN), DWORD(SERVICE_CONTROL_PRESHUTDOWN)})
		{
			for (bool bPaused : {false, true})
			{
				SCOPED_TRACE(testing::Message() << "control " << Control << (bPaused ? " paused" : " running"));
				CTestService Service(true, 300);
				CQEService::fs_ServiceMain(0, nullptr);
				if (bPaused)
					CQEService::fs_ControlHandler(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr);
				fg_TakeReports();
				EXPECT_EQ(CQEService::fs_ControlHandler(Control, 0, nullptr, nullptr), 0u);
				EXPECT_EQ(CQEService::fs_ControlHandler(Control, 0, nullptr, nullptr), 0u);
				fs_WaitStopped();
				EXPECT_EQ(Service.f_Calls(), bPaused ? "start pause resume stop" : "start stop");
				std::vector<CReport> Reports = fg_TakeReports();
				ASSERT_GE(Reports.size(), 3u);
				EXPECT_EQ(Reports.front(), (CReport{SERVICE_STOP_PENDING, 0, 10000, 0}));
				EXPECT_EQ(Reports.back(), (CReport{SERVICE_STOPPED, Reports.back().m_CheckPoint, Reports.back().m_WaitHint, 0}));
				EXPECT_EQ(std::count_if(Reports.begin(), Reports.end(), [](CReport const &_R) { return _R.m_State == SERVICE_STOPPED; }), 1);
			}
		}
	}

	// A slow stop: progress reports every second with growing checkpoint and wait hint.
	TEST_F(CServiceHost, StopPendingProgress)
	{
		CTestService Service(true, 2300);
		CQEService::fs_ServiceMain(0, nullptr);
		fg_TakeReports();
		CQEService::fs_ControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
		fs_WaitStopped();
		std::vector<CReport> Reports = fg_TakeReports();
		ASSERT_GE(Reports.size(), 4u);
		EXPECT_EQ(Reports[0], (CReport{SERVICE_STOP_PENDING, 0, 10000, 0}));
		EXPECT_EQ(Reports[1], (CReport{SERVICE_STOP_PENDING, 1, 11500, 0}));
		EXPECT_EQ(Reports[2], (CReport{SERVICE_STOP_PENDING, 2, 13000, 0}));
		for (size_t i = 1; i + 1 < Reports.size(); ++i)
			EXPECT_EQ(Reports[i], (CReport{SERVICE_STOP_PENDING, DWORD(i), DWORD(10000 + 1500 * i), 0}));
		EXPECT_EQ(Reports.back().m_State, DWORD(SERVICE_STOPPED));
		EXPECT_LE(Reports.size(), 6u) << "one progress report per second";
	}

	// A stop that outlives the deadline: the service notes it, the SCM is told stopped with exit code 0
	// (a stop, not a failure its failure actions would restart), then the process ends with 0; also
	// when the note itself never finishes.
	TEST_F(CServiceHost, StopPastTheDeadlineEndsTheProcess)
	{
		constexpr uint32_t c_Deadline = 1500;
		for (bool bNoteHangs : {false, true})
		{
			SCOPED_TRACE(bNoteHangs ? "the note hangs" : "the note returns");
			CQEService::fs_SetStopDeadline(c_Deadline);
			CTestService Service;
			Service.f_HoldStop(bNoteHangs);
			CQEService::fs_ServiceMain(0, nullptr);
			fg_TakeReports();
			ULONGLONG Requested = GetTickCount64();
			EXPECT_EQ(CQEService::fs_ControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), 0u);
			NVelTest::fg_RunWithin(60.0, [] {
				for (;;)
				{
					{
						std::lock_guard<std::mutex> Lock(g_ReportLock);
						if (!g_Ends.empty())
							return;
					}
					Sleep(5);
				}
			});
			std::vector<CEnd> Ends = fg_TakeEnds();
			std::vector<CReport> Reports = fg_TakeReports();
			EXPECT_EQ(Service.f_Calls(), "start overdue") << "f_Stop has not returned";
			EXPECT_GE(Service.m_Waited, c_Deadline);

			ASSERT_EQ(Ends.size(), 1u);
			EXPECT_EQ(Ends[0].m_ExitCode, 0u);
			EXPECT_GE(Ends[0].m_Tick - Requested, ULONGLONG(c_Deadline));
			// Stopped is the last report, made before the end.
			ASSERT_GE(Reports.size(), 2u);
			EXPECT_EQ(Ends[0].m_nReportsBefore, Reports.size());
			EXPECT_EQ(Reports.front(), (CReport{SERVICE_STOP_PENDING, 0, 10000, 0}));
			EXPECT_EQ(Reports.back().m_State, DWORD(SERVICE_STOPPED));
			EXPECT_EQ(Reports.back().m_Win32ExitCode, 0u);
			for (size_t i = 1; i + 1 < Reports.size(); ++i)
				EXPECT_EQ(Reports[i], (CReport{SERVICE_STOP_PENDING, DWORD(i), DWORD(10000 + 1500 * i), 0}));

			// The stuck stop goes on until the test lets it go; the host object then ends as usual.
			Service.f_Release();
		}
	}

	TEST_F(CServiceHost, BinaryPathAndDependencyText)
	{
		struct CCase
		{
			wchar_t const *m_pProgram;
			char const *m_pName;
			wchar_t const *m_pExpected;
		} const Cases[] = {
			{L"C:\\Program Files\\x.exe", "KVXAuthInt", L"\"C:\\Program Files\\x.exe\" -Service KVXAuthInt"},
			{L"\"C:\\quoted\\x.exe\"", "Inst", L"\"C:\\quoted\\x.exe\" -Service Inst"},
		};
		for (auto const &Case : Cases)
		{
			auto Path = CQEService::fs_MakeBinaryPath(NVel::NStr::CWStr::fs_FromUTF16(Case.m_pProgram, NVel::mint(wcslen(Case.m_pProgram))),
				CQEService::CStr(Case.m_pName));
			EXPECT_EQ(std::wstring(Path.f_GetStr()), std::wstring(Case.m_pExpected));
		}

		EXPECT_EQ(CQEService::fs_MakeDependencyText(CQEService::CDependencies()).f_GetLen(), 0u);
		CQEService::CDependencies Dependencies;
		Dependencies.f_Insert(CQEService::CStr("Tcpip"));
		Dependencies.f_Insert(CQEService::CStr("Dnscache"));
		auto Text = CQEService::fs_MakeDependencyText(Dependencies);
		EXPECT_EQ(std::wstring(Text.f_GetArray(), Text.f_GetLen()), std::wstring(L"Tcpip\0Dnscache\0\0", 16));
	}
}
