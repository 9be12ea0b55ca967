#include "authintegration/program/program_entry.h"

#include <windows.h>

#include <cstring>

#include "appobjects/service/service.h"
#include "authintegration/program/service.h"
#include "authintegration/settings/settings.h"
#include "vel/core/system/system.h"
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

		bool fg_IsInstanceChar(char _Char) noexcept
		{
			uint8_t Char = uint8_t(_Char);
			return (Char >= 'a' && Char <= 'z') || (Char >= 'A' && Char <= 'Z') || (Char >= '0' && Char <= '9') || Char >= 127;
		}
	}

	// Fixed text: lines separated by "\n", the columns by tabs; it names the fixed service name even
	// when an instance name is in use.
	char const *const mc_pUsageText = "Command line options:\n"
									  "\n"
									  "-AddService\t\tAdds the current executable to the system as a service.\n"
									  "-RemoveService\t\tRemoves the program from the system service list.\n"
									  "-StartService\t\tAttempts to start the KVXAuthInt service.\n"
									  "-StopService\t\tAttempts to stop the KVXAuthInt service.\n"
									  "-RunAsProgram\t\tRuns the server as a usual windows program in the background.\n"
									  "-Service\t\t\tStarts the program as a service. Only used by the system.\n"
									  "\n";

	CStr fg_ReadInstanceName(char const *_pText)
	{
		while (*_pText == ' ')
			++_pText;
		if (*_pText == '-')
			return CStr();
		char const *pEnd = _pText;
		while (*pEnd && fg_IsInstanceChar(*pEnd))
			++pEnd;
		CStr Name;
		if (pEnd != _pText)
			Name.f_AddStr(_pText, NVel::mint(pEnd - _pText), NVel::NStr::EStrType_OneUnit);
		return Name;
	}

	CProgramCommand fg_ParseProgramCommandLine(CStr const &_CommandLine)
	{
		CProgramCommand Command;
		char const *pText = _CommandLine.f_GetStr();
		for (CSwitch const &Switch : mc_Switches)
		{
			char const *pFound = strstr(pText, Switch.m_pText);
			if (!pFound)
				continue;
			Command.m_Action = Switch.m_Action;
			if (Switch.m_bReadsInstance)
				Command.m_InstanceName = fg_ReadInstanceName(pFound + strlen(Switch.m_pText));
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

	CServiceNames fg_GetServiceNames(CStr const &_InstanceName)
	{
		CServiceNames Names;
		Names.m_Description = CStr(CVXAuthIntegration_Service::mc_pDescription);
		if (_InstanceName.f_IsEmpty())
		{
			Names.m_ServiceName = CStr(CVXAuthIntegration_Service::mc_pServiceName);
			Names.m_DisplayName = CStr(CVXAuthIntegration_Service::mc_pDisplayName);
			return Names;
		}
		Names.m_ServiceName = _InstanceName;
		NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(" [{}]");
		Format.f_AddArgument(_InstanceName);
		Names.m_DisplayName = CStr(CVXAuthIntegration_Service::mc_pDisplayName) + Format.f_GetStr();
		return Names;
	}

	int fg_RunProgram(CStr const &_CommandLine, CProgramEnvironment &_Environment, FIntegrationFactory _fFactory, CIntegrationContext const &_Context)
	{
		CVXAuthIntegration_Service Service(_fFactory, _Context);
		CStr DisplayName(CVXAuthIntegration_Service::mc_pDisplayName);
		CStr Contact(mc_pSupportContact);
		_Environment.f_SetApplicationInfo(DisplayName, Contact, false);

		CProgramCommand Command = fg_ParseProgramCommandLine(_CommandLine);
		if (!Command.m_InstanceName.f_IsEmpty())
		{
			CServiceNames Names = fg_GetServiceNames(Command.m_InstanceName);
			CQEService::fs_SetServiceNames(Names.m_ServiceName, Names.m_DisplayName, Names.m_Description, CQEService::CDependencies());
		}

		int ExitCode = mc_ExitDone;
		auto fControl = [&](int32_t _Operation, char const *_pFailure) {
			CQEService::CControlResult Result = _Environment.f_ServiceControl(_Operation);
			if (!Result.m_Text.f_IsEmpty())
				_Environment.f_Print(Result.m_Text);
			if (Result.m_bDone)
				return true;
			if (Result.m_Text.f_IsEmpty())
				_Environment.f_Print(CStr(_pFailure));
			_Environment.f_MessageBox(CStr(_pFailure), CStr(mc_pErrorCaption), mc_MessageBoxError);
			ExitCode = mc_ExitNotDone;
			return false;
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
			if (fControl(CQEService::EServiceControl_Stop, mc_pRemoveFailed))
				fControl(CQEService::EServiceControl_Remove, mc_pRemoveFailed);
			break;
		case EProgramAction_StartService:
			if (fControl(CQEService::EServiceControl_Start, mc_pStartFailed))
			{
				// The service reads the same file at its start: one that does not parse leaves it idle.
				CSettingsReadResult Settings = fg_ReadSettingsFile(fg_GetSettingsPath(_Context.m_ProgramFolder));
				if (!Settings.m_bParsed)
				{
					_Environment.f_Print(CStr(mc_pRunsWithoutSettings) + Settings.m_Error);
					ExitCode = mc_ExitRunsWithoutSettings;
				}
			}
			break;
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
			_Environment.f_Print(fg_TrimBlanks(mc_pUsageText));
			_Environment.f_MessageBox(CStr(mc_pUsageText), CStr(mc_pUsageCaption), mc_MessageBoxPlain);
			break;
		case EProgramAction_BadCommandLine:
			_Environment.f_PrintError(CStr(mc_pBadCommandLine) + fg_TrimBlanks(_CommandLine.f_GetStr()));
			_Environment.f_PrintError(fg_TrimBlanks(mc_pUsageText));
			_Environment.f_MessageBox(CStr(mc_pUsageText), CStr(mc_pUsageCaption), mc_MessageBoxPlain);
			ExitCode = mc_ExitBadCommandLine;
			break;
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
