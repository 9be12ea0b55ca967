#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "vel/format/format.h"

using namespace NVel;
using namespace NVel::NStr;

namespace
{
	// Wide enough for the longest texts without padding (the smallest subnormal takes 347 characters).
	using CFixed1024 = TCStrImp_Fixed<char, 1024>;
	using CFormat1024 = TCFormat<CFixed1024>;
	using CFormat256 = TCFormat<TCStrImp_Fixed<char, 256>>;

	template <typename t_CFormat>
	std::string fg_Render(t_CFormat &_Format)
	{
		auto Output = _Format.f_GetStr();
		EXPECT_EQ(Output.f_GetLen(), mint(strlen(Output.f_GetStr())));
		return Output.f_GetStr();
	}

	template <typename t_CValue>
	std::string fg_Float(char const *_pPattern, t_CValue const &_Value)
	{
		CFormat1024 Format(_pPattern);
		Format.f_AddArgument(_Value);
		return fg_Render(Format);
	}

	double fg_FromBits(uint64_t _Bits)
	{
		double Value;
		std::memcpy(&Value, &_Bits, sizeof(Value));
		return Value;
	}

	std::string fg_Zeros(mint _Count)
	{
		return std::string(size_t(_Count), '0');
	}

	struct CCase
	{
		char const *m_pPattern;
		double m_Value;
		char const *m_pExpected;
	};

	void fg_CheckCases(CCase const *_pCases, size_t _nCases)
	{
		for (size_t i = 0; i < _nCases; ++i)
		{
			CCase const &Case = _pCases[i];
			EXPECT_EQ(fg_Float(Case.m_pPattern, Case.m_Value), Case.m_pExpected) << Case.m_pPattern << " on " << Case.m_Value;
		}
	}
}

TEST(CFormatFloat, Defaults)
{
	static CCase const c_Cases[] = {
		{"{}", 1.5, "1.5"},
		{"{}", 2.0, "2.0"},
		{"{}", 0.0, "0.0"},
		{"{}", -0.0, "-0.0"},
		{"{}", 1.0 / 3.0, "0.333333333333333"},
		{"{}", 2.0 / 3.0, "0.666666666666667"},
		{"{}", 1e20, "100000000000000000000.0"},
		{"{}", 0.00001, "0.00001"},
		{"{}", 0.1, "0.1"},
		{"{}", -123.25, "-123.25"},
		{"{}", 123456789012345678.0, "123456789012346000.0"},
		// A rounding carry adds a digit: the point must move with it.
		{"{}", 9.9999999999999982, "10.0"},
		{"{}", 0.99999999999999989, "1.0"},
		{"{n+}", 1.5, "+1.5"},
		{"{n+}", 0.0, "+0.0"},
		{"{n+}", -1.5, "-1.5"},
	};
	fg_CheckCases(c_Cases, std::size(c_Cases));
}

TEST(CFormatFloat, FractionAndDigitCounts)
{
	static CCase const c_Cases[] = {
		{"{fe10}", 0.3, "0.3000000000"},
		{"{fe3}", 0.05, "0.050"},
		{"{fe2}", 2.0, "2.00"},
		{"{fn2}", 2.0, "2.0"},
		{"{fn2}", 3.14159, "3.14"},
		// Halves round away from zero; 1.005 is a little below 1.005.
		{"{fe0}", 2.5, "3"},
		{"{fe0}", -2.5, "-3"},
		{"{fe2}", 1.005, "1.00"},
		{"{fe1}", 0.25, "0.3"},
		{"{fd5}", 1.5, "1.5000"},
		{"{fm5}", 1.5, "1.5"},
		{"{fm3}", 1234.5678, "1230.0"},
		{"{fd3}", 1234.5678, "1230"},
		{"{fd20}", 1.0 / 3.0, "0.33333333333333300000"},
		{"{fd5}", 12.0, "12.000"},
		{"{fd0}", 1.0 / 3.0, "0.333333333333333"},
		{"{fd3,fds}", 1.0 / 3.0, "0.333333333333333"},
		{"{fa}", 1.5, "1.50000000000000"},
		{"{fa0}", 1.5, "1.50000000000000"},
		{"{fa1}", 1.5, "1.5"},
		{"{fdb}", 1.0 / 3.0, "0.3333333333333332992"},
		// FM decides the rounding, FD still pads.
		{"{fd6,fm2}", 1.2345, "1.20000"},
		// FN decides the rounding, FE still pads.
		{"{fe4,fn1}", 1.2345, "1.2000"},
		// Zeros between the point and the first digit, with and without padding.
		{"{fe6}", 0.00012, "0.000120"},
		{"{fd4}", 0.00012, "0.0001200"},
		{"{fe3}", 0.0001, "0.000"},
		{"{fn3}", 0.0001, "0"},
		{"{fe1}", 0.001, "0.0"},
		{"{fn1}", 0.001, "0.0"},
		{"{fe0}", 0.3, "0"},
		{"{fe3}", 0.0, "0.000"},
		{"{fe0}", 1e20, "100000000000000000000"},
		{"{fe2}", 1e20, "100000000000000000000.00"},
		{"{fd25}", 1e20, "100000000000000000000.0000"},
		{"{fd3}", 1e20, "100000000000000000000"},
	};
	fg_CheckCases(c_Cases, std::size(c_Cases));
}

TEST(CFormatFloat, ExponentAndAutomaticNotation)
{
	static CCase const c_Cases[] = {
		{"{ffe}", 1234.5, "1.2345E3"},
		{"{ffe,fe2}", 1234.5, "1.23E3"},
		{"{ffe,fn2}", 1234.5, "1.23E3"},
		{"{ffe}", 0.00012, "1.2E-4"},
		{"{ffe,fe3}", 1.5, "1.5E0"},
		{"{ffe,fe3,fa}", 1.5, "1.500E0"},
		{"{ffe}", 0.0, "0E0"},
		{"{ffe}", -0.0, "-0E0"},
		{"{ffe,fe0}", 1234.5, "1.235E3"},
		{"{ffe}", -1234.5, "-1.2345E+3"},
		{"{n+,ffe}", 1234.5, "+1.2345E+3"},
		{"{ffe}", -0.00012, "-1.2E-4"},
		{"{ffe,fa}", 123456.789, "1.23456789000000E5"},
		{"{ffe,fdb}", 1.0 / 3.0, "3.333333333333332992E-1"},
		{"{ffs}", 0.05, "5E-2"},
		{"{ffs}", 0.5, "0.5"},
		{"{ffs}", 123.0, "123.0"},
		{"{ffs}", 12000.0, "12000.0"},
		{"{ffs}", 120000.0, "1.2E5"},
		{"{ffs,fd5}", 1.5, "1.5"},
		{"{ffs,fe4}", 1.5, "1.5"},
		{"{ffs}", 0.0, "0.0"},
		// The letter case after FF picks the exponent letter; FF F is fixed in either case.
		{"{ffE}", 1234.5, "1.2345e3"},
		{"{ffS}", 0.05, "5e-2"},
		{"{ffe,ffF}", 1234.5, "1234.5"},
		{"{ffe,fff}", 1234.5, "1234.5"},
		{"{FFE}", 1234.5, "1.2345e3"},
	};
	fg_CheckCases(c_Cases, std::size(c_Cases));
}

TEST(CFormatFloat, FractionOnlyAndPlacement)
{
	static CCase const c_Cases[] = {
		{"{fr1,fe3}", 12.3456, "346"},
		{"{fr1,fe0}", 12.3456, ""},
		{"{fr1,fe2}", -3.14159, "14"},
		{"{fr1,fe5}", 0.5, "50000"},
		{"{fr1,fr0}", 12.5, "12.5"},
		// FR touches fixed notation only.
		{"{fr1,ffe}", 12.5, "1.25E1"},
		{"{sj3,sf0,fe3}", 123.456, "456"},
		{"{sj8,sf0,fe2}", 3.14159, "00003.14"},
		{"{sj8}", -1.5, "    -1.5"},
		{"{m3}", 123.456, "456"},
		{"{m3,a-}", 123.456, "123"},
		{"{sj8,a-2}", 1.5, "  1.5   "},
		// The sign stands in the left margin.
		{"{sj8,a-2}", -1.5, " -1.5   "},
		{"{sj8,a+2}", -1.5, "  -1.5  "},
		{"{xpr($*100),fe1}", 0.125, "12.5"},
	};
	fg_CheckCases(c_Cases, std::size(c_Cases));
}

TEST(CFormatFloat, InfinityAndNaN)
{
	double const Inf = std::numeric_limits<double>::infinity();
	double const QuietNaN = fg_FromBits(0x7FF8000000000000ull);
	double const NegativeNaN = fg_FromBits(0xFFF8000000000001ull);
	double const SignallingNaN = fg_FromBits(0x7FF0000000000001ull);
	CCase const c_Cases[] = {
		{"{}", Inf, "Inf"},
		{"{}", -Inf, "-Inf"},
		{"{n+}", Inf, "+Inf"},
		{"{fhi}", Inf, "0.0"},
		{"{fhi}", -Inf, "-0.0"},
		{"{fhi,fsi}", Inf, "Inf"},
		{"{ffe,fe3,fsd}", Inf, "Inf"},
		{"{sj5,sf*}", Inf, "**Inf"},
		{"{}", QuietNaN, "QNaN"},
		{"{}", NegativeNaN, "-QNaN"},
		{"{fhn}", QuietNaN, "0.0"},
		{"{fhn,fsn}", QuietNaN, "QNaN"},
		{"{fr1}", QuietNaN, "QNaN"},
	};
	fg_CheckCases(c_Cases, std::size(c_Cases));

	// Read through the pointer, so no floating-point load quiets it on the way.
	CFormat256 Format("{} {fhn}");
	Format.f_AddArgument(SignallingNaN);
	Format.f_AddArgument(SignallingNaN);
	EXPECT_EQ(fg_Render(Format), "SNaN 0.0");
}

TEST(CFormatFloat, ExtremeMagnitudes)
{
	double const Largest = DBL_MAX;
	EXPECT_EQ(fg_Float("{}", Largest), "179769313486232" + fg_Zeros(294) + ".0");
	EXPECT_EQ(fg_Float("{ffe}", Largest), "1.79769313486232E308");
	EXPECT_EQ(fg_Float("{ffe}", -Largest), "-1.79769313486232E+308");
	EXPECT_EQ(fg_Float("{ffe,fdb}", Largest), "1.797693134862315776E308");

	double const Smallest = fg_FromBits(1);
	EXPECT_EQ(fg_Float("{fsd}", Smallest), "0." + fg_Zeros(323) + "494065645841247#denorm");
	EXPECT_EQ(fg_Float("{}", Smallest), "0." + fg_Zeros(323) + "494065645841247");
	EXPECT_EQ(fg_Float("{ffe,fsd}", Smallest), "4.94065645841247E-324#denorm");
	EXPECT_EQ(fg_Float("{ffe,fdb}", Smallest), "4.940656458412465152E-324");
	EXPECT_EQ(fg_Float("{fsd,fhd}", Smallest), "0." + fg_Zeros(323) + "494065645841247");

	double const SmallestNormal = DBL_MIN;
	EXPECT_EQ(fg_Float("{ffe,fsd}", SmallestNormal), "2.2250738585072E-308");
	double const LargestSubnormal = fg_FromBits(0x000FFFFFFFFFFFFFull);
	EXPECT_EQ(fg_Float("{ffe,fsd}", LargestSubnormal), "2.2250738585072E-308#denorm");

	EXPECT_EQ(fg_Float("{}", 1e-300), "0." + fg_Zeros(299) + "1");
	// A fraction limit on a subnormal value: everything rounds away.
	EXPECT_EQ(fg_Float("{fe2}", Smallest), "0.00");
}

// Every power of ten a double reaches in the range: the digits are a one and zeros, and the point
// stands after the right number of them, in fixed and exponent notation and with 19 digits.
TEST(CFormatFloat, PowersOfTen)
{
	for (int Power = -300; Power <= 300; ++Power)
	{
		char Literal[16];
		snprintf(Literal, sizeof(Literal), "1e%d", Power);
		double const Value = strtod(Literal, nullptr);

		std::string Expected = Power >= 0 ? "1" + fg_Zeros(Power) + ".0" : "0." + fg_Zeros(-Power - 1) + "1";
		EXPECT_EQ(fg_Float("{}", Value), Expected) << Literal;

		std::string ExpectedExponent = "1E" + std::to_string(Power);
		EXPECT_EQ(fg_Float("{ffe}", Value), ExpectedExponent) << Literal;

		// With 19 digits the scaled product may land a few units below 10^18 (the last digits are beyond a
		// double's precision): 18 nines and noise one exponent lower. Either way the point stands where the
		// digits say, so the text reads back as the value.
		std::string Long = fg_Float("{ffe,fdb}", Value);
		size_t Letter = Long.find('E');
		ASSERT_NE(Letter, std::string::npos) << Literal;
		int Shown = atoi(Long.c_str() + Letter + 1);
		if (Long[0] == '1')
			EXPECT_EQ(Shown, Power) << Long;
		else
			EXPECT_TRUE(Long[0] == '9' && Shown == Power - 1) << Long;
		EXPECT_LE(Letter, 20u) << Long;
		EXPECT_NEAR(strtod(Long.c_str(), nullptr) / Value, 1.0, 1e-15) << Long;

		std::string Fixed = fg_Float("{fdb}", Value);
		EXPECT_NEAR(strtod(Fixed.c_str(), nullptr) / Value, 1.0, 1e-15) << Literal << " -> " << Fixed;
		size_t Point = Power < 0 ? 1 : Fixed[0] == '9' ? size_t(Power) : size_t(Power + 1);
		EXPECT_EQ(Fixed.find('.'), Point) << Fixed;
	}
}

// Just below a power of ten a log10 rounds up to the power itself; the decimal exponent is held to the
// powers the scaling uses, so such values still get all 19 digits (one fewer otherwise).
TEST(CFormatFloat, JustBelowPowersOfTen)
{
	for (int Power = 2; Power <= 23; ++Power)
	{
		char Literal[16];
		snprintf(Literal, sizeof(Literal), "1e%d", Power);
		double const Below = std::nextafter(strtod(Literal, nullptr), 0.0);
		EXPECT_EQ(fg_Float("{ffe,fdb}", Below), "9.999999999999997952E" + std::to_string(Power - 1)) << Literal;
		EXPECT_EQ(fg_Float("{}", Below), "1" + fg_Zeros(Power) + ".0") << Literal;
	}
}

TEST(CFormatFloat, PaddingBeyondTheOutput)
{
	// More zeros than the output holds: the output keeps what fits, the field's own cut still sees the
	// whole text. Counts from arguments may be absurd; they must neither overflow nor take long.
	double Value = 1.5;
	long long Huge = 1LL << 50;
	long long Largest = LLONG_MAX;
	struct CPatternCase
	{
		char const *m_pPattern;
		std::string m_Expected;
	};
	CPatternCase const c_Cases[] = {
		{"{fe1000}", "1.5" + fg_Zeros(252)},
		{"{0,fe*1}", "1.5" + fg_Zeros(252)},
		{"{0,fd*2}", "1.5" + fg_Zeros(252)},
		{"{0,ffe,fe*2,fa}", "1.50000000000000E0"},
		{"{0,fe*2,sj5}", "00000"},
		{"{0,fe*2,sj5,a-}", "1.500"},
	};
	for (CPatternCase const &Case : c_Cases)
	{
		CFormat256 Format(Case.m_pPattern);
		Format.f_AddArgument(Value);
		Format.f_AddArgument(Huge);
		Format.f_AddArgument(Largest);
		EXPECT_EQ(fg_Render(Format), Case.m_Expected) << Case.m_pPattern;
	}

	EXPECT_EQ(fg_Float("{fe400}", 1.5).size(), 402u);
	EXPECT_EQ(fg_Float("{fd99}", 2.0), "2." + fg_Zeros(98));
}

TEST(CFormatFloat, FloatArgumentsAndValueOperations)
{
	float Single = 0.1f;
	EXPECT_EQ(fg_Float("{}", Single), "0.100000001490116");
	EXPECT_EQ(fg_Float("{fdb}", Single), "0.1000000014901161216");

	// The variable is read when the format renders.
	double Value = 1.25;
	CFormat256 Format("{}");
	Format.f_AddArgument(Value);
	Value = -7.5;
	EXPECT_EQ(fg_Render(Format), "-7.5");

	// Integer view: truncation toward zero; NaN and out-of-range values give the most negative integer.
	struct CIntCase
	{
		double m_Value;
		char const *m_pExpected;
	};
	static CIntCase const c_IntCases[] = {
		{-2.7, "-2"},
		{2.7, "2"},
		{9.2e18, "9200000000000000000"},
		{1e19, "-9223372036854775808"},
		{-1e300, "-9223372036854775808"},
		{std::numeric_limits<double>::quiet_NaN(), "-9223372036854775808"},
	};
	for (CIntCase const &Case : c_IntCases)
	{
		long long Field = 0;
		CFormat256 IntFormat("{xpr($1)}");
		IntFormat.f_AddArgument(Field);
		IntFormat.f_AddArgument(Case.m_Value);
		EXPECT_EQ(fg_Render(IntFormat), Case.m_pExpected) << Case.m_Value;
	}

	// A float argument names the argument of an indirect placeholder and gives widths.
	double Index = 1.9;
	char const *pText = "abc";
	CFormat256 Indirect("{*0}|{1,sj*0}|{0,fe*0}");
	Indirect.f_AddArgument(Index);
	Indirect.f_AddArgument(pText);
	EXPECT_EQ(fg_Render(Indirect), "abc|c|1.9");

	struct CVisitor final : CStrFormatVisitor
	{
		double m_Seen = 0;
		mint f_VisitDouble(double _Value) override
		{
			m_Seen = _Value;
			return 7;
		}
	};
	CFormat256 Visited("{}");
	Visited.f_AddArgument(Single);
	CVisitor Visitor;
	EXPECT_EQ(Visited.f_GetArgument(0)->f_Visit(Visitor), 7);
	EXPECT_EQ(Visitor.m_Seen, double(0.1f));
	float Narrow = 0;
	Visited.f_GetArgument(0)->f_GetFloat(&Narrow);
	EXPECT_EQ(Narrow, 0.1f);
}

TEST(CFormatFloat, UnknownOptions)
{
	static CCase const c_Cases[] = {
		{"{fx}", 1.5, "| format specifier unknown (FX) |1.5"},
		{"{ffx}", 1.5, "| format specifier unknown (FF) |1.5"},
		{"{fsx,fe1}", 1.5, "| format specifier unknown (FS) |1.5"},
		{"{fhq}", 1.5, "| format specifier unknown (FH) |1.5"},
		{"{nq}", 1.5, "| format specifier unknown (NQ) |1.5"},
		{"{nfh}", 1.5, "| format specifier unknown (NF) |1.5"},
		{"{q,ffe}", 1.5, "| format specifier unknown (Q) |1.5E0"},
		{"{xp}", 1.5, "| format specifier unknown (XP) |1.5"},
	};
	fg_CheckCases(c_Cases, std::size(c_Cases));
}

TEST(CFormatFloat, WideOutput)
{
	using CWide = TCFormat<TCStrImp_Fixed<wchar_t, 128>>;
	double Value = -1234.5;
	CWide Format(L"{ffe}|{fe1,sj9,sf_}|{xpr($*2)}");
	Format.f_AddArgument(Value);
	Format.f_AddArgument(Value);
	Format.f_AddArgument(Value);
	auto Output = Format.f_GetStr();
	EXPECT_EQ(std::wstring(Output.f_GetStr()), L"-1.2345E+3|__-1234.5|-2469.0");
}
