#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vel/str/str_fixed.h"
#include "vel/str/test/heap_hold_support.h"

using namespace NVel;
using namespace NVel::NStr;

// The allocation entry points belong to the tracked heap, so the fixed string's promise never to
// allocate is checked by running it while both framework heaps are locked by another thread.

namespace
{
	template <typename t_CChar, mint t_Capacity>
	std::string fg_Bytes(TCStrImp_Fixed<t_CChar, t_Capacity> const &_String)
	{
		std::string Bytes;
		for (t_CChar const *p = _String.f_GetStr(); *p; ++p)
			Bytes.push_back(char(*p));
		return Bytes;
	}

	// Checks the invariant after every step of a test.
	template <typename t_CChar, mint t_Capacity>
	void fg_Check(TCStrImp_Fixed<t_CChar, t_Capacity> const &_String)
	{
		ASSERT_TRUE(_String.f_CheckInvariants());
	}
}

TEST(CStrFixed, DefaultIsEmptyTaggedOneUnit)
{
	TCStrImp_Fixed<char, 17> String;
	fg_Check(String);
	EXPECT_TRUE(String.f_IsEmpty());
	EXPECT_EQ(String.f_GetLen(), 0);
	EXPECT_EQ(String.f_GetType(), EStrType_OneUnit);
}

TEST(CStrFixed, TruncatesAtCapacityWithoutReportAndStaysTerminated)
{
	struct CCase
	{
		char const *m_pFirst;
		char const *m_pSecond;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"01234567890123456789", "", "0123456789012345"},      // 20 characters into 16
		{"0123456789012345", "x", "0123456789012345"},         // exactly full, then nothing more
		{"012345678901234", "xyz", "012345678901234x"},        // one unit of room left
		{"", "abc", "abc"},
	};
	for (CCase const &Case : Cases)
	{
		TCStrImp_Fixed<char, 17> String;
		mint Position = 0;
		EXPECT_TRUE(NStrTest::fg_RunWhileHeapsAreHeld([&] {
			String.f_AppendText(Position, EStrType_OneUnit, Case.m_pFirst);
			String.f_AppendText(Position, EStrType_OneUnit, Case.m_pSecond);
			String.f_AppendFill(Position, 'x', 5);
			String.f_ConvertToUnicode(Position);
		}));
		fg_Check(String);
		std::string Expected = std::string(Case.m_pExpected) + std::string(16 - strlen(Case.m_pExpected) < 5 ? 16 - strlen(Case.m_pExpected) : 5, 'x');
		EXPECT_EQ(fg_Bytes(String), Expected) << Case.m_pFirst << " + " << Case.m_pSecond;
		EXPECT_EQ(Position, mint(Expected.size()));
		EXPECT_EQ(String.f_GetLen(), Position);
		EXPECT_EQ(String.f_GetStr()[Position], 0);
	}
}

TEST(CStrFixed, FillStopsAtCapacity)
{
	TCStrImp_Fixed<char, 8> String;
	mint Position = 0;
	String.f_AppendText(Position, EStrType_OneUnit, "ab");
	String.f_AppendFill(Position, '*', 100);
	fg_Check(String);
	EXPECT_EQ(fg_Bytes(String), "ab*****");
	EXPECT_EQ(Position, 7);
}

TEST(CStrFixed, EmptyStringAdoptsTheTextsTag)
{
	TCStrImp_Fixed<char, 32> String;
	mint Position = 0;
	String.f_AppendText(Position, EStrType_Unicode, "\xEF\xBB\xBF" "A");
	fg_Check(String);
	EXPECT_EQ(String.f_GetType(), EStrType_Unicode);
	EXPECT_EQ(fg_Bytes(String), "\xEF\xBB\xBF" "A");   // copied as it is, mark included

	TCStrImp_Fixed<char, 32> Raw;
	Position = 0;
	Raw.f_AppendText(Position, EStrType_Raw, "x");
	EXPECT_EQ(Raw.f_GetType(), EStrType_OneUnit);        // raw text leaves the tag alone
}

TEST(CStrFixed, AppendsConvertBetweenEncodings)
{
	struct CCase
	{
		char const *m_pName;
		char const *m_pTarget;
		EStrType m_TargetType;
		char const *m_pText;
		EStrType m_TextType;
		char const *m_pExpected;
		EStrType m_ExpectedType;
	};
	CCase const Cases[] = {
		{"latin1 into utf8", "a", EStrType_Unicode, "\xE9", EStrType_OneUnit, "a\xC3\xA9", EStrType_Unicode},
		{"utf8 into latin1 converts the target first", "a\xE9", EStrType_OneUnit, "\xC3\xA9", EStrType_Unicode, "a\xC3\xA9\xC3\xA9", EStrType_Unicode},
		{"utf8 mark kept when copied", "a", EStrType_Unicode, "\xEF\xBB\xBF" "b", EStrType_Unicode, "a\xEF\xBB\xBF" "b", EStrType_Unicode},
		{"utf8 mark skipped when decoded", "a", EStrType_Raw, "\xEF\xBB\xBF" "b", EStrType_Unicode, "ab", EStrType_Raw},
		{"same tag copies", "a\xE9", EStrType_OneUnit, "\xE9", EStrType_OneUnit, "a\xE9\xE9", EStrType_OneUnit},
		{"raw text copied under the target's tag", "a", EStrType_Unicode, "\xE9", EStrType_Raw, "a\xE9", EStrType_Unicode},
		{"ascii ansi text into utf8", "a", EStrType_Unicode, "bc", EStrType_Ansi, "abc", EStrType_Unicode},
		{"latin1 into raw stays raw, written as utf8", "a", EStrType_Raw, "\xE9", EStrType_OneUnit, "a\xC3\xA9", EStrType_Raw},
		// UTF-8 is decoded where it is re-encoded (into a raw target): what is not UTF-8 becomes U+FFFD.
		{"utf8 lead without its continuation", "y", EStrType_Raw, "x\xC3\x41", EStrType_Unicode, "yx\xEF\xBF\xBD" "A", EStrType_Raw},
		{"utf8 stray continuation", "y", EStrType_Raw, "\x80\x41", EStrType_Unicode, "y\xEF\xBF\xBD" "A", EStrType_Raw},
		{"utf8 over-long form", "y", EStrType_Raw, "\xC0\xAA", EStrType_Unicode, "y\xEF\xBF\xBD\xEF\xBF\xBD", EStrType_Raw},
	};
	for (CCase const &Case : Cases)
	{
		TCStrImp_Fixed<char, 64> String;
		mint Position = 0;
		String.f_AppendText(Position, Case.m_TargetType, Case.m_pTarget);
		String.f_SetType(Case.m_TargetType);
		String.f_AppendText(Position, Case.m_TextType, Case.m_pText);
		fg_Check(String);
		EXPECT_EQ(fg_Bytes(String), Case.m_pExpected) << Case.m_pName;
		EXPECT_EQ(String.f_GetType(), Case.m_ExpectedType) << Case.m_pName;
		EXPECT_EQ(String.f_GetLen(), Position) << Case.m_pName;
	}
}

TEST(CStrFixed, CharacterThatDoesNotFitWholeIsNotWrittenInPart)
{
	// 14 units used of 16; the euro sign needs 3. Whether the UTF-8 text is copied (same tag) or the
	// Latin-1 output is converted first, the sequence is never cut in half.
	for (EStrType TargetType : {EStrType_Unicode, EStrType_OneUnit})
	{
		TCStrImp_Fixed<char, 17> String;
		mint Position = 0;
		String.f_AppendText(Position, TargetType, "abcdefghijklmn");
		String.f_AppendText(Position, EStrType_Unicode, "\xE2\x82\xAC" "z");
		fg_Check(String);
		EXPECT_EQ(fg_Bytes(String), "abcdefghijklmn") << TargetType;
		EXPECT_EQ(String.f_GetType(), EStrType_Unicode);
		EXPECT_EQ(Position, 14);
	}

	// A one-unit text has no characters to split: it is cut at the capacity.
	TCStrImp_Fixed<char, 17> Latin;
	mint Position = 0;
	Latin.f_AppendText(Position, EStrType_OneUnit, "abcdefghijklmn");
	Latin.f_AppendText(Position, EStrType_OneUnit, "\xE9\xE9\xE9");
	EXPECT_EQ(Position, 16);

	// Raw text is cut anywhere.
	TCStrImp_Fixed<char, 17> Raw;
	Position = 0;
	Raw.f_AppendText(Position, EStrType_Unicode, "abcdefghijklmn");
	Raw.f_AppendText(Position, EStrType_Raw, "\xE2\x82\xAC");
	EXPECT_EQ(Position, 16);
}

TEST(CStrFixed, LatinToUtf8InPlaceKeepsWholeCharactersAtCapacity)
{
	// 15 Latin-1 "é" take 30 bytes as UTF-8; only 8 whole characters fit in 16 units.
	TCStrImp_Fixed<char, 17> String;
	mint Position = 0;
	String.f_AppendText(Position, EStrType_OneUnit, "\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9");
	String.f_ConvertToUnicode(Position);
	fg_Check(String);
	EXPECT_EQ(Position, 16);
	EXPECT_EQ(String.f_GetType(), EStrType_Unicode);
	std::string Expected;
	for (int i = 0; i < 8; ++i)
		Expected += "\xC3\xA9";
	EXPECT_EQ(fg_Bytes(String), Expected);
}

TEST(CStrFixed, WideTextIntoEightBitString)
{
	struct CCase
	{
		char const *m_pName;
		wchar_t m_Units[4];
		mint m_nUnits;
		EStrType m_Type;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"surrogate pair joined", {0xD83D, 0xDE00}, 2, EStrType_Unicode, "\xF0\x9F\x98\x80"},
		{"unpaired high surrogate dropped", {0xD83D, 0x0041}, 2, EStrType_Unicode, "A"},
		{"lone low surrogate passes", {0xDC00}, 1, EStrType_Unicode, "\xED\xB0\x80"},
		{"byte-order mark skipped", {0xFEFF, 0x0041}, 2, EStrType_Unicode, "A"},
		{"one unit per character", {0x00E9}, 1, EStrType_OneUnit, "\xC3\xA9"},
		{"raw keeps the low byte", {0x1241}, 1, EStrType_Raw, "A"},
	};
	for (CCase const &Case : Cases)
	{
		TCStrImp_Fixed<char, 32> String;
		mint Position = 0;
		String.f_AppendWide(Position, Case.m_Type, Case.m_Units, Case.m_nUnits);
		fg_Check(String);
		EXPECT_EQ(fg_Bytes(String), Case.m_pExpected) << Case.m_pName;
	}
}

TEST(CStrFixed, TrimAndClear)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{" x ", "x"},
		{"\t a b \r\n", "a b"},
		{"   ", ""},
		{"ab", "ab"},
		{"\xA0x", "\xA0x"},   // units of 0x80 and more are never trimmed
	};
	for (CCase const &Case : Cases)
	{
		TCStrImp_Fixed<char, 32> String(Case.m_pText);
		String.f_Trim();
		fg_Check(String);
		EXPECT_EQ(fg_Bytes(String), Case.m_pExpected);
		EXPECT_EQ(String.f_GetLengthWord() & mc_StrLengthMask, mc_StrLengthUncounted);
		EXPECT_EQ(String.f_GetLen(), mint(strlen(Case.m_pExpected)));
		EXPECT_EQ(String.f_GetLengthWord() & mc_StrLengthMask, strlen(Case.m_pExpected));   // count stored back
	}

	TCStrImp_Fixed<char, 32> Empty;
	umint LengthWord = Empty.f_GetLengthWord();
	Empty.f_Trim();
	EXPECT_EQ(Empty.f_GetLengthWord(), LengthWord);

	TCStrImp_Fixed<char, 32> Tagged("abc", EStrType_Unicode);
	Tagged.f_Clear();
	fg_Check(Tagged);
	EXPECT_TRUE(Tagged.f_IsEmpty());
	EXPECT_EQ(Tagged.f_GetType(), EStrType_Unicode);
}

TEST(CStrFixed, WideFixedString)
{
	TCStrImp_Fixed<wchar_t, 8> String;
	mint Position = 0;
	String.f_AppendText(Position, EStrType_OneUnit, L"abcdefghij");
	fg_Check(String);
	EXPECT_EQ(Position, 7);
	EXPECT_EQ(std::wstring(String.f_GetStr()), L"abcdefg");

	// A pair that would end beyond the last unit is not written in part.
	TCStrImp_Fixed<wchar_t, 8> Pairs;
	Position = 0;
	Pairs.f_AppendText(Position, EStrType_OneUnit, L"abcdef");
	wchar_t const Emoji[] = {0xD83D, 0xDE00, 0};
	Pairs.f_AppendText(Position, EStrType_Unicode, Emoji);
	fg_Check(Pairs);
	EXPECT_EQ(std::wstring(Pairs.f_GetStr()), L"abcdef");
	EXPECT_EQ(Pairs.f_GetType(), EStrType_Unicode);

	TCStrImp_Fixed<wchar_t, 16> Trimmed(L"  w  ");
	Trimmed.f_Trim();
	EXPECT_EQ(std::wstring(Trimmed.f_GetStr()), L"w");
}

TEST(CStrFixed, NothingBeyondTheBufferIsTouched)
{
	struct CGuarded
	{
		TCStrImp_Fixed<char, 8> m_String;
		char m_Guard[8];
	} Guarded;
	memset(Guarded.m_Guard, 0x5A, sizeof(Guarded.m_Guard));
	mint Position = 0;
	Guarded.m_String.f_AppendText(Position, EStrType_OneUnit, "\xE9\xE9\xE9\xE9\xE9\xE9\xE9");
	Guarded.m_String.f_AppendText(Position, EStrType_Unicode, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
	Guarded.m_String.f_AppendFill(Position, 'x', 50);
	Guarded.m_String.f_AppendWide(Position, EStrType_Unicode, L"abcdefghijkl", 12);
	fg_Check(Guarded.m_String);
	for (char Byte : Guarded.m_Guard)
		EXPECT_EQ(Byte, 0x5A);
}
