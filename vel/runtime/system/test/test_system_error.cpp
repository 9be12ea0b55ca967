#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "vel/runtime/system/system_error.h"

using namespace NVel;
using namespace NVel::NSys;

namespace
{
	// The system's own text for a code, trimmed the same way, as UTF-8.
	std::string fg_SystemText(DWORD _Code)
	{
		wchar_t *pText = nullptr;
		DWORD Length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, _Code,
			LANG_USER_DEFAULT, reinterpret_cast<wchar_t *>(&pText), 0, nullptr);
		if (!Length)
			return {};
		char Utf8[1024] = {};
		WideCharToMultiByte(CP_UTF8, 0, pText, int(Length), Utf8, sizeof(Utf8) - 1, nullptr, nullptr);
		LocalFree(pText);
		std::string Text = Utf8;
		while (!Text.empty() && strchr(" \b\t\r\n", Text.back()))
			Text.pop_back();
		while (!Text.empty() && strchr(" \b\t\r\n", Text.front()))
			Text.erase(0, 1);
		return Text;
	}
}

TEST(CSystemError, SystemTextTrimmed)
{
	for (DWORD Code : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_INVALID_PARAMETER), DWORD(ERROR_NOT_ENOUGH_MEMORY)})
	{
		NStr::TCStrImp_Fixed<char, 256> Text = fg_GetSystemErrorStr(Code);
		ASSERT_TRUE(Text.f_CheckInvariants());
		std::string Expected = fg_SystemText(Code);
		ASSERT_FALSE(Expected.empty()) << Code;
		EXPECT_EQ(std::string(Text.f_GetStr()), Expected) << Code;
		EXPECT_EQ(Text.f_GetLen(), mint(Expected.size()));
		EXPECT_EQ(Text.f_GetType(), NStr::EStrType_Unicode);
	}
}

TEST(CSystemError, CodeWithoutTextGivesHexadecimal)
{
	EXPECT_STREQ(fg_GetSystemErrorStr(0xE0001234).f_GetStr(), "0xe0001234");
	EXPECT_STREQ(fg_GetSystemErrorStr(0x2000000A).f_GetStr(), "0x2000000a");
}

TEST(CSystemError, ZeroMeansTheLastError)
{
	SetLastError(ERROR_FILE_NOT_FOUND);
	NStr::TCStrImp_Fixed<char, 256> Last = fg_GetSystemErrorStr(0);
	EXPECT_STREQ(Last.f_GetStr(), fg_GetSystemErrorStr(ERROR_FILE_NOT_FOUND).f_GetStr());
}
