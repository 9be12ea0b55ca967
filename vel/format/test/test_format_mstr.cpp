#include <gtest/gtest.h>

#include <memory>

#include "vel/format/format_mstr.h"

using namespace NVel;
using namespace NVel::NStr;

// A CMStr argument owns its converted text: later changes to the CMStr, or its end, do not show.
TEST(CFormatMStr, OwnedCopyOutlivesTheSource)
{
	TCFormat<CStrTraits_CStr> Format("[{}|{1,cu}|{2,l3}]");
	{
		auto pLatin = std::make_unique<CMStr>("h\xE9llo");
		Format.f_AddArgument(*pLatin);
		*pLatin = "changed";
		pLatin.reset();
	}
	Format.f_AddArgument(CMStr("abc"));
	Format.f_AddArgument(CMStr(CWStr(L"\x20AC")));
	EXPECT_EQ(Format.f_GetArgumentFlags(0), 2u) << "destructor runs, object in the arena";

	CStr Output = Format.f_GetStr();
	// The Latin-1 text and the euro sign meet in UTF-8; the width counts the euro's three bytes.
	EXPECT_STREQ(Output.f_GetStr(), "[h\xC3\xA9llo|ABC|\xE2\x82\xAC]");
	EXPECT_EQ(Output.f_GetType(), EStrType_Unicode);
	EXPECT_TRUE(Output.f_CheckInvariants());
}

TEST(CFormatMStr, ValueOperations)
{
	TCFormat<CStrTraits_CStr> Format("{0,l*1}");
	Format.f_AddArgument("x");
	Format.f_AddArgument(CMStr("0x4"));
	EXPECT_STREQ(Format.f_GetStr().f_GetStr(), "   x");
	EXPECT_EQ(Format.f_GetArgument(1)->f_GetInt(), 4);
}
