#pragma once

// Sets the runtime's start state for one scope and puts the old one back, for tests of code that
// behaves differently before start-up has finished.

#include <cstdint>

#include "vel/runtime/start/start_state.h"

namespace NVelTest
{
	class CStartStateScope
	{
	public:
		explicit CStartStateScope(int64_t _State)
			: m_Saved(NMSVCRuntime::g_StartState.f_Load())
		{
			NMSVCRuntime::g_StartState.f_FetchAdd(_State - m_Saved);
		}
		~CStartStateScope()
		{
			NMSVCRuntime::g_StartState.f_FetchAdd(m_Saved - NMSVCRuntime::g_StartState.f_Load());
		}

		CStartStateScope(CStartStateScope const &) = delete;
		CStartStateScope &operator=(CStartStateScope const &) = delete;

	private:
		int64_t m_Saved;
	};
}
