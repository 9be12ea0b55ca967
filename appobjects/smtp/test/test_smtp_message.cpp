/*
 * Pins the exact HTML and plain text that CQEEmailMessage produces. The static helpers that split,
 * escape and link lines are checked first against tables of input and output. The later tests call
 * the builder methods on a message and read both bodies back, because a builder adds to the two
 * together: escaped markup to the HTML, the unescaped text and a closing LF to the plain text. The
 * last test covers the whole HTML document, copies that share their texts, and joining texts of
 * different encodings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appobjects/smtp/smtp_message.h"

using NVel::mint;
using NVel::NQE::CQEEmailMessage;
using NVel::NStr::CStr;

namespace
{
	// Copies by length, not up to the first NUL, so a stray NUL or a missing byte shows up in a
	// comparison.
	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	// The tag decides what the bytes mean: 0xE9 alone is a whole character under EStrType_OneUnit,
	// while under EStrType_Unicode the bytes are read as UTF-8.
	CStr fg_Str(std::string const &_Text, NVel::NStr::EStrType _Type = NVel::NStr::EStrType_OneUnit)
	{
		CStr Result;
		Result.f_AddStr(_Text.data(), mint(_Text.size()), _Type);
		return Result;
	}

	// The paragraph markup ends its lines with CR LF, while the heading and preformatted markup
	// below use a bare LF. The expected strings must keep that difference.
	constexpr char const *mc_pParagraphStart = "<p><font size=\"2\" face=\"Verdana\" color=\"#884444\">\r\n";
	constexpr char const *mc_pParagraphEnd = "</font></p>\r\n";
}

TEST(SMTPMessage, SplitLines)
{
	struct CCase
	{
		char const *m_pText;
		std::vector<std::string> m_Lines;
	};
	// A line end closes a line and does not open another, so "a\n" is one line and "" is none. CR
	// LF counts as one end, but LF CR counts as two. In "a\r\r\nb" the first CR ends "a", the CR
	// LF pair then ends an empty line, and "b" is left.
	std::vector<CCase> Cases = {
		{"", {}},
		{"a", {"a"}},
		{"a\n", {"a"}},
		{"a\n\nb", {"a", "", "b"}},
		{"a\r\nb", {"a", "b"}},
		{"a\rb\r", {"a", "b"}},
		{"a\n\rb", {"a", "", "b"}},
		{"\r\n", {""}},
		{"\n\n", {"", ""}},
		{"a\r\r\nb", {"a", "", "b"}},
	};
	for (auto const &Case : Cases)
	{
		auto Lines = CQEEmailMessage::fs_SplitLines(CStr(Case.m_pText));
		std::vector<std::string> Got;
		for (CStr const &Line : Lines)
			Got.push_back(fg_Std(Line));
		EXPECT_EQ(Got, Case.m_Lines) << "text: " << Case.m_pText;
	}
}

TEST(SMTPMessage, EscapeHtml)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pEscaped;
	};
	// A tab becomes four references wherever it stands, but a blank becomes one only in the run
	// that opens the text. So "  \tx" gives 2 + 4 = 6 references, while in "\t a" the blank
	// follows a tab and stays as it is. Line ends pass through untouched.
	CCase Cases[] = {
		{"", ""},
		{"plain words stay", "plain words stay"},
		{"a < b & \"c\"", "a &#60; b &#38; &#34;c&#34;"},
		{"it's > 2", "it&#39;s &#62; 2"},
		{"  \tx", "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;x"},
		{" a b", "&nbsp;a b"},
		{"\t a", "&nbsp;&nbsp;&nbsp;&nbsp; a"},
		{"a\tb", "a&nbsp;&nbsp;&nbsp;&nbsp;b"},
		{"   ", "&nbsp;&nbsp;&nbsp;"},
		{"line\r\nend", "line\r\nend"},
		{"<<&&>>", "&#60;&#60;&#38;&#38;&#62;&#62;"},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Std(CQEEmailMessage::fs_EscapeHtml(CStr(Case.m_pText))), Case.m_pEscaped) << Case.m_pText;

	// A text that needs no change comes back shared; a changed one keeps the input's tag.
	CStr Plain("nothing to do");
	// EXPECT_EQ on two char pointers compares addresses, so a fresh buffer with equal text would
	// fail here.
	EXPECT_EQ(CQEEmailMessage::fs_EscapeHtml(Plain).f_GetStr(), Plain.f_GetStr());
	CStr Utf8 = fg_Str("\xC3\xA9 & \xE2\x82\xAC", NVel::NStr::EStrType_Unicode);
	CStr Escaped = CQEEmailMessage::fs_EscapeHtml(Utf8);
	EXPECT_EQ(Escaped.f_GetType(), NVel::NStr::EStrType_Unicode);
	EXPECT_EQ(fg_Std(Escaped), "\xC3\xA9 &#38; \xE2\x82\xAC");
}

TEST(SMTPMessage, Paragraphs)
{
	{
		CQEEmailMessage Message;
		Message.f_AddParagraph(CStr(""), CStr("884444"));
		// An empty text has no lines, so there is no <br> between the tags, yet the plain text
		// still gets its closing LF.
		EXPECT_EQ(fg_Std(Message.f_GetHtmlBody()), std::string(mc_pParagraphStart) + mc_pParagraphEnd);
		EXPECT_EQ(fg_Std(Message.f_GetPlainText()), "\n");
	}
	{
		CQEEmailMessage Message;
		Message.f_AddParagraph(CStr("first\r\nsecond"), CStr("884444"));
		// Each line gets its own "<br>\r\n", the last one too although the text has no end there.
		// The plain text keeps the CR LF it was given and adds a bare LF.
		EXPECT_EQ(fg_Std(Message.f_GetHtmlBody()), std::string(mc_pParagraphStart) + "first<br>\r\nsecond<br>\r\n" + mc_pParagraphEnd);
		EXPECT_EQ(fg_Std(Message.f_GetPlainText()), "first\r\nsecond\n");
	}
	{
		CQEEmailMessage Message;
		Message.f_AddParagraph(CStr("x < y & \"z\""), CStr(CQEEmailMessage::mc_pColourSuccess));
		EXPECT_EQ(fg_Std(Message.f_GetHtmlBody()),
			"<p><font size=\"2\" face=\"Verdana\" color=\"#448844\">\r\nx &#60; y &#38; &#34;z&#34;<br>\r\n</font></p>\r\n");
		EXPECT_EQ(fg_Std(Message.f_GetPlainText()), "x < y & \"z\"\n");
	}
}

TEST(SMTPMessage, HeadingAndPreformatted)
{
	CQEEmailMessage Message;
	// A heading is not split into lines: its LF stays inside the bold text and no <br> is added.
	Message.f_AddHeading(CStr("Report <1>\nnext"), CStr("000000"));
	EXPECT_EQ(fg_Std(Message.f_GetHtmlBody()),
		"<p><font size=\"2\" face=\"Verdana\" color=\"#000000\"><b>Report &#60;1&#62;\nnext</b></font>\n</p>\n");

	CQEEmailMessage Indented;
	// The indent's four references come first, so the line's own two blanks no longer open the
	// text and stay plain. In the flat case further down they do open it and become references.
	Indented.f_AddPreformatted(CStr("  two\nx&y"), true);
	EXPECT_EQ(fg_Std(Indented.f_GetHtmlBody()),
		"<font size=\"2\" face=\"Verdana\">&nbsp;&nbsp;&nbsp;&nbsp;  two\n</font><br>\n"
		"<font size=\"2\" face=\"Verdana\">&nbsp;&nbsp;&nbsp;&nbsp;x&#38;y\n</font><br>\n");
	EXPECT_EQ(fg_Std(Indented.f_GetPlainText()), "  two\nx&y\n");

	CQEEmailMessage Flat;
	Flat.f_AddPreformatted(CStr("  two"), false);
	EXPECT_EQ(fg_Std(Flat.f_GetHtmlBody()), "<font size=\"2\" face=\"Verdana\">&nbsp;&nbsp;two\n</font><br>\n");
}

// The preformatted block is written in one pass at its exact size; it must be what its definition
// gives line by line: each line of fs_SplitLines in the line pattern, escaped (behind the tab's
// references when indented). Both overloads, as the first block and after another one.
TEST(SMTPMessage, PreformattedIsItsLinesInThePattern)
{
	// Builds the expected HTML from the two public helpers. For an indented line an "x" is put in
	// front before escaping and cut off afterwards, which keeps the line's leading blanks from
	// being treated as opening ones: "  two" goes in as "x  two" and comes back as "  two".
	auto fReference = [](CStr const &_Text, bool _bIndent) {
		std::string Html;
		for (CStr const &Line : CQEEmailMessage::fs_SplitLines(_Text))
		{
			Html += "<font size=\"2\" face=\"Verdana\">";
			if (_bIndent)
				Html += "&nbsp;&nbsp;&nbsp;&nbsp;" + fg_Std(CQEEmailMessage::fs_EscapeHtml(CStr("x") + Line)).substr(1);
			else
				Html += fg_Std(CQEEmailMessage::fs_EscapeHtml(Line));
			Html += "\n</font><br>\n";
		}
		return Html;
	};
	char const *const c_pTexts[] = {
		"",
		"one line",
		"a\r\nb\rc\nd",
		"ends\r\n",
		"ends in CR\r",
		"\r\n\r\n",
		"\n\nafter blanks",
		"  leading spaces and \t a tab",
		"\t  tab first",
		"<b>&'\"</b> all five",
		"Corvane resource 'u00001' paired with LDAP user 'vel.test\\u00001' was added to resource group g0000.\r\n",
	};
	for (char const *pText : c_pTexts)
	{
		for (bool bIndent : {false, true})
		{
			CStr Text(pText);
			std::string Expected = fReference(Text, bIndent);
			CQEEmailMessage First;
			First.f_AddPreformatted(Text, bIndent);
			EXPECT_EQ(fg_Std(First.f_GetHtmlBody()), Expected) << pText << bIndent;
			// This holds for the empty text as well: the HTML gains nothing, but the plain text
			// gains one LF.
			EXPECT_EQ(fg_Std(First.f_GetPlainText()), std::string(pText) + "\n");

			CQEEmailMessage Taken;
			// Passing a temporary selects the other overload, which must give the same two bodies
			// as the named text above.
			Taken.f_AddPreformatted(CStr(pText), bIndent);
			EXPECT_EQ(fg_Std(Taken.f_GetHtmlBody()), Expected);
			EXPECT_EQ(fg_Std(Taken.f_GetPlainText()), std::string(pText) + "\n");

			CQEEmailMessage Second;
			Second.f_AddHeading(CStr("h"), CStr("000000"));
			// Taken before the second block is added, so the check covers only what is appended
			// and does not depend on the heading's markup.
			std::string Before = fg_Std(Second.f_GetHtmlBody());
			Second.f_AddPreformatted(CStr(pText), bIndent);
			EXPECT_EQ(fg_Std(Second.f_GetHtmlBody()), Before + Expected);
			EXPECT_EQ(fg_Std(Second.f_GetPlainText()), std::string("h\n") + pText + "\n");
		}
	}
	// The HTML takes the text's encoding tag (its bytes are the text's own).
	CQEEmailMessage Utf8;
	Utf8.f_AddPreformatted(fg_Str("J\xc3\xb6rg", NVel::NStr::EStrType_Unicode), false);
	EXPECT_EQ(Utf8.f_GetHtmlBody().f_GetType(), NVel::NStr::EStrType_Unicode);
	EXPECT_EQ(fg_Std(Utf8.f_GetHtmlBody()), "<font size=\"2\" face=\"Verdana\">J\xc3\xb6rg\n</font><br>\n");
}

TEST(SMTPMessage, LinkLines)
{
	struct CCase
	{
		char const *m_pLine;
		char const *m_pHtml;
	};
	// Here a link needs letters right before "://": the digit in "h2p" and the one in front of
	// "1http" both prevent it, and "mailto:" has no slashes. Every blank becomes a reference,
	// unlike in fs_EscapeHtml. The "&" of an address is escaped in the href as well as in the
	// visible text.
	CCase Cases[] = {
		{"see https://host/a?b=1&c=2 now",
			"see&nbsp;<a href=\"https://host/a?b=1&#38;c=2\">https://host/a?b=1&#38;c=2</a>&nbsp;now"},
		{"https://x", "<a href=\"https://x\">https://x</a>"},
		{"  http://x", "&nbsp;&nbsp;<a href=\"http://x\">http://x</a>"},
		{"mailto:someone here", "mailto:someone&nbsp;here"},
		{"h2p://x y", "h2p://x&nbsp;y"},
		{"a b  c", "a&nbsp;b&nbsp;&nbsp;c"},
		{"1http://x", "1http://x"},
		{"\thttp://x", "&nbsp;&nbsp;&nbsp;&nbsp;<a href=\"http://x\">http://x</a>"},
		{"<b>://", "&#60;b&#62;://"},
		{"", ""},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Std(CQEEmailMessage::fs_ConvertLinkLine(CStr(Case.m_pLine))), Case.m_pHtml) << Case.m_pLine;

	CQEEmailMessage Message;
	Message.f_AddLinkLines(CStr("go http://a\nb"));
	EXPECT_EQ(fg_Std(Message.f_GetHtmlBody()),
		"<font size=\"2\" face=\"Verdana\">go&nbsp;<a href=\"http://a\">http://a</a>\n</font><br>\n"
		"<font size=\"2\" face=\"Verdana\">b\n</font><br>\n");
	EXPECT_EQ(fg_Std(Message.f_GetPlainText()), "go http://a\nb\n");
}

TEST(SMTPMessage, DocumentAndCopies)
{
	CQEEmailMessage Empty;
	EXPECT_EQ(fg_Std(Empty.f_GetHtml()),
		"<html>\n<head>\n\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>\n</head>\n<body>\n</body>\n</html>\n");
	// With no builder called the plain text is truly empty, without even an LF, while the HTML
	// document is still complete.
	EXPECT_EQ(Empty.f_GetPlainText().f_GetLen(), 0);

	CQEEmailMessage Message;
	Message.f_AddParagraph(CStr("one"), CStr("000000"));
	CQEEmailMessage Copy = Message;
	EXPECT_EQ(Copy.f_GetPlainText().f_GetStr(), Message.f_GetPlainText().f_GetStr()) << "a copy shares the texts";
	// Adding to the original while the buffer is shared must leave the copy's text alone.
	Message.f_AddParagraph(CStr("two"), CStr("000000"));
	EXPECT_EQ(fg_Std(Copy.f_GetPlainText()), "one\n") << "the copy does not see later builders";
	EXPECT_EQ(fg_Std(Message.f_GetPlainText()), "one\ntwo\n");

	// Texts of other tags join as UTF-8.
	CQEEmailMessage Mixed;
	// The first text is in a one-byte encoding and the second in UTF-8. On joining, 0xE9 has to
	// become C3 A9, while D0 96 must stay as it is and not be converted a second time.
	Mixed.f_AddParagraph(fg_Str("caf\xE9"), CStr("000000"));
	Mixed.f_AddParagraph(fg_Str("\xD0\x96", NVel::NStr::EStrType_Unicode), CStr("000000"));
	EXPECT_EQ(Mixed.f_GetPlainText().f_GetType(), NVel::NStr::EStrType_Unicode);
	EXPECT_EQ(fg_Std(Mixed.f_GetPlainText()), "caf\xC3\xA9\n\xD0\x96\n");
}
