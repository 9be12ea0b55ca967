// Case-insensitive search and comparison over 10 MB of text: the framework's walks against std::search
// and std::mismatch with the same folding predicate. The text is drawn from a small alphabet in mixed
// case so that partial matches are frequent; the sought text only occurs at the very end.

#include "bench_runner.h"

#include <algorithm>
#include <random>
#include <string>

#include "vel/str/str_compare.h"

namespace
{
	using NVel::mint;

	constexpr mint mc_TextBytes = 10 << 20;
	constexpr char mc_Sought[] = "aBcAbCaBcX";

	std::string fg_MakeText()
	{
		std::mt19937 Random(7);
		std::string Text(size_t(mc_TextBytes), ' ');
		char const Alphabet[] = "abcABC";
		for (char &Char : Text)
			Char = Alphabet[Random() % 6];
		Text.replace(Text.size() - (sizeof(mc_Sought) - 1), sizeof(mc_Sought) - 1, "AbCaBcAbCx");
		return Text;
	}

	bool fg_FoldEqual(char _Left, char _Right)
	{
		return NVel::NStr::fg_FoldCase(_Left) == NVel::NStr::fg_FoldCase(_Right);
	}
}

VEL_BENCH(str_search_nocase)
{
	std::string const Text = fg_MakeText();
	mint const Expected = mint(Text.size()) - mint(sizeof(mc_Sought) - 1);

	mint Ours = 0;
	double OursTime = NVelBench::fg_TimeBest([&] { Ours = NVel::NStr::fg_StrFindNoCase(Text.c_str(), mc_Sought); }, 5);
	mint Theirs = 0;
	double TheirsTime = NVelBench::fg_TimeBest(
		[&]
		{
			auto Found = std::search(Text.begin(), Text.end(), mc_Sought, mc_Sought + sizeof(mc_Sought) - 1, fg_FoldEqual);
			Theirs = Found == Text.end() ? -1 : mint(Found - Text.begin());
		},
		5);
	NVelBench::fg_Keep(Ours);
	NVelBench::fg_Keep(Theirs);
	if (Ours != Expected || Theirs != Expected)
		NVelBench::fg_Fail("str_search_nocase: MISMATCH ours %lld std %lld expected %lld\n", (long long)Ours, (long long)Theirs, (long long)Expected);
	NVelBench::fg_Report("fg_StrFindNoCase 10 MB (s/MB)", OursTime / 10, "std::search+fold", TheirsTime / 10);
}

VEL_BENCH(str_compare_nocase)
{
	std::string const Left = fg_MakeText();
	std::string Right = Left;
	for (char &Char : Right)
		Char = char(NVel::NStr::fg_UpperCaseUnit(uint8_t(Char)));
	Right.back() = 'y'; // the only difference under the fold is the last byte

	int32_t Ours = 0;
	double OursTime = NVelBench::fg_TimeBest([&] { Ours = NVel::NStr::fg_StrCmpNoCase(Left.c_str(), Right.c_str()); }, 5);
	int32_t Theirs = 0;
	double TheirsTime = NVelBench::fg_TimeBest(
		[&]
		{
			auto [pLeft, pRight] = std::mismatch(Left.begin(), Left.end(), Right.begin(), Right.end(), fg_FoldEqual);
			Theirs = pLeft == Left.end() ? (pRight == Right.end() ? 0 : -1)
										 : (pRight == Right.end() ? 1 : 2 * (int32_t(NVel::NStr::fg_FoldCase(*pLeft)) - int32_t(NVel::NStr::fg_FoldCase(*pRight))));
		},
		5);
	NVelBench::fg_Keep(Ours);
	NVelBench::fg_Keep(Theirs);
	if (Ours != Theirs || Ours >= 0)
		NVelBench::fg_Fail("str_compare_nocase: MISMATCH ours %d std %d\n", Ours, Theirs);
	NVelBench::fg_Report("fg_StrCmpNoCase 10 MB (s/MB)", OursTime / 10, "std::mismatch+fold", TheirsTime / 10);
}
