#include <gtest/gtest.h>

#include <string>

#include "vel/runtime/system/system_str.h"

using namespace NVel::NStr;

TEST(SystemStr, ToWide)
{
	struct CCase
	{
		CStr m_Text;
		std::wstring m_Expected;
	};
	CCase const Cases[] = {
		{CStr("plain"), L"plain"},
		{CStr("caf\xE9"), L"caf\u00E9"},                                // Latin-1, tag 1
		{CStr::fs_FromText("caf\xC3\xA9", EStrType_Unicode), L"caf\u00E9"}, // UTF-8, tag 2
		{CStr::fs_FromText("\xF0\x9F\x98\x80", EStrType_Unicode), L"\xD83D\xDE00"},
		{CStr(), L""},
	};
	for (CCase const &Case : Cases)
	{
		CWStr Wide = NVel::NSys::NStr::fg_ToWideSystemStr(Case.m_Text);
		EXPECT_EQ(std::wstring(Wide.f_GetStr(), size_t(Wide.f_GetLen())), Case.m_Expected);
		if (!Case.m_Expected.empty())
		{
			EXPECT_EQ(Wide.f_GetType(), EStrType_Unicode);
		}
	}
	CWStr Ucs2(L"\u00E9t\u00E9"); // tag 1
	CWStr Utf16 = NVel::NSys::NStr::fg_ToWideSystemStr(Ucs2);
	EXPECT_EQ(std::wstring(Utf16.f_GetStr()), L"\u00E9t\u00E9");
	EXPECT_EQ(Utf16.f_GetType(), EStrType_Unicode);
}

TEST(SystemStr, FromWide)
{
	EXPECT_EQ(CMStr(NVel::NSys::NStr::fg_FromWideSystemStr(L"caf\u00E9")), CMStr("caf\xE9"));
	CStr Emoji = NVel::NSys::NStr::fg_FromWideSystemStr(L"a\xD83D\xDE00");
	EXPECT_EQ(std::string(Emoji.f_GetStr()), "a\xF0\x9F\x98\x80");
	EXPECT_EQ(Emoji.f_GetType(), EStrType_Unicode);
	EXPECT_TRUE(NVel::NSys::NStr::fg_FromWideSystemStr(L"").f_IsEmpty());
	EXPECT_TRUE(NVel::NSys::NStr::fg_FromWideSystemStr(nullptr).f_IsEmpty());
}
