#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_test.h"

using namespace NVelRegistryTest;

namespace
{
	std::vector<std::string> fg_ChildKeys(CRegistryPreserve const &_Node)
	{
		std::vector<std::string> Keys;
		for (auto &Child : _Node)
			Keys.push_back(fg_S(Child.f_GetKey()));
		return Keys;
	}

	bool fg_AnyEmptyKey(CRegistryPreserve const &_Node)
	{
		for (auto &Child : _Node)
		{
			if (Child.f_GetKey().f_IsEmpty() || fg_AnyEmptyKey(Child))
				return true;
		}
		return false;
	}
}

TEST(Registry, ValueLookupDefaultsAndNumbers)
{
	CRegistryPreserve Tree;
	CMStr Default("7"); // the lookup returns a reference to it
	CMStr const &Missing = Tree.f_GetValue("Port", Default);
	EXPECT_EQ(fg_S(Missing), "7");
	EXPECT_EQ(Missing.f_ToInt(0), 7);

	Tree.f_FindOrCreateChild("Empty");
	Tree.f_FindOrCreateChild("One").f_SetValue("1");
	EXPECT_EQ(Tree.f_GetValue("Empty", "x").f_ToInt(5), 5);
	EXPECT_EQ(Tree.f_GetValue("One", "x").f_ToInt(5), 1);
	// A path reaches below the top level, component by component.
	Tree.f_FindOrCreateChild("Server/Ldap/Port").f_SetValue("389");
	EXPECT_EQ(fg_S(Tree.f_GetValue("Server/Ldap/Port", "")), "389");
	EXPECT_EQ(fg_S(Tree.f_GetValue("Server/Ldap/Host", "none")), "none");
	EXPECT_EQ(Tree.f_GetInvariantFault(), nullptr);
}

TEST(Registry, DuplicateKeysKeepCreationOrder)
{
	CRegistryPreserve Tree;
	Tree.f_FindOrCreateChild("LDAPServer", true).f_SetValue("first");
	Tree.f_FindOrCreateChild("Other").f_SetValue("o");
	Tree.f_FindOrCreateChild("LDAPServer", true).f_SetValue("second");
	Tree.f_FindOrCreateChild("LDAPServerZ").f_SetValue("z");
	Tree.f_FindOrCreateChild("A").f_SetValue("a");

	ASSERT_NE(Tree.f_FindChild("LDAPServer"), nullptr);
	EXPECT_EQ(fg_S(Tree.f_FindChild("LDAPServer")->f_GetValue()), "first");
	EXPECT_EQ(fg_S(Tree.f_GetValue("LDAPServer", "")), "first");

	std::vector<std::string> Visited;
	auto Iterator = Tree.f_FindFirstChild("LDAPServer");
	for (; Iterator && Iterator->f_GetKey() == CMStr("LDAPServer"); ++Iterator)
		Visited.push_back(fg_S(Iterator->f_GetValue()));
	EXPECT_EQ(Visited, (std::vector<std::string>{"first", "second"}));
	ASSERT_TRUE(Iterator.f_IsValid());
	EXPECT_EQ(fg_S(Iterator->f_GetKey()), "LDAPServerZ") << "the walk stops at the next key";

	EXPECT_FALSE(Tree.f_FindFirstChild("Missing").f_IsValid());
	EXPECT_FALSE(Tree.f_FindFirstChild("ZZZ").f_IsValid());
	EXPECT_EQ(Tree.f_GetInvariantFault(), nullptr);
}

TEST(Registry, ChildOrderByCodePoint)
{
	CRegistryPreserve Tree;
	for (char const *pKey : {"b", "a", "B"})
		Tree.f_FindOrCreateChild(pKey);
	EXPECT_EQ(fg_ChildKeys(Tree), (std::vector<std::string>{"B", "a", "b"}));

	// Keys of other widths order by code point with the 8-bit ones and are found from any width.
	CRegistryPreserve Wide;
	Wide.f_FindOrCreateChild(fg_M(U"\u0416")).f_SetValue("cyrillic");
	Wide.f_FindOrCreateChild(fg_M(U"\U0001F600")).f_SetValue("emoji");
	Wide.f_FindOrCreateChild(fg_L("\xE9")).f_SetValue("latin");
	Wide.f_FindOrCreateChild("z").f_SetValue("ascii");
	std::vector<std::u32string> Keys;
	for (auto &Child : Wide)
		Keys.push_back(fg_U(Child.f_GetKey()));
	EXPECT_EQ(Keys, (std::vector<std::u32string>{U"z", U"\u00E9", U"\u0416", U"\U0001F600"}));
	EXPECT_EQ(fg_S(Wide.f_GetValue(fg_M(U"\u0416"), "")), "cyrillic");
	CMStr WideLatin = fg_M(U"\u00E9\u0416").f_Left(1); // held 16-bit
	ASSERT_EQ(WideLatin.f_GetType(), CMStr::EType_Wide);
	EXPECT_EQ(fg_S(Wide.f_GetValue(WideLatin, "")), "latin");
}

TEST(Registry, FindOrCreatePaths)
{
	CRegistryPreserve Tree;
	CRegistryPreserve &Deep = Tree.f_FindOrCreateChild("a/b/c");
	EXPECT_EQ(fg_Dump(Tree), "a{b{c}}");
	EXPECT_TRUE(Deep.f_GetValue().f_IsEmpty());
	EXPECT_EQ(&Tree.f_FindOrCreateChild("a/b/c"), &Deep);
	EXPECT_EQ(Tree.f_FindChild("a/b/c"), &Deep);

	// Forced: a second last node under the existing first component, and nothing with an empty key.
	CRegistryPreserve &Second = Tree.f_FindOrCreateChild("a/b", true);
	EXPECT_EQ(fg_Dump(Tree), "a{b{c} b}");
	EXPECT_EQ(Second.f_GetParent(), Tree.f_FindChild("a"));
	EXPECT_FALSE(fg_AnyEmptyKey(Tree));
	EXPECT_NE(&Second, Tree.f_FindChild("a/b"));

	// Empty components are ordinary empty keys.
	CRegistryPreserve Slashes;
	Slashes.f_FindOrCreateChild("/x//").f_SetValue("v");
	EXPECT_EQ(fg_S(Slashes.f_GetValue("/x//", "")), "v");
	EXPECT_EQ(Slashes.f_FindChild("")->f_FindChild("x")->f_FindChild("")->f_FindChild("")->f_GetValue(), CMStr("v"));

	CMStr Missing;
	EXPECT_EQ(Tree.f_FindChild("a/q/c", &Missing), nullptr);
	EXPECT_EQ(fg_S(Missing), "q");
	EXPECT_EQ(Tree.f_GetInvariantFault(), nullptr);
}

TEST(Registry, PathFollowsFirstOfEqualKeys)
{
	CRegistryPreserve Tree;
	CRegistryPreserve &Settings = Tree.f_FindOrCreateChild("AdminResourceSettings");
	CRegistryPreserve *pLevel = &Settings;
	for (int Depth = 0; Depth < 3; ++Depth)
	{
		CRegistryPreserve &First = pLevel->f_FindOrCreateChild("Item", true);
		pLevel->f_FindOrCreateChild("Item", true).f_FindOrCreateChild("Choices").f_SetValue("wrong");
		pLevel = &First;
	}
	CRegistryPreserve &Choices = Tree.f_FindOrCreateChild("AdminResourceSettings/Item/Item/Item/Choices");
	EXPECT_EQ(Choices.f_GetParent(), pLevel);
	EXPECT_TRUE(Choices.f_GetValue().f_IsEmpty());
}

TEST(Registry, MergeBothKinds)
{
	CRegistryPreserve Definition;
	Definition.f_FindOrCreateChild("Choices/Choice", true).f_SetValue("old");
	CRegistryPreserve List;
	List.f_FindOrCreateChild("Choice", true).f_SetValue("one");
	CRegistryPreserve &Two = List.f_FindOrCreateChild("Choice", true);
	Two.f_SetValue("two");
	Two.f_FindOrCreateChild("Name").f_SetValue("n");
	Two.f_SetLine(12);
	Two.f_SetValueQuoted(true);
	// A key with "/" is taken whole.
	List.f_FindOrCreateChild("Unused").f_SetKey("a/b");
	Definition.f_FindChild("Choices")->f_Merge(List);
	EXPECT_EQ(fg_Dump(Definition), "Choices{Choice=old Choice=one Choice=two{Name=n} a/b}");
	CRegistryPreserve const *pCopy = Definition.f_FindChild("Choices")->f_FindFirstChild("Choice").f_GetNode().f_GetNextSibling()->f_GetNextSibling();
	EXPECT_EQ(pCopy->f_GetLine(), 12u);
	EXPECT_TRUE(pCopy->f_IsValueQuoted());
	EXPECT_EQ(Definition.f_GetInvariantFault(), nullptr);

	CRegistryMulti Map;
	Map.f_AddChild("x", true).f_SetValue("0");
	Map.f_AddChild("x", true).f_SetValue("5");
	CRegistryMulti Update;
	Update.f_SetChildValue("x", "1").f_SetChildValue("deep", "d");
	Map.f_Merge(Update);
	EXPECT_EQ(fg_Dump(Map), "x=1{deep=d} x=5");

	// Merging a tree into itself works from a snapshot.
	Map.f_Merge(Map);
	EXPECT_EQ(fg_Dump(Map), "x=5{deep=d} x=5");
	CRegistryPreserve Self;
	Self.f_FindOrCreateChild("a", true);
	Self.f_FindOrCreateChild("a/b", true);
	Self.f_Merge(Self);
	EXPECT_EQ(fg_Dump(Self), "a{b} a{b}");
	Self.f_FindChild("a")->f_Merge(Self);
	EXPECT_EQ(fg_Dump(Self), "a{a{b} a{b} b} a{b}");
	EXPECT_EQ(Self.f_GetInvariantFault(), nullptr);
}

TEST(Registry, CopiesAndAssignment)
{
	CRegistryPreserve Source;
	Source.f_FindOrCreateChild("k", true).f_SetValue("1");
	Source.f_FindOrCreateChild("k", true).f_SetValue("2");
	Source.f_FindOrCreateChild("a/b/c").f_SetValue("deep");
	CRegistryPreserve &Formatted = Source.f_FindOrCreateChild("f");
	Formatted.f_SetSlot(NVel::NRegistry::ERegistrySlot_AfterValue, " // note\n");
	Formatted.f_SetKeyQuoted(true);
	Formatted.f_SetSourceName("Settings");

	CRegistryPreserve Copy(Source);
	EXPECT_EQ(fg_Dump(Copy), fg_Dump(Source));
	EXPECT_EQ(fg_Dump(Copy), "a{b{c=deep}} f k=1 k=2");
	CRegistryPreserve const *pCopied = Copy.f_FindChild("f");
	EXPECT_EQ(fg_S(pCopied->f_GetSlot(NVel::NRegistry::ERegistrySlot_AfterValue)), " // note\n");
	EXPECT_TRUE(pCopied->f_IsKeyQuoted());
	EXPECT_EQ(fg_S(pCopied->f_GetSourceName()), "Settings");
	EXPECT_EQ(Copy.f_GetInvariantFault(), nullptr);

	// Assignment to a child re-places it under its new key and renumbers its new children.
	CRegistryPreserve Tree;
	Tree.f_FindOrCreateChild("m");
	CRegistryPreserve &Node = Tree.f_FindOrCreateChild("z");
	Node.f_FindOrCreateChild("old");
	CRegistryPreserve Other;
	Other.f_SetKey("b");
	Other.f_SetValue("v");
	Other.f_FindOrCreateChild("x", true);
	Other.f_FindOrCreateChild("x", true).f_SetValue("second");
	uint32_t Sequence = Node.f_GetSequence();
	Node = Other;
	EXPECT_EQ(fg_Dump(Tree), "b=v{x x=second} m");
	EXPECT_EQ(Node.f_GetSequence(), Sequence);
	EXPECT_EQ(Tree.f_GetInvariantFault(), nullptr);

	// A node assigned from its own child: the copy is made before the old children go.
	Node = *Node.f_FindChild("x");
	EXPECT_EQ(fg_Dump(Tree), "m x");
	EXPECT_EQ(Tree.f_GetInvariantFault(), nullptr);
}

TEST(Registry, MoveAssignmentKeepsSequencesAndCounter)
{
	CRegistryMulti Tree;
	CRegistryMulti &Source = Tree.f_AddChild("source");
	for (int i = 0; i < 5; ++i)
		Source.f_AddChild("c", true).f_SetValue(CStr(i));
	CRegistryMulti &Target = Tree.f_AddChild("target");
	Target.f_AddChild("gone");
	Target = static_cast<CRegistryMulti &&>(Source);
	// The target takes the source's key and its children with their sequences; the source keeps none.
	EXPECT_EQ(fg_Dump(Tree), "source source{c=0 c=1 c=2 c=3 c=4}");
	EXPECT_FALSE(Source.f_HasChildren());
	std::vector<uint32_t> Sequences;
	for (auto &Child : Target)
		Sequences.push_back(Child.f_GetSequence());
	EXPECT_EQ(Sequences, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
	// The source was linked into a parent, yet a child added later must not reuse a taken sequence.
	Target.f_AddChild("c", true).f_SetValue("5");
	EXPECT_EQ(fg_Dump(Target), "c=0 c=1 c=2 c=3 c=4 c=5");
	EXPECT_EQ(Tree.f_GetInvariantFault(), nullptr);

	// From a free root the counter is taken over as well.
	CRegistryMulti Root;
	for (int i = 0; i < 9; ++i)
		Root.f_AddChild("r", true);
	CRegistryMulti Moved;
	Moved = static_cast<CRegistryMulti &&>(Root);
	EXPECT_EQ(Moved.f_GetNextSequence(), 9u);
	EXPECT_EQ(Moved.f_CountChildren(), 9);
	EXPECT_EQ(Moved.f_GetInvariantFault(), nullptr);

	// Moving an ancestor into its descendant copies instead of making a cycle.
	CRegistryMulti Family;
	CRegistryMulti &Child = Family.f_AddChild("child");
	Child = static_cast<CRegistryMulti &&>(Family);
	EXPECT_EQ(fg_Dump(Family), "{child}"); // the child took the root's empty key
	EXPECT_EQ(Family.f_GetInvariantFault(), nullptr);
}

TEST(Registry, DestructionLeavesParentAndDeepTreesNeedNoStack)
{
	CRegistryMulti Tree;
	Tree.f_AddChild("a");
	CRegistryMulti *pB = &Tree.f_AddChild("b");
	pB->f_AddChild("inner");
	delete pB;
	EXPECT_EQ(fg_Dump(Tree), "a");
	EXPECT_EQ(Tree.f_GetInvariantFault(), nullptr);

	// 50,000 levels (far beyond what recursion on the stack would survive): made, found, copied and destroyed without recursion.
	std::string Path = "n";
	for (int i = 1; i < 50000; ++i)
		Path += "/n";
	CRegistryPreserve Deep;
	Deep.f_FindOrCreateChild(CMStr(Path.c_str())).f_SetValue("bottom");
	CRegistryPreserve Copy(Deep);
	EXPECT_EQ(fg_S(Copy.f_GetValue(CMStr(Path.c_str()), "")), "bottom");

	// Reading keeps its scopes on the heap: 50,000 nested blocks.
	std::string Text;
	for (int i = 0; i < 50000; ++i)
		Text += "n{";
	Text += "leaf v";
	Text.append(50000, '}');
	CRegistryMulti Read;
	Read.f_ParseStr(CMStr(Text.c_str()));
	EXPECT_EQ(fg_S(Read.f_GetValue(CMStr((Path + "/leaf").c_str()), "")), "v");

	// Writing walks without recursion too (the depth here is bounded by the indentation's size).
	std::string Shallower = "n";
	for (int i = 1; i < 1000; ++i)
		Shallower += "/n";
	CRegistryMulti Written;
	Written.f_FindOrCreateChild(CMStr(Shallower.c_str())).f_SetValue("bottom");
	CRegistryMulti Back;
	Back.f_ParseStr(Written.f_GenerateStr());
	EXPECT_EQ(fg_Difference(Written, Back), "");
}
