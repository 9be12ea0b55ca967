#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "vel/runtime/files/current_directory.h"

namespace
{
	std::wstring fg_Text(NVel::NStr::CWStr const &_String)
	{
		return std::wstring(_String.f_GetStr(), size_t(_String.f_GetLen()));
	}
}

TEST(CurrentDirectory, PathForm)
{
	struct CCase
	{
		wchar_t const *m_pSystem;
		wchar_t const *m_pExpected;
	};
	CCase const Cases[] = {
		{L"C:\\work\\dir", L"C:/work/dir"},
		{L"\\\\?\\UNC\\srv\\share\\d", L"//srv/share/d"},
		{L"\\\\?\\C:\\long", L"C:/long"},
		{L"\\\\srv\\share", L"//srv/share"},
		{L"C:\\x \t", L"C:/x"},
		{L"", L""},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_Text(NVel::NSys::NFile::fg_CurrentDirectoryPathForm(Case.m_pSystem)), Case.m_pExpected);
}

TEST(CurrentDirectory, FollowsTheProcess)
{
	wchar_t Saved[MAX_PATH];
	ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, Saved), 0u);
	wchar_t Temp[MAX_PATH];
	ASSERT_GT(GetTempPathW(MAX_PATH, Temp), 0u);
	ASSERT_TRUE(SetCurrentDirectoryW(Temp));
	NVel::NStr::CWStr Directory = NVel::NSys::NFile::fg_GetCurrentDirectory();
	SetCurrentDirectoryW(Saved);

	std::wstring Expected(Temp);
	for (wchar_t &Char : Expected)
		Char = Char == L'\\' ? L'/' : Char;
	while (!Expected.empty() && Expected.back() == L'/')
		Expected.pop_back();
	std::wstring Got = fg_Text(Directory);
	while (!Got.empty() && Got.back() == L'/')
		Got.pop_back();
	EXPECT_EQ(Got, Expected);
	EXPECT_EQ(Directory.f_GetType(), NVel::NStr::EStrType_Unicode);
}
