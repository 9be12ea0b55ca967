#include <gtest/gtest.h>

#include <cstdint>

#include "vel/runtime/system/parse_int.h"

using namespace NVel;

namespace
{
	struct CCase
	{
		wchar_t const *m_pText;
		char const *m_pStopChars;
		bool m_bTrailingText;
		int32_t m_Expected;
		int m_StopsAt; // characters consumed
	};
}

TEST(CParseInt, Table)
{
	CCase const Cases[] = {
		{L"42", nullptr, false, 42, 2},
		{L"-0x1F", nullptr, false, -31, 5},
		{L"0b101", nullptr, false, 5, 5},
		{L"0o17", nullptr, false, 15, 4},
		{L"0XfF", nullptr, false, 255, 4},
		{L"0B11", nullptr, false, 3, 4},
		{L"0O7", nullptr, false, 7, 3},
		{L"12ab", nullptr, false, -1, 2},
		{L"12ab", nullptr, true, 12, 2},
		{L" 7", nullptr, false, -1, 0},
		{L"0x", nullptr, false, -1, 2},
		{L"0x", nullptr, true, -1, 2},
		{L"0", nullptr, false, 0, 1},
		{L"", nullptr, false, -1, 0},
		{L"-", nullptr, false, -1, 1},
		{L"abc", nullptr, true, -1, 0},
		{L"5,6", ",", false, 5, 1},
		{L",6", ",", false, -1, 0},
		{L"-+5", nullptr, false, 5, 3},
		{L"+-5", nullptr, false, -5, 3},
		{L"17 rest", nullptr, false, 17, 2},
		{L"17\tx", nullptr, false, 17, 2},
		{L"0b102", nullptr, false, -1, 4},
		{L"0b102", nullptr, true, 2, 4},
		{L"019", nullptr, false, 19, 3},
		// A stop character ends the reading before the sign part too.
		{L"-5", "-", false, -1, 0},
		{L"0x1", "x", false, 0, 1},
		// 32-bit accumulation wraps.
		{L"4294967295", nullptr, false, -1, 10},
		{L"2147483648", nullptr, false, INT32_MIN, 10},
		{L"0x100000001", nullptr, false, 1, 11},
	};
	for (CCase const &Case : Cases)
	{
		wchar_t const *pPosition = Case.m_pText;
		int32_t Value = NStr::fg_ParseInt<wchar_t>(pPosition, -1, Case.m_pStopChars, Case.m_bTrailingText);
		EXPECT_EQ(Value, Case.m_Expected) << (void const *)Case.m_pText << " case " << (&Case - Cases);
		EXPECT_EQ(pPosition - Case.m_pText, Case.m_StopsAt) << " case " << (&Case - Cases);
	}

	wchar_t const *pNull = nullptr;
	EXPECT_EQ(NStr::fg_ParseInt<wchar_t>(pNull, 9, nullptr, false), 9);

	// The 8-bit form reads the same way.
	char const *pNarrow = "0x10 ";
	EXPECT_EQ(NStr::fg_ParseInt<char>(pNarrow, -1, nullptr, false), 16);
	EXPECT_EQ(*pNarrow, ' ');
}

TEST(CParseInt, LocaleNumbers)
{
	struct CLocaleCase
	{
		wchar_t const *m_pName;
		int32_t m_Expected;
	};
	CLocaleCase const Cases[] = {
		// The system's enumeration writes eight hexadecimal digits.
		{L"00000409", 0x409},
		{L"0000040C", 0x40C},
		{L"0000040c", 0x40C},
		{L"00010407", 0x10407},
		// Other texts are read as fg_ParseInt reads them.
		{L"1033", 1033},
		{L"0x409", 0x409},
		{L"123456789", 123456789},
		{L"0000409", 409},
		{L"en-US", -1},
		{L"", -1},
	};
	for (CLocaleCase const &Case : Cases)
		EXPECT_EQ(NStr::fg_ParseLocaleNumber(Case.m_pName), Case.m_Expected) << (&Case - Cases);
	EXPECT_EQ(NStr::fg_ParseLocaleNumber(nullptr), -1);
}
