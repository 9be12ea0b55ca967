#pragma once

// A mail cut to a size: the first lines of its plain text, then a note that says where the rest is, as
// preformatted text. The HTML part is made again from the kept text (a cut through the original HTML
// could leave its markup open), so a cut mail loses its colours, never its words' order. The size is
// whatever the caller measures (the MIME body alone, or the whole message with its headers); the cut
// is searched in proportion to the size, each try that is still too large cutting again and always
// at least a line more, so a few measurements find it.

#include <functional>

#include "appobjects/smtp/smtp_message.h"
#include "appobjects/smtp/smtp_mime.h"
#include "vel/str/str.h"

namespace NVel::NQE::NSMTP
{
	using FMeasureMessage = std::function<mint(CQEEmailMessage const &_Body)>;

	// The longest start of _Text's first _Length units, cut after a whole line (with _bInLine, when no
	// line ends early enough, inside the line at a character's start), whose preformatted body with
	// _Note behind it measures at most _MaxBytes. _Size: the measure of what is being cut (larger than
	// _MaxBytes). False when not even the note alone fits; o_Body then holds the note alone.
	bool fg_CutPreformatted(CStr const &_Text, mint _Length, mint _Size, CStr const &_Note, mint _MaxBytes, bool _bInLine,
		FMeasureMessage const &_fMeasure, CQEEmailMessage &o_Body);

	// The message within _MaxBytes of DATA text with its headers: itself when it fits, else cut. False
	// when not even the note fits.
	bool fg_CutMessage(CMessageHeaders const &_Headers, CQEEmailMessage const &_Message, mint _MaxBytes, CStr const &_Note,
		CQEEmailMessage &o_Message);
}
