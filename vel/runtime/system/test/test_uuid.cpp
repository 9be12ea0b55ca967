/*
 * Checks the UUID text from two sides: known fields must format to one exact string, and freshly
 * generated values must have the right shape and not repeat.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "vel/runtime/system/uuid.h"

using namespace NVel;

TEST(CUUID, FormatsFields)
{
	NSys::CUUIDFields Fields = {0x0012ABCDu, 0x00EF, 0xA001, {0x0B, 0xC0, 0x00, 0x01, 0x02, 0xFF, 0x10, 0x09}};
	NSys::CUUIDStrFixed Text = NSys::fg_FormatUUID(Fields);
	EXPECT_STREQ(Text.f_GetStr(), "{0012abcd-00ef-a001-0bc0-000102ff1009}");
}

TEST(CUUID, GeneratedTextShape)
{
	std::set<std::string> Seen;
	for (int i = 0; i < 100; ++i)
	{
		NStr::CStr Text = NSys::fg_System_GenerateUUID();
		std::string Value(Text.f_GetStr(), size_t(Text.f_GetLen()));
		ASSERT_EQ(Value.size(), 38u) << Value;
		EXPECT_EQ(Value.front(), '{');
		EXPECT_EQ(Value.back(), '}');
		int nDigits = 0;
		// The braces sit at 0 and 37, and groups of 8, 4, 4, 4 and 12 digits put the dashes at 9,
		// 14, 19 and 24.
		for (size_t j = 1; j < 37; ++j)
		{
			if (j == 9 || j == 14 || j == 19 || j == 24)
				EXPECT_EQ(Value[j], '-') << Value;
			else
			{
				EXPECT_TRUE(std::isdigit((unsigned char)Value[j]) || (Value[j] >= 'a' && Value[j] <= 'f')) << Value;
				++nDigits;
			}
		}
		EXPECT_EQ(nDigits, 32);
		Seen.insert(Value);
	}
	EXPECT_EQ(Seen.size(), 100u);
}
