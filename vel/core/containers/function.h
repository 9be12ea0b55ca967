#pragma once

// TCFunction: a stored callable of one call signature. The functor lives in three words inside the
// function itself, so storing, moving and destroying a callback never allocates; every operation is
// one indirect call through a static descriptor of the functor type.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "vel/core/types.h"

namespace NVel
{
	// An empty operation: the call of no-op functors and the destroy of functors without a destructor.
	template <typename... tp_CArgs>
	inline void fg_DoNothing(tp_CArgs...) noexcept
	{
	}
}

namespace NVel::NFunctional
{
	template <typename t_FSignature>
	class TCFunction;

	// One static record per stored functor type (and one per signature for the empty function).
	template <typename t_FCall>
	struct TCFunctorDescriptor
	{
		t_FCall m_fCall;                                              // the same code pointer as the function's call field
		umint m_Alignment;                                            // 1 without state, 8 with a pointer or counted reference
		void (*m_fDestroy)(void *_pStorage);
		void *(*m_fCopy)(void const *_pSource, void *_pDestination);  // null: the functor is only moved
		void *(*m_fMove)(void *_pSource, void *_pDestination);        // the destination is the function, not its storage
	};

	namespace NPrivate
	{
		inline constexpr umint mc_FunctionStorageWords = 3;

		// Out of line: the empty call is the one failure of a function.
		[[noreturn]] void fg_ThrowEmptyFunctionCall();

		// The empty implementation; one per call signature, differing only in the signature.
		template <typename t_FSignature>
		struct CNullFunctionImpl;

		template <typename t_CReturn, typename... tp_CArgs>
		struct CNullFunctionImpl<t_CReturn(tp_CArgs...)>
		{
			[[noreturn]] static t_CReturn fs_Call(void *, tp_CArgs...)
			{
				fg_ThrowEmptyFunctionCall();
			}
			// Nothing to carry: both return the destination's storage.
			static void *fs_Copy(void const *, void *_pDestination) noexcept;
			static void *fs_Move(void *, void *_pDestination) noexcept;

			static inline constexpr TCFunctorDescriptor<t_CReturn (*)(void *, tp_CArgs...)> mc_Descriptor = {
				&fs_Call, 1, &fg_DoNothing<void *>, &fs_Copy, &fs_Move};
		};
	}

	template <typename t_CReturn, typename... tp_CArgs>
	class TCFunction<t_CReturn(tp_CArgs...)>
	{
	public:
		using FCall = t_CReturn (*)(void *_pStorage, tp_CArgs...);
		using CNull = NPrivate::CNullFunctionImpl<t_CReturn(tp_CArgs...)>;
		using CFunctorDescriptor = TCFunctorDescriptor<FCall>;
		static constexpr umint mc_StorageSize = NPrivate::mc_FunctionStorageWords * sizeof(void *);

		TCFunction() noexcept = default;

		// Stores any functor that fits three words (a lambda, a captured pointer, a counted reference).
		template <typename t_CFunctor>
			requires(!std::is_same_v<std::decay_t<t_CFunctor>, TCFunction> && std::is_invocable_r_v<t_CReturn, std::decay_t<t_CFunctor> &, tp_CArgs...>)
		TCFunction(t_CFunctor &&_Functor) noexcept(std::is_nothrow_constructible_v<std::decay_t<t_CFunctor>, t_CFunctor &&>)
		{
			using CFunctor = std::decay_t<t_CFunctor>;
			static_assert(sizeof(CFunctor) <= mc_StorageSize, "a stored functor must fit the function's three words");
			static_assert(alignof(CFunctor) <= alignof(void *), "a stored functor must not need more than word alignment");
			::new (static_cast<void *>(m_Storage)) CFunctor(std::forward<t_CFunctor>(_Functor));
			m_fCall = &TCOps<CFunctor>::fs_Call;
			m_pDescriptor = &TCOps<CFunctor>::mc_Descriptor;
		}

		// A moved-from function is always empty.
		TCFunction(TCFunction &&_Other) noexcept
		{
			fp_TakeFrom(_Other);
		}

		TCFunction &operator=(TCFunction &&_Other) noexcept
		{
			if (this != &_Other)
			{
				f_Clear();
				fp_TakeFrom(_Other);
			}
			return *this;
		}

		// A copy exists only for functors that can be copied; see f_TryCopyFrom.
		TCFunction(TCFunction const &) = delete;
		TCFunction &operator=(TCFunction const &) = delete;

		~TCFunction()
		{
			f_Clear();
		}

		bool f_IsEmpty() const noexcept
		{
			return m_fCall == &CNull::fs_Call;
		}
		explicit operator bool() const noexcept
		{
			return !f_IsEmpty();
		}

		// Destroys the functor, if any, and leaves the function empty.
		void f_Clear() noexcept
		{
			if (!f_IsEmpty())
			{
				CFunctorDescriptor const *pDescriptor = m_pDescriptor;
				m_fCall = &CNull::fs_Call;
				m_pDescriptor = &CNull::mc_Descriptor;
				pDescriptor->m_fDestroy(m_Storage);
			}
		}

		// Copies the other function's functor when its type can be copied; false (and this one left
		// empty) when it is only moved.
		bool f_TryCopyFrom(TCFunction const &_Other)
		{
			if (this == &_Other)
				return true;
			f_Clear();
			if (_Other.f_IsEmpty())
				return true;
			if (!_Other.m_pDescriptor->m_fCopy)
				return false;
			_Other.m_pDescriptor->m_fCopy(_Other.m_Storage, this);
			m_fCall = _Other.m_fCall;
			m_pDescriptor = _Other.m_pDescriptor;
			return true;
		}

		// Calling an empty function throws CExceptionBadFunctionCall.
		t_CReturn operator()(tp_CArgs... _Args) const
		{
			return m_fCall(const_cast<unsigned char *>(m_Storage), std::forward<tp_CArgs>(_Args)...);
		}

		CFunctorDescriptor const *f_GetDescriptor() const noexcept
		{
			return m_pDescriptor;
		}

	private:
		template <typename t_FSignature>
		friend struct NPrivate::CNullFunctionImpl;

		void *fp_GetStorage() noexcept
		{
			return m_Storage;
		}

		template <typename t_CFunctor>
		struct TCOps
		{
			static t_CReturn fs_Call(void *_pStorage, tp_CArgs... _Args)
			{
				return (*static_cast<t_CFunctor *>(_pStorage))(std::forward<tp_CArgs>(_Args)...);
			}
			static void fs_Destroy(void *_pStorage) noexcept
			{
				static_cast<t_CFunctor *>(_pStorage)->~t_CFunctor();
			}
			static void *fs_Copy(void const *_pSource, void *_pDestination)
			{
				void *pStorage = static_cast<TCFunction *>(_pDestination)->fp_GetStorage();
				::new (pStorage) t_CFunctor(*static_cast<t_CFunctor const *>(_pSource));
				return pStorage;
			}
			static void *fs_Move(void *_pSource, void *_pDestination) noexcept
			{
				void *pStorage = static_cast<TCFunction *>(_pDestination)->fp_GetStorage();
				::new (pStorage) t_CFunctor(std::move(*static_cast<t_CFunctor *>(_pSource)));
				return pStorage;
			}

			static constexpr auto fs_GetDestroy() noexcept
			{
				if constexpr (std::is_trivially_destructible_v<t_CFunctor>)
					return &fg_DoNothing<void *>;
				else
					return &fs_Destroy;
			}
			static constexpr auto fs_GetCopy() noexcept
			{
				if constexpr (std::is_copy_constructible_v<t_CFunctor>)
					return &fs_Copy;
				else
					return static_cast<void *(*)(void const *, void *)>(nullptr);
			}

			static inline constexpr CFunctorDescriptor mc_Descriptor = {&fs_Call,
				std::is_empty_v<t_CFunctor> ? umint(1) : umint(alignof(t_CFunctor)), fs_GetDestroy(), fs_GetCopy(), &fs_Move};
		};

		// The source descriptor's move builds the functor here; the source's functor is then destroyed
		// and the source left empty.
		void fp_TakeFrom(TCFunction &_Other) noexcept
		{
			if (_Other.f_IsEmpty())
				return;
			_Other.m_pDescriptor->m_fMove(_Other.m_Storage, this);
			m_fCall = _Other.m_fCall;
			m_pDescriptor = _Other.m_pDescriptor;
			_Other.f_Clear();
		}

		FCall m_fCall = &CNull::fs_Call;
		CFunctorDescriptor const *m_pDescriptor = &CNull::mc_Descriptor;
		alignas(void *) unsigned char m_Storage[mc_StorageSize];
	};

	namespace NPrivate
	{
		template <typename t_CReturn, typename... tp_CArgs>
		void *CNullFunctionImpl<t_CReturn(tp_CArgs...)>::fs_Copy(void const *, void *_pDestination) noexcept
		{
			return static_cast<TCFunction<t_CReturn(tp_CArgs...)> *>(_pDestination)->fp_GetStorage();
		}
		template <typename t_CReturn, typename... tp_CArgs>
		void *CNullFunctionImpl<t_CReturn(tp_CArgs...)>::fs_Move(void *, void *_pDestination) noexcept
		{
			return static_cast<TCFunction<t_CReturn(tp_CArgs...)> *>(_pDestination)->fp_GetStorage();
		}
	}
}
