// GUID text forms against Base64 texts computed outside the framework, and the ";" list splitter.

#include "authintegration/guid/guid_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NAuthIntegration;

namespace
{
	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	std::vector<std::wstring> fg_Std(NVel::NContainer::TCVector<CWStr> const &_Pieces)
	{
		std::vector<std::wstring> Result;
		for (umint i = 0; i < _Pieces.f_GetLen(); ++i)
			Result.emplace_back(_Pieces[i].f_GetStr(), size_t(_Pieces[i].f_GetLen()));
		return Result;
	}

	constexpr char const *mc_pCanonical = "{00112233-4455-6677-8899-aabbccddeeff}";
}

TEST(GUIDForms, EveryFormOfOneGUID)
{
	struct CCase
	{
		char const *m_pForm;
		CStr m_Result;
		char const *m_pExpected;
	};
	CStr Mixed = "{00112233-4455-6677-8899-AaBbCcDdEeFf}";
	CCase const c_Cases[] = {
		// bytes 33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff
		{"binary", fg_ParseGUID(mc_pCanonical), "MyIRAFVEd2aImaq7zN3u/w=="},
		{"binary, upper-case digits", fg_ParseGUID(Mixed), "MyIRAFVEd2aImaq7zN3u/w=="},
		{"hex lower", fg_GUIDHexBase64(mc_pCanonical, false), "MzMyMjExMDA1NTQ0Nzc2Njg4OTlhYWJiY2NkZGVlZmY="},
		{"hex upper", fg_GUIDHexBase64(mc_pCanonical, true), "MzMyMjExMDA1NTQ0Nzc2Njg4OTlBQUJCQ0NEREVFRkY="},
		// the text as it is: mixed case stays mixed
		{"text as is", fg_GUIDTextBase64(Mixed, false), "ezAwMTEyMjMzLTQ0NTUtNjY3Ny04ODk5LUFhQmJDY0RkRWVGZn0="},
		{"text upper", fg_GUIDTextBase64(Mixed, true), "ezAwMTEyMjMzLTQ0NTUtNjY3Ny04ODk5LUFBQkJDQ0RERUVGRn0="},
		{"inner lower", fg_GUIDInnerTextBase64(mc_pCanonical, false), "MDAxMTIyMzMtNDQ1NS02Njc3LTg4OTktYWFiYmNjZGRlZWZm"},
		{"inner upper", fg_GUIDInnerTextBase64(mc_pCanonical, true), "MDAxMTIyMzMtNDQ1NS02Njc3LTg4OTktQUFCQkNDRERFRUZG"},
		{"double", fg_GUIDDoubleBase64(mc_pCanonical), "TXlJUkFGVkVkMmFJbWFxN3pOM3Uvdz09"},
		{"all ones", fg_ParseGUID("{ffffffff-ffff-ffff-ffff-ffffffffffff}"), "/////////////////////w=="},
		// 38 characters but not hexadecimal: the parse stops, what it did not reach stays 0
		{"stops in the first group", fg_ParseGUID("{0011223g-4455-6677-8899-aabbccddeeff}"), "IxIBAAAAAAAAAAAAAAAAAA=="},
		{"no digits at all", fg_ParseGUID("{zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz}"), "AAAAAAAAAAAAAAAAAAAAAA=="},
	};
	for (auto const &Case : c_Cases)
		EXPECT_EQ(fg_Std(Case.m_Result), Case.m_pExpected) << Case.m_pForm;
}

TEST(GUIDForms, OnlyThirtyEightCharactersAreAGUID)
{
	char const *const c_Texts[] = {
		"00112233-4455-6677-8899-aabbccddeeff",    // 36: no braces
		"{00112233-4455-6677-8899-aabbccddeeff} ",  // 39
		"{00112233-4455-6677-8899-aabbccddeeff",   // 37
		"",
	};
	for (char const *pText : c_Texts)
	{
		EXPECT_EQ(fg_Std(fg_ParseGUID(pText)), "Invalid") << pText;
		EXPECT_EQ(fg_Std(fg_GUIDTextBase64(pText, false)), "Invalid") << pText;
		EXPECT_EQ(fg_Std(fg_GUIDTextBase64(pText, true)), "Invalid") << pText;
		EXPECT_EQ(fg_Std(fg_GUIDInnerTextBase64(pText, false)), "Invalid") << pText;
		EXPECT_EQ(fg_Std(fg_GUIDInnerTextBase64(pText, true)), "Invalid") << pText;
		EXPECT_EQ(fg_Std(fg_GUIDHexBase64(pText, false)), "Invalid") << pText;
		EXPECT_EQ(fg_Std(fg_GUIDHexBase64(pText, true)), "Invalid") << pText;
		EXPECT_EQ(fg_Std(fg_GUIDDoubleBase64(pText)), "Invalid") << pText;
	}
}

TEST(GUIDForms, HexBytes)
{
	CStr Text = "x";
	for (unsigned Byte : {0x00u, 0x0fu, 0xa0u, 0xabu, 0xffu})
		fg_AppendHexByte(Text, uint8_t(Byte));
	EXPECT_EQ(fg_Std(Text), "x000fa0abff");
}

TEST(SemicolonList, Pieces)
{
	struct CCase
	{
		wchar_t const *m_pText;
		std::vector<std::wstring> m_Pieces;
	};
	CCase const c_Cases[] = {
		{L"cn;displayName", {L"cn", L"displayName"}},
		{L" cn ; ;sn", {L"cn", L"", L"sn"}},
		{L"cn;", {L"cn"}},                    // a trailing ";" adds nothing
		{L";cn", {L"", L"cn"}},               // a leading one adds an empty piece
		{L"cn;;sn", {L"cn", L"", L"sn"}},
		{L";;", {L"", L""}},
		{L"\tcn\r\n", {L"cn"}},
		{L"  ", {L""}},                       // blanks alone are one empty piece
		{L"", {}},
		{L"given name;sn", {L"given name", L"sn"}}, // inner blanks stay
	};
	for (auto const &Case : c_Cases)
		EXPECT_EQ(fg_Std(fg_SplitSemicolonList(Case.m_pText)), Case.m_Pieces) << std::string(Case.m_pText, Case.m_pText + wcslen(Case.m_pText));
}
