#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vel/format/parse.h"

using namespace NVel;
using namespace NVel::NStr;

namespace
{
	constexpr char mc_GuidPattern[] = "{{{nfh}-{nfh}-{nfh}-{nfh}-{nfh}}";

	struct CGuid
	{
		unsigned int m_Data1 = 0;
		unsigned short m_Data2 = 0;
		unsigned short m_Data3 = 0;
		unsigned short m_Data4 = 0;
		long long m_Data5 = 0;
	};

	struct CParsed
	{
		mint m_End;      // offset of the returned position
		mint m_nFields;
	};

	CParsed fg_ParseGuid(char const *_pText, CGuid &o_Guid)
	{
		CStrParse Parse(mc_GuidPattern);
		Parse.f_AddArgument(o_Guid.m_Data1);
		Parse.f_AddArgument(o_Guid.m_Data2);
		Parse.f_AddArgument(o_Guid.m_Data3);
		Parse.f_AddArgument(o_Guid.m_Data4);
		Parse.f_AddArgument(o_Guid.m_Data5);
		mint nFields = -1;
		char const *pEnd = Parse.f_Parse(_pText, nFields);
		return {pEnd - _pText, nFields};
	}

	std::string fg_Text(CStr const &_Str)
	{
		return _Str.f_GetStr();
	}

	// The tracked heap with target blocks refused on request and every block counted.
	struct CRefusingAllocator
	{
		static inline bool ms_bRefuseTargets = false;
		static inline long ms_nLive = 0;

		static void *f_Alloc(umint &io_Size)
		{
			if (ms_bRefuseTargets && io_Size == 3 * sizeof(void *))
				return nullptr;
			void *pBlock = NMem::CAllocator_Heap::f_Alloc(io_Size);
			if (pBlock)
				++ms_nLive;
			return pBlock;
		}
		static void f_Free(void *_pBlock) noexcept
		{
			if (_pBlock)
				--ms_nLive;
			NMem::CAllocator_Heap::f_Free(_pBlock);
		}
		static umint f_GetSize(void const *_pBlock) noexcept
		{
			return NMem::CAllocator_Heap::f_GetSize(_pBlock);
		}
		static void *f_Realloc(void *_pBlock, umint &io_Size)
		{
			return NMem::CAllocator_Heap::f_Realloc(_pBlock, io_Size);
		}
		static void *f_Resize(void *_pBlock, umint &io_Size)
		{
			return NMem::CAllocator_Heap::f_Resize(_pBlock, io_Size);
		}
		static constexpr umint f_GetGranularity() noexcept
		{
			return NMem::CAllocator_Heap::f_GetGranularity();
		}
	};
}

TEST(CStrParse, GuidTextFillsFiveFields)
{
	struct CCase
	{
		char const *m_pText;
		mint m_End;
		mint m_nFields;
		CGuid m_Expected;
	};
	CCase const Cases[] = {
		{"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", 38, 5, {0x6F9619FF, 0x8B86, 0xD011, 0xB42D, 0x00C04FC964FFLL}},
		{"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", 38, 5, {0x6F9619FF, 0x8B86, 0xD011, 0xB42D, 0x00C04FC964FFLL}},
		// Input after the pattern is not examined.
		{"{00000001-0002-0003-0004-000000000005} tail", 38, 5, {1, 2, 3, 4, 5}},
		// A non-hexadecimal unit ends the third group; the pattern's "-" then meets it.
		{"{6F9619FF-8B86-D0X1-B42D-00C04FC964FF}", 17, 3, {0x6F9619FF, 0x8B86, 0xD0, 0, 0}},
		// Missing opening brace: nothing is read.
		{"6F9619FF-8B86-D011-B42D-00C04FC964FF}", 0, 0, {}},
		// Text cut short: the closing brace meets the end of the input.
		{"{6F9619FF-8B86-D011-B42D-00C04F", 31, 5, {0x6F9619FF, 0x8B86, 0xD011, 0xB42D, 0x00C04FLL}},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pText);
		CGuid Guid;
		CParsed Parsed = fg_ParseGuid(Case.m_pText, Guid);
		EXPECT_EQ(Parsed.m_End, Case.m_End);
		EXPECT_EQ(Parsed.m_nFields, Case.m_nFields);
		EXPECT_EQ(Guid.m_Data1, Case.m_Expected.m_Data1);
		EXPECT_EQ(Guid.m_Data2, Case.m_Expected.m_Data2);
		EXPECT_EQ(Guid.m_Data3, Case.m_Expected.m_Data3);
		EXPECT_EQ(Guid.m_Data4, Case.m_Expected.m_Data4);
		EXPECT_EQ(Guid.m_Data5, Case.m_Expected.m_Data5);
	}
}

TEST(CStrParse, DirectoryValueSplitsAtColon)
{
	struct CCase
	{
		char const *m_pInput;
		mint m_End;
		mint m_nFields;
		char const *m_pFirst;
		char const *m_pSecond;
	};
	CCase const Cases[] = {
		{"$abc:def", 8, 2, "abc", "def"},
		// No colon: the first target takes the rest, the pattern's colon meets the end.
		{"$abc", 4, 1, "abc", "untouched"},
		{"$:x", 3, 2, "", "x"},
		{"abc:def", 0, 0, "untouched", "untouched"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pInput);
		CStr First("untouched");
		CStr Second("untouched");
		CStrParse Parse("${}:{}");
		Parse.f_AddArgument(First);
		Parse.f_AddArgument(Second);
		mint nFields = -1;
		char const *pEnd = Parse.f_Parse(Case.m_pInput, nFields);
		EXPECT_EQ(pEnd - Case.m_pInput, Case.m_End);
		EXPECT_EQ(nFields, Case.m_nFields);
		EXPECT_EQ(fg_Text(First), Case.m_pFirst);
		EXPECT_EQ(fg_Text(Second), Case.m_pSecond);
		EXPECT_TRUE(First.f_CheckInvariants());
	}
}

TEST(CStrParse, NumbersWithSignsAndBases)
{
	struct CCase
	{
		char const *m_pPattern;
		char const *m_pInput;
		long long m_Expected;
		mint m_End;
	};
	// Each variable starts at 99: a case without digits keeps it.
	CCase const Cases[] = {
		{"{}", "123", 123, 3},
		{"{}", "-42", -42, 3},
		{"{}", "+7", 7, 2},
		{"{}", "0x1F", 31, 4},          // the generic reader's prefixes switch the base
		{"{}", "0b101", 5, 5},
		{"{}", "12ab", 12, 2},          // trailing text allowed: the value stands, the cursor stops there
		{"{}", "abc", 99, 0},
		{"{}", "-", 99, 1},
		{"{}", "", 99, 0},
		{"{}", " 5", 99, 0},            // leading blanks are not skipped
		{"{nfh}", "1a2B", 0x1A2B, 4},
		{"{NFH}", "-ff", -255, 3},
		{"{nh}", "+-+10", 16, 5},       // a run of signs, the last one decides
		{"{nh}", "--1", -1, 3},
		{"{nfh}", "0x1F", 0, 1},        // base 16 has no prefix: "0", then "x" ends it
		{"{nfh}", "xyz", 99, 0},
		{"{nfh}", "-", 99, 1},
		{"{nb}", "1012", 5, 3},
		{"{nfb}", "110", 6, 3},
		{"{no}", "777", 511, 3},
		{"{nFo}", "19", 1, 1},
		{"{nfn}", "0019", 19, 4},
		{"{nf36}", "1zZ", 2591, 3},
		{"{nf12}", "1b", 23, 2},
		{"{nf1}", "11", 3, 2},          // clamped to 2
		{"{nf99}", "10", 36, 2},        // clamped to 36
		{"{nf}", "11", 3, 2},           // no number: 0, clamped to 2
		{"{sj4,q,nh}", "10", 16, 2},    // other options are ignored without a mark
		{"{nh,nb}", "10", 2, 2},        // options apply from left to right
		{"{}+", "+5", 99, 1},           // the stop character is never read as a sign; "+" then matches
		{"{}x", "12x", 12, 3},
		{"{}", "9223372036854775808", (long long)0x8000000000000000ULL, 19},   // wraps in 64 bits
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.m_pPattern) + " <- " + Case.m_pInput);
		long long Value = 99;
		CStrParse Parse(Case.m_pPattern);
		Parse.f_AddArgument(Value);
		mint nFields = -1;
		char const *pEnd = Parse.f_Parse(Case.m_pInput, nFields);
		EXPECT_EQ(Value, Case.m_Expected);
		EXPECT_EQ(pEnd - Case.m_pInput, Case.m_End);
		EXPECT_EQ(nFields, 1);
	}
}

TEST(CStrParse, NumbersWrapInTheTargetsWidth)
{
	unsigned short Short = 1;
	unsigned int Int = 1;
	unsigned short HexShort = 1;
	unsigned int Negative = 1;
	CStrParse Parse("{},{},{nfh},{}");
	Parse.f_AddArgument(Short);
	Parse.f_AddArgument(Int);
	Parse.f_AddArgument(HexShort);
	Parse.f_AddArgument(Negative);
	mint nFields = 0;
	char const Input[] = "70000,4294967297,123456,-1";
	char const *pEnd = Parse.f_Parse(Input, nFields);
	EXPECT_EQ(nFields, 4);
	EXPECT_EQ(pEnd, Input + strlen(Input));
	EXPECT_EQ(Short, 70000 % 65536);
	EXPECT_EQ(Int, 1u);              // 2^32 + 1 in 32 bits
	EXPECT_EQ(HexShort, 0x3456);     // higher digits fall off
	EXPECT_EQ(Negative, 0xFFFFFFFFu);
}

TEST(CStrParse, PlaceholderIndexing)
{
	struct CCase
	{
		char const *m_pPattern;
		char const *m_pInput;
		mint m_End;
		mint m_nFields;
		long long m_Values[3];
	};
	// Targets 0 and 1 start at 0 and 1; target 2 at -1 (a negative "*" reference value).
	CCase const Cases[] = {
		{"{1}={0}", "7=8", 3, 2, {8, 7, -1}},
		{"{1},{},{}", "5,6,7", 5, 3, {6, 7, -1}},       // an explicit index leaves the sequence at 0
		{"{0 ,nfh}", "ff", 2, 1, {255, 1, -1}},         // blanks and one comma after the index
		{"{5}", "7", 0, 0, {0, 1, -1}},
		{"{}{}{}{}", "1", 1, 3, {1, 1, -1}},            // the fourth field has no target
		{"{*0}", "9", 1, 1, {9, 1, -1}},                // target 0 holds 0: fills target 0
		{"{*1}", "9", 1, 1, {0, 9, -1}},
		{"{*2}", "9", 1, 1, {9, 1, -1}},                // negative value: the next sequential target
		{"{*},{}", "9,8", 3, 2, {9, 8, -1}},            // the reference (target 0) is taken from the sequence
		{"{*9}", "9", 0, 0, {0, 1, -1}},
		{"{18446744073709535292}", "9", 0, 0, {0, 1, -1}},   // wraps to the reader's error value -16324
		{"{18446744073709551615}", "9", 0, 0, {0, 1, -1}},   // wraps to -1
		{"{{{}}", "{5}", 3, 1, {5, 1, -1}},
		{"{{{}}", "5}", 0, 0, {0, 1, -1}},
		{"x}}{}", "x}}3", 4, 1, {3, 1, -1}},            // closing braces in literal text are ordinary
		{"a{}b{}", "a1c2", 2, 1, {1, 1, -1}},           // the differing input unit is returned
		{"a{", "a5", 1, 0, {0, 1, -1}},                 // a field at the end of the pattern is dropped
		{"{", "5", 0, 0, {0, 1, -1}},
		{"{0", "5", 1, 1, {5, 1, -1}},                  // no closing brace: the field still reads
		{"", "abc", 0, 0, {0, 1, -1}},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.m_pPattern) + " <- " + Case.m_pInput);
		long long Values[3] = {0, 1, -1};
		CStrParse Parse(Case.m_pPattern);
		for (auto &Value : Values)
			Parse.f_AddArgument(Value);
		mint nFields = -1;
		char const *pEnd = Parse.f_Parse(Case.m_pInput, nFields);
		EXPECT_EQ(pEnd - Case.m_pInput, Case.m_End);
		EXPECT_EQ(nFields, Case.m_nFields);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(Values[i], Case.m_Values[i]) << "target " << i;
	}
}

TEST(CStrParse, NullPatternAndInput)
{
	long long Value = 3;
	mint nFields = -1;
	char const Input[] = "5";
	CStrParse Null(nullptr);
	Null.f_AddArgument(Value);
	EXPECT_EQ(Null.f_Parse(Input, nFields), Input);
	EXPECT_EQ(nFields, 0);

	CStrParse Parse("{}");
	Parse.f_AddArgument(Value);
	EXPECT_EQ(Parse.f_Parse(nullptr, nFields), nullptr);
	EXPECT_EQ(nFields, 0);
	EXPECT_EQ(Value, 3);
}

TEST(CStrParse, StringTargets)
{
	struct CCase
	{
		char const *m_pPattern;
		char const *m_pInput;
		mint m_End;
		char const *m_pFirst;
		char const *m_pSecond;
	};
	CCase const Cases[] = {
		// Two placeholders in a row: the first stops at the input's first "{".
		{"{}{}", "ab{cd", 5, "ab", "{cd"},
		{"{}={}", "key=a=b", 7, "key", "a=b"},
		{"\"{}\"", "\"a\\\"b\"", 4, "a\\", "x"},                 // without escapes the backslash is text
		{"\"{se}\"", "\"a\\\"b\"", 6, "a\"b", "x"},
		{"{se}", "a\\\\b\\nc", 7, "a\\b\\nc", "x"},              // a pair outside the set stays as it is
		{"{se}", "ab\\", 3, "ab\\", "x"},                        // a backslash at the end reads nothing further
		{"{se,sc\\,x}", "a\\,b\\x\\\"", 8, "a,bx\\\"", "x"},     // "\," puts a comma in the set
		{"{sc\\,}", "a\\,b", 4, "a\\,b", "x"},                  // a set without escapes turned on does nothing
		{"{se,sc*1}", "a\\#b\\\"", 6, "a#b\\\"", "#"},           // the set from target 1's text
		{"{se,sc*7}", "a\\\"b", 4, "a\\\"b", "x"},               // missing target: an empty set
		{"{}", "", 0, "", "x"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.m_pPattern) + " <- " + Case.m_pInput);
		CStr First("old text");
		CStr Second(Case.m_pSecond[0] == '#' ? "#" : "x");
		CStrParse Parse(Case.m_pPattern);
		Parse.f_AddArgument(First);
		Parse.f_AddArgument(Second);
		mint nFields = -1;
		char const *pEnd = Parse.f_Parse(Case.m_pInput, nFields);
		EXPECT_EQ(pEnd - Case.m_pInput, Case.m_End);
		EXPECT_EQ(fg_Text(First), Case.m_pFirst);
		EXPECT_EQ(fg_Text(Second), Case.m_pSecond);
		EXPECT_TRUE(First.f_CheckInvariants());
		EXPECT_TRUE(Second.f_CheckInvariants());
	}
}

TEST(CStrParse, StringTakesTheInputEncodingAndLeavesSharedCopies)
{
	CStr Value("previous");
	CStr Shared(Value);
	CStrParse Parse("<{}>");
	Parse.f_AddArgument(Value);
	mint nFields = 0;
	char const Input[] = "<\xC3\xA9t\xC3\xA9>";
	char const *pEnd = Parse.f_Parse(Input, nFields, EStrType_Unicode);
	EXPECT_EQ(pEnd, Input + strlen(Input));
	EXPECT_EQ(fg_Text(Value), "\xC3\xA9t\xC3\xA9");
	EXPECT_EQ(Value.f_GetType(), EStrType_Unicode);
	EXPECT_EQ(fg_Text(Shared), "previous");
	EXPECT_EQ(Shared.f_GetType(), EStrType_OneUnit);
}

TEST(CStrParse, TargetValueOperations)
{
	long long Number = 42;
	CStr Text("-17");
	CStrParse Parse("");
	Parse.f_AddArgument(Number);
	Parse.f_AddArgument(Text);
	CStrParseTarget *pNumber = Parse.f_GetTarget(0);
	CStrParseTarget *pText = Parse.f_GetTarget(1);
	ASSERT_TRUE(pNumber && pText);
	EXPECT_EQ(Parse.f_GetTarget(2), nullptr);

	char Buffer[8] = "zzzzzzz";
	EXPECT_EQ(pNumber->f_GetInt(), 42);
	EXPECT_EQ(pNumber->f_GetText(Buffer, 8), 1);
	EXPECT_STREQ(Buffer, "");
	EXPECT_EQ(pNumber->f_GetText(Buffer, 0), 0);
	double Double = 0;
	EXPECT_EQ(*pNumber->f_GetDouble(&Double), 42.0);

	EXPECT_EQ(pText->f_GetInt(), -17);
	EXPECT_EQ(*pText->f_GetDouble(&Double), -17.0);
	Text = "abcdefghij";
	EXPECT_EQ(pText->f_GetText(Buffer, 8), 8);   // cut: 7 characters and the terminator
	EXPECT_STREQ(Buffer, "abcdefg");
	EXPECT_EQ(pText->f_GetText(Buffer, 0), 0);
	Text = "ab";
	EXPECT_EQ(pText->f_GetText(Buffer, 8), 2);
	EXPECT_STREQ(Buffer, "ab");
}

TEST(CStrParse, ManyTargetsSpillToTheHeapAndTheVector)
{
	constexpr int c_nTargets = 40;
	CRefusingAllocator::ms_nLive = 0;
	{
		long long Values[c_nTargets] = {};
		TCStrParse<CStrTraits_CStr, CRefusingAllocator> Parse("{0}:{20}:{39}:{}");
		for (auto &Value : Values)
			Parse.f_AddArgument(Value);
		EXPECT_EQ(Parse.f_GetArenaWordsUsed(), 63);     // 21 targets in the arena
		EXPECT_EQ(Parse.f_GetVectorLength(), 64u);      // 32, then 64
		EXPECT_EQ(CRefusingAllocator::ms_nLive, 19 + 1);
		mint nFields = 0;
		char const Input[] = "1:2:3:4";
		EXPECT_EQ(Parse.f_Parse(Input, nFields), Input + 7);
		EXPECT_EQ(nFields, 4);
		EXPECT_EQ(Values[0], 4);   // the sequential field after explicit ones takes target 0
		EXPECT_EQ(Values[20], 2);
		EXPECT_EQ(Values[39], 3);
	}
	EXPECT_EQ(CRefusingAllocator::ms_nLive, 0);
}

TEST(CStrParse, TargetLostToTheHeapEndsTheParse)
{
	CRefusingAllocator::ms_nLive = 0;
	{
		long long Values[23] = {};
		TCStrParse<CStrTraits_CStr, CRefusingAllocator> Parse("{20},{21},{22}");
		for (int i = 0; i < 21; ++i)
			Parse.f_AddArgument(Values[i]);
		CRefusingAllocator::ms_bRefuseTargets = true;
		Parse.f_AddArgument(Values[21]);   // the arena is full and the heap refuses
		CRefusingAllocator::ms_bRefuseTargets = false;
		Parse.f_AddArgument(Values[22]);   // keeps index 22
		EXPECT_EQ(Parse.f_GetTargetCount(), 23u);
		EXPECT_EQ(Parse.f_GetTarget(21), nullptr);
		mint nFields = 0;
		char const Input[] = "1,2,3";
		EXPECT_EQ(Parse.f_Parse(Input, nFields), Input + 2);
		EXPECT_EQ(nFields, 1);
		EXPECT_EQ(Values[20], 1);
		EXPECT_EQ(Values[22], 0);
	}
	EXPECT_EQ(CRefusingAllocator::ms_nLive, 0);
}

TEST(CStrParse, BaseFromAnotherTarget)
{
	struct CCase
	{
		char const *m_pPattern;
		long long m_Expected;
	};
	// Target 0 starts at 8 and target 1 at 16; the input is "17".
	CCase const Cases[] = {
		{"{0,nf*1}", 0x17},
		{"{0,nf*}", 017},    // "*" alone takes the next sequential target: target 0, base 8
		{"{0,nf*5}", 17},    // a missing target gives the default 10
		{"{0,nf*1,nb}", 1},  // a later option wins
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pPattern);
		long long Value = 8;
		long long Base = 16;
		CStrParse Parse(Case.m_pPattern);
		Parse.f_AddArgument(Value);
		Parse.f_AddArgument(Base);
		mint nFields = 0;
		Parse.f_Parse("17", nFields);
		EXPECT_EQ(nFields, 1);
		EXPECT_EQ(Value, Case.m_Expected);
	}
}
