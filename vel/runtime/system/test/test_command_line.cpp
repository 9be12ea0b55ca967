#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "vel/runtime/system/command_line.h"

using namespace NVel;

TEST(CCommandLine, SkipsProgramName)
{
	struct CCase
	{
		wchar_t const *m_pLine;
		wchar_t const *m_pExpected;
	};
	CCase const Cases[] = {
		{L"\"C:\\a b\\p.exe\"  -Service x", L"-Service x"},
		{L"\"C:\\a b\\p.exe\"", L""},
		{L"\"C:\\a b\\p.exe\"   ", L""},
		{L"p.exe -RunAsProgram", L"-RunAsProgram"},
		{L"p.exe", L""},
		{L"C:\\tools\\p.exe\t\r\n-Install  a  b ", L"-Install  a  b "},
		// Quotes may start inside the name; a blank inside them does not end it.
		{L"C:\\\"a b\"\\p.exe x", L"x"},
		{L"\"unterminated name x", L""},
		{L"", L""},
	};
	for (CCase const &Case : Cases)
		EXPECT_STREQ(NSys::NPrivate::fg_SkipProgramName(Case.m_pLine), Case.m_pExpected) << (&Case - Cases);
	EXPECT_STREQ(NSys::NPrivate::fg_SkipProgramName(nullptr), L"");
}

TEST(CCommandLine, ProcessCommandLine)
{
	NStr::CStr Line = NSys::fg_Process_GetCommandLine();
	wchar_t const *pExpected = NSys::NPrivate::fg_SkipProgramName(GetCommandLineW());
	char Utf8[4096] = {};
	WideCharToMultiByte(CP_UTF8, 0, pExpected, -1, Utf8, sizeof(Utf8) - 1, nullptr, nullptr);
	EXPECT_EQ(std::string(Line.f_GetStr(), size_t(Line.f_GetLen())), std::string(Utf8));
}
