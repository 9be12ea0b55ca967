#pragma once

// The instance name a service command reads after its switch, and the names the service of an
// instance takes.
//
// A name is used whole or not at all. The text after the switch (blanks skipped) up to the end of the
// command line, or up to the next option (a blank and "-"), is the name; one pair of double quotes
// around it is the command line's, not the name's. When that text is no name the service can use as
// it stands, the command is refused with the reason and touches no service: a name cut to its first
// run of allowed characters named another installation's service ("Sales-1" and "Sales-2" both
// acted on "Sales").
//
// The characters allowed are the ones an instance name always had: ASCII letters and digits and the
// characters of code 127 and above (bytes of the command line's code page). "-", "." and the rest are
// refused rather than taken into the name: a program of an earlier version cuts the name at such a
// character, so the same command run from an older installation would name another service. Windows'
// own limits ("/" and "\" never, at most 256 characters for the service name and for its display
// name) are met by that rule and by the length: the display name "<mc_pDisplayName> [<name>]" must fit
// 256 characters, which leaves mc_MaxInstanceNameLength (211) for the name, counted in UTF-16 units as
// the service manager receives it. A name of 80 characters is used whole.

#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;

	// The longest display name Windows registers (characters), and the room it leaves for an instance name.
	inline constexpr NVel::mint mc_MaxDisplayNameLength = 256;
	extern NVel::mint const mc_MaxInstanceNameLength;

	struct CInstanceName
	{
		// Empty: none was given.
		CStr m_Name;
		// Not empty: the text after the switch is no name the service can use as it stands; the
		// message that names it, the characters allowed and what is wrong.
		CStr m_Refusal;
	};

	// The instance name in the text that follows a switch.
	CInstanceName fg_ReadInstanceName(char const *_pText);
	// Why a name cannot be used ("it holds '-'", "it is 212 characters long"); empty when it can.
	CStr fg_InstanceNameFault(CStr const &_Name);

	struct CServiceNames
	{
		CStr m_ServiceName;
		CStr m_DisplayName;
		CStr m_Description;
	};
	// The host's names for an instance; an empty instance gives the fixed names.
	CServiceNames fg_GetServiceNames(CStr const &_InstanceName);

	// Fixed texts: the name as given, then the fault.
	inline constexpr char mc_pInstanceNameRefused[] = "The instance name \"{}\" cannot be used as given: {}. An instance name is made of "
													  "letters (A-Z, a-z, and characters of code 127 and above) and digits (0-9), at most "
													  "{} of them, and is used whole. No service was touched.";
}
