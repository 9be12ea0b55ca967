/*
 * Carries the end state of a call from where it ran to where it is consumed. A producer stores
 * either a value or a captured exception in the result; the consumer's f_Get then hands back the
 * value, throws a copy of the exception, or throws when neither was set. Copying a result copies
 * the value but shares the captured exception, whose atomic count frees it with its last holder.
 * In the actor code, f_IsSet also tells a record whether its call is still to run or its
 * continuation is due.
 */
#pragma once

// The outcome of a call delivered later: a value (or, for void, the fact that the call ran) or a
// captured exception that f_Get throws again.

#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "vel/core/threads/atomic.h"
#include "vel/core/memory/exception.h"
#include "vel/core/memory/heap_combined.h"
#include "vel/core/types.h"

namespace NVel::NConcurrency
{
	class CExceptionActorDeleted : public NException::TCException<NException::CNormalExceptionTag>
	{
	public:
		static constexpr char const *mc_pClassName = "CExceptionActorDeleted";
		using TCException::TCException;
	};

	// One exception object on the tracked heap, shared by counted reference; f_Rethrow throws a copy, so
	// a handler that changes what it caught leaves the captured one as it was.
	class CCapturedException
	{
	public:
		CCapturedException() noexcept = default;
		// Shares the record instead of copying the exception, so it needs no allocation and can be
		// noexcept.
		CCapturedException(CCapturedException const &_Other) noexcept
			: m_pRecord(_Other.m_pRecord)
		{
			if (m_pRecord)
				m_pRecord->m_RefCount.f_Increment();
		}
		CCapturedException(CCapturedException &&_Other) noexcept
			: m_pRecord(std::exchange(_Other.m_pRecord, nullptr))
		{
		}
		CCapturedException &operator=(CCapturedException const &_Other) noexcept
		{
			// The reference is taken before the old one is dropped, so self-assignment is
			// harmless: a count of 1 goes to 2 and back to 1.
			CCapturedException Copy(_Other);
			std::swap(m_pRecord, Copy.m_pRecord);
			return *this;
		}
		CCapturedException &operator=(CCapturedException &&_Other) noexcept
		{
			CCapturedException Taken(std::move(_Other));
			std::swap(m_pRecord, Taken.m_pRecord);
			return *this;
		}
		~CCapturedException()
		{
			f_Clear();
		}

		template <typename t_CException>
		static CCapturedException fs_Capture(t_CException const &_Exception)
		{
			using CRecord = TCRecord<std::decay_t<t_CException>>;
			umint Size = sizeof(CRecord);
			void *pBlock = NMem::CAllocator_Heap::f_Alloc(Size);
			CCapturedException Captured;
			try
			{
				Captured.m_pRecord = ::new (pBlock) CRecord(_Exception);
			}
			catch (...)
			{
				// Captured is still null here, so its destructor leaves the block alone and it
				// must be freed by hand.
				NMem::CAllocator_Heap::f_Free(pBlock);
				throw;
			}
			return Captured;
		}

		explicit operator bool() const noexcept
		{
			return m_pRecord != nullptr;
		}

		// The captured object when it is a framework exception, else null.
		NException::CExceptionBase const *f_GetFrameworkException() const noexcept
		{
			return m_pRecord ? m_pRecord->f_GetFrameworkException() : nullptr;
		}

		[[noreturn]] void f_Rethrow() const
		{
			// Needs a captured exception: the pointer is not checked, which is why both f_Get
			// versions test m_Exception first.
			m_pRecord->f_Throw();
			__builtin_unreachable();
		}

		void f_Clear() noexcept
		{
			CRecordBase *pRecord = std::exchange(m_pRecord, nullptr);
			// f_Decrement returns the count before the drop. With two holders the first release
			// gets 2 and leaves the record; the second gets 1 and destroys it.
			if (pRecord && pRecord->m_RefCount.f_Decrement() == 1)
			{
				pRecord->~CRecordBase();
				NMem::CAllocator_Heap::f_Free(pRecord);
			}
		}

	private:
		struct CRecordBase
		{
			// Starts at 1 for the handle that fs_Capture returns, which therefore does not
			// increment.
			TCAtomic<mint> m_RefCount{1};

			virtual ~CRecordBase() = default;
			virtual void f_Throw() const = 0;
			virtual NException::CExceptionBase const *f_GetFrameworkException() const noexcept = 0;
		};

		// Remembers the static type given to fs_Capture, so the throw has that type; an exception
		// captured through a base reference is stored and rethrown as the base.
		template <typename t_CException>
		struct TCRecord final : CRecordBase
		{
			explicit TCRecord(t_CException const &_Exception)
				: m_Exception(_Exception)
			{
			}
			void f_Throw() const override
			{
				throw t_CException(m_Exception);
			}
			NException::CExceptionBase const *f_GetFrameworkException() const noexcept override
			{
				if constexpr (std::is_base_of_v<NException::CExceptionBase, t_CException>)
					return &m_Exception;
				else
					return nullptr;
			}

			t_CException m_Exception;
		};

		CRecordBase *m_pRecord = nullptr;
	};

	namespace NPrivate
	{
		// "No result specified", with the function text of the asking result type.
		[[noreturn]] void fg_ThrowNoResult(char const *_pFunction);
	}

	// The setters do not clear each other's member; when both are set, f_Get lets the exception
	// win.
	template <typename t_CType>
	class TCAsyncResult
	{
	public:
		bool f_HasValue() const noexcept
		{
			return m_Value.has_value();
		}
		bool f_HasException() const noexcept
		{
			return bool(m_Exception);
		}
		bool f_IsSet() const noexcept
		{
			return f_HasValue() || f_HasException();
		}

		template <typename tf_CValue>
		void f_SetValue(tf_CValue &&_Value)
		{
			m_Value.emplace(std::forward<tf_CValue>(_Value));
		}
		void f_SetException(CCapturedException _Exception) noexcept
		{
			// An empty capture replaces an earlier one and does not count as set, so without a
			// value f_IsSet stays false.
			m_Exception = std::move(_Exception);
		}
		CCapturedException const &f_GetException() const noexcept
		{
			return m_Exception;
		}

		// Throws a copy of the captured exception, else "No result specified" when there is no value.
		t_CType const &f_Get() const
		{
			if (m_Exception)
				m_Exception.f_Rethrow();
			if (!m_Value)
				NPrivate::fg_ThrowNoResult(DVelFunctionName);
			// The reference points into this result and is valid only while the stored value is
			// neither replaced nor destroyed.
			return *m_Value;
		}

	private:
		CCapturedException m_Exception;
		std::optional<t_CType> m_Value;
	};

	template <>
	class TCAsyncResult<void>
	{
	public:
		bool f_HasValue() const noexcept
		{
			return m_bHasValue != 0;
		}
		bool f_HasException() const noexcept
		{
			return bool(m_Exception);
		}
		bool f_IsSet() const noexcept
		{
			return f_HasValue() || f_HasException();
		}

		void f_SetValue() noexcept
		{
			// With no value to store, this flag is what separates a call that completed from one
			// with no outcome yet.
			m_bHasValue = 1;
		}
		void f_SetException(CCapturedException _Exception) noexcept
		{
			m_Exception = std::move(_Exception);
		}
		CCapturedException const &f_GetException() const noexcept
		{
			return m_Exception;
		}

		void f_Get() const
		{
			if (m_Exception)
				m_Exception.f_Rethrow();
			if (!m_bHasValue)
				NPrivate::fg_ThrowNoResult("NVel::NConcurrency::TCAsyncResult<void>::f_Get");
		}

	private:
		CCapturedException m_Exception;
		uint32_t m_bHasValue = 0;
	};
}
