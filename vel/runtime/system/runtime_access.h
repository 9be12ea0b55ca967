#pragma once

// What the crash-handling members (debug-help context, crash message, deadlock detector) read of the
// runtime object. They ask at the moment they need a value, because the runtime object builds them
// before its paths and the application information are known. The runtime object fills the record
// with itself as the context; a null function reads as the empty text or 0.

#include <cstdint>

#include "vel/core/types.h"
#include "vel/str/str.h"

namespace NVel::NSys
{
	struct CRuntimeAccess
	{
		// The three application templates of the crash message, in this order.
		static constexpr mint mc_MessageBoxText_Message = 0;
		static constexpr mint mc_MessageBoxText_Question = 1;
		static constexpr mint mc_MessageBoxText_Crash = 2;

		void *m_pRuntime = nullptr;
		// The system object's program directory (non-tracked, framework form).
		NStr::CStrNonTracked (*m_fGetProgramDirectory)(void *_pRuntime) = nullptr;
		// The application's display name.
		NStr::CStrNonTracked (*m_fGetApplicationName)(void *_pRuntime) = nullptr;
		// Non-zero for an unattended process (a service): nobody is asked.
		int32_t (*m_fIsService)(void *_pRuntime) = nullptr;
		// One of the three templates above; empty unless the application set it.
		NStr::CStrNonTracked (*m_fGetMessageBoxText)(void *_pRuntime, mint _iText) = nullptr;
		// Raises a crash report with an empty message and second text, no path list and ask set. Such a
		// report normally ends the process.
		void (*m_fRaiseReport)(void *_pRuntime) = nullptr;

		NStr::CStrNonTracked f_GetProgramDirectory() const
		{
			return m_fGetProgramDirectory ? m_fGetProgramDirectory(m_pRuntime) : NStr::CStrNonTracked();
		}
		NStr::CStrNonTracked f_GetApplicationName() const
		{
			return m_fGetApplicationName ? m_fGetApplicationName(m_pRuntime) : NStr::CStrNonTracked();
		}
		bool f_IsService() const
		{
			return m_fIsService && m_fIsService(m_pRuntime) != 0;
		}
		NStr::CStrNonTracked f_GetMessageBoxText(mint _iText) const
		{
			return m_fGetMessageBoxText ? m_fGetMessageBoxText(m_pRuntime, _iText) : NStr::CStrNonTracked();
		}
		void f_RaiseReport() const
		{
			if (m_fRaiseReport)
				m_fRaiseReport(m_pRuntime);
		}
	};
}
