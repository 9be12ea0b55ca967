#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <cstring>
#include <string>

#include "vel/format/format.h"

using namespace NVel;
using namespace NVel::NStr;

namespace
{
	using CFixed256 = TCStrImp_Fixed<char, 256>;
	using CFormat256 = TCFormat<CFixed256>;
	using CFormat17 = TCFormat<TCStrImp_Fixed<char, 17>>;
	using CFormat64 = TCFormat<TCStrImp_Fixed<char, 64>>;

	// A heap that counts, for the paths where the arena or the inline slots run out.
	struct CCountingHeap
	{
		static inline long ms_nLive = 0;
		static inline long ms_nAlloc = 0;
		static inline bool ms_bRefuse = false;

		static void *fs_Alloc(umint _Size) noexcept
		{
			if (ms_bRefuse)
				return nullptr;
			++ms_nLive;
			++ms_nAlloc;
			return HeapAlloc(GetProcessHeap(), 0, SIZE_T(_Size));
		}

		static void fs_Free(void *_pBlock) noexcept
		{
			--ms_nLive;
			HeapFree(GetProcessHeap(), 0, _pBlock);
		}
	};

	using CFormatHeaped = TCFormat<CFixed256, CCountingHeap>;

	template <typename t_CFormat>
	std::string fg_Render(t_CFormat &_Format)
	{
		auto Output = _Format.f_GetStr();
		EXPECT_TRUE(Output.f_CheckInvariants());
		EXPECT_EQ(Output.f_GetLen(), mint(strlen(Output.f_GetStr())));
		return Output.f_GetStr();
	}

	template <typename t_CValue>
	std::string fg_FormatOne(char const *_pPattern, t_CValue const &_Value)
	{
		CFormat256 Format(_pPattern);
		Format.f_AddArgument(_Value);
		return fg_Render(Format);
	}

	std::string fg_FormatText(char const *_pPattern, char const *_pText)
	{
		CFormat256 Format(_pPattern);
		Format.f_AddArgument(_pText);
		return fg_Render(Format);
	}
}

TEST(CFormatFixed, PlaceholdersWithTextAndIntegers)
{
	int Count = 42;
	long long Big = -9000000000LL;
	unsigned long long Huge = ~0ULL;
	CFixed256 Name("VirtualAlloc");
	CFormat256 Format("{} says {}, {} and {} ({}) {{}");
	Format.f_AddArgument("kernel32");
	Format.f_AddArgument(Count);
	Format.f_AddArgument(Big);
	Format.f_AddArgument(Huge);
	Format.f_AddArgument(Name);
	EXPECT_EQ(fg_Render(Format), "kernel32 says 42, -9000000000 and 18446744073709551615 (VirtualAlloc) {}");

	// Integers are read at rendering time; rendering twice gives the same text.
	Count = 7;
	EXPECT_EQ(fg_Render(Format), "kernel32 says 7, -9000000000 and 18446744073709551615 (VirtualAlloc) {}");
	EXPECT_EQ(fg_Render(Format), "kernel32 says 7, -9000000000 and 18446744073709551615 (VirtualAlloc) {}");
}

TEST(CFormatFixed, PlaceholderGrammar)
{
	int a = 10, b = 11, c = 12;
	struct CCase
	{
		char const *m_pPattern;
		int m_nArguments;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"{{x}}", 0, "{x}}"},
		{"a{}b{}", 1, "a10b###format var out of range###"},
		{"{1}{}{}", 3, "111011"},
		{"{5}", 2, "###format var out of range###"},
		{"{0,sj4}}", 1, "  10}"},
		{"{0 ,sj4}", 1, "  10"},
		{"x{0", 1, "x10"},
		{"x{", 1, "x"},
		{"{ 5}", 3, "10"},
		{"{*9}", 3, "###format var out of range###"},
		{"{18446744073709535292}", 1, "###format var parse error###"},   // wraps to -16324
		{"{18446744073709535291}", 1, "###format var out of range###"},  // wraps to another negative
		{"", 1, ""},
		{"plain text } only", 0, "plain text } only"},
	};
	for (CCase const &Case : Cases)
	{
		CFormat256 Format(Case.m_pPattern);
		int const *Values[] = {&a, &b, &c};
		for (int i = 0; i < Case.m_nArguments; ++i)
			Format.f_AddArgument(*Values[i]);
		EXPECT_EQ(fg_Render(Format), Case.m_pExpected) << Case.m_pPattern;
	}
}

TEST(CFormatFixed, SequentialIndexMovesPastFaults)
{
	int a = 1;
	CFormat256 Format("a{}b{}");
	Format.f_AddArgument(a);
	fg_Render(Format);
	EXPECT_EQ(Format.f_GetNextIndex(), 2);
}

TEST(CFormatFixed, IndirectIndex)
{
	int Zero = 0, One = 1, Minus = -1;
	char const *pText = "T";
	{
		CFormat256 Format("{*1}|{*}");
		Format.f_AddArgument(pText);   // 0
		Format.f_AddArgument(Zero);    // 1
		// {*1}: argument 1 holds 0 -> argument 0. {*}: the next sequential (0, a text reading as 0) -> argument 0.
		EXPECT_EQ(fg_Render(Format), "T|T");
	}
	{
		// {*} reads argument 0 (the value 1) and formats argument 1; {} then takes index 1, the next {} index 2.
		CFormat256 Format("{*}{}{}");
		Format.f_AddArgument(One);
		Format.f_AddArgument(pText);
		EXPECT_EQ(fg_Render(Format), "TT###format var out of range###");
	}
	{
		CFormat256 Format("{*0}");
		Format.f_AddArgument(Minus);   // negative: take the next sequential argument
		EXPECT_EQ(fg_Render(Format), "-1");
	}
}

TEST(CFormatFixed, FixedOutputIsCutSilently)
{
	int Value = 5;
	{
		CFormat17 Format("abcdefghijklmnopqrst{}");
		Format.f_AddArgument(Value);
		EXPECT_EQ(fg_Render(Format), "abcdefghijklmnop");
	}
	{
		CFormat17 Format("abcdefghijklmno{}{}xyz");
		Format.f_AddArgument(Value);
		Format.f_AddArgument(Value);
		EXPECT_EQ(fg_Render(Format), "abcdefghijklmno5");
	}
	{
		// Fault texts are cut unit by unit.
		CFormat17 Format("ab{}");
		EXPECT_EQ(fg_Render(Format), "ab###format var ");
	}
	{
		// A 16-digit value fills the 17-unit output exactly.
		unsigned long long Address = 0x0123456789ABCDEFULL;
		CFormat17 Format("{nfh,sf0,sj16}");
		Format.f_AddArgument(Address);
		EXPECT_EQ(fg_Render(Format), "0123456789abcdef");
	}
	{
		// 60 characters used of 63: the value's text keeps its beginning.
		unsigned long long Value64 = 0xFEDCBA9876543210ULL;
		CFormat64 Format("012345678901234567890123456789012345678901234567890123456789{nfh,sf0,sj16}");
		Format.f_AddArgument(Value64);
		EXPECT_EQ(fg_Render(Format), "012345678901234567890123456789012345678901234567890123456789fed");
	}
}

TEST(CFormatFixed, IntegerOptions)
{
	struct CCase
	{
		char const *m_pPattern;
		long long m_Value;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"{}", 0, "0"},
		{"{n+}", 0, "+0"},
		{"{nfh}", -255, "-ff"},
		{"{nfh,nc}", -255, "-FF"},
		{"{nc,nfh}", -255, "-FF"},
		{"{nfh,nc0}", -255, "-ff"},
		{"{nh}", 255, "ff"},
		{"{nfh,nfo}", 8, "10"},
		{"{ns,}", 1234567, "1,234,567"},
		{"{ns'}", 1234567, "1'234'567"},
		{"{nt46}", 1234567, "1.234.567"},
		{"{ns,,nt0}", 1234567, "1234567"},
		{"{ns,}", 999, "999"},
		{"{nf36}", 35, "z"},
		{"{nf1}", 10, "1010"},
		{"{nf}", 10, "1010"},
		{"{nf99}", 100, "2s"},
		{"{nb,ns_}", 255, "11_111_111"},
		{"{sj4,sf0}", -5, "00-5"},
		{"{sj3}", 123456, "456"},
		{"{l10,m3}", 5, "         5"},
		{"{sj6,a-2}", 5, "  5   "},
		{"{sj6,a-2}", -5, " -5   "},
		{"{sj2,sf0}", 7, "07"},
		{"{nq}", 3, "| format specifier unknown (NQ) |3"},
		{"{q}", 3, "| format specifier unknown (Q) |3"},
		{"{xy,nfh}", 255, "| format specifier unknown (XY) |ff"},
		{"{nfh, sf0,sj4}", 255, "  ff"},   // the option after ", " begins with a blank and is ignored
		{"{NFH,SF0,SJ8}", 255, "000000ff"},
		{"{m}", 12345, ""},
		{"{a+3}", 1, "1   "},
		{"{sj5,a-2,a+1}", 1, " 1   "},   // a+ keeps the left alignment of a- and takes its margin
		{"{sf}", 9, "9"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_FormatOne(Case.m_pPattern, Case.m_Value), Case.m_pExpected) << Case.m_pPattern << " " << Case.m_Value;
}

TEST(CFormatFixed, IntegerWidthsAndLimits)
{
	int MinInt = INT_MIN;
	long long MinLong = LLONG_MIN;
	unsigned long long Max = ~0ULL;
	unsigned char Byte = 255;
	unsigned int Seven = 7;
	unsigned int Code = 0x8007000E;
	EXPECT_EQ(fg_FormatOne("{}", MinInt), "-2147483648");
	EXPECT_EQ(fg_FormatOne("{}", MinLong), "-9223372036854775808");
	EXPECT_EQ(fg_FormatOne("{nfb}", Max), std::string(64, '1'));
	std::string Grouped = fg_FormatOne("{nfb,ns_}", Max);
	EXPECT_EQ(Grouped.size(), 64u + 21u);
	EXPECT_EQ(Grouped.substr(0, 2), "1_");
	EXPECT_EQ(fg_FormatOne("{}", Byte), "255");
	EXPECT_EQ(fg_FormatOne("{nfh,sj2,sf0}", Byte), "ff");
	EXPECT_EQ(fg_FormatOne("{n+}", Seven), "+7");
	EXPECT_EQ(fg_FormatOne("0x{nfh,sj8,sf0}", Code), "0x8007000e");

	// Pointers: 16 hexadecimal digits with leading zeros by default.
	int Dummy = 0;
	void *pNull = nullptr;
	{
		CFormat64 Format("{}|{nc}|{l0}|{sj8}");
		void *pAddress = reinterpret_cast<void *>(uintptr_t(0x1234abcd));
		(void)Dummy;
		Format.f_AddArgument(pAddress);
		Format.f_AddArgument(pAddress);
		Format.f_AddArgument(pAddress);
		Format.f_AddArgument(pAddress);
		EXPECT_EQ(fg_Render(Format), "000000001234abcd|000000001234ABCD|1234abcd|1234abcd");
		EXPECT_EQ(Format.f_GetArgumentFlags(0), uintptr_t(2));   // destructor flag, arena
	}
	{
		CFormat64 Format("{}");
		Format.f_AddArgument(pNull);
		EXPECT_EQ(fg_Render(Format), "0000000000000000");
	}
}

TEST(CFormatFixed, OptionNumbers)
{
	unsigned long long Value = 0xAB;
	int Width = 6;
	{
		// Width from argument 1.
		CFormat256 Format("0x{nfh,sj*1,sf0}");
		Format.f_AddArgument(Value);
		Format.f_AddArgument(Width);
		EXPECT_EQ(fg_Render(Format), "0x0000ab");
	}
	{
		// "*" takes the argument after the one being formatted, and moves the sequential index past it.
		CFormat256 Format("{nfh,sf0,sj*}|{}");
		Format.f_AddArgument(Value);
		Format.f_AddArgument(Width);
		Format.f_AddArgument(Width);
		EXPECT_EQ(fg_Render(Format), "0000ab|6");
	}
	{
		// A missing argument gives the default: width 0 and maximum length 0, so nothing is written.
		CFormat256 Format("[{sj*}]");
		Format.f_AddArgument(Value);
		EXPECT_EQ(fg_Render(Format), "[]");
		EXPECT_EQ(Format.f_GetNextIndex(), 2);
	}
	{
		// A text argument reads as a number.
		CFormat256 Format("{0,l*1}|");
		Format.f_AddArgument("ab");
		Format.f_AddArgument("6");
		EXPECT_EQ(fg_Render(Format), "    ab|");
	}
}

TEST(CFormatFixed, TextOptions)
{
	struct CCase
	{
		char const *m_pPattern;
		char const *m_pText;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"{cu}", "hello", "HELLO"},
		{"{cl}", "HeLLo", "hello"},
		{"{cc}", "hello world", "Hello world"},
		{"{cd}", "Hello World", "hello World"},
		{"{Cu}", "hello", "HELLO"},
		{"{cu,cl}", "HeLLo", "hello"},
		{"{cx}", "ab", "| format specifier unknown (CX) |ab"},
		{"{cu}", "\xE9lan", "\xC9LAN"},
		{"{cu}", "stra\xDF" "e", "STRA\xDF" "E"},
		{"{cl}", "\xD7", "\xF7"},
		{"{sj3}", "abcdef", "def"},
		{"{sj3,a-}", "abcdef", "abc"},
		{"{l6}", "abc", "   abc"},
		{"{l6,a-}", "abc", "abc   "},
		{"{l6,sf*}", "abc", "***abc"},
		{"{m2}", "abc", "bc"},
		{"{m2,a-}", "abc", "ab"},
		{"{l5,m2}", "abc", "  abc"},
		{"{sl10,sm5}", "abcdefg", "   abcdefg"},
		{"{cc,sj3}", "hello", "llo"},
		{"{l4}", "", "    "},
		{"{}", "", ""},
		{"{sj19,a-}", "text", "text               "},
		{"{sj4,a-8,a+8}", "abcdef", "        "},   // a maximum below the fills: fills only
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_FormatText(Case.m_pPattern, Case.m_pText), Case.m_pExpected) << Case.m_pPattern << " " << Case.m_pText;

	// Null C text: the empty text under every option.
	EXPECT_EQ(fg_FormatText("[{}]", nullptr), "[]");
	EXPECT_EQ(fg_FormatText("[{l3}]", nullptr), "[   ]");
	EXPECT_EQ(fg_FormatText("[{cu}]", nullptr), "[]");

	// Case conversion of a long text needs no heap and keeps every unit.
	std::string Long(600, 'a');
	std::string Rendered = fg_FormatText("{cu}", Long.c_str());
	EXPECT_EQ(Rendered, std::string(255, 'A'));
}

TEST(CFormatFixed, TextArgumentsKeepTheirEncoding)
{
	// A UTF-8 argument turns the Latin-1 output into UTF-8 first.
	CFixed256 Utf8("caf\xC3\xA9", EStrType_Unicode);
	{
		CFormat256 Format("\xE9t\xE9: {}");
		Format.f_AddArgument(Utf8);
		CFixed256 Output = Format.f_GetStr();
		EXPECT_EQ(Output.f_GetType(), EStrType_Unicode);
		EXPECT_STREQ(Output.f_GetStr(), "\xC3\xA9t\xC3\xA9: caf\xC3\xA9");
	}
	{
		// Literal Latin-1 text after a UTF-8 field is converted too.
		CFormat256 Format("{} \xE9");
		Format.f_AddArgument(Utf8);
		CFixed256 Output = Format.f_GetStr();
		EXPECT_STREQ(Output.f_GetStr(), "caf\xC3\xA9 \xC3\xA9");
	}
	{
		// An uncounted fixed string is counted once and keeps the count.
		CFixed256 Uncounted("abc");
		Uncounted.f_MarkUncounted();
		CFormat256 Format("{}");
		Format.f_AddArgument(Uncounted);
		EXPECT_EQ(fg_Render(Format), "abc");
		EXPECT_EQ(Uncounted.f_GetLengthWord() & mc_StrLengthMask, 3u);
	}
	// Raw and UTF-8 text is never case-converted.
	CFixed256 Raw("abc", EStrType_Raw);
	Raw.f_SetType(EStrType_Raw);
	EXPECT_EQ(fg_FormatOne("{cu}", Raw), "abc");
	EXPECT_EQ(fg_FormatOne("{cu}", Utf8), "caf\xC3\xA9");
}

TEST(CFormatFixed, WindowsErrorMessagePattern)
{
	CFixed256 ErrorText("The parameter is incorrect.", EStrType_Unicode);
	CFormat256 Format("Windows returned an error from VirtualAlloc: {}");
	Format.f_AddArgument(ErrorText);
	CFixed256 Message = Format.f_GetStr();
	EXPECT_STREQ(Message.f_GetStr(), "Windows returned an error from VirtualAlloc: The parameter is incorrect.");
	EXPECT_EQ(Message.f_GetType(), EStrType_Unicode);
}

TEST(CFormatFixed, ArenaAndInlineSlots)
{
	// Arguments beyond the 16 inline entries go to a vector on the tracked heap, and objects beyond the
	// arena too; only the rendered text stays inline. 21 integers use 63 of the 64 arena words.
	int Values[24];
	for (int i = 0; i < 24; ++i)
		Values[i] = i;
	{
		CFormat256 Format("{15}|{16}|{17}|{18}|{19}|{20}|{21}|{22}|{}");
		for (int i = 0; i < 23; ++i)
			Format.f_AddArgument(Values[i]);
		EXPECT_EQ(Format.f_GetArenaWordsUsed(), 63);
		EXPECT_EQ(Format.f_GetArgumentCount(), 23u);
		EXPECT_EQ(Format.f_GetVectorLength(), 32);
		EXPECT_EQ(Format.f_GetArgumentFlags(20), uintptr_t(0)); // the 21st in the arena
		EXPECT_EQ(Format.f_GetArgumentFlags(21), uintptr_t(1)); // the 22nd on the heap
		EXPECT_EQ(fg_Render(Format), "15|16|17|18|19|20|21|22|0");
	}
	{
		// The same in the 17-unit and the wide outputs.
		CFormat17 Format("{16}{20}");
		for (int i = 0; i < 21; ++i)
			Format.f_AddArgument(Values[i]);
		EXPECT_EQ(fg_Render(Format), "1620");
		unsigned long long Wide[18];
		TCFormat<TCStrImp_Fixed<wchar_t, 128>> WideFormat(L"{17}");
		for (int i = 0; i < 18; ++i)
		{
			Wide[i] = umint(i);
			WideFormat.f_AddArgument(Wide[i]);
		}
		EXPECT_EQ(std::wstring(WideFormat.f_GetStr().f_GetStr()), L"17");
	}
	{
		// 16 C texts fill the arena exactly.
		CFormat256 Format("{15}");
		for (int i = 0; i < 16; ++i)
			Format.f_AddArgument("t");
		EXPECT_EQ(Format.f_GetArenaWordsUsed(), 64);
	}
}

TEST(CFormatFixed, SpillToAHeapWhenTheFormatHasOne)
{
	int Values[40];
	for (int i = 0; i < 40; ++i)
		Values[i] = i;
	CCountingHeap::ms_nLive = 0;
	CCountingHeap::ms_nAlloc = 0;
	{
		CFormatHeaped Format("{16}|{21}|{32}|{33}");
		for (int i = 0; i < 16; ++i)
			Format.f_AddArgument(Values[i]);
		EXPECT_EQ(Format.f_GetVectorLength(), 0);
		Format.f_AddArgument(Values[16]);
		EXPECT_EQ(Format.f_GetVectorLength(), 32);   // created at 2 x 16, inline entries copied
		for (int i = 17; i < 34; ++i)
			Format.f_AddArgument(Values[i]);
		EXPECT_EQ(Format.f_GetVectorLength(), 64);
		EXPECT_EQ(Format.f_GetArgumentFlags(20), uintptr_t(0));
		EXPECT_EQ(Format.f_GetArgumentFlags(21), uintptr_t(1));   // heap bit
		EXPECT_EQ(fg_Render(Format), "16|21|32|33");
		EXPECT_GT(CCountingHeap::ms_nLive, 0);
	}
	EXPECT_EQ(CCountingHeap::ms_nLive, 0);

	// A refused argument keeps its index; the ones after it keep theirs.
	{
		CFormatHeaped Format("{20}|{21}|{22}");
		for (int i = 0; i < 21; ++i)
			Format.f_AddArgument(Values[i]);
		CCountingHeap::ms_bRefuse = true;
		Format.f_AddArgument(Values[21]);
		CCountingHeap::ms_bRefuse = false;
		Format.f_AddArgument(Values[22]);
		EXPECT_EQ(fg_Render(Format), "20|###format var out of range###|22");
	}
	EXPECT_EQ(CCountingHeap::ms_nLive, 0);
}

TEST(CFormatFixed, WideOutput)
{
	unsigned long long Key = 0x1F;
	unsigned long long Width = 16;
	TCFormat<TCStrImp_Fixed<wchar_t, 128>> Format(L"VelAssertAtom{nh,sf0,sj*1}");
	Format.f_AddArgument(Key);
	Format.f_AddArgument(Width);
	TCStrImp_Fixed<wchar_t, 128> Output = Format.f_GetStr();
	EXPECT_EQ(std::wstring(Output.f_GetStr()), L"VelAssertAtom000000000000001f");

	unsigned long Locale = 1033;
	TCFormat<TCStrImp_Fixed<wchar_t, 16>> Short(L"{}{}{}{}");
	Short.f_AddArgument(Locale);
	Short.f_AddArgument(Locale);
	Short.f_AddArgument(Locale);
	Short.f_AddArgument(Locale);
	EXPECT_EQ(std::wstring(Short.f_GetStr().f_GetStr()), L"103310331033103");
}

TEST(CFormatFixed, WideOptionLettersKeepAllTheirBits)
{
	// Only a-z and 0xE0-0xFF fold; a letter above 0xFF is an unknown option, reported as written,
	// never its low byte taken for another letter.
	unsigned long long Value = 5;
	struct CCase
	{
		wchar_t const *m_pPattern;
		wchar_t const *m_pExpected;
	};
	CCase const Cases[] = {
		{L"{nb}", L"101"},
		{L"{n\u0142}", L"| format specifier unknown (N\u0142) |5"},
		{L"{\u0142q}", L"| format specifier unknown (\u0142Q) |5"},
		{L"{\u0142}", L"| format specifier unknown (\u0142) |5"},
		{L"{\u014C8}", L"| format specifier unknown (\u014C) |5"}, // not taken for L8
		{L"{n\u00E8}", L"| format specifier unknown (N\u00C8) |5"},
	};
	for (CCase const &Case : Cases)
	{
		TCFormat<TCStrImp_Fixed<wchar_t, 128>> Format(Case.m_pPattern);
		Format.f_AddArgument(Value);
		EXPECT_EQ(std::wstring(Format.f_GetStr().f_GetStr()), Case.m_pExpected);
	}
}

TEST(CFormatFixed, LoggerKeyNameIn17Units)
{
	int Dummy = 0;
	unsigned long long Address = reinterpret_cast<uintptr_t>(&Dummy);
	long long Sixteen = 16;
	CFormat17 Format("{nh,sf0,sj*1}");
	Format.f_AddArgument(Address);
	Format.f_AddArgument(Sixteen);
	std::string Text = fg_Render(Format);
	EXPECT_EQ(Text.size(), 16u);
	char Expected[32];
	snprintf(Expected, sizeof(Expected), "%016llx", Address);
	EXPECT_EQ(Text, Expected);
}
