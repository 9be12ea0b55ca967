/*
 * Drives a CStaticObjectRegistry with small registered objects and compares the order in which
 * their destroy callbacks fire. The fixture's helper links an object under a name and a priority;
 * the shared callback appends that name to a static list and normally unlinks the object. SetUp
 * has to run first, because it clears that list and points the callback at the current test's
 * registry.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vel/core/system/static_object_registry.h"

using NVel::CStaticObjectRegistry;
using NVel::mint;

namespace
{
	struct CRegistered
	{
		// Must stay the first member: fs_Destroy casts the registration's address straight to
		// CRegistered.
		CStaticObjectRegistry::CRegistration m_Registration = {};
		int m_Name = 0;
		bool m_bRemovesItself = true;
	};

	struct CStaticRegistryFixture : public ::testing::Test
	{
		CStaticObjectRegistry m_Registry;
		std::vector<CRegistered> m_Objects;
		// Static because the callback is a plain function that receives nothing but the
		// registration pointer.
		static inline std::vector<int> ms_Destroyed;
		static inline CStaticObjectRegistry *ms_pRegistry = nullptr;

		static void fs_Destroy(CStaticObjectRegistry::CRegistration *_pRegistration)
		{
			auto *pObject = reinterpret_cast<CRegistered *>(_pRegistration);
			ms_Destroyed.push_back(pObject->m_Name);
			if (pObject->m_bRemovesItself)
				ms_pRegistry->f_Remove(_pRegistration);
		}

		void SetUp() override
		{
			ms_Destroyed.clear();
			ms_pRegistry = &m_Registry;
			// The registry is handed addresses inside this vector, so it must not reallocate; a
			// test adding more than 16 objects needs a larger reserve.
			m_Objects.reserve(16);
		}

	protected:
		CRegistered &fp_Add(int _Name, mint _Priority, bool _bRemovesItself = true)
		{
			CRegistered &Object = m_Objects.emplace_back();
			Object.m_Name = _Name;
			Object.m_bRemovesItself = _bRemovesItself;
			Object.m_Registration.m_Priority = _Priority;
			Object.m_Registration.m_fDestroy = &fs_Destroy;
			m_Registry.f_Add(&Object.m_Registration);
			EXPECT_EQ(m_Registry.f_GetInvariantFault(), nullptr);
			return Object;
		}
	};
}

TEST_F(CStaticRegistryFixture, EarlyStepTakesOnlyPriority128AndUp)
{
	fp_Add(16, 16);
	fp_Add(128, 128);
	fp_Add(64, 64);
	m_Registry.f_DestroyEarly();
	EXPECT_EQ(ms_Destroyed, (std::vector<int>{128}));
	EXPECT_EQ(m_Registry.f_GetInvariantFault(), nullptr);
	m_Registry.f_DestroyAll();
	EXPECT_EQ(ms_Destroyed, (std::vector<int>{128, 64, 16}));
	EXPECT_TRUE(m_Registry.f_GetList().f_IsEmpty());
}

TEST_F(CStaticRegistryFixture, HighestFirstAndLatestFirstAmongEquals)
{
	fp_Add(1, 16);
	fp_Add(2, 255);
	fp_Add(3, 16);
	fp_Add(4, 128);
	fp_Add(5, 0);
	fp_Add(6, 255);
	m_Registry.f_DestroyEarly();
	// Both 255s go before 128, and 6 goes before 2 because it was added later; 16 and 0 wait for
	// the full step.
	EXPECT_EQ(ms_Destroyed, (std::vector<int>{6, 2, 4}));
	m_Registry.f_DestroyAll();
	EXPECT_EQ(ms_Destroyed, (std::vector<int>{6, 2, 4, 3, 1, 5}));
}

TEST_F(CStaticRegistryFixture, AddAgainMovesToTheEndAndRemoveUnlinks)
{
	CRegistered &First = fp_Add(1, 16);
	fp_Add(2, 16);
	m_Registry.f_Add(&First.m_Registration); // now registered after 2
	CRegistered &Third = fp_Add(3, 16);
	m_Registry.f_Remove(&Third.m_Registration);
	m_Registry.f_Remove(&Third.m_Registration); // not linked: nothing
	EXPECT_EQ(m_Registry.f_GetInvariantFault(), nullptr);
	m_Registry.f_DestroyAll();
	// The second f_Add put 1 behind 2, so latest-first order destroys 1 first; the unlinked 3 does
	// not run.
	EXPECT_EQ(ms_Destroyed, (std::vector<int>{1, 2}));
}

TEST_F(CStaticRegistryFixture, CallbackThatDoesNotRemoveItselfRunsOnce)
{
	fp_Add(1, 200, false);
	fp_Add(2, 16, false);
	m_Registry.f_DestroyEarly();
	m_Registry.f_DestroyAll();
	// Neither callback unlinks its object, yet the full step does not run 1 a second time.
	EXPECT_EQ(ms_Destroyed, (std::vector<int>{1, 2}));
}

namespace
{
	std::vector<int> g_ExitOrder;
}

TEST_F(CStaticRegistryFixture, ExitFunctionsRunLastFirstBeforeTheRegistrations)
{
	g_ExitOrder.clear();
	fp_Add(7, 16);
	m_Registry.f_AddExitFunction([] { g_ExitOrder.push_back(1); });
	m_Registry.f_AddExitFunction(
		[]
		{
			g_ExitOrder.push_back(2);
			// Fails if the registration named 7 was destroyed before the exit functions ran.
			EXPECT_TRUE(ms_Destroyed.empty());
		});
	m_Registry.f_DestroyAll();
	EXPECT_EQ(g_ExitOrder, (std::vector<int>{2, 1}));
	EXPECT_EQ(ms_Destroyed, (std::vector<int>{7}));
}

TEST(StaticObjectRegistry, ProcessRegistryIsOneObject)
{
	EXPECT_EQ(&NVel::fg_GetStaticObjectRegistry(), &NVel::fg_GetStaticObjectRegistry());
	EXPECT_EQ(NVel::fg_GetStaticObjectRegistry().f_GetInvariantFault(), nullptr);
}
