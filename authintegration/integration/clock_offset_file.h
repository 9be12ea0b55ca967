#pragma once

// For tests only (the setting TestOnlyClockOffsetFile): a file that says by how many seconds the
// process's wall clock is to be moved, so that a test sets the clock of an installed service back or
// forward while it runs without touching the machine's clock. The runtime clock takes the offset as a
// change of the system time (it re-anchors within a second); the monotonic time is left as it is.
//
// The file holds one number of seconds (a sign and a fraction allowed). It is read at most once a
// second; a file that is not there means no offset, one that does not read as a number leaves the
// offset as it was. The file is only read: nothing is written, renamed or removed, beside it either
// (a test's "<file>.tmp" is the test's). Without a path nothing is read, and a path taken away (or the worker's wind-down)
// takes back an offset this object set.

#include <cstdint>

#include "vel/runtime/time/time.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	class CClockOffsetFile
	{
	public:
		static constexpr double mc_ReadEverySeconds = 1.0;
		// Nothing a test needs goes further (about 30 years).
		static constexpr double mc_MaxOffsetSeconds = 1e9;

		~CClockOffsetFile();

		// Empty: none.
		void f_SetPath(NVel::NStr::CStr const &_Path);
		NVel::NStr::CStr const &f_GetPath() const noexcept
		{
			return m_Path;
		}
		// Reads the file when it is due (_Elapsed: the monotonic time). Returns the line to log when the
		// offset changed, else an empty text.
		NVel::NStr::CStr f_Poll(NVel::NTime::CTime const &_Elapsed);

		// The seconds the file gave, as a file's text reads (false: not a number, or out of range).
		static bool fs_ParseSeconds(char const *_pText, double &o_Seconds);

	private:
		void fp_Apply(double _Seconds);

		NVel::NStr::CStr m_Path;
		NVel::NTime::CTime m_NextRead;
		double m_Seconds = 0.0;
		bool m_bApplied = false;
	};
}
