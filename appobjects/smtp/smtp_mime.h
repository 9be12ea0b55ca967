#pragma once

// The message text of one mail: the headers and the MIME body that go after DATA.
//
//   From: <name word>\r\n <sender>\r\n          names and subjects as encoded words when needed
//   To: <name word>\r\n <recipient>\r\n
//   Date: Mon, 5 Jan 2015 08:03:09 +0100\r\n
//   Subject: <subject word>\r\n
//   X-Mailer: Tessora\r\n
//   [Importance: High\r\n]
//   MIME-Version: 1.0\r\n
//   Return-Path: <sender>\r\n
//   multipart/alternative body: text/plain, then text/html, both UTF-8 in Base64 lines of 64
//
// Nothing here touches a socket. The mailer composes the headers each time a mail becomes current (so
// a resent mail carries a new date) and has CMessageWriter produce the DATA text a piece at a time as
// the socket takes it: a change log of tens of megabytes is never held encoded, only as the message's
// own two texts.

#include <cstdint>
#include <string>

#include "appobjects/smtp/smtp_message.h"
#include "vel/runtime/time/calendar.h"
#include "vel/str/str.h"

namespace NVel::NQE::NSMTP
{
	using CStr = NStr::CStr;

	// A display name or a subject in header form. Names holding a special are quoted first. The text
	// goes as encoded words (UTF-8, Base64, 16 characters a word, one word per folded line) when its
	// tag is the system code page, when it is longer than 40 bytes, or when it holds a control or a
	// non-ASCII byte: a raw line end could start a header of its own, and 8-bit header bytes are not
	// what a plain SMTP peer expects.
	CStr fg_EncodeHeaderWord(CStr const &_Text, bool _bIsName);

	// Base64 text cut into lines of 64 joined by CR LF, no line end after the last; empty stays empty.
	CStr fg_Base64Lines(CStr const &_Base64);

	// The text as UTF-8 bytes (tag 2), whatever its tag.
	CStr fg_ToUTF8(CStr const &_Text);

	// The multipart body of a message: plain text and HTML document, line ends CR LF, UTF-8, Base64.
	// Whole, from CMimeBodyWriter's pieces.
	CStr fg_BuildMimeBody(CQEEmailMessage const &_Message);

	// The same body in pieces. Each text is read from where the message keeps it, a stretch at a time
	// (a code page text's stretch ends after a line feed, which is never part of a wider character):
	// the line ends are made CR LF with the state carried across stretches, the stretch is made UTF-8,
	// and Base64 is cut from whole 48-byte groups, the rest carried, so the lines come out exactly as
	// from the whole text. Like the whole-text form, a part ends at its first NUL.
	class CMimeBodyWriter
	{
	public:
		// About this many bytes a piece.
		static constexpr mint mc_PieceBytes = 0x10000;

		explicit CMimeBodyWriter(CQEEmailMessage const &_Message);
		// Appends the next piece to o_Text; false (nothing appended) once the body has all been given.
		bool f_Next(std::string &o_Text);

	private:
		struct CSource
		{
			CStr m_Text;
			mint m_Length = 0;
		};
		void fp_StartPart(mint _nSources);
		// Encodes one stretch of the current source; false when the part has no more.
		bool fp_EncodeStretch(std::string &o_Text);
		void fp_AddLines(char const *_pBytes, mint _Count, std::string &o_Text);

		CQEEmailMessage m_Message;
		int m_Step = 0;
		CSource m_Sources[3];
		mint m_nSources = 0;
		mint m_iSource = 0;
		mint m_Position = 0;
		bool m_bAfterCR = false;
		bool m_bAtNul = false;
		bool m_bFirstLine = true;
		std::string m_Carry;
		std::string m_Stretch;
	};

	// "Date: ..." with its CR LF, from local calendar fields and the zone offset in seconds.
	CStr fg_FormatDateLine(NTime::CCalendar const &_Local, int64_t _OffsetSeconds);
	// The same for the clock's current local time.
	CStr fg_GetDateLineNow();

	struct CMessageHeaders
	{
		CStr m_SenderName;
		CStr m_SenderAddress;
		CStr m_RecipientName;
		CStr m_RecipientAddress;
		CStr m_Subject;
		CStr m_DateLine;
		int32_t m_Importance = 0;
	};

	// Headers and body, every line ended by CR LF (the dot that ends DATA is not included).
	CStr fg_BuildMessageText(CMessageHeaders const &_Headers, CStr const &_MimeBody);

	// The whole DATA text of a mail in pieces: the headers, the body, and the "\r\n.\r\n" that ends
	// it, dot-stuffed (only the headers can hold a line that starts with a dot: the body's lines are
	// fixed texts and Base64).
	class CMessageWriter
	{
	public:
		CMessageWriter(CMessageHeaders const &_Headers, CQEEmailMessage const &_Message);
		// Appends the next piece to o_Text; false (nothing appended) once everything has been given.
		bool f_Next(std::string &o_Text);

	private:
		CStr m_Head;
		CMimeBodyWriter m_Body;
		int m_Step = 0;
	};

	// An address that may go into a command and a header: no control character, no angle bracket and
	// no blank, so it can neither end the command nor add one.
	bool fg_IsSafeAddress(CStr const &_Address);

	// A text fit for one log line: control characters (below 0x20, and DEL) shown as "?".
	CStr fg_PrintableText(CStr const &_Text);

	// The bytes of the MIME body, and of the whole DATA text, without holding either: a mail builder
	// that must stay within a server's size limit measures with these.
	mint fg_MimeBodySize(CQEEmailMessage const &_Message);
	mint fg_MessageSize(CMessageHeaders const &_Headers, CQEEmailMessage const &_Message);

	// DATA text with a second dot in front of every line that begins with a dot, so that no line of the
	// message can read as its end.
	CStr fg_DotStuff(CStr const &_Data);
}
