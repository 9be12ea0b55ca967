/*
 * Renders format patterns with run-time arguments and compares the text, its encoding and the heap
 * use with what is expected. A shared table pairs patterns with functions that add arguments
 * through an abstract sink, so one row drives the tracked, non-tracked and fixed outputs alike.
 * The later tests build their own format objects for null results, strings with two owners, mixed
 * encodings, odd margins, wide text and growth. Values that a format reads at rendering must
 * outlive it, which is why arguments are named variables or constants. Two small heaps with static
 * counters show that blocks are given back, also after a growth that throws.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "vel/format/format.h"

using namespace NVel;
using namespace NVel::NStr;

namespace
{
	using CFormatDynamic = TCFormat<CStrTraits_CStr>;
	using CFormatNonTracked = TCFormat<CStrTraits_CStrNonTracked>;
	using CFormatFixed256 = TCFormat<TCStrImp_Fixed<char, 256>>;
	using CFormatFixed17 = TCFormat<TCStrImp_Fixed<char, 17>>;

	// One table feeds every output: the adders are reached through this interface.
	struct CArgumentSink
	{
		// Numbers travel by const reference through the sink, because the format reads them at
		// rendering, after the adding function has returned. Passing a temporary here would leave
		// the argument pointing at a dead value.
		virtual void f_Add(int const &_Value) = 0;
		virtual void f_Add(long long const &_Value) = 0;
		virtual void f_Add(unsigned long long const &_Value) = 0;
		virtual void f_Add(double const &_Value) = 0;
		// The table also passes a null pointer here, which has to render as empty text: "[{l3}]"
		// gives three blanks between the brackets.
		virtual void f_Add(char const *_pText) = 0;
		// The length takes precedence over the terminator, so "abcdef" with 3 prints "abc"; a
		// length of -1 prints nothing.
		virtual void f_Add(char const *_pText, mint _Length) = 0;
		// Rows cast to void * explicitly, since a bare nullptr would fit the text overload equally
		// well and the call would be ambiguous.
		virtual void f_Add(void *_pPointer) = 0;
		virtual void f_Add(CStr const &_String) = 0;

	protected:
		// Protected and not virtual: a sink can't be deleted through this interface, so the
		// concrete class needs no virtual destructor.
		~CArgumentSink() = default;
	};

	// Binds the interface to one format type. The overload is picked in the table by the static
	// type of the value, and each override repeats that choice on f_AddArgument, so the three
	// outputs receive identical argument types.
	template <typename t_CFormat>
	struct TCArgumentSink final : CArgumentSink
	{
		explicit TCArgumentSink(t_CFormat &_Format)
			: m_Format(_Format)
		{
		}
		void f_Add(int const &_Value) override { m_Format.f_AddArgument(_Value); }
		void f_Add(long long const &_Value) override { m_Format.f_AddArgument(_Value); }
		void f_Add(unsigned long long const &_Value) override { m_Format.f_AddArgument(_Value); }
		void f_Add(double const &_Value) override { m_Format.f_AddArgument(_Value); }
		void f_Add(char const *_pText) override { m_Format.f_AddArgument(_pText); }
		void f_Add(char const *_pText, mint _Length) override { m_Format.f_AddArgument(_pText, _Length); }
		void f_Add(void *_pPointer) override { m_Format.f_AddArgument(_pPointer); }
		void f_Add(CStr const &_String) override { m_Format.f_AddArgument(_String); }
		// Not owned; the format must outlive the sink, as it does in fg_Render, where it is
		// declared first.
		t_CFormat &m_Format;
	};

	// One row of the table. It holds no output type, which lets fg_Render instantiate it for
	// several formats.
	struct CCase
	{
		char const *m_pPattern;
		// A plain function pointer, so only lambdas without captures convert to it. That is why
		// the rows use namespace-scope constants. It is called once for each format built from the
		// row.
		void (*m_fAdd)(CArgumentSink &_Sink);
		char const *m_pExpected;
	};

	// Values live for the whole run: integers and strings are read at rendering.
	int const gc_Zero = 0;
	int const gc_Seven = 7;
	int const gc_Ten = 10;
	int const gc_Eleven = 11;
	int const gc_Twelve = 12;
	int const gc_Sixteen = 16;
	int const gc_Minus5 = -5;
	int const gc_Minus255 = -255;
	int const gc_Million = 1234567;
	int const gc_Five = 5;
	int const gc_Eight = 8;
	// Its magnitude, 2^63, does not fit a signed 64-bit value. The rows that print it,
	// "-8000000000000000" in hexadecimal among them, would fail if the sign were removed by a
	// plain signed negation.
	long long const gc_Int64Min = LLONG_MIN;
	// Three hexadecimal digits, so a width of 16 must add thirteen zeros.
	unsigned long long const gc_Key = 0xABC;
	// Gives 64 binary digits. Grouped by three they need 21 separators and leave one digit in
	// front, hence the expected "1_111_...".
	unsigned long long const gc_Max64 = ~0ULL;
	// Exactly representable in binary, so the expected "1.5" does not depend on rounding.
	double const gc_OneHalf = 1.5;
	CStr const &fg_Dynamic()
	{
		// A function-local static is built on the first call and lives until the program ends. A
		// string local to the table's lambda would be gone before the rendering reads it.
		static CStr const s_Text("dyn");
		return s_Text;
	}

	// Stands in for rows without arguments, because fg_Render calls m_fAdd without a null check.
	void fg_NoArgs(CArgumentSink &)
	{
	}

	// Rows worth tracing: "{1}{}{}" gives 11, 10, 11, because an explicit index does not move the
	// sequential one. "{m2}" keeps the end of "abc" and "{m2,a-}" its beginning. With "{sj6,a-2}"
	// the digit of 5 and of -5 stands in the same column, the sign taking a place in the margin.
	// "{sj*}" finds no further argument, so width and maximum become 0 and the text vanishes.
	// "{xpr(8-3-2)}" is 3 because it runs left to right. Literals such as "\xDF" "e" are split,
	// since "e" would otherwise extend the hexadecimal escape.
	CCase const gc_Cases[] = {
		// Grammar
		{"{{x}}", fg_NoArgs, "{x}}"},
		{"a{}b{}", [](CArgumentSink &_S) { _S.f_Add(gc_Seven); }, "a7b###format var out of range###"},
		{"{1}{}{}", [](CArgumentSink &_S) { _S.f_Add(gc_Ten); _S.f_Add(gc_Eleven); _S.f_Add(gc_Twelve); }, "111011"},
		{"x{", fg_NoArgs, "x"},
		{"x{0", [](CArgumentSink &_S) { _S.f_Add(gc_Seven); }, "x7"},
		{"{5}", [](CArgumentSink &_S) { _S.f_Add(gc_Seven); _S.f_Add(gc_Ten); }, "###format var out of range###"},
		{"{*1}", [](CArgumentSink &_S) { _S.f_Add(gc_Seven); _S.f_Add(gc_Zero); }, "7"},
		{"{0,sj4}}", [](CArgumentSink &_S) { _S.f_Add("ab"); }, "  ab}"},
		{"", fg_NoArgs, ""},
		// Common options and unknown ones
		{"{0,sj4}", [](CArgumentSink &_S) { _S.f_Add("ab"); }, "  ab"},
		{"{q}", [](CArgumentSink &_S) { _S.f_Add(gc_Five); }, "| format specifier unknown (Q) |5"},
		{"{xy,nfh}", [](CArgumentSink &_S) { _S.f_Add(gc_Minus255); }, "| format specifier unknown (XY) |-ff"},
		{"{m2,a-}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "ab"},
		{"{m2}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "bc"},
		{"{m}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, ""},
		{"{l5,m2}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "  abc"},
		{"{sl10,sm5}", [](CArgumentSink &_S) { _S.f_Add("abcdefg"); }, "   abcdefg"},
		{"{l6,sf*}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "***abc"},
		{"{sf}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "abc"},
		{"{sj19,a-}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "abc                "},
		{"{a+3}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "abc   "},
		{"{sj6,a-2,m3}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "   "},
		{"{sj*}|", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "|"},
		{"{0,l*1}", [](CArgumentSink &_S) { _S.f_Add("abc"); _S.f_Add("6"); }, "   abc"},
		{"{nfh, sf0,sj4}", [](CArgumentSink &_S) { _S.f_Add(gc_Ten); }, "   a"},
		// The logger's key name: 16 hexadecimal digits, the width from argument 1
		{"{nfh,sf0,sj*1}", [](CArgumentSink &_S) { _S.f_Add(gc_Key); _S.f_Add(gc_Sixteen); }, "0000000000000abc"},
		{"{nh,sf0,sj*1}", [](CArgumentSink &_S) { _S.f_Add(gc_Key); _S.f_Add(gc_Sixteen); }, "0000000000000abc"},
		// Integers
		{"{nfh}", [](CArgumentSink &_S) { _S.f_Add(gc_Minus255); }, "-ff"},
		{"{nfh,nc}", [](CArgumentSink &_S) { _S.f_Add(gc_Minus255); }, "-FF"},
		{"{nc,nfh,nc0}", [](CArgumentSink &_S) { _S.f_Add(gc_Minus255); }, "-ff"},
		{"{ns,}", [](CArgumentSink &_S) { _S.f_Add(gc_Million); }, "1,234,567"},
		{"{ns'}", [](CArgumentSink &_S) { _S.f_Add(gc_Million); }, "1'234'567"},
		{"{nt46}", [](CArgumentSink &_S) { _S.f_Add(gc_Million); }, "1.234.567"},
		{"{ns,,nt0}", [](CArgumentSink &_S) { _S.f_Add(gc_Million); }, "1234567"},
		{"{nf1}", [](CArgumentSink &_S) { _S.f_Add(gc_Ten); }, "1010"},
		{"{nf}", [](CArgumentSink &_S) { _S.f_Add(gc_Ten); }, "1010"},
		{"{nf36}", [](CArgumentSink &_S) { _S.f_Add(gc_Ten); }, "a"},
		{"{nfo}", [](CArgumentSink &_S) { _S.f_Add(gc_Ten); }, "12"},
		{"{nfb,ns_}", [](CArgumentSink &_S) { _S.f_Add(gc_Max64); },
			"1_111_111_111_111_111_111_111_111_111_111_111_111_111_111_111_111_111_111_111_111_111"},
		{"{n+}", [](CArgumentSink &_S) { _S.f_Add(gc_Zero); }, "+0"},
		{"{nq}", [](CArgumentSink &_S) { _S.f_Add(gc_Five); }, "| format specifier unknown (NQ) |5"},
		{"{sj4,sf0}", [](CArgumentSink &_S) { _S.f_Add(gc_Minus5); }, "00-5"},
		{"{sj6,a-2}", [](CArgumentSink &_S) { _S.f_Add(gc_Five); }, "  5   "},
		{"{sj6,a-2}", [](CArgumentSink &_S) { _S.f_Add(gc_Minus5); }, " -5   "},
		{"{l10,m3}", [](CArgumentSink &_S) { _S.f_Add(gc_Five); }, "         5"},
		{"{}", [](CArgumentSink &_S) { _S.f_Add(gc_Int64Min); }, "-9223372036854775808"},
		{"{nfh}", [](CArgumentSink &_S) { _S.f_Add(gc_Int64Min); }, "-8000000000000000"},
		// Pointers
		{"{}", [](CArgumentSink &_S) { _S.f_Add(reinterpret_cast<void *>(uintptr_t(0x1234))); }, "0000000000001234"},
		{"{nc}", [](CArgumentSink &_S) { _S.f_Add(reinterpret_cast<void *>(uintptr_t(0xabc))); }, "0000000000000ABC"},
		{"{l0}", [](CArgumentSink &_S) { _S.f_Add(reinterpret_cast<void *>(uintptr_t(0x1234))); }, "1234"},
		{"{sj8}", [](CArgumentSink &_S) { _S.f_Add(reinterpret_cast<void *>(uintptr_t(0x123456789ULL))); }, "23456789"},
		{"{}", [](CArgumentSink &_S) { _S.f_Add(static_cast<void *>(nullptr)); }, "0000000000000000"},
		// XPR: evaluation order, faults, and no processor trap for the quotients that have none
		{"{xpr(8-3-2)}", [](CArgumentSink &_S) { _S.f_Add(gc_Zero); }, "3"},
		{"{xpr(2+3*4)}", [](CArgumentSink &_S) { _S.f_Add(gc_Zero); }, "14"},
		{"{xpr(-7/2)}", [](CArgumentSink &_S) { _S.f_Add(gc_Zero); }, "-3"},
		{"{xpr(1+)}", [](CArgumentSink &_S) { _S.f_Add(gc_Zero); }, "| Operator without second argument |0"},
		{"{xpr(1/0)}", [](CArgumentSink &_S) { _S.f_Add(gc_Zero); }, "| Division by zero |0"},
		{"{xpr($%0)}", [](CArgumentSink &_S) { _S.f_Add(gc_Int64Min); }, "| Division by zero |0"},
		{"{xpr($/-1)}", [](CArgumentSink &_S) { _S.f_Add(gc_Int64Min); }, "-9223372036854775808"},
		{"{xpr($%-1)}", [](CArgumentSink &_S) { _S.f_Add(gc_Int64Min); }, "0"},
		// Texts of every kind
		{"{cu}", [](CArgumentSink &_S) { _S.f_Add("hello"); }, "HELLO"},
		{"{cc,sj3}", [](CArgumentSink &_S) { _S.f_Add("hello"); }, "llo"},
		{"{cx}", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "| format specifier unknown (CX) |abc"},
		{"{Cu}{0,cU}{0,cu,cl}", [](CArgumentSink &_S) { _S.f_Add("HeLLo"); }, "HELLOHELLOhello"},
		{"{cd}", [](CArgumentSink &_S) { _S.f_Add("Hello World"); }, "hello World"},
		{"{cu}|{0,cl}", [](CArgumentSink &_S) { _S.f_Add("stra\xDF" "e \xE9lan \xF7"); }, "STRA\xDF" "E \xC9LAN \xD7|stra\xFF" "e \xE9lan \xF7"},
		{"{sj3}|{0,sj3,a-}|{0,l6,a-}|", [](CArgumentSink &_S) { _S.f_Add("abcdef"); }, "def|abc|abcdef|"},
		{"{l6,a-}|{0,a-2,a+3,sj8}|", [](CArgumentSink &_S) { _S.f_Add("abc"); }, "abc   |   abc  |"},
		{"[{l3}]", [](CArgumentSink &_S) { _S.f_Add(static_cast<char const *>(nullptr)); }, "[   ]"},
		{"[{}|{l4}]", [](CArgumentSink &_S) { _S.f_Add("abcdef", 3); _S.f_Add("abcdef", 3); }, "[abc| abc]"},
		{"[{}]", [](CArgumentSink &_S) { _S.f_Add("abc", -1); }, "[]"},
		{"<{0,cu}{0}{0,l5}>", [](CArgumentSink &_S) { _S.f_Add(fg_Dynamic()); }, "<DYNdyn  dyn>"},
		{"{xpr($+8),nfh}", [](CArgumentSink &_S) { _S.f_Add(gc_Eight); }, "10"},
		// Floating point
		{"{} {n+}", [](CArgumentSink &_S) { _S.f_Add(gc_OneHalf); _S.f_Add(gc_OneHalf); }, "1.5 +1.5"},
	};

	// Builds a fresh format for the row, adds its arguments and renders twice, so that state left
	// by the first rendering, such as the sequential index, would show up as a difference. The
	// result is copied into a std::string, so the caller can compare any output type in the same
	// way.
	template <typename t_CFormat>
	std::string fg_Render(CCase const &_Case)
	{
		t_CFormat Format(_Case.m_pPattern);
		TCArgumentSink<t_CFormat> Sink(Format);
		_Case.m_fAdd(Sink);
		// The type follows the format: a dynamic string, tracked or not, or the fixed buffer
		// itself. The f_GetStr of that string then gives its C text.
		auto Output = Format.f_GetStr();
		EXPECT_TRUE(Output.f_CheckInvariants()) << _Case.m_pPattern;
		// A second rendering of the same object gives the same text.
		auto Again = Format.f_GetStr();
		EXPECT_STREQ(Again.f_GetStr(), Output.f_GetStr()) << _Case.m_pPattern;
		return Output.f_GetStr();
	}
}

// One table through the tracked and non-tracked dynamic outputs and the fixed output: the same text.
TEST(CFormatDynamic, SameTextInEveryOutput)
{
	for (CCase const &Case : gc_Cases)
	{
		EXPECT_EQ(fg_Render<CFormatDynamic>(Case), Case.m_pExpected) << "tracked: " << Case.m_pPattern;
		EXPECT_EQ(fg_Render<CFormatNonTracked>(Case), Case.m_pExpected) << "non-tracked: " << Case.m_pPattern;
		// This output has room for 255 characters and a terminator and cuts what does not fit, so
		// a new row must expect no more than that. The longest one now, the grouped binary number,
		// takes 85.
		EXPECT_EQ(fg_Render<CFormatFixed256>(Case), Case.m_pExpected) << "fixed: " << Case.m_pPattern;
	}
}

// Three ways to write nothing: an empty pattern, an empty argument and a maximum length of 0. The
// result must hold no block at all, rather than a block with an empty text.
TEST(CFormatDynamic, NothingWrittenGivesTheNullString)
{
	CStr Empty;
	for (char const *pPattern : {"", "{}", "{m0}"})
	{
		CFormatDynamic Format(pPattern);
		Format.f_AddArgument(Empty);
		CStr Output = Format.f_GetStr();
		EXPECT_EQ(Output.f_GetBlock(), nullptr) << pPattern;
		// Starts with text so that f_FormatInto has something to replace; a null block afterwards
		// shows that neither the old text nor its block is kept.
		CStrNonTracked Reused("old text");
		CFormatNonTracked NonTracked(pPattern);
		NonTracked.f_AddArgument("");
		NonTracked.f_FormatInto(Reused);
		EXPECT_EQ(Reused.f_GetBlock(), nullptr) << pPattern;
	}
}

// Original and Shared start out with the same text, and writing through one must not show in the
// other. The format is reused throughout, so the expected text changes from v=42 to v=7 with the
// variable.
TEST(CFormatDynamic, RenderingIntoASharedStringLeavesTheOtherOwner)
{
	CStr Original("keep me");
	CStr Shared(Original);
	int Value = 42;
	CFormatDynamic Format("v={}");
	Format.f_AddArgument(Value);
	Format.f_FormatInto(Shared);
	EXPECT_STREQ(Shared.f_GetStr(), "v=42");
	EXPECT_STREQ(Original.f_GetStr(), "keep me");

	// Appending keeps the text and writes after it; the other owner still sees its own.
	CStr Appended(Original);
	Value = 7;
	Format.f_FormatAppend(Appended);
	EXPECT_STREQ(Appended.f_GetStr(), "keep mev=7");
	EXPECT_STREQ(Original.f_GetStr(), "keep me");
	EXPECT_TRUE(Appended.f_CheckInvariants());

	// Appending to a string without text must work like a first write, with no old text to copy.
	CStr FromNothing;
	Format.f_FormatAppend(FromNothing);
	EXPECT_STREQ(FromNothing.f_GetStr(), "v=7");
}

// Checks where text changes encoding: once any part of the result is UTF-8, the bytes before and
// after it have to be UTF-8 as well, and the type of the string must say so.
TEST(CFormatDynamic, EncodingsMeetInUTF8)
{
	// A UTF-8 argument turns a Latin-1 output into UTF-8: the literal text before it is converted too,
	// and the literal after it is converted as it is written.
	CStr Utf8 = CStr::fs_FromText("\xC3\xA9", EStrType_Unicode);
	CFormatDynamic Format("\xE9 {} \xE9");
	Format.f_AddArgument(Utf8);
	CStr Output = Format.f_GetStr();
	EXPECT_STREQ(Output.f_GetStr(), "\xC3\xA9 \xC3\xA9 \xC3\xA9");
	EXPECT_EQ(Output.f_GetType(), EStrType_Unicode);

	// Widths count source units: a Latin-1 "é" counts 1, a UTF-8 one counts 2.
	CFormatDynamic Widths("{0,l3}|{1,l3}");
	Widths.f_AddArgument("\xE9");
	Widths.f_AddArgument(Utf8);
	// The inner f_GetStr returns a temporary string, which lives until the comparison is done, so
	// the pointer taken from it is still valid there.
	EXPECT_STREQ(Widths.f_GetStr().f_GetStr(), "  \xC3\xA9| \xC3\xA9");

	// Appending a Latin-1 rendering to a UTF-8 string converts the rendering.
	CStr Target = CStr::fs_FromText("\xC3\xA9", EStrType_Unicode);
	CFormatDynamic Append("\xE9{}");
	Append.f_AddArgument("\xE9");
	Append.f_FormatAppend(Target);
	EXPECT_STREQ(Target.f_GetStr(), "\xC3\xA9\xC3\xA9\xC3\xA9");
	EXPECT_EQ(Target.f_GetType(), EStrType_Unicode);

	// Text in the system code page appended to a string: an empty one counts as plain text, so the
	// rendering comes out in UTF-8 there too, as it does after "abc".
	struct CCase
	{
		char const *m_pPattern;
		// Null means that the target is a default-constructed string, as opposed to one holding
		// plain text.
		char const *m_pStart;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"\xE9", nullptr, "\xC3\xA9"},
		{"\xE9", "abc", "abc\xC3\xA9"},
		{"\xE9{}", nullptr, "\xC3\xA9\xC3\xA9"},
		{"\xE9{}", "abc", "abc\xC3\xA9\xC3\xA9"},
	};
	for (CCase const &Case : Cases)
	{
		CFormatDynamic Ansi(Case.m_pPattern, EStrType_Ansi);
		Ansi.f_AddArgument("\xE9");
		CStr Output = Case.m_pStart ? CStr(Case.m_pStart) : CStr();
		Ansi.f_FormatAppend(Output);
		// A null start is spelled out, because a std::string can't be joined with a null pointer.
		// The label is made up front for use by both checks.
		std::string Shown = std::string(Case.m_pPattern) + " onto " + (Case.m_pStart ? Case.m_pStart : "(empty)");
		EXPECT_STREQ(Output.f_GetStr(), Case.m_pExpected) << Shown;
		EXPECT_EQ(Output.f_GetType(), EStrType_Unicode) << Shown;
	}
}

TEST(CFormatDynamic, MarginFromANonNumber)
{
	// A margin read from NaN or an infinity (-2^63) is bounded: it counts as no margin, never as a fill
	// of 2^63 units.
	int Value = 5;
	// The last value is finite but far outside the 64-bit range, so testing for NaN and infinity
	// alone would not cover it.
	double const Odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
		-std::numeric_limits<double>::infinity(), -1e300};
	for (double const &Margin : Odd)
	{
		struct CCase
		{
			char const *m_pPattern;
			char const *m_pExpected;
		};
		// The margin is dropped but the alignment is not: with l6 the five blanks stand before the
		// 5 for a+ and after it for a-.
		CCase const Cases[] = {{"[{0,a+*1}]", "[5]"}, {"[{0,a-*1}]", "[5]"}, {"[{0,l6,a+*1}]", "[     5]"}, {"[{0,l6,a-*1}]", "[5     ]"}};
		for (CCase const &Case : Cases)
		{
			CFormatDynamic Format(Case.m_pPattern);
			Format.f_AddArgument(Value);
			Format.f_AddArgument(Margin);
			std::string Text;
			// An oversized fill would end in an exception. Catching it turns it into a mismatch
			// for this row, and the remaining rows still run.
			try
			{
				Text = Format.f_GetStr().f_GetStr();
			}
			catch (...)
			{
				Text = "<thrown>";
			}
			EXPECT_EQ(Text, Case.m_pExpected) << Case.m_pPattern << " with " << Margin;
		}
	}
}

// Adds 16-bit text to outputs of 8-bit units, where it has to arrive as UTF-8.
TEST(CFormatDynamic, WideTextArguments)
{
	CWStr Wide(L"h\x00E9llo");
	CWStr Latin(L"\x00E9lan");
	CWStr Greek(L"\x03B1\x03B2");
	wchar_t const *pWideText = L"abc";
	// Argument 1 shows that cu reaches beyond ASCII, turning U+00E9 into U+00C9, while the Greek
	// letters of argument 2 come out unchanged.
	CFormatDynamic Format("{}|{1,cu}|{2,cu}|{3,l5}|{4}");
	Format.f_AddArgument(Wide);
	Format.f_AddArgument(Latin);
	Format.f_AddArgument(Greek);
	Format.f_AddArgument(pWideText);
	Format.f_AddArgument(pWideText, 2);
	CStr Output = Format.f_GetStr();
	EXPECT_STREQ(Output.f_GetStr(), "h\xC3\xA9llo|\xC3\x89LAN|\xCE\xB1\xCE\xB2|  abc|ab");
	EXPECT_EQ(Output.f_GetType(), EStrType_Unicode);

	CWStrNonTracked WideNonTracked(L"x\x00E9");
	// The width counts the 16-bit units of the source: two units leave two blanks. Counting the
	// three bytes of the UTF-8 result would leave only one.
	CFormatNonTracked NonTracked("[{sj4}]");
	NonTracked.f_AddArgument(WideNonTracked);
	EXPECT_STREQ(NonTracked.f_GetStr().f_GetStr(), "[  x\xC3\xA9]");

	// The value operations and the visitor read 16-bit text too.
	CWStr Number(L"0x1F");
	CFormatDynamic Indirect("{0,l*1}");
	Indirect.f_AddArgument("z");
	Indirect.f_AddArgument(Number);
	EXPECT_EQ(std::string(Indirect.f_GetStr().f_GetStr()), std::string(30, ' ') + "z");
	// Records what an argument hands to a visitor. The text is copied, so the checks after the
	// visit don't depend on how long the pointer stays valid.
	struct CVisitor final : CStrFormatVisitor
	{
		std::string m_Text;
		// Starts with a type other than the expected one, so the check below fails if the visitor
		// is not called.
		EStrType m_Type = EStrType_Raw;
		mint f_VisitText(char const *_pText, EStrType _Type) override
		{
			m_Text = _pText;
			m_Type = _Type;
			return 1;
		}
	} Visitor;
	// The 1 is the return value of f_VisitText, passed back through f_Visit.
	EXPECT_EQ(Format.f_GetArgument(0)->f_Visit(Visitor), 1);
	EXPECT_EQ(Visitor.m_Text, "h\xC3\xA9llo");
	EXPECT_EQ(Visitor.m_Type, EStrType_Unicode);
}

// Neither the integer nor the string is captured when it is added: after both variables change,
// the same format object renders the new values.
TEST(CFormatDynamic, ArgumentsAreReadAtRendering)
{
	int Value = 1;
	CStr Text("before");
	CFormatDynamic Format("{} {}");
	Format.f_AddArgument(Value);
	Format.f_AddArgument(Text);
	EXPECT_STREQ(Format.f_GetStr().f_GetStr(), "1 before");
	Value = 2;
	Text = "after";
	EXPECT_STREQ(Format.f_GetStr().f_GetStr(), "2 after");
}

TEST(CFormatDynamic, LongOutputsGrow)
{
	std::string Long(5000, 'x');
	// The output comes to 8014 characters: 5002 for the first field with its brackets, 3000 for
	// the padded "y" and 12 for the last part. That last field keeps 10 of the 5000 characters.
	CFormatDynamic Format("<{}>{l3000}<{0,sj10}>");
	Format.f_AddArgument(Long.c_str());
	Format.f_AddArgument("y");
	CStr Output = Format.f_GetStr();
	std::string Expected = "<" + Long + ">" + std::string(2999, ' ') + "y<xxxxxxxxxx>";
	EXPECT_EQ(std::string(Output.f_GetStr()), Expected);
	EXPECT_EQ(Output.f_GetLen(), mint(Expected.size()));
	EXPECT_TRUE(Output.f_CheckInvariants());

	// A case-converted text longer than any scratch window prints in full.
	std::string Lower(600, 'q');
	// The second field capitalises the first letter and then keeps the last three, so the capital
	// falls outside and "qqq" remains. Cutting before converting would give "Qqq".
	CFormatDynamic Upper("{cu}{0,cc,m3}");
	Upper.f_AddArgument(Lower.c_str());
	EXPECT_EQ(std::string(Upper.f_GetStr().f_GetStr()), std::string(600, 'Q') + "qqq");
}

namespace
{
	// Counts the format object's own blocks (argument objects past the arena, the argument vector).
	struct CCountingHeap
	{
		// Goes up in fs_Alloc and down in fs_Free, so zero after a format is destroyed means that
		// its blocks have all come back.
		static inline long ms_nLive = 0;
		static inline long ms_nAlloc = 0;

		static void *fs_Alloc(umint _Size) noexcept
		{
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
}

// Past 16 arguments the table moves to the vector, past the arena the objects go to the heap; a
// dynamic output's format has a heap, so every argument renders and every block is given back.
TEST(CFormatDynamic, ManyArgumentsUseTheHeap)
{
	// Filled in the block below and read again by the two formats after it, so the values have to
	// outlive that block.
	static int s_Values[40];
	std::string Expected;
	std::string Pattern;
	{
		// The pattern is empty because this object is only inspected, not rendered. The enclosing
		// block ends its life before the live count is checked.
		TCFormat<CStrTraits_CStr, CCountingHeap> Format("");
		for (int i = 0; i < 40; ++i)
		{
			s_Values[i] = i * 3;
			Format.f_AddArgument(s_Values[i]);
			Expected += std::to_string(i * 3) + ",";
		}
		// The table starts with 16 inline entries, moves to a vector of 32 with the 17th argument
		// and doubles to 64 with the 33rd.
		EXPECT_EQ(Format.f_GetVectorLength(), 64);
		EXPECT_EQ(Format.f_GetArgumentFlags(20) & 1, 0u);
		// An integer argument takes three words of the 64-word arena, so 21 of them use 63 and the
		// one with index 21 is the first on the heap. Bit 1 of the flags marks it for freeing.
		EXPECT_EQ(Format.f_GetArgumentFlags(21) & 1, 1u);
		// That makes 20 blocks: one vector and 19 argument objects. The 32-entry vector must
		// already have been freed when the larger one replaced it, or the count would be 21.
		EXPECT_EQ(CCountingHeap::ms_nLive, 1 + (40 - 21) + 0L) << "vector + spilled objects";
	}
	EXPECT_EQ(CCountingHeap::ms_nLive, 0);

	for (int i = 0; i < 40; ++i)
		Pattern += "{},";
	CFormatDynamic Tracked(Pattern.c_str());
	CFormatNonTracked NonTracked(Pattern.c_str());
	for (int i = 0; i < 40; ++i)
	{
		Tracked.f_AddArgument(s_Values[i]);
		NonTracked.f_AddArgument(s_Values[i]);
	}
	EXPECT_EQ(std::string(Tracked.f_GetStr().f_GetStr()), Expected);
	EXPECT_EQ(std::string(NonTracked.f_GetStr().f_GetStr()), Expected);
}

namespace
{
	// A string heap that refuses blocks past a budget, to make an output's growth throw.
	struct CBudgetAllocator
	{
		// Limits the size of a single block, not the sum of them. The default refuses nothing. It
		// is static, so a test that lowers it has to raise it again for whatever allocates next.
		static inline umint ms_Budget = ~umint(0);
		static inline long ms_nLive = 0;

		static void *f_Alloc(umint &io_Size)
		{
			// Refuses before counting, so a failed request leaves ms_nLive as it was.
			if (io_Size > ms_Budget)
				throw std::bad_alloc();
			++ms_nLive;
			return HeapAlloc(GetProcessHeap(), 0, SIZE_T(io_Size));
		}
		static void f_Free(void *_pBlock) noexcept
		{
			// A null block was not counted by f_Alloc, so it must not lower the count either.
			if (!_pBlock)
				return;
			--ms_nLive;
			HeapFree(GetProcessHeap(), 0, _pBlock);
		}
		static void *f_Resize(void *_pBlock, umint &io_Size)
		{
			// Throws before the block is touched: the string still owns its old block and must
			// free it. A successful resize leaves the live count alone, as one block takes the
			// place of another.
			if (io_Size > ms_Budget)
				throw std::bad_alloc();
			return HeapReAlloc(GetProcessHeap(), 0, _pBlock, SIZE_T(io_Size));
		}
		static umint f_GetSize(void const *_pBlock) noexcept
		{
			return umint(HeapSize(GetProcessHeap(), 0, _pBlock));
		}
	};

	// Hands the allocator to TCStrTraits, so that the output string takes its blocks from the
	// budgeted heap.
	struct CBudgetParams
	{
		using CAllocator = CBudgetAllocator;
		static constexpr char const *mc_pName = "CBudgetParams";
		static constexpr umint fs_GetGranularity() noexcept
		{
			return 16;
		}
	};
}

// An output that cannot grow throws out of the rendering (no terminate), the string being built is
// released, and the format object stays usable.
TEST(CFormatDynamic, GrowthFailurePassesOut)
{
	using CBudgetTraits = TCStrTraits<char, CBudgetParams>;
	TCFormat<CBudgetTraits> Format("{} and {l2000}");
	Format.f_AddArgument("short");
	Format.f_AddArgument("x");
	// The second field alone needs 2000 characters, so the output can't be completed within a
	// block of 1024 bytes, although "short and " still fits.
	CBudgetAllocator::ms_Budget = 1024;
	EXPECT_THROW((void)Format.f_GetStr(), std::bad_alloc);
	// The throw passes through a half-built string, whose destructor has to give back the block it
	// already had.
	EXPECT_EQ(CBudgetAllocator::ms_nLive, 0);
	// Lifted before the next rendering, which uses the same format object and arguments as the one
	// that failed.
	CBudgetAllocator::ms_Budget = ~umint(0);
	auto Output = Format.f_GetStr();
	EXPECT_EQ(Output.f_GetLen(), mint(strlen("short and ") + 2000));
	// Assigning an empty string releases the text now, so the count can be checked while Output is
	// still in scope.
	Output = decltype(Output)();
	EXPECT_EQ(CBudgetAllocator::ms_nLive, 0);
}

// The 17-unit output keeps 16 characters and writes a UTF-8 character only whole.
TEST(CFormatDynamic, Fixed17KeepsWholeCharacters)
{
	struct CCase17
	{
		char const *m_pPattern;
		char const *m_pUtf8;
		char const *m_pExpected;
	};
	// Sixteen bytes are available. After 15 letters a two-byte character does not fit and is left
	// out whole; after 14 it fits exactly. Thirteen letters leave room for one three-byte
	// character of two, and of five four-byte characters four remain.
	static CCase17 const c_Cases[] = {
		{"abcdefghijklmnopqrst", "", "abcdefghijklmnop"},
		{"abcdefghijklmno{}", "\xC3\xA9", "abcdefghijklmno"},
		{"abcdefghijklmn{}", "\xC3\xA9", "abcdefghijklmn\xC3\xA9"},
		{"abcdefghijklm{}", "\xE2\x82\xAC\xE2\x82\xAC", "abcdefghijklm\xE2\x82\xAC"},
		{"{}", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
			"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
	};
	for (CCase17 const &Case : c_Cases)
	{
		CStr Utf8 = CStr::fs_FromText(Case.m_pUtf8, EStrType_Unicode);
		CFormatFixed17 Format(Case.m_pPattern);
		Format.f_AddArgument(Utf8);
		auto Output = Format.f_GetStr();
		EXPECT_STREQ(Output.f_GetStr(), Case.m_pExpected) << Case.m_pPattern;
		EXPECT_LE(Output.f_GetLen(), 16);
		EXPECT_TRUE(Output.f_CheckInvariants());
	}

	// More arguments than the arena holds: the ones past it come from the tracked heap.
	static long long s_Values[24];
	// The other values are zero, being static, so printing 7 proves that index 22 was read.
	s_Values[22] = 7;
	CFormatFixed17 Format("{22}");
	for (long long &Value : s_Values)
		Format.f_AddArgument(Value);
	// Exactly 1: the object is freed to the heap but needs no destructor call. At three words each
	// the arena holds 21 of these arguments, so index 22 lies past it.
	EXPECT_EQ(Format.f_GetArgumentFlags(22), 1u);
	EXPECT_STREQ(Format.f_GetStr().f_GetStr(), "7");
}

// The wide dynamic output: 16-bit pattern, engine texts and digits widened, 8-bit C text as UCS-2.
TEST(CFormatDynamic, WideDynamicOutput)
{
	int Value = -255;
	CWStr Name(L"\x03A9mega");
	// The fill zeros go before the sign, giving "00-ff". The "{q}" takes the third argument in
	// sequence, reports the unknown option and still prints the name; "{2,cu}" then prints it
	// again in capitals.
	TCFormat<CStrTraits_CWStr> Format(L"{} {nfh,sj5,sf0} {q}{2,cu} {{}");
	Format.f_AddArgument(Value);
	Format.f_AddArgument(Value);
	Format.f_AddArgument(Name);
	CWStr Output = Format.f_GetStr();
	// Compared with the string's own operator, so a failure reports just the length of the output.
	EXPECT_TRUE(Output == L"-255 00-ff | format specifier unknown (Q) |\x03A9mega\x03A9MEGA {}") << Output.f_GetLen();
	EXPECT_TRUE(Output.f_CheckInvariants());
}
