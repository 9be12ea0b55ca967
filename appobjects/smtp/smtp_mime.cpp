/*
 * Turns a message into the text sent over SMTP: headers, a plain and an HTML part in base64, and
 * the closing dot line. CMessageWriter gives out the head, then what CMimeBodyWriter produces,
 * then the end mark. Both writers append one piece per f_Next call and return false once they are
 * done, so a large body can go out without being held encoded as a whole. The size functions run
 * the same writers and count their bytes.
 */
#include "appobjects/smtp/smtp_mime.h"

#include <cstring>
#include <string>
#include <vector>

#include "vel/format/format.h"
#include "vel/runtime/time/clock.h"
#include "vel/storage/base64.h"
#include "vel/str/mstr.h"
#include "vel/str/str_codec.h"
#include "vel/str/str_edit.h"

namespace NVel::NQE::NSMTP
{
	namespace
	{
		// Fixed texts of the message: peers and the readers of old mail see exactly these (the
		// boundary's spelling included).
		constexpr char const *mc_pMailerHeader = "X-Mailer: Tessora\r\n";
		constexpr char const *mc_pImportanceHeader = "Importance: High\r\n";
		constexpr char const *mc_pVersionHeader = "MIME-Version: 1.0\r\n";
		constexpr char const *mc_pFirstWord = "=?UTF-8?B?";
		constexpr char const *mc_pNextWord = "?=\r\n =?UTF-8?B?";
		constexpr char const *mc_pEndWords = "?=";
		// The first two lines still belong to the message's header block, which is why
		// fg_BuildMessageText puts no empty line before the body. The boundary named here must
		// match the delimiter lines here and in the two texts below.
		constexpr char const *mc_pBodyStart = "Content-Type: multipart/alternative;\r\n"
											  "\tboundary=\"_MessageBoundrary_\"\r\n"
											  "\r\n"
											  "--_MessageBoundrary_\r\n"
											  "Content-Type: text/plain; charset=UTF-8\r\n"
											  "Content-Transfer-Encoding: BASE64\r\n"
											  "\r\n";
		constexpr char const *mc_pBodyMiddle = "\r\n"
											   "--_MessageBoundrary_\r\n"
											   "Content-Type: text/html; charset=UTF-8\r\n"
											   "Content-Transfer-Encoding: BASE64\r\n"
											   "\r\n";
		constexpr char const *mc_pBodyEnd = "\r\n"
											"--_MessageBoundrary_--\r\n"
											"\r\n";
		constexpr char const *mc_pDatePattern = "Date: {}, {} {} {} {sj2,sf0}:{sj2,sf0}:{sj2,sf0} {}{sj2,sf0}{sj2,sf0}\r\n";

		constexpr mint mc_MaxPlainHeaderBytes = 40;
		constexpr size_t mc_CharactersPerWord = 16;
		// Must stay a multiple of four: 64 characters stand for 48 bytes, and fp_EncodeStretch
		// encodes in multiples of that.
		constexpr mint mc_Base64LineLength = 64;

		bool fg_IsNameSpecial(char _Char) noexcept
		{
			switch (_Char)
			{
			case '(':
			case ')':
			case '<':
			case '>':
			case '@':
			case ',':
			case ';':
			case ':':
			case '\\':
			case '"':
			case '.':
			case '[':
			case ']':
				return true;
			default:
				return false;
			}
		}

		bool fg_NeedsEncodedWords(CStr const &_Text)
		{
			// Length alone is enough: 41 bytes of plain ASCII are sent as three words of 16, 16
			// and 9 characters, each on its own folded line.
			if (_Text.f_GetLen() > mc_MaxPlainHeaderBytes)
				return true;
			if (_Text.f_GetType() == NStr::EStrType_Ansi && !_Text.f_IsEmpty())
				return true;
			unsigned char const *pText = reinterpret_cast<unsigned char const *>(_Text.f_GetStr());
			for (mint i = 0, Length = _Text.f_GetLen(); i < Length; ++i)
			{
				// CR and LF are caught here too, so a line end inside a name or subject goes into
				// the base64 and starts no header line.
				if (pText[i] < 0x20 || pText[i] >= 0x7F)
					return true;
			}
			return false;
		}

		CStr fg_Quote(CStr const &_Text)
		{
			std::string Quoted = "\"";
			char const *pText = _Text.f_GetStr();
			for (mint i = 0, Length = _Text.f_GetLen(); i < Length; ++i)
			{
				if (pText[i] == '\\' || pText[i] == '"')
					Quoted += '\\';
				Quoted += pText[i];
			}
			Quoted += '"';
			CStr Result;
			Result.f_AddStr(Quoted.data(), mint(Quoted.size()), _Text.f_GetType());
			return Result;
		}

		// The characters of a text by its tag; a NUL is a character like any other.
		std::vector<uint32_t> fg_CodePoints(CStr const &_Text)
		{
			std::vector<uint32_t> Characters;
			char const *pText = _Text.f_GetStr();
			mint Length = _Text.f_GetLen();
			switch (_Text.f_GetType())
			{
			case NStr::EStrType_Unicode:
				{
					NStr::TCStrIterator_UTF8 Reader(pText, pText + Length);
					while (Reader.m_pCurrent < Reader.m_pEnd)
						Characters.push_back(Reader.f_Next());
					break;
				}
			case NStr::EStrType_Ansi:
				{
					NStr::CMStr Decoded(_Text);
					for (mint i = 0, n = Decoded.f_GetLen(); i < n; ++i)
						Characters.push_back(Decoded.f_GetCharAt(i));
					break;
				}
			default:
				for (mint i = 0; i < Length; ++i)
					Characters.push_back(uint32_t(static_cast<unsigned char>(pText[i])));
				break;
			}
			return Characters;
		}

		// Cuts by characters, not bytes, so that no UTF-8 sequence is split between two words and
		// each can be decoded alone. Twenty characters give a word of 16 and one of 4.
		CStr fg_EncodedWords(CStr const &_Text)
		{
			std::vector<uint32_t> Characters = fg_CodePoints(_Text);
			size_t nCharacters = Characters.size();
			CStr Result(mc_pFirstWord);
			std::string Chunk;
			for (size_t Start = 0; Start < nCharacters; Start += mc_CharactersPerWord)
			{
				if (Start > 0)
					Result += mc_pNextWord;
				Chunk.clear();
				size_t End = Start + mc_CharactersPerWord < nCharacters ? Start + mc_CharactersPerWord : nCharacters;
				for (size_t i = Start; i < End; ++i)
				{
					char Bytes[8];
					char *pCursor = Bytes;
					NStr::fg_EncodeUTF8(Characters[i], pCursor, Bytes + sizeof(Bytes));
					Chunk.append(Bytes, size_t(pCursor - Bytes));
				}
				Result += NDataProcessing::fg_Base64Encode(Chunk.data(), mint(Chunk.size()));
			}
			Result += mc_pEndWords;
			return Result;
		}
	}

	// Quoting comes before the test, so the added bytes count: a 39-byte name with a dot in it
	// grows to 41 and is sent as encoded words.
	CStr fg_EncodeHeaderWord(CStr const &_Text, bool _bIsName)
	{
		CStr Text = _Text;
		if (_bIsName)
		{
			char const *pText = Text.f_GetStr();
			for (mint i = 0, Length = Text.f_GetLen(); i < Length; ++i)
			{
				if (fg_IsNameSpecial(pText[i]))
				{
					Text = fg_Quote(Text);
					// One special character is enough to quote the whole name. The loop must stop
					// here, as pText was taken from the text before it was replaced.
					break;
				}
			}
		}
		if (fg_NeedsEncodedWords(Text))
			return fg_EncodedWords(Text);
		return Text;
	}

	CStr fg_Base64Lines(CStr const &_Base64)
	{
		mint Length = _Base64.f_GetLen();
		if (Length <= mc_Base64LineLength)
			return _Base64;
		std::string Lines;
		// Room for one CR LF per 64 characters: 130 characters become lines of 64, 64 and 2, which
		// with two breaks is 134 bytes. The last line gets no break.
		Lines.reserve(size_t(Length + (Length / mc_Base64LineLength) * 2));
		char const *pText = _Base64.f_GetStr();
		for (mint Start = 0; Start < Length; Start += mc_Base64LineLength)
		{
			if (Start > 0)
				Lines += "\r\n";
			mint Count = Length - Start < mc_Base64LineLength ? Length - Start : mc_Base64LineLength;
			Lines.append(pText + Start, size_t(Count));
		}
		CStr Result;
		Result.f_AddStr(Lines.data(), mint(Lines.size()), NStr::EStrType_OneUnit);
		return Result;
	}

	CStr fg_ToUTF8(CStr const &_Text)
	{
		switch (_Text.f_GetType())
		{
		case NStr::EStrType_Unicode:
		case NStr::EStrType_Raw:
			return _Text;
		default:
			{
				CStr Bytes = NStr::CMStr(_Text).f_GetStrEncoded(false, true);
				return Bytes;
			}
		}
	}

	CStr fg_BuildMimeBody(CQEEmailMessage const &_Message)
	{
		CMimeBodyWriter Writer(_Message);
		std::string Body;
		while (Writer.f_Next(Body))
		{
		}
		CStr Result;
		Result.f_AddStr(Body.data(), mint(Body.size()), NStr::EStrType_OneUnit);
		return Result;
	}

	CMimeBodyWriter::CMimeBodyWriter(CQEEmailMessage const &_Message)
		: m_Message(_Message)
	{
	}

	// The texts must be in m_Sources before this call, since their lengths are taken here. All
	// reading state starts over, so neither a last CR nor carried bytes pass from one part to the
	// next.
	void CMimeBodyWriter::fp_StartPart(mint _nSources)
	{
		m_nSources = _nSources;
		m_iSource = 0;
		m_Position = 0;
		m_bAfterCR = false;
		m_bAtNul = false;
		m_bFirstLine = true;
		m_Carry.clear();
		for (mint i = 0; i < _nSources; ++i)
		{
			// Up to the first NUL, where the whole-text form stops too.
			CSource &Source = m_Sources[i];
			Source.m_Length = mint(std::strlen(Source.m_Text.f_GetStr()));
			if (Source.m_Length > Source.m_Text.f_GetLen())
				Source.m_Length = Source.m_Text.f_GetLen();
		}
	}

	// The break goes before each line except the part's first, and m_bFirstLine outlives the call,
	// so lines from separate calls join up. Until the part's last call _Count must be a multiple
	// of 48, or padding would land in the middle of the base64.
	void CMimeBodyWriter::fp_AddLines(char const *_pBytes, mint _Count, std::string &o_Text)
	{
		CStr Base64 = NDataProcessing::fg_Base64Encode(_pBytes, _Count);
		char const *pText = Base64.f_GetStr();
		mint Length = Base64.f_GetLen();
		for (mint Start = 0; Start < Length; Start += mc_Base64LineLength)
		{
			if (!m_bFirstLine)
				o_Text += "\r\n";
			m_bFirstLine = false;
			o_Text.append(pText + Start, size_t(Length - Start < mc_Base64LineLength ? Length - Start : mc_Base64LineLength));
		}
	}

	// Returns false once the part's texts are used up. True does not promise new output: fewer
	// than 48 waiting bytes stay in m_Carry until more arrive or the part ends.
	bool CMimeBodyWriter::fp_EncodeStretch(std::string &o_Text)
	{
		// Steps over finished and empty texts. The length comparison serves a text whose first
		// byte is NUL: no stretch of it is read, so m_bAtNul was not set.
		while (m_iSource < m_nSources && (m_bAtNul || m_Position >= m_Sources[m_iSource].m_Length))
		{
			// A NUL ends the whole part, the texts after it included.
			if (m_bAtNul || m_Sources[m_iSource].m_Length < m_Sources[m_iSource].m_Text.f_GetLen())
				m_iSource = m_nSources;
			else
				++m_iSource;
			m_Position = 0;
		}
		if (m_iSource >= m_nSources)
		{
			if (!m_Carry.empty())
				fp_AddLines(m_Carry.data(), mint(m_Carry.size()), o_Text);
			m_Carry.clear();
			return false;
		}
		CSource const &Source = m_Sources[m_iSource];
		char const *pText = Source.m_Text.f_GetStr();
		NStr::EStrType Type = Source.m_Text.f_GetType();
		// A text of one byte a character (or UTF-8, kept as it is) may be cut anywhere; a code page's
		// multi-byte characters only after a line feed.
		bool bCutAnywhere = Type == NStr::EStrType_Unicode || Type == NStr::EStrType_Raw || Type == NStr::EStrType_OneUnit;
		// Half, because a lone CR or LF grows to two bytes: the stretch then stays within
		// mc_PieceBytes, unless it has to run on to a line feed below.
		mint End = m_Position + mc_PieceBytes / 2;
		if (End >= Source.m_Length)
			End = Source.m_Length;
		else if (!bCutAnywhere)
		{
			char const *pFeed = static_cast<char const *>(std::memchr(pText + End, '\n', size_t(Source.m_Length - End)));
			End = pFeed ? mint(pFeed - pText) + 1 : Source.m_Length;
		}
		m_Stretch.clear();
		// CR, LF and CR LF all become CR LF. A CR writes the pair at once and an LF right after it
		// is dropped, even when a cut falls between the two, since m_bAfterCR is kept from call to
		// call.
		for (mint i = m_Position; i < End; ++i)
		{
			char Char = pText[i];
			if (Char == '\n' && m_bAfterCR)
			{
				m_bAfterCR = false;
				continue;
			}
			m_bAfterCR = Char == '\r';
			if (Char == '\r' || Char == '\n')
				m_Stretch += "\r\n";
			else
				m_Stretch += Char;
		}
		m_Position = End;
		if (End == Source.m_Length && Source.m_Length < Source.m_Text.f_GetLen())
			m_bAtNul = true;
		if (Type != NStr::EStrType_Unicode && Type != NStr::EStrType_Raw && !m_Stretch.empty())
		{
			CStr Piece;
			Piece.f_AddStr(m_Stretch.data(), mint(m_Stretch.size()), NStr::EStrType_Raw);
			Piece.f_SetType(Type);
			CStr Bytes = fg_ToUTF8(Piece);
			m_Carry.append(Bytes.f_GetStr(), size_t(Bytes.f_GetLen()));
		}
		else
			m_Carry += m_Stretch;
		// Whole groups of three bytes make whole lines of 64 characters; the rest waits for more.
		constexpr size_t LineBytes = size_t(mc_Base64LineLength / 4 * 3);
		// With 100 bytes waiting, 96 go out now as two lines and 4 stay.
		size_t Whole = m_Carry.size() / LineBytes * LineBytes;
		fp_AddLines(m_Carry.data(), mint(Whole), o_Text);
		m_Carry.erase(0, Whole);
		return true;
	}

	// Steps 0, 2 and 4 write fixed texts; 1 and 3 encode the plain and the HTML part. When a part
	// ends, its last bytes are already in o_Text, and the loop goes on to the next fixed text
	// within the same call. From step 5 on, calls return false and add nothing.
	bool CMimeBodyWriter::f_Next(std::string &o_Text)
	{
		for (;;)
		{
			switch (m_Step)
			{
			case 0:
				o_Text += mc_pBodyStart;
				m_Sources[0].m_Text = m_Message.f_GetPlainText();
				fp_StartPart(1);
				m_Step = 1;
				return true;
			case 1:
			case 3:
				if (fp_EncodeStretch(o_Text))
					return true;
				++m_Step;
				continue;
			case 2:
				o_Text += mc_pBodyMiddle;
				m_Sources[0].m_Text = CStr(CQEEmailMessage::fs_GetDocumentStart());
				m_Sources[1].m_Text = m_Message.f_GetHtmlBody();
				m_Sources[2].m_Text = CStr(CQEEmailMessage::fs_GetDocumentEnd());
				fp_StartPart(3);
				m_Step = 3;
				return true;
			case 4:
				o_Text += mc_pBodyEnd;
				for (CSource &Source : m_Sources)
					Source = CSource();
				m_Step = 5;
				return true;
			default:
				return false;
			}
		}
	}

	CStr fg_FormatDateLine(NTime::CCalendar const &_Local, int64_t _OffsetSeconds)
	{
		// Division rounds towards zero, so both parts carry the sign: -12600 seconds give -3 and
		// -30, written as -0330. For -1800 the hours are 0 and only the minutes show the sign,
		// hence the two tests below.
		int64_t OffsetHours = _OffsetSeconds / 3600;
		int64_t OffsetMinutes = (_OffsetSeconds % 3600) / 60;
		char const *pSign = (OffsetHours < 0 || OffsetMinutes < 0) ? "-" : "+";
		if (OffsetHours < 0)
			OffsetHours = -OffsetHours;
		if (OffsetMinutes < 0)
			OffsetMinutes = -OffsetMinutes;
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(mc_pDatePattern);
		Format.f_AddArgument(NTime::fg_GetDayOfWeekShortName(int32_t(_Local.m_DayOfWeek)));
		Format.f_AddArgument(_Local.m_DayOfMonth);
		Format.f_AddArgument(NTime::fg_GetMonthShortName(int32_t(_Local.m_Month)));
		Format.f_AddArgument(_Local.m_Year);
		Format.f_AddArgument(_Local.m_Hour);
		Format.f_AddArgument(_Local.m_Minute);
		Format.f_AddArgument(_Local.m_Second);
		Format.f_AddArgument(pSign);
		Format.f_AddArgument(OffsetHours);
		Format.f_AddArgument(OffsetMinutes);
		return Format.f_GetStr();
	}

	CStr fg_GetDateLineNow()
	{
		NTime::CRuntimeClock &Clock = NTime::fg_GetRuntimeClock();
		NTime::CTime Now = Clock.f_GetTime();
		int64_t Offset = Clock.f_GetZoneOffset().m_Seconds;
		// An uncalibrated clock reports the largest offset: the date is then given in UTC.
		if (Offset > 14 * 3600 || Offset < -14 * 3600)
			Offset = 0;
		NTime::CTime Local = Now;
		// The same Offset has to shift the time and appear in the line, or the date would name
		// another moment.
		Local.m_Seconds += Offset;
		return fg_FormatDateLine(Local.f_GetCalendar(), Offset);
	}

	// m_DateLine must bring its own header name and line end, as fg_FormatDateLine gives them.
	// With an empty _MimeBody the result is the head alone, which is how CMessageWriter uses it.
	CStr fg_BuildMessageText(CMessageHeaders const &_Headers, CStr const &_MimeBody)
	{
		CStr Text("From: ");
		Text += fg_EncodeHeaderWord(_Headers.m_SenderName, true);
		Text += "\r\n <";
		Text += _Headers.m_SenderAddress;
		Text += ">\r\nTo: ";
		Text += fg_EncodeHeaderWord(_Headers.m_RecipientName, true);
		Text += "\r\n <";
		Text += _Headers.m_RecipientAddress;
		Text += ">\r\n";
		Text += _Headers.m_DateLine;
		Text += "Subject: ";
		Text += fg_EncodeHeaderWord(_Headers.m_Subject, false);
		Text += "\r\n";
		Text += mc_pMailerHeader;
		if (_Headers.m_Importance != 0)
			Text += mc_pImportanceHeader;
		Text += mc_pVersionHeader;
		Text += "Return-Path: <";
		Text += _Headers.m_SenderAddress;
		Text += ">\r\n";
		Text += _MimeBody;
		return Text;
	}

	// Only the head is dot-stuffed. The body's lines are base64, delimiters and part headers, none
	// of which begins with a dot.
	CMessageWriter::CMessageWriter(CMessageHeaders const &_Headers, CQEEmailMessage const &_Message)
		: m_Head(fg_DotStuff(fg_BuildMessageText(_Headers, CStr())))
		, m_Body(_Message)
	{
	}

	bool CMessageWriter::f_Next(std::string &o_Text)
	{
		switch (m_Step)
		{
		case 0:
			o_Text.append(m_Head.f_GetStr(), size_t(m_Head.f_GetLen()));
			m_Step = 1;
			return true;
		case 1:
			if (m_Body.f_Next(o_Text))
				return true;
			o_Text += "\r\n.\r\n";
			m_Step = 2;
			return true;
		default:
			return false;
		}
	}

	namespace
	{
		// Sizes are counted by writing the text piece by piece, so they match what goes on the wire.
		template <typename tf_CWriter>
		mint fg_WrittenSize(tf_CWriter &_Writer)
		{
			std::string Piece;
			mint Size = 0;
			// This uses the writer up. Piece is cleared because f_Next appends, and the call that
			// returns false adds nothing, so no bytes are missed.
			while (_Writer.f_Next(Piece))
			{
				Size += mint(Piece.size());
				Piece.clear();
			}
			return Size;
		}
	}

	mint fg_MimeBodySize(CQEEmailMessage const &_Message)
	{
		CMimeBodyWriter Writer(_Message);
		return fg_WrittenSize(Writer);
	}

	mint fg_MessageSize(CMessageHeaders const &_Headers, CQEEmailMessage const &_Message)
	{
		CMessageWriter Writer(_Headers, _Message);
		return fg_WrittenSize(Writer);
	}

	// An address stands between angle brackets on one header line, so brackets, spaces and control
	// characters are refused. An empty address passes, and so do bytes from 0x80 up.
	bool fg_IsSafeAddress(CStr const &_Address)
	{
		unsigned char const *pText = reinterpret_cast<unsigned char const *>(_Address.f_GetStr());
		for (mint i = 0, Length = _Address.f_GetLen(); i < Length; ++i)
		{
			unsigned char Char = pText[i];
			if (Char < 0x20 || Char == 0x7F || Char == ' ' || Char == '<' || Char == '>')
				return false;
		}
		return true;
	}

	CStr fg_PrintableText(CStr const &_Text)
	{
		CStr Result = _Text;
		char const *pText = _Text.f_GetStr();
		mint Length = _Text.f_GetLen();
		// DEL is a control character too: a terminal that shows the log acts on it.
		auto fIsControl = [](char _Char) { return static_cast<unsigned char>(_Char) < 0x20 || static_cast<unsigned char>(_Char) == 0x7F; };
		for (mint i = 0; i < Length; ++i)
		{
			if (fIsControl(pText[i]))
			{
				char *pWrite = Result.f_GetWriteBuffer(Length);
				for (mint j = i; j < Length; ++j)
				{
					if (fIsControl(pWrite[j]))
						pWrite[j] = '?';
				}
				Result.f_SetLen(Length);
				break;
			}
		}
		return Result;
	}

	// A line with a lone dot ends SMTP data, so a dot at a line's start is doubled and the
	// receiver drops one: ".a\n.b" becomes "..a\n..b". The first byte counts as a line start, so
	// _Data must begin at one.
	CStr fg_DotStuff(CStr const &_Data)
	{
		char const *pText = _Data.f_GetStr();
		mint Length = _Data.f_GetLen();
		bool bNeeded = Length > 0 && pText[0] == '.';
		for (mint i = 0; i + 1 < Length && !bNeeded; ++i)
			bNeeded = pText[i] == '\n' && pText[i + 1] == '.';
		if (!bNeeded)
			return _Data;
		std::string Stuffed;
		Stuffed.reserve(size_t(Length) + 64);
		for (mint i = 0; i < Length; ++i)
		{
			if (pText[i] == '.' && (i == 0 || pText[i - 1] == '\n'))
				Stuffed += '.';
			Stuffed += pText[i];
		}
		CStr Result;
		Result.f_AddStr(Stuffed.data(), mint(Stuffed.size()), _Data.f_GetType());
		return Result;
	}
}
