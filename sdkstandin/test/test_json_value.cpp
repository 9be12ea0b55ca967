// The wire's JSON text: what each value writes (escapes of quotes, backslashes, control and
// non-ASCII units, a lone surrogate) and that it reads back as itself; a borrowed text writes exactly
// as the same text owned, and is never read back.

#include "sdkstandin/wire/json_value.h"

#include <gtest/gtest.h>

#include <string>

using NKVXSdkStandin::CJsonError;
using NKVXSdkStandin::CJsonValue;

TEST(CJsonValue, TextsWriteEscapedAndReadBack)
{
	struct CCase
	{
		std::wstring m_Text;
		std::string m_Expected;
	};
	CCase const c_Cases[] = {
		{L"", "\"\""},
		{L"plain", "\"plain\""},
		{L"a\"b\\c", "\"a\\\"b\\\\c\""},
		{L"line\r\n\ttab\x7f", "\"line\\u000d\\u000a\\u0009tab\\u007f\""},
		{L"\x0416\xd83d\xde00", "\"\\u0416\\ud83d\\ude00\""},
		{std::wstring(1, wchar_t(0xd800)) + L"x", "\"\\ud800x\""},
	};
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_Expected);
		CJsonValue Owned(Case.m_Text);
		EXPECT_EQ(Owned.f_Serialise(), Case.m_Expected);
		EXPECT_EQ(CJsonValue::fs_Parse(Case.m_Expected).f_String(), Case.m_Text);

		CJsonValue const Borrowed = CJsonValue::fs_Borrowed(Case.m_Text);
		EXPECT_EQ(Borrowed.f_Serialise(), Case.m_Expected);
		EXPECT_THROW(Borrowed.f_String(), CJsonError);

		// Inside a request, after text already written: the size counted first covers it all.
		CJsonValue Request = CJsonValue::fs_Object();
		Request.f_Set("id", int64_t(-7));
		Request.f_Set("args", CJsonValue::fs_Array({CJsonValue::fs_Borrowed(Case.m_Text), CJsonValue(1.5), CJsonValue(true), CJsonValue()}));
		std::string Line = "prefix";
		Request.f_Serialise(Line);
		EXPECT_EQ(Line, "prefix{\"id\":-7,\"args\":[" + Case.m_Expected + ",1.5,true,null]}");
	}
}
