#pragma once

// Where a run's time goes: wall time and the worker thread's own processor time between marks, summed
// by stage name (a stage marked once per LDAP connection adds up). A run of many users shows here which
// stage grows faster than the users; the run's total is logged as one line when it took long enough to
// matter (f_Text), and benchmarks read the stages themselves.

#include <cstdint>
#include <exception>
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

		// Books the time since the last mark to its stage when the scope is left by an exception: a wait that
		// ends the run (a search that times out) shows in the stage it happened in, not in the next one marked.
		// A scope left normally books nothing (its stage marks itself).
		class CFailedStage
		{
		public:
			CFailedStage(CSyncStageClock &_Clock, char const *_pName) noexcept;
			~CFailedStage();
			// The stage under way from now on.
			void f_Set(char const *_pName) noexcept
			{
				m_pName = _pName;
			}
			CFailedStage(CFailedStage const &) = delete;
			CFailedStage &operator=(CFailedStage const &) = delete;

		private:
			CSyncStageClock &m_Clock;
			char const *m_pName;
			int m_nExceptions;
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
