#pragma once

#include <atomic>
#include <type_traits>

#include "vel/core/types.h"

namespace NVel
{
	// Atomic integer counter (reference counts everywhere). Every operation returns the value the
	// counter had before it and is a full barrier: the memory order argument is accepted for the
	// callers' documentation only, so a relaxed increment can never be reordered by accident.
	template <typename t_CType>
	class TCAtomic
	{
		static_assert(std::is_integral_v<t_CType>, "TCAtomic holds an integer");

	public:
		constexpr TCAtomic() noexcept = default;
		constexpr explicit TCAtomic(t_CType _Value) noexcept
			: m_Value(_Value)
		{
		}

		TCAtomic(TCAtomic const &) = delete;
		TCAtomic &operator=(TCAtomic const &) = delete;

		// A compare-exchange of the value with itself: a locked instruction, so the read is fenced both ways.
		t_CType f_Load(std::memory_order _Order = std::memory_order_seq_cst) const noexcept
		{
			t_CType Value = __atomic_load_n(&m_Value, __ATOMIC_RELAXED);
			while (!__atomic_compare_exchange_n(&m_Value, &Value, Value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			{
			}
			return Value;
		}

		t_CType f_Increment(std::memory_order _Order = std::memory_order_seq_cst) noexcept
		{
			return f_FetchAdd(1, _Order);
		}

		t_CType operator+=(t_CType _Value) noexcept
		{
			return f_FetchAdd(_Value);
		}

		t_CType f_FetchAdd(t_CType _Value, std::memory_order _Order = std::memory_order_seq_cst) noexcept
		{
			return __atomic_fetch_add(&m_Value, _Value, __ATOMIC_SEQ_CST);
		}

		t_CType f_Decrement(std::memory_order _Order = std::memory_order_seq_cst) noexcept
		{
			return f_FetchAdd(t_CType(-1), _Order);
		}

		t_CType operator--() noexcept
		{
			return f_FetchAdd(t_CType(-1));
		}

	private:
		// mutable: f_Load is a read-modify-write of the same value.
		mutable t_CType m_Value = 0;
	};
}
