#pragma once

// One crash report: a folder that accepts files, a mini dump, a text crash log and a full dump there
// (the log before the full dump, whose time grows with the process's memory), the user told, and the
// decision whether the process goes on. Runs inline on the raising thread or on
// the report thread while the raising thread waits; its texts live on the non-tracked heap.

#include <cstdint>

#include <windows.h>

#include "vel/core/threads/thread.h"
#include "vel/core/types.h"
#include "vel/runtime/time/calendar.h"
#include "vel/runtime/crash/debug_help_context.h"
#include "vel/runtime/crash/exception_filter.h"
#include "vel/str/str.h"

namespace NMSVCRuntime
{
	struct CReportFileNames
	{
		NVel::NStr::CStrNonTracked m_CrashLog;
		NVel::NStr::CStrNonTracked m_MiniDump;
		NVel::NStr::CStrNonTracked m_FullDump;
	};

	class CCrashReportWriter
	{
	public:
		static constexpr uint32_t mc_MiniDumpType = 0x144;
		static constexpr uint32_t mc_FullDumpType = 0x367;
		static constexpr NVel::mint mc_MaxStackFrames = 1024;
		static constexpr char const *mc_pCrashDumpDirVariable = "VelCrashDumpDir";
		static constexpr char const *mc_pDefaultProgramText = "The program";
		static constexpr char const *mc_pDefaultContact = "your support contact";

		// Writes one report: -1 continue execution, 0 no report written (no usable folder); ends the
		// process otherwise. _pThread is the report thread, null when written inline.
		static int32_t fs_WriteCrashReport(CReportRecord &_Record, NVel::NThread::CThread *_pThread);

		// Replaces the two dump types (tests that need no full memory); 0 restores the defaults.
		static void fs_SetDumpTypes(uint32_t _MiniDumpType, uint32_t _FullDumpType) noexcept;
		// Tests: called just before the full dump is written (a report ended there); null: nothing.
		using FBeforeFullDump = void (*)();
		static FBeforeFullDump fs_SetBeforeFullDump(FBeforeFullDump _fHook) noexcept;

		// The candidate folders in order: "VelCrashDumpDir", the system object's program directory, the
		// runtime's program directory, the program's local application-data folder. Empty entries are
		// skipped by the choice.
		static constexpr NVel::mint mc_nFolderCandidates = 4;
		static void fs_GetFolderCandidates(NVel::NStr::CStrNonTracked (&o_Candidates)[mc_nFolderCandidates]);
		// Tests replace the candidates (null restores the real ones); returns the previous replacement.
		using FFolderCandidates = void (*)(NVel::NStr::CStrNonTracked (&o_Candidates)[mc_nFolderCandidates]);
		static FFolderCandidates fs_SetFolderCandidates(FFolderCandidates _fCandidates) noexcept;
		// The first candidate that is not empty and accepts files; empty when none does.
		static NVel::NStr::CStrNonTracked fs_ChooseFolder();

		// The three file paths of one report in a folder.
		static CReportFileNames fs_GetFileNames(NVel::NStr::CStrNonTracked const &_Folder, NVel::NTime::CCalendar const &_Time, uint32_t _Random);
		// The calendar fraction as whole milliseconds, rounded half away from zero, at most 999.
		static int32_t fs_GetMilliseconds(double _Fraction) noexcept;

		// The crash log's parts.
		static void fs_AppendExceptionType(NVel::NStr::CStrNonTracked &io_Log, EXCEPTION_RECORD const &_Record);
		static void fs_AppendExceptionAddress(NVel::NStr::CStrNonTracked &io_Log, EXCEPTION_RECORD const &_Record, NVel::NSys::CDebugHelpContext *_pSymbols);
		static void fs_AppendRegisters(NVel::NStr::CStrNonTracked &io_Log, CONTEXT const &_Context);
		// Along the frame-pointer chain within the stack bounds; a failed read ends it.
		static void fs_AppendStackTrace(NVel::NStr::CStrNonTracked &io_Log, CONTEXT const &_Context, NVel::umint _ExceptionAddress, NVel::umint _StackBase,
			NVel::umint _StackLimit, NVel::NSys::CDebugHelpContext *_pSymbols);
		// The stack from its limit up to its base; nothing when the memory cannot be read.
		static void fs_AppendStackMemory(NVel::NStr::CStrNonTracked &io_Log, NVel::umint _StackBase, NVel::umint _StackLimit);
		static void fs_DumpGuiObjects(NVel::NStr::CStrNonTracked &o_Text);
		static void fs_DumpModules(NVel::NStr::CStrNonTracked &o_Text);

		// The framework exception a C++ throw record carries (either the libgcc or the compiler-neutral
		// layout), or null. The object is read with guarded reads first.
		static void const *fs_GetThrownFrameworkException(EXCEPTION_RECORD const &_Record) noexcept;

		// Copies memory that may not be readable; false when it is not.
		static bool fs_ReadMemory(NVel::umint _Address, void *o_pBuffer, NVel::umint _Size) noexcept;

		// Whole file writes of the writer (the log with its byte-order mark); throw CExceptionFile.
		static void fs_WriteTextFileUTF8(NVel::NStr::CStrNonTracked const &_Path, NVel::NStr::CStrNonTracked const &_Text);
	};

	// 1 when a test folder and a test file can be made and removed in the folder (made first with its
	// parents), else 0.
	int32_t fg_TestDirectoryWriteAccess(NVel::NStr::CStrNonTracked const &_Folder);
}
