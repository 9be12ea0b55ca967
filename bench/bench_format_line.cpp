/*
 * Times the making of one typical log line by TCFormat, into new strings of two types and into a
 * reused one, against snprintf and ostringstream. Each candidate turns a line index into
 * CLineValues, formats the line and returns its length, which fg_TimePerLine sums over a million
 * lines. After the timings, one line is compared with snprintf's text, and a separate loop with a
 * counting string type works out the heap allocations per line.
 */
#include "bench_runner.h"

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include "vel/format/format.h"
#include "vel/str/str_counting.h"

using namespace NVel;
using namespace NVel::NStr;

namespace
{
	constexpr int c_nLines = 1000000;

	// A log line: a time text, three integers (thread, line, code) and two strings (module, message).
	char const *const c_pTime = "2026-12-14 07:41:09.123";
	char const *const c_pModule = "storage/file_cache";
	// The placeholders take the arguments in the order fg_AddLine adds them; the second is the
	// counterpart of %08x in the snprintf format, so a change here has to be made there and in the
	// stream version too.
	constexpr char c_Pattern[] = "{} [{nfh,sf0,sj8}] {}({}): {} (code {})";

	template <typename t_FLine>
	double fg_TimePerLine(t_FLine &&_fLine)
	{
		long long Total = 0;
		double Time = NVelBench::fg_TimeBest(
			[&]
			{
				for (int i = 0; i < c_nLines; ++i)
					Total += _fLine(i);
			},
			3);
		NVelBench::fg_Keep(Total);
		return Time / double(c_nLines);
	}

	// The integers of line i.
	struct CLineValues
	{
		explicit CLineValues(int _Index)
			: m_Thread(0x1A2C + unsigned(_Index & 7))
			, m_Line(120 + (_Index & 63))
			, m_Code(-(_Index & 1023))
		{
		}
		unsigned int m_Thread;
		int m_Line;
		int m_Code;
	};

	// The caller keeps _Values and _Message alive until the format is rendered, since arguments
	// may be read only then.
	template <typename t_CFormat, typename t_CMessage>
	void fg_AddLine(t_CFormat &_Format, CLineValues const &_Values, t_CMessage const &_Message)
	{
		_Format.f_AddArgument(c_pTime);
		_Format.f_AddArgument(_Values.m_Thread);
		_Format.f_AddArgument(c_pModule);
		_Format.f_AddArgument(_Values.m_Line);
		_Format.f_AddArgument(_Message);
		_Format.f_AddArgument(_Values.m_Code);
	}

	// One format object per line, as a caller builds it, rendered into a new string.
	template <typename t_CTraits>
	mint fg_OurLine(int _Index, TCStr<t_CTraits> const &_Message)
	{
		CLineValues Values(_Index);
		TCFormat<t_CTraits> Format(c_Pattern);
		fg_AddLine(Format, Values, _Message);
		TCStr<t_CTraits> Output = Format.f_GetStr();
		return Output.f_GetLen();
	}
}

VEL_BENCH(format_line)
{
	CStr const Message("Flushed the block cache to disk");
	CStrNonTracked const MessageNonTracked("Flushed the block cache to disk");
	// Made once before the timing, so the snprintf and stream candidates do not pay for converting
	// the message.
	std::string const StdMessage = Message.f_GetStr();

	double const Ours = fg_TimePerLine([&](int _Index) { return fg_OurLine(_Index, Message); });
	double const OursNonTracked = fg_TimePerLine([&](int _Index) { return fg_OurLine(_Index, MessageNonTracked); });

	// Rendered into one reused string: the block is kept from line to line.
	CStr Reused;
	double const OursReused = fg_TimePerLine(
		[&](int _Index)
		{
			CLineValues Values(_Index);
			TCFormat<CStrTraits_CStr> Format(c_Pattern);
			fg_AddLine(Format, Values, Message);
			Format.f_FormatInto(Reused);
			return Reused.f_GetLen();
		});

	double const Printf = fg_TimePerLine(
		[&](int _Index)
		{
			// The longest line is 104 characters, with a four-digit negative code, so 256 leaves
			// ample room and the returned length is that of the whole text.
			char Buffer[256];
			CLineValues Values(_Index);
			return mint(snprintf(Buffer, sizeof(Buffer), "%s [%08x] %s(%d): %s (code %d)", c_pTime, Values.m_Thread, c_pModule, Values.m_Line,
				StdMessage.c_str(), Values.m_Code));
		});

	double const Stream = fg_TimePerLine(
		[&](int _Index)
		{
			CLineValues Values(_Index);
			std::ostringstream Out;
			Out << c_pTime << " [" << std::hex << std::setw(8) << std::setfill('0') << Values.m_Thread << std::dec << "] " << c_pModule << '('
				<< Values.m_Line << "): " << StdMessage << " (code " << Values.m_Code << ')';
			return mint(Out.str().size());
		});

	// The texts compared must be the same line.
	{
		// Index 5 should give "[00001a31]", "(125)" and "(code -5)" on both sides. A difference
		// only adds a note to the output; the results are still reported.
		CLineValues Values(5);
		TCFormat<CStrTraits_CStr> Format(c_Pattern);
		fg_AddLine(Format, Values, Message);
		char Buffer[256];
		snprintf(Buffer, sizeof(Buffer), "%s [%08x] %s(%d): %s (code %d)", c_pTime, Values.m_Thread, c_pModule, Values.m_Line, StdMessage.c_str(),
			Values.m_Code);
		if (!(Format.f_GetStr() == Buffer))
			NVelBench::fg_Note("LINE DIFFERS FROM snprintf", 0, "");
	}

	NVelBench::fg_Report("log line into a new CStr", Ours, "snprintf into a stack buffer", Printf);
	NVelBench::fg_Report("log line into a new CStr", Ours, "ostringstream + str()", Stream);
	NVelBench::fg_Report("log line into a new CStrNonTracked", OursNonTracked, "snprintf into a stack buffer", Printf);
	NVelBench::fg_Report("log line into a reused CStr", OursReused, "snprintf into a stack buffer", Printf);

	// Heap blocks a line costs: the format object itself takes none (arena and inline slots).
	// Blocks the string asks for: allocations and resizes.
	auto const &Counts = NMem::g_CountingAllocatorCalls;
	CCountedStr const CountedMessage("Flushed the block cache to disk");
	// Read after CountedMessage is built, so the message's own allocation is left out. Counts is a
	// reference to the live counters, so the later read sees what the loop added: 10,000 more
	// calls would come out as 1 per line.
	long long const Before = Counts.m_nAlloc + Counts.m_nResize + Counts.m_nRealloc;
	constexpr int c_nCounted = 10000;
	for (int i = 0; i < c_nCounted; ++i)
		fg_OurLine(i, CountedMessage);
	NVelBench::fg_Note("heap allocations per line (new string)", double(Counts.m_nAlloc + Counts.m_nResize + Counts.m_nRealloc - Before) / c_nCounted, "allocs");
}
