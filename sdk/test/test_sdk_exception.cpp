// The SDK exception and its code texts.

#include "sdk/exception/sdk_exception.h"

#include <gtest/gtest.h>

using KVXSdk::KVXSdkException;

// A table walk that pins the text of each listed code in both its narrow and wide form. Codes
// without a text of their own, such as the gaps 10 and 28, the first number past 62, negatives and
// 1000, must give "Unknown error" rather than null or a read outside the table.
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
		// Widening char by char is enough here because the expected texts are pure ASCII.
		std::string Text = Case.m_pText;
		EXPECT_EQ(KVXSdk::ErrorToWideStr(Case.m_Code), std::wstring(Text.begin(), Text.end()));
	}
}

TEST(SdkException, TextDetailCopyAndWhat)
{
	KVXSdkException Plain(13);
	EXPECT_EQ(Plain.GetErrorText(), KVXSdk::ErrorToWideStr(13));
	KVXSdkException Detailed(9, L"Login refused (twice)");
	// A detail is appended as a space and a pair of brackets, so brackets inside the detail end up
	// nested and are not escaped.
	EXPECT_EQ(Detailed.GetErrorText(), KVXSdk::ErrorToWideStr(9) + L" (Login refused (twice))");
	KVXSdkException Copy = Detailed;
	EXPECT_EQ(Copy.m_ErrorCode, 9);
	EXPECT_EQ(Copy.m_Detail, L"Login refused (twice)");
	EXPECT_EQ(Copy.m_pFunction, nullptr);
	EXPECT_STREQ(Plain.what(), (std::string("Corvane SDK numbered exception 13: ") + KVXSdk::ErrorToStr(13)).c_str());
	EXPECT_STREQ(Copy.what(), (std::string("Corvane SDK numbered exception 9: ") + KVXSdk::ErrorToStr(9) + " (Login refused (twice))").c_str());
}

// what() is all a test prints of an exception it did not catch: it names the entry point, the code,
// the code's text and the detail (in UTF-8), and a copy or a rethrow keeps it.
TEST(SdkException, WhatNamesTheCallAndTheError)
{
	// The expected strings spell out the UTF-8 bytes: U+00FC becomes C3 BC and U+20AC becomes E2
	// 82 AC. The literal is split after \x9F because the following "e" is a hex digit and would
	// otherwise be read as part of the escape.
	struct CCase
	{
		KVXSdkException m_Exception;
		std::string m_What;
	} const Cases[] = {
		{KVXSdkException(18, "KVXSdk_ResourceEnum"), std::string("Corvane SDK numbered exception 18 from KVXSdk_ResourceEnum: ") + KVXSdk::ErrorToStr(18)},
		{KVXSdkException(4, L"Could not connect to the server at 127.0.0.1:5", "KVXSdk_SessionOpen"),
			"Corvane SDK numbered exception 4 from KVXSdk_SessionOpen: The connection to the server was unsuccessful. (Could not connect to the server "
			"at 127.0.0.1:5)"},
		{KVXSdkException(1000, L"Gr\u00fc\u00dfe \u20ac \U0001F600", nullptr), "Corvane SDK numbered exception 1000: Unknown error (Gr\xC3\xBC\xC3\x9F"
			"e \xE2\x82\xAC \xF0\x9F\x98\x80)"},
	};
	for (auto const &Case : Cases)
	{
		EXPECT_EQ(Case.m_Exception.what(), Case.m_What);
		try
		{
			// Throwing a copy and catching it by its base class shows that what() is virtual and
			// that its text does not depend on the original object.
			throw KVXSdkException(Case.m_Exception);
		}
		catch (std::exception const &Error)
		{
			EXPECT_STREQ(Error.what(), Case.m_Exception.what());
		}
	}
}
