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
		bool bChange = Length > 0 && pText[0] == ' ';
		for (mint i = 0; i < Length && !bChange; ++i)
			bChange = fg_Reference(pText[i]) != nullptr;
		if (!bChange)
			return _Text;

		std::string Escaped;
		Escaped.reserve(size_t(Length) + 32);
		bool bLeading = true;
		for (mint i = 0; i < Length; ++i)
		{
			unsigned char Char = pText[i];
			if (Char == ' ' && bLeading)
			{
				Escaped += "&nbsp;";
				continue;
			}
			bLeading = false;
			if (char const *pReference = fg_Reference(Char))
				Escaped += pReference;
			else
				Escaped += char(Char);
		}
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

	void CQEEmailMessage::fp_AddPlain(CStr const &_Text)
	{
		m_PlainText += _Text;
		m_PlainText += "\n";
	}

	void CQEEmailMessage::f_AddParagraph(CStr const &_Text, CStr const &_Colour)
	{
		NContainer::TCVector<CStr> Lines = fs_SplitLines(_Text);
		m_HtmlBody += mc_pParagraphStart0;
		m_HtmlBody += _Colour;
		m_HtmlBody += mc_pParagraphStart1;
		for (CStr const &Line : Lines)
		{
			m_HtmlBody += fs_EscapeHtml(Line);
			m_HtmlBody += mc_pParagraphLineEnd;
		}
		m_HtmlBody += mc_pParagraphEnd;
		fp_AddPlain(_Text);
	}

	void CQEEmailMessage::f_AddHeading(CStr const &_Text, CStr const &_Colour)
	{
		m_HtmlBody += mc_pHeading0;
		m_HtmlBody += _Colour;
		m_HtmlBody += mc_pHeading1;
		m_HtmlBody += fs_EscapeHtml(_Text);
		m_HtmlBody += mc_pHeading2;
		fp_AddPlain(_Text);
	}

	void CQEEmailMessage::f_AddPreformatted(CStr const &_Text, bool _bIndent)
	{
		NContainer::TCVector<CStr> Lines = fs_SplitLines(_Text);
		for (CStr const &Line : Lines)
		{
			m_HtmlBody += mc_pLine0;
			m_HtmlBody += fs_EscapeHtml(_bIndent ? CStr("\t") + Line : Line);
			m_HtmlBody += mc_pLine1;
		}
		fp_AddPlain(_Text);
	}

	void CQEEmailMessage::f_AddLinkLines(CStr const &_Text)
	{
		NContainer::TCVector<CStr> Lines = fs_SplitLines(_Text);
		for (CStr const &Line : Lines)
		{
			m_HtmlBody += mc_pLine0;
			m_HtmlBody += fs_ConvertLinkLine(Line);
			m_HtmlBody += mc_pLine1;
		}
		fp_AddPlain(_Text);
	}

	CStr CQEEmailMessage::f_GetHtml() const
	{
		CStr Document(mc_pDocumentStart);
		Document += m_HtmlBody;
		Document += mc_pDocumentEnd;
		return Document;
	}
}
