#include <gtest/gtest.h>

#include <cstring>

#include "vel/str/str_edit.h"
#include "vel/str/test/str_test_support.h"

using namespace NStrTest;

TEST(StrEdit, ReplaceInPlaceTable)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pSought;
		char const *m_pReplacement;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"cabab", "ab", "xyz", "cxyzxyz"},
		{"cabab", "ab", "", "c"},
		{"aaa", "a", "aa", "aaaaaa"},
		{"aaa", "aa", "b", "ba"},
		{"abc", "", "x", "abc"},
		{"abc", "abcd", "x", "abc"},
		{"ab", "ab", "abab", "abab"}, // the inserted text is not searched again
		{"xaby", "ab", "AB", "xABy"},
		{"", "a", "b", ""},
	};
	for (CCase const &Case : Cases)
	{
		char Buffer[64];
		memset(Buffer, '#', sizeof(Buffer));
		strcpy(Buffer, Case.m_pText);
		EXPECT_EQ(fg_StrReplaceInPlace(Buffer, sizeof(Buffer), Case.m_pSought, Case.m_pReplacement), Buffer) << Case.m_pText;
		EXPECT_STREQ(Buffer, Case.m_pExpected) << Case.m_pText << " / " << Case.m_pSought;
		// Nothing is written past the grown text's NUL.
		mint End = mint(strlen(Case.m_pExpected)) + 1;
		mint Original = mint(strlen(Case.m_pText)) + 1;
		for (mint i = End > Original ? End : Original; i < mint(sizeof(Buffer)); ++i)
			ASSERT_EQ(Buffer[i], '#') << Case.m_pText << " at " << i;
	}
}

TEST(StrEdit, ReplaceInPlaceNeverWritesPastTheBuffer)
{
	// A buffer with exactly the room the grown text needs works; one unit less changes nothing.
	char Buffer[16];
	memset(Buffer, '#', sizeof(Buffer));
	strcpy(Buffer, "abab");
	EXPECT_EQ(fg_StrReplaceInPlace(Buffer, 9, "b", "xyz"), Buffer);
	EXPECT_STREQ(Buffer, "axyzaxyz");
	EXPECT_EQ(Buffer[9], '#');

	memset(Buffer, '#', sizeof(Buffer));
	strcpy(Buffer, "abab");
	EXPECT_EQ(fg_StrReplaceInPlace(Buffer, 8, "b", "xyz"), nullptr);
	EXPECT_STREQ(Buffer, "abab");
	EXPECT_EQ(Buffer[5], '#');
}

TEST(StrEdit, NormalizeLineEnds)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd"},
		{"\r\n\n", "\r\n\r\n"},
		{"\r\r", "\r\n\r\n"},
		{"plain", "plain"},
		{"end\n", "end\r\n"},
	};
	for (CCase const &Case : Cases)
	{
		CStr Result = fg_NormalizeLineEndsCRLF(CStr(Case.m_pText));
		DStrCheck(Result);
		EXPECT_EQ(fg_Bytes(Result), Case.m_pExpected);
	}
	EXPECT_TRUE(fg_NormalizeLineEndsCRLF(CStr()).f_GetBlock() == nullptr);
	CStr Utf8 = fg_NormalizeLineEndsCRLF(CStr::fs_FromText("\xC3\xA9\n", EStrType_Unicode));
	EXPECT_EQ(fg_Bytes(Utf8), "\xC3\xA9\r\n");
	EXPECT_EQ(Utf8.f_GetType(), EStrType_Unicode);
}

TEST(StrEdit, WriteBuffer)
{
	CStr Text("abc");
	CStr Other(Text);
	char *pBuffer = Text.f_GetWriteBuffer(100);
	ASSERT_NE(pBuffer, nullptr);
	EXPECT_EQ(memcmp(pBuffer, "abc", 3), 0);
	EXPECT_GE(Text.f_GetCapacity(), 101);
	strcpy(pBuffer, "xyz");
	EXPECT_EQ(Text.f_GetLen(), 3);
	EXPECT_EQ(fg_Bytes(Text), "xyz");
	EXPECT_EQ(fg_Bytes(Other), "abc");
	DStrCheck(Text);

	CWStr Wide;
	wchar_t *pWide = Wide.f_GetWriteBuffer(4);
	ASSERT_NE(pWide, nullptr);
	wcscpy(pWide, L"\x4E2D" L"ab");
	EXPECT_EQ(Wide.f_GetLen(), 3);
	DStrCheck(Wide);

	CUStr Wide32;
	unsigned long *pWide32 = Wide32.f_GetWriteBuffer(1);
	ASSERT_NE(pWide32, nullptr);
	pWide32[0] = 0x1F600;
	pWide32[1] = 0;
	EXPECT_EQ(fg_Units(Wide32), fg_U({0x1F600}));

	// A long text shortened through the buffer reads the new length.
	CStr Long(std::string(50, 'q').c_str());
	Long.f_GetWriteBuffer(10)[2] = 0;
	EXPECT_EQ(Long.f_GetLen(), 2);
}

TEST(StrEdit, Conversions)
{
	wchar_t const Pair[] = {0xD83D, 0xDE00, 0};
	CWStr FromPair = CWStr::fs_FromUTF16(Pair);
	EXPECT_EQ(fg_Units(FromPair), fg_U({0xD83D, 0xDE00}));
	EXPECT_EQ(FromPair.f_GetType(), EStrType_Unicode);
	EXPECT_TRUE(CWStr::fs_FromUTF16(L"").f_GetBlock() == nullptr);
	EXPECT_EQ(fg_Units(CWStr::fs_FromUTF16(L"abc", 2)), fg_U({'a', 'b'}));

	CStr Text("abc");
	Text = L"\x00E9";
	EXPECT_EQ(fg_Bytes(Text), "\xC3\xA9");
	EXPECT_EQ(Text.f_GetType(), EStrType_Unicode);
	Text = L"";
	EXPECT_TRUE(Text.f_GetBlock() == nullptr);

	unsigned long const Emoji[] = {0x1F600, 0};
	CStr Narrow(Emoji);
	EXPECT_EQ(fg_Bytes(Narrow), "\xF0\x9F\x98\x80");
	EXPECT_EQ(Narrow.f_GetType(), EStrType_Unicode);
	CWStr Wide(Emoji);
	EXPECT_EQ(fg_Units(Wide), fg_U({0xD83D, 0xDE00}));
	EXPECT_EQ(Wide.f_GetType(), EStrType_Unicode);

	CStr Tagged("x\xE9", EStrType_Ansi);
	EXPECT_EQ(Tagged.f_GetType(), EStrType_Ansi);
	EXPECT_EQ(fg_Bytes(Tagged), "x\xE9");

	TCStrImp_Fixed<char, 16> Fixed("fix", EStrType_Unicode);
	CStr FromFixed(Fixed);
	EXPECT_EQ(fg_Bytes(FromFixed), "fix");
	EXPECT_EQ(FromFixed.f_GetType(), EStrType_Unicode);
	EXPECT_TRUE(CStr(TCStrImp_Fixed<char, 16>()).f_GetBlock() == nullptr);
}
