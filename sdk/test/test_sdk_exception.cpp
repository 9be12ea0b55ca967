// The SDK exception and its code texts.

#include "sdk/exception/sdk_exception.h"

#include <gtest/gtest.h>

using KVXSdk::KVXSdkException;

TEST(SdkException, CodeTexts)
{
	struct CCase
	{
		int32_t m_Code;
		char const *m_pText;
	} Cases[] = {
		{0, "The operation completed successfully."},
		{1, "The SDK dll could not be found in the current path."},
		{13, "The connection to the server has been lost, it's up to the user of the SDK to try to connect again."},
		{16, "The callback with the same function pointer and context has already been registered ."},
		{31, "The called functions is not available in the client SDK."},
		{62, "Could not create the SDK interface from the downloaded SDK implementation dll."},
		{10, "Unknown error"},
		{28, "Unknown error"},
		{63, "Unknown error"},
		{-1, "Unknown error"},
		{1000, "Unknown error"},
	};
	for (auto &Case : Cases)
	{
		EXPECT_STREQ(KVXSdk::ErrorToStr(Case.m_Code), Case.m_pText) << Case.m_Code;
		std::string Text = Case.m_pText;
		EXPECT_EQ(KVXSdk::ErrorToWideStr(Case.m_Code), std::wstring(Text.begin(), Text.end()));
	}
}

TEST(SdkException, TextDetailCopyAndWhat)
{
	KVXSdkException Plain(13);
	EXPECT_EQ(Plain.GetErrorText(), KVXSdk::ErrorToWideStr(13));
	KVXSdkException Detailed(9, L"Login refused (twice)");
	EXPECT_EQ(Detailed.GetErrorText(), KVXSdk::ErrorToWideStr(9) + L" (Login refused (twice))");
	KVXSdkException Copy = Detailed;
	EXPECT_EQ(Copy.m_ErrorCode, 9);
	EXPECT_EQ(Copy.m_Detail, L"Login refused (twice)");
	EXPECT_STREQ(Copy.what(), "Corvane SDK numbered exception");
	EXPECT_STREQ(Plain.what(), "Corvane SDK numbered exception");
	try
	{
		throw Copy;
	}
	catch (std::exception const &Error)
	{
		EXPECT_STREQ(Error.what(), "Corvane SDK numbered exception");
	}
}
