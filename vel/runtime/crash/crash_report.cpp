/*
 * Writes the files that describe a crash: a text log, a mini dump and a full dump that share one
 * time stamp and random number. fs_WriteCrashReport drives the work: it picks the first writable
 * folder, writes the mini dump, builds the log from the exception record and thread context,
 * writes it, and then attempts the full dump. Its last steps show a message if asked and either
 * return a code to the exception dispatcher or end the process. Text is built in non-tracked
 * strings. Helpers prefer the runtime object and fall back to state held here, so a report can
 * also run without that object.
 */
#include "vel/runtime/crash/crash_report.h"

#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>

#include <new>

#include <unwind.h>

#include "vel/core/memory/exception.h"
#include "vel/core/memory/exception_file.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/format/format.h"
#include "vel/format/format_mstr.h"
#include "vel/runtime/time/clock.h"
#include "vel/runtime/crash/crash_message.h"
#include "vel/runtime/system/environment.h"
#include "vel/runtime/files/host_directory.h"
#include "vel/runtime/files/host_file.h"
#include "vel/runtime/files/host_folders.h"
#include "vel/runtime/files/path_forms.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_error.h"
#include "vel/runtime/system/system_windows.h"
#include "vel/runtime/system/xorshift_random.h"
#include "vel/str/str_edit.h"

using namespace NVel;

namespace NMSVCRuntime
{
	namespace
	{
		using CLogStr = NStr::CStrNonTracked;
		using CLogFormat = NStr::TCFormat<NStr::CStrTraits_CStrNonTracked>;
		using CFixed256 = NStr::TCStrImp_Fixed<char, 256>;
		using CFixed64 = NStr::TCStrImp_Fixed<char, 64>;

		// Null means the built-in candidates are used. The pointer is swapped and read with
		// atomics because a report may start on another thread while it is being set.
		CCrashReportWriter::FFolderCandidates g_fFolderCandidates = nullptr;
		CCrashReportWriter::FBeforeFullDump g_fBeforeFullDump = nullptr;
		uint32_t g_MiniDumpType = CCrashReportWriter::mc_MiniDumpType;
		uint32_t g_FullDumpType = CCrashReportWriter::mc_FullDumpType;

		// Without a runtime object (tools, early start-up) the numbers come from a generator of our own.
		// Never destroyed: reports may come during the static destructors.
		union CRandomHolder
		{
			// Being constexpr, this lets g_RandomLock be initialized at compile time, so the lock
			// is ready before any dynamic initializer runs.
			constexpr CRandomHolder()
				: m_Lock()
			{
			}
			// The empty body is what keeps the lock alive: a union does not destroy its members by
			// itself.
			~CRandomHolder()
			{
			}
			NThread::CMutual m_Lock;
		};
		constinit CRandomHolder g_RandomLock;
		NMisc::CXorShiftRandom g_Random;
		int32_t g_bRandomSeeded = 0;

		uint32_t fg_NextRandom() noexcept
		{
			// The runtime object's generator is used without taking the lock below, which guards
			// only the local generator.
			if (CSystemWindows *pRuntime = fg_GetRuntimeObject())
				return pRuntime->f_NextRandom();
			// The lock covers the seeding as well as the draw, so two first callers cannot both
			// seed or advance the state at once.
			NThread::TCLock<NThread::CMutual> Lock(g_RandomLock.m_Lock);
			if (!g_bRandomSeeded)
			{
				LARGE_INTEGER Counter;
				QueryPerformanceCounter(&Counter);
				// Counter, process id and tick count are mixed so that processes started close
				// together still get different sequences, and so different file names.
				g_Random.f_Seed(uint32_t(Counter.QuadPart), GetCurrentProcessId(), GetTickCount());
				g_bRandomSeeded = 1;
			}
			return g_Random.f_Next();
		}

		// Raw aligned storage, filled by placement new on first use. No heap block is needed for
		// the context, and no destructor is registered that could end it before a late report.
		alignas(NSys::CDebugHelpContext) unsigned char g_DebugHelpStorage[sizeof(NSys::CDebugHelpContext)];
		NSys::CDebugHelpContext *g_pDebugHelp = nullptr;

		// Without a runtime object (tools, tests) the system object answers what it can.
		NStr::CStrNonTracked fg_AccessProgramDirectory(void *)
		{
			if (CSystem *pSystem = fg_GetSystem())
				return pSystem->f_GetProgramDirectoryNonTracked();
			return NStr::CStrNonTracked();
		}
		// The unused pointer parameter is there to fit the function type stored in CRuntimeAccess.
		// Without a system object the answer is an empty string.
		NStr::CStrNonTracked fg_AccessApplicationName(void *)
		{
			if (CSystem *pSystem = fg_GetSystem())
				return pSystem->f_GetApplicationNameNonTracked();
			return NStr::CStrNonTracked();
		}
		int32_t fg_AccessIsService(void *)
		{
			CSystem *pSystem = fg_GetSystem();
			return pSystem ? pSystem->f_IsService() : 0;
		}

		// Returns a small table of function pointers, so the debug help context and the crash
		// message can ask for program facts without knowing which object answers. The local
		// accessors look up the system object at each call, not when the table is made.
		NSys::CRuntimeAccess fg_GetRuntimeAccess() noexcept
		{
			if (CSystemWindows *pRuntime = fg_GetRuntimeObject())
				return pRuntime->f_GetRuntimeAccess();
			NSys::CRuntimeAccess Access;
			Access.m_fGetProgramDirectory = &fg_AccessProgramDirectory;
			Access.m_fGetApplicationName = &fg_AccessApplicationName;
			Access.m_fIsService = &fg_AccessIsService;
			return Access;
		}

		// The runtime object's context; without one, a context of our own, built by the first report
		// (reports run one at a time) and kept for the life of the process.
		NSys::CDebugHelpContext &fg_GetDebugHelp()
		{
			if (CSystemWindows *pRuntime = fg_GetRuntimeObject())
				return pRuntime->f_GetDebugHelpContext();
			if (!g_pDebugHelp)
			{
				// The pointer is set and the access table handed over before the first caller gets
				// the context. There is no lock, so this relies on reports running one at a time.
				g_pDebugHelp = ::new (g_DebugHelpStorage) NSys::CDebugHelpContext();
				g_pDebugHelp->f_SetRuntimeAccess(fg_GetRuntimeAccess());
			}
			return *g_pDebugHelp;
		}

		NStr::CStrNonTracked fg_NarrowPath(NStr::CWStrNonTracked const &_Path)
		{
			NStr::CStrNonTracked Result;
			Result += _Path;
			return Result;
		}

		// Both tests matter: a breakpoint flagged as noncontinuable cannot be resumed, so the
		// crash message must not be told that it can.
		bool fg_IsContinuableBreakpoint(EXCEPTION_RECORD const &_Record) noexcept
		{
			return _Record.ExceptionCode == mc_ExceptionCode_Breakpoint && !(_Record.ExceptionFlags & EXCEPTION_NONCONTINUABLE);
		}

		// A null list is allowed and means that the caller does not want the paths.
		void fg_AddPath(CReportPathList *_pList, NStr::CStrNonTracked const &_Path)
		{
			if (_pList)
				_pList->f_Insert(NStr::CMStr(NStr::CStr(_Path)));
		}

		// Wraps a number as a pointer so that the formatter prints it in its pointer form, which
		// is how the register lines and module addresses are written.
		void *fg_AsPointer(umint _Value) noexcept
		{
			return reinterpret_cast<void *>(_Value);
		}

		// Memory-order hexadecimal of 1, 2, 4 or 8 bytes: the bytes as one big-endian number.
		umint fg_MemoryOrder(uint8_t const *_pBytes, mint _nBytes) noexcept
		{
			umint Value = 0;
			for (mint i = 0; i < _nBytes; ++i)
				Value = (Value << 8) | _pBytes[i];
			return Value;
		}

		// The column widths here are shared by the heading, the process lines and the total line,
		// which keeps them aligned.
		void fg_AppendGuiLine(CLogStr &io_Text, NStr::CStrNonTracked const &_Name, CFixed64 const &_Gdi, CFixed64 const &_User)
		{
			CLogFormat Format("{sj128,a-}{sj18,a-}{sj18,a-}\r\n");
			Format.f_AddArgument(_Name);
			Format.f_AddArgument(_Gdi);
			Format.f_AddArgument(_User);
			Format.f_FormatAppend(io_Text);
		}

		CFixed64 fg_Decimal(uint32_t const &_Value)
		{
			NStr::TCFormat<CFixed64> Format("{}");
			Format.f_AddArgument(_Value);
			return Format.f_GetStr();
		}

		CFixed64 fg_HexPointer(umint _Value)
		{
			void *pValue = fg_AsPointer(_Value);
			NStr::TCFormat<CFixed64> Format("0x{}");
			Format.f_AddArgument(pValue);
			return Format.f_GetStr();
		}
	}

	// -------------------------------------------------------------------------------------------------
	// Folder

	int32_t fg_TestDirectoryWriteAccess(NStr::CStrNonTracked const &_Folder)
	{
		// The random number and the time make the probe's name unlikely to meet an existing entry
		// or the probe of another process testing the same folder.
		uint32_t Random = fg_NextRandom();
		NStr::CStrNonTracked TimeText = NTime::fg_GetRuntimeClock().f_GetTime().f_GetFileTimeStr();
		CLogFormat NameFormat("TestAccessRights.{}.{}");
		NameFormat.f_AddArgument(Random);
		NameFormat.f_AddArgument(TimeText);
		NStr::CStrNonTracked Test = _Folder + "/" + NameFormat.f_GetStr();
		try
		{
			// The candidate folder itself is created first, so a configured folder that does not
			// exist yet can still be chosen. It is left in place afterwards, while the probe
			// directory is removed.
			NSys::NFile::fg_CreateDirectoryHelperNonTracked(_Folder);
			NSys::NFile::fg_CreateDirectoryHelperNonTracked(Test);
			NSys::NFile::fg_DeleteDirectory(Test);

			// Directory and file rights can differ, so a file is probed as well, and real bytes
			// are written to it because a successful open alone does not prove that data can be
			// stored.
			NStr::CStrNonTracked TestFile = Test + ".file";
			NSys::NFile::CFileHandle *pFile = NSys::NFile::fg_OpenHelperNonTracked(TestFile, 0x1988);
			uint32_t One = 1;
			try
			{
				NSys::NFile::fg_Write(pFile, &One, 0, sizeof(One));
			}
			catch (NException::CExceptionFile const &)
			{
				// The handle has to be released before the delete. If closing throws too, the
				// handle object is destroyed directly, so that the probe file can still be
				// removed.
				try
				{
					NSys::NFile::fg_Close(pFile);
				}
				catch (NException::CExceptionFile const &)
				{
					pFile->f_Destroy();
				}
				NSys::NFile::fg_Delete(TestFile);
				return 0;
			}
			// A failure to close or delete also lands in the outer handler and counts as not
			// writable, because that handler covers the whole sequence.
			NSys::NFile::fg_Close(pFile);
			NSys::NFile::fg_Delete(TestFile);
			return 1;
		}
		catch (NException::CExceptionFile const &)
		{
			return 0;
		}
	}

	// Fills the slots in order of preference. A source that has no answer or throws leaves its
	// slot empty, and fs_ChooseFolder skips empty slots.
	void CCrashReportWriter::fs_GetFolderCandidates(NStr::CStrNonTracked (&o_Candidates)[mc_nFolderCandidates])
	{
		if (FFolderCandidates fCandidates = __atomic_load_n(&g_fFolderCandidates, __ATOMIC_ACQUIRE))
		{
			// An installed function replaces the built-in list completely; none of the sources
			// below is consulted.
			fCandidates(o_Candidates);
			return;
		}

		NStr::CStrNonTracked Variable = NSys::fg_GetEnvironmentVariableNonTracked(NStr::CStrNonTracked(mc_pCrashDumpDirVariable));
		if (!Variable.f_IsEmpty())
			o_Candidates[0] = fg_NarrowPath(NSys::NFile::fg_GetPlainPathNonTracked(Variable));
		if (CSystem *pSystem = fg_GetSystem())
			o_Candidates[1] = pSystem->f_GetProgramDirectoryNonTracked();
		// Each lookup has its own try block, so a failure here does not keep the local application
		// data folder from being tried.
		try
		{
			o_Candidates[2] = NSys::NFile::fg_GetProgramDirectoryNonTracked();
		}
		catch (NException::CExceptionBase const &)
		{
		}
		try
		{
			o_Candidates[3] = fg_NarrowPath(NSys::NFile::fg_GetLocalAppDataDirectoryNonTracked());
		}
		catch (NException::CExceptionBase const &)
		{
		}
	}

	// Returns the former function so that a caller can put it back later. Passing null restores
	// the built-in candidates. The release half of the exchange pairs with the acquire load in
	// fs_GetFolderCandidates.
	auto CCrashReportWriter::fs_SetFolderCandidates(FFolderCandidates _fCandidates) noexcept -> FFolderCandidates
	{
		return __atomic_exchange_n(&g_fFolderCandidates, _fCandidates, __ATOMIC_ACQ_REL);
	}

	// Returns the first candidate that passes the write test, or an empty string if none does. The
	// test touches the disk, so candidates after the chosen one are neither created nor probed.
	NStr::CStrNonTracked CCrashReportWriter::fs_ChooseFolder()
	{
		NStr::CStrNonTracked Candidates[mc_nFolderCandidates];
		fs_GetFolderCandidates(Candidates);
		for (NStr::CStrNonTracked const &Candidate : Candidates)
		{
			if (!Candidate.f_IsEmpty() && fg_TestDirectoryWriteAccess(Candidate))
				return Candidate;
		}
		return NStr::CStrNonTracked();
	}

	// Installs the function that is called between writing the log and starting the full dump, and
	// returns the one it replaces. Null removes it.
	auto CCrashReportWriter::fs_SetBeforeFullDump(FBeforeFullDump _fHook) noexcept -> FBeforeFullDump
	{
		return __atomic_exchange_n(&g_fBeforeFullDump, _fHook, __ATOMIC_ACQ_REL);
	}

	void CCrashReportWriter::fs_SetDumpTypes(uint32_t _MiniDumpType, uint32_t _FullDumpType) noexcept
	{
		// Zero selects the default type, so passing 0, 0 undoes an earlier call.
		g_MiniDumpType = _MiniDumpType ? _MiniDumpType : mc_MiniDumpType;
		g_FullDumpType = _FullDumpType ? _FullDumpType : mc_FullDumpType;
	}

	// -------------------------------------------------------------------------------------------------
	// File names

	int32_t CCrashReportWriter::fs_GetMilliseconds(double _Fraction) noexcept
	{
		double Scaled = _Fraction * 1000.0;
		int64_t Milliseconds = int64_t(Scaled < 0.0 ? Scaled - 0.5 : Scaled + 0.5);
		if (Milliseconds >= 1000)
			Milliseconds = 999;
		return int32_t(Milliseconds);
	}

	// Builds the three paths from the same time and random number, so the files of one report can
	// be matched by name. For 7 March 2024, 09:05:02, 45 ms and random 0x1234 the log is
	// CrashLog_2024-03-07_09.05.02.045.00001234.txt. The zero padding makes names sort by time
	// within each kind.
	CReportFileNames CCrashReportWriter::fs_GetFileNames(NStr::CStrNonTracked const &_Folder, NTime::CCalendar const &_Time, uint32_t _Random)
	{
		int32_t Milliseconds = fs_GetMilliseconds(_Time.m_Fraction);
		// The argument order must follow the placeholders, which are the same in all three
		// patterns: date, time, milliseconds, then the random number in hexadecimal.
		auto fName = [&](char const *_pPattern) {
			CLogFormat Format(_pPattern);
			Format.f_AddArgument(_Time.m_Year);
			Format.f_AddArgument(_Time.m_Month);
			Format.f_AddArgument(_Time.m_DayOfMonth);
			Format.f_AddArgument(_Time.m_Hour);
			Format.f_AddArgument(_Time.m_Minute);
			Format.f_AddArgument(_Time.m_Second);
			Format.f_AddArgument(Milliseconds);
			Format.f_AddArgument(_Random);
			return _Folder + Format.f_GetStr();
		};
		CReportFileNames Names;
		Names.m_CrashLog = fName("/CrashLog_{}-{sj2,sf0}-{sj2,sf0}_{sj2,sf0}.{sj2,sf0}.{sj2,sf0}.{sj3,sf0}.{sj8,sf0,nfh}.txt");
		Names.m_FullDump = fName("/FullDump_{}-{sj2,sf0}-{sj2,sf0}_{sj2,sf0}.{sj2,sf0}.{sj2,sf0}.{sj3,sf0}.{sj8,sf0,nfh}.dmp");
		Names.m_MiniDump = fName("/MiniDump_{}-{sj2,sf0}-{sj2,sf0}_{sj2,sf0}.{sj2,sf0}.{sj2,sf0}.{sj3,sf0}.{sj8,sf0,nfh}.dmp");
		return Names;
	}

	// -------------------------------------------------------------------------------------------------
	// Memory

	bool CCrashReportWriter::fs_ReadMemory(umint _Address, void *o_pBuffer, umint _Size) noexcept
	{
		// g++ has no structured exception handling: a read the system refuses is a failed call here,
		// never a fault inside the report.
		if (_Address == 0 || _Address + _Size < _Address)
			return false;
		SIZE_T nRead = 0;
		// A partial read counts as failure, so callers may use the whole buffer whenever this
		// returns true and must ignore it otherwise.
		return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void const *>(_Address), o_pBuffer, _Size, &nRead) && nRead == _Size;
	}

	// Finds the framework's exception object behind a C++ throw, for either compiler's record
	// layout, and returns its address in this process, not a copy. Null means that it is some
	// other exception. Each step reads through fs_ReadMemory because the record's parameters may
	// point anywhere.
	void const *CCrashReportWriter::fs_GetThrownFrameworkException(EXCEPTION_RECORD const &_Record) noexcept
	{
		umint Object = 0;
		if (_Record.ExceptionCode == mc_ExceptionCode_GccThrow && _Record.NumberParameters >= 1)
		{
			// libgcc passes its unwinder record; the thrown object follows it.
			constexpr uint64_t mc_PrimaryClass = 0x474E5543432B2B00ull; // "GNUCC++\0"
			umint UnwindRecord = _Record.ExceptionInformation[0];
			uint64_t Class = 0;
			// The class value marks an exception thrown by GNU C++ itself. With any other value
			// the bytes after the unwind header cannot be taken for the thrown object.
			if (!fs_ReadMemory(UnwindRecord, &Class, sizeof(Class)) || Class != mc_PrimaryClass)
				return nullptr;
			Object = UnwindRecord + sizeof(_Unwind_Exception);
		}
		else if (_Record.NumberParameters >= 3 && _Record.ExceptionInformation[0] == mc_MsvcThrowMagic)
			Object = _Record.ExceptionInformation[1];
		else
			return nullptr;

		uint32_t Tag = 0;
		// The tag is expected in the object's first four bytes. Without this test a thrown int or
		// a foreign class would be read as a CExceptionBase.
		if (!fs_ReadMemory(Object, &Tag, sizeof(Tag)) || Tag != NException::mc_ExceptionTag)
			return nullptr;
		unsigned char Whole[sizeof(NException::CExceptionBase)];
		// The copy is thrown away. The read only proves that the full object is readable before
		// the caller starts calling methods on it.
		if (!fs_ReadMemory(Object, Whole, sizeof(Whole)))
			return nullptr;
		return reinterpret_cast<void const *>(Object);
	}

	// -------------------------------------------------------------------------------------------------
	// Crash log parts

	void CCrashReportWriter::fs_AppendExceptionType(NStr::CStrNonTracked &io_Log, EXCEPTION_RECORD const &_Record)
	{
		static constexpr struct
		{
			uint32_t m_Code;
			char const *m_pText;
		} sc_Types[] = {
			{0x80000002, "Datatype misalignment"},
			{0x80000003, "Breakpoint"},
			{0x80000004, "Single step"},
			{0xC0000006, "In page error"},
			{0xC000001D, "Illegal instruction"},
			{0xC0000025, "Noncontinuable exception"},
			{0xC0000026, "Invalid disposition"},
			{0xC000008C, "Array bounds exceeded"},
			{0xC000008D, "Float denormal operand"},
			{0xC000008E, "Float divide by zero"},
			{0xC000008F, "Float inexact result"},
			{0xC0000090, "Float invalid operation"},
			{0xC0000091, "Float overflow"},
			{0xC0000092, "Float stack check"},
			{0xC0000093, "Float underflow"},
			{0xC0000094, "Integer divide by zero"},
			{0xC0000095, "Integer overflow"},
			{0xC0000096, "Priviledged instruction"},
			{0xC00000FD, "Stack overflow"},
		};

		io_Log += "Exception type: ";
		uint32_t Code = _Record.ExceptionCode;
		bool bWritten = false;
		if (Code == mc_ExceptionCode_AccessViolation)
		{
			// The system puts the kind of access in the first parameter and the address in the
			// second. The count is checked first because a record raised by hand may carry fewer.
			umint Address = _Record.NumberParameters >= 2 ? _Record.ExceptionInformation[1] : 0;
			int32_t Width = 16;
			bool bWrite = _Record.NumberParameters >= 1 && _Record.ExceptionInformation[0] != 0;
			CLogFormat Format(bWrite ? "Access violation trying to write to address: 0x{nfh,sf0,sj*}" : "Access violation trying to read to address: 0x{nfh,sf0,sj*}");
			Format.f_AddArgument(Address);
			Format.f_AddArgument(Width);
			Format.f_FormatAppend(io_Log);
			bWritten = true;
		}
		for (auto const &Type : sc_Types)
		{
			if (!bWritten && Type.m_Code == Code)
			{
				io_Log += Type.m_pText;
				bWritten = true;
			}
		}
		if (!bWritten)
		{
			if (auto *pException = static_cast<NException::CExceptionBase const *>(fs_GetThrownFrameworkException(_Record)))
			{
				// The message as the exception holds it, copied to the non-tracked heap: the crashed thread
				// may hold the tracked heap's lock.
				CLogStr Text;
				CLogStr Message(pException->f_GetMessage(), pException->f_GetMessageType());
				int32_t Line = pException->f_GetLine();
				CLogFormat Format("{} in {}\r\n{}({}): {}");
				Format.f_AddArgument(pException->f_GetClassName());
				Format.f_AddArgument(pException->f_GetFunction());
				Format.f_AddArgument(pException->f_GetFile());
				Format.f_AddArgument(Line);
				Format.f_AddArgument(Message);
				Format.f_FormatInto(Text);
				// An empty result leaves bWritten false, so the code is still reported by the
				// fallback below.
				if (!Text.f_IsEmpty())
				{
					io_Log += Text;
					bWritten = true;
				}
			}
		}
		if (!bWritten)
		{
			// A code that nothing above recognizes, such as 0x40010005, is written as Unknown
			// (40010005).
			CLogFormat Format("Unknown ({nfh,sf0,sj8})");
			Format.f_AddArgument(Code);
			Format.f_FormatAppend(io_Log);
		}
		io_Log += "\r\n\r\n";
	}

	void CCrashReportWriter::fs_AppendExceptionAddress(NStr::CStrNonTracked &io_Log, EXCEPTION_RECORD const &_Record, NSys::CDebugHelpContext *_pSymbols)
	{
		umint Address = umint(_Record.ExceptionAddress);
		int32_t Width = 16;
		if (_pSymbols)
		{
			if (NSys::CDebugHelpContext::CSymbol *pSymbol = _pSymbols->f_GetSymbol(Address))
			{
				CLogFormat Format("Exception address: 0x{nfh,sf0,sj*} ({}!{})\r\n\r\n");
				Format.f_AddArgument(Address);
				Format.f_AddArgument(Width);
				Format.f_AddArgument(static_cast<char const *>(pSymbol->m_pModule));
				Format.f_AddArgument(static_cast<char const *>(pSymbol->m_pName));
				Format.f_FormatAppend(io_Log);
				// The symbol's module and name texts are used by the formatting above, so it is
				// released only after the line has been appended.
				_pSymbols->f_ReleaseSymbol(pSymbol);
				return;
			}
		}
		// Reached without symbols and also when the lookup finds nothing, so the address is always
		// logged, with or without a name.
		CLogFormat Format("Exception address: 0x{nfh,sf0,sj*1}\r\n\r\n");
		Format.f_AddArgument(Address);
		Format.f_AddArgument(Width);
		Format.f_FormatAppend(io_Log);
	}

	void CCrashReportWriter::fs_AppendRegisters(NStr::CStrNonTracked &io_Log, CONTEXT const &_Context)
	{
		uint32_t Flags = _Context.ContextFlags;
		auto fHas = [&](uint32_t _Block) {
			return (Flags & _Block) != 0;
		};

		if (fHas(0x00100002))
		{
			CLogFormat Format("Integer registers:\r\nrdi=0x{} rsi=0x{} rax=0x{}\r\nrbx=0x{} rcx=0x{} rdx=0x{}\r\nr8=0x{}  r9=0x{}  r10=0x{}\r\nr11=0x{} r12=0x{} "
							  "r13=0x{}\r\nr14=0x{} r15=0x{}\r\n\r\n");
			// The values fill the placeholders by position, so this list must keep the order of
			// the register names in the text above.
			for (DWORD64 Value : {_Context.Rdi, _Context.Rsi, _Context.Rax, _Context.Rbx, _Context.Rcx, _Context.Rdx, _Context.R8, _Context.R9, _Context.R10,
					 _Context.R11, _Context.R12, _Context.R13, _Context.R14, _Context.R15})
				Format.f_AddArgument(fg_AsPointer(Value));
			Format.f_FormatAppend(io_Log);
		}
		if (fHas(0x00100001))
		{
			// The order CS, DS, ES, FS, GS, SS matches the names in the format text.
			uint16_t const Segments[6] = {_Context.SegCs, _Context.SegDs, _Context.SegEs, _Context.SegFs, _Context.SegGs, _Context.SegSs};
			uint32_t EFlags = _Context.EFlags;
			CLogFormat Format("Control registers:\r\nrip=0x{} rbp=0x{} rsp=0x{}\r\nSegCs=0x{nfh,sj4,sf0} SegDs=0x{nfh,sj4,sf0}\r\nSegEs=0x{nfh,sj4,sf0} "
							  "SegFs=0x{nfh,sj4,sf0}\r\nSegGs=0x{nfh,sj4,sf0} SegSs=0x{nfh,sj4,sf0}\r\nEFlags=0x{nfh,sj8,sf0}\r\n\r\n");
			Format.f_AddArgument(fg_AsPointer(_Context.Rip));
			Format.f_AddArgument(fg_AsPointer(_Context.Rbp));
			Format.f_AddArgument(fg_AsPointer(_Context.Rsp));
			for (uint16_t const &Segment : Segments)
				Format.f_AddArgument(Segment);
			Format.f_AddArgument(EFlags);
			Format.f_FormatAppend(io_Log);
		}
		if (fHas(0x00100010))
		{
			CLogFormat Format("Debug registers:\r\nDr0=0x{} Dr1=0x{} Dr2=0x{}\r\nDr3=0x{} Dr6=0x{} Dr7=0x{}\r\n\r\n");
			for (DWORD64 Value : {_Context.Dr0, _Context.Dr1, _Context.Dr2, _Context.Dr3, _Context.Dr6, _Context.Dr7})
				Format.f_AddArgument(fg_AsPointer(Value));
			Format.f_FormatAppend(io_Log);
		}
		if (fHas(0x00100008))
		{
			CLogFormat MxCsr("Floating point registers:\r\nMXCSR=0x{}\r\n");
			MxCsr.f_AddArgument(fg_AsPointer(_Context.FltSave.MxCsr));
			MxCsr.f_FormatAppend(io_Log);

			// Two 128-bit registers a line, each as its high then its low half.
			auto fPairs = [&](char const *_pName, M128A const *_pRegisters, mint _nRegisters) {
				// Each pass reads entries i and i + 1, so the count has to be even, as 16 and 26
				// are below.
				for (mint i = 0; i < _nRegisters; i += 2)
				{
					mint iFirst = i;
					mint iSecond = i + 1;
					uint64_t const Halves[4] = {uint64_t(_pRegisters[i].High), uint64_t(_pRegisters[i].Low), uint64_t(_pRegisters[i + 1].High),
						uint64_t(_pRegisters[i + 1].Low)};
					// The halves are printed without a gap, each padded to 16 digits, so they read
					// as one 128-bit number. High 1 and low 2 give
					// 0x00000000000000010000000000000002. Without the padding the border between
					// the halves would be lost.
					CLogFormat Format("{}{}=0x{nfh,sf0,sj16}{nfh,sf0,sj16} {}{}=0x{nfh,sf0,sj16}{nfh,sf0,sj16}\r\n");
					Format.f_AddArgument(_pName);
					Format.f_AddArgument(iFirst);
					Format.f_AddArgument(Halves[0]);
					Format.f_AddArgument(Halves[1]);
					Format.f_AddArgument(_pName);
					Format.f_AddArgument(iSecond);
					Format.f_AddArgument(Halves[2]);
					Format.f_AddArgument(Halves[3]);
					Format.f_FormatAppend(io_Log);
				}
			};
			fPairs("Xmm", _Context.FltSave.XmmRegisters, 16);
			io_Log += "\r\nVector registers:\r\n";
			fPairs("Vec", _Context.VectorRegister, 26);
			io_Log += "\r\n";
		}
	}

	// Walks the chain of saved frame pointers, starting from rbp. Each entry pairs a code address
	// with the frame it runs in: the exception address goes with the first frame, and each return
	// address with the caller's frame. Code that uses rbp for other values breaks the chain, so
	// every link is checked before it is followed.
	void CCrashReportWriter::fs_AppendStackTrace(NStr::CStrNonTracked &io_Log, CONTEXT const &_Context, umint _ExceptionAddress, umint _StackBase,
		umint _StackLimit, NSys::CDebugHelpContext *_pSymbols)
	{
		io_Log += "StackTrace: \r\n";
		umint Frame = _Context.Rbp;
		umint Address = _ExceptionAddress;
		int32_t Width = 16;
		// The limit also ends a chain that loops back on itself within the stack, which the range
		// checks cannot detect.
		for (mint iFrame = 0; iFrame < mc_MaxStackFrames; ++iFrame)
		{
			// The 16 bytes are the two links read below. They must lie wholly between the stack's
			// limit and its base, and the first comparison rejects a frame value so high that
			// adding 16 wraps around.
			if (Frame + 16 < Frame || Frame + 16 > _StackBase || Frame < _StackLimit)
				break;
			umint Links[2]; // the caller's frame pointer, then the return address
			if (!fs_ReadMemory(Frame, Links, sizeof(Links)))
				break;

			NSys::CDebugHelpContext::CSymbol *pSymbol = _pSymbols ? _pSymbols->f_GetSymbol(Address) : nullptr;
			if (pSymbol)
			{
				CLogFormat Format("0x{nfh,sf0,sj*} {}!{}\r\n{}:{}\r\n");
				Format.f_AddArgument(Address);
				Format.f_AddArgument(Width);
				Format.f_AddArgument(static_cast<char const *>(pSymbol->m_pModule));
				Format.f_AddArgument(static_cast<char const *>(pSymbol->m_pName));
				Format.f_AddArgument(static_cast<char const *>(pSymbol->m_pFile));
				Format.f_AddArgument(pSymbol->m_Line);
				Format.f_FormatAppend(io_Log);
				_pSymbols->f_ReleaseSymbol(pSymbol);
			}
			else
			{
				CLogFormat Format("0x{nfh,sf0,sj*1}\r\n");
				Format.f_AddArgument(Address);
				Format.f_AddArgument(Width);
				Format.f_FormatAppend(io_Log);
			}
			CLogFormat FrameFormat("StackFrame: 0x{nfh,sf0,sj*1}\r\n\r\n");
			FrameFormat.f_AddArgument(Frame);
			FrameFormat.f_AddArgument(Width);
			FrameFormat.f_FormatAppend(io_Log);

			// The links are taken over only after this frame has been printed. The return address
			// names the place in the caller, and the saved pointer is that caller's frame.
			Address = Links[1];
			Frame = Links[0];
		}
	}

	// Writes the stack as hexadecimal lines of 32 bytes, lowest address first, each line starting
	// with its address. Nothing is appended if the bounds are missing or reversed, if no memory is
	// available, or if the range cannot be read in full.
	void CCrashReportWriter::fs_AppendStackMemory(NStr::CStrNonTracked &io_Log, umint _StackBase, umint _StackLimit)
	{
		if (_StackLimit == 0 || _StackBase <= _StackLimit)
			return;
		umint Size = _StackBase - _StackLimit;
		umint BlockSize = Size;
		auto *pCopy = static_cast<uint8_t *>(NMem::fg_GetNonTrackedHeap().f_Alloc(BlockSize));
		if (!pCopy)
			return;
		// Frees the copy on every way out, including an exception thrown while the text is being
		// built.
		struct CFree
		{
			void *m_pBlock;
			~CFree()
			{
				NMem::fg_GetNonTrackedHeap().f_Free(m_pBlock);
			}
		} Free{pCopy};
		// Formatting works on a copy, so the live stack is read once, through the checked path,
		// and never touched directly afterwards.
		if (!fs_ReadMemory(_StackLimit, pCopy, Size))
			return;

		CLogStr Text;
		int32_t Width = 16;
		umint Offset = 0;
		auto fHeader = [&] {
			// The address shown is the one on the crashed stack, not that of the copy.
			umint Address = _StackLimit + Offset;
			CLogFormat Format("0x{nfh,sf0,sj*1}: ");
			Format.f_AddArgument(Address);
			Format.f_AddArgument(Width);
			Format.f_FormatAppend(Text);
		};
		fHeader();
		while (Offset < Size)
		{
			umint InLine = 0;
			while (InLine < 32 && Offset < Size)
			{
				umint Room = 32 - InLine;
				if (Size - Offset < Room)
					Room = Size - Offset;
				// Takes the largest piece that fits into both the line and the remaining bytes. If
				// 13 bytes are left at the start of a line, the pieces are 8, 4 and 1. On a full
				// line there are four pieces of 8.
				mint nBytes = Room >= 8 ? 8 : Room >= 4 ? 4 : Room >= 2 ? 2 : 1;
				umint Value = fg_MemoryOrder(pCopy + Offset, nBytes);
				// The digit count is twice the byte count, so leading zero bytes stay visible.
				// Only the 8-byte pieces are followed by a space.
				CLogFormat Format(nBytes == 8 ? "{nfh,sf0,sj16} " : nBytes == 4 ? "{nfh,sf0,sj8}" : nBytes == 2 ? "{nfh,sf0,sj4}" : "{nfh,sf0,sj2}");
				Format.f_AddArgument(Value);
				Format.f_FormatAppend(Text);
				Offset += umint(nBytes);
				InLine += umint(nBytes);
			}
			if (InLine == 32)
			{
				Text += "\r\n";
				fHeader();
			}
		}
		io_Log += Text;
	}

	// Lists the GDI and user object counts of the processes that can be opened, followed by their
	// sum. Any earlier content of the string is discarded, also when the function returns early.
	void CCrashReportWriter::fs_DumpGuiObjects(NStr::CStrNonTracked &o_Text)
	{
		o_Text = NStr::CStrNonTracked();
		HMODULE hPsapi = LoadLibraryW(L"psapi.dll");
		if (!hPsapi)
			return;
		using FEnumProcesses = BOOL(WINAPI *)(DWORD *, DWORD, DWORD *);
		using FGetName = DWORD(WINAPI *)(HANDLE, HMODULE, LPWSTR, DWORD);
		using FGetImageName = DWORD(WINAPI *)(HANDLE, LPWSTR, DWORD);
		auto fEnumProcesses = reinterpret_cast<FEnumProcesses>(reinterpret_cast<void *>(GetProcAddress(hPsapi, "EnumProcesses")));
		auto fGetModuleBaseNameW = reinterpret_cast<FGetName>(reinterpret_cast<void *>(GetProcAddress(hPsapi, "GetModuleBaseNameW")));
		auto fGetModuleFileNameExW = reinterpret_cast<FGetName>(reinterpret_cast<void *>(GetProcAddress(hPsapi, "GetModuleFileNameExW")));
		auto fGetProcessImageFileNameW = reinterpret_cast<FGetImageName>(reinterpret_cast<void *>(GetProcAddress(hPsapi, "GetProcessImageFileNameW")));
		// Only the enumeration is essential. The three name functions may be absent; each is
		// tested before it is called.
		if (!fEnumProcesses)
		{
			FreeLibrary(hPsapi);
			return;
		}

		o_Text += "\r\n\r\nDump of GDI and User Objects\r\n\r\n";
		fg_AppendGuiLine(o_Text, NStr::CStrNonTracked("Process"), CFixed64("GDI Objects"), CFixed64("User Objects"));

		constexpr DWORD mc_BufferBytes = 65536;
		umint BufferSize = mc_BufferBytes;
		auto *pIds = static_cast<DWORD *>(NMem::fg_GetNonTrackedHeap().f_Alloc(BufferSize));
		uint32_t TotalGdi = 0;
		uint32_t TotalUser = 0;
		DWORD nBytes = 0;
		if (pIds && fEnumProcesses(pIds, mc_BufferBytes, &nBytes))
		{
			// The system reports the result in bytes, and a process id takes four. The 65536-byte
			// buffer therefore holds up to 16384 ids.
			for (DWORD i = 0; i < nBytes / 4; ++i)
			{
				HANDLE hProcess = OpenProcess(0x1F0FFF, FALSE, pIds[i]);
				// Processes that refuse access are left out of both the list and the totals.
				if (!hProcess)
					continue;
				uint32_t Gdi = GetGuiResources(hProcess, GR_GDIOBJECTS);
				uint32_t User = GetGuiResources(hProcess, GR_USEROBJECTS);
				TotalGdi += Gdi;
				TotalUser += User;
				wchar_t Name[1024];
				Name[0] = 0;
				DWORD Length = 0;
				// The name sources are tried in turn until one gives a length: the image path, the
				// path of the main module, and then its bare file name. If all fail the line is
				// still written, with an empty name.
				if (fGetProcessImageFileNameW)
					Length = fGetProcessImageFileNameW(hProcess, Name, 1024);
				if (!Length && fGetModuleFileNameExW)
					Length = fGetModuleFileNameExW(hProcess, nullptr, Name, 1024);
				if (!Length && fGetModuleBaseNameW)
					Length = fGetModuleBaseNameW(hProcess, nullptr, Name, 1024);
				NStr::CStrNonTracked NameText;
				// A returned length that reaches the buffer size means the name may have been cut,
				// so only the first 1023 characters are taken.
				if (Length)
					NameText += NStr::CWStrNonTracked::fs_FromUTF16(Name, mint(Length < 1024 ? Length : 1023));
				fg_AppendGuiLine(o_Text, NameText, fg_Decimal(Gdi), fg_Decimal(User));
				CloseHandle(hProcess);
			}
		}
		NMem::fg_GetNonTrackedHeap().f_Free(pIds);
		FreeLibrary(hPsapi);
		o_Text += "\r\n";
		fg_AppendGuiLine(o_Text, NStr::CStrNonTracked("Total"), fg_Decimal(TotalGdi), fg_Decimal(TotalUser));
		o_Text += "\r\n";
	}

	// Lists the modules loaded in this process with their address ranges, which lets raw addresses
	// elsewhere in the log be assigned to a module even when there are no symbols. Any earlier
	// content of the string is replaced.
	void CCrashReportWriter::fs_DumpModules(NStr::CStrNonTracked &o_Text)
	{
		o_Text = NStr::CStrNonTracked("\r\n\r\nDump of Process modules\r\n\r\n");
		auto fLine = [&](NStr::CStrNonTracked const &_Name, CFixed64 const &_Start, CFixed64 const &_End, CFixed64 const &_Size) {
			CLogFormat Format("{sj128,a-}{sj19,a-}{sj19,a-}{sj19,a-}\r\n");
			Format.f_AddArgument(_Name);
			Format.f_AddArgument(_Start);
			Format.f_AddArgument(_End);
			Format.f_AddArgument(_Size);
			Format.f_FormatAppend(o_Text);
		};
		fLine(NStr::CStrNonTracked("Module"), CFixed64("Start"), CFixed64("End"), CFixed64("Size"));

		HANDLE hProcess = GetCurrentProcess();
		DWORD nNeeded = 0;
		// The first call passes no buffer and only asks how many bytes the list needs.
		EnumProcessModules(hProcess, nullptr, 0, &nNeeded);
		// Room for twice the number is taken because modules may be loaded between the two calls.
		// With 8-byte handles, 320 bytes mean 40 modules and room for 80.
		umint nRoom = umint(nNeeded / sizeof(HMODULE)) * 2;
		if (nRoom)
		{
			umint BlockSize = nRoom * sizeof(HMODULE);
			auto *pModules = static_cast<HMODULE *>(NMem::fg_GetNonTrackedHeap().f_Alloc(BlockSize));
			DWORD nBytes = 0;
			if (pModules && EnumProcessModules(hProcess, pModules, DWORD(nRoom * sizeof(HMODULE)), &nBytes))
			{
				umint nModules = nBytes / sizeof(HMODULE);
				// The second call reports the size needed, which can exceed the buffer. Without
				// the cap, a list that grew to 90 modules would be read past the 80 entries
				// allocated.
				if (nModules > nRoom)
					nModules = nRoom;
				for (umint i = 0; i < nModules; ++i)
				{
					wchar_t Name[1024];
					DWORD Length = GetModuleFileNameExW(hProcess, pModules[i], Name, 1024);
					NStr::CStrNonTracked NameText;
					if (Length)
						NameText += NStr::CWStrNonTracked::fs_FromUTF16(Name, mint(Length < 1024 ? Length : 1023));
					MODULEINFO Info = {};
					if (GetModuleInformation(hProcess, pModules[i], &Info, sizeof(Info)))
					{
						umint Base = umint(Info.lpBaseOfDll);
						uint32_t Size = Info.SizeOfImage;
						fLine(NameText, fg_HexPointer(Base), fg_HexPointer(Base + Size), fg_Decimal(Size));
					}
				}
			}
			NMem::fg_GetNonTrackedHeap().f_Free(pModules);
		}
		o_Text += "\r\n";
	}

	// -------------------------------------------------------------------------------------------------
	// Writing

	void CCrashReportWriter::fs_WriteTextFileUTF8(NStr::CStrNonTracked const &_Path, NStr::CStrNonTracked const &_Text)
	{
		NStr::CStrNonTracked Utf8(_Text);
		// Text already typed as Unicode or raw goes out byte for byte; other types are converted
		// on a local copy, so the caller's string keeps its type.
		if (Utf8.f_GetType() != NStr::EStrType_Unicode && Utf8.f_GetType() != NStr::EStrType_Raw)
			Utf8.f_ConvertToUTF8(NStr::EStrType_Unicode);
		NSys::NFile::CFileHandle *pFile = NSys::NFile::fg_OpenHelperNonTracked(_Path, 0x1988);
		try
		{
			static constexpr uint8_t sc_ByteOrderMark[3] = {0xEF, 0xBB, 0xBF};
			NSys::NFile::fg_Write(pFile, sc_ByteOrderMark, 0, 3);
			int64_t Position = 3;
			char const *pText = Utf8.f_GetStr();
			umint Left = umint(Utf8.f_GetLen());
			while (Left > 0)
			{
				// The write call takes a 32-bit size, so long text is cut into pieces. A rest of
				// 0x50000000 bytes is written as 0x40000000 and then 0x10000000.
				uint32_t nPiece = Left > 0x40000000 ? 0x40000000 : uint32_t(Left);
				uint32_t nWritten = NSys::NFile::fg_Write(pFile, pText, Position, nPiece);
				// A write that makes no progress ends the loop, which would otherwise never
				// finish. A partial write is continued from where it stopped.
				if (nWritten == 0)
					break;
				pText += nWritten;
				Position += nWritten;
				Left -= nWritten;
			}
		}
		catch (...)
		{
			try
			{
				NSys::NFile::fg_Close(pFile);
			}
			catch (...)
			{
				pFile->f_Destroy();
			}
			// By now the inner handler has finished, so this passes on the original error and not
			// one raised by closing.
			throw;
		}
		NSys::NFile::fg_Close(pFile);
	}

	// Returns 0 if no folder is writable, before any message is shown, and -1 to resume execution;
	// these are the Windows filter codes for continuing the search and continuing execution.
	// Otherwise the process ends here. The record must hold valid exception and context pointers,
	// as both are used without a test. A null thread means that symbols are not set up.
	int32_t CCrashReportWriter::fs_WriteCrashReport(CReportRecord &_Record, NThread::CThread *_pThread)
	{
		// 1. Folder.
		NStr::CStrNonTracked Folder = fs_ChooseFolder();
		if (Folder.f_IsEmpty())
			return 0;

		// 2. Names.
		NTime::CCalendar Time = NTime::fg_GetLocalTime().f_GetCalendar();
		uint32_t Random = fg_NextRandom();
		CReportFileNames Names = fs_GetFileNames(Folder, Time, Random);

		// 3. Message.
		CLogStr Log;
		// The message is placed at the top of the log and kept for the crash message window. Its
		// presence also counts in the outcome when nobody is asked.
		bool bHasMessage = !fg_IsReportTextEmpty(_Record.m_pMessage);
		NStr::CStrNonTracked Message;
		if (bHasMessage)
		{
			Message = NStr::fg_StrNonTrackedFromMStr(*_Record.m_pMessage);
			Log += "\r\n";
			Log += Message;
			Log += "\r\n\r\n";
		}

		// 4. Debug help: symbols only on the report thread.
		NSys::CDebugHelpContext &DebugHelp = fg_GetDebugHelp();
		NSys::CDebugHelpContext *pSymbols = nullptr;
		bool bDebugHelp = false;
		if (_pThread)
		{
			NStr::CStrNonTracked Error;
			bDebugHelp = DebugHelp.f_InitSymbols(Error) != 0;
			if (bDebugHelp)
				pSymbols = &DebugHelp;
			else
			{
				// A failure here is recorded in the log and the report goes on, without function
				// names and without dumps.
				NStr::TCFormat<CFixed256> Format("Could not initialize debug help context. The error was: {}");
				Format.f_AddArgument(Error);
				Log += Format.f_GetStr();
			}
		}
		else
		{
			// This path loads only the library, not the symbols. pSymbols stays null, so addresses
			// are logged bare, but the dumps can still be written.
			NSys::CDebugHelpContext::CErrorStrFixed Error;
			bDebugHelp = DebugHelp.f_InitLibrary(Error) != 0;
			if (!bDebugHelp)
			{
				NStr::TCFormat<CFixed256> Format("Could not initialize debug help context. The error was: {}");
				Format.f_AddArgument(Error);
				Log += Format.f_GetStr();
			}
		}

		// 5. The mini dump. The full dump comes after the log: it is the step whose time grows with the
		// process's memory (minutes for a small program under Wine on a loaded machine), and a report
		// ended by the raising thread's bound must still leave the log.
		CLogStr DumpFailures;
		// Both are needed: the library must have been set up and must offer the dump function.
		bool bDumps = bDebugHelp && DebugHelp.f_GetMiniDumpWriteDump();
		auto fWriteDump = [&](NStr::CStrNonTracked const &_Path, uint32_t _Type, char const *_pFailure) {
			MINIDUMP_EXCEPTION_INFORMATION Information;
			// The raising thread is named explicitly because the report may run on a different
			// one, and a debugger should open the dump at the crash.
			Information.ThreadId = _Record.m_RaisingThreadId;
			Information.ExceptionPointers = _Record.m_pException;
			Information.ClientPointers = FALSE;
			bool bWritten = false;
			uint32_t Error = 0;
			try
			{
				NSys::NFile::CFileHandle *pFile = NSys::NFile::fg_OpenHelperNonTracked(_Path, 8);
				bWritten = DebugHelp.f_GetMiniDumpWriteDump()(DebugHelp.f_GetProcessHandle(), GetCurrentProcessId(), pFile->m_hFile, _Type, &Information,
							   nullptr, nullptr) != 0;
				// The error code is read before the file is closed, since closing makes system
				// calls that may overwrite it.
				if (!bWritten)
					Error = GetLastError();
				try
				{
					NSys::NFile::fg_Close(pFile);
				}
				catch (NException::CExceptionFile const &)
				{
					pFile->f_Destroy();
				}
			}
			catch (NException::CExceptionFile const &)
			{
				Error = GetLastError();
			}
			if (!bWritten)
			{
				NStr::TCFormat<CFixed256> Format(_pFailure);
				CFixed256 ErrorText = NSys::fg_GetSystemErrorStr(Error);
				Format.f_AddArgument(ErrorText);
				// Failure lines gather in their own string, so a line from the later full dump
				// still ends up ahead of the log's body.
				DumpFailures += Format.f_GetStr();
			}
			return bWritten;
		};
		// Not attempted: the message still names them.
		bool bMiniDump = true;
		bool bFullDump = true;
		if (bDumps)
			bMiniDump = fWriteDump(Names.m_MiniDump, g_MiniDumpType, "Could not write mini dump. The error was: {}");

		// 6. Exception, registers, stack.
		CLogStr Body;
		EXCEPTION_RECORD const &Exception = *_Record.m_pException->ExceptionRecord;
		CONTEXT const &Context = *_Record.m_pException->ContextRecord;
		Body += "Unhandled exception\r\n\r\n";
		fs_AppendExceptionType(Body, Exception);
		fs_AppendExceptionAddress(Body, Exception, pSymbols);
		fs_AppendRegisters(Body, Context);
		fs_AppendStackTrace(Body, Context, umint(Exception.ExceptionAddress), _Record.m_StackBase, _Record.m_StackLimit, pSymbols);
		fs_AppendStackMemory(Body, _Record.m_StackBase, _Record.m_StackLimit);

		// 7. Processes and modules.
		{
			// One string serves both sections, because each function resets it before writing.
			NStr::CStrNonTracked Section;
			fs_DumpGuiObjects(Section);
			Body += Section;
			fs_DumpModules(Section);
			Body += Section;
		}

		// 8. Second text.
		if (!fg_IsReportTextEmpty(_Record.m_pSecondText))
			Body += NStr::fg_StrNonTrackedFromMStr(NStr::CMStr(NStr::fg_NormalizeLineEndsCRLF(_Record.m_pSecondText->f_GetStrEncoded())));

		// 9. The log, then the full dump. A full dump that fails has its line written into the log, in the
		// place the dumps' lines take; a log that cannot be written leaves the dumps, and the outcome is
		// decided all the same.
		auto fWriteLog = [&] {
			try
			{
				// The text is put together anew at each call, so a second call picks up failure
				// lines added since the first.
				fs_WriteTextFileUTF8(Names.m_CrashLog, Log + DumpFailures + Body);
				return true;
			}
			catch (NException::CExceptionFile const &)
			{
				return false;
			}
		};
		bool bLogWritten = fWriteLog();
		if (bDumps)
		{
			// The hook runs when the mini dump has been attempted and the log's first write is
			// done, immediately before the slowest step.
			if (FBeforeFullDump fHook = __atomic_load_n(&g_fBeforeFullDump, __ATOMIC_ACQUIRE))
				fHook();
			bFullDump = fWriteDump(Names.m_FullDump, g_FullDumpType, "Could not write full dump. The error was: {}");
			// The log is written again under the same name, now including the full dump's failure
			// line. The result of this second write decides whether the log counts as written.
			if (!bFullDump)
				bLogWritten = fWriteLog();
		}
		// The list names the mini dump, the full dump and the log in that order: callers read it so.
		if (bDumps && bMiniDump)
			fg_AddPath(_Record.m_pPathList, Names.m_MiniDump);
		// The flag starts as true even when no dump is attempted, so bDumps has to be tested too,
		// or a path without a file would be listed.
		if (bDumps && bFullDump)
			fg_AddPath(_Record.m_pPathList, Names.m_FullDump);
		if (bLogWritten)
			fg_AddPath(_Record.m_pPathList, Names.m_CrashLog);

		// 10. Program and contact.
		NStr::CStrNonTracked ApplicationName;
		NStr::CStrNonTracked Contact;
		int32_t bIsService = 0;
		if (CSystem *pSystem = fg_GetSystem())
		{
			ApplicationName = pSystem->f_GetApplicationNameNonTracked();
			Contact = pSystem->f_GetContactNonTracked();
			bIsService = pSystem->f_IsService();
		}
		uint32_t ProcessId = GetCurrentProcessId();
		CLogFormat ProgramFormat("{} ({})");
		NStr::CStrNonTracked DefaultProgram(mc_pDefaultProgramText);
		ProgramFormat.f_AddArgument(ApplicationName.f_IsEmpty() ? DefaultProgram : ApplicationName);
		ProgramFormat.f_AddArgument(ProcessId);
		NStr::CStrNonTracked Program = ProgramFormat.f_GetStr();
		if (Contact.f_IsEmpty())
			Contact = NStr::CStrNonTracked(mc_pDefaultContact);

		// 11. Outcome.
		bool bContinue = bHasMessage || _Record.m_pPathList;
		if (!bIsService)
		{
			if (CSystemWindows *pRuntime = fg_GetRuntimeObject())
			{
				void **pWindows = pRuntime->f_GetCrashWindows();
				for (mint i = 0; i < CSystemWindows::mc_nCrashWindows; ++i)
				{
					if (pWindows[i])
					{
						DestroyWindow(static_cast<HWND>(pWindows[i]));
						// Clearing the slot keeps a later report from destroying the same window
						// again.
						pWindows[i] = nullptr;
					}
				}
			}
			if (_Record.m_bAsk)
			{
				NStr::CStrNonTracked Empty;
				// Files known to have failed are passed as empty strings. The last argument tells
				// whether the exception is a breakpoint that can be resumed.
				bContinue = NSys::fg_ShowCrashMessage(fg_GetRuntimeAccess(), Message, Program, Contact, bLogWritten ? Names.m_CrashLog : Empty,
					bMiniDump ? Names.m_MiniDump : Empty, bFullDump ? Names.m_FullDump : Empty, fg_IsContinuableBreakpoint(Exception));
			}
		}

		// 12. Continue or end.
		if (bContinue)
		{
			// A breakpoint instruction is one byte long, so moving the instruction pointer by one
			// steps over it; resuming at the same address would raise it again. With a path list
			// the context is left as it was.
			if (!_Record.m_pPathList)
				++_Record.m_pException->ContextRecord->Rip;
			return -1;
		}
		// Control must not come back from this call, since no value is returned after it.
		fg_EndProcessAfterReport();
	}
}
