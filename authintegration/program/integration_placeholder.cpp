#include "authintegration/program/integration_placeholder.h"

#include <windows.h>

#include "authintegration/program/version.h"
#include "vel/core/system/logger.h"
#include "vel/core/system/system.h"
#include "vel/format/format.h"
#include "vel/runtime/system/computer_name.h"
#include "vel/runtime/system/std_handle.h"

namespace NAuthIntegration
{
	namespace
	{
		// Message texts.
		constexpr char mc_pStarting[] = "Corvane Auth Integration {} starting up on '{}'.";
		constexpr char mc_pParseFailed[] = "An exception occurred parsing settings file. The exception was:\r\n\r\n{}\r\n";
		constexpr char mc_pRetrying[] = "The settings file is read again as soon as it changes.";
		constexpr char mc_pParsedNow[] = "The settings file parses now.";
		constexpr char mc_pStopped[] = "The integration has stopped.";

		bool fg_IsTrailing(char _Char) noexcept
		{
			return _Char == ' ' || _Char == '\b' || _Char == '\t' || _Char == '\n' || _Char == '\r';
		}
	}

	CIntegrationPlaceholder::CIntegrationPlaceholder(CIntegrationContext const &_Context)
		: m_Context(_Context)
		, m_Settings(fg_GetSettingsPath(_Context.m_ProgramFolder))
	{
	}

	CIntegrationPlaceholder::~CIntegrationPlaceholder()
	{
		f_Stop(true);
	}

	CIntegrationObject *CIntegrationPlaceholder::fs_Create(CIntegrationContext const &_Context)
	{
		return new CIntegrationPlaceholder(_Context);
	}

	NVel::NStr::CStr CIntegrationPlaceholder::f_GetThreadName()
	{
		return CStr(mc_pThreadName);
	}

	char const *CIntegrationPlaceholder::f_GetThreadNameText()
	{
		return mc_pThreadName;
	}

	CStr CIntegrationPlaceholder::fs_MakeLogLine(CStr const &_Text)
	{
		SYSTEMTIME Now;
		GetLocalTime(&Now);
		char Stamp[40];
		snprintf(Stamp, sizeof(Stamp), "%04u-%02u-%02u %02u:%02u:%02u.%03u: ", Now.wYear, Now.wMonth, Now.wDay, Now.wHour, Now.wMinute, Now.wSecond,
			Now.wMilliseconds);
		NVel::mint Length = _Text.f_GetLen();
		char const *pText = _Text.f_GetStr();
		while (Length > 0 && fg_IsTrailing(pText[Length - 1]))
			--Length;
		return CStr(Stamp) + _Text.f_Left(Length) + "\r\n";
	}

	void CIntegrationPlaceholder::fp_Log(CStr const &_Text)
	{
		CStr Line = fs_MakeLogLine(_Text);
		if (NVel::CSystem *pSystem = NVel::fg_GetSystem())
		{
			if (NVel::NLog::CLogger *pLogger = pSystem->f_GetLogger())
				pLogger->f_Log(NVel::NLog::ELogLevel_Info, NVel::NLog::CLogStr(Line), {__FILE__, __LINE__});
		}
		NVel::NThread::TCLock<NVel::NThread::CMutual> Lock(m_LogLock);
		if (m_bRunAsProgram)
			NVel::NSys::fg_WriteToStdHandle(NVel::NStr::CStrNonTracked(Line), STD_OUTPUT_HANDLE);
		else
			m_RunLines.f_Insert(Line);
	}

	void CIntegrationPlaceholder::f_SetRunAsProgram(bool _bRunAsProgram)
	{
		NVel::NThread::TCLock<NVel::NThread::CMutual> Lock(m_LogLock);
		m_bRunAsProgram = _bRunAsProgram;
		if (!_bRunAsProgram)
			return;
		for (NVel::umint i = 0; i < m_RunLines.f_GetLen(); ++i)
			NVel::NSys::fg_WriteToStdHandle(NVel::NStr::CStrNonTracked(m_RunLines[i]), STD_OUTPUT_HANDLE);
		m_RunLines.f_SetLen(0);
	}

	void CIntegrationPlaceholder::fp_ReportSettings(CSettingsSource::EOutcome _Outcome)
	{
		if (_Outcome == CSettingsSource::EOutcome_Failed)
		{
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(mc_pParseFailed);
			CStr const &Error = m_Settings.f_GetError();
			Format.f_AddArgument(Error);
			fp_Log(Format.f_GetStr());
			fp_Log(CStr(mc_pRetrying));
			return;
		}
		if (_Outcome != CSettingsSource::EOutcome_Parsed)
			return;
		CAuthIntegrationSettings const &Settings = m_Settings.f_GetSettings();
		for (NVel::umint i = 0; i < Settings.m_Messages.f_GetLen(); ++i)
			fp_Log(Settings.m_Messages[i]);
		fp_Log(Settings.f_Describe());
	}

	NVel::mint CIntegrationPlaceholder::f_ThreadMain()
	{
		{
			NVel::NThread::TCLock<NVel::NThread::CMutual> Lock(m_LogLock);
			m_RunLines.f_SetLen(0);
		}
		{
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(mc_pStarting);
			CStr Version = fg_GetProgramVersionText();
			CStr Computer = NVel::NSys::fg_System_GetComputerName();
			Format.f_AddArgument(Version);
			Format.f_AddArgument(Computer);
			fp_Log(Format.f_GetStr());
		}
		fp_ReportSettings(m_Settings.f_Read());
		fp_Log(CStr(mc_pNotBuilt));

		while (f_GetState() != EState_StopRequested)
		{
			WaitForSingleObject(f_GetThreadEvent().f_GetSemaphoreHandle(), DWORD(mc_CyclePeriod * 1000));
			if (f_GetState() == EState_StopRequested)
				break;
			if (m_Settings.f_IsFailing())
			{
				CSettingsSource::EOutcome Outcome = m_Settings.f_Retry();
				if (Outcome == CSettingsSource::EOutcome_Parsed)
					fp_Log(CStr(mc_pParsedNow));
				fp_ReportSettings(Outcome);
			}
		}
		fp_Log(CStr(mc_pStopped));
		return 0;
	}
}
