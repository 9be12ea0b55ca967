#pragma once

// Owning pointers to objects on a framework heap, and the small ownership helpers around them.

#include <new>
#include <type_traits>
#include <utility>

#include "vel/core/memory/heap_combined.h"
#include "vel/core/types.h"

namespace NVel::NMem
{
	// Frees the block a pointer variable holds to the tracked heap and nulls the variable.
	template <typename t_CType>
	inline void fg_FreeAndClear(t_CType *&io_pBlock) noexcept
	{
		if (io_pBlock)
		{
			CAllocator_Heap::f_Free(const_cast<std::remove_cv_t<t_CType> *>(io_pBlock));
			io_pBlock = nullptr;
		}
	}
}

namespace NVel::NPtr
{
	// One pointer to an object allocated on the framework heap, or null. Clearing runs the object's
	// (virtual) destructor without freeing and then gives the block back to the heap. Over void it
	// owns untyped storage, which it only frees.
	template <typename t_CType, typename t_CAllocator = NMem::CAllocator_Heap>
	class TCUniquePointer
	{
	public:
		constexpr TCUniquePointer() noexcept = default;
		constexpr TCUniquePointer(std::nullptr_t) noexcept
		{
		}
		// Takes ownership of an object made on t_CAllocator's heap.
		explicit TCUniquePointer(t_CType *_pObject) noexcept
			: m_pObject(_pObject)
		{
		}

		template <typename t_COther>
			requires std::is_convertible_v<t_COther *, t_CType *>
		TCUniquePointer(TCUniquePointer<t_COther, t_CAllocator> &&_Other) noexcept
			: m_pObject(_Other.f_Detach())
		{
		}

		TCUniquePointer(TCUniquePointer &&_Other) noexcept
			: m_pObject(_Other.m_pObject)
		{
			_Other.m_pObject = nullptr;
		}

		// The old object goes before the new one is taken.
		TCUniquePointer &operator=(TCUniquePointer &&_Other) noexcept
		{
			if (this != &_Other)
			{
				f_Clear();
				m_pObject = _Other.m_pObject;
				_Other.m_pObject = nullptr;
			}
			return *this;
		}

		TCUniquePointer(TCUniquePointer const &) = delete;
		TCUniquePointer &operator=(TCUniquePointer const &) = delete;

		~TCUniquePointer()
		{
			f_Clear();
		}

		void f_Clear() noexcept
		{
			if (!m_pObject)
				return;
			t_CType *pObject = m_pObject;
			m_pObject = nullptr;
			if constexpr (!std::is_void_v<t_CType>)
			{
				// The most derived object's address: a base subobject need not start the block.
				void *pBlock = fs_BlockOf(pObject);
				pObject->~t_CType();
				t_CAllocator::f_Free(pBlock);
			}
			else
				t_CAllocator::f_Free(pObject);
		}

		// Releases ownership without destroying.
		t_CType *f_Detach() noexcept
		{
			t_CType *pObject = m_pObject;
			m_pObject = nullptr;
			return pObject;
		}

		t_CType *f_Get() const noexcept
		{
			return m_pObject;
		}
		t_CType *operator->() const noexcept
		{
			return m_pObject;
		}
		template <typename t_CSelf = t_CType>
			requires(!std::is_void_v<t_CSelf>)
		t_CSelf &operator*() const noexcept
		{
			return *m_pObject;
		}
		explicit operator bool() const noexcept
		{
			return m_pObject != nullptr;
		}
		bool f_IsEmpty() const noexcept
		{
			return m_pObject == nullptr;
		}

		// Makes an object on the heap; nothing is left allocated when its constructor throws.
		template <typename t_CObject = t_CType, typename... tp_CArgs>
		static TCUniquePointer fs_Make(tp_CArgs &&...p_Args)
		{
			umint Size = sizeof(t_CObject);
			void *pBlock = t_CAllocator::f_Alloc(Size);
			try
			{
				return TCUniquePointer(::new (pBlock) t_CObject(std::forward<tp_CArgs>(p_Args)...));
			}
			catch (...)
			{
				t_CAllocator::f_Free(pBlock);
				throw;
			}
		}

	private:
		static void *fs_BlockOf(t_CType *_pObject) noexcept
		{
			if constexpr (std::is_polymorphic_v<t_CType>)
				return dynamic_cast<void *>(_pObject);
			else
				return _pObject;
		}

		t_CType *m_pObject = nullptr;
	};
}
