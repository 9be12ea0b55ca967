#include "authintegration/sync/sync_stage_clock.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace NAuthIntegration
{
	namespace
	{
		int64_t fg_Ticks()
		{
			LARGE_INTEGER Now;
			QueryPerformanceCounter(&Now);
			return Now.QuadPart;
		}

		double fg_TickSeconds(int64_t _Ticks)
		{
			LARGE_INTEGER Frequency;
			QueryPerformanceFrequency(&Frequency);
			return double(_Ticks) / double(Frequency.QuadPart);
		}

		// User and kernel time of the calling thread, in 100 ns units.
		int64_t fg_ThreadCpu()
		{
			FILETIME Creation, Exit, Kernel, User;
			if (!GetThreadTimes(GetCurrentThread(), &Creation, &Exit, &Kernel, &User))
				return 0;
			auto fValue = [](FILETIME const &_Time) { return (int64_t(_Time.dwHighDateTime) << 32) | _Time.dwLowDateTime; };
			return fValue(Kernel) + fValue(User);
		}
	}

	CSyncStageClock::CFailedStage::CFailedStage(CSyncStageClock &_Clock, char const *_pName) noexcept
		: m_Clock(_Clock)
		, m_pName(_pName)
		, m_nExceptions(std::uncaught_exceptions())
	{
	}

	CSyncStageClock::CFailedStage::~CFailedStage()
	{
		if (std::uncaught_exceptions() <= m_nExceptions)
			return;
		try
		{
			m_Clock.f_Mark(m_pName);
		}
		catch (...)
		{
		}
	}

	void CSyncStageClock::f_Start()
	{
		m_Stages.clear();
		m_LastTicks = fg_Ticks();
		m_LastCpu100ns = fg_ThreadCpu();
	}

	void CSyncStageClock::f_Mark(char const *_pName)
	{
		int64_t Ticks = fg_Ticks();
		int64_t Cpu = fg_ThreadCpu();
		CStage *pStage = nullptr;
		for (CStage &Stage : m_Stages)
		{
			if (std::strcmp(Stage.m_pName, _pName) == 0)
				pStage = &Stage;
		}
		if (!pStage)
		{
			m_Stages.push_back(CStage{_pName});
			pStage = &m_Stages.back();
		}
		pStage->m_Seconds += fg_TickSeconds(Ticks - m_LastTicks);
		pStage->m_CpuSeconds += double(Cpu - m_LastCpu100ns) * 1e-7;
		m_LastTicks = Ticks;
		m_LastCpu100ns = Cpu;
	}

	double CSyncStageClock::f_TotalSeconds() const
	{
		double Total = 0.0;
		for (CStage const &Stage : m_Stages)
			Total += Stage.m_Seconds;
		return Total;
	}

	NVel::NStr::CStr CSyncStageClock::f_Text() const
	{
		NVel::NStr::CStr Text;
		char Part[160];
		for (CStage const &Stage : m_Stages)
		{
			snprintf(Part, sizeof(Part), "%s%s %.3f/%.3f", Text.f_IsEmpty() ? "" : ", ", Stage.m_pName, Stage.m_Seconds, Stage.m_CpuSeconds);
			Text += Part;
		}
		return Text;
	}
}
