// The definition with the users' choices, made a line at a time, against the text the registry writer
// gives for a copy of the definition with the choices as new children: equal for every shape of
// definition the choices' node can stand in (missing, empty block, block with choices and children
// after them, comments, one line) and for values that the writer quotes, escapes or breaks over lines.

#include "authintegration/sync/changes/user_choices.h"

#include "authintegration/sync/sync_text.h"
#include "vel/storage/test/registry_test.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace NAuthIntegration;
using NVel::NRegistry::CRegistryPreserve;
using NVel::NStr::CMStr;

namespace
{
	constexpr char const *mc_pPath = "AdminResourceSettings/Item/Item/Item/Choices";

	struct CDefinitionCase
	{
		char const *m_pName;
		char const *m_pText;
	};

	CDefinitionCase const c_Definitions[] = {
		{"empty block",
			"// Leading comment\r\nAdminResourceSettings\r\n{\r\n    Item\r\n    {\r\n        Item\r\n        {\r\n            Item\r\n            {\r\n"
			"                Identifier \"LDAPGUID\"\r\n                Choices\r\n                {\r\n                }\r\n            }\r\n"
			"            Item\r\n            {\r\n                Choices\r\n                {\r\n                    Choice \"$1:x\"\r\n"
			"                }\r\n            }\r\n        }\r\n    }\r\n}\r\n"},
		{"no definition", ""},
		{"no choices node", "AdminResourceSettings { Item { Name \"x\" } }\r\n"},
		{"choices and a child after them",
			"AdminResourceSettings\r\n{\r\n\tItem\r\n\t{\r\n\t\tItem\r\n\t\t{\r\n\t\t\tItem\r\n\t\t\t{\r\n\t\t\t\tChoices\r\n\t\t\t\t{\r\n"
			"\t\t\t\t\tChoice \"$-1:Default\" // kept\r\n\t\t\t\t\tZed last\r\n\t\t\t\t\tAlpha first\r\n\t\t\t\t}\r\n\t\t\t}\r\n\t\t}\r\n\t}\r\n}\r\n"},
		{"one line", "AdminResourceSettings { Item { Item { Item { Choices { Choice a } } } } }"},
		{"comments in the block",
			"AdminResourceSettings/*a*/{ Item { Item { Item { Choices // the users\r\n{ /* none yet */\r\n}\r\n}}}}\r\n// end"},
	};

	std::vector<std::vector<CMStr>> fg_ChoiceLists()
	{
		return {
			{},
			{CMStr("$3f2a:vel\\alice")},
			{CMStr("$1:vel\\alice"), CMStr("$2:vel\\b\"o\"b"), CMStr("$3:vel\\tab\there\r"), CMStr("plain")},
			{CMStr("$5:vel\\two\nlines\n"), NVelRegistryTest::fg_M(U"$4:vel\\\u0416\U0001F600"), CMStr("$6:vel\\x\ny")},
		};
	}

	std::wstring fg_TreeText(CRegistryPreserve const &_Definition, std::vector<CMStr> const &_Choices, char const *_pPath = mc_pPath)
	{
		CRegistryPreserve Copy(_Definition);
		CRegistryPreserve &Node = Copy.f_FindOrCreateChild(_pPath);
		for (auto const &Choice : _Choices)
			Node.f_FindOrCreateChild("Choice", true).f_SetValue(Choice);
		return NSyncText::fg_Wide(NSyncText::fg_Str(Copy.f_GenerateStr()));
	}
}

TEST(CChoicesDefinition, WritesWhatTheTreeWrites)
{
	for (auto const &Case : c_Definitions)
	{
		CRegistryPreserve Definition;
		Definition.f_ParseStr(CMStr(Case.m_pText));
		for (auto const &Choices : fg_ChoiceLists())
		{
			SCOPED_TRACE(std::string(Case.m_pName) + ", " + std::to_string(Choices.size()) + " choices");
			int nPasses = 0;
			CChoicesDefinition::FEachChoice const fEachChoice = [&](CChoicesDefinition::FChoice const &_fChoice)
			{
				++nPasses;
				for (auto const &Choice : Choices)
					_fChoice(Choice);
			};
			CChoicesDefinition const Made(Definition, mc_pPath, !Choices.empty());
			std::wstring const Expected = fg_TreeText(Definition, Choices);
			CDefinitionDigest const Digest = Made.f_Digest(fEachChoice);
			EXPECT_EQ(Digest.f_GetLength(), Expected.size());
			std::wstring const Text = Made.f_Text(fEachChoice, Digest.f_GetLength());
			EXPECT_EQ(Text, Expected);
			EXPECT_EQ(nPasses, Choices.empty() ? 0 : 2);

			// The text reads back with the choices last among the node's "Choice" children, in order.
			CRegistryPreserve Read;
			Read.f_ParseStr(CMStr(NVel::NStr::CWStr::fs_FromUTF16(Text.c_str())));
			CRegistryPreserve const *pNode = Read.f_FindChild(mc_pPath);
			ASSERT_NE(pNode, nullptr);
			std::vector<CMStr> ReadChoices;
			for (auto Iterator = pNode->f_FindFirstChild(CMStr("Choice")); Iterator && Iterator->f_GetKey() == CMStr("Choice"); ++Iterator)
				ReadChoices.push_back(Iterator->f_GetValue());
			ASSERT_GE(ReadChoices.size(), Choices.size());
			EXPECT_TRUE(std::equal(Choices.begin(), Choices.end(), ReadChoices.end() - Choices.size()));

			// The registered digest matches this text only.
			CRegisteredDefinition Registered;
			EXPECT_FALSE(Registered.f_Matches(Digest));
			Registered.f_Set(Digest);
			EXPECT_TRUE(Registered.f_Matches(Text));
			EXPECT_FALSE(Registered.f_Matches(Text + L"\r\n"));
			std::wstring Changed = Text;
			Changed[Changed.size() / 2] ^= 1;
			EXPECT_FALSE(Registered.f_Matches(Changed));
		}
	}
}

TEST(CRegisteredDefinition, NothingRegisteredMatchesOnlyTheEmptyText)
{
	CRegisteredDefinition Registered;
	EXPECT_TRUE(Registered.f_IsEmpty());
	EXPECT_TRUE(Registered.f_Matches(std::wstring()));
	EXPECT_FALSE(Registered.f_Matches(L"A"));
	Registered.f_Set(L"A");
	EXPECT_FALSE(Registered.f_IsEmpty());
	EXPECT_TRUE(Registered.f_Matches(L"A"));
	EXPECT_FALSE(Registered.f_Matches(std::wstring()));
	Registered.f_Clear();
	EXPECT_TRUE(Registered.f_Matches(std::wstring()));
}

TEST(CChoicesDefinition, RandomLayoutsWriteWhatTheTreeWrites)
{
	// Definitions of random layout around the choices' node (comments, blanks, line breaks, other
	// children before and after, parts of the path missing) and choices of awkward text: quotes,
	// escapes, line breaks, comment starts, braces, blanks, characters of every width.
	static char const *const Noise[] = {"", " ", "\t", "\r\n", "\n", "// c\r\n", "/* c */", "/* a\nb */", " k v ", " Choice \"$0\" ", " Zed z\r\n",
		" Alpha \"\" ", " \"q x\" y "};
	static std::u32string const Pieces[] = {U"a", U"$", U":", U"\"", U"\\", U"\n", U"\r", U"\t", U" ", U"//", U"/*", U"*/", U"{", U"}", U"#",
		U"\u00E9", U"\u0416", U"\U0001F600", U"\uFEFF", U"\x08"};
	std::mt19937 Random(20261215);
	auto fNoise = [&] { return std::string(Noise[Random() % (sizeof(Noise) / sizeof(Noise[0]))]); };
	constexpr char const *c_pPath = "A/B/Choices";
	int nCompared = 0;
	for (int iCase = 0; iCase < 3000; ++iCase)
	{
		std::string Text = fNoise();
		int const nLevels = int(Random() % 4); // how much of the path the definition has
		char const *const Keys[] = {"A", "B", "Choices"};
		for (int i = 0; i < nLevels; ++i)
			Text += fNoise() + Keys[i] + fNoise() + (Random() % 3 == 0 ? " v" : "") + fNoise() + "{" + fNoise();
		for (int i = nLevels; i > 0; --i)
			Text += fNoise() + "}" + fNoise();
		CRegistryPreserve Definition;
		try
		{
			Definition.f_ParseStr(CMStr(Text.c_str()));
		}
		catch (...)
		{
			continue;
		}
		std::vector<CMStr> Choices;
		for (int i = int(Random() % 4); i > 0; --i)
		{
			std::u32string Value;
			for (int j = int(Random() % 6); j > 0; --j)
				Value += Pieces[Random() % (sizeof(Pieces) / sizeof(Pieces[0]))];
			Choices.push_back(NVelRegistryTest::fg_M(Value));
		}
		CChoicesDefinition::FEachChoice const fEachChoice = [&](CChoicesDefinition::FChoice const &_fChoice)
		{
			for (auto const &Choice : Choices)
				_fChoice(Choice);
		};
		std::wstring const Expected = fg_TreeText(Definition, Choices, c_pPath);

		CChoicesDefinition const Made(Definition, c_pPath, !Choices.empty());
		CDefinitionDigest const Digest = Made.f_Digest(fEachChoice);
		ASSERT_EQ(Made.f_Text(fEachChoice, Digest.f_GetLength()), Expected) << "case " << iCase << ": " << Text;
		ASSERT_EQ(Digest.f_GetLength(), Expected.size());
		++nCompared;
	}
	EXPECT_GT(nCompared, 1500);
}
