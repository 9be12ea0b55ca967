/*
 * Checks the tree of named containers through which objects are created by a path such as
 * "Group::Widget". The fixture supplies a pool and a root container built on it, and verifies the
 * tree's invariants after each test while the root exists. Containers declared by a test enter
 * themselves under their parent on construction and leave it on destruction. When one goes while
 * it still has entries, a replacement from the pool takes its place, so the tests destroy
 * containers in chosen orders and follow the pool's used cells.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "vel/core/memory/exception.h"
#include "vel/core/system/runtime_class_registry.h"

using namespace NVel;

namespace
{
	// The same text is expected for unknown names and for containers that cannot create anything.
	constexpr char const *mc_pUnregistered = "Trying to create an run time object with an unregistered class";

	template <typename tf_FCall>
	void fg_ExpectUnregistered(tf_FCall &&_fCall, char const *_pFunction)
	{
		try
		{
			_fCall();
			ADD_FAILURE() << "no exception for " << _pFunction;
		}
		catch (NException::CException const &_Exception)
		{
			// The handler also accepts derived exceptions, so the class name is compared to make
			// sure it is CException itself. The function name tells which operation refused.
			EXPECT_STREQ(_Exception.f_GetMessage(), mc_pUnregistered);
			EXPECT_STREQ(_Exception.f_GetClassName(), "CException");
			EXPECT_STREQ(_Exception.f_GetFunction(), _pFunction);
			EXPECT_STREQ(_Exception.f_GetFile(), "core/general/vel_system_runtimeobject");
		}
	}

	// A creatable class registered the way the registry allows: a container that overrides creation.
	class CWidgetInfo : public CRunTimeObjectInfoContainer
	{
	public:
		using CRunTimeObjectInfoContainer::CRunTimeObjectInfoContainer;

		void *f_CreateObject() override
		{
			// An int with the value 17 serves as the created object; the caller owns it and
			// deletes it.
			return new int(17);
		}
		void *f_CreateObject(void *_pMemory) override
		{
			// Built in the caller's memory, which must satisfy the size and alignment reported
			// below; it is not to be deleted.
			return new (_pMemory) int(17);
		}
		umint f_GetObjectSize() override
		{
			return sizeof(int);
		}
		umint f_GetObjectAlign() override
		{
			return alignof(int);
		}
	};

	struct CRegistryFixture : public ::testing::Test
	{
		// Declared before the root, so it is destroyed after it.
		CRunTimeObjectInfoPool m_Pool;
		// Optional so that a test can destroy the root early; TearDown then skips the invariant
		// check.
		std::optional<CRunTimeObjectInfoContainer> m_Root;

		void SetUp() override
		{
			m_Root.emplace(&m_Pool);
		}
		void TearDown() override
		{
			if (m_Root)
			{
				EXPECT_EQ(m_Root->f_GetInvariantFault(), nullptr);
			}
		}

	protected:
		// Declared containers take no cell, so this counts the replacements that are alive.
		mint fp_UsedCells() const
		{
			return m_Pool.f_GetCounts().m_nUsedCells;
		}
	};
}

TEST_F(CRegistryFixture, EveryCreationOperationOfAContainerFails)
{
	alignas(16) char Memory[64];
	fg_ExpectUnregistered([&] { m_Root->f_CreateObject(); }, "NVel::CRunTimeObjectInfoContainer::f_CreateObject");
	fg_ExpectUnregistered([&] { m_Root->f_CreateObject(Memory); }, "NVel::CRunTimeObjectInfoContainer::f_CreateObject");
	fg_ExpectUnregistered([&] { m_Root->f_GetObjectSize(); }, "NVel::CRunTimeObjectInfoContainer::f_GetObjectSize");
	fg_ExpectUnregistered([&] { m_Root->f_GetObjectAlign(); }, "NVel::CRunTimeObjectInfoContainer::f_GetObjectAlign");
}

TEST_F(CRegistryFixture, UnknownClassNamesFailAndKnownOnesCreate)
{
	CRunTimeObjectInfoContainer Group("Group", *m_Root);
	CWidgetInfo Widget("Widget", Group);

	// Each name misses in its own way: "Widget" is not directly under the root,
	// "Group::Widget::More" goes on below a class without entries, and "Grou" is a mere prefix of
	// a name.
	for (char const *pName : {"Widget", "Group::Gadget", "Group::Widget::More", "Group::", "", "Grou"})
	{
		SCOPED_TRACE(pName);
		fg_ExpectUnregistered([&] { m_Root->f_CreateObjectByName(pName); }, "NVel::CRunTimeObjectInfoContainer::f_CreateObject");
	}
	// A name that is a container, not a class, fails the same way.
	fg_ExpectUnregistered([&] { m_Root->f_CreateObjectByName("Group"); }, "NVel::CRunTimeObjectInfoContainer::f_CreateObject");

	int *pObject = static_cast<int *>(m_Root->f_CreateObjectByName("Group::Widget"));
	ASSERT_NE(pObject, nullptr);
	EXPECT_EQ(*pObject, 17);
	delete pObject;
	EXPECT_EQ(m_Root->f_FindEntry("Group::Widget"), &Widget);
	EXPECT_EQ(Group.f_FindEntry("Widget"), &Widget);
}

TEST_F(CRegistryFixture, ATakenNameIsRefused)
{
	CRunTimeObjectInfoContainer First("Name", *m_Root);
	// The throwing constructor must leave the parent as it was, with First as its one entry.
	EXPECT_THROW(CRunTimeObjectInfoContainer("Name", *m_Root), NException::CException);
	EXPECT_EQ(m_Root->f_GetEntryCount(), 1);
	EXPECT_EQ(m_Root->f_GetChildCount(), 1);
	EXPECT_EQ(m_Root->f_GetInvariantFault(), nullptr);
}

TEST_F(CRegistryFixture, EmptyRootGoesWithoutReplacement)
{
	m_Root.reset();
	EXPECT_EQ(fp_UsedCells(), 0);
	auto Counts = m_Pool.f_GetCounts();
	EXPECT_EQ(Counts.m_nFull + Counts.m_nPartial + Counts.m_nEmpty, 0) << "no pool block was ever taken";
}

TEST_F(CRegistryFixture, DeclaredContainerPassesItsEntriesToAReplacement)
{
	// Optionals let the test end each container's life at a chosen point instead of in reverse
	// order of declaration.
	std::optional<CRunTimeObjectInfoContainer> Group;
	Group.emplace("Group", *m_Root);
	std::optional<CRunTimeObjectInfoContainer> First;
	std::optional<CRunTimeObjectInfoContainer> Second;
	First.emplace("First", *Group);
	Second.emplace("Second", *Group);

	// Group still holds First and Second, so a replacement with the same name and parent takes
	// both over and uses one cell.
	Group.reset();
	EXPECT_EQ(fp_UsedCells(), 1);
	CRunTimeObjectInfoContainer *pReplacement = m_Root->f_FindEntry("Group");
	ASSERT_NE(pReplacement, nullptr);
	EXPECT_FALSE(pReplacement->f_IsStatic());
	EXPECT_STREQ(pReplacement->f_GetName(), "Group");
	EXPECT_EQ(pReplacement->f_GetParent(), &*m_Root);
	EXPECT_EQ(pReplacement->f_GetEntryCount(), 2);
	EXPECT_EQ(pReplacement->f_GetChildCount(), 2);
	EXPECT_EQ(First->f_GetOwner(), pReplacement);
	EXPECT_EQ(Second->f_GetParent(), pReplacement);
	EXPECT_EQ(m_Root->f_FindEntry("Group::Second"), &*Second);
	EXPECT_EQ(m_Root->f_GetInvariantFault(), nullptr);

	First.reset();
	EXPECT_EQ(fp_UsedCells(), 1) << "the replacement still holds an entry";
	EXPECT_EQ(pReplacement->f_GetEntryCount(), 1);

	Second.reset();
	EXPECT_EQ(fp_UsedCells(), 0) << "an emptied replacement goes back to the pool";
	// pReplacement is dead from here on, so the tree is asked by name instead.
	EXPECT_EQ(m_Root->f_FindEntry("Group"), nullptr);
	EXPECT_EQ(m_Root->f_GetEntryCount(), 0);
	EXPECT_TRUE(m_Root->f_IsEmpty());
}

TEST_F(CRegistryFixture, EmptiedReplacementsGoUpTheChain)
{
	std::optional<CRunTimeObjectInfoContainer> Outer;
	std::optional<CRunTimeObjectInfoContainer> Inner;
	std::optional<CRunTimeObjectInfoContainer> Leaf;
	Outer.emplace("Outer", *m_Root);
	Inner.emplace("Inner", *Outer);
	Leaf.emplace("Leaf", *Inner);

	// Both containers still have an entry when they go, so each leaves a replacement, which makes
	// two used cells, and the full path to Leaf still resolves.
	Outer.reset();
	Inner.reset();
	EXPECT_EQ(fp_UsedCells(), 2);
	EXPECT_EQ(m_Root->f_FindEntry("Outer::Inner::Leaf"), &*Leaf);
	EXPECT_EQ(m_Root->f_GetInvariantFault(), nullptr);

	// Removing Leaf empties Inner's replacement; its return to the pool empties Outer's, which
	// follows, so the count drops from 2 to 0 in one step.
	Leaf.reset();
	EXPECT_EQ(fp_UsedCells(), 0);
	EXPECT_TRUE(m_Root->f_IsEmpty());
}
