#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "vel/runtime/system/computer_name.h"
#include "vel/runtime/system/environment.h"

using namespace NVel;

namespace
{
	std::string fg_Get(char const *_pName)
	{
		NStr::CStrNonTracked Value = NSys::fg_GetEnvironmentVariableNonTracked(NStr::CStrNonTracked::fs_FromText(_pName, NStr::EStrType_OneUnit));
		return std::string(Value.f_GetStr(), size_t(Value.f_GetLen()));
	}
}

TEST(CEnvironment, Variables)
{
	SetEnvironmentVariableW(L"VelTestVariable", L"value \u00fc\u20ac");
	EXPECT_EQ(fg_Get("VelTestVariable"), "value \xC3\xBC\xE2\x82\xAC");
	// Names compare without case, as the system does.
	EXPECT_EQ(fg_Get("VELTESTVARIABLE"), "value \xC3\xBC\xE2\x82\xAC");

	SetEnvironmentVariableW(L"VelTestVariable", nullptr);
	EXPECT_EQ(fg_Get("VelTestVariable"), "");

	// Values near the buffer's size come back whole, as the system reads them (Wine caps a value at
	// 32,766 characters when it is set, so a longer one cannot be made here).
	for (size_t Length : {size_t(32766), size_t(40000)})
	{
		std::wstring Value(Length, L'b');
		ASSERT_TRUE(SetEnvironmentVariableW(L"VelTestLong", Value.c_str()));
		std::wstring System(32769, L'\0');
		DWORD SystemLength = GetEnvironmentVariableW(L"VelTestLong", System.data(), 32768);
		std::string Expected = SystemLength < 32768 ? std::string(SystemLength, 'b') : std::string();
		EXPECT_TRUE(fg_Get("VelTestLong") == Expected) << Length;
	}
	SetEnvironmentVariableW(L"VelTestLong", nullptr);
}

TEST(CComputerName, MatchesSystem)
{
	wchar_t Expected[256] = {};
	DWORD Size = 255;
	ASSERT_TRUE(GetComputerNameW(Expected, &Size));
	char Utf8[1024] = {};
	WideCharToMultiByte(CP_UTF8, 0, Expected, -1, Utf8, sizeof(Utf8) - 1, nullptr, nullptr);
	NStr::CStr Name = NSys::fg_System_GetComputerName();
	EXPECT_EQ(std::string(Name.f_GetStr(), size_t(Name.f_GetLen())), std::string(Utf8));
	EXPECT_GT(Name.f_GetLen(), 0);
}
