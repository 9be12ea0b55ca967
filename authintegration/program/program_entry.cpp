#include "authintegration/program/program_entry.h"

#include <windows.h>

#include <cstring>

#include "appobjects/service/service.h"
#include "authintegration/program/service.h"
#include "authintegration/settings/settings.h"
#include "sdk/session/sdk_session.h"
#include "vel/core/system/system.h"
#include "vel/storage/file.h"
#include "vel/runtime/system/std_handle.h"
#include "vel/format/format.h"
#include "vel/str/mstr.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	namespace
	{
		struct CSwitch
		{
			char const *m_pText;
			EProgramAction m_Action;
			bool m_bReadsInstance;
		};

		// Tested in this order: "-AddServiceIfNotAdded" must be found before "-AddService", which it contains.
		constexpr CSwitch mc_Switches[] = {
			{"-AddServiceIfNotAdded", EProgramAction_AddServiceIfNotAdded, true},
			{"-AddService", EProgramAction_AddService, true},
			{"-RemoveService", EProgramAction_RemoveService, true},
			{"-StartService", EProgramAction_StartService, true},
			{"-StopService", EProgramAction_StopService, true},
			{"-RunAsProgram", EProgramAction_RunAsProgram, false},
			{"-Service", EProgramAction_Service, true},
		};

		// Asked for the usage: the command line is one of these, ignoring case and surrounding blanks.
		constexpr char const *mc_pHelpRequests[] = {"--help", "-help", "-h", "-?", "/?", "/h", "/help"};

		bool fg_IsBlank(char _Char) noexcept
		{
			return _Char == ' ' || _Char == '\t' || _Char == '\r' || _Char == '\n';
		}

		// The text without leading and trailing blanks.
		CStr fg_TrimBlanks(char const *_pText)
		{
			while (fg_IsBlank(*_pText))
				++_pText;
			char const *pEnd = _pText + strlen(_pText);
			while (pEnd > _pText && fg_IsBlank(pEnd[-1]))
				--pEnd;
			CStr Text;
			Text.f_AddStr(_pText, NVel::mint(pEnd - _pText), NVel::NStr::EStrType_OneUnit);
			return Text;
		}

		template <typename... tp_CArgs>
		CStr fg_FormatLine(char const *_pPattern, tp_CArgs const &...p_Args)
		{
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(_pPattern);
			(Format.f_AddArgument(p_Args), ...);
			return Format.f_GetStr();
		}
	}

	// Lines separated by "\n", the columns by tabs (a console's tab stops every 8 columns put the
	// descriptions at column 24); no line is wider than 80 columns on a console but the folder's. The
	// message box shows the same text.
	char const *const mc_pUsageText = "Command line options:\n"
									  "\n"
									  "-AddService [name]\tAdds this program to the system as a service; a\n"
									  "\t\t\tservice of that name that exists already is left as\n"
									  "\t\t\tit is (the command says whose it is).\n"
									  "-AddServiceIfNotAdded [name]\n"
									  "\t\t\tAdds it, or points the existing service of that\n"
									  "\t\t\tname at this program.\n"
									  "-RemoveService [name]\tStops the service and removes it.\n"
									  "-StartService [name]\tStarts the service and checks its settings file\n"
									  "\t\t\tand SDK library.\n"
									  "-StopService [name]\tStops the service.\n"
									  "-RunAsProgram\t\tRuns the program in the foreground as a usual\n"
									  "\t\t\tWindows program (tray icon: Pause, Resume, Quit).\n"
									  "-Service [name]\t\tStarts the program as a service. Only used by the\n"
									  "\t\t\tsystem.\n"
									  "\n"
									  "name: an instance, a service of its own beside the others: letters\n"
									  "(A-Z, a-z, code 127 and above) and digits only, at most {} of them,\n"
									  "used whole (any other character refuses the command); without it the\n"
									  "service is KVXAuthInt.\n"
									  "\n"
									  "The service reads its settings from the file AuthIntegrationSettings\n"
									  "in its program's folder, here:\n"
									  "  {}\n"
									  "\n"
									  "Exit codes: 0 done; 1 the service is not as asked (the reason is\n"
									  "printed); 2 no option recognised; 3 (-StartService) the service runs\n"
									  "but cannot work yet: its settings file is missing or does not parse,\n"
									  "or the SDK library KVXSdk.x64.dll is not beside its program.\n"
									  "\n";

	CStr fg_GetUsageText(CStr const &_ProgramFolder)
	{
		CStr SettingsPath = fg_DisplayPath(fg_GetSettingsPath(_ProgramFolder));
		NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(mc_pUsageText);
		Format.f_AddArgument(mc_MaxInstanceNameLength);
		Format.f_AddArgument(SettingsPath);
		return Format.f_GetStr();
	}

	CStr fg_DisplayPath(CStr const &_Path)
	{
		CStr Path;
		for (char const *pChar = _Path.f_GetStr(); *pChar; ++pChar)
		{
			char Char = *pChar == '/' ? '\\' : *pChar;
			Path.f_AddStr(&Char, 1, NVel::NStr::EStrType_OneUnit);
		}
		return Path;
	}

	CProgramCommand fg_ParseProgramCommandLine(CStr const &_CommandLine)
	{
		CProgramCommand Command;
		char const *pText = _CommandLine.f_GetStr();
		for (CSwitch const &Switch : mc_Switches)
		{
			// A switch starts a word: the same text inside another word ("Sales-StopService", an instance
			// name) is no command.
			char const *pFound = strstr(pText, Switch.m_pText);
			while (pFound && pFound != pText && !fg_IsBlank(pFound[-1]) && pFound[-1] != '"')
				pFound = strstr(pFound + 1, Switch.m_pText);
			if (!pFound)
				continue;
			Command.m_Action = Switch.m_Action;
			if (Switch.m_bReadsInstance)
			{
				CInstanceName Instance = fg_ReadInstanceName(pFound + strlen(Switch.m_pText));
				Command.m_InstanceName = Instance.m_Name;
				Command.m_InstanceRefusal = Instance.m_Refusal;
			}
			return Command;
		}
		CStr Rest = fg_TrimBlanks(pText);
		if (Rest.f_IsEmpty())
			return Command;
		for (char const *pHelp : mc_pHelpRequests)
		{
			if (NVel::NStr::fg_StrCmpNoCase(Rest.f_GetStr(), pHelp) == 0)
				return Command;
		}
		Command.m_Action = EProgramAction_BadCommandLine;
		return Command;
	}

	namespace
	{
		// The folder of the registered service's program (whose files it reads), else this program's.
		CStr fg_ServiceFolder(CQEService::CControlResult const &_Result, CStr const &_OwnFolder)
		{
			if (_Result.m_ProgramPath.f_IsEmpty())
				return _OwnFolder;
			NVel::NStr::CWStr Folder = CQEService::fs_FolderOfProgram(NVel::NStr::CMStr(_Result.m_ProgramPath).f_GetWStrUTF16());
			if (Folder.f_IsEmpty())
				return _OwnFolder;
			return NVel::NStr::CMStr(Folder).f_GetStrEncoded(false, true);
		}

		// What a started service needs beside its program; each one missing is said. True when nothing is.
		bool fg_CheckServiceFiles(CStr const &_ServiceFolder, CProgramEnvironment &_Environment)
		{
			bool bComplete = true;
			// The service reads the same file at its start: one that is missing or does not parse leaves it idle.
			CStr SettingsPath = fg_GetSettingsPath(_ServiceFolder);
			CSettingsReadResult Settings = fg_ReadSettingsFile(SettingsPath);
			if (!Settings.m_bParsed)
			{
				_Environment.f_Print(CStr(mc_pRunsWithoutSettings) + Settings.m_Error);
				bComplete = false;
			}
			else if (!Settings.m_Settings.m_bFileFound)
			{
				CStr Shown = fg_DisplayPath(SettingsPath);
				_Environment.f_Print(fg_FormatLine(mc_pNoSettingsFile, Shown));
				bComplete = false;
			}
			// The service loads the library by its bare name, which finds the one beside its program first.
			CStr LibraryPath = _ServiceFolder + "/" + KVXSdk::mc_pSdkLibraryName;
			if (!NVel::NFile::CFile::fs_FileExists(LibraryPath, 0x20))
			{
				CStr Name(KVXSdk::mc_pSdkLibraryName);
				CStr Folder = fg_DisplayPath(_ServiceFolder);
				_Environment.f_Print(fg_FormatLine(mc_pNoSdkLibrary, Name, Folder));
				bComplete = false;
			}
			return bComplete;
		}
	}

	int fg_RunProgram(CStr const &_CommandLine, CProgramEnvironment &_Environment, FIntegrationFactory _fFactory, CIntegrationContext const &_Context)
	{
		CVXAuthIntegration_Service Service(_fFactory, _Context);
		CStr DisplayName(CVXAuthIntegration_Service::mc_pDisplayName);
		CStr Contact(mc_pSupportContact);
		_Environment.f_SetApplicationInfo(DisplayName, Contact, false);

		CProgramCommand Command = fg_ParseProgramCommandLine(_CommandLine);
		if (!Command.m_InstanceRefusal.f_IsEmpty())
		{
			// Nothing is asked of the service manager: a name taken otherwise than whole may be another
			// installation's service.
			_Environment.f_Print(Command.m_InstanceRefusal);
			if (Command.m_Action != EProgramAction_Service)
				_Environment.f_MessageBox(Command.m_InstanceRefusal, CStr(mc_pErrorCaption), mc_MessageBoxError);
			return mc_ExitNotDone;
		}
		if (!Command.m_InstanceName.f_IsEmpty())
		{
			CServiceNames Names = fg_GetServiceNames(Command.m_InstanceName);
			CQEService::fs_SetServiceNames(Names.m_ServiceName, Names.m_DisplayName, Names.m_Description, CQEService::CDependencies());
		}

		int ExitCode = mc_ExitDone;
		// Prints what the operation did; a failure also gets its box and the exit code.
		auto fReport = [&](CQEService::CControlResult const &_Result, char const *_pFailure) {
			if (!_Result.m_Text.f_IsEmpty())
				_Environment.f_Print(_Result.m_Text);
			if (_Result.m_bDone)
				return true;
			if (_Result.m_Text.f_IsEmpty())
				_Environment.f_Print(CStr(_pFailure));
			_Environment.f_MessageBox(CStr(_pFailure), CStr(mc_pErrorCaption), mc_MessageBoxError);
			ExitCode = mc_ExitNotDone;
			return false;
		};
		auto fControl = [&](int32_t _Operation, char const *_pFailure) {
			CQEService::CControlResult Result = _Environment.f_ServiceControl(_Operation);
			fReport(Result, _pFailure);
			return Result;
		};

		switch (Command.m_Action)
		{
		case EProgramAction_AddServiceIfNotAdded:
			fControl(CQEService::EServiceControl_AddIfNotAdded, mc_pAddFailed);
			break;
		case EProgramAction_AddService:
			fControl(CQEService::EServiceControl_Add, mc_pAddFailed);
			break;
		case EProgramAction_RemoveService:
		{
			// A service that is not there is removed already: the removal says so, the stop's failure to
			// open it is no news.
			CQEService::CControlResult Stop = _Environment.f_ServiceControl(CQEService::EServiceControl_Stop);
			if (Stop.m_bMissing || fReport(Stop, mc_pRemoveFailed))
				fControl(CQEService::EServiceControl_Remove, mc_pRemoveFailed);
			break;
		}
		case EProgramAction_StartService:
		{
			CQEService::CControlResult Result = fControl(CQEService::EServiceControl_Start, mc_pStartFailed);
			if (Result.m_bDone && !fg_CheckServiceFiles(fg_ServiceFolder(Result, _Context.m_ProgramFolder), _Environment))
				ExitCode = mc_ExitRunsWithoutSettings;
			break;
		}
		case EProgramAction_StopService:
			fControl(CQEService::EServiceControl_Stop, mc_pStopFailed);
			break;
		case EProgramAction_RunAsProgram:
			_Environment.f_RunAsProgram(Service);
			Service.f_DeleteIntegration();
			break;
		case EProgramAction_Service:
			_Environment.f_SetApplicationInfo(DisplayName, Contact, true);
			_Environment.f_RunServiceDispatcher();
			break;
		case EProgramAction_Usage:
		{
			CStr Usage = fg_GetUsageText(_Context.m_ProgramFolder);
			_Environment.f_Print(fg_TrimBlanks(Usage.f_GetStr()));
			_Environment.f_MessageBox(Usage, CStr(mc_pUsageCaption), mc_MessageBoxPlain);
			break;
		}
		case EProgramAction_BadCommandLine:
		{
			CStr Usage = fg_GetUsageText(_Context.m_ProgramFolder);
			_Environment.f_PrintError(CStr(mc_pBadCommandLine) + fg_TrimBlanks(_CommandLine.f_GetStr()));
			_Environment.f_PrintError(fg_TrimBlanks(Usage.f_GetStr()));
			_Environment.f_MessageBox(Usage, CStr(mc_pUsageCaption), mc_MessageBoxPlain);
			ExitCode = mc_ExitBadCommandLine;
			break;
		}
		}
		Service.f_DeleteIntegration();
		return ExitCode;
	}

	void CWindowsProgramEnvironment::f_SetApplicationInfo(CStr const &_Name, CStr const &_Contact, bool _bService)
	{
		if (NVel::CSystem *pSystem = NVel::fg_GetSystem())
			pSystem->f_SetApplicationInfo(_Name, _Contact, _bService ? 1 : 0);
	}

	CQEService::CControlResult CWindowsProgramEnvironment::f_ServiceControl(int32_t _Operation)
	{
		return CQEService::fs_ServiceControlResult(_Operation);
	}

	void CWindowsProgramEnvironment::f_Print(CStr const &_Line)
	{
		NVel::NSys::fg_WriteToStdHandle(NVel::NStr::CStrNonTracked((_Line + "\n").f_GetStr()), STD_OUTPUT_HANDLE);
	}

	void CWindowsProgramEnvironment::f_PrintError(CStr const &_Line)
	{
		NVel::NSys::fg_WriteToStdHandle(NVel::NStr::CStrNonTracked((_Line + "\n").f_GetStr()), STD_ERROR_HANDLE);
	}

	void CWindowsProgramEnvironment::f_MessageBox(CStr const &_Text, CStr const &_Caption, uint32_t _Flags)
	{
		MessageBoxA(nullptr, _Text.f_GetStr(), _Caption.f_GetStr(), _Flags);
	}

	void CWindowsProgramEnvironment::f_RunAsProgram(CVXAuthIntegration_Service &_Service)
	{
		_Service.f_Start();
		if (CIntegrationObject *pIntegration = _Service.f_GetIntegration())
			pIntegration->f_SetRunAsProgram(true);
		HICON hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(CQEService::mc_ProgramIconResource));
		CQEService::fs_CreateReportWindow(hIcon);
		CQEService::fs_RunProgramLoop();
	}

	void CWindowsProgramEnvironment::f_RunServiceDispatcher()
	{
		auto ServiceName = NVel::NStr::CMStr(CQEService::fs_GetServiceName()).f_GetWStrUTF16();
		SERVICE_TABLE_ENTRYW Table[2] = {};
		Table[0].lpServiceName = const_cast<wchar_t *>(ServiceName.f_GetStr());
		Table[0].lpServiceProc = &CQEService::fs_ServiceMain;
		StartServiceCtrlDispatcherW(Table);
	}
}
