#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "vel/str/str_codec.h"
#include "vel/str/test/str_test_support.h"

using namespace NStrTest;

namespace
{
	template <typename t_CReader>
	std::vector<uint32_t> fg_Decode(t_CReader _Reader)
	{
		std::vector<uint32_t> CodePoints;
		for (uint32_t CodePoint = _Reader.f_Next(); CodePoint; CodePoint = _Reader.f_Next())
			CodePoints.push_back(CodePoint);
		return CodePoints;
	}

	std::vector<uint32_t> fg_DecodeUTF8(std::string const &_Bytes)
	{
		return fg_Decode(TCStrIterator_UTF8(_Bytes.data(), _Bytes.data() + _Bytes.size()));
	}

	std::vector<uint32_t> fg_DecodeUTF16(std::vector<wchar_t> const &_Units)
	{
		return fg_Decode(TCStrIterator_UTF16(_Units.data(), _Units.data() + _Units.size()));
	}

	CStr fg_Str8(std::string const &_Bytes, EStrType _Type)
	{
		CStr String;
		String.f_AddStr(_Bytes.data(), mint(_Bytes.size()), _Type);
		// Raw text never sets tag 3 on a string; a raw string is made by hand.
		if (_Type == EStrType_Raw && String.f_GetBlock())
			String.f_SetType(EStrType_Raw);
		return String;
	}

	CWStr fg_Str16(std::vector<wchar_t> const &_Units, EStrType _Type)
	{
		CWStr String;
		String.f_AddStr(_Units.data(), mint(_Units.size()), _Type);
		return String;
	}
}

TEST(CStrCodec, EncodeUTF8Table)
{
	struct CCase
	{
		uint32_t m_CodePoint;
		std::string m_Bytes;
	};
	CCase const Cases[] = {
		{0x41, "\x41"},
		{0xE9, "\xC3\xA9"},
		{0x7FF, "\xDF\xBF"},
		{0x800, "\xE0\xA0\x80"},
		{0xD800, "\xED\xA0\x80"},   // surrogates by the same table
		{0xFFFF, "\xEF\xBF\xBF"},
		{0x10000, "\xF0\x90\x80\x80"},
		{0x1F600, "\xF0\x9F\x98\x80"},
		{0x1FFFFF, "\xF7\xBF\xBF\xBF"},
		{0x200000, "\xF8\x88\x80\x80\x80"},
		{0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
		{0x4000000, "\xFC\x84\x80\x80\x80\x80"},
		{0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
	};
	for (CCase const &Case : Cases)
	{
		char Buffer[8] = {};
		char *pCursor = Buffer;
		EXPECT_TRUE(fg_EncodeUTF8(Case.m_CodePoint, pCursor, Buffer + 8));
		EXPECT_EQ(std::string(Buffer, pCursor), Case.m_Bytes) << std::hex << Case.m_CodePoint;
		EXPECT_EQ(fg_UTF8Length(Case.m_CodePoint), mint(Case.m_Bytes.size()));
		// One byte short of room: nothing is written.
		char Small[8] = {};
		char *pSmall = Small;
		EXPECT_FALSE(fg_EncodeUTF8(Case.m_CodePoint, pSmall, Small + Case.m_Bytes.size() - 1));
		EXPECT_EQ(pSmall, Small);
		EXPECT_EQ(Small[0], 0);
	}
}

// Every byte sequence that is not well-formed UTF-8 decodes to U+FFFD (one per maximal ill-formed
// part), never to the character it imitates. Each row is read whole, followed by more text (the reader
// must start again right after the bad part), and as the last bytes of a buffer that continuation bytes
// follow beyond its end (the reader must not read past it).
TEST(CStrCodec, UTF8DecodingReplacesWhatIsNotUTF8)
{
	constexpr uint32_t R = 0xFFFD;
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Bytes;
		std::vector<uint32_t> m_CodePoints;
		mint m_IllFormedAt; // first byte the reader replaces; -1 for none
	};
	CCase const Cases[] = {
		{"two bytes", "\xC3\xA9", {0xE9}, -1},
		{"three bytes", "\xE2\x82\xAC", {0x20AC}, -1},
		{"four bytes", "\xF0\x9F\x98\x80", {0x1F600}, -1},
		{"last before the surrogates", "\xED\x9F\xBF", {0xD7FF}, -1},
		{"first after the surrogates", "\xEE\x80\x80", {0xE000}, -1},
		{"highest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF}, -1},
		{"a real U+FFFD", "\xEF\xBF\xBD", {R}, -1},
		{"smallest of each length", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", {0x80, 0x800, 0x10000}, -1},
		// Over-long forms: "*" (2A), "A" (41), NUL and the largest over-long values of each length.
		{"over-long * in two bytes", "\xC0\xAA", {R, R}, 0},
		{"over-long A in two bytes", "\xC1\x81", {R, R}, 0},
		{"over-long NUL", "\xC0\x80", {R, R}, 0},
		{"over-long * in three bytes", "\xE0\x80\xAA", {R, R, R}, 0},
		{"largest over-long of three bytes", "\xE0\x9F\xBF", {R, R, R}, 0},
		{"over-long * in four bytes", "\xF0\x80\x80\xAA", {R, R, R, R}, 0},
		{"largest over-long of four bytes", "\xF0\x8F\xBF\xBF", {R, R, R, R}, 0},
		// Surrogates encoded in UTF-8, alone and as a pair.
		{"high surrogate", "\xED\xA0\x80", {R, R, R}, 0},
		{"low surrogate", "\xED\xBF\xBF", {R, R, R}, 0},
		{"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}, 0},
		// Past U+10FFFF: four bytes above F4 8F, the old five- and six-byte forms, FE and FF.
		{"U+110000", "\xF4\x90\x80\x80", {R, R, R, R}, 0},
		{"lead F5", "\xF5\x80\x80\x80", {R, R, R, R}, 0},
		{"lead F7", "\xF7\xBF\xBF\xBF", {R, R, R, R}, 0},
		{"five bytes", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}, 0},
		{"six bytes", "\xFC\x84\x80\x80\x80\x80", {R, R, R, R, R, R}, 0},
		{"FE and FF", "\xFE\xFF", {R, R}, 0},
		// Lead bytes without their continuation bytes: the byte that cuts the sequence is read again.
		{"two-byte lead before ASCII", "\xC3\x41", {R, 0x41}, 0},
		{"over-long lead before ASCII", "al\xC0jice", {0x61, 0x6C, R, 0x6A, 0x69, 0x63, 0x65}, 2},
		{"three-byte lead, one continuation, then ASCII", "\xE4\xB8\x41", {R, 0x41}, 0},
		{"four-byte lead, two continuations, then ASCII", "\xF0\x9F\x98\x2A", {R, 0x2A}, 0},
		{"lead before a lead", "\xC3\xC3\xA9", {R, 0xE9}, 0},
		{"three-byte lead cut by the end", "\xE4\xB8", {R}, 0},
		{"four-byte lead cut by the end", "\xF0\x9F\x98", {R}, 0},
		{"lead alone", "\xC3", {R}, 0},
		// Continuation bytes where a character should start.
		{"stray continuation", "\x80\x41", {R, 0x41}, 0},
		{"stray continuations", "a\xBF\xBF", {0x61, R, R}, 1},
		{"one continuation too many", "\xC3\xA9\xA9", {0xE9, R}, 2},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		EXPECT_EQ(fg_DecodeUTF8(Case.m_Bytes), Case.m_CodePoints);
		EXPECT_EQ(fg_FindIllFormedUTF8(Case.m_Bytes.data(), mint(Case.m_Bytes.size())), Case.m_IllFormedAt);

		std::vector<uint32_t> Followed = Case.m_CodePoints;
		Followed.push_back('z');
		EXPECT_EQ(fg_DecodeUTF8(Case.m_Bytes + "z"), Followed);

		std::string Buffer = "y" + Case.m_Bytes + "\x80\x80\x80\x80\x80";
		char const *pEnd = Buffer.data() + 1 + Case.m_Bytes.size();
		std::vector<uint32_t> AtTheEnd = {'y'};
		AtTheEnd.insert(AtTheEnd.end(), Case.m_CodePoints.begin(), Case.m_CodePoints.end());
		TCStrIterator_UTF8 Reader(Buffer.data(), pEnd);
		EXPECT_EQ(fg_Decode(Reader), AtTheEnd);
		EXPECT_EQ(fg_FindIllFormedUTF8(Buffer.data(), pEnd - Buffer.data()), Case.m_IllFormedAt < 0 ? -1 : Case.m_IllFormedAt + 1);
	}

	// A NUL cuts a sequence and, as code point 0, ends the text.
	EXPECT_EQ(fg_DecodeUTF8(std::string("\xE4\x00\x41", 3)), fg_U({R}));
	EXPECT_EQ(fg_FindIllFormedUTF8("\xE4\x00\x41", 3), 0);
	EXPECT_EQ(fg_FindIllFormedUTF8("a\x00" "b", 3), -1);

	// What the conversions make of it: an over-long "*" in a UTF-8 string is no "*" in any width.
	CStr Name = fg_Str8("al\xC0\xAAice", EStrType_Unicode);
	EXPECT_EQ(fg_Units(CWStr(Name)), fg_U({0x61, 0x6C, R, R, 0x69, 0x63, 0x65}));
	EXPECT_EQ(fg_Units(CUStr(Name)), fg_U({0x61, 0x6C, R, R, 0x69, 0x63, 0x65}));
	CStr Raw = fg_Str8("r", EStrType_Raw);
	Raw.f_AddStr("\xE0\x80\xAA", 3, EStrType_Unicode);
	EXPECT_EQ(fg_Bytes(Raw), "r\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CStrCodec, LenientUTF16Decoding)
{
	EXPECT_EQ(fg_DecodeUTF16({0xD83D, 0xDE00}), fg_U({0x1F600}));
	EXPECT_EQ(fg_DecodeUTF16({0xD83D, 0x0041}), fg_U({0x41}));  // unpaired high surrogate dropped
	EXPECT_EQ(fg_DecodeUTF16({0xDC00, 0x0041}), fg_U({0xDC00, 0x41})); // lone low surrogate passed on
	EXPECT_EQ(fg_DecodeUTF16({0x0041, 0xD83D}), fg_U({0x41}));  // high surrogate at the end: skipped, nothing read beyond
	EXPECT_EQ(fg_DecodeUTF16({0xDBFF, 0xDFFF}), fg_U({0x10FFFF}));
}

TEST(CStrCodec, AppendTagTable)
{
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Target;
		EStrType m_TargetType;
		std::string m_Text;
		EStrType m_TextType;
		std::string m_Expected;
		EStrType m_ExpectedType;
	};
	CCase const Cases[] = {
		{"Latin-1 into UTF-8", "a", EStrType_Unicode, "\xE9", EStrType_OneUnit, "a\xC3\xA9", EStrType_Unicode},
		{"UTF-8 into Latin-1 converts the target first", "a\xE9", EStrType_OneUnit, "\xC3\xA9", EStrType_Unicode, "a\xC3\xA9\xC3\xA9", EStrType_Unicode},
		{"empty target takes the tag, mark kept", "", EStrType_OneUnit, "\xEF\xBB\xBF" "A", EStrType_Unicode, "\xEF\xBB\xBF" "A", EStrType_Unicode},
		{"UTF-8 copied with its mark once the target is UTF-8", "\xE9", EStrType_OneUnit, "\xEF\xBB\xBF" "A", EStrType_Unicode, "\xC3\xA9\xEF\xBB\xBF" "A", EStrType_Unicode},
		{"raw into empty stays tag 1", "", EStrType_OneUnit, "\xE9", EStrType_Raw, "\xE9", EStrType_OneUnit},
		{"raw copied unchanged into UTF-8", "a", EStrType_Unicode, "\xE9", EStrType_Raw, "a\xE9", EStrType_Unicode},
		{"raw target gets converted text as UTF-8", "r", EStrType_Raw, "\xE9", EStrType_OneUnit, "r\xC3\xA9", EStrType_Raw},
		{"raw target keeps UTF-8 text", "r", EStrType_Raw, "\xC3\xA9", EStrType_Unicode, "r\xC3\xA9", EStrType_Raw},
		{"equal tags copy", "\xE9", EStrType_OneUnit, "\xE9", EStrType_OneUnit, "\xE9\xE9", EStrType_OneUnit},
		{"UTF-8 text is copied, not re-encoded", "\xE9", EStrType_OneUnit, "\x80\xC3\x41", EStrType_Unicode, "\xC3\xA9\x80\xC3\x41", EStrType_Unicode},
	};
	for (CCase const &Case : Cases)
	{
		CStr String = fg_Str8(Case.m_Target, Case.m_TargetType);
		if (!Case.m_Target.empty())
		{
			EXPECT_EQ(String.f_GetType(), Case.m_TargetType);
		}
		String.f_AddStr(Case.m_Text.data(), mint(Case.m_Text.size()), Case.m_TextType);
		DStrCheck(String);
		EXPECT_EQ(fg_Bytes(String), Case.m_Expected) << Case.m_pWhat;
		EXPECT_EQ(String.f_GetType(), Case.m_ExpectedType) << Case.m_pWhat;
	}
}

TEST(CStrCodec, SixteenBitTextIntoEightBitStrings)
{
	struct CCase
	{
		std::vector<wchar_t> m_Units;
		EStrType m_Type;
		std::string m_Expected;
		EStrType m_ExpectedType;
	};
	CCase const Cases[] = {
		{{0xD83D, 0xDE00}, EStrType_Unicode, "\xF0\x9F\x98\x80", EStrType_Unicode},
		{{0xD83D, 0x0041}, EStrType_Unicode, "A", EStrType_Unicode},
		{{0xDC00}, EStrType_Unicode, "\xED\xB0\x80", EStrType_Unicode},
		{{0xFEFF, 0x0041}, EStrType_Unicode, "A", EStrType_Unicode},
		{{0xFFFE, 0x0041}, EStrType_Unicode, "\xEF\xBF\xBE" "A", EStrType_Unicode},
		{{0xD83D, 0xDE00}, EStrType_OneUnit, "\xED\xA0\xBD\xED\xB8\x80", EStrType_Unicode}, // units, pairs not joined
		{{0x4E2D, 0x0141}, EStrType_Raw, "\x2D\x41", EStrType_OneUnit},                  // low bytes, tag kept
	};
	for (CCase const &Case : Cases)
	{
		CStr String;
		String.f_AddStr(Case.m_Units.data(), mint(Case.m_Units.size()), Case.m_Type);
		DStrCheck(String);
		EXPECT_EQ(fg_Bytes(String), Case.m_Expected);
		EXPECT_EQ(String.f_GetType(), Case.m_ExpectedType);
	}

	// Constructions from NUL-terminated 16-bit text read one unit per character.
	CStr FromE9(L"\x00E9");
	EXPECT_EQ(fg_Bytes(FromE9), "\xC3\xA9");
	EXPECT_EQ(FromE9.f_GetType(), EStrType_Unicode);
	wchar_t const Pair[] = {0xD83D, 0xDE00, 0};
	CStr FromPair(Pair);
	EXPECT_EQ(fg_Bytes(FromPair), "\xED\xA0\xBD\xED\xB8\x80");
	DStrCheck(FromPair);
}

TEST(CStrCodec, EightBitTextIntoWideStrings)
{
	// NUL-terminated 8-bit text is widened by zero extension: E9 gives 00E9, never FFE9.
	CWStr Wide("\xE9");
	EXPECT_EQ(fg_Units(Wide), fg_U({0xE9}));
	EXPECT_EQ(Wide.f_GetType(), EStrType_OneUnit);
	Wide = "a\xFF";
	EXPECT_EQ(fg_Units(Wide), fg_U({0x61, 0xFF}));

	// UTF-8 with a mark into a 16-bit string: the mark is skipped.
	CWStr FromUtf8(fg_Str8("\xEF\xBB\xBF" "A", EStrType_Unicode));
	EXPECT_EQ(fg_Units(FromUtf8), fg_U({0x41}));
	EXPECT_EQ(FromUtf8.f_GetType(), EStrType_Unicode);

	CWStr Emoji(fg_Str8("\xF0\x9F\x98\x80\xC3\xA9", EStrType_Unicode));
	EXPECT_EQ(fg_Units(Emoji), fg_U({0xD83D, 0xDE00, 0xE9}));
	DStrCheck(Emoji);

	// Latin-1 into a UTF-16 string; UTF-16 into a UCS-2 string converts the target.
	CWStr Utf16 = fg_Str16({0xD83D, 0xDE00}, EStrType_Unicode);
	Utf16 += CWStr(fg_Str8("\xE9", EStrType_OneUnit));
	EXPECT_EQ(fg_Units(Utf16), fg_U({0xD83D, 0xDE00, 0xE9}));
	EXPECT_EQ(Utf16.f_GetType(), EStrType_Unicode);
	CWStr Ucs2("ab");
	Ucs2 += fg_Str16({0xFEFF, 0xD83D, 0xDE00}, EStrType_Unicode);
	EXPECT_EQ(fg_Units(Ucs2), fg_U({0x61, 0x62, 0xFEFF, 0xD83D, 0xDE00})); // copied as it is once the target is UTF-16
	EXPECT_EQ(Ucs2.f_GetType(), EStrType_Unicode);

	// 16-bit raw text keeps the target's tag.
	CWStr Raw = fg_Str16({0x41}, EStrType_Unicode);
	Raw.f_AddStr("\xE9", 1);
	EXPECT_EQ(fg_Units(Raw), fg_U({0x41, 0xE9}));
	EXPECT_EQ(Raw.f_GetType(), EStrType_Unicode);
	DStrCheck(Raw);
}

TEST(CStrCodec, ThirtyTwoBitStrings)
{
	CUStr FromUtf8(fg_Str8("\xF0\x9F\x98\x80" "a", EStrType_Unicode));
	EXPECT_EQ(fg_Units(FromUtf8), fg_U({0x1F600, 0x61}));
	EXPECT_EQ(FromUtf8.f_GetType(), EStrType_OneUnit);
	CUStr FromUtf16(fg_Str16({0xD83D, 0xDE00, 0xD83D, 0x41}, EStrType_Unicode));
	EXPECT_EQ(fg_Units(FromUtf16), fg_U({0x1F600, 0x41}));
	CUStr FromLatin(fg_Str8("\xE9", EStrType_OneUnit));
	EXPECT_EQ(fg_Units(FromLatin), fg_U({0xE9}));
	DStrCheck(FromUtf16);

	// 32-bit text into 8-bit strings: code points as UTF-8, raw as low bytes.
	CStrNonTracked Target("x");
	Target += FromUtf16;
	EXPECT_EQ(fg_Bytes(Target), "x\xF0\x9F\x98\x80" "A");
	EXPECT_EQ(Target.f_GetType(), EStrType_Unicode);
	DStrCheck(Target);

	unsigned long const Units[] = {0x1F641, 0x142};
	CStr Low = fg_Str8("x", EStrType_Unicode);
	mint Position = 1;
	TCStrSteps<CStr>::fs_AddEncodedUTF32(Low, Position, EStrType_Raw, Units, 2);
	Low.f_SetLen(Position);
	EXPECT_EQ(fg_Bytes(Low), "xAB");
	EXPECT_EQ(Low.f_GetType(), EStrType_Unicode);

	// 32-bit appends: a lower tag of the string takes the text's tag without converting.
	CUStr Plain;
	Plain.f_AddStr(Units, 2);
	EXPECT_EQ(fg_Units(Plain), fg_U({0x1F641, 0x142}));
	EXPECT_EQ(Plain.f_GetType(), EStrType_OneUnit);
	DStrCheck(Plain);
}

TEST(CStrCodec, WholeStringConversions)
{
	CStr Latin = fg_Str8("\xE9t\xE9", EStrType_OneUnit);
	CStr Holder(Latin);
	EXPECT_EQ(Latin.f_ConvertToUTF8(EStrType_Unicode), EStrType_Unicode);
	EXPECT_EQ(fg_Bytes(Latin), "\xC3\xA9t\xC3\xA9");
	EXPECT_EQ(Latin.f_GetType(), EStrType_Unicode);
	EXPECT_EQ(fg_Bytes(Holder), "\xE9t\xE9"); // the other holder keeps its text and tag
	EXPECT_EQ(Holder.f_GetType(), EStrType_OneUnit);
	DStrCheck(Latin);

	CStr Raw = fg_Str8("\xE9", EStrType_Raw);
	CStrBlockHeader const *pRawBlock = Raw.f_GetBlock();
	EXPECT_EQ(Raw.f_ConvertToUTF8(EStrType_Unicode), EStrType_Unicode);
	EXPECT_EQ(Raw.f_GetBlock(), pRawBlock);

	CStr Null;
	EXPECT_EQ(Null.f_ConvertToUTF8(EStrType_OneUnit), EStrType_OneUnit);
	EXPECT_EQ(Null.f_GetBlock(), nullptr);

	CWStr Ucs2 = fg_Str16({0xE9, 0x4E2D}, EStrType_OneUnit);
	EXPECT_EQ(Ucs2.f_ConvertTo(EStrType_OneUnit), EStrType_OneUnit);
	EXPECT_EQ(Ucs2.f_GetType(), EStrType_OneUnit);
	CWStr Copy = CWStr::fs_CopyAsUTF16(Ucs2);
	EXPECT_EQ(Copy.f_GetType(), EStrType_Unicode);
	EXPECT_EQ(fg_Units(Copy), fg_U({0xE9, 0x4E2D}));
	EXPECT_EQ(Ucs2.f_GetType(), EStrType_OneUnit);
	CWStr Shared = CWStr::fs_CopyAsUTF16(Copy);
	EXPECT_EQ(Shared.f_GetBlock(), Copy.f_GetBlock());
	DStrCheck(Copy);
}

TEST(CStrCodec, AnsiTextThroughTheSystemCodePage)
{
	UINT CodePage = GetACP();
	if (CodePage != 1252)
		GTEST_SKIP() << "the byte mappings below are those of code page 1252; this system uses " << CodePage;

	// 0x80 is the euro sign (U+20AC) in code page 1252, 0xE9 is U+00E9.
	CStr Ansi = CStr::fs_FromAnsi("\x80\xE9");
	EXPECT_EQ(Ansi.f_GetType(), EStrType_Ansi);
	EXPECT_EQ(fg_Bytes(Ansi), "\x80\xE9");

	CStr AnsiThenLatin(Ansi);
	AnsiThenLatin.f_AddStr("\xE9", 1, EStrType_OneUnit);
	EXPECT_EQ(fg_Bytes(AnsiThenLatin), "\xE2\x82\xAC\xC3\xA9\xC3\xA9");
	EXPECT_EQ(AnsiThenLatin.f_GetType(), EStrType_Unicode);
	DStrCheck(AnsiThenLatin);

	CStr LatinThenAnsi = fg_Str8("\xE9", EStrType_OneUnit);
	LatinThenAnsi.f_AddStr("\x80", 1, EStrType_Ansi);
	EXPECT_EQ(fg_Bytes(LatinThenAnsi), "\xC3\xA9\xE2\x82\xAC");
	EXPECT_EQ(LatinThenAnsi.f_GetType(), EStrType_Unicode);

	CStr Converted(Ansi);
	EXPECT_EQ(Converted.f_ConvertToUTF8(EStrType_OneUnit), EStrType_Unicode);
	EXPECT_EQ(fg_Bytes(Converted), "\xE2\x82\xAC\xC3\xA9");

	CWStr Wide(Ansi);
	EXPECT_EQ(fg_Units(Wide), fg_U({0x20AC, 0xE9}));
	EXPECT_EQ(Wide.f_GetType(), EStrType_Unicode);
	CUStr Wide32(Ansi);
	EXPECT_EQ(fg_Units(Wide32), fg_U({0x20AC, 0xE9}));

	// The decoder itself, in both heaps; only the given length is read.
	CWStr Decoded;
	NVel::NSys::NStr::fg_SystemDecodeAnsiStr("\x80" "abc", Decoded);
	EXPECT_EQ(fg_Units(Decoded), fg_U({0x20AC, 0x61, 0x62, 0x63}));
	EXPECT_EQ(Decoded.f_GetType(), EStrType_Unicode);
	CWStrNonTracked DecodedNonTracked;
	NVel::NSys::NStr::fg_SystemDecodeAnsiStr("\x80" "abc", 2, DecodedNonTracked);
	EXPECT_EQ(fg_Units(DecodedNonTracked), fg_U({0x20AC, 0x61}));
	NVel::NSys::NStr::fg_SystemDecodeAnsiStr("", DecodedNonTracked);
	EXPECT_EQ(DecodedNonTracked.f_GetBlock(), nullptr);
	DStrCheck(Decoded);
}

TEST(CStrCodec, FixedAndDynamicStringsShareOneCodec)
{
	// The same malformed input gives the same bytes in both kinds of string.
	std::vector<wchar_t> const Wide = {0x61, 0xD83D, 0xDE00, 0xD83D, 0x0041, 0xDC00, 0xFFFE};
	std::string const Utf8 = "\x80\xC3\x41\xE4\xB8";
	TCStrImp_Fixed<char, 64> Fixed("\xE9");
	mint Position = Fixed.f_GetLen();
	Fixed.f_AppendWide(Position, EStrType_Unicode, Wide.data(), mint(Wide.size()));
	Fixed.f_AppendCounted(Position, EStrType_Unicode, Utf8.data(), mint(Utf8.size()));

	CStr Dynamic("\xE9");
	Dynamic.f_AddStr(Wide.data(), mint(Wide.size()), EStrType_Unicode);
	Dynamic.f_AddStr(Utf8.data(), mint(Utf8.size()), EStrType_Unicode);
	EXPECT_EQ(std::string(Fixed.f_GetStr()), fg_Bytes(Dynamic));
	EXPECT_EQ(Fixed.f_GetType(), Dynamic.f_GetType());
}

TEST(CStrCodec, Utf16FromCodePointsAndFill)
{
	// Code points above 0xFFFF become pairs; the old text is discarded; the result is tagged 2.
	CWStrNonTracked Wide("old text");
	std::string const Utf8 = "\xF0\x9F\x98\x80" "a\xC3\xA9";
	TCStrSteps<CWStrNonTracked>::fs_FromCodePointsUTF16(Wide, TCStrIterator_UTF8(Utf8.data(), Utf8.data() + Utf8.size()));
	EXPECT_EQ(fg_Units(Wide), fg_U({0xD83D, 0xDE00, 0x61, 0xE9}));
	EXPECT_EQ(Wide.f_GetType(), EStrType_Unicode);
	DStrCheck(Wide);
	TCStrSteps<CWStrNonTracked>::fs_FromCodePointsUTF16(Wide, TCStrIterator_UTF8(Utf8.data(), Utf8.data()));
	EXPECT_EQ(Wide.f_GetBlock(), nullptr);

	CWStrNonTracked Ucs2("ab");
	CWStrNonTracked Copy = CWStrNonTracked::fs_CopyAsUTF16(Ucs2);
	EXPECT_EQ(Copy.f_GetType(), EStrType_Unicode);
	EXPECT_EQ(Ucs2.f_GetType(), EStrType_OneUnit);
	EXPECT_EQ(fg_Units(Copy), fg_U({0x61, 0x62}));

	CStr Filled("ab");
	mint Position = 2;
	Filled.f_AddFill(Position, '0', 5);
	Filled.f_SetLen(Position);
	EXPECT_TRUE(Filled == "ab00000");
	DStrCheck(Filled);
}
