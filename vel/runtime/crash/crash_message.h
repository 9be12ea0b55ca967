#pragma once

// Telling the user about a written crash report: where its files are and, for a continuable
// breakpoint, whether the program should go on. A process with a usable standard error gets the text
// there and nobody is asked; otherwise a message box shows it, on a thread of its own once start-up
// has finished and the loader lock is not held.

#include <cstdint>

#include "vel/core/threads/thread.h"
#include "vel/core/types.h"
#include "vel/runtime/system/runtime_access.h"
#include "vel/str/str.h"

namespace NVel::NSys
{
	// Shows one message box and keeps the answer; a local object of the caller, started and waited for.
	class CMessageBoxThread : public NThread::CThread
	{
	public:
		static constexpr char const *mc_pThreadName = "Vel_MessageBoxThread";

		CMessageBoxThread(NStr::CStrNonTracked const &_Text, NStr::CStrNonTracked const &_Caption, uint32_t _Flags) noexcept
			: m_Text(_Text)
			, m_Caption(_Caption)
			, m_Flags(_Flags)
		{
		}
		~CMessageBoxThread() override;

		mint f_ThreadMain() override
		{
			return fp_Run();
		}
		NStr::CStr f_GetThreadName() override;
		char const *f_GetThreadNameText() override;

		int32_t f_GetAnswer() const noexcept
		{
			return m_Answer;
		}

		// MessageBoxW with no owner window; 0 when it failed.
		static int32_t fs_ShowMessageBox(NStr::CStrNonTracked const &_Text, NStr::CStrNonTracked const &_Caption, uint32_t _Flags);

	private:
		// Shows the box on the calling thread and stores its answer; 0.
		mint fp_Run();

		NStr::CStrNonTracked m_Text;
		NStr::CStrNonTracked m_Caption;
		uint32_t m_Flags;
		int32_t m_Answer = 0;
	};

	// Stands in for MessageBoxW (tests; a program that must never show a box). Gets the text, the
	// caption and the style; returns the answer. Process-wide; returns the previous hook, null removes it.
	using FMessageBoxHook = int32_t (*)(NStr::CStrNonTracked const &_Text, NStr::CStrNonTracked const &_Caption, uint32_t _Flags);
	FMessageBoxHook fg_SetMessageBoxHook(FMessageBoxHook _fHook) noexcept;

	struct CCrashMessage
	{
		static constexpr char const *mc_pCaption = "Exception";
		static constexpr uint32_t mc_Flags_Ok = 0x10;    // MB_OK | MB_ICONERROR
		static constexpr uint32_t mc_Flags_YesNo = 0x14; // MB_YESNO | MB_ICONERROR
		static constexpr int32_t mc_AnswerYes = 6;       // IDYES

		static constexpr char const *mc_pMessageText =
			"{0}\r\n\r\n{1}\r\n{2}\r\n\r\nAlso please save the following crash log file for future reference:\r\n\r\n{3}";
		static constexpr char const *mc_pQuestionText =
			"{0} has encountered an unhandled exception. Please send the following crash log files to {1} along with a description of what "
			"you were doing when the program crashed.\r\n\r\n{2}\r\n{3}\r\n\r\nAlso please save the following crash log file for future "
			"reference:\r\n\r\n{4}\r\n\r\nDo you want to continue execution?";
		static constexpr char const *mc_pCrashText =
			"{0} has encountered an unhandled exception. Please send the following crash log files to {1} along with a description of what "
			"you were doing when the program crashed.\r\n\r\n{2}\r\n{3}\r\n\r\nAlso please save the following crash log file for future "
			"reference:\r\n\r\n{4}\r\n";

		// The case a report falls in; its index is the application template's (CRuntimeAccess).
		enum ECase : mint
		{
			ECase_Message = CRuntimeAccess::mc_MessageBoxText_Message,
			ECase_Question = CRuntimeAccess::mc_MessageBoxText_Question,
			ECase_Crash = CRuntimeAccess::mc_MessageBoxText_Crash,
		};

		static ECase fs_GetCase(NStr::CStrNonTracked const &_Message, bool _bContinuableBreakpoint) noexcept
		{
			if (!_Message.f_IsEmpty())
				return ECase_Message;
			return _bContinuableBreakpoint ? ECase_Question : ECase_Crash;
		}

		// The text of the case: the application's template when it set one, else the built-in text.
		static NStr::CStrNonTracked fs_RenderText(CRuntimeAccess const &_Access, NStr::CStrNonTracked const &_Message,
			NStr::CStrNonTracked const &_Program, NStr::CStrNonTracked const &_Contact, NStr::CStrNonTracked const &_CrashLogPath,
			NStr::CStrNonTracked const &_MiniDumpPath, NStr::CStrNonTracked const &_FullDumpPath, bool _bContinuableBreakpoint);

		// Tells the user; true: go on, false: end the process. On standard error: true exactly when the
		// report has a message. In a box: a message goes on, a breakpoint goes on when the answer is Yes,
		// any other fault ends. A failure to start the box's thread throws the thread exception.
		static bool fs_ShowCrashMessage(CRuntimeAccess const &_Access, NStr::CStrNonTracked const &_Message, NStr::CStrNonTracked const &_Program,
			NStr::CStrNonTracked const &_Contact, NStr::CStrNonTracked const &_CrashLogPath, NStr::CStrNonTracked const &_MiniDumpPath,
			NStr::CStrNonTracked const &_FullDumpPath, bool _bContinuableBreakpoint);

		// Whether the box runs on the calling thread: under the loader lock or before start-up finished.
		static bool fs_ShowInline() noexcept;
	};

	// The same, as a free function.
	inline bool fg_ShowCrashMessage(CRuntimeAccess const &_Access, NStr::CStrNonTracked const &_Message, NStr::CStrNonTracked const &_Program,
		NStr::CStrNonTracked const &_Contact, NStr::CStrNonTracked const &_CrashLogPath, NStr::CStrNonTracked const &_MiniDumpPath,
		NStr::CStrNonTracked const &_FullDumpPath, bool _bContinuableBreakpoint)
	{
		return CCrashMessage::fs_ShowCrashMessage(_Access, _Message, _Program, _Contact, _CrashLogPath, _MiniDumpPath, _FullDumpPath,
			_bContinuableBreakpoint);
	}
}
