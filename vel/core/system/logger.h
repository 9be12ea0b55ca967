#pragma once

// The framework logger: a table of destinations, each a writer with the object it writes to and a
// filter, filled from the configuration file at start-up. The File writer appends one line per record
// to a CLogFile and pushes it to the disk at once; the DebugOut writer emits nothing.

#include <cstdint>
#include <optional>

#include "vel/core/memory/heap_standalone.h"
#include "vel/core/system/log_config.h"
#include "vel/core/system/log_file.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/types.h"
#include "vel/core/containers/unique_pointer.h"
#include "vel/core/threads/thread_storage_typed.h"
#include "vel/core/containers/vector.h"
#include "vel/runtime/time/time.h"

namespace NVel::NLog
{
	// Where a record was made.
	struct CLogLocation
	{
		char const *m_pFile = nullptr;
		int32_t m_Line = 0;
	};

	// A writer receives a record: the destination's context, the record identifier, its time, its level
	// (one bit), the message, the scope names and their count, two words that no writer reads, and the
	// source location.
	using FLogWriter = void (*)(void *_pContext, umint _RecordId, NTime::CTime const &_Time, uint32_t _Level, CLogStr const &_Message,
		char const *const *_pScopes, mint _nScopes, umint _Reserved0, umint _Reserved1, CLogLocation const &_Location);

	class CLogger
	{
	public:
		class CDetails;

		CLogger();
		~CLogger();

		CLogger(CLogger const &) = delete;
		CLogger &operator=(CLogger const &) = delete;

		// Reads the configuration file: the name as given, then in the program folder that the system
		// object recorded (skipped while none is recorded), then in the program file's folder. False when
		// none exists or it cannot be read; true otherwise, whatever its lines held.
		bool f_LoadConfigFile(CLogStr const &_FileName);

		// A destination with an empty filter (it selects no level), or with the given filter.
		void f_AddDestination(FLogWriter _fWriter, void *_pContext);
		void f_AddDestination(FLogWriter _fWriter, void *_pContext, CLogFilter &&_Filter);

		// Hands a record, stamped with the local time and the next identifier, to every destination whose
		// level mask has the level, in registration order, one record at a time. A write error passes on.
		void f_Log(uint32_t _Level, CLogStr const &_Message, CLogLocation const &_Location, char const *const *_pScopes = nullptr, mint _nScopes = 0);

		CDetails &f_GetDetails() const noexcept
		{
			return *m_pDetails;
		}

		// The two writers, for those who add destinations of their own (the "-log" fall-back).
		static FLogWriter fs_GetFileWriter() noexcept
		{
			return &fsp_WriteLogFile;
		}
		static FLogWriter fs_GetDebugOutWriter() noexcept
		{
			return &fsp_WriteDebugOut;
		}

	private:
		static void fsp_WriteLogFile(void *_pContext, umint _RecordId, NTime::CTime const &_Time, uint32_t _Level, CLogStr const &_Message,
			char const *const *_pScopes, mint _nScopes, umint _Reserved0, umint _Reserved1, CLogLocation const &_Location);
		static void fsp_WriteDebugOut(void *_pContext, umint _RecordId, NTime::CTime const &_Time, uint32_t _Level, CLogStr const &_Message,
			char const *const *_pScopes, mint _nScopes, umint _Reserved0, umint _Reserved1, CLogLocation const &_Location);
		// The printed name of a level: "Unknown" for anything but a single known bit or 0.
		static char const *fsp_GetLevelName(uint32_t _Level) noexcept;

		void fp_ApplyConfigLine(CLogStr const &_Line);

		CDetails *m_pDetails;
	};

	class CLogger::CDetails
	{
	public:
		// The logger's per-thread record; nothing fills it yet.
		struct CThreadInfo
		{
			void *m_pBlock0 = nullptr;
			void *m_pBlock1 = nullptr;
			NContainer::TCVector<void *, NMem::CAllocator_NonTrackedHeap> m_Destinations;

			~CThreadInfo();
		};

		struct CDestination
		{
			FLogWriter m_fWriter = nullptr;
			void *m_pContext = nullptr; // not owned
			CLogFilter m_Filter;
		};

		CDetails();
		~CDetails();

		CDetails(CDetails const &) = delete;
		CDetails &operator=(CDetails const &) = delete;

		using CThreadStorage = NThread::TCThreadStorage<CThreadInfo, NMem::CAllocator_NonTrackedHeap>;
		// The storage key's flags: a fast index.
		static constexpr uint32_t mc_ThreadStorageFlags = 3;

		// The key's name: this record's address in 16 hexadecimal digits; it must outlive the key.
		char m_ThreadStorageName[17] = {};
		// Registered with the process's thread-storage context when there is one.
		std::optional<CThreadStorage> m_ThreadStorage;
		NThread::CMutual m_Lock;
		NContainer::TCVector<CDestination, NMem::CAllocator_NonTrackedHeap> m_Destinations;
		NContainer::TCVector<NPtr::TCUniquePointer<CLogFile>> m_LogFiles;
		umint m_NextRecordId = 0;
	};

	// The program folder as the system object records it, without a trailing '/'; empty until a source is
	// set (the system object sets one, so does a test; null restores the empty default).
	using FProgramFolderSource = CLogStr (*)();
	FProgramFolderSource fg_SetLoggerProgramFolderSource(FProgramFolderSource _fSource) noexcept;
	CLogStr fg_GetLoggerProgramFolder();
}
