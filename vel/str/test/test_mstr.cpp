#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel/storage/memory_stream.h"
#include "vel/str/mstr.h"
#include "vel/str/test/str_test_support.h"

using namespace NStrTest;

namespace
{
	// The held code points, read through the held width.
	std::vector<uint32_t> fg_Held(CMStr const &_String)
	{
		std::vector<uint32_t> Units;
		for (mint i = 0; i < _String.f_GetLen(); ++i)
			Units.push_back(_String.f_GetCharAt(i));
		return Units;
	}

	CStr fg_Str8(std::string const &_Bytes, EStrType _Type)
	{
		CStr String;
		String.f_SetUnits(_Bytes.data(), mint(_Bytes.size()), _Type);
		return String;
	}

	CWStr fg_Wide(std::vector<uint32_t> const &_Units, EStrType _Type)
	{
		std::vector<wchar_t> Text;
		for (uint32_t Unit : _Units)
			Text.push_back(wchar_t(Unit));
		CWStr String;
		String.f_SetUnits(Text.data(), mint(Text.size()), _Type);
		return String;
	}

	CUStr fg_UTF32(std::vector<uint32_t> const &_Units)
	{
		std::vector<unsigned long> Text(_Units.begin(), _Units.end());
		CUStr String;
		String.f_SetUnits(Text.data(), mint(Text.size()), EStrType_OneUnit);
		return String;
	}

	CMStr fg_FromStream(std::string const &_Bytes, mint *o_pEndPosition = nullptr)
	{
		NVel::NStream::CBinaryStreamMemory Stream;
		Stream.f_FeedBytes(_Bytes.data(), mint(_Bytes.size()));
		Stream.f_SetPosition(0);
		CMStr Result(Stream);
		if (o_pEndPosition)
			*o_pEndPosition = Stream.f_GetPosition();
		return Result;
	}

	// Held strings are always tag 1.
	void fg_CheckHeldTag(CMStr const &_String)
	{
		switch (_String.f_GetType())
		{
		case 1:
			EXPECT_EQ(_String.f_GetHeldChar().f_GetType(), EStrType_OneUnit);
			break;
		case 2:
			EXPECT_EQ(_String.f_GetHeldWide().f_GetType(), EStrType_OneUnit);
			break;
		case 3:
			EXPECT_EQ(_String.f_GetHeldUTF32().f_GetType(), EStrType_OneUnit);
			break;
		}
	}
}

TEST(MStr, DecodesUTF8IntoNarrowestWidth)
{
	struct CCase
	{
		std::string m_Bytes;
		int32_t m_Type;
		std::vector<uint32_t> m_Held;
	};
	CCase const Cases[] = {
		{"\x41\xC3\xA9", 1, {0x41, 0xE9}},
		{"\xE2\x82\xAC", 2, {0x20AC}},
		{"\xF0\x9F\x98\x80", 3, {0x1F600}},
		{"\xF0\x80\x81\x81", 2, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}}, // an over-long form is no character: 16 bits
		{"a\x80" "b", 2, {0x61, 0xFFFD, 0x62}}, // so is a stray continuation byte
		{"a\xC0\xAA", 2, {0x61, 0xFFFD, 0xFFFD}},
		{"\xEF\xBB\xBF" "ab", 1, {0x61, 0x62}},
		{"\xEF\xBB\xBF", 1, {}},
		{"", 1, {}},
		// Latin-1 text that starts like a mark after decoding stays as it is.
		{"\xC3\xAF\xC2\xBB\xC2\xBF" "a", 1, {0xEF, 0xBB, 0xBF, 0x61}},
	};
	for (auto const &Case : Cases)
	{
		CMStr String = fg_Str8(Case.m_Bytes, EStrType_Unicode);
		EXPECT_EQ(String.f_GetType(), Case.m_Type) << Case.m_Bytes;
		EXPECT_EQ(fg_Held(String), Case.m_Held) << Case.m_Bytes;
		fg_CheckHeldTag(String);
	}
}

TEST(MStr, DecoderSharesPlainSource)
{
	CStr Source = fg_Str8("abc", EStrType_OneUnit);
	CMStr Decoded = CMStrSteps::fs_DecodeUTF8(Source.f_GetStr(), &Source);
	EXPECT_EQ(Decoded.f_GetHeldChar().f_GetBlock(), Source.f_GetBlock());
	EXPECT_EQ(Source.f_GetRefCount(), 2);

	// A tag-1 string is shared as it is; a tag-2 ASCII string ends up as a private tag-1 copy.
	CMStr Shared = Source;
	EXPECT_EQ(Shared.f_GetHeldChar().f_GetBlock(), Source.f_GetBlock());
	CStr Tagged = fg_Str8("abc", EStrType_Unicode);
	CMStr Copied = Tagged;
	EXPECT_EQ(Copied.f_GetType(), 1);
	EXPECT_NE(Copied.f_GetHeldChar().f_GetBlock(), Tagged.f_GetBlock());
	EXPECT_EQ(Copied.f_GetHeldChar().f_GetType(), EStrType_OneUnit);

	// Non-ASCII text is decoded, not shared.
	CStr Stray = fg_Str8("a\x80", EStrType_OneUnit);
	CMStr DecodedStray = CMStrSteps::fs_DecodeUTF8(Stray.f_GetStr(), &Stray);
	EXPECT_EQ(DecodedStray.f_GetType(), 2);
	EXPECT_EQ(fg_Held(DecodedStray), fg_U({0x61, 0xFFFD}));
	CStr Latin = fg_Str8("a\xC3\xA9", EStrType_OneUnit);
	CMStr DecodedLatin = CMStrSteps::fs_DecodeUTF8(Latin.f_GetStr(), &Latin);
	EXPECT_NE(DecodedLatin.f_GetHeldChar().f_GetBlock(), Latin.f_GetBlock());
	EXPECT_EQ(fg_Held(DecodedLatin), fg_U({0x61, 0xE9}));
}

TEST(MStr, DecodesUTF16IntoNarrowestWidth)
{
	struct CCase
	{
		std::vector<uint32_t> m_Units;
		int32_t m_Type;
		std::vector<uint32_t> m_Held;
	};
	CCase const Cases[] = {
		{{0xD83D, 0xDE00}, 3, {0x1F600}},
		{{0xD83D, 0xDE00, 0xD83D, 0x41}, 3, {0x1F600, 0x41}},
		{{0xDC00}, 2, {0xDC00}},
		{{0xFEFF, 0x41}, 1, {0x41}},
		{{0x41, 0xE9}, 1, {0x41, 0xE9}},
		{{0x4E2D, 0x41}, 2, {0x4E2D, 0x41}},
		// An unpaired high surrogate in Latin-1 text is dropped, as on the 32-bit path.
		{{0x41, 0xD800, 0x42}, 1, {0x41, 0x42}},
	};
	for (auto const &Case : Cases)
	{
		CMStr String = fg_Wide(Case.m_Units, EStrType_Unicode);
		EXPECT_EQ(String.f_GetType(), Case.m_Type);
		EXPECT_EQ(fg_Held(String), Case.m_Held);
		fg_CheckHeldTag(String);
	}

	// A tag-1 wide string is shared as type 2 whatever its characters.
	CWStr Plain = fg_Wide({0x41}, EStrType_OneUnit);
	CMStr Shared = Plain;
	EXPECT_EQ(Shared.f_GetType(), 2);
	EXPECT_EQ(Shared.f_GetHeldWide().f_GetBlock(), Plain.f_GetBlock());
}

TEST(MStr, AssignmentOfEmptyOrRawTextReplacesOldValue)
{
	CMStr String = "old";
	String = fg_Str8("", EStrType_Unicode);
	EXPECT_TRUE(String.f_IsEmpty());
	String = "old";
	String = fg_Str8("\xC3\xA9", EStrType_Raw);
	EXPECT_EQ(fg_Held(String), fg_U({0xC3, 0xA9}));
	String = CStr();
	EXPECT_EQ(String.f_GetType(), 1);
	EXPECT_TRUE(String.f_IsZeroLength());
}

TEST(MStr, ReadsStreamByMark)
{
	struct CCase
	{
		std::string m_Bytes;
		int32_t m_Type;
		std::vector<uint32_t> m_Held;
	};
	CCase const Cases[] = {
		{std::string("\xFF\xFE\x41\x00", 4), 1, {0x41}},
		{std::string("\xFE\xFF\x00\x41", 4), 1, {0x41}},
		{std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8), 3, {0x41}},
		{std::string("\x00\x00\xFE\xFF\x00\x01\xF6\x00", 8), 3, {0x1F600}},
		{std::string("\xEF\xBB\xBF\xC3\xA9"), 1, {0xE9}},
		{std::string("\xC3\xA9"), 1, {0xC3, 0xA9}},
		{std::string(""), 1, {}},
		{std::string("\x7A"), 1, {0x7A}},
		{std::string("\xFF\xFE\x00\x00", 4), 3, {}},
		{std::string("\xFF\xFE"), 1, {}},
		{std::string("\xFE\xFF\x4E\x2D", 4), 2, {0x4E2D}},
		{std::string("\xEF\xBB\xBF\xE2\x82\xAC"), 2, {0x20AC}},
	};
	for (auto const &Case : Cases)
	{
		mint End = -1;
		CMStr String = fg_FromStream(Case.m_Bytes, &End);
		EXPECT_EQ(String.f_GetType(), Case.m_Type) << testing::PrintToString(Case.m_Bytes);
		EXPECT_EQ(fg_Held(String), Case.m_Held) << testing::PrintToString(Case.m_Bytes);
		EXPECT_EQ(End, mint(Case.m_Bytes.size()));
		fg_CheckHeldTag(String);
	}
}

TEST(MStr, ReadsStreamFromCurrentPosition)
{
	NVel::NStream::CBinaryStreamMemory Stream;
	Stream.f_FeedBytes("xyEF", 4);
	Stream.f_SetPosition(2);
	CMStr String(Stream);
	EXPECT_EQ(fg_Held(String), fg_U("EF"));
	EXPECT_EQ(Stream.f_GetPosition(), 4);
}

TEST(MStr, EncodesTo8Bit)
{
	struct CCase
	{
		std::vector<uint32_t> m_Units; // held as type 1 when all fit, else the given width
		bool m_bMark;
		bool m_bForce;
		std::string m_Bytes;
		EStrType m_Type;
	};
	CCase const Cases[] = {
		{{0xE9}, false, false, "\xE9", EStrType_OneUnit},
		{{0xE9}, false, true, "\xC3\xA9", EStrType_Unicode},
		{{0xE9}, true, true, "\xEF\xBB\xBF\xC3\xA9", EStrType_Unicode},
		{{0x61}, true, true, "\xEF\xBB\xBF" "a", EStrType_Unicode},
		{{}, true, true, "\xEF\xBB\xBF", EStrType_Unicode},
		{{0xE9}, true, false, "\xE9", EStrType_OneUnit},
		{{0x20AC}, false, false, "\xE2\x82\xAC", EStrType_Unicode},
		{{0x20AC}, true, false, "\xEF\xBB\xBF\xE2\x82\xAC", EStrType_Unicode},
	};
	for (auto const &Case : Cases)
	{
		std::string Bytes;
		for (uint32_t Unit : Case.m_Units)
			Bytes += char(Unit);
		CMStr String = Case.m_Units.size() && Case.m_Units[0] > 0xFF ? CMStr(fg_Wide(Case.m_Units, EStrType_OneUnit)) : CMStr(Bytes.c_str());
		CStr Work = fg_Str8("former", EStrType_OneUnit);
		CStr Encoded = String.f_GetStrEncoded(Work, Case.m_bMark, Case.m_bForce);
		EXPECT_EQ(fg_Bytes(Encoded), Case.m_Bytes);
		if (!Case.m_Bytes.empty())
		{
			EXPECT_EQ(Encoded.f_GetType(), Case.m_Type);
		}
		DStrCheck(Encoded);
	}

	// 32-bit text: up to six bytes a character.
	CMStr Wide32 = fg_UTF32({0x1F600});
	EXPECT_EQ(fg_Bytes(Wide32.f_GetStrEncoded()), "\xF0\x9F\x98\x80");
	EXPECT_TRUE(CMStr().f_GetStrEncoded(true, true).f_IsEmpty());
}

TEST(MStr, ConvertsToWide)
{
	CMStr Emoji = fg_UTF32({0x1F600});
	CWStr Wide = Emoji.f_GetWStr(false);
	EXPECT_EQ(fg_Units(Wide), fg_U({0xD83D, 0xDE00}));
	EXPECT_EQ(Wide.f_GetType(), EStrType_Unicode);

	CMStr Latin = "\xE9";
	EXPECT_EQ(fg_Units(Latin.f_GetWStr(false)), fg_U({0xE9}));
	EXPECT_EQ(Latin.f_GetWStr(false).f_GetType(), EStrType_OneUnit);
	EXPECT_EQ(Latin.f_GetWStr(true).f_GetType(), EStrType_Unicode);
	EXPECT_EQ(Latin.f_GetWStrUTF16().f_GetType(), EStrType_Unicode);
	EXPECT_EQ(fg_Units(Latin.f_GetWStrUTF16()), fg_U({0xE9}));

	CMStr Bmp = fg_UTF32({0x4E2D, 0x41});
	EXPECT_EQ(fg_Units(Bmp.f_GetWStr(false)), fg_U({0x4E2D, 0x41}));
	EXPECT_EQ(fg_Units(Bmp.f_GetCharStr()), fg_U({0x2D, 0x41}));
	EXPECT_TRUE(CMStr().f_GetWStr(true).f_IsEmpty());
}

TEST(MStr, NarrowsOnDemand)
{
	CMStr Small = fg_UTF32({0x41, 0xE9});
	Small.f_Narrow();
	EXPECT_EQ(Small.f_GetType(), 1);
	EXPECT_EQ(fg_Held(Small), fg_U({0x41, 0xE9}));

	CMStr Middle = fg_UTF32({0x100});
	Middle.f_Narrow();
	EXPECT_EQ(Middle.f_GetType(), 2);

	CMStr Wide = fg_Wide({0x100}, EStrType_OneUnit);
	CStrBlockHeader const *pBlock = Wide.f_GetHeldWide().f_GetBlock();
	Wide.f_Narrow();
	EXPECT_EQ(Wide.f_GetHeldWide().f_GetBlock(), pBlock);

	// Leading characters that look like marks survive narrowing.
	CMStr MarkLike = fg_UTF32({0xEF, 0xBB, 0xBF});
	MarkLike.f_Narrow();
	EXPECT_EQ(fg_Held(MarkLike), fg_U({0xEF, 0xBB, 0xBF}));
	CMStr Feff = fg_UTF32({0xFEFF, 0x100});
	Feff.f_Narrow();
	EXPECT_EQ(fg_Held(Feff), fg_U({0xFEFF, 0x100}));
}

TEST(MStr, ComparesAcrossWidths)
{
	CMStr Char = "abc";
	CMStr Wide = fg_Wide({'a', 'b', 'c'}, EStrType_OneUnit);
	CMStr Utf32 = fg_UTF32({'a', 'b', 'c'});
	EXPECT_EQ(Char.f_Compare(Wide), 0);
	EXPECT_EQ(Wide.f_Compare(Utf32), 0);
	EXPECT_TRUE(Utf32 == Char);
	EXPECT_EQ(CMStr().f_Compare(CMStr("")), 0);
	EXPECT_LT(CMStr().f_Compare(CMStr("a")), 0);
	EXPECT_GT(CMStr("a").f_Compare(CMStr()), 0);
	EXPECT_LT(CMStr("ab").f_Compare(Wide), 0);
	EXPECT_GT(CMStr(fg_UTF32({0x10000})).f_Compare(CMStr(fg_Wide({0xFFFF}, EStrType_OneUnit))), 0);
	EXPECT_LT(CMStr("\xE9").f_Compare(CMStr(fg_Wide({0x100}, EStrType_OneUnit))), 0);
}

TEST(MStr, ConcatenatesInWiderWidth)
{
	CMStr Left = "a";
	Left += CMStr(fg_UTF32({0x1F600}));
	EXPECT_EQ(Left.f_GetType(), 3);
	EXPECT_EQ(fg_Held(Left), fg_U({0x61, 0x1F600}));

	CMStr Wide = fg_Wide({0x4E2D}, EStrType_OneUnit);
	CMStr Sum = Wide + CMStr("\xE9");
	EXPECT_EQ(Sum.f_GetType(), 2);
	EXPECT_EQ(fg_Held(Sum), fg_U({0x4E2D, 0xE9}));
	EXPECT_EQ(fg_Held(Wide), fg_U({0x4E2D})); // the shared left side is untouched

	CMStr Self = "ab";
	Self += Self;
	EXPECT_EQ(fg_Held(Self), fg_U("abab"));

	CMStr None;
	None += CMStr("x");
	EXPECT_EQ(None.f_GetType(), 1);
	None += CMStr();
	EXPECT_EQ(fg_Held(None), fg_U("x"));

	CMStr Latin = "ab";
	Latin += "\xE9";
	EXPECT_EQ(fg_Held(Latin), fg_U({0x61, 0x62, 0xE9}));
}

TEST(MStr, AddsCharInPresentWidth)
{
	CMStr None;
	None.f_AddChar(char(0xE9));
	EXPECT_EQ(None.f_GetType(), 1);
	EXPECT_EQ(fg_Held(None), fg_U({0xE9}));

	CMStr Wide = fg_Wide({0x4E2D}, EStrType_OneUnit);
	CMStr Copy = Wide;
	Wide.f_AddChar(char(0xE9));
	EXPECT_EQ(fg_Held(Wide), fg_U({0x4E2D, 0xE9}));
	EXPECT_EQ(fg_Held(Copy), fg_U({0x4E2D}));
}

TEST(MStr, CutsWithoutNarrowing)
{
	CMStr Wide = fg_Wide({'a', 'b', 0x4E2D}, EStrType_OneUnit);
	CMStr Left = Wide.f_Left(2);
	EXPECT_EQ(Left.f_GetType(), 2);
	EXPECT_EQ(fg_Held(Left), fg_U("ab"));
	Left.f_Narrow();
	EXPECT_EQ(Left.f_GetType(), 1);

	CMStr Abc = "abc";
	EXPECT_EQ(fg_Held(Abc.f_Extract(-1, 5)), fg_U("abc"));
	EXPECT_TRUE(Abc.f_Extract(10, 5).f_IsEmpty());
	EXPECT_EQ(fg_Held(Abc.f_Extract(1, -1)), fg_U("bc"));
	EXPECT_EQ(fg_Held(Abc.f_Left(-1)), fg_U("abc"));
	EXPECT_EQ(fg_Held(Abc.f_Extract(2)), fg_U("c"));
	EXPECT_EQ(fg_Held(CMStr(fg_UTF32({'x', ' ', '\t'})).f_TrimRight()), fg_U("x"));
	EXPECT_EQ(CMStr().f_Left(3).f_GetType(), 0);
}

TEST(MStr, FindsCharactersInAnyWidth)
{
	CMStr Wide = fg_Wide({0xE9, 0x41, 0xE9}, EStrType_OneUnit);
	EXPECT_EQ(Wide.f_FindCharReverse(char(0xE9)), 2);
	EXPECT_EQ(Wide.f_FindCharReverse('z'), -1);
	EXPECT_EQ(CMStr("a/b/c").f_FindSlash(), 1);
	EXPECT_EQ(CMStr().f_FindSlash(), -1);
	EXPECT_EQ(CMStr().f_FindCharReverse('a'), -1);
}

TEST(MStr, CopiesShareAndReleaseByType)
{
	CStr Source = fg_Str8("abc", EStrType_OneUnit);
	{
		CMStr First = Source;
		CMStr Second = First;
		EXPECT_EQ(Source.f_GetRefCount(), 3);
		Second = CMStr(fg_UTF32({1}));
		EXPECT_EQ(Source.f_GetRefCount(), 2);
		Second = First;
		EXPECT_EQ(Source.f_GetRefCount(), 3);
		Second = CMStr();
		EXPECT_EQ(Second.f_GetType(), 0);
		EXPECT_EQ(Source.f_GetRefCount(), 2);
	}
	EXPECT_EQ(Source.f_GetRefCount(), 1);
}

TEST(MStr, StreamOverrunPropagates)
{
	// A stream whose length claims more than it can give: its own exception reaches the caller.
	struct CShortStream : NVel::NStream::CBinaryStreamMemory
	{
		mint f_GetLength() const override
		{
			return NVel::NStream::CBinaryStreamMemory::f_GetLength() + 10;
		}
	};
	CShortStream Stream;
	Stream.f_FeedBytes("abcdef", 6);
	Stream.f_SetPosition(0);
	EXPECT_THROW(CMStr String(Stream), NVel::NException::CException);
}

TEST(MStr, NonTrackedFormsAreLatin1OrUTF8)
{
	CStrNonTracked Latin = fg_StrNonTrackedFromMStr(CMStr("\xE9"));
	EXPECT_EQ(fg_Bytes(Latin), "\xE9");
	EXPECT_EQ(Latin.f_GetType(), EStrType_OneUnit);

	CStrNonTracked Euro = fg_StrNonTrackedFromMStr(CMStr(fg_UTF32({0x20AC})));
	EXPECT_EQ(fg_Bytes(Euro), "\xE2\x82\xAC");
	EXPECT_EQ(Euro.f_GetType(), EStrType_Unicode);
	EXPECT_TRUE(fg_StrNonTrackedFromMStr(CMStr()).f_IsEmpty());

	NVel::NStream::CBinaryStreamMemory Stream;
	Stream.f_FeedBytes("\xEF\xBB\xBF\xC3\xA9", 5);
	Stream.f_SetPosition(0);
	CStrNonTracked FromStream = fg_StrNonTrackedFromStream(Stream);
	EXPECT_EQ(fg_Bytes(FromStream), "\xE9");
	EXPECT_EQ(Stream.f_GetPosition(), 5);
}
