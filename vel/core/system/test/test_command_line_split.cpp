/*
 * Checks how a command line string is cut into arguments and how the result object answers for
 * them. Most checks go through one table: fg_Split loads a line into a CCommandLine and returns
 * the arguments as standard strings, which are compared with the expected list. The remaining
 * tests use CCommandLine directly, for indexes past the end, for a second f_Set that replaces the
 * first line, and for the string type the arguments carry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel/core/system/command_line_split.h"

using namespace NVel;
using NStr::CStr;

namespace
{
	std::string fg_Text(CStr const &_Str)
	{
		return std::string(_Str.f_GetStr(), size_t(_Str.f_GetLen()));
	}

	std::vector<std::string> fg_Split(std::string const &_Line)
	{
		CStr Line;
		// An empty line skips the append, so f_Set gets a default CStr, as in the "empty line"
		// case.
		if (!_Line.empty())
			Line.f_AddStr(_Line.data(), mint(_Line.size()), NStr::EStrType_OneUnit);
		CCommandLine CommandLine;
		CommandLine.f_Set(Line);
		// With nullptr there is nowhere to store arguments, so this call yields just the count,
		// compared with what f_Set stored.
		EXPECT_EQ(mint(CommandLine.f_GetArgumentCount()), fg_SplitCommandLine(Line, nullptr)) << "counting and filling agree";
		std::vector<std::string> Result;
		for (umint i = 0; i < CommandLine.f_GetArgumentCount(); ++i)
			Result.push_back(fg_Text(CommandLine.f_GetArgument(i)));
		return Result;
	}

	struct CSplitCase
	{
		char const *m_pWhat;
		std::string m_Line;
		std::vector<std::string> m_Arguments;
	};
}

TEST(CommandLineSplit, Cases)
{
	// A run of blanks ends one argument and starts the next, even at the edges of the line. So "
	// " is one run between two empty arguments, while "" has no run and gives none.
	CSplitCase const Cases[] = {
		{"three words", "one two three", {"one", "two", "three"}},
		{"quoted blank", "\"a b\" c", {"a b", "c"}},
		{"escaped quote", "a\\\"b", {"a\"b"}},
		{"escaped quote keeps quoting off", "a\\\"b c", {"a\"b", "c"}},
		{"escaped quote inside quotes", "\"a \\\" b\"", {"a \" b"}},
		{"doubled backslash", "a\\\\b", {"a\\b"}},
		{"backslash n", "a\\nb", {"a\nb"}},
		{"backslash before another letter", "a\\xb", {"a\\xb"}},
		{"backslash at the end", "a\\", {"a\\"}},
		{"backslash then blank", "a\\ b", {"a\\", "b"}},
		{"leading blank", " a", {"", "a"}},
		{"trailing blanks", "a  ", {"a", ""}},
		{"only blanks", "   ", {"", ""}},
		{"blank runs count once", "a \t\r\n b", {"a", "b"}},
		{"every blank separates", "a\tb\rc\nd\be", {"a", "b", "c", "d", "e"}},
		{"vertical tab and form feed are no blanks", "a\vb\fc", {"a\vb\fc"}},
		{"quotes join", "a\"b c\"d", {"ab cd"}},
		{"quoted empty argument", "a \"\" b", {"a", "", "b"}},
		{"quoted empty last argument", "a \"\"", {"a", ""}},
		{"unterminated quote runs to the end", "\"open b", {"open b"}},
		{"empty line", "", {}},
	};
	for (CSplitCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		EXPECT_EQ(fg_Split(Case.m_Line), Case.m_Arguments);
	}
}

TEST(CommandLineSplit, ArgumentsBeyondTheCountThrow)
{
	CCommandLine CommandLine;
	CommandLine.f_Set(CStr("first second"));
	EXPECT_EQ(CommandLine.f_GetArgumentCount(), 2u);
	EXPECT_EQ(fg_Text(CommandLine.f_GetArgument(1)), "second");
	EXPECT_EQ(fg_Text(CommandLine.f_GetCommandLine()), "first second");
	// Index 2 is the first one past two arguments and 3 lies further out; both must throw.
	for (umint Index : {umint(2), umint(3)})
	{
		try
		{
			CommandLine.f_GetArgument(Index);
			ADD_FAILURE() << "index " << Index;
		}
		catch (NContainer::CExceptionListBoundCheck const &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetMessage(), "Tried to access element outside list");
		}
	}

	// No arguments: no vector, and every index fails.
	CommandLine.f_Set(CStr());
	EXPECT_EQ(CommandLine.f_GetArgumentCount(), 0u);
	EXPECT_TRUE(CommandLine.f_GetArguments().f_IsEmpty());
	EXPECT_THROW(CommandLine.f_GetArgument(0), NContainer::CExceptionListBoundCheck);
}

TEST(CommandLineSplit, ArgumentsKeepTheLinesEncoding)
{
	// The bytes are UTF-8 for three characters, two of them outside ASCII, so plain one-byte
	// handling would show up in the comparison below.
	CStr Line = CStr::fs_FromText("\xC3\xA9t\xC3\xA9 \"x y\"", NStr::EStrType_Unicode);
	ASSERT_EQ(Line.f_GetType(), NStr::EStrType_Unicode);
	CCommandLine CommandLine;
	CommandLine.f_Set(Line);
	ASSERT_EQ(CommandLine.f_GetArgumentCount(), 2u);
	EXPECT_EQ(fg_Text(CommandLine.f_GetArgument(0)), "\xC3\xA9t\xC3\xA9");
	EXPECT_EQ(CommandLine.f_GetArgument(0).f_GetType(), NStr::EStrType_Unicode);
	EXPECT_EQ(fg_Text(CommandLine.f_GetArgument(1)), "x y");
}
