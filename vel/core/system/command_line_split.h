#pragma once

// The process command line split into arguments by the framework's own rules:
//   - blanks are backspace, tab, line feed, carriage return and space (not vertical tab or form feed);
//   - a run of blanks outside quotes ends the current argument, even an empty one;
//   - a double quote switches quoting and is dropped; blanks inside quotes are kept;
//   - backslash escapes: \\ gives \, \" gives " (no quote switch), \n gives a line feed; before any
//     other character, or at the end, the backslash is kept;
//   - at the end, the current argument counts when it is not empty or when it follows a run of
//     blanks: blanks at the start give an empty first argument, blanks at the end an empty last one.
// An empty line has no arguments.

#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NVel
{
	// Splits _CommandLine; returns the argument count and, when o_pArguments is not null, stores
	// argument k at o_pArguments[k] (which must have room for the count). Arguments keep the
	// line's encoding tag. Counting and filling run the same scan.
	mint fg_SplitCommandLine(NStr::CStr const &_CommandLine, NStr::CStr *o_pArguments);

	// The command line and its arguments, fetched once and kept (the system object's two fields).
	class CCommandLine
	{
	public:
		using CArguments = NContainer::TCVector<NStr::CStr>;

		// The runtime layer's command line, without the program name.
		void f_Fetch();
		// Stores _CommandLine and splits it: counted first, then filled into a vector of that length.
		void f_Set(NStr::CStr const &_CommandLine);
		void f_Clear() noexcept;

		NStr::CStr const &f_GetCommandLine() const noexcept
		{
			return m_CommandLine;
		}
		// A new reference to argument _Index; an index not below the count throws
		// CExceptionListBoundCheck "Tried to access element outside list".
		NStr::CStr f_GetArgument(umint _Index) const
		{
			return m_Arguments[_Index];
		}
		umint f_GetArgumentCount() const noexcept
		{
			return m_Arguments.f_GetLen();
		}
		CArguments const &f_GetArguments() const noexcept
		{
			return m_Arguments;
		}

	private:
		NStr::CStr m_CommandLine;
		CArguments m_Arguments; // no block while there are no arguments
	};
}
