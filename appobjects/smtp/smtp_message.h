#pragma once

// The body of one e-mail, kept at once as an HTML fragment and as plain text. Every builder appends
// its whole input followed by one LF to the plain text, and its HTML form to the body:
//
//   paragraph       <p><font size="2" face="Verdana" color="#C">\r\n  line<br>\r\n ...  </font></p>\r\n
//   heading         <p><font size="2" face="Verdana" color="#C"><b>text</b></font>\n</p>\n
//   preformatted    <font size="2" face="Verdana">line\n</font><br>\n          (one per line)
//   link line       as preformatted, each "scheme://..." word made <a href="x">x</a>
//
// Every text is escaped (fs_EscapeHtml) before it reaches the HTML. Copies share both texts; the
// mailer keeps its own copy of a queued message, so the caller may go on building the original.

#include <string>

#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NVel::NQE
{
	class CQEEmailMessage
	{
	public:
		using CStr = NStr::CStr;

		// Colours the reports use: failure, note, success or recovery.
		static constexpr char const *mc_pColourFailure = "884444";
		static constexpr char const *mc_pColourNote = "000000";
		static constexpr char const *mc_pColourSuccess = "448844";

		CQEEmailMessage() = default;

		// Colours are six hexadecimal digits without the number sign.
		void f_AddParagraph(CStr const &_Text, CStr const &_Colour);
		// One piece: line ends inside the text stay as they are.
		void f_AddHeading(CStr const &_Text, CStr const &_Colour);
		// With _bIndent each line is escaped behind a tab, so its leading spaces stay plain spaces. The
		// HTML is written once at its exact size, without a copy of the text per line: a change log of
		// many megabytes goes through here.
		void f_AddPreformatted(CStr const &_Text, bool _bIndent);
		// The same, taking the text over: as the first text of the body it becomes the plain text itself
		// (with its LF added in place) instead of being copied.
		void f_AddPreformatted(CStr &&_Text, bool _bIndent);
		void f_AddLinkLines(CStr const &_Text);

		// A message from the two texts a body is kept as (the mail spool stores them so).
		static CQEEmailMessage fs_FromParts(CStr const &_HtmlBody, CStr const &_PlainText);

		// The complete HTML document around the body, and the fixed texts before and after the body.
		CStr f_GetHtml() const;
		static char const *fs_GetDocumentStart() noexcept;
		static char const *fs_GetDocumentEnd() noexcept;
		CStr const &f_GetHtmlBody() const noexcept
		{
			return m_HtmlBody;
		}
		CStr const &f_GetPlainText() const noexcept
		{
			return m_PlainText;
		}

		// Lines ended by CR LF, CR or LF; the text after the last end is a line only when not empty.
		static NContainer::TCVector<CStr> fs_SplitLines(CStr const &_Text);
		// The reserved characters as references; an unchanged text is returned shared.
		static CStr fs_EscapeHtml(CStr const &_Text);
		// One link line in its HTML form (escaped, web addresses made links), without the line pattern.
		static CStr fs_ConvertLinkLine(CStr const &_Line);

	private:
		void fp_AddFragment(std::string const &_Fragment, CStr const &_Text);
		void fp_AddHtml(CStr &&_Fragment);
		static CStr fs_PreformattedHtml(CStr const &_Text, bool _bIndent);

		CStr m_PlainText;
		CStr m_HtmlBody;
	};
}
