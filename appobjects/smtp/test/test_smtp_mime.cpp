/*
 * Checks how a message and its headers become the text sent over SMTP. Small helpers are tested
 * against tables: header words, Base64 lines, the date line, address checks, dot doubling and
 * printable names. The body and the message text are then built whole and compared with fixed text
 * or decoded again with the decoders kept here. Those whole-text builders in turn serve as the
 * reference for CMimeBodyWriter and CMessageWriter, which hand out the same bytes piece by piece
 * until f_Next returns false.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appobjects/smtp/smtp_mime.h"
#include "vel/storage/base64.h"
#include "vel/str/str_edit.h"

using NVel::mint;
using NVel::NQE::CQEEmailMessage;
using NVel::NStr::CStr;
namespace NSMTP = NVel::NQE::NSMTP;

namespace
{
	// Goes by the stored length, so a NUL inside a result is compared too and does not cut it
	// short.
	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	// Hands over the size as well, because some cases hold a NUL that a plain char pointer would
	// stop at.
	CStr fg_Str(std::string const &_Text, NVel::NStr::EStrType _Type)
	{
		CStr Result;
		Result.f_AddStr(_Text.data(), mint(_Text.size()), _Type);
		return Result;
	}

	// The fixed text around the two Base64 blocks. A block has no line end after its last line, so
	// the middle and the tail each begin with the CR LF that closes it. The boundary must be
	// spelled the same in all three strings; the tail's extra "--" marks the end of the last part.
	std::string const mc_BodyHead = "Content-Type: multipart/alternative;\r\n\tboundary=\"_MessageBoundrary_\"\r\n\r\n"
									"--_MessageBoundrary_\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: BASE64\r\n\r\n";
	std::string const mc_BodyMiddle = "\r\n--_MessageBoundrary_\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: BASE64\r\n\r\n";
	std::string const mc_BodyTail = "\r\n--_MessageBoundrary_--\r\n\r\n";

	// Skips every character outside the alphabet, so line breaks and "=" padding need no handling
	// of their own. For "QQ==" both letters have the value 16, which makes 12 bits: the top 8 are
	// 65, "A", and the 4 left over are dropped.
	std::string fg_DecodeBase64(std::string const &_Text)
	{
		static std::string const c_Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		std::string Bytes;
		unsigned Bits = 0;
		int nBits = 0;
		for (char Char : _Text)
		{
			size_t Value = c_Alphabet.find(Char);
			if (Value == std::string::npos)
				continue;
			// Old bits may run off the top of the unsigned value without harm, since at most the
			// low 12 are ever still needed.
			Bits = (Bits << 6) | unsigned(Value);
			nBits += 6;
			if (nBits >= 8)
			{
				nBits -= 8;
				Bytes += char((Bits >> nBits) & 0xFF);
			}
		}
		return Bytes;
	}

	// The encoded words of a header value: each word's decoded bytes, in order. Fails the test when
	// the value is not made of words joined by the fold.
	std::vector<std::string> fg_DecodeWords(std::string const &_Value)
	{
		std::vector<std::string> Words;
		size_t Position = 0;
		while (Position < _Value.size())
		{
			// The fold stands only between words, so the first word must begin at offset 0.
			if (!Words.empty())
			{
				EXPECT_EQ(_Value.compare(Position, 3, "\r\n "), 0) << "words are joined by a fold";
				Position += 3;
			}
			EXPECT_EQ(_Value.compare(Position, 10, "=?UTF-8?B?"), 0);
			Position += 10;
			// Base64 has no "?", so the first "?=" after the prefix is the end of this word.
			size_t End = _Value.find("?=", Position);
			if (End == std::string::npos)
			{
				ADD_FAILURE() << "unterminated word";
				// Without leaving the loop, npos + 2 would wrap to 1 and the scan would start over
				// from there.
				break;
			}
			Words.push_back(fg_DecodeBase64(_Value.substr(Position, End - Position)));
			Position = End + 2;
		}
		return Words;
	}

	// Code points in a UTF-8 text.
	size_t fg_CountCharacters(std::string const &_Utf8)
	{
		size_t Count = 0;
		// UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so E2 82 AC adds
		// one.
		for (unsigned char Char : _Utf8)
			Count += (Char & 0xC0) != 0x80;
		return Count;
	}
}

TEST(SMTPMime, HeaderWordsPlainAndQuoted)
{
	struct CCase
	{
		char const *m_pText;
		bool m_bIsName;
		// A null pointer means the value must come out encoded; only the opening of the first word
		// is checked then.
		char const *m_pExpected;
	};
	// Names are put in quotes when they hold characters such as a comma, a dot, a quote or a
	// backslash, and the last two get a backslash in front. A subject with the same comma stays
	// bare. Printable text of 40 bytes is still sent as it is, but a tab forces encoding even in a
	// short text.
	CCase Cases[] = {
		{"", false, ""},
		{"", true, ""},
		{"Alice", true, "Alice"},
		{"Smith, John", true, "\"Smith, John\""},
		{"J. Smith", true, "\"J. Smith\""},
		{"Say \"hi\"", true, "\"Say \\\"hi\\\"\""},
		{"back\\slash", true, "\"back\\\\slash\""},
		{"Smith, John", false, "Smith, John"},
		{"exactly forty bytes of subject text ....", false, "exactly forty bytes of subject text ...."},
		{"tab\tinside", false, nullptr},
	};
	for (auto const &Case : Cases)
	{
		std::string Got = fg_Std(NSMTP::fg_EncodeHeaderWord(CStr(Case.m_pText), Case.m_bIsName));
		if (Case.m_pExpected)
			EXPECT_EQ(Got, Case.m_pExpected) << Case.m_pText;
		else
			EXPECT_EQ(Got.compare(0, 10, "=?UTF-8?B?"), 0) << Case.m_pText;
	}
}

TEST(SMTPMime, HeaderWordsEncoded)
{
	struct CCase
	{
		char const *m_pName;
		std::string m_Text;
		NVel::NStr::EStrType m_Type;
		bool m_bIsName;
		std::string m_DecodedUtf8; // the whole header value decoded
	};
	// One byte more than the longest plain subject in the test above, so its length alone causes
	// the encoding. The assertion guards that count if the wording is ever edited.
	std::string Long41 = "exactly forty-one bytes of subject text .";
	ASSERT_EQ(Long41.size(), 41u);
	// A CR LF left bare in a header would start a new header line, so those texts must come back
	// from inside encoded words. Names that need quotes are quoted first and encoded afterwards,
	// which is why the decoded text contains the quotes. The literal "\xDF" "e" is split because
	// "e" is a hex digit and would otherwise be read as part of the escape.
	std::vector<CCase> Cases = {
		{"41 bytes", Long41, NVel::NStr::EStrType_OneUnit, false, Long41},
		{"latin-1", "Gr\xFC\xDF" "e", NVel::NStr::EStrType_OneUnit, false, "Gr\xC3\xBC\xC3\x9F" "e"},
		{"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", NVel::NStr::EStrType_Unicode, false,
			"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
		{"cjk", "\xE6\x97\xA5\xE6\x9C\xAC", NVel::NStr::EStrType_Unicode, false, "\xE6\x97\xA5\xE6\x9C\xAC"},
		{"above 16 bits", "\xF0\x9F\x98\x80 ok", NVel::NStr::EStrType_Unicode, false, "\xF0\x9F\x98\x80 ok"},
		{"system code page", "plain", NVel::NStr::EStrType_Ansi, false, "plain"},
		{"line end in subject", "Hi\r\nBcc: victim@x", NVel::NStr::EStrType_OneUnit, false, "Hi\r\nBcc: victim@x"},
		{"line end in quoted name", "A, B\r\nBcc: v@x", NVel::NStr::EStrType_OneUnit, true, "\"A, B\r\nBcc: v@x\""},
		{"nul in name", std::string("a\0b", 3), NVel::NStr::EStrType_OneUnit, true, std::string("a\0b", 3)},
		{"long quoted name", "Somebody With A Rather Long Name, Department", NVel::NStr::EStrType_OneUnit, true,
			"\"Somebody With A Rather Long Name, Department\""},
	};
	for (auto const &Case : Cases)
	{
		std::string Value = fg_Std(NSMTP::fg_EncodeHeaderWord(fg_Str(Case.m_Text, Case.m_Type), Case.m_bIsName));
		std::vector<std::string> Words = fg_DecodeWords(Value);
		std::string Joined;
		for (size_t i = 0; i < Words.size(); ++i)
		{
			Joined += Words[i];
			size_t nCharacters = fg_CountCharacters(Words[i]);
			// Words are measured in characters, not bytes: the 41-character subject splits into
			// 16, 16 and 9.
			EXPECT_LE(nCharacters, 16u) << Case.m_pName;
			if (i + 1 < Words.size())
			{
				EXPECT_EQ(nCharacters, 16u) << Case.m_pName << ": only the last word is short";
			}
		}
		EXPECT_EQ(Joined, Case.m_DecodedUtf8) << Case.m_pName;
		// Whatever the text held, the only line ends are the folds before a blank.
		for (size_t i = 0; i < Value.size(); ++i)
		{
			if (Value[i] == '\r' || Value[i] == '\n')
			{
				ASSERT_TRUE(Value[i] == '\r' && i + 2 < Value.size() && Value[i + 1] == '\n' && Value[i + 2] == ' ') << Case.m_pName;
				// Steps over the LF and the blank; the loop's own increment then passes the CR.
				i += 2;
			}
			else
				ASSERT_TRUE(Value[i] >= 0x20 && Value[i] < 0x7F) << Case.m_pName;
		}
	}
}

TEST(SMTPMime, Base64Lines)
{
	// Breaks go between lines, not after the last: 64 characters give no break at all, and 129
	// give lines of 64, 64 and 1.
	EXPECT_EQ(fg_Std(NSMTP::fg_Base64Lines(CStr(""))), "");
	std::string Sixty4(64, 'A');
	EXPECT_EQ(fg_Std(NSMTP::fg_Base64Lines(CStr(Sixty4.c_str()))), Sixty4);
	std::string Long = std::string(64, 'A') + std::string(64, 'B') + "C";
	EXPECT_EQ(fg_Std(NSMTP::fg_Base64Lines(CStr(Long.c_str()))), std::string(64, 'A') + "\r\n" + std::string(64, 'B') + "\r\nC");
}

TEST(SMTPMime, MimeBody)
{
	CQEEmailMessage Message;
	// The one-byte text must arrive as UTF-8 with CR LF line ends. The LF that f_AddParagraph adds
	// at the end is turned into CR LF as well, hence the "\r\n" that closes the expected plain
	// text.
	Message.f_AddParagraph(fg_Str("Gr\xFC\xDF" "e\nzwei", NVel::NStr::EStrType_OneUnit), CStr("000000"));
	std::string Body = fg_Std(NSMTP::fg_BuildMimeBody(Message));
	std::string const &Head = mc_BodyHead;
	std::string const &Middle = mc_BodyMiddle;
	std::string const &Tail = mc_BodyTail;
	// These checks must stop the test when they fail, since the substr calls below compute offsets
	// from them and would go wrong with a missing middle.
	ASSERT_EQ(Body.compare(0, Head.size(), Head), 0);
	size_t MiddleAt = Body.find(Middle);
	ASSERT_NE(MiddleAt, std::string::npos);
	ASSERT_EQ(Body.compare(Body.size() - Tail.size(), Tail.size(), Tail), 0);
	std::string PlainLines = Body.substr(Head.size(), MiddleAt - Head.size());
	std::string HtmlLines = Body.substr(MiddleAt + Middle.size(), Body.size() - Tail.size() - MiddleAt - Middle.size());
	EXPECT_EQ(fg_DecodeBase64(PlainLines), "Gr\xC3\xBC\xC3\x9F" "e\r\nzwei\r\n");
	std::string Html = fg_DecodeBase64(HtmlLines);
	EXPECT_NE(Html.find("Gr\xC3\xBC\xC3\x9F" "e<br>\r\nzwei<br>\r\n"), std::string::npos);
	EXPECT_EQ(Html.find("<html>\r\n<head>\r\n"), 0u) << "every line end is CR LF";
	// Both blocks must consist of lines of exactly 64 characters, except for the last, which has
	// no line end and leaves the loop.
	for (std::string const *pLines : {&PlainLines, &HtmlLines})
	{
		size_t Start = 0;
		for (;;)
		{
			size_t End = pLines->find("\r\n", Start);
			size_t Length = (End == std::string::npos ? pLines->size() : End) - Start;
			EXPECT_LE(Length, 64u);
			if (End == std::string::npos)
				break;
			EXPECT_EQ(Length, 64u) << "only the last Base64 line is short";
			Start = End + 2;
		}
	}

	// An empty plain text: its block is empty, the next boundary follows the empty line.
	std::string EmptyBody = fg_Std(NSMTP::fg_BuildMimeBody(CQEEmailMessage()));
	EXPECT_EQ(EmptyBody.compare(0, Head.size() + Middle.size(), Head + Middle), 0);
}

// The body in pieces against the body built from whole texts: stretches cut inside CR LF pairs, code
// page texts converted a stretch at a time, Base64 groups carried across pieces, a NUL that ends a text.
TEST(SMTPMime, MimeBodyInPieces)
{
	// The whole-text form: each text normalised, converted and encoded whole.
	auto fWhole = [](CQEEmailMessage const &_Message)
	{
		auto fPart = [](CStr const &_Text)
		{
			// The order matters for the reference: line ends and encoding are settled first, so
			// that Base64 sees the final bytes.
			CStr Bytes = NSMTP::fg_ToUTF8(NVel::NStr::fg_NormalizeLineEndsCRLF(_Text));
			return fg_Std(NSMTP::fg_Base64Lines(NVel::NDataProcessing::fg_Base64Encode(Bytes.f_GetStr(), Bytes.f_GetLen())));
		};
		// The HTML part is the full document from f_GetHtml, with its head, not only the body.
		return mc_BodyHead + fPart(_Message.f_GetPlainText()) + mc_BodyMiddle + fPart(_Message.f_GetHtml()) + mc_BodyTail;
	};
	// Lines of every ending; the stretch cut falls at many offsets within them.
	std::string Lines;
	// Line lengths run from 0 to 96 and the endings take turns as CR LF, LF and CR, so wherever a
	// cut falls, it meets a different spot. The 0xE9 after each ending grows from one byte to two
	// when converted from a code page, which shifts the Base64 groups against the source text.
	for (int i = 0; Lines.size() < 3 * size_t(NSMTP::CMimeBodyWriter::mc_PieceBytes); ++i)
		Lines += std::string(size_t(i % 97), char('a' + i % 26)) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r") + "\xE9";
	struct CCase
	{
		char const *m_pName;
		std::string m_Plain;
		NVel::NStr::EStrType m_Type;
	};
	// In the CR case the "y" run is one short of half a piece, so the CR is the last byte of that
	// half and a cut there parts it from its LF. The Unicode case keeps the lone 0xE9 bytes, which
	// are not valid UTF-8; the pieces must treat them just as the whole form does.
	std::vector<CCase> Cases = {
		{"empty", "", NVel::NStr::EStrType_OneUnit},
		{"short", "Gr\xFC\xDF" "e\r", NVel::NStr::EStrType_OneUnit},
		{"code page lines", Lines, NVel::NStr::EStrType_OneUnit},
		{"UTF-8 lines", Lines + "\xC3\xA9\r\n", NVel::NStr::EStrType_Unicode},
		{"one line longer than a piece", std::string(size_t(NSMTP::CMimeBodyWriter::mc_PieceBytes) * 2 + 5, 'x'), NVel::NStr::EStrType_OneUnit},
		{"CR at a stretch's end", std::string(size_t(NSMTP::CMimeBodyWriter::mc_PieceBytes / 2) - 1, 'y') + "\r\n\nz", NVel::NStr::EStrType_OneUnit},
		{"code page (system) lines", Lines.substr(0, 70000), NVel::NStr::EStrType_Ansi},
		{"NUL", Lines.substr(0, 70000) + std::string(1, '\0') + "after\n", NVel::NStr::EStrType_OneUnit},
	};
	for (auto const &Case : Cases)
	{
		CStr Plain = fg_Str(Case.m_Plain, Case.m_Type);
		// The escaped text serves as the HTML and the raw one as the plain text, so both parts are
		// long enough to be cut.
		CQEEmailMessage Message = CQEEmailMessage::fs_FromParts(CQEEmailMessage::fs_EscapeHtml(Plain), Plain);
		NSMTP::CMimeBodyWriter Writer(Message);
		std::string Body;
		size_t Largest = 0;
		// Piece is cleared between calls, so its size is what a single call delivered and the
		// largest can be measured.
		for (std::string Piece; Writer.f_Next(Piece); Piece.clear())
		{
			Largest = Piece.size() > Largest ? Piece.size() : Largest;
			Body += Piece;
		}
		EXPECT_EQ(Body, fWhole(Message)) << Case.m_pName;
		EXPECT_LE(Largest, 2 * size_t(NSMTP::CMimeBodyWriter::mc_PieceBytes) + 64) << Case.m_pName << ": pieces stay small";
		// A finished writer must stay finished: another call returns false again and adds nothing.
		std::string Piece;
		EXPECT_FALSE(Writer.f_Next(Piece)) << Case.m_pName;
		EXPECT_TRUE(Piece.empty()) << Case.m_pName;
	}
}

TEST(SMTPMime, DateLine)
{
	// The day of the week counts from 0 for Monday and the month from 1 for January. The day of
	// the month is written without a leading zero, the time with two digits each.
	NVel::NTime::CCalendar Local;
	Local.m_Year = 2015;
	Local.m_Month = 1;
	Local.m_DayOfMonth = 5;
	Local.m_DayOfWeek = 0;
	Local.m_Hour = 8;
	Local.m_Minute = 3;
	Local.m_Second = 9;
	struct CCase
	{
		int64_t m_Offset;
		char const *m_pLine;
	};
	// The offset is in seconds and is written as a sign, hours and minutes: 5 * 3600 + 45 * 60 =
	// 20700 gives +0545. With -1800 the hours are 0, so the minus sign cannot be taken from them.
	CCase Cases[] = {
		{3600, "Date: Mon, 5 Jan 2015 08:03:09 +0100\r\n"},
		{0, "Date: Mon, 5 Jan 2015 08:03:09 +0000\r\n"},
		{-5 * 3600, "Date: Mon, 5 Jan 2015 08:03:09 -0500\r\n"},
		{-1800, "Date: Mon, 5 Jan 2015 08:03:09 -0030\r\n"},
		{5 * 3600 + 45 * 60, "Date: Mon, 5 Jan 2015 08:03:09 +0545\r\n"},
		{-(9 * 3600 + 30 * 60), "Date: Mon, 5 Jan 2015 08:03:09 -0930\r\n"},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Std(NSMTP::fg_FormatDateLine(Local, Case.m_Offset)), Case.m_pLine);

	// The current time varies, so only the fixed ends of the line are checked.
	std::string Now = fg_Std(NSMTP::fg_GetDateLineNow());
	EXPECT_EQ(Now.compare(0, 6, "Date: "), 0);
	EXPECT_EQ(Now.compare(Now.size() - 2, 2, "\r\n"), 0);
}

TEST(SMTPMime, MessageText)
{
	NSMTP::CMessageHeaders Headers;
	Headers.m_SenderName = "Integration, Service";
	Headers.m_SenderAddress = "svc@example.test";
	Headers.m_RecipientName = "Bob";
	Headers.m_RecipientAddress = "bob@example.test";
	Headers.m_Subject = "";
	Headers.m_DateLine = "Date: Mon, 5 Jan 2015 08:03:09 +0100\r\n";
	// Each address stands on a folded line of its own after the name. An empty subject still gets
	// its header. No empty line precedes the body, because a real body opens with its own
	// Content-Type header and brings the empty line itself.
	std::string Expected = "From: \"Integration, Service\"\r\n <svc@example.test>\r\n"
						   "To: Bob\r\n <bob@example.test>\r\n"
						   "Date: Mon, 5 Jan 2015 08:03:09 +0100\r\n"
						   "Subject: \r\n"
						   "X-Mailer: Tessora\r\n"
						   "MIME-Version: 1.0\r\n"
						   "Return-Path: <svc@example.test>\r\n"
						   "BODY";
	EXPECT_EQ(fg_Std(NSMTP::fg_BuildMessageText(Headers, CStr("BODY"))), Expected);
	// With the default value no Importance line was written above; 1 must put one between X-Mailer
	// and MIME-Version.
	Headers.m_Importance = 1;
	std::string Important = fg_Std(NSMTP::fg_BuildMessageText(Headers, CStr("BODY")));
	EXPECT_NE(Important.find("X-Mailer: Tessora\r\nImportance: High\r\nMIME-Version: 1.0\r\n"), std::string::npos);

	// The DATA text in pieces: the same headers and body, then the line with the ending dot.
	CQEEmailMessage Message;
	// The leading dot travels inside Base64, whose alphabet has no dot, so the expected data needs
	// no doubled dots and the only line that is a lone dot is the last.
	Message.f_AddPreformatted(CStr(".dot-led line\nnext"), false);
	NSMTP::CMessageWriter Writer(Headers, Message);
	std::string Data;
	for (std::string Piece; Writer.f_Next(Piece); Piece.clear())
		Data += Piece;
	EXPECT_EQ(Data, fg_Std(NSMTP::fg_BuildMessageText(Headers, NSMTP::fg_BuildMimeBody(Message))) + "\r\n.\r\n");
}

TEST(SMTPMime, AddressesAndDots)
{
	struct CAddressCase
	{
		std::string m_Address;
		bool m_bSafe;
	};
	// Angle brackets, blanks and control characters are refused, since the address is written
	// between "<" and ">" on a single line. An empty address and bytes above 0x7F are accepted.
	// The NUL case gives its size, 6, because the literal would otherwise end after "bob".
	std::vector<CAddressCase> Addresses = {
		{"bob@example.test", true},
		{"", true},
		{"j\xC3\xB6rg@example.test", true},
		{"bob@example.test>\r\nRCPT TO: <eve@x", false},
		{"<bob@example.test>", false},
		{"bob @example.test", false},
		{"bob\t@example.test", false},
		{std::string("bob\0@x", 6), false},
		{"bob\n@x", false},
	};
	for (auto const &Case : Addresses)
		EXPECT_EQ(NSMTP::fg_IsSafeAddress(fg_Str(Case.m_Address, NVel::NStr::EStrType_OneUnit)), Case.m_bSafe) << Case.m_Address;

	struct CDotCase
	{
		char const *m_pData;
		char const *m_pStuffed;
	};
	// A dot is doubled only at the start of the data or right after a CR LF, so that no line of
	// the text can be taken for the ending dot. A line that already starts with two dots gets a
	// third, and the dot in "mid.dle" stays single.
	CDotCase Dots[] = {
		{"", ""},
		{"no dots here", "no dots here"},
		{".", ".."},
		{"a\r\n.\r\nb", "a\r\n..\r\nb"},
		{".start\r\n..two\r\nmid.dle", "..start\r\n...two\r\nmid.dle"},
	};
	for (auto const &Case : Dots)
		EXPECT_EQ(fg_Std(NSMTP::fg_DotStuff(CStr(Case.m_pData))), Case.m_pStuffed) << Case.m_pData;
}

// A name for one log line or one field of the lost-mail note: every control character, DEL too, is
// shown as "?", and nothing else changes (the bytes of UTF-8 characters included).
TEST(SMTPMime, PrintableText)
{
	struct CCase
	{
		std::string m_Text;
		std::string m_Printable;
	};
	// Replacement goes byte by byte, so CR LF turns into two question marks. The "~" is 0x7E,
	// directly below DEL, and must survive.
	std::vector<CCase> const Cases = {
		{"carol", "carol"},
		{"", ""},
		{"line\r\nforged", "line??forged"},
		{"tab\there", "tab?here"},
		{"del\x7F" "end", "del?end"},
		{std::string("nul\0x", 5), "nul?x"},
		{"\x1B[2Jclear", "?[2Jclear"},
		{"j\xC3\xB6rg \xE2\x82\xAC ~", "j\xC3\xB6rg \xE2\x82\xAC ~"},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Std(NSMTP::fg_PrintableText(fg_Str(Case.m_Text, NVel::NStr::EStrType_Unicode))), Case.m_Printable) << Case.m_Printable;
}
