/*
 * Watches a heartbeat from a thread of its own and, when it grows too old, asks the user or raises
 * a crash report. The loop in fp_Run measures the age and hands a stall to fp_OnStall, which
 * reaches the user through the virtual f_AskUser; the Windows class answers it with a dialog built
 * in memory. That dialog runs on the detector's thread, and its timer closes it once the heartbeat
 * is fresh again. m_Lock guards the heartbeat and its allowance, which are reset together. Atoms
 * carry the address of the counter that silences the detector during a report.
 */
#include "vel/runtime/crash/deadlock_detector.h"

#include <windows.h>

#include "vel/format/format.h"
#include "vel/runtime/time/clock.h"
#include "vel/runtime/threads/wait_handle.h"
#include "vel/str/str_fixed.h"

namespace NVel::NSystem
{
	CDeadlockDetector::CDeadlockDetector() = default;

	CDeadlockDetector::~CDeadlockDetector()
	{
		// The derived part is already destroyed here, and its f_AskUser with it. A class that
		// implements f_AskUser therefore has to stop the loop in its own destructor first.
		f_Stop(true);
	}

	NStr::CStr CDeadlockDetector::f_GetThreadName()
	{
		return NStr::CStr(mc_pThreadName);
	}

	void CDeadlockDetector::f_ResetHeartbeat() noexcept
	{
		// The clock is read before the lock, so the lock covers only the two assignments. Both
		// change together: a new heartbeat with the old allowance would give the loop too small an
		// age and delay the next stall.
		NTime::CTime Now = NTime::fg_GetRuntimeClock().f_GetTime();
		NThread::TCLock<CMutual> Lock(m_Lock);
		m_Heartbeat = Now;
		m_Allowance = NTime::CTime(0, 0);
	}

	bool CDeadlockDetector::f_IsStalled() noexcept
	{
		NTime::CTime Heartbeat;
		{
			NThread::TCLock<CMutual> Lock(m_Lock);
			Heartbeat = m_Heartbeat;
		}
		NTime::CTime Now = NTime::fg_GetRuntimeClock().f_GetTime();
		// With a timeout of 60 s, a heartbeat 30 s old counts as stalled and one 29 s old does
		// not. The dialog's timer uses this to see whether the question still matters.
		return !(Now.f_Subtract(Heartbeat).f_GetSecondsDouble() < m_Timeout * 0.5);
	}

	double CDeadlockDetector::fs_HeldUpSeconds(double _Timeout, double _Rate) noexcept
	{
		// At rate 1, a timeout of 60 s gives the larger of 30 and 3, so 30 s. A timeout of 4 s
		// gives the larger of 2 and 3, so 3 s, which an ordinary pass of 2 s stays below.
		double HeldUp = _Rate * _Timeout * 0.5;
		double Least = 1.5 * mc_PassSeconds / _Rate;
		return HeldUp < Least ? Least : HeldUp;
	}

	NStr::CStrNonTracked CDeadlockDetector::fs_GetTitle(NStr::CStrNonTracked const &_ApplicationName)
	{
		NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("{} is not responding");
		Format.f_AddArgument(_ApplicationName);
		return Format.f_GetStr();
	}

	NStr::CStrNonTracked CDeadlockDetector::fs_GetText(NStr::CStrNonTracked const &_ApplicationName)
	{
		NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format(
			"{} is not responding. This might be temporary.\n\nWould you like to continue waiting for {0} to respond?\n\nTo report this "
			"problem, please press 'Create error report' to create an error report.");
		Format.f_AddArgument(_ApplicationName);
		return Format.f_GetStr();
	}

	void CDeadlockDetector::fp_OnStall()
	{
		if (m_pReportsInFlight && __atomic_load_n(m_pReportsInFlight, __ATOMIC_SEQ_CST) != 0)
			return; // A crash report is being written: its own wait is no deadlock
		NStr::CStrNonTracked Name = m_Access.f_GetApplicationName();
		NStr::CStrNonTracked Title = fs_GetTitle(Name);
		NStr::CStrNonTracked Text = fs_GetText(Name);
		// For a service the left side decides and f_AskUser is not called. Otherwise a false
		// answer leads to the report.
		if (m_Access.f_IsService() || !f_AskUser(Title, Text))
			m_Access.f_RaiseReport();
	}

	mint CDeadlockDetector::fp_Run()
	{
		NTime::CRuntimeClock &Clock = NTime::fg_GetRuntimeClock();
		// A stop request signals the thread event; linked, it wakes the loop at once.
		f_GetThreadEvent().f_AddAggregate(m_WakeEvent);

		NTime::CTime Start = Clock.f_GetTime();
		{
			NThread::TCLock<CMutual> Lock(m_Lock);
			m_Heartbeat = Start;
			m_Allowance = NTime::CTime(0, 0);
		}
		m_LastPass = Start;

		while (f_GetState() != EState_StopRequested)
		{
			double Rate = Clock.f_GetClockRateFactor();
			NTime::CTime Now = Clock.f_GetTime();
			NTime::CTime Heartbeat;
			NTime::CTime Allowance;
			{
				NThread::TCLock<CMutual> Lock(m_Lock);
				Heartbeat = m_Heartbeat;
				Allowance = m_Allowance;
			}

			NTime::CTime Gap = Now.f_Subtract(m_LastPass);
			if (Gap.f_GetSecondsDouble() > fs_HeldUpSeconds(m_Timeout, Rate))
			{
				// The loop itself was held up: that time is nobody's stall.
				NThread::TCLock<CMutual> Lock(m_Lock);
				// Kept for later passes. This pass takes the gap off through Gap in the age below,
				// so the local copy needs no change.
				m_Allowance += Gap;
			}
			m_LastPass = Now;

			// The time since the last pass is taken off too, so a stall shows later than the raw
			// age would tell. With a timeout of 10 s, rate 1 and a heartbeat at 0, the pass at 12
			// s computes 12 - 2 = 10, which is not above 10; the pass at 14 s computes 12 and
			// acts.
			NTime::CTime Age = Now.f_Subtract(Heartbeat).f_Subtract(Allowance.f_Add(Gap));
			if (Age.f_GetSecondsDouble() > Rate * m_Timeout)
			{
				// Called without m_Lock: the question can stay open for long, and f_ResetHeartbeat
				// and the dialog's timer need the lock meanwhile.
				fp_OnStall();
				NTime::CTime Restart = Clock.f_GetTime();
				NThread::TCLock<CMutual> Lock(m_Lock);
				m_Heartbeat = Restart;
				m_Allowance = NTime::CTime(0, 0);
			}

			NSys::fg_WaitForHandle(m_WakeEvent.f_GetSemaphoreHandle(), mc_PassSeconds);
		}

		m_WakeEvent.f_RemoveAllAggregated();
		return 0;
	}
}

namespace NVel::NSys
{
	namespace
	{
		using CAtomNameFixed = NStr::TCStrImp_Fixed<wchar_t, 32>;

		CAtomNameFixed fg_BitAtomName(int32_t _iBit) noexcept
		{
			NStr::TCFormat<CAtomNameFixed> Format(L"VelDeadLockAtom{}");
			Format.f_AddArgument(_iBit);
			return Format.f_GetStr();
		}

		NStr::CWStrNonTracked fg_ToWide(NStr::CStrNonTracked const &_Text)
		{
			return NStr::CWStrNonTracked::fs_CopyAsUTF16(NStr::CWStrNonTracked(_Text));
		}

		// Appends words to the template and keeps the 4-byte item alignment.
		class CTemplateWriter
		{
		public:
			explicit CTemplateWriter(uint8_t *_pBlock) noexcept
				: m_pBlock(_pBlock)
			{
			}

			void f_Word(uint16_t _Value) noexcept
			{
				// Without a block only the size advances, so a measuring run and a writing run
				// over the same calls end at the same size.
				if (m_pBlock)
					*reinterpret_cast<uint16_t *>(m_pBlock + m_Size) = _Value;
				m_Size += 2;
			}
			void f_DoubleWord(uint32_t _Value) noexcept
			{
				f_Word(uint16_t(_Value & 0xFFFF));
				f_Word(uint16_t(_Value >> 16));
			}
			void f_Text(NStr::CWStrNonTracked const &_Text) noexcept
			{
				wchar_t const *pText = _Text.f_GetStr();
				for (mint i = 0, Length = _Text.f_GetLen(); i < Length; ++i)
					f_Word(uint16_t(pText[i]));
				f_Word(0);
			}
			void f_Align() noexcept
			{
				// Rounds up to a multiple of 4: 18 becomes 20, and 20 stays. The skipped bytes
				// keep the zeros of the block.
				m_Size = (m_Size + 3) & ~umint(3);
			}
			// style, extended style, then (after the dialog's item count) x, y, cx, cy.
			void f_Rectangle(int16_t _X, int16_t _Y, int16_t _Width, int16_t _Height) noexcept
			{
				f_Word(uint16_t(_X));
				f_Word(uint16_t(_Y));
				f_Word(uint16_t(_Width));
				f_Word(uint16_t(_Height));
			}
			void f_Item(uint32_t _Style, int16_t _X, int16_t _Y, int16_t _Width, int16_t _Height, uint16_t _Id, uint16_t _Class,
				NStr::CWStrNonTracked const &_Text) noexcept
			{
				// Windows expects an item to start on a 4-byte boundary, while the words written
				// before it can end on any even offset.
				f_Align();
				f_DoubleWord(_Style);
				f_DoubleWord(0);
				f_Rectangle(_X, _Y, _Width, _Height);
				f_Word(_Id);
				f_Word(0xFFFF);
				f_Word(_Class);
				f_Text(_Text);
				f_Word(0); // no creation data
			}

			umint f_GetSize() const noexcept
			{
				return m_Size;
			}

		private:
			uint8_t *m_pBlock;
			umint m_Size = 0;
		};

		// One pass measures (null block), the next writes.
		void fg_WriteTemplate(CTemplateWriter &_Writer, NStr::CWStrNonTracked const &_Text, NStr::CWStrNonTracked const &_Caption,
			NStr::CWStrNonTracked const &_Continue, NStr::CWStrNonTracked const &_CreateReport) noexcept
		{
			using CDetector = CWindowsDeadlockDetector;
			// DS_SETFONT is not among the styles, so no font fields may follow the caption. The
			// dialog gets its font in WM_INITDIALOG instead.
			_Writer.f_DoubleWord(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME);
			_Writer.f_DoubleWord(0);
			// Must equal the number of f_Item calls below, since Windows reads that many items
			// from the block.
			_Writer.f_Word(3);
			_Writer.f_Rectangle(10, 10, 200, 75);
			_Writer.f_Word(0); // no menu
			_Writer.f_Word(0); // the default dialog class
			_Writer.f_Text(_Caption);
			// 125 is two buttons of 60 and a gap of 5. The division gives 37, so the buttons span
			// 37 to 97 and 102 to 162 of the 200 units.
			constexpr int16_t c_ButtonX = (200 - 125) / 2;
			_Writer.f_Item(WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, c_ButtonX, 55, 60, 12, CDetector::mc_IdContinue, 0x0080, _Continue);
			_Writer.f_Item(WS_CHILD | WS_VISIBLE, c_ButtonX + 65, 55, 60, 12, CDetector::mc_IdCreateReport, 0x0080, _CreateReport);
			_Writer.f_Item(WS_CHILD | WS_VISIBLE, 7, 7, 180, 45, CDetector::mc_IdText, 0x0082, _Text);
		}

		// The gdi32 functions the dialog's font needs, found at run time (user32 has gdi32 loaded).
		struct CFontFunctions
		{
			int(WINAPI *m_fGetDeviceCaps)(HDC, int) = nullptr;
			BOOL(WINAPI *m_fDPtoLP)(HDC, LPPOINT, int) = nullptr;
			HFONT(WINAPI *m_fCreateFontIndirectW)(LOGFONTW const *) = nullptr;
			BOOL(WINAPI *m_fDeleteObject)(HGDIOBJ) = nullptr;

			CFontFunctions() noexcept
			{
				HMODULE hGdi = GetModuleHandleW(L"gdi32.dll");
				if (!hGdi)
					return;
				m_fGetDeviceCaps = reinterpret_cast<decltype(m_fGetDeviceCaps)>(reinterpret_cast<void *>(GetProcAddress(hGdi, "GetDeviceCaps")));
				m_fDPtoLP = reinterpret_cast<decltype(m_fDPtoLP)>(reinterpret_cast<void *>(GetProcAddress(hGdi, "DPtoLP")));
				m_fCreateFontIndirectW =
					reinterpret_cast<decltype(m_fCreateFontIndirectW)>(reinterpret_cast<void *>(GetProcAddress(hGdi, "CreateFontIndirectW")));
				m_fDeleteObject = reinterpret_cast<decltype(m_fDeleteObject)>(reinterpret_cast<void *>(GetProcAddress(hGdi, "DeleteObject")));
			}

			bool f_IsComplete() const noexcept
			{
				return m_fGetDeviceCaps && m_fDPtoLP && m_fCreateFontIndirectW && m_fDeleteObject;
			}
		};

		// "MS Sans Serif" at 8 points on the screen's device context; null when it cannot be made.
		HFONT fg_CreateDialogFont(CFontFunctions const &_Gdi) noexcept
		{
			if (!_Gdi.f_IsComplete())
				return nullptr;
			LOGFONTW Font = {};
			constexpr wchar_t c_Face[] = L"MS Sans Serif";
			for (mint i = 0; i < mint(sizeof(c_Face) / sizeof(c_Face[0])); ++i)
				Font.lfFaceName[i] = c_Face[i];
			Font.lfCharSet = DEFAULT_CHARSET;
			HDC hScreen = GetDC(nullptr);
			if (hScreen)
			{
				// 80 / 720 equals 8 / 72, the point size over the points in an inch. At 96 dots
				// per inch, 96 * 80 / 720 truncates to 10 pixels.
				POINT Height = {0, _Gdi.m_fGetDeviceCaps(hScreen, LOGPIXELSY) * 80 / 720};
				POINT Origin = {0, 0};
				_Gdi.m_fDPtoLP(hScreen, &Height, 1);
				_Gdi.m_fDPtoLP(hScreen, &Origin, 1);
				LONG Difference = Height.y - Origin.y;
				// A negative value asks for the character height instead of the cell height.
				// Without a screen context the field stays 0, which selects a default height.
				Font.lfHeight = -(Difference < 0 ? -Difference : Difference);
				ReleaseDC(nullptr, hScreen);
			}
			return _Gdi.m_fCreateFontIndirectW(&Font);
		}
	}

	int64_t *CWindowsDeadlockDetector::fs_FindSharedCounter() noexcept
	{
		if (!FindAtomW(L"VelDeadLockAtom"))
			return nullptr;
		// Rebuilds the address bit by bit, the reverse of the constructor's loop: atoms for bits 4
		// and 6 alone give 0x50.
		umint Address = 0;
		for (int32_t iBit = 0; iBit < 64; ++iBit)
		{
			if (FindAtomW(fg_BitAtomName(iBit).f_GetStr()))
				Address |= umint(1) << iBit;
		}
		return reinterpret_cast<int64_t *>(Address);
	}

	CWindowsDeadlockDetector::CWindowsDeadlockDetector()
	{
		m_pReportsInFlight = fs_FindSharedCounter();
		if (m_pReportsInFlight)
			return;
		// Published only once it exists: a module that finds the name must find a counter behind it.
		int64_t *pCounter = static_cast<int64_t *>(HeapAlloc(GetProcessHeap(), 0, sizeof(int64_t)));
		if (!pCounter)
			return;
		// The block is not freed by the destructor, because the atoms go on publishing its address
		// to other modules.
		__atomic_store_n(pCounter, 0, __ATOMIC_SEQ_CST);
		AddAtomW(L"VelDeadLockAtom");
		umint Address = reinterpret_cast<umint>(pCounter);
		for (int32_t iBit = 0; iBit < 64; ++iBit)
		{
			if (Address & (umint(1) << iBit))
				AddAtomW(fg_BitAtomName(iBit).f_GetStr());
		}
		m_pReportsInFlight = pCounter;
	}

	CWindowsDeadlockDetector::~CWindowsDeadlockDetector()
	{
		// The loop calls f_AskUser: it must be over while this part still exists.
		f_Stop(true);
	}

	bool CWindowsDeadlockDetector::f_AskUser(NStr::CStrNonTracked const &_Title, NStr::CStrNonTracked const &_Text)
	{
		// The two answers have opposite senses: the application's function returns 0 to keep
		// waiting, while f_AskUser returns true for it.
		if (m_fAskFunction)
			return m_fAskFunction(this, _Title, _Text) == 0;
		// Only the report button leads to a report. A dialog that could not be shown returns -1
		// and counts as keep waiting.
		return fs_ShowDialog(this, _Text, _Title) != mc_ResultCreateReport;
	}

	void *CWindowsDeadlockDetector::fs_BuildDialogTemplate(NStr::CStrNonTracked const &_Text, NStr::CStrNonTracked const &_Caption, umint &o_Size)
	{
		NStr::CWStrNonTracked Text = fg_ToWide(_Text);
		NStr::CWStrNonTracked Caption = fg_ToWide(_Caption);
		NStr::CWStrNonTracked Continue = fg_ToWide(NStr::CStrNonTracked("Continue waiting"));
		NStr::CWStrNonTracked CreateReport = fg_ToWide(NStr::CStrNonTracked("Create error report"));

		// Sized for the texts it holds: a long application name must not run past the block.
		CTemplateWriter Measure(nullptr);
		fg_WriteTemplate(Measure, Text, Caption, Continue, CreateReport);
		umint Size = Measure.f_GetSize() > mc_TemplateSize ? Measure.f_GetSize() : mc_TemplateSize;

		// Without GMEM_MOVEABLE the block is fixed, so the returned handle is itself the pointer
		// and needs no GlobalLock.
		void *pBlock = GlobalAlloc(GMEM_ZEROINIT, Size);
		o_Size = pBlock ? Size : 0;
		if (!pBlock)
			return nullptr;
		CTemplateWriter Writer(static_cast<uint8_t *>(pBlock));
		fg_WriteTemplate(Writer, Text, Caption, Continue, CreateReport);
		return pBlock;
	}

	intptr_t CWindowsDeadlockDetector::fs_ShowDialog(CWindowsDeadlockDetector *_pDetector, NStr::CStrNonTracked const &_Text,
		NStr::CStrNonTracked const &_Caption)
	{
		umint Size = 0;
		void *pTemplate = fs_BuildDialogTemplate(_Text, _Caption, Size);
		if (!pTemplate)
			return mc_ResultNoMemory;

		CFontFunctions Gdi;
		HFONT hFont = fg_CreateDialogFont(Gdi);
		// Set before the dialog is created, because WM_INITDIALOG reads it.
		_pDetector->m_hFont = hFont;
		// Blocks the detector's thread in the dialog's own message loop until EndDialog supplies
		// the result.
		intptr_t Result = DialogBoxIndirectParamW(nullptr, static_cast<DLGTEMPLATE const *>(pTemplate), nullptr,
			reinterpret_cast<DLGPROC>(reinterpret_cast<void *>(&fs_DialogProc)), reinterpret_cast<LPARAM>(_pDetector));
		__atomic_store_n(&_pDetector->m_hDialog, nullptr, __ATOMIC_RELEASE);
		_pDetector->m_hFont = nullptr;
		// The controls use the font until the dialog is gone, so it is deleted only now. A font
		// exists only when the Gdi functions were complete, so the pointer is set.
		if (hFont)
			Gdi.m_fDeleteObject(hFont);
		GlobalFree(pTemplate);
		return Result;
	}

	intptr_t __stdcall CWindowsDeadlockDetector::fs_DialogProc(void *_hWindow, uint32_t _Message, uintptr_t _wParam, intptr_t _lParam)
	{
		HWND hDialog = static_cast<HWND>(_hWindow);
		switch (_Message)
		{
		case WM_INITDIALOG:
			{
				CWindowsDeadlockDetector *pDetector = reinterpret_cast<CWindowsDeadlockDetector *>(_lParam);
				// WM_TIMER does not carry the detector in its parameters and fetches it from here.
				SetWindowLongPtrW(hDialog, GWLP_USERDATA, _lParam);
				WPARAM hFont = reinterpret_cast<WPARAM>(pDetector->m_hFont);
				SendMessageW(hDialog, WM_SETFONT, hFont, FALSE);
				for (int32_t Id : {mc_IdContinue, mc_IdCreateReport, mc_IdText})
					SendDlgItemMessageW(hDialog, Id, WM_SETFONT, hFont, FALSE);
				SendMessageW(hDialog, DM_SETDEFID, mc_IdContinue, 0);

				POINT Cursor = {};
				GetCursorPos(&Cursor);
				MONITORINFO Monitor = {};
				Monitor.cbSize = sizeof(Monitor);
				RECT Window = {};
				if (GetMonitorInfoW(MonitorFromPoint(Cursor, MONITOR_DEFAULTTONEAREST), &Monitor) && GetWindowRect(hDialog, &Window))
				{
					RECT const &Work = Monitor.rcWork;
					// Starting from the work area's left edge keeps this right on a second
					// monitor: an area from 1920 to 3840 and a window 400 wide give 1920 + 960 -
					// 200 = 2680.
					int X = Work.left + (Work.right - Work.left) / 2 - (Window.right - Window.left) / 2;
					int Y = Work.top + (Work.bottom - Work.top) / 2 - (Window.bottom - Window.top) / 2;
					SetWindowPos(hDialog, nullptr, X, Y, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
				}
				SetTimer(hDialog, 0, mc_TimerMilliseconds, nullptr);
				BringWindowToTop(hDialog);
				__atomic_store_n(&pDetector->m_hDialog, _hWindow, __ATOMIC_RELEASE);
				return TRUE;
			}
		case WM_COMMAND:
			if (HIWORD(_wParam) != 0)
				return FALSE;
			if (LOWORD(_wParam) == mc_IdContinue)
			{
				EndDialog(hDialog, mc_ResultKeepWaiting);
				return TRUE;
			}
			if (LOWORD(_wParam) == mc_IdCreateReport)
			{
				EndDialog(hDialog, mc_ResultCreateReport);
				return TRUE;
			}
			return FALSE;
		case WM_SYSCOMMAND:
			// Windows uses the low four bits of this parameter internally, so they are masked off
			// before the comparison.
			if ((_wParam & 0xFFF0) == SC_CLOSE)
			{
				EndDialog(hDialog, mc_ResultKeepWaiting);
				return TRUE;
			}
			return FALSE;
		case WM_TIMER:
			{
				auto *pDetector = reinterpret_cast<CWindowsDeadlockDetector *>(GetWindowLongPtrW(hDialog, GWLP_USERDATA));
				// The heartbeat came back, or the detector is asked to stop: nobody needs an answer.
				if (pDetector && (!pDetector->f_IsStalled() || pDetector->f_GetState() == EState_StopRequested))
					EndDialog(hDialog, mc_ResultKeepWaiting);
				return TRUE;
			}
		default:
			return FALSE;
		}
	}
}
