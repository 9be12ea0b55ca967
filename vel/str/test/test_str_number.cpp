#include <gtest/gtest.h>

#include <cmath>

#include "vel/str/str_number.h"
#include "vel/str/test/str_test_support.h"

using namespace NStrTest;

namespace
{
	constexpr int32_t c_Default = -999;

	struct CIntCase
	{
		char const *m_pText;
		int32_t m_Base;
		int32_t m_bTrailing;
		char const *m_pStop;
		int32_t m_Expected;
		mint m_CursorAt; // units from the start
	};
}

TEST(StrNumber, IntegerTable)
{
	CIntCase const Cases[] = {
		{"123", 10, 1, nullptr, 123, 3},
		{"-42", 10, 1, nullptr, -42, 3},
		{"+-+7", 10, 1, nullptr, 7, 4},
		{"12abc", 10, 1, nullptr, 12, 2},
		{"12abc", 10, 0, nullptr, c_Default, 2},
		{"12 abc", 10, 0, nullptr, 12, 2},
		{" 12", 10, 1, nullptr, c_Default, 0},
		{"", 10, 1, nullptr, c_Default, 0},
		{"-", 10, 1, nullptr, c_Default, 1},
		{"0x1F", 10, 1, nullptr, 31, 4},
		{"0b101", 10, 1, nullptr, 5, 5},
		{"0o17", 10, 1, nullptr, 15, 4},
		{"0X10", 10, 1, nullptr, 16, 4},
		{"0x", 10, 1, nullptr, c_Default, 2},
		{"0b2", 10, 1, nullptr, c_Default, 2},
		{"ff", 16, 1, nullptr, 255, 2},
		{"0b1", 16, 1, nullptr, 1, 3},
		{"101", 2, 1, nullptr, 5, 3},
		{"1012", 2, 1, nullptr, 5, 3},
		{"1012", 2, 0, nullptr, c_Default, 3},
		{"17", 8, 1, nullptr, 15, 2},
		{"1z", 36, 1, nullptr, 71, 2},
		{"z", 36, 1, nullptr, c_Default, 0},
		{"101", 0, 1, nullptr, 5, 3},
		{"19", -5, 1, nullptr, 19, 2},
		{"12,3", 10, 0, ",}", 12, 2},
		{",3", 10, 1, ",}", c_Default, 0},
		{"-}", 10, 1, ",}", c_Default, 1},
		{"4294967297", 10, 1, nullptr, 1, 10}, // wraps at 32 bits
		{"-2147483648", 10, 1, nullptr, INT32_MIN, 11},
	};
	for (CIntCase const &Case : Cases)
	{
		char const *pCursor = Case.m_pText;
		int32_t Value = NVel::NStr::fg_ParseNumber<int32_t, char>(pCursor, c_Default, Case.m_pStop, Case.m_bTrailing, Case.m_Base);
		EXPECT_EQ(Value, Case.m_Expected) << Case.m_pText << " base " << Case.m_Base;
		EXPECT_EQ(pCursor - Case.m_pText, Case.m_CursorAt) << Case.m_pText << " base " << Case.m_Base;
	}
}

TEST(StrNumber, OtherWidthsAndTypes)
{
	char const *pText = "70000";
	EXPECT_EQ((NVel::NStr::fg_ParseNumber<unsigned short, char>(pText, 1, nullptr, 1, 10)), 4464);
	pText = "-1";
	EXPECT_EQ((NVel::NStr::fg_ParseNumber<unsigned short, char>(pText, 1, nullptr, 1, 10)), 65535);
	pText = "0x7FFFFFFFFFFFFFFF";
	EXPECT_EQ((NVel::NStr::fg_ParseNumber<long long, char>(pText, 0, nullptr, 1, 10)), INT64_MAX);

	wchar_t const *pWide = L"-0x10;";
	EXPECT_EQ((NVel::NStr::fg_ParseNumber<long long, wchar_t>(pWide, 0, L";", 1, 10)), -16);
	EXPECT_EQ(*pWide, L';');
	pWide = L"\xFF11"; // a full-width digit is no digit
	EXPECT_EQ((NVel::NStr::fg_ParseNumberDec<int32_t, wchar_t>(pWide, 7)), 7);
	unsigned long const Wide32[] = {'4', '2', 0x10030, 0};
	unsigned long const *pWide32 = Wide32;
	EXPECT_EQ((NVel::NStr::fg_ParseNumberDec<int32_t, unsigned long>(pWide32, 7)), 42);
	EXPECT_EQ(pWide32 - Wide32, 2);
}

TEST(StrNumber, FloatTable)
{
	struct CCase
	{
		char const *m_pText;
		int32_t m_bTrailing;
		double m_Expected;
		mint m_CursorAt;
	};
	double const c_Def = -7.5;
	CCase const Cases[] = {
		{"3.25", 1, 3.25, 4},
		{"-1.5e3", 1, -1500, 6},
		{"2e-2", 1, 0.02, 4},
		{"2e+2", 1, 200, 4},
		{"7 rest", 0, 7, 1},
		{"7x", 0, c_Def, 0}, // refused: the cursor stays
		{"7x", 1, 7, 1},
		{"5e2", 1, 500, 3},
		{"5e", 1, c_Def, 2},
		{"5.e", 1, 5, 3},
		{"e5", 1, 100000, 2},
		{"-e2", 1, -100, 3},
		{".", 1, c_Def, 1},
		{".e5", 1, 0, 3},
		{"", 1, c_Def, 0},
		{"1e40", 1, 1e40, 4},
	};
	for (CCase const &Case : Cases)
	{
		char const *pCursor = Case.m_pText;
		double Value = NVel::NStr::fg_ParseNumber<double, char>(pCursor, c_Def, nullptr, Case.m_bTrailing);
		EXPECT_NEAR(Value, Case.m_Expected, std::fabs(Case.m_Expected) * 1e-12) << Case.m_pText;
		EXPECT_EQ(pCursor - Case.m_pText, Case.m_CursorAt) << Case.m_pText;
	}
	char const *pStop = "1.5}x";
	EXPECT_EQ((NVel::NStr::fg_ParseNumber<double, char>(pStop, 0.0, "}", 0)), 1.5);
	EXPECT_EQ(*pStop, '}');
	wchar_t const *pWide = L"0.5";
	EXPECT_EQ((NVel::NStr::fg_ParseNumber<float, wchar_t>(pWide, 0.0f, nullptr, 1)), 0.5f);
	char const *pHuge = "1e39";
	EXPECT_TRUE(std::isinf(NVel::NStr::fg_ParseNumber<float, char>(pHuge, 0.0f, nullptr, 1)));
}

TEST(StrNumber, StringMembers)
{
	EXPECT_EQ(CStr().f_ToInt(), 0);
	EXPECT_EQ(CStr("-17 apples").f_ToInt(), -17);
	EXPECT_EQ(CStr("x").f_ToInt(), 0);

	struct CCase
	{
		int64_t m_Value;
		bool m_bUnsigned;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{0, false, "0"},
		{-1, false, "-1"},
		{INT32_MIN, false, "-2147483648"},
		{INT32_MAX, false, "2147483647"},
		{UINT32_MAX, true, "4294967295"},
		{10, true, "10"},
	};
	for (CCase const &Case : Cases)
	{
		CStr Text = Case.m_bUnsigned ? CStr((unsigned int)Case.m_Value) : CStr((int)Case.m_Value);
		DStrCheck(Text);
		EXPECT_EQ(fg_Bytes(Text), Case.m_pExpected);
		EXPECT_EQ(Text.f_GetType(), EStrType_OneUnit);
	}
}
