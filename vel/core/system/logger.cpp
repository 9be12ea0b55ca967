#include "vel/core/system/logger.h"

#include <cstring>

#include "vel/core/memory/exception_file.h"
#include "vel/format/format.h"
#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/clock.h"
#include "vel/runtime/files/host_directory.h"
#include "vel/str/str_compare.h"

namespace NVel::NLog
{
	namespace
	{
		FProgramFolderSource g_fProgramFolderSource = nullptr;

		// Tried in order: the name as given, then in the program folder the system object recorded, then
		// in the program file's folder. A folder that is not known is skipped rather than read as the root.
		bool fg_FindConfigFile(CLogStr const &_FileName, CLogStr &o_Path)
		{
			CLogStr Folders[2] = {fg_GetLoggerProgramFolder(), NFile::CFile::fs_GetProgramDirectoryNonTracked()};
			for (mint i = -1; i < 2; ++i)
			{
				CLogStr Path;
				if (i < 0)
					Path = _FileName;
				else if (Folders[i].f_IsEmpty())
					continue;
				else
				{
					NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("{}/{}");
					Format.f_AddArgument(Folders[i]);
					Format.f_AddArgument(_FileName);
					Path = Format.f_GetStr();
				}
				if (NSys::NFile::fg_ExistsNonTracked(Path, 0x21))
				{
					o_Path = Path;
					return true;
				}
			}
			return false;
		}
	}

	FProgramFolderSource fg_SetLoggerProgramFolderSource(FProgramFolderSource _fSource) noexcept
	{
		return __atomic_exchange_n(&g_fProgramFolderSource, _fSource, __ATOMIC_ACQ_REL);
	}

	CLogStr fg_GetLoggerProgramFolder()
	{
		FProgramFolderSource fSource = __atomic_load_n(&g_fProgramFolderSource, __ATOMIC_ACQUIRE);
		return fSource ? fSource() : CLogStr();
	}

	// -------------------------------------------------------------------------------------------------
	// Details

	CLogger::CDetails::CThreadInfo::~CThreadInfo()
	{
		m_Destinations.f_SetLen(0);
		NMem::CAllocator_NonTrackedHeap::f_Free(m_pBlock0);
		NMem::CAllocator_NonTrackedHeap::f_Free(m_pBlock1);
	}

	CLogger::CDetails::CDetails()
	{
		umint Address = reinterpret_cast<umint>(this);
		mint Digits = 16;
		NStr::TCFormat<NStr::TCStrImp_Fixed<char, 17>> Format("{nh,sf0,sj*1}");
		Format.f_AddArgument(Address);
		Format.f_AddArgument(Digits);
		NStr::TCStrImp_Fixed<char, 17> Name = Format.f_GetStr();
		memcpy(m_ThreadStorageName, Name.f_GetStr(), sizeof(m_ThreadStorageName) - 1);
		if (CThreadStorageContext *pContext = fg_GetProcessThreadStorageContext())
			m_ThreadStorage.emplace(*pContext, NThread::EThreadStorageValues_Lazy, mc_ThreadStorageFlags, m_ThreadStorageName);
	}

	CLogger::CDetails::~CDetails()
	{
		// The files go before the destinations that point at them, each from last to first.
		for (umint i = m_LogFiles.f_GetLen(); i > 0; --i)
			m_LogFiles[i - 1].f_Clear();
		m_LogFiles.f_SetLen(0);
		m_Destinations.f_SetLen(0);
		m_ThreadStorage.reset();
	}

	// -------------------------------------------------------------------------------------------------
	// Logger

	CLogger::CLogger()
		: m_pDetails(NPtr::TCUniquePointer<CDetails>::fs_Make().f_Detach())
	{
	}

	CLogger::~CLogger()
	{
		NPtr::TCUniquePointer<CDetails> pDetails(m_pDetails);
		m_pDetails = nullptr;
	}

	void CLogger::f_AddDestination(FLogWriter _fWriter, void *_pContext)
	{
		f_AddDestination(_fWriter, _pContext, CLogFilter());
	}

	void CLogger::f_AddDestination(FLogWriter _fWriter, void *_pContext, CLogFilter &&_Filter)
	{
		CDetails::CDestination Destination;
		Destination.m_fWriter = _fWriter;
		Destination.m_pContext = _pContext;
		Destination.m_Filter = static_cast<CLogFilter &&>(_Filter);
		NThread::TCLock Lock(m_pDetails->m_Lock);
		m_pDetails->m_Destinations.f_InsertMove(Destination);
	}

	bool CLogger::f_LoadConfigFile(CLogStr const &_FileName)
	{
		CLogStr Text;
		try
		{
			CLogStr Path;
			if (!fg_FindConfigFile(_FileName, Path))
				return false;
			Text = NFile::CFile::fs_ReadTextFile(Path);
		}
		catch (NException::CExceptionFile const &)
		{
			return false;
		}

		CLogStrVector Lines = fg_SplitLogConfigLines(Text);
		for (CLogStr const &Line : Lines)
			fp_ApplyConfigLine(Line);
		return true;
	}

	void CLogger::fp_ApplyConfigLine(CLogStr const &_Line)
	{
		CLogStrVector Parameters;
		CLogStr Type = fg_SplitLogConfigLine(_Line, Parameters);
		if (NStr::fg_StrCmpNoCase(Type.f_GetStr(), "DebugOut") == 0)
			f_AddDestination(&fsp_WriteDebugOut, nullptr, fg_ReadLogFilter(Parameters, 0));
		else if (NStr::fg_StrCmpNoCase(Type.f_GetStr(), "File") == 0 && !Parameters.f_IsEmpty())
		{
			auto pLogFile = NPtr::TCUniquePointer<CLogFile>::fs_Make(Parameters[0]);
			CLogFile *pContext = pLogFile.f_Get();
			{
				NThread::TCLock Lock(m_pDetails->m_Lock);
				m_pDetails->m_LogFiles.f_InsertMove(pLogFile);
			}
			f_AddDestination(&fsp_WriteLogFile, pContext, fg_ReadLogFilter(Parameters, 1));
		}
	}

	void CLogger::f_Log(uint32_t _Level, CLogStr const &_Message, CLogLocation const &_Location, char const *const *_pScopes, mint _nScopes)
	{
		NTime::CTime Time = NTime::fg_GetLocalTime();
		NThread::TCLock Lock(m_pDetails->m_Lock);
		umint RecordId = ++m_pDetails->m_NextRecordId;
		for (CDetails::CDestination const &Destination : m_pDetails->m_Destinations)
		{
			if (Destination.m_Filter.m_LevelMask & _Level)
				Destination.m_fWriter(Destination.m_pContext, RecordId, Time, _Level, _Message, _pScopes, _nScopes, 0, 0, _Location);
		}
	}

	// -------------------------------------------------------------------------------------------------
	// Writers

	char const *CLogger::fsp_GetLevelName(uint32_t _Level) noexcept
	{
		switch (_Level)
		{
		case ELogLevel_None:
			return "None";
		case ELogLevel_Debug:
			return "Debug";
		case ELogLevel_Info:
			return "Info";
		case ELogLevel_Warning:
			return "Warning";
		case ELogLevel_Error:
			return "Error";
		case ELogLevel_Perf_Info:
			return "PInfo";
		case ELogLevel_Perf_Warning:
			return "PWarning";
		case ELogLevel_Perf_Error:
			return "PError";
		case ELogLevel_Critical:
			return "Critical";
		default:
			return "Unknown";
		}
	}

	void CLogger::fsp_WriteLogFile(void *_pContext, umint _RecordId, NTime::CTime const &_Time, uint32_t _Level, CLogStr const &_Message,
		char const *const *_pScopes, mint _nScopes, umint _Reserved0, umint _Reserved1, CLogLocation const &_Location)
	{
		CLogFile &LogFile = *static_cast<CLogFile *>(_pContext);
		if (!LogFile.f_Open())
			return;

		NTime::CCalendar Calendar = _Time.f_GetCalendar();

		char const *pFile = fg_GetLogFileNamePart(_Location.m_pFile ? _Location.m_pFile : "");
		char const *pScope = _nScopes > 0 && _pScopes ? _pScopes[_nScopes - 1] : "";

		NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format(
			"{sj32}({sj4}) : #{nh,sj8,sf0} : [{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}] : ({sj8}) : {sj8} : {}\r\n");
		Format.f_AddArgument(pFile);
		Format.f_AddArgument(_Location.m_Line);
		Format.f_AddArgument(_RecordId);
		Format.f_AddArgument(Calendar.m_Year);
		Format.f_AddArgument(Calendar.m_Month);
		Format.f_AddArgument(Calendar.m_DayOfMonth);
		Format.f_AddArgument(Calendar.m_Hour);
		Format.f_AddArgument(Calendar.m_Minute);
		Format.f_AddArgument(Calendar.m_Second);
		Format.f_AddArgument(fsp_GetLevelName(_Level));
		Format.f_AddArgument(pScope ? pScope : "");
		Format.f_AddArgument(_Message);
		CLogStr Line = Format.f_GetStr();

		LogFile.f_WriteThrough(Line.f_GetStr(), Line.f_GetLen());
	}

	void CLogger::fsp_WriteDebugOut(void *_pContext, umint _RecordId, NTime::CTime const &_Time, uint32_t _Level, CLogStr const &_Message,
		char const *const *_pScopes, mint _nScopes, umint _Reserved0, umint _Reserved1, CLogLocation const &_Location)
	{
	}
}
