/*
 * Pins exact results for comparing, searching, splitting and case-mapping 8-bit and wide text, so
 * a change in folding or sign handling shows up as a changed number. Tables or literals go
 * straight into the free functions, and string results are read back through fg_Bytes or fg_Units.
 * The tests share no state. Within the splitting test the order of calls matters, since each call
 * shortens the string that the next one reads.
 */
#include <gtest/gtest.h>

#include "vel/core/containers/str_order.h"
#include "vel/core/containers/vector.h"
#include "vel/str/mstr_compare.h"
#include "vel/str/str_compare.h"
#include "vel/str/test/str_test_support.h"

using namespace NStrTest;

namespace
{
	// Keeps only the direction of a comparison, for checks that should not depend on its
	// magnitude.
	int fg_Sign(int64_t _Value)
	{
		return _Value < 0 ? -1 : (_Value > 0 ? 1 : 0);
	}
}

TEST(StrCompare, NoCaseValues)
{
	struct CCase
	{
		char const *m_pLeft;
		char const *m_pRight;
		// A differing pair yields twice the difference of the folded units: 'c' against 'd' gives
		// 2 * (0x63 - 0x64) = -2. When one text is a prefix of the other, the result is -1 or 1,
		// depending on which is shorter.
		int32_t m_Expected;
	};
	CCase const Cases[] = {
		{"Hello", "hELLO", 0},
		{"abc", "abd", -2},
		{"ab", "abc", -1},
		{"abc", "ab", 1},
		{"", "", 0},
		{"\xC9", "\xE9", 0},
		{"\xD7", "\xF7", 0}, // the plain block rule folds the multiplication sign too
		{"\xDF", "\xFF", 0},
		{"[", "a", 2 * (0x5B - 0x61)}, // '[' lies between the capitals and the small letters; folded it is below
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_StrCmpNoCase(Case.m_pLeft, Case.m_pRight), Case.m_Expected) << Case.m_pLeft << " / " << Case.m_pRight;
	// These two are a case pair in Unicode, but folding stops at 0xFF, so they stay different.
	EXPECT_NE(fg_StrCmpNoCase(L"\x0100", L"\x0101"), 0);
	EXPECT_EQ(fg_StrCmpNoCase(L"\x00C9X", "\xE9x"), 0);
}

TEST(StrCompare, BoundedWideAgainstNarrow)
{
	EXPECT_EQ(fg_StrCmpN(L"abcX", "abcY", 3), 0);
	EXPECT_EQ(fg_Sign(fg_StrCmpN(L"abcX", "abcY", 4)), -1);
	EXPECT_EQ(fg_StrCmpN(L"a", "b", 0), -2); // the first pair is always compared
	EXPECT_EQ(fg_StrCmpN(L"ab", "abc", 5), -1);
	// The narrow byte has to widen without its sign; as a signed char, E9 would be negative and
	// differ from 0x00E9.
	EXPECT_EQ(fg_StrCmpN(L"\x00E9", "\xE9", 1), 0);
}

TEST(StrCompare, ByteOrderOfStrings)
{
	EXPECT_TRUE(CStr("B") < CStr("a"));
	EXPECT_FALSE(CStr("a") < CStr("B"));
	EXPECT_TRUE(CStr("z") < CStr("\xE9")); // unsigned bytes
	EXPECT_TRUE(CStr() < CStr("a"));
	EXPECT_FALSE(CStr() < CStr(""));
	EXPECT_TRUE(CStr() == CStr(""));
	EXPECT_TRUE(CStr("ab") < CStr("abc"));
	EXPECT_TRUE(CStr("abc") == CStr::fs_FromText("abc", EStrType_Unicode)); // tags are ignored
	EXPECT_FALSE(CStr("abc") == CStr("abd"));
}

TEST(StrCompare, Searches)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pSought;
		// Start index of the last exact-case match, or -1. Matches may overlap: "aa" in "aaa" is
		// found at 1 from the end and at 0 from the front.
		mint m_Reverse;
		mint m_NoCase;
	};
	CCase const Cases[] = {
		{"abcab", "ab", 3, 0},
		{"ab", "abc", -1, -1},
		{"ab", "", -1, -1},
		{"", "a", -1, -1},
		{"hello", "LO", -1, 3},
		{"HELLO", "lo", -1, 3},
		{"aaa", "aa", 1, 0},
		{"x\xC9y", "\xE9Y", -1, 1},
		{"abcab", "b", 4, 1},
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_EQ(fg_StrFindReverse(Case.m_pText, Case.m_pSought), Case.m_Reverse) << Case.m_pText << " / " << Case.m_pSought;
		EXPECT_EQ(fg_StrFindNoCase(Case.m_pText, Case.m_pSought), Case.m_NoCase) << Case.m_pText << " / " << Case.m_pSought;
	}
	EXPECT_EQ(fg_StrFindCharReverse(L"a/b/c", '/'), 3);
	EXPECT_EQ(fg_StrFindCharReverse(L"\x00E9" L"A\x00E9", char(0xE9)), 2);
	// The whole unit is compared, so an equal low byte is no match.
	EXPECT_EQ(fg_StrFindCharReverse(L"\x01E9", char(0xE9)), -1);
	EXPECT_EQ(fg_StrFindCharReverse(L"", 'a'), -1);
}

TEST(StrCompare, FindInSortedNoCase)
{
	NVel::NContainer::TCVector<CStr> Vector;
	EXPECT_EQ(NVel::fg_FindInSortedNoCase(Vector, "x"), -1);
	// The search needs no-case order; plain byte order would put "Beta" (0x42) before "alpha"
	// (0x61).
	for (char const *pName : {"alpha", "Beta", "gamma"})
		Vector.f_Insert(CStr(pName));
	EXPECT_EQ(NVel::fg_FindInSortedNoCase(Vector, "bETA"), 1);
	EXPECT_EQ(NVel::fg_FindInSortedNoCase(Vector, "beta0"), -1);
	EXPECT_EQ(NVel::fg_FindInSortedNoCase(Vector, "Alpha"), 0);
}

TEST(StrCompare, GetStrSep)
{
	CStr Text("one , two ,three");
	// Returns the trimmed piece and removes it, with its separator, from Text. Without a separator
	// left, the whole rest is returned and Text becomes empty.
	EXPECT_EQ(fg_Bytes(fg_GetStrSep(Text, ",")), "one");
	EXPECT_EQ(fg_Bytes(Text), " two ,three"); // the rest is not trimmed
	EXPECT_EQ(fg_Bytes(fg_GetStrSep(Text, ",")), "two");
	EXPECT_EQ(fg_Bytes(fg_GetStrSep(Text, ",")), "three");
	EXPECT_TRUE(Text.f_IsEmpty());
	EXPECT_EQ(fg_Bytes(fg_GetStrSep(Text, ",")), "");

	CStr Whole(" a,b ");
	// An empty separator matches nowhere, so the whole text comes back as one piece.
	EXPECT_EQ(fg_Bytes(fg_GetStrSep(Whole, "")), "a,b");
	EXPECT_TRUE(Whole.f_IsEmpty());

	CStr Leading(",x");
	EXPECT_EQ(fg_Bytes(fg_GetStrSep(Leading, ",")), "");
	EXPECT_EQ(fg_Bytes(Leading), "x");

	CStr Multi("a::b:");
	EXPECT_EQ(fg_Bytes(fg_GetStrSep(Multi, "::")), "a");
	EXPECT_EQ(fg_Bytes(fg_GetStrSep(Multi, "::")), "b:"); // a partial separator at the end is no match

	CWStr Wide(L"CN=x, OU=y");
	EXPECT_EQ(fg_Units(fg_GetStrSep(Wide, ",")), fg_U("CN=x"));
	EXPECT_EQ(fg_Units(Wide), fg_U(" OU=y"));
	EXPECT_EQ(fg_Units(fg_GetStrSep(Wide, ",")), fg_U("OU=y"));
	EXPECT_TRUE(Wide.f_IsEmpty());
}

TEST(StrCompare, UpperAndLowerCase)
{
	CStr Source("a\xE9\xF7\xFF");
	CStr Shared(Source);
	CStr Upper = Source.f_UpperCase();
	DStrCheck(Upper);
	// Mapping shifts by 0x20 across the block: E9 becomes C9, and FF becomes DF.
	EXPECT_EQ(fg_Bytes(Upper), "A\xC9\xD7\xDF");
	EXPECT_EQ(fg_Bytes(Source), "a\xE9\xF7\xFF");
	EXPECT_EQ(fg_Bytes(Shared), "a\xE9\xF7\xFF");

	CStr Lower = CStr::fs_FromText("Z\xC0\xDF", EStrType_Ansi).f_LowerCase();
	EXPECT_EQ(fg_Bytes(Lower), "z\xE0\xFF");
	EXPECT_EQ(Lower.f_GetType(), EStrType_Ansi);
	EXPECT_TRUE(CStr().f_UpperCase().f_GetBlock() == nullptr);

	char Buffer[8];
	// The limit counts characters without the terminator, so 7 is the most this 8-char buffer can
	// take.
	EXPECT_STREQ(fg_StrCopyUpper(Buffer, "abc", 2), "AB");
	EXPECT_STREQ(fg_StrCopyUpper(Buffer, "", 5), "");
	EXPECT_STREQ(fg_StrCopyLower(Buffer, "ABC", 0), "");
	EXPECT_STREQ(fg_StrCopyLower(Buffer, L"A\x00C9\x0161", 7), "a\xE9\x61"); // above 0xFF: the low byte unchanged
	EXPECT_STREQ(fg_StrCopyUpper(Buffer, L"a\x00E9\x0141", 7), "A\xC9\x41");
}

TEST(StrCompare, LessNoCaseAcrossWidths)
{
	CLessNoCase Less;
	CMStr Narrow("\xC9t\xE9");
	CMStr Wide(CWStr(L"\x00E9T\x00C9"));
	CMStr Other(CWStr(L"\x4E2D"));
	// False in both directions means the two are equivalent as keys, despite differing width and
	// case.
	EXPECT_FALSE(Less(Narrow, Wide));
	EXPECT_FALSE(Less(Wide, Narrow));
	EXPECT_TRUE(Less(CMStr(), CMStr("a")));
	EXPECT_FALSE(Less(CMStr("a"), CMStr()));
	EXPECT_FALSE(Less(CMStr(), CMStr("")));
	EXPECT_TRUE(Less(CMStr("B"), CMStr("c")));
	EXPECT_TRUE(Less(Narrow, Other)); // 0x4E2D never folds and orders above every Latin-1 unit
}
