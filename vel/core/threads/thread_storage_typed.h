#pragma once

// Typed thread-local storage over a thread-storage context: one t_CType value per thread, made on
// t_CAllocator's heap. The key is named by the value type, the allocator and an instance name (the
// key's own address unless given), so two storages share values only when they share all three.

#include <new>
#include <type_traits>

#include "vel/core/memory/exception.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/core/threads/thread_storage_context.h"

namespace NVel::NThread
{
	enum EThreadStorageValues : uint32_t
	{
		// A thread's value is made on its first f_Get.
		EThreadStorageValues_Lazy = 0,
		// Every registered thread gets a value when the slot is made or the thread registers.
		EThreadStorageValues_EveryThread = 1,
		// As EveryThread, but a new thread starts with a copy of its creator's value.
		EThreadStorageValues_Inherit = 2,
	};

	template <typename t_CType, typename t_CAllocator = NMem::CAllocator_NonTrackedHeap>
	class TCThreadStorage
	{
	public:
		class CKey : public CThreadStorageKey
		{
		public:
			CKey(EThreadStorageValues _Values, uint32_t _Flags, char const *_pInstanceName) noexcept
				: CThreadStorageKey(m_pTexts, 3, _Flags)
				, m_Values(_Values)
			{
				m_pTexts[0] = fg_GetTypeName<t_CType>();
				m_pTexts[1] = fg_GetTypeName<t_CAllocator>();
				if (_pInstanceName)
					m_pTexts[2] = _pInstanceName;
				else
				{
					// 16 hexadecimal digits with leading zeros.
					umint Address = reinterpret_cast<umint>(this);
					for (int i = 15; i >= 0; --i, Address >>= 4)
						m_AddressName[i] = "0123456789ABCDEF"[Address & 15];
					m_AddressName[16] = 0;
					m_pTexts[2] = m_AddressName;
				}
			}

			void f_DestroyValue(void *_pValue) override
			{
				static_cast<t_CType *>(_pValue)->~t_CType();
				t_CAllocator::f_Free(_pValue);
			}
			void *f_CreateValue(mint _Mode) override
			{
				if (_Mode != 0 && m_Values == EThreadStorageValues_Lazy)
					return nullptr;
				return fs_New();
			}
			void *f_InheritValue(void *_pCreatorValue) override
			{
				if constexpr (std::is_copy_constructible_v<t_CType>)
				{
					if (m_Values == EThreadStorageValues_Inherit)
						return fs_New(*static_cast<t_CType const *>(_pCreatorValue));
				}
				return nullptr;
			}

		private:
			template <typename... tp_CArgs>
			static t_CType *fs_New(tp_CArgs const &...p_Args)
			{
				umint Size = sizeof(t_CType);
				void *pBlock = t_CAllocator::f_Alloc(Size);
				if (!pBlock)
					DVelThrow(NException::CExceptionMemory, "Out of memory allocating a thread storage value");
				try
				{
					return new (pBlock) t_CType(p_Args...);
				}
				catch (...)
				{
					t_CAllocator::f_Free(pBlock);
					throw;
				}
			}

			char const *m_pTexts[3] = {};
			char m_AddressName[17] = {};
			EThreadStorageValues m_Values;
		};

		explicit TCThreadStorage(CThreadStorageContext &_Context, EThreadStorageValues _Values = EThreadStorageValues_Lazy, uint32_t _Flags = 0,
			char const *_pInstanceName = nullptr)
			: m_pContext(&_Context)
			, m_Key(_Values, _Flags, _pInstanceName)
		{
			m_pSlot = m_pContext->f_Alloc(&m_Key, m_OSIndex);
		}
		~TCThreadStorage()
		{
			try
			{
				m_pContext->f_Free(&m_Key, m_pSlot);
			}
			catch (...)
			{
				// Freeing the system index failed; the values are gone, the key leaves its slot below.
			}
		}

		TCThreadStorage(TCThreadStorage const &) = delete;
		TCThreadStorage &operator=(TCThreadStorage const &) = delete;

		// The calling thread's value, made on first use.
		t_CType *f_Get()
		{
			if (void *pValue = fg_ThreadStorage_GetOwn(m_OSIndex)) [[likely]]
				return static_cast<t_CType *>(pValue);
			return fp_GetSlow();
		}
		// The calling thread's value, or null when it has none yet.
		t_CType *f_GetIfExists() const noexcept
		{
			return static_cast<t_CType *>(fg_ThreadStorage_GetOwn(m_OSIndex));
		}

		umint f_GetOSIndex() const noexcept
		{
			return m_OSIndex;
		}
		CThreadStorageContext::CSlot const *f_GetSlot() const noexcept
		{
			return m_pSlot;
		}
		CKey &f_GetKey() noexcept
		{
			return m_Key;
		}

	private:
		t_CType *fp_GetSlow()
		{
			if (void *pValue = m_pContext->f_GetPointer(m_pSlot))
			{
				m_pContext->f_SetPointer(m_pSlot, pValue); // mirror it again
				return static_cast<t_CType *>(pValue);
			}
			void *pValue = m_Key.f_CreateValue(0);
			try
			{
				m_pContext->f_SetPointer(m_pSlot, pValue);
			}
			catch (...)
			{
				m_Key.f_DestroyValue(pValue);
				throw;
			}
			return static_cast<t_CType *>(pValue);
		}

		CThreadStorageContext *m_pContext;
		CKey m_Key;
		CThreadStorageContext::CSlot *m_pSlot = nullptr;
		umint m_OSIndex = 0;
	};
}
