/*
 * Builds the user's text for a crash report, delivers it and returns whether the program goes on.
 * The report's case selects the pattern, the box style and the meaning of the answer. Standard
 * error is tried first; otherwise the box runs on the calling thread or on a CMessageBoxThread
 * that is waited for. Both box routes end in fs_ShowMessageBox, where one process-wide hook can
 * replace the system call.
 */
#include "vel/runtime/crash/crash_message.h"

#include <windows.h>

#include "vel/format/format.h"
#include "vel/runtime/start/loader_lock.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/std_handle.h"

namespace NVel::NSys
{
	namespace
	{
		FMessageBoxHook g_fMessageBoxHook = nullptr;
	}

	FMessageBoxHook fg_SetMessageBoxHook(FMessageBoxHook _fHook) noexcept
	{
		// Swapping in one step gives concurrent callers different previous hooks. The release half
		// pairs with the acquire load in fs_ShowMessageBox, so a hook sees what was written before
		// it was installed.
		return __atomic_exchange_n(&g_fMessageBoxHook, _fHook, __ATOMIC_ACQ_REL);
	}

	CMessageBoxThread::~CMessageBoxThread()
	{
		// The run reads the texts: it must be over before they go.
		f_Stop(true);
	}

	NStr::CStr CMessageBoxThread::f_GetThreadName()
	{
		return NStr::CStr(mc_pThreadName);
	}

	char const *CMessageBoxThread::f_GetThreadNameText()
	{
		return mc_pThreadName;
	}

	mint CMessageBoxThread::fp_Run()
	{
		// Written on the box's thread; the caller reads it only after f_Stop(true) has waited for
		// the run to end.
		m_Answer = fs_ShowMessageBox(m_Text, m_Caption, m_Flags);
		return 0;
	}

	int32_t CMessageBoxThread::fs_ShowMessageBox(NStr::CStrNonTracked const &_Text, NStr::CStrNonTracked const &_Caption, uint32_t _Flags)
	{
		if (FMessageBoxHook fHook = __atomic_load_n(&g_fMessageBoxHook, __ATOMIC_ACQUIRE))
			return fHook(_Text, _Caption, _Flags);
		NStr::CWStrNonTracked Text = NStr::CWStrNonTracked::fs_CopyAsUTF16(NStr::CWStrNonTracked(_Text));
		NStr::CWStrNonTracked Caption = NStr::CWStrNonTracked::fs_CopyAsUTF16(NStr::CWStrNonTracked(_Caption));
		return MessageBoxW(nullptr, Text.f_GetStr(), Caption.f_GetStr(), _Flags);
	}

	NStr::CStrNonTracked CCrashMessage::fs_RenderText(CRuntimeAccess const &_Access, NStr::CStrNonTracked const &_Message,
		NStr::CStrNonTracked const &_Program, NStr::CStrNonTracked const &_Contact, NStr::CStrNonTracked const &_CrashLogPath,
		NStr::CStrNonTracked const &_MiniDumpPath, NStr::CStrNonTracked const &_FullDumpPath, bool _bContinuableBreakpoint)
	{
		// Indexed by ECase, so the order must follow its values.
		static constexpr char const *c_BuiltIn[] = {mc_pMessageText, mc_pQuestionText, mc_pCrashText};

		ECase Case = fs_GetCase(_Message, _bContinuableBreakpoint);
		// Kept alive while the format object points at its text.
		NStr::CStrNonTracked Template = _Access.f_GetMessageBoxText(Case);
		char const *pPattern = c_BuiltIn[Case];
		NStr::EStrType Encoding = NStr::EStrType_OneUnit;
		if (!Template.f_IsEmpty())
		{
			pPattern = Template.f_GetStr();
			Encoding = Template.f_GetType();
		}

		NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format(pPattern, Encoding);
		// The leading arguments shift the numbering: the paths are {1} to {3} with a message, but
		// {2} to {4] after program and contact. An application's template must number its fields
		// the same way.
		if (Case == ECase_Message)
			Format.f_AddArgument(_Message);
		else
		{
			Format.f_AddArgument(_Program);
			Format.f_AddArgument(_Contact);
		}
		Format.f_AddArgument(_CrashLogPath);
		Format.f_AddArgument(_MiniDumpPath);
		Format.f_AddArgument(_FullDumpPath);
		return Format.f_GetStr();
	}

	bool CCrashMessage::fs_ShowInline() noexcept
	{
		// A new thread cannot start running while this one holds the loader lock, so waiting for
		// it would deadlock. If the query fails, the start state alone decides.
		uint32_t bHeld = 0;
		if (fg_IsLoaderLockHeld(&bHeld) && bHeld)
			return true;
		return NMSVCRuntime::g_StartState.f_Load() < NMSVCRuntime::mc_StartState_Finished;
	}

	bool CCrashMessage::fs_ShowCrashMessage(CRuntimeAccess const &_Access, NStr::CStrNonTracked const &_Message, NStr::CStrNonTracked const &_Program,
		NStr::CStrNonTracked const &_Contact, NStr::CStrNonTracked const &_CrashLogPath, NStr::CStrNonTracked const &_MiniDumpPath,
		NStr::CStrNonTracked const &_FullDumpPath, bool _bContinuableBreakpoint)
	{
		ECase Case = fs_GetCase(_Message, _bContinuableBreakpoint);
		NStr::CStrNonTracked Text =
			fs_RenderText(_Access, _Message, _Program, _Contact, _CrashLogPath, _MiniDumpPath, _FullDumpPath, _bContinuableBreakpoint);

		if (NMSVCRuntime::fg_IsStdErrUsable())
		{
			// The text goes in as an argument, not as the pattern, so braces in a path or message
			// print unchanged.
			NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Line("{}\r\n");
			Line.f_AddArgument(Text);
			fg_WriteToStdHandle(Line.f_GetStr(), STD_ERROR_HANDLE);
			// On a console nobody is asked: a breakpoint ends the process like any other fault.
			return Case == ECase_Message;
		}

		uint32_t Flags = Case == ECase_Question ? mc_Flags_YesNo : mc_Flags_Ok;
		NStr::CStrNonTracked Caption(mc_pCaption);
		int32_t Answer;
		if (fs_ShowInline())
			Answer = CMessageBoxThread::fs_ShowMessageBox(Text, Caption, Flags);
		else
		{
			CMessageBoxThread Thread(Text, Caption, Flags);
			Thread.f_Start(NThread::CThread::mc_PriorityNormal);
			Thread.f_Stop(true);
			Answer = Thread.f_GetAnswer();
		}

		switch (Case)
		{
		case ECase_Message:
			return true;
		case ECase_Question:
			// A failed box answers 0, which is not Yes, so the process ends.
			return Answer == mc_AnswerYes;
		default:
			return false;
		}
	}
}
