#pragma once

// Where a run's time goes: wall time and the worker thread's own processor time between marks, summed
// by stage name (a stage marked once per LDAP connection adds up). A run of many users shows here which
// stage grows faster than the users; the run's total is logged as one line when it took long enough to
// matter (f_Text), and benchmarks read the stages themselves.

#include <cstdint>
#include <vector>

#include "vel/str/str.h"

namespace NAuthIntegration
{
	class CSyncStageClock
	{
	public:
		struct CStage
		{
			char const *m_pName = nullptr;
			double m_Seconds = 0.0;
			double m_CpuSeconds = 0.0;
		};

		// Forgets the stages and starts counting from now.
		void f_Start();
		// The time since the last mark (or the start) goes to the stage; _pName lives as long as the clock
		// (a literal).
		void f_Mark(char const *_pName);

		std::vector<CStage> const &f_Stages() const
		{
			return m_Stages;
		}
		double f_TotalSeconds() const;
		// "name wall/cpu, ..." in seconds, in the order the stages were first marked.
		NVel::NStr::CStr f_Text() const;

	private:
		std::vector<CStage> m_Stages;
		int64_t m_LastTicks = 0;
		int64_t m_LastCpu100ns = 0;
	};
}
