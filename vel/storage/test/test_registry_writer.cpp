#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "registry_test.h"

using namespace NVelRegistryTest;
using NVel::NRegistry::fg_WriteRegistryToken;

namespace
{
	std::string fg_Token(CMStr const &_Token, char const *_pPrefix = "")
	{
		CMStr Output("=");
		fg_WriteRegistryToken(_Token, Output, false, CMStr(_pPrefix));
		return fg_S(Output).substr(1);
	}
}

TEST(RegistryWriter, MultiLayout)
{
	CRegistryMulti Tree;
	Tree.f_SetChildValue("Name", "a b");
	Tree.f_AddChild("Empty");
	EXPECT_EQ(fg_S(Tree.f_GenerateStr()), "Empty \"\"\r\nName \"a b\"\r\n");

	CRegistryMulti Blocks;
	CRegistryMulti &Node = Blocks.f_AddChild("Node");
	Node.f_SetChildValue("A", "1");
	Node.f_AddChild("B").f_SetChildValue("C", "2");
	EXPECT_EQ(fg_S(Blocks.f_GenerateStr()), "Node\r\n{\r\n\tA 1\r\n\tB\r\n\t{\r\n\t\tC 2\r\n\t}\r\n}\r\n");
	// A value beside children stays on the key's line.
	Node.f_SetValue("v");
	EXPECT_EQ(fg_S(Blocks.f_GenerateStr()).substr(0, 8), "Node v\r\n");
}

TEST(RegistryWriter, BareOrQuotedTokens)
{
	struct CCase
	{
		char const *m_pToken;
		char const *m_pWritten;
	};
	CCase const Cases[] = {
		{"plain", "plain"},
		{"a/b", "a/b"},
		{"caf\xE9\xFF", "caf\xE9\xFF"}, // high bytes are ordinary in 8-bit text
		{"", "\"\""},
		{"a b", "\"a b\""},
		{"{", "\"{\""},
		{"}", "\"}\""},
		{"#x", "\"#x\""},
		{"a\\b", "\"a\\\\b\""},
		{"a//b", "\"a//b\""},
		{"a/*b", "\"a/*b\""},
		{"say \"hi\"", "\"say \\\"hi\\\"\""},
		{"t\tr\r", "\"t\\tr\\r\""},
		{"\x0B", "\"\x0B\""}, // 11 is no whitespace to the reader but is quoted all the same
		{"one\ntwo", "\"one\\n\"\\\r\n  \"two\""},
		{"end\n", "\"end\\n\"\\\r\n  \"\""},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_Token(CMStr(Case.m_pToken), "  "), Case.m_pWritten) << "token: " << Case.m_pToken;

	CMStr Forced("=");
	fg_WriteRegistryToken("plain", Forced, true, CMStr());
	EXPECT_EQ(fg_S(Forced), "=\"plain\"");

	// Wide tokens keep their characters unchanged inside the quotes.
	CMStr Wide("=");
	fg_WriteRegistryToken(fg_M(U"\u0416 \U0001F600"), Wide, false, CMStr());
	EXPECT_EQ(fg_U(Wide), U"=\"\u0416 \U0001F600\"");
}

TEST(RegistryWriter, MultiLineValueAlignsUnderItsStart)
{
	CRegistryPreserve Tree;
	Tree.f_FindOrCreateChild("Block/Text").f_SetValue("l1\nl2");
	EXPECT_EQ(fg_S(Tree.f_GenerateStr()), "Block\r\n{\r\n\tText \"l1\\n\"\\\r\n\t     \"l2\"\r\n}\r\n");
	CRegistryPreserve Back;
	Back.f_ParseStr(Tree.f_GenerateStr());
	EXPECT_EQ(fg_Difference(Tree, Back), "");
}

TEST(RegistryWriter, PreserveKeepsCommentsAndLayout)
{
	char const Text[] = "// Custom settings\r\n"
						"/* header */\r\n"
						"\r\n"
						"Alpha\n"
						"{\n"
						"    \"Quoted\" \"v\"\n"
						"    // after Quoted\n"
						"    Bare x\n"
						"    Empty { }\n"
						"}\n"
						"Zeta 1 // trailing\n"
						"Mid 2";
	CRegistryPreserve Tree;
	Tree.f_ParseStr(CMStr(Text));
	std::string Written = fg_S(Tree.f_GenerateStr());
	// The header stays in front of the text's first node, a comment stays with the line it follows,
	// four-space indentation becomes tabs, children come in key order, quotes stay, the empty block goes
	// and the missing last line break stays missing.
	EXPECT_EQ(Written, "// Custom settings\r\n"
					   "/* header */\r\n"
					   "\r\n"
					   "Alpha\n"
					   "{\n"
					   "\tBare x\n"
					   "\tEmpty \"\"\n"
					   "\t\"Quoted\" \"v\"\n"
					   "    // after Quoted\n"
					   "}\n"
					   "Mid 2 Zeta 1 // trailing\n"); // a blank keeps two top-level items apart
	CRegistryPreserve Again;
	Again.f_ParseStr(CMStr(Written.c_str()));
	EXPECT_EQ(fg_Difference(Tree, Again), "");
	EXPECT_EQ(fg_S(Again.f_GenerateStr()), Written) << "a second round gives the same text";

	// A copy writes the same text.
	CRegistryPreserve Copy(Tree);
	EXPECT_EQ(fg_S(Copy.f_GenerateStr()), Written);
}

TEST(RegistryWriter, ItemsSharingALine)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pWritten;
	};
	CCase const Cases[] = {
		// Top level: a blank is kept between the items.
		{"a 1 b 2", "a 1 b 2"},
		{"a b {x y} c d", "a b {\tx y} c d"},
		// Inside a block the indentation separates them.
		{"p {\n\tq 1 r 2\n}\n", "p {\n\tq 1\tr 2\n}\n"},
		{"p {q 1}", "p {\tq 1}"},
		// Blanks after the text's last line break go with their node's line and stay only at the end.
		{"b 1\nc 2\na 3\n  ", "a 3\nb 1\nc 2\n"},
		{"a 3\nb 1\n  ", "a 3\nb 1\n  "},
		// Comment lines in front of a key keep their text; the key's indentation is written anew.
		{"x {\n  // note\n      k v\n}", "x {\n  // note\n\tk v\n}"},
	};
	for (CCase const &Case : Cases)
	{
		CRegistryPreserve Tree;
		Tree.f_ParseStr(CMStr(Case.m_pText));
		std::string Written = fg_S(Tree.f_GenerateStr());
		EXPECT_EQ(Written, Case.m_pWritten) << "text: " << Case.m_pText;
		CRegistryPreserve Back;
		Back.f_ParseStr(CMStr(Written.c_str()));
		EXPECT_EQ(fg_Difference(Tree, Back), "") << "text: " << Case.m_pText;
		EXPECT_EQ(fg_S(Back.f_GenerateStr()), Written) << "text: " << Case.m_pText;
	}
}

TEST(RegistryWriter, CommentsAndTokensNeverSwallowWhatFollows)
{
	// A text's last line comment without a line break, moved in front of other items by the key
	// order, and bare tokens whose last "/" would meet a following comment.
	char const *const Texts[] = {
		"b 1 a 2 // c",
		"b 1 a { c 2 } // comment",
		"a/z 1 // c",
		"a / z 1/*c*/b 2",
		"b x/ a y//c",
		"b 1 a {} // c",
	};
	for (char const *pText : Texts)
	{
		CRegistryPreserve Tree;
		Tree.f_ParseStr(CMStr(pText));
		CMStr Written = Tree.f_GenerateStr();
		CRegistryPreserve Back;
		ASSERT_EQ(fg_Thrown([&] { Back.f_ParseStr(Written); }), "<none>") << "text: " << pText << " written: " << fg_S(Written);
		EXPECT_EQ(fg_Difference(Tree, Back), "") << "text: " << pText << " written: " << fg_S(Written);
	}
}

namespace
{
	// Awkward texts: quotes, escapes, line breaks, comment starts, braces, blanks, Latin-1, Cyrillic,
	// CJK and characters beyond 16 bits, byte-order marks, and the empty text.
	std::u32string fg_RandomText(std::mt19937 &_Random, bool _bKey)
	{
		static std::u32string const Pieces[] = {U"a", U"Z", U"0", U"\"", U"\\", U"\n", U"\r", U"\t", U" ", U"//", U"/*", U"*/", U"{",
			U"}", U"#", U"\u00E9", U"\u00FF", U"\u0416", U"\u4E2D", U"\U0001F600", U"\uFEFF", U"\u00EF\u00BB\u00BF", U"\x0B", U"\x08", U"x/"};
		std::u32string Text;
		int Length = int(_Random() % 6);
		for (int i = 0; i < Length; ++i)
			Text += Pieces[_Random() % (sizeof(Pieces) / sizeof(Pieces[0]))];
		if (_bKey)
		{
			// A "/" in a key is a path to the reader; keys here are single levels.
			for (char32_t &Char : Text)
			{
				if (Char == U'/')
					Char = U'|';
			}
		}
		return Text;
	}

	template <typename t_CRegistry>
	void fg_Fill(t_CRegistry &_Node, std::mt19937 &_Random, int _Depth)
	{
		int nChildren = int(_Random() % 5);
		for (int i = 0; i < nChildren; ++i)
		{
			// Some keys repeat, so duplicates are in the mix.
			CMStr Key = _Random() % 4 == 0 ? CMStr("dup") : fg_M(fg_RandomText(_Random, true));
			t_CRegistry &Child = _Node.f_FindOrCreateChild(Key, true);
			if (_Random() % 3)
				Child.f_SetValue(fg_M(fg_RandomText(_Random, false)));
			if (_Depth < 3 && _Random() % 2)
				fg_Fill(Child, _Random, _Depth + 1);
		}
	}
}

TEST(RegistryWriter, RoundTripOfGeneratedTrees)
{
	std::mt19937 Random(20261214);
	for (int iTree = 0; iTree < 300; ++iTree)
	{
		CRegistryPreserve Preserve;
		fg_Fill(Preserve, Random, 0);
		CMStr Text = Preserve.f_GenerateStr();
		CRegistryPreserve Back;
		std::string Error = fg_Thrown([&] { Back.f_ParseStr(Text); });
		ASSERT_EQ(Error, "<none>") << "tree " << iTree << ": " << fg_S(Text);
		ASSERT_EQ(fg_Difference(Preserve, Back), "") << "tree " << iTree << ": " << fg_S(Text);
		// Read back, the text is captured faithfully enough to be written again unchanged.
		ASSERT_EQ(fg_U(Back.f_GenerateStr()), fg_U(Text)) << "tree " << iTree << ": " << fg_S(Text);

		CRegistryMulti Multi;
		fg_Fill(Multi, Random, 0);
		CMStr MultiText = Multi.f_GenerateStr();
		CRegistryMulti MultiBack;
		Error = fg_Thrown([&] { MultiBack.f_ParseStr(MultiText); });
		ASSERT_EQ(Error, "<none>") << "tree " << iTree << ": " << fg_S(MultiText);
		ASSERT_EQ(fg_Difference(Multi, MultiBack), "") << "tree " << iTree << ": " << fg_S(MultiText);
	}
}

TEST(RegistryWriter, RandomLayoutsReadBackAndSettle)
{
	// Texts of random layout: tokens, blanks, line breaks, comments, paths and blocks in any arrangement.
	// Written text reads back into an equal tree. Its layout settles: once written and read, writing
	// again gives the same text. (The first rewrite may still differ: reordering can move a comment that
	// pinned an empty block, or a text's last comment into a block, and they are captured anew.)
	static char const *const Pieces[] = {"k", "v", "\"q x\"", "\"\"", " ", " ", "\t", "\n", "\r\n", "// c\n", "/* c */", "/* a\nb */", "{", "}", "a/b",
		"x\\\n  y", "/", "z/", "/*/ */", "\"a\"b"};
	std::mt19937 Random(7);
	int nParsed = 0;
	for (int iText = 0; iText < 2000; ++iText)
	{
		std::string Text;
		int Depth = 0;
		int nPieces = int(Random() % 24);
		for (int i = 0; i < nPieces; ++i)
		{
			std::string Piece = Pieces[Random() % (sizeof(Pieces) / sizeof(Pieces[0]))];
			if (Piece == "}" && Depth == 0)
				continue;
			Depth += Piece == "{" ? 1 : Piece == "}" ? -1 : 0;
			Text += Piece;
		}
		if (Random() % 4 == 0)
			Text += "// last"; // a final comment without a line break
		CRegistryPreserve Tree;
		if (fg_Thrown([&] { Tree.f_ParseStr(CMStr(Text.c_str())); }) != "<none>")
			continue;
		++nParsed;
		std::string Shown;
		for (char Char : Text)
			Shown += Char == '\r' ? std::string("\\r") : Char == '\n' ? std::string("\\n") : Char == '\t' ? std::string("\\t") : std::string(1, Char);
		CMStr Written = Tree.f_GenerateStr();
		CRegistryPreserve Back;
		ASSERT_EQ(fg_Thrown([&] { Back.f_ParseStr(Written); }), "<none>") << "text: " << Shown;
		ASSERT_EQ(fg_Difference(Tree, Back), "") << "text: " << Shown;
		CMStr Second = Back.f_GenerateStr();
		CRegistryPreserve Third;
		Third.f_ParseStr(Second);
		ASSERT_EQ(fg_Difference(Tree, Third), "") << "text: " << Shown;
		ASSERT_EQ(fg_S(Third.f_GenerateStr()), fg_S(Second)) << "text: " << Shown;
	}
	EXPECT_GT(nParsed, 200);
}
