/*
 * Checks that CReplyReader turns the bytes of SMTP replies into lines, each with its code and a
 * flag for the last line of a reply. One table of byte streams is run whole, a byte at a time and
 * in random pieces, and the lines and the fault must come out the same however the stream was cut.
 * A second test hands over lines without their line ends and follows a reader through a fault and
 * a reset.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "appobjects/smtp/smtp_reply_reader.h"

using NVel::mint;
using NVel::NQE::NSMTP::CReplyReader;

namespace
{
	struct CExpectedLine
	{
		std::string m_Text;
		int32_t m_Code;
		bool m_bLast;

		bool operator==(CExpectedLine const &) const = default;
	};

	// gtest finds this through the type's namespace and uses it to print the lines of a failed
	// comparison in readable form.
	std::ostream &operator<<(std::ostream &_Stream, CExpectedLine const &_Line)
	{
		return _Stream << "{" << _Line.m_Text << ", " << _Line.m_Code << ", " << _Line.m_bLast << "}";
	}

	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		std::vector<CExpectedLine> m_Lines;
		// With a fault expected, m_Lines still lists the lines completed before it.
		bool m_bFault;
	};

	std::vector<CCase> const &fg_Cases()
	{
		// A line that is no reply gets code -1 and is never the last. The digits are limited one
		// by one: 650 fails on the first, 260 on the second, 25a on the third. Only a CR directly
		// before the LF belongs to the line end; another one stays in the text. The length limit
		// leaves out the line end: "250 " and mc_MaxLineLength - 4 characters just fit, while four
		// more raise the fault, and "250 late" after it is dropped.
		static std::vector<CCase> const s_Cases = {
			{"greeting", "220 mail.test ESMTP ready\r\n", {{"220 mail.test ESMTP ready", 220, true}}, false},
			{"multi-line EHLO",
				"250-mail.test\r\n250-AUTH LOGIN PLAIN\r\n250 STARTTLS\r\n",
				{{"250-mail.test", 250, false}, {"250-AUTH LOGIN PLAIN", 250, false}, {"250 STARTTLS", 250, true}},
				false},
			{"short lines", "25\r\n\r\n354 go\r\n", {{"25", -1, false}, {"", -1, false}, {"354 go", 354, true}}, false},
			{"code alone with a blank", "250 \r\n", {{"250 ", 250, true}}, false},
			// RFC 5321 4.2: the text is optional on every line of a reply.
			{"code alone", "250\r\n", {{"250", 250, true}}, false},
			{"code alone, ended by a lone LF", "354\n", {{"354", 354, true}}, false},
			{"lines before the last without text", "250-\r\n250-SIZE 10\r\n250\r\n",
				{{"250-", 250, false}, {"250-SIZE 10", 250, false}, {"250", 250, true}}, false},
			{"the lowest and highest codes RFC 5321 allows", "200\r\n559 last\r\n", {{"200", 200, true}, {"559 last", 559, true}}, false},
			// Not a reply line: code -1, whatever follows.
			{"no blank after the code", "2500\r\n", {{"2500", -1, false}}, false},
			{"letters in place of a code", "abc def\r\n", {{"abc def", -1, false}}, false},
			{"codes outside RFC 5321's digits", "199 a\r\n650 b\r\n260 c\r\n25a d\r\n",
				{{"199 a", -1, false}, {"650 b", -1, false}, {"260 c", -1, false}, {"25a d", -1, false}}, false},
			{"a blank before the code", " 250 ok\r\n", {{" 250 ok", -1, false}}, false},
			{"a tab after the code", "250\tok\r\n", {{"250\tok", -1, false}}, false},
			{"lone LF ends a line", "250 a\n251 b\r\n", {{"250 a", 250, true}, {"251 b", 251, true}}, false},
			{"CR inside a line", "250 a\rb\r\n", {{"250 a\rb", 250, true}}, false},
			{"partial line is held", "250 done\r\n221 by", {{"250 done", 250, true}}, false},
			{"line at the limit", "250 " + std::string(CReplyReader::mc_MaxLineLength - 4, 'x') + "\r\n",
				{{"250 " + std::string(CReplyReader::mc_MaxLineLength - 4, 'x'), 250, true}}, false},
			{"line beyond the limit", "250 ok\r\n250-" + std::string(CReplyReader::mc_MaxLineLength, 'x') + "\r\n250 late\r\n",
				{{"250 ok", 250, true}}, true},
		};
		return s_Cases;
	}

	struct CResult
	{
		std::vector<CExpectedLine> m_Lines;
		bool m_bFault = false;
	};

	// Feeds the pieces in order, draining after each, and checks the invariant at every step.
	CResult fg_Run(std::vector<std::string> const &_Pieces)
	{
		// Each run has its own reader, so bytes held from an unfinished line cannot reach the next
		// case.
		CReplyReader Reader;
		CResult Result;
		for (auto const &Piece : _Pieces)
		{
			Reader.f_Feed(Piece.data(), mint(Piece.size()));
			EXPECT_EQ(Reader.f_GetInvariantFault(), nullptr);
			CReplyReader::CLine Line;
			while (Reader.f_PopLine(Line))
				Result.m_Lines.push_back({std::string(Line.m_Text.f_GetStr(), size_t(Line.m_Text.f_GetLen())), Line.m_Code, Line.m_bLast});
		}
		// Read only after the last piece, so the run also shows that pieces fed after a fault add
		// no lines.
		Result.m_bFault = Reader.f_HasFault();
		if (Result.m_bFault)
		{
			EXPECT_STREQ(Reader.f_GetFault().f_GetStr(), CReplyReader::mc_pLineTooLong);
		}
		return Result;
	}
}

TEST(SMTPReplyReader, WholeByteAtATimeAndRandomSplits)
{
	// The fixed seed makes the cuts the same on every run, so a failing round can be repeated.
	std::mt19937 Random(26);
	for (auto const &Case : fg_Cases())
	{
		CResult Whole = fg_Run({Case.m_Bytes});
		EXPECT_EQ(Whole.m_Lines, Case.m_Lines) << Case.m_pName << " (whole)";
		EXPECT_EQ(Whole.m_bFault, Case.m_bFault) << Case.m_pName << " (whole)";

		std::vector<std::string> Bytes;
		for (char Char : Case.m_Bytes)
			Bytes.push_back(std::string(1, Char));
		// Single bytes put a cut at every possible place, including between CR and LF and inside
		// the code.
		CResult Single = fg_Run(Bytes);
		EXPECT_EQ(Single.m_Lines, Case.m_Lines) << Case.m_pName << " (byte at a time)";
		EXPECT_EQ(Single.m_bFault, Case.m_bFault) << Case.m_pName << " (byte at a time)";

		for (int Round = 0; Round < 20; ++Round)
		{
			std::vector<std::string> Pieces;
			size_t Position = 0;
			while (Position < Case.m_Bytes.size())
			{
				// At least one byte is taken, so the loop ends. A stream of 14 bytes gives pieces
				// of 1 to 5. The last take may reach past the end: substr shortens it and Position
				// then merely stops the loop.
				size_t Take = std::uniform_int_distribution<size_t>(1, 1 + Case.m_Bytes.size() / 3)(Random);
				Pieces.push_back(Case.m_Bytes.substr(Position, Take));
				Position += Take;
			}
			CResult Split = fg_Run(Pieces);
			EXPECT_EQ(Split.m_Lines, Case.m_Lines) << Case.m_pName << " (split, round " << Round << ")";
			EXPECT_EQ(Split.m_bFault, Case.m_bFault) << Case.m_pName << " (split, round " << Round << ")";
		}
	}
}

TEST(SMTPReplyReader, LinesFromTheSocketAndReset)
{
	CReplyReader Reader;
	// f_FeedLine takes a line already stripped of its end. Two are queued before the first is
	// read, so the pops below also check their order.
	Reader.f_FeedLine("250-one", 7);
	Reader.f_FeedLine("250 two", 7);
	CReplyReader::CLine Line;
	ASSERT_TRUE(Reader.f_PopLine(Line));
	EXPECT_FALSE(Line.m_bLast);
	ASSERT_TRUE(Reader.f_PopLine(Line));
	EXPECT_TRUE(Line.m_bLast);
	EXPECT_FALSE(Reader.f_PopLine(Line));

	// One byte over the limit must be enough for the fault, and a ready line is held to the same
	// limit as a stream.
	std::string Long(CReplyReader::mc_MaxLineLength + 1, 'x');
	Reader.f_FeedLine(Long.data(), mint(Long.size()));
	EXPECT_TRUE(Reader.f_HasFault());
	Reader.f_FeedLine("250 after", 9);
	EXPECT_FALSE(Reader.f_PopLine(Line)) << "nothing is read after a fault";

	// Resetting clears the fault and makes the reader usable again. The next line popped is the
	// new 220, so nothing fed before the reset is left over.
	Reader.f_Reset();
	EXPECT_FALSE(Reader.f_HasFault());
	Reader.f_Feed("220 new\r\n", 9);
	ASSERT_TRUE(Reader.f_PopLine(Line));
	EXPECT_EQ(Line.m_Code, 220);
	EXPECT_EQ(Reader.f_GetInvariantFault(), nullptr);
}
