#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "appobjects/service/service.h"
#include "authintegration/program/program_entry.h"
#include "authintegration/program/service.h"
#include "authintegration/program/version.h"
#include "authintegration/settings/settings.h"
#include "testenv/temp_folder.h"

using namespace NAuthIntegration;

namespace
{
	std::string fg_Std(CStr const &_Text)
	{
		return _Text.f_GetStr();
	}

	// An integration object whose worker only waits for its stop, counting its runs.
	class CTestIntegration final : public CIntegrationObject
	{
	public:
		static inline int ms_nCreated = 0;
		static inline int ms_nDeleted = 0;
		static inline int ms_nRuns = 0;

		CTestIntegration()
		{
			++ms_nCreated;
		}
		~CTestIntegration() override
		{
			f_Stop(true);
			++ms_nDeleted;
		}
		static CIntegrationObject *fs_Create(CIntegrationContext const &)
		{
			return new CTestIntegration();
		}
		NVel::mint f_ThreadMain() override
		{
			__atomic_add_fetch(&ms_nRuns, 1, __ATOMIC_SEQ_CST);
			while (f_GetState() != EState_StopRequested)
				WaitForSingleObject(f_GetThreadEvent().f_GetSemaphoreHandle(), 1000);
			// A worker stuck past the stop request, until the test lets it go.
			if (ms_hHold)
				WaitForSingleObject(ms_hHold, INFINITE);
			return 0;
		}
		static inline HANDLE ms_hHold = nullptr;
		NVel::NStr::CStr f_GetThreadName() override
		{
			return CStr("VX_AuthIntegration");
		}
		void f_SetRunAsProgram(bool _bRunAsProgram) override
		{
			m_bRunAsProgram = _bRunAsProgram;
		}
		void f_OnStopOverdue(CStr const &_Text) override
		{
			m_OverdueText = _Text.f_GetStr();
		}
		std::string m_OverdueText;

		bool m_bRunAsProgram = false;
	};

	// What the recording environment's service control answers, in order.
	struct CAnswer
	{
		CAnswer(bool _bDone = true)
			: m_bDone(_bDone)
		{
		}
		bool m_bDone;
		bool m_bMissing = false;
		// The registered service's program, as the SCM's answer carries it.
		std::string m_ProgramPath;
	};
	CAnswer fg_Missing()
	{
		CAnswer Answer(false);
		Answer.m_bMissing = true;
		return Answer;
	}

	// Records what the entry asks of the platform, with the host's names at the time of each call.
	class CRecordingEnvironment final : public CProgramEnvironment
	{
	public:
		std::vector<std::string> m_Calls;
		std::vector<CAnswer> m_ControlResults; // consumed in order; done when exhausted

		void f_SetApplicationInfo(CStr const &_Name, CStr const &_Contact, bool _bService) override
		{
			m_Calls.push_back(std::string("info ") + (_bService ? "service" : "program"));
		}
		// Every operation answers with a text, as the host's do.
		CQEService::CControlResult f_ServiceControl(int32_t _Operation) override
		{
			m_Calls.push_back("control " + std::to_string(_Operation) + " " + fg_Std(CQEService::fs_GetServiceName()) + " | "
				+ fg_Std(CQEService::fs_GetDisplayName()));
			CQEService::CControlResult Result;
			Result.m_bDone = true;
			Result.m_Text = CStr(("scm says " + std::to_string(_Operation)).c_str());
			if (!m_ControlResults.empty())
			{
				Result.m_bDone = m_ControlResults.front().m_bDone;
				Result.m_bMissing = m_ControlResults.front().m_bMissing;
				Result.m_ProgramPath = CStr(m_ControlResults.front().m_ProgramPath.c_str());
				m_ControlResults.erase(m_ControlResults.begin());
			}
			return Result;
		}
		void f_Print(CStr const &_Line) override
		{
			m_Calls.push_back("print " + fg_Std(_Line));
		}
		void f_PrintError(CStr const &_Line) override
		{
			m_Calls.push_back("error " + fg_Std(_Line));
		}
		void f_MessageBox(CStr const &_Text, CStr const &_Caption, uint32_t _Flags) override
		{
			m_Calls.push_back("box " + fg_Std(_Caption) + " " + std::to_string(_Flags) + ": " + fg_Std(_Text));
		}
		void f_RunAsProgram(CVXAuthIntegration_Service &_Service) override
		{
			_Service.f_Start();
			_Service.f_GetIntegration()->f_SetRunAsProgram(true);
			m_Calls.push_back("program " + fg_Std(CQEService::fs_GetServiceName()));
		}
		void f_RunServiceDispatcher() override
		{
			m_Calls.push_back("dispatcher " + fg_Std(CQEService::fs_GetServiceName()));
		}
	};

	TEST(ProgramEntry, CommandLineTable)
	{
		std::string const Max(mc_MaxInstanceNameLength, 'm');
		std::string const Long80(80, 'L');
		struct CCase
		{
			std::string m_CommandLine;
			EProgramAction m_Action;
			std::string m_Instance;
			std::string m_Fault = {}; // not empty: the name is refused with this reason
		} const Cases[] = {
			{"", EProgramAction_Usage, ""},
			{" \t ", EProgramAction_Usage, ""},
			{"--help", EProgramAction_Usage, ""},
			{" /? ", EProgramAction_Usage, ""},
			{"-H", EProgramAction_Usage, ""},
			{"-addservice", EProgramAction_BadCommandLine, ""}, // case counts
			{"--help me", EProgramAction_BadCommandLine, ""},
			{"Inst", EProgramAction_BadCommandLine, ""},
			{"-AddServiceIfNotAdded", EProgramAction_AddServiceIfNotAdded, ""},
			{"-AddServiceIfNotAdded Inst2", EProgramAction_AddServiceIfNotAdded, "Inst2"},
			{"-AddService MyInst", EProgramAction_AddService, "MyInst"},
			{"-AddService   spaced  ", EProgramAction_AddService, "spaced"},
			{"-AddService\tTab", EProgramAction_AddService, "Tab"},
			{"-AddService \"Quoted\"", EProgramAction_AddService, "Quoted"}, // the quotes are the command line's
			{"-AddService \xE9t\xE9", EProgramAction_AddService, "\xE9t\xE9"},
			{"-AddService A\x7F", EProgramAction_AddService, "A\x7F"},
			{"-AddService " + Long80, EProgramAction_AddService, Long80},
			{"-AddService " + Max, EProgramAction_AddService, Max},
			{"-RemoveService A1", EProgramAction_RemoveService, "A1"},
			{"-StartService -x", EProgramAction_StartService, ""},
			{"-StartService Sales -x", EProgramAction_StartService, "Sales"}, // the next option ends the name
			{"foo -StopService Bar", EProgramAction_StopService, "Bar"},
			{"-RunAsProgram Foo", EProgramAction_RunAsProgram, ""},
			{"-RunAsProgram Sales-1", EProgramAction_RunAsProgram, ""}, // reads no name
			{"-Service KVXAuthInt", EProgramAction_Service, "KVXAuthInt"},
			{"-ServiceX", EProgramAction_Service, "X"}, // the name follows the switch directly
			{"-Service -StartService B", EProgramAction_StartService, "B"}, // table order, not text order
			{"-AddService", EProgramAction_AddService, ""},
			// Once cut to their first run of letters and digits ("my", "Sales"): now refused whole.
			{"-AddService my_inst", EProgramAction_AddService, "", "it holds '_'"},
			{"-AddService Sales-1", EProgramAction_AddService, "", "it holds '-'"},
			{"-AddServiceIfNotAdded Sales.EMEA", EProgramAction_AddServiceIfNotAdded, "", "it holds '.'"},
			{"-RemoveService Sales EMEA", EProgramAction_RemoveService, "", "it holds a space"},
			{"-StartService \"Sales EMEA\"", EProgramAction_StartService, "", "it holds a space"},
			{"-StopService Sales\tEMEA", EProgramAction_StopService, "", "it holds a tab"},
			{"-StopService Sales\x01", EProgramAction_StopService, "", "it holds the control character 1"},
			// A switch's text inside a name is no switch: the name is refused, not taken for "-StopService".
			{"-Service Sales-StopService", EProgramAction_Service, "", "it holds '-'"},
			{"-StopService X-AddService", EProgramAction_StopService, "", "it holds '-'"},
			{"Sales-AddService", EProgramAction_BadCommandLine, ""},
			{"-Service Sales/1", EProgramAction_Service, "", "it holds '/'"},
			{"-Service Sales\\1", EProgramAction_Service, "", "it holds '\\'"},
			{"-AddService \"Sales", EProgramAction_AddService, "", "it holds '\"'"},
			{"-AddService \"\"", EProgramAction_AddService, "", "it is empty"},
			{"-AddService " + Max + "m", EProgramAction_AddService, "", "it is " + std::to_string(Max.size() + 1) + " characters long"},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_CommandLine);
			CProgramCommand Command = fg_ParseProgramCommandLine(CStr(Case.m_CommandLine.c_str()));
			EXPECT_EQ(Command.m_Action, Case.m_Action);
			EXPECT_EQ(fg_Std(Command.m_InstanceName), Case.m_Instance);
			EXPECT_EQ(Command.m_InstanceRefusal.f_IsEmpty(), Case.m_Fault.empty());
			if (!Case.m_Fault.empty())
				EXPECT_NE(fg_Std(Command.m_InstanceRefusal).find(": " + Case.m_Fault + ". "), std::string::npos) << fg_Std(Command.m_InstanceRefusal);
		}
	}

	TEST(ProgramEntry, ServiceNamesForAnInstance)
	{
		CServiceNames Names = fg_GetServiceNames(CStr("MyInst"));
		EXPECT_EQ(fg_Std(Names.m_ServiceName), "MyInst");
		EXPECT_EQ(fg_Std(Names.m_DisplayName), "Corvane Authorization Integration Services [MyInst]");
		EXPECT_EQ(fg_Std(Names.m_Description), "Manages Corvane authorization integration services");
		Names = fg_GetServiceNames(CStr());
		EXPECT_EQ(fg_Std(Names.m_ServiceName), "KVXAuthInt");
		EXPECT_EQ(fg_Std(Names.m_DisplayName), "Corvane Authorization Integration Services");
	}

	TEST(ProgramEntry, VersionText)
	{
		EXPECT_EQ(fg_Std(fg_GetProgramVersionText()), "7.1010");
	}

	// What the entry asks of the platform for each command line (the usage box included).
	TEST(ProgramEntry, Actions)
	{
		struct CCase
		{
			std::string m_CommandLine;
			std::vector<CAnswer> m_ControlResults;
			std::vector<std::string> m_Calls;
			int m_ExitCode;
		};
		CStr const UsageText = fg_GetUsageText(CStr());
		std::string const Usage = "box Command Line Options 0: " + fg_Std(UsageText);
		// On the console without the text's closing blank lines.
		std::string UsageLines = fg_Std(UsageText);
		while (UsageLines.back() == '\n')
			UsageLines.pop_back();
		std::string const Info = "info program";
		std::string const Fixed = "KVXAuthInt | Corvane Authorization Integration Services";
		std::string const AddBox = std::string("box Error 16: ") + mc_pAddFailed;
		std::string const RemoveBox = std::string("box Error 16: ") + mc_pRemoveFailed;
		CCase const Cases[] = {
			{"", {}, {Info, "print " + UsageLines, Usage}, 0},
			{"--help", {}, {Info, "print " + UsageLines, Usage}, 0},
			{" -bogus x ", {}, {Info, std::string("error ") + mc_pBadCommandLine + "-bogus x", "error " + UsageLines, Usage}, 2},
			{"-AddService MyInst", {}, {Info, "control 2 MyInst | Corvane Authorization Integration Services [MyInst]", "print scm says 2"}, 0},
			// Refused (a name in use): what the host said, the box, exit 1.
			{"-AddService", {false}, {Info, "control 2 " + Fixed, "print scm says 2", AddBox}, 1},
			{"-AddServiceIfNotAdded B", {false}, {Info, "control 4 B | Corvane Authorization Integration Services [B]", "print scm says 4", AddBox}, 1},
			{"-RemoveService", {}, {Info, "control 1 " + Fixed, "print scm says 1", "control 3 " + Fixed, "print scm says 3"}, 0},
			// A failed stop: no removal is attempted.
			{"-RemoveService", {false}, {Info, "control 1 " + Fixed, "print scm says 1", RemoveBox}, 1},
			{"-RemoveService", {true, false}, {Info, "control 1 " + Fixed, "print scm says 1", "control 3 " + Fixed, "print scm says 3", RemoveBox}, 1},
			// No such service: the stop's failure to open it is not shown; the removal says there is none.
			{"-RemoveService", {fg_Missing()}, {Info, "control 1 " + Fixed, "control 3 " + Fixed, "print scm says 3"}, 0},
			// Start and stop always print what the SCM reported; only a failure shows its box and exits 1.
			{"-StartService X", {false},
				{Info, "control 0 X | Corvane Authorization Integration Services [X]", "print scm says 0", std::string("box Error 16: ") + mc_pStartFailed}, 1},
			{"-StopService", {true}, {Info, "control 1 " + Fixed, "print scm says 1"}, 0},
			{"-StopService", {false}, {Info, "control 1 " + Fixed, "print scm says 1", std::string("box Error 16: ") + mc_pStopFailed}, 1},
			{"-StopService", {fg_Missing()}, {Info, "control 1 " + Fixed, "print scm says 1", std::string("box Error 16: ") + mc_pStopFailed}, 1},
			{"-Service Inst", {}, {Info, "info service", "dispatcher Inst"}, 0},
			{"-RunAsProgram Foo", {}, {Info, "program KVXAuthInt"}, 0},
		};
		std::vector<CCase> AllCases(std::begin(Cases), std::end(Cases));
		// A name that cannot be used as given: printed with the reason, its box (not for the service
		// manager's -Service), exit 1, and the service manager is asked nothing.
		std::string const Refused = "The instance name \"Sales-1\" cannot be used as given: it holds '-'. An instance name is made of letters (A-Z, "
									"a-z, and characters of code 127 and above) and digits (0-9), at most 211 of them, and is used whole. No service "
									"was touched.";
		for (char const *pSwitch : {"-AddServiceIfNotAdded", "-AddService", "-RemoveService", "-StartService", "-StopService"})
			AllCases.push_back({std::string(pSwitch) + " Sales-1", {}, {Info, "print " + Refused, "box Error 16: " + Refused}, 1});
		AllCases.push_back({"-Service Sales-1", {}, {Info, "print " + Refused}, 1});
		for (auto const &Case : AllCases)
		{
			SCOPED_TRACE(Case.m_CommandLine);
			CTestIntegration::ms_nCreated = CTestIntegration::ms_nDeleted = 0;
			CRecordingEnvironment Environment;
			Environment.m_ControlResults = Case.m_ControlResults;
			EXPECT_EQ(fg_RunProgram(CStr(Case.m_CommandLine.c_str()), Environment, &CTestIntegration::fs_Create, CIntegrationContext()), Case.m_ExitCode);
			EXPECT_EQ(Environment.m_Calls, Case.m_Calls);
			// Whatever ran, the integration is gone and the host with it.
			EXPECT_EQ(CTestIntegration::ms_nCreated, CTestIntegration::ms_nDeleted);
			EXPECT_EQ(CQEService::fs_GetService(), nullptr);
		}
	}

	// A service that starts (or runs already) while the settings file beside its program is missing or
	// does not parse, or its SDK library is not there, runs but cannot work: -StartService names each
	// one with the exit code of its own. The files are looked for beside the registered service's
	// program (the SCM's answer names it), not beside the program that runs the switch.
	TEST(ProgramEntry, StartServiceChecksTheServiceFiles)
	{
		enum EWhere
		{
			EWhere_ServiceFolder, // the SCM names a program in the folder with the files; this program is elsewhere
			EWhere_OwnFolder,     // the SCM's answer names no program: this program's folder
		};
		struct CCase
		{
			char const *m_pSettings; // null: no file
			bool m_bLibrary;
			bool m_bStarted;
			EWhere m_Where;
			int m_ExitCode;
			char const *m_pError; // the reader's error that follows the text; null: no such line
		} const Cases[] = {
			{"CorvaneHost srv\n", true, true, EWhere_ServiceFolder, 0, nullptr},
			{"CorvaneHost srv\n", true, true, EWhere_OwnFolder, 0, nullptr},
			{"", true, true, EWhere_ServiceFolder, 0, nullptr},
			// Values that do not read are warnings of the start-up report, not a start without settings.
			{"CorvanePort many\n", true, true, EWhere_ServiceFolder, 0, nullptr},
			{"CorvaneHost srv\n}\n", true, true, EWhere_ServiceFolder, 3, "AuthIntegrationSettings(2): No matching '{' found"},
			{nullptr, true, true, EWhere_ServiceFolder, 3, nullptr},
			{"CorvaneHost srv\n", false, true, EWhere_ServiceFolder, 3, nullptr},
			{nullptr, false, true, EWhere_OwnFolder, 3, nullptr},
			// A start that failed says that, not the files.
			{nullptr, false, false, EWhere_ServiceFolder, 1, nullptr},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(std::string(Case.m_pSettings ? Case.m_pSettings : "(none)") + (Case.m_bLibrary ? " library" : " no library")
				+ (Case.m_bStarted ? " started" : " not started") + (Case.m_Where == EWhere_OwnFolder ? " own folder" : " service folder"));
			NVelTest::CTempFolder Folder;
			NVelTest::CTempFolder Elsewhere;
			if (Case.m_pSettings)
			{
				ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf(mc_pSettingsFileName), Case.m_pSettings));
			}
			if (Case.m_bLibrary)
			{
				ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("KVXSdk.x64.dll"), "MZ"));
			}
			// Whatever this program's folder holds does not count for a service registered elsewhere.
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Elsewhere.f_WindowsOf(mc_pSettingsFileName), "CorvaneHost srv\n"));
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Elsewhere.f_WindowsOf("KVXSdk.x64.dll"), "MZ"));
			std::string const WindowsFolder(Folder.f_Windows().begin(), Folder.f_Windows().end());
			CIntegrationContext Context;
			CAnswer Answer(Case.m_bStarted);
			if (Case.m_Where == EWhere_ServiceFolder)
			{
				Context.m_ProgramFolder = CStr(Elsewhere.f_Framework().c_str());
				Answer.m_ProgramPath = WindowsFolder + "\\KVXAuthIntegration.exe";
			}
			else
				Context.m_ProgramFolder = CStr(Folder.f_Framework().c_str());
			CRecordingEnvironment Environment;
			Environment.m_ControlResults = {Answer};
			EXPECT_EQ(fg_RunProgram(CStr("-StartService"), Environment, &CTestIntegration::fs_Create, Context), Case.m_ExitCode);
			std::vector<std::string> Calls = {"info program", "control 0 KVXAuthInt | Corvane Authorization Integration Services", "print scm says 0"};
			if (!Case.m_bStarted)
				Calls.push_back(std::string("box Error 16: ") + mc_pStartFailed);
			else
			{
				if (Case.m_pError)
					Calls.push_back(std::string("print ") + mc_pRunsWithoutSettings + Case.m_pError);
				else if (!Case.m_pSettings)
					Calls.push_back("print The service runs without settings: there is no settings file " + WindowsFolder
						+ "\\AuthIntegrationSettings. It reads the file as soon as it is there; until then every setting takes its default, and it "
						  "synchronises nothing and answers no login.");
				if (!Case.m_bLibrary)
					Calls.push_back("print The service cannot reach the server: there is no SDK library KVXSdk.x64.dll beside its program in "
						+ WindowsFolder + ". It loads the library at its next attempt to log in once it is there.");
			}
			EXPECT_EQ(Environment.m_Calls, Calls);
		}
	}

	// The usage names every switch, the instance name, where the settings file is read and the exit
	// codes, and says that -RunAsProgram runs in the foreground.
	TEST(ProgramEntry, UsageTellsWhatEachCommandNeeds)
	{
		std::string const Usage = fg_Std(fg_GetUsageText(CStr("C:/Program Files/KVX")));
		for (char const *pNeeded : {"-AddService [name]", "-AddServiceIfNotAdded [name]", "-RemoveService [name]", "-StartService [name]",
				 "-StopService [name]", "-RunAsProgram", "-Service [name]", "foreground", "name: an instance", "at most 211 of them,\nused whole",
				 "  C:\\Program Files\\KVX\\AuthIntegrationSettings\n", "Exit codes: 0 done; 1 ", "2 no option recognised", "3 (-StartService)"})
			EXPECT_NE(Usage.find(pNeeded), std::string::npos) << pNeeded;
		EXPECT_EQ(Usage.find("background"), std::string::npos);
		// On a console (tab stops every 8 columns) no line is wider than 80 columns but the settings path.
		size_t LineStart = 0;
		for (size_t Position = 0; Position <= Usage.size(); ++Position)
		{
			if (Position < Usage.size() && Usage[Position] != '\n')
				continue;
			std::string Line = Usage.substr(LineStart, Position - LineStart);
			size_t Column = 0;
			for (char Char : Line)
				Column = Char == '\t' ? (Column / 8 + 1) * 8 : Column + 1;
			if (Line.find("C:\\") == std::string::npos)
				EXPECT_LE(Column, 80u) << Line;
			LineStart = Position + 1;
		}
	}

	// The service's four operations on the integration object.
	TEST(IntegrationService, StartPauseResumeStop)
	{
		CTestIntegration::ms_nCreated = CTestIntegration::ms_nDeleted = CTestIntegration::ms_nRuns = 0;
		CVXAuthIntegration_Service Service(&CTestIntegration::fs_Create, CIntegrationContext());
		EXPECT_EQ(fg_Std(CQEService::fs_GetServiceName()), "KVXAuthInt");

		// Pause and resume without an object do nothing.
		Service.f_Pause();
		Service.f_Resume();
		EXPECT_EQ(Service.f_GetIntegration(), nullptr);

		EXPECT_TRUE(Service.f_Start());
		CIntegrationObject *pIntegration = Service.f_GetIntegration();
		ASSERT_NE(pIntegration, nullptr);
		EXPECT_EQ(pIntegration->f_GetState(), NVel::NThread::CThread::EState_Running);

		// Resume of a running worker changes nothing; pause ends it; resume starts it again.
		Service.f_Resume();
		Service.f_Pause();
		EXPECT_EQ(pIntegration->f_GetState(), NVel::NThread::CThread::EState_Ended);
		Service.f_Pause();
		Service.f_Resume();
		EXPECT_EQ(pIntegration->f_GetState(), NVel::NThread::CThread::EState_Running);
		EXPECT_EQ(Service.f_GetIntegration(), pIntegration) << "the object survives a pause";

		// A second start keeps the object.
		EXPECT_TRUE(Service.f_Start());
		EXPECT_EQ(Service.f_GetIntegration(), pIntegration);
		EXPECT_EQ(CTestIntegration::ms_nCreated, 1);

		Service.f_Stop();
		EXPECT_EQ(Service.f_GetIntegration(), nullptr);
		EXPECT_EQ(CTestIntegration::ms_nDeleted, 1);
		EXPECT_EQ(__atomic_load_n(&CTestIntegration::ms_nRuns, __ATOMIC_SEQ_CST), 2);
	}

	// A stop the host finds overdue: the object whose worker hangs logs it, and is deleted only after
	// its worker has ended. Once the object is gone the note has nobody to tell.
	TEST(IntegrationService, OverdueStopIsLoggedByTheStoppingObject)
	{
		CTestIntegration::ms_nCreated = CTestIntegration::ms_nDeleted = CTestIntegration::ms_nRuns = 0;
		CTestIntegration::ms_hHold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		CVXAuthIntegration_Service Service(&CTestIntegration::fs_Create, CIntegrationContext());
		Service.f_Start();
		auto *pIntegration = static_cast<CTestIntegration *>(Service.f_GetIntegration());
		std::thread Stop([&] { Service.f_Stop(); });
		while (pIntegration->f_GetState() != NVel::NThread::CThread::EState_StopRequested)
			Sleep(5);
		Service.f_OnStopOverdue(61500);
		EXPECT_EQ(pIntegration->m_OverdueText,
			"The integration did not stop within 61 seconds of the stop request; the service reports itself stopped and ends its process.");
		EXPECT_EQ(CTestIntegration::ms_nDeleted, 0);

		SetEvent(CTestIntegration::ms_hHold);
		Stop.join();
		EXPECT_EQ(CTestIntegration::ms_nDeleted, 1);
		Service.f_OnStopOverdue(61500);
		CloseHandle(CTestIntegration::ms_hHold);
		CTestIntegration::ms_hHold = nullptr;
	}
}
