#include <gtest/gtest.h>

#include "vel/core/memory/exception.h"
#include "vel/core/containers/function.h"
#include "vel/core/containers/unique_pointer.h"

using NVel::mint;
using NVel::NFunctional::TCFunction;
using NVel::NPtr::TCUniquePointer;

namespace
{
	// A counted reference: moving it keeps the count, destroying it drops one.
	struct CShared
	{
		mint m_RefCount = 1;
	};

	class CCountedRef
	{
	public:
		explicit CCountedRef(CShared *_pShared) noexcept
			: m_pShared(_pShared)
		{
			++m_pShared->m_RefCount;
		}
		CCountedRef(CCountedRef &&_Other) noexcept
			: m_pShared(_Other.m_pShared)
		{
			_Other.m_pShared = nullptr;
		}
		CCountedRef(CCountedRef const &) = delete;
		~CCountedRef()
		{
			if (m_pShared)
				--m_pShared->m_RefCount;
		}
		mint operator()(mint _Add) const
		{
			return m_pShared->m_RefCount + _Add;
		}

	private:
		CShared *m_pShared;
	};
}

TEST(Function, EmptyFunctionThrowsOnCall)
{
	TCFunction<int(int)> Function;
	EXPECT_TRUE(Function.f_IsEmpty());
	try
	{
		Function(1);
		FAIL() << "an empty function was called";
	}
	catch (NVel::NException::CExceptionBadFunctionCall const &_Exception)
	{
		EXPECT_STREQ(_Exception.f_GetMessage(), "Trying to call an empty TCFunction");
		EXPECT_STREQ(_Exception.f_GetClassName(), "CExceptionBadFunctionCall");
		EXPECT_STREQ(_Exception.f_GetFunction(), "NVel::NFunctional::NPrivate::CNullFunctionImpl::operator ()");
		EXPECT_STREQ(_Exception.f_GetFile(), "core/general/private/vel_function_nullfunction");
	}
	TCFunction<void()> VoidFunction;
	EXPECT_THROW(VoidFunction(), NVel::NException::CExceptionBadFunctionCall);
}

TEST(Function, KindsOfFunctors)
{
	// Without state.
	TCFunction<int(int)> Stateless = [](int _Value) { return _Value * 2; };
	EXPECT_FALSE(Stateless.f_IsEmpty());
	EXPECT_EQ(Stateless(21), 42);
	EXPECT_EQ(Stateless.f_GetDescriptor()->m_Alignment, 1u);

	// One captured pointer; copyable.
	int Target = 5;
	int *pTarget = &Target;
	TCFunction<int(int)> Pointer = [pTarget](int _Value) { return *pTarget + _Value; };
	EXPECT_EQ(Pointer(1), 6);
	EXPECT_EQ(Pointer.f_GetDescriptor()->m_Alignment, 8u);
	TCFunction<int(int)> PointerCopy;
	EXPECT_TRUE(PointerCopy.f_TryCopyFrom(Pointer));
	Target = 10;
	EXPECT_EQ(PointerCopy(1), 11);
	EXPECT_EQ(Pointer(1), 11);

	// A counted reference; only moved.
	CShared Shared;
	{
		TCFunction<mint(mint)> Counted = CCountedRef(&Shared);
		EXPECT_EQ(Shared.m_RefCount, 2);
		EXPECT_EQ(Counted.f_GetDescriptor()->m_fCopy, nullptr);
		TCFunction<mint(mint)> NoCopy;
		EXPECT_FALSE(NoCopy.f_TryCopyFrom(Counted));
		EXPECT_TRUE(NoCopy.f_IsEmpty());

		TCFunction<mint(mint)> Taken(std::move(Counted));
		EXPECT_TRUE(Counted.f_IsEmpty());
		EXPECT_EQ(Shared.m_RefCount, 2); // moved, not copied
		EXPECT_EQ(Taken(0), 2);

		TCFunction<mint(mint)> Assigned;
		Assigned = std::move(Taken);
		EXPECT_TRUE(Taken.f_IsEmpty());
		EXPECT_EQ(Shared.m_RefCount, 2);
	}
	EXPECT_EQ(Shared.m_RefCount, 1);
}

TEST(Function, MovingEmptyOverHeldDestroysIt)
{
	CShared Shared;
	TCFunction<mint(mint)> Held = CCountedRef(&Shared);
	EXPECT_EQ(Shared.m_RefCount, 2);
	TCFunction<mint(mint)> Empty;
	Held = std::move(Empty);
	EXPECT_TRUE(Held.f_IsEmpty());
	EXPECT_TRUE(Empty.f_IsEmpty());
	EXPECT_EQ(Shared.m_RefCount, 1);
	EXPECT_THROW(Held(0), NVel::NException::CExceptionBadFunctionCall);
}

namespace
{
	struct CTracked
	{
		static inline mint ms_nDestroyed = 0;
		virtual ~CTracked()
		{
			++ms_nDestroyed;
		}
	};
	struct CSecondBase
	{
		virtual ~CSecondBase() = default;
		mint m_Pad = 0;
	};
	struct CTrackedDerived : public CSecondBase, public CTracked
	{
	};
}

TEST(UniquePointer, ClearAndMoveAssign)
{
	CTracked::ms_nDestroyed = 0;
	TCUniquePointer<CTracked> Pointer;
	Pointer.f_Clear(); // null: nothing
	EXPECT_EQ(CTracked::ms_nDestroyed, 0);

	Pointer = TCUniquePointer<CTracked>::fs_Make();
	CTracked *pFirst = Pointer.f_Get();
	EXPECT_EQ(NVel::NMem::CAllocator_Heap::f_GetSize(pFirst) >= sizeof(CTracked), true);

	// A base that does not start the block: the whole object's block is freed.
	TCUniquePointer<CTracked> Other(TCUniquePointer<CTrackedDerived>::fs_Make());
	EXPECT_NE(static_cast<void *>(Other.f_Get()), dynamic_cast<void *>(Other.f_Get()));
	Pointer = std::move(Other); // the old object goes first
	EXPECT_EQ(CTracked::ms_nDestroyed, 1);
	EXPECT_TRUE(Other.f_IsEmpty());
	Pointer.f_Clear();
	EXPECT_EQ(CTracked::ms_nDestroyed, 2);
	EXPECT_TRUE(Pointer.f_IsEmpty());
	Pointer.f_Clear();
	EXPECT_EQ(CTracked::ms_nDestroyed, 2);
}

TEST(UniquePointer, FreeAndClear)
{
	NVel::umint Size = 64;
	void *pBlock = NVel::NMem::CAllocator_Heap::f_Alloc(Size);
	NVel::NMem::fg_FreeAndClear(pBlock);
	EXPECT_EQ(pBlock, nullptr);
	NVel::NMem::fg_FreeAndClear(pBlock); // null: nothing

	TCUniquePointer<void> Untyped(NVel::NMem::CAllocator_Heap::f_Alloc(Size));
	Untyped.f_Clear();
	EXPECT_TRUE(Untyped.f_IsEmpty());
}

#include <cfenv>

#include "vel/core/float_convert.h"

TEST(FloatConvert, RoundsByTheCurrentMode)
{
	// Halfway between two floats above 1: nearest-even goes down, upward goes up.
	double const Halfway = 1.0 + 0x1p-24;
	float Value = 0;
	NVel::fg_ConvertDoubleToFloat(Value, Halfway);
	EXPECT_EQ(Value, 1.0f);
	int OldMode = std::fegetround();
	std::fesetround(FE_UPWARD);
	NVel::fg_ConvertDoubleToFloat(Value, *static_cast<double const volatile *>(&Halfway));
	std::fesetround(OldMode);
	EXPECT_EQ(Value, 1.0f + 0x1p-23f);
}
