// The main function of a test program that holds the test files of a whole subsystem (one link for
// them all instead of one each, the libraries' debug information written once). ctest runs the
// program once per file with --test-file=<the file's path from the project root>: that run holds the
// file's tests alone, in a process of its own, as when every file was a program of its own (a
// --gtest_filter narrows it further). Environments registered with NVelTest::fg_AddFileEnvironment
// are set up only for their own file. Without --test-file every test of the program runs.
//
// A test defined outside a test_*.cpp file (in a header, say) would belong to no ctest entry and
// never run: the program refuses to run a file's tests while it holds one.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
	constexpr char const mc_TestFileOption[] = "--test-file=";

	// gtest's wildcards: '*' any text, '?' any one character; the pattern covers the whole name.
	bool fg_WildcardMatches(char const *_pPattern, char const *_pName)
	{
		while (*_pPattern)
		{
			if (*_pPattern == '*')
			{
				for (char const *pRest = _pName;; ++pRest)
				{
					if (fg_WildcardMatches(_pPattern + 1, pRest))
						return true;
					if (!*pRest)
						return false;
				}
			}
			if (!*_pName || (*_pPattern != '?' && *_pPattern != *_pName))
				return false;
			++_pPattern;
			++_pName;
		}
		return !*_pName;
	}

	bool fg_AnyPatternMatches(std::string const &_Patterns, std::string const &_Name)
	{
		size_t Start = 0;
		while (true)
		{
			size_t End = _Patterns.find(':', Start);
			std::string Pattern = _Patterns.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
			if (fg_WildcardMatches(Pattern.c_str(), _Name.c_str()))
				return true;
			if (End == std::string::npos)
				return false;
			Start = End + 1;
		}
	}

	// gtest's filter: positive patterns, then after a '-' negative ones; no positive pattern means all.
	bool fg_FilterMatches(std::string const &_Filter, std::string const &_Name)
	{
		size_t Dash = _Filter.find('-');
		std::string Positive = _Filter.substr(0, Dash);
		if (Positive.empty())
			Positive = "*";
		if (!fg_AnyPatternMatches(Positive, _Name))
			return false;
		return Dash == std::string::npos || !fg_AnyPatternMatches(_Filter.substr(Dash + 1), _Name);
	}

	std::string fg_Slashes(std::string _Path)
	{
		for (char &Character : _Path)
		{
			if (Character == '\\')
				Character = '/';
		}
		return _Path;
	}

	// __FILE__ is the path from the project root (the build maps the source folder away); a path the
	// map missed still ends in it.
	bool fg_SameFile(std::string const &_TestFile, std::string const &_Wanted)
	{
		std::string File = fg_Slashes(_TestFile);
		return File == _Wanted || (File.size() > _Wanted.size() && File.compare(File.size() - _Wanted.size(), _Wanted.size(), _Wanted) == 0
			&& File[File.size() - _Wanted.size() - 1] == '/');
	}

	bool fg_IsTestFile(std::string const &_TestFile)
	{
		std::string File = fg_Slashes(_TestFile);
		size_t Slash = File.find_last_of('/');
		std::string Name = File.substr(Slash == std::string::npos ? 0 : Slash + 1);
		return Name.size() > 9 && Name.compare(0, 5, "test_") == 0 && Name.compare(Name.size() - 4, 4, ".cpp") == 0;
	}
}

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	std::string Wanted;
	for (int i = 1; i < argc; ++i)
	{
		if (std::strncmp(argv[i], mc_TestFileOption, sizeof(mc_TestFileOption) - 1) == 0)
			Wanted = fg_Slashes(argv[i] + sizeof(mc_TestFileOption) - 1);
	}
	if (Wanted.empty())
		return RUN_ALL_TESTS();

	std::string const Filter = GTEST_FLAG_GET(filter);
	std::string Selected;
	int nInFile = 0;
	std::vector<std::string> Strays;
	auto const &Unit = *::testing::UnitTest::GetInstance();
	for (int i = 0; i < Unit.total_test_suite_count(); ++i)
	{
		auto const &Suite = *Unit.GetTestSuite(i);
		for (int j = 0; j < Suite.total_test_count(); ++j)
		{
			auto const &Info = *Suite.GetTestInfo(j);
			std::string Name = std::string(Suite.name()) + "." + Info.name();
			if (!fg_IsTestFile(Info.file()))
				Strays.push_back(Name + " (" + Info.file() + ")");
			if (!fg_SameFile(Info.file(), Wanted))
				continue;
			++nInFile;
			if (fg_FilterMatches(Filter, Name))
				Selected += (Selected.empty() ? "" : ":") + Name;
		}
	}
	if (!Strays.empty())
	{
		std::fprintf(stderr, "tests defined outside a test_*.cpp file run under no ctest entry; define them in the test file:\n");
		for (auto const &Stray : Strays)
			std::fprintf(stderr, "  %s\n", Stray.c_str());
		return 1;
	}
	if (nInFile == 0)
	{
		std::fprintf(stderr, "no test of %s is in this program\n", Wanted.c_str());
		return 1;
	}
	// Nothing of the file passes the filter: a pattern no test name matches (names hold no spaces).
	GTEST_FLAG_SET(filter, Selected.empty() ? std::string(" ") : Selected);
	return RUN_ALL_TESTS();
}
