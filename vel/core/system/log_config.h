#pragma once

// The logger's levels and the reading of its configuration text: one destination per line,
// "Type: parameter, parameter, ...", where a filter is a "|"-separated list of level names followed
// by up to three filter texts. Reading never reports an error: what it cannot use it skips.

#include <cstdint>

#include "vel/core/memory/heap_standalone.h"
#include "vel/core/types.h"
#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NVel::NLog
{
	// One bit per level.
	enum ELogLevel : uint32_t
	{
		ELogLevel_None = 0,
		ELogLevel_Debug = 0x01,
		ELogLevel_Info = 0x02,
		ELogLevel_Warning = 0x04,
		ELogLevel_Error = 0x08,
		ELogLevel_Perf_Info = 0x10,
		ELogLevel_Perf_Warning = 0x20,
		ELogLevel_Perf_Error = 0x40,
		ELogLevel_Critical = 0x80,
		ELogLevel_All = 0xFF,
	};

	using CLogStr = NStr::CStrNonTracked;
	using CLogStrVector = NContainer::TCVector<CLogStr, NMem::CAllocator_NonTrackedHeap>;

	// What selects records for a destination: a mask of level bits and three texts.
	struct CLogFilter
	{
		uint32_t m_LevelMask = 0;
		CLogStr m_Texts[3];
	};

	// The level bit of a configuration name ("Debug" .. "Critical", "None", "All"), compared without
	// regard to case; 0 for an unknown name. Perf_Error has no configuration name.
	uint32_t fg_GetLogLevelFromConfigName(char const *_pName) noexcept;

	// The lines of a configuration text: runs of blanks (8, 9, 10, 13, 32) before a line are skipped,
	// and a line ends at the next line feed or carriage return.
	CLogStrVector fg_SplitLogConfigLines(CLogStr const &_Text);

	// A line's type (the text before the first ":", trimmed) and its parameters (the rest cut at each
	// ",", each trimmed; none when there is no ":" or nothing follows it).
	CLogStr fg_SplitLogConfigLine(CLogStr const &_Line, CLogStrVector &o_Parameters);

	// The filter read from parameter _First on: the level names of that parameter ORed together, then the
	// next three non-empty parameters as the filter texts.
	CLogFilter fg_ReadLogFilter(CLogStrVector const &_Parameters, umint _First);
}
