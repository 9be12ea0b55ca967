// The texts of a refused channel registration for each kind of refused service.

#include "authintegration/protocol/register_refusal.h"

#include <gtest/gtest.h>

using namespace NAuthIntegration;

namespace
{
	// Builds the string from pointer and length, so a null character inside the text would not cut
	// the comparison short.
	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}
}

TEST(RegisterRefusal, TextsPerKind)
{
	struct CCase
	{
		// Kinds 0 and 1 have their own wording. The other two cases expect the bare number,
		// printed as unsigned 32-bit: -1 becomes 2^32 - 1 = 4294967295.
		int32_t m_Kind;
		// Expected at the end of the log line and again inside the first paragraph, so one string
		// checks both.
		char const *m_pExplanation;
		char const *m_pSecond;   // null: no second paragraph
	} const c_Cases[] = {
		{0, "The service's SDK login account, \"svc\", is not configured to permit handling of login authentication requests.",
			"Currently, login authentication is disabled. Please log in as Administrator and configure the SDK login account to permit "
			"this type of request or configure the service to use some other SDK account that is permitted to handle it."},
		{1, "The service's SDK login account, \"svc\", is not configured to permit handling of credential resolution requests.",
			"Currently, credential resolution is disabled. Please log in as Administrator and configure the SDK login account to permit "
			"this type of request or configure the service to use some other SDK account that is permitted to handle it."},
		{2, "2", nullptr},
		{-1, "4294967295", nullptr},
	};
	for (auto const &Case : c_Cases)
	{
		// The cases share the same checks, so a failure message needs the kind to tell which one
		// broke.
		SCOPED_TRACE(Case.m_Kind);
		auto Report = fg_DescribeRegisterRefusal("corvane.authintegration", L"corvane.authintegration", Case.m_Kind, "svc");
		EXPECT_EQ(fg_Std(Report.m_LogLine), std::string("Failed to register authentication channel corvane.authintegration : ") + Case.m_pExplanation);
		// Must be an ASSERT: the indexing below would run past the end of a shorter vector. A
		// failure leaves the whole test, skipping the remaining kinds.
		ASSERT_EQ(Report.m_Paragraphs.size(), Case.m_pSecond ? 2u : 1u);
		EXPECT_STREQ(Report.m_Paragraphs[0].m_pColour, "884444");
		// Unlike the log line, the paragraph carries its own line breaks; kind 2 ends in "channel.
		// 2\r\n".
		EXPECT_EQ(fg_Std(Report.m_Paragraphs[0].m_Text),
			std::string("\r\n\r\nFailed to register as a listener of the 'corvane.authintegration' communication channel. ") + Case.m_pExplanation
				+ "\r\n");
		if (Case.m_pSecond)
		{
			EXPECT_STREQ(Report.m_Paragraphs[1].m_pColour, "000000");
			EXPECT_EQ(fg_Std(Report.m_Paragraphs[1].m_Text), Case.m_pSecond);
		}
	}
	EXPECT_STREQ(CRegisterRefusalReport::mc_pSubject, "Corvane Auth Integration Error Report");
}
