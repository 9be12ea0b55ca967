#pragma once

// Records what the system object and the runtime object report as they build and tear down their
// members ("+Member" built, "-Member" torn down), while the recorder lives.

#include <string>
#include <vector>

#include "vel/core/system/system.h"

namespace NVelTest
{
	class CSystemTraceRecorder
	{
	public:
		CSystemTraceRecorder()
		{
			fs_Current() = this;
			m_fPrevious = NVel::fg_SetSystemTrace(&fs_Record);
		}
		~CSystemTraceRecorder()
		{
			NVel::fg_SetSystemTrace(m_fPrevious);
			fs_Current() = nullptr;
		}

		CSystemTraceRecorder(CSystemTraceRecorder const &) = delete;
		CSystemTraceRecorder &operator=(CSystemTraceRecorder const &) = delete;

		std::vector<std::string> m_Entries;

	private:
		static CSystemTraceRecorder *&fs_Current()
		{
			static CSystemTraceRecorder *s_pCurrent = nullptr;
			return s_pCurrent;
		}
		static void fs_Record(char const *_pMember, bool _bBuilt)
		{
			if (CSystemTraceRecorder *pRecorder = fs_Current())
				pRecorder->m_Entries.push_back(std::string(_bBuilt ? "+" : "-") + _pMember);
		}

		NVel::FSystemTrace m_fPrevious = nullptr;
	};
}
