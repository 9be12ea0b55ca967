#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "vel/format/format.h"

using namespace NVel;
using namespace NVel::NStr;

namespace
{
	using CFormat256 = TCFormat<TCStrImp_Fixed<char, 256>>;

	template <typename t_CFormat>
	std::string fg_Render(t_CFormat &_Format)
	{
		auto Output = _Format.f_GetStr();
		EXPECT_EQ(Output.f_GetLen(), mint(strlen(Output.f_GetStr())));
		return Output.f_GetStr();
	}

	template <typename t_CValue>
	std::string fg_Xpr(char const *_pPattern, t_CValue const &_Value)
	{
		CFormat256 Format(_pPattern);
		Format.f_AddArgument(_Value);
		return fg_Render(Format);
	}

	struct CCase
	{
		char const *m_pPattern;
		char const *m_pExpected;
	};

	template <typename t_CValue>
	void fg_CheckCases(t_CValue const &_Value, CCase const *_pCases, size_t _nCases)
	{
		for (size_t i = 0; i < _nCases; ++i)
			EXPECT_EQ(fg_Xpr(_pCases[i].m_pPattern, _Value), _pCases[i].m_pExpected) << _pCases[i].m_pPattern;
	}
}

TEST(CFormatXpr, ArithmeticAndPrecedence)
{
	int Value = 20;
	static CCase const c_Cases[] = {
		{"{xpr($*2+1)}", "41"},
		{"{xpr(1+2*3)}", "7"},
		{"{xpr((1+2)*3)}", "9"},
		{"{xpr(0x10+0b11+0o7)}", "26"},
		{"{xpr(0XfF+0B1+0O10)}", "264"},
		{"{xpr(8-3-2)}", "3"},
		{"{xpr(2+3*4)}", "14"},
		{"{xpr(8/2/2)}", "2"},
		{"{xpr(7%3*2)}", "2"},
		{"{xpr(1+2*3*4-5)}", "20"},
		{"{xpr(2*3+4*5)}", "26"},
		{"{xpr(2*-3)}", "-6"},
		{"{xpr(-2*3)}", "-6"},
		{"{xpr(--3)}", "3"},
		{"{xpr(+-+3)}", "-3"},
		{"{xpr(-(2+3)*2)}", "-10"},
		{"{xpr(((((7)))))}", "7"},
		{"{xpr(-7/2)}", "-3"},
		{"{xpr(-7%2)}", "-1"},
		{"{xpr(7%-2)}", "1"},
		{"{xpr($)}", "20"},
		{"{xpr ( 1 + 2 ) }", "3"},
		{"{xpr(\t$\r\n- 1\x08)}", "19"},
		{"{XPR($-1)}", "19"},
		// The prefix with no digit reads 0.
		{"{xpr(0x+1)}", "1"},
		// The result takes the field's other options, before and after the expression.
		{"{xpr($*2),sj5,sf0}", "00040"},
		{"{sj5,sf0,xpr($*2)}", "00040"},
		{"{xpr($+8),nfh}", "1c"},
		// Each expression sees the one before.
		{"{xpr($+1),xpr($*10)}", "210"},
		// A fault leaves 0 for the next one.
		{"{xpr(),xpr($+5)}", "| Empty expression |5"},
	};
	fg_CheckCases(Value, c_Cases, std::size(c_Cases));
	EXPECT_EQ(Value, 20);
}

TEST(CFormatXpr, ValueTypesWrapInTheirWidth)
{
	unsigned char Byte = 255;
	EXPECT_EQ(fg_Xpr("{xpr($+1)}", Byte), "0");
	EXPECT_EQ(fg_Xpr("{xpr(0x1ff)}", Byte), "255");
	unsigned short Short = 65535;
	EXPECT_EQ(fg_Xpr("{xpr($*$)}", Short), "1");
	unsigned int Unsigned = 7;
	EXPECT_EQ(fg_Xpr("{xpr(0-1)}", Unsigned), "4294967295");
	EXPECT_EQ(fg_Xpr("{xpr(4294967295/2)}", Unsigned), "2147483647");
	int Signed = INT_MAX;
	EXPECT_EQ(fg_Xpr("{xpr($+1)}", Signed), "-2147483648");
	EXPECT_EQ(fg_Xpr("{xpr(4294967296+5)}", Signed), "5");
	long long Wide = LLONG_MAX;
	EXPECT_EQ(fg_Xpr("{xpr($+1)}", Wide), "-9223372036854775808");
	unsigned long long Widest = 0;
	EXPECT_EQ(fg_Xpr("{xpr($-1)}", Widest), "18446744073709551615");
	EXPECT_EQ(fg_Xpr("{xpr(18446744073709551615/3)}", Widest), "6148914691236517205");
	int *pPointer = reinterpret_cast<int *>(uintptr_t(0x1000));
	EXPECT_EQ(fg_Xpr("{xpr($+0x10)}", pPointer), "0000000000001010");
}

TEST(CFormatXpr, DivisionWithoutAQuotient)
{
	// Integer division by zero faults; the most negative value by -1 wraps (remainder 0). Neither may trap.
	int Minimum = INT_MIN;
	static CCase const c_Cases[] = {
		{"{xpr(1/0)}", "| Division by zero |0"},
		{"{xpr(1%0)}", "| Division by zero |0"},
		{"{xpr(1+2/(1-1))}", "| Division by zero |0"},
		{"{xpr($/-1)}", "-2147483648"},
		{"{xpr($%-1)}", "0"},
	};
	fg_CheckCases(Minimum, c_Cases, std::size(c_Cases));
	long long Wide = LLONG_MIN;
	EXPECT_EQ(fg_Xpr("{xpr($/-1)}", Wide), "-9223372036854775808");
	unsigned char Byte = 3;
	EXPECT_EQ(fg_Xpr("{xpr($/0)}", Byte), "| Division by zero |0");
}

TEST(CFormatXpr, Faults)
{
	int Value = 20;
	static CCase const c_Cases[] = {
		{"{xpr()}", "| Empty expression |0"},
		{"{xpr(   )}", "| Empty expression |0"},
		{"{xpr(1+())}", "| Empty expression |0"},
		{"{xpr(1+)}", "| Operator without second argument |0"},
		{"{xpr(2*)}", "| Operator without second argument |0"},
		{"{xpr(-)}", "| Unmatched unary operator |0"},
		{"{xpr(1+-)}", "| Unmatched unary operator |0"},
		{"{xpr(*2)}", "| Operator without first argument |0"},
		{"{xpr(1+/2)}", "| Operator without first argument |0"},
		{"{xpr(1 2)}", "| Value without operator |0"},
		{"{xpr($$)}", "| Value without operator |0"},
		{"{xpr(2(3))}", "| Value without operator |0"},
		// A digit the prefix's base does not allow: the number reads 0 and the digit follows it.
		{"{xpr(0b102)}", "| Value without operator |0"},
		{"{xpr(1+a)}", "| Unrecognized operator |0"},
		{"{xpr(12a)}", "| Unrecognized operator |0"},
		{"{xpr(1.5)}", "| Unrecognized operator |0"},
		{"{xpr(1+2}", "| Unrecognized operator |0"},
		{"{xpr(1)x}", "| Missing ( or extra characters |0"},
		{"{xpr(1)(2)}", "| Missing ( or extra characters |0"},
		{"{xpr 5}", "| xpr must be within () |0"},
		{"{xpr}", "| xpr must be within () |0"},
		// The marker comes first, then what later options write, then the field's 0 with its options.
		{"{xpr(),q}", "| Empty expression || format specifier unknown (Q) |0"},
		{"{xpr(1/0),sj3,sf0}", "| Division by zero |000"},
		// A "," inside an expression ends the option for the option scanner too.
		{"{xpr(1,2)}", "| Unrecognized operator || format specifier unknown (2)) |0"},
		// Not XPR: "XP" without "R".
		{"{xpq}", "| format specifier unknown (XP) |20"},
	};
	fg_CheckCases(Value, c_Cases, std::size(c_Cases));

	// At the end of the text: an open group, an expression with no group end, nothing after "(".
	EXPECT_EQ(fg_Xpr("a{xpr((1)", Value), "a| No end parenthesis |0");
	EXPECT_EQ(fg_Xpr("a{xpr(1+2", Value), "a| No end parenthesis |0");
	EXPECT_EQ(fg_Xpr("a{xpr(", Value), "a| Empty expression |0");
	EXPECT_EQ(fg_Xpr("a{xpr(1)", Value), "a| Missing ( or extra characters |0");

	// Other fields of the same format are not affected.
	CFormat256 Format("{xpr(*)} {} {xpr($+1)}");
	Format.f_AddArgument(Value);
	Format.f_AddArgument(Value);
	Format.f_AddArgument(Value);
	EXPECT_EQ(fg_Render(Format), "| Operator without first argument |0 20 21");
}

TEST(CFormatXpr, NestingDepthIsBounded)
{
	int Value = 0;
	std::string Deep = "{xpr(" + std::string(100, '(') + "5" + std::string(100, ')') + ")}";
	EXPECT_EQ(fg_Xpr(Deep.c_str(), Value), "5");
	std::string TooDeep = "{xpr(" + std::string(200, '(') + "5" + std::string(200, ')') + ")}";
	EXPECT_EQ(fg_Xpr(TooDeep.c_str(), Value), "| Expression nested too deeply |0");
}

TEST(CFormatXpr, OtherArguments)
{
	int Five = 5;
	int Three = 3;
	int Field = 100;
	CFormat256 Format("{2,xpr($0*$1)} {2,xpr($2)} {2,xpr($1-$0),nfh} {2,xpr($3)}");
	Format.f_AddArgument(Five);
	Format.f_AddArgument(Three);
	Format.f_AddArgument(Field);
	EXPECT_EQ(fg_Render(Format), "15 100 -2 | Argument out of range |0");

	// An index that wraps negative takes the next sequential argument and moves the counter past it.
	int Seven = 7;
	CFormat256 Sequential("{xpr($18446744073709551615)}|{}");
	Sequential.f_AddArgument(Five);
	Sequential.f_AddArgument(Seven);
	EXPECT_EQ(fg_Render(Sequential), "7|###format var out of range###");

	// A text argument reads as a number; a double is truncated for an integer field.
	char const *pText = "0x20";
	double Half = -2.5;
	CFormat256 Mixed("{2,xpr($0+$1)}");
	Mixed.f_AddArgument(pText);
	Mixed.f_AddArgument(Half);
	Mixed.f_AddArgument(Field);
	EXPECT_EQ(fg_Render(Mixed), "30");

	// Text arguments have no XPR.
	EXPECT_EQ(fg_Xpr("{xpr(1)}", "abc"), "| format specifier unknown (XP) |abc");
}

TEST(CFormatXpr, DoubleExpressions)
{
	double Value = 0.125;
	static CCase const c_Cases[] = {
		{"{xpr(7%2.5)}", "2.0"},
		{"{xpr(1.5e2)}", "150.0"},
		{"{xpr(0x10)}", "| Value without operator |0.0"},
		{"{xpr($*100),fe1}", "12.5"},
		{"{xpr(1/4+$)}", "0.375"},
		{"{xpr(-$)}", "-0.125"},
		{"{xpr(-(0))}", "-0.0"},
		{"{xpr(2.5*-2)}", "-5.0"},
		// No exponent sign: "+" ends the number, whose mark then lacks digits.
		{"{xpr(1e+2)}", "2.0"},
		{"{xpr(1.5.5)}", "| Value without operator |0.0"},
		{"{xpr(1/3),fe3}", "0.333"},
		{"{xpr(1/0)}", "Inf"},
		{"{xpr(-1/0)}", "-Inf"},
	};
	fg_CheckCases(Value, c_Cases, std::size(c_Cases));

	// 0/0 and fmod by zero: a NaN, printed by the float rules (its sign is the processor's).
	for (char const *pPattern : {"{xpr(0/0)}", "{xpr(1%0)}"})
	{
		std::string Text = fg_Xpr(pPattern, Value);
		EXPECT_TRUE(Text == "QNaN" || Text == "-QNaN") << pPattern << " gave " << Text;
	}

	int Integer = 3;
	CFormat256 Format("{1,xpr($0/2)}");
	Format.f_AddArgument(Integer);
	Format.f_AddArgument(Value);
	EXPECT_EQ(fg_Render(Format), "1.5");
}

TEST(CFormatXpr, MarkersAreCutByAFixedOutput)
{
	int Value = 20;
	TCFormat<TCStrImp_Fixed<char, 17>> Format("{xpr()}");
	Format.f_AddArgument(Value);
	EXPECT_EQ(fg_Render(Format), "| Empty expressi");

	TCFormat<TCStrImp_Fixed<char, 17>> Later("0123456789{xpr()}");
	Later.f_AddArgument(Value);
	EXPECT_EQ(fg_Render(Later), "0123456789| Empt");
}

TEST(CFormatXpr, WideOutputs)
{
	unsigned long long Value = 20;
	TCFormat<TCStrImp_Fixed<wchar_t, 128>> Format(L"{xpr($*2+0x1)} {xpr(1+)}");
	Format.f_AddArgument(Value);
	Format.f_AddArgument(Value);
	auto Output = Format.f_GetStr();
	EXPECT_EQ(std::wstring(Output.f_GetStr()), L"41 | Operator without second argument |0");

	unsigned long Locale = 1033;
	TCFormat<TCStrImp_Fixed<wchar_t, 16>> Narrow(L"{xpr($+1)}");
	Narrow.f_AddArgument(Locale);
	EXPECT_EQ(std::wstring(Narrow.f_GetStr().f_GetStr()), L"1034");
}
