#pragma once

// The program entry behind WinMain: it finds the first switch of the command line, reads the
// instance name after it, renames the service host for that instance, and installs, removes, starts
// or stops the service, runs as the service, runs as a program with a tray icon, or shows the usage.
//
// The entry reaches the platform only through CProgramEnvironment, so the command-line cases run in
// a test with a recording environment (and the usage box is a recorded call, not a dialog).
//
// The service-control switches print what they did on standard output: what the SCM reported and
// what happened, line by line (an add refused because the name is in use names the folder the
// existing service's program runs from), and the program's exit code says whether the service is as
// asked: mc_ExitDone or mc_ExitNotDone. A failure also shows its message box. A service that runs
// after -StartService but cannot work yet, because the settings file beside its program (the folder
// the SCM registration names, not this program's) is missing or does not parse, or the SDK library
// is not beside it, runs waiting for them: the start names each one missing and exits
// mc_ExitRunsWithoutSettings. -RemoveService of a service that is not there says so and is done.
//
// An instance name the service cannot use as given (instance_name.h) refuses its command before the
// service manager is asked anything: the reason is printed, with its message box except for -Service
// (the service manager's, run without a desktop), and the exit code is mc_ExitNotDone.
//
// The usage box is invisible without a desktop, so the usage also goes to the console: on standard
// output for an empty command line or a request for help (exit mc_ExitDone), on standard error after
// a line naming the text for a command line that holds no switch (exit mc_ExitBadCommandLine).

#include <cstdint>

#include "appobjects/service/service.h"
#include "authintegration/program/instance_name.h"
#include "authintegration/program/integration_object.h"
#include "vel/str/str.h"

class CVXAuthIntegration_Service;

namespace NAuthIntegration
{
	enum EProgramAction : int32_t
	{
		EProgramAction_AddServiceIfNotAdded,
		EProgramAction_AddService,
		EProgramAction_RemoveService,
		EProgramAction_StartService,
		EProgramAction_StopService,
		EProgramAction_RunAsProgram,
		EProgramAction_Service,
		// An empty command line or a request for help ("--help", "-h", "/?", ...).
		EProgramAction_Usage,
		// Text that holds no switch.
		EProgramAction_BadCommandLine,
	};

	struct CProgramCommand
	{
		EProgramAction m_Action = EProgramAction_Usage;
		// Empty: none was given (or the switch reads none).
		CStr m_InstanceName;
		// Not empty: the text after the switch is no instance name the service can use as given
		// (instance_name.h); the command is refused with this message and touches no service.
		CStr m_InstanceRefusal;
	};

	// The first switch found (anywhere in the text where a word starts: at its start or after a blank or
	// a double quote; case counts; in the switch table's order) and the instance name after it; without a
	// switch, the usage for nothing or a request for help and a bad command line for anything else.
	CProgramCommand fg_ParseProgramCommandLine(CStr const &_CommandLine);

	// The usage with the longest instance name and the settings file's place for a program folder (the
	// two "{}" of mc_pUsageText).
	CStr fg_GetUsageText(CStr const &_ProgramFolder);
	extern char const *const mc_pUsageText;
	// A path with backslashes, as Windows shows it.
	CStr fg_DisplayPath(CStr const &_Path);

	// Fixed texts.
	inline constexpr char mc_pUsageCaption[] = "Command Line Options";
	inline constexpr char mc_pErrorCaption[] = "Error";
	inline constexpr char mc_pAddFailed[] =
		"Failed to add service. Make sure that the service is not running and that no service manager is open";
	inline constexpr char mc_pRemoveFailed[] =
		"Failed to delete service. Make sure that the service is not running and that no service manager is open";
	inline constexpr char mc_pStartFailed[] = "Failed to start service.";
	inline constexpr char mc_pStopFailed[] = "Failed to stop service.";
	// Followed by the command line as given.
	inline constexpr char mc_pBadCommandLine[] = "No command line option was recognised in: ";
	inline constexpr char mc_pSupportContact[] = "support@localhost";
	// MessageBox flags: error icon for failures, none for the usage.
	inline constexpr uint32_t mc_MessageBoxError = 0x10;
	inline constexpr uint32_t mc_MessageBoxPlain = 0;
	// The program's exit codes.
	inline constexpr int mc_ExitDone = 0;
	inline constexpr int mc_ExitNotDone = 1;
	inline constexpr int mc_ExitBadCommandLine = 2;
	inline constexpr int mc_ExitRunsWithoutSettings = 3;
	// The settings file's path.
	inline constexpr char mc_pNoSettingsFile[] = "The service runs without settings: there is no settings file {}. It reads the file as soon "
												 "as it is there; until then every setting takes its default, and it synchronises nothing "
												 "and answers no login.";
	// The library's name and the folder.
	inline constexpr char mc_pNoSdkLibrary[] = "The service cannot reach the server: there is no SDK library {} beside its program in {}. "
											   "It loads the library at its next attempt to log in once it is there.";
	// Followed by the reader's error (file, line, reason).
	inline constexpr char mc_pRunsWithoutSettings[] = "The service runs without settings: its settings file cannot be read. It reads the file "
													  "again as soon as it changes; until then it synchronises nothing and answers no login. ";

	class CProgramEnvironment
	{
	public:
		virtual ~CProgramEnvironment() = default;
		// The runtime's application name, support contact and service flag.
		virtual void f_SetApplicationInfo(CStr const &_Name, CStr const &_Contact, bool _bService) = 0;
		// CQEService::fs_ServiceControlResult.
		virtual CQEService::CControlResult f_ServiceControl(int32_t _Operation) = 0;
		virtual void f_MessageBox(CStr const &_Text, CStr const &_Caption, uint32_t _Flags) = 0;
		// A line on standard output.
		virtual void f_Print(CStr const &_Line) = 0;
		// A line on standard error.
		virtual void f_PrintError(CStr const &_Line) = 0;
		// Start, run-as-program flag, tray window and message loop; the entry deletes the integration.
		virtual void f_RunAsProgram(CVXAuthIntegration_Service &_Service) = 0;
		// The service control dispatcher with the host's current service name; returns when stopped.
		virtual void f_RunServiceDispatcher() = 0;
	};

	// The real platform: the SCM, MessageBoxA, the tray window with icon resource 101, the dispatcher.
	class CWindowsProgramEnvironment final : public CProgramEnvironment
	{
	public:
		void f_SetApplicationInfo(CStr const &_Name, CStr const &_Contact, bool _bService) override;
		CQEService::CControlResult f_ServiceControl(int32_t _Operation) override;
		void f_MessageBox(CStr const &_Text, CStr const &_Caption, uint32_t _Flags) override;
		void f_Print(CStr const &_Line) override;
		void f_PrintError(CStr const &_Line) override;
		void f_RunAsProgram(CVXAuthIntegration_Service &_Service) override;
		void f_RunServiceDispatcher() override;
	};

	// WinMain's work; returns the exit code (mc_ExitDone unless a service-control switch failed or no
	// switch was recognised).
	int fg_RunProgram(CStr const &_CommandLine, CProgramEnvironment &_Environment, FIntegrationFactory _fFactory, CIntegrationContext const &_Context);
}
