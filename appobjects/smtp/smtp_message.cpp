/*
 * Keeps one mail body in two forms, an HTML fragment and plain text. Except for headings, input is
 * cut at its line ends; each piece is escaped and wrapped in the fixed patterns below. Paragraphs,
 * headings and link lines are gathered in a std::string that fp_AddFragment appends once, while
 * preformatted text is first measured and then written straight into a string buffer. The stored
 * body never holds the document start and end: f_GetHtml puts them round it on demand.
 */
#include "appobjects/smtp/smtp_message.h"

#include <cstring>
#include <string>

namespace NVel::NQE
{
	namespace
	{
		using CStr = NStr::CStr;

		// Fixed texts of the HTML vocabulary: mail clients and the report readers see exactly these.
		constexpr char const *mc_pParagraphStart0 = "<p><font size=\"2\" face=\"Verdana\" color=\"#";
		constexpr char const *mc_pParagraphStart1 = "\">\r\n";
		constexpr char const *mc_pParagraphLineEnd = "<br>\r\n";
		constexpr char const *mc_pParagraphEnd = "</font></p>\r\n";
		constexpr char const *mc_pHeading0 = "<p><font size=\"2\" face=\"Verdana\" color=\"#";
		constexpr char const *mc_pHeading1 = "\"><b>";
		constexpr char const *mc_pHeading2 = "</b></font>\n</p>\n";
		constexpr char const *mc_pLine0 = "<font size=\"2\" face=\"Verdana\">";
		constexpr char const *mc_pLine1 = "\n</font><br>\n";
		constexpr char const *mc_pDocumentStart =
			"<html>\n<head>\n\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>\n</head>\n<body>\n";
		constexpr char const *mc_pDocumentEnd = "</body>\n</html>\n";

		// Null means that the byte goes out as it is. The measuring and both writing functions ask
		// here, so a reference added to the switch reaches them all. Bytes from 0x80 up pass
		// unchanged, which keeps UTF-8 sequences whole.
		char const *fg_Reference(unsigned char _Char) noexcept
		{
			switch (_Char)
			{
			case '\t':
				return "&nbsp;&nbsp;&nbsp;&nbsp;";
			case '"':
				return "&#34;";
			case '&':
				return "&#38;";
			case '\'':
				return "&#39;";
			case '<':
				return "&#60;";
			case '>':
				return "&#62;";
			default:
				return nullptr;
			}
		}

		// Bytes the escaped form of a text takes (fg_EscapeInto's rules).
		mint fg_EscapedLength(unsigned char const *_pText, mint _Length, bool _bLeading) noexcept
		{
			mint Length = 0;
			for (mint i = 0; i < _Length; ++i)
			{
				unsigned char Char = _pText[i];
				if (Char == ' ' && _bLeading)
				{
					// Six is the length of the reference that fg_EscapeTo copies for a leading
					// space. The two must agree, because the output buffer is sized from this sum.
					Length += 6;
					continue;
				}
				// The first byte other than a space ends the leading run for good. A tab does so
				// too, so spaces behind a tab stay plain.
				_bLeading = false;
				char const *pReference = fg_Reference(Char);
				Length += pReference ? mint(strlen(pReference)) : 1;
			}
			return Length;
		}

		// fg_EscapeInto to a buffer sized by fg_EscapedLength; returns the end of what it wrote.
		char *fg_EscapeTo(char *o_pOut, unsigned char const *_pText, mint _Length, bool _bLeading) noexcept
		{
			for (mint i = 0; i < _Length; ++i)
			{
				unsigned char Char = _pText[i];
				if (Char == ' ' && _bLeading)
				{
					memcpy(o_pOut, "&nbsp;", 6);
					o_pOut += 6;
					continue;
				}
				_bLeading = false;
				if (char const *pReference = fg_Reference(Char))
				{
					size_t Length = strlen(pReference);
					memcpy(o_pOut, pReference, Length);
					o_pOut += Length;
				}
				else
					*o_pOut++ = char(Char);
			}
			return o_pOut;
		}

		// Calls _fLine(start, end) for each line of the text, by fs_SplitLines's rules, in place.
		template <typename tf_FLine>
		void fg_ForEachLine(char const *_pText, mint _Length, tf_FLine &&_fLine)
		{
			// For "a\r\n\nb" the calls are (0, 1), (3, 3) and (4, 5): CR LF is one end, and the LF
			// after it closes an empty line.
			mint Start = 0;
			mint Position = 0;
			while (Position < _Length)
			{
				char Char = _pText[Position];
				if (Char != '\r' && Char != '\n')
				{
					++Position;
					continue;
				}
				_fLine(Start, Position);
				if (Char == '\r' && Position + 1 < _Length && _pText[Position + 1] == '\n')
					++Position;
				Start = ++Position;
			}
			// A line end as the last byte opens no further line: "a\n" is one line, and an empty
			// text has none.
			if (_Length > Start)
				_fLine(Start, _Length);
		}

		// _bLeading: spaces before the first other character become "&nbsp;".
		void fg_EscapeInto(std::string &o_Escaped, unsigned char const *_pText, mint _Length, bool _bLeading)
		{
			for (mint i = 0; i < _Length; ++i)
			{
				unsigned char Char = _pText[i];
				if (Char == ' ' && _bLeading)
				{
					o_Escaped += "&nbsp;";
					continue;
				}
				_bLeading = false;
				if (char const *pReference = fg_Reference(Char))
					o_Escaped += pReference;
				else
					o_Escaped += char(Char);
			}
		}

		bool fg_IsLinkWhite(unsigned char _Char) noexcept
		{
			return _Char == 8 || _Char == '\t' || _Char == '\n' || _Char == '\r' || _Char == ' ';
		}

		bool fg_IsSchemeLetter(unsigned char _Char) noexcept
		{
			return (_Char >= 'A' && _Char <= 'Z') || (_Char >= 'a' && _Char <= 'z') || _Char >= 0xC0;
		}

		// Bytes of a text under the text's own tag.
		CStr fg_Piece(CStr const &_Text, mint _Start, mint _End)
		{
			CStr Piece;
			if (_End > _Start)
				Piece.f_AddStr(_Text.f_GetStr() + _Start, _End - _Start, _Text.f_GetType());
			return Piece;
		}
	}

	// The copying twin of fg_ForEachLine. Both loops must keep the same rules, or paragraphs and
	// preformatted text would break the same input at different places.
	NContainer::TCVector<CStr> CQEEmailMessage::fs_SplitLines(CStr const &_Text)
	{
		NContainer::TCVector<CStr> Lines;
		char const *pText = _Text.f_GetStr();
		mint Length = _Text.f_GetLen();
		mint Start = 0;
		mint Position = 0;
		while (Position < Length)
		{
			char Char = pText[Position];
			if (Char != '\r' && Char != '\n')
			{
				++Position;
				continue;
			}
			Lines.f_Insert(fg_Piece(_Text, Start, Position));
			if (Char == '\r' && Position + 1 < Length && pText[Position + 1] == '\n')
				++Position;
			Start = ++Position;
		}
		if (Length > Start)
			Lines.f_Insert(fg_Piece(_Text, Start, Length));
		return Lines;
	}

	CStr CQEEmailMessage::fs_EscapeHtml(CStr const &_Text)
	{
		unsigned char const *pText = reinterpret_cast<unsigned char const *>(_Text.f_GetStr());
		mint Length = _Text.f_GetLen();
		// Only a space at the very start matters here, because spaces become references just up to
		// the first other character.
		bool bChange = Length > 0 && pText[0] == ' ';
		for (mint i = 0; i < Length && !bChange; ++i)
			bChange = fg_Reference(pText[i]) != nullptr;
		if (!bChange)
			return _Text;

		std::string Escaped;
		Escaped.reserve(size_t(Length) + 32);
		fg_EscapeInto(Escaped, pText, Length, true);
		CStr Result;
		Result.f_AddStr(Escaped.data(), mint(Escaped.size()), _Text.f_GetType());
		return Result;
	}

	CStr CQEEmailMessage::fs_ConvertLinkLine(CStr const &_Line)
	{
		unsigned char const *pText = reinterpret_cast<unsigned char const *>(_Line.f_GetStr());
		mint Length = _Line.f_GetLen();
		CStr Result;
		mint Position = 0;
		while (Position < Length)
		{
			mint WhiteStart = Position;
			while (Position < Length && fg_IsLinkWhite(pText[Position]))
				++Position;
			mint LetterStart = Position;
			while (Position < Length && fg_IsSchemeLetter(pText[Position]))
				++Position;
			mint End = Position;
			while (End < Length && !fg_IsLinkWhite(pText[End]))
				++End;
			bool bLink = Position > LetterStart && Length - Position >= 3 && std::memcmp(pText + Position, "://", 3) == 0;
			if (bLink)
			{
				// The address runs to the next white, punctuation included. Its escaped form is
				// both the attribute's value and the visible text; a double quote in it becomes a
				// reference and so does not end the attribute.
				CStr Address = fs_EscapeHtml(fg_Piece(_Line, LetterStart, End));
				Result += fs_EscapeHtml(fg_Piece(_Line, WhiteStart, LetterStart));
				Result += "<a href=\"";
				Result += Address;
				Result += "\">";
				Result += Address;
				Result += "</a>";
			}
			else
				Result += fs_EscapeHtml(fg_Piece(_Line, WhiteStart, End));
			Position = End;
		}
		return Result;
	}

	// Every builder makes its whole fragment first and appends it once: a body of many lines would
	// otherwise be copied again for each of them. The fragment's bytes are in the text's own encoding
	// (the patterns are ASCII), so it takes the text's tag.
	void CQEEmailMessage::fp_AddFragment(std::string const &_Fragment, CStr const &_Text)
	{
		CStr Fragment;
		Fragment.f_AddStr(_Fragment.data(), mint(_Fragment.size()), _Text.f_GetType());
		m_HtmlBody += Fragment;
		m_PlainText += _Text;
		m_PlainText += "\n";
	}

	CQEEmailMessage CQEEmailMessage::fs_FromParts(CStr const &_HtmlBody, CStr const &_PlainText)
	{
		// Both texts are taken as finished: nothing is escaped again and no LF is added.
		CQEEmailMessage Message;
		Message.m_HtmlBody = _HtmlBody;
		Message.m_PlainText = _PlainText;
		return Message;
	}

	// Lines are escaped one at a time, so the leading spaces of each become non-breaking. An empty
	// text still yields a paragraph without lines, as its opening and closing texts are added
	// regardless.
	void CQEEmailMessage::f_AddParagraph(CStr const &_Text, CStr const &_Colour)
	{
		NContainer::TCVector<CStr> Lines = fs_SplitLines(_Text);
		std::string Fragment = mc_pParagraphStart0;
		Fragment.append(_Colour.f_GetStr(), size_t(_Colour.f_GetLen()));
		Fragment += mc_pParagraphStart1;
		for (CStr const &Line : Lines)
		{
			CStr Escaped = fs_EscapeHtml(Line);
			Fragment.append(Escaped.f_GetStr(), size_t(Escaped.f_GetLen()));
			Fragment += mc_pParagraphLineEnd;
		}
		Fragment += mc_pParagraphEnd;
		fp_AddFragment(Fragment, _Text);
	}

	void CQEEmailMessage::f_AddHeading(CStr const &_Text, CStr const &_Colour)
	{
		std::string Fragment = mc_pHeading0;
		Fragment.append(_Colour.f_GetStr(), size_t(_Colour.f_GetLen()));
		Fragment += mc_pHeading1;
		CStr Escaped = fs_EscapeHtml(_Text);
		Fragment.append(Escaped.f_GetStr(), size_t(Escaped.f_GetLen()));
		Fragment += mc_pHeading2;
		fp_AddFragment(Fragment, _Text);
	}

	// Two passes over the same lines: one adds up the bytes, the other writes them into a buffer
	// of that size. Both must use the same pattern, indent and leading-space rule, or the writing
	// would not end at Length. The line "a<" counts 43 + 1 + 5 = 49 bytes, and 24 more with the
	// indent.
	CQEEmailMessage::CStr CQEEmailMessage::fs_PreformattedHtml(CStr const &_Text, bool _bIndent)
	{
		// The tab of an indented line comes first, so the line's own leading spaces stay plain.
		constexpr char const *c_pIndent = "&nbsp;&nbsp;&nbsp;&nbsp;";
		mint const LineExtra = mint(strlen(mc_pLine0) + strlen(mc_pLine1) + (_bIndent ? strlen(c_pIndent) : 0));
		unsigned char const *pText = reinterpret_cast<unsigned char const *>(_Text.f_GetStr());
		mint Length = 0;
		fg_ForEachLine(_Text.f_GetStr(), _Text.f_GetLen(), [&](mint _Start, mint _End) {
			Length += LineExtra + fg_EscapedLength(pText + _Start, _End - _Start, !_bIndent);
		});
		CStr Html;
		// Each line adds at least its pattern, so zero means that there were no lines.
		if (Length == 0)
			return Html;
		Html.f_Reserve(Length + 1);
		char *pOut = Html.f_GetBuffer();
		auto fPut = [&](char const *_pPiece) {
			size_t PieceLength = strlen(_pPiece);
			memcpy(pOut, _pPiece, PieceLength);
			pOut += PieceLength;
		};
		fg_ForEachLine(_Text.f_GetStr(), _Text.f_GetLen(), [&](mint _Start, mint _End) {
			fPut(mc_pLine0);
			if (_bIndent)
				fPut(c_pIndent);
			pOut = fg_EscapeTo(pOut, pText + _Start, _End - _Start, !_bIndent);
			fPut(mc_pLine1);
		});
		// The patterns are ASCII: the HTML's bytes are in the text's own encoding.
		Html.f_SetType(_Text.f_GetType());
		Html.f_SetLen(Length);
		return Html;
	}

	void CQEEmailMessage::fp_AddHtml(CStr &&_Fragment)
	{
		// The first fragment is moved in and becomes the body itself; later ones are appended.
		if (m_HtmlBody.f_IsEmpty())
			m_HtmlBody = std::move(_Fragment);
		else
			m_HtmlBody += _Fragment;
	}

	void CQEEmailMessage::f_AddPreformatted(CStr const &_Text, bool _bIndent)
	{
		fp_AddHtml(fs_PreformattedHtml(_Text, _bIndent));
		m_PlainText += _Text;
		m_PlainText += "\n";
	}

	void CQEEmailMessage::f_AddPreformatted(CStr &&_Text, bool _bIndent)
	{
		// The HTML must be made first, because the text may be moved away below.
		fp_AddHtml(fs_PreformattedHtml(_Text, _bIndent));
		if (m_PlainText.f_IsEmpty())
			m_PlainText = std::move(_Text);
		else
			m_PlainText += _Text;
		m_PlainText += "\n";
		_Text = CStr();
	}

	void CQEEmailMessage::f_AddLinkLines(CStr const &_Text)
	{
		NContainer::TCVector<CStr> Lines = fs_SplitLines(_Text);
		std::string Fragment;
		for (CStr const &Line : Lines)
		{
			Fragment += mc_pLine0;
			CStr Converted = fs_ConvertLinkLine(Line);
			Fragment.append(Converted.f_GetStr(), size_t(Converted.f_GetLen()));
			Fragment += mc_pLine1;
		}
		fp_AddFragment(Fragment, _Text);
	}

	// CMimeBodyWriter encodes this text, the body and the document end as separate sources. It and
	// f_GetHtml must keep to the same order.
	char const *CQEEmailMessage::fs_GetDocumentStart() noexcept
	{
		return mc_pDocumentStart;
	}

	char const *CQEEmailMessage::fs_GetDocumentEnd() noexcept
	{
		return mc_pDocumentEnd;
	}

	CStr CQEEmailMessage::f_GetHtml() const
	{
		CStr Document(mc_pDocumentStart);
		Document += m_HtmlBody;
		Document += mc_pDocumentEnd;
		return Document;
	}
}
